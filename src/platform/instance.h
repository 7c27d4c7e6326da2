// One running host per user. The first launch holds a lock that the system
// releases when its process ends, for any reason, and answers on a per-user
// channel; a later launch finds the lock held and asks that instance to show
// its window instead of starting a second host beside it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace ov {

// The start of try_acquire's error when the lock's name is held by another
// user's program (or by an object someone else made to squat it): a host must
// not run beside it, nor unguarded.
inline constexpr std::string_view kLockHeldByOtherUser = "held by another user";

class InstanceLock {
 public:
  // Takes the per-user lock named `name` (the application id). Null, without
  // an error, when another process of this user holds it. On Linux the lock file and the
  // channel live in XDG_RUNTIME_DIR when that is an absolute path to a folder
  // of this user that nobody else may write into, else (and when the lock
  // cannot be had there) in `fallback_dir` (created owner-only if missing). On Windows the lock is
  // a named mutex in the global namespace, so that one host serves all of the user's sessions,
  // and the channel a named pipe only this user may open; both names carry the user's SID.
  // `fallback_dir` is not used.
  static Result<std::unique_ptr<InstanceLock>> try_acquire(
      std::string_view name, const std::filesystem::path& fallback_dir);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Answers the show requests of later launches: `on_show` runs on a thread of
  // the lock's own, once per request from a process of the same user. Quit
  // requests run `on_quit` the same way; without it they are refused.
  Status listen(std::function<void()> on_show, std::function<void()> on_quit = {});

  struct Impl;

 private:
  explicit InstanceLock(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Asks the process holding the lock `name` to show its window; success once it
// confirmed. Fails when no instance answered within about a second.
Status ask_running_instance_to_show(std::string_view name,
                                    const std::filesystem::path& fallback_dir);

// Asks the process holding the lock `name` to quit, then waits up to `wait`
// for that process to end: true once it has, false when it still runs. Fails
// when no instance took the request.
Result<bool> ask_running_instance_to_quit(std::string_view name,
                                          const std::filesystem::path& fallback_dir,
                                          std::chrono::milliseconds wait);

}  // namespace ov
