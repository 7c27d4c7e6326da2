// Files past the old 260-character path limit, made and looked at through
// their extended-length form, as deep model caches and Python packages are.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/tree.h"

namespace ov::testing {

// Makes a file under `root` whose full path is longer than `length`
// characters, with the folders leading to it; its extended-length path.
inline std::wstring make_deep_file(const std::filesystem::path& root, std::size_t length) {
  std::filesystem::create_directories(root);
  std::wstring dir = extended_length_path(std::filesystem::absolute(root).native());
  const std::wstring step(40, L'd');
  while (dir.size() < length) {
    dir += L"\\" + step;
    ::CreateDirectoryW(dir.c_str(), nullptr);
  }
  const std::wstring file = dir + L"\\model.safetensors";
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  return file;
}

inline bool exists_long(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace ov::testing
