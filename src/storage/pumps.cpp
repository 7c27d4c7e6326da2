#include "storage/pumps.h"

#include <span>

#include "platform/threads.h"
#include "storage/log.h"
#include "storage/output_buffer.h"

namespace ov {
namespace {

// Room for the server to run ahead of the log writes.
constexpr unsigned long kPipeBuffer = 1 << 20;

void pump(OwnedHandle pipe) {
  request_pipe_buffer(pipe, kPipeBuffer);
  const LogSession keep_log_open;
  OutputBuffer output(append_to_log);
  for (;;) {
    const std::span<char> area = output.read_area();
    const long n = read_some(pipe, area.data(), static_cast<unsigned long>(area.size()));
    // A failed read ends the pump; what it gathered is dropped with it.
    if (n < 0) return;
    if (n == 0) break;
    output.commit(static_cast<std::size_t>(n));
  }
  output.finish();
}

void start_pump(std::optional<OwnedHandle> pipe) {
  if (!pipe) return;
  spawn_detached([pipe = std::move(*pipe)]() mutable { pump(std::move(pipe)); });
}

}  // namespace

void start_output_pumps(ChildProcess& child) {
  start_pump(child.take_stdout());
  start_pump(child.take_stderr());
}

}  // namespace ov
