// What keeps the two preference files safe: damaged studio settings are kept
// aside, a failed or interrupted write leaves the old file whole, and the file
// holding the token is the owner's alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "platform/files.h"
#include "storage/locations.h"
#include "storage/prefs.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ov {
namespace {

// The exact file text after merging just this locale into settings that held nothing usable.
constexpr char kLocaleJa[] = "{\n  \"locale\": \"ja\"\n}\n";
constexpr char kSecret[] = "hf_secret";

class PrefsSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("ORVIK_VASK_USER_DATA", user_.string()); }

  // Writes directly, without the code under test, so that damaged bytes reach the disk unchanged.
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(user_);
    std::ofstream(user_ / name, std::ios::binary) << bytes;
  }
  std::string content(const std::string& name) {
    return read_file(user_ / name).value_or("<missing>");
  }
  // Unlike content, a missing log reads as empty here, so tests can state that nothing was logged.
  std::string log() { return read_file(backend_log_path()).value_or(""); }
  // The failure value 01000 is outside the 0777 mask and so never equals a real permission set.
  unsigned mode_of(const std::string& name) {
    struct stat st {};
    return ::stat((user_ / name).c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
  }
  // Sorted because directory iteration has no fixed order. The folder must exist, as this iterator
  // throws otherwise.
  std::vector<std::string> names_starting(std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(user_)) {
      const auto name = e.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> copies() { return names_starting("settings.json.corrupt-"); }

  // Runs `body` in a child process whose files may not grow past 1000 bytes,
  // so writes fail part-way as on a full disk.
  static int with_small_file_limit(const std::function<int()>& body) {
    // The limit is set in a child because it applies to the whole process, and a lowered hard
    // limit can't be raised again without privilege.
    return testing::run_forked([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      // With SIGXFSZ ignored, a write past 1000 bytes fails with EFBIG (error 27) instead of
      // killing the child.
      rlimit limit{1000, 1000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      return body();
    });
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  fs::path user_ = dir_ / "OrvikVask";
};

TEST_F(PrefsSafetyTest, SettingsThatHoldNoObjectAreCopiedAsideBeforeTheRewrite) {
  // The unclosed brace and the 0xFF byte make invalid JSON, while the array, string, number and
  // boolean are valid but not objects. The last entry is a well-formed object, yet its nesting of
  // 100000 arrays makes it count as damaged too.
  const std::string damaged[] = {
      R"({"hf_token": "hf_secret", "studio": {"volume": 3})",
      R"(["hf_secret"])",
      R"("hf_secret")",
      "42",
      "true",
      "{\"hf_token\": \"hf_secret\", \"x\": \"\xFF\"}",
      // Written back indented, this depth would take about 10 GB; deeper still, the
      // writer's recursion would overflow the stack.
      "{\"hf_token\": \"hf_secret\", \"x\": " + std::string(100000, '[') +
          std::string(100000, ']') + "}",
  };
  for (const auto& text : damaged) {
    // Clears the copies and the log of the previous entry, since both are checked for exactly one
    // result.
    fs::remove_all(user_);
    put("settings.json", text);
    ASSERT_TRUE(merge_settings({{"locale", "ja"}})) << text;
    EXPECT_EQ(content("settings.json"), kLocaleJa);
    const auto kept = copies();
    ASSERT_EQ(kept.size(), 1u) << text;
    // The copy holds the damaged bytes exactly, so a user can still recover a token or setting
    // from it by hand.
    EXPECT_EQ(content(kept[0]), text);
    // The copy may contain the token, so it needs the same owner-only mode as the settings file.
    EXPECT_EQ(mode_of(kept[0]), 0600u);
    EXPECT_EQ(log(), "settings.json is not a JSON object; kept a copy as " +
                         (user_ / kept[0]).string() + "\n");
    // The message names the copy but must not quote its content, as the log isn't a place for the
    // token.
    EXPECT_EQ(log().find(kSecret), std::string::npos);
  }
}

// An empty file has nothing worth keeping, so it is replaced without a copy or a log line, unlike
// other text that holds no object.
TEST_F(PrefsSafetyTest, EmptySettingsFileIsReplacedWithoutACopy) {
  put("settings.json", "");
  ASSERT_TRUE(merge_settings({{"locale", "ja"}}));
  EXPECT_EQ(content("settings.json"), kLocaleJa);
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(log(), "");
}

TEST_F(PrefsSafetyTest, TakenCopyNamesAreSkippedAndNeverOverwritten) {
  // Copy names carry the time in seconds. Taking the current second and the next two covers a
  // clock tick between this line and the merge.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Whichever second the write falls in, its first name is taken.
  for (auto s = now; s <= now + 2; ++s) put("settings.json.corrupt-" + std::to_string(s), "older");
  put("settings.json", "{broken");
  ASSERT_TRUE(merge_settings({{"locale", "ja"}}));
  const auto kept = copies();
  // Three older copies plus the new one; a smaller count would mean that an existing copy was
  // replaced.
  ASSERT_EQ(kept.size(), 4u);
  int fresh = 0;
  for (const auto& name : kept) {
    if (content(name) == "older") continue;
    ++fresh;
    // The plain name for that second is taken, so the first free alternative ends in -2.
    EXPECT_TRUE(name.ends_with("-2")) << name;
    EXPECT_EQ(content(name), "{broken");
  }
  EXPECT_EQ(fresh, 1);
}

TEST_F(PrefsSafetyTest, FailedCopyLeavesTheSettingsUntouched) {
  // The padding pushes the damaged text past the 1000-byte limit, so copying it aside is what
  // fails, although the new settings would be tiny and fit.
  const std::string damaged = "{\"hf_token\": \"hf_secret\", " + std::string(3000, ' ');
  put("settings.json", damaged);
  const int code = with_small_file_limit([] {
    auto merged = merge_settings({{"locale", "ja"}});
    // The child turns its check into an exit code, 0 for the expected error and 1 otherwise, which
    // the parent then compares.
    return !merged && merged.error() == "write settings.json: File too large (os error 27)" ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(content("settings.json"), damaged);
  // A partly written copy must be removed, and no log line may claim that a copy was kept.
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(log(), "");
}

TEST_F(PrefsSafetyTest, FailedWriteLeavesTheOldSettingsWhole) {
  // These settings are a valid object, so no copy is attempted and the failure comes from the
  // write itself. They take a little over 900 bytes, and 500 more exceed the limit.
  const json studio = {{"studio_notes", std::string(900, 'n')}, {"hf_token", kSecret}};
  ASSERT_TRUE(merge_settings(studio));
  const std::string before = content("settings.json");
  const int code = with_small_file_limit([] {
    auto merged = merge_settings({{"locale", "ja"}, {"more", std::string(500, 'm')}});
    return !merged && merged.error() == "write settings.json: File too large (os error 27)" ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(content("settings.json"), before);
  // Besides the raw bytes, the old file must still parse to the same values.
  EXPECT_EQ(load_settings(), studio);
  EXPECT_EQ(names_starting("settings.json").size(), 1u);  // no temporary file left
}

TEST_F(PrefsSafetyTest, WriteInterruptedAfterTheTemporaryFileKeepsTheOldSettings) {
  put("settings.json", R"({"studio": 1, "locale": "en"})");
  ::chmod((user_ / "settings.json").c_str(), 0644);
  const int code = testing::run_forked([] {
    // Staging writes the temporary file without replacing the target. _exit then ends the child
    // without running destructors, so staged gets no chance to clean up.
    auto staged = StagedFile::stage(settings_path(), kLocaleJa, FileMode::owner_only);
    ::_exit(staged ? 0 : 1);  // killed between the flushed temporary file and the rename
    return 2;
  });
  ASSERT_EQ(code, 0);
  // Readers see the old values as if the interrupted write had never begun.
  EXPECT_EQ(load_settings(), json({{"studio", 1}, {"locale", "en"}}));
  EXPECT_EQ(load_saved_setup().locale, "en");

  // A later merge must work in spite of the interruption. It changes the locale, keeps the
  // unrelated studio key and writes the keys in sorted order.
  ASSERT_TRUE(merge_settings({{"locale", "ja"}}));
  EXPECT_EQ(content("settings.json"), "{\n  \"locale\": \"ja\",\n  \"studio\": 1\n}\n");
  // The file was 0644 before, so the rewrite must tighten the mode and not carry the old one over.
  EXPECT_EQ(mode_of("settings.json"), 0600u);  // the token file is the owner's alone
  EXPECT_TRUE(copies().empty());
}

// Covers the case with no earlier file, where the mode comes entirely from how the writer creates
// it.
TEST_F(PrefsSafetyTest, NewSettingsFileIsOwnerOnly) {
  ASSERT_TRUE(merge_settings({{"hf_token", kSecret}}));
  EXPECT_EQ(mode_of("settings.json"), 0600u);
}

}  // namespace
}  // namespace ov
