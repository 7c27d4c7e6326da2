// The page side of the Windows shell, free of Windows and WebView2 types: the
// private origin the built-in page is served on, what may load in the web view,
// and the messages between the page and the host. Kept apart so the decisions
// are tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/panel_bridge.h"

namespace ov::win32 {

// WebView2 answers requests to this origin from the built-in assets
// (WebResourceRequested); the name is in the reserved .example domain, so it
// can never be a real site.
inline constexpr std::string_view kPanelOrigin = "https://panel.orvik-vask.example";
inline constexpr std::string_view kPanelPageUrl = "https://panel.orvik-vask.example/index.html";
inline constexpr std::string_view kPanelRequestFilter = "https://panel.orvik-vask.example/*";

// True when `uri` is a document or resource of the built-in page's origin.
// Every bridge message, navigation and new window is judged with it.
bool is_panel_uri(std::string_view uri);

// The asset path inside the page folder for a request to the page's origin
// (".../src/main.js?x#y" → "src/main.js"); none for another origin.
std::optional<std::string> panel_asset_path(std::string_view uri);

using panel::BridgeMessage;
using panel::InvokeMessage;
using panel::PageView;
using panel::ResizeMessage;
using panel::Verdict;
using panel::ViewMessage;

// The shared rule (shell/panel_bridge.h) on the panel's origin.
Verdict judge_navigation(std::string_view uri, bool user_initiated);
Verdict judge_new_window(std::string_view uri, bool user_initiated);

struct BridgeRequest {
  std::int64_t id = 0;
  Result<BridgeMessage> message;  // the error is the text the page's promise is rejected with
};

// Decodes a message the bridge script posted (its JSON text). None when it
// carries no request id, so it cannot be answered at all.
std::optional<BridgeRequest> parse_bridge_request(std::string_view json_text);

// The answer to request `id`: the JSON text of the value, or the error text.
std::string bridge_reply(std::int64_t id, const Result<std::string>& value_json);

// An event for the page; an error when `payload_json` is not JSON.
Result<std::string> bridge_event(std::string_view event, std::string_view payload_json);

// Run in the page before any of its scripts: window.__ORVIK_BRIDGE__ over
// chrome.webview, with invoke(command, args), setWindowSize(w, h) and
// showingView(name), and the page's events dispatched on its window; `resumed`
// is true when the page replaces one released while the window sat in the tray.
std::string bridge_script(bool resumed);

}  // namespace ov::win32
