// ov_test_child.exe: the child role in the Windows tests, one subcommand per
// behaviour (the POSIX tests use sh for this). Started under another name, it
// plays a fake program instead: see fake_programs_win32.cpp.
//
//   args                 prints the raw command line, then each argument, NUL-separated
//   env NAME...          prints each variable's value (or <unset>), one per line
//   cwd                  prints the working folder
//   priority             prints the priority class (GetPriorityClass)
//   exit N               exits with N
//   crash                dies of an access violation
//   sleep MS [N]         sleeps, then exits with N (default 0)
//   emit N               writes N bytes 'a' to stdout and "err\n" to stderr, reads
//                        stdin to its end, then writes "done\n"
//   spawn FILE           starts "sleep 60000" children (one ordinary, one detached
//                        from the console), writes their ids to FILE, then sleeps
//   write FILE TEXT      writes TEXT to FILE, then sleeps for a minute
//   squat NAME           makes the mutex Global\NAME-{this user's SID} with an
//                        access list that leaves everyone out, as another user's
//                        would; prints "held", then keeps it until stdin ends
//   endsession CLASS     sends the session-end messages to the window of that
//                        class, as Windows does at log-off; exits 4 if there is none
//   window CLASS         makes a hidden window of that class, prints "ready", then
//                        answers messages for a minute (a program that never quits)
#include <windows.h>

#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

void write(DWORD which, const std::string& bytes) {
  DWORD done = 0;
  const HANDLE h = ::GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE && !bytes.empty())
    ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

std::wstring self_path() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return std::wstring(buf, n);
}

std::string read_all(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies the content of `from` into `to`, as an unpack tool fills its
// destination. Entry by entry: mingw's std::filesystem::copy takes any two
// files of one drive for the same file (its inode numbers are all zero).
void copy_into(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from, ec);
    if (it->is_directory(ec)) {
      fs::create_directories(target, ec);
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    }
  }
}

// The fake: exit code, delay, the two texts, each after its length, then the
// folder it copies into its last argument (an empty line for none).
int play_fake(const std::wstring& exe, const std::vector<std::wstring>& args) {
  const std::wstring base = exe.substr(0, exe.size() - 4);  // without ".exe"
  {
    std::string record = utf8(::GetCommandLineW()) + '\0';
    for (size_t i = 1; i < args.size(); ++i) record += utf8(args[i]) + '\0';
    record += '\x01';
    std::ofstream(std::filesystem::path(base + L".calls"), std::ios::binary | std::ios::app)
        << record;
  }
  const std::string behaviour = read_all(base + L".fake");
  size_t at = 0;
  auto line = [&] {
    const size_t end = behaviour.find('\n', at);
    std::string l = behaviour.substr(at, end - at);
    at = end + 1;
    return l;
  };
  auto block = [&] {
    const size_t n = std::stoul(line());
    std::string b = behaviour.substr(at, n);
    at += n + 1;
    return b;
  };
  const int code = std::stoi(line());
  const DWORD delay = static_cast<DWORD>(std::stoul(line()));
  const std::string out = block();
  const std::string err = block();
  const std::string copies = line();
  if (delay > 0) ::Sleep(delay);
  if (!copies.empty() && args.size() > 1)
    copy_into(std::filesystem::path(wide(copies)), std::filesystem::path(args.back()));
  write(STD_OUTPUT_HANDLE, out);
  write(STD_ERROR_HANDLE, err);
  return code;
}

DWORD start_sleeper(const std::wstring& exe, DWORD flags) {
  std::wstring line = L"\"" + exe + L"\" sleep 60000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &si, &pi)) {
    return 0;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  const std::wstring exe = self_path();
  const size_t slash = exe.find_last_of(L"\\/");
  if (exe.substr(slash + 1) != L"ov_test_child.exe") return play_fake(exe, args);
  if (args.size() < 2) return 2;
  const std::wstring& cmd = args[1];
  if (cmd == L"args") {
    std::string out = utf8(::GetCommandLineW()) + '\0';
    for (size_t i = 2; i < args.size(); ++i) out += utf8(args[i]) + '\0';
    write(STD_OUTPUT_HANDLE, out);
    return 0;
  }
  if (cmd == L"env") {
    std::string out;
    for (size_t i = 2; i < args.size(); ++i) {
      wchar_t buf[32768];
      const DWORD n = ::GetEnvironmentVariableW(args[i].c_str(), buf, 32768);
      out += (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) ? "<unset>"
                                                                    : utf8(std::wstring(buf, n));
      out += "\n";
    }
    write(STD_OUTPUT_HANDLE, out);
    return 0;
  }
  if (cmd == L"cwd") {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, buf);
    write(STD_OUTPUT_HANDLE, utf8(std::wstring(buf, n)));
    return 0;
  }
  if (cmd == L"priority") {
    write(STD_OUTPUT_HANDLE, std::to_string(::GetPriorityClass(::GetCurrentProcess())));
    return 0;
  }
  if (cmd == L"exit" && args.size() > 2) return std::stoi(args[2]);
  if (cmd == L"crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  if (cmd == L"sleep" && args.size() > 2) {
    ::Sleep(static_cast<DWORD>(std::stoul(args[2])));
    return args.size() > 3 ? std::stoi(args[3]) : 0;
  }
  if (cmd == L"emit" && args.size() > 2) {
    write(STD_OUTPUT_HANDLE, std::string(std::stoul(args[2]), 'a'));
    write(STD_ERROR_HANDLE, "err\n");
    char buf[4096];
    DWORD got = 0;
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    while (in != nullptr && ::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    }
    write(STD_OUTPUT_HANDLE, "done\n");
    return 0;
  }
  if (cmd == L"spawn" && args.size() > 2) {
    const DWORD a = start_sleeper(exe, CREATE_NO_WINDOW);
    const DWORD b = start_sleeper(exe, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
    std::ofstream(std::filesystem::path(args[2])) << a << "\n" << b << "\n";
    ::Sleep(60000);
    return 0;
  }
  if (cmd == L"endsession" && args.size() > 2) {
    // The host makes its window on a thread of its own; under a loaded Wine
    // that can take seconds.
    HWND window = nullptr;
    for (int i = 0; i < 600 && window == nullptr; ++i, ::Sleep(50))
      window = ::FindWindowW(args[2].c_str(), nullptr);
    if (window == nullptr) return 4;
    DWORD_PTR answer = 0;
    ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000,
                          &answer);
    if (answer == 0) return 5;
    // The window's answer comes only when its process has ended.
    ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 1000,
                          &answer);
    return 0;
  }
  if (cmd == L"window" && args.size() > 2) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = args[2].c_str();
    if (!::RegisterClassW(&wc)) return 3;
    HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 100, 100,
                                    nullptr, nullptr, wc.hInstance, nullptr);
    if (window == nullptr) return 3;
    write(STD_OUTPUT_HANDLE, "ready\n");
    ::SetTimer(window, 1, 60000, nullptr);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != WM_TIMER)
      ::DispatchMessageW(&msg);
    return 0;
  }
  if (cmd == L"squat" && args.size() > 2) {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    LPWSTR sid = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1, &sd, nullptr);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const std::wstring name = L"Global\\" + args[2] + L"-" + sid;
    if (::CreateMutexW(&sa, FALSE, name.c_str()) == nullptr) return 3;
    write(STD_OUTPUT_HANDLE, "held\n");
    char buf[64];
    DWORD got = 0;
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    while (in != nullptr && ::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    }
    return 0;
  }
  if (cmd == L"write" && args.size() > 3) {
    std::ofstream(std::filesystem::path(args[2]), std::ios::binary) << utf8(args[3]);
    ::Sleep(60000);
    return 0;
  }
  return 2;
}
