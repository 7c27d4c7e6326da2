/*
 * Checks files compiled into the binary: that lookup goes by exact relative path and returns
 * unchanged bytes, and that the embedded icon equals the one in the source tree and parses into
 * the expected frames.
 */
#include <gtest/gtest.h>

#include "embedded/engine_assets.h"
#include "embedded/test_assets.h"
#include "platform/files.h"
#include "runtime/ico.h"

namespace ov {
namespace {

// Takes the length from the span, so zero bytes survive the conversion.
std::string text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(EmbedTest, FilesAreFoundByRelativePathWithTheirExactBytes) {
  namespace set = embedded::test_assets;
  ASSERT_EQ(set::files().size(), 3u);
  EXPECT_EQ(set::files()[0].path, "hello.txt");
  EXPECT_EQ(set::files()[2].path, "sub/bytes.bin");
  EXPECT_EQ(text(set::find("hello.txt").value()), "hello\n");
  // The explicit 5 is needed: without it the string would end at the leading zero byte and be
  // empty.
  EXPECT_EQ(text(set::find("sub/bytes.bin").value()), std::string("\0\xff\"\\\n", 5));
  // An empty file is found with zero bytes, which differs from a path that is not found.
  ASSERT_TRUE(set::find("empty.txt"));
  EXPECT_TRUE(set::find("empty.txt")->empty());
  // A folder, a bare file name and a leading slash all miss.
  EXPECT_FALSE(set::find("sub"));
  EXPECT_FALSE(set::find("bytes.bin"));
  EXPECT_FALSE(set::find("/hello.txt"));
}

TEST(EmbedTest, CarriedEngineIconIsTheCommittedSevenImageIco) {
  const auto icon = embedded::engine_assets::find("orvik.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->size(), 136800u);
  EXPECT_EQ(text(*icon), read_file(OV_SOURCE_DIR "/icons/orvik.ico").value_or(""));
  auto frames = parse_ico(*icon);
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_EQ(frames->size(), 7u);
  EXPECT_EQ(text((*frames)[0].data.first(8)), "\x89PNG\r\n\x1a\n");
  const int sizes[] = {0, 128, 64, 48, 32, 24, 16};  // 0 stands for 256
  for (size_t i = 0; i < 7; ++i) {
    const auto& f = (*frames)[i];
    EXPECT_EQ(f.width, sizes[i]);
    EXPECT_EQ(f.height, sizes[i]);
    EXPECT_EQ(f.bit_count, 32);
    // Frame 0 is a PNG, so the bitmap layout below does not apply to it.
    if (i == 0) continue;
    // BITMAPINFOHEADER, 32-bit colour, then a 1-bit AND mask padded to 32 bits per row.
    const size_t w = static_cast<size_t>(sizes[i]);
    EXPECT_EQ(f.data[0], 40);
    // For w = 48: 40 + 9216 colour bytes + 384 mask bytes = 9640. A 48-bit mask row needs two
    // 32-bit words, so 8 bytes rather than 6.
    EXPECT_EQ(f.data.size(), 40 + w * w * 4 + (w + 31) / 32 * 4 * w);
  }
}

}  // namespace
}  // namespace ov
