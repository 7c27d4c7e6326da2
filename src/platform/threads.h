// Every thread of the host is created here, so that a thread that cannot be
// made ends the process the same way wherever it was asked for: with "failed to
// spawn thread". Every caller relies on its thread running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace ov {

// Starts `job` on a detached thread.
void spawn_detached(std::move_only_function<void()> job);

// Starts `job` on a thread the caller joins; it is asked to stop (through its
// stop token) when the returned handle is joined or destroyed.
std::jthread spawn_joinable(std::move_only_function<void(std::stop_token)> job);

// Runs `job` on its own detached thread and waits for its answer at most
// `limit`. A late answer is dropped; the thread finishes on its own and is never
// joined (std::async would block in its future's destructor instead).
template <class T, class F>
std::optional<T> run_detached_for(std::chrono::milliseconds limit, F job) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  spawn_detached([slot, job = std::move(job)]() mutable {
    T result = job();
    std::lock_guard lock(slot->mu);
    slot->value = std::move(result);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait_for(lock, limit, [&] { return slot->value.has_value(); });
  return std::move(slot->value);
}

}  // namespace ov
