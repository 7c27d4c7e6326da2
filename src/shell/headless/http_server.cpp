/*
 * Serves one HTTP/1.1 request per connection. listen accepts on the calling thread and hands each
 * connection to a detached thread, which reads the request, runs the first matching route and
 * writes the reply. Those threads use the server itself, so active_ counts them under mu_ and
 * listen returns only when none is left. The routes have no lock: register them all before listen
 * starts. bind must come before listen, and stop, called from another thread, ends the accepting.
 */
#include "shell/headless/http_server.h"

#include <condition_variable>
#include <thread>

#include "platform/text.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

// A request larger than this is refused (the harness takes small JSON bodies).
constexpr std::size_t kMaxRequest = 16u << 20;
constexpr auto kReadTimeout = 30s;

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// For HEAD the length is still that of the body: a 120-byte body gives "Content-Length: 120" and
// nothing after the blank line.
std::string serialise(const HttpReply& reply, bool head) {
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (!head) out += reply.body;
  return out;
}

// Reads the head and the body of one request; none when the peer sent
// something else or went away.
std::optional<HttpRequest> read_request(TcpConnection& conn, int& refusal) {
  std::string data;
  char buf[16384];
  size_t head_end = std::string::npos;
  // The search covers everything read so far, so a blank line split between two reads is still
  // found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // Bounds the memory an endless head can take. The check comes before the read, so the buffer
    // can reach 64 KiB plus one read of 16 KiB.
    if (data.size() > 64 * 1024) return std::nullopt;
    const long n = conn.read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  HttpRequest req;
  std::string_view head(data.data(), head_end);
  const size_t line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  // For "GET /tray?x=1 HTTP/1.1" the spaces are at 3 and 13, which gives the path "/tray" and the
  // query "x=1". Without any space the second search merely starts again at 0, and the check below
  // rejects the line.
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  req.method = std::string(first.substr(0, sp1));
  std::string target(first.substr(sp1 + 1, sp2 - sp1 - 1));
  if (const size_t q = target.find('?'); q != std::string::npos) {
    req.query = target.substr(q + 1);
    target.resize(q);
  }
  req.path = target;
  // A request without headers has no line break inside `head`, so there is nothing to step over.
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, which is what header() expects to be asked for. A repeated
    // header keeps its last value.
    req.headers[ascii_lower(line.substr(0, colon))] = std::string(trim(line.substr(colon + 1)));
  }
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    // A value that is not a number gives 0, the same as a missing header: no body.
    length = static_cast<size_t>(std::strtoull(it->second.c_str(), nullptr, 10));
  }
  // Checked before the body is read, so an oversized one is never collected. The code set here is
  // how serve tells this case from a broken request.
  if (length > kMaxRequest) {
    refusal = 413;
    return std::nullopt;
  }
  // The last read may have gone past the head; those bytes are the start of the body.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    const long n = conn.read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    req.body.append(buf, static_cast<size_t>(n));
  }
  // Drops what lies beyond the announced length: with a length of 5 and 8 bytes read, the last 3
  // go.
  req.body.resize(std::min(req.body.size(), length));
  return req;
}

}  // namespace

bool match_route(std::string_view pattern, std::string_view path,
                 std::vector<std::string>& params) {
  params.clear();
  // Both are consumed one "/segment" at a time.
  auto next = [](std::string_view& s) {
    // The search starts at 1 to pass the leading slash, and a missing next slash is clamped to the
    // end. "/a/b" gives "a" and leaves "/b".
    const size_t end = std::min(s.find('/', 1), s.size());
    const std::string_view segment = s.substr(1, end - 1);
    s.remove_prefix(end);
    return segment;
  };
  while (!pattern.empty()) {
    if (path.empty() || path.front() != '/') return false;
    // Compared with all that is left of the pattern, so it works only as the tail. It takes the
    // rest of the path, slashes included, and for "/" gives an empty parameter.
    if (pattern == "/**") {
      params.emplace_back(path.substr(1));
      return true;
    }
    const std::string_view want = next(pattern);
    const std::string_view got = next(path);
    if (want == "*") {
      if (got.empty()) return false;
      params.emplace_back(got);
    } else if (want != got) {
      return false;
    }
  }
  return path.empty();
}

std::string HttpRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::route(std::string method, std::string pattern, Handler handler) {
  routes_.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

Result<std::uint16_t> HttpServer::bind(std::uint16_t port, TcpListener::Scope scope) {
  auto listener = TcpListener::listen(port, scope);
  if (!listener) return fail(listener.error());
  std::lock_guard lock(mu_);
  listener_.emplace(std::move(*listener));
  return listener_->port();
}

void HttpServer::listen() {
  TcpListener* listener = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!listener_) return;
    // accept runs on this pointer without the lock, or stop could never take it. The pointer holds
    // as long as bind is not called again while listen runs.
    listener = &*listener_;
  }
  for (;;) {
    auto conn = listener->accept();
    if (!conn) break;
    std::lock_guard lock(mu_);
    // Counted before the thread exists, so the final wait cannot see 0 while a connection has yet
    // to start.
    ++active_;
    try {
      std::thread([this, c = std::move(*conn)]() mutable { serve(std::move(c)); }).detach();
    } catch (const std::system_error&) {
      --active_;  // no thread to be had: the connection is dropped
    }
  }
  std::unique_lock lock(mu_);
  // The port is given back as soon as serving ends, not when the server is dropped.
  listener_.reset();
  // The wait releases mu_, which each connection thread needs to count itself out.
  idle_.wait(lock, [this] { return active_ == 0; });
}

void HttpServer::stop() {
  std::lock_guard lock(mu_);
  // Only shuts the listener down, since listen may be inside accept on it; listen destroys it
  // afterwards. Once that has happened, or before bind, this does nothing.
  if (listener_) listener_->shut_down();
}

HttpReply HttpServer::answer(HttpRequest& request) const {
  HttpReply reply;
  const bool head = request.method == "HEAD";
  for (const auto& r : routes_) {
    // HEAD is served by GET routes too; the handler runs as usual and serve leaves out the body.
    if (r.method != request.method && !(head && r.method == "GET")) continue;
    if (!match_route(r.pattern, request.path, request.params)) continue;
    r.handler(request, reply);
    return reply;
  }
  reply.status = 404;
  reply.set_content("not found", "text/plain");
  return reply;
}

void HttpServer::serve(TcpConnection connection) {
  // A silent peer would otherwise keep its thread for good, and listen with it when it waits for
  // the last connection.
  connection.set_read_timeout(kReadTimeout);
  int refusal = 400;
  if (auto request = read_request(connection, refusal)) {
    HttpReply reply = answer(*request);
    const bool head = request->method == "HEAD" || reply.stream != nullptr;
    // The head goes out first, then the stream sends its pieces. Each piece's write result is
    // passed back, so the stream can stop once the peer is gone.
    if (connection.write_all(serialise(reply, head)) && reply.stream && request->method != "HEAD")
      reply.stream([&](std::string_view piece) { return connection.write_all(piece); });
  } else if (refusal == 413) {
    HttpReply reply;
    reply.status = 413;
    (void)connection.write_all(serialise(reply, false));
  }
  // The lock is held across the notify: once listen sees 0 it may return and the server be
  // destroyed, and idle_ must not go away during the call.
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

}  // namespace ov
