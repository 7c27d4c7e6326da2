// Keeps engine starts apart, and lets a stop reach the start in progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/cancel.h"

namespace ov {

// A stop counts itself here and cancels the start in progress, whose unpack
// tool or import check then ends at once. A start notes the count when it is
// asked for, so a stop that comes after that voids it even while the start
// still waits for an earlier one to finish.
class LaunchControl {
 public:
  // Serialises engine starts: held for a whole ensure_server_started. Not one of
  // the state locks: a start takes those while holding it, and nothing that
  // holds one ever waits for it.
  std::mutex& start_lock() { return start_; }

  std::uint64_t stops_begun() const;

  // A stop begins: it is counted, and the start in progress, if any, is
  // cancelled. Returns that start's number, for wait_ended.
  std::optional<std::uint64_t> begin_stop();

  // A start, under the start lock: a fresh cancellation that every stop raises
  // until end_start.
  std::shared_ptr<const Cancellation> begin_start();
  void end_start();

  // A start is under way and no stop has cancelled it.
  bool start_in_progress() const;

  // Waits at most `limit` until start number `start` has ended; true if it has.
  bool wait_ended(std::uint64_t start, std::chrono::milliseconds limit);

 private:
  std::mutex start_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::shared_ptr<Cancellation> current_;
  std::uint64_t started_ = 0;  // starts so far; current_ is the last of them
  std::uint64_t stops_ = 0;
};

}  // namespace ov
