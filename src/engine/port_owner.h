// Whose server answers on port 8787. Only a server of this user is attached
// to, stopped or waited on, or told anything (the welcome flow sends it the
// hub token); another user's is left alone.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/port_listeners.h"

namespace ov {

enum class PortUse { free, ours, other_user };

struct PortVerdict {
  PortUse use = PortUse::free;
  PortListener holder;  // the other user's listener, when use is other_user
};

// Any listener of another user decides it. A listener the system does not name
// counts as ours, as everything did before owners could be told apart: only a
// table without process ids (Wine's) gives one, and refusing it would refuse
// every server there.
PortVerdict judge_port(std::span<const PortListener> listeners);

// What is known of the holder: "python3, pid 4242, user alice"; empty when
// nothing is.
std::string holder_description(const PortListener& holder);

// "port 8787 is held by another user's program (…)", for the requests that
// were not sent because of it.
std::string held_by_other_user_note(const PortListener& holder);

// The start's error when another user's program holds the port.
std::string held_by_other_user_text(const PortListener& holder);
inline constexpr std::string_view kHeldByOtherUserStatus =
    "Port 8787 is held by another user's program — the local engine cannot start.";

// ORVIK_VASK_EXTERNAL is 1, yes or true (ASCII case ignored, nothing trimmed).
bool external_mode();

// The listeners on 8787 judged now.
PortVerdict port_verdict();

// The other user's listener on 8787 that the host must leave alone; none when
// there is none, or in external mode (the user chose an outside server).
std::optional<PortListener> other_users_server();

}  // namespace ov
