#include "platform/text.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE3\x81", R},  // truncated 3-byte sequence: one replacement
      {"\xE3\x81"
       "x",
       R + "x"},
      {"\xED\xA0\x80", R + R + R},               // surrogate: every byte replaced
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},  // four-byte character kept
      {"\xC0\xAF", R + R},                       // overlong form
      {"end\xF4\x90", "end" + R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim("\t\r\n"), "");
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic and no-break space
  EXPECT_EQ(trim("\xFFx\xFF"), "\xFFx\xFF");      // invalid bytes are not space
}

}  // namespace
}  // namespace ov
