#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/handle.h"
#include "platform/http.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/process_find.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A listening socket on an ephemeral loopback port (IPv4 or IPv6).
struct Listener {
  explicit Listener(int family = AF_INET) : sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      len = sizeof *a;
    }
    EXPECT_EQ(::bind(sock.native(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(sock.native(), 8), 0);
    EXPECT_EQ(::getsockname(sock.native(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  OwnedHandle sock;
  std::uint16_t port = 0;
};

TEST(Net, ProbeTellsAnAcceptingPortFromAClosedOne) {
  std::uint16_t closed_port;
  {
    Listener gone;
    closed_port = gone.port;
    EXPECT_TRUE(probe_loopback_port(gone.port, 350ms));
  }
  EXPECT_FALSE(probe_loopback_port(closed_port, 350ms));
}

TEST(Net, RouteToLoopbackIsLoopbackAndBadInputIsNone) {
  EXPECT_EQ(route_local_ipv4("127.0.0.1", 80), "127.0.0.1");
  EXPECT_EQ(route_local_ipv4("not an address", 80), std::nullopt);
}

TEST(ProcessFind, ListenersOnEitherFamilyAreFoundThroughTheirSockets) {
  Listener v4(AF_INET), v6(AF_INET6);
  const int self = current_process_id();
  EXPECT_THAT(tcp_listener_pids(v4.port), Contains(self));
  EXPECT_THAT(tcp_listener_pids(v6.port), Contains(self));
  // Once closed, the socket is no longer found.
  std::uint16_t port = v4.port;
  v4.sock.reset();
  EXPECT_THAT(tcp_listener_pids(port), Not(Contains(self)));
}

// Names of our own, so that a port cleanup running meanwhile leaves them alone;
// the second is longer than the 15 bytes the kernel keeps of a process name.
TEST(ProcessFind, ProcessesAreFoundByExecutableOrStartName) {
  testing::TempDir dir;
  constexpr std::string_view kNames[] = {"OvFindTestSrv", "ov-find-test-server-long"};
  std::filesystem::copy_file("/bin/sleep", dir / std::string(kNames[0]));
  std::filesystem::create_symlink("/bin/sleep", dir / std::string(kNames[1]));
  std::vector<ChildProcess> children;
  for (const std::filesystem::path& program :
       {dir / std::string(kNames[0]), dir / std::string(kNames[1]),
        std::filesystem::path("sleep")}) {
    LaunchOptions o;
    o.program = program;
    o.args = {"30"};
    auto child = start_process(o);
    ASSERT_TRUE(child) << child.error();
    children.push_back(std::move(*child));
  }
  std::this_thread::sleep_for(50ms);
  const auto found = processes_named(kNames);
  EXPECT_THAT(found, Contains(children[0].pid()));
  EXPECT_THAT(found, Contains(children[1].pid()));
  EXPECT_THAT(found, Not(Contains(children[2].pid())));
  EXPECT_TRUE(process_owned_by_current_user(children[0].pid()));
  for (auto& c : children) {
    (void)c.kill();
    (void)c.wait();
  }
}

TEST(ProcessFind, SelfAndAncestorsAreRecognised) {
  EXPECT_TRUE(is_self_or_ancestor(current_process_id()));
  EXPECT_TRUE(is_self_or_ancestor(static_cast<int>(::getppid())));
  LaunchOptions o;
  o.program = "sleep";
  o.args = {"30"};
  auto child = start_process(o);
  ASSERT_TRUE(child);
  EXPECT_FALSE(is_self_or_ancestor(child->pid()));
  (void)child->kill();
  (void)child->wait();
}

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"status\":\"ok\"}", "application/json");
    });
    server.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("broken", "text/plain");
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kHttpMaxBody + 1, 'x'), "text/plain");
    });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  void TearDown() override {
    server.stop();
    thread.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  static constexpr HttpTimeouts kTimeouts{2000ms, 3000ms, 3000ms, std::nullopt};
  httplib::Server server;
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
  const std::uint16_t closed = [] { return Listener().port; }();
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
  EXPECT_LT(took, 1200ms);
}

// A peer that accepts and then sends its headers one byte at a time: every
// single read is quick, so only the whole-request limit bounds the call.
TEST(HttpDeadline, ATricklingPeerIsCutOff) {
  Listener peer;
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    OwnedHandle conn(::accept(peer.sock.native(), nullptr, nullptr));
    const std::string answer = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(200, 'a');
    for (char c : answer) {
      if (done.load() || ::send(conn.native(), &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = http_get("http://127.0.0.1:" + std::to_string(peer.port) + "/api/health",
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
