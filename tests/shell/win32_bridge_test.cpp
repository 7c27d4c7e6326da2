/*
 * Checks the panel bridge's plain functions on strings alone, without a window or a runtime.
 * Addresses are sorted into the panel's own and all others, which decides the asset path and the
 * navigation verdict. A message text becomes a request with an id, and results and events go back
 * as JSON text. The tests share no state.
 */
#include <gtest/gtest.h>

#include "shell/win32/panel_bridge.h"

namespace ov::win32 {
namespace {

using nlohmann::json;

// The shared rules (panel_bridge_test) on the panel's own origin.
TEST(Win32Bridge, OnlyThePanelsOwnOriginCounts) {
  EXPECT_TRUE(is_panel_uri("https://panel.orvik-vask.example/index.html"));
  // The panel's host is a mere prefix of this one, so a comparison that stops before the slash
  // would let it in.
  EXPECT_FALSE(is_panel_uri("https://panel.orvik-vask.example.evil.test/index.html"));
  EXPECT_FALSE(is_panel_uri("http://panel.orvik-vask.example/index.html"));
}

TEST(Win32Bridge, AssetPathsDropQueryAndFragment) {
  EXPECT_EQ(panel_asset_path("https://panel.orvik-vask.example/src/main.js?v=2#top"),
            "src/main.js");
  // The origin's root is an empty path, while a foreign address has no path at all.
  EXPECT_EQ(panel_asset_path("https://panel.orvik-vask.example/"), "");
  EXPECT_EQ(panel_asset_path("https://elsewhere.test/src/main.js"), std::nullopt);
}

TEST(Win32Bridge, NavigationIsJudgedOnThePanelsOrigin) {
  EXPECT_EQ(judge_navigation("https://panel.orvik-vask.example/index.html", false), Verdict::allow);
  EXPECT_EQ(judge_navigation("https://evil.test/index.html", false), Verdict::refuse);
  EXPECT_EQ(judge_navigation("http://127.0.0.1:8787/", true), Verdict::open_in_browser);
  // A new window is refused even for the address that passes as a navigation above.
  EXPECT_EQ(judge_new_window("https://panel.orvik-vask.example/index.html", true), Verdict::refuse);
}

TEST(Win32Bridge, RequestsAreDecodedOrRefusedWithTheirId) {
  auto invoke = parse_bridge_request(
      R"({"id": 7, "kind": "invoke", "command": "save_locale", "args": {"locale": "ja"}})");
  ASSERT_TRUE(invoke && invoke->message);
  EXPECT_EQ(invoke->id, 7);
  const auto& call = std::get<InvokeMessage>(*invoke->message);
  EXPECT_EQ(call.command, "save_locale");
  EXPECT_EQ(call.args, json({{"locale", "ja"}}));

  // The outer value is present because id 3 could be read; the inner one holds the error to send
  // back under that id.
  auto refused = parse_bridge_request(R"({"id": 3, "kind": "eval"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, 3);
  ASSERT_FALSE(refused->message);
  EXPECT_EQ(refused->message.error(), "bridge: unknown message kind");

  // Without an id nothing can be answered.
  for (const char* text : {"not json", "[1]", R"({"kind": "invoke", "command": "x"})",
                           R"({"id": "7", "kind": "invoke", "command": "x"})"})
    EXPECT_FALSE(parse_bridge_request(text)) << text;
}

TEST(Win32Bridge, RepliesAndEventsAreJsonThePageParses) {
  EXPECT_EQ(json::parse(bridge_reply(4, std::string(R"({"running":true})"))),
            json({{"id", 4}, {"ok", true}, {"value", {{"running", true}}}}));
  EXPECT_EQ(json::parse(bridge_reply(5, fail("open browser: \"x\" </script>"))),
            json({{"id", 5}, {"ok", false}, {"error", "open browser: \"x\" </script>"}}));
  EXPECT_EQ(json::parse(*bridge_event("backend-status", R"("Server ready.")")),
            json({{"event", "backend-status"}, {"detail", "Server ready."}}));
  EXPECT_FALSE(bridge_event("backend-status", "{not json"));
}

}  // namespace
}  // namespace ov::win32
