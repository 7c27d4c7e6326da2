#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "platform/signals.h"
#include "platform/threads.h"

namespace ov {
namespace {

std::atomic<pid_t> g_waiter{0};

// Threads that libraries started before the signals were blocked (WebKit's
// JavaScript engine starts one while it loads) still accept them; there the
// signal is handed on to the waiting thread instead of ending the process.
extern "C" void forward_to_waiter(int sig) {
  const pid_t tid = g_waiter.load();
  if (tid > 0) ::syscall(SYS_tgkill, ::getpid(), tid, sig);
}

}  // namespace

void route_termination_signals(std::function<void()> on_request) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Child processes start with an empty mask (see process_posix.cpp), so they
  // still die of these signals.
  std::promise<pid_t> started;
  auto waiter = started.get_future();
  spawn_detached([set, on_request = std::move(on_request), &started] {
    started.set_value(::gettid());
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) on_request();
    }
  });
  g_waiter = waiter.get();
  struct sigaction forward {};
  forward.sa_handler = forward_to_waiter;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &forward, nullptr);
}

}  // namespace ov
