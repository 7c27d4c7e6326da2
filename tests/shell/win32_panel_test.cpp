// The Windows shell with its page, driven through the WebView2 stand-in that
// sits beside this program as WebView2Loader.dll: the same shell object the
// program builds, its windows and the thread's message loop, with the runtime's
// events injected where the user or the page would cause them.
#include <windows.h>

#include <gtest/gtest.h>

#include <WebView2.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime_stand_in/stand_in.h"
#include "shell/assets.h"
#include "shell/win32/win32_shell.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

using nlohmann::json;

// The same address twice, because events are injected as wide strings while the record is kept in
// UTF-8. Change both together, or the Navigate comparison fails.
constexpr wchar_t kPage[] = L"https://panel.orvik-vask.example/index.html";
constexpr char kPageUtf8[] = "https://panel.orvik-vask.example/index.html";
// Passed as the frame source of a message. It is the origin with its closing slash, not the
// address of the page.
constexpr wchar_t kOrigin[] = L"https://panel.orvik-vask.example/";

std::vector<std::string> calls() {
  std::vector<std::string> out;
  for (int i = 0; i < ovwv_call_count(); ++i) out.emplace_back(ovwv_call(i));
  return out;
}

// The calls that begin with `prefix`, the prefix and its space cut off.
std::vector<std::string> calls_of(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& call : calls()) {
    // A call without arguments counts as an empty string, so sizes still tell how often it was
    // made. The space in the second test keeps a longer method name with the same beginning out:
    // "put_Bounds 0 0 700 500" gives "0 0 700 500" for the prefix "put_Bounds".
    if (call == prefix) out.emplace_back();
    if (call.starts_with(prefix + " ")) out.push_back(call.substr(prefix.size() + 1));
  }
  return out;
}

// Compares the whole line, arguments included: "put_IsVisible" alone would not match the record
// "put_IsVisible 1".
bool called(const std::string& line) {
  for (const std::string& call : calls())
    if (call == line) return true;
  return false;
}

// Runs the thread's messages until `done` holds. The bound only keeps a broken
// shell from hanging the run; no test depends on how long anything takes.
bool pump_until(const std::function<bool()>& done) {
  const ULONGLONG give_up = ::GetTickCount64() + 20'000;
  while (::GetTickCount64() < give_up) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    // Asked only once the queue is empty, so the condition sees the effects of every message
    // handled so far. If it does not hold, the wait below ends at the next input or after 50 ms,
    // which also catches a change that brings no message.
    if (done()) return true;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  // One last look, for a condition that came true during the final wait.
  return done();
}

// Runs every message already queued (and what they queue in turn).
void settle() {
  for (int round = 0; round < 3; ++round) pump_until([] { return ovwv_pending() == 0; });
}

// The posts to the page, as JSON.
std::vector<json> posted() {
  std::vector<json> out;
  for (const std::string& text : calls_of("PostWebMessageAsJson")) out.push_back(json::parse(text));
  return out;
}

// Events carry no id, and reading a missing key of a const json object is not allowed, so the key
// is looked for first. The first match wins, so a test must not use one id for two requests.
std::optional<json> reply_to(std::int64_t id) {
  for (const json& message : posted())
    if (message.contains("id") && message["id"] == id) return message;
  return std::nullopt;
}

// Answers the message boxes of this process's thread `thread` with OK, and
// keeps their texts: a shell that tells the user waits for the box to close.
class MessageBoxes {
 public:
  // Must exist before the call that may show a box: that call blocks its own thread until this
  // watcher answers.
  explicit MessageBoxes(DWORD thread) : thread_(thread), watcher_([this] { watch(); }) {}
  // Joining before the members go keeps the callback from touching a destroyed object. The watcher
  // sees the flag after its current sleep, about 20 ms at most.
  ~MessageBoxes() {
    stop_ = true;
    watcher_.join();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  static BOOL CALLBACK found(HWND hwnd, LPARAM self) {
    wchar_t cls[16] = L"";
    ::GetClassNameW(hwnd, cls, 16);
    // "#32770" is the system's window class for dialogs, message boxes among them. Returning TRUE
    // goes on to the thread's next window, and a dialog not yet visible is met again on a later
    // pass.
    if (std::wstring(cls) != L"#32770" || !::IsWindowVisible(hwnd)) return TRUE;
    wchar_t text[2048] = L"";
    ::GetDlgItemTextW(hwnd, 0xFFFF, text, 2048);
    char utf8[4096] = "";
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    auto* boxes = reinterpret_cast<MessageBoxes*>(self);
    {
      // The text is stored before OK is posted, so it is already there when the box closes and the
      // blocked call returns. The lock is needed because this runs on the watcher's thread while
      // texts() is called from the test's.
      std::lock_guard lock(boxes->mutex_);
      boxes->texts_.emplace_back(utf8);
    }
    ::PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
    return TRUE;
  }
  void watch() {
    while (!stop_) {
      ::EnumThreadWindows(thread_, found, reinterpret_cast<LPARAM>(this));
      ::Sleep(20);
    }
  }

  DWORD thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> texts_;
  // Declared last on purpose: members are initialised in this order, and the thread starts at once
  // and reads the flag, the mutex and the texts.
  std::thread watcher_;
};

class Win32Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    ovwv_reset();
    env_.set("ORVIK_VASK_USER_DATA", data_.path().string());
  }

  void TearDown() override {
    // A shell that was built is ended through its own loop. Tests that have already run the loop
    // to its end reset the pointer themselves, which skips this step.
    if (shell_ && built_) {
      (void)shell_->request_exit(0);
      (void)shell_->run_loop();
    }
    // The order matters: the shell lets go of its objects first, then the remaining messages run,
    // and only then do the counts mean anything.
    shell_.reset();
    settle();
    // Everything the shell was handed, it let go of exactly once.
    EXPECT_EQ(ovwv_live_objects(), 0);
    EXPECT_EQ(ovwv_over_released(), 0);
  }

  Status build() {
    shell_ = std::make_unique<Win32Shell>(std::nullopt);
    shell_->set_handlers({
        .command = [this](std::string_view name,
                          const json& args) -> DesktopShellHandlers::CommandReply {
          // Recorded before it is answered, so commands that end in an error count as well.
          commands_.emplace_back(std::string(name), args);
          // A successful answer is JSON text that becomes the reply's value, so "null" is a JSON
          // null and not a missing answer. The unexpected strings become the reply's error.
          if (name == "get_panel_state") return R"({"view":"host","running":false})";
          if (name == "open_in_browser") return "null";
          if (name == "start_server") return std::unexpected("Port 8787 is busy.");
          return std::unexpected("command " + std::string(name) + " not found");
        },
        .close_requested = [] { return true; },
        .tray_menu = [](std::string_view) {},
        .tray_click = [](TrayIconEvent) {},
        .exit_requested = [this] { ++exit_requests_; },
    });
    auto built = shell_->build();
    // Remembered for TearDown, which must not run the loop of a shell whose build failed.
    built_ = built.has_value();
    return built;
  }

  // The shell built and its page loaded from the private origin.
  void start() {
    // A failed assertion here leaves this helper only; the calling test goes on.
    auto built = build();
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(pump_until([] { return !calls_of("Navigate").empty() && ovwv_pending() == 0; }));
  }

  // The messages a command answer needs: the event, then the loop's task.
  void send(const wchar_t* frame, const std::string& message) {
    // Widens byte by byte, which is right for ASCII alone, so messages sent through here must stay
    // within it.
    const std::wstring wide(message.begin(), message.end());
    ovwv_inject_web_message(frame, wide.c_str());
    settle();
  }

  std::string log_text() {
    // Opened afresh at each call, so the text is current. A log that does not exist yet reads as
    // empty.
    std::ifstream in(data_.path() / "logs" / "backend.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The main window of this thread: ctest runs other test programs beside this one.
  HWND window() {
    HWND found = nullptr;
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND hwnd, LPARAM out) -> BOOL {
          wchar_t cls[32] = L"";
          ::GetClassNameW(hwnd, cls, 32);
          // TRUE moves on to the next window and FALSE stops at the first match. Without a match
          // the result stays null.
          if (std::wstring(cls) != L"OrvikVaskHost") return TRUE;
          *reinterpret_cast<HWND*>(out) = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
  }

  testing::TempDir data_;
  testing::ScopedEnv env_;
  std::unique_ptr<Win32Shell> shell_;
  std::vector<std::pair<std::string, json>> commands_;
  int exit_requests_ = 0;
  bool built_ = false;
};

TEST_F(Win32Panel, ThePageComesUpOnThePrivateOriginAfterTheRuntimeAnswers) {
  auto built = build();
  ASSERT_TRUE(built) << built.error();
  // Creation completes later, from the loop: nothing exists yet.
  EXPECT_EQ(ovwv_controllers_made(), 0);
  ASSERT_TRUE(pump_until([] { return !calls_of("Navigate").empty() && ovwv_pending() == 0; }));
  const auto environment = calls_of("CreateCoreWebView2EnvironmentWithOptions");
  ASSERT_EQ(environment.size(), 1u);
  // Only the end is compared, since the folder in front of it differs from run to run.
  EXPECT_TRUE(environment[0].ends_with("\\webview")) << environment[0];
  EXPECT_TRUE(called("CreateCoreWebView2Controller window"));
  EXPECT_TRUE(called("AddScriptToExecuteOnDocumentCreated bridge"));
  EXPECT_TRUE(called("AddWebResourceRequestedFilter https://panel.orvik-vask.example/* 0"));
  EXPECT_TRUE(called("put_IsVisible 1"));
  // Comparing the whole list also proves that there was exactly one navigation.
  EXPECT_EQ(calls_of("Navigate"), std::vector<std::string>{kPageUtf8});
  // The page itself came through the shell's handler.
  OvwvResponse page;
  ASSERT_TRUE(ovwv_inject_resource_request(kPage, &page));
  EXPECT_EQ(page.status, 200);
}

TEST_F(Win32Panel, AssetsAreServedWithTheirTypeAndPolicyAndNothingElse) {
  start();
  struct Case {
    const wchar_t* uri;
    const char* path;  // the built-in asset; null for a 404
  };
  // The query and the fragment do not change which asset is served. The address with ".." reaches
  // the handler as written and gets a 404, although index.html itself exists.
  const Case cases[] = {
      {L"https://panel.orvik-vask.example/index.html", "index.html"},
      {L"https://panel.orvik-vask.example/styles.css?v=1", "styles.css"},
      {L"https://panel.orvik-vask.example/src/main.js#top", "src/main.js"},
      {L"https://panel.orvik-vask.example/logo.png", "logo.png"},
      {L"https://panel.orvik-vask.example/missing.js", nullptr},
      {L"https://panel.orvik-vask.example/../index.html", nullptr},
  };
  for (const auto& c : cases) {
    OvwvResponse response;
    ASSERT_TRUE(ovwv_inject_resource_request(c.uri, &response));
    if (c.path == nullptr) {
      EXPECT_EQ(response.status, 404) << c.uri;
      continue;
    }
    auto asset = find_panel_asset(c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(response.status, 200) << c.path;
    const std::string headers = response.headers;
    EXPECT_NE(headers.find("Content-Type: " + std::string(asset->mime)), std::string::npos)
        << headers;
    EXPECT_NE(headers.find("Content-Security-Policy: " + std::string(kPanelContentSecurityPolicy)),
              std::string::npos);
    EXPECT_NE(headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
    // Built with the explicit size, because an image holds zero bytes at which a plain C string
    // would end.
    EXPECT_EQ(std::string(response.body, response.body_size),
              std::string(asset->bytes.begin(), asset->bytes.end()))
        << c.path;
  }
  // Only the private origin is filtered, so nothing else ever reaches the handler.
  OvwvResponse outside;
  EXPECT_FALSE(ovwv_inject_resource_request(L"https://evil.test/index.html", &outside));
}

TEST_F(Win32Panel, TheBridgeAnswersEachShapeOnlyToThePanel) {
  start();
  struct Case {
    const char* message;
    json reply;  // null: no reply at all
  };
  // Ids 1 to 3 reach the command handler, and id 2 shows that "args" may be left out. Ids 4 and 5
  // are refused by the bridge before any command runs, id 6 is handled without one, and the last
  // two have no id to answer to.
  const Case cases[] = {
      {R"({"id":1,"kind":"invoke","command":"get_panel_state","args":{}})",
       {{"id", 1}, {"ok", true}, {"value", {{"view", "host"}, {"running", false}}}}},
      {R"({"id":2,"kind":"invoke","command":"start_server"})",
       {{"id", 2}, {"ok", false}, {"error", "Port 8787 is busy."}}},
      {R"({"id":3,"kind":"invoke","command":"no_such_command","args":{}})",
       {{"id", 3}, {"ok", false}, {"error", "command no_such_command not found"}}},
      {R"({"id":4,"kind":"invoke","args":{}})",
       {{"id", 4}, {"ok", false}, {"error", "bridge: malformed message"}}},
      {R"({"id":5,"kind":"invoke","command":"get_panel_state","args":[1]})",
       {{"id", 5}, {"ok", false}, {"error", "bridge: arguments must be an object"}}},
      {R"({"id":6,"kind":"resize","width":520,"height":700})",
       {{"id", 6}, {"ok", true}, {"value", nullptr}}},
      {R"(not json)", nullptr},
      {R"({"kind":"invoke","command":"get_panel_state"})", nullptr},
  };
  for (const auto& c : cases) send(kOrigin, c.message);
  for (const auto& c : cases) {
    if (c.reply.is_null()) continue;
    auto reply = reply_to(c.reply["id"].get<int>());
    ASSERT_TRUE(reply) << c.message;
    EXPECT_EQ(*reply, c.reply) << c.message;
  }
  // Eight messages less the two without an id make six replies; three of them went through the
  // command handler.
  EXPECT_EQ(posted().size(), 6u);
  EXPECT_EQ(commands_.size(), 3u);
}

TEST_F(Win32Panel, MessagesFromAForeignFrameOrDocumentRunNothing) {
  start();
  send(L"https://evil.test/", R"({"id":7,"kind":"invoke","command":"get_panel_state"})");
  send(L"https://panel.orvik-vask.example.evil.test/",
       R"({"id":8,"kind":"invoke","command":"get_panel_state"})");
  // The frame claims our origin, but the view shows another document.
  ovwv_set_source(L"https://evil.test/");
  send(kOrigin, R"({"id":9,"kind":"invoke","command":"get_panel_state"})");
  // Although each message has an id, not even an error goes back; the refusal shows in the log
  // alone.
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(posted().empty());
  EXPECT_NE(log_text().find("webview: a message from outside the panel was ignored"),
            std::string::npos);
}

TEST_F(Win32Panel, EventsArePushedToThePanelOnly) {
  start();
  // The detail is JSON text already, hence the quotes inside the raw string.
  ASSERT_TRUE(shell_->emit("backend-status", R"("Starting local engine…")"));
  settle();
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0], (json{{"event", "backend-status"}, {"detail", "Starting local engine…"}}));
  ovwv_set_source(L"https://evil.test/");
  // Emitting still succeeds while another document is shown. The event is simply not posted, so
  // the count below stays at one.
  ASSERT_TRUE(shell_->emit("backend-status", R"("Stopped.")"));
  settle();
  EXPECT_EQ(posted().size(), 1u);
}

TEST_F(Win32Panel, NavigationsNewWindowsAndPermissionsAreLocked) {
  start();
  struct Case {
    const wchar_t* uri;
    bool user;
    bool navigation_cancelled;
    const char* opened;  // handed to open_in_browser, by navigation and by new window
  };
  // The local server's address leaves for the browser only when the user asked for it; without the
  // user it is just cancelled. A user's click does not help a file or script address.
  const Case cases[] = {
      {kPage, false, false, nullptr},
      {L"http://127.0.0.1:8787/", true, true, "http://127.0.0.1:8787/"},
      {L"http://127.0.0.1:8787/", false, true, nullptr},
      {L"https://evil.test/", false, true, nullptr},
      {L"file:///C:/Windows/System32/cmd.exe", true, true, nullptr},
      {L"javascript:alert(1)", true, true, nullptr},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the comparison below covers just this case's two injections.
    commands_.clear();
    // Neither 0 nor 1, so a result that was never written fails the comparison.
    int cancelled = -1;
    ASSERT_TRUE(ovwv_inject_navigation(c.uri, c.user, &cancelled));
    EXPECT_EQ(cancelled, c.navigation_cancelled ? 1 : 0);
    int handled = -1;
    ASSERT_TRUE(ovwv_inject_new_window(c.uri, c.user, &handled));
    EXPECT_EQ(handled, 1);  // no second window, ever
    settle();
    std::vector<std::pair<std::string, json>> expected;
    if (c.opened) {
      // Two equal entries, one from the navigation and one from the new window.
      expected.assign(2, {"open_in_browser", json{{"url", c.opened}}});
    }
    EXPECT_EQ(commands_, expected);
  }
  for (auto kind :
       {COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, COREWEBVIEW2_PERMISSION_KIND_CAMERA,
        COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS,
        COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ}) {
    int state = -1;
    ASSERT_TRUE(ovwv_inject_permission(kPage, kind, &state));
    EXPECT_EQ(state, COREWEBVIEW2_PERMISSION_STATE_DENY) << kind;
  }
}

TEST_F(Win32Panel, BoundsFollowTheWindow) {
  start();
  HWND hwnd = window();
  ASSERT_NE(hwnd, nullptr);
  // Writes the client area the way put_Bounds is recorded. A client rectangle starts at 0 0, so
  // its right and bottom are the width and height.
  auto client_bounds = [&] {
    RECT r;
    ::GetClientRect(hwnd, &r);
    return "0 0 " + std::to_string(r.right) + " " + std::to_string(r.bottom);
  };
  ::SetWindowPos(hwnd, nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER);
  settle();
  ASSERT_FALSE(calls_of("put_Bounds").empty());
  EXPECT_EQ(calls_of("put_Bounds").back(), client_bounds());
  // The message carries the new DPI, 144 or 150 percent, and the rectangle Windows suggests for
  // it. Taking that rectangle over makes the window 910 - 10 = 900 wide, as checked at the end.
  RECT suggested{10, 10, 10 + 900, 10 + 800};
  ::SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  settle();
  EXPECT_EQ(calls_of("put_Bounds").back(), client_bounds());
  RECT now;
  ::GetWindowRect(hwnd, &now);
  EXPECT_EQ(now.right - now.left, 900);
}

TEST_F(Win32Panel, TheWindowFitsItsMonitorAndStartsCentred) {
  start();
  HWND hwnd = window();
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info));
  // The work area leaves out the taskbar, so this is stricter than fitting the screen.
  const RECT work = info.rcWork;
  auto inside = [&] {
    RECT r;
    ::GetWindowRect(hwnd, &r);
    return r.left >= work.left && r.top >= work.top && r.right <= work.right &&
           r.bottom <= work.bottom;
  };
  RECT r;
  ::GetWindowRect(hwnd, &r);
  EXPECT_TRUE(inside());
  // The gaps left and right may differ by one when the spare width is odd: 479 spare pixels split
  // into 239 and 240.
  EXPECT_LE(std::abs((r.left - work.left) - (work.right - r.right)), 1);
  // A page asking for more than the screen holds gets the screen.
  send(kOrigin, R"({"id":1,"kind":"resize","width":4000,"height":4000})");
  EXPECT_TRUE(inside());
  ::GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.bottom - r.top, work.bottom - work.top);
}

TEST_F(Win32Panel, SettingsLockThePanelDownWithOrWithoutTheLaterInterfaces) {
  // Each round has a shell of its own. The reset comes before the switches because it would put
  // them back to their defaults.
  for (int version : {6, 1}) {
    SCOPED_TRACE(version);
    ovwv_reset();
    ovwv_set_settings_version(version);
    ovwv_set_controller2(version == 6);
    start();
    for (const char* off : {"put_AreDevToolsEnabled 0", "put_AreDefaultContextMenusEnabled 0",
                            "put_IsStatusBarEnabled 0", "put_IsZoomControlEnabled 0",
                            "put_AreHostObjectsAllowed 0", "put_IsWebMessageEnabled 1"})
      EXPECT_TRUE(called(off)) << off;
    // With version 1 the later interfaces are not found, so these calls must be absent while the
    // panel still comes up with the basic settings above.
    const bool later = version == 6;
    EXPECT_EQ(called("put_AreBrowserAcceleratorKeysEnabled 0"), later);
    EXPECT_EQ(called("put_IsPinchZoomEnabled 0"), later);
    EXPECT_EQ(called("put_IsSwipeNavigationEnabled 0"), later);
    // The page's dark background from the first frame, where the runtime can.
    EXPECT_EQ(called("put_DefaultBackgroundColor FF060910"), later);
    (void)shell_->request_exit(0);
    (void)shell_->run_loop();
    // Taken down inside the loop so that the objects are counted before the next round's reset
    // forgets them. TearDown then finds no shell left to end.
    shell_.reset();
    settle();
    EXPECT_EQ(ovwv_live_objects(), 0);
  }
}

TEST_F(Win32Panel, ThePageHasTheFocusAndHidingMakesItInvisible) {
  start();
  const std::string focus =
      "MoveFocus " + std::to_string(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  EXPECT_FALSE(calls_of("MoveFocus").empty());
  ASSERT_TRUE(shell_->hide_main_window());
  EXPECT_EQ(calls_of("put_IsVisible").back(), "0");
  // The focus was already moved at the start, so only a growing count proves that showing the
  // window moves it again.
  const auto focused = calls_of("MoveFocus").size();
  ASSERT_TRUE(shell_->show_main_window());
  settle();
  EXPECT_EQ(calls_of("put_IsVisible").back(), "1");
  EXPECT_GT(calls_of("MoveFocus").size(), focused);
  EXPECT_TRUE(called(focus));
}

// In the tray on the host view the page goes after the delay (none here), and
// the shown window gets it back, resumed; during the welcome flow it stays.
TEST_F(Win32Panel, AHiddenPageIsReleasedOnTheHostViewAndComesBackResumed) {
  // Set before the shell is built, so that the delay is in place from the start.
  env_.set("ORVIK_VASK_RELEASE_HIDDEN_SECONDS", "0");
  start();
  send(kOrigin, R"({"id":1,"kind":"view","view":"welcome"})");
  ASSERT_TRUE(shell_->hide_main_window());
  settle();
  EXPECT_FALSE(called("Close"));

  // The window is hidden already, so the change of view alone has to set off the release.
  send(kOrigin, R"({"id":2,"kind":"view","view":"host"})");
  ASSERT_TRUE(pump_until([] { return called("Close"); }));
  EXPECT_NE(log_text().find("panel page released while the window is hidden in the tray"),
            std::string::npos);
  EXPECT_EQ(ovwv_controllers_made(), 1);

  ASSERT_TRUE(shell_->show_main_window());
  // The record runs from the start of the test, so the second Navigate belongs to the rebuilt
  // page.
  ASSERT_TRUE(pump_until([] { return calls_of("Navigate").size() == 2 && ovwv_pending() == 0; }));
  EXPECT_EQ(ovwv_controllers_made(), 2);
  EXPECT_TRUE(called("AddScriptToExecuteOnDocumentCreated bridge resumed"));
  EXPECT_NE(log_text().find("panel page rebuilt for the shown window"), std::string::npos);
  EXPECT_EQ(calls_of("put_IsVisible").back(), "1");
}

TEST_F(Win32Panel, APageProcessFailureReloadsWithinABudget) {
  start();
  // The first load counts as one, so the three reloads bring the count to 2, 3 and 4. The fourth
  // failure below leaves it at 4 and closes the view instead. An unresponsive page draws on the
  // same budget as one that exited.
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(
        ovwv_inject_process_failure(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED));
    settle();
    EXPECT_EQ(calls_of("Navigate").size(), static_cast<std::size_t>(round + 1));
  }
  // Spent: the panel goes, the host stays, and showing the window tries again.
  ASSERT_TRUE(
      ovwv_inject_process_failure(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE));
  settle();
  EXPECT_EQ(calls_of("Navigate").size(), 4u);
  EXPECT_TRUE(called("Close"));
  EXPECT_FALSE(::IsWindowVisible(window()));
  EXPECT_EQ(exit_requests_, 0);
  EXPECT_NE(log_text().find("webview: page process keeps ending — the panel is closed"),
            std::string::npos);
  ASSERT_TRUE(shell_->show_main_window());
  ASSERT_TRUE(pump_until([] { return ovwv_controllers_made() == 2 && ovwv_pending() == 0; }));
  // The four loads from before and one in the new controller.
  EXPECT_EQ(calls_of("Navigate").size(), 5u);
}

TEST_F(Win32Panel, ABrowserProcessFailureRebuildsTheView) {
  start();
  ASSERT_TRUE(ovwv_inject_process_failure(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED));
  ASSERT_TRUE(pump_until([] { return ovwv_controllers_made() == 2 && ovwv_pending() == 0; }));
  EXPECT_TRUE(called("Close"));
  // Here the environment is created again too, not just the page loaded again as after a page
  // process failure.
  EXPECT_EQ(calls_of("CreateCoreWebView2EnvironmentWithOptions").size(), 2u);
  EXPECT_EQ(calls_of("Navigate").size(), 2u);
  EXPECT_TRUE(::IsWindowVisible(window()));
}

TEST_F(Win32Panel, AFailedRebuildLeavesTheHostInTheTrayAndShowingTriesAgain) {
  struct Case {
    HRESULT environment;
    HRESULT controller;
  };
  // One creation step fails per round: first the environment, then the controller behind a working
  // environment.
  for (const Case c : {Case{E_ACCESSDENIED, S_OK}, Case{S_OK, HRESULT_FROM_WIN32(ERROR_TIMEOUT)}}) {
    SCOPED_TRACE(c.environment);
    ovwv_reset();
    start();
    // Set after start(), so that the first page comes up and only the rebuild fails.
    ovwv_fail_environment(c.environment);
    ovwv_fail_controller(c.controller);
    ASSERT_TRUE(
        ovwv_inject_process_failure(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED));
    ASSERT_TRUE(pump_until([] {
      return calls_of("CreateCoreWebView2EnvironmentWithOptions").size() == 2 &&
             ovwv_pending() == 0;
    }));
    settle();
    EXPECT_FALSE(::IsWindowVisible(window()));
    EXPECT_EQ(exit_requests_, 0);
    EXPECT_NE(log_text().find("the Microsoft Edge WebView2 Runtime failed to start"),
              std::string::npos);
    ovwv_fail_environment(S_OK);
    ovwv_fail_controller(S_OK);
    ASSERT_TRUE(shell_->show_main_window());
    // The failed rebuild never got as far as navigating, so this is the second Navigate and not
    // the third.
    ASSERT_TRUE(pump_until([] { return calls_of("Navigate").size() == 2 && ovwv_pending() == 0; }));
    (void)shell_->request_exit(0);
    (void)shell_->run_loop();
    shell_.reset();
    settle();
    EXPECT_EQ(ovwv_live_objects(), 0);
  }
}

TEST_F(Win32Panel, ACreationFailureAtStartIsToldAndEndsTheProgram) {
  ovwv_fail_controller(E_ACCESSDENIED);
  MessageBoxes boxes(::GetCurrentThreadId());
  auto built = build();
  // Building succeeds because the controller is created later, from the loop. The failure
  // therefore shows as the loop's exit code 1.
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(shell_->run_loop(), 1);
  ASSERT_EQ(boxes.texts().size(), 1u);
  // 0x80070005 is E_ACCESSDENIED, the result set above, so the box passes on the runtime's own
  // error.
  EXPECT_NE(boxes.texts()[0].find("failed to start (error 0x80070005)"), std::string::npos);
  EXPECT_EQ(exit_requests_, 1);
  // The loop has ended already; without this TearDown would ask for the exit and run it a second
  // time.
  shell_.reset();
}

// WebView2 needs a single-threaded apartment: a thread already in the
// multithreaded one is told so as a runtime that failed to start, not ignored.
TEST_F(Win32Panel, AThreadInTheMultithreadedApartmentIsToldAndEndsTheProgram) {
  // On a thread of its own, because the apartment belongs to the thread and the other tests need
  // theirs untouched. The boxes are therefore watched on this thread's id.
  std::thread([this] {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    MessageBoxes boxes(::GetCurrentThreadId());
    auto built = build();
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(shell_->run_loop(), 1);
    ASSERT_EQ(boxes.texts().size(), 1u);
    // 0x80010106 is RPC_E_CHANGED_MODE, which COM returns when a thread asks for another kind of
    // apartment than it has. No environment is requested after that.
    EXPECT_NE(boxes.texts()[0].find("(error 0x80010106)"), std::string::npos) << boxes.texts()[0];
    EXPECT_TRUE(calls_of("CreateCoreWebView2EnvironmentWithOptions").empty());
    // A window can be destroyed only by the thread that made it, so the shell goes here, and
    // before COM is closed.
    shell_.reset();
    ::CoUninitialize();
  }).join();
}

TEST_F(Win32Panel, TheMissingRuntimeIsToldAndNothingIsBuilt) {
  ovwv_set_runtime_installed(0);
  MessageBoxes boxes(::GetCurrentThreadId());
  auto built = build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(),
            "Orvik Vask needs the Microsoft Edge WebView2 Runtime to show its window, and it is "
            "not installed on this PC.");
  // No loop has run, so the box was shown and answered within build() itself.
  ASSERT_EQ(boxes.texts().size(), 1u);
  // The box may say more than the error, but it has to begin with the same words.
  EXPECT_TRUE(boxes.texts()[0].starts_with(built.error())) << boxes.texts()[0];
  EXPECT_NE(log_text().find("webview: " + built.error()), std::string::npos);
  EXPECT_TRUE(calls_of("CreateCoreWebView2EnvironmentWithOptions").empty());
  shell_.reset();
}

}  // namespace
}  // namespace ov
