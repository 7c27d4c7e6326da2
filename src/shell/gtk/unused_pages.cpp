#include "shell/gtk/unused_pages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ov::gtk {
namespace {

// A mapped file region whose pages are all still the file's own: read-only,
// and nothing in it was ever copied on write (relocated data is).
struct FileRegion {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool candidate = false;
  bool has_copies = false;
};

void drop_region(const FileRegion& r) {
  if (r.candidate && !r.has_copies)
    (void)madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED);
}

// Drops the program's own mapping of the pages of the files it maps (WebKit's
// libraries, mostly), as Windows trims the working set of a program in the
// tray: the pages stay in the page cache and come back with a minor fault
// when next touched. Only read-only regions holding no copied-on-write page
// qualify, so nothing but the file's own bytes can ever be dropped.
void trim_mapped_files() {
  FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (!smaps) return;
  char line[4096];
  FileRegion region;
  while (std::fgets(line, sizeof line, smaps)) {
    std::uintptr_t start = 0, end = 0;
    char perms[8] = "";
    char path[4096] = "";
    const int fields = std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %*s %*s %*s %4095[^\n]",
                                   &start, &end, perms, path);
    if (fields >= 3) {
      drop_region(region);
      const bool file = fields == 4 && path[0] == '/' && std::strncmp(path, "/dev/", 5) != 0;
      region = {start, end, file && perms[1] != 'w', false};
      continue;
    }
    unsigned long kib = 0;
    if (std::sscanf(line, "Anonymous: %lu kB", &kib) == 1 && kib > 0) region.has_copies = true;
  }
  drop_region(region);
  std::fclose(smaps);
}

}  // namespace

void return_unused_pages() {
  malloc_trim(0);
  trim_mapped_files();
}

}  // namespace ov::gtk
