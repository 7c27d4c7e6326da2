// A file kept open for appending across many writes, for a writer too busy to
// open the file for each one (the log while the studio server's output pours in).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/handle.h"
#include "platform/result.h"

namespace ov {

class AppendingFile {
 public:
  // Opens `path` for appending with sharing for reading, writing and deleting;
  // creates it owner-only (0600) and its missing folders as the files layer
  // makes them (0700) when it is absent.
  static Result<AppendingFile> open(const std::filesystem::path& path);

  // Whether `path` still names the open file: false once it was removed,
  // renamed away or replaced, so the writer reopens instead of writing into a
  // file nobody can see.
  bool is_at(const std::filesystem::path& path) const;

  // One write at the end of the file; appends from other handles, threads or
  // processes never interleave with it.
  Status append(std::string_view bytes);

 private:
  explicit AppendingFile(OwnedHandle handle) : handle_(std::move(handle)) {}
  OwnedHandle handle_;
  std::uint64_t volume_ = 0, id_ = 0;  // the file's identity when opened
};

}  // namespace ov
