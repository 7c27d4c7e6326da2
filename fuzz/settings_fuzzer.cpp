// settings.json: the input is the file's content, then optionally a NUL byte
// and a patch (JSON text holds no raw NUL, so nothing is lost by the split).
// Any content reads without a crash; what is read writes back as valid UTF-8
// and reads back equal; a patch merged into an object replaces exactly its own
// keys and keeps every other one.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/text.h"
#include "storage/prefs_format.h"

namespace {

using nlohmann::json;

// What reading `value` back from its written form gives.
json written_and_read(const json& value) {
  const std::string written = ov::settings_text(value);
  OV_FUZZ_CHECK(ov::is_valid_utf8(written));
  auto read = ov::parse_settings(written);
  OV_FUZZ_CHECK(read.has_value());
  return std::move(*read);
}

void check_merge(const json& settings, const json& patch) {
  const json merged = written_and_read(ov::merged_settings(settings, patch));
  OV_FUZZ_CHECK(merged.is_object());
  if (!patch.is_object()) {
    OV_FUZZ_CHECK(merged == settings);
    return;
  }
  for (const auto& [key, value] : patch.items()) {
    const auto it = merged.find(key);
    OV_FUZZ_CHECK(it != merged.end() && *it == value);
  }
  std::size_t kept = 0;
  for (const auto& [key, value] : settings.items()) {
    if (patch.contains(key)) continue;
    const auto it = merged.find(key);
    OV_FUZZ_CHECK(it != merged.end() && *it == value);
    ++kept;
  }
  OV_FUZZ_CHECK(merged.size() == patch.size() + kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const auto settings = ov::parse_settings(input.substr(0, split));
  if (!settings) return 0;
  OV_FUZZ_CHECK(written_and_read(*settings) == *settings);

  // merge_settings merges into an object only: anything else is set aside first.
  if (split == std::string_view::npos || !settings->is_object()) return 0;
  if (const auto patch = ov::parse_settings(input.substr(split + 1)))
    check_merge(*settings, *patch);
  return 0;
}
