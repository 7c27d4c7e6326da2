// Plain TCP streams and listeners, for the test harness's HTTP front and the
// test fixtures (the host itself needs only net.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/result.h"

namespace ov {

class TcpConnection {
 public:
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  // Up to `size` bytes; 0 at the end of the stream, -1 on an error or when the
  // read time-out passed.
  long read(char* buffer, std::size_t size);
  bool write_all(std::string_view bytes);
  // Bounds every later read; zero waits without bound.
  void set_read_timeout(std::chrono::milliseconds timeout);

 private:
  friend class TcpListener;
  friend Result<TcpConnection> connect_loopback(std::uint16_t port);
  explicit TcpConnection(std::intptr_t socket) : s_(socket) {}
  std::intptr_t s_ = -1;
};

class TcpListener {
 public:
  enum class Scope { loopback, all_interfaces };
  // Listens on {port} (0: any free port) of 127.0.0.1 or of every IPv4 interface.
  static Result<TcpListener> listen(std::uint16_t port, Scope scope = Scope::loopback);
  TcpListener(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  TcpListener& operator=(TcpListener&&) = delete;
  ~TcpListener();

  std::uint16_t port() const { return port_; }
  // Waits for the next connection; fails once the listener was shut down.
  Result<TcpConnection> accept();
  // From any thread: a waiting accept returns, and so does every later one.
  void shut_down();

 private:
  TcpListener(std::intptr_t socket, std::uint16_t port) : s_(socket), port_(port) {}
  std::atomic<std::intptr_t> s_{-1};
  std::uint16_t port_ = 0;
};

// A connection to 127.0.0.1:{port}.
Result<TcpConnection> connect_loopback(std::uint16_t port);

}  // namespace ov
