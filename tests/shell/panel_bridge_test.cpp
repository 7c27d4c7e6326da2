/*
 * Tests the panel rules that need no window: which addresses are the page's own, where a
 * navigation or a new window may go, how a parsed bridge message becomes a typed one, and how long
 * the release delay is. Each is a plain function from input to answer, so most tests are tables of
 * cases. Refused messages are checked down to their error text.
 */
#include "shell/panel_bridge.h"

#include <gtest/gtest.h>

#include "shell/panel_release.h"

namespace ov::panel {
namespace {

// The closing slash matters: it ends the host name, so a longer host, an @ or a port after the
// same text does not match.
constexpr std::string_view kOrigin = "https://panel.orvik-vask.example/";

// Parsing runs with exceptions off, so bad text becomes a discarded JSON value. The decoder then
// has to turn that value into an error, which is how "not json" reaches its malformed message
// case.
Result<BridgeMessage> decode(std::string_view text) {
  return decode_bridge_message(nlohmann::json::parse(text, nullptr, false));
}

TEST(PanelOrigin, OnlyThePagesOwnOriginCounts) {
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
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_on_origin(c.uri, kOrigin), c.ours) << c.uri;
  // The path loses the origin, the query and the fragment. An empty result stands for the root,
  // nullopt for a foreign address.
  EXPECT_EQ(asset_path("https://panel.orvik-vask.example/src/main.js?v=2#top", kOrigin),
            "src/main.js");
  EXPECT_EQ(asset_path("https://panel.orvik-vask.example/", kOrigin), "");
  EXPECT_EQ(asset_path("https://elsewhere.test/src/main.js", kOrigin), std::nullopt);
}

TEST(PanelNavigation, StaysOnThePageAndLinksGoToTheBrowser) {
  struct Case {
    const char* uri;
    bool user;
    Verdict navigation;
    Verdict new_window;
  };
  // The page's own address is the one case where the two verdicts differ: it may load in place but
  // gets no second window. The upper-case HTTPS row needs a scheme check that ignores case. Other
  // schemes, such as file or javascript, are refused even with a click.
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
    EXPECT_EQ(judge_navigation(c.uri, kOrigin, c.user), c.navigation)
        << c.uri << " user=" << c.user;
    EXPECT_EQ(judge_new_window(c.uri, kOrigin, c.user), c.new_window)
        << c.uri << " user=" << c.user;
  }
}

TEST(BridgeMessage, DecodesInvokeAndResize) {
  auto invoke = decode(R"({"kind":"invoke","command":"save_locale","args":{"locale":"ja"}})");
  ASSERT_TRUE(invoke);
  auto& call = std::get<InvokeMessage>(*invoke);
  EXPECT_EQ(call.command, "save_locale");
  EXPECT_EQ(call.args, nlohmann::json({{"locale", "ja"}}));

  // Leaving args out gives an empty object, so a command handler need not deal with a missing
  // value. An explicit null is not the same and is refused, as the next test shows.
  auto bare = decode(R"({"kind":"invoke","command":"get_panel_state"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<InvokeMessage>(*bare).args, nlohmann::json::object());

  auto resize = decode(R"({"kind":"resize","width":520,"height":360})");
  ASSERT_TRUE(resize);
  EXPECT_EQ(std::get<ResizeMessage>(*resize).width, 520);
  EXPECT_EQ(std::get<ResizeMessage>(*resize).height, 360);

  auto host = decode(R"({"kind":"view","view":"host"})");
  ASSERT_TRUE(host);
  EXPECT_EQ(std::get<ViewMessage>(*host).view, PageView::host);
  auto welcome = decode(R"({"kind":"view","view":"welcome"})");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(std::get<ViewMessage>(*welcome).view, PageView::welcome);
}

TEST(BridgeMessage, RefusesWhatThePageScriptNeverSends) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The error tells how far decoding got. A missing kind is malformed, but a kind that is present
  // and not known has its own message. Sizes must be JSON whole numbers, so "520" and 520.5 fail
  // before the range is looked at. View names are case-sensitive, and a missing view or one of the
  // wrong type gives the same error as an unknown name.
  const Case cases[] = {
      {"not json", "bridge: malformed message"},
      {"[1,2]", "bridge: malformed message"},
      {R"({"command":"x"})", "bridge: malformed message"},
      {R"({"kind":"invoke"})", "bridge: malformed message"},
      {R"({"kind":"invoke","command":7})", "bridge: malformed message"},
      {R"({"kind":"invoke","command":"x","args":[]})", "bridge: arguments must be an object"},
      {R"({"kind":"invoke","command":"x","args":null})", "bridge: arguments must be an object"},
      {R"({"kind":"eval","code":"x"})", "bridge: unknown message kind"},
      {R"({"kind":"resize","width":"520","height":720})",
       "setWindowSize: width is not a whole number"},
      {R"({"kind":"resize","width":520.5,"height":720})",
       "setWindowSize: width is not a whole number"},
      {R"({"kind":"resize","width":520,"height":100000})", "setWindowSize: height out of range"},
      {R"({"kind":"resize","width":-1,"height":720})", "setWindowSize: width out of range"},
      {R"({"kind":"view"})", "showingView: unknown view"},
      {R"({"kind":"view","view":"Host"})", "showingView: unknown view"},
      {R"({"kind":"view","view":["host"]})", "showingView: unknown view"},
  };
  for (const auto& c : cases) {
    auto message = decode(c.text);
    // Stops here on a decoded message, since error() is meaningful only after a failure.
    ASSERT_FALSE(message) << c.text;
    EXPECT_EQ(message.error(), c.error) << c.text;
  }
}

TEST(ReleaseDelay, WholeSecondsUpToADayElseTheDefault) {
  using namespace std::chrono_literals;
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds delay;
  };
  // The upper bound is included: 86400 seconds, 24 times 3600, is accepted, while 86401 falls back
  // to 60 s and is not cut to the limit. Zero is a real value and means no delay, unlike the empty
  // text. The whole text must be digits, so a leading space or a trailing s gives the default, as
  // does a number too large for 64 bits.
  const Case cases[] = {
      {std::nullopt, 60s}, {"", 60s},      {"5", 5s},    {"0", 0s},
      {"86400", 86400s},   {"86401", 60s}, {"-1", 60s},  {"1.5", 60s},
      {" 5", 60s},         {"5s", 60s},    {"abc", 60s}, {"99999999999999999999", 60s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(release_delay_from(c.value), c.delay) << c.value.value_or("(unset)");
}

}  // namespace
}  // namespace ov::panel
