// Icon resources of an executable file (the Windows resource-update functions).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/result.h"

namespace ov {

// One image of an ICO file, as its directory entry describes it. `data` is the
// image exactly as stored (PNG or bitmap) and views the caller's buffer.
struct IconFrame {
  std::uint8_t width = 0;
  std::uint8_t height = 0;
  std::uint8_t color_count = 0;
  std::uint16_t planes = 1;
  std::uint16_t bit_count = 32;
  std::span<const unsigned char> data;
};

// Replaces all RT_GROUP_ICON and RT_ICON resources of `exe` with `frames` (icon
// numbers 1…N, group 1, neutral language). Where executables carry no icon
// resources, an error text says so and nothing is changed.
Status replace_exe_icons(const std::filesystem::path& exe, const std::vector<IconFrame>& frames);

}  // namespace ov
