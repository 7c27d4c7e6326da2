/*
 * Runs the HTTP client against a live httplib server on a loopback port, covering ordinary
 * answers, a refused connection and both kinds of time limit. The fixture binds the port, serves
 * from a second thread and holds each test back until the server runs; teardown stops the server
 * before joining that thread.
 */
#include "platform/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace ov {
namespace {

using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"ok"})", "application/json");
    });
    server_.Get("/err", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("busy", "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + " " + req.body, "text/plain");
    });
    // Bound before the thread starts, so `port_` is already settled when a test builds its
    // address.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // The last value is the limit on the whole request; left empty, only the limits on the single
  // phases apply.
  HttpTimeouts quick_{1000ms, 1000ms, 1000ms, std::nullopt};
};

TEST_F(HttpTest, AnyStatusIsAResponse) {
  auto ok = http_get(url("/ok"), quick_);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"status":"ok"})");
  auto busy = http_get(url("/err"), quick_);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "busy");
  // The handler puts the content type before the body, so this also checks the header that the
  // call sets by itself.
  auto posted = http_post_json(url("/echo"), R"({"model_id":"medium"})", quick_);
  EXPECT_EQ(posted->body, R"(application/json {"model_id":"medium"})");
}

TEST_F(HttpTest, TransportFailuresAreDescribed) {
  server_.stop();
  thread_.join();
  // Teardown joins `thread_` unconditionally, and joining a thread twice throws; an empty one
  // gives it something to join.
  thread_ = std::thread([] {});
  auto refused = http_get(url("/ok"), quick_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not connect to http://127.0.0.1:" + std::to_string(port_) +
                                 " (connection refused or unreachable)");
}

TEST_F(HttpTest, WholeRequestBoundHoldsAgainstASlowServer) {
  const auto start = std::chrono::steady_clock::now();
  // The phase limits of 2000 ms outlast the handler's 1500 ms, so only the 450 ms bound can end
  // this call. Returning within 1200 ms shows that it did not wait for the answer.
  auto slow = http_get(url("/slow"), {2000ms, 2000ms, 2000ms, 450ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "request timed out after 450 ms");
  // Now without a whole-request bound: the 300 ms read limit runs out during the 1500 ms wait and
  // gives a different message.
  auto read_limit = http_get(url("/slow"), {1000ms, 300ms, 1000ms, std::nullopt});
  ASSERT_FALSE(read_limit);
  EXPECT_TRUE(read_limit.error().starts_with("no complete answer")) << read_limit.error();
}

}  // namespace
}  // namespace ov
