/*
 * Carries panel traffic between the page and the program as JSON text. bridge_script gives the
 * page an object whose calls post messages, parse_bridge_message reads such a message, and
 * event_script builds the script that raises an event in the page. URI tests and message decoding
 * are passed on to the panel functions, with this shell's origin prefix.
 */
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

}  // namespace

bool is_panel_uri(std::string_view uri) {
  return panel::is_on_origin(uri, kOriginPrefix);
}

std::optional<std::string> panel_asset_path(std::string_view uri) {
  return panel::asset_path(uri, kOriginPrefix);
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  // With exceptions turned off, malformed text becomes a discarded value, which is handed to the
  // decoder instead of throwing here.
  return panel::decode_bridge_message(nlohmann::json::parse(text, nullptr, false));
}

Result<std::string> event_script(std::string_view event, std::string_view payload_json) {
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return fail("event payload is not JSON");
  // The event name is written as a JSON string, so a quote inside it does not end the script's
  // literal.
  return "window.dispatchEvent(new CustomEvent(" +
         panel::json_text(nlohmann::json(std::string(event))) +
         ", { detail: " + panel::json_text(payload) + " }));";
}

std::string bridge_script(bool resumed) {
  std::string script(kBridgeScript);
  constexpr std::string_view kMark = "RESUMED";
  // The search is case-sensitive, so it passes over the key `resumed` and replaces the value after
  // it with a bare boolean. The script must contain the mark: without it, replace would throw
  // std::out_of_range.
  script.replace(script.find(kMark), kMark.size(), resumed ? "true" : "false");
  return script;
}

}  // namespace ov::gtk
