// A file compiled into the program by ov_embed (cmake/Embed.cmake). Each
// embedded set gets a generated header "embedded/{name}.h" with
//   std::span<const File> ov::embedded::{name}::files();
//   std::optional<std::span<const unsigned char>> ov::embedded::{name}::find(path);
// where paths are relative to the set's base folder, written with '/'.
#pragma once

#include <span>
#include <string_view>

namespace ov::embedded {

struct File {
  std::string_view path;
  std::span<const unsigned char> bytes;
};

}  // namespace ov::embedded
