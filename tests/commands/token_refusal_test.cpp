// What the host does with a studio's refusal of a token, against FastAPI's own
// answers: the 422 of the installed release, and that of newer releases, which
// quotes the submitted value back as "input".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/panel.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "storage/locations.h"
#include "storage/token_mask.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs a small FastAPI program as a child process and checks the error text the host builds from
// its 422 answers. One test posts refused tokens directly with post_json_with_retry and compares
// the whole error string; the other lets configure_first_run do the posting, then reads the log,
// the settings, the app state and the shell's events. Both expect the answer's body to be quoted
// in full, with a submitted token shown only as its mask.
const std::filesystem::path kStudio =
    std::filesystem::path(OV_SOURCE_DIR) / "tests/commands/fixtures/token_studio.py";

// The pieces are raw strings joined by the compiler, so the \" pairs stay in as JSON escapes. The
// tests compare this text byte for byte, so key order and spacing count. This shape never repeats
// the token, so there is nothing to mask in it.
constexpr std::string_view kInstalledRefusal =
    R"({"detail":[{"loc":["body","hf_token"],"msg":"string does not match regex )"
    R"(\"^hf_[A-Za-z0-9]{30,}$\"","type":"value_error.str.regex","ctx":{"pattern":)"
    R"("^hf_[A-Za-z0-9]{30,}$"}}]})";
constexpr std::string_view kCurrentRefusal =
    R"({"detail":[{"type":"string_pattern_mismatch","loc":["body","hf_token"],"msg":)"
    R"("String should match pattern '^hf_[A-Za-z0-9]{30,}$'","input":"hf_…","ctx":)"
    R"({"pattern":"^hf_[A-Za-z0-9]{30,}$"}}]})";

// The fixture studio on `port` (0: any), answering refusals in `shape`.
class FastApiStudio {
 public:
  // The order matters: the studio prints its port first, and only then is there a port to probe.
  // Probing goes on until a connection works or 30 seconds have passed, since a printed port need
  // not mean that requests are answered yet.
  FastApiStudio(int port, const std::string& shape) {
    LaunchOptions o;
    o.program = "/usr/bin/python3";  // Debian's, with python3-fastapi
    o.args = {kStudio.string(), std::to_string(port), shape};
    o.stdin_mode = InputMode::closed;
    o.stdout_mode = OutputMode::pipe;
    auto child = start_process(o);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    port_ = read_port();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!probe_loopback_port(static_cast<std::uint16_t>(port_), 200ms) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
  }
  ~FastApiStudio() {
    // Kill before wait: wait alone would block for as long as the studio keeps running.
    kill_process_tree(child_->pid());
    (void)child_->wait();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Reads one byte at a time up to the first newline, so "40123\n" gives 40123. Output that ends
  // before any character gives 0.
  int read_port() {
    auto out = child_->take_stdout();
    std::string line;
    char c = 0;
    while (out && read_some(*out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line.empty() ? 0 : std::stoi(line);
  }
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

TEST(RefusedToken, FastApiRefusalsAreQuotedWithTheTokenMasked) {
  struct Case {
    std::string shape, token;
    std::string_view answer;
  };
  // Each token breaks the pattern: "tooShortInstalled" has 17 characters after hf_ where 30 are
  // needed, and the last two also use characters outside A-Z, a-z and 0-9.
  const Case cases[] = {
      {"installed", "hf_tooShortInstalled", kInstalledRefusal},
      {"current", "hf_tooShortCurrent", kCurrentRefusal},
      {"current", R"(hf_quote"and\backslash)", kCurrentRefusal},  // escaped in the answer
      {"current", "hf_トークン", kCurrentRefusal},
  };
  // Port 0 lets both studios run side by side without agreeing on numbers.
  FastApiStudio installed(0, "installed");
  FastApiStudio current(0, "current");
  for (const auto& c : cases) {
    remember_hub_token(c.token);  // as configure_first_run does with what it is given
    const std::string url = (c.shape == "installed" ? installed : current).url("/api/setup/token");
    auto r = post_json_with_retry(nullptr, url, Json{{"hf_token", c.token}}, 20s);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error(), "POST " + url + " failed (422): " + std::string(c.answer)) << c.token;
  }
}

// The member initialisers run before SetUp, so App::create has finished by the time the variable
// is set; only later path lookups see dir_. On teardown app_ is released first, while the folder
// object still exists.
class ConfigureAgainstFastApi : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("ORVIK_VASK_USER_DATA", dir_.path().string()); }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<testing::FakeShell> shell_ = std::make_shared<testing::FakeShell>();
  std::shared_ptr<App> app_ = App::create(shell_);
};

// The whole run as the panel starts it, the studio on its own port: the refusal
// is logged, the run still ends well, and the token is nowhere but settings.json.
TEST_F(ConfigureAgainstFastApi, ARefusedTokenIsLoggedMaskedAndTheRunStillSucceeds) {
  const std::string token = "hf_PastedButRefused";
  // The port is fixed here because the run itself chooses the address, as the logged URL below
  // shows.
  FastApiStudio studio(8787, "current");
  ASSERT_TRUE(configure_first_run(*app_, "small-music", token));
  auto& c = app_->state().configure_state;
  // The run goes on after configure_first_run returns; 600 polls of 50 ms give it about 30
  // seconds.
  for (int i = 0; i < 600 && c.busy; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(c.busy);

  const std::string log = read_file(backend_log_path()).value_or("");
  EXPECT_THAT(log, HasSubstr("setup token POST skipped (settings already saved): POST "
                             "http://127.0.0.1:8787/api/setup/token failed (422): " +
                             std::string(kCurrentRefusal) + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("setup model POST skipped")));
  EXPECT_THAT(log, Not(HasSubstr(token)));
  // Settings must hold the real token, which also shows that the refusal did not undo the save.
  EXPECT_THAT(read_file(dir_ / "settings.json").value_or(""), HasSubstr(token));
  EXPECT_EQ(c.last_error.get(), std::nullopt);
  EXPECT_EQ(app_->state().host_error.get(), std::nullopt);
  EXPECT_EQ(app_->state().status_line.get(),
            "Settings saved — downloading model weights (this can take a while)…");
  for (const auto& event : shell_->events()) EXPECT_THAT(event.payload_json, Not(HasSubstr(token)));
}

}  // namespace
}  // namespace ov
