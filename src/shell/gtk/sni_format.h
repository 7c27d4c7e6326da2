// The plain-data side of the StatusNotifier tray icon: its bus name and the
// pixel order panels read. Toolkit-free so byte-order slips show in unit tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ov::gtk {

// "org.kde.StatusNotifierItem-{pid}-1": the name panels and watchers expect.
std::string sni_bus_name(long pid);

// IconPixmap data: ARGB32 in network byte order (bytes A, R, G, B per pixel),
// not premultiplied, from rows of straight RGBA as a GdkPixbuf holds them.
// `stride` is the distance between rows in bytes.
std::vector<std::uint8_t> sni_argb_from_rgba(const std::uint8_t* rgba, int width, int height,
                                             int stride);

}  // namespace ov::gtk
