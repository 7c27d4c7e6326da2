// Builds small ICO images for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ov::testing {

struct IcoEntry {
  std::uint8_t width = 16, height = 16;
  std::uint16_t planes = 1, bit_count = 32;
  std::uint32_t size = 0, offset = 0;
};

inline void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// Header with `count` (which may disagree with entries.size()), the entries, then `tail`.
inline std::string ico_bytes(std::uint16_t count, const std::vector<IcoEntry>& entries,
                             const std::string& tail = {}) {
  std::string s;
  put16(s, 0);
  put16(s, 1);
  put16(s, count);
  for (const auto& e : entries) {
    s.push_back(static_cast<char>(e.width));
    s.push_back(static_cast<char>(e.height));
    s.push_back(0);
    s.push_back(0);
    put16(s, e.planes);
    put16(s, e.bit_count);
    put32(s, e.size);
    put32(s, e.offset);
  }
  return s + tail;
}

// A well-formed two-frame ICO whose frames follow the directory.
inline std::string valid_ico() {
  const std::uint32_t data_at = 6 + 2 * 16;
  return ico_bytes(2, {{16, 16, 1, 32, 4, data_at}, {32, 32, 0, 0, 3, data_at + 4}}, "AAAABBB");
}

}  // namespace ov::testing
