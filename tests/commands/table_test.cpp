/*
 * Exercises the path of a page command through CommandTable: dispatch finds the name, turns the
 * JSON arguments into a list of strings, runs the body and returns its JSON or a CommandError. The
 * error's kind tells a refusal before the body from a failure inside it and from an unknown name.
 * A small table with one body per outcome stands in for the real commands, and runs_ shows whether
 * a counted body was entered.
 */
#include "commands/table.h"

#include <gtest/gtest.h>

#include "storage/token_mask.h"
#include "support/fake_shell.h"

namespace ov {
namespace {

class TableTest : public ::testing::Test {
 protected:
  std::shared_ptr<App> app_ = App::create(std::make_shared<testing::FakeShell>());
  int runs_ = 0;
  // The keys listed with a command fix the positions its body sees: for echo, a[0] is modelId and
  // a[1] is hfToken. The bodies capture this fixture to count their runs.
  CommandTable table_ = *CommandTable::build({
      {"echo",
       {"modelId", "hfToken"},
       [this](App&, const CommandArgs& a) -> Result<Json> {
         ++runs_;
         return Json{{"m", a[0]}, {"t", a[1]}};
       }},
      {"nothing",
       {},
       [this](App&, const CommandArgs&) -> Result<Json> {
         ++runs_;
         return nullptr;
       }},
      {"broken", {}, [](App&, const CommandArgs&) -> Result<Json> { return fail("write x: no"); }},
      {"quoting",
       {},
       [](App&, const CommandArgs&) -> Result<Json> {
         return fail("studio answered: hf_TableQuotedToken0123");
       }},
  });
};

// The arguments come in the opposite order to the declared keys and still land in the right
// places. An undeclared key is ignored whatever its type, and a command without keys accepts null
// as well as an empty object.
TEST_F(TableTest, DecodesStringArgumentsByName) {
  auto r =
      table_.dispatch(*app_, "echo", {{"hfToken", "hf_x"}, {"modelId", "medium"}, {"extra", 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"m":"medium","t":"hf_x"})");
  EXPECT_EQ(table_.dispatch(*app_, "nothing", nlohmann::json::object())->dump(), "null");
  EXPECT_EQ(table_.dispatch(*app_, "nothing", nullptr)->dump(), "null");
}

// A key that is present but null counts as a wrong type, not as missing. An array is refused even
// with the right number of strings, since arguments are matched by name only.
TEST_F(TableTest, RefusesBadArgumentsBeforeTheBodyRuns) {
  struct Case {
    nlohmann::json args;
    std::string text;
  };
  const Case cases[] = {
      {{{"modelId", "m"}}, "invalid args for command echo: missing required key hfToken"},
      {{{"modelId", "m"}, {"hfToken", nullptr}},
       "invalid args for command echo: key hfToken must be a string"},
      {{{"modelId", 3}, {"hfToken", "t"}},
       "invalid args for command echo: key modelId must be a string"},
      {nlohmann::json::array({"m", "t"}),
       "invalid args for command echo: arguments must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = table_.dispatch(*app_, "echo", c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CommandError::Kind::refused);
    EXPECT_EQ(r.error().text, c.text);
  }
  // The counter is shared by all four cases, so zero means that none of them reached the echo
  // body.
  EXPECT_EQ(runs_, 0);
}

TEST_F(TableTest, ReportsBodyErrorsAndUnknownNames) {
  auto failed = table_.dispatch(*app_, "broken", nlohmann::json::object());
  EXPECT_EQ(failed.error().kind, CommandError::Kind::failed);
  EXPECT_EQ(failed.error().text, "write x: no");
  auto unknown = table_.dispatch(*app_, "format_disk", nlohmann::json::object());
  EXPECT_EQ(unknown.error().kind, CommandError::Kind::not_found);
  EXPECT_EQ(unknown.error().text, "command format_disk not found");
}

// Masking applies to the error text on its way out of dispatch; the body itself returned the full
// token.
TEST_F(TableTest, AnErrorQuotingAHandledTokenReachesThePageMasked) {
  remember_hub_token("hf_TableQuotedToken0123");
  auto failed = table_.dispatch(*app_, "quoting", nlohmann::json::object());
  EXPECT_EQ(failed.error().text, "studio answered: hf_…");
  // A result is data, not a message: the saved token goes back to the page as it is.
  EXPECT_EQ(
      table_.dispatch(*app_, "echo", {{"hfToken", "hf_TableQuotedToken0123"}, {"modelId", "m"}})
          ->at("t"),
      "hf_TableQuotedToken0123");
}

// The repeated name is not next to its first use, so comparing neighbours would miss it. The whole
// build fails and names the command, rather than letting one entry replace the other.
TEST(CommandTableBuild, RefusesDuplicateNames) {
  auto body = [](App&, const CommandArgs&) -> Result<Json> { return nullptr; };
  auto t = CommandTable::build({{"a", {}, body}, {"b", {}, body}, {"a", {}, body}});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "command a registered twice");
}

}  // namespace
}  // namespace ov
