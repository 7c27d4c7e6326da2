// Stop latency: the time from force_stop_engine to a closed port 8787, for our
// own contained server with three descendants (two in sessions of their own),
// against the ~15 s a stop may take at worst (2 s child wait, 8 s cleanup,
// 5 s port wait). Prints each round and the median as a fraction of 15 s.
//
// Uses port 8787 and kills this user's listeners on it: run it where nothing
// else needs the port (for example under `unshare -n -p -f --mount-proc`).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/probes.h"
#include "engine/stop.h"
#include "host/app.h"
#include "platform/process.h"
#include "support/fake_shell.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 7;
constexpr double kAllowedSeconds = 15.0;
constexpr double kTarget = 0.01;  // 0.15 s

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/ov-stop-bench-XXXXXX";
  const std::filesystem::path data = ::mkdtemp(tmpl);
  ::setenv("ORVIK_VASK_USER_DATA", data.c_str(), 1);
  auto app = ov::App::create(std::make_shared<ov::testing::FakeShell>());
  if (ov::probe_port()) {
    std::printf("port 8787 is in use; run where it is free\n");
    return 1;
  }
  std::vector<double> seconds;
  for (int round = 0; round < kRounds; ++round) {
    ov::LaunchOptions o;
    o.program = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    o.args = {OV_SOURCE_DIR "/tests/engine/fixtures/studio_fixture.py", "--children", "3",
              "--ignore-term"};
    o.stdout_mode = ov::OutputMode::discard;
    o.contained = true;
    auto child = ov::start_process(o);
    if (!child) {
      std::printf("start failed: %s\n", child.error().c_str());
      return 1;
    }
    const int pid = child->pid();
    app->state().backend_process.set(std::move(*child));
    if (!wait_until([&] { return ov::check_health() && ov::process_descendants(pid).size() >= 3; },
                    20s)) {
      std::printf("fixture did not come up\n");
      return 1;
    }
    const auto start = Clock::now();
    ov::force_stop_engine(*app);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (ov::probe_port()) std::printf("round %d: port still open\n", round);
    seconds.push_back(took);
    std::printf("round %d: %.1f ms\n", round, took * 1000);
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf("median stop %.1f ms of %.0f s allowed\n", median * 1000, kAllowedSeconds);
  std::printf("ratio stop/allowed: %.4f (target <= %.2f)\n", median / kAllowedSeconds, kTarget);
  std::filesystem::remove_all(data);
  return 0;
}
