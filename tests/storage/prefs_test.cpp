/*
 * Runs the readers and writers of host.json and settings.json against real files and compares raw
 * bytes or the combined JSON. The fixture points ORVIK_VASK_USER_DATA at a folder inside a
 * temporary directory, so the files the tests plant are the ones the storage code opens. Write
 * tests save or merge and then read the file back as bytes; read tests plant text and call the
 * load functions. ReadRules goes through load_saved_setup and saved_setup_json, where both files
 * meet.
 */
#include "storage/prefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "storage/locations.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ov {
namespace {

// What saved_setup_json gives when neither file contributes anything. It is compared as text, so
// key order and the lack of spaces count too.
constexpr char kDefaults[] =
    R"({"welcomeCompleted":false,"modelId":null,"hasToken":false,"hfToken":null,"locale":null})";

// `levels` arrays, each holding the next.
std::string nested_arrays(int levels) {
  // The parentheses pick the count-and-character constructor; braces would make a string of two
  // characters. Two levels give [[]].
  return std::string(levels, '[') + std::string(levels, ']');
}

class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("ORVIK_VASK_USER_DATA", user_.string()); }

  // Binary mode keeps line ends and invalid bytes as given. The stream is a temporary, closed at
  // the end of the statement, so the bytes are in the file before the next call reads it. An
  // existing file is replaced.
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(user_);
    std::ofstream(user_ / name, std::ios::binary) << bytes;
  }
  // The marker keeps a file that can't be read apart from an empty one in a failed comparison.
  std::string content(const std::string& name) {
    return read_file(user_ / name).value_or("<missing>");
  }
  std::string log() { return read_file(backend_log_path()).value_or(""); }
  // The folder has to exist, as directory_iterator throws otherwise, so call this after a put or a
  // save. Directory order is unspecified, hence the sort.
  std::vector<std::string> damaged_copies() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(user_)) {
      const auto name = e.path().filename().string();
      if (name.starts_with("settings.json.corrupt-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  // Built from dir_, so it must stay declared after it. It lies two levels down, and SetUp doesn't
  // create it: put or the writers do.
  fs::path user_ = dir_ / "data" / "OrvikVask";
};

TEST_F(PrefsTest, HostPrefsAreWrittenInTheirExactForm) {
  ASSERT_TRUE(save_host_prefs({true, std::nullopt}));  // creates the missing folders
  EXPECT_EQ(content("host.json"), "{\n  \"welcomeCompleted\": true,\n  \"modelId\": null\n}");
  ASSERT_TRUE(save_host_prefs({false, "m\xC3\xBAsica \xE2\x80\x94 \"x\""}));
  EXPECT_EQ(content("host.json"),
            "{\n  \"welcomeCompleted\": false,\n  \"modelId\": \"m\xC3\xBAsica \xE2\x80\x94 "
            "\\\"x\\\"\"\n}");
}

TEST_F(PrefsTest, AliasesAreReadAndOnlyTheTwoKeysWrittenBack) {
  put("host.json", R"({"welcome_completed": true, "model_id": "medium", "other": [1, 2]})");
  const HostPrefs prefs = load_host_prefs();
  EXPECT_TRUE(prefs.welcome_completed);
  EXPECT_EQ(prefs.model_id, "medium");
  // The save carries over nothing but the struct's two values: `other` is gone from the file and
  // the aliases have become the camel-case names.
  ASSERT_TRUE(save_host_prefs(prefs));
  EXPECT_EQ(content("host.json"), "{\n  \"welcomeCompleted\": true,\n  \"modelId\": \"medium\"\n}");
}

TEST_F(PrefsTest, SettingsAreWrittenSortedAtEveryDepthWithOneFinalLineEnd) {
  ASSERT_TRUE(merge_settings(
      {{"model_id", "medium"}, {"hf_token", "hf_abc"}, {"model_choice_source", "user"}}));
  EXPECT_EQ(content("settings.json"),
            "{\n  \"hf_token\": \"hf_abc\",\n  \"model_choice_source\": \"user\",\n"
            "  \"model_id\": \"medium\"\n}\n");

  // Names sort by their bytes: Beta (0x42) comes before zeta (0x7A), and the accented name,
  // starting with 0xC3, comes last. Array elements keep their order, and the keys the patch
  // doesn't name survive.
  put("settings.json",
      "{\"studio\": {\"zeta\": 1, \"Beta\": [true, {\"b\": null, \"a\": 2.5}], "
      "\"\xC3\xA9t\xC3\xA9\": "
      "\"\xE6\x97\xA5\"}, \"locale\": \"en\", \"empty\": {}}");
  ASSERT_TRUE(merge_settings({{"locale", "ja"}}));
  EXPECT_EQ(content("settings.json"),
            "{\n"
            "  \"empty\": {},\n"
            "  \"locale\": \"ja\",\n"
            "  \"studio\": {\n"
            "    \"Beta\": [\n"
            "      true,\n"
            "      {\n"
            "        \"a\": 2.5,\n"
            "        \"b\": null\n"
            "      }\n"
            "    ],\n"
            "    \"zeta\": 1,\n"
            "    \"\xC3\xA9t\xC3\xA9\": \"\xE6\x97\xA5\"\n"
            "  }\n"
            "}\n");
}

TEST_F(PrefsTest, PatchReplacesWholeValuesAndNullTopLevelCountsAsEmpty) {
  put("settings.json", "null");
  ASSERT_TRUE(merge_settings({{"a", {{"x", 1}}}}));
  // The new value of `a` replaces the old one instead of being merged into it, so `x` disappears.
  // A null in the patch is stored as a value; it doesn't delete the key as a JSON merge patch
  // would.
  ASSERT_TRUE(merge_settings({{"a", {{"y", 2}}}, {"b", nullptr}}));
  EXPECT_EQ(content("settings.json"), "{\n  \"a\": {\n    \"y\": 2\n  },\n  \"b\": null\n}\n");
  // A top-level null is valid JSON, so it must not be set aside as a damaged file.
  EXPECT_TRUE(damaged_copies().empty());
}

TEST_F(PrefsTest, LoadSettingsReturnsAnyTopLevelAsParsed) {
  EXPECT_EQ(load_settings(), json::object());  // no file
  // Valid JSON comes back as it is, scalars included. A cut object, an invalid UTF-8 byte, empty
  // text or a second value after the first gives an empty object. The last two rows sit on either
  // side of the nesting limit.
  const std::pair<std::string, json> cases[] = {
      {"[1, \"a\"]", json::array({1, "a"})},
      {"\"text\"", "text"},
      {"null", nullptr},
      {"7 \n", 7},
      {R"({"k": 1, "k": 2})", {{"k", 2}}},  // the later duplicate wins
      {"{\"k\": 1", json::object()},
      {"{\"k\": \"\xFF\"}", json::object()},
      {"", json::object()},
      {"{} {}", json::object()},
      {nested_arrays(kMaxJsonNesting), json::parse(nested_arrays(kMaxJsonNesting))},
      {nested_arrays(kMaxJsonNesting + 1), json::object()},
  };
  for (const auto& [text, expected] : cases) {
    put("settings.json", text);
    EXPECT_EQ(load_settings(), expected) << text;
  }
}

// Every read rule of both files, seen through the combined view the panel gets.
TEST_F(PrefsTest, ReadRules) {
  struct Case {
    // No value means the file isn't created, which is a different case from an empty string, an
    // existing file of zero bytes.
    std::optional<std::string> host, settings;
    std::string expected;
  };
  // An empty C string stays a present, empty value; the row with an empty model_id depends on
  // that.
  auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
  // Expected text made here passes through the same saved_setup_json as the actual result, so
  // these rows test the loading only. The form of the JSON is pinned by the rows that spell it
  // out.
  auto setup = [&](bool done, const char* model, const char* token, const char* locale) {
    return saved_setup_json({done, opt(model), token != nullptr, opt(token), opt(locale)});
  };
  const std::string medium_done = setup(true, "medium", nullptr, nullptr);
  // The files differ in strictness. Repeating welcomeCompleted at the top of host.json rejects the
  // file even when both values agree, and so does giving a key along with its alias. In
  // settings.json the last value counts: locale fr followed by ja reads as ja. Repeats inside a
  // nested host object do no harm.
  const Case cases[] = {
      {std::nullopt, std::nullopt, kDefaults},
      {R"({"welcomeCompleted": true, "modelId": "medium"})",
       R"({"model_id": "small-music", "hf_token": "hf_x", "locale": "ja", "studio": {}})",
       R"({"welcomeCompleted":true,"modelId":"medium","hasToken":true,"hfToken":"hf_x","locale":"ja"})"},
      {R"({"welcomeCompleted": true, "modelId": "medium"})", std::nullopt, medium_done},
      {"{\"welcome_completed\": true, \"model_id\": \"medium\", \"x\": 1} \n\t\r\n", std::nullopt,
       medium_done},
      {R"({"modelId": null, "welcomeCompleted": true})", std::nullopt,
       setup(true, nullptr, nullptr, nullptr)},
      {R"({"welcomeCompleted": true, "x": {"welcomeCompleted": 1, "welcomeCompleted": 2}})",
       std::nullopt, setup(true, nullptr, nullptr, nullptr)},
      // Anything doubtful makes the whole file read as the defaults, model included.
      {R"({"welcomeCompleted": true, "welcomeCompleted": true, "modelId": "medium"})", std::nullopt,
       kDefaults},
      {R"({"welcomeCompleted": true, "welcome_completed": true})", std::nullopt, kDefaults},
      {R"({"modelId": "medium", "model_id": "medium", "welcomeCompleted": true})", std::nullopt,
       kDefaults},
      {R"({"welcomeCompleted": null, "modelId": "medium"})", std::nullopt, kDefaults},
      {R"({"welcomeCompleted": "true"})", std::nullopt, kDefaults},
      {R"({"welcomeCompleted": true, "modelId": 5})", std::nullopt, kDefaults},
      {"\xEF\xBB\xBF{\"welcomeCompleted\": true}", std::nullopt, kDefaults},
      {R"({"welcomeCompleted": true} x)", std::nullopt, kDefaults},
      {R"({"welcomeCompleted": true, "x": "\xC3"})", std::nullopt, kDefaults},
      {R"([{"welcomeCompleted": true}])", std::nullopt, kDefaults},
      {"", std::nullopt, kDefaults},
      // The settings model only stands in for a missing host model, any string.
      {R"({"welcomeCompleted": true})", R"({"model_id": "other"})",
       setup(true, "other", nullptr, nullptr)},
      {std::nullopt, R"({"model_id": ""})", setup(false, "", nullptr, nullptr)},
      {R"({"modelId": "medium"})", R"({"model_id": "small-music"})",
       setup(false, "medium", nullptr, nullptr)},
      {std::nullopt, R"({"model_id": 3})", kDefaults},
      // Tokens: the prefix's exact three bytes first.
      {std::nullopt, R"({"hf_token": "hf_abc"})", setup(false, nullptr, "hf_abc", nullptr)},
      {std::nullopt, R"({"hf_token": "hf_"})", setup(false, nullptr, "hf_", nullptr)},
      {std::nullopt, R"({"hf_token": "HF_abc"})", kDefaults},
      {std::nullopt, R"({"hf_token": "hf"})", kDefaults},
      {std::nullopt, R"({"hf_token": ""})", kDefaults},
      {std::nullopt, R"({"hf_token": 123})", kDefaults},
      // Locales: exactly en or ja.
      {std::nullopt, R"({"locale": "en"})", setup(false, nullptr, nullptr, "en")},
      {std::nullopt, R"({"locale": "fr", "locale": "ja"})", setup(false, nullptr, nullptr, "ja")},
      {std::nullopt, R"({"locale": "EN"})", kDefaults},
      {std::nullopt, R"({"locale": "en-US"})", kDefaults},
      {std::nullopt, R"({"locale": "de"})", kDefaults},
      // Settings that are no object hold nothing; the host file still counts.
      {R"({"modelId": "medium", "welcomeCompleted": true})", R"(["hf_abc"])", medium_done},
      {std::nullopt, R"({"hf_token": "hf_abc", "locale": "en")", kDefaults},
      {std::nullopt, "{\"locale\": \"en\", \"x\": \"\xFF\"}", kDefaults},
  };
  for (const auto& c : cases) {
    // Without this, a row that leaves a file out would read the one planted by an earlier row.
    fs::remove_all(user_);
    if (c.host) put("host.json", *c.host);
    if (c.settings) put("settings.json", *c.settings);
    EXPECT_EQ(saved_setup_json(load_saved_setup()), c.expected)
        << "host.json: " << c.host.value_or("<none>")
        << "\nsettings.json: " << c.settings.value_or("<none>");
  }
}

}  // namespace
}  // namespace ov
