/*
 * Looks up a panel file by request path in the embedded data and pairs its bytes with a MIME type
 * chosen by the path's ending.
 */
#include "shell/assets.h"

#include <string>

#include "embedded/panel.h"

namespace ov {
namespace {

std::string_view mime_for(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  };
  // The comparison is case-sensitive: "logo.PNG" gets the general binary type.
  for (const auto& t : kTypes)
    if (path.ends_with(t.ext)) return t.mime;
  return "application/octet-stream";
}

}  // namespace

std::optional<PanelAsset> find_panel_asset(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Set before the lookup, so that mime_for also sees the ".html" ending.
  if (path.empty()) path = "index.html";
  auto bytes = embedded::panel::find(path);
  if (!bytes) return std::nullopt;
  return PanelAsset{*bytes, mime_for(path)};
}

}  // namespace ov
