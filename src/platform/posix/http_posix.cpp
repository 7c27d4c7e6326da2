#include "platform/http.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/threads.h"

namespace ov {
namespace {

using std::chrono::milliseconds;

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

// Ends a request that is still running at its deadline. httplib has no
// whole-request time-out of its own; stop() shuts the socket down from
// another thread, which makes the blocked read fail at once. Until the socket
// exists stop() has nothing to act on, so it is repeated until the call ends.
class Deadline {
 public:
  Deadline(httplib::Client& client, milliseconds limit)
      : dog_(spawn_joinable(
            [this, &client, limit](std::stop_token stop) { watch(client, limit, stop); })) {}
  bool expired() const { return expired_.load(); }
  void finish() {
    dog_.request_stop();
    dog_.join();
  }

 private:
  void watch(httplib::Client& client, milliseconds limit, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, limit, [] { return false; });
    if (stop.stop_requested()) return;
    expired_.store(true);
    while (!stop.stop_requested()) {
      client.stop();
      cv.wait_for(lock, stop, milliseconds(5), [] { return false; });
    }
  }
  std::atomic<bool> expired_{false};
  std::jthread dog_;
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
  const auto start = std::chrono::steady_clock::now();
  std::optional<Deadline> deadline;
  if (timeouts.total) deadline.emplace(client, *timeouts.total);
  const httplib::Result result = client.send(request);
  if (deadline) deadline->finish();

  // A read time-out clamped to the limit may fire just before the watchdog:
  // either way the limit is what ended the call.
  // Only a real bound is compared: the "no bound" maximum would overflow in nanoseconds.
  const bool over_limit = timeouts.total && std::chrono::steady_clock::now() - start >= limit;
  if (deadline && (deadline->expired() || over_limit) && !result) {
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
