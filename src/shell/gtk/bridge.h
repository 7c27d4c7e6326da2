// The page side of the desktop shell, without any toolkit type: the address of
// the built-in page, the script that gives the page its bridge, and the
// decoding of what the page sends. Kept apart so it can be tested on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/panel_bridge.h"

namespace ov::gtk {

// The page is served from one custom scheme; nothing else may talk to the host.
inline constexpr std::string_view kPanelScheme = "orvik";
inline constexpr std::string_view kPanelOrigin = "orvik://panel";
inline constexpr std::string_view kPanelPageUrl = "orvik://panel/index.html";

// The script message channel the bridge script posts to.
inline constexpr std::string_view kBridgeChannel = "orvikBridge";

// True when `uri` is on the built-in page's origin (exact scheme and host, no
// user, no port). Every bridge message and every navigation is checked with it.
bool is_panel_uri(std::string_view uri);

// The asset path inside the page folder for a request to the built-in origin
// ("orvik://panel/src/main.js?x#y" → "src/main.js"); none for another origin.
std::optional<std::string> panel_asset_path(std::string_view uri);

using panel::BridgeMessage;
using panel::InvokeMessage;
using panel::PageView;
using panel::ResizeMessage;
using panel::ViewMessage;

// Decodes one message of the bridge script; the error is the text the page's
// promise is rejected with.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// JavaScript that dispatches `event` on the page's window as a CustomEvent whose
// detail is the JSON value `payload_json`; an error when that is not JSON.
Result<std::string> event_script(std::string_view event, std::string_view payload_json);

// Injected into the top frame before any script of the page runs: defines
// window.__ORVIK_BRIDGE__ with invoke(command, args), setWindowSize(w, h) and
// showingView(name), and `resumed`, true when the page replaces one the shell
// released while the window sat in the tray.
std::string bridge_script(bool resumed);

}  // namespace ov::gtk
