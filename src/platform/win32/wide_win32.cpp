/*
 * Converts between UTF-8 and UTF-16 in two calls each, one to measure and one to fill. Lengths are
 * passed explicitly, so embedded NULs survive and no terminator is counted.
 */
#include "platform/win32/wide_win32.h"

namespace ov::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

namespace {

std::optional<std::string> convert(std::wstring_view utf16, DWORD flags) {
  // Handled first because the Windows call returns 0 for empty input, which below means failure.
  if (utf16.empty()) return std::string();
  const int size = static_cast<int>(utf16.size());
  const int n =
      ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string narrow(std::wstring_view utf16) {
  return convert(utf16, 0).value_or(std::string());
}

std::optional<std::string> narrow_strict(std::wstring_view utf16) {
  // The flag makes the measuring call fail on an unpaired surrogate, which gives none.
  return convert(utf16, WC_ERR_INVALID_CHARS);
}

}  // namespace ov::win32
