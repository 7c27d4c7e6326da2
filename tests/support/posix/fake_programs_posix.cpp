/*
 * Writes each fake as an sh script in the temporary folder, with its texts and exit code built in.
 * When run, the script first appends its arguments to a .calls file beside it, then waits, copies,
 * prints and exits.
 */
#include <fstream>

#include "support/fake_programs.h"

namespace ov::testing {

FakePrograms::~FakePrograms() = default;

namespace {

// The text as one single-quoted sh word.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

void FakePrograms::add(const std::string& name, const FakeRun& run) {
  const auto p = bin_ / name;
  const auto record = bin_ / (name + ".calls");
  std::ofstream script(p);
  // NUL ends each argument and byte 1 ends the run, so empty arguments and runs without arguments
  // still show.
  script << "#!/bin/sh\n"
         << "{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf '\\001'; } >> "
         << quoted(record.string()) << "\n";
  // Whole milliseconds become seconds: 1500 gives "sleep 1.5".
  if (run.delay.count() > 0) script << "sleep " << run.delay.count() / 1000.0 << "\n";
  if (!run.copies.empty()) {
    script << "for last in \"$@\"; do :; done\n"
           << "cp -R " << quoted(run.copies.string() + "/.") << " \"$last\"\n";
  }
  script << "printf '%s' " << quoted(run.out) << "\n"
         << "printf '%s' " << quoted(run.err) << " >&2\n"
         << "exit " << run.exit_code << "\n";
  // Closed before anyone runs it: the text must be flushed, and Linux refuses to execute a file
  // still open for writing.
  script.close();
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

}  // namespace ov::testing
