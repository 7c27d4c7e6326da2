// Runs a job on its own detached thread and waits for its answer at most a
// given time. A late answer is dropped; the thread finishes on its own and is
// never joined (std::async would block in its future's destructor instead).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace ov {

// Starts a detached thread. A thread that cannot be created ends the process
// with "failed to spawn thread": every caller relies on its worker running.
void spawn_detached(std::function<void()> job);

template <class T, class F>
std::optional<T> run_detached_for(std::chrono::milliseconds limit, F job) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, job = std::move(job)]() mutable {
      T result = job();
      std::lock_guard lock(slot->mu);
      slot->value = std::move(result);
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread: as if no answer came
  }
  std::unique_lock lock(slot->mu);
  slot->cv.wait_for(lock, limit, [&] { return slot->value.has_value(); });
  return std::move(slot->value);
}

}  // namespace ov
