#include "jobfile/init.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "engines/engine_load.h"
#include "engines/ioengines.h"
#include "exec/flow.h"
#include "exec/rate.h"
#include "files/file.h"
#include "io/blktrace.h"
#include "io/buffers.h"
#include "io/io_u_fill.h"
#include "job/job_list.h"
#include "job/job_state.h"
#include "job/thread_data.h"
#include "jobfile/options.h"
#include "lib/name_list.h"
#include "lib/num2str.h"
#include "lib/rand.h"
#include "os/gettime.h"
#include "os/kiv_sem.h"
#include "profiles/profile.h"
#include "stats/sample_log.h"
#include "stats/steadystate.h"
#include "verify/verify.h"

int (*kiv_add_job_check)(const thread_data* td, const char* jobname);

namespace {

int prev_group_jobs;

// What a job record owns besides itself: options, engine, files, semaphores.
// The worker already released the files of a job that ran.
void release_job(thread_data* td) {
  profile_td_exit(td);
  flow_exit_job(td);
  kiv_options_free(td);
  free_ioengine(td);
  for (unsigned int i = 0; i < td->files_index; i++)
    if (td->files[i]) kiv_file_free(td->files[i]);
  free(td->files);
  free(td->file_locks);
  td->files = nullptr;
  td->file_locks = nullptr;
  td->files_index = 0;
  if (td->sem) kiv_sem_remove(td->sem);
  if (td->rusage_sem) kiv_sem_remove(td->rusage_sem);
  td->sem = td->rusage_sem = nullptr;
  // A loaded verify state of a job that never ran.
  verify_free_state(td);
}

}  // namespace

int prepare_def_thread(void) {
  release_job(&def_thread);
  def_thread = thread_data{};
  if (sched_getaffinity(0, sizeof(def_thread.o.cpumask), &def_thread.o.cpumask))
    CPU_ZERO(&def_thread.o.cpumask);
  def_thread.error_dump = 1;
  kiv_fill_default_options(&def_thread);
  return 0;
}

thread_data* get_new_job(bool global, thread_data* parent, bool preserve_eo, const char* jobname) {
  if (global) return &def_thread;
  thread_data* td = job_list_take_slot();
  if (!td) return nullptr;
  *td = *parent;
  // Options given in a global section are not the job's own.
  if (parent == &def_thread) td->opt_list.clear();
  // Semaphores are the parent's; add_job gives the new job its own.
  td->sem = td->rusage_sem = nullptr;
  // So is the flow group, which add_job joins again for the new job.
  td->flow = nullptr;

  td->io_ops = nullptr;
  td->io_ops_init = false;
  if (!preserve_eo) td->eo = nullptr;
  td->o.uid = td->o.gid = -1;
  kiv_options_mem_dupe(td);
  if (dup_files(td, parent)) {
    put_job(td);
    return nullptr;
  }
  profile_add_hooks(td);

  td->subjob_number = 0;
  td->thread_number = thread_number;
  if (jobname) {
    free(td->o.name);
    td->o.name = strdup(jobname);
  }
  if (!parent->o.group_reporting || parent == &def_thread) stat_number++;
  dprint(FD_JOB, "get_new_job: job %d\n", td->thread_number);
  return td;
}

void put_job(thread_data* td) {
  if (td == &def_thread) return;
  if (td->error) log_info("kiv: %s\n", td->verror);
  release_job(td);
  *td = thread_data{};
  job_list_drop_last();
}

namespace {

thread_data* find_waitee(thread_data* td, int* count) {
  thread_data* found = nullptr;
  *count = 0;
  for_each_td(other) {
    if (other == td || other->subjob_number || !other->o.name) continue;
    if (!strcmp(other->o.name, td->o.wait_for)) {
      found = other;
      (*count)++;
    }
  }
  return found;
}

const char* ddir_str(unsigned int td_ddir) {
  switch (td_ddir) {
    case 1:
      return "read";
    case 2:
      return "write";
    case 3:
      return "rw";
    case 4:
      return "rand";
    case 5:
      return "randread";
    case 6:
      return "randwrite";
    case 7:
      return "randrw";
    case 8:
      return "trim";
    case 10:
      return "trimwrite";
    case 12:
      return "randtrim";
    case 14:
      return "randtrimwrite";
    default:
      return "invalid";
  }
}

// "name: (g=0): rw=..., bs=(R) 4096B-4096B, ..., ioengine=psync, iodepth=1".
void print_job_line(thread_data* td) {
  const thread_options* o = &td->o;
  bool pow2 = !(o->kb_base & (o->kb_base - 1)) || !o->kb_base;
  char* sz[6];
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    sz[2 * d] = num2str(o->min_bs[d], o->sig_figs, 1, pow2, N2S_BYTE);
    sz[2 * d + 1] = num2str(o->max_bs[d], o->sig_figs, 1, pow2, N2S_BYTE);
  }
  std::string line;
  char buf[512];
  snprintf(buf, sizeof(buf), "%s: (g=%d): rw=%s, ", o->name, td->groupid, ddir_str(o->td_ddir));
  line += buf;
  if (o->bs_is_seq_rand)
    snprintf(buf, sizeof(buf), "bs=(R) %s-%s, (W) %s-%s, bs_is_seq_rand, ", sz[0], sz[1], sz[2],
             sz[3]);
  else
    snprintf(buf, sizeof(buf), "bs=(R) %s-%s, (W) %s-%s, (T) %s-%s, ", sz[0], sz[1], sz[2], sz[3],
             sz[4], sz[5]);
  line += buf;
  snprintf(buf, sizeof(buf), "ioengine=%s, iodepth=%u\n",
           td->io_ops ? td->io_ops->name : o->ioengine, o->iodepth);
  line += buf;
  log_info("%s", line.c_str());
  for (char* p : sz) free(p);
}

// The verify header must fit every block where the options put it, and the
// types that check a pattern need one; 0, or 1 (logged) to refuse the job.
int check_verify_layout(thread_data* td) {
  const thread_options* o = &td->o;
  const char* name = o->name ? o->name : "job";
  const unsigned int hs = hdr_size(o->verify);
  // The smallest block a unit's verify blocks can have.
  unsigned long long blk = o->verify_interval;
  if (td_write(td) && o->min_bs[DDIR_WRITE] < blk) blk = o->min_bs[DDIR_WRITE];
  if (td_read(td) && o->min_bs[DDIR_READ] < blk) blk = o->min_bs[DDIR_READ];
  int ret = 0;
  if (o->verify_offset && hs) {
    if (o->verify_offset < hs) {
      log_err("kiv: %s: verify_offset=%u lies inside the %u-byte verify header\n", name,
              o->verify_offset, hs);
      ret = 1;
    } else if (o->verify_offset + static_cast<unsigned long long>(hs) > blk) {
      log_err(
          "kiv: %s: verify_offset=%u leaves no room for the %u-byte verify header in %llu-byte "
          "blocks\n",
          name, o->verify_offset, hs, blk);
      ret = 1;
    }
  }
  if ((o->verify == VERIFY_PATTERN || o->verify == VERIFY_PATTERN_NO_HDR) &&
      !o->verify_pattern_bytes) {
    log_err("kiv: %s: verify=pattern needs a verify_pattern\n", name);
    ret = 1;
  }
  // Its stored value is a copy of the block's last bytes; kept because
  // stored data depend on it.
  if (o->verify == VERIFY_SHA512 && !td->subjob_number)
    log_info(
        "kiv: %s: verify=sha512 checks only the tail of each block; use sha256, sha3-512 or "
        "crc32c for a full check\n",
        name);
  return ret;
}

// "startdelay=lo-hi": a delay drawn from the job's own delay state. Clones
// start from the delay the user gave, not from their parent's draw. Bounds
// given the wrong way round are taken as the same range.
void pick_start_delay(thread_data* td) {
  thread_options* o = &td->o;
  if (!o->start_delay_high) return;
  if (!o->start_delay_orig_set) {
    o->start_delay_orig = o->start_delay;
    o->start_delay_orig_set = 1;
  }
  unsigned long long lo = o->start_delay_orig, hi = o->start_delay_high;
  if (hi < lo) std::swap(lo, hi);
  o->start_delay = rand_between(&td->delay_state, lo, hi);
}

void set_verify_interval(thread_data* td) {
  thread_options* o = &td->o;
  unsigned long long wmin = o->min_bs[DDIR_WRITE], wmax = o->max_bs[DDIR_WRITE];
  if (wmin != wmax && !o->verify_interval) o->verify_interval = static_cast<unsigned int>(wmin);
  if (o->verify_interval > wmin)
    o->verify_interval = static_cast<unsigned int>(wmin);
  else if (td_read(td) && o->verify_interval > o->min_bs[DDIR_READ])
    o->verify_interval = static_cast<unsigned int>(o->min_bs[DDIR_READ]);
  if (!o->verify_interval || wmin % o->verify_interval || wmax % o->verify_interval) {
    unsigned long long a = wmin, b = wmax;
    while (b) {
      unsigned long long t = a % b;
      a = b;
      b = t;
    }
    o->verify_interval = static_cast<unsigned int>(a);
  }
}

// The fix-ups and checks of a job's options, in the order their messages
// are printed. Every check runs, so the user sees every complaint at once;
// non-zero after an error (or a warning with --warnings-fatal).
int fixup_options(thread_data* td) {
  thread_options* o = &td->o;
  int ret = 0;

  if (read_only && (td_write(td) || td_trim(td))) {
    log_err("kiv: trim and write operations are not allowed with the --readonly parameter.\n");
    ret = 1;
  }
  // Workers are always threads of this process.
  if (!o->use_thread) {
    log_info(
        "kiv: this platform does not support process shared mutexes, forcing use of threads. "
        "Use the 'thread' option to get rid of this warning.\n");
    o->use_thread = 1;
    ret |= warnings_fatal;
  }
  if (o->read_iolog_file && o->write_iolog_file) {
    log_err("kiv: read iolog overrides write_iolog\n");
    free(o->write_iolog_file);
    o->write_iolog_file = nullptr;
    ret |= warnings_fatal;
  }

  // Zones, block sizes and alignment, random map, file counts.
  ret |= fixup_io_layout(td);
  pick_start_delay(td);

  if (o->thinktime_spin > o->thinktime) o->thinktime_spin = o->thinktime;
  // A level without a class is a best-effort level; a real-time or
  // best-effort class without a level takes the middle one, as ionice does.
  if (kiv_option_is_set(o, ioprio) && !kiv_option_is_set(o, ioprio_class) && !o->ioprio_class)
    o->ioprio_class = 2;
  else if (kiv_option_is_set(o, ioprio_class) && !kiv_option_is_set(o, ioprio) &&
           (o->ioprio_class == 1 || o->ioprio_class == 2))
    o->ioprio = 4;
  if (o->iodepth_low == 0 || o->iodepth_low > o->iodepth) o->iodepth_low = o->iodepth;
  if (o->iodepth_batch == 0 || o->iodepth_batch > o->iodepth) o->iodepth_batch = o->iodepth;
  if (o->iodepth_batch_complete_max < o->iodepth_batch_complete_min)
    o->iodepth_batch_complete_max = o->iodepth_batch_complete_min;

  // serialize_overlap only matters with several writes in flight.
  bool writes_deep = (td_write(td) || td_trim(td)) && o->iodepth > 1;
  if (!(td->flags & TD_F_READ_IOLOG) && !writes_deep && o->io_submit_mode != IO_MODE_OFFLOAD)
    o->serialize_overlap = 0;

  bool any_rate = false, any_iops = false, any_ratemin = false, any_iopsmin = false;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    any_rate |= o->rate[d] != 0;
    any_iops |= o->rate_iops[d] != 0;
    any_ratemin |= o->ratemin[d] != 0;
    any_iopsmin |= o->rate_iops_min[d] != 0;
  }
  if ((any_rate && any_iops) || (any_ratemin && any_iopsmin)) {
    log_err("kiv: rate and rate_iops are mutually exclusive\n");
    ret = 1;
  }
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    if ((o->rate[d] && o->rate[d] < o->ratemin[d]) ||
        (o->rate_iops[d] && o->rate_iops[d] < o->rate_iops_min[d])) {
      log_err("kiv: minimum rate exceeds rate, ddir %d\n", d);
      ret = 1;
    }
  }

  if (o->time_based && !o->timeout) {
    log_err("kiv: time_based requires a runtime/timeout setting\n");
    o->time_based = 0;
    ret |= warnings_fatal;
  }

  // Only blocks that are written and verified are trimmed.
  if (o->trim_percentage && (o->verify == VERIFY_NONE || !td_write(td))) {
    log_info(
        "kiv: trim_percentage trims written blocks before they are verified: it needs a "
        "writing job with verify set\n");
    ret |= warnings_fatal;
  }
  if (o->verify != VERIFY_NONE) {
    if (td_write(td) && o->do_verify && o->numjobs > 1 &&
        (o->filename || !o->unique_filename || !o->filename_format ||
         !strstr(o->filename_format, "$jobname") || !strstr(o->filename_format, "$jobnum") ||
         !strstr(o->filename_format, "$filenum"))) {
      log_info(
          "kiv: multiple writers may overwrite blocks that belong to other jobs. This can "
          "cause verification failures.\n");
      ret |= warnings_fatal;
    }
    if (td_write(td) && o->do_verify && o->timeout && o->time_based && !td_read(td) &&
        !o->verify_backlog) {
      log_info(
          "kiv: verification read phase will never start because write phase uses all of "
          "runtime\n");
      ret |= warnings_fatal;
    }
    if (!kiv_option_is_set(o, refill_buffers)) o->refill_buffers = 1;
    set_verify_interval(td);
    ret |= check_verify_layout(td);
  }

  // Pre-read, the random map of distributions, size and append checks.
  ret |= fixup_io_checks(td);

  if (!o->unit_base) o->unit_base = td_ioengine_flagged(td, KIV_BIT_BASED) ? 5 : 4;

  if (o->compress_percentage == 100) {
    o->zero_buffers = 1;
    o->compress_percentage = 0;
  } else if (o->compress_percentage && !kiv_option_is_set(o, refill_buffers)) {
    td->flags |= TD_F_REFILL_BUFFERS;
    o->refill_buffers = 1;
  }

  if (o->oatomic) o->odirect = 1;

  if (kiv_option_is_set(o, gtod_cpu)) {
    kiv_gtod_init();
    kiv_gtod_set_cpu(o->gtod_cpu);
    kiv_gtod_offload = 1;
  }
  td->loops = o->loops ? o->loops : 1;

  if (o->block_error_hist && o->nr_files != 1) {
    log_err(
        "kiv: block error histogram only available with a single file per job, but %d files "
        "provided\n",
        o->nr_files);
    ret = 1;
  }

  if (o->disable_lat) o->lat_percentiles = 0;
  if (o->disable_clat) o->clat_percentiles = 0;
  if (o->disable_slat) o->slat_percentiles = 0;

  for (int d = 0; d < DDIR_RWDIR_CNT; d++) o->max_latency[d] *= 1000;
  o->latency_target *= 1000;
  return ret;
}

// "merge_blktrace_file": the traces named by read_iolog are merged into that
// file once, and the job (and its clones) replay the merged trace. 0, or 1
// (logged).
int merge_job_traces(thread_data* td) {
  thread_options* o = &td->o;
  for (const std::string& n : split_name_list(o->read_iolog_file ? o->read_iolog_file : ""))
    if (n == o->merge_blktrace_file) {
      log_err("kiv: merge_blktrace_file %s is one of the traces it merges\n", n.c_str());
      return 1;
    }
  if (merge_blktrace_files(o->read_iolog_file, o->merge_blktrace_file, o->merge_blktrace_scalars,
                           o->merge_blktrace_iters, 20))
    return 1;
  char* merged = strdup(o->merge_blktrace_file);
  if (!merged) return 1;
  free(o->read_iolog_file);
  o->read_iolog_file = merged;
  return 0;
}

// Features of the Linux build, refused on other platforms before the run as a
// missing engine is, rather than failing the run once it has started. 0, or 1
// (logged).
int refuse_platform_options(const thread_data* td) {
#ifndef __linux__
  const thread_options* o = &td->o;
  const struct {
    bool asked;
    const char* what;
  } linux_only[] = {
      {o->ioprio_class != 0, "prio/prioclass (I/O priorities)"},
      {o->ioscheduler != nullptr, "ioscheduler"},
  };
  for (const auto& u : linux_only) {
    if (!u.asked) continue;
    log_err("kiv: %s: %s is not available on this platform\n", o->name ? o->name : "job", u.what);
    return 1;
  }
#else
  (void)td;
#endif
  return 0;
}

// The job joins the current reporting group, or opens a new one; 0, or 1
// (logged) when it cannot.
int join_group(thread_data* td, const char* name) {
  const thread_options* o = &td->o;
  if ((o->stonewall || o->new_group) && prev_group_jobs) {
    if (groupid == 2147483646) {
      log_err("kiv: too many groups defined\n");
      return 1;
    }
    groupid++;
    prev_group_jobs = 0;
  }
  td->groupid = groupid;
  prev_group_jobs++;
  // A group reported as one job has one set of latency percentiles.
  if (o->group_reporting && prev_group_jobs > 1 && o->stats) {
    for_each_td(other) {
      if (other == td || other->groupid != groupid) continue;
      if (other->o.lat_percentiles != o->lat_percentiles) {
        log_err("kiv: lat_percentiles in job: %s differs from group\n", name);
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

// Completes a job whose options have been parsed: engine, files, seeds,
// option fix-ups, group, rates, logs, the job line and the clones.
int add_job(thread_data* td, const char* jobname, int job_add_num, int recursed, int client_type) {
  thread_options* o = &td->o;

  if (td == &def_thread) return 0;
  if (kiv_add_job_check && kiv_add_job_check(td, jobname)) goto err;

  if (o->verify != VERIFY_NONE) td->flags |= TD_F_DO_VERIFY;
  if (o->verify_backlog) td->flags |= TD_F_VER_BACKLOG;
  if (o->trim_backlog && o->trim_percentage) td->flags |= TD_F_TRIM_BACKLOG;
  if (o->verify_async || o->io_submit_mode == IO_MODE_OFFLOAD) td->flags |= TD_F_NEED_LOCK;
  if (o->refill_buffers) td->flags |= TD_F_REFILL_BUFFERS;
  if (o->read_iolog_file) td->flags |= TD_F_READ_IOLOG;
  // An explicit zero_buffers keeps the zeros unless scrambling was asked for too.
  if (o->scramble_buffers && (kiv_option_is_set(o, scramble_buffers) ||
                              !(o->zero_buffers && kiv_option_is_set(o, zero_buffers))))
    td->flags |= TD_F_SCRAMBLE_BUFFERS;
  if (o->mem_type == MEM_CUDA_MALLOC) td->flags &= ~TD_F_SCRAMBLE_BUFFERS;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++)
    if (o->rate[d] || o->ratemin[d] || o->rate_iops[d] || o->rate_iops_min[d])
      td->flags |= TD_F_CHECK_RATE;

  if (parse_dryrun()) {
    close_and_free_files(td);
    put_job(td);
    return 0;
  }

  if (profile_td_init(td)) goto err;
  if (ioengine_load(td)) goto err;
  if (add_job_files(td, jobname, job_add_num)) goto err;
  if (add_file_locks(td)) goto err;
  if (setup_random_seeds(td)) goto err;

  if (fixup_options(td)) goto err;
  if (check_dedupe_working_set(td)) goto err;
  if (refuse_platform_options(td)) goto err;
  if (o->merge_blktrace_file && !recursed && merge_job_traces(td)) goto err;
  // Global working sets are built over every job once all exist (kiv_backend).
  if (!o->dedupe_global && init_dedupe_working_set_seeds(td, false)) goto err;
  // Fewer clock reads: the worker refreshes its cached time every 64th unit.
  if (o->gtod_reduce) td->ts_cache_mask = 63;

  if (o->wait_for && *o->wait_for) {
    int count;
    const char* name = o->name ? o->name : jobname;
    if (name && !strcmp(name, o->wait_for)) {
      log_err("%s: a job cannot wait for itself (wait_for=%s).\n", name, o->wait_for);
      goto err;
    }
    find_waitee(td, &count);
    if (count == 0) {
      log_err("%s: waitee job %s unknown.\n", name ? name : "", o->wait_for);
      goto err;
    }
    if (count > 1) {
      log_err(
          "%s: multiple waitees %s found,\nplease avoid duplicates when using wait_for option.\n",
          name ? name : "", o->wait_for);
      goto err;
    }
  }

  // The files of a diskless engine have no size of their own.
  if (td_ioengine_flagged(td, KIV_DISKLESSIO))
    for (unsigned int i = 0; i < td->files_index; i++) td->files[i]->real_file_size = ~0ULL;

  flow_init_job(td);
  td->sem = kiv_sem_init(KIV_SEM_LOCKED);
  if (!td->sem) goto err;

  if (join_group(td, o->name ? o->name : jobname)) goto err;

  if (setup_rate(td)) goto err;
  if (setup_job_logs(td, jobname)) goto err;

  if (!o->name) o->name = strdup(jobname ? jobname : "kiv");

  if (output_format & KIV_OUTPUT_NORMAL) {
    if (job_add_num == 0) {
      if (!td_ioengine_flagged(td, KIV_NOIO)) print_job_line(td);
    } else if (job_add_num == 1) {
      log_info("...\n");
    }
  }

  if (td_steadystate_init(td)) goto err;
  // Nothing runs: the job was only read for its traces.
  if (merge_blktrace_only) {
    close_and_free_files(td);
    put_job(td);
    return 0;
  }

  // numjobs clones, numbered down to 1; each is a job of its own in the
  // same group.
  for (unsigned int k = o->numjobs; k > 1; k--) {
    // A copy of the job, under the job's own name ("name" may differ from
    // the section's).
    thread_data* clone = get_new_job(false, td, true, nullptr);
    if (!clone) {
      log_err("error: failed to setup shm segment\n");
      return -1;
    }
    clone->o.numjobs = 1;
    clone->o.stonewall = 0;
    clone->o.new_group = 0;
    clone->subjob_number = static_cast<int>(k - 1);
    if (td->file_names_generated) {
      // Generated names carry the clone number: each clone makes its own.
      close_and_free_files(clone);
      clone->o.nr_files = o->nr_files;
      clone->o.file_lock_mode = o->file_lock_mode;
      clone->file_names_generated = false;
    }
    if (add_job(clone, jobname, static_cast<int>(k - 1), 1, client_type)) return -1;
  }
  return 0;

err:
  close_and_free_files(td);
  put_job(td);
  return -1;
}

int add_job_opts(const char* const* opts, int client_type) {
  thread_data* td = nullptr;
  int ret = 0;
  for (int i = 0; opts[i]; i++) {
    if (!strncmp(opts[i], "name", 4)) {
      if (td) {
        ret = add_job(td, td->o.name, 0, 0, client_type);
        td = nullptr;
        if (ret) return ret;
      }
      // "name=" is five characters.
      const char* name = strlen(opts[i]) > 5 ? opts[i] + 5 : "";
      td = get_new_job(false, &def_thread, false, name);
      if (!td) return 1;
      continue;
    }
    if (kiv_options_parse(td ? td : &def_thread, &opts[i], 1)) {
      if (td) put_job(td);
      return 1;
    }
  }
  if (td) ret = add_job(td, td->o.name, 0, 0, client_type);
  return ret;
}

void free_threads_shm(void) { job_list_free(release_job); }

void free_shm(void) {
  free_threads_shm();
  release_job(&def_thread);
}

void reset_kiv_state(void) {
  prev_group_jobs = 0;
  job_list_reset();
}
