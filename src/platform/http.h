// A blocking HTTP/1.1 client for the studio server's local API: one request per
// call, no connection kept, explicit time-outs at every call site.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov {

struct HttpTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
  std::chrono::milliseconds write;
  // A bound on the whole request, however slowly the server answers.
  std::optional<std::chrono::milliseconds> whole;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

struct HttpRequest {
  std::string method;        // "GET", "POST", "PUT"
  std::string url;           // "http://127.0.0.1:8787/api/setup"
  std::string content_type;  // sent with a body
  std::string body;
};

// Any status is a response; only a transport failure (refused, reset, timed
// out, malformed answer) is an error, with the client's own description.
Result<HttpResponse> http_send(const HttpRequest& request, const HttpTimeouts& timeouts);

Result<HttpResponse> http_get(std::string url, const HttpTimeouts& timeouts);
Result<HttpResponse> http_post_json(std::string url, std::string json_body,
                                    const HttpTimeouts& timeouts);

}  // namespace ov
