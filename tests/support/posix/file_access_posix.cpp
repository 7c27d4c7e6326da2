/*
 * Judges access by comparing a file's permission bits with one exact mode.
 */
#include <sys/stat.h>

#include "support/file_access.h"

namespace ov::testing {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // A failed stat gives 01000, a bit outside the 0777 mask, so a missing file matches neither
  // mode.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

}  // namespace

bool owner_only(const std::filesystem::path& p) {
  return mode_of(p) == 0600u;
}

bool shared_access(const std::filesystem::path& p) {
  // The umask can only be read by setting it, so it is put back at once; 022 leaves 0644 as
  // expected.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode_of(p) == (0644u & ~static_cast<unsigned>(mask));
}

}  // namespace ov::testing
