// The panel page compiled into the program, as both shells serve it.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace ov {

struct PanelAsset {
  std::span<const unsigned char> bytes;
  std::string_view mime;
};

// `path` is relative to the page's folder ("index.html", "src/main.js"); an
// empty path or "/" gives the page itself.
std::optional<PanelAsset> find_panel_asset(std::string_view path);

// Sent with every asset: scripts, styles and images from the page's own origin
// only, no frames; the one outside address is the studio's settings endpoint.
inline constexpr std::string_view kPanelContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self' http://127.0.0.1:8787; frame-src 'none'; frame-ancestors 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";

}  // namespace ov
