// The host log: one plain-text file that receives the host's own lines and the
// studio server's output. Written only; never truncated or rotated.
#pragma once

#include <string_view>

namespace ov {

// Appends `text` and one LF to logs/backend.log. Opens, appends and closes per
// line, so the user may delete the file or folder meanwhile; never fails
// visibly. Callable from any thread; each line lands whole. Invalid UTF-8 (a
// server's answer quoted in a line) is written as U+FFFD: the log stays text.
void host_log(std::string_view text);

// Appends `bytes` as they are (no line end added), the same way host_log opens
// the file. Used by the output pumps. Here both mask the hub tokens the host
// has handled (storage/token_mask.h).
void append_to_log(std::string_view bytes);

}  // namespace ov
