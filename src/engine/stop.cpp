#include "engine/stop.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "engine/pacing.h"
#include "engine/port_owner.h"
#include "engine/probes.h"
#include "engine/tray_label.h"
#include "platform/port_owners.h"
#include "platform/process.h"
#include "platform/process_find.h"
#include "platform/threads.h"
#include "storage/log.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr EngineNames kEngineNames{"OrvikVaskServer", "orvik-vask-server"};
constexpr int kPortCloseProbes = 50;
constexpr auto kPortClosePause = 100ms;
// A cancelled start ends within moments (its unpack tool or import check is
// killed); one busy deleting an old runtime or reclaiming the port may not.
constexpr auto kCancelledStartWait = 2000ms;

// Milestones a detached worker reaches, awaited with a bound.
class Progress {
 public:
  void reach(int stage) {
    {
      std::lock_guard lock(mu_);
      stage_ = stage;
    }
    cv_.notify_all();
  }
  bool wait_for(int stage, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stage_ >= stage; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int stage_ = 0;
};

std::string port_text() {
  return std::to_string(kEnginePort);
}

// Waits for the start a stop cancelled, so that what the stop reports comes
// after everything that start did, and a Start right after it is accepted.
void end_start_in_progress(App& app) {
  auto& control = app.state().launch_control;
  const auto start = control.begin_stop();
  if (!start) return;
  host_log("cancelling the start in progress");
  if (!control.wait_ended(*start, kCancelledStartWait)) {
    host_log("cancelled start still running after " + std::to_string(kCancelledStartWait.count()) +
             "ms — continuing without waiting");
  }
}

}  // namespace

bool run_with_deadline(std::string_view label, std::chrono::milliseconds deadline,
                       std::function<void()> task) {
  auto done = std::make_shared<Progress>();
  spawn_detached([task = std::move(task), done] {
    task();
    done->reach(1);
  });
  if (done->wait_for(1, deadline)) return true;
  host_log(std::string(label) + " still running after " + std::to_string(deadline.count()) +
           "ms — continuing without waiting");
  return false;
}

void kill_backend_tree(App& app) {
  // The lock is held across the kill on purpose: a status query must not see
  // the dying process as ours. Both waits are bounded so it never freezes them.
  app.state().backend_process.with([](std::optional<ChildProcess>& record) {
    if (!record) return;
    auto child = std::make_shared<ChildProcess>(std::move(*record));
    record.reset();
    host_log("stopping backend pid=" + std::to_string(child->pid()));
    auto progress = std::make_shared<Progress>();
    // One worker does both steps in order, so the process is reaped (and its id
    // freed for reuse) only after the tree kill has finished with it.
    spawn_detached([child, progress] {
      kill_process_tree(child->pid());
      progress->reach(1);
      (void)child->kill();
      child->close_stdin();
      (void)child->wait();
      progress->reach(2);
    });
    if (progress->wait_for(1, kTreeKillWait)) (void)progress->wait_for(2, kChildExitWait);
  });
}

void free_port() {
  host_log("freeing port " + port_text());
  (void)run_with_deadline(kPortCleanupLabel, kPortCleanupDeadline,
                          [] { end_port_owners(kEnginePort, kEngineNames); });
}

void force_stop_engine(App& app) {
  auto& state = app.state();
  host_log("force_stop_engine");
  state.engine_wanted.store(false);
  end_start_in_progress(app);
  kill_backend_tree(app);
  free_port();
  // No wait for a port another user's program holds: this host cannot free it.
  PortVerdict verdict;
  for (int i = 0; i < kPortCloseProbes && probe_port(); ++i) {
    verdict = port_verdict();
    if (verdict.use == PortUse::other_user) break;
    engine_sleep(kPortClosePause);
  }
  const bool open = probe_port();
  const bool others = open && verdict.use == PortUse::other_user;
  state.engine_liveness.healthy.store(false);
  state.engine_liveness.port_open.store(open && (!others || external_mode()));
  if (!open) {
    host_log("port " + port_text() + " free after force_stop_engine");
  } else if (others) {
    host_log(held_by_other_user_note(verdict.holder) + " — left alone by force_stop_engine");
  } else {
    host_log("WARNING: port " + port_text() + " still accepting after force_stop_engine");
  }
  request_tray_relabel(app);
}

}  // namespace ov
