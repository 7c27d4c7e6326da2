#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/win32/wide_win32.h"

namespace ov {
namespace {

constexpr std::string_view kName = "app.orvik.vask.instance-squat-test";

std::wstring own_sid() {
  HANDLE raw = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw);
  OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  ::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size);
  LPWSTR text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::wstring sid = text ? text : L"";
  ::LocalFree(text);
  return sid;
}

// The name made first by someone else, with `sddl` as its security: what
// another user's object (or one planted to squat the name) looks like to us.
OwnedHandle squat(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
    return OwnedHandle();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const std::wstring name = L"Global\\" + win32::widen(kName) + L"-" + own_sid();
  OwnedHandle mutex(::CreateMutexW(&sa, FALSE, name.c_str()));
  ::LocalFree(sd);
  return mutex;
}

// Two users cannot exist under Wine: objects made here with another user's
// kind of security stand in for theirs.
TEST(InstanceWin32, ANameHeldWithAnotherUsersSecurityRefusesTheLaunch) {
  struct Case {
    const char* what;
    std::wstring sddl;
    std::string reason;
  };
  const Case cases[] = {
      {"an access list that leaves us out", L"D:P", " refuses this user"},
      {"another owner, open to all", L"O:BAD:P(A;;GA;;;WD)", " belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedHandle squatter = squat(c.sddl);
    ASSERT_TRUE(squatter.valid()) << ::GetLastError();
    auto lock = InstanceLock::try_acquire(kName, {});
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), std::string(kLockHeldByOtherUser) + ": Global\\" + std::string(kName) +
                                "-" + win32::narrow(own_sid()) + c.reason);
  }
  // Gone with its last handle: the name is ours again.
  auto lock = InstanceLock::try_acquire(kName, {});
  ASSERT_TRUE(lock && *lock) << (lock ? "held" : lock.error());
}

}  // namespace
}  // namespace ov
