/*
 * Turns the bytes of an icon file into checked frame descriptions and hands them to the platform's
 * resource writer. parse_ico tests the header, then walks the directory and stops with an error at
 * the first entry or data range that leaves the file, so a caller never gets a partial list. The
 * frames are views into the caller's buffer, which is why write_exe_icon keeps the file's text
 * alive until replace_exe_icons has returned.
 */
#include "runtime/ico.h"

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/system.h"

namespace ov {
namespace {

constexpr std::string_view kTooSmall = "icon file too small";
constexpr std::string_view kNotIco = "not a Windows ICO";
constexpr std::string_view kTruncatedDirectory = "truncated ICO directory";
constexpr std::string_view kFrameOutOfRange = "ICO frame out of range";
constexpr std::string_view kNoFrames = "ICO has no frames";

constexpr std::uint64_t kHeaderSize = 6;
constexpr std::uint64_t kEntrySize = 16;

// Little-endian and without a bounds check: the caller must already know that `at + 1` is inside
// the span.
std::uint16_t u16_at(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

Result<std::vector<IconFrame>> parse_ico(std::span<const unsigned char> bytes) {
  // The three header words below read bytes 0 to 5, so six bytes are the least that can be tested.
  if (bytes.size() <= 5) return fail(std::string(kTooSmall));
  if (u16_at(bytes, 0) != 0 || u16_at(bytes, 2) != 1 || u16_at(bytes, 4) == 0) {
    return fail(std::string(kNotIco));
  }
  const std::uint16_t count = u16_at(bytes, 4);
  // 64-bit sums throughout: offset + size of two 32-bit fields must not wrap.
  const std::uint64_t length = bytes.size();
  std::vector<IconFrame> frames;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = kHeaderSize + kEntrySize * i;
    // Two entries need 6 + 16 * 2 = 38 bytes: a 30-byte file gets past entry 0, which ends at 22,
    // and fails at entry 1.
    if (at + kEntrySize > length) return fail(std::string(kTruncatedDirectory));
    const auto e = static_cast<std::size_t>(at);
    const std::uint64_t size = u32_at(bytes, e + 8);
    const std::uint64_t offset = u32_at(bytes, e + 12);
    if (offset + size > length) return fail(std::string(kFrameOutOfRange));
    IconFrame frame;
    // In the ICO format a zero width or height stands for 256 pixels; the raw byte is passed on
    // unchanged.
    frame.width = bytes[e];
    frame.height = bytes[e + 1];
    frame.color_count = bytes[e + 2];
    const std::uint16_t planes = u16_at(bytes, e + 4);
    const std::uint16_t bit_count = u16_at(bytes, e + 6);
    frame.planes = planes == 0 ? 1 : planes;
    frame.bit_count = bit_count == 0 ? 32 : bit_count;
    frame.data = bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    frames.push_back(frame);
  }
  if (frames.empty()) return fail(std::string(kNoFrames));
  return frames;
}

Status write_exe_icon(const std::filesystem::path& exe, const std::filesystem::path& ico) {
  auto text = read_file(ico);
  if (!text) return fail("read " + path_text_lossy(ico) + ": " + text.error());
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(text->data()),
                                             text->size());
  auto frames = parse_ico(bytes);
  if (!frames) return fail(frames.error());
  return replace_exe_icons(exe, *frames);
}

}  // namespace ov
