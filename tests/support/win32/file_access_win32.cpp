#include <windows.h>

#include <aclapi.h>

#include <vector>

#include "platform/handle.h"
#include "support/file_access.h"

namespace ov::testing {
namespace {

// Who the file's DACL lets in besides the current user and the system itself.
// Wine keeps no DACL of its own: it maps one to the Unix mode and back, with
// SYSTEM always added, and never reports a DACL as protected. Asking who else
// may open the file works there and on Windows alike.
struct Access {
  bool read = false;
  bool others = false;
};

Access access_of(const std::filesystem::path& p) {
  Access out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  OwnedHandle t(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  out.read = dacl != nullptr && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  ::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
  for (DWORD i = 0; out.read && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &allowed->SidStart;
    if (!::EqualSid(sid, me) && !::EqualSid(sid, system)) out.others = true;
  }
  ::FreeSid(system);
  ::LocalFree(sd);
  return out;
}

}  // namespace

bool owner_only(const std::filesystem::path& p) {
  const auto a = access_of(p);
  return a.read && !a.others;
}

bool shared_access(const std::filesystem::path& p) {
  const auto a = access_of(p);
  return a.read && a.others;
}

}  // namespace ov::testing
