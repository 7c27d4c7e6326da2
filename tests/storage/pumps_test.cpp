#include "storage/pumps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "storage/locations.h"
#include "storage/output_buffer.h"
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

TEST(OutputBuffer, FlushesWholeReadsAtALineEndOrEightKibibytes) {
  Recorder r;
  r.buffer.add("a\nb\nparti");  // several lines and a partial one: one append
  r.buffer.add("al");
  r.buffer.add(" line");
  EXPECT_EQ(r.appends, std::vector<std::string>{"a\nb\nparti"});
  r.buffer.add(" done\nnext");
  EXPECT_EQ(r.appends.back(), "al line done\nnext");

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
