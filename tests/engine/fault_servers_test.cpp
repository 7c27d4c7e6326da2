#include "fault_servers.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using testing::FaultServers;
using ::testing::HasSubstr;
using testing::kGarbageRead;
using testing::kMargin;
using testing::kModelUrl;
using testing::kOrigin;
using testing::no_answer_text;
using ::testing::StartsWith;
using testing::timed;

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
  // The marker is in the body. One check is bounded by its time-out, which a
  // loaded machine can spend on five megabytes; the liveness poll then simply
  // checks again, and so does this.
  EXPECT_TRUE(testing::eventually(check_health, 20s));

  Result<Json> setup;
  auto took = timed([&] { setup = fetch_setup_status(); });
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ((*setup)["pad"].get<std::string>().size(), 5'000'000u);
  EXPECT_LT(took, 3000ms + kMargin);

  Result<std::string> posted;
  took = timed([&] { posted = post_json_with_retry(app_.get(), kModelUrl, Json::object(), 20s); });
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->size(), 5'000'000u + 27);
  EXPECT_LT(took, 8000ms + kMargin);

  const Status api = wait_for_local_api(*app_, 20s);
  EXPECT_TRUE(api) << api.error();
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
