// A host in miniature for the containment tests: starts `CHILD spawn PIDS`
// as a contained child, writes that child's id to OURS, then waits to be killed.
#include <windows.h>

#include <fstream>

#include "platform/process.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  ov::LaunchOptions o;
  o.program = ov::path_from_utf8(argv[1]);
  o.args = {"spawn", argv[2]};
  o.contained = true;
  auto child = ov::start_process(o);
  if (!child) return 3;
  std::ofstream(ov::path_from_utf8(argv[3])) << child->pid() << "\n";
  ::Sleep(INFINITE);
  return 0;
}
