/*
 * Starts detached and joinable threads, and turns the std::system_error of a failed start into a
 * message on stderr and an immediate exit with code 101, running no destructors.
 */
#include "platform/threads.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace ov {
namespace {

[[noreturn]] void no_thread() {
  std::fputs("failed to spawn thread\n", stderr);
  std::_Exit(101);
}

}  // namespace

void spawn_detached(std::move_only_function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    no_thread();
  }
}

std::jthread spawn_joinable(std::move_only_function<void(std::stop_token)> job) {
  try {
    return std::jthread(std::move(job));
  } catch (const std::system_error&) {
    no_thread();
  }
}

}  // namespace ov
