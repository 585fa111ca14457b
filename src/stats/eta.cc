/*
 * Works out how the jobs are doing and prints it as one terminal line that is overwritten in
 * place. calc_thread_status walks the jobs and fills a zeroed jobs_eta with counts, rates, run
 * states and an overall estimate built from eta_job_sec; eta_format_line turns that into text.
 * Rates are differences against the last computation that passed the interval check, whoever asked
 * for it, so a forced request also starts a new interval for the regular line. Those reference
 * figures, the estimates and the display state are static and unguarded, so calls must not
 * overlap.
 */
#include "stats/eta.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/globals.h"
#include "base/log.h"
#include "job/job_state.h"
#include "job/thread_data.h"
#include "lib/num2str.h"
#include "options/option_set.h"
#include "os/gettime.h"
#include "os/wake_pipe.h"

namespace {

// Raw run states, one character per job. Written by the runner (new jobs)
// and the helper thread (every computation), hence atomic.
std::atomic<char> run_str[KIV_ETA_MAX_JOBS + 1];

// Reference point and counters of the display interval.
struct eta_calc_state {
  timespec disp_prev_time{};
  uint64_t disp_io_bytes[DDIR_RWDIR_CNT] = {};
  uint64_t disp_io_iops[DDIR_RWDIR_CNT] = {};
};
eta_calc_state calc_state;
std::vector<uint64_t> eta_secs;

eta_display_state display_state;
char display_buf[eta_line_bufsize()];

// 0 is ruled out first, since the bit test alone would accept it. 1024 & 1023 is 0 and passes;
// 1000 & 999 is not and fails.
bool is_power_of_2(uint64_t v) { return v && !(v & (v - 1)); }

// 1 ms counts as 1 s and 1001 ms as 2 s; only 0 stays 0.
uint64_t seconds_rounded_up(uint64_t msec) { return (msec + 999) / 1000; }

// Per direction, the rate of the counters over ms milliseconds since the
// previous call; prev is brought up to date. A counter that went back (the
// statistics reset after the ramp time) counts from zero.
void calc_interval_rate(unsigned int unified_rw_rep, uint64_t ms, const uint64_t* now,
                        uint64_t* prev, bool bytes, uint64_t* out) {
  // Cleared in a loop of its own, because the mixed case adds the directions up in out[0].
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) out[d] = 0;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    const uint64_t diff = now[d] >= prev[d] ? now[d] - prev[d] : now[d];
    uint64_t val = 0;
    // Bytes come out in KiB/s: 2097152 bytes in 500 ms are 4194304 a second, so 4096. Counts stay
    // per second: 250 in 500 ms give 500. With ms at 0 the rate is 0, yet prev still moves on
    // below.
    if (ms) val = bytes ? (1000 * diff / ms) / 1024 : diff * 1000 / ms;
    if (unified_rw_rep == UNIFIED_MIXED)
      out[0] += val;
    else
      out[d] = val;
    prev[d] = now[d];
  }
}

// Appends to buf at *off, never past len.
void append(char* buf, size_t len, size_t* off, const char* fmt, ...) KIV_PRINTF(4, 5);
void append(char* buf, size_t len, size_t* off, const char* fmt, ...) {
  if (*off >= len) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf + *off, len - *off, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, so the offset is held to len - 1,
  // the place of the terminator; after a cut, later appends add nothing.
  if (n > 0) *off = std::min(len - 1, *off + static_cast<size_t>(n));
}

// A num2str text that frees itself; "" when there is none.
struct n2s_text {
  char* s;
  n2s_text(uint64_t num, unsigned int maxlen, unsigned int base, bool pow2, unsigned int units)
      : s(num2str(num, maxlen, base, pow2, static_cast<n2s_unit>(units))) {}
  ~n2s_text() { free(s); }
  // Copying is ruled out because two objects would free the same string.
  n2s_text(const n2s_text&) = delete;
  n2s_text& operator=(const n2s_text&) = delete;
  const char* str() const { return s ? s : ""; }
};

// Overall estimate: the sum saturates at the largest marker it meets, so
// an unknown part keeps the whole unknown.
uint64_t add_eta(uint64_t a, uint64_t b) {
  if (a >= KIV_ETA_UNKNOWN || b >= KIV_ETA_UNKNOWN) return std::max(a, b);
  // Two known times stop one short of the marker, so that a very long estimate is not taken for an
  // unknown one.
  return std::min<uint64_t>(a + b, KIV_ETA_UNKNOWN - 1);
}

}  // namespace

void print_status_init(int job_index) {
  // Jobs beyond the table have no character and are left out of the state string.
  if (job_index < 0 || job_index >= static_cast<int>(KIV_ETA_MAX_JOBS)) return;
  // Each character stands by itself and publishes no other data, so relaxed access is enough.
  run_str[job_index].store('P', std::memory_order_relaxed);
}

jobs_eta* alloc_jobs_eta(int nr_jobs, size_t* alloc_size) {
  // Leaves room for the condensed states. The worst case is a run of one per job, such as "R(1),",
  // with 5 characters; 3 jobs get 15 bytes plus 8. The memory is zeroed, which calc_thread_status
  // needs because it adds to the counts without resetting them.
  const size_t size = sizeof(jobs_eta) + 5 * static_cast<size_t>(std::max(nr_jobs, 0)) + 8;
  jobs_eta* je = static_cast<jobs_eta*>(calloc(1, size));
  if (je && alloc_size) *alloc_size = size;
  return je;
}

void free_jobs_eta(jobs_eta* je) { free(je); }

// 59 gives "00m:59s", 3600 gives "01h:00m:00s" and 90061 gives "01d:01h:01m:01s". From one day on
// the hours are printed even when 0. The longest text has 18 characters plus the terminator, and
// text must have room for it.
void eta_to_str(char* text, uint32_t eta_sec) {
  if (eta_sec == UINT32_MAX) {
    strcpy(text, "--");
    return;
  }
  const unsigned int days = eta_sec / 86400;
  const unsigned int hours = (eta_sec / 3600) % 24;
  const unsigned int mins = (eta_sec / 60) % 60;
  const unsigned int secs = eta_sec % 60;
  int n = 0;
  if (eta_sec > 86399) {
    n += sprintf(text + n, "%02ud:", days);
    n += sprintf(text + n, "%02uh:", hours);
  } else if (hours) {
    n += sprintf(text + n, "%02uh:", hours);
  }
  n += sprintf(text + n, "%02um:", mins);
  sprintf(text + n, "%02us", secs);
}

char eta_runstate_char(const thread_data* td, char prev) {
  // Read once, so the choice rests on one value even if the worker moves on meanwhile.
  const int state = td->runstate;
  switch (state) {
    case TD_NOT_CREATED:
      return 'P';
    case TD_CREATED:
      return 'C';
    case TD_INITIALIZED:
    case TD_SETTING_UP:
      return 'I';
    case TD_RAMP:
      return '/';
    case TD_RUNNING: {
      // Lower case stands for random access and upper case for sequential.
      const bool rnd = td_random(td);
      if (td_rw(td)) {
        // A mixed job whose share lies wholly on one side is shown as a pure reader or writer.
        if (td->o.rwmix[DDIR_READ] == 100) return rnd ? 'r' : 'R';
        if (td->o.rwmix[DDIR_WRITE] == 100) return rnd ? 'w' : 'W';
        return rnd ? 'm' : 'M';
      }
      if (td_read(td)) return rnd ? 'r' : 'R';
      if (td_write(td)) return rnd ? 'w' : 'W';
      return rnd ? 'd' : 'D';
    }
    case TD_PRE_READING:
      return 'p';
    case TD_VERIFYING:
      return 'V';
    case TD_FSYNCING:
      return 'F';
    case TD_FINISHING:
      return 'f';
    case TD_EXITED:
      return 'E';
    case TD_REAPED:
      // Workers are threads here: no job is ended by a signal of its own,
      // so 'K' never applies.
      return td->error ? 'X' : '_';
    default:
      log_err("state %d\n", state);
      return prev;
  }
}

// "RRRE" becomes "R(3),E(1)" and an empty input an empty text. Output that does not fit is cut at
// outlen.
void eta_condense_run_str(const char* raw, char* out, size_t outlen) {
  if (!outlen) return;
  size_t off = 0;
  out[0] = '\0';
  for (size_t i = 0; raw[i];) {
    // The scan needs no length check: raw[i] is not the terminator, so the comparison fails there
    // at the latest.
    size_t n = 1;
    while (raw[i + n] == raw[i]) n++;
    append(out, outlen, &off, "%s%c(%zu)", off ? "," : "", raw[i], n);
    i += n;
  }
}

// First totals the bytes the job will move. A running or verifying job then extrapolates from the
// share done, and one that has not got that far falls back on its configured times and rates. The
// result is in seconds or a KIV_ETA_ marker; the remaining states give 0.
uint64_t eta_job_sec(const thread_data* td, uint64_t msec_since_epoch) {
  if (td->flags & TD_F_NO_PROGRESS) return KIV_ETA_NO_PROGRESS;
  const thread_options* o = &td->o;

  uint64_t bytes_total = td->total_io_size;
  if (o->fill_device && !o->size) {
    bytes_total = td->fill_device_size;
    if (!bytes_total || bytes_total == UINT64_MAX) return 0;
  }
  if (o->zone_size && o->zone_skip && !o->io_size) {
    const uint64_t zone_bytes = o->zone_size + o->zone_skip;
    uint64_t zones = (bytes_total + zone_bytes - 1) / zone_bytes;
    // Rounding up can skip more than there is, and the subtraction would wrap. With zones of 10,
    // skips of 30 and 50 bytes in all, 2 zones would skip 60, so the count falls to 1 and 20 bytes
    // remain.
    if (zones * o->zone_skip > bytes_total) zones = bytes_total / zone_bytes;
    bytes_total -= zones * o->zone_skip;
  }
  // Written data is read back once more for verification.
  if (o->do_verify && o->verify != VERIFY_NONE && td_write(td)) {
    if (td_rw(td)) {
      // Only the written share is read again: 1000 bytes with 30 % writes make 1300. A share of 0
      // counts as half.
      const uint64_t perc = o->rwmix[DDIR_WRITE] ? o->rwmix[DDIR_WRITE] : 50;
      bytes_total += bytes_total * perc / 100;
    } else {
      bytes_total *= 2;
    }
  }

  const int state = td->runstate;
  if (state == TD_RUNNING || state == TD_VERIFYING) {
    const uint64_t bytes_done =
        td->io_bytes[DDIR_READ] + td->io_bytes[DDIR_WRITE] + td->io_bytes[DDIR_TRIM];
    const uint64_t elapsed = seconds_rounded_up(msec_since_epoch);
    const uint64_t timeout = o->timeout / 1000000;
    double perc = 0;
    if (bytes_total) {
      perc = static_cast<double>(bytes_done) / static_cast<double>(bytes_total);
      if (perc > 1.0) perc = 1.0;
    }
    // Whichever of bytes and time is less far along sets the progress. Without a timeout there is
    // no end to measure against, so it is 0.
    if (o->time_based) {
      if (timeout)
        perc = std::min(perc, static_cast<double>(elapsed) / static_cast<double>(timeout));
      else
        perc = 0;
    }
    uint64_t eta;
    // Nothing can be extrapolated from 0, and it must not be divided by, so the timeout stands in.
    // Otherwise 10 s at 25 % give 10 / 0.25 - 10 = 30 s.
    if (perc == 0)
      eta = timeout;
    else
      eta =
          static_cast<uint64_t>(static_cast<double>(elapsed) / perc - static_cast<double>(elapsed));
    if (o->timeout) {
      // Never more than the run time left (0 once it is used up).
      const uint64_t limit = timeout + done_secs;
      eta = std::min(eta, limit > elapsed ? limit - elapsed : 0);
    }
    return eta;
  }

  if (state < TD_RUNNING || state == TD_PRE_READING) {
    uint64_t t_eta = 0;
    if (o->timeout) {
      // Summed in microseconds. A timeout of 30 s, a delay of 5 and a ramp of 10 give 45 s, and 41
      // once 4 s of the ramp are spent.
      uint64_t usec = o->timeout + o->start_delay;
      if (!td->ramp_time_over) usec += o->ramp_time;
      t_eta = usec / 1000000;
      if (state == TD_RAMP) {
        const uint64_t ramp_spent = seconds_rounded_up(msec_since_epoch);
        if (ramp_spent <= t_eta) t_eta -= ramp_spent;
      }
    }
    uint64_t rate_bytes = 0;
    for (int d = 0; d < DDIR_RWDIR_CNT; d++)
      if (td_does_ddir(td, d)) rate_bytes += o->rate[d];
    uint64_t r_eta = 0;
    if (rate_bytes) r_eta = bytes_total / rate_bytes + o->start_delay / 1000000;
    // With both known, the job ends at whichever limit comes first.
    if (t_eta && r_eta) return std::min(t_eta, r_eta);
    if (t_eta) return t_eta;
    if (r_eta) return r_eta;
    return KIV_ETA_UNKNOWN;
  }
  return 0;
}

// je must be fresh from alloc_jobs_eta for at least thread_number jobs. A false return can leave
// it partly filled, so the callers free it unread. force bypasses the output checks, the interval
// and the test for live jobs, and then the result is true.
bool calc_thread_status(jobs_eta* je, bool force) {
  if (!force) {
    // Without normal output and with f_out on stdout, a status line would land in the middle of
    // the other format's output.
    if (!(output_format & KIV_OUTPUT_NORMAL) && f_out == stdout) return false;
    if (temp_stall_ts || eta_print == KIV_ETA_NEVER) return false;
    if (!kiv_stdout_is_terminal() && eta_print != KIV_ETA_ALWAYS) return false;
  }

  eta_calc_state* s = &calc_state;
  // Until some bytes have been counted the interval starts at genesis, so the first rates are
  // averages since the start.
  if (!s->disp_io_bytes[0] && !s->disp_io_bytes[1] && !s->disp_io_bytes[2])
    s->disp_prev_time = genesis;

  timespec now;
  kiv_gettime(&now);
  je->elapsed_sec = seconds_rounded_up(mtime_since(&genesis, &now));

  uint64_t io_bytes[DDIR_RWDIR_CNT] = {};
  uint64_t io_iops[DDIR_RWDIR_CNT] = {};
  unsigned int unified_rw_rep = 0;
  eta_secs.assign(static_cast<size_t>(std::max(thread_number, 0)), KIV_ETA_UNKNOWN);

  for_each_td(td) {
    const size_t i = static_cast<size_t>(__td_i);
    const thread_options* o = &td->o;
    unified_rw_rep += o->unified_rw_rep;
    // One job with a binary base switches the whole line to powers of 2, while unit and precision
    // are those of the last job visited.
    if (is_power_of_2(o->kb_base)) je->is_pow2 = 1;
    je->unit_base = o->unit_base ? o->unit_base : static_cast<uint32_t>(N2S_BYTEPERSEC);
    je->sig_figs = o->sig_figs;

    const int state = td->runstate;
    if (state == TD_RUNNING || state == TD_VERIFYING || state == TD_FSYNCING ||
        state == TD_PRE_READING || state == TD_FINISHING) {
      je->nr_running++;
      for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
        if (!td_does_ddir(td, d)) continue;
        je->t_rate[d] += o->rate[d];
        je->m_rate[d] += o->ratemin[d];
        je->t_iops[d] += o->rate_iops[d];
        je->m_iops[d] += o->rate_iops_min[d];
      }
      je->files_open += td->nr_open_files;
    } else if (state == TD_RAMP) {
      // A ramping job counts as running but adds no rate targets or open files.
      je->nr_running++;
      je->nr_ramp++;
    } else if (state == TD_SETTING_UP) {
      // Counted as running too, so that the share of jobs still setting up
      // scales the percentage shown.
      je->nr_running++;
      je->nr_setting_up++;
    } else if (state < TD_RUNNING) {
      je->nr_pending++;
    }

    // Before 3 s have passed the entries keep the unknown marker assigned above, as there is too
    // little progress to extrapolate from.
    if (je->elapsed_sec >= 3) eta_secs[i] = eta_job_sec(td, mtime_since(&td->epoch, &now));

    if (i < KIV_ETA_MAX_JOBS) {
      const char prev = run_str[i].load(std::memory_order_relaxed);
      run_str[i].store(eta_runstate_char(td, prev), std::memory_order_relaxed);
    }

    if (state > TD_SETTING_UP) {
      for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
        const int to = unified_rw_rep ? 0 : d;
        io_bytes[to] += td->io_bytes[d];
        io_iops[to] += td->io_blocks[d];
      }
    }
  }

  // Here the first job to end ends the run, so the shortest estimate counts.
  if (exitall_on_terminate) {
    je->eta_sec = KIV_ETA_UNKNOWN;
    for (uint64_t e : eta_secs) je->eta_sec = std::min(je->eta_sec, e);
  } else {
    // Jobs behind a stonewall start after the others have ended.
    uint64_t longest = 0, behind = 0;
    // Jobs side by side take as long as the slowest, and those behind a stonewall are added up: 30
    // and 50 s together, then two of 20 s, give 50 + 40 = 90.
    for_each_td(td) {
      const uint64_t e = eta_secs[static_cast<size_t>(__td_i)];
      if (td->runstate == TD_NOT_CREATED && td->o.stonewall)
        behind = add_eta(behind, e);
      else
        longest = std::max(longest, e);
    }
    je->eta_sec = add_eta(longest, behind);
  }

  // The aggregate bandwidth log ("--bandwidth-log") would take its samples
  // here; that log does not exist yet.

  const uint64_t disp = mtime_since(&s->disp_prev_time, &now);
  // With an interval of 1000 ms, 950 or less is too soon. Leaving before the reference figures
  // change lets the next computation cover the whole gap.
  if (!force && disp <= eta_interval_msec * 95 / 100) return false;
  uint64_t rate[DDIR_RWDIR_CNT], iops[DDIR_RWDIR_CNT];
  calc_interval_rate(unified_rw_rep, disp, io_bytes, s->disp_io_bytes, true, rate);
  calc_interval_rate(unified_rw_rep, disp, io_iops, s->disp_io_iops, false, iops);
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    je->rate[d] = rate[d];
    je->iops[d] = static_cast<uint32_t>(std::min<uint64_t>(iops[d], UINT32_MAX));
  }
  s->disp_prev_time = now;

  if (!force && !je->nr_running && !je->nr_pending) return false;

  je->nr_threads = static_cast<uint32_t>(thread_number);
  char raw[KIV_ETA_MAX_JOBS + 1];
  const size_t n =
      std::min<size_t>(static_cast<size_t>(std::max(thread_number, 0)), KIV_ETA_MAX_JOBS);
  for (size_t i = 0; i < n; i++) {
    raw[i] = run_str[i].load(std::memory_order_relaxed);
    // A job without a state yet has a NUL here, which would end the string and hide the jobs after
    // it.
    if (!raw[i]) raw[i] = 'P';
  }
  raw[n] = '\0';
  eta_condense_run_str(raw, reinterpret_cast<char*>(je->run_str), 5 * n + 8);
  return true;
}

// buf must hold at least one byte; the length of the text is returned. st carries over what the
// next line needs: the length to blank, whether a percentage has been shown and when a new line is
// due.
size_t eta_format_line(const jobs_eta* je, eta_display_state* st, uint64_t now_ms, char* buf,
                       size_t len) {
  static const char ddir_letter[DDIR_RWDIR_CNT] = {'r', 'w', 't'};
  char eta_str[32] = "";
  double perc = 0;
  if (je->eta_sec != KIV_ETA_UNKNOWN && je->elapsed_sec) {
    eta_to_str(eta_str, static_cast<uint32_t>(je->eta_sec));
    // The elapsed share of the expected whole: 30 s gone and 90 left give 0.25.
    perc = static_cast<double>(je->elapsed_sec) /
           (static_cast<double>(je->elapsed_sec) + static_cast<double>(je->eta_sec));
  }

  size_t off = 0;
  buf[0] = '\0';
  if (st->newline_pending) {
    append(buf, len, &off, "\n");
    // The text now starts on an empty line, so nothing of the earlier one needs blanking.
    st->linelen_last = 0;
    st->newline_pending = false;
  }
  const size_t line_start = off;

  append(buf, len, &off, "Jobs: %u (f=%u)", je->nr_running, je->files_open);

  const uint64_t m_rate = je->m_rate[0] + je->m_rate[1] + je->m_rate[2];
  const uint64_t t_rate = je->t_rate[0] + je->t_rate[1] + je->t_rate[2];
  const uint64_t m_iops = uint64_t{je->m_iops[0]} + je->m_iops[1] + je->m_iops[2];
  const uint64_t t_iops = uint64_t{je->t_iops[0]} + je->t_iops[1] + je->t_iops[2];
  if (m_rate || t_rate) {
    n2s_text lo(m_rate, je->sig_figs, 1, je->is_pow2, N2S_BYTEPERSEC);
    n2s_text hi(t_rate, je->sig_figs, 1, je->is_pow2, N2S_BYTEPERSEC);
    append(buf, len, &off, ", %s-%s", lo.str(), hi.str());
  } else if (m_iops || t_iops) {
    append(buf, len, &off, ", %llu-%llu IOPS", static_cast<unsigned long long>(m_iops),
           static_cast<unsigned long long>(t_iops));
  }

  if (je->eta_sec != KIV_ETA_UNKNOWN && je->nr_running) {
    char perc_str[32];
    // There is no percentage for a 0 estimate before the first real one, while all running jobs
    // are ramping, or for a marker. Once eta_good is set, an estimate of 0 can show as 100.0%.
    if ((!je->eta_sec && !st->eta_good) || je->nr_ramp == je->nr_running ||
        je->eta_sec == UINT64_MAX || je->eta_sec == KIV_ETA_NO_PROGRESS) {
      strcpy(perc_str, "-.-%");
    } else {
      // With 1 of 4 running jobs still setting up, 40 % is shown as 30.0%.
      double share = 1.0 - static_cast<double>(je->nr_setting_up) / je->nr_running;
      if (share < 0) share = 0;
      snprintf(perc_str, sizeof(perc_str), "%3.1f%%", perc * 100 * share);
      st->eta_good = true;
    }

    append(buf, len, &off, ": [%s][%s]", reinterpret_cast<const char*>(je->run_str), perc_str);

    bool any = false;
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) any |= je->rate[d] || je->iops[d];
    if (any) {
      const unsigned int unit_base = je->unit_base ? je->unit_base : unsigned{N2S_BYTEPERSEC};
      // The first pass writes bandwidth and the second IOPS, as in [r=..,w=..][r=..,w=.. IOPS]. A
      // direction idle in both is dropped from both, so the two groups list the same directions.
      for (int pass = 0; pass < 2; pass++) {
        append(buf, len, &off, pass ? "][" : "[");
        const char* sep = "";
        for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
          if (!je->rate[d] && !je->iops[d]) continue;
          // Bandwidth is held in KiB/s, hence the base of 1024. The conditional builds the object
          // in place, as it cannot be copied.
          n2s_text t = pass ? n2s_text(je->iops[d], 4, 1, false, N2S_NONE)
                            : n2s_text(je->rate[d], 4, 1024, je->is_pow2, unit_base);
          append(buf, len, &off, "%s%c=%s", sep, ddir_letter[d], t.str());
          sep = ",";
        }
      }
      append(buf, len, &off, " IOPS]");
    }
    append(buf, len, &off, "[eta %s]", eta_str);
  }

  // A shorter line blanks what is left of the previous one.
  const size_t l = off - line_start;
  // A leading newline is not part of the length. After a line of 80 characters, one of 72 gets 8
  // blanks.
  if (l < st->linelen_last)
    append(buf, len, &off, "%*s", static_cast<int>(st->linelen_last - l), "");
  st->linelen_last = l;
  // Puts the cursor back at the start, so that the next line overwrites this one.
  append(buf, len, &off, "\r");

  // Lines come every display interval, up to 5 % early: a period as long as
  // the interval has to count a line that comes a little early, or only every
  // other line would start anew.
  const uint64_t period = eta_new_line > 0 ? static_cast<uint64_t>(eta_new_line) : 0;
  // The first comparison keeps the subtraction from wrapping. A period of 1000 ms is met from 900
  // on; the newline itself opens the text of the next call.
  if (period && now_ms >= st->newline_time_ms &&
      now_ms - st->newline_time_ms >= period - period / 10) {
    st->newline_time_ms = now_ms;
    st->newline_pending = true;
  }
  return off;
}

void display_thread_status(const jobs_eta* je) {
  eta_format_line(je, &display_state, mtime_since_genesis(), display_buf, sizeof(display_buf));
  printf("%s", display_buf);
  // The text ends in a carriage return, not a newline, so stdout could otherwise hold it back in
  // its buffer.
  fflush(stdout);
}

void print_thread_status(void) {
  if (thread_number <= 0) return;
  jobs_eta* je = alloc_jobs_eta(thread_number, nullptr);
  if (!je) return;
  if (calc_thread_status(je, false)) display_thread_status(je);
  free_jobs_eta(je);
}

// The caller owns the result and releases it with free_jobs_eta. Null means no jobs, no memory or,
// without force, nothing to show now; size is then left as it was.
jobs_eta* get_jobs_eta(bool force, size_t* size) {
  if (thread_number <= 0) return nullptr;
  jobs_eta* je = alloc_jobs_eta(thread_number, nullptr);
  if (!je) return nullptr;
  if (!calc_thread_status(je, force)) {
    free_jobs_eta(je);
    return nullptr;
  }
  // The part in use, not the amount allocated: the struct, the state string and its terminator.
  if (size) *size = sizeof(*je) + strlen(reinterpret_cast<const char*>(je->run_str)) + 1;
  return je;
}
