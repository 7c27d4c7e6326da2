/*
 * Turns the page's JSON messages into typed ones and decides by comparing strings what the view
 * may load. decode_bridge_message picks a branch by "kind" and stops at the first check that
 * fails, returning its error text. The two judges test the origin first and look at the scheme
 * only for addresses off it. Nothing here keeps state between calls.
 */
#include "shell/panel_bridge.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace ov::panel {
namespace {

using nlohmann::json;

// Without a colon the scheme is empty, which matches none of the schemes browser_address lists.
std::string scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  // Taking unsigned char keeps std::tolower defined for bytes above 127.
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

// The addresses the system opener hands to the user's browser or mail program.
bool browser_address(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> kSchemes{"http", "https", "mailto", "tel"};
  return std::ranges::find(kSchemes, scheme_of(uri)) != kSchemes.end();
}

Result<int> window_side(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number_integer())
    return fail(std::string("setWindowSize: ") + key + " is not a whole number");
  // Read as 64 bits and checked before narrowing: 4294967496 (2^32 + 200) is refused here, where a
  // plain int could wrap it to 200.
  const auto value = it->get<std::int64_t>();
  if (value < kMinWindowSide || value > kMaxWindowSide)
    return fail(std::string("setWindowSize: ") + key + " out of range");
  return static_cast<int>(value);
}

}  // namespace

Result<BridgeMessage> decode_bridge_message(const json& message) {
  if (!message.is_object()) return fail("bridge: malformed message");
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return fail("bridge: malformed message");
  if (*kind == "invoke") {
    auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return fail("bridge: malformed message");
    auto args = message.find("args");
    // Absent args become an empty object; an explicit null is kept and fails the next check.
    json object = args == message.end() ? json::object() : *args;
    if (!object.is_object()) return fail("bridge: arguments must be an object");
    return InvokeMessage{command->get<std::string>(), std::move(object)};
  }
  if (*kind == "resize") {
    auto width = window_side(message, "width");
    if (!width) return fail(width.error());
    auto height = window_side(message, "height");
    if (!height) return fail(height.error());
    return ResizeMessage{*width, *height};
  }
  if (*kind == "view") {
    auto view = message.find("view");
    // A view that is not a string simply compares unequal, so it needs no type check of its own.
    if (view != message.end() && *view == "host") return ViewMessage{PageView::host};
    if (view != message.end() && *view == "welcome") return ViewMessage{PageView::welcome};
    return fail("showingView: unknown view");
  }
  return fail("bridge: unknown message kind");
}

bool is_on_origin(std::string_view uri, std::string_view origin_prefix) {
  return uri.starts_with(origin_prefix);
}

std::optional<std::string> asset_path(std::string_view uri, std::string_view origin_prefix) {
  if (!is_on_origin(uri, origin_prefix)) return std::nullopt;
  uri.remove_prefix(origin_prefix.size());
  // The origin's slash is already gone, so the bare origin gives an empty path, not none.
  return std::string(uri.substr(0, uri.find_first_of("?#")));
}

Verdict judge_navigation(std::string_view uri, std::string_view origin_prefix,
                         bool user_initiated) {
  if (is_on_origin(uri, origin_prefix)) return Verdict::allow;
  return user_initiated && browser_address(uri) ? Verdict::open_in_browser : Verdict::refuse;
}

Verdict judge_new_window(std::string_view uri, std::string_view origin_prefix,
                         bool user_initiated) {
  // Tested first because an http or https origin would otherwise pass the browser check below.
  if (is_on_origin(uri, origin_prefix)) return Verdict::refuse;
  return user_initiated && browser_address(uri) ? Verdict::open_in_browser : Verdict::refuse;
}

std::string json_text(const json& value) {
  // Without the replace handler, dump throws on invalid UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ov::panel
