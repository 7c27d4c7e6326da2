// File operations with the host's error texts ("{message} (os error {code})").
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ov {

// Who may read a file the host creates: whoever the umask lets (0644), or only
// its owner (0600), for files that hold a secret. The user's own data is
// private_data: 0600 on POSIX; on Windows the per-user folder's inherited access,
// which is the user's alone already.
enum class FileMode { shared, owner_only, private_data };

// Creates `dir` and any missing parents, each new folder open to its owner only
// (0700; on Windows the per-user folders are private already and nothing more is
// done). Folders that exist keep their modes. Success when `dir` is a folder.
Status create_private_folders(const std::filesystem::path& dir);

// What the system says of a folder path, the link itself when it is one.
struct FolderFacts {
  enum class Kind { missing, folder, link, other };
  Kind kind = Kind::missing;
  unsigned owner = 0;  // user id (POSIX)
  unsigned mode = 0;   // permission bits (POSIX)
};
Result<FolderFacts> folder_facts(const std::filesystem::path& path);

// The user id of this process (the effective one): none on Windows, where
// folders are not judged by their owner and mode.
std::optional<unsigned> current_user_id();

// A real folder (not a link) owned by `uid` that nobody else may write into:
// what a folder must be before the host keeps a lock, a socket or its data in a
// place that others could have made.
bool private_folder_of(const FolderFacts& facts, unsigned uid);

// What to do when a file's folder does not exist.
enum class MissingFolders { fail, create };

// Appends `bytes` in one write to the end of the file, creating it owner-only if
// needed. Concurrent appends from other threads or processes never interleave
// with it. With MissingFolders::create, absent parent folders are created (as
// create_private_folders does) when the open finds them missing (and only then:
// no extra file-system call otherwise).
Status append_file(const std::filesystem::path& path, std::string_view bytes,
                   MissingFolders folders = MissingFolders::fail);

// Creates or truncates the file and writes `bytes`. A final symbolic link is not
// followed (the write fails instead), so a link planted in a folder the host fills
// cannot redirect the write elsewhere.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Reads the whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// A new content for a file, written to a temporary file beside it and flushed
// to disk, not yet in place. Dropping it uncommitted removes the temporary file;
// a crash before commit leaves the target as it was.
class StagedFile {
 public:
  static Result<StagedFile> stage(const std::filesystem::path& target, std::string_view bytes,
                                  FileMode mode);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::filesystem::path& temp_path() const { return temp_; }

  // Renames the temporary file over the target. A refused rename is retried
  // briefly (on Windows another process may hold the target open), then the
  // target is rewritten in place as the last resort.
  Status commit();

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp, std::string bytes,
             FileMode mode)
      : target_(std::move(target)), temp_(std::move(temp)), bytes_(std::move(bytes)), mode_(mode) {}
  // The error is the system error code, so a caller can tell why staging failed.
  static std::expected<StagedFile, int> stage_or_code(const std::filesystem::path& target,
                                                      std::string_view bytes, FileMode mode);
  void discard();
  friend Status write_file_replacing(const std::filesystem::path&, std::string_view, FileMode);

  std::filesystem::path target_, temp_;
  std::string bytes_;  // kept for the in-place fallback
  FileMode mode_;
};

// The name of the temporary file that process `pid` stages for `target`, its
// `n`th: the target's name followed by ".tmp-{pid}-{n}", in the target's folder.
std::filesystem::path staged_file_name(const std::filesystem::path& target, int pid, unsigned n);

// Staged files of `target` that nobody will commit: their writer process no
// longer runs, and nothing has written to them for `quiet` (a writer on another
// machine or in another PID namespace has an id that means nothing here). A
// file a live process may still be writing is never among them.
inline constexpr std::chrono::minutes kStagedFileQuiet{1};
std::vector<std::filesystem::path> stale_staged_files(
    const std::filesystem::path& target, std::chrono::seconds quiet = kStagedFileQuiet);

// Replaces the whole content of `path` so that a failed or interrupted write
// never leaves it truncated: stage, then commit. When the folder refuses new
// files (no permission) but the target may be written, it is written in place,
// its room claimed first so that a full disk fails the write before any change.
// A file created here, and its temporary file, get `mode`.
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                            FileMode mode);

// Creates `path` holding `bytes` and flushes it to disk. False, with nothing
// written, when a file of that name exists already.
Result<bool> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                            FileMode mode);

}  // namespace ov
