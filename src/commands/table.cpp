/*
 * Turns a call by name into a checked call of a command body. build fills the map once and refuses
 * duplicates; dispatch then finds the command, collects its arguments in declared order and runs
 * the body. Each way to fail has its own error kind, so a caller can tell an unknown name or bad
 * arguments from a body that ran and failed.
 */
#include "commands/table.h"

#include "storage/token_mask.h"

namespace ov {

Result<CommandTable> CommandTable::build(std::vector<Command> commands) {
  CommandTable table;
  for (auto& c : commands) {
    // Copied first, because c is moved from in the emplace while the name is still needed as key
    // and in the error.
    std::string name = c.name;
    if (!table.commands_.emplace(name, std::move(c)).second)
      return fail("command " + name + " registered twice");
  }
  return table;
}

CommandOutcome CommandTable::dispatch(App& app, std::string_view name,
                                      const nlohmann::json& args) const {
  const auto it = commands_.find(name);
  if (it == commands_.end())
    return std::unexpected(
        CommandError{CommandError::Kind::not_found, "command " + std::string(name) + " not found"});
  const Command& command = it->second;
  auto refuse = [&](const std::string& why) {
    return std::unexpected(CommandError{CommandError::Kind::refused,
                                        "invalid args for command " + command.name + ": " + why});
  };
  // Null stands for "no arguments" and passes only for a command that declares none.
  if (!args.is_object() && !(args.is_null() && command.args.empty()))
    return refuse("arguments must be a JSON object");
  CommandArgs values;
  // Only declared keys are looked up; extra ones in the object are ignored.
  for (const auto& key : command.args) {
    const auto value = args.find(key);
    if (value == args.end()) return refuse("missing required key " + key);
    if (!value->is_string()) return refuse("key " + key + " must be a string");
    values.push_back(value->get<std::string>());
  }
  auto result = command.body(app, values);
  // The page shows an error as it is: a studio's answer quoted in it is masked here.
  if (!result)
    return std::unexpected(
        CommandError{CommandError::Kind::failed, mask_hub_tokens(result.error())});
  return std::move(*result);
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

}  // namespace ov
