#include "shell/win32/panel_bridge.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace ov::win32 {
namespace {

using nlohmann::json;

// The slash keeps "https://panel.orvik-vask.example.evil.test/" and
// "https://panel.orvik-vask.example@evil.test/" out; WebView2 reports URIs
// normalised (lower-case scheme and host, no default port).
constexpr std::string_view kOriginPrefix = "https://panel.orvik-vask.example/";

// Replies and events travel as JSON through chrome.webview, so the host never
// builds script text out of values. A rejection carries the plain error text.
constexpr std::string_view kBridgeScript = R"JS((() => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview || window !== window.top) return;
  const pending = new Map();
  let next = 1;
  webview.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m !== 'object') return;
    if (typeof m.event === 'string') {
      window.dispatchEvent(new CustomEvent(m.event, { detail: m.detail }));
      return;
    }
    const waiting = pending.get(m.id);
    if (!waiting) return;
    pending.delete(m.id);
    if (m.ok === true) waiting.resolve(m.value);
    else waiting.reject(String(m.error));
  });
  const post = (message) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      webview.postMessage({ ...message, id });
    });
  const bridge = Object.freeze({
    invoke: (command, args) => post({ kind: 'invoke', command: String(command), args: args ?? {} }),
    setWindowSize: (width, height) => post({ kind: 'resize', width, height }).then(() => null),
    showingView: (view) => post({ kind: 'view', view: String(view) }).then(() => null),
    resumed: false,
  });
  Object.defineProperty(window, '__ORVIK_BRIDGE__', {
    value: bridge,
    writable: false,
    configurable: false,
  });
})();
)JS";

std::string scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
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
  const auto value = it->get<std::int64_t>();
  if (value < kMinWindowSide || value > kMaxWindowSide)
    return fail(std::string("setWindowSize: ") + key + " out of range");
  return static_cast<int>(value);
}

Result<BridgeMessage> decode(const json& message) {
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return fail("bridge: malformed message");
  if (*kind == "invoke") {
    auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return fail("bridge: malformed message");
    auto args = message.find("args");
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
  if (*kind == "view") return ViewMessage{};
  return fail("bridge: unknown message kind");
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool is_panel_uri(std::string_view uri) {
  return uri.starts_with(kOriginPrefix);
}

std::optional<std::string> panel_asset_path(std::string_view uri) {
  if (!is_panel_uri(uri)) return std::nullopt;
  uri.remove_prefix(kOriginPrefix.size());
  return std::string(uri.substr(0, uri.find_first_of("?#")));
}

Verdict judge_navigation(std::string_view uri, bool user_initiated) {
  if (is_panel_uri(uri)) return Verdict::allow;
  return user_initiated && browser_address(uri) ? Verdict::open_in_browser : Verdict::refuse;
}

Verdict judge_new_window(std::string_view uri, bool user_initiated) {
  if (is_panel_uri(uri)) return Verdict::refuse;
  return user_initiated && browser_address(uri) ? Verdict::open_in_browser : Verdict::refuse;
}

std::optional<BridgeRequest> parse_bridge_request(std::string_view json_text) {
  auto message = json::parse(json_text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  return BridgeRequest{id->get<std::int64_t>(), decode(message)};
}

std::string bridge_reply(std::int64_t id, const Result<std::string>& value_json) {
  json reply = {{"id", id}};
  if (!value_json) {
    reply["ok"] = false;
    reply["error"] = value_json.error();
    return dump(reply);
  }
  auto value = json::parse(*value_json, nullptr, false);
  if (value.is_discarded()) {
    reply["ok"] = false;
    reply["error"] = "bridge: the host's answer is not JSON";
    return dump(reply);
  }
  reply["ok"] = true;
  reply["value"] = std::move(value);
  return dump(reply);
}

Result<std::string> bridge_event(std::string_view event, std::string_view payload_json) {
  auto payload = json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return fail("event payload is not JSON");
  return dump(json{{"event", std::string(event)}, {"detail", std::move(payload)}});
}

std::string_view bridge_script() {
  return kBridgeScript;
}

}  // namespace ov::win32
