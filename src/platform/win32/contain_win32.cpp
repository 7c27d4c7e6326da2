// Contained children: each in a job object of its own with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE. Only the host holds the job's handle,
// so when the host ends for any reason the system closes it and ends every
// process in the job; processes the child starts join its job. A job of its
// own per child lets a stop end exactly one server's tree, and lets the job be
// closed once that server has ended, taking its leftovers with it.
#include <map>
#include <mutex>
#include <vector>

#include "platform/win32/spawn_win32.h"
#include "platform/win32/wide_win32.h"

namespace ov {
namespace win32 {
namespace {

struct Jobs {
  std::mutex mu;
  std::map<DWORD, OwnedHandle> by_pid;
  // Jobs of process ids that were reused before their record saw the end:
  // held, never closed, until the host ends.
  std::vector<OwnedHandle> orphaned;
};

Jobs& jobs() {
  static Jobs* j = new Jobs();  // never destroyed: handles must outlive every thread
  return *j;
}

}  // namespace

bool contain_in_job(HANDLE process, DWORD pid) {
  OwnedHandle job = owned(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.native(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits) ||
      !::AssignProcessToJobObject(job.native(), process)) {
    return false;
  }
  std::lock_guard lock(jobs().mu);
  auto& slot = jobs().by_pid[pid];
  if (slot.valid()) jobs().orphaned.push_back(std::move(slot));
  slot = std::move(job);
  return true;
}

void terminate_job_of(DWORD pid) {
  std::lock_guard lock(jobs().mu);
  auto it = jobs().by_pid.find(pid);
  if (it != jobs().by_pid.end()) ::TerminateJobObject(it->second.native(), 1);
}

void release_job_of(DWORD pid) {
  OwnedHandle job;
  {
    std::lock_guard lock(jobs().mu);
    auto it = jobs().by_pid.find(pid);
    if (it == jobs().by_pid.end()) return;
    job = std::move(it->second);
    jobs().by_pid.erase(it);
  }
  // Closing the last handle ends what is left in the job.
}

}  // namespace win32

void force_guard_containment_for_testing(bool) {}

}  // namespace ov
