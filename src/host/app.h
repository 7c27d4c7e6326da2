// The application handle: the host state and the shell, shared by every part.
// Workers that outlive the call that started them hold a shared_ptr copy.
#pragma once

#include <memory>

#include "host/shell.h"
#include "host/state.h"

namespace ov {

class App : public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> create(std::shared_ptr<Shell> shell) {
    return std::shared_ptr<App>(new App(std::move(shell)));
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  HostState& state() { return state_; }
  Shell& shell() { return *shell_; }
  std::shared_ptr<App> handle() { return shared_from_this(); }

 private:
  explicit App(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
  std::shared_ptr<Shell> shell_;
  HostState state_;
};

}  // namespace ov
