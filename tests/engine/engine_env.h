// Test scaffolding for the engine: a host with a fake shell and its own user
// data folder, a quick clock, and fixture servers on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/pacing.h"
#include "engine/probes.h"
#include "host/app.h"
#include "platform/files.h"
#include "platform/process.h"
#include "storage/locations.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ov::testing {

inline const std::filesystem::path kFixture =
    std::filesystem::path(OV_SOURCE_DIR) / "tests/engine/fixtures/studio_fixture.py";

// The system's interpreter (scripts/setup installs it): a per-user shim on
// PATH may be slow to start or out of another user's reach.
inline std::filesystem::path python() {
  const std::filesystem::path system_python = "/usr/bin/python3";
  return std::filesystem::exists(system_python) ? system_python : "python3";
}

// The fixture studio server with `args`, as this system starts it (Python and
// studio_fixture.py on POSIX, studio_fixture.exe on Windows).
LaunchOptions fixture_command(std::vector<std::string> args);

// A child that stays until killed, and one that exits at once with `code`.
LaunchOptions lingering_child();
LaunchOptions exiting_child(int code);

// Every engine pause, scaled down twenty times; the clock stays real unless a
// test sets one.
inline EngineClock quick_clock() {
  EngineClock clock;
  clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 20); };
  return clock;
}

inline void use_quick_pauses() {
  set_engine_clock_for_testing(quick_clock());
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ORVIK_VASK_USER_DATA", dir_.path().string());
    env_.unset("ORVIK_VASK_EXTERNAL");
    shell_ = std::make_shared<FakeShell>();
    app_ = App::create(shell_);
    set_engine_clock_for_testing({});
  }
  void TearDown() override {
    // What the host did is most of what a failure needs explaining.
    if (HasFailure())
      std::cout << "---- host log ----\n"
                << read_file(backend_log_path()).value_or("") << std::flush;
    set_engine_clock_for_testing({});
    app_->state().backend_process.with([](std::optional<ChildProcess>& c) {
      if (c) kill_process_tree(c->pid());
    });
    for (auto& f : fixtures_) {
      kill_process_tree(f.pid());
      (void)f.wait();
    }
    eventually([] { return !probe_port(); }, std::chrono::seconds(5));
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(backend_log_path()).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool logged(std::string_view line) const {
    for (const auto& l : log_lines()) {
      if (l == line) return true;
    }
    return false;
  }

  // Starts the fixture server with `args` (an ordinary child of the test) and
  // waits until its port accepts connections, unless it is not meant to listen.
  ChildProcess& start_fixture(std::vector<std::string> args, bool wait_for_port = true) {
    LaunchOptions o = fixture_command(std::move(args));
    o.stdout_mode = OutputMode::discard;
    auto child = start_process(o);
    EXPECT_TRUE(child) << child.error();
    fixtures_.push_back(std::move(*child));
    if (wait_for_port) {
      EXPECT_TRUE(eventually(probe_port));
    }
    return fixtures_.back();
  }

  TempDir dir_;
  ScopedEnv env_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<App> app_;
  std::vector<ChildProcess> fixtures_;
};

}  // namespace ov::testing
