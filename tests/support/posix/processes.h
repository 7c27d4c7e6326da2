// Finding a test's own stray processes by a mark they carry. A scan of /proc
// races with processes that end while it reads, so an entry that cannot be
// read is simply not a match. Marks hold the test program's pid, so a stray of
// another test program running beside this one is never counted here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ov::testing {

// `base` with this test program's pid appended: "599" gives "599.<pid>", a
// number `sleep` accepts, so the mark can be a sleep's own argument.
std::string own_mark(std::string_view base);

// Live processes (not zombies: those have no command line) whose command line
// holds `mark`.
std::vector<int> processes_with_argument(std::string_view mark);

// Live processes with `entry` ("NAME=value" or its start) in their environment.
std::vector<int> processes_with_environment(std::string_view entry);

}  // namespace ov::testing
