// One host per user on Windows, across the user's sessions (console and remote
// desktop share one data folder and one port): a named mutex in the global
// namespace (the system drops it with the last handle, so a killed host never
// leaves it behind) and a named pipe that only this user may open, on which the
// first instance takes the show requests of later launches. Both names carry
// the user's SID, so other users' hosts never meet ours.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "platform/instance.h"
#include "platform/threads.h"
#include "platform/win32/wide_win32.h"

namespace ov {
namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kQuitRequest = "quit\n";
constexpr std::string_view kShowAnswer = "ok\n";
constexpr DWORD kAnswerWaitMs = 1000;
static_assert(kQuitRequest.size() == kShowRequest.size(), "requests are read by their length");

struct Identity {
  std::wstring sid;  // the user's SID as text
};

Result<Identity> current_identity() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    return fail("open process token: " + last_os_error_text());
  OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!::GetTokenInformation(raw, TokenUser, buffer.get(), size, &size))
    return fail("read process token: " + last_os_error_text());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text))
    return fail("read user SID: " + last_os_error_text());
  Identity id{text};
  ::LocalFree(text);
  return id;
}

std::wstring mutex_name(std::string_view name, const Identity& id) {
  return L"Global\\" + win32::widen(name) + L"-" + id.sid;
}

// Pipe names are the machine's already.
std::wstring pipe_name(std::string_view name, const Identity& id) {
  return L"\\\\.\\pipe\\" + win32::widen(name) + L"-" + id.sid;
}

// Only this user (and the system) may open it; the owner is named, since an
// elevated administrator's objects are otherwise owned by the Administrators group.
std::wstring own_object_sddl(const Identity& id) {
  return L"O:" + id.sid + L"D:P(A;;GA;;;" + id.sid + L")(A;;GA;;;SY)";
}

// One overlapped read or write on `pipe`, waited for at most `wait_ms` (or
// until `stop` is set). Bytes moved, or none.
std::optional<DWORD> transfer(HANDLE pipe, bool write, char* data, DWORD size, DWORD wait_ms,
                              HANDLE stop = nullptr) {
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = event.native();
  DWORD done = 0;
  const BOOL ok =
      write ? ::WriteFile(pipe, data, size, &done, &ov) : ::ReadFile(pipe, data, size, &done, &ov);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  HANDLE waits[2] = {ov.hEvent, stop};
  const DWORD got = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, wait_ms);
  if (got != WAIT_OBJECT_0) ::CancelIoEx(pipe, &ov);
  if (!::GetOverlappedResult(pipe, &ov, &done, TRUE)) return std::nullopt;
  return done;
}

// Up to `size` bytes of a short message: what arrived within the wait.
std::string read_up_to(HANDLE pipe, std::size_t size, HANDLE stop = nullptr) {
  std::string got;
  char buf[16];
  while (got.size() < size) {
    const auto want = static_cast<DWORD>(std::min(sizeof buf, size - got.size()));
    auto n = transfer(pipe, false, buf, want, kAnswerWaitMs, stop);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

bool read_message(HANDLE pipe, std::string_view expected, HANDLE stop = nullptr) {
  return read_up_to(pipe, expected.size(), stop) == expected;
}

bool send_message(HANDLE pipe, std::string_view text, HANDLE stop = nullptr) {
  std::string copy(text);
  auto n = transfer(pipe, true, copy.data(), static_cast<DWORD>(copy.size()), kAnswerWaitMs, stop);
  return n && *n == copy.size();
}

// Waits for a client; false once `stop` is set or the pipe failed.
bool accept_client(HANDLE pipe, HANDLE stop) {
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = event.native();
  if (::ConnectNamedPipe(pipe, &ov)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return true;
  if (error != ERROR_IO_PENDING) return false;
  HANDLE waits[2] = {ov.hEvent, stop};
  const DWORD got = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (got != WAIT_OBJECT_0) ::CancelIoEx(pipe, &ov);
  DWORD done = 0;
  return ::GetOverlappedResult(pipe, &ov, &done, TRUE) && got == WAIT_OBJECT_0;
}

// A pipe or mutex owned by someone else under our name is not our first instance.
bool owned_by(HANDLE object, const std::wstring& sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  LPWSTR text = nullptr;
  const bool same = ::ConvertSidToStringSidW(owner, &text) && sid == text;
  ::LocalFree(text);
  ::LocalFree(sd);
  return same;
}

}  // namespace

struct InstanceLock::Impl {
  Identity identity;
  std::wstring pipe_name;
  OwnedHandle mutex;
  OwnedHandle pipe;
  OwnedHandle stop;
  std::jthread listener;
};

Result<std::unique_ptr<InstanceLock>> InstanceLock::try_acquire(std::string_view name,
                                                                const std::filesystem::path&) {
  auto identity = current_identity();
  if (!identity) return fail(identity.error());
  const std::wstring mutex_path = mutex_name(name, *identity);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(own_object_sddl(*identity).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr))
    return fail("mutex security: " + last_os_error_text());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  OwnedHandle mutex(::CreateMutexW(&sa, FALSE, mutex_path.c_str()));
  const DWORD error = ::GetLastError();
  ::LocalFree(sd);
  // Refused: the name exists with an access list that leaves us out, which
  // only another user's object (or one made to squat the name) has.
  if (!mutex.valid() && error == ERROR_ACCESS_DENIED)
    return fail(std::string(kLockHeldByOtherUser) + ": " + win32::narrow(mutex_path) +
                " refuses this user");
  if (!mutex.valid()) return fail("create mutex: " + os_error_text(static_cast<int>(error)));
  if (error == ERROR_ALREADY_EXISTS) {
    if (!owned_by(mutex.native(), identity->sid))
      return fail(std::string(kLockHeldByOtherUser) + ": " + win32::narrow(mutex_path) +
                  " belongs to another user");
    return std::unique_ptr<InstanceLock>();
  }
  auto impl = std::make_shared<Impl>();
  impl->identity = std::move(*identity);
  impl->pipe_name = pipe_name(name, impl->identity);
  impl->mutex = std::move(mutex);
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(impl)));
}

InstanceLock::~InstanceLock() {
  if (impl_->listener.joinable()) {
    ::SetEvent(impl_->stop.native());
    impl_->listener.join();
  }
  impl_->pipe.reset();
  impl_->mutex.reset();
}

Status InstanceLock::listen(std::function<void()> on_show, std::function<void()> on_quit) {
  // Only this user may connect; a pipe someone made first under our name
  // makes this fail rather than sharing it.
  const std::wstring sddl = own_object_sddl(impl_->identity);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
    return fail("pipe security: " + last_os_error_text());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE pipe = ::CreateNamedPipeW(
      impl_->pipe_name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64, 0,
      &sa);
  const DWORD error = ::GetLastError();
  ::LocalFree(sd);
  if (pipe == INVALID_HANDLE_VALUE)
    return fail("create pipe: " + os_error_text(static_cast<int>(error)));
  impl_->pipe = OwnedHandle(pipe);
  impl_->stop = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl_->listener = spawn_joinable([impl = impl_.get(), on_show = std::move(on_show),
                                    on_quit = std::move(on_quit)](std::stop_token) {
    HANDLE pipe = impl->pipe.native();
    HANDLE stop = impl->stop.native();
    while (accept_client(pipe, stop)) {
      const std::string request = read_up_to(pipe, kShowRequest.size(), stop);
      const bool show = request == kShowRequest;
      if (show || (request == kQuitRequest && on_quit)) {
        show ? on_show() : on_quit();
        if (send_message(pipe, kShowAnswer, stop)) {
          char end;  // until the client has read the answer and closed its end
          (void)transfer(pipe, false, &end, 1, kAnswerWaitMs, stop);
        }
      }
      ::DisconnectNamedPipe(pipe);
    }
  });
  return {};
}

namespace {

// The running instance's end of its channel, checked to be this user's.
Result<OwnedHandle> open_running_instance(std::string_view name) {
  auto identity = current_identity();
  if (!identity) return fail(identity.error());
  const std::wstring path = pipe_name(name, *identity);
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 2 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    raw = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                        nullptr);
    // Busy: the instance is answering another launch right now.
    if (raw == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY)
      ::WaitNamedPipeW(path.c_str(), kAnswerWaitMs);
  }
  if (raw == INVALID_HANDLE_VALUE)
    return fail("open " + win32::narrow(path) + ": " + last_os_error_text());
  OwnedHandle pipe(raw);
  if (!owned_by(raw, identity->sid))
    return fail("the pipe " + win32::narrow(path) + " is not ours");
  return pipe;
}

}  // namespace

Status ask_running_instance_to_show(std::string_view name, const std::filesystem::path&) {
  auto pipe = open_running_instance(name);
  if (!pipe) return fail(pipe.error());
  const HANDLE raw = pipe->native();
  // The running instance may then bring its window to the front: this launch
  // is the one the user just started, so it may hand that right on.
  ULONG server = 0;
  if (::GetNamedPipeServerProcessId(raw, &server)) ::AllowSetForegroundWindow(server);
  if (!send_message(raw, kShowRequest)) return fail(last_os_error_text());
  if (!read_message(raw, kShowAnswer)) return fail("the running instance did not answer");
  return {};
}

// The process at the other end of the pipe is watched from before the request
// is sent, so the one that took it is the one waited for, even when another
// launch takes the lock the moment it is gone.
Result<bool> ask_running_instance_to_quit(std::string_view name, const std::filesystem::path&,
                                          std::chrono::milliseconds wait) {
  auto pipe = open_running_instance(name);
  if (!pipe) return fail(pipe.error());
  const HANDLE raw = pipe->native();
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(raw, &server))
    return fail("find the running instance: " + last_os_error_text());
  OwnedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, server));
  if (!process.valid()) return fail("open the running instance: " + last_os_error_text());
  if (!send_message(raw, kQuitRequest)) return fail(last_os_error_text());
  if (!read_message(raw, kShowAnswer)) return fail("the running instance did not answer");
  pipe->reset();
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INFINITE - 1);
  return ::WaitForSingleObject(process.native(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

}  // namespace ov
