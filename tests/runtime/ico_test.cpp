/*
 * Builds ICO files as byte strings and compares what parse_ico returns, either frames or the exact
 * error text. write_exe_icon is then run on real files in a temporary folder. The errors are
 * compared whole, so their wording is fixed by these tests.
 */
#include "runtime/ico.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "runtime/ico_bytes.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

using testing::ico_bytes;
using testing::IcoEntry;

// Borrows the string's storage, so the string must outlive the span and the frames parsed from it.
std::span<const unsigned char> view(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(IcoTest, RejectsMalformedAndHostileFiles) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // Where a one-entry directory ends, byte 22. With the tail "abcd" the file has 26 bytes, and a
  // size of 5 from here would need 27.
  const std::uint32_t end = 6 + 16;
  // The header is judged before the directory: the cursor case has no entries at all, yet its type
  // is what gets reported. In the wrap case 0xFFFFFFFF + 2 is 1 in 32 bits, which would pass a
  // range check done in that width.
  const std::vector<Case> cases = {
      {"empty", "", "icon file too small"},
      {"five bytes", std::string("\0\0\1\0\1", 5), "icon file too small"},
      {"reserved word set", "\1" + ico_bytes(1, {{}}).substr(1), "not a Windows ICO"},
      {"cursor type", ico_bytes(1, {}).replace(2, 1, "\2"), "not a Windows ICO"},
      {"no images", ico_bytes(0, {}), "not a Windows ICO"},
      {"count 3, file ends after entry 2",
       ico_bytes(3, {{16, 16, 1, 32, 0, 6}, {16, 16, 1, 32, 0, 6}}), "truncated ICO directory"},
      {"count far beyond the file", ico_bytes(0xFFFF, {{}}), "truncated ICO directory"},
      {"entry cut short", ico_bytes(1, {}, std::string(15, 'x')), "truncated ICO directory"},
      {"offset past the end", ico_bytes(1, {{16, 16, 1, 32, 1, end + 1}}),
       "ICO frame out of range"},
      {"size past the end", ico_bytes(1, {{16, 16, 1, 32, 5, end}}, "abcd"),
       "ICO frame out of range"},
      {"offset + size wraps in 32 bits", ico_bytes(1, {{16, 16, 1, 32, 0xFFFFFFFF, 2}}),
       "ICO frame out of range"},
      {"both fields at their maximum", ico_bytes(1, {{16, 16, 1, 32, 0xFFFFFFFF, 0xFFFFFFFF}}),
       "ICO frame out of range"},
      {"second entry bad after a good one",
       ico_bytes(2, {{16, 16, 1, 32, 1, 0}, {16, 16, 1, 32, 1, 0x7FFFFFFF}}),
       "ICO frame out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ico(view(c.bytes));
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error(), c.error) << c.what;
  }
}

TEST(IcoTest, ReadsFramesInPlaceWithDefaultsForZeroFields) {
  const std::string bytes = testing::valid_ico();
  auto frames = parse_ico(view(bytes));
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].width, 16);
  EXPECT_EQ((*frames)[0].planes, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*frames)[0].data.data()),
                        (*frames)[0].data.size()),
            "AAAA");
  // Planes 0 reads as 1 and 0 bits per pixel as 32.
  EXPECT_EQ((*frames)[1].planes, 1);
  EXPECT_EQ((*frames)[1].bit_count, 32);
  EXPECT_EQ((*frames)[1].data.size(), 3u);
  // The directory ends at 6 + 2 * 16 = 38 and the first frame takes 4 bytes, so the second starts
  // at 42. Equal addresses show that the data was not copied.
  EXPECT_EQ((*frames)[1].data.data(), reinterpret_cast<const unsigned char*>(bytes.data()) + 42);
}

TEST(IcoTest, AFrameEndingExactlyAtTheEndOfTheFileIsAccepted) {
  // 22 + 3 = 25 is the file's length: a frame may touch the end but not pass it.
  const std::string bytes = ico_bytes(1, {{16, 16, 1, 32, 3, 22}}, "xyz");
  EXPECT_TRUE(parse_ico(view(bytes)));
  const std::string empty_frame = ico_bytes(1, {{16, 16, 1, 32, 0, 22}});
  EXPECT_TRUE(parse_ico(view(empty_frame)));
}

// Each call gets past the check that stopped the one before: no file, then 4 bytes where the
// header needs 6, then a valid icon that the platform refuses to put in the exe.
TEST(IcoTest, WriteExeIconReportsReadValidationAndPlatformErrorsInThatOrder) {
  testing::TempDir dir;
  const auto exe = dir / "engine.exe";
  ASSERT_TRUE(write_file(exe, "MZ"));

  auto missing = write_exe_icon(exe, dir / "none.ico");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read " + (dir / "none.ico").string() + ": " + os_error_text(2));

  ASSERT_TRUE(write_file(dir / "bad.ico", "tiny"));
  auto bad = write_exe_icon(exe, dir / "bad.ico");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "icon file too small");

  ASSERT_TRUE(write_file(dir / "good.ico", testing::valid_ico()));
  auto good = write_exe_icon(exe, dir / "good.ico");
  ASSERT_FALSE(good);
  EXPECT_EQ(good.error(), testing::refused_icon_update(exe));
}

}  // namespace
}  // namespace ov
