// Who shows the tray icon right now: a StatusNotifier host, an XEmbed
// notification area, or nobody. The close rule and the rescue of a hidden
// window hang on this answer, so it is kept apart from GTK and D-Bus and
// decided from plain facts the shell gathers.
#pragma once

#include <optional>
#include <string_view>

namespace ov::gtk {

enum class TrayHolder { none, status_notifier, xembed };

// What the shell knows at one moment.
struct TrayFacts {
  bool x11 = false;              // an XEmbed icon can exist at all
  bool watcher = false;          // a StatusNotifierWatcher owns its name
  bool registered = false;       // the watcher accepted our item
  bool host = false;             // the watcher says a host is registered
  bool sni_pending = false;      // registration or the host query still unanswered
  bool xembed_embedded = false;  // the XEmbed icon sits in a notification area
};

inline constexpr std::string_view kShownBySniLine = "tray icon shown by a StatusNotifier host";
inline constexpr std::string_view kShownByXembedLine =
    "tray icon shown in an XEmbed notification area";
inline constexpr std::string_view kNotShownLine =
    "tray icon not shown: no notification area holds it";

bool sni_shows_icon(const TrayFacts& facts);

// The XEmbed icon is offered only where X11 runs and no StatusNotifier host
// shows us (or might, while its answer is on the way): never two icons.
bool xembed_wanted(const TrayFacts& facts);

TrayHolder tray_holder(const TrayFacts& facts);

// Follows the holder across changes of the facts.
class TrayPresence {
 public:
  // The log line when the holder changed, none otherwise. The first holder is
  // "none" and goes unlogged: nothing is known before the first answer.
  std::optional<std::string_view> update(const TrayFacts& facts);
  TrayHolder holder() const { return holder_; }
  bool icon_visible() const { return holder_ != TrayHolder::none; }

 private:
  TrayHolder holder_ = TrayHolder::none;
};

}  // namespace ov::gtk
