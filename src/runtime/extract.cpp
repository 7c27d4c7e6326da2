#include "runtime/extract.h"

#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "host/status.h"
#include "platform/process.h"
#include "platform/system.h"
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

constexpr const char* kCancelledText = "unpack cancelled by a stop";

// Runs the tools in order until one succeeds; the label of that one, or the last error.
Result<std::string_view> run_unpack_tools(const fs::path& zip, const fs::path& rt,
                                          const Cancellation& cancel) {
  std::string last_error;
  for (const auto& tool : kTools) {
    if (cancel.cancelled()) return fail(kCancelledText);
    LaunchOptions options;
    options.program = std::string(tool.program);
    // A tool left running by a host that died would go on writing into the
    // folder the next start unpacks again.
    options.contained = true;
    if (tool.mode.empty()) {
      options.args = {"-q", "-o", zip.string(), std::string(tool.dest_flag), rt.string()};
    } else {
      options.args = {std::string(tool.mode), zip.string(), std::string(tool.dest_flag),
                      rt.string()};
    }
    auto child = start_process(options);
    if (!child) {
      last_error = std::string(tool.label) + " not runnable: " + child.error();
      continue;
    }
    auto code = child->wait(cancel);
    if (cancel.cancelled()) {
      host_log("extract via " + std::string(tool.label) + " cancelled by a stop");
      return fail(kCancelledText);
    }
    if (!code) {
      last_error = std::string(tool.label) + " failed (" + code.error() + ")";
    } else if (*code != 0) {
      last_error = std::string(tool.label) + " failed (code Some(" + std::to_string(*code) + "))";
    } else {
      return tool.label;
    }
  }
  return fail(last_error);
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

Status unpack_runtime(App& app, const fs::path& zip, const fs::path& rt,
                      const Cancellation& cancel) {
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
    fs::remove_all(rt, ec);  // whatever resists deletion stays; unzip overwrites it
  }
  ec.clear();
  fs::create_directories(rt, ec);
  if (ec) return fail("create " + text(rt) + ": " + error_code_text(ec));
  host_log("extracting " + text(zip) + " → " + text(rt));
  if (!path_is_unicode(zip)) return fail("invalid zip path");
  if (!path_is_unicode(rt)) return fail("invalid dest path");

  auto tool = run_unpack_tools(zip, rt, cancel);
  if (!tool) return fail("could not extract " + text(zip) + " (" + tool.error() + ")");
  host_log("extract via " + std::string(*tool) + " ok");
  if (!is_runtime_root(rt)) {
    return fail("extracted runtime incomplete at " + text(rt) + " (" + runtime_layout_summary(rt) +
                ")");
  }
  // The tools restore each entry's stored time, so the marker is normally older
  // than the archive file; without this the next start would unpack again.
  const auto archive_time = fs::last_write_time(zip, ec);
  if (!ec) fs::last_write_time(freshness_marker(rt), archive_time, ec);
  set_status(app, "Local engine unpacked.", cancel);
  return {};
}

}  // namespace ov
