#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which must come before windows.h.
#include <iphlpapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/port_listeners.h"
#include "platform/win32/wide_win32.h"

namespace ov {
namespace {

using win32::owned;

// The table, grown until the system's answer fits (listeners may come between
// the size query and the read).
std::vector<unsigned char> read_table(ULONG family, std::size_t row_size) {
  std::vector<unsigned char> buffer(64 * row_size);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc =
        ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    buffer.resize(size + 16 * row_size);
  }
  return {};
}

void add_v4(std::vector<TcpListenerRow>& rows) {
  const auto buffer = read_table(AF_INET, sizeof(MIB_TCPROW_OWNER_PID));
  if (buffer.empty()) return;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& r = table->table[i];
    TcpListenerRow row;
    std::memcpy(row.address.data(), &r.dwLocalAddr, 4);
    row.port = ntohs(static_cast<u_short>(r.dwLocalPort));
    row.pid = static_cast<int>(r.dwOwningPid);
    rows.push_back(row);
  }
}

void add_v6(std::vector<TcpListenerRow>& rows) {
  const auto buffer = read_table(AF_INET6, sizeof(MIB_TCP6ROW_OWNER_PID));
  if (buffer.empty()) return;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& r = table->table[i];
    TcpListenerRow row;
    row.ipv6 = true;
    std::memcpy(row.address.data(), r.ucLocalAddr, 16);
    row.port = ntohs(static_cast<u_short>(r.dwLocalPort));
    row.pid = static_cast<int>(r.dwOwningPid);
    rows.push_back(row);
  }
}

// The user of a token, copied out of its TOKEN_USER buffer.
std::unique_ptr<unsigned char[]> token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return nullptr;
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) return nullptr;
  return buffer;
}

PSID sid_of(const std::unique_ptr<unsigned char[]>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;
}

std::unique_ptr<unsigned char[]> own_user() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return nullptr;
  OwnedHandle token(raw);
  return token_user(token.native());
}

std::string account_name(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_len = 256, domain_len = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) {
    return domain_len > 0 ? win32::narrow(domain) + "\\" + win32::narrow(name)
                          : win32::narrow(name);
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = win32::narrow(text);
  ::LocalFree(text);
  return out;
}

// The image name from a process snapshot, which names every process whatever
// its owner.
std::string image_name(DWORD pid) {
  OwnedHandle snap = owned(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return {};
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.native(), &e); ok;
       ok = ::Process32NextW(snap.native(), &e)) {
    if (e.th32ProcessID == pid) return win32::narrow(e.szExeFile);
  }
  return {};
}

}  // namespace

PortListener process_owner(int pid) {
  PortListener listener;
  OwnedHandle process =
      owned(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  HANDLE raw = nullptr;
  if (!process.valid() || !::OpenProcessToken(process.native(), TOKEN_QUERY, &raw)) {
    // Refused: a process we may not look into is not ours (another user's, a
    // service's). Any other failure (it has just ended) tells nothing.
    if (::GetLastError() == ERROR_ACCESS_DENIED) listener.owner = ListenerOwner::other_user;
    listener.program = image_name(static_cast<DWORD>(pid));
    return listener;
  }
  OwnedHandle token(raw);
  const auto theirs = token_user(token.native());
  const auto ours = own_user();
  if (theirs && ours && ::EqualSid(sid_of(theirs), sid_of(ours))) {
    listener.owner = ListenerOwner::current_user;
  } else if (theirs && ours) {
    listener.owner = ListenerOwner::other_user;
    listener.user = account_name(sid_of(theirs));
  }
  // Named for the texts about it; the liveness poll asks about ours every second.
  if (listener.owner != ListenerOwner::current_user)
    listener.program = image_name(static_cast<DWORD>(pid));
  return listener;
}

std::vector<PortListener> port_listeners(std::uint16_t port) {
  std::vector<TcpListenerRow> rows;
  add_v4(rows);
  add_v6(rows);
  return listeners_from_table(rows, port, process_owner);
}

}  // namespace ov
