/*
 * Lists the addresses at which the studio can be reached and opens a chosen target in the default
 * browser. list_access_urls asks its injected sources for the LAN and Tailscale addresses and
 * keeps the result in one process-wide cache behind a mutex. The lookups run outside that lock, so
 * a slow one doesn't hold up a caller that the cache can answer. open_in_browser passes on only
 * what is_openable_target accepts.
 */
#include "commands/access.h"

#include <mutex>

#include "platform/net.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr auto kCacheLife = 30s;
constexpr auto kTailscaleWait = 400ms;

std::string studio_url(const std::string& ipv4) {
  return "http://" + ipv4 + ":8787/";
}

struct Cache {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> built_at;
  std::vector<AccessUrl> urls;
};

Cache& cache() {
  static Cache c;
  return c;
}

bool is_word_char(std::string_view s, size_t i) {
  // The cast matters: std::isalnum is undefined for a negative char, which non-ASCII bytes can be.
  const auto c = static_cast<unsigned char>(s[i]);
  // Letters and digits of any script count; every byte of a non-ASCII
  // character is taken as part of a word.
  return std::isalnum(c) || c == '_' || c >= 0x80;
}

}  // namespace

AccessUrlSources system_access_url_sources() {
  return {[] { return route_local_ipv4("8.8.8.8", 80); }, tailscale_ipv4,
          [] { return std::chrono::steady_clock::now(); }};
}

std::vector<AccessUrl> list_access_urls(const AccessUrlSources& sources) {
  const auto now = sources.now();
  {
    std::lock_guard lock(cache().mu);
    // The cache doesn't record its sources: a call with other sources within 30 s still gets the
    // earlier list.
    if (cache().built_at && now - *cache().built_at < kCacheLife) return cache().urls;
  }
  std::vector<AccessUrl> urls{{"This PC", "http://127.0.0.1:8787/"}};
  if (auto lan = sources.lan_ipv4();
      lan && !lan->starts_with("127.") && !lan->starts_with("100.")) {
    urls.push_back({"LAN", studio_url(*lan)});
  }
  auto tailscale =
      run_detached_for<std::optional<std::string>>(kTailscaleWait, sources.tailscale_ipv4);
  // The outer optional is empty when the wait ran out, the inner one when the lookup found
  // nothing.
  if (tailscale && *tailscale && !(*tailscale)->empty())
    urls.push_back({"Tailscale", studio_url(**tailscale)});
  {
    std::lock_guard lock(cache().mu);
    // The age counts from before the lookups. Of two callers that both missed, the later one to
    // finish overwrites the other.
    cache().built_at = now;
    cache().urls = urls;
  }
  return urls;
}

Json access_urls_json(const std::vector<AccessUrl>& urls) {
  Json list = Json::array();
  for (const auto& u : urls) list.push_back(Json{{"label", u.label}, {"url", u.url}});
  return list;
}

std::optional<std::string> tailscale_ipv4() {
  LaunchOptions o;
  o.program = "tailscale";
  o.args = {"ip", "-4"};
  o.stdin_mode = InputMode::closed;
  auto run = run_captured(o);
  if (!run || run->exit_code != 0) return std::nullopt;
  const std::string out = utf8_lossy(run->out);
  std::string_view line(out);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trim(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

bool is_openable_target(std::string_view url) {
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (!url.starts_with(scheme)) continue;
    const size_t at = scheme.size();
    // One word character, then at least one more character on the same line.
    return url.size() > at + 1 && is_word_char(url, at) && url[at + 1] != '\n';
  }
  return false;
}

Status open_in_browser(std::string_view url) {
  if (!is_openable_target(url))
    return fail("open browser: not an http, https, mailto or tel target: " + std::string(url));
  if (auto opened = open_with_default_handler(url); !opened)
    return fail("open browser: " + opened.error());
  return {};
}

}  // namespace ov
