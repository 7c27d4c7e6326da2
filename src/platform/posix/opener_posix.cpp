#include "platform/opener.h"
#include "platform/process.h"

namespace ov {

Status open_with_default_handler(std::string_view url) {
  LaunchOptions o;
  o.program = "xdg-open";
  o.args = {std::string(url)};
  o.stdin_mode = InputMode::closed;
  o.stdout_mode = OutputMode::discard;
  o.stderr_mode = OutputMode::discard;
  auto child = start_process(o);
  if (!child) return fail(child.error());
  return {};  // the handler runs on; dropping the record only closes our handles
}

}  // namespace ov
