// The cpuio engine: burns processor time instead of doing I/O. Each unit
// is one busy cycle (a spin, or a round of sorts whose length is measured);
// the think time after it makes the job busy for cpuload percent of the
// time.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "base/log.h"
#include "engines/ioengines.h"
#include "io/io_u.h"
#include "job/job_state.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "options/parse.h"
#include "os/gettime.h"

namespace {

// Burns processor time in each queue call and sets the job's think time so that busy and idle time
// give the requested load. Init checks the options and derives the first think time from cpucycle.
// In noop mode that value stays and each unit spins for cpucycle microseconds; in qsort mode each
// unit is timed, and both cpucycle and the think time are replaced by what was measured. The
// option block reached through td->eo carries this state between the calls, including the sort
// array that init allocates and cleanup frees.
enum stress_mode { KIV_CPU_NOOP = 0, KIV_CPU_QSORT = 1 };

constexpr size_t qsort_size = 262144;

// The option table fills these fields by offset; qsort_data is not an option and is owned by the
// engine.
struct cpu_options {
  thread_data* td;
  unsigned int cpuload;
  unsigned int cpucycle;
  unsigned int cpumode;
  unsigned int exit_io_done;
  int* qsort_data;
};

cpu_options* opts(thread_data* td) { return static_cast<cpu_options*>(td->eo); }

// Idle time after a busy cycle of cycle microseconds.
unsigned int think_for(unsigned int cycle, unsigned int load) {
  // load must be 1..100: 0 would divide by zero, and more would wrap 100 - load. The product needs
  // 64 bits: a cycle of 100000000 at load 50 gives 5000000000 before the division brings it back
  // to 100000000.
  return static_cast<unsigned int>(static_cast<uint64_t>(cycle) * (100 - load) / load);
}

// The same array on every run: Marsaglia's multiply-with-carry generator.
void fill_qsort_data(int* a, size_t n) {
  uint32_t z = 362436069, w = 521288629;
  for (size_t i = 0; i < n; i++) {
    z = 36969 * (z & 65535) + (z >> 16);
    w = 18000 * (w & 65535) + (w >> 16);
    a[i] = static_cast<int>((z << 16) + w);
  }
}

// Each sort leaves an order that the next one has to undo, so every pass has work to do. The array
// is not refilled between cycles: a later cycle starts from the descending order the last one
// left.
void qsort_cycle(thread_data* td, cpu_options* co) {
  timespec start;
  kiv_gettime(&start);
  int* a = co->qsort_data;
  std::sort(a, a + qsort_size);
  std::sort(a, a + qsort_size, std::greater<int>());
  auto* bytes = reinterpret_cast<signed char*>(a);
  // Sorting the same memory as single bytes breaks up the integers and gives the last pass new
  // values to order.
  std::sort(bytes, bytes + 4 * qsort_size);
  std::sort(a, a + qsort_size, std::greater<int>());
  timespec end;
  kiv_gettime(&end);
  const uint64_t us = utime_since(&start, &end);
  // A cycle measured as 0 counts as 1 microsecond, so cpucycle is never 0 here.
  co->cpucycle = static_cast<unsigned int>(us ? us : 1);
  // The pause follows the latest measurement: a 20000 microsecond cycle at load 25 is followed by
  // 60000 idle.
  td->o.thinktime = think_for(co->cpucycle, co->cpuload);
}

kiv_q_status cpuio_queue(thread_data* td, io_u*) {
  cpu_options* co = opts(td);
  // The hook is optional; without it the option has no effect. The test comes before the burn, so
  // no further cycle runs once the I/O threads are gone.
  if (co->exit_io_done && job_state_hooks.io_threads_running &&
      !job_state_hooks.io_threads_running()) {
    td->done = true;
    return KIV_Q_BUSY;
  }
  if (co->cpumode == KIV_CPU_QSORT)
    qsort_cycle(td, co);
  else
    usec_spin(co->cpucycle);
  // The work is finished when the call returns, so there is no completion to reap later.
  return KIV_Q_COMPLETED;
}

int cpuio_init(thread_data* td) {
  cpu_options* co = opts(td);
  thread_options* o = &td->o;
  // Checked before think_for, which divides by the load.
  if (!co->cpuload) {
    record_job_error_text(td, EINVAL, "cpuio", "cpu thread needs rate (cpuload=)");
    return 1;
  }
  if (co->cpuload > 100) co->cpuload = 100;
  // From here on errors set ret and break instead of returning, so that the previous run state is
  // restored below.
  const int state = td_bump_runstate(td, TD_SETTING_UP);
  o->thinktime_blocks = 1;
  o->thinktime_blocks_type = THINKTIME_BLOCKS_TYPE_COMPLETE;
  o->thinktime_spin = 0;
  // In qsort mode this is only a starting value, replaced after the first cycle.
  o->thinktime = think_for(co->cpucycle, co->cpuload);
  o->nr_files = o->open_files = 1;
  int ret = 0;
  switch (co->cpumode) {
    case KIV_CPU_NOOP:
      log_info("%s (noop): ioengine=%s, cpuload=%u, cpucycle=%u\n", o->name, td->io_ops->name,
               co->cpuload, co->cpucycle);
      break;
    case KIV_CPU_QSORT:
      co->qsort_data = static_cast<int*>(calloc(qsort_size, sizeof(int)));
      if (!co->qsort_data) {
        record_job_error(td, ENOMEM, "qsort_init");
        ret = 1;
        break;
      }
      fill_qsort_data(co->qsort_data, qsort_size);
      log_info("%s (qsort): ioengine=%s, cpuload=%u, cpucycle=%u\n", o->name, td->io_ops->name,
               co->cpuload, co->cpucycle);
      break;
    default: {
      char text[64];
      if (snprintf(text, sizeof(text), "bad cpu engine mode: %d", co->cpumode) < 0)
        snprintf(text, sizeof(text), "(?)");
      record_job_error_text(td, EINVAL, "kiv_cpuio_init", text);
      ret = 1;
    }
  }
  td_restore_runstate(td, state);
  return ret;
}

void cpuio_cleanup(thread_data* td) {
  cpu_options* co = opts(td);
  // The array exists only in qsort mode. Clearing the pointer makes a repeated cleanup harmless,
  // as does free on null after a failed allocation.
  if (co && co->cpumode == KIV_CPU_QSORT) {
    free(co->qsort_data);
    co->qsort_data = nullptr;
  }
}

// There is nothing to open, so the single file set up by init just reports success.
int cpuio_open_file(thread_data*, kiv_file*) { return 0; }

// cpuload has no default, which lets init tell that it was not given. The empty entry ends the
// table.
kiv_option cpuio_options_table[] = {
    {
        .name = "cpuload",
        .lname = "CPU load",
        .type = KIV_OPT_INT,
        .off1 = offsetof(cpu_options, cpuload),
        .help = "Use this percentage of CPU",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_INVALID,
    },
    {
        .name = "cpumode",
        .lname = "cpumode",
        .type = KIV_OPT_STR,
        .off1 = offsetof(cpu_options, cpumode),
        .help = "Stress mode",
        .def = "noop",
        .posval =
            {
                {.ival = "noop", .oval = KIV_CPU_NOOP, .help = "NOOP instructions"},
                {.ival = "qsort", .oval = KIV_CPU_QSORT, .help = "QSORT computation"},
            },
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_INVALID,
    },
    {
        .name = "cpuchunks",
        .lname = "CPU chunk",
        .type = KIV_OPT_INT,
        .off1 = offsetof(cpu_options, cpucycle),
        .help = "Length of the CPU burn cycles (usecs)",
        .def = "50000",
        .parent = "cpuload",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_INVALID,
    },
    {
        .name = "exit_on_io_done",
        .lname = "Exit when IO threads are done",
        .type = KIV_OPT_BOOL,
        .off1 = offsetof(cpu_options, exit_io_done),
        .help = "Exit when IO threads finish",
        .def = "0",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_INVALID,
    },
    {},
};

}  // namespace

ioengine_ops ioengine_cpuio = {
    .name = "cpuio",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_DISKLESSIO | KIV_NOIO,
    .init = cpuio_init,
    .queue = cpuio_queue,
    .cleanup = cpuio_cleanup,
    .open_file = cpuio_open_file,
    .option_struct_size = sizeof(cpu_options),
    .options = cpuio_options_table,
};
