// host.json: any bytes read without a crash, and what is read (the defaults
// included) is written as valid UTF-8 JSON that reads back the same.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/text.h"
#include "storage/prefs_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ov::HostPrefs prefs = ov::parse_host_prefs(text);

  const std::string written = ov::host_prefs_text(prefs);
  OV_FUZZ_CHECK(ov::is_valid_utf8(written));
  OV_FUZZ_CHECK(nlohmann::json::accept(written));

  const ov::HostPrefs again = ov::parse_host_prefs(written);
  OV_FUZZ_CHECK(again.welcome_completed == prefs.welcome_completed);
  OV_FUZZ_CHECK(again.model_id == prefs.model_id);
  return 0;
}
