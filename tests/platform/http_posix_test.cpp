#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/http.h"
#include "platform/socket.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A peer that accepts one connection and then sends its headers one byte at a
// time: every single read is quick, so only the whole-request limit bounds
// the call.
class TricklingPeer {
 public:
  TricklingPeer() : listener_(TcpListener::listen(0)) {
    if (!listener_) return;
    thread_ = std::thread([this] {
      auto conn = listener_->accept();
      if (!conn) return;
      const std::string answer = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(2000, 'a');
      for (char c : answer) {
        if (done_.load() || !conn->write_all(std::string_view(&c, 1))) break;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~TricklingPeer() {
    done_.store(true);
    if (listener_) listener_->shut_down();
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listener_.has_value(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_->port()) + "/"; }

 private:
  Result<TcpListener> listener_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// (Wine's WinHTTP crashes reading on after headers that never ended, so these
// run on POSIX only; the body's trickle runs everywhere.)
TEST(HttpDeadline, ATricklingPeerIsCutOff) {
  TricklingPeer peer;
  ASSERT_TRUE(peer.listening());
  const auto start = std::chrono::steady_clock::now();
  auto r = http_get(peer.url(), {450ms, 450ms, 450ms, 450ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("timed out after 450 ms"));
  EXPECT_LT(took, 1200ms);
}

// Requests running at once are each cut at their own limit, not at the first
// one's; and a request after them is not cut by what ended theirs.
TEST(HttpDeadline, RequestsAtOnceAreEachCutAtTheirOwnLimit) {
  TricklingPeer short_peer, long_peer;
  ASSERT_TRUE(short_peer.listening() && long_peer.listening());
  auto long_call = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    auto r = http_get(long_peer.url(), {3s, 3s, 3s, 3s});
    return std::pair{std::move(r), std::chrono::steady_clock::now() - start};
  });
  auto short_r = http_get(short_peer.url(), {300ms, 300ms, 300ms, 300ms});
  ASSERT_FALSE(short_r);
  EXPECT_THAT(short_r.error(), HasSubstr("timed out after 300 ms"));
  EXPECT_EQ(long_call.wait_for(0s), std::future_status::timeout)
      << "the long request ended with the short one";
  auto [long_r, long_took] = long_call.get();
  ASSERT_FALSE(long_r);
  EXPECT_THAT(long_r.error(), HasSubstr("timed out after 3000 ms"));
  EXPECT_GE(long_took, 3s);

  auto listener = TcpListener::listen(0);
  ASSERT_TRUE(listener);
  std::thread answer([&] {
    auto conn = listener->accept();
    if (!conn) return;
    std::string request;
    char buf[512];
    long n = 0;
    while (request.find("\r\n\r\n") == std::string::npos && (n = conn->read(buf, sizeof buf)) > 0) {
      request.append(buf, static_cast<size_t>(n));
    }
    (void)conn->write_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto quick = http_get("http://127.0.0.1:" + std::to_string(listener->port()) + "/",
                        {300ms, 300ms, 300ms, 5s});
  answer.join();
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->body, "ok");
}

}  // namespace
}  // namespace ov
