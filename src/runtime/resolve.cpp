/*
 * Decides where the engine starts from by trying sources in a fixed order: the override folder,
 * the archive with its unpacked copy, the fallback folders, and last a source tree. The inputs are
 * gathered once into a RuntimeSearch, and the steps after that look only at the file system. A
 * failed archive step does not end the search unless it was cancelled. Its text is logged and held
 * back while the later steps run, and reaches the caller only when they find nothing and an
 * archive was present.
 */
#include "runtime/resolve.h"

#include <chrono>
#include <string>
#include <system_error>

#include "platform/env.h"
#include "platform/system.h"
#include "runtime/extract.h"
#include "runtime/layout.h"
#include "storage/locations.h"
#include "storage/log.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

constexpr std::string_view kArchiveName = "runtime.zip";

std::string text(const fs::path& p) {
  return path_text_lossy(p);
}

const char* word(bool b) {
  return b ? "true" : "false";
}

// The first mention of a path keeps its place and later ones are dropped, so the order of the
// calls is the order of preference.
void add_candidate(std::vector<fs::path>& list, fs::path candidate) {
  for (const auto& p : list) {
    if (same_path(p, candidate)) return;
  }
  list.push_back(std::move(candidate));
}

// Both follow links: an archive installed as a link to the real one is used,
// and a dangling link is absent.
bool exists_as_file(const fs::path& p) {
  std::error_code ec;
  return fs::status(p, ec).type() == fs::file_type::regular;
}

// Feeds a log line only, so a plain file counts too; whether a folder is usable is decided by
// is_runtime_root.
bool anything_at(const fs::path& p) {
  std::error_code ec;
  const auto type = fs::status(p, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

// "a/b/" names the folder b too; its parent is a.
fs::path parent_of(fs::path dir) {
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  return dir.parent_path();
}

RuntimeLocation runtime_root(const fs::path& p) {
  return {RuntimeLocation::Kind::runtime_root, p};
}

// Reuse unless the marker is provably older than the archive.
bool unpacked_is_current(const fs::path& rt, const fs::path& zip) {
  std::error_code ec;
  const auto archive_time = fs::last_write_time(zip, ec);
  // Without an archive time there is nothing to compare with, so the existing copy is kept. An
  // unreadable marker, below, has the opposite result and leads to a new unpack.
  if (ec) return true;
  const auto marker_time = fs::last_write_time(freshness_marker(rt), ec);
  if (ec) return false;
  // Equal ticks count as current. Times that differ by less than a tick can be equal here:
  // 1,234,567,800 ns and 1,234,567,890 ns both give 12,345,678.
  return file_time_ticks(marker_time) >= file_time_ticks(archive_time);
}

std::optional<fs::path> find_archive(const RuntimeSearch& search) {
  for (const auto& candidate : archive_candidates(search)) {
    const bool exists = exists_as_file(candidate);
    host_log("probe runtime.zip: " + text(candidate) + " exists=" + word(exists));
    if (exists) return candidate;
  }
  return std::nullopt;
}

// `archive_found` separates an archive that would not unpack from one that is nowhere: only in the
// first case does resolve_runtime pass `text` on to its caller.
struct ArchiveStepError {
  std::string text;
  bool archive_found = false;
};

// The archive step: a runtime, or the error that sends the search on.
std::expected<RuntimeLocation, ArchiveStepError> from_archive(App& app, const RuntimeSearch& search,
                                                              const Cancellation& cancel) {
  const fs::path& rt = search.runtime_dir;
  // Done before the choice below, so leftovers get their try even when the current copy is reused
  // and nothing is unpacked.
  remove_replaced_runtimes(rt);
  const auto zip = find_archive(search);
  if (!zip) {
    // With no archive to compare against, age does not matter: a complete unpacked copy is used as
    // it is.
    if (is_runtime_root(rt)) {
      host_log("using extracted runtime (no bundled zip): " + text(rt) + " (" +
               runtime_layout_summary(rt) + ")");
      return runtime_root(rt);
    }
    return std::unexpected(
        ArchiveStepError{"runtime.zip missing from install. Reinstall Orvik Vask. Log: " +
                         text(backend_log_path())});
  }
  if (is_runtime_root(rt) && unpacked_is_current(rt, *zip)) {
    host_log("using extracted runtime: " + text(rt) + " (" + runtime_layout_summary(rt) + ")");
    return runtime_root(rt);
  }
  if (auto unpacked = unpack_runtime(app, *zip, rt, cancel, search.unpack_limit); !unpacked) {
    return std::unexpected(ArchiveStepError{unpacked.error(), true});
  }
  // Not inspected again: success of unpack_runtime already promises that `rt` is a runtime root.
  return runtime_root(rt);
}

std::optional<RuntimeLocation> from_fallbacks(const RuntimeSearch& search) {
  if (search.resource_dir) host_log("resource_dir: " + text(*search.resource_dir));
  for (const auto& candidate : fallback_candidates(search)) {
    // The unpacked copy already failed the archive step; it is not used as is.
    if (same_path(candidate, search.runtime_dir)) continue;
    host_log("probe runtime: " + text(candidate) + " exists=" + word(anything_at(candidate)) +
             " (" + runtime_layout_summary(candidate) + ")");
    if (is_runtime_root(candidate)) return runtime_root(candidate);
  }
  return std::nullopt;
}

std::optional<RuntimeLocation> from_dev_tree(const RuntimeSearch& search) {
  // The override is tested as given, without climbing to its parents as is done for the two
  // folders below.
  if (search.home_override && is_dev_tree(*search.home_override)) {
    return RuntimeLocation{RuntimeLocation::Kind::dev_tree, *search.home_override};
  }
  for (const auto& start : {search.work_dir, search.exe_dir}) {
    if (!start) continue;
    // Started in /home/u/studio/build, this tests build, then studio, and so on upwards, so the
    // nearest source tree wins.
    for (fs::path dir = *start;; dir = parent_of(dir)) {
      if (is_dev_tree(dir)) return RuntimeLocation{RuntimeLocation::Kind::dev_tree, dir};
      // A root folder is its own parent, so without the first test the climb would not end. A
      // relative start such as "a/b" stops at "a", whose parent is empty.
      if (!dir.has_relative_path() || parent_of(dir).empty()) break;
    }
  }
  return std::nullopt;
}

}  // namespace

// Compares text only and never asks the file system: "a/./b" differs from "a/b", a link differs
// from its target, and letter case matters.
bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    // Both must run out together; otherwise "a" would equal "a/b".
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

std::int64_t file_time_ticks(fs::file_time_type time) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // Rounds down rather than toward zero, since times before the clock's epoch are negative: -150
  // ns becomes -2 ticks, where a plain cast would give -1. Order is therefore kept across the
  // epoch.
  return std::chrono::floor<Ticks>(time.time_since_epoch()).count();
}

// When the resource and program folders are the same and the shell resolved nothing, the list has
// two entries, not four.
std::vector<fs::path> archive_candidates(const RuntimeSearch& s) {
  std::vector<fs::path> list;
  if (s.resource_dir) {
    add_candidate(list, *s.resource_dir / kArchiveName);
    add_candidate(list, *s.resource_dir / "resources" / kArchiveName);
  }
  if (s.resolved_archive) add_candidate(list, *s.resolved_archive);
  if (s.exe_dir) {
    add_candidate(list, *s.exe_dir / kArchiveName);
    add_candidate(list, *s.exe_dir / "resources" / kArchiveName);
  }
  return list;
}

std::vector<fs::path> fallback_candidates(const RuntimeSearch& s) {
  std::vector<fs::path> list;
  if (s.runtime_override) add_candidate(list, *s.runtime_override);
  add_candidate(list, s.runtime_dir);
  if (s.resource_dir) {
    add_candidate(list, *s.resource_dir / "runtime");
    add_candidate(list, *s.resource_dir / "resources" / "runtime");
  }
  if (s.exe_dir) {
    add_candidate(list, *s.exe_dir / "resources" / "runtime");
    add_candidate(list, *s.exe_dir / "runtime");
    // A program in /opt/studio/bin adds /opt/studio/resources/runtime here.
    const fs::path parent = parent_of(*s.exe_dir);
    if (!parent.empty() && !same_path(parent, *s.exe_dir)) {
      add_candidate(list, parent / "resources" / "runtime");
    }
  }
  if (s.work_dir) {
    add_candidate(list, *s.work_dir / "resources" / "runtime");
    add_candidate(list, *s.work_dir / "runtime");
    add_candidate(list, *s.work_dir / "desktop" / "src-shell" / "resources" / "runtime");
  }
  return list;
}

// Whatever is unset stays empty and adds no candidates; `unpack_limit` keeps its default.
RuntimeSearch current_runtime_search(App& app) {
  RuntimeSearch s;
  if (auto v = env_var("ORVIK_VASK_RUNTIME")) s.runtime_override = path_from_utf8(*v);
  if (auto v = env_var("ORVIK_VASK_HOME")) s.home_override = path_from_utf8(*v);
  s.resource_dir = app.shell().resource_dir();
  s.resolved_archive = app.shell().resolve_resource(kArchiveName);
  if (auto exe = current_exe()) s.exe_dir = exe->parent_path();
  s.work_dir = current_dir();
  s.runtime_dir = runtime_dir();
  return s;
}

RuntimeFound resolve_runtime(App& app, const Cancellation& cancel) {
  return resolve_runtime(app, current_runtime_search(app), cancel);
}

RuntimeFound resolve_runtime(App& app, const RuntimeSearch& search, const Cancellation& cancel) {
  if (const auto& dir = search.runtime_override) {
    host_log("probe ORVIK_VASK_RUNTIME: " + text(*dir) + " (" + runtime_layout_summary(*dir) + ")");
    // An override that is not a runtime root is only logged, and the search goes on with the
    // archive.
    if (is_runtime_root(*dir)) return runtime_root(*dir);
  }
  auto found = from_archive(app, search, cancel);
  if (found) return *found;
  // A stopped start looks no further: another runtime found now would be launched.
  if (cancel.cancelled()) return std::unexpected(NoRuntime{});
  host_log("runtime.zip extract skipped: " + found.error().text);
  if (auto fallback = from_fallbacks(search)) return *fallback;
  if (auto tree = from_dev_tree(search)) return *tree;
  if (found.error().archive_found) return std::unexpected(NoRuntime{found.error().text});
  return std::unexpected(NoRuntime{});
}

}  // namespace ov
