// The page side of the Windows shell, free of Windows and WebView2 types: the
// private origin the built-in page is served on, what may load in the web view,
// and the messages between the page and the host. Kept apart so the decisions
// are tested on their own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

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

// What happens to a navigation or new window the web view asks about.
enum class Verdict {
  allow,            // the built-in page itself
  refuse,           // nothing loads
  open_in_browser,  // nothing loads in the panel; the link goes to open_in_browser
};

// Only the built-in page may load in the view. A link the user followed to an
// address a browser handles goes to the browser instead; anything else, and
// any navigation the page started on its own, is refused.
Verdict judge_navigation(std::string_view uri, bool user_initiated);

// The panel never opens a second window, not even of its own page.
Verdict judge_new_window(std::string_view uri, bool user_initiated);

struct InvokeMessage {
  std::string command;
  nlohmann::json args;  // always an object
};
struct ResizeMessage {
  int width;
  int height;
};
// The page reports which view it shows; the Windows shell needs nothing of it.
struct ViewMessage {};
using BridgeMessage = std::variant<InvokeMessage, ResizeMessage, ViewMessage>;

struct BridgeRequest {
  std::int64_t id = 0;
  Result<BridgeMessage> message;  // the error is the text the page's promise is rejected with
};

// Decodes a message the bridge script posted (its JSON text). None when it
// carries no request id, so it cannot be answered at all.
std::optional<BridgeRequest> parse_bridge_request(std::string_view json_text);

// A resize request is granted within these bounds (logical pixels).
inline constexpr int kMinWindowSide = 200;
inline constexpr int kMaxWindowSide = 4096;

// The answer to request `id`: the JSON text of the value, or the error text.
std::string bridge_reply(std::int64_t id, const Result<std::string>& value_json);

// An event for the page; an error when `payload_json` is not JSON.
Result<std::string> bridge_event(std::string_view event, std::string_view payload_json);

// Run in the page before any of its scripts: window.__ORVIK_BRIDGE__ over
// chrome.webview, with invoke(command, args), setWindowSize(w, h) and
// showingView(name), and the page's events dispatched on its window.
std::string_view bridge_script();

}  // namespace ov::win32
