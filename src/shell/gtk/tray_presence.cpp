/*
 * Turns one snapshot of facts into the icon's holder by plain boolean rules, StatusNotifier before
 * XEmbed, and remembers the last holder so that only a change yields a log line.
 */
#include "shell/gtk/tray_presence.h"

namespace ov::gtk {

bool sni_shows_icon(const TrayFacts& facts) {
  return facts.watcher && facts.registered && facts.host;
}

bool xembed_wanted(const TrayFacts& facts) {
  // On X11 with a watcher but no host, this is false while sni_pending is set and turns true once
  // the answer is in.
  return facts.x11 && !sni_shows_icon(facts) && !facts.sni_pending;
}

TrayHolder tray_holder(const TrayFacts& facts) {
  if (sni_shows_icon(facts)) return TrayHolder::status_notifier;
  if (xembed_wanted(facts) && facts.xembed_embedded) return TrayHolder::xembed;
  return TrayHolder::none;
}

std::optional<std::string_view> TrayPresence::update(const TrayFacts& facts) {
  const TrayHolder now = tray_holder(facts);
  if (now == holder_) return std::nullopt;
  holder_ = now;
  switch (now) {
    case TrayHolder::status_notifier:
      return kShownBySniLine;
    case TrayHolder::xembed:
      return kShownByXembedLine;
    case TrayHolder::none:
      break;
  }
  return kNotShownLine;
}

}  // namespace ov::gtk
