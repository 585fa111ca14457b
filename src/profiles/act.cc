// The "act" profile: a flash benchmark with rate-limited small random reads
// and large random writes per device, judged hour by hour on the share of
// reads slower than 1, 8 and 64 ms.
#include "profiles/act.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/log.h"
#include "engines/ioengines.h"
#include "options/parse.h"
#include "options/thread_options.h"
#include "os/gettime.h"
#include "profiles/profile.h"

namespace {

enum { ACT_MAX_OPTS = 128, ACT_MAX_OPT_LEN = 512 };

// Completions above these (ns) fall into the buckets 1 ms, 8 ms, 64 ms.
const uint64_t lat_limits[ACT_NR_CRIT] = {1000999, 8000999, 64000999};
// Printed as column headings only; the comparisons use lat_limits, so the two arrays must keep the
// same order.
const unsigned int lat_ms[ACT_NR_CRIT] = {1, 8, 64};
// The most each slice may have above the limits, per mille.
const unsigned int max_permille[ACT_NR_CRIT] = {50, 10, 1};

// Filled through the option table below, which stores byte offsets into this struct, and read by
// both the generator and the completion hooks.
struct act_options {
  unsigned int magic;  // keeps every option target off offset 0
  unsigned int load;
  char* device_names;
  unsigned long long test_duration;  // µs
  unsigned int prep;
  unsigned int threads_per_queue;
  unsigned int num_read_blocks;
  unsigned int large_block_op_kbytes;
};

act_options act_opts;

#define ACT_OFF(f) static_cast<unsigned int>(offsetof(act_options, f))

kiv_option act_options_table[] = {
    {
        .name = "device-names",
        .lname = "device-names",
        .type = KIV_OPT_STR_STORE,
        .off1 = ACT_OFF(device_names),
        .help = "Devices to use",
        .category = KIV_OPT_C_PROFILE,
        .group = KIV_OPT_G_ACT,
    },
    {
        .name = "load",
        .lname = "Load multiplier",
        .type = KIV_OPT_INT,
        .off1 = ACT_OFF(load),
        .help = "ACT load multipler (default 1x)",
        .def = "1",
        .category = KIV_OPT_C_PROFILE,
        .group = KIV_OPT_G_ACT,
    },
    {
        .name = "test-duration",
        .lname = "Test duration",
        .type = KIV_OPT_STR_VAL_TIME,
        .off1 = ACT_OFF(test_duration),
        .help = "How long the entire test takes to run",
        .def = "24h",
        .category = KIV_OPT_C_PROFILE,
        .group = KIV_OPT_G_ACT,
    },
    {
        .name = "threads-per-queue",
        .lname = "Number of read IO threads per device",
        .type = KIV_OPT_INT,
        .off1 = ACT_OFF(threads_per_queue),
        .help = "Number of read IO threads per device",
        .def = "8",
        .category = KIV_OPT_C_PROFILE,
        .group = KIV_OPT_G_ACT,
    },
    {
        .name = "read-req-num-512-blocks",
        .lname = "Number of 512B blocks to read",
        .type = KIV_OPT_INT,
        .off1 = ACT_OFF(num_read_blocks),
        .help = "Number of 512B blocks to read at the time",
        .def = "3",
        .category = KIV_OPT_C_PROFILE,
        .group = KIV_OPT_G_ACT,
    },
    {
        .name = "large-block-op-kbytes",
        .lname = "Size of large block ops in KiB",
        .type = KIV_OPT_INT,
        .off1 = ACT_OFF(large_block_op_kbytes),
        .help = "Size of large block ops in KiB (writes)",
        .def = "131072",
        .category = KIV_OPT_C_PROFILE,
        .group = KIV_OPT_G_ACT,
    },
    {
        .name = "prep",
        .lname = "Run ACT prep phase",
        .type = KIV_OPT_STR_SET,
        .off1 = ACT_OFF(prep),
        .help = "Set to run ACT prep phase",
        .category = KIV_OPT_C_PROFILE,
        .group = KIV_OPT_G_ACT,
    },
    {},
};

// Owns the characters that act_cmdline points to. A change to this vector can leave those pointers
// dangling until act_prep_cmdline sets them again.
std::vector<std::string> act_texts;
const char* act_cmdline[ACT_MAX_OPTS + 1];

// Appends one formatted text; 1 when the list is full. An empty text is
// skipped.
int act_add_opt(const char* fmt, ...) KIV_PRINTF(1, 2);
int act_add_opt(const char* fmt, ...) {
  char buf[ACT_MAX_OPT_LEN];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (!buf[0]) return 0;
  // The cap matches act_cmdline, whose one extra slot holds the terminating null.
  if (act_texts.size() >= ACT_MAX_OPTS) {
    log_err("act: ACT_MAX_OPTS is too small\n");
    return 1;
  }
  act_texts.emplace_back(buf);
  return 0;
}

// The preparation writes with an asynchronous engine; which ones exist
// depends on the platform this build is for.
const char* act_async_engine(void) {
  // Tried in order of preference, so io_uring is chosen only where libaio is not registered.
  for (const char* name : {"libaio", "io_uring", "posixaio"})
    if (find_ioengine(name)) return name;
  return "sync";
}

// Adds one job's texts, starting with its name. The || chain stops at the first text that does not
// fit and makes the result 1.
int act_add_rw(const char* dev, int reads) {
  const unsigned int req = act_opts.num_read_blocks * 512;
  if (act_add_opt("name=act-%s-%s", reads ? "read" : "write", dev) ||
      act_add_opt("filename=%s", dev) || act_add_opt("rw=%s", reads ? "randread" : "randwrite"))
    return 1;
  if (reads) {
    // The rate is per job, so the device's total is split over its threads: load 2 with 4 threads
    // gives 4000 / 4 = 1000 for each. The division drops any remainder.
    const unsigned int rload = act_opts.load * 2000 / act_opts.threads_per_queue;
    return act_add_opt("numjobs=%u", act_opts.threads_per_queue) ||
           act_add_opt("rate_iops=%u", rload) || act_add_opt("bs=%u", req);
  }
  const unsigned int r = act_opts.large_block_op_kbytes / req;
  // Rounds up, so that a small load still gives a rate of at least 1. With load 2 and 1536-byte
  // reads, r is 131072 / 1536 = 85 and the rate is (2000 + 84) / 85 = 24.
  const unsigned int wload = (act_opts.load * 1000 + r - 1) / r;
  return act_add_opt("rate_iops=%u", wload) || act_add_opt("bs=%u", act_opts.large_block_op_kbytes);
}

int act_add_dev(const char* dev) {
  // Preparation takes two passes over the device: zeroes written in order, then random 4096-byte
  // writes that stonewall holds back until the first pass is done.
  if (act_opts.prep) {
    return act_add_opt("name=act-prep-zeroes-%s", dev) || act_add_opt("filename=%s", dev) ||
           act_add_opt("bs=1048576") || act_add_opt("zero_buffers") || act_add_opt("rw=write") ||
           act_add_opt("name=act-prep-salt-%s", dev) || act_add_opt("stonewall") ||
           act_add_opt("filename=%s", dev) || act_add_opt("bs=4096") ||
           act_add_opt("ioengine=%s", act_async_engine()) || act_add_opt("iodepth=64") ||
           act_add_opt("rw=randwrite");
  }
  // The duration is in microseconds and is cut to whole seconds, as in act_td_init, so that the
  // runtime and the number of slices agree.
  return act_add_opt("runtime=%llus", act_opts.test_duration / 1000000) ||
         act_add_opt("time_based=1") || act_add_rw(dev, 1) || act_add_rw(dev, 0);
}

// The run's figures divide by these; 0, or 1 with an "act:" message.
int act_check_options(void) {
  // Preparation uses none of the figures checked below.
  if (act_opts.prep) return 0;
  if (!act_opts.threads_per_queue) {
    log_err("act: threads-per-queue must be at least 1\n");
    return 1;
  }
  if (!act_opts.num_read_blocks) {
    log_err("act: read-req-num-512-blocks must be at least 1\n");
    return 1;
  }
  // The product is taken in 64 bits, so a huge block count cannot wrap and slip through. Passing
  // this also means that the 32-bit product in act_add_rw does not wrap and that its quotient r is
  // at least 1.
  if (act_opts.large_block_op_kbytes < act_opts.num_read_blocks * 512ULL) {
    log_err("act: large-block-op-kbytes (%u) must be at least the read request size (%llu)\n",
            act_opts.large_block_op_kbytes, act_opts.num_read_blocks * 512ULL);
    return 1;
  }
  // A shorter run would come to 0 seconds and so to no slices at all.
  if (act_opts.test_duration < 1000000) {
    log_err("act: test-duration must be at least one second\n");
    return 1;
  }
  return 0;
}

int act_prep_cmdline(void) {
  // Starts afresh on every call. The old texts are replaced here, so the pointer list is emptied
  // at once and an early return leaves no stale entries in it.
  act_texts.assign({"direct=1", "ioengine=sync", "random_generator=lfsr"});
  act_cmdline[0] = nullptr;
  if (!act_opts.device_names) {
    log_err("act: you need to set IO target(s) with the device-names option.\n");
    return 1;
  }
  if (act_check_options()) return 1;
  std::string names = act_opts.device_names;
  size_t pos = 0;
  // Uses <= so that a trailing comma ends in one last empty name, which is skipped like the empty
  // one in "a,,b". The final step sets pos to size + 1 and ends the loop.
  while (pos <= names.size()) {
    size_t comma = names.find(',', pos);
    if (comma == std::string::npos) comma = names.size();
    std::string dev = names.substr(pos, comma - pos);
    pos = comma + 1;
    if (dev.empty()) continue;
    if (act_add_dev(dev.c_str())) {
      log_err("act: failed adding device to the mix\n");
      break;
    }
  }
  // Pointers are taken only now that the list is complete: a growing vector moves its strings, and
  // short ones keep their characters inside the string object.
  for (size_t i = 0; i < act_texts.size(); i++) act_cmdline[i] = act_texts[i].c_str();
  act_cmdline[act_texts.size()] = nullptr;
  return 0;
}

// The totals of the run, summed as jobs end.
struct act_run_data {
  // Guards the two fields below. A job's own act_prof_data is filled without it, so completions
  // never wait here.
  std::mutex lock;
  unsigned int pending;
  std::vector<act_slice> totals;
};

act_run_data act_run;

int act_td_init(thread_data* td) {
  // Submission threads would complete units on records of their own.
  if (td->o.io_submit_mode == IO_MODE_OFFLOAD) {
    log_err("act: io_submit_mode=offload is not supported\n");
    return 1;
  }
  auto* apd = new (std::nothrow) act_prof_data{};
  if (!apd) return 1;
  const unsigned long long secs = act_opts.test_duration / 1000000;
  // Rounds up to whole hours, so a last partial hour gets a slice too: 7200 s gives 2 slices, 7201
  // s gives 3, and 1 s gives 1.
  apd->slices.assign(static_cast<size_t>((secs + 3599) / 3600), act_slice{});
  kiv_gettime(&apd->slice_start);
  td->prof_data = apd;
  std::lock_guard<std::mutex> g(act_run.lock);
  // Counted only once the record exists. A job that failed above has no record from here, and
  // act_td_exit leaves the count alone when prof_data is null.
  act_run.pending++;
  return 0;
}

// Counts one completion into the current slice and, once the slice's hour is over, returns the
// verdict of act_check_slice.
int act_io_u_lat(thread_data* td, uint64_t nsec) {
  auto* apd = static_cast<act_prof_data*>(td->prof_data);
  if (act_opts.prep || !apd) return 0;
  // Completions after the last slice (a run that overran) are not judged.
  if (apd->cur_slice >= apd->slices.size()) return 0;
  act_slice* s = &apd->slices[apd->cur_slice];
  act_count(s, nsec);
  // No timer closes a slice; the first completion at or after the full hour does, and it still
  // counts in the slice it closes. A last slice that ends early is therefore judged only in the
  // final table.
  if (mtime_since_now(&apd->slice_start) < ACT_SLICE_MSEC) return 0;
  const int ret = act_check_slice(s);
  // Moves on even when the check failed, so each slice is checked at most once.
  apd->cur_slice++;
  kiv_gettime(&apd->slice_start);
  return ret;
}

void act_td_exit(thread_data* td) {
  auto* apd = static_cast<act_prof_data*>(td->prof_data);
  if (!apd) return;
  // Cleared first, so that a second call returns above instead of lowering pending twice.
  td->prof_data = nullptr;
  std::vector<act_slice> done;
  {
    std::lock_guard<std::mutex> g(act_run.lock);
    // Grows the totals to this job's number of slices; the added entries start at zero.
    if (act_run.totals.size() < apd->slices.size()) act_run.totals.resize(apd->slices.size());
    for (size_t i = 0; i < apd->slices.size(); i++) {
      for (int k = 0; k < ACT_NR_CRIT; k++)
        act_run.totals[i].lat_buckets[k] += apd->slices[i].lat_buckets[k];
      act_run.totals[i].total_ios += apd->slices[i].total_ios;
    }
    // The job that brings the count to zero takes the totals. The swap leaves them empty for a
    // later run and lets the table be printed outside the lock.
    if (--act_run.pending == 0) done.swap(act_run.totals);
  }
  delete apd;
  // Completions are not counted during preparation, so there is nothing to judge.
  if (!done.empty() && !act_opts.prep)
    act_print_table(done.data(), static_cast<unsigned int>(done.size()));
}

prof_io_ops act_io_ops = {
    .td_init = act_td_init,
    .td_exit = act_td_exit,
    .io_u_lat = act_io_u_lat,
};

}  // namespace

// Each completion lands in one bucket at most, that of the highest limit it exceeds: 9 ms goes
// into the 8 ms bucket and not into the 1 ms one.
void act_count(act_slice* s, uint64_t nsec) {
  s->total_ios++;
  for (int i = ACT_NR_CRIT - 1; i >= 0; i--) {
    // Strictly above, and the limits end in 999 ns, so the result is that of comparing whole
    // microseconds: 1000999 ns is still 1000 µs and does not count.
    if (nsec > lat_limits[i]) {
      s->lat_buckets[i]++;
      break;
    }
  }
}

double act_permille_above(const act_slice* s, int i) {
  // An empty slice has nothing above any limit and so passes; this also avoids dividing by zero.
  if (!s->total_ios) return 0;
  uint64_t above = 0;
  // Adds up the higher buckets as well, since a slow completion is stored only in the highest one.
  // With 95 fast completions and 5 above 8 ms, the share above 1 ms is 50 per mille.
  for (int k = i; k < ACT_NR_CRIT; k++) above += s->lat_buckets[k];
  return 1000.0 * static_cast<double>(above) / static_cast<double>(s->total_ios);
}

int act_check_slice(const act_slice* s) {
  for (int i = 0; i < ACT_NR_CRIT; i++) {
    const double perm = act_permille_above(s, i);
    // Reaching the maximum already fails: 5 of 100 above 1 ms is 50 per mille, which is not below
    // 50.
    if (perm < max_permille[i]) continue;
    log_err("act: %f%% exceeds pass criteria of %f%%\n", perm / 10.0, max_permille[i] / 10.0);
    return 1;
  }
  return 0;
}

bool act_print_table(const act_slice* slices, unsigned int nr) {
  log_info("        trans                   device\n");
  log_info("        %%>(ms)                  %%>(ms)\n");
  log_info(" slice");
  // One latency is measured per completion, so the "trans" and "device" columns show the same
  // figures.
  for (int twice = 0; twice < 2; twice++)
    for (int i = 0; i < ACT_NR_CRIT; i++) log_info("\t %2u", lat_ms[i]);
  log_info("\n");
  log_info(" -----  -----   -----  ------   -----   -----  ------\n");
  bool passed = true;
  for (unsigned int k = 0; k < nr; k++) {
    double pct[ACT_NR_CRIT];
    for (int i = 0; i < ACT_NR_CRIT; i++) {
      pct[i] = act_permille_above(&slices[k], i) / 10.0;
      // The same rule as in act_check_slice, but applied to whatever slices are passed in. For the
      // summed ones a job's bad hour can be evened out by others: 100 of 1000 fails alone, but
      // passes with 9000 fast ones added.
      if (pct[i] * 10.0 >= max_permille[i]) passed = false;
    }
    log_info("   %2u", k + 1);
    for (int twice = 0; twice < 2; twice++)
      for (int i = 0; i < ACT_NR_CRIT; i++) log_info("\t%2.2f", pct[i]);
    log_info("\n");
  }
  log_info("\nact: test complete, device(s): %s\n", passed ? "PASSED" : "FAILED");
  return passed;
}

// The list node starts out linked to itself. The offsets in the option table are relative to
// opt_data, so the two must be changed together.
profile_ops act_profile = {
    .list = {&act_profile.list, &act_profile.list},
    .name = "act",
    .desc = "ACT Aerospike like benchmark",
    .flags = 0,
    .options = act_options_table,
    .opt_data = &act_opts,
    .prep_cmd = act_prep_cmdline,
    .cmdline = act_cmdline,
    .io_ops = &act_io_ops,
};
