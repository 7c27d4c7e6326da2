// The host log: one plain-text file that receives the host's own lines and the
// studio server's output. Written only; never truncated or rotated.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ov {

// Appends `text` and one LF to logs/backend.log. Opens, appends and closes per
// line (unless a LogSession keeps it open), so the user may delete the file or
// folder meanwhile; the next line creates them again. Callable from any
// thread; each line lands whole. Invalid UTF-8 (a server's answer quoted in a
// line) is written as U+FFFD: the log stays text.
void host_log(std::string_view text);

// Appends `bytes` as they are (no line end added), the same way host_log opens
// the file. Used by the output pumps. Here both mask the hub tokens the host
// has handled (storage/token_mask.h).
void append_to_log(std::string_view bytes);

// While one of these lives (an output pump runs), the log stays open between
// writes: the server's output arrives far faster than a file can be opened per
// read. Before each write the file is checked to be still in place; one that
// was removed, moved away or replaced is opened (created) again.
class LogSession {
 public:
  LogSession();
  ~LogSession();
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;
};

// What the user is told when the log cannot be written.
std::string log_failure_text(const std::filesystem::path& log, std::string_view error);

// A log that cannot be written is said once on standard error and to
// `notify`, and said again only after a write has succeeded in between: a
// server pouring output into an unwritable log must not flood either. At most
// one receiver; a new one replaces it, an empty one removes it. A receiver
// installed while the log is failing is told at once. `notify` runs on the
// writing thread, whose caller may hold a state lock: it must take none.
void on_log_failure(std::function<void(const std::string&)> notify);

}  // namespace ov
