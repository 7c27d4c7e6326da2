// The command bridge's argument decoding, with the panel's real command names
// and argument lists but bodies that only record their call. The input is a
// command name, a line end and the JSON text the page sent. Any call is decoded
// without a crash; an unknown name answers not found; a call whose arguments
// are missing or not strings is refused before any body runs; any other call
// runs its body once with the arguments in their declared order.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/panel.h"
#include "fuzz/check.h"
#include "support/fake_shell.h"

namespace {

using nlohmann::json;

struct Bridge {
  std::vector<ov::Command> commands = ov::panel_command_list();
  std::optional<ov::CommandArgs> ran;  // the arguments of the body that last ran
  ov::CommandTable table;
  std::shared_ptr<ov::App> app = ov::App::create(std::make_shared<ov::testing::FakeShell>());

  Bridge() {
    std::vector<ov::Command> recording = commands;
    for (auto& command : recording) {
      command.body = [this](ov::App&, const ov::CommandArgs& args) -> ov::Result<ov::Json> {
        OV_FUZZ_CHECK(!ran.has_value());
        ran = args;
        return nullptr;
      };
    }
    auto built = ov::CommandTable::build(std::move(recording));
    OV_FUZZ_CHECK(built.has_value());
    table = std::move(*built);
  }

  const ov::Command* find(std::string_view name) const {
    for (const auto& command : commands) {
      if (command.name == name) return &command;
    }
    return nullptr;
  }
};

// The declared arguments' values in order, or none when the call must be refused.
std::optional<ov::CommandArgs> decodable(const ov::Command& command, const json& args) {
  if (args.is_null() && command.args.empty()) return ov::CommandArgs{};
  if (!args.is_object()) return std::nullopt;
  ov::CommandArgs values;
  for (const auto& key : command.args) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    values.push_back(it->get<std::string>());
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bridge bridge;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view name = input.substr(0, line_end);
  // The shells answer text that is not JSON themselves, before any dispatch.
  const json args = json::parse(input.substr(line_end + 1), nullptr, false);
  if (args.is_discarded()) return 0;

  bridge.ran.reset();
  const auto outcome = bridge.table.dispatch(*bridge.app, name, args);
  const ov::Command* command = bridge.find(name);
  if (!command) {
    OV_FUZZ_CHECK(!outcome && outcome.error().kind == ov::CommandError::Kind::not_found);
    OV_FUZZ_CHECK(!bridge.ran.has_value());
    return 0;
  }
  const auto expected = decodable(*command, args);
  if (!expected) {
    OV_FUZZ_CHECK(!outcome && outcome.error().kind == ov::CommandError::Kind::refused);
    OV_FUZZ_CHECK(outcome.error().text.starts_with("invalid args for command " + command->name));
    OV_FUZZ_CHECK(!bridge.ran.has_value());
    return 0;
  }
  OV_FUZZ_CHECK(outcome.has_value() && outcome->is_null());
  OV_FUZZ_CHECK(bridge.ran == expected);
  return 0;
}
