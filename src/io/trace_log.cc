/*
 * Records a job's units and file actions as text lines, or turns a text or block trace into a
 * queue of pieces that read_iolog_get hands out as units. init_iolog comes first: it opens the
 * trace, swaps the job's files for those of the trace and fills the queue, whole or with a first
 * chunk. Pieces name files by index, so the file table must keep its order while anything is
 * queued. In chunked mode io_log_current, io_log_highmark and io_log_checkmark decide when and how
 * much to refill. Trace gaps are measured against io_log_last_ttime, and oversleep is carried in
 * time_offset.
 */
#include "io/trace_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "files/file.h"
#include "io/blktrace.h"
#include "io/io_u.h"
#include "io/ioengine_ops.h"
#include "job/job_state.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "lib/name_list.h"
#include "os/blkdev.h"
#include "os/gettime.h"

// The queue behind thread_data::io_log_list.
struct replay_queue {
  std::deque<replay_piece> pieces;
};

namespace {

// Size of the buffer handed to setvbuf for the written trace.
constexpr size_t kIologBufSize = 8192;
constexpr size_t kLineMax = 4096;
constexpr char kHeaderV2[] = "kiv version 2 iolog";
constexpr char kHeaderV3[] = "kiv version 3 iolog";
// Longest sleep in one go, so that a termination request is noticed soon.
constexpr uint64_t kMaxSleepUsec = 500000;

// Indexed by kiv_log_file_action, both when writing and when parsing, so the order must match the
// enum. Unlink has no text form and is left out.
const char* const kFileActions[] = {"add", "open", "close"};

// Exact, case-sensitive match. An unknown name gives DDIR_INVAL, which parse_line reports and
// skips.
int ddir_from_name(const char* act) {
  static const struct {
    const char* name;
    int ddir;
  } names[] = {
      {"wait", DDIR_WAIT}, {"read", DDIR_READ},         {"write", DDIR_WRITE},
      {"sync", DDIR_SYNC}, {"datasync", DDIR_DATASYNC}, {"trim", DDIR_TRIM},
  };
  for (const auto& n : names)
    if (!strcmp(act, n.name)) return n.ddir;
  return DDIR_INVAL;
}

int file_action_from_name(const char* act) {
  for (int i = 0; i < 3; i++)
    if (!strcmp(act, kFileActions[i])) return i;
  return -1;
}

// Creates the queue on first use. The job owns it until read_iolog_close deletes it.
replay_queue* queue_of(thread_data* td) {
  if (!td->io_log_list) td->io_log_list = new replay_queue;
  return td->io_log_list;
}

// The trace names its files: whatever the job had is dropped.
void release_job_files(thread_data* td) {
  // Must run before the first piece is queued, because the indexes start again at 0 afterwards. An
  // open file is closed through the engine before its record is freed.
  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    if (!f) continue;
    if (f->flags & KIV_FILE_open) td_io_close_file(td, f);
    kiv_file_free(f);
    td->files[i] = nullptr;
  }
  td->files_index = 0;
  td->o.nr_files = 0;
  td->o.open_files = 0;
  td->file_service_file = nullptr;
}

bool init_iolog_write(thread_data* td) {
  std::string name = get_name_by_idx(td->o.write_iolog_file, td->subjob_number);
  FILE* f = fopen(name.c_str(), "a");
  if (!f) {
    record_job_error(td, errno, "fopen write iolog");
    return false;
  }
  td->iolog_buf = static_cast<char*>(malloc(kIologBufSize));
  // The stream uses this memory until fclose, so write_iolog_close frees it after closing. Without
  // it the stream keeps its default buffer.
  if (td->iolog_buf) setvbuf(f, td->iolog_buf, _IOFBF, kIologBufSize);
  // Stream and start time are set before the first log_file call, which does nothing without the
  // stream and stamps its line relative to the start time.
  td->iolog_f = f;
  kiv_gettime(&td->io_log_start_time);
  if (fprintf(f, "%s\n", kHeaderV3) < 0) {
    log_err("iolog init\n");
    return false;
  }
  for (unsigned int i = 0; i < td->files_index; i++) log_file(td, td->files[i], KIV_LOG_ADD_FILE);
  return true;
}

// The file of a traced device: the redirect target, or the block device
// with that number. Its index, or -1 (logged).
int blktrace_fileno(thread_data* td, uint32_t dev, std::map<uint32_t, int>* files) {
  // One lookup per device number; later events of the same device take the cached index.
  auto it = files->find(dev);
  if (it != files->end()) return it->second;
  std::string name;
  if (td->o.replay_redirect && *td->o.replay_redirect) {
    name = td->o.replay_redirect;
  } else if (kiv_blkdev_path(blktrace_major(dev), blktrace_minor(dev), &name)) {
    log_err("kiv: no block device %u:%u for the trace; replay_redirect names one\n",
            blktrace_major(dev), blktrace_minor(dev));
    return -1;
  }
  // Several devices can lead to one name, as with a redirect, so the name is looked up before a
  // file is added.
  int fileno = get_fileno(td, name.c_str());
  if (fileno < 0) {
    fileno = add_file(td, name.c_str(), 0, 1);
    if (fileno < 0) return -1;
    // The open-file limit grows with the file count, so that the trace decides what is open.
    td->o.open_files = td->o.nr_files;
  }
  (*files)[dev] = fileno;
  return fileno;
}

// A block trace replays its queue events, all at once (not in chunks).
// 1, 0 when it holds nothing to replay, -1 on a bad record (logged).
int read_blktrace(thread_data* td, blktrace_reader* r) {
  thread_options* o = &td->o;
  replay_queue* q = queue_of(td);
  std::map<uint32_t, int> files;
  int reads = 0, writes = 0, trims = 0, skipped_writes = 0;
  blk_io_trace t;
  int rr;
  while ((rr = blktrace_next(r, &t)) > 0) {
    const int ddir = blktrace_ddir(&t);
    // Events with no replayable direction are dropped before the time reference moves, so their
    // gap goes into the delay of the next event kept.
    if (ddir == DDIR_INVAL) continue;
    // Event times are in nanoseconds, delays in microseconds.
    const uint64_t delay = delay_since_ttime(td, t.time / 1000);
    if (ddir == DDIR_WRITE && read_only) {
      skipped_writes++;
      continue;
    }
    const int fileno = blktrace_fileno(td, t.device, &files);
    if (fileno < 0) return -1;
    replay_piece p{};
    p.fileno = fileno;
    p.ddir = ddir;
    p.file_action = -1;
    p.delay = delay;
    p.len = t.bytes;
    // Sectors are 512 bytes here, whatever the device's own block size.
    uint64_t offset = t.sector * 512;
    if (o->replay_scale) offset /= o->replay_scale;
    if (o->replay_align) offset &= ~(static_cast<unsigned long long>(o->replay_align) - 1);
    p.offset = offset;
    // Reads, writes and trims raise the largest block size and the byte totals, so that buffers
    // and budget cover the whole trace.
    if (ddir_rw(ddir)) {
      if (t.bytes > o->max_bs[ddir]) o->max_bs[ddir] = t.bytes;
      o->size += t.bytes;
      td->total_io_size += t.bytes;
    }
    if (ddir == DDIR_READ) reads++;
    if (ddir == DDIR_WRITE) writes++;
    if (ddir == DDIR_TRIM) trims++;
    if (ddir_sync(ddir)) td->flags |= TD_F_SYNCS;
    q->pieces.push_back(p);
  }
  if (rr < 0) return -1;
  if (read_only && skipped_writes)
    log_info("kiv: <%s> skips replay of %d writes due to read-only\n", o->name ? o->name : "",
             skipped_writes);
  unsigned int ddirs = 0;
  if (reads) ddirs |= TD_DDIR_READ;
  if (writes) ddirs |= TD_DDIR_WRITE;
  if (trims) ddirs |= TD_DDIR_TRIM;
  // A trace without reads, writes or trims still gets a valid direction, though the result below
  // is then 0 even if it held syncs.
  o->td_ddir = ddirs ? ddirs : static_cast<unsigned int>(TD_DDIR_READ);
  return reads || writes || trims ? 1 : 0;
}

bool init_iolog_read(thread_data* td) {
  std::string name = get_name_by_idx(td->o.read_iolog_file, td->subjob_number);
  if (name != "-") {
    // A block trace is told by its magic, a text trace by its first line.
    blktrace_reader r;
    // 0 means a block trace was opened and -1 a bad one; other results fall through to the text
    // reader. Standard input skips this probe.
    const int b = blktrace_open(&r, name.c_str());
    // One that cannot be opened fails below, as a text trace would.
    if (b == -1) {
      record_job_error(td, EINVAL, "iolog read");
      return false;
    }
    if (b == 0) {
      td->io_log_version = 0;
      // The files go before the trace is read, since read_blktrace adds its own and stores their
      // indexes.
      release_job_files(td);
      const int ok = read_blktrace(td, &r);
      blktrace_close(&r);
      // A result of -1 was logged where it arose, so the message is for an empty trace.
      if (!ok) log_err("kiv: %s: the block trace holds no I/O to replay\n", name.c_str());
      return ok > 0;
    }
  }
  FILE* f = name == "-" ? stdin : fopen(name.c_str(), "r");
  if (!f) {
    record_job_error(td, errno, "fopen read iolog");
    return false;
  }
  // Stored before the header is checked, so that read_iolog_close also closes a trace that turns
  // out unusable.
  td->io_log_rfile = f;
  char line[kLineMax];
  if (!fgets(line, sizeof(line), f)) {
    record_job_error(td, ferror(f) && errno ? errno : EINVAL, "iolog read");
    log_err("kiv: unable to read iolog\n");
    return false;
  }
  // A prefix comparison, so the line end after the header does not matter.
  if (!strncmp(line, kHeaderV3, strlen(kHeaderV3))) {
    td->io_log_version = 3;
  } else if (!strncmp(line, kHeaderV2, strlen(kHeaderV2))) {
    td->io_log_version = 2;
  } else {
    log_err("kiv: iolog version 1 is no longer supported\n");
    return false;
  }
  // Done once the header is accepted; a trace of the wrong version leaves the job's files alone.
  release_job_files(td);
  return read_iolog(td);
}

// Parses one trace line into *p. 1: a piece to queue; 0: the line is
// skipped (its message printed); counts go to the caller's tallies.
struct parse_tally {
  int reads, writes, waits, skipped_writes;
  // Set when an entry exceeds the largest block size so far; in chunked mode read_iolog_entries
  // then reallocates the I/O buffers.
  bool bs_grew;
};

// A return of -1, when a file could not be added, ends the reading. Besides filling the piece,
// this updates the job's size, largest block sizes, sync flag and time reference.
int parse_line(thread_data* td, char* line, replay_piece* p, parse_tally* t) {
  thread_options* o = &td->o;
  char fname[257], act[257];
  unsigned long long ttime = 0, offset = 0, len = 0;
  int r;
  uint64_t delay = 0;

  line[strcspn(line, "\n")] = '\0';
  // Version 3 has five fields for a unit and three for a file action. Taking off the time column
  // leaves 4 or 2, as in version 2. "1 /tmp/y write 0" yields four fields, becomes 3 and is
  // rejected below.
  if (td->io_log_version == 3) {
    r = sscanf(line, "%llu %256s %256s %llu %llu", &ttime, fname, act, &offset, &len);
    if (r == 5 || r == 3) {
      delay = delay_since_ttime(td, ttime);
      if (r == 5 && !strcmp(act, "wait")) {
        log_info("iolog: ignoring wait command with version 3 for file %s\n", fname);
        return 0;
      }
    }
    // The time column counted: what follows has the version-2 counts.
    r = r >= 3 ? r - 1 : -1;
  } else {
    r = sscanf(line, "%256s %256s %llu %llu", fname, act, &offset, &len);
  }
  if (r != 4 && r != 2) {
    log_err("bad iolog%d: %s\n", td->io_log_version, line);
    return 0;
  }
  // Replaced before any lookup, so that every entry resolves to the one target.
  if (o->replay_redirect && *o->replay_redirect) {
    snprintf(fname, sizeof(fname), "%s", o->replay_redirect);
  }

  int fileno, ddir = DDIR_INVAL, action = -1;
  if (r == 4) {
    ddir = ddir_from_name(act);
    switch (ddir) {
      case DDIR_WAIT:
        // Dropped without being counted, so a trace of nothing but waits has nothing to replay
        // under no_stall.
        if (o->no_stall) return 0;
        t->waits++;
        break;
      case DDIR_READ:
        t->reads++;
        break;
      case DDIR_WRITE:
        if (read_only) {
          t->skipped_writes++;
          return 0;
        }
        t->writes++;
        break;
      case DDIR_SYNC:
      case DDIR_DATASYNC:
        td->flags |= TD_F_SYNCS;
        break;
      case DDIR_TRIM:
        // No trim support in this build.
        log_err("bad ddir: %d\n", DDIR_TRIM);
        return 0;
      default:
        log_err("kiv: bad iolog file action: %s\n", act);
        return 0;
    }
    fileno = get_fileno(td, fname);
  } else {
    action = file_action_from_name(act);
    if (action < 0) {
      log_err("kiv: bad iolog file action: %s\n", act);
      return 0;
    }
    fileno = get_fileno(td, fname);
    if (action == KIV_LOG_ADD_FILE) {
      // With a redirect, the second traced file's add line finds the target already there. No
      // piece is queued for it.
      if (fileno >= 0 && o->replay_redirect && *o->replay_redirect) {
        dprint(FD_FILE, "iolog: ignoring re-add of file %s\n", fname);
        return 0;
      }
      if (fileno < 0) {
        fileno = add_file(td, fname, 0, 1);
        if (fileno < 0) return -1;
        // Replay opens what the trace says, not what a limit allows.
        o->open_files = o->nr_files;
      }
    }
  }
  // An entry for a file the trace never added cannot be replayed.
  if (fileno < 0) {
    log_err("bad iolog%d: %s\n", td->io_log_version, line);
    return 0;
  }

  p->fileno = fileno;
  p->ddir = ddir;
  p->file_action = action;
  p->len = static_cast<unsigned long>(len);
  // In a wait line the offset column is the target time in ms, so it leaves before scaling and
  // alignment could change it.
  if (ddir == DDIR_WAIT) {
    p->delay = offset;
    p->offset = 0;
    return 1;
  }
  // Scaling comes first, then rounding down; the mask needs a power of two. With scale 2 and
  // alignment 4096, 12288 becomes 6144 and then 4096.
  if (o->replay_scale) offset /= o->replay_scale;
  if (o->replay_align) offset &= ~(static_cast<unsigned long long>(o->replay_align) - 1);
  p->offset = offset;
  p->delay = td->io_log_version == 3 ? delay : 0;
  if (ddir_rw(ddir)) {
    if (len > o->max_bs[ddir]) {
      o->max_bs[ddir] = len;
      t->bs_grew = true;
    }
    o->size += len;
    td->total_io_size += len;
  }
  return 1;
}

// Reads at most max entries (0: all) into the queue.
bool read_iolog_entries(thread_data* td, uint64_t max) {
  thread_options* o = &td->o;
  replay_queue* q = queue_of(td);
  parse_tally t{};
  uint64_t items = 0;
  char line[kLineMax];

  while ((!max || items < max) && fgets(line, sizeof(line), td->io_log_rfile)) {
    replay_piece p{};
    int r = parse_line(td, line, &p, &t);
    if (r < 0) return false;
    if (!r) continue;
    q->pieces.push_back(p);
    items++;
  }
  if (read_only && t.skipped_writes)
    log_info("kiv: <%s> skips replay of %d writes due to read-only\n", o->name ? o->name : "",
             t.skipped_writes);

  if (o->read_iolog_chunked) {
    td->io_log_current += items;
    if (!items) return false;
    // What later chunks hold is unknown at this point, so the job is set up for both directions.
    o->td_ddir = TD_DDIR_RW;
    // During the first chunk the buffers may not exist yet, and they are then sized from the new
    // maximum. Later, units in flight must finish before the memory under them is freed.
    if (t.bs_grew && td->orig_buffer) {
      io_u_quiesce(td);
      free_io_mem(td);
      if (init_io_u_buffers(td)) {
        record_job_error(td, ENOMEM, "init_iomem");
        return false;
      }
    }
    return true;
  }

  if (t.reads && !t.writes)
    o->td_ddir = TD_DDIR_READ;
  else if (t.writes && !t.reads)
    o->td_ddir = TD_DDIR_WRITE;
  else
    o->td_ddir = TD_DDIR_RW;
  // Syncs and file actions alone do not count as something to replay.
  return t.reads || t.writes || t.waits;
}

// Pulls the next chunk of a chunked trace; min forces at least that many
// entries (used once the queue ran dry, so that a low rate estimate cannot
// end the replay before the trace does).
bool read_iolog_chunk(thread_data* td, uint64_t min) {
  uint64_t items = iolog_items_to_fetch(td);
  if (items < min) items = min;
  if (!items) return false;
  // The plan is set before reading, because reading raises io_log_current. With nothing queued and
  // 10 items planned, highmark is 10 and checkmark 5, so the next refill is tried once 5 entries
  // are left.
  td->io_log_highmark = td->io_log_current + items;
  td->io_log_checkmark = (td->io_log_highmark + 1) / 2;
  kiv_gettime(&td->io_log_highmark_time);
  return read_iolog_entries(td, items);
}

// Applies a file action; false when the file could not be opened.
bool apply_file_action(thread_data* td, const replay_piece& p) {
  // The index is valid because pieces are queued with an index that the lookup or add_file
  // returned.
  kiv_file* f = td->files[p.fileno];
  const bool redirected = td->o.replay_redirect && *td->o.replay_redirect;
  switch (p.file_action) {
    case KIV_LOG_ADD_FILE:
      break;
    case KIV_LOG_OPEN_FILE:
      if (f->flags & KIV_FILE_open) {
        if (redirected) dprint(FD_FILE, "iolog: ignoring re-open of file %s\n", f->file_name);
        break;
      }
      if (td_io_open_file(td, f)) {
        // The engine's own error is kept if it set one; EINVAL stands in otherwise.
        record_job_error(td, td->error ? td->error.load() : EINVAL, "iolog open file");
        return false;
      }
      break;
    case KIV_LOG_CLOSE_FILE:
      if (f->flags & KIV_FILE_open) td_io_close_file(td, f);
      break;
    case KIV_LOG_UNLINK_FILE:
      td_io_unlink_file(td, f);
      break;
    default:
      log_err("kiv: bad file action %d\n", p.file_action);
      break;
  }
  return true;
}

}  // namespace

// When both options are set, reading wins and no trace is written.
bool init_iolog(thread_data* td) {
  bool ok = true;
  if (td->o.read_iolog_file) {
    ok = init_iolog_read(td);
  } else if (td->o.write_iolog_file) {
    ok = init_iolog_write(td);
  }
  if (!ok) record_job_error(td, EINVAL, "failed initializing iolog");
  return ok;
}

// The columns are those parse_line expects of a version 3 unit, so a recorded trace can be
// replayed.
void log_io_u(thread_data* td, const io_u* u) {
  if (!td->iolog_f || !u->file) return;
  fprintf(td->iolog_f, "%llu %s %s %llu %llu\n",
          static_cast<unsigned long long>(utime_since_now(&td->io_log_start_time)),
          u->file->file_name, io_u_ddir_name(u->ddir), u->offset, u->buflen);
}

void log_file(thread_data* td, const kiv_file* f, int what) {
  // The range check keeps the index inside kFileActions; an unlink is silently not recorded.
  if (!td->iolog_f || what < 0 || what >= 3) return;
  fprintf(td->iolog_f, "%llu %s %s\n",
          static_cast<unsigned long long>(utime_since_now(&td->io_log_start_time)), f->file_name,
          kFileActions[what]);
}

void write_iolog_close(thread_data* td) {
  if (td->iolog_f) {
    fflush(td->iolog_f);
    fclose(td->iolog_f);
    td->iolog_f = nullptr;
  }
  // Freed after fclose, which may still flush from it. Null pointers make a second call harmless.
  free(td->iolog_buf);
  td->iolog_buf = nullptr;
}

bool read_iolog(thread_data* td) {
  if (td->o.read_iolog_chunked) return read_iolog_chunk(td, 0);
  return read_iolog_entries(td, 0);
}

void read_iolog_close(thread_data* td) {
  // Standard input belongs to the process and stays open.
  if (td->io_log_rfile && td->io_log_rfile != stdin) fclose(td->io_log_rfile);
  td->io_log_rfile = nullptr;
  delete td->io_log_list;
  td->io_log_list = nullptr;
}

unsigned long iolog_queued(const thread_data* td) {
  return td->io_log_list ? td->io_log_list->pieces.size() : 0;
}

uint64_t delay_since_ttime(thread_data* td, uint64_t time) {
  uint64_t delay = 0;
  // The first entry has no predecessor and gets 0, as does one whose time runs backwards. The
  // scale is a percentage of speed: a gap of 200 at 200 gives 100.
  if (td->io_log_have_ttime && !td->o.no_stall && time >= td->io_log_last_ttime) {
    delay = time - td->io_log_last_ttime;
    unsigned int scale = td->o.replay_time_scale ? td->o.replay_time_scale : 100;
    if (scale != 100) delay = delay * 100 / scale;
  }
  // Updated even when the delay was suppressed, so the next gap is measured from this entry.
  td->io_log_last_ttime = time;
  td->io_log_have_ttime = true;
  return delay;
}

uint64_t iolog_items_to_fetch(thread_data* td) {
  // No refill has happened yet, so there is no rate; start with ten entries.
  if (!td->io_log_highmark_time.tv_sec && !td->io_log_highmark_time.tv_nsec) return 10;
  uint64_t elapsed = ntime_since_now(&td->io_log_highmark_time);
  // Avoids a division by zero when the clock has not advanced.
  if (!elapsed) elapsed = 1;
  // What the last plan asked for and is no longer queued; at the end of a
  // trace that includes what was never there to read.
  uint64_t consumed =
      td->io_log_highmark > td->io_log_current ? td->io_log_highmark - td->io_log_current : 0;
  // Enough for about one second at the rate seen since the last refill. The
  // product fits a long double; the count is bounded before it becomes an
  // integer.
  long double per_sec = static_cast<long double>(consumed) * 1e9L / elapsed;
  // What is already queued counts towards that second. With a highmark of 100, 20 still queued and
  // half a second gone, 80 consumed makes 160 per second, so 140 are fetched.
  long double items = per_sec - static_cast<long double>(td->io_log_current);
  if (items <= 0) return 0;
  if (items >= static_cast<long double>(kMaxIologChunk)) return kMaxIologChunk;
  return static_cast<uint64_t>(items);
}

uint64_t iolog_wait_usec(uint64_t d, uint64_t since_issue, uint64_t* time_offset) {
  // The last oversleep already covers this delay, so it is used up and there is no wait.
  if (d < *time_offset) {
    *time_offset = 0;
    return 0;
  }
  d -= *time_offset;
  // Tested before subtracting, since the unsigned difference would wrap to a huge wait.
  if (d < since_issue) return 0;
  return d - since_issue;
}

void iolog_delay(thread_data* td, uint64_t delay) {
  uint64_t usec = iolog_wait_usec(delay, utime_since_now(&td->last_issue), &td->time_offset);
  if (!usec) return;
  timespec start{};
  kiv_gettime(&start);
  uint64_t left = usec;
  // Sleeps in steps and rechecks termination between them. 1200000 µs goes as 500000, 500000 and
  // 200000.
  while (left && !td->terminate.load()) {
    uint64_t step = left < kMaxSleepUsec ? left : kMaxSleepUsec;
    usec_sleep(td, static_cast<unsigned long>(step));
    left -= step;
  }
  uint64_t slept = utime_since_now(&start);
  // Waking late shortens the next wait: 1200 µs slept for 1000 carries 200. Waking early, as on
  // termination, carries nothing.
  td->time_offset = slept > usec ? slept - usec : 0;
}

int read_iolog_get(thread_data* td, io_u* u) {
  replay_queue* q = td->io_log_list;
  const bool chunked = td->o.read_iolog_chunked;
  for (;;) {
    // Refills once the queue is down to about half the last plan, ahead of need. This may fetch
    // nothing; the next line insists when the queue is empty.
    if (chunked && q && td->io_log_current <= td->io_log_checkmark) read_iolog_chunk(td, 0);
    if (chunked && q && q->pieces.empty()) read_iolog_chunk(td, 10);
    if (!q || q->pieces.empty()) {
      td->done = true;
      return 1;
    }
    // Copied out, because pop_front destroys the element.
    replay_piece p = q->pieces.front();
    q->pieces.pop_front();
    if (chunked && td->io_log_current) td->io_log_current--;

    if (p.ddir == DDIR_INVAL) {
      // The wait counts from the previous issue, and the new stamp makes this action the start of
      // the next piece's delay.
      if (p.delay) iolog_delay(td, p.delay);
      kiv_gettime(&td->last_issue);
      if (!apply_file_action(td, p)) {
        td->done = true;
        return 1;
      }
      continue;
    }
    if (p.ddir == DDIR_WAIT) {
      uint64_t now = mtime_since_genesis();
      // The target is absolute, in ms since program start; a time already passed means no sleep.
      if (p.delay > now) usec_sleep(td, static_cast<unsigned long>((p.delay - now) * 1000));
      continue;
    }

    kiv_file* f = td->files[p.fileno];
    // A trace need not open its files before using them.
    if (!(f->flags & KIV_FILE_open) && td_io_open_file(td, f)) {
      record_job_error(td, td->error ? td->error.load() : EINVAL, "iolog open file");
      td->done = true;
      return 1;
    }
    u->ddir = u->acct_ddir = p.ddir;
    u->offset = p.offset;
    u->verify_offset = p.offset;
    u->buflen = p.len;
    u->file = f;
    // Takes a reference for the unit, to be given back with put_file when the unit is finished
    // with.
    get_file(f);
    dprint(FD_IO, "iolog: get %llu/%llu/%s\n", u->offset, u->buflen, f->file_name);
    if (p.delay) iolog_delay(td, p.delay);
    // Pull the next chunk before the worker checks its byte budget, which
    // only counts what has been read so far.
    if (chunked && q->pieces.empty()) read_iolog_chunk(td, 10);
    return 0;
  }
}
