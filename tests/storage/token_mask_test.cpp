#include "storage/token_mask.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "storage/locations.h"
#include "storage/log.h"
#include "storage/prefs.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

// Tokens are remembered for the whole process: each test uses its own.
TEST(TokenMask, EveryFormOfARememberedTokenIsMasked) {
  const std::string plain = "hf_TableTokenPlain0123456789";
  // Quoted in JSON it is escaped: with the non-ASCII kept, or as \u escapes.
  const std::string odd = "hf_q\"u\\o\tte—ト";
  remember_hub_token(plain);
  remember_hub_token(odd);
  struct Case {
    std::string text, masked;
  };
  const Case cases[] = {
      {
          "token " + plain + ".",
          "token hf_….",
      },
      {plain + plain + "," + plain, "hf_…hf_…,hf_…"},
      {odd, "hf_…"},
      {R"({"input":"hf_q\"u\\o\tte—ト"})", R"({"input":"hf_…"})"},
      {R"({"input":"hf_q\"u\\o\tte\u2014\u30c8"})", R"({"input":"hf_…"})"},
      {"hf_TableTokenPlain012345678", "hf_TableTokenPlain012345678"},  // one byte short
      {"hf_NeverSeenToken", "hf_NeverSeenToken"},
      {"hf_", "hf_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_hub_tokens(c.text), c.masked) << c.text;
    EXPECT_EQ(holds_hub_token(c.text), c.text != c.masked) << c.text;
  }
}

TEST(TokenMask, OnlyUtf8TextLongerThanThePrefixIsAToken) {
  for (const char* not_token : {"hf_", "HF_upper", "xx_abcdef", "hf_\xFF\xFE"})
    remember_hub_token(not_token);
  const std::string text = "hf_ HF_upper xx_abcdef hf_\xFF\xFE";
  EXPECT_EQ(mask_hub_tokens(text), text);
}

class LogMaskTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("ORVIK_VASK_USER_DATA", dir_.path().string()); }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// The studio reads the stored token and may print it; the host has read it too.
TEST_F(LogMaskTest, AStoredTokenIsMaskedInHostLinesAndServerOutput) {
  const std::string token = "hf_StoredInSettings0123456789";
  std::ofstream(dir_ / "settings.json") << R"({"hf_token": ")" << token << R"("})";
  EXPECT_EQ(load_settings()["hf_token"], token);  // the value itself is kept
  host_log("sent " + token);
  append_to_log("studio: token " + token + " rejected\n");
  EXPECT_EQ(read_file(backend_log_path()).value_or(""), "sent hf_…\nstudio: token hf_… rejected\n");
}

}  // namespace
}  // namespace ov
