/*
 * One mutex guards the current cancellation and both counters, so a stop is counted and cancels
 * the running start in one step.
 */
#include "host/launch_control.h"

namespace ov {

std::uint64_t LaunchControl::stops_begun() const {
  std::lock_guard lock(mu_);
  return stops_;
}

std::optional<std::uint64_t> LaunchControl::begin_stop() {
  std::lock_guard lock(mu_);
  ++stops_;
  if (!current_) return std::nullopt;
  current_->cancel();
  return started_;
}

std::shared_ptr<const Cancellation> LaunchControl::begin_start() {
  auto cancel = std::make_shared<Cancellation>();
  std::lock_guard lock(mu_);
  current_ = cancel;
  ++started_;
  return cancel;
}

void LaunchControl::end_start() {
  {
    std::lock_guard lock(mu_);
    current_.reset();
  }
  ended_.notify_all();
}

bool LaunchControl::start_in_progress() const {
  std::lock_guard lock(mu_);
  return current_ && !current_->cancelled();
}

bool LaunchControl::wait_ended(std::uint64_t start, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The number test covers a newer start that begins before this waiter wakes: waiting for 3 while
  // started_ is 4 ends the wait although current_ is set.
  return ended_.wait_for(lock, limit, [&] { return !current_ || started_ != start; });
}

}  // namespace ov
