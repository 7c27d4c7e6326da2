// A value behind its own mutex. Readers get a copy; writers replace the value.
// The lock is held only for the copy or the swap: the replaced value is
// destroyed after unlocking, so dropping it can never wait on another lock.
#pragma once

#include <mutex>
#include <utility>

namespace ov {

template <class T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    {
      std::lock_guard lock(mu_);
      std::swap(value_, value);
    }
  }
  // Runs `f` on the value with the lock held, for the few operations that must
  // act on it atomically (take out, test and replace).
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace ov
