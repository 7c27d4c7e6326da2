/*
 * Applies the shared panel rules to one fixed origin and carries the JSON exchange with the page.
 * The script gives each call a new id and keeps its promise pending; parse_bridge_request reads
 * that id beside the decoded message, and bridge_reply sends it back with a value or an error,
 * which settles the promise. Events carry a name instead of an id, and the script looks for that
 * name first. The pending calls are kept in the page, none on the host side.
 */
#include "shell/win32/panel_bridge.h"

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
    resumed: RESUMED,
  });
  Object.defineProperty(window, '__ORVIK_BRIDGE__', {
    value: bridge,
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace

bool is_panel_uri(std::string_view uri) {
  return panel::is_on_origin(uri, kOriginPrefix);
}

std::optional<std::string> panel_asset_path(std::string_view uri) {
  return panel::asset_path(uri, kOriginPrefix);
}

Verdict judge_navigation(std::string_view uri, bool user_initiated) {
  return panel::judge_navigation(uri, kOriginPrefix, user_initiated);
}

Verdict judge_new_window(std::string_view uri, bool user_initiated) {
  return panel::judge_new_window(uri, kOriginPrefix, user_initiated);
}

std::optional<BridgeRequest> parse_bridge_request(std::string_view json_text) {
  // With false as the last argument, bad text gives a discarded value instead of an exception.
  auto message = json::parse(json_text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  // A message with an id that fails to decode still makes a request, holding the error, so the
  // promise can be rejected rather than left pending.
  return BridgeRequest{id->get<std::int64_t>(), panel::decode_bridge_message(message)};
}

std::string bridge_reply(std::int64_t id, const Result<std::string>& value_json) {
  json reply = {{"id", id}};
  if (!value_json) {
    reply["ok"] = false;
    reply["error"] = value_json.error();
    return panel::json_text(reply);
  }
  // Parsed so the page receives a value and not a string of JSON: id 7 with the text [1,2] becomes
  // {"id":7,"ok":true,"value":[1,2]}. Text that does not parse, empty text included, turns into a
  // rejection, so the promise still settles.
  auto value = json::parse(*value_json, nullptr, false);
  if (value.is_discarded()) {
    reply["ok"] = false;
    reply["error"] = "bridge: the host's answer is not JSON";
    return panel::json_text(reply);
  }
  reply["ok"] = true;
  reply["value"] = std::move(value);
  return panel::json_text(reply);
}

Result<std::string> bridge_event(std::string_view event, std::string_view payload_json) {
  auto payload = json::parse(payload_json, nullptr, false);
  // No promise waits for an event, so the failure goes to the caller instead of the page.
  if (payload.is_discarded()) return fail("event payload is not JSON");
  return panel::json_text(json{{"event", std::string(event)}, {"detail", std::move(payload)}});
}

std::string bridge_script(bool resumed) {
  std::string script(kBridgeScript);
  constexpr std::string_view kMark = "RESUMED";
  // Replaces the first match only, and the script must contain the mark: replace throws when find
  // returns npos. The mark stands unquoted there, so the page sees a real boolean.
  script.replace(script.find(kMark), kMark.size(), resumed ? "true" : "false");
  return script;
}

}  // namespace ov::win32
