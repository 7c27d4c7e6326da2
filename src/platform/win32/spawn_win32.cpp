/*
 * Builds what a Windows process launch needs: the program's full path, its quoted command line and
 * its environment block. Each part can be used alone; only the tool lookup has state, a folder
 * override behind one mutex. A bare program name goes through the fixed tool table, then PATH,
 * then the system and Windows folders, and the first existing file wins. Names are compared in
 * upper case throughout, and text arrives as UTF-8 and is widened here.
 */
#include "platform/win32/spawn_win32.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <mutex>

#include "platform/env.h"
#include "platform/win32/wide_win32.h"

namespace ov::win32 {
namespace {

// Backslashes are special only before a quote, so `C:\dir\` passes unquoted, while `C:\my dir\`
// becomes `"C:\my dir\\"`. An empty argument becomes `""`, or it would vanish from the line.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // The loop ends inside its body, after a run of backslashes is counted, so that a run at the
  // very end is still written.
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // Doubled, so the closing quote stays a quote.
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Two for each backslash and one for the quote: `\"` turns into `\\\"`, which reads back as
      // one backslash and a literal quote.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

std::wstring upper(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(c));
  return out;
}

bool is_command_interpreter(const std::filesystem::path& program) {
  const std::wstring stem = upper(program.stem().native());
  const std::wstring ext = upper(program.extension().native());
  return stem == L"CMD" && (ext.empty() || ext == L".EXE");
}

// The search starts at index 1, so "=C:=C:\dir" gives "=C:" and "Path=x" gives "Path". Without a
// later '=', the whole entry is the name.
std::wstring_view name_of(std::wstring_view entry) {
  // "=C:=C:\\dir" entries keep the drive's folder: their name starts after the first '='.
  const size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
}

bool is_file(const std::filesystem::path& p) {
  const DWORD attributes = ::GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Windows' own tools, each with its folder below the system folder.
struct SystemTool {
  std::wstring_view name;
  std::wstring_view folder;
};
// Names are in upper case with their extension, because system_tool compares them with an
// upper-cased name.
constexpr std::array<SystemTool, 6> kSystemTools{{
    {L"CMD.EXE", L""},
    {L"POWERSHELL.EXE", L"WindowsPowerShell\\v1.0"},
    {L"TASKKILL.EXE", L""},
    {L"TAR.EXE", L""},
    {L"NETSTAT.EXE", L""},
    {L"FINDSTR.EXE", L""},
}};

std::mutex& tools_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::filesystem::path>& tools_override() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

// Where a bare `name` (".exe" added) is one of Windows' own tools: its path in
// the system folder (or the tests' stand-in folder), if the file is there.
std::optional<std::filesystem::path> system_tool(const std::filesystem::path& name) {
  const std::wstring wanted = upper(name.native());
  for (const auto& tool : kSystemTools) {
    if (tool.name != wanted) continue;
    std::optional<std::filesystem::path> override_folder;
    {
      // The folder is copied under the lock, so the file check below runs without holding it.
      std::lock_guard lock(tools_lock());
      override_folder = tools_override();
    }
    // An override folder is flat: the tool's own sub-folder is used only below the real system
    // folder.
    auto candidate = override_folder ? *override_folder / name
                                     : system_folder() / std::filesystem::path(tool.folder) / name;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// PATH order is kept, with the system and Windows folders last. `C:\a;;"C:\b c"` gives `C:\a` and
// `C:\b c`, then those two.
std::vector<std::filesystem::path> search_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto path = env_var("PATH")) {
    size_t start = 0;
    for (;;) {
      const size_t end = path->find(';', start);
      std::string dir = path->substr(start, end == std::string::npos ? end : end - start);
      if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
        dir = dir.substr(1, dir.size() - 2);
      // An empty entry would mean the current folder, which is never searched.
      if (!dir.empty()) folders.emplace_back(widen(dir));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  if (auto system = system_folder(); !system.empty()) folders.push_back(std::move(system));
  wchar_t buffer[MAX_PATH];
  // A buffer that is too small makes the call return the size needed, so n must be below MAX_PATH
  // for the text to count.
  if (UINT n = ::GetWindowsDirectoryW(buffer, MAX_PATH); n > 0 && n < MAX_PATH)
    folders.emplace_back(std::wstring(buffer, n));
  return folders;
}

}  // namespace

std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, program.native());
  const bool interpreter = is_command_interpreter(program);
  for (size_t i = 0; i < args.size(); ++i) {
    line += L' ';
    // Only the argument right after /C is left raw: `echo "a b"` becomes `"echo "a b""`, where
    // append_quoted would add backslashes that cmd does not understand.
    const bool after_c = i > 0 && (args[i - 1] == "/C" || args[i - 1] == "/c");
    if (interpreter && after_c) {
      line += L'"' + widen(args[i]) + L'"';
    } else {
      append_quoted(line, widen(args[i]));
    }
  }
  return line;
}

std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [key, value] : overrides) {
    const std::wstring name = upper(widen(key));
    // Every spelling of the name goes before the new entry is added, so "Path" replaces "PATH",
    // and the last of two overrides for one name wins.
    std::erase_if(entries, [&](const std::wstring& e) { return upper(name_of(e)) == name; });
    entries.push_back(widen(key) + L"=" + widen(value));
  }
  // The block is kept sorted by name without regard to case, as Windows keeps its own.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return upper(name_of(a)) < upper(name_of(b));
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  // Each entry has its own NUL and this one ends the block: "A=1" and "B=2" give `A=1\0B=2\0\0`.
  out += L'\0';
  return out;
}

std::expected<std::filesystem::path, DWORD> find_program(const std::filesystem::path& program) {
  if (program.empty()) return std::unexpected(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A program with a folder or drive is only checked, not searched for, and gets no ".exe" added.
  if (program.has_parent_path() || program.has_root_name()) {
    if (is_file(program)) return program;
    return std::unexpected(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
  std::filesystem::path name = program;
  if (!name.has_extension()) name += L".exe";
  // This must come before the PATH search, or a program of the same name there would win. A tool
  // missing from its folder still falls through to PATH.
  if (auto tool = system_tool(name)) return *tool;
  for (const auto& dir : search_folders()) {
    auto candidate = dir / name;
    if (is_file(candidate)) return candidate;
  }
  return std::unexpected(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Empty when the call fails or the path does not fit; search_folders then leaves it out.
std::filesystem::path system_folder() {
  wchar_t buffer[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::filesystem::path(std::wstring(buffer, n))
                               : std::filesystem::path();
}

void use_system_tools_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(tools_lock());
  tools_override() = std::move(folder);
}

}  // namespace ov::win32
