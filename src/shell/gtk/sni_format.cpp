/*
 * Makes the item's bus name from a process id and repacks RGBA rows as the A, R, G, B bytes of a
 * tray pixmap.
 */
#include "shell/gtk/sni_format.h"

namespace ov::gtk {

std::string sni_bus_name(long pid) {
  return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
}

std::vector<std::uint8_t> sni_argb_from_rgba(const std::uint8_t* rgba, int width, int height,
                                             int stride) {
  std::vector<std::uint8_t> out;
  if (width <= 0 || height <= 0) return out;
  out.reserve(std::size_t(width) * std::size_t(height) * 4);
  for (int y = 0; y < height; ++y) {
    // Rows start stride bytes apart, so row padding is skipped: bytes 10 20 30 FF come out as FF
    // 10 20 30.
    const std::uint8_t* row = rgba + std::size_t(y) * std::size_t(stride);
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = row + std::size_t(x) * 4;
      out.insert(out.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  return out;
}

}  // namespace ov::gtk
