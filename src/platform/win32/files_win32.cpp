/*
 * Reads, appends and writes files, with several levels of care for the old content. The replacing
 * write fills a temporary file beside the target, flushes it and renames it over the target; if
 * the rename keeps failing, or the folder refuses new files, the target is overwritten in place
 * instead. StagedFile owns the temporary file between staging and commit and deletes it if it is
 * never committed. In owner_only mode, OwnerOnlyAcl supplies the access list for the files created
 * or overwritten.
 */
#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/handle.h"
#include "platform/win32/wide_win32.h"

namespace ov {
namespace {

using win32::owned;

// Five attempts have four pauses between them, so a blocked rename waits about 80 ms before commit
// turns to writing in place.
constexpr int kRenameAttempts = 5;
constexpr std::chrono::milliseconds kRenamePause{20};
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A DACL that grants the current user everything and nobody else anything,
// protected from the folder's inherited entries: the form of mode 0600.
class OwnerOnlyAcl {
 public:
  OwnerOnlyAcl() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    OwnedHandle t(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The first call only reports the size needed, since the SID stored behind TOKEN_USER varies
    // in length. The SID pointer leads into this buffer.
    user_.resize(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, user_.data(), size, &size)) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already contains the first DWORD of the SID, so that is subtracted once.
    // With a SID of 28 bytes: 8 + 12 + 28 - 4 = 44.
    const DWORD acl_size =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid) - sizeof(DWORD);
    acl_.resize(acl_size);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    ok_ = ::InitializeAcl(acl, acl_size, ACL_REVISION) &&
          ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
          ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
          ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }
  bool apply(HANDLE file) {
    if (!ok_) return false;
    return ::SetSecurityInfo(file, SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, reinterpret_cast<PACL>(acl_.data()),
                             nullptr) == ERROR_SUCCESS;
  }

 private:
  std::vector<unsigned char> user_, acl_;
  // The descriptor points into acl_ and attributes_ points at the descriptor, so the object must
  // stay where it was built while its attributes are in use.
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so large content goes in pieces of at most 1 GiB. Only the
    // bytes reported as written are dropped, so a partial write continues where it stopped.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Keeps a failed open from being reported as code 0, which create_filled's callers read as
// success.
DWORD error_or(DWORD fallback) {
  const DWORD e = ::GetLastError();
  return e != ERROR_SUCCESS ? e : fallback;
}

Status system_error(DWORD code) {
  return fail(os_error_text(static_cast<int>(code)));
}

// Creates `path` (never over an existing name), writes, flushes and closes it,
// removing it on failure. Returns 0 or the system error code.
DWORD create_filled(const std::filesystem::path& path, std::string_view bytes, FileMode mode) {
  OwnerOnlyAcl acl;
  OwnedHandle file = owned(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll,
                                         mode == FileMode::owner_only ? acl.attributes() : nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Returning here leaves a file that already had this name untouched; the deletion further down
  // concerns only a file this call created.
  if (!file.valid()) return error_or(ERROR_OPEN_FAILED);
  DWORD err = ERROR_SUCCESS;
  if (!write_all(file.native(), bytes) || !::FlushFileBuffers(file.native()))
    err = ::GetLastError();
  // The error code is already saved, as closing and deleting may change the last error. The handle
  // is closed first so that the deletion takes effect at once.
  file.reset();
  if (err != ERROR_SUCCESS) ::DeleteFileW(path.c_str());
  return err;
}

std::filesystem::path temp_name_for(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = target.filename().native();
  // The process id separates processes and the counter separates calls within one: a.json may
  // become a.json.tmp-4242-0, then a.json.tmp-4242-1.
  name += L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
  // The same folder as the target keeps the rename within one volume.
  return target.parent_path() / name;
}

// Asks the open handle, not the path, so the answer concerns the very file about to be written.
bool is_reparse_point(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Status write_in_place(const std::filesystem::path& path, std::string_view bytes, FileMode mode) {
  OwnerOnlyAcl acl;
  const bool secret = mode == FileMode::owner_only;
  // WRITE_DAC is requested for a secret because apply changes the access list through this handle.
  OwnedHandle file = owned(::CreateFileW(path.c_str(), GENERIC_WRITE | (secret ? WRITE_DAC : 0),
                                         kShareAll, secret ? acl.attributes() : nullptr,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return system_error(error_or(ERROR_OPEN_FAILED));
  // An existing file keeps its DACL through OPEN_ALWAYS; a secret must not stay readable.
  if (secret) (void)acl.apply(file.native());
  // The room for the new content is claimed before any old byte is overwritten:
  // on a full disk the write fails with the old content whole, not cut short.
  LARGE_INTEGER size{};
  size.QuadPart = static_cast<LONGLONG>(bytes.size());
  LARGE_INTEGER current{};
  // Only growth needs room: going from 100 to 300 bytes extends the file to 300 here, while
  // shorter content leaves the length alone until the end.
  if (::GetFileSizeEx(file.native(), &current) && current.QuadPart < size.QuadPart) {
    if (!::SetFilePointerEx(file.native(), size, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(file.native())) {
      return system_error(::GetLastError());
    }
  }
  // Extending moved the file pointer to the new end, so it goes back to the start before writing.
  LARGE_INTEGER start{};
  // The closing SetEndOfFile cuts at the pointer: 100 new bytes over 300 old ones leave a file of
  // 100. It must follow the write.
  if (!::SetFilePointerEx(file.native(), start, nullptr, FILE_BEGIN) ||
      !write_all(file.native(), bytes) || !::SetEndOfFile(file.native())) {
    return system_error(::GetLastError());
  }
  return {};
}

}  // namespace

// The folders under LOCALAPPDATA inherit the user's private access list.
Status create_private_folders(const std::filesystem::path& dir) {
  std::error_code ec;
  // Folders that exist already are not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(error_code_text(ec));
  return {};
}

Result<FolderFacts> folder_facts(const std::filesystem::path& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a link to a folder is reported as a link.
  const auto type = std::filesystem::symlink_status(path, ec).type();
  FolderFacts facts;
  // Tested before ec, because a missing path may set the error code as well, and here it is an
  // answer, not a failure.
  if (type == std::filesystem::file_type::not_found) return facts;
  if (ec) return fail(error_code_text(ec));
  facts.kind = type == std::filesystem::file_type::directory ? FolderFacts::Kind::folder
               : type == std::filesystem::file_type::symlink ? FolderFacts::Kind::link
                                                             : FolderFacts::Kind::other;
  return facts;
}

std::optional<unsigned> current_user_id() {
  // Windows identifies users by SID, not by a plain number.
  return std::nullopt;
}

Status append_file(const std::filesystem::path& path, std::string_view bytes,
                   MissingFolders folders) {
  // FILE_APPEND_DATA alone: every write lands at the end of the file as a whole,
  // whoever else appends at the same time.
  auto open = [&] {
    return owned(::CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  OwnedHandle file = open();
  // OPEN_ALWAYS creates a missing file, so this error means that a folder on the way is missing.
  if (!file.valid() && ::GetLastError() == ERROR_PATH_NOT_FOUND &&
      folders == MissingFolders::create) {
    (void)create_private_folders(path.parent_path());
    // The second open decides the outcome: if the folders couldn't be made, it fails too and its
    // error is the one reported.
    file = open();
  }
  if (!file.valid()) return system_error(error_or(ERROR_OPEN_FAILED));
  if (!write_all(file.native(), bytes)) return system_error(::GetLastError());
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  // Sharing everything lets other programs write, rename or delete the file while it is being
  // read.
  OwnedHandle file = owned(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(last_os_error_text());
  std::string out;
  char buf[65536];
  for (;;) {
    // A negative count is an error and zero is the end of the file. The size isn't asked
    // beforehand, so the loop simply reads until the end.
    const long n = read_some(file, buf, sizeof buf);
    if (n < 0) return fail(last_os_error_text());
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Gives the bare system code instead of text, so that write_file_replacing can recognise a refused
// access.
std::expected<StagedFile, int> StagedFile::stage_or_code(const std::filesystem::path& target,
                                                         std::string_view bytes, FileMode mode) {
  for (;;) {
    auto temp = temp_name_for(target);
    const DWORD err = create_filled(temp, bytes, mode);
    // A leftover file may hold this name, for instance from an earlier process with the same id.
    // The counter has moved on, so the next round tries another name.
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
    if (err != ERROR_SUCCESS) return std::unexpected(static_cast<int>(err));
    // The content is kept in memory as well, since commit may have to write it in place.
    return StagedFile(target, std::move(temp), std::string(bytes), mode);
  }
}

Result<StagedFile> StagedFile::stage(const std::filesystem::path& target, std::string_view bytes,
                                     FileMode mode) {
  auto staged = stage_or_code(target, bytes, mode);
  if (!staged) return fail(os_error_text(staged.error()));
  return std::move(*staged);
}

// Emptying other.temp_ hands over ownership of the file; otherwise the source's destructor could
// delete it under the new owner.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      bytes_(std::move(other.bytes_)),
      mode_(other.mode_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The temporary file held so far is deleted before its name is overwritten. The self-check
    // above keeps an object from deleting its own file.
    discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
    bytes_ = std::move(other.bytes_);
    mode_ = other.mode_;
  }
  return *this;
}

StagedFile::~StagedFile() {
  discard();
}

void StagedFile::discard() {
  if (!temp_.empty()) ::DeleteFileW(temp_.c_str());
  temp_.clear();
}

Status StagedFile::commit() {
  // An empty name means already committed, discarded or moved from, so a second commit fails with
  // an error.
  if (temp_.empty()) return system_error(ERROR_INVALID_PARAMETER);
  for (int attempt = 1;; ++attempt) {
    // Write-through: the rename is on disk when the call returns.
    if (::MoveFileExW(temp_.c_str(), target_.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      // Clearing the name marks the file as committed and leaves the destructor nothing to delete.
      temp_.clear();
      return {};
    }
    if (attempt == kRenameAttempts) break;
    std::this_thread::sleep_for(kRenamePause);
  }
  auto written = write_in_place(target_, bytes_, mode_);
  // The temporary file goes whether or not the write in place succeeded, so a commit can't be
  // repeated after a failure.
  discard();
  return written;
}

Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                            FileMode mode) {
  auto staged = StagedFile::stage_or_code(path, bytes, mode);
  if (staged) return staged->commit();
  // A folder closed to new files may still hold a writable target: the old way works there.
  if (staged.error() == ERROR_ACCESS_DENIED) return write_in_place(path, bytes, mode);
  return fail(os_error_text(staged.error()));
}

Result<bool> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                            FileMode mode) {
  const DWORD err = create_filled(path, bytes, mode);
  // A name already taken is reported as false, not as an error, and the existing file keeps its
  // content.
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
  if (err != ERROR_SUCCESS) return fail(os_error_text(static_cast<int>(err)));
  return true;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  // The link itself is opened, not what it points to, and then refused.
  OwnedHandle file = owned(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                         OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return fail(last_os_error_text());
  if (is_reparse_point(file.native())) return system_error(ERROR_CANT_ACCESS_FILE);
  // The pointer is at the start after opening, so SetEndOfFile empties the file before the write.
  // Because OPEN_ALWAYS keeps the old content, the link check above runs before anything is lost.
  if (!::SetEndOfFile(file.native()) || !write_all(file.native(), bytes))
    return fail(last_os_error_text());
  return {};
}

}  // namespace ov
