// Studio servers that misbehave on 127.0.0.1:8787: one that never answers, one
// whose health answer comes late, one with a 5 MB answer, one that sends invalid
// UTF-8. Every wait of the host ends at its bound with its own text, the host
// log stays valid UTF-8 and no command hangs. The margins absorb a busy machine;
// the lower bounds show that the time-out, not some other failure, ended a wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/panel.h"
#include "engine/launch.h"
#include "engine/start.h"
#include "launch_env.h"
#include "platform/text.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using testing::LaunchTest;
using ::testing::StartsWith;

constexpr auto kMargin = 1500ms;
constexpr char kOrigin[] = "http://127.0.0.1:8787";
constexpr char kModelUrl[] = "http://127.0.0.1:8787/api/setup/model";
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD
// The fixture's invalid bytes "bad \xff\xfe bytes \xe3\x81 end", as the host reads them.
const std::string kGarbageRead = "bad " + kR + kR + " bytes " + kR + " end";

std::string no_answer_text() {
  return std::string("no complete answer from ") + kOrigin +
         " (connection closed or read timed out)";
}

// How long `f` took.
template <class F>
std::chrono::milliseconds timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class FaultServers : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    // Whatever answers on the port must be this test's own server.
    ASSERT_TRUE(testing::eventually([] { return !probe_port(); }, 60s)) << "port 8787 stays taken";
  }
  std::string log_path() const { return backend_log_path().string(); }
  void expect_log_is_utf8() const {
    const std::string log = log_text();
    EXPECT_TRUE(is_valid_utf8(log)) << log;
  }
};

TEST_F(FaultServers, ASilentServerEndsEveryWaitAtItsBound) {
  start_fixture({"--misbehave", "mute"});

  bool healthy = true;
  auto took = timed([&] { healthy = check_health(); });
  EXPECT_FALSE(healthy);
  EXPECT_GE(took, kHealthTimeout - 50ms);
  EXPECT_LT(took, kHealthTimeout + kMargin);

  std::pair<bool, bool> liveness;
  took = timed([&] { liveness = poll_liveness(); });
  EXPECT_EQ(liveness, std::make_pair(false, true));
  EXPECT_LT(took, kPortProbeTimeout + kHealthTimeout + kMargin);

  Result<Json> setup;
  took = timed([&] { setup = fetch_setup_status(); });
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(), "GET /api/setup: " + no_answer_text());
  EXPECT_GE(took, 3000ms - 50ms);  // the read time-out
  EXPECT_LT(took, 3000ms + kMargin);

  // One attempt outlasts the deadline: the read time-out of that attempt ends it.
  Result<std::string> posted;
  took = timed([&] { posted = post_json_with_retry(app_.get(), kModelUrl, Json::object(), 1s); });
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), std::string("POST ") + kModelUrl +
                                ": server not responding after 1s. " + no_answer_text() +
                                "\nIf this keeps happening, quit Orvik Vask, free port 8787, "
                                "and try again.\nLog: " +
                                log_path());
  EXPECT_GE(took, 8000ms - 50ms);
  EXPECT_LT(took, 8000ms + kMargin);

  Status api;
  took = timed([&] { api = wait_for_local_api(*app_, 2s); });
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error(), std::string("Timed out waiting for local API (") + kOrigin +
                             "). port open but health not ready\nLog: " + log_path());
  // The last pass may begin just before the limit: one health check and one pause more.
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 2000ms + kPortProbeTimeout + kHealthTimeout + 500ms + kMargin);
  expect_log_is_utf8();
}

// The start command checks health on the caller's thread; the rest happens on
// its worker, which gives up on a listener that never gets healthy, takes the
// port back and reports that no runtime was found. Meanwhile the panel answers.
struct Fault {
  const char* option;
  const char* mode;
};

void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.option << ' ' << f.mode;
}

class StartAgainstAFaultyServer : public FaultServers,
                                  public ::testing::WithParamInterface<Fault> {};

TEST_P(StartAgainstAFaultyServer, TheCommandReturnsAtOnceAndItsWorkerEnds) {
  auto& foreign = start_fixture({GetParam().option, GetParam().mode});
  auto took = timed([&] { start_server(*app_); });
  EXPECT_LT(took, kHealthTimeout + kMargin);
  took = timed([&] {
    const Json state = get_panel_state(*app_);
    EXPECT_EQ(state["starting"], true);
    EXPECT_EQ(state["running"], true);
    EXPECT_EQ(state["healthy"], false);
  });
  EXPECT_LT(took, 200ms);

  // 20 passes of one health check and a (shortened) pause, then the reclaim.
  const auto bound = 20 * (kHealthTimeout + 500ms / 20) + 10s;
  EXPECT_TRUE(testing::eventually([&] { return !app_->state().engine_starting.load(); }, bound));
  EXPECT_EQ(*foreign.wait(), -9);
  const Json state = get_panel_state(*app_);
  EXPECT_EQ(state["lastError"],
            "No bundled runtime.zip found. Reinstall Orvik Vask. Log: " + log_path());
  EXPECT_EQ(state["running"], false);
  EXPECT_TRUE(logged("reclaiming port 8787"));
  expect_log_is_utf8();
}

INSTANTIATE_TEST_SUITE_P(Engine, StartAgainstAFaultyServer,
                         ::testing::Values(Fault{"--misbehave", "mute"}, Fault{"--health", "slow"}),
                         [](const auto& info) { return std::string(info.param.mode); });

// Each byte comes well within the read time-out, so only the bound on the
// whole request ends the call: the panel's command must not wait for an hour.
TEST_F(FaultServers, AnAnswerTrickledByteByByteEndsAtTheWholeRequestBound) {
  start_fixture({"--misbehave", "trickle"});
  Result<Json> setup;
  const auto took = timed([&] { setup = fetch_setup_status(); });
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(),
            std::string("GET /api/setup: request to ") + kOrigin + " timed out after 8000 ms");
  EXPECT_GE(took, 8000ms - 50ms);
  EXPECT_LT(took, 8000ms + kMargin);
}

TEST_F(FaultServers, AFiveMegabyteAnswerIsReadWhole) {
  start_fixture({"--misbehave", "huge"});
  bool healthy = false;
  auto took = timed([&] { healthy = check_health(); });
  EXPECT_TRUE(healthy);  // the marker is in the body, and the body arrives in time
  EXPECT_LT(took, kHealthTimeout + kMargin);

  Result<Json> setup;
  took = timed([&] { setup = fetch_setup_status(); });
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ((*setup)["pad"].get<std::string>().size(), 5'000'000u);
  EXPECT_LT(took, 3000ms + kMargin);

  Result<std::string> posted;
  took = timed([&] { posted = post_json_with_retry(app_.get(), kModelUrl, Json::object(), 20s); });
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->size(), 5'000'000u + 27);
  EXPECT_LT(took, 8000ms + kMargin);

  Status api;
  took = timed([&] { api = wait_for_local_api(*app_, 20s); });
  EXPECT_TRUE(api) << api.error();
  EXPECT_LT(took, 2 * 500ms + kMargin);  // three checks, two pauses
  expect_log_is_utf8();
}

TEST_F(FaultServers, InvalidUtf8InAnswersIsReplacedAndNeverReachesTheLogRaw) {
  start_fixture({"--misbehave", "garbage"});
  auto setup = fetch_setup_status();
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(*setup, Json({{"model_ready", true}, {"note", kGarbageRead}}));

  Result<std::string> posted;
  const auto took =
      timed([&] { posted = post_json_with_retry(app_.get(), kModelUrl, Json::object(), 1s); });
  ASSERT_FALSE(posted);
  EXPECT_THAT(posted.error(), StartsWith(std::string("POST ") + kModelUrl +
                                         ": server not responding after 1s. HTTP 500: "));
  EXPECT_LT(took, 1000ms + 5000ms + kMargin);  // the deadline, then at most one attempt more
  const std::string log = log_text();
  EXPECT_TRUE(is_valid_utf8(log)) << log;
  EXPECT_THAT(log, HasSubstr(std::string("POST ") + kModelUrl +
                             " attempt 1 failed after 0s: HTTP 500: {\"detail\": \"" +
                             kGarbageRead + "\"}\n"));
  // The panel's state carries the status line with it, as valid JSON.
  EXPECT_NO_THROW((void)get_panel_state(*app_).dump());
}

TEST_F(FaultServers, InvalidUtf8InTheServersOutputIsLoggedReplaced) {
  testing::make_fake_runtime(root_, {});
  env_.set("OV_FIXTURE_MISBEHAVE", "garbage");
  auto child =
      launch_studio_server(*app_, RuntimeLocation{RuntimeLocation::Kind::runtime_root, root_});
  ASSERT_TRUE(child) << child.error();
  keep(std::move(*child));
  for (const char* stream : {"stdout", "stderr"}) {
    const std::string line = kGarbageRead + " on " + stream;
    EXPECT_TRUE(testing::eventually([&] { return logged(line); })) << log_text();
  }
  expect_log_is_utf8();
}

}  // namespace
}  // namespace ov
