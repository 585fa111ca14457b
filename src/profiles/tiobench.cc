// The "tiobench" profile: sequential and random writes, then reads, over
// four files, each phase after the previous one.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/log.h"
#include "options/parse.h"
#include "profiles/profile.h"

namespace {

// For size, loops, nthreads and dir, zero or null means "not given", and tb_prep_cmdline puts in a
// default. bs has no such fallback there and relies on the default in the option table.
struct tiobench_options {
  unsigned int magic;  // keeps every option target off offset 0
  unsigned int bs;
  uint64_t size;  // MiB; 0: four times the memory
  unsigned int loops;
  unsigned int nthreads;
  char* dir;
};

tiobench_options t_opts;

#define TIO_OFF(f) static_cast<unsigned int>(offsetof(tiobench_options, f))

kiv_option tiobench_options_table[] = {
    {
        .name = "size",
        .lname = "Tiobench size",
        .type = KIV_OPT_STR_VAL,
        .off1 = TIO_OFF(size),
        .help = "Size in MiB",
        .category = KIV_OPT_C_PROFILE,
        .group = KIV_OPT_G_TIOBENCH,
    },
    {
        .name = "block",
        .lname = "Tiobench block",
        .type = KIV_OPT_INT,
        .off1 = TIO_OFF(bs),
        .help = "Block size in bytes",
        .def = "4096",
        .category = KIV_OPT_C_PROFILE,
        .group = KIV_OPT_G_TIOBENCH,
    },
    {
        .name = "numruns",
        .lname = "Tiobench numruns",
        .type = KIV_OPT_INT,
        .off1 = TIO_OFF(loops),
        .help = "Number of runs",
        .category = KIV_OPT_C_PROFILE,
        .group = KIV_OPT_G_TIOBENCH,
    },
    {
        .name = "dir",
        .lname = "Tiobench directory",
        .type = KIV_OPT_STR_STORE,
        .off1 = TIO_OFF(dir),
        .help = "Test directory",
        .category = KIV_OPT_C_PROFILE,
        .group = KIV_OPT_G_TIOBENCH,
    },
    {
        .name = "threads",
        .lname = "Tiobench threads",
        .type = KIV_OPT_INT,
        .off1 = TIO_OFF(nthreads),
        .help = "Number of Threads",
        .category = KIV_OPT_C_PROFILE,
        .group = KIV_OPT_G_TIOBENCH,
    },
    {},
};

// Fixed buffers whose addresses stand in tb_cmdline, so the generator rewrites the text in place
// and the array itself never changes. They are empty until tb_prep_cmdline has run.
char size_slot[64], bs_slot[32], loops_slot[32], dir_slot[4096 + 16], threads_slot[32];

// The order matters: what precedes the first "name=" is shared by the four phases, and what
// follows a name belongs to that phase. Each phase after the first has "stonewall" to wait for the
// one before, and only the writing ones end with a sync.
const char* tb_cmdline[] = {
    "buffered=0",
    size_slot,
    bs_slot,
    loops_slot,
    dir_slot,
    threads_slot,
    "timeout=600",
    "group_reporting",
    "thread",
    "overwrite=1",
    "filename=.kiv.tio.1:.kiv.tio.2:.kiv.tio.3:.kiv.tio.4",
    "ioengine=sync",
    "name=seqwrite",
    "rw=write",
    "end_fsync=1",
    "name=randwrite",
    "stonewall",
    "rw=randwrite",
    "end_fsync=1",
    "name=seqread",
    "stonewall",
    "rw=read",
    "name=randread",
    "stonewall",
    "rw=randread",
    nullptr,
};

int tb_prep_cmdline(void) {
  // The option is in MiB and the text in bytes, so 64 becomes 64 << 20 = 67108864. The cast
  // matches %llu whatever type uint64_t is.
  if (t_opts.size)
    snprintf(size_slot, sizeof(size_slot), "size=%llu",
             static_cast<unsigned long long>(t_opts.size) << 20);
  else
    snprintf(size_slot, sizeof(size_slot), "size=4*1024*$mb_memory");
  snprintf(bs_slot, sizeof(bs_slot), "bs=%u", t_opts.bs);
  // No number of runs given means one, and the same goes for threads below.
  snprintf(loops_slot, sizeof(loops_slot), "loops=%u", t_opts.loops ? t_opts.loops : 1);
  int n = snprintf(dir_slot, sizeof(dir_slot), "directory=%s", t_opts.dir ? t_opts.dir : "./");
  // snprintf returns the length the full text would need, so a result of the buffer size or more
  // means the path was cut. Failing here makes load_profile stop before it creates jobs in a wrong
  // directory.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(dir_slot)) {
    log_err("tiobench: directory name too long\n");
    return 1;
  }
  snprintf(threads_slot, sizeof(threads_slot), "numjobs=%u", t_opts.nthreads ? t_opts.nthreads : 1);
  return 0;
}

}  // namespace

// There are no hooks, so jobs made from this profile run without per-completion accounting.
profile_ops tiobench_profile = {
    .list = {&tiobench_profile.list, &tiobench_profile.list},
    .name = "tiobench",
    .desc = "tiotest/tiobench benchmark",
    .flags = 0,
    .options = tiobench_options_table,
    .opt_data = &t_opts,
    .prep_cmd = tb_prep_cmdline,
    .cmdline = tb_cmdline,
    .io_ops = nullptr,
};
