// Child processes for tests: on Windows the tests' own child program
// (support/win32/test_child.cpp), on POSIX the shell's tools.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace ov::testing {

#ifdef _WIN32
// Builds launch options for small children that sleep or exit with a chosen code, and splits
// NUL-terminated output. Nothing is started here, so a caller can still set the stream modes.
inline const std::filesystem::path kTestChild = OV_TEST_CHILD;

inline LaunchOptions child(std::vector<std::string> args) {
  LaunchOptions o;
  o.program = kTestChild;
  o.args = std::move(args);
  return o;
}

inline LaunchOptions sleeping_child(int seconds) {
  // Here the argument is in milliseconds, so 2 seconds are passed as 2000; the POSIX version
  // passes seconds.
  return child({"sleep", std::to_string(seconds * 1000)});
}

inline LaunchOptions child_exiting_with(int code) {
  return child({"exit", std::to_string(code)});
}
#else
inline LaunchOptions sleeping_child(int seconds) {
  LaunchOptions o;
  o.program = "sleep";
  o.args = {std::to_string(seconds)};
  return o;
}

inline LaunchOptions child_exiting_with(int code) {
  LaunchOptions o;
  o.program = "sh";
  o.args = {"-c", "exit " + std::to_string(code)};
  return o;
}
#endif

// Splits NUL-terminated fields.
inline std::vector<std::string> fields(const std::string& text) {
  // Text after the last NUL is dropped, while two NULs in a row give an empty field.
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
    out.push_back(text.substr(start, nul - start));
  return out;
}

}  // namespace ov::testing
