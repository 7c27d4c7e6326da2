// The cost of the panel's two frequent commands, called as the bridge calls
// them (through the command table), each against a reference measured in the
// same run:
//
//   get_panel_state   (the page polls it every second; it reads host.json and
//                     settings.json) against one loopback HTTP request for a
//                     small JSON answer, the least a local server could offer.
//   list_access_urls  served from its cache, against the first, uncached call
//                     (route lookup and the wait for the Tailscale client).
//
// Needs no port of its own beyond an ephemeral loopback one.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "commands/panel.h"
#include "host/app.h"
#include "platform/files.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPanelStateTarget = 0.2;
constexpr double kCachedUrlsTarget = 0.05;  // at least twenty times cheaper

// Median seconds per call over `rounds` rounds of `calls` calls each.
double per_call(int rounds, int calls, const std::function<void()>& call) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) call();
    samples.push_back(std::chrono::duration<double>(Clock::now() - start).count() / calls);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  const ov::testing::TempDir data;
  ::setenv("ORVIK_VASK_USER_DATA", data.path().c_str(), 1);
  // A user past the welcome flow: both files present, as the page finds them.
  if (!ov::write_file(data / "host.json",
                      "{\n  \"welcomeCompleted\": true,\n  \"modelId\": \"small-music\"\n}") ||
      !ov::write_file(data / "settings.json",
                      "{\n  \"hf_token\": \"hf_bench\",\n  \"locale\": \"en\",\n  \"model_id\": "
                      "\"small-music\"\n}\n")) {
    std::printf("cannot write the user data files\n");
    return 1;
  }
  auto app = ov::App::create(std::make_shared<ov::testing::FakeShell>());
  auto table = ov::panel_commands();
  if (!table) {
    std::printf("command table: %s\n", table.error().c_str());
    return 1;
  }
  const nlohmann::json no_args = nlohmann::json::object();
  auto dispatch = [&](const char* name) {
    auto outcome = table->dispatch(*app, name, no_args);
    if (!outcome) {
      std::printf("%s failed: %s\n", name, outcome.error().text.c_str());
      std::exit(1);
    }
  };

  httplib::Server server;
  server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","model_ready":true})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client client("127.0.0.1", port);
  const double http = per_call(7, 300, [&] {
    auto res = client.Get("/api/health");
    if (!res || res->status != 200) {
      std::printf("loopback request failed\n");
      std::exit(1);
    }
  });
  server.stop();
  serving.join();

  const double panel = per_call(7, 2000, [&] { dispatch("get_panel_state"); });

  const auto first = Clock::now();
  dispatch("list_access_urls");
  const double uncached = std::chrono::duration<double>(Clock::now() - first).count();
  const double cached = per_call(7, 2000, [&] { dispatch("list_access_urls"); });

  std::printf("loopback HTTP request:      %8.1f µs\n", http * 1e6);
  std::printf("get_panel_state:            %8.1f µs per call\n", panel * 1e6);
  std::printf("list_access_urls uncached:  %8.1f µs\n", uncached * 1e6);
  std::printf("list_access_urls cached:    %8.1f µs per call\n", cached * 1e6);
  std::printf("ratio get_panel_state/loopback request: %.3f (target <= %.1f)\n", panel / http,
              kPanelStateTarget);
  std::printf("ratio list_access_urls cached/uncached: %.4f (target <= %.2f)\n", cached / uncached,
              kCachedUrlsTarget);
  return 0;
}
