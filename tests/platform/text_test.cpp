#include "platform/text.h"

#include <gtest/gtest.h>

#include <random>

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
      // Long ASCII runs are skipped in blocks; what follows them is still checked.
      {"0123456789abcdef\xFF"
       "0123456789abcdef\xC3\xA9",
       "0123456789abcdef" + R + "0123456789abcdef\xC3\xA9"},
      {"01234567\x80", "01234567" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

// is_valid_utf8 checks thirty-two bytes a step (or runs a table-driven state
// machine with an ASCII fast path where the processor lacks the instructions);
// utf8_lossy decodes sequence by sequence. They must agree on every input,
// wherever a sequence falls relative to the steps.
TEST(Utf8Checks, StateMachineAgreesWithTheDecoder) {
  // A text that ends inside a character right at the end of a step.
  for (const std::size_t width : {16u, 32u, 64u, 1024u}) {
    for (const std::string cut : {"\xC3", "\xE2\x86", "\xF0\x9F\x8E"}) {
      const std::string text = std::string(width - cut.size(), 'a') + cut;
      EXPECT_FALSE(is_valid_utf8(text)) << width << " " << ::testing::PrintToString(cut);
    }
  }

  const std::string pieces[] = {"a",
                                "0123456789abcdef",
                                "\xC3\xA9",
                                "\xE2\x86\x92",
                                "\xF0\x9F\x8E\xB5",
                                "\xE0\xA0\x80",
                                "\xED\x9F\xBF",
                                "\xF4\x8F\xBF\xBF",  // edges, valid
                                "\xE0\x80",
                                "\xED\xA0\x80",
                                "\xF4\x90\x80\x80",
                                "\xF0\x80",
                                "\xC1\xBF",  // edges, invalid
                                "\x80",
                                "\xBF",
                                "\xC2",
                                "\xE2\x86",
                                "\xF5",
                                "\xFF",
                                "\x00"};
  std::mt19937 rng(7);
  // Short texts (a check's last, partial step), then texts of many steps (a
  // character or a fault across two steps).
  for (int round = 0; round < 22000; ++round) {
    std::string text;
    const int count = static_cast<int>(round < 20000 ? rng() % 12 : 50 + rng() % 400);
    for (int i = 0; i < count; ++i) {
      // Mostly valid pieces, so long valid texts with a late fault occur too.
      const unsigned valid_share = round < 20000 ? 850 : 998;  // per mille
      const auto pick = rng() % 1000 < valid_share ? rng() % 8 : rng() % std::size(pieces);
      text += pieces[pick];
    }
    ASSERT_EQ(is_valid_utf8(text), utf8_lossy(text) == text) << ::testing::PrintToString(text);
  }
}

TEST(Utf8IncompleteTail, CountsOnlyASequenceTheNextBytesCouldComplete) {
  struct Case {
    std::string in;
    size_t tail;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},
      {"a\xC3\xA9", 0},
      {"\xE3\x81", 2},
      {"\xF0\x9F\x8E", 3},
      {"\xF0\x9F\x8E\xB5", 0},
      {"\xE0\x80", 0},  // overlong already: no byte could mend it
      {"\xED\xA0", 0},  // surrogate range
      {"\xFF", 0},
      {"\xC0", 0},
      {"\x81\x81", 0},  // continuation bytes without a lead
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_incomplete_tail(c.in), c.tail) << c.in;
}

// The search goes thirty-two bytes a step: the needle must be found wherever it
// falls, across a step's end too, behind near misses, and from any start.
TEST(FindThreeBytes, AgreesWithFindWhereverTheNeedleFalls) {
  for (std::size_t size = 0; size < 80; ++size) {
    for (std::size_t at = 0; at <= size; ++at) {
      std::string text(size, 'h');
      for (std::size_t k = 1; k < size; k += 3) text[k] = 'f';  // "hfh", never "hf_"
      if (at + 3 <= size) text.replace(at, 3, "hf_");
      for (const std::size_t from : {std::size_t{0}, at / 2, at, at + 1}) {
        ASSERT_EQ(find_three_bytes(text, "hf_", from), std::string_view(text).find("hf_", from))
            << size << " " << at << " " << from;
      }
    }
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim("\t\r\n"), "");
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic and no-break space
  EXPECT_EQ(trim("\xFFx\xFF"), "\xFFx\xFF");      // invalid bytes are not space
}

TEST(JsonNesting, CountsArraysAndObjectsButNotBracketsInStrings) {
  struct Case {
    std::string text;
    int depth;  // the smallest limit the text does not exceed
  };
  const Case cases[] = {
      {"7", 0},
      {"[]", 1},
      {R"({"a": [1, {"b": []}], "c": {}})", 4},
      {R"(["[[[", "{{"])", 1},
      {R"(["\"[[", "\\", [2]])", 2},  // an escaped quote does not end the string
      {R"({"\\": [[]]})", 3},         // an escaped backslash does not escape the quote
      {"[[]][[[]]]", 3},              // depth is what is open at once
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(json_nesting_exceeds(c.text, c.depth)) << c.text;
    if (c.depth > 0) {
      EXPECT_TRUE(json_nesting_exceeds(c.text, c.depth - 1)) << c.text;
    }
  }
}

}  // namespace
}  // namespace ov
