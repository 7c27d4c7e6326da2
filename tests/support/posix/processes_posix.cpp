/*
 * Finds processes by reading one file per pid under /proc and testing its text. Both searches go
 * through the same scan and differ only in the file they read and how they match it.
 */
#include "support/posix/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/handle.h"

namespace ov::testing {
namespace {

// The whole file, or nothing when it cannot be opened or read to its end.
std::string read_all(const std::string& path) {
  const OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.native(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      // Text read so far is dropped on an error, so a half-read file cannot match; an interrupted
      // read is simply tried again.
      return {};
    }
  }
}

// Pids of live processes whose NUL-separated `file` in /proc matches.
template <class Match>
std::vector<int> scan(const char* file, Match match) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // Only names made wholly of digits are processes; "self" or "meminfo" are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_all("/proc/" + name + "/" + file);
    // Empty text covers both unreadable files and zombies, and is skipped before the match is
    // asked.
    if (!text.empty() && match(text)) found.push_back(std::stoi(name));
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::string own_mark(std::string_view base) {
  return std::string(base) + "." + std::to_string(::getpid());
}

std::vector<int> processes_with_argument(std::string_view mark) {
  // Arguments are separated by NUL, not spaces, so a mark has to lie within one argument: "sleep
  // 599" would not be found.
  return scan("cmdline", [&](const std::string& cmd) { return cmd.find(mark) != cmd.npos; });
}

std::vector<int> processes_with_environment(std::string_view entry) {
  return scan("environ", [&](const std::string& env) {
    // Compares only at the start of each NUL-ended entry, so "PATH=" does not match inside
    // "MYPATH=/bin", while "A=1" does match "A=12".
    for (size_t at = 0, end; (end = env.find('\0', at)) != env.npos; at = end + 1) {
      if (env.compare(at, entry.size(), entry) == 0) return true;
    }
    return false;
  });
}

}  // namespace ov::testing
