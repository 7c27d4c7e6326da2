/*
 * Names the temporary files that writers stage beside a target, and finds those whose writer has
 * ended. The process id in the name links the two: staged_file_name writes it, staged_writer
 * parses it back, and stale_staged_files asks whether that process still runs. Both sides must
 * keep the same form, or leftovers go unrecognised. private_folder_of stands apart and judges
 * facts already gathered.
 */
#include <cstdint>
#include <optional>

#include "platform/files.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

// The writer's id in `name` when it is `prefix`, digits, '-', digits; else none.
template <class Char>
std::optional<int> staged_writer(std::basic_string_view<Char> name,
                                 std::basic_string_view<Char> prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::int64_t pid = 0;
  std::size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    pid = pid * 10 + (name[i] - '0');
    // Tested after each digit, so the 64-bit sum cannot overflow and the final cast fits:
    // 2147483647 passes, 2147483648 does not.
    if (pid > 0x7fffffff) return std::nullopt;
  }
  // Wants a digit before the dash and something after it: "12-3" stops at i = 2 and goes on, while
  // "-3" and "12-" are refused.
  if (i == 0 || i + 1 >= name.size() || name[i] != '-') return std::nullopt;
  for (++i; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  }
  return static_cast<int>(pid);
}

}  // namespace

bool private_folder_of(const FolderFacts& facts, unsigned uid) {
  // Write bits of group and others: 0755 passes, 0775 leaves 0020 and fails.
  constexpr unsigned kOthersMayWrite = 0022;
  return facts.kind == FolderFacts::Kind::folder && facts.owner == uid &&
         (facts.mode & kOthersMayWrite) == 0;
}

fs::path staged_file_name(const fs::path& target, int pid, unsigned n) {
  fs::path name = target.filename();
  name += ".tmp-" + std::to_string(pid) + "-" + std::to_string(n);
  return target.parent_path() / name;
}

std::vector<fs::path> stale_staged_files(const fs::path& target, std::chrono::seconds quiet) {
  fs::path prefix = target.filename();
  prefix += ".tmp-";
  // A bare file name has an empty parent, which cannot be opened as a folder.
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::vector<fs::path> stale;
  std::error_code ec;
  // An error ends the scan, and what was found so far is still returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    using View = std::basic_string_view<fs::path::value_type>;
    const auto pid = staged_writer<fs::path::value_type>(View(it->path().filename().native()),
                                                         View(prefix.native()));
    std::error_code file_ec;
    if (!pid || !it->is_regular_file(file_ec) || process_running(*pid)) continue;
    // Read after the process check: a writer found gone writes no more.
    const auto written = fs::last_write_time(it->path(), file_ec);
    if (!file_ec && fs::file_time_type::clock::now() - written >= quiet)
      stale.push_back(it->path());
  }
  return stale;
}

}  // namespace ov
