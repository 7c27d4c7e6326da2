/*
 * Turns each request into one blocking exchange on a client made for that call alone. http_get and
 * http_post_json fill in a request for http_send, which runs send_once on the caller's thread or,
 * when a whole bound is set, on a detached thread it waits for only that long. An answer of any
 * status is a response; an invalid URL, a transport failure or an expired bound becomes an error
 * text.
 */
#include "platform/http.h"

#include <httplib.h>

#include "host/detached.h"

namespace ov {
namespace {

// Splits a duration into whole seconds and the microseconds left over, the pair the client's
// setters take: 1500 ms gives {1, 500000}.
template <class D>
std::pair<time_t, time_t> split(D d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return {static_cast<time_t>(us / 1000000), static_cast<time_t>(us % 1000000)};
}

std::string describe(httplib::Error error, const std::string& origin) {
  switch (error) {
    case httplib::Error::Connection:
      return "could not connect to " + origin + " (connection refused or unreachable)";
    case httplib::Error::ConnectionTimeout:
      return "connection to " + origin + " timed out";
    case httplib::Error::Read:
      return "no complete answer from " + origin + " (read failed or timed out)";
    case httplib::Error::Write:
      return "could not send the request to " + origin;
    default:
      return "request to " + origin + " failed (" + httplib::to_string(error) + ")";
  }
}

Result<HttpResponse> send_once(const HttpRequest& request, const HttpTimeouts& t) {
  // "http://host:port" and "/path" for the client.
  const size_t scheme = request.url.find("://");
  const size_t path_at = request.url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const std::string origin = request.url.substr(0, path_at);
  const std::string path = path_at == std::string::npos ? "/" : request.url.substr(path_at);

  httplib::Client client(origin);
  if (!client.is_valid()) return fail("invalid URL " + request.url);
  auto [cs, cus] = split(t.connect);
  auto [rs, rus] = split(t.read);
  auto [ws, wus] = split(t.write);
  client.set_connection_timeout(cs, cus);
  client.set_read_timeout(rs, rus);
  client.set_write_timeout(ws, wus);
  client.set_keep_alive(false);
  // A redirect comes back to the caller as the answer, with its 3xx status.
  client.set_follow_location(false);

  httplib::Result result = [&] {
    if (request.method == "GET") return client.Get(path);
    if (request.method == "PUT") return client.Put(path, request.body, request.content_type);
    return client.Post(path, request.body, request.content_type);
  }();
  if (!result) return fail(describe(result.error(), origin));
  return HttpResponse{result->status, std::move(result->body)};
}

}  // namespace

Result<HttpResponse> http_send(const HttpRequest& request, const HttpTimeouts& timeouts) {
  if (!timeouts.whole) return send_once(request, timeouts);
  // The client bounds each connect, read and write, not the whole exchange: run
  // it on its own thread and stop waiting at the bound. The thread ends soon
  // after by its own time-outs, which are no longer than the bound.
  HttpTimeouts inner = timeouts;
  inner.connect = std::min(inner.connect, *timeouts.whole);
  inner.read = std::min(inner.read, *timeouts.whole);
  inner.write = std::min(inner.write, *timeouts.whole);
  // The lambda holds copies because the thread may still be running after this call has returned
  // and the caller's request is gone.
  auto answer = run_detached_for<Result<HttpResponse>>(
      *timeouts.whole, [request, inner] { return send_once(request, inner); });
  if (!answer)
    return fail("request timed out after " + std::to_string(timeouts.whole->count()) + " ms");
  return std::move(*answer);
}

Result<HttpResponse> http_get(std::string url, const HttpTimeouts& timeouts) {
  return http_send({"GET", std::move(url), "", ""}, timeouts);
}

Result<HttpResponse> http_post_json(std::string url, std::string json_body,
                                    const HttpTimeouts& timeouts) {
  return http_send({"POST", std::move(url), "application/json", std::move(json_body)}, timeouts);
}

}  // namespace ov
