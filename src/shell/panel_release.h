// When the page of a window hidden in the tray is released, and the lines that
// say so; the same for both shells. Toolkit-free so the setting is tested on its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ov::panel {

// Seconds the window stays hidden in the tray before its page is released.
// Tests shorten it; the program's own setting is the default.
inline constexpr char kReleaseDelayVariable[] = "ORVIK_VASK_RELEASE_HIDDEN_SECONDS";
inline constexpr std::chrono::seconds kDefaultReleaseDelay{60};

inline constexpr std::string_view kPanelReleasedLine =
    "panel page released while the window is hidden in the tray";
inline constexpr std::string_view kPanelRebuiltLine = "panel page rebuilt for the shown window";

// A whole number of seconds from 0 to one day; anything else gives the default.
std::chrono::milliseconds release_delay_from(const std::optional<std::string>& seconds);

}  // namespace ov::panel
