#include <gtest/gtest.h>

#include <vector>

#include "shell/gtk/sni_format.h"
#include "shell/gtk/tray_presence.h"

namespace ov::gtk {
namespace {

constexpr TrayFacts kNothing{};

TrayFacts sni(bool host, bool x11 = false) {
  return {.x11 = x11, .watcher = true, .registered = true, .host = host};
}

TEST(TrayPresence, WhoHoldsTheIconAndWhetherXembedIsOffered) {
  struct Case {
    const char* what;
    TrayFacts facts;
    TrayHolder holder;
    bool xembed_offered;
  };
  const Case cases[] = {
      {"no bus, Wayland", kNothing, TrayHolder::none, false},
      {"no bus, X11, nothing docked", {.x11 = true}, TrayHolder::none, true},
      {"no bus, X11, docked", {.x11 = true, .xembed_embedded = true}, TrayHolder::xembed, true},
      {"watcher with a host", sni(true), TrayHolder::status_notifier, false},
      {"watcher without a host, Wayland", sni(false), TrayHolder::none, false},
      {"watcher without a host, X11 tray docks us",
       {.x11 = true, .watcher = true, .registered = true, .xembed_embedded = true},
       TrayHolder::xembed,
       true},
      // A host that shows us wins over a notification area that still holds
      // the XEmbed icon for a moment: never two icons.
      {"both at once",
       {.x11 = true, .watcher = true, .registered = true, .host = true, .xembed_embedded = true},
       TrayHolder::status_notifier,
       false},
      {"registration on the way",
       {.x11 = true, .watcher = true, .sni_pending = true},
       TrayHolder::none,
       false},
      {"host claimed but not registered", {.watcher = true, .host = true}, TrayHolder::none, false},
      {"host claimed, watcher gone", {.registered = true, .host = true}, TrayHolder::none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_holder(c.facts), c.holder) << c.what;
    EXPECT_EQ(xembed_wanted(c.facts), c.xembed_offered) << c.what;
  }
}

TEST(TrayPresence, EachChangeOfHolderIsLoggedOnce) {
  TrayPresence presence;
  std::vector<std::string> lines;
  const auto apply = [&](const TrayFacts& facts) {
    if (auto line = presence.update(facts)) lines.emplace_back(*line);
  };
  apply(kNothing);  // the starting state is not news
  EXPECT_FALSE(presence.icon_visible());
  apply(sni(true, true));
  apply(sni(true, true));
  EXPECT_TRUE(presence.icon_visible());
  apply({.x11 = true});  // the watcher left
  apply({.x11 = true, .xembed_embedded = true});
  apply({.x11 = true, .xembed_embedded = true});
  apply(sni(false, true));  // a watcher with no host: XEmbed stays offered
  apply({.x11 = true, .watcher = true, .registered = true, .xembed_embedded = true});
  apply(kNothing);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       std::string(kShownBySniLine),
                       std::string(kNotShownLine),
                       std::string(kShownByXembedLine),
                       std::string(kNotShownLine),
                       std::string(kShownByXembedLine),
                       std::string(kNotShownLine),
                   }));
}

TEST(SniFormat, BusNameCarriesThePid) {
  EXPECT_EQ(sni_bus_name(4242), "org.kde.StatusNotifierItem-4242-1");
}

TEST(SniFormat, PixmapIsArgbInNetworkOrderAndNotPremultiplied) {
  // Two rows of two pixels, rows padded to 12 bytes as GdkPixbuf pads them.
  const std::uint8_t rgba[] = {
      0x10, 0x20, 0x30, 0xFF, 0x80, 0x40, 0x20, 0x80, 0xEE, 0xEE, 0xEE, 0xEE,  //
      0xFF, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0xEE, 0xEE, 0xEE, 0xEE,
  };
  const std::vector<std::uint8_t> argb = sni_argb_from_rgba(rgba, 2, 2, 12);
  const std::vector<std::uint8_t> want = {
      0xFF, 0x10, 0x20, 0x30,  // opaque: only the order changes
      0x80, 0x80, 0x40, 0x20,  // half transparent: colour kept as is, not scaled by alpha
      0x00, 0xFF, 0x00, 0x00,  // fully transparent keeps its colour too
      0x04, 0x01, 0x02, 0x03,
  };
  EXPECT_EQ(argb, want);
  EXPECT_TRUE(sni_argb_from_rgba(rgba, 0, 2, 12).empty());
}

}  // namespace
}  // namespace ov::gtk
