/*
 * Carries out one blocking HTTP request over WinHTTP and returns its status and body, or a failure
 * text naming the origin. Both public calls go through send, which splits the URL, opens session,
 * connection and request in that order, sends, waits for the headers and then reads the body piece
 * by piece. A single clock, started once the URL is parsed, bounds the whole exchange: each step's
 * time-out is trimmed to what is left of it. Failures are worded from the thread's last error, so
 * that must be read before another call can replace it.
 */
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/http.h"
#include "platform/win32/wide_win32.h"

namespace ov {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Target {
  std::string origin;  // "http://host:port"
  std::wstring host;
  INTERNET_PORT port = 80;
  std::wstring path;
};

Result<Target> split_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return fail("unsupported URL " + std::string(url));
  // The search starts behind the scheme, so its own two slashes are not taken for the path. With
  // no slash found, npos as a length makes the origin the rest of the URL.
  const size_t slash = url.find('/', kScheme.size());
  Target t;
  t.origin = std::string(url.substr(0, slash));
  t.path = slash == std::string_view::npos ? L"/" : win32::widen(url.substr(slash));
  std::string_view authority = std::string_view(t.origin).substr(kScheme.size());
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string digits(authority.substr(colon + 1));
    // The digits are checked before the conversion because std::stoul throws on text without a
    // number or out of range. Five digits can still spell 99999, hence the range test after it.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return fail("unsupported URL " + std::string(url));
    const unsigned long port = std::stoul(digits);
    if (port == 0 || port > 65535) return fail("unsupported URL " + std::string(url));
    t.port = static_cast<INTERNET_PORT>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return fail("unsupported URL " + std::string(url));
  t.host = win32::widen(authority);
  return t;
}

// Owns one WinHTTP handle and closes it once; a copy would close it a second time. In send the
// three are declared parent first, so they are destroyed in reverse: request, connection, session.
class Internet {
 public:
  explicit Internet(HINTERNET h) : h_(h) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

bool is_timeout(DWORD error) {
  // Wine reports a time-out as either.
  return error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT;
}

// What remains of the whole-request bound, or `step` when that is shorter.
class Budget {
 public:
  explicit Budget(std::optional<milliseconds> total) : total_(total), start_(Clock::now()) {}
  // With a total of 8000 ms and 6000 spent, a step of 5000 becomes 2000. With 9000 spent it
  // becomes 1: the remainder would be negative, and set_timeout's cast to DWORD would turn that
  // into a huge wait.
  int clamp(milliseconds step) const {
    milliseconds left = step;
    if (total_) {
      const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start_);
      left = std::min(step, std::max(milliseconds(1), *total_ - spent));
    }
    return static_cast<int>(std::min<long long>(left.count(), 0x7fffffff));
  }
  // False whenever no total was given, which is what lets the failure path read timeouts.total
  // without a test of its own.
  bool spent() const { return total_ && Clock::now() - start_ >= *total_; }

 private:
  std::optional<milliseconds> total_;
  Clock::time_point start_;
};

enum class Stage { send, headers, body };

std::string describe(Stage stage, DWORD error, const Target& t) {
  if (error == ERROR_WINHTTP_CANNOT_CONNECT) return "could not connect to " + t.origin;
  if (stage == Stage::send) {
    if (is_timeout(error)) return "connecting to " + t.origin + " timed out";
    return "sending the request to " + t.origin + " failed (WinHTTP error " +
           std::to_string(error) + ")";
  }
  return "no complete answer from " + t.origin + " (connection closed or read timed out)";
}

Result<HttpResponse> send(const wchar_t* method, std::string_view url, std::string_view body,
                          std::string_view content_type, const HttpTimeouts& timeouts) {
  auto target = split_url(url);
  if (!target) return fail(target.error());
  const Budget budget(timeouts.total);
  // The last error is fetched first, before building strings can disturb it. A spent total
  // outranks the error code, since a step cut short by the clamp would otherwise be blamed on the
  // connection.
  auto failure = [&](Stage stage) -> Result<HttpResponse> {
    const DWORD error = ::GetLastError();
    if (budget.spent()) {
      return fail("request to " + target->origin + " timed out after " +
                  std::to_string(timeouts.total->count()) + " ms");
    }
    return fail(describe(stage, error, *target));
  };

  Internet session(::WinHttpOpen(L"OrvikVask", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failure(Stage::send);
  Internet connection(::WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
  if (!connection) return failure(Stage::send);
  Internet request(::WinHttpOpenRequest(connection.get(), method, target->path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  if (!request) return failure(Stage::send);
  // One request per connection, and an answer taken as it is: no redirect,
  // cookie or authentication handling of WinHTTP's own.
  DWORD features = WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_REDIRECTS |
                   WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

  auto set_timeout = [&](DWORD option, milliseconds step) {
    DWORD ms = static_cast<DWORD>(budget.clamp(step));
    ::WinHttpSetOption(request.get(), option, &ms, sizeof ms);
  };
  set_timeout(WINHTTP_OPTION_CONNECT_TIMEOUT, timeouts.connect);
  set_timeout(WINHTTP_OPTION_SEND_TIMEOUT, timeouts.write);
  set_timeout(WINHTTP_OPTION_RECEIVE_TIMEOUT, timeouts.read);
  set_timeout(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, timeouts.read);

  // An empty content type sends no such header. Otherwise the length of -1 below tells WinHTTP to
  // measure the null-terminated string itself.
  const std::wstring headers =
      content_type.empty() ? std::wstring() : L"Content-Type: " + win32::widen(content_type);
  // The body's size is given twice, as the part sent with this call and as the total, so nothing
  // remains to be written afterwards.
  if (!::WinHttpSendRequest(
          request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
          headers.empty() ? 0 : static_cast<DWORD>(-1L), const_cast<char*>(body.data()),
          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0)) {
    return failure(Stage::send);
  }
  // The receive time-out does not cover the wait for the headers: that has an option of its own.
  set_timeout(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, timeouts.read);
  if (!::WinHttpReceiveResponse(request.get(), nullptr)) return failure(Stage::headers);

  HttpResponse response;
  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return failure(Stage::headers);
  }
  // Every status counts as an answer: a 404 comes back as a response with its body, not as a
  // failure.
  response.status = static_cast<int>(status);
  char buf[65536];
  for (;;) {
    // Only what has arrived is read: a read of a whole buffer would wait for
    // all of it, past every bound, while a peer trickles its answer.
    set_timeout(WINHTTP_OPTION_RECEIVE_TIMEOUT, timeouts.read);
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request.get(), &available)) return failure(Stage::body);
    if (available == 0) break;
    // Each piece that arrives restarts the read time-out, so a slow but steady peer would never
    // trip it; this test on every round is what enforces the total.
    if (budget.spent()) {
      ::SetLastError(ERROR_WINHTTP_TIMEOUT);
      return failure(Stage::body);
    }
    DWORD got = 0;
    // With 100000 bytes available, this round takes at most 65536 and later rounds the rest.
    if (!::WinHttpReadData(request.get(), buf, std::min<DWORD>(available, sizeof buf), &got))
      return failure(Stage::body);
    if (got == 0) break;
    // Tested before appending, so the body never grows past the limit; one of exactly kHttpMaxBody
    // bytes still passes. Going over drops what was collected instead of returning a cut answer.
    if (response.body.size() + got > kHttpMaxBody) {
      return fail("answer from " + target->origin + " is larger than " +
                  std::to_string(kHttpMaxBody) + " bytes");
    }
    response.body.append(buf, got);
  }
  return response;
}

}  // namespace

Result<HttpResponse> http_get(std::string_view url, const HttpTimeouts& timeouts) {
  return send(L"GET", url, {}, {}, timeouts);
}

// An empty content_type posts the body without a Content-Type header.
Result<HttpResponse> http_post(std::string_view url, std::string_view body,
                               std::string_view content_type, const HttpTimeouts& timeouts) {
  return send(L"POST", url, body, content_type, timeouts);
}

}  // namespace ov
