#include <gtest/gtest.h>

#include "shell/win32/panel_bridge.h"

namespace ov::win32 {
namespace {

using nlohmann::json;

TEST(Win32Bridge, OnlyThePanelsOwnOriginCounts) {
  struct Case {
    const char* uri;
    bool ours;
  };
  const Case cases[] = {
      {"https://panel.orvik-vask.example/index.html", true},
      {"https://panel.orvik-vask.example/src/main.js?v=1#x", true},
      {"https://panel.orvik-vask.example.evil.test/index.html", false},
      {"https://panel.orvik-vask.example@evil.test/index.html", false},
      {"https://panel.orvik-vask.example:8443/index.html", false},
      {"http://panel.orvik-vask.example/index.html", false},
      {"https://evil.test/?https://panel.orvik-vask.example/", false},
      {"about:blank", false},
      {"file:///C:/Windows/win.ini", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_panel_uri(c.uri), c.ours) << c.uri;
}

TEST(Win32Bridge, AssetPathsDropQueryAndFragment) {
  EXPECT_EQ(panel_asset_path("https://panel.orvik-vask.example/src/main.js?v=2#top"),
            "src/main.js");
  EXPECT_EQ(panel_asset_path("https://panel.orvik-vask.example/"), "");
  EXPECT_EQ(panel_asset_path("https://elsewhere.test/src/main.js"), std::nullopt);
}

TEST(Win32Bridge, NavigationStaysOnThePanelAndLinksGoToTheBrowser) {
  struct Case {
    const char* uri;
    bool user;
    Verdict navigation;
    Verdict new_window;
  };
  const Case cases[] = {
      {"https://panel.orvik-vask.example/index.html", false, Verdict::allow, Verdict::refuse},
      {"https://panel.orvik-vask.example/index.html", true, Verdict::allow, Verdict::refuse},
      {"http://127.0.0.1:8787/", true, Verdict::open_in_browser, Verdict::open_in_browser},
      {"HTTPS://huggingface.co/settings/tokens", true, Verdict::open_in_browser,
       Verdict::open_in_browser},
      {"mailto:someone@example.com", true, Verdict::open_in_browser, Verdict::open_in_browser},
      // The page cannot send the user anywhere on its own.
      {"http://127.0.0.1:8787/", false, Verdict::refuse, Verdict::refuse},
      {"https://evil.test/", false, Verdict::refuse, Verdict::refuse},
      // Nothing a browser should not open, even from a click.
      {"file:///C:/Windows/System32/cmd.exe", true, Verdict::refuse, Verdict::refuse},
      {"javascript:alert(1)", true, Verdict::refuse, Verdict::refuse},
      {"ms-settings:privacy", true, Verdict::refuse, Verdict::refuse},
      {"data:text/html,hi", true, Verdict::refuse, Verdict::refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_navigation(c.uri, c.user), c.navigation) << c.uri << " user=" << c.user;
    EXPECT_EQ(judge_new_window(c.uri, c.user), c.new_window) << c.uri << " user=" << c.user;
  }
}

TEST(Win32Bridge, RequestsAreDecodedOrRefusedWithTheirId) {
  auto invoke = parse_bridge_request(
      R"({"id": 7, "kind": "invoke", "command": "save_locale", "args": {"locale": "ja"}})");
  ASSERT_TRUE(invoke && invoke->message);
  EXPECT_EQ(invoke->id, 7);
  const auto& call = std::get<InvokeMessage>(*invoke->message);
  EXPECT_EQ(call.command, "save_locale");
  EXPECT_EQ(call.args, json({{"locale", "ja"}}));

  auto no_args =
      parse_bridge_request(R"({"id": 1, "kind": "invoke", "command": "get_panel_state"})");
  ASSERT_TRUE(no_args && no_args->message);
  EXPECT_EQ(std::get<InvokeMessage>(*no_args->message).args, json::object());

  auto resize = parse_bridge_request(R"({"id": 2, "kind": "resize", "width": 520, "height": 360})");
  ASSERT_TRUE(resize && resize->message);
  EXPECT_EQ(std::get<ResizeMessage>(*resize->message).height, 360);

  struct Refused {
    const char* text;
    const char* error;
  };
  const Refused refused[] = {
      {R"({"id": 3, "kind": "invoke", "command": "x", "args": [1]})",
       "bridge: arguments must be an object"},
      {R"({"id": 3, "kind": "invoke"})", "bridge: malformed message"},
      {R"({"id": 3, "kind": "resize", "width": 520, "height": 99999})",
       "setWindowSize: height out of range"},
      {R"({"id": 3, "kind": "resize", "width": 52.5, "height": 360})",
       "setWindowSize: width is not a whole number"},
      {R"({"id": 3, "kind": "eval"})", "bridge: unknown message kind"},
  };
  for (const auto& r : refused) {
    auto request = parse_bridge_request(r.text);
    ASSERT_TRUE(request) << r.text;
    EXPECT_EQ(request->id, 3);
    ASSERT_FALSE(request->message) << r.text;
    EXPECT_EQ(request->message.error(), r.error);
  }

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
