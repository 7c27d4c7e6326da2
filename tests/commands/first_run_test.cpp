/*
 * Covers first-run setup from the saved choice to the request that delivers it to the studio. The
 * retry schedule and locale rule are checked as plain functions. StudioStub then runs a real HTTP
 * server on its own thread, whose status and body the test sets, to see which answers
 * post_json_with_retry repeats and what it reports and logs. FirstRunTest needs no server: it
 * checks the validation order and the exact files written to a temporary user data directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/panel.h"
#include "platform/files.h"
#include "shell/headless/http_server.h"
#include "storage/locations.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The pause is 750 ms times the attempt, at most 5000 ms and at most the time left, but never
// under 250 ms. Attempt 7 would give 5250 and is cut to 5000; attempt 5 would give 3750 but has
// 1000 left; with 100 left the minimum wins, as it does when the deadline has passed.
TEST(RetryPause, FollowsTheScheduleWithinItsBounds) {
  struct Case {
    int attempt;
    int left_ms;
    int pause_ms;
  };
  const Case cases[] = {{1, 20000, 750}, {2, 19000, 1500}, {3, 17000, 2250}, {7, 19000, 5000},
                        {5, 1000, 1000}, {5, 100, 250},    {1, 0, 250},      {20, -50, 250}};
  for (const auto& c : cases)
    EXPECT_EQ(retry_pause(c.attempt, std::chrono::milliseconds(c.left_ms)).count(), c.pause_ms)
        << c.attempt << " " << c.left_ms;
}

// The whole text has to match, so a region suffix or a leading space falls back to English.
TEST(Locale, OnlyTwoLettersJaInAnyCaseMeanJapanese) {
  for (auto ja : {"ja", "JA", "jA", "Ja"}) EXPECT_EQ(normalize_locale(ja), "ja") << ja;
  for (auto en : {"", "en", "fr", "jap", "ja-JP", " ja", "j"})
    EXPECT_EQ(normalize_locale(en), "en") << en;
}

// A studio whose answers the test scripts, on a free loopback port.
class StudioStub : public ::testing::Test {
 protected:
  // The route is registered before the listening thread starts, so no request can arrive without
  // it. Binding to port 0 lets the system pick a free port, and the number it chose is kept for
  // url().
  void SetUp() override {
    env_.set("ORVIK_VASK_USER_DATA", dir_.path().string());
    server_.route("POST", "/api/setup/*", [this](const HttpRequest& req, HttpReply& res) {
      ++attempts_;
      bodies_.push_back(req.body);
      res.status = status_;
      res.set_content(reason_, "text/plain");
    });
    auto bound = server_.bind(0);
    ASSERT_TRUE(bound) << bound.error();
    port_ = *bound;
    thread_ = std::thread([this] { server_.listen(); });
  }
  // listen() occupies the thread until the server is stopped, so stop comes before join. The
  // thread was never started if binding failed, which the joinable check covers.
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string log() { return read_file(backend_log_path()).value_or(""); }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  HttpServer server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the handler uses it on the server's side while the test body changes it between
  // requests.
  std::atomic<int> status_{200};
  std::atomic<int> attempts_{0};
  std::string reason_ = "reason";  // set before the first request
  std::vector<std::string> bodies_;
  std::shared_ptr<testing::FakeShell> shell_ = std::make_shared<testing::FakeShell>();
  // Built from shell_, which must stay declared above it: members are initialised in declaration
  // order.
  std::shared_ptr<App> app_ = App::create(shell_);
};

TEST_F(StudioStub, AcceptedAnswerReturnsTheBody) {
  auto r =
      post_json_with_retry(app_.get(), url("/api/setup/model"), Json{{"model_id", "medium"}}, 20s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "reason");
  EXPECT_EQ(bodies_.at(0), R"({"model_id":"medium"})");
  // The payload is JSON text, so the status string carries its own quotes.
  EXPECT_EQ(shell_->events().at(0).payload_json, "\"Sending setup to local API… (0s, try 1)\"");
}

// A 422 ends the call after one attempt even though nearly all of the 20 s remain.
TEST_F(StudioStub, ARefusalIsFinal) {
  status_ = 422;
  const std::string u = url("/api/setup/model");
  auto r = post_json_with_retry(app_.get(), u, Json{{"model_id", "large"}}, 20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "POST " + u + " failed (422): reason");
  EXPECT_EQ(attempts_, 1);
}

TEST_F(StudioStub, BusyAnswersAreRetriedUntilTheDeadline) {
  for (int status : {503, 408, 429}) {
    status_ = status;
    // The handler keeps counting across statuses, so each round starts again from zero.
    attempts_ = 0;
    const std::string u = url("/api/setup/token");
    auto r = post_json_with_retry(nullptr, u, Json{{"hf_token", "hf_secret"}}, 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "POST " + u + ": server not responding after 2s. HTTP " +
                             std::to_string(status) +
                             ": reason\nIf this keeps happening, quit Orvik Vask, free port 8787, "
                             "and try again.\nLog: " +
                             backend_log_path().string());
    // Attempts at about 0, 0.75 and 2 s (the last after the 250 ms minimum pause).
    EXPECT_EQ(attempts_, 3) << status;
  }
  EXPECT_THAT(log(), HasSubstr("POST " + url("/api/setup/token") +
                               " attempt 1 failed after 0s: HTTP 429: reason\n"));
  // The body holding the token was sent on every attempt, and each failure is logged; the log may
  // name the address and the answer but not what was posted.
  EXPECT_EQ(log().find("hf_secret"), std::string::npos);
}

TEST_F(StudioStub, AHugeAnswerIsQuotedByItsStartOnly) {
  // Assigned before any request, as the handler reads this string without a lock.
  reason_ = std::string(5'000'000, 'x');
  const std::string u = url("/api/setup/model");
  const std::string excerpt = std::string(2048, 'x') + "… (5000000 bytes)";
  status_ = 422;
  auto refused = post_json_with_retry(nullptr, u, Json{{"model_id", "large"}}, 20s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "POST " + u + " failed (422): " + excerpt);
  status_ = 503;
  auto busy = post_json_with_retry(nullptr, u, Json{{"model_id", "large"}}, 1s);
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error(), HasSubstr("HTTP 503: " + excerpt + "\nIf this keeps happening"));
  EXPECT_THAT(log(), HasSubstr("attempt 1 failed after 0s: HTTP 503: " + excerpt + "\n"));
  // Each failed attempt logs about 2 KB of excerpt, so the few that fit into 1 s stay far below
  // this bound, while a single full body would be 5,000,000 bytes.
  EXPECT_LT(log().size(), 20'000u);
}

TEST_F(StudioStub, NoServerAtAllIsATransportError) {
  server_.stop();
  // Assigning to a thread object that is still joinable terminates the process, so the old thread
  // is joined first. port_ keeps its number, which now has no listener.
  thread_.join();
  thread_ = std::thread([] {});
  auto r = post_json_with_retry(nullptr, url("/api/setup/model"), Json::object(), 1s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("server not responding after 1s. could not connect to"));
}

class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("ORVIK_VASK_USER_DATA", dir_.path().string()); }
  // The marker tells a file that could not be read from one that is empty.
  std::string file(const char* name) { return read_file(dir_ / name).value_or("<missing>"); }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<App> app_ = App::create(std::make_shared<testing::FakeShell>());
};

TEST_F(FirstRunTest, ChecksTheTokenFirstThenTheModel) {
  struct Case {
    std::string model, token, error;
  };
  // The first row is wrong in both values and reports the token, which proves the order. Neither
  // value is trimmed or case-folded, and a bare hf_ passes the token check, so the last row gets
  // as far as the model.
  const Case cases[] = {
      {"huge", "bad", "Token must start with hf_"},
      {"medium", " hf_x", "Token must start with hf_"},
      {"medium", "HF_x", "Token must start with hf_"},
      {"Medium", "hf_x", "Unknown model_id: Medium"},
      {"medium ", "hf_", "Unknown model_id: medium "},
  };
  for (const auto& c : cases) {
    auto r = configure_first_run(*app_, c.model, c.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(file("settings.json"), "<missing>");
  EXPECT_FALSE(app_->state().configure_state.busy);
}

TEST_F(FirstRunTest, SavesBothFilesBeforeTheWorkerAndStartsOnlyOne) {
  // With busy already set, the call still saves and succeeds but starts no worker, so the files
  // can be compared without a background thread at work.
  app_->state().configure_state.busy = true;  // a worker is already waiting
  ASSERT_TRUE(configure_first_run(*app_, "small-music", "hf_abc"));
  EXPECT_EQ(file("settings.json"),
            "{\n  \"hf_token\": \"hf_abc\",\n  \"model_choice_source\": \"user\",\n  \"model_id\": "
            "\"small-music\"\n}\n");
  EXPECT_EQ(file("host.json"),
            "{\n  \"welcomeCompleted\": false,\n  \"modelId\": \"small-music\"\n}");
  EXPECT_THAT(read_file(backend_log_path()).value_or(""),
              HasSubstr("configure_first_run: already in progress\n"));
  EXPECT_EQ(app_->state().status_line.get(), std::nullopt);  // no second worker was granted
}

// Unlike configure_first_run, this does not check the model against the known ones; it stores the
// text and marks the welcome as completed.
TEST_F(FirstRunTest, CompleteWelcomeStoresAnyModelText) {
  ASSERT_TRUE(complete_welcome("not-a-model"));
  EXPECT_EQ(file("host.json"),
            "{\n  \"welcomeCompleted\": true,\n  \"modelId\": \"not-a-model\"\n}");
}

}  // namespace
}  // namespace ov
