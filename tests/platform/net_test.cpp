/*
 * Tests loopback port probing, local route lookup, route pattern matching, and the HTTP client
 * with the project's own server at the other end. The `Http` fixture serves a few fixed routes
 * from a second thread for the ordinary exchanges. The deadline tests use a bare TCP listener
 * instead, because they need a peer that stays silent or sends its answer too slowly. Elapsed
 * times are checked against bounds well above the limits, which leaves room for a busy machine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/net.h"
#include "platform/socket.h"
#include "shell/headless/http_server.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;

TEST(Net, ProbeTellsAnAcceptingPortFromAClosedOne) {
  std::uint16_t closed_port;
  {
    // Port 0 lets the system choose a free port. The inner block then closes the listener while
    // its number is kept, which gives a port that was just in use and now has no listener.
    auto gone = TcpListener::listen(0);
    ASSERT_TRUE(gone) << gone.error();
    closed_port = gone->port();
    // Nothing calls accept here: the system completes the connection for a listening socket by
    // itself, so the probe still succeeds.
    EXPECT_TRUE(probe_loopback_port(closed_port, 350ms));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_loopback_port(closed_port, 350ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Net, RouteToLoopbackIsLoopbackAndBadInputIsNone) {
  EXPECT_EQ(route_local_ipv4("127.0.0.1", 80), "127.0.0.1");
  // Text that is not an address gives no value, just as a missing route would have no address to
  // give.
  EXPECT_EQ(route_local_ipv4("not an address", 80), std::nullopt);
}

TEST(HttpServerRoutes, PatternsMatchWholeSegments) {
  struct Case {
    std::string_view pattern, path;
    std::optional<std::vector<std::string>> params;  // none: no match
  };
  using P = std::vector<std::string>;
  const Case cases[] = {
      {"/events", "/events", P{}},
      {"/events", "/events/", std::nullopt},
      {"/events", "/event", std::nullopt},
      {"/events", "/eventsx", std::nullopt},
      {"/invoke/*", "/invoke/get_state", P{"get_state"}},
      {"/invoke/*", "/invoke/", std::nullopt},
      {"/invoke/*", "/invoke", std::nullopt},
      {"/invoke/*", "/invoke/a/b", std::nullopt},
      {"/tray/*/*", "/tray/click/left", P{"click", "left"}},
      {"/**", "/", P{""}},
      {"/**", "/assets/app.js", P{"assets/app.js"}},
      {"/**", "*", std::nullopt},
      {"/**", "", std::nullopt},
      {"/a/**", "/a", std::nullopt},
      {"/a/**", "/a/", P{""}},
  };
  for (const auto& c : cases) {
    // Starts with a leftover entry to show that a match replaces the list: for "/events" the
    // result must be empty, not "stale".
    std::vector<std::string> params{"stale"};
    const bool matched = match_route(c.pattern, c.path, params);
    EXPECT_EQ(matched, c.params.has_value()) << c.pattern << " " << c.path;
    // After a miss the list is not compared, so callers should not count on what it holds then.
    if (matched && c.params) {
      EXPECT_EQ(params, *c.params) << c.pattern << " " << c.path;
    }
  }
}

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("GET", "/ok", [](const HttpRequest&, HttpReply& res) {
      res.set_content("{\"status\":\"ok\"}", "application/json");
    });
    server.route("GET", "/fail", [](const HttpRequest&, HttpReply& res) {
      res.status = 500;
      res.set_content("broken", "text/plain");
    });
    server.route("GET", "/slow", [](const HttpRequest&, HttpReply& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server.route("GET", "/huge", [](const HttpRequest&, HttpReply& res) {
      // One byte over the limit, the smallest body that has to be refused.
      res.set_content(std::string(kHttpMaxBody + 1, 'x'), "text/plain");
    });
    server.route("POST", "/echo", [](const HttpRequest& req, HttpReply& res) {
      res.set_content(req.header("content-type") + "|" + req.body, "text/plain");
    });
    auto bound = server.bind(0);
    // A failure here leaves SetUp before the thread exists, yet TearDown still runs; that is why
    // it asks whether the thread is joinable.
    ASSERT_TRUE(bound) << bound.error();
    port = *bound;
    thread = std::thread([this] { server.listen(); });
  }
  void TearDown() override {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  static constexpr HttpTimeouts kTimeouts{2000ms, 3000ms, 3000ms, std::nullopt};
  HttpServer server;
  std::thread thread;
  int port = 0;
};

TEST_F(Http, AnyStatusIsAResponseWithItsBody) {
  auto ok = http_get(url("/ok"), kTimeouts);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"status\":\"ok\"}");
  auto bad = http_get(url("/fail"), kTimeouts);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->body, "broken");
  auto posted = http_post(url("/echo"), "{\"model_id\":\"medium\"}", "application/json", kTimeouts);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "application/json|{\"model_id\":\"medium\"}");
}

TEST_F(Http, TransportFailuresAreDescribed) {
  // The listener is a temporary and closes as the lambda returns; only its port number is left.
  const std::uint16_t closed = [] { return TcpListener::listen(0)->port(); }();
  auto refused = http_get("http://127.0.0.1:" + std::to_string(closed) + "/", kTimeouts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not connect to http://127.0.0.1:" + std::to_string(closed));
  auto huge = http_get(url("/huge"), kTimeouts);
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error(), HasSubstr("is larger than"));
}

TEST_F(Http, TheWholeRequestLimitEndsASlowAnswer) {
  const auto start = std::chrono::steady_clock::now();
  auto slow = http_get(url("/slow"), {450ms, 450ms, 450ms, 450ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(),
            "request to http://127.0.0.1:" + std::to_string(port) + " timed out after 450 ms");
  // The handler needs 1500 ms, so a call that waited for the answer could not pass this.
  EXPECT_LT(took, 1200ms);
}

// A peer that accepts and then never answers: the read time-out alone ends the
// call (WinHTTP needs its own option for the wait for the headers).
TEST(HttpDeadline, ASilentPeerEndsAtTheReadTimeOut) {
  auto peer = TcpListener::listen(0);
  ASSERT_TRUE(peer);
  // Keeps the accepted connection open beyond the thread's end. Were it closed there, the client
  // would see the connection end instead of a silent peer.
  std::optional<TcpConnection> held;
  std::thread accept([&] {
    if (auto c = peer->accept()) held.emplace(std::move(*c));
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = http_get("http://127.0.0.1:" + std::to_string(peer->port()) + "/api/health",
                    {450ms, 450ms, 450ms, std::nullopt});
  const auto took = std::chrono::steady_clock::now() - start;
  // Comes before the join because the thread may still be waiting in accept if the client never
  // connected.
  peer->shut_down();
  accept.join();
  ASSERT_FALSE(r);
  // Either wording will do, since the client may report a read time-out in both ways.
  EXPECT_THAT(r.error(), AnyOf(HasSubstr("timed out"), HasSubstr("no complete answer")));
  EXPECT_LT(took, 2500ms);
}

// A peer that answers at once and then sends its body one byte at a time:
// every single read is quick, so only the whole-request limit bounds the call.
TEST(HttpDeadline, ABodyTrickledByteByByteIsCutOff) {
  auto peer = TcpListener::listen(0);
  ASSERT_TRUE(peer);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    auto conn = peer->accept();
    if (!conn) return;
    char request[4096];
    (void)conn->read(request, sizeof request);
    // Promises 200 bytes, which at 20 ms each take about 4 seconds. The 450 ms limit therefore
    // falls after some twenty bytes, with the body far from complete.
    if (!conn->write_all("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n")) return;
    for (char c : std::string(200, 'a')) {
      // Stops on the flag or on a failed write, so the join waits for about one pause and not for
      // the rest of the 4 seconds.
      if (done.load() || !conn->write_all(std::string_view(&c, 1))) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = http_get("http://127.0.0.1:" + std::to_string(peer->port()) + "/api/health",
                    {450ms, 450ms, 450ms, 450ms});
  const auto took = std::chrono::steady_clock::now() - start;
  done.store(true);
  trickle.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("timed out after 450 ms"));
  EXPECT_LT(took, 1200ms);
}

}  // namespace
}  // namespace ov
