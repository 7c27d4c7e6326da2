#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/threads.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kQuitRequest = "quit\n";
constexpr std::string_view kShowAnswer = "ok\n";
constexpr int kAnswerWaitMs = 1000;
static_assert(kQuitRequest.size() == kShowRequest.size(), "requests are read by their length");
// How often a quitting instance's lock is looked at.
constexpr auto kEndPollPause = std::chrono::milliseconds(100);

// XDG_RUNTIME_DIR is private to the user (0700) and emptied at log-out, which
// is what a lock and a socket want. After `su` without a login it still names
// the first user's folder: there the lock cannot be taken (or would be shared
// with that user), so only a folder of this user's own that nobody else may
// write into is used; otherwise the user data folder serves.
std::vector<fs::path> instance_dirs(const fs::path& fallback_dir) {
  std::vector<fs::path> dirs;
  if (auto runtime = env_var("XDG_RUNTIME_DIR")) {
    fs::path dir(*runtime);
    // Followed through a link: what counts is the folder the files land in.
    std::error_code ec;
    const fs::path real = dir.is_absolute() ? fs::canonical(dir, ec) : fs::path();
    if (!real.empty()) {
      auto facts = folder_facts(real);
      if (facts && private_folder_of(*facts, static_cast<unsigned>(::geteuid()))) {
        dirs.push_back(std::move(dir));
      }
    }
  }
  dirs.push_back(fallback_dir);
  return dirs;
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) {
    return fail("socket path too long: " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Up to `size` bytes of a short message: what arrived within the wait.
std::string read_up_to(int fd, std::size_t size) {
  std::string got;
  char buf[16];
  while (got.size() < size && wait_readable(fd, kAnswerWaitMs)) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The whole of a short message, or nothing.
bool read_message(int fd, std::string_view expected) {
  return read_up_to(fd, expected.size()) == expected;
}

bool send_all(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Only a process of this user may bring the window forward.
bool peer_is_same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

}  // namespace

struct InstanceLock::Impl {
  OwnedHandle lock_fd;
  OwnedHandle listen_fd;
  fs::path socket_path;
};

namespace {

// The lock in `dir`: taken, held by another process (null), or not to be had here.
Result<std::shared_ptr<InstanceLock::Impl>> acquire_in(std::string_view name, const fs::path& dir,
                                                       bool create_dir) {
  if (create_dir) (void)create_private_folders(dir);
  const fs::path lock_path = dir / (std::string(name) + ".lock");
  // The kernel drops a flock with the last descriptor, so a killed host never
  // leaves the lock behind; O_NOFOLLOW keeps a planted link from steering it.
  OwnedHandle fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail("open " + lock_path.native() + ": " + last_os_error_text());
  if (::flock(fd.native(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    return fail("lock " + lock_path.native() + ": " + last_os_error_text());
  }
  auto impl = std::make_shared<InstanceLock::Impl>();
  impl->lock_fd = std::move(fd);
  impl->socket_path = dir / (std::string(name) + ".sock");
  return impl;
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::try_acquire(std::string_view name,
                                                                const fs::path& fallback_dir) {
  const auto dirs = instance_dirs(fallback_dir);
  std::string errors;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // The runtime folder is the system's to make; the user data folder is ours.
    auto impl = acquire_in(name, dirs[i], i + 1 == dirs.size());
    if (impl) {
      if (!*impl) return std::unique_ptr<InstanceLock>();
      return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(*impl)));
    }
    // One place that fails is no reason to run unguarded: the next one is tried.
    errors += (errors.empty() ? "" : "; ") + impl.error();
  }
  return fail(errors);
}

InstanceLock::~InstanceLock() {
  if (impl_->listen_fd.valid()) {
    // Wakes the listener thread, which holds its own reference and then ends.
    ::shutdown(impl_->listen_fd.native(), SHUT_RDWR);
    ::unlink(impl_->socket_path.c_str());
  }
  // The listener may outlive this object for a moment; the lock must not.
  impl_->lock_fd.reset();
}

Status InstanceLock::listen(std::function<void()> on_show, std::function<void()> on_quit) {
  auto addr = socket_address(impl_->socket_path);
  if (!addr) return fail(addr.error());
  OwnedHandle sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fail(last_os_error_text());
  // Holding the lock makes a socket file left there a dead instance's.
  ::unlink(impl_->socket_path.c_str());
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(sock.native(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0)
    return fail("bind " + impl_->socket_path.native() + ": " + os_error_text(bind_errno));
  if (::listen(sock.native(), 4) != 0) return fail(last_os_error_text());
  const int listen_fd = sock.native();
  impl_->listen_fd = std::move(sock);
  spawn_detached(
      [impl = impl_, listen_fd, on_show = std::move(on_show), on_quit = std::move(on_quit)] {
        for (;;) {
          OwnedHandle peer(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
          if (!peer.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
          }
          if (!peer_is_same_user(peer.native())) continue;
          const std::string request = read_up_to(peer.native(), kShowRequest.size());
          if (request == kShowRequest) {
            on_show();
          } else if (request == kQuitRequest && on_quit) {
            on_quit();
          } else {
            continue;
          }
          (void)send_all(peer.native(), kShowAnswer);
        }
      });
  return {};
}

namespace {

Status ask_at(const fs::path& path, std::string_view request = kShowRequest) {
  auto addr = socket_address(path);
  if (!addr) return fail(addr.error());
  OwnedHandle sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fail(last_os_error_text());
  if (::connect(sock.native(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail("connect " + path.native() + ": " + last_os_error_text());
  if (!send_all(sock.native(), request)) return fail(last_os_error_text());
  if (!read_message(sock.native(), kShowAnswer)) return fail("the running instance did not answer");
  return {};
}

// Whether nobody holds the lock file at `path` any more.
bool lock_released(const fs::path& path) {
  OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return errno == ENOENT;
  return ::flock(fd.native(), LOCK_SH | LOCK_NB) == 0;
}

}  // namespace

// The holder's socket is beside the lock it took: in the first place where the
// lock could be had, so each place is asked in the same order.
Status ask_running_instance_to_show(std::string_view name, const fs::path& fallback_dir) {
  Status asked = fail("no instance");
  for (const auto& dir : instance_dirs(fallback_dir)) {
    asked = ask_at(dir / (std::string(name) + ".sock"));
    if (asked) return asked;
  }
  return asked;
}

// The lock beside the socket that took the request is the one to watch: the
// holder releases it last, after its server has stopped.
Result<bool> ask_running_instance_to_quit(std::string_view name, const fs::path& fallback_dir,
                                          std::chrono::milliseconds wait) {
  Status asked = fail("no instance");
  for (const auto& dir : instance_dirs(fallback_dir)) {
    asked = ask_at(dir / (std::string(name) + ".sock"), kQuitRequest);
    if (!asked) continue;
    const fs::path lock_path = dir / (std::string(name) + ".lock");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!lock_released(lock_path)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kEndPollPause);
    }
    return true;
  }
  return fail(asked.error());
}

}  // namespace ov
