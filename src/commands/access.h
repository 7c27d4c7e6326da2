// The addresses at which the studio can be opened, and opening one of them (or
// a model-hub page) in the user's default browser.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/table.h"

namespace ov {

struct AccessUrl {
  std::string label;  // "This PC", "LAN" or "Tailscale"
  std::string url;    // "http://{ipv4}:8787/"
};

// Where the addresses come from; the real sources ask the system, tests pass fakes.
struct AccessUrlSources {
  std::function<std::optional<std::string>()> lan_ipv4;        // the outgoing interface's address
  std::function<std::optional<std::string>()> tailscale_ipv4;  // runs on its own thread
  std::function<std::chrono::steady_clock::time_point()> now;
};

AccessUrlSources system_access_url_sources();

// Served from a process-wide cache for 30 s after each build. Never fails.
std::vector<AccessUrl> list_access_urls(const AccessUrlSources& sources);
Json access_urls_json(const std::vector<AccessUrl>& urls);

// The Tailscale client's IPv4 address: the first line of `tailscale ip -4`.
std::optional<std::string> tailscale_ipv4();

// True for the targets the system opener accepts: an http, https, mailto or tel
// target with a word character after the scheme and at least one more character.
bool is_openable_target(std::string_view url);

// "open browser: …" on refusal or when the handler cannot be started.
Status open_in_browser(std::string_view url);

}  // namespace ov
