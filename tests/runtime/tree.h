// Lays out small folder trees for the runtime tests.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/files.h"

namespace ov::testing {

// Each item is "f:relative/path" (a file), "d:relative/path" (a folder) or
// "l:relative/path>target" (a symbolic link).
inline void make_tree(const std::filesystem::path& root, const std::vector<std::string>& items) {
  namespace fs = std::filesystem;
  fs::create_directories(root);
  for (const auto& item : items) {
    const std::string rel = item.substr(2);
    if (item[0] == 'd') {
      fs::create_directories(root / rel);
    } else if (item[0] == 'f') {
      fs::create_directories((root / rel).parent_path());
      (void)write_file(root / rel, rel);
    } else {
      const auto arrow = rel.find('>');
      const fs::path link = root / rel.substr(0, arrow);
      fs::create_directories(link.parent_path());
      fs::create_symlink(rel.substr(arrow + 1), link);
    }
  }
}

// True when the items make a symbolic link.
inline bool has_link(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    if (item.starts_with("l:")) return true;
  }
  return false;
}

// Log lines, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace ov::testing
