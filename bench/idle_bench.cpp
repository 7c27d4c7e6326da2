// Idle cost of supervision: the CPU time this host process spends while the
// liveness poller and the crash watcher watch a healthy demo studio, as a
// fraction of one core. The studio's own CPU time is not counted (it is
// another process); the output pumps are, as they live in the host.
//
//   idle_bench [seconds]   (default 60)
//
// Uses port 8787: run it where nothing else needs the port.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/probes.h"
#include "engine/start.h"
#include "engine/stop.h"
#include "engine/watch.h"
#include "host/app.h"
#include "support/fake_shell.h"

namespace {

constexpr double kTarget = 0.001;  // a tenth of a percent of one core

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  char tmpl[] = "/tmp/ov-idle-bench-XXXXXX";
  const std::filesystem::path data = ::mkdtemp(tmpl);
  ::setenv("ORVIK_VASK_USER_DATA", data.c_str(), 1);
  ::unsetenv("ORVIK_VASK_RUNTIME");
  ::unsetenv("ORVIK_VASK_DEMO_EXIT_AFTER");
  auto shell = std::make_shared<ov::testing::FakeShell>();
  shell->resource_dir_value = OV_BINARY_DIR;
  auto app = ov::App::create(shell);
  if (ov::probe_port()) {
    std::printf("port 8787 is in use; run where it is free\n");
    return 1;
  }
  if (auto started = ov::ensure_server_started(*app); !started) {
    std::printf("start failed: %s\n", started.error().c_str());
    return 1;
  }
  for (int i = 0; i < 300 && !ov::check_health(); ++i) std::this_thread::sleep_for(100ms);
  ov::start_liveness_poller(*app);
  ov::start_crash_watcher(*app);
  std::this_thread::sleep_for(3s);
  if (!app->state().engine_liveness.healthy.load()) {
    std::printf("the demo studio is not healthy\n");
    return 1;
  }
  const double cpu0 = cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_seconds() - cpu0;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const bool still_healthy = app->state().engine_liveness.healthy.load();
  ov::force_stop_engine(*app);
  std::filesystem::remove_all(data);
  std::printf("cpu %.1f ms over %.1f s, healthy throughout: %s\n", cpu * 1000, wall,
              still_healthy ? "yes" : "no");
  std::printf("ratio idle cpu/one core: %.5f (target <= %.3f)\n", cpu / wall, kTarget);
  return 0;
}
