#include "platform/http.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/threads.h"

namespace ov {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Target {
  std::string origin;  // "http://host:port"
  std::string path;
};

Result<Target> split_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return fail("unsupported URL " + std::string(url));
  const size_t slash = url.find('/', kScheme.size());
  if (slash == std::string_view::npos) return Target{std::string(url), "/"};
  return Target{std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

std::string describe(httplib::Error error, const std::string& origin) {
  using httplib::Error;
  switch (error) {
    case Error::Connection:
      return "could not connect to " + origin;
    case Error::ConnectionTimeout:
      return "connecting to " + origin + " timed out";
    case Error::Read:
      return "no complete answer from " + origin + " (connection closed or read timed out)";
    case Error::Write:
      return "sending the request to " + origin + " failed";
    default:
      return "request to " + origin + " failed (" + httplib::to_string(error) + ")";
  }
}

// Ends requests still running at their deadlines. httplib has no
// whole-request time-out of its own; stop() shuts the socket down from another
// thread, which makes the blocked read fail at once. Until the socket exists
// stop() has nothing to act on, so it is repeated until the call ends.
//
// One thread serves every request and sleeps while none is bounded: the
// liveness poll makes a request every second, and a thread of its own for
// each was most of the host's idle cost.
class Deadlines {
 public:
  // Never destroyed: a request may still end while the process exits.
  static Deadlines& shared() {
    static auto* deadlines = new Deadlines;
    return *deadlines;
  }

  // Watches `client` until finish(); returns the watch's key.
  uint64_t watch(httplib::Client& client, steady_clock::time_point at) {
    std::lock_guard lock(mu_);
    if (!running_) {
      running_ = true;
      spawn_detached([this] { run(); });
    }
    const uint64_t key = ++last_key_;
    watches_.push_back({key, &client, at, false});
    changed_.notify_one();
    return key;
  }

  // Ends the watch: once this returns the client is never touched again.
  // Says whether the deadline was reached.
  bool finish(uint64_t key) {
    std::lock_guard lock(mu_);
    const auto it = std::ranges::find(watches_, key, &Watch::key);
    const bool expired = it->expired;
    watches_.erase(it);
    return expired;
  }

 private:
  struct Watch {
    uint64_t key;
    httplib::Client* client;
    steady_clock::time_point at;
    bool expired;
  };

  Deadlines() = default;

  [[noreturn]] void run() {
    constexpr milliseconds kRepeat{5};
    std::unique_lock lock(mu_);
    for (;;) {
      const auto now = steady_clock::now();
      auto next = steady_clock::time_point::max();
      for (Watch& w : watches_) {
        if (w.expired || w.at <= now) {
          w.expired = true;
          w.client->stop();
          next = std::min(next, now + kRepeat);
        } else {
          next = std::min(next, w.at);
        }
      }
      if (next == steady_clock::time_point::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Watch> watches_;
  uint64_t last_key_ = 0;
  bool running_ = false;
};

Result<HttpResponse> send(httplib::Request request, std::string_view url,
                          const HttpTimeouts& timeouts) {
  auto target = split_url(url);
  if (!target) return fail(target.error());
  const milliseconds limit = timeouts.total.value_or(milliseconds::max());
  httplib::Client client(target->origin);
  client.set_keep_alive(false);
  client.set_connection_timeout(std::min(timeouts.connect, limit));
  client.set_read_timeout(std::min(timeouts.read, limit));
  client.set_write_timeout(std::min(timeouts.write, limit));

  HttpResponse response;
  bool too_large = false;
  request.path = target->path;
  request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    if (response.body.size() + size > kHttpMaxBody) {
      too_large = true;
      return false;
    }
    response.body.append(data, size);
    return true;
  };
  const auto start = steady_clock::now();
  std::optional<uint64_t> watch;
  if (timeouts.total) watch = Deadlines::shared().watch(client, start + *timeouts.total);
  const httplib::Result result = client.send(request);
  const bool expired = watch && Deadlines::shared().finish(*watch);

  // A read time-out clamped to the limit may fire just before the deadline
  // does: either way the limit is what ended the call.
  // Only a real bound is compared: the "no bound" maximum would overflow in nanoseconds.
  const bool over_limit = timeouts.total && steady_clock::now() - start >= limit;
  if (timeouts.total && (expired || over_limit) && !result) {
    return fail("request to " + target->origin + " timed out after " +
                std::to_string(timeouts.total->count()) + " ms");
  }
  if (too_large) {
    return fail("answer from " + target->origin + " is larger than " +
                std::to_string(kHttpMaxBody) + " bytes");
  }
  if (!result) return fail(describe(result.error(), target->origin));
  response.status = result->status;
  return response;
}

}  // namespace

Result<HttpResponse> http_get(std::string_view url, const HttpTimeouts& timeouts) {
  httplib::Request request;
  request.method = "GET";
  return send(std::move(request), url, timeouts);
}

Result<HttpResponse> http_post(std::string_view url, std::string_view body,
                               std::string_view content_type, const HttpTimeouts& timeouts) {
  httplib::Request request;
  request.method = "POST";
  request.body = std::string(body);
  request.set_header("Content-Type", std::string(content_type));
  return send(std::move(request), url, timeouts);
}

}  // namespace ov
