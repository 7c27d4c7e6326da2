// Plays the host in the containment tests: launches a contained "server" that
// starts descendants of its own, one of them in a new session and orphaned,
// prints every process id of the tree as the host sees it, how the design came
// about, and how many proc mounts the host's namespace had before and after,
// then waits to be killed
// (or, with --exit, returns from main normally).
//
//   contain_helper [--guard] [--exit]
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.h"

namespace {

constexpr const char* kServerScript =
    "setsid sh -c 'sleep 60 & wait' &\n"
    "sh -c 'setsid sleep 61 &'\n"
    "echo ready\n"
    "wait\n";

const char* name_of(ov::Containment c) {
  switch (c) {
    case ov::Containment::none:
      return "none";
    case ov::Containment::pid_namespace:
      return "pid_namespace";
    case ov::Containment::guard:
      return "guard";
    case ov::Containment::job_object:
      return "job_object";
  }
  return "?";
}

int proc_mounts() {
  std::ifstream in("/proc/self/mountinfo");
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    count += line.find(" - proc ") != std::string::npos;
  }
  return count;
}

int sleeps_in(const std::vector<int>& pids) {
  int count = 0;
  for (int p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/comm");
    std::string comm;
    std::getline(in, comm);
    count += comm == "sleep";
  }
  return count;
}

bool wait_for_ready(ov::OwnedHandle& out) {
  std::string seen;
  char buf[256];
  while (seen.find("ready\n") == std::string::npos) {
    pollfd p{out.native(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const long n = ov::read_some(out, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool exit_normally = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--guard") ov::force_guard_containment_for_testing(true);
    if (arg == "--exit") exit_normally = true;
  }
  const int mounts_before = proc_mounts();
  ov::LaunchOptions o;
  o.program = "sh";
  o.args = {"-c", kServerScript};
  o.stdout_mode = ov::OutputMode::pipe;
  o.contained = true;
  auto child = ov::start_process(o);
  if (!child) {
    std::printf("error %s\n", child.error().c_str());
    return 1;
  }
  auto out = *child->take_stdout();
  if (!wait_for_ready(out)) {
    std::printf("error no ready line\n");
    return 1;
  }
  // The orphaned sleep needs a moment to be reparented after its parent exits.
  std::vector<int> tree;
  for (int i = 0; i < 250 && sleeps_in(tree) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tree = ov::process_descendants(child->pid());
  }
  std::printf("containment %s\n", name_of(child->containment()));
  const ov::ContainmentDetail& detail = child->containment_detail();
  std::printf("user_namespace %d\n", detail.user_namespace ? 1 : 0);
  std::printf("refused %d\n", static_cast<int>(detail.refused));
  std::printf("refused_error %d\n", detail.refused_error);
  std::printf("proc_mounts_before %d\n", mounts_before);
  std::printf("proc_mounts_after %d\n", proc_mounts());
  std::printf("pid %d\n", child->pid());
  for (int p : tree) std::printf("pid %d\n", p);
  std::printf("done\n");
  std::fflush(stdout);
  if (exit_normally) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  for (;;) ::pause();
}
