// CPU masks and processor-group aware affinity. A thread can run on the CPUs
// of one processor group only, so a mask must lie within one group.
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "base/debug.h"
#include "base/log.h"
#include "kiv_posix.h"
#include "os/windows/cpu_groups.h"

void kiv_cpuset_init(cpu_set_t* mask) {
  for (uint64_t& r : mask->row) r = 0;
}

void kiv_cpu_set(cpu_set_t* mask, int cpu) {
  // CPU 70 is bit 6 of row 1 (70 / 64 and 70 % 64). A number outside the mask is ignored here and
  // in kiv_cpu_clear, and kiv_cpu_isset reports it as not set.
  if (cpu >= 0 && cpu < CPU_SETSIZE) mask->row[cpu / 64] |= 1ULL << (cpu % 64);
}

void kiv_cpu_clear(cpu_set_t* mask, int cpu) {
  if (cpu >= 0 && cpu < CPU_SETSIZE) mask->row[cpu / 64] &= ~(1ULL << (cpu % 64));
}

int kiv_cpu_isset(const cpu_set_t* mask, int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return 0;
  return (mask->row[cpu / 64] >> (cpu % 64)) & 1;
}

int kiv_cpu_count(const cpu_set_t* mask) {
  int n = 0;
  for (uint64_t r : mask->row) n += __builtin_popcountll(r);
  return n;
}

int first_set_cpu(const cpu_set_t* mask) { return kiv_mask_first_cpu(mask->row); }

int last_set_cpu(const cpu_set_t* mask) { return kiv_mask_last_cpu(mask->row); }

namespace {

// The group affinity of the mask over the active processor groups.
int group_affinity_of(const cpu_set_t* mask, GROUP_AFFINITY* ga) {
  // The active CPU count of each group, from which a mask over all CPUs is resolved to one group
  // and the bits within it. The array bounds the number of groups considered, hence the clamp
  // below.
  unsigned int sizes[64];
  WORD groups = GetActiveProcessorGroupCount();
  if (groups > 64) groups = 64;
  for (WORD g = 0; g < groups; g++) sizes[g] = GetActiveProcessorCount(g);
  int group;
  uint64_t bits;
  if (kiv_mask_group(mask->row, sizes, groups, &group, &bits)) return -1;
  *ga = {};
  ga->Group = static_cast<WORD>(group);
  ga->Mask = static_cast<KAFFINITY>(bits);
  return 0;
}

// The handle stays the caller's to close; id serves only the message. A mask that yields no single
// group fails before the thread is touched.
int set_thread_group_affinity(HANDLE thread, unsigned long id, const cpu_set_t* mask) {
  GROUP_AFFINITY ga;
  if (group_affinity_of(mask, &ga)) return -1;
  if (!SetThreadGroupAffinity(thread, &ga, nullptr)) {
    log_err(
        "kiv_setaffinity: failed to set thread affinity (pid %d, group %d, mask %llx, "
        "GetLastError=%lu)\n",
        static_cast<int>(id), ga.Group, static_cast<unsigned long long>(ga.Mask), GetLastError());
    return -1;
  }
  return 0;
}

}  // namespace

int kiv_setaffinity_tid(unsigned long thread_id, const cpu_set_t* mask) {
  HANDLE h = OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE, thread_id);
  if (!h) {
    log_err("kiv_setaffinity: failed to get handle for pid %d\n", static_cast<int>(thread_id));
    return -1;
  }
  const int ret = set_thread_group_affinity(h, thread_id, mask);
  CloseHandle(h);
  return ret;
}

// Builds the mask from the process's group and its affinity within that group, moved up by the
// number of CPUs in the groups before it. A process spread over several groups is refused, since
// GetProcessAffinityMask describes one group. *mask is written only once every check has passed.
int kiv_getaffinity_pid(unsigned long process_id, cpu_set_t* mask) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (!h) {
    log_err("kiv_getaffinity: failed to get handle for pid %d\n", static_cast<int>(process_id));
    return -1;
  }
  int ret = -1;
  USHORT group_list[16], group_count = 16;
  DWORD_PTR process_mask = 0, system_mask = 0;
  int group_start = 0;
  DWORD group_size = 0;
  // These variables are declared ahead of the first goto because C++ does not let a jump to out
  // pass over an initialization.
  WORD groups = 0;
  // Without processor groups (older systems, and wine) a process has group 0.
  BOOL ok = GetProcessGroupAffinity(h, &group_count, group_list);
  if (!ok && GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) {
    group_list[0] = 0;
    group_count = 1;
    ok = TRUE;
  }
  if (!ok) {
    log_err("%s: failed to get single group affinity for pid %d (%lu)\n", __func__,
            static_cast<int>(process_id), GetLastError());
    goto out;
  }
  if (group_count > 1) {
    log_err("%s: pid %d is associated with %d process groups\n", __func__,
            static_cast<int>(process_id), group_count);
    goto out;
  }
  if (!GetProcessAffinityMask(h, &process_mask, &system_mask)) {
    log_err("%s: GetProcessAffinityMask() failed for pid %d\n", __func__,
            static_cast<int>(process_id));
    goto out;
  }
  groups = GetActiveProcessorGroupCount();
  if (!groups) {
    log_err("kiv_getaffinity: error retrieving total processor groups\n");
    goto out;
  }
  dprint(FD_PROCESS, "current_groups=%d group_count=%d\n", group_list[0], groups);
  // Adds up the sizes of the groups before the process's own. With groups of 64 CPUs and a process
  // in group 1, the loop ends with group_start 64 and group_size 64.
  for (WORD g = 0;; g++) {
    if (g >= groups) {
      log_err("kiv_getaffinity: could not find processor group %d\n", group_list[0]);
      goto out;
    }
    group_size = GetActiveProcessorCount(g);
    if (!group_size) {
      log_err("kiv_getaffinity: error retrieving size of processor group %d\n", g);
      goto out;
    }
    if (g == group_list[0]) break;
    group_start += static_cast<int>(group_size);
  }
  dprint(FD_PROCESS, "group_start_cpu=%d, group size=%u\n", group_start,
         static_cast<unsigned>(group_size));
  if (group_start + static_cast<int>(group_size) >= CPU_SETSIZE) {
    log_err(
        "kiv_getaffinity failed: current CPU affinity (group %d, group_start_cpu %d, group_size "
        "%d) extends beyond mask's highest CPU (%d)\n",
        group_list[0], group_start, static_cast<int>(group_size), CPU_SETSIZE - 1);
    goto out;
  }
  kiv_cpuset_init(mask);
  // The group need not start on a row boundary, so its bits may span two rows. With group_start
  // 40, the low 24 bits of process_mask land in bits 40 to 63 of row 0, and the other 40 go to row
  // 1 from bit 0.
  mask->row[group_start / 64] = static_cast<uint64_t>(process_mask) << (group_start % 64);
  // When group_start is a multiple of 64 nothing spills over, and the shift below would be by 64,
  // which is undefined for a 64-bit value.
  if (group_start % 64 && group_start / 64 + 1 < CPU_SETSIZE / 64)
    mask->row[group_start / 64 + 1] =
        static_cast<uint64_t>(process_mask) >> (64 - group_start % 64);
  ret = 0;
out:
  CloseHandle(h);
  return ret;
}

// The pid is ignored: this acts on the calling thread only.
int sched_setaffinity(pid_t, size_t, const cpu_set_t* mask) {
  if (kiv_setaffinity_tid(GetCurrentThreadId(), mask)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// Ignores the pid as well, but answers with the mask of the whole process rather than that of the
// calling thread.
int sched_getaffinity(pid_t, size_t, cpu_set_t* mask) {
  if (kiv_getaffinity_pid(GetCurrentProcessId(), mask)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// Returns the error number itself, as pthread calls do, and leaves errno alone. The handle belongs
// to the thread library, so it is not closed here.
int pthread_setaffinity_np(pthread_t thread, size_t, const cpu_set_t* mask) {
  HANDLE h = pthread_gethandle(thread);
  if (!h) return ESRCH;
  return set_thread_group_affinity(h, GetThreadId(h), mask) ? EINVAL : 0;
}

int GetNumLogicalProcessors(void) {
  DWORD len = 0;
  // This first call has no buffer and is expected to fail; it stores the size needed in len.
  GetLogicalProcessorInformation(nullptr, &len);
  auto* info = static_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION*>(malloc(len));
  if (!info) {
    log_err("Error: failed to allocate memory for GetLogicalProcessorInformation");
    return -1;
  }
  if (!GetLogicalProcessorInformation(info, &len)) {
    log_err("Error: GetLogicalProcessorInformation failed: %lu\n", GetLastError());
    free(info);
    return -1;
  }
  int n = 0;
  // Only core records are counted: a core with two hardware threads has two bits in its mask and
  // adds 2. The records for caches, packages and NUMA nodes cover the same CPUs again and would
  // inflate the sum.
  for (DWORD i = 0; i < len / sizeof(*info); i++)
    if (info[i].Relationship == RelationProcessorCore)
      n += __builtin_popcountll(static_cast<uint64_t>(info[i].ProcessorMask));
  free(info);
  return n;
}
