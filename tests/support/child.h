// The Windows tests' child program (support/win32/test_child.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace ov::testing {

inline const std::filesystem::path kTestChild = OV_TEST_CHILD;

inline LaunchOptions child(std::vector<std::string> args) {
  LaunchOptions o;
  o.program = kTestChild;
  o.args = std::move(args);
  return o;
}

// Splits NUL-terminated fields.
inline std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
    out.push_back(text.substr(start, nul - start));
  return out;
}

}  // namespace ov::testing
