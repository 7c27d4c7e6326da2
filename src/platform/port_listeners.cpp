#include "platform/port_listeners.h"

#include <algorithm>

namespace ov {
namespace {

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

bool ipv4_receives_loopback(std::span<const std::uint8_t> a) {
  return a[0] == 127 || all_zero(a);
}

}  // namespace

bool receives_loopback(const TcpListenerRow& row) {
  const std::span<const std::uint8_t> a(row.address);
  if (!row.ipv6) return ipv4_receives_loopback(a.first(4));
  constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (all_zero(a) || row.address == kLoopback6) return true;
  const bool mapped = all_zero(a.first(10)) && a[10] == 0xff && a[11] == 0xff;
  return mapped && ipv4_receives_loopback(a.last(4));
}

std::vector<PortListener> listeners_from_table(
    std::span<const TcpListenerRow> rows, std::uint16_t port,
    const std::function<PortListener(int pid)>& owner_of) {
  std::vector<PortListener> out;
  for (const TcpListenerRow& row : rows) {
    if (row.port != port || !receives_loopback(row)) continue;
    // Process id 0 is the idle process on Windows, never a listener's owner:
    // the table did not say whose socket it is (so Wine's table, always).
    if (row.pid == 0) {
      out.push_back({});
      continue;
    }
    PortListener listener = owner_of(row.pid);
    listener.pid = row.pid;
    out.push_back(std::move(listener));
  }
  return out;
}

}  // namespace ov
