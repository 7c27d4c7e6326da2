#include "runtime/extract.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/status.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tree.h"
#include "runtime/layout.h"
#include "storage/locations.h"
#include "storage/log.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

std::string text(const fs::path& p) {
  return path_text_lossy(p);
}

bool has_entries(const fs::path& dir) {
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return false;
  return fs::directory_iterator(dir, ec) != fs::directory_iterator();
}

bool rename_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::path parent = to.has_parent_path() ? to.parent_path() : user_data_dir();
  fs::create_directories(parent, ec);
  // Windows renames no folder over another, not even an empty one: an empty
  // target makes room first (POSIX would replace it in the rename itself).
  if (fs::is_directory(to, ec) && fs::is_empty(to, ec)) fs::remove(to, ec);
  ec.clear();
  fs::rename(from, to, ec);
  return !ec;
}

// A free name beside `taken` for a second copy of the studio data.
fs::path aside_name(const fs::path& taken) {
  fs::path candidate = taken;
  candidate += ".from-runtime";
  for (int n = 2; n < 1000; ++n) {
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) break;
    candidate = taken;
    candidate += ".from-runtime-" + std::to_string(n);
  }
  return candidate;
}

// Moves what older versions kept inside the runtime out of it before it is
// deleted. An error means something is still inside and the runtime must stay.
Status rescue_user_folders(const fs::path& rt) {
  const fs::path old_cache = rt / "hf-cache";
  const fs::path new_cache = user_data_dir() / "hf-cache";
  if (has_entries(old_cache) && !has_entries(new_cache)) {
    if (!rename_into_place(old_cache, new_cache)) {
      host_log("could not move hf-cache " + text(old_cache) + " → " + text(new_cache) +
               " (will re-download if needed)");
      return fail("old runtime kept at " + text(rt) + " (its hf-cache could not be moved out)");
    }
    host_log("migrated hf-cache to durable path: " + text(new_cache));
  }
  const fs::path old_data = rt / "data";
  const fs::path new_data = data_dir();
  if (!has_entries(old_data)) return {};
  // Studio history and outputs are the user's work: with data already in the
  // durable folder, the runtime's copy is set aside rather than deleted with it.
  const bool occupied = has_entries(new_data);
  const fs::path target = occupied ? aside_name(new_data) : new_data;
  if (!rename_into_place(old_data, target)) {
    host_log("could not move data " + text(old_data) + " → " + text(target) +
             " (history may reset)");
    return fail("old runtime kept at " + text(rt) + " (its data could not be moved out)");
  }
  host_log(occupied ? "kept data of the replaced runtime at " + text(target)
                    : "migrated data to durable path: " + text(target));
  return {};
}

constexpr const char* kCancelledText = "unpack cancelled by a stop";

// The name of a replaced runtime between its rename and its deletion.
fs::path set_aside_name(const fs::path& rt, int n) {
  fs::path name = rt.filename();
  name += ".old-" + std::to_string(n);
  return rt.parent_path() / name;
}

// "{rt}.old-{digits}": a replaced runtime, never a folder of the user's.
bool is_set_aside_name(const fs::path& rt, const fs::path& candidate) {
  fs::path prefix = rt.filename();
  prefix += ".old-";
  using View = std::basic_string_view<fs::path::value_type>;
  const fs::path filename = candidate.filename();
  View name(filename.native());
  if (!name.starts_with(View(prefix.native())) || name.size() == prefix.native().size())
    return false;
  name.remove_prefix(prefix.native().size());
  return std::all_of(name.begin(), name.end(), [](auto c) { return c >= '0' && c <= '9'; });
}

fs::path free_set_aside_name(const fs::path& rt) {
  for (int n = 1;; ++n) {
    std::error_code ec;
    const fs::path candidate = set_aside_name(rt, n);
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
  }
}

// Renames `dir` aside, then deletes it there: a tree that resists deletion (a
// file another program holds open) is never left half deleted where a runtime
// is expected, only under a name the next start removes. Both steps wait a
// while for a holder to let go; a stop ends the wait. The error is why the
// rename failed; `dir` is then as it was.
Status discard_folder(const fs::path& rt, const fs::path& dir, const Cancellation& cancel) {
  const fs::path aside = free_set_aside_name(rt);
  const auto moved = retry_while_in_use([&] { return rename_folder(dir, aside); }, cancel);
  if (!moved) {
    host_log("could not move " + text(dir) + " aside to " + text(aside) + ": " +
             moved.error().text);
    return fail(moved.error().text);
  }
  const auto removed = retry_while_in_use([&] { return remove_tree(aside); }, cancel);
  if (!removed) {
    host_log("replaced runtime left at " + text(aside) + " (" + removed.error().text +
             ") — removed at the next start");
  }
  return {};
}

struct UnpackTool {
  std::string_view label;
  std::string_view program;
  std::string_view mode;
  std::string_view dest_flag;
};

constexpr std::array<UnpackTool, 3> kTools{{
    {"unzip", "unzip", "", "-d"},
    {"tar -xf", "tar", "-xf", "-C"},
    {"tar -xaf", "tar", "-xaf", "-C"},
}};

// unzip's documented exit code for a disk that filled up during extraction.
constexpr int kUnzipDiskFull = 50;
// A failing tool may print a line per file; the log keeps the end of it.
constexpr std::size_t kLoggedOutputLines = 20;

struct ToolFailure {
  std::string text;
  bool names_cause = false;  // says why the files could not be written
};

// The tools' own words for the causes a user can act on, as their C locale prints them.
std::optional<std::string_view> cause_in_output(std::string_view output) {
  struct Known {
    std::string_view printed, cause;
  };
  static constexpr std::array<Known, 4> kKnown{{
      {"No space left on device", "no space left on the disk"},
      {"Disk quota exceeded", "no space left on the disk"},
      {"Permission denied", "permission denied"},
      {"Read-only file system", "read-only file system"},
  }};
  for (const auto& k : kKnown) {
    if (output.find(k.printed) != std::string_view::npos) return k.cause;
  }
  return std::nullopt;
}

void log_tool_output(std::string_view label, const CapturedRun& run) {
  std::vector<std::string_view> lines;
  for (std::string_view all : {std::string_view(run.out), std::string_view(run.err)}) {
    while (!all.empty()) {
      const auto end = all.find('\n');
      std::string_view line = all.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) lines.push_back(line);
      all.remove_prefix(end == std::string_view::npos ? all.size() : end + 1);
    }
  }
  const std::size_t skip =
      lines.size() > kLoggedOutputLines ? lines.size() - kLoggedOutputLines : 0;
  for (std::size_t i = skip; i < lines.size(); ++i) {
    host_log(std::string(label) + ": " + std::string(lines[i]));
  }
}

ToolFailure failure_of(std::string_view label, const CapturedRun& run) {
  ToolFailure f;
  f.text = std::string(label) + " failed (code Some(" + std::to_string(run.exit_code) + "))";
  std::optional<std::string_view> cause = cause_in_output(run.err + run.out);
  if (!cause && label == "unzip" && run.exit_code == kUnzipDiskFull) {
    cause = "no space left on the disk";
  }
  if (cause) {
    f.text += ": " + std::string(*cause);
    f.names_cause = true;
  }
  return f;
}

std::string minutes_text(std::chrono::milliseconds limit) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
  if (minutes >= 1) return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  return std::to_string(limit.count()) + " ms";
}

// Runs the tools in order until one succeeds; the label of that one, or the
// last error. A failure that says why nothing could be written outlives the
// later tools' complaints: on a full disk GNU tar only adds that a zip file is
// no tar archive, which would hide the cause the user can act on.
Result<std::string_view> run_unpack_tools(const fs::path& zip, const fs::path& dest,
                                          std::chrono::milliseconds limit,
                                          const Cancellation& cancel) {
  ToolFailure last;
  for (const auto& tool : kTools) {
    if (cancel.cancelled()) return fail(kCancelledText);
    LaunchOptions options;
    options.program = std::string(tool.program);
    // A tool left running by a host that died would go on writing into the
    // folder the next start unpacks again.
    options.contained = true;
    // Messages in the C locale, so the cause can be read from them.
    options.env = {{"LC_ALL", "C"}};
    if (tool.mode.empty()) {
      options.args = {"-q", "-o", zip.string(), std::string(tool.dest_flag), dest.string()};
    } else {
      options.args = {std::string(tool.mode), zip.string(), std::string(tool.dest_flag),
                      dest.string()};
    }
    // Output is read into the log; input is the null device (the default), so
    // a tool that asks a question, as unzip does on a full disk, reads no answer
    // and gives up instead of waiting on the terminal the host was started from.
    auto run = run_captured(options, limit, &cancel);
    ToolFailure failure;
    if (!run) {
      failure.text = std::string(tool.label) + " not runnable: " + run.error();
    } else {
      log_tool_output(tool.label, *run);
      if (run->cancelled || cancel.cancelled()) {
        host_log("extract via " + std::string(tool.label) + " cancelled by a stop");
        return fail(kCancelledText);
      }
      if (run->timed_out) {
        // A tool stuck this long is not slow but hung; the next would likely hang too.
        return fail(std::string(tool.label) + " did not finish within " + minutes_text(limit));
      }
      if (run->exit_code == 0) return tool.label;
      failure = failure_of(tool.label, *run);
    }
    if (failure.names_cause || !last.names_cause) last = std::move(failure);
  }
  return fail(last.text);
}

std::uintmax_t whole_mib(const fs::path& zip) {
  std::error_code ec;
  const auto size = fs::file_size(zip, ec);
  return ec ? 0 : size / 1'048'576;
}

}  // namespace

fs::path freshness_marker(const fs::path& rt) {
  return has_file(rt, "VERSION.txt") ? rt / "VERSION.txt" : rt / "run_server.py";
}

void remove_replaced_runtimes(const fs::path& rt) {
  std::error_code ec;
  const fs::path parent = rt.parent_path().empty() ? fs::path(".") : rt.parent_path();
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_set_aside_name(rt, it->path())) continue;
    if (const auto removed = remove_tree(it->path()); removed) {
      host_log("removed replaced runtime " + text(it->path()));
    } else {
      host_log("replaced runtime still left at " + text(it->path()) + " (" + removed.error().text +
               ")");
    }
  }
}

fs::path staging_dir(const fs::path& rt) {
  fs::path name = rt.filename();
  name += ".unpacking";
  return rt.parent_path() / name;
}

Status unpack_runtime(App& app, const fs::path& zip, const fs::path& rt, const Cancellation& cancel,
                      std::chrono::milliseconds limit) {
  // A stop that came first leaves the runtime that is there as it is.
  if (cancel.cancelled()) return fail(kCancelledText);
  if (is_runtime_root(rt)) {
    host_log("bundled runtime.zip is newer than " + text(rt) + " — re-extracting");
  }
  set_status(app,
             "Unpacking local engine (~" + std::to_string(whole_mib(zip)) +
                 " MB) — usually 1–5 minutes on first launch…",
             cancel);
  std::error_code ec;
  const auto existing = fs::symlink_status(rt, ec).type();
  if (existing != fs::file_type::not_found && existing != fs::file_type::none) {
    if (auto rescued = rescue_user_folders(rt); !rescued) return rescued;
    if (auto discarded = discard_folder(rt, rt, cancel); !discarded) {
      if (cancel.cancelled()) return fail(kCancelledText);
      return fail("old runtime kept at " + text(rt) +
                  " (it could not be moved aside: " + discarded.error() + ")");
    }
    if (cancel.cancelled()) return fail(kCancelledText);
  }
  // The archive is unpacked beside the runtime folder and moved into place only
  // once complete: an unpack cut short (a full disk, a stop, a crash) never
  // leaves a folder that the next start could take for a runtime.
  const fs::path staging = staging_dir(rt);
  // What an earlier unpack left when its host died.
  if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found) {
    if (auto discarded = discard_folder(rt, staging, cancel); !discarded)
      return fail("create " + text(rt) + ": " + discarded.error());
  }
  if (auto made = create_private_folders(staging); !made) {
    return fail("create " + text(rt) + ": " + made.error());
  }
  host_log("extracting " + text(zip) + " → " + text(rt));
  const auto unpacked = [&]() -> Status {
    if (!path_is_unicode(zip)) return fail("invalid zip path");
    if (!path_is_unicode(rt)) return fail("invalid dest path");
    auto tool = run_unpack_tools(zip, staging, limit, cancel);
    if (!tool) {
      if (cancel.cancelled()) return fail(tool.error());
      return fail("could not extract " + text(zip) + " (" + tool.error() + ")");
    }
    host_log("extract via " + std::string(*tool) + " ok");
    if (!is_runtime_root(staging)) {
      return fail("extracted runtime incomplete at " + text(rt) + " (" +
                  runtime_layout_summary(staging) + ")");
    }
    // The tools restore each entry's stored time, so the marker is normally older
    // than the archive file; without this the next start would unpack again.
    std::error_code time_ec;
    const auto archive_time = fs::last_write_time(zip, time_ec);
    if (!time_ec) fs::last_write_time(freshness_marker(staging), archive_time, time_ec);
    std::error_code move_ec;
    fs::rename(staging, rt, move_ec);
    if (move_ec) return fail("create " + text(rt) + ": " + error_code_text(move_ec));
    return {};
  }();
  if (!unpacked) {
    // The half-written copy goes at once: on a full disk it holds the room the
    // next attempt (or anything else) needs.
    (void)remove_tree(staging);
    return unpacked;
  }
  set_status(app, "Local engine unpacked.", cancel);
  return {};
}

}  // namespace ov
