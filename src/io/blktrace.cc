/*
 * Converts 48-byte trace records to and from structs, reads a trace file record by record,
 * classifies records for replay and merges several traces by time. blktrace_open settles the byte
 * order from the first magic, and blktrace_next depends on that flag for the rest of the file. The
 * merge keeps one pending record per input, writes the earliest, and calls advance on just the
 * input it came from.
 */
#include "io/blktrace.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "io/io_u.h"
#include "lib/name_list.h"

namespace {

// memcpy rather than a pointer cast, because a field inside a byte buffer need not be aligned for
// its type.
uint16_t get16(const uint8_t* p, bool swap) {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return swap ? __builtin_bswap16(v) : v;
}

uint32_t get32(const uint8_t* p, bool swap) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return swap ? __builtin_bswap32(v) : v;
}

uint64_t get64(const uint8_t* p, bool swap) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return swap ? __builtin_bswap64(v) : v;
}

// The type of v sets how many bytes are written, so changing a field's type in blk_io_trace would
// change the file layout.
template <typename T>
void put(uint8_t* p, T v) {
  memcpy(p, &v, sizeof(v));
}

}  // namespace

// The offsets are spelled out, so the struct's own layout does not matter: 32-bit fields at 0 and
// 4, 64-bit at 8 and 16, 32-bit from 24 to 40, and 16-bit at 44 and 46, 48 bytes in all.
void blktrace_decode(const uint8_t* p, bool swap, blk_io_trace* t) {
  t->magic = get32(p, swap);
  t->sequence = get32(p + 4, swap);
  t->time = get64(p + 8, swap);
  t->sector = get64(p + 16, swap);
  t->bytes = get32(p + 24, swap);
  t->action = get32(p + 28, swap);
  t->pid = get32(p + 32, swap);
  t->device = get32(p + 36, swap);
  t->cpu = get32(p + 40, swap);
  t->error = get16(p + 44, swap);
  t->pdu_len = get16(p + 46, swap);
}

// Writes this machine's byte order, so a merged trace is in native order whatever order its inputs
// had.
void blktrace_encode(const blk_io_trace* t, uint8_t* p) {
  put(p, t->magic);
  put(p + 4, t->sequence);
  put(p + 8, t->time);
  put(p + 16, t->sector);
  put(p + 24, t->bytes);
  put(p + 28, t->action);
  put(p + 32, t->pid);
  put(p + 36, t->device);
  put(p + 40, t->cpu);
  put(p + 44, t->error);
  put(p + 46, t->pdu_len);
}

bool blktrace_magic(const uint8_t* p, bool* swap) {
  for (bool s : {false, true}) {
    // The low byte is the version and is masked off. A word read as 0x07746165 fails unswapped but
    // becomes 0x65617407 when swapped, which matches. On failure *swap keeps its old value.
    if ((get32(p, s) & 0xffffff00) == BLK_IO_TRACE_MAGIC) {
      *swap = s;
      return true;
    }
  }
  return false;
}

int blktrace_open(blktrace_reader* r, const char* name) {
  r->name = name;
  r->f = fopen(name, "rb");
  if (!r->f) return -2;
  uint8_t head[4];
  // A file shorter than four bytes also counts as not being a trace.
  if (fread(head, 1, sizeof(head), r->f) != sizeof(head) || !blktrace_magic(head, &r->swap)) {
    blktrace_close(r);
    return 1;
  }
  // Staying at -1 lets one test below catch a failed seek as well as a failed ftello.
  off_t size = -1;
  if (!fseeko(r->f, 0, SEEK_END)) size = ftello(r->f);
  // The seek back also undoes the four-byte read of the magic, so the first blktrace_next starts
  // at record 0.
  if (size < 0 || fseeko(r->f, 0, SEEK_SET)) {
    log_err("kiv: cannot read block trace %s: %s\n", name, strerror(errno));
    blktrace_close(r);
    return -1;
  }
  r->size = static_cast<uint64_t>(size);
  r->off = 0;
  return 0;
}

int blktrace_next(blktrace_reader* r, blk_io_trace* t) {
  uint8_t rec[BLK_TRACE_RECORD_SIZE];
  const size_t got = fread(rec, 1, sizeof(rec), r->f);
  const unsigned long long off = r->off;
  if (!got) return 0;
  if (got != sizeof(rec)) {
    log_err("kiv: %s: truncated block trace record at offset %llu\n", r->name.c_str(), off);
    return -1;
  }
  blktrace_decode(rec, r->swap, t);
  if ((t->magic & 0xffffff00) != BLK_IO_TRACE_MAGIC) {
    log_err("kiv: %s: bad block trace magic 0x%x at offset %llu\n", r->name.c_str(), t->magic, off);
    return -1;
  }
  if ((t->magic & 0xff) != BLK_IO_TRACE_VERSION) {
    log_err("kiv: %s: unsupported block trace version %u at offset %llu\n", r->name.c_str(),
            t->magic & 0xff, off);
    return -1;
  }
  // A record at offset 0 with 16 payload bytes ends at 64. The check is needed because fseeko can
  // move past the end of a file without failing, which would hide a cut-off payload.
  const uint64_t end = r->off + sizeof(rec) + t->pdu_len;
  if (end > r->size) {
    log_err("kiv: %s: block trace record at offset %llu has %u payload bytes past the end\n",
            r->name.c_str(), off, t->pdu_len);
    return -1;
  }
  if (t->pdu_len && fseeko(r->f, t->pdu_len, SEEK_CUR)) {
    log_err("kiv: %s: cannot skip the payload at offset %llu\n", r->name.c_str(), off);
    return -1;
  }
  // Moved only after success, so an error message gives the start of the record that failed.
  r->off = end;
  return 1;
}

void blktrace_close(blktrace_reader* r) {
  // Accepts a reader that was never opened or is already closed, which merge_blktrace_files relies
  // on when it stops halfway through its inputs.
  if (r->f) fclose(r->f);
  r->f = nullptr;
}

int blktrace_ddir(const blk_io_trace* t) {
  const uint32_t cat = t->action >> BLK_TC_SHIFT;
  // The top 16 bits are category flags and can be combined; the low 16 bits are one action number
  // and are compared whole.
  if ((cat & (BLK_TC_NOTIFY | BLK_TC_PC)) || (t->action & 0xffff) != __BLK_TA_QUEUE)
    return DDIR_INVAL;
  int ddir;
  // Discard is tested before write because a record can carry both flags. A flush counts as a sync
  // only without data: write plus flush with 4096 bytes is a write, with 0 bytes a sync.
  if (cat & BLK_TC_DISCARD)
    ddir = t->bytes ? static_cast<int>(DDIR_TRIM) : static_cast<int>(DDIR_INVAL);
  else if (!t->bytes)
    ddir = (cat & BLK_TC_FLUSH) ? static_cast<int>(DDIR_SYNC) : static_cast<int>(DDIR_INVAL);
  else
    ddir = (cat & BLK_TC_WRITE) ? DDIR_WRITE : DDIR_READ;
  return ddir;
}

namespace {

// One input of a merge, with its next record in hand.
struct merge_input {
  blktrace_reader r;
  double scale;        // of the times, 1 = as recorded
  unsigned int iters;  // left, this one included
  uint64_t base;       // added to the scaled times of this iteration
  uint64_t first;      // time of the trace's first record
  uint64_t last;       // latest merged time of this iteration
  bool have_first;
  blk_io_trace next;
  bool has_next;
};

// The next record of the input that is not a notification, restarting the
// trace for its next iteration at its end. 0, 1 (none left) or -1.
int advance(merge_input* in) {
  for (;;) {
    int r = blktrace_next(&in->r, &in->next);
    if (r < 0) return -1;
    if (r == 0) {
      // have_first is still false if this pass found nothing but notifications; rewinding such a
      // trace would find nothing again, so it ends here.
      if (in->iters <= 1 || !in->have_first) {
        in->has_next = false;
        return 1;
      }
      in->iters--;
      // The next iteration starts where this one ended.
      in->base = in->last;
      in->have_first = false;
      if (fseeko(in->r.f, 0, SEEK_SET)) return -1;
      in->r.off = 0;
      continue;
    }
    // Skipped before the first time is taken, so a notification never sets the start of the trace.
    if ((in->next.action >> BLK_TC_SHIFT) & BLK_TC_NOTIFY) continue;
    if (!in->have_first) {
      in->first = in->next.time;
      in->have_first = true;
    }
    const double rel = static_cast<double>(in->next.time - in->first) * in->scale;
    // With base 400, first 1000 and scale 0.5, a record at 3000 gets time 1400.
    in->next.time = in->base + static_cast<uint64_t>(std::llround(rel));
    in->last = in->next.time;
    in->has_next = true;
    return 0;
  }
}

}  // namespace

int merge_blktrace_files(const char* traces, const char* out, const double* scalars,
                         const double* iters, unsigned int nr_values) {
  std::vector<std::string> names = split_name_list(traces ? traces : "");
  if (names.empty()) {
    log_err("kiv: merge_blktrace_file needs the traces to merge in read_iolog\n");
    return 1;
  }
  std::vector<merge_input> ins(names.size());
  // Stays 1 until the merge loop has finished, so each jump to out before then reports failure.
  int ret = 1;
  FILE* f = nullptr;
  for (size_t i = 0; i < names.size(); i++) {
    merge_input* in = &ins[i];
    const double s = i < nr_values ? scalars[i] : 0;
    const double it = i < nr_values ? iters[i] : 0;
    // A missing or non-positive scalar means unscaled; 50 halves the gaps between records. An
    // iteration count loses its fraction, so 2.7 runs twice.
    in->scale = s > 0 ? s / 100.0 : 1.0;
    in->iters = it >= 1 ? static_cast<unsigned int>(it) : 1;
    const int r = blktrace_open(&in->r, names[i].c_str());
    if (r == -2)
      log_err("kiv: cannot open block trace %s: %s\n", names[i].c_str(), strerror(errno));
    if (r > 0) log_err("kiv: %s is not a block trace\n", names[i].c_str());
    if (r) goto out;
    // A result of 1 is not an error: the input has no records to offer, has_next is false and the
    // merge passes over it.
    if (advance(in) < 0) goto out;
  }
  // Opened after the inputs have passed their checks, so a bad input name does not truncate an
  // existing output file.
  f = fopen(out, "wb");
  if (!f) {
    log_err("kiv: cannot create merged trace %s: %s\n", out, strerror(errno));
    goto out;
  }
  for (;;) {
    merge_input* first = nullptr;
    // The strict comparison gives equal times to the input listed first.
    for (merge_input& in : ins)
      if (in.has_next && (!first || in.next.time < first->next.time)) first = &in;
    if (!first) break;
    blk_io_trace t = first->next;
    // Payloads are not copied; a length left here would make a reader skip into the following
    // records.
    t.pdu_len = 0;
    uint8_t rec[BLK_TRACE_RECORD_SIZE];
    blktrace_encode(&t, rec);
    if (fwrite(rec, 1, sizeof(rec), f) != sizeof(rec)) {
      log_err("kiv: cannot write merged trace %s: %s\n", out, strerror(errno));
      goto out;
    }
    if (advance(first) < 0) goto out;
  }
  ret = 0;
out:
  // fclose flushes buffered data, so a full disk may show up only now. After an earlier failure no
  // second message is logged.
  if (f && fclose(f) && !ret) {
    log_err("kiv: cannot write merged trace %s: %s\n", out, strerror(errno));
    ret = 1;
  }
  for (merge_input& in : ins) blktrace_close(&in.r);
  return ret;
}
