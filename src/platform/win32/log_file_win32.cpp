#include <windows.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/log_file.h"
#include "platform/win32/wide_win32.h"

namespace ov {
namespace {

using win32::owned;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Identity {
  std::uint64_t volume = 0, id = 0;
};

bool identity_of(HANDLE file, Identity& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return false;
  out.volume = info.dwVolumeSerialNumber;
  out.id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace

Result<AppendingFile> AppendingFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA alone: every write lands at the end of the file as a
  // whole. The file inherits the user data folder's permissions, which are the
  // user's own.
  auto open_file = [&] {
    return owned(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kShareAll,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  OwnedHandle file = open_file();
  if (!file.valid() && ::GetLastError() == ERROR_PATH_NOT_FOUND) {
    (void)create_private_folders(path.parent_path());
    file = open_file();
  }
  if (!file.valid()) return fail(last_os_error_text());
  Identity id;
  if (!identity_of(file.native(), id)) return fail(last_os_error_text());
  AppendingFile out(std::move(file));
  out.volume_ = id.volume;
  out.id_ = id.id;
  return out;
}

bool AppendingFile::is_at(const std::filesystem::path& path) const {
  // A deleted file that a handle keeps open lingers, delete-pending, under its
  // name: it counts as gone, and dropping this handle lets the name go.
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(handle_.native(), FileStandardInfo, &standard,
                                      sizeof standard) ||
      standard.DeletePending)
    return false;
  OwnedHandle named = owned(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  Identity id;
  return named.valid() && identity_of(named.native(), id) && id.volume == volume_ && id.id == id_;
}

Status AppendingFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle_.native(), bytes.data(), chunk, &written, nullptr))
      return fail(last_os_error_text());
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace ov
