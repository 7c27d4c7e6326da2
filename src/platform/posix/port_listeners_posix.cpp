#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "platform/handle.h"
#include "platform/port_listeners.h"
#include "platform/process_find.h"

namespace ov {
namespace {

constexpr std::string_view kListenState = "0A";

struct Entry {
  TcpListenerRow row;
  unsigned long uid = 0;
  unsigned long inode = 0;
};

// The kernel prints each 32-bit word of an address as a number in host order:
// read it back the same way and the bytes come out in network order.
bool parse_address(std::string_view hex, bool ipv6, TcpListenerRow& row) {
  const std::size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t word = 0;
    const char* first = hex.data() + w * 8;
    if (std::from_chars(first, first + 8, word, 16).ec != std::errc()) return false;
    std::memcpy(row.address.data() + w * 4, &word, 4);
  }
  return true;
}

bool parse_line(const std::string& line, bool ipv6, Entry& e) {
  std::istringstream fields(line);
  std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
  if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode) ||
      state != kListenState) {
    return false;
  }
  const std::size_t colon = local.find(':');
  if (colon == std::string::npos) return false;
  unsigned long port = 0;
  const std::string_view p = std::string_view(local).substr(colon + 1);
  if (std::from_chars(p.data(), p.data() + p.size(), port, 16).ec != std::errc()) return false;
  e.row.ipv6 = ipv6;
  e.row.port = static_cast<std::uint16_t>(port);
  return parse_address(std::string_view(local).substr(0, colon), ipv6, e.row) &&
         std::from_chars(uid.data(), uid.data() + uid.size(), e.uid).ec == std::errc() &&
         std::from_chars(inode.data(), inode.data() + inode.size(), e.inode).ec == std::errc();
}

// The account name of `uid`. The system's user database is read anew only
// for another uid: the poller asks every second about the same listener.
std::string user_name(unsigned long uid) {
  static std::mutex mu;
  static std::optional<unsigned long> last_uid;
  static std::string last_name;
  std::lock_guard lock(mu);
  if (last_uid == uid) return last_name;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) != 0 || !found) {
    return std::to_string(uid);  // asked again next time: the database may answer then
  }
  last_uid = uid;
  last_name = found->pw_name;
  return last_name;
}

// The program behind another user's socket, for the texts that name it. The
// search reads every process's descriptors, so the poller asking every second
// about the same socket gets the answer found the first time.
void name_holder(unsigned long inode, PortListener& listener) {
  static std::mutex mu;
  static unsigned long last_inode = 0;
  static int last_pid = 0;
  static std::string last_program;
  std::lock_guard lock(mu);
  if (inode == 0) return;
  if (inode != last_inode) {
    last_inode = inode;
    last_pid = socket_holder(inode);
    last_program = last_pid != 0 ? executable_name(last_pid) : std::string();
  }
  listener.pid = last_pid;
  listener.program = last_program;
}

void add_listener(const Entry& e, std::uint16_t port, std::vector<PortListener>& out) {
  if (e.row.port != port || !receives_loopback(e.row)) return;
  PortListener listener;
  // The socket's uid is its creator's, kept by the kernel for everyone to
  // read; which process holds it shows only for processes we may inspect.
  listener.owner = e.uid == ::geteuid() ? ListenerOwner::current_user : ListenerOwner::other_user;
  listener.user = user_name(e.uid);
  if (listener.owner == ListenerOwner::other_user) name_holder(e.inode, listener);
  out.push_back(std::move(listener));
}

// The listening sockets of one family from the kernel's socket diagnostics
// (`socket`, a NETLINK_SOCK_DIAG socket), which walk only the listening
// sockets: the text tables walk every connection of the machine's hash table,
// a few milliseconds a read on a large machine, and the liveness poll asks
// every second. Nothing when the system refuses the query.
std::optional<std::vector<Entry>> query_listening(const OwnedHandle& socket, int family) {
  if (!socket.valid()) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.native(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  std::vector<Entry> out;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(socket.native(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    auto length = static_cast<unsigned int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      Entry e;
      e.row.ipv6 = family == AF_INET6;
      e.row.port = ntohs(m->id.idiag_sport);
      std::memcpy(e.row.address.data(), m->id.idiag_src, e.row.ipv6 ? 16 : 4);
      e.uid = m->idiag_uid;
      e.inode = m->idiag_inode;
      out.push_back(e);
    }
  }
}

void read_table(const char* path, bool ipv6, std::vector<Entry>& out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    Entry e;
    if (parse_line(line, ipv6, e)) out.push_back(e);
  }
}

}  // namespace

std::vector<PortListener> port_listeners(std::uint16_t port) {
  std::vector<Entry> entries;
  // One socket asks for both families; after a refused or broken answer it
  // is not trusted with the next question.
  OwnedHandle diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  for (const auto& [family, table] :
       {std::pair{AF_INET, "/proc/net/tcp"}, std::pair{AF_INET6, "/proc/net/tcp6"}}) {
    // Where the diagnostics are refused (a sandbox's filter), the text table
    // tells the same.
    if (auto listening = query_listening(diag, family)) {
      entries.insert(entries.end(), listening->begin(), listening->end());
    } else {
      diag = OwnedHandle();
      read_table(table, family == AF_INET6, entries);
    }
  }
  std::vector<PortListener> out;
  for (const Entry& e : entries) add_listener(e, port, out);
  return out;
}

}  // namespace ov
