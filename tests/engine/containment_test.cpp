// The promise of a kill-on-close job object: when the host process ends for any
// reason, the server it launched and everything the server started end too.
// And what the contained server sees of itself: its own pid in its own /proc,
// orphans reaped, signals and exit codes passed through as for a plain child.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine_env.h"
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
  int proc_mounts_before = -1, proc_mounts_after = -1;
  int refused = -1, refused_error = -1;
};

// Programs the helper runs under, as root: another user (who needs a user
// namespace around the others), a mount namespace whose mounts are shared as
// on systemd machines, and a /proc with a covered folder, which a user
// namespace may not mount proc over (as in containers that mask /proc paths).
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
// Private first: a mount that leaked must stay in this namespace, not reach the machine's.
const std::vector<std::string> kSharedMounts = {
    "unshare", "-m", "sh", "-c", "mount --make-rprivate / && mount --make-rshared / && exec \"$@\"",
    "sh"};
const std::vector<std::string> kMaskedProcAsNobody = {
    "unshare",
    "-m",
    "sh",
    "-c",
    "mount -t tmpfs none /proc/sys && exec setpriv --reuid=65534 --regid=65534 --clear-groups "
    "\"$@\"",
    "sh"};

LaunchOptions command(std::vector<std::string> line) {
  LaunchOptions o;
  o.program = line.front();
  o.args.assign(line.begin() + 1, line.end());
  return o;
}

bool wrapper_works(const std::vector<std::string>& wrapper) {
  if (wrapper.empty()) return true;
  auto line = wrapper;
  line.push_back("true");
  auto run = run_captured(command(line));
  return run && run->exit_code == 0;
}

HostRun start_host(const std::vector<std::string>& wrapper, const std::vector<std::string>& args) {
  std::vector<std::string> line = wrapper;
  line.push_back(OV_CONTAIN_HELPER);
  line.insert(line.end(), args.begin(), args.end());
  LaunchOptions o = command(line);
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
    if (key == "refused") run.refused = std::stoi(value);
    if (key == "refused_error") run.refused_error = std::stoi(value);
    if (key == "pid") run.tree.push_back(std::stoi(value));
    if (key == "proc_mounts_before") run.proc_mounts_before = std::stoi(value);
    if (key == "proc_mounts_after") run.proc_mounts_after = std::stoi(value);
    if (key == "error") ADD_FAILURE() << text;
  }
  return run;
}

enum class HostEnd {
  exits,
  sigkill,
  group_sigkill,  // its whole process group at once, as a terminal or supervisor may
};

struct Case {
  const char* name;
  std::vector<std::string> wrapper;
  std::vector<std::string> args;
  HostEnd end;
  const char* design = nullptr;  // the containment expected, when it is certain
  std::optional<RefusedStep> refused = std::nullopt;  // and why the namespaces were not used
  bool needs_root = true;                             // for the wrapper
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class HostEnds : public ::testing::TestWithParam<Case> {};

TEST_P(HostEnds, NothingOfTheServerTreeRemains) {
  if (!GetParam().wrapper.empty() && GetParam().needs_root && ::geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch users or mounts; unprivileged runs cover it already";
  }
  if (!wrapper_works(GetParam().wrapper)) GTEST_SKIP() << "this system refuses the set-up";
  HostRun run = start_host(GetParam().wrapper, GetParam().args);
  // No early return before the helper is ended: it would outlive the test.
  EXPECT_GE(run.tree.size(), 4u) << "server, setsid child, its sleep, orphaned sleep";
  EXPECT_NE(run.containment, "none");
  if (GetParam().design != nullptr) {
    EXPECT_EQ(run.containment, GetParam().design);
  }
  if (GetParam().refused) {
    EXPECT_EQ(run.refused, static_cast<int>(*GetParam().refused));
    EXPECT_EQ(run.refused_error == 0, *GetParam().refused == RefusedStep::skipped)
        << run.refused_error;
  }
  if (run.containment == "pid_namespace") {
    EXPECT_EQ(run.refused, 0);
  }
  // The server's own /proc never shows up among the host's mounts.
  EXPECT_EQ(run.proc_mounts_after, run.proc_mounts_before);
  if (!run.tree.empty()) {
    const int server_session = session_of(run.tree[0]);
    int other_sessions = 0;
    for (int p : run.tree) other_sessions += session_of(p) != server_session;
    EXPECT_GE(other_sessions, 2) << "the tree must include processes that left with setsid";
  }

  if (GetParam().end == HostEnd::sigkill) ::kill(run.helper.pid(), SIGKILL);
  // The wrapper (setsid) made the helper the leader of a group of its own.
  if (GetParam().end == HostEnd::group_sigkill) ::kill(-run.helper.pid(), SIGKILL);
  auto code = run.helper.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, GetParam().end == HostEnd::exits ? 0 : -9);
  EXPECT_TRUE(all_gone_within(run.tree, 2s));

  for (int p : run.tree) kill_process_tree(p);  // never leave strays behind a failure
}

INSTANTIATE_TEST_SUITE_P(
    Containment, HostEnds,
    ::testing::Values(
        Case{"NamespaceSigkill", {}, {}, HostEnd::sigkill},
        Case{"NamespaceExit", {}, {"--exit"}, HostEnd::exits},
        Case{"GuardSigkill", {}, {"--guard"}, HostEnd::sigkill, "guard", RefusedStep::skipped},
        Case{"GuardExit", {}, {"--guard", "--exit"}, HostEnd::exits, "guard", RefusedStep::skipped},
        Case{"GuardGroupSigkill",
             {"setsid"},
             {"--guard"},
             HostEnd::group_sigkill,
             "guard",
             RefusedStep::skipped,
             false},
        Case{"UserNamespaceSigkill", kAsNobody, {}, HostEnd::sigkill},
        Case{"SharedMountsSigkill", kSharedMounts, {}, HostEnd::sigkill},
        Case{"ProcMountRefusedSigkill",
             kMaskedProcAsNobody,
             {},
             HostEnd::sigkill,
             "guard",
             RefusedStep::proc_mount}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the server's own view of its process, on both designs ----

constexpr auto kPatience = 10s;

class Server {
 public:
  explicit Server(const std::string& script) {
    LaunchOptions o;
    o.program = testing::python();
    o.args = {"-c", script};
    o.stdout_mode = OutputMode::pipe;
    o.contained = true;
    auto started = start_process(o);
    EXPECT_TRUE(started) << started.error();
    if (!started) return;
    out_ = *started->take_stdout();
    child_.emplace(std::move(*started));
  }
  ~Server() {
    if (!child_) return;
    auto ended = child_->try_wait();
    if (ended && !ended->has_value()) kill_process_tree(child_->pid());
  }
  bool started() const { return child_.has_value(); }
  ChildProcess& child() { return *child_; }
  const std::string& text() const { return text_; }

  // Reads until `marker` was printed, or to the end of the output when it is empty.
  bool read_until(std::string_view marker) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    char buf[512];
    while (marker.empty() || text_.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{out_.native(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const long n = read_some(out_, buf, sizeof buf);
      if (n <= 0) return marker.empty();
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  std::optional<ChildProcess> child_;
  OwnedHandle out_;
  std::string text_;
};

class ServerView : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { force_guard_containment_for_testing(GetParam()); }
  void TearDown() override { force_guard_containment_for_testing(false); }
};

// What psutil and multiprocessing rely on: the pid the server is told is the
// one its /proc shows, and its parent is there too.
TEST_P(ServerView, ItsPidAndItsProcAgree) {
  Server server(
      "import os\n"
      "status = dict(l.split(':', 1) for l in open('/proc/self/status'))\n"
      "print(os.getpid(), status['Pid'].strip(), os.readlink('/proc/self'),\n"
      "      os.path.exists('/proc/%d/stat' % os.getppid()))\n");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.read_until(""));
  std::istringstream fields(server.text());
  std::string pid, status_pid, self_link, parent_seen;
  fields >> pid >> status_pid >> self_link >> parent_seen;
  EXPECT_FALSE(pid.empty()) << server.text();
  EXPECT_EQ(status_pid, pid);
  EXPECT_EQ(self_link, pid);
  EXPECT_EQ(parent_seen, "True");
  EXPECT_EQ(*server.child().wait(), 0);
}

// A process the server started leaves a child behind and exits; when that
// orphan ends, whoever adopted it must collect it, or zombies pile up.
TEST_P(ServerView, AnOrphanItLeavesIsReaped) {
  Server server(
      "import subprocess, time\n"
      "orphan = int(subprocess.run(['sh', '-c', 'sleep 0.3 >/dev/null & echo $!'],\n"
      "                            capture_output=True, text=True).stdout)\n"
      "def state():\n"
      "    try:\n"
      "        return open('/proc/%d/stat' % orphan).read().rsplit(')', 1)[1].split()[0]\n"
      "    except (FileNotFoundError, ProcessLookupError):  # gone before or during the read\n"
      "        return 'reaped'\n"
      "end = time.monotonic() + 8\n"
      "while state() != 'reaped' and time.monotonic() < end:\n"
      "    time.sleep(0.05)\n"
      "print(state())\n");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.read_until(""));
  EXPECT_EQ(server.text(), "reaped\n");
  EXPECT_EQ(*server.child().wait(), 0);
}

struct SignalCase {
  int sig;
  bool handled;  // the server catches it and exits 0 itself
  int code;
};

// A signal to the pid the host holds reaches the server, whether the server
// catches it or dies of it the default way.
TEST_P(ServerView, TerminationSignalsReachTheServer) {
  const SignalCase cases[] = {{SIGTERM, true, 0},    {SIGINT, true, 0},   {SIGHUP, true, 0},
                              {SIGTERM, false, -15}, {SIGINT, false, -2}, {SIGHUP, false, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.handled ? " caught" : " default"));
    Server server(std::string("import signal, sys, time\n") +
                  (c.handled ? "def caught(sig, frame):\n"
                               "    print('caught', sig, flush=True)\n"
                               "    sys.exit(0)\n"
                               "for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):\n"
                               "    signal.signal(sig, caught)\n"
                             : "") +
                  "print('ready', flush=True)\n"
                  // Short sleeps: a signal that lands after the interpreter's last
                  // check but before a long sleep begins would wait out the sleep.
                  "for _ in range(300):\n"
                  "    time.sleep(0.1)\n");
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.read_until("ready\n"));
    ASSERT_EQ(::kill(server.child().pid(), c.sig), 0);
    EXPECT_TRUE(server.read_until("")) << "the server did not end";
    if (c.handled) {
      EXPECT_EQ(server.text(), "ready\ncaught " + std::to_string(c.sig) + "\n");
    }
    EXPECT_EQ(*server.child().wait(), c.code);
  }
}

// The host reads the server's own code: a clean restart request, an error, and
// deaths by signal as minus the signal number.
TEST_P(ServerView, ExitCodesComeThroughUnchanged) {
  const std::pair<const char*, int> cases[] = {
      {"raise SystemExit(0)", 0},
      {"raise SystemExit(75)", 75},
      {"raise SystemExit(3)", 3},
      {"import os, signal; os.kill(os.getpid(), signal.SIGKILL)", -9},
      {"import ctypes, resource\n"
       "resource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"
       "ctypes.string_at(0)",
       -11},
      {"import os, resource; resource.setrlimit(resource.RLIMIT_CORE, (0, 0)); os.abort()", -6},
  };
  for (const auto& [script, code] : cases) {
    SCOPED_TRACE(script);
    Server server(script);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(*server.child().wait(), code);
  }
}

// The stop path: the host freezes and kills every descendant it finds below
// the pid it holds, the orphan that left the session included.
TEST_P(ServerView, TheHostsTreeKillEndsEverything) {
  Server server(
      "import subprocess, time\n"
      "subprocess.run(['sh', '-c', 'setsid sleep 60 >/dev/null 2>&1 &'])\n"
      "print('ready', flush=True)\n"
      "time.sleep(60)\n");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.read_until("ready\n"));
  auto has_orphan = [](const std::vector<int>& pids) {
    for (int p : pids) {
      std::ifstream in("/proc/" + std::to_string(p) + "/comm");
      std::string comm;
      if (std::getline(in, comm) && comm == "sleep") return true;
    }
    return false;
  };
  std::vector<int> tree;
  for (int i = 0; i < 250 && !has_orphan(tree); ++i) {
    std::this_thread::sleep_for(20ms);
    tree = process_descendants(server.child().pid());
  }
  ASSERT_TRUE(has_orphan(tree));
  kill_process_tree(server.child().pid());
  EXPECT_EQ(*server.child().wait(), -9);
  EXPECT_TRUE(all_gone_within(tree, 2s));
}

INSTANTIATE_TEST_SUITE_P(Containment, ServerView, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Guard" : "Namespace"; });

}  // namespace
}  // namespace ov
