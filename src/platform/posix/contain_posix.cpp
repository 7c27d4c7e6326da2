// Contained children: the POSIX form of a kill-on-close job object.
//
// The host starts a keeper (keeper_posix.cpp), which dies with the host
// (PR_SET_PDEATHSIG), passes SIGTERM, SIGINT and SIGHUP on, and exits the way
// the server did, so the record's pid and exit code behave like the server's.
//
// Preferred: below the keeper, our own init is PID 1 of new PID and mount
// namespaces with a proc of their own, so the server's pid and /proc agree;
// the init reaps orphans as an init must. When PID 1 of a namespace dies, the
// kernel kills every other process in it, including those that left the
// session with setsid, so nothing of the tree survives. Root may create the
// namespaces directly; a user needs a user namespace around them. A PID 1
// cannot die of an uncaught signal, which is why the keeper, outside the
// namespace, carries a signal death on to the host (SIGKILL reads as -9).
//
// Fallback, where the namespaces or the proc mount are refused (container
// seccomp profiles, distros that restrict user namespaces, a masked /proc):
// the keeper itself is the guard, a child subreaper and the server's parent.
// Orphans of the tree are reparented to it, so it reaps them and ends all of
// them, generation by generation, when the server ends or when the host dies.
//
// The keeper and the init are the host's own code in cloned copies rather
// than a program of their own: there is nothing to ship or find at run time.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "platform/posix/spawn_posix.h"
#include "platform/threads.h"

namespace ov {
namespace detail {
namespace {

std::atomic<bool> guard_only{false};

// PR_SET_PDEATHSIG fires when the *thread* that created the child ends, not the
// process. Short-lived workers launch the server, so contained children are
// created on this one thread, which lives as long as the host.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: its thread runs to process end
    return *s;
  }
  SpawnOutcome run(std::function<SpawnOutcome()> job) {
    std::packaged_task<SpawnOutcome()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    spawn_detached([this] {
      // The copies cloned from this thread start with every signal blocked, so
      // none of them runs a host handler before it has set up its own.
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      loop();
    });
  }
  [[noreturn]] void loop() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty(); });
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<SpawnOutcome()>> queue_;
};

SpawnOutcome spawn_keeper(ChildPlan& plan) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {-1, errno, Containment::none, {}};
  plan.parent_pid = ::getpid();
  plan.guard_only = guard_only.load();
  plan.report_fd = pipe_ends[1];
  plan.report_read_fd = pipe_ends[0];
  const pid_t pid = clone_into(0, plan, keeper_body);
  const int clone_error = errno;
  ::close(pipe_ends[1]);
  if (pid < 0) {
    ::close(pipe_ends[0]);
    return {-1, clone_error, Containment::none, {}};
  }
  (void)!::write(plan.go_write_fd, "g", 1);
  KeeperReport report;
  ssize_t n;
  do {
    n = ::read(pipe_ends[0], &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_ends[0]);
  if (n != static_cast<ssize_t>(sizeof report)) {  // the keeper was killed before it could tell
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {-1, ECHILD, Containment::none, {}};
  }
  return {pid, 0, report.design, report.detail};
}

}  // namespace

SpawnOutcome spawn_contained(ChildPlan& plan) {
  return Spawner::instance().run([&plan] { return spawn_keeper(plan); });
}

}  // namespace detail

void force_guard_containment_for_testing(bool on) {
  detail::guard_only.store(on);
}

}  // namespace ov
