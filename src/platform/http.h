// A small blocking HTTP/1.1 client for the studio server's loopback API. Every
// call states its own time-outs; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov {

struct HttpTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
  std::chrono::milliseconds write;
  // A bound on the whole request, from the first connect attempt to the last
  // byte of the body; none leaves only the per-step time-outs.
  std::optional<std::chrono::milliseconds> total;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // raw bytes
};

// The largest answer body read; a longer one fails the call.
inline constexpr std::size_t kHttpMaxBody = 8u << 20;

// GET/POST `url` ("http://host:port/path"). Any answer is a response, whatever
// its status; the error is a one-line description of a transport failure.
Result<HttpResponse> http_get(std::string_view url, const HttpTimeouts& timeouts);
Result<HttpResponse> http_post(std::string_view url, std::string_view body,
                               std::string_view content_type, const HttpTimeouts& timeouts);

}  // namespace ov
