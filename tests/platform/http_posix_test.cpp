#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/http.h"
#include "platform/socket.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// (Wine's WinHTTP crashes reading on after headers that never ended, so this
// one runs on POSIX only; the body's trickle runs everywhere.)
// A peer that accepts and then sends its headers one byte at a time: every
// single read is quick, so only the whole-request limit bounds the call.
TEST(HttpDeadline, ATricklingPeerIsCutOff) {
  auto peer = TcpListener::listen(0);
  ASSERT_TRUE(peer);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    auto conn = peer->accept();
    if (!conn) return;
    const std::string answer = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(200, 'a');
    for (char c : answer) {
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
