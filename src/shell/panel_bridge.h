// What both desktop shells share of the panel page, free of any toolkit type:
// the messages the bridge script posts and their decoding, the bounds of a
// window size the page may ask for, the page's assets by address and the rule
// for what may load in the view. Each shell adds its origin and its glue.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

namespace ov::panel {

struct InvokeMessage {
  std::string command;
  nlohmann::json args;  // always an object
};
struct ResizeMessage {
  int width;
  int height;
};
// Which of its two views the page shows: a shell releases the page in the tray
// only while it shows the host view, never during the welcome flow.
enum class PageView { welcome, host };
struct ViewMessage {
  PageView view;
};
using BridgeMessage = std::variant<InvokeMessage, ResizeMessage, ViewMessage>;

// A resize request is granted within these bounds (logical pixels).
inline constexpr int kMinWindowSide = 200;
inline constexpr int kMaxWindowSide = 4096;

// Decodes one message object of the bridge script; the error is the text the
// page's promise is rejected with.
Result<BridgeMessage> decode_bridge_message(const nlohmann::json& message);

// True when `uri` is on the page's origin. `origin_prefix` is the origin with
// the slash after it, which keeps out a longer host ("…example.evil.test/"), a
// user ("…example@evil.test/") and a port; the engines report URIs normalised.
bool is_on_origin(std::string_view uri, std::string_view origin_prefix);

// The asset path inside the page folder for a request to the origin
// (".../src/main.js?x#y" → "src/main.js"); none for another origin.
std::optional<std::string> asset_path(std::string_view uri, std::string_view origin_prefix);

// What happens to a navigation or new window the web view asks about.
enum class Verdict {
  allow,            // the built-in page itself
  refuse,           // nothing loads
  open_in_browser,  // nothing loads in the panel; the link goes to the user's browser
};

// Only the built-in page may load in the view. A link the user followed to an
// address a browser handles goes to the browser instead; anything else, and
// any navigation the page started on its own, is refused.
Verdict judge_navigation(std::string_view uri, std::string_view origin_prefix, bool user_initiated);

// The panel never opens a second window, not even of its own page.
Verdict judge_new_window(std::string_view uri, std::string_view origin_prefix, bool user_initiated);

// The JSON text of `value` for the page; invalid UTF-8 in strings is replaced.
std::string json_text(const nlohmann::json& value);

}  // namespace ov::panel
