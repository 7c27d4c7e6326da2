#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "platform/opener.h"
#include "platform/win32/wide_win32.h"

namespace ov {

Status open_with_default_handler(std::string_view url) {
  // The shell's handlers may be COM objects; a thread already set up keeps its model.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring target = win32::widen(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL opened = ::ShellExecuteExW(&info);
  const DWORD error = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!opened) return fail(os_error_text(static_cast<int>(error)));
  return {};
}

}  // namespace ov
