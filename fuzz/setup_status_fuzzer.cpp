// The studio's setup-status answer: the first two bytes are the HTTP status
// (little-endian), the rest the body. Any answer is read without a crash or an
// escaping exception; the result is the body's JSON (invalid UTF-8 read as
// U+FFFD) or one of its error texts, and a passed-through value can be
// written for the page.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/panel.h"
#include "fuzz/check.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = data[0] | (data[1] << 8);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto result = ov::setup_status_from(status, body);

  if (status >= 400) {
    OV_FUZZ_CHECK(!result);
    OV_FUZZ_CHECK(result.error() == "GET /api/setup: HTTP status " + std::to_string(status));
    return 0;
  }
  if (ov::json_nesting_exceeds(body, ov::kMaxJsonNesting)) {
    OV_FUZZ_CHECK(!result);
    OV_FUZZ_CHECK(result.error() == "parse setup json: nested deeper than " +
                                        std::to_string(ov::kMaxJsonNesting) + " levels");
    return 0;
  }
  const ov::Json expected = ov::Json::parse(ov::utf8_lossy(body), nullptr, false);
  if (expected.is_discarded()) {
    OV_FUZZ_CHECK(!result);
    OV_FUZZ_CHECK(result.error().starts_with("parse setup json: "));
    return 0;
  }
  OV_FUZZ_CHECK(result.has_value());
  OV_FUZZ_CHECK(*result == expected);
  // Strict: a string that is not UTF-8 would throw here.
  OV_FUZZ_CHECK(!result->dump().empty());
  return 0;
}
