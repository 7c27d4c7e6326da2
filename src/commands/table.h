// The command table: the panel page calls the host by name with a JSON object
// of camelCase string arguments and gets a JSON value or an error text back.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.h"
#include "platform/result.h"

namespace ov {

using Json = nlohmann::ordered_json;

// The arguments of one call, in the order the command declares them.
using CommandArgs = std::vector<std::string>;

struct Command {
  std::string name;
  std::vector<std::string> args;  // every argument is required and is a JSON string
  std::function<Result<Json>(App&, const CommandArgs&)> body;
};

struct CommandError {
  enum class Kind {
    refused,    // the arguments were missing or of the wrong type; no body ran
    failed,     // the body returned an error text
    not_found,  // no command of that name
  };
  Kind kind;
  std::string text;
};

using CommandOutcome = std::expected<Json, CommandError>;

class CommandTable {
 public:
  // Refuses a table that names a command twice.
  static Result<CommandTable> build(std::vector<Command> commands);

  // Decodes `args` (the JSON object the page sent) and runs the body. Runs on
  // the event-loop thread.
  CommandOutcome dispatch(App& app, std::string_view name, const nlohmann::json& args) const;

  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace ov
