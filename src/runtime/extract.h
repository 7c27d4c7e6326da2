// Unpacking runtime.zip into the runtime folder, rescuing what older versions
// kept inside it.
#pragma once

#include <filesystem>

#include "host/app.h"
#include "platform/cancel.h"
#include "platform/result.h"

namespace ov {

// Replaces `rt` with the contents of `zip`. Success means `rt` is a runtime root
// whose freshness marker carries the archive's time. The error text goes to the
// fallback search; on every failure the rescued model cache and studio data stay
// where they are, and `rt` is never deleted while a rescue is incomplete. Once
// `cancel` is raised the unpack tool is killed (`rt` is left incomplete, so the
// next start unpacks again) and no status is written.
Status unpack_runtime(App& app, const std::filesystem::path& zip, const std::filesystem::path& rt,
                      const Cancellation& cancel = Cancellation());

// VERSION.txt when that is a regular file, else run_server.py.
std::filesystem::path freshness_marker(const std::filesystem::path& rt);

}  // namespace ov
