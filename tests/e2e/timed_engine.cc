// An I/O engine built as a shared library for the end-to-end tests that check
// kiv's figures against a known truth: every unit takes a service time the
// job chooses, and nothing else happens to it (no data moves). Loaded with
// "ioengine=external:PATH".
//
// Options (all times in microseconds):
//   timed_service  "fixed:T", "two:SHORT:LONG:EVERY" (every EVERY-th unit
//                  takes LONG, the others SHORT) or "uniform:LO:HI" (a fixed
//                  pseudo-random sequence over LO..HI); default "fixed:100"
//   timed_wait     "spin" (default: busy-wait on the clock) or "sleep"
//   timed_stall    "N:T": unit N (counted from 0) takes T instead
//   timed_sync     "1": every unit is served inside queue(), as a
//                  synchronous engine does (the job's depth must be 1)
//   timed_commit   "1": queued units are served inside commit(), which
//                  returns once they are all done, as an engine that moves
//                  the data when it is told to go
//   timed_log      a file that gets, at cleanup, the units served and the
//                  sum, minimum and maximum of their service times in ns
//   timed_units    a file that gets, at cleanup, one line per unit in
//                  completion order: the time in ns from its queue() to the
//                  return of the getevents() that handed it back, as this
//                  engine saw it on its own clock
//
// Otherwise units are served concurrently up to the job's depth: a unit
// completes at its queue time plus its service time, whatever else is in
// flight. The
// library only uses kiv's record layouts, never its functions: the binary
// does not export symbols to libraries it loads.
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/thread_data.h"
#include "options/parse.h"

namespace {

struct timed_options {
  void* td;
  char* service;
  char* wait;
  char* stall;
  char* log;
  char* units;
  char* sync;
  char* commit;
};

enum service_kind { SERVICE_FIXED, SERVICE_TWO, SERVICE_UNIFORM };

struct in_flight {
  io_u* u;
  uint64_t queued_ns;  // CLOCK_MONOTONIC
  uint64_t due_ns;
};

struct timed_data {
  service_kind kind;
  uint64_t a_ns, b_ns, every;  // fixed: a; two: a, b, every; uniform: a..b
  bool spin;
  bool sync;
  bool at_commit;
  unsigned int npending;  // queued, not yet committed (timed_commit): the first slots of flight
  uint64_t stall_unit, stall_ns;
  bool stall;
  uint64_t rand;
  in_flight* flight;       // depth slots, unordered
  io_u** events;           // the last getevents batch
  uint64_t* batch_queued;  // queue times of the last batch
  unsigned int nflight, depth;
  uint64_t units, sum_ns, min_ns, max_ns;
  uint64_t first_ns, last_ns;  // first queue(), last getevents() return
  uint64_t* seen;              // measured latencies, when timed_units is given
  uint64_t nseen, seen_max;
};

timed_data* data_of(thread_data* td) { return static_cast<timed_data*>(td->io_ops_data); }

uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

void wait_until(const timed_data* d, uint64_t due) {
  if (d->spin) {
    while (now_ns() < due) {
    }
    return;
  }
  timespec t;
  t.tv_sec = static_cast<time_t>(due / 1000000000ULL);
  t.tv_nsec = static_cast<long>(due % 1000000000ULL);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// Reads up to n unsigned numbers separated by ':' after the kind's prefix;
// the count read.
int numbers(const char* s, uint64_t* out, int n) {
  int got = 0;
  while (got < n && *s) {
    char* end;
    out[got++] = strtoull(s, &end, 10);
    if (end == s) return -1;
    s = *end == ':' ? end + 1 : end;
    if (*end && *end != ':') return -1;
  }
  return *s ? -1 : got;
}

int parse_service(timed_data* d, const char* s) {
  uint64_t v[3] = {100, 0, 0};
  if (!s) s = "fixed:100";
  if (!strncmp(s, "fixed:", 6) && numbers(s + 6, v, 1) == 1) {
    d->kind = SERVICE_FIXED;
  } else if (!strncmp(s, "two:", 4) && numbers(s + 4, v, 3) == 3 && v[2]) {
    d->kind = SERVICE_TWO;
  } else if (!strncmp(s, "uniform:", 8) && numbers(s + 8, v, 2) == 2 && v[0] <= v[1]) {
    d->kind = SERVICE_UNIFORM;
  } else {
    fprintf(stderr, "timed engine: bad timed_service \"%s\"\n", s);
    return -EINVAL;
  }
  d->a_ns = v[0] * 1000;
  d->b_ns = v[1] * 1000;
  d->every = v[2];
  return 0;
}

uint64_t service_ns(timed_data* d) {
  const uint64_t n = d->units;
  if (d->stall && n == d->stall_unit) return d->stall_ns;
  switch (d->kind) {
    case SERVICE_FIXED:
      return d->a_ns;
    case SERVICE_TWO:
      return n % d->every == d->every - 1 ? d->b_ns : d->a_ns;
    case SERVICE_UNIFORM:
      // A 64-bit LCG; the high bits are the well mixed ones.
      d->rand = d->rand * 6364136223846793005ULL + 1442695040888963407ULL;
      return d->a_ns + ((d->rand >> 33) % ((d->b_ns - d->a_ns) / 1000 + 1)) * 1000;
  }
  return d->a_ns;
}

void free_data(timed_data* d) {
  free(d->flight);
  free(d->events);
  free(d->batch_queued);
  free(d->seen);
  free(d);
}

int timed_init(thread_data* td) {
  auto* d = static_cast<timed_data*>(calloc(1, sizeof(timed_data)));
  if (!d) return -ENOMEM;
  auto* eo = static_cast<timed_options*>(td->eo);
  int ret = parse_service(d, eo ? eo->service : nullptr);
  if (!ret && eo && eo->wait && strcmp(eo->wait, "spin") && strcmp(eo->wait, "sleep")) {
    fprintf(stderr, "timed engine: bad timed_wait \"%s\"\n", eo->wait);
    ret = -EINVAL;
  }
  d->spin = !eo || !eo->wait || !strcmp(eo->wait, "spin");
  if (!ret && eo && eo->stall) {
    uint64_t v[2] = {};
    if (numbers(eo->stall, v, 2) != 2) {
      fprintf(stderr, "timed engine: bad timed_stall \"%s\"\n", eo->stall);
      ret = -EINVAL;
    }
    d->stall = true;
    d->stall_unit = v[0];
    d->stall_ns = v[1] * 1000;
  }
  d->sync = eo && eo->sync && !strcmp(eo->sync, "1");
  d->at_commit = eo && eo->commit && !strcmp(eo->commit, "1");
  if (!ret && d->sync && td->o.iodepth > 1) {
    fprintf(stderr, "timed engine: timed_sync needs iodepth=1\n");
    ret = -EINVAL;
  }
  d->rand = 0x9E3779B97F4A7C15ULL;
  d->min_ns = UINT64_MAX;
  d->depth = td->o.iodepth ? td->o.iodepth : 1;
  d->flight = static_cast<in_flight*>(calloc(d->depth, sizeof(in_flight)));
  d->events = static_cast<io_u**>(calloc(d->depth, sizeof(io_u*)));
  d->batch_queued = static_cast<uint64_t*>(calloc(d->depth, sizeof(uint64_t)));
  if (!ret && (!d->flight || !d->events || !d->batch_queued)) ret = -ENOMEM;
  if (ret) {
    free_data(d);
    return ret;
  }
  // Sleeping wakes this much after the due time at least; the default slack
  // (50 us) would be most of a short service time. This is the worker thread.
  if (!d->spin) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // The choice is the job's: its copy of the engine flags, not the table.
  if (d->sync) td->flags |= static_cast<unsigned long>(KIV_SYNCIO) << TD_ENG_FLAG_SHIFT;
  td->io_ops_data = d;
  return 0;
}

void timed_cleanup(thread_data* td) {
  timed_data* d = data_of(td);
  if (!d) return;
  auto* eo = static_cast<timed_options*>(td->eo);
  if (eo && eo->log) {
    FILE* f = fopen(eo->log, "w");
    if (f) {
      fprintf(f, "units=%llu sum_ns=%llu min_ns=%llu max_ns=%llu span_ns=%llu\n",
              static_cast<unsigned long long>(d->units), static_cast<unsigned long long>(d->sum_ns),
              static_cast<unsigned long long>(d->units ? d->min_ns : 0),
              static_cast<unsigned long long>(d->max_ns),
              static_cast<unsigned long long>(d->last_ns - d->first_ns));
      fclose(f);
    }
  }
  if (eo && eo->units) {
    FILE* f = fopen(eo->units, "w");
    if (f) {
      for (uint64_t i = 0; i < d->nseen; i++)
        fprintf(f, "%llu\n", static_cast<unsigned long long>(d->seen[i]));
      fclose(f);
    }
  }
  free_data(d);
  td->io_ops_data = nullptr;
}

// Keeps the measured latency of a unit; false when out of memory.
bool note_seen(timed_data* d, uint64_t ns) {
  if (d->nseen == d->seen_max) {
    const uint64_t want = d->seen_max ? d->seen_max * 2 : 4096;
    auto* grown = static_cast<uint64_t*>(realloc(d->seen, want * sizeof(uint64_t)));
    if (!grown) return false;
    d->seen = grown;
    d->seen_max = want;
  }
  d->seen[d->nseen++] = ns;
  return true;
}

kiv_q_status timed_queue(thread_data* td, io_u* u) {
  timed_data* d = data_of(td);
  if (d->nflight >= d->depth) return KIV_Q_BUSY;
  const uint64_t s = service_ns(d);
  d->units++;
  d->sum_ns += s;
  if (s < d->min_ns) d->min_ns = s;
  if (s > d->max_ns) d->max_ns = s;
  u->resid = 0;
  const uint64_t now = now_ns();
  if (d->units == 1) d->first_ns = now;
  if (d->sync) {
    wait_until(d, now + s);
    d->last_ns = now_ns();
    auto* eo = static_cast<timed_options*>(td->eo);
    if (eo && eo->units && !note_seen(d, d->last_ns - now)) u->error = ENOMEM;
    return KIV_Q_COMPLETED;
  }
  if (d->at_commit) {
    // Pending units stay in front of those in flight.
    d->flight[d->nflight++] = d->flight[d->npending];
    d->flight[d->npending++] = {u, now, s};
    return KIV_Q_QUEUED;
  }
  d->flight[d->nflight++] = {u, now, now + s};
  return KIV_Q_QUEUED;
}

int timed_commit(thread_data* td) {
  timed_data* d = data_of(td);
  if (!d->npending) return 0;
  // The pending units are served together, from now: due_ns holds their
  // service time until here.
  const uint64_t start = now_ns();
  uint64_t last = start;
  for (unsigned int i = 0; i < d->npending; i++) {
    d->flight[i].due_ns += start;
    if (d->flight[i].due_ns > last) last = d->flight[i].due_ns;
  }
  d->npending = 0;
  wait_until(d, last);
  return 0;
}

// Moves the units due by now into the event batch after its first n,
// earliest first, up to max in all; the new count.
unsigned int take_due(timed_data* d, uint64_t now, unsigned int n, unsigned int max) {
  while (n < max) {
    unsigned int best = d->nflight;
    for (unsigned int i = d->npending; i < d->nflight; i++)
      if (d->flight[i].due_ns <= now &&
          (best == d->nflight || d->flight[i].due_ns < d->flight[best].due_ns))
        best = i;
    if (best == d->nflight) break;
    d->batch_queued[n] = d->flight[best].queued_ns;
    d->events[n++] = d->flight[best].u;
    d->flight[best] = d->flight[--d->nflight];
  }
  return n;
}

int timed_getevents(thread_data* td, unsigned int min, unsigned int max, const timespec*) {
  timed_data* d = data_of(td);
  if (min > d->nflight - d->npending) min = d->nflight - d->npending;
  if (max > d->depth) max = d->depth;
  unsigned int n = take_due(d, now_ns(), 0, max);
  while (n < min) {
    uint64_t next = UINT64_MAX;
    for (unsigned int i = d->npending; i < d->nflight; i++)
      if (d->flight[i].due_ns < next) next = d->flight[i].due_ns;
    wait_until(d, next);
    n = take_due(d, now_ns(), n, max);
  }
  if (n) d->last_ns = now_ns();
  auto* eo = static_cast<timed_options*>(td->eo);
  if (n && eo && eo->units)
    for (unsigned int i = 0; i < n; i++)
      if (!note_seen(d, d->last_ns - d->batch_queued[i])) return -ENOMEM;
  return static_cast<int>(n);
}

io_u* timed_event(thread_data* td, int n) { return data_of(td)->events[n]; }

int timed_open_file(thread_data*, kiv_file*) { return 0; }

kiv_option timed_option_table[] = {
    {
        .name = "timed_service",
        .lname = "Timed engine service time",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(timed_options, service),
        .help = "fixed:T, two:SHORT:LONG:EVERY or uniform:LO:HI (microseconds)",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "timed_wait",
        .lname = "Timed engine wait",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(timed_options, wait),
        .help = "spin or sleep until a unit is due",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "timed_stall",
        .lname = "Timed engine stall",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(timed_options, stall),
        .help = "N:T: unit N takes T microseconds",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "timed_log",
        .lname = "Timed engine log",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(timed_options, log),
        .help = "File the timed engine writes its service totals to",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "timed_units",
        .lname = "Timed engine unit log",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(timed_options, units),
        .help = "File the timed engine writes each unit's measured latency to",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "timed_commit",
        .lname = "Timed engine serves at commit",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(timed_options, commit),
        .help = "1: serve queued units inside commit()",
        .category = KIV_OPT_C_ENGINE,
    },
    {
        .name = "timed_sync",
        .lname = "Timed engine synchronous",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(timed_options, sync),
        .help = "1: serve every unit inside queue()",
        .category = KIV_OPT_C_ENGINE,
    },
    {},
};

ioengine_ops timed_engine = {
    .name = "timed",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_DISKLESSIO | KIV_FAKEIO,
    .init = timed_init,
    .queue = timed_queue,
    .commit = timed_commit,
    .getevents = timed_getevents,
    .event = timed_event,
    .cleanup = timed_cleanup,
    .open_file = timed_open_file,
    .option_struct_size = sizeof(timed_options),
    .options = timed_option_table,
};

}  // namespace

// Found by name: the last of the symbols kiv looks for.
extern "C" void get_ioengine(ioengine_ops** ops) { *ops = &timed_engine; }
