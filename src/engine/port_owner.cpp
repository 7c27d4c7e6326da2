/*
 * Turns the listener table of the engine's port into a verdict, and another user's listener into
 * text for logs and errors. The judging works on whatever list it is given; the live queries read
 * the table anew on each call, so an answer can be out of date once acted on.
 */
#include "engine/port_owner.h"

#include "engine/probes.h"
#include "platform/env.h"
#include "platform/system.h"
#include "platform/text.h"
#include "storage/locations.h"

namespace ov {

PortVerdict judge_port(std::span<const PortListener> listeners) {
  PortVerdict verdict;
  for (const PortListener& l : listeners) {
    // This ends the loop even after listeners of ours; an empty list leaves the default, free.
    if (l.owner == ListenerOwner::other_user) return {PortUse::other_user, l};
    verdict.use = PortUse::ours;
  }
  return verdict;
}

std::string holder_description(const PortListener& holder) {
  std::string out = holder.program;
  const auto add = [&](const std::string& part) {
    if (part.empty()) return;
    // Without a program name the text starts at the next known part: "pid 4242, user alice".
    if (!out.empty()) out += ", ";
    out += part;
  };
  if (holder.pid != 0) add("pid " + std::to_string(holder.pid));
  if (!holder.user.empty()) add("user " + holder.user);
  return out;
}

std::string held_by_other_user_note(const PortListener& holder) {
  const std::string who = holder_description(holder);
  return "port " + std::to_string(kEnginePort) + " is held by another user's program" +
         (who.empty() ? "" : " (" + who + ")");
}

std::string held_by_other_user_text(const PortListener& holder) {
  const std::string who = holder_description(holder);
  return "Port " + std::to_string(kEnginePort) + " is held by another user's program" +
         (who.empty() ? "" : " (" + who + ")") +
         ", so the local engine cannot start. Only that user can stop it; then start the "
         "server again. Log: " +
         path_text_lossy(backend_log_path());
}

bool external_mode() {
  const auto value = env_var("ORVIK_VASK_EXTERNAL");
  if (!value) return false;
  const std::string v = ascii_lower(*value);
  // Other values, such as "on" or "1 " with a space, leave the mode off.
  return v == "1" || v == "yes" || v == "true";
}

PortVerdict port_verdict() {
  return judge_port(port_listeners(kEnginePort));
}

std::optional<PortListener> other_users_server() {
  auto verdict = port_verdict();
  // The verdict itself ignores external mode; the exception is made here.
  if (verdict.use != PortUse::other_user || external_mode()) return std::nullopt;
  return std::move(verdict.holder);
}

}  // namespace ov
