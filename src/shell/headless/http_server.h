// A small HTTP/1.1 server for loopback tools (the test harness, the studio
// fixture): one thread per connection, one request per connection, routes
// matched by path pattern. Not for the open network.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/socket.h"

namespace ov {

struct HttpRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::vector<std::string> params;  // what the route's wildcards matched, in order

  std::string header(const std::string& lower_name) const;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is not `body` but what this writes, in pieces, through
  // the function it is given (false once the peer is gone); `body` then only
  // gives the Content-Length announced.
  std::function<void(const std::function<bool(std::string_view)>& send)> stream;

  void set_content(std::string text, std::string type) {
    body = std::move(text);
    content_type = std::move(type);
  }
  void set_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

// A route's pattern is a path whose segments are literal, or `*` (any one
// non-empty segment) or, last, `**` (the rest of the path, empty or not; so
// "/**" matches every path). Fills {params} with what the wildcards matched.
bool match_route(std::string_view pattern, std::string_view path, std::vector<std::string>& params);

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpReply&)>;

  HttpServer() = default;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Routes are tried in the order added; the first whose pattern matches the
  // path answers. Add them all before listening.
  void route(std::string method, std::string pattern, Handler handler);

  // Binds {port} (0: any free port) and returns the port bound.
  Result<std::uint16_t> bind(std::uint16_t port,
                             TcpListener::Scope scope = TcpListener::Scope::loopback);
  // Serves until stop(); returns after every connection's thread has ended.
  void listen();
  // From any thread.
  void stop();

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  void serve(TcpConnection connection);
  HttpReply answer(HttpRequest& request) const;

  std::vector<Route> routes_;
  std::optional<TcpListener> listener_;
  std::mutex mu_;
  int active_ = 0;
  std::condition_variable idle_;
};

}  // namespace ov
