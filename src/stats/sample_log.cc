/*
 * Buffers I/O samples in memory chunks, optionally averages or deflates them, and writes them as
 * text lines or compressed streams. A sample enters through an add function, is stored at once or
 * folded into a window, and lands in the log's last chunk or in its pending chunk. When a chunk
 * fills, regrow_log adds another and, for log_gz logs, first passes the full one to the job's
 * compression thread through gz_queue. At the end, td_writeout_logs closes open windows, waits for
 * the queue, writes the file under its name lock and frees the log. Logs must therefore be set up
 * before iolog_compress_init.
 */
#include "stats/sample_log.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "job/job_state.h"
#include "job/output_ops.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "options/option_set.h"
#include "os/filelock.h"
#include "os/gettime.h"
#include "os/process.h"
#include "os/pshared.h"

// One log per data direction for the aggregate bandwidth samples. An entry is null until
// setup_agg_logs succeeds for it and again after flush_agg_logs, and the functions that use the
// array accept null entries.
io_log* agg_io_log[DDIR_RWDIR_CNT];

// The job's compression thread and its work: chunks waiting to be deflated.
struct gz_queue {
  pthread_t thread{};
  // Guards work, exit, busy, started and init_err. The mask fields are filled in before the thread
  // is created, so the worker reads them without the lock.
  pthread_mutex_t lock{};
  pthread_cond_t work_cond{};  // work arrived, or exit
  pthread_cond_t idle_cond{};  // started, or all work done
  flist_head work{};
  bool exit = false;
  // Set while the worker deflates a batch it has already unlinked from work. Without it,
  // gz_queue_drain would take an empty list for finished work.
  bool busy = false;
  bool started = false;
  // The outcome of the worker's start, meaningful once started is set.
  int init_err = 0;
  bool has_mask = false;
  cpu_set_t mask{};
};

namespace {

// A chunk's samples handed to compression.
struct iolog_flush_data {
  flist_head list;
  io_log* log;
  // Owned by the item; gz_work frees it whether or not the compression succeeds.
  void* samples;
  uint32_t nr_samples;
  bool free;  // the item itself is released after the work
};

// Inflate state carried from one piece to the next. A seq of 0 means that no stream has been
// opened yet, which is why real sequence numbers start at 1.
struct inflate_chunk_iter {
  unsigned int seq;
  int err;
  bool ended;  // the current stream reached its end
  char* buf;
  size_t buf_size;
  // Bytes of buf holding inflated samples. buf_size is the capacity, which grows in steps of
  // chunk_sz.
  size_t buf_used;
  size_t chunk_sz;
};

// Input handed to zlib at once (its counters are 32-bit).
constexpr size_t ZLIB_MAX_IN = 1UL << 30;

// The record size depends on whether the log stores offsets, and that is fixed at setup, so the
// records of one log can be indexed by plain multiplication.
size_t log_entry_sz(const io_log* log) { return __log_entry_sz(log->log_offset); }

// Does not check i. Writers pass nr_samples itself to reach the next free slot, so they must first
// know that the chunk has room.
io_sample* get_sample(const io_log* log, const io_logs* chunk, uint64_t i) {
  return reinterpret_cast<io_sample*>(static_cast<char*>(chunk->log) + i * log_entry_sz(log));
}

// Latency logs keep their windows to the millisecond; bandwidth and IOPS
// windows are closed by periodic samples that may come a little early.
bool inline_log(const io_log* log) {
  return log->log_type == IO_LOG_TYPE_LAT || log->log_type == IO_LOG_TYPE_CLAT ||
         log->log_type == IO_LOG_TYPE_SLAT;
}

// The smallest power of two that is at least v: 1000 gives 1024, 1024 stays 1024 and 0 gives 1.
uint64_t roundup_pow2(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

bool td_offloads(const thread_data* td) { return td && td->o.io_submit_mode == IO_MODE_OFFLOAD; }

// The sample memory is left uninitialised; nr_samples tells how much of it is valid. On failure
// nothing stays allocated.
io_logs* alloc_chunk(io_log* log, uint64_t nr) {
  auto* chunk = new (std::nothrow) io_logs{};
  if (!chunk) return nullptr;
  chunk->log = malloc(nr * log_entry_sz(log));
  if (!chunk->log) {
    delete chunk;
    return nullptr;
  }
  chunk->max_samples = nr;
  INIT_FLIST_HEAD(&chunk->list);
  return chunk;
}

// Does not unlink the chunk, so a caller must take it off its list first.
void free_chunk(io_logs* chunk) {
  free(chunk->log);
  delete chunk;
}

// A new last chunk of at least min_nr samples.
io_logs* new_chunk(io_log* log, uint64_t min_nr) {
  // Each new chunk doubles the previous size up to MAX_LOG_ENTRIES: with log_entries at 1024 the
  // sizes run 1024, 2048, 4096. A larger min_nr overrides both the doubling and the limit.
  uint64_t nr =
      log->cur_log_max ? std::min(log->cur_log_max * 2, MAX_LOG_ENTRIES) : log->log_entries;
  nr = std::max(nr, min_nr);
  io_logs* chunk = alloc_chunk(log, nr);
  if (!chunk) return nullptr;
  flist_add_tail(&chunk->list, &log->io_logs);
  // Remembers the size actually used, so a chunk enlarged by min_nr also raises the starting point
  // for the next doubling.
  log->cur_log_max = nr;
  return chunk;
}

// The chunk the next sample goes to: the last one while it has room. A full
// chunk of a per-unit log on the I/O path is replaced by the worker later;
// the sample waits in the pending chunk.
io_logs* get_cur_log(io_log* log) {
  io_logs* cur = iolog_cur_log(log);
  // The first sample of a log allocates its chunk right here, even on the I/O path.
  if (!cur) return get_new_log(log);
  if (cur->nr_samples < cur->max_samples) return cur;
  // Growing at once is for logs without a pending chunk, for jobs that offload their submission
  // and for logs that are not per unit.
  if (!log->pending || td_offloads(log->td) || !per_unit_log(log)) return regrow_log(log);
  // Asks for regrow_logs, which moves the pending samples into a real chunk and clears the flag
  // again.
  if (log->td) log->td->regrow_logs_wanted = true;
  if (log->pending->nr_samples < log->pending->max_samples) return log->pending;
  // More completions than units in flight should not happen; grow now
  // rather than lose the sample.
  return regrow_log(log);
}

void free_hist_list(flist_head* head) {
  while (!flist_empty(head)) {
    io_u_plat_entry* e = flist_first_entry(head, io_u_plat_entry, list);
    flist_del_init(&e->list);
    free(e);
  }
}

// --- log file names in use ---
//
// Jobs without per_job_logs append to one file; a writer holds the name so
// that their lines do not interleave.

bool lock_log_name(const char* name, bool trylock) {
  // The lock calls return nonzero on failure, so the result is inverted: true means the caller now
  // holds the name and must call unlock_log_name.
  return trylock ? !kiv_trylock_file(name) : !kiv_lock_file(name);
}

void unlock_log_name(const char* name) { kiv_unlock_file(name); }

// --- compression ---

iolog_compress* new_piece(unsigned int seq) {
  // Value initialisation leaves len at 0, which gz_work relies on when it appends output at buf +
  // len.
  auto* c = new (std::nothrow) iolog_compress{};
  if (!c) return nullptr;
  c->buf = malloc(GZ_CHUNK);
  if (!c->buf) {
    delete c;
    return nullptr;
  }
  c->seq = seq;
  INIT_FLIST_HEAD(&c->list);
  return c;
}

void free_piece(iolog_compress* c) {
  free(c->buf);
  delete c;
}

void free_pieces(flist_head* head) {
  while (!flist_empty(head)) {
    iolog_compress* c = flist_first_entry(head, iolog_compress, list);
    flist_del_init(&c->list);
    free_piece(c);
  }
}

// Deflates the item's samples into pieces appended to the log's chunk list;
// the samples are released. 0, or 1 when the compression failed (the samples
// are then lost).
int gz_work(iolog_flush_data* data) {
  io_log* log = data->log;
  // Output collects in this private list and joins the log only once the stream is complete, so a
  // failed compression leaves no partial stream behind.
  flist_head pieces;
  INIT_FLIST_HEAD(&pieces);
  int result = 1;
  size_t total = 0;
  unsigned int seq;
  iolog_compress* c = nullptr;

  // The zeroed allocator fields make zlib use its default memory functions.
  z_stream stream{};
  int ret = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
  if (ret != Z_OK) {
    log_err("kiv: failed to init gz stream\n");
    free(data->samples);
    if (data->free) delete data;
    return 1;
  }

  pthread_mutex_lock(&log->chunk_lock);
  // Incremented before use, so the first stream gets 1 and 0 stays free to mean "no stream" in
  // inflate_chunk. The pieces of one stream share this number.
  seq = ++log->chunk_seq;
  pthread_mutex_unlock(&log->chunk_lock);

  const size_t in_len = static_cast<size_t>(data->nr_samples) * log_entry_sz(log);
  stream.next_in = static_cast<Bytef*>(data->samples);
  stream.avail_in = static_cast<uInt>(in_len);
  dprint(FD_COMPRESS, "deflate input size=%lu, seq=%u, log=%s\n",
         static_cast<unsigned long>(in_len), seq, log->filename);

  // Makes sure that c has output space: the current piece is kept until GZ_CHUNK bytes are in it,
  // then a new one is started. Full pieces stay reachable through the list.
  auto next_piece = [&]() -> bool {
    if (c && c->len < GZ_CHUNK) return true;
    if (c) dprint(FD_COMPRESS, "seq=%d, chunk=%lu\n", seq, static_cast<unsigned long>(c->len));
    c = new_piece(seq);
    if (!c) return false;
    flist_add_tail(&c->list, &pieces);
    return true;
  };

  // Ends once zlib has taken in the input, although part of the output may still be held inside
  // the stream. The Z_FINISH loop below brings that out.
  while (stream.avail_in) {
    if (!next_piece()) goto out;
    stream.next_out = static_cast<Bytef*>(c->buf) + c->len;
    stream.avail_out = static_cast<uInt>(GZ_CHUNK - c->len);
    ret = deflate(&stream, Z_NO_FLUSH);
    if (ret < 0) {
      log_err("kiv: deflate log (%d)\n", ret);
      goto out;
    }
    // Must come before len is updated, since it counts the bytes added by this call. With len at
    // 100 and GZ_CHUNK - 160 bytes of space left, total grows by 60 and len becomes 160.
    total += GZ_CHUNK - c->len - stream.avail_out;
    c->len = GZ_CHUNK - stream.avail_out;
  }

  // At least one Z_FINISH call is needed even when the input is used up, because it writes the end
  // of the stream. Further rounds supply fresh pieces until zlib reports that end.
  do {
    if (!next_piece()) goto out;
    stream.next_out = static_cast<Bytef*>(c->buf) + c->len;
    stream.avail_out = static_cast<uInt>(GZ_CHUNK - c->len);
    ret = deflate(&stream, Z_FINISH);
    // Out of output space is what the loop is for.
    if (ret < 0 && ret != Z_BUF_ERROR) {
      log_err("kiv: deflate log (%d)\n", ret);
      goto out;
    }
    total += GZ_CHUNK - c->len - stream.avail_out;
    c->len = GZ_CHUNK - stream.avail_out;
  } while (ret != Z_STREAM_END);
  dprint(FD_COMPRESS, "seq=%d, chunk=%lu\n", seq, static_cast<unsigned long>(c->len));
  dprint(FD_COMPRESS, "deflated to size=%lu\n", static_cast<unsigned long>(total));
  result = 0;

out:
  // Ending a stream early makes zlib return an error too, so the result is reported only when the
  // compression itself succeeded.
  ret = deflateEnd(&stream);
  if (!result && ret != Z_OK) log_err("kiv: deflateEnd %d\n", ret);
  free(data->samples);
  if (result) {
    free_pieces(&pieces);
  } else {
    // The stream's pieces are joined in one step under the lock. Pieces of two streams must not
    // mix, since inflate_chunk opens a new stream whenever the sequence number changes.
    pthread_mutex_lock(&log->chunk_lock);
    flist_splice_tail_init(&pieces, &log->chunk_list);
    pthread_mutex_unlock(&log->chunk_lock);
  }
  // A queued item is gone from here on, so the worker must not touch it after the call.
  if (data->free) delete data;
  return result;
}

void* gz_worker_main(void* arg) {
  gz_queue* q = static_cast<gz_queue*>(arg);
  int err = 0;
  // Done by the thread itself before it reports its start, so that iolog_compress_init can return
  // the failure to its caller.
  if (q->has_mask && kiv_setaffinity(&q->mask)) {
    log_err("gz: failed to set CPU affinity\n");
    err = 1;
  }
  pthread_mutex_lock(&q->lock);
  q->started = true;
  q->init_err = err;
  // The starter waits on idle_cond for started, the same condition variable that gz_queue_drain
  // uses for the end of work.
  pthread_cond_broadcast(&q->idle_cond);
  if (err) {
    pthread_mutex_unlock(&q->lock);
    return nullptr;
  }
  for (;;) {
    while (flist_empty(&q->work) && !q->exit) pthread_cond_wait(&q->work_cond, &q->lock);
    // Exit is honoured only with an empty list, so chunks queued before iolog_compress_exit are
    // still compressed.
    if (flist_empty(&q->work)) break;
    flist_head batch;
    INIT_FLIST_HEAD(&batch);
    // Takes the whole list at once, so that other threads can queue more chunks while this batch
    // is deflated without the lock.
    flist_splice_tail_init(&q->work, &batch);
    // Set before the lock is dropped; otherwise a drain could slip in and see neither queued nor
    // running work.
    q->busy = true;
    pthread_mutex_unlock(&q->lock);
    while (!flist_empty(&batch)) {
      iolog_flush_data* d = flist_first_entry(&batch, iolog_flush_data, list);
      // Unlinked before the call because gz_work deletes the item.
      flist_del_init(&d->list);
      gz_work(d);
    }
    pthread_mutex_lock(&q->lock);
    q->busy = false;
    // Work that arrived during the batch keeps the queue from being idle, so the waiters are woken
    // only after a later round.
    if (flist_empty(&q->work)) pthread_cond_broadcast(&q->idle_cond);
  }
  pthread_mutex_unlock(&q->lock);
  return nullptr;
}

// Blocks until nothing is queued and no batch is running. Afterwards the streams of the chunks
// queued earlier are on their logs' chunk lists, except those whose compression failed.
void gz_queue_drain(gz_queue* q) {
  pthread_mutex_lock(&q->lock);
  while (!flist_empty(&q->work) || q->busy) pthread_cond_wait(&q->idle_cond, &q->lock);
  pthread_mutex_unlock(&q->lock);
}

// Compresses a chunk on the calling thread.
int compress_chunk_now(io_log* log, io_logs* chunk) {
  iolog_flush_data d{};
  d.log = log;
  d.samples = chunk->log;
  d.nr_samples = static_cast<uint32_t>(chunk->nr_samples);
  d.free = false;
  flist_del_init(&chunk->list);
  // The samples now belong to the item and are freed by gz_work; only the chunk's header is
  // deleted here.
  chunk->log = nullptr;
  delete chunk;
  return gz_work(&d);
}

// --- writing ---

void print_sample(FILE* f, const io_sample* s, bool log_offset, bool log_prio) {
  const unsigned long t = static_cast<unsigned long>(s->time);
  const long long val = static_cast<long long>(s->data.val);
  const unsigned int ddir = static_cast<unsigned int>(io_sample_ddir(s));
  const unsigned long long bs = s->bs;
  // Without log_prio the last field says whether the priority is of the
  // real-time class (1).
  const unsigned int rt = (s->priority >> 13) == 1 ? 1U : 0U;
  if (!log_offset) {
    if (log_prio)
      fprintf(f, "%lu, %lld, %u, %llu, 0x%04x\n", t, val, ddir, bs, s->priority);
    else
      fprintf(f, "%lu, %lld, %u, %llu, %u\n", t, val, ddir, bs, rt);
    return;
  }
  // Valid only because a log with offsets allots the larger record; without them these bytes would
  // belong to the next sample.
  const unsigned long long off = reinterpret_cast<const io_sample_offset*>(s)->offset;
  if (log_prio)
    fprintf(f, "%lu, %lld, %u, %llu, %llu, 0x%04x\n", t, val, ddir, bs, off, s->priority);
  else
    fprintf(f, "%lu, %lld, %u, %llu, %llu, %u\n", t, val, ddir, bs, off, rt);
}

// Each line holds the completions of one window: the snapshot minus the one
// before it, which is released once printed.
void flush_hist_samples(FILE* f, io_log* log, const io_logs* chunk) {
  // The number of histogram buckets summed into one column: a coarseness of 3 gives 8. setup_log
  // caps the coarseness at 6, so a column covers at most 64.
  const unsigned int stride = 1U << log->hist_coarseness;
  for (uint64_t i = 0; i < chunk->nr_samples; i++) {
    const io_sample* s = get_sample(log, chunk, i);
    const int ddir = io_sample_ddir(s);
    io_u_plat_entry* entry = s->data.plat_entry;
    // A sample without a snapshot has nothing to print.
    if (ddir >= DDIR_RWDIR_CNT || !entry) continue;
    flist_head* head = &log->hist_window[ddir].list;
    // Snapshots are added at the front, so the next entry is the older one. For the first line
    // that is the zeroed snapshot from setup_log, which makes the line show the totals so far.
    io_u_plat_entry* prev =
        entry->list.next == head ? nullptr : flist_entry(entry->list.next, io_u_plat_entry, list);

    fprintf(f, "%lu, %u, %llu, ", static_cast<unsigned long>(s->time),
            static_cast<unsigned int>(ddir), static_cast<unsigned long long>(s->bs));
    // The snapshots hold running totals, so subtracting the older one leaves the completions of
    // this window alone.
    for (unsigned int j = 0; j < KIV_IO_U_PLAT_NR; j += stride) {
      unsigned long long sum = 0;
      for (unsigned int k = j; k < j + stride && k < KIV_IO_U_PLAT_NR; k++)
        sum += entry->io_u_plat[k] - (prev ? prev->io_u_plat[k] : 0);
      fprintf(f, j + stride < KIV_IO_U_PLAT_NR ? "%llu, " : "%llu\n", sum);
    }
    if (prev) {
      // Samples are printed oldest first, so this older snapshot is not needed again. The current
      // one stays as the base for the next line, and the last is freed with the log.
      flist_del_init(&prev->list);
      free(prev);
    }
  }
}

// Ends the current inflate stream and prints what it held.
void finish_chunk(z_stream* stream, FILE* f, inflate_chunk_iter* iter) {
  int ret = inflateEnd(stream);
  if (ret != Z_OK)
    log_err("kiv: failed to end log inflation seq %d (%d)\n", static_cast<int>(iter->seq), ret);
  // Printed only when the whole stream has been inflated, because a record may be split across two
  // pieces.
  flush_samples(f, iter->buf, iter->buf_used);
  free(iter->buf);
  // The next stream starts with an empty buffer, and the caller may reuse the iterator at once.
  iter->buf = nullptr;
  iter->buf_size = iter->buf_used = 0;
}

// Inflates one piece into the iterator's buffer, starting a new stream (and
// printing the previous one) when the piece belongs to another sequence.
// gz_hdr accepts gzip as well as zlib streams. Returns the input bytes used:
// less than the piece when its stream ended before it.
size_t inflate_chunk(const iolog_compress* ic, bool gz_hdr, FILE* f, z_stream* stream,
                     inflate_chunk_iter* iter) {
  if (ic->seq != iter->seq) {
    if (iter->seq) finish_chunk(stream, f, iter);
    *stream = z_stream{};
    // 15 is zlib's largest window size; adding 32 makes it detect a gzip or zlib header by itself.
    int ret = inflateInit2(stream, gz_hdr ? 15 + 32 : 15);
    iter->seq = ic->seq;
    iter->ended = false;
    if (ret != Z_OK) {
      log_err("kiv: failed inflating log: %d\n", ret);
      iter->err = ret;
      return 0;
    }
  }
  // Any further piece with the sequence number of a finished stream is skipped.
  if (iter->ended) return 0;

  const Bytef* in = static_cast<const Bytef*>(ic->buf);
  size_t rem = ic->len;
  // A count left over from the previous piece would make zlib read from that piece's memory.
  stream->avail_in = 0;
  for (;;) {
    if (!stream->avail_in && rem) {
      // Large input goes in slices: 2.5 GiB is offered as 1 GiB, 1 GiB and 0.5 GiB.
      const size_t n = std::min(rem, ZLIB_MAX_IN);
      stream->next_in = const_cast<Bytef*>(in);
      stream->avail_in = static_cast<uInt>(n);
      in += n;
      rem -= n;
    }
    if (iter->buf_used == iter->buf_size) {
      const size_t grow = iter->chunk_sz ? iter->chunk_sz : GZ_CHUNK;
      // Kept apart from iter->buf until it is known to be good. If realloc fails, the old buffer
      // is still valid and finish_chunk prints and frees it.
      char* buf = static_cast<char*>(realloc(iter->buf, iter->buf_size + grow));
      if (!buf) {
        log_err("kiv: failed inflating log: %d\n", Z_MEM_ERROR);
        iter->err = Z_MEM_ERROR;
        break;
      }
      iter->buf = buf;
      iter->buf_size += grow;
    }
    // The output count is as narrow as the input count, so the free space is capped in the same
    // way.
    const size_t this_out = std::min(iter->buf_size - iter->buf_used, ZLIB_MAX_IN);
    stream->next_out = reinterpret_cast<Bytef*>(iter->buf + iter->buf_used);
    stream->avail_out = static_cast<uInt>(this_out);
    const int err = inflate(stream, Z_NO_FLUSH);
    // A call that fills the space exactly may leave output inside zlib even with the input used
    // up. The loop then grows the buffer and calls again, and Z_BUF_ERROR tells that nothing was
    // left.
    iter->buf_used += this_out - stream->avail_out;
    if (err == Z_STREAM_END) {
      // Input behind the end of the stream stays unread and is left out of the returned count,
      // which lets iolog_file_inflate find the next stream.
      iter->ended = true;
      break;
    }
    // No progress without more input: the piece is used up.
    if (err == Z_BUF_ERROR && !stream->avail_in && !rem) break;
    if (err < 0) {
      log_err("kiv: failed inflating log: %d\n", err);
      iter->err = err;
      break;
    }
    // Done when the input is used and zlib holds no more output.
    if (!stream->avail_in && !rem && stream->avail_out) break;
  }
  // Neither the bytes not yet offered nor those zlib left unread count as used: a 1000-byte piece
  // with 300 left in avail_in gives 700.
  const size_t used = ic->len - rem - stream->avail_in;
  dprint(FD_COMPRESS, "inflate chunk size=%lu, seq=%u\n", static_cast<unsigned long>(used),
         ic->seq);
  dprint(FD_COMPRESS, "inflated to size=%lu\n", static_cast<unsigned long>(iter->buf_used));
  return used;
}

// Prints the log's compressed pieces as sample lines.
void inflate_gz_chunks(io_log* log, FILE* f) {
  // The iterator lives across the whole list, since one stream may span several pieces.
  inflate_chunk_iter iter{};
  iter.chunk_sz = log->log_gz ? log->log_gz : GZ_CHUNK;
  z_stream stream{};
  pthread_mutex_lock(&log->chunk_lock);
  for (flist_head* n = log->chunk_list.next; n != &log->chunk_list; n = n->next)
    inflate_chunk(flist_entry(n, iolog_compress, list), false, f, &stream, &iter);
  pthread_mutex_unlock(&log->chunk_lock);
  // A stream is otherwise printed when the next one begins, so the last one has to be ended here.
  if (iter.seq) finish_chunk(&stream, f, &iter);
}

// Writes the streams one behind another exactly as they are held in memory. There is no framing
// between them; a reader finds the borders from the end of each zlib stream.
void write_gz_chunks(io_log* log, FILE* f) {
  pthread_mutex_lock(&log->chunk_lock);
  for (flist_head* n = log->chunk_list.next; n != &log->chunk_list; n = n->next) {
    const iolog_compress* c = flist_entry(n, iolog_compress, list);
    dprint(FD_COMPRESS, "log write chunk size=%lu, seq=%u\n", static_cast<unsigned long>(c->len),
           c->seq);
    // The piece is written as a single item, so a result other than 1 means that it was not fully
    // written.
    if (fwrite(c->buf, c->len, 1, f) != 1) {
      log_err("kiv: error writing compressed log\n");
      break;
    }
  }
  pthread_mutex_unlock(&log->chunk_lock);
}

// Sets len only on success. An empty file succeeds with a length of 0.
bool read_whole_file(const char* file, std::unique_ptr<char[]>* data, size_t* len) {
  FILE* f = fopen(file, "r");
  if (!f) {
    log_err("fopen: %s\n", strerror(errno));
    return false;
  }
  struct stat sb;
  if (fstat(fileno(f), &sb) < 0) {
    log_err("stat: %s\n", strerror(errno));
    fclose(f);
    return false;
  }
  const size_t size = static_cast<size_t>(sb.st_size);
  // One byte is allocated for an empty file, so a null pointer can only mean that memory ran out.
  data->reset(new (std::nothrow) char[size ? size : 1]);
  if (!*data) {
    log_err("kiv: failed inflating log: %d\n", Z_MEM_ERROR);
    fclose(f);
    return false;
  }
  const size_t got = fread(data->get(), 1, size, f);
  if (got != size) {
    if (ferror(f))
      log_err("fread: %s\n", strerror(errno));
    else
      log_err("kiv: short read on reading log\n");
    fclose(f);
    return false;
  }
  fclose(f);
  *len = size;
  return true;
}

// The averaging period of a bandwidth or IOPS log: log_avg_msec, or the
// sampler's window when that was given and is shorter.
uint64_t job_log_avg_msec(const thread_options* o, bool set, unsigned int avg_time) {
  // With log_avg_msec at 1000 and a given window of 500 the period is 500; without a given window
  // it is 1000. A given window of 0 yields 0, which turns averaging off.
  return set ? std::min(o->log_avg_msec, avg_time) : o->log_avg_msec;
}

// Aggregate sampling state: the time and byte totals of the last sample.
timespec agg_last_time;
// Baselines for the next difference. While agg_started is false they are stale, and
// add_agg_samples resets them before use.
uint64_t agg_last_bytes[DDIR_RWDIR_CNT];
bool agg_started;

}  // namespace

// Takes ownership of l and frees the log held before, so l must not be that same log.
void td_log_ref::reset(io_log* l) {
  if (log_) free_log(log_);
  log_ = l;
}

// --- creating and releasing ---

int setup_log(io_log** log, const log_params* p, const char* filename) {
  *log = nullptr;
  auto* l = new (std::nothrow) io_log{};
  if (!l) return -ENOMEM;
  // The list heads come before any step that can fail, because free_log walks them to clean up a
  // partly built log.
  INIT_FLIST_HEAD(&l->io_logs);
  INIT_FLIST_HEAD(&l->chunk_list);
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    INIT_FLIST_HEAD(&l->hist_window[d].list);
    l->hist_window[d].hist_last = UINT64_MAX;  // no sample yet
  }
  l->td = p->td;
  l->log_type = p->log_type;
  l->log_offset = p->log_offset;
  l->log_prio = p->log_prio;
  l->log_gz = p->log_gz;
  l->log_gz_store = p->log_gz_store;
  // Histogram samples point at snapshots in memory: compressing or storing
  // them would keep the pointers, not the histograms.
  if (l->log_type == IO_LOG_TYPE_HIST) l->log_gz = l->log_gz_store = 0;
  // Without a job there is no compression thread.
  if (!l->td) l->log_gz = 0;
  l->avg_msec = p->avg_msec;
  l->hist_msec = p->hist_msec;
  // Groups of 2^coarseness buckets must divide the histogram (at most 64).
  l->hist_coarseness = std::min(p->hist_coarseness, 6U);
  l->log_entries = p->log_entries ? p->log_entries : DEF_LOG_ENTRIES;
  // These bits are stored in each sample's direction word. They let flush_samples learn the record
  // layout from the data alone, as it must for samples inflated from a file.
  if (l->log_offset) l->log_ddir_mask |= LOG_OFFSET_SAMPLE_BIT;
  if (l->log_prio) l->log_ddir_mask |= LOG_PRIO_SAMPLE_BIT;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) l->avg_window[d] = io_stat{};

  bool ok = pthread_mutex_init(&l->chunk_lock, nullptr) == 0;
  // The log keeps its own copy, so the caller's string may be temporary.
  l->filename = ok ? strdup(filename) : nullptr;
  ok = ok && l->filename;
  // Each direction's first histogram line is measured against zeros.
  for (int d = 0; ok && d < DDIR_RWDIR_CNT; d++) {
    auto* zero = static_cast<io_u_plat_entry*>(calloc(1, sizeof(io_u_plat_entry)));
    if (!zero) {
      ok = false;
      break;
    }
    flist_add(&zero->list, &l->hist_window[d].list);
  }
  if (ok && l->td && !td_offloads(l->td)) {
    // Leaves room for one completion per unit in flight: an iodepth of 3000 rounds up to 4096,
    // which is used if DEF_LOG_ENTRIES is smaller.
    const uint64_t nr = std::max<uint64_t>(DEF_LOG_ENTRIES, roundup_pow2(l->td->o.iodepth));
    l->pending = alloc_chunk(l, nr);
    ok = l->pending != nullptr;
  }
  if (!ok) {
    free_log(l);
    return -ENOMEM;
  }
  // iolog_compress_init starts a thread only for jobs with this flag. It is set after log_gz was
  // cleared for histogram logs, so such a log alone does not cause a thread.
  if (l->td && (l->log_gz || l->log_gz_store)) l->td->flags |= TD_F_COMPRESS_LOG;
  *log = l;
  return 0;
}

// No chunk of this log may still be queued, since a queued item points back to it. finish_log
// drains the queue before it gets here.
void free_log(io_log* log) {
  if (!log) return;
  while (!flist_empty(&log->io_logs)) {
    io_logs* c = flist_first_entry(&log->io_logs, io_logs, list);
    flist_del_init(&c->list);
    free_chunk(c);
  }
  if (log->pending) free_chunk(log->pending);
  free_pieces(&log->chunk_list);
  // Histogram samples merely point at their snapshots; the window lists own them, so freeing the
  // chunks has not released them.
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) free_hist_list(&log->hist_window[d].list);
  free(log->filename);
  pthread_mutex_destroy(&log->chunk_lock);
  delete log;
}

// With no prefix, job name "job1", kind "bw" and thread number 3 the result is "job1_bw.3.log"
// with per_job_logs and "job1_bw.log" without. Compressed storage appends ".fz".
std::string make_log_name(const char* option_prefix, const char* jobname, const char* kind,
                          int thread_number, bool per_job_logs, bool store_compressed) {
  const char* prefix = option_prefix && *option_prefix ? option_prefix : jobname;
  if (!prefix) prefix = "";
  std::string name = std::string(prefix) + "_" + kind + ".";
  if (per_job_logs) name += std::to_string(thread_number) + ".";
  return name + (store_compressed ? "log.fz" : "log");
}

// Works from the options alone, so it can be asked before the logs exist. Compression or an
// averaging period of 0 makes a bandwidth or IOPS log count as per unit.
bool job_has_per_unit_bw_iops_log(const thread_options* o) {
  const bool gz = o->log_gz || o->log_gz_store;
  if (o->write_bw_log &&
      (gz || !job_log_avg_msec(o, kiv_option_is_set(o, bw_avg_time), o->bw_avg_time)))
    return true;
  return o->write_iops_log &&
         (gz || !job_log_avg_msec(o, kiv_option_is_set(o, iops_avg_time), o->iops_avg_time));
}

// Stops with -1 at the first log that cannot be made. Those already created stay with the job's
// references.
int setup_job_logs(thread_data* td, const char* jobname) {
  thread_options* o = &td->o;
  const char* job = o->name ? o->name : jobname;
  log_params p{};
  p.td = td;
  p.avg_msec = o->log_avg_msec;
  p.hist_msec = o->log_hist_msec;
  p.hist_coarseness = o->log_hist_coarseness;
  p.log_offset = o->log_offset;
  p.log_prio = o->log_prio;
  p.log_gz = o->log_gz;
  p.log_gz_store = o->log_gz_store;
  p.log_entries = o->log_entries;

  auto make = [&](td_log_ref* ref, const log_params& lp, const char* option_prefix,
                  const char* kind) -> int {
    // Histogram logs are not stored compressed, because setup_log clears the option for them, so
    // their names must not carry the compressed suffix either.
    const bool store = lp.log_gz_store && lp.log_type != IO_LOG_TYPE_HIST;
    const std::string name =
        make_log_name(option_prefix, job, kind, td->thread_number, o->per_job_logs, store);
    io_log* log;
    if (setup_log(&log, &lp, name.c_str())) {
      log_err("kiv: failed to set up log %s\n", name.c_str());
      return -1;
    }
    ref->reset(log);
    return 0;
  };

  if (o->write_lat_log) {
    const struct {
      td_log_ref* ref;
      bool disabled;
      unsigned int type;
      const char* kind;
    } lat_logs[] = {
        {&td->lat_log, o->disable_lat != 0, IO_LOG_TYPE_LAT, "lat"},
        {&td->slat_log, o->disable_slat != 0, IO_LOG_TYPE_SLAT, "slat"},
        {&td->clat_log, o->disable_clat != 0, IO_LOG_TYPE_CLAT, "clat"},
    };
    // A disabled latency kind keeps its reference as it was, and later steps skip logs that are
    // not there.
    for (const auto& l : lat_logs) {
      if (l.disabled) continue;
      log_params lp = p;
      lp.log_type = l.type;
      if (make(l.ref, lp, o->lat_log_file, l.kind)) return -1;
    }
    // The latency log's columns and values (ns), taken from the due time.
    if (td->ts.due_lat) {
      log_params lp = p;
      lp.log_type = IO_LOG_TYPE_LAT;
      if (make(&td->due_lat_log, lp, o->lat_log_file, "due_lat")) return -1;
    }
  }
  if (o->write_hist_log) {
    log_params lp = p;
    lp.log_type = IO_LOG_TYPE_HIST;
    if (make(&td->clat_hist_log, lp, o->hist_log_file, "clat_hist")) return -1;
  }
  if (o->write_bw_log) {
    log_params lp = p;
    lp.log_type = IO_LOG_TYPE_BW;
    const bool set = kiv_option_is_set(o, bw_avg_time);
    lp.avg_msec = job_log_avg_msec(o, set, o->bw_avg_time);
    // Without a window of its own, the sampler takes over the log's period: with log_avg_msec at
    // 1000 it becomes 1000. add_agg_samples reads this option too.
    if (!set) o->bw_avg_time = static_cast<unsigned int>(lp.avg_msec);
    if (make(&td->bw_log, lp, o->bw_log_file, "bw")) return -1;
    // Recorded once the log exists. It decides which of the two write-out calls handles the log
    // and whether regrow_logs may touch it.
    td->bw_log_unit = per_unit_log(td->bw_log);
  }
  if (o->write_iops_log) {
    log_params lp = p;
    lp.log_type = IO_LOG_TYPE_IOPS;
    const bool set = kiv_option_is_set(o, iops_avg_time);
    lp.avg_msec = job_log_avg_msec(o, set, o->iops_avg_time);
    if (!set) o->iops_avg_time = static_cast<unsigned int>(lp.avg_msec);
    if (make(&td->iops_log, lp, o->iops_log_file, "iops")) return -1;
    td->iops_log_unit = per_unit_log(td->iops_log);
  }
  return 0;
}

// --- samples ---

void __add_log_sample(io_log* log, io_sample_data data, int ddir, unsigned long long bs, uint64_t t,
                      uint64_t offset, unsigned int priority) {
  if (log->disabled || !ddir_data(ddir)) return;
  // Starts the averaging window of this direction at the log's first stored sample.
  if (flist_empty(&log->io_logs)) log->avg_last[ddir] = t;
  io_logs* cur = get_cur_log(log);
  if (!cur) {
    // Running out of memory stops the log for good; the samples stored so far are still written.
    log->disabled = true;
    return;
  }
  io_sample* s = get_sample(log, cur, cur->nr_samples);
  // The stored time includes the job's alternate epoch, so last_sample_at has to add the same
  // amount when it compares times.
  s->time = t + (log->td ? log->td->alternate_epoch : 0);
  s->data = data;
  s->__ddir = static_cast<uint32_t>(ddir) | log->log_ddir_mask;
  s->priority = static_cast<uint16_t>(priority);
  s->bs = bs;
  if (log->log_offset) reinterpret_cast<io_sample_offset*>(s)->offset = offset;
  // Counted only after the record is filled in.
  cur->nr_samples++;
}

namespace {

uint64_t window_value(const io_stat* st, bool log_max) {
  // The mean is rounded to the nearest whole number: 12.4 gives 12 and 12.5 gives 13.
  return log_max ? st->max_val : static_cast<uint64_t>(st->mean.f + 0.5);
}

// The latest sample of the direction still in memory when it was taken at
// time t (ms since the job's epoch); null otherwise (compressed, or another
// time).
io_sample* last_sample_at(io_log* log, int ddir, uint64_t t) {
  const uint64_t stamp = t + (log->td ? log->td->alternate_epoch : 0);
  // Returns true at the newest sample of the direction, whether or not its time matches. That ends
  // the search, as an older sample cannot be the latest one.
  auto find = [&](const io_logs* chunk, io_sample** found) {
    for (uint64_t i = chunk->nr_samples; i-- > 0;) {
      io_sample* s = get_sample(log, chunk, i);
      if (io_sample_ddir(s) != ddir) continue;
      *found = s->time == stamp ? s : nullptr;
      return true;
    }
    return false;
  };
  io_sample* found = nullptr;
  // The pending chunk holds the samples that came after the last chunk filled.
  if (log->pending && find(log->pending, &found)) return found;
  for (flist_head* n = log->io_logs.prev; n != &log->io_logs; n = n->prev)
    if (find(flist_entry(n, io_logs, list), &found)) return found;
  return nullptr;
}

}  // namespace

// Stores the window as one sample and starts an empty one. A window without samples produces no
// line, and block size, offset and priority are 0 because an average spans several units.
void __add_stat_to_log(io_log* log, int ddir, uint64_t elapsed, bool log_max) {
  io_stat* st = &log->avg_window[ddir];
  if (st->samples) {
    io_sample_data d;
    d.val = window_value(st, log_max);
    __add_log_sample(log, d, ddir, 0, elapsed, 0, 0);
    // Kept so that finish_stat_window can still merge a short remainder into this window.
    log->avg_closed[ddir] = *st;
    log->avg_closed_time[ddir] = elapsed;
  }
  *st = io_stat{};
}

// Closes the last window of a run. If the previous one ended within LOG_MSEC_SLACK, for example
// both at 1000 ms, the remainder is merged into its sample and no extra line is added.
void finish_stat_window(io_log* log, int ddir, uint64_t elapsed, bool log_max) {
  io_stat* st = &log->avg_window[ddir];
  io_stat* closed = &log->avg_closed[ddir];
  const uint64_t closed_at = log->avg_closed_time[ddir];
  // The order matters: closed_at may lie ahead of elapsed, and the unsigned subtraction would then
  // wrap to a huge value.
  if (st->samples && closed->samples && elapsed >= closed_at &&
      elapsed - closed_at <= LOG_MSEC_SLACK) {
    io_sample* s = last_sample_at(log, ddir, closed_at);
    if (s) {
      sum_stat(closed, st, false);
      // Rewrites the stored value in place, leaving its time unchanged. When the sample is no
      // longer in memory, the remainder gets a line of its own below.
      s->data.val = window_value(closed, log_max);
      *st = io_stat{};
      return;
    }
  }
  __add_stat_to_log(log, ddir, elapsed, log_max);
}

// Returns the milliseconds until the window of this direction is due, or 0 when the log does not
// average, so that a periodic caller knows when to come again.
uint64_t add_log_sample_at(io_log* log, io_sample_data data, int ddir, unsigned long long bs,
                           uint64_t offset, unsigned int ioprio, uint64_t elapsed, bool log_max) {
  if (!ddir_data(ddir)) return 0;
  if (!log->avg_msec) {
    __add_log_sample(log, data, ddir, bs, elapsed, offset, ioprio);
    return 0;
  }
  // Added before the window is checked, so the sample that closes a window is part of its value.
  add_stat_sample(&log->avg_window[ddir], data.val);
  // Elapsed time can fall behind the window start when the epoch moves. With a start of 5000 and
  // 200 elapsed, 4800 ms remain; going on would wrap the subtraction below.
  if (elapsed < log->avg_last[ddir]) return log->avg_last[ddir] - elapsed;
  const uint64_t this_window = elapsed - log->avg_last[ddir];
  if (this_window < log->avg_msec) {
    // With a period of 500, a start of 1000 and 1495 elapsed, 5 ms are missing. A latency log
    // waits for them; another log closes now if LOG_MSEC_SLACK is at least 5.
    const uint64_t diff = log->avg_msec - this_window;
    if (inline_log(log) || diff > LOG_MSEC_SLACK) return diff;
  }
  __add_stat_to_log(log, ddir, elapsed, log_max);
  // Aligned to a multiple of the period so that late samples do not shift the windows: closing at
  // 1503 with a period of 500 makes the next one start at 1500.
  log->avg_last[ddir] = elapsed - (elapsed % log->avg_msec);
  return log->avg_msec;
}

uint64_t add_log_sample(thread_data* td, io_log* log, io_sample_data data, int ddir,
                        unsigned long long bs, uint64_t offset, unsigned int ioprio) {
  if (!ddir_data(ddir)) return 0;
  return add_log_sample_at(log, data, ddir, bs, offset, ioprio, mtime_since_now(&td->epoch),
                           td->o.log_max != 0);
}

void add_clat_hist_sample_at(thread_data* td, io_log* log, int ddir, unsigned long long bs,
                             uint64_t offset, unsigned int ioprio, uint64_t elapsed) {
  if (log->disabled || !log->hist_msec || !ddir_data(ddir)) return;
  io_hist* hw = &log->hist_window[ddir];
  hw->samples++;
  // The first window starts with the first sample; the epoch moves back when
  // the ramp time ends.
  if (hw->hist_last == UINT64_MAX || elapsed < hw->hist_last) hw->hist_last = elapsed;
  // Most completions end here; a snapshot is taken only by the first one at or past the end of the
  // window.
  if (elapsed - hw->hist_last < log->hist_msec) return;

  auto* e = static_cast<io_u_plat_entry*>(malloc(sizeof(io_u_plat_entry)));
  if (!e) {
    log->disabled = true;
    return;
  }
  // Copies the running totals since the statistics began. The difference between windows is worked
  // out when the log is written.
  memcpy(e->io_u_plat, td->ts.io_u_plat[KIV_CLAT][ddir], sizeof(e->io_u_plat));
  // flush_hist_samples depends on this newest-first order. The list also owns the snapshot, so it
  // is freed with the log even if storing the sample fails.
  flist_add(&e->list, &hw->list);
  io_sample_data d;
  d.plat_entry = e;
  __add_log_sample(log, d, ddir, bs, elapsed, offset, ioprio);
  hw->samples = 0;
  // Advances by one period and not to elapsed, which keeps the spacing steady: from 10 with a
  // period of 100, a snapshot at 125 sets 110, and the next is due at 210.
  hw->hist_last += log->hist_msec;
}

void add_clat_hist_sample(thread_data* td, io_log* log, int ddir, unsigned long long bs,
                          uint64_t offset, unsigned int ioprio) {
  // Spares logs without histogram windows the clock read.
  if (!log->hist_msec) return;
  add_clat_hist_sample_at(td, log, ddir, bs, offset, ioprio, mtime_since_now(&td->epoch));
}

// --- chunks ---

io_logs* iolog_cur_log(io_log* log) {
  if (flist_empty(&log->io_logs)) return nullptr;
  return flist_entry(log->io_logs.prev, io_logs, list);
}

// Counts the chunks in memory only; samples in the pending chunk or already compressed are not
// included.
uint64_t iolog_nr_samples(io_log* log) {
  uint64_t nr = 0;
  for (flist_head* n = log->io_logs.next; n != &log->io_logs; n = n->next)
    nr += flist_entry(n, io_logs, list)->nr_samples;
  return nr;
}

io_logs* get_new_log(io_log* log) { return new_chunk(log, 0); }

io_logs* regrow_log(io_log* log) {
  // A null log is accepted, so callers can pass logs that were not set up.
  if (!log || log->disabled) return nullptr;
  io_logs* cur = iolog_cur_log(log);
  if (cur && cur->nr_samples < cur->max_samples) return cur;
  // A successful flush consumes the chunk, so cur must not be used afterwards; it is replaced
  // below.
  if (cur && log->log_gz && iolog_cur_flush(log, cur)) {
    log_err("kiv: failed flushing iolog! Will stop logging.\n");
    log->disabled = true;
    return nullptr;
  }
  // Read before the new chunk is made, because that chunk has to be large enough for all the
  // waiting samples.
  const uint64_t pending = log->pending ? log->pending->nr_samples : 0;
  cur = new_chunk(log, pending);
  if (!cur) {
    log_err("kiv: failed extending iolog! Will stop logging.\n");
    log->disabled = true;
    return nullptr;
  }
  if (pending) {
    // The waiting samples are newer than the full chunk and older than what comes next, so they go
    // to the front of the new chunk.
    memcpy(cur->log, log->pending->log, pending * log_entry_sz(log));
    cur->nr_samples = pending;
    log->pending->nr_samples = 0;
  }
  return cur;
}

void regrow_logs(thread_data* td) {
  const bool locked = td->flags & TD_F_NEED_LOCK;
  // For jobs with this flag the chunks are swapped under io_u_lock, and the request flag is
  // cleared before it is released.
  if (locked) pthread_mutex_lock(&td->io_u_lock);
  regrow_log(td->lat_log);
  regrow_log(td->slat_log);
  regrow_log(td->clat_log);
  regrow_log(td->clat_hist_log);
  regrow_log(td->due_lat_log);
  // Averaged bandwidth and IOPS logs belong to the helper thread.
  if (td->bw_log_unit) regrow_log(td->bw_log);
  if (td->iops_log_unit) regrow_log(td->iops_log);
  td->regrow_logs_wanted = false;
  if (locked) pthread_mutex_unlock(&td->io_u_lock);
}

// --- compression ---

int iolog_compress_init(thread_data* td, sk_out* sk) {
  (void)sk;
  // Does nothing for a job without compressed logs or with a thread already running, so repeated
  // calls are harmless.
  if (!(td->flags & TD_F_COMPRESS_LOG) || td->log_gz_queue) return 0;
  auto* q = new (std::nothrow) gz_queue;
  if (!q || mutex_cond_init_pshared(&q->lock, &q->work_cond)) {
    delete q;
    q = nullptr;
  } else if (cond_init_pshared(&q->idle_cond)) {
    pthread_cond_destroy(&q->work_cond);
    pthread_mutex_destroy(&q->lock);
    delete q;
    q = nullptr;
  }
  bool ok = q != nullptr;
  if (ok) {
    INIT_FLIST_HEAD(&q->work);
    // The mask must be in place before pthread_create, since the worker reads it as its first
    // step.
    q->has_mask = td->o.log_gz_cpumask_set;
    q->mask = td->o.log_gz_cpumask;
    ok = pthread_create(&q->thread, nullptr, gz_worker_main, q) == 0;
    if (ok) {
      // Waits for the worker's report, so a failure to set its affinity is returned from this call
      // and not discovered later.
      pthread_mutex_lock(&q->lock);
      while (!q->started) pthread_cond_wait(&q->idle_cond, &q->lock);
      ok = !q->init_err;
      pthread_mutex_unlock(&q->lock);
      // A worker that failed to start has returned already.
      if (!ok) pthread_join(q->thread, nullptr);
    }
    if (!ok) {
      pthread_cond_destroy(&q->idle_cond);
      pthread_cond_destroy(&q->work_cond);
      pthread_mutex_destroy(&q->lock);
      delete q;
    }
  }
  if (!ok) {
    log_err("Can't create rate workqueue\n");
    record_job_error(td, ESRCH, "workqueue_init");
    return 1;
  }
  td->log_gz_queue = q;
  return 0;
}

void iolog_compress_exit(thread_data* td) {
  gz_queue* q = td->log_gz_queue;
  if (!q) return;
  pthread_mutex_lock(&q->lock);
  q->exit = true;
  pthread_cond_signal(&q->work_cond);
  // The join below waits for the worker to finish what is queued. Only then can the locks and the
  // queue be destroyed.
  pthread_mutex_unlock(&q->lock);
  pthread_join(q->thread, nullptr);
  pthread_cond_destroy(&q->work_cond);
  pthread_cond_destroy(&q->idle_cond);
  pthread_mutex_destroy(&q->lock);
  delete q;
  // From now on iolog_cur_flush compresses on the calling thread.
  td->log_gz_queue = nullptr;
}

// On 0 the chunk is gone. If the work item cannot be allocated, 1 is returned and the chunk stays
// on the log's list. For queued work 0 means handed over; a later compression failure is only
// logged.
int iolog_cur_flush(io_log* log, io_logs* chunk) {
  gz_queue* q = log->td ? log->td->log_gz_queue : nullptr;
  if (!chunk->nr_samples) {
    flist_del_init(&chunk->list);
    free_chunk(chunk);
    return 0;
  }
  if (!q) return compress_chunk_now(log, chunk);

  auto* d = new (std::nothrow) iolog_flush_data{};
  if (!d) return 1;
  d->log = log;
  d->samples = chunk->log;
  d->nr_samples = static_cast<uint32_t>(chunk->nr_samples);
  d->free = true;
  INIT_FLIST_HEAD(&d->list);
  flist_del_init(&chunk->list);
  chunk->log = nullptr;
  delete chunk;

  pthread_mutex_lock(&q->lock);
  flist_add_tail(&d->list, &q->work);
  // The worker may take and delete the item as soon as the lock is released, so it is not used
  // after this.
  pthread_cond_signal(&q->work_cond);
  pthread_mutex_unlock(&q->lock);
  return 0;
}

// --- writing ---

void flush_samples(FILE* f, const void* samples, uint64_t size) {
  // Less than one basic record means that there is nothing to read the layout flags from. This
  // also covers an empty buffer.
  if (size < sizeof(io_sample)) return;
  const auto* first = static_cast<const io_sample*>(samples);
  const bool log_offset = first->__ddir & LOG_OFFSET_SAMPLE_BIT;
  const bool log_prio = first->__ddir & LOG_PRIO_SAMPLE_BIT;
  const size_t sz = __log_entry_sz(log_offset);
  // Whole records only: with 32-byte records, 100 bytes print 3 and the last 4 bytes are dropped,
  // as can happen when a stream was cut short.
  const uint64_t nr = size / sz;
  for (uint64_t i = 0; i < nr; i++)
    print_sample(f, reinterpret_cast<const io_sample*>(static_cast<const char*>(samples) + i * sz),
                 log_offset, log_prio);
}

void flush_log(io_log* log, bool do_append) {
  const char* mode = log->log_gz_store ? (do_append ? "ab" : "wb") : (do_append ? "a" : "w");
  FILE* f = fopen(log->filename, mode);
  if (!f) {
    log_err("fopen log: %s\n", strerror(errno));
    return;
  }
  constexpr size_t kBufSize = 1024 * 1024;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kBufSize]);
  // Has to precede the first write to the file. The buffer must outlive the stream, which holds
  // because fclose runs before buf goes out of scope.
  if (buf) setvbuf(f, buf.get(), _IOFBF, kBufSize);

  // Only compressed pieces are written in this mode, so finish_log must have deflated the
  // remaining chunks by now.
  if (log->log_gz_store) {
    write_gz_chunks(log, f);
  } else {
    // Compressed samples are older than the chunks still in memory, so they are printed first.
    inflate_gz_chunks(log, f);
    for (flist_head* n = log->io_logs.next; n != &log->io_logs; n = n->next) {
      io_logs* chunk = flist_entry(n, io_logs, list);
      if (log->log_type == IO_LOG_TYPE_HIST)
        flush_hist_samples(f, log, chunk);
      else
        flush_samples(f, chunk->log, chunk->nr_samples * log_entry_sz(log));
    }
  }
  fclose(f);
}

// Returns 1 when the file name is busy; the log is then still valid and the call can be repeated.
// On 0 the log has been freed. Compression done in a failed attempt is kept, so a repeat finds no
// chunks left.
int finish_log(thread_data* td, io_log* log, bool trylock) {
  // Samples still waiting for the worker go after the full chunk.
  if (log->pending && log->pending->nr_samples) regrow_log(log);
  if (log->log_gz || log->log_gz_store) {
    // The queued chunks are older than those still in the log, so their streams must be on the
    // list before the rest is compressed.
    if (td && td->log_gz_queue) gz_queue_drain(td->log_gz_queue);
    while (!flist_empty(&log->io_logs)) {
      io_logs* c = flist_first_entry(&log->io_logs, io_logs, list);
      if (c->nr_samples) {
        compress_chunk_now(log, c);
      } else {
        flist_del_init(&c->list);
        free_chunk(c);
      }
    }
  }
  if (!lock_log_name(log->filename, trylock)) return 1;
  // A server hands the log to its client; it is written locally only when
  // there is no client to take it.
  if (!kiv_output_remote() || kiv_output->send_iolog(td, log, log->filename))
    flush_log(log, td ? !td->o.per_job_logs : false);
  // The name belongs to the log, so it is unlocked before the log is freed.
  unlock_log_name(log->filename);
  free_log(log);
  return 0;
}

void finalize_logs(thread_data* td, bool unit_logs) {
  // Read once, so the windows of the different logs and directions close at the same time.
  const uint64_t elapsed = mtime_since_now(&td->epoch);
  const bool log_max = td->o.log_max;
  auto close_windows = [&](io_log* log) {
    if (!log || !log->avg_msec) return;
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) finish_stat_window(log, d, elapsed, log_max);
  };
  if (unit_logs) {
    close_windows(td->lat_log);
    close_windows(td->slat_log);
    close_windows(td->clat_log);
    close_windows(td->due_lat_log);
  }
  if (td->bw_log_unit == unit_logs) close_windows(td->bw_log);
  if (td->iops_log_unit == unit_logs) close_windows(td->iops_log);
}

// Runs twice per job, with unit_logs true and false, and each log is written by exactly one of the
// calls. Only the call for per-unit logs changes the job's run state and restores it afterwards.
void td_writeout_logs(thread_data* td, bool unit_logs) {
  const int old_state = unit_logs ? td_bump_runstate(td, TD_FINISHING) : 0;
  // Moves waiting samples into regular chunks before the final windows add theirs.
  if (unit_logs && td->regrow_logs_wanted) regrow_logs(td);
  finalize_logs(td, unit_logs);

  // Bandwidth and IOPS logs go with the call that matches whether they take
  // a sample per unit; latency and histogram logs go with the worker's call.
  struct {
    td_log_ref* ref;
    bool mine;
  } kinds[] = {
      {&td->bw_log, td->bw_log_unit == unit_logs},
      {&td->lat_log, unit_logs},
      {&td->slat_log, unit_logs},
      {&td->clat_log, unit_logs},
      {&td->iops_log, td->iops_log_unit == unit_logs},
      {&td->clat_hist_log, unit_logs},
      {&td->due_lat_log, unit_logs},
  };
  constexpr int nkinds = sizeof(kinds) / sizeof(kinds[0]);
  int left = 0;
  bool done[nkinds];
  for (int i = 0; i < nkinds; i++) {
    // Logs of the other call and logs that do not exist count as done from the start.
    done[i] = !kinds[i].mine || !*kinds[i].ref;
    if (!done[i]) left++;
  }
  // Try the others' busy files again later; the last log waits for its file.
  while (left) {
    int progress = 0;
    for (int i = 0; i < nkinds && left; i++) {
      if (done[i]) continue;
      // While several logs remain, a busy name is skipped so that the others can go ahead. With
      // one left there is nothing else to do, so the call blocks.
      if (finish_log(td, *kinds[i].ref, left > 1)) continue;
      // finish_log has already freed the log, so the reference must let go of it and not free it
      // again.
      kinds[i].ref->release();
      done[i] = true;
      left--;
      progress++;
    }
    // Sleeps only when a full pass wrote nothing, for instance with three logs left and all three
    // names busy.
    if (left && !progress) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (unit_logs) td_restore_runstate(td, old_state);
}

void kiv_writeout_logs(bool unit_logs) { for_each_td(td) td_writeout_logs(td, unit_logs); }

// --- "--inflate-log" ---

int iolog_file_inflate(const char* file, FILE* out) {
  std::unique_ptr<char[]> data;
  size_t len = 0;
  if (!read_whole_file(file, &data, &len)) return 1;

  iolog_compress ic{};
  // Only borrowed: data keeps ownership, so this piece must not go through free_piece.
  ic.buf = data.get();
  ic.len = len;
  ic.seq = 1;
  inflate_chunk_iter iter{};
  iter.chunk_sz = INFLATE_FILE_CHUNK;
  z_stream stream{};
  // Streams written one after another (several runs, or jobs appending to
  // one file) follow each other without separation.
  while (ic.len) {
    const size_t used = inflate_chunk(&ic, true, out, &stream, &iter);
    if (iter.err || !iter.ended) break;
    ic.buf = static_cast<char*>(ic.buf) + used;
    ic.len -= used;
    // The new number makes inflate_chunk print the finished stream and open another. With streams
    // of 700 and 300 bytes, the second call starts at byte 700 with seq 2.
    ic.seq++;
  }
  const bool truncated = iter.seq && !iter.err && !iter.ended;
  // The last stream has no successor that would print it. For an empty file seq is still 0 and
  // there is nothing to end.
  if (iter.seq) finish_chunk(&stream, out, &iter);
  fflush(out);
  // A stream cut short inflates without an error of its own.
  if (truncated) {
    log_err("kiv: failed inflating log: %d\n", Z_BUF_ERROR);
    return Z_BUF_ERROR;
  }
  return iter.err;
}

// --- aggregate bandwidth logs ---

void setup_agg_logs(void) {
  static const char* const names[DDIR_RWDIR_CNT] = {"agg-read_bw.log", "agg-write_bw.log",
                                                    "agg-trim_bw.log"};
  // With no job and no averaging period, these logs have neither a pending chunk nor a compression
  // thread, and each sample is stored directly.
  log_params p{};
  p.log_type = IO_LOG_TYPE_BW;
  p.log_entries = DEF_LOG_ENTRIES;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    // A log that already exists is kept together with its samples.
    if (agg_io_log[d]) continue;
    if (setup_log(&agg_io_log[d], &p, names[d]))
      log_err("kiv: failed to set up log %s\n", names[d]);
  }
  // The next add_agg_samples call then starts from genesis with zero totals.
  agg_started = false;
}

void add_agg_sample(io_sample_data data, int ddir, unsigned long long bs) {
  if (!ddir_data(ddir) || !agg_io_log[ddir]) return;
  __add_log_sample(agg_io_log[ddir], data, ddir, bs, mtime_since_genesis(), 0, 0);
}

void regrow_agg_logs(void) {
  for (io_log* log : agg_io_log) regrow_log(log);
}

void add_agg_samples(void) {
  if (!agg_io_log[DDIR_READ] && !agg_io_log[DDIR_WRITE] && !agg_io_log[DDIR_TRIM]) return;
  if (!agg_started) {
    agg_last_time = genesis;
    memset(agg_last_bytes, 0, sizeof(agg_last_bytes));
    agg_started = true;
  }
  uint64_t bytes[DDIR_RWDIR_CNT] = {};
  uint64_t avg_time = UINT64_MAX;
  bool ramp = false, unified = false;
  for_each_td(td) {
    // The shortest window of the jobs sets the pace for the aggregate samples.
    avg_time = std::min<uint64_t>(avg_time, td->o.bw_avg_time);
    if (in_ramp_time(td)) ramp = true;
    if (td->o.unified_rw_rep) unified = true;
    // Jobs still being set up add no bytes, though their window and ramp time have been taken into
    // account above.
    if (td->runstate <= TD_SETTING_UP) continue;
    // With unified reporting the directions are added together in slot 0.
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) bytes[unified ? 0 : d] += td->io_bytes[d];
  }
  // Per-unit bandwidth logs leave the window at 0: sample at the default.
  if (!avg_time || avg_time == UINT64_MAX) avg_time = 500;

  timespec now;
  kiv_gettime(&now);
  const uint64_t ms = mtime_since(&agg_last_time, &now);
  // Returning leaves the last time and totals untouched, so the next sample covers the whole span
  // since the previous one.
  if (ms <= avg_time || ramp) return;

  regrow_agg_logs();
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    // Totals drop when a job's statistics restart after its ramp time.
    const uint64_t diff = bytes[d] > agg_last_bytes[d] ? bytes[d] - agg_last_bytes[d] : 0;
    io_sample_data v;
    // Bytes per interval become KiB per second: 1048576 bytes in 500 ms give 2048.
    v.val = ms ? diff * 1000 / ms / 1024 : 0;
    add_agg_sample(v, d, 0);
    // Updated even when the total has dropped, so the next difference is measured from the new,
    // lower value.
    agg_last_bytes[d] = bytes[d];
  }
  agg_last_time = now;
}

void flush_agg_logs(void) {
  for (io_log*& log : agg_io_log) {
    if (!log) continue;
    // Opened without append, so an existing file of that name is replaced.
    flush_log(log, false);
    free_log(log);
    // log refers to the array slot, so this clears agg_io_log itself; later samples are then
    // ignored and setup_agg_logs can create the log anew.
    log = nullptr;
  }
}
