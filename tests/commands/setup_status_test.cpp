// The studio's setup-status answer as the panel gets it: the body's JSON passed
// through, or one error text.
#include <gtest/gtest.h>

#include "commands/panel.h"
#include "platform/text.h"

namespace ov {
namespace {

std::string outcome_of(const Result<Json>& result) {
  return result ? "value " + result->dump() : "error " + result.error();
}

TEST(SetupStatusAnswer, PassesTheBodyThroughOrNamesWhatWasWrong) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string at_limit =
      std::string(kMaxJsonNesting, '[') + std::string(kMaxJsonNesting, ']');
  struct Case {
    int status;
    std::string body, outcome;
  };
  const Case cases[] = {
      {200, R"({"state": "ready", "progress": 1})", R"(value {"state":"ready","progress":1})"},
      {399, "[]", "value []"},
      {404, R"({"detail": "Not Found"})", "error GET /api/setup: HTTP status 404"},
      {500, "{", "error GET /api/setup: HTTP status 500"},
      // Invalid UTF-8 is read as U+FFFD, never an error or an exception.
      {200, "{\"m\": \"caf\xE9\"}", "value {\"m\":\"caf\xEF\xBF\xBD\"}"},
      {200, "<html>",
       "error parse setup json: [json.exception.parse_error.101] parse error at "
       "line 1, column 1: syntax error while parsing value - invalid literal; "
       "last read: '<'"},
      {200, at_limit, "value " + at_limit},
      // Passed on, this would overflow the stack where the shell writes it for the page.
      {200, deep, "error parse setup json: nested deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_of(setup_status_from(c.status, c.body)), c.outcome)
        << c.status << " " << c.body.substr(0, 40);
  }
}

}  // namespace
}  // namespace ov
