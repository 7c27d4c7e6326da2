/*
 * Checks the process lookups against live sockets and live children: which processes listen on a
 * port, which carry a given name, and which are the caller or an ancestor of it. The children are
 * real sleep programs started through start_process, and each test ends its own with kill and
 * wait, because dropping a ChildProcess leaves the process running.
 */
#include "platform/process_find.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/handle.h"
#include "platform/process.h"
#include "support/posix/listener.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

using testing::Listener;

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
  // The link resolves to the sleep binary, so only the name this child was started under can match
  // it, while the copy above has an executable of the wanted name.
  std::filesystem::create_symlink("/bin/sleep", dir / std::string(kNames[1]));
  std::vector<ChildProcess> children;
  // The third child runs plain sleep under its usual name and is the control that must stay out of
  // the result.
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
  // A child is a descendant, so the relation must not hold in this direction.
  EXPECT_FALSE(is_self_or_ancestor(child->pid()));
  (void)child->kill();
  (void)child->wait();
}

}  // namespace
}  // namespace ov
