/*
 * Checks the text side of the GTK panel bridge: which addresses belong to the panel, how a message
 * from the page is decoded, and which scripts are handed back to it. The scripts are compared as
 * text and are not run.
 */
#include <gtest/gtest.h>

#include "shell/gtk/bridge.h"

namespace ov::gtk {
namespace {

// The slash after panel is part of the match; without it panel.evil and panel@evil would share the
// prefix. The match must also sit at the start, which rules out the file and data addresses that
// merely contain it.
TEST(PanelOrigin, OnlyTheBuiltInOriginCounts) {
  struct Case {
    const char* uri;
    bool ours;
  };
  const Case cases[] = {
      {"orvik://panel/index.html", true},
      {"orvik://panel/src/main.js?v=1", true},
      {"orvik://panel/", true},
      {"orvik://panel", false},  // the engine always adds the slash
      {"orvik://panel.evil/index.html", false},
      {"orvik://panel@evil/index.html", false},
      {"orvik://panel:80/index.html", false},
      {"orvik://other/index.html", false},
      {"http://127.0.0.1:8787/", false},
      {"about:blank", false},
      {"file:///orvik://panel/", false},
      {"data:text/html,orvik://panel/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_panel_uri(c.uri), c.ours) << c.uri;
}

TEST(PanelOrigin, AssetPathDropsQueryAndFragment) {
  EXPECT_EQ(panel_asset_path("orvik://panel/index.html"), "index.html");
  EXPECT_EQ(panel_asset_path("orvik://panel/src/main.js?x=1#top"), "src/main.js");
  // An empty path means the origin's root, while nullopt means another origin; callers have to
  // tell the two apart.
  EXPECT_EQ(panel_asset_path("orvik://panel/#x"), "");
  EXPECT_EQ(panel_asset_path("orvik://elsewhere/index.html"), std::nullopt);
}

// The shell's own decoding reads text; what it decodes is the shared core's.
TEST(BridgeMessage, TextIsDecodedByTheSharedRules) {
  auto resize = parse_bridge_message(R"({"kind":"resize","width":520,"height":360})");
  ASSERT_TRUE(resize);
  EXPECT_EQ(std::get<ResizeMessage>(*resize).width, 520);
  auto bad = parse_bridge_message("not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bridge: malformed message");
}

TEST(EventScript, PayloadStaysDataWhateverTheText) {
  auto script = event_script("backend-status", R"("a \"quoted\" </script> line\u2028")");
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            "window.dispatchEvent(new CustomEvent(\"backend-status\", { detail: \"a "
            "\\\"quoted\\\" </script> line\u2028\" }));");
  EXPECT_FALSE(event_script("backend-status", "alert(1)"));
  // Begins with a valid JSON string but goes on after it; the whole text has to be one JSON value.
  EXPECT_FALSE(event_script("backend-status", "\"a\"); alert(1); (\""));
}

TEST(BridgeScript, DefinesTheBridgeOnTheOwnChannel) {
  const auto script = bridge_script(false);
  EXPECT_NE(script.find("window.webkit.messageHandlers." + std::string(kBridgeChannel)),
            std::string_view::npos);
  EXPECT_NE(script.find("__ORVIK_BRIDGE__"), std::string_view::npos);
  EXPECT_NE(script.find("configurable: false"), std::string_view::npos);
  // The argument shows up in the script only as this flag.
  EXPECT_NE(script.find("resumed: false,"), std::string::npos);
  EXPECT_NE(bridge_script(true).find("resumed: true,"), std::string::npos);
}

}  // namespace
}  // namespace ov::gtk
