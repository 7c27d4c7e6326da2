// The promise of a kill-on-close job object: when the host process ends for any
// reason, the server it launched and everything the server started end too.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

bool all_gone_within(const std::vector<int>& pids, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    bool any = false;
    for (int p : pids) any = any || process_running(p);
    if (!any) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

int session_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  int ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  return session;
}

struct HostRun {
  ChildProcess helper;
  std::string containment;
  std::vector<int> tree;  // the contained process first
};

// As root the helper may also run as an unprivileged user, which needs a user
// namespace around the PID namespace.
constexpr const char* kAsNobody = "--as-nobody";

HostRun start_host(std::vector<std::string> args) {
  LaunchOptions o;
  o.program = OV_CONTAIN_HELPER;
  if (!args.empty() && args[0] == kAsNobody) {
    args[0] = o.program.string();
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    o.program = "setpriv";
  }
  o.args = std::move(args);
  o.stdout_mode = OutputMode::pipe;
  auto helper = start_process(o);
  EXPECT_TRUE(helper) << helper.error();
  HostRun run{std::move(*helper), {}, {}};
  auto out = *run.helper.take_stdout();
  std::string text;
  char buf[512];
  while (text.find("done\n") == std::string::npos) {
    pollfd p{out.native(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const long n = read_some(out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::istringstream lines(text);
  for (std::string key, value; lines >> key >> value;) {
    if (key == "containment") run.containment = value;
    if (key == "pid") run.tree.push_back(std::stoi(value));
    if (key == "error") ADD_FAILURE() << text;
  }
  return run;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  bool sigkill;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class HostEnds : public ::testing::TestWithParam<Case> {};

TEST_P(HostEnds, NothingOfTheServerTreeRemains) {
  if (!GetParam().args.empty() && GetParam().args[0] == kAsNobody && ::geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch users; unprivileged runs cover it already";
  }
  HostRun run = start_host(GetParam().args);
  ASSERT_GE(run.tree.size(), 4u) << "server, setsid child, its sleep, orphaned sleep";

  EXPECT_NE(run.containment, "none");
  if (GetParam().args.empty() == false && GetParam().args[0] == "--guard") {
    EXPECT_EQ(run.containment, "guard");
  }
  const int server_session = session_of(run.tree[0]);
  int other_sessions = 0;
  for (int p : run.tree) other_sessions += session_of(p) != server_session;
  EXPECT_GE(other_sessions, 2) << "the tree must include processes that left with setsid";

  if (GetParam().sigkill) ::kill(run.helper.pid(), SIGKILL);
  auto code = run.helper.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, GetParam().sigkill ? -9 : 0);
  EXPECT_TRUE(all_gone_within(run.tree, 2s));

  for (int p : run.tree) kill_process_tree(p);  // never leave strays behind a failure
}

INSTANTIATE_TEST_SUITE_P(Containment, HostEnds,
                         ::testing::Values(Case{"NamespaceSigkill", {}, true},
                                           Case{"NamespaceExit", {"--exit"}, false},
                                           Case{"GuardSigkill", {"--guard"}, true},
                                           Case{"GuardExit", {"--guard", "--exit"}, false},
                                           Case{"UserNamespaceSigkill", {kAsNobody}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ov
