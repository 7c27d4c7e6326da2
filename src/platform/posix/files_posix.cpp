#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/handle.h"

namespace ov {
namespace {

constexpr int kRenameAttempts = 5;
constexpr std::chrono::milliseconds kRenamePause{20};

mode_t mode_bits(FileMode mode) {
  return mode == FileMode::shared ? 0644 : 0600;
}

// Loops only for the rare partial write; an error keeps errno for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes, flushes and closes a freshly created file, removing it on failure.
// Returns 0 or the system error code.
int fill_new_file(OwnedHandle fd, const std::filesystem::path& path, std::string_view bytes) {
  int err = 0;
  if (!write_all(fd.native(), bytes) || ::fsync(fd.native()) != 0) err = errno;
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  if (err != 0) ::unlink(path.c_str());
  return err;
}

std::filesystem::path temp_name_for(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  return staged_file_name(target, ::getpid(), counter++);
}

// Makes a finished rename survive a power cut; failing that changes nothing visible.
void sync_folder(const std::filesystem::path& dir) {
  OwnedHandle fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.native());
}

Status write_in_place(const std::filesystem::path& path, std::string_view bytes, FileMode mode) {
  OwnedHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode_bits(mode)));
  if (!fd.valid()) return fail(last_os_error_text());
  // An existing file keeps its mode through O_CREAT; a private one must not stay readable.
  if (mode != FileMode::shared) (void)::fchmod(fd.native(), mode_bits(mode));
  // The room for the new content is claimed before any old byte is overwritten:
  // on a full disk the write fails with the old content whole, not cut short.
  const auto size = static_cast<off_t>(bytes.size());
  // A file system that cannot reserve space at all is written as before.
  if (size > 0) {
    if (const int err = ::posix_fallocate(fd.native(), 0, size);
        err != 0 && err != EOPNOTSUPP && err != ENOSYS && err != EINVAL)
      return fail(os_error_text(err));
  }
  if (!write_all(fd.native(), bytes) || ::ftruncate(fd.native(), size) != 0)
    return fail(last_os_error_text());
  if (::close(fd.release()) != 0) return fail(last_os_error_text());
  return {};
}

}  // namespace

Status create_private_folders(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && dir.has_relative_path()) {
    if (auto made = create_private_folders(parent); !made) return made;
  }
  // The mode given to mkdir is the whole truth: the umask can only narrow it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error_text());
  if (!std::filesystem::is_directory(dir, ec)) return fail(os_error_text(ENOTDIR));
  return {};
}

Result<FolderFacts> folder_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FolderFacts{};
    return fail(last_os_error_text());
  }
  FolderFacts facts;
  facts.kind = S_ISDIR(st.st_mode)   ? FolderFacts::Kind::folder
               : S_ISLNK(st.st_mode) ? FolderFacts::Kind::link
                                     : FolderFacts::Kind::other;
  facts.owner = st.st_uid;
  facts.mode = st.st_mode & 07777;
  return facts;
}

std::optional<unsigned> current_user_id() {
  return static_cast<unsigned>(::geteuid());
}

Status append_file(const std::filesystem::path& path, std::string_view bytes,
                   MissingFolders folders) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  // The log holds the user's paths and the studio's output: its owner's alone.
  OwnedHandle fd(::open(path.c_str(), kFlags, 0600));
  if (!fd.valid() && errno == ENOENT && folders == MissingFolders::create) {
    (void)create_private_folders(path.parent_path());
    fd = OwnedHandle(::open(path.c_str(), kFlags, 0600));
  }
  if (!fd.valid()) return fail(last_os_error_text());
  // O_APPEND makes each write land at the end as a whole.
  if (!write_all(fd.native(), bytes)) return fail(last_os_error_text());
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_os_error_text());
  std::string out;
  char buf[65536];
  for (;;) {
    const long n = read_some(fd, buf, sizeof buf);
    if (n < 0) return fail(last_os_error_text());
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::expected<StagedFile, int> StagedFile::stage_or_code(const std::filesystem::path& target,
                                                         std::string_view bytes, FileMode mode) {
  for (;;) {
    auto temp = temp_name_for(target);
    // O_EXCL: never write through a name someone else placed there.
    OwnedHandle fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          mode_bits(mode)));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    if (int err = fill_new_file(std::move(fd), temp, bytes); err != 0) return std::unexpected(err);
    return StagedFile(target, std::move(temp), std::string(bytes), mode);
  }
}

Result<StagedFile> StagedFile::stage(const std::filesystem::path& target, std::string_view bytes,
                                     FileMode mode) {
  auto staged = stage_or_code(target, bytes, mode);
  if (!staged) return fail(os_error_text(staged.error()));
  return std::move(*staged);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      bytes_(std::move(other.bytes_)),
      mode_(other.mode_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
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
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status StagedFile::commit() {
  if (temp_.empty()) return fail(os_error_text(EINVAL));
  for (int attempt = 1;; ++attempt) {
    if (::rename(temp_.c_str(), target_.c_str()) == 0) {
      temp_.clear();
      sync_folder(target_.parent_path());
      return {};
    }
    if (attempt == kRenameAttempts) break;
    std::this_thread::sleep_for(kRenamePause);
  }
  auto written = write_in_place(target_, bytes_, mode_);
  discard();
  return written;
}

Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                            FileMode mode) {
  auto staged = StagedFile::stage_or_code(path, bytes, mode);
  if (staged) return staged->commit();
  // A folder closed to new files may still hold a writable target: the old way works there.
  if (staged.error() == EACCES || staged.error() == EPERM) return write_in_place(path, bytes, mode);
  return fail(os_error_text(staged.error()));
}

Result<bool> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                            FileMode mode) {
  OwnedHandle fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_bits(mode)));
  if (!fd.valid()) {
    if (errno == EEXIST) return false;
    return fail(last_os_error_text());
  }
  if (int err = fill_new_file(std::move(fd), path, bytes); err != 0)
    return fail(os_error_text(err));
  return true;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  OwnedHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(last_os_error_text());
  if (!write_all(fd.native(), bytes)) return fail(last_os_error_text());
  if (::close(fd.release()) != 0) return fail(last_os_error_text());
  return {};
}

}  // namespace ov
