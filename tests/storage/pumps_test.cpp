#include "storage/pumps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "storage/locations.h"
#include "storage/output_buffer.h"
#include "storage/token_mask.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ov {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// ---- the flush rules, one read at a time ----

struct Recorder {
  std::vector<std::string> appends;
  OutputBuffer buffer{[this](std::string_view text) { appends.emplace_back(text); }};
};

TEST(OutputBuffer, FlushesWholeLinesAndALongLineAtEightKibibytes) {
  Recorder r;
  r.buffer.add("a\nb\nparti");  // several lines in one append; the partial one waits
  r.buffer.add("al");
  r.buffer.add(" line");
  EXPECT_EQ(r.appends, std::vector<std::string>{"a\nb\n"});
  r.buffer.add(" done\nnext");
  EXPECT_EQ(r.appends.back(), "partial line done\n");
  r.buffer.finish();
  EXPECT_EQ(r.appends.back(), "next");

  Recorder big;
  big.buffer.add(std::string(8191, 'x'));
  EXPECT_TRUE(big.appends.empty());
  big.buffer.add("y");
  EXPECT_EQ(big.appends, std::vector<std::string>{std::string(8191, 'x') + "y"});
}

TEST(OutputBuffer, ReplacesInvalidBytesButKeepsACharacterCutByTheRead) {
  Recorder r;
  r.buffer.add("\xFF ok \xE3\x81\n");
  r.buffer.add(std::string(8191, 'a') + "\xE3\x81");  // flushed by size, cut in a character
  r.buffer.add("\x82 end\n");
  EXPECT_EQ(r.appends, (std::vector<std::string>{kR + " ok " + kR + "\n", std::string(8191, 'a'),
                                                 "\xE3\x81\x82 end\n"}));
  r.buffer.add("x\n\xF0\x9F");
  r.buffer.add("\x8E");
  r.buffer.finish();  // the stream ends inside the character
  EXPECT_EQ(r.appends.back(), kR);
  EXPECT_EQ(r.appends[r.appends.size() - 2], "x\n");
}

// The same output cut into reads in many ways must reach the log as one read
// would bring it, with every remembered token masked whole: a token cut at any
// byte, a character cut, a CR and its LF in different reads, a line too long
// to wait for, invalid bytes at either end of a read.
TEST(OutputBuffer, AnyCutIntoReadsWritesTheSameMaskedText) {
  const std::string token = "hf_ReadCutToken0123456789";
  const std::string odd = "hf_Cut\xC3\x84\xE2\x80\x94Token";  // "…Ä—…", also quoted as \u escapes
  remember_hub_token(token);
  remember_hub_token(odd);
  std::string long_line = "progress ";
  while (long_line.size() < 8180) long_line += "\xE2\x96\x88";  // block characters
  const std::string output = "start\r\nINFO token=" + token + " ok\r\n" +
                             R"({"token":"hf_Cut\u00c4\u2014Token"} )" + odd + "\n" + long_line +
                             token + "\xE2\x96\x88" + long_line + odd + " end\n\xFF\xE3\x81 bad " +
                             token + "\n\xE3\x81\xFF tail " + token;

  auto pump = [](const std::vector<std::string_view>& reads) {
    std::string log;
    OutputBuffer buffer([&](std::string_view text) { log += mask_hub_tokens(text); });
    for (auto read : reads) buffer.add(read);
    buffer.finish();
    return log;
  };
  const std::string whole = pump({output});
  ASSERT_EQ(whole.find(token), std::string::npos);
  ASSERT_EQ(whole.find("Token"), std::string::npos) << whole;  // neither form of `odd` left
  ASSERT_EQ(whole, mask_hub_tokens(utf8_lossy(output)));

  const std::string_view all = output;
  // Every cut, but deep inside the runs of block characters, where all cuts
  // look alike (and the sanitizer builds would take minutes): there only near
  // a line's start and the flush size's multiples.
  const auto worth_cutting = [&](std::size_t cut) {
    const std::size_t newline = all.rfind('\n', cut - 1);
    const std::size_t into_line = cut - (newline == std::string_view::npos ? 0 : newline + 1);
    const std::size_t into_flush = into_line % OutputBuffer::kFlushSize;
    if (into_line < 64 || into_flush < 64 || into_flush + 64 > OutputBuffer::kFlushSize)
      return true;
    const std::size_t from = cut < 48 ? 0 : cut - 48;
    return all.substr(from, 96).find_first_not_of("\xE2\x96\x88") != std::string_view::npos;
  };
  for (std::size_t cut = 1; cut < all.size(); ++cut) {
    if (!worth_cutting(cut)) continue;
    ASSERT_EQ(pump({all.substr(0, cut), all.substr(cut)}), whole) << "cut at " << cut;
  }
  for (const std::size_t step : {1u, 2u, 3u, 7u, 4096u, 8191u, 8193u}) {
    std::vector<std::string_view> reads;
    for (std::size_t at = 0; at < all.size(); at += step) reads.push_back(all.substr(at, step));
    ASSERT_EQ(pump(reads), whole) << "reads of " << step;
  }
}

TEST(OutputBuffer, EndOfStreamFlushesTheRestOnce) {
  Recorder r;
  r.buffer.finish();
  r.buffer.add("tail");
  r.buffer.finish();
  r.buffer.finish();
  EXPECT_EQ(r.appends, std::vector<std::string>{"tail"});
}

}  // namespace
}  // namespace ov
