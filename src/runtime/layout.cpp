#include "runtime/layout.h"

#include <array>
#include <system_error>

#include "platform/files.h"
#include "platform/system.h"
#include "runtime/engine_icon.h"
#include "runtime/ico.h"
#include "storage/log.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

constexpr std::string_view kLinkNotBranded = "a symbolic link; the file it names is left as it is";

// Names are written with '/' and joined as one relative path.
bool file_at(const fs::path& dir, std::string_view relative) {
  return has_file(dir, fs::path(relative));
}

bool folder_at(const fs::path& dir, std::string_view relative) {
  return has_folder(dir, fs::path(relative));
}

// Links are followed: a virtual environment's interpreter is a link to the
// system's. A dangling link reads as absent.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::regular;
}

// The branded copy is the host's own file, whose icon it rewrites in place: a
// link planted at that name is never taken for it, so nothing is written through it.
bool is_own_copy(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

std::string text(const fs::path& path) {
  return path_text_lossy(path);
}

// A planted link at the branded name must not turn the copy into a write
// through the link; only the link itself is replaced.
Status copy_branded(const fs::path& plain, const fs::path& branded) {
  std::error_code ec;
  if (fs::symlink_status(branded, ec).type() == fs::file_type::symlink) fs::remove(branded, ec);
  ec.clear();
  if (!fs::copy_file(plain, branded, fs::copy_options::none, ec) || ec) {
    return fail(error_code_text(ec ? ec : std::make_error_code(std::errc::file_exists)));
  }
  return {};
}

}  // namespace

bool has_file(const fs::path& dir, const fs::path& relative) {
  return is_file(dir / relative);
}

// Unlike a file, a folder reached through a link does not count.
bool has_folder(const fs::path& dir, const fs::path& relative) {
  std::error_code ec;
  return fs::symlink_status(dir / relative, ec).type() == fs::file_type::directory;
}

bool is_runtime_root(const fs::path& dir) {
  const bool interpreter = file_at(dir, "python/pyvenv.cfg") || file_at(dir, "python/python.exe") ||
                           file_at(dir, "python/bin/python3") || file_at(dir, "python/bin/python");
  if (!interpreter || !file_at(dir, "run_server.py")) return false;
  return file_at(dir, "launch.cmd") || file_at(dir, "launch.sh") || folder_at(dir, "app/backend");
}

bool is_dev_tree(const fs::path& dir) {
  return file_at(dir, "scripts/run_native.sh") || file_at(dir, "packaging/windows/run.ps1") ||
         file_at(dir, "backend/app/main.py");
}

std::string runtime_layout_summary(const fs::path& dir) {
  struct Item {
    std::string_view name;
    bool folder;
  };
  static constexpr std::array<Item, 8> kItems{{
      {"python/python.exe", false},
      {"python/bin/python3", false},
      {"python/Scripts/python.exe", false},
      {"launch.cmd", false},
      {"launch.sh", false},
      {"run_server.py", false},
      {"app/backend", true},
      {"VERSION.txt", false},
  }};
  std::string out;
  for (const auto& item : kItems) {
    if (!out.empty()) out += ", ";
    const bool present = item.folder ? folder_at(dir, item.name) : file_at(dir, item.name);
    out += std::string(item.name) + "=" + (present ? "ok" : "MISSING");
  }
  return out;
}

Result<fs::path> pick_engine_interpreter(const fs::path& root) {
  const fs::path py = root / "python";
  const fs::path branded = py / kBrandedExeName;
  const fs::path plain = py / "python.exe";
  fs::path choice;
  if (is_file(plain)) {
    if (is_own_copy(branded)) {
      choice = branded;
      apply_engine_icon(root, {branded, plain});
    } else if (auto copied = copy_branded(plain, branded); copied) {
      host_log("created branded engine exe " + text(branded));
      choice = branded;
      apply_engine_icon(root, {branded, plain});
    } else {
      host_log("could not create " + text(branded) + ": " + copied.error() +
               " — launching python.exe");
      choice = plain;
      apply_engine_icon(root, {plain});
    }
  } else if (is_own_copy(branded)) {
    choice = branded;
    apply_engine_icon(root, {branded});
  } else if (is_file(py / "Scripts" / "python.exe")) {
    choice = py / "Scripts" / "python.exe";
    apply_engine_icon(root, {choice});
  } else if (is_file(py / "bin" / "orvik-vask-server")) {
    choice = py / "bin" / "orvik-vask-server";
  } else if (is_file(py / "bin" / "python3")) {
    choice = py / "bin" / "python3";
  } else {
    choice = py / "bin" / "python";
  }
  if (!is_file(choice)) {
    return fail("Bundled runtime incomplete at " + text(root) + " (" +
                runtime_layout_summary(root) + ")");
  }
  return choice;
}

void apply_engine_icon(const fs::path& root, const std::vector<fs::path>& exes) {
  fs::path icon;
  if (is_file(root / kEngineIconName)) {
    icon = root / kEngineIconName;
  } else if (is_file(root / "python" / kEngineIconName)) {
    icon = root / "python" / kEngineIconName;
  } else {
    std::error_code ec;
    fs::create_directories(root, ec);
    const auto carried = carried_engine_icon();
    icon = root / kEngineIconName;
    const auto written = write_file(
        icon, std::string_view(reinterpret_cast<const char*>(carried.data()), carried.size()));
    if (!written) {
      host_log("could not write embedded engine icon: " + written.error());
      host_log("engine icon skipped — could not materialize orvik.ico");
      return;
    }
    host_log("wrote embedded engine icon " + text(icon));
  }
  for (const auto& exe : exes) {
    if (!is_file(exe)) continue;
    // A venv made with links points at the system's interpreter, which must
    // not be rebranded.
    const Status done =
        is_link(exe) ? Status(fail(std::string(kLinkNotBranded))) : write_exe_icon(exe, icon);
    if (done) {
      host_log("engine icon applied from " + text(icon) + " → " + text(exe));
    } else {
      host_log("engine icon brand skipped for " + text(exe) + " (" + done.error() +
               "). Task Manager may still show Python.");
    }
  }
}

}  // namespace ov
