// Unpacking runtime.zip into the runtime folder, rescuing what older versions
// kept inside it.
#pragma once

#include <chrono>
#include <filesystem>

#include "host/app.h"
#include "platform/cancel.h"
#include "platform/result.h"

namespace ov {

// How long one unpack tool may run. A large studio on a slow disk takes about
// five minutes; a tool still running long after that is stuck, not slow.
inline constexpr std::chrono::minutes kUnpackLimit{30};

// Replaces `rt` with the contents of `zip`. Success means `rt` is a runtime root
// whose freshness marker carries the archive's time. The archive is unpacked into
// `staging_dir(rt)` and renamed into place when complete, so a failed or
// interrupted unpack leaves no `rt` at all, and its partial copy is removed. The
// error text goes to the fallback search; it names the cause the tools reported
// when they reported one (a full disk, a refused write). On every failure the
// rescued model cache and studio data stay where they are, and `rt` is never
// deleted while a rescue is incomplete. The old `rt` is renamed aside before it
// is deleted: one that cannot be renamed stays whole (and the unpack fails), one
// that cannot be deleted completely stays aside, logged, for the next start. Once `cancel` is
// raised the unpack tool is killed and no status is written; so is a tool still running after
// `limit`.
Status unpack_runtime(App& app, const std::filesystem::path& zip, const std::filesystem::path& rt,
                      const Cancellation& cancel = Cancellation(),
                      std::chrono::milliseconds limit = kUnpackLimit);

// Removes the replaced runtimes an earlier unpack could not delete (the
// "{rt}.old-{n}" folders beside `rt`; a file held open kept them), logging each.
// One try each: what still resists waits for the next start.
void remove_replaced_runtimes(const std::filesystem::path& rt);

// Where `rt` is unpacked before it is put in place: "runtime.unpacking" beside it.
std::filesystem::path staging_dir(const std::filesystem::path& rt);

// VERSION.txt when that is a regular file, else run_server.py.
std::filesystem::path freshness_marker(const std::filesystem::path& rt);

}  // namespace ov
