// Trees walked with the wide Win32 calls on extended-length paths: the C
// runtime's calls under std::filesystem stop at 260 characters and at
// read-only files, and would follow a junction into the folder it points to.
#include <windows.h>

#include <thread>
#include <vector>

#include "platform/result.h"
#include "platform/tree.h"
#include "platform/win32/wide_win32.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

// Codes that may pass once another program lets go. ERROR_DIR_NOT_EMPTY belongs here because a
// file held open also keeps its folder from being removed; without it, that second failure would
// make a passing problem look permanent.
bool in_use_error(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED || code == ERROR_DIR_NOT_EMPTY;
}

// Extended-length paths are not resolved against the working folder, so a relative path is made
// absolute first. If that fails, the path is used as given.
std::wstring long_form(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  return extended_length_path(ec ? path.native() : absolute.native());
}

// What went wrong first, and whether everything that went wrong may pass.
class Failures {
 public:
  // Only the first failure's text is kept, as later ones often follow from it, but each failure
  // counts towards all_in_use_. One sharing violation and one full-disk error give false, in
  // either order.
  void add(const std::wstring& at, DWORD code) {
    if (first_text_.empty()) {
      first_text_ = win32::narrow(shown(at)) + ": " + os_error_text(static_cast<int>(code));
    }
    all_in_use_ = all_in_use_ && in_use_error(code);
  }
  TreeOutcome outcome() const {
    if (first_text_.empty()) return {};
    return std::unexpected(TreeFailure{first_text_, all_in_use_});
  }

 private:
  // The path as the user knows it, without the extended-length prefix.
  static std::wstring shown(const std::wstring& at) {
    // The UNC form is tested first because it also starts with the shorter prefix:
    // `\\?\UNC\srv\share` becomes `\\srv\share`, and `\\?\C:\x` becomes `C:\x`.
    if (at.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + at.substr(8);
    if (at.starts_with(L"\\\\?\\")) return at.substr(4);
    return at;
  }
  std::string first_text_;
  bool all_in_use_ = true;
};

void remove_file(const std::wstring& path, DWORD attributes, Failures& failures) {
  // DeleteFileW refuses read-only files. A failure to clear the attribute needs no record here,
  // since the delete then fails and is recorded.
  if (attributes & FILE_ATTRIBUTE_READONLY)
    ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (!::DeleteFileW(path.c_str())) failures.add(path, ::GetLastError());
}

void remove_entry_link(const std::wstring& path, DWORD attributes, Failures& failures) {
  // A junction or a folder link goes as a folder, without entering it.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (attributes & FILE_ATTRIBUTE_READONLY)
      ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (!::RemoveDirectoryW(path.c_str())) failures.add(path, ::GetLastError());
  } else {
    remove_file(path, attributes, failures);
  }
}

// Files of `dir` deleted, its sub-folders (not links) returned to be emptied.
std::vector<std::wstring> clear_files(const std::wstring& dir, Failures& failures) {
  std::vector<std::wstring> folders;
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = dir + L"\\*";
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A folder that is already gone is no failure: the aim was to have it gone.
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) failures.add(dir, code);
    return folders;
  }
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = dir + L"\\" + found.cFileName;
    const DWORD attributes = found.dwFileAttributes;
    // Tested before the directory bit, because a junction has both and must not be returned as a
    // folder to empty.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      remove_entry_link(path, attributes, failures);
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      folders.push_back(path);
    } else {
      remove_file(path, attributes, failures);
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return folders;
}

}  // namespace

// True means cancelled, either before or during the pause. With a wake handle the wait ends as
// soon as it is signalled; without one, the whole pause is slept before the cancellation is seen.
bool pause_unless_cancelled(const Cancellation& cancel, std::chrono::milliseconds pause) {
  if (cancel.cancelled()) return true;
  if (!cancel.wake_handle().valid()) {
    std::this_thread::sleep_for(pause);
    return cancel.cancelled();
  }
  ::WaitForSingleObject(cancel.wake_handle().native(), static_cast<DWORD>(pause.count()));
  return cancel.cancelled();
}

// Goes on after a failure and removes what it can; the outcome reports the first failure. A path
// that does not exist is a success.
TreeOutcome remove_tree(const fs::path& path) {
  const std::wstring root = long_form(path);
  const DWORD attributes = ::GetFileAttributesW(root.c_str());
  Failures failures;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    failures.add(root, code);
    return failures.outcome();
  }
  // A root that is a file or a link is removed by itself, so a junction's target stays untouched.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    remove_entry_link(root, attributes, failures);
    return failures.outcome();
  }
  // Depth first without recursion: a deep tree must not exhaust the stack.
  struct Pending {
    std::wstring dir;
    bool emptied = false;
  };
  // Each folder is met twice: first its files go and its sub-folders are pushed above it, then,
  // once those are popped, it is removed itself. For R holding A, the stack runs [R], [R, A], [R],
  // [].
  std::vector<Pending> pending{{root}};
  while (!pending.empty()) {
    if (pending.back().emptied) {
      // Moved out first, since pop_back destroys the element that holds it.
      const std::wstring dir = std::move(pending.back().dir);
      pending.pop_back();
      const DWORD dir_attributes = ::GetFileAttributesW(dir.c_str());
      if (dir_attributes != INVALID_FILE_ATTRIBUTES && (dir_attributes & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(dir.c_str(), dir_attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
      if (!::RemoveDirectoryW(dir.c_str())) failures.add(dir, ::GetLastError());
      continue;
    }
    // Marked before the sub-folders are pushed, as back() is a different element afterwards.
    pending.back().emptied = true;
    for (auto& folder : clear_files(pending.back().dir, failures))
      pending.push_back({std::move(folder)});
  }
  return failures.outcome();
}

// An existing target makes the move fail, since replacing is not asked for. The failure's flag
// tells the caller whether a retry may help.
TreeOutcome rename_folder(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return {};
  const DWORD code = ::GetLastError();
  return std::unexpected(TreeFailure{os_error_text(static_cast<int>(code)), in_use_error(code)});
}

}  // namespace ov
