/*
 * Answers questions about the POSIX system the host runs on: where user data and resources lie,
 * how paths become text, how much memory there is. Some answers are constants because nothing
 * needs doing here. For video controllers it supplies the command to run and the parser for its
 * output, while running it is left to the caller.
 */
#include <sys/sysinfo.h>

#include "platform/env.h"
#include "platform/system.h"
#include "platform/text.h"

namespace ov {

std::optional<std::filesystem::path> default_user_data_parent() {
  if (auto xdg = env_var("XDG_DATA_HOME")) {
    std::filesystem::path p(*xdg);
    // A relative XDG_DATA_HOME is ignored, and the search goes on with HOME.
    if (p.is_absolute()) return p;
  }
  if (auto home = env_var("HOME")) return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path resource_dir_for_exe(const std::filesystem::path& exe) {
  const auto dir = exe.parent_path();
  // With /usr/bin/app the candidate is /usr/share/orvik-vask, used only if that folder exists;
  // otherwise, as for a build folder, the executable's own folder is the answer. The error_code
  // overload turns a failed lookup into false instead of an exception.
  if (dir.filename() == "bin") {
    auto installed = dir.parent_path() / "share" / "orvik-vask";
    std::error_code ec;
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
  return dir;
}

std::optional<std::filesystem::path> default_resource_dir() {
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  return resource_dir_for_exe(*exe);
}

bool model_cache_needs_ascii_path() {
  return false;
}

std::string path_text_lossy(const std::filesystem::path& path) {
  // POSIX file names are plain bytes and need not be valid UTF-8, hence the lossy conversion.
  return utf8_lossy(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

bool path_is_unicode(const std::filesystem::path& path) {
  return is_valid_utf8(path.native());
}

void restrict_library_search() {}

Status set_app_user_model_id(std::string_view) {
  return {};
}

std::optional<std::uint64_t> total_physical_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  // totalram counts blocks of mem_unit bytes. Widening before the multiplication keeps the product
  // from overflowing where unsigned long has 32 bits.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

DevTreeScript dev_tree_script() {
  return {"scripts/run_native.sh", "bash", {}};
}

LaunchOptions video_controller_query() {
  LaunchOptions o;
  o.program = "lspci";
  o.stdin_mode = InputMode::closed;
  o.stderr_mode = OutputMode::discard;
  return o;
}

ControllerNaming video_controller_naming() {
  return ControllerNaming::pci_ids;
}

// lspci prints "00:02.0 VGA compatible controller: Intel Corporation … (rev 0c)";
// the display classes are VGA, 3D and plain display controllers.
std::vector<std::string> parse_video_controllers(std::string_view output) {
  static constexpr std::string_view kClasses[] = {
      "VGA compatible controller: ", "3D controller: ", "Display controller: "};
  std::vector<std::string> names;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // The last line may lack a newline; npos + 1 would wrap to 0 and parse the same text forever.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    // Drops the slot address, so that the line now begins with its class.
    line.remove_prefix(space + 1);
    for (auto cls : kClasses) {
      if (!line.starts_with(cls)) continue;
      std::string_view name = line.substr(cls.size());
      // Only a revision at the very end is cut: "Foo (rev 0c)" gives "Foo", while brackets
      // elsewhere in the name stay.
      if (const size_t rev = name.rfind(" (rev ");
          rev != std::string_view::npos && name.ends_with(')'))
        name = name.substr(0, rev);
      name = trim(name);
      // Equal names are kept, so two identical cards give two entries.
      if (!name.empty()) names.emplace_back(name);
    }
  }
  return names;
}

}  // namespace ov
