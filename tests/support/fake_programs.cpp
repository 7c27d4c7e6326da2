#include "support/fake_programs.h"

#include "platform/files.h"
#include "platform/process.h"

namespace ov::testing {
namespace {

// A run's record: each argument followed by NUL, the run ended by \x01. On
// Windows the raw command line comes first, as one more field.
std::vector<FakeCall> parse_calls(const std::string& text, bool with_command_line) {
  std::vector<FakeCall> calls;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\x01', start);
    if (end == std::string::npos) break;
    FakeCall call;
    std::vector<std::string> fields;
    for (size_t i = start; i < end;) {
      const size_t nul = text.find('\0', i);
      if (nul == std::string::npos || nul > end) break;
      fields.push_back(text.substr(i, nul - i));
      i = nul + 1;
    }
    if (with_command_line && !fields.empty()) {
      call.command_line = fields.front();
      fields.erase(fields.begin());
    }
    call.args = std::move(fields);
    calls.push_back(std::move(call));
    start = end + 1;
  }
  return calls;
}

}  // namespace

FakePrograms::FakePrograms() {
  env_.set("PATH", bin_.path().string() + std::string(path_list_separator()) +
                       raw_env("PATH").value_or(""));
}

void FakePrograms::only_these() {
  env_.set("PATH", bin_.path().string());
}

std::vector<FakeCall> FakePrograms::calls(const std::string& name) const {
  const auto text = read_file(bin_ / (name + ".calls"));
  return parse_calls(text.value_or(""), !executable_suffix().empty());
}

}  // namespace ov::testing
