#include "shell/gtk/bridge.h"

namespace ov::gtk {
namespace {

constexpr std::string_view kOriginPrefix = "orvik://panel/";

// Replies travel as JSON text and are parsed on the page side, so the shell
// never builds values inside the page's JavaScript context. A rejection carries
// the plain error text, whatever form the engine gives it.
constexpr std::string_view kBridgeScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.orvikBridge;
  const post = (message) =>
    channel.postMessage(JSON.stringify(message)).catch((err) => {
      throw err && typeof err.message === 'string' ? err.message : String(err);
    });
  const bridge = Object.freeze({
    invoke: (command, args) =>
      post({ kind: 'invoke', command: String(command), args: args ?? {} }).then((text) =>
        JSON.parse(text),
      ),
    setWindowSize: (width, height) =>
      post({ kind: 'resize', width, height }).then(() => null),
    showingView: (view) => post({ kind: 'view', view: String(view) }).then(() => null),
    resumed: RESUMED,
  });
  Object.defineProperty(window, '__ORVIK_BRIDGE__', {
    value: bridge,
    writable: false,
    configurable: false,
  });
})();
)JS";

Result<int> window_side(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number_integer())
    return fail(std::string("setWindowSize: ") + key + " is not a whole number");
  const auto value = it->get<std::int64_t>();
  if (value < kMinWindowSide || value > kMaxWindowSide)
    return fail(std::string("setWindowSize: ") + key + " out of range");
  return static_cast<int>(value);
}

}  // namespace

bool is_panel_uri(std::string_view uri) {
  return uri.starts_with(kOriginPrefix);
}

std::optional<std::string> panel_asset_path(std::string_view uri) {
  if (!is_panel_uri(uri)) return std::nullopt;
  uri.remove_prefix(kOriginPrefix.size());
  uri = uri.substr(0, uri.find_first_of("?#"));
  return std::string(uri);
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail("bridge: malformed message");
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return fail("bridge: malformed message");
  if (*kind == "invoke") {
    auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return fail("bridge: malformed message");
    auto args = message.find("args");
    nlohmann::json object = args == message.end() ? nlohmann::json::object() : *args;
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
    if (view != message.end() && *view == "host") return ViewMessage{PageView::host};
    if (view != message.end() && *view == "welcome") return ViewMessage{PageView::welcome};
    return fail("showingView: unknown view");
  }
  return fail("bridge: unknown message kind");
}

Result<std::string> event_script(std::string_view event, std::string_view payload_json) {
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return fail("event payload is not JSON");
  const auto dump = [](const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return "window.dispatchEvent(new CustomEvent(" + dump(nlohmann::json(std::string(event))) +
         ", { detail: " + dump(payload) + " }));";
}

std::string bridge_script(bool resumed) {
  std::string script(kBridgeScript);
  constexpr std::string_view kMark = "RESUMED";
  script.replace(script.find(kMark), kMark.size(), resumed ? "true" : "false");
  return script;
}

}  // namespace ov::gtk
