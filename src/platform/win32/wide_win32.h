// Internal to the Windows platform files: UTF-8 <-> UTF-16 and small handle helpers.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.h"

namespace ov::win32 {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// UTF-16 to UTF-8, or none when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view utf16);

// An owned handle from a Windows call's result: INVALID_HANDLE_VALUE and
// nullptr both mean none.
inline OwnedHandle owned(HANDLE h) {
  return OwnedHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace ov::win32
