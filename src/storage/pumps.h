// Copies the studio server's output into the host log.
#pragma once

#include "platform/process.h"

namespace ov {

// Takes the child's stdout/stderr pipes (a missing one is skipped) and copies
// each into the log on a detached thread, until the pipe ends or fails.
void start_output_pumps(ChildProcess& child);

}  // namespace ov
