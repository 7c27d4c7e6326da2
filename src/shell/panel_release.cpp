/*
 * Reads the release delay from text, using the default unless the whole text is valid.
 */
#include "shell/panel_release.h"

#include <charconv>

namespace ov::panel {

std::chrono::milliseconds release_delay_from(const std::optional<std::string>& seconds) {
  constexpr long kDay = 24 * 60 * 60;
  if (!seconds || seconds->empty()) return kDefaultReleaseDelay;
  long value = -1;
  const char* end = seconds->data() + seconds->size();
  auto [ptr, ec] = std::from_chars(seconds->data(), end, value);
  // The pointer check catches trailing text: "90s" gives 60 seconds, "90" gives 90.
  if (ec != std::errc() || ptr != end || value < 0 || value > kDay) return kDefaultReleaseDelay;
  return std::chrono::seconds(value);
}

}  // namespace ov::panel
