/*
 * Turns a finished sample log into one message and a received message back into a file. On the
 * sending side encode_iolog_pdu either copies the stored compressed pieces unchanged or has
 * gather_samples rebuild the samples as fixed-size records, which it can deflate. On the receiving
 * side decode_iolog_pdu checks the header against the bytes that came and fills a received_iolog,
 * which write_received_iolog prints as text or dumps raw. The record layout in put_sample and the
 * reads in write_received_iolog must change together. chunk_lock covers just the list of
 * compressed pieces; in-memory chunks are read without it, so the log must no longer grow.
 */
#include "remote/iolog_wire.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "remote/net_protocol.h"
#include "stats/sample_log.h"

namespace {

// Output step of inflation, bytes.
constexpr size_t kInflateStep = 65536;
// The pieces of one stored stream inflate to at most this much on the server.
constexpr size_t kMaxPieceStream = 1ULL << 30;

static_assert(KIV_IOLOG_PDU_HDR == 32 + KIV_IOLOG_NAME_SIZE);
// KIV_IOLOG_HIST_BINS_SIZE spells the bin count as a plain number. Should the histogram get
// another size, this stops the build before the wire size and the bin loops disagree.
static_assert(KIV_IO_U_PLAT_NR == 1856);

// Time, value and bs take 8 bytes each, the direction word 4, the priority 2 and padding 2, which
// makes 32; the offset adds 8.
size_t sample_record_size(bool log_offset) { return log_offset ? 40 : 32; }

// The resize zeroes the record, so the padding at bytes 22 and 23 goes out as zero. With
// log_offset set, s must be the start of an io_sample_offset, because the cast reads beyond the
// plain sample.
void put_sample(std::vector<uint8_t>* out, const io_sample* s, bool log_offset) {
  const size_t at = out->size();
  out->resize(at + sample_record_size(log_offset), 0);
  uint8_t* p = out->data() + at;
  put_u64(p, s->time);
  put_u64(p + 8, s->data.val);
  put_u32(p + 16, s->__ddir);
  put_u16(p + 20, s->priority);
  put_u64(p + 24, s->bs);
  if (log_offset) put_u64(p + 32, reinterpret_cast<const io_sample_offset*>(s)->offset);
}

// Inflates one zlib stream of the server's own pieces into out (host-layout
// samples).
int inflate_own(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return -EIO;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int ret = Z_OK;
  while (ret != Z_STREAM_END) {
    // Tested before each step, so the output can pass the limit by up to one step before the loop
    // gives up.
    if (out->size() > kMaxPieceStream) {
      ret = Z_MEM_ERROR;
      break;
    }
    const size_t at = out->size();
    out->resize(at + kInflateStep);
    z.next_out = out->data() + at;
    z.avail_out = kInflateStep;
    ret = inflate(&z, Z_NO_FLUSH);
    out->resize(at + kInflateStep - z.avail_out);
    // A stream that stops early makes no progress once its input is used up; inflate then returns
    // Z_BUF_ERROR, which ends the loop here and becomes -EIO.
    if (ret != Z_OK && ret != Z_STREAM_END) break;
  }
  inflateEnd(&z);
  return ret == Z_STREAM_END ? 0 : -EIO;
}

// The log's samples as wire records: compressed pieces (one zlib stream per
// sequence number) first, then the in-memory chunks. Histogram samples carry
// the completions of their window (the snapshot less the direction's one
// before), as a local log prints them.
int gather_samples(io_log* log, std::vector<uint8_t>* out, uint64_t* nr) {
  const bool off = log->log_offset;
  const size_t mem_sz = __log_entry_sz(off);
  *nr = 0;
  std::vector<std::vector<uint8_t>> streams;
  // The pieces are copied under the lock and inflated after its release, so the list is not held
  // during the slow part.
  pthread_mutex_lock(&log->chunk_lock);
  unsigned int seq = 0;
  for (flist_head* n = log->chunk_list.next; n != &log->chunk_list; n = n->next) {
    const iolog_compress* c = flist_entry(n, iolog_compress, list);
    // Neighbouring pieces with the same seq form one stream: 0, 0, 1 gives two streams, the first
    // joined from two pieces. The empty test covers the first piece, whose seq may equal the
    // initial 0.
    if (streams.empty() || c->seq != seq) streams.emplace_back();
    seq = c->seq;
    const uint8_t* b = static_cast<const uint8_t*>(c->buf);
    streams.back().insert(streams.back().end(), b, b + c->len);
  }
  pthread_mutex_unlock(&log->chunk_lock);
  for (const auto& s : streams) {
    std::vector<uint8_t> raw;
    if (inflate_own(s, &raw)) {
      log_err("kiv: failed decompressing log\n");
      return -EIO;
    }
    // Steps by the in-memory entry size, not the wire size, and drops a tail shorter than one
    // entry. Copying into a local gives the sample proper alignment.
    for (size_t i = 0; i + mem_sz <= raw.size(); i += mem_sz) {
      io_sample_offset so{};
      memcpy(&so, raw.data() + i, mem_sz);
      put_sample(out, &so.s, off);
      (*nr)++;
    }
  }
  const bool hist = log->log_type == IO_LOG_TYPE_HIST;
  for (flist_head* n = log->io_logs.next; n != &log->io_logs; n = n->next) {
    const io_logs* chunk = flist_entry(n, io_logs, list);
    for (uint64_t i = 0; i < chunk->nr_samples; i++) {
      const io_sample* s =
          reinterpret_cast<const io_sample*>(static_cast<const char*>(chunk->log) + i * mem_sz);
      if (!hist) {
        put_sample(out, s, off);
        (*nr)++;
        continue;
      }
      const int ddir = io_sample_ddir(s);
      const io_u_plat_entry* e = s->data.plat_entry;
      // A histogram sample's value is a pointer to a snapshot. One without a snapshot, or with a
      // direction outside the counted ones, is skipped and left out of nr, so nr matches the
      // records written.
      if (ddir >= DDIR_RWDIR_CNT || !e) continue;
      const flist_head* head = &log->hist_window[ddir].list;
      // The snapshot before this one is the next list entry; meeting the head means there is none,
      // and the bins go out unreduced. A bin of 70 here and 50 in prev is sent as 20.
      const io_u_plat_entry* prev =
          e->list.next == head ? nullptr : flist_entry(e->list.next, io_u_plat_entry, list);
      io_sample_offset so{};
      memcpy(&so, s, mem_sz);
      // The pointer means nothing in the receiving process, so zero travels in its place.
      so.s.data.val = 0;
      put_sample(out, &so.s, off);
      const size_t at = out->size();
      out->resize(at + KIV_IOLOG_HIST_BINS_SIZE, 0);
      for (unsigned int k = 0; k < KIV_IO_U_PLAT_NR; k++)
        put_u64(out->data() + at + 16 + 8 * k, e->io_u_plat[k] - (prev ? prev->io_u_plat[k] : 0));
      (*nr)++;
    }
  }
  return 0;
}

int deflate_all(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return -ENOMEM;
  // deflateBound gives the worst case for this input, so a single deflate call with Z_FINISH has
  // room to reach the end of the stream. The output goes behind what out already holds, and the
  // unused tail is cut off.
  const uLong bound = deflateBound(&z, in.size());
  const size_t at = out->size();
  out->resize(at + bound);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out->data() + at;
  z.avail_out = static_cast<uInt>(bound);
  const int ret = deflate(&z, Z_FINISH);
  out->resize(at + bound - z.avail_out);
  deflateEnd(&z);
  return ret == Z_STREAM_END ? 0 : -EIO;
}

// Inflates at most cap bytes; -EINVAL when the stream holds more.
int inflate_capped(const uint8_t* in, size_t len, uint64_t cap, std::vector<uint8_t>* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    log_err("kiv: failed decompressing log\n");
    return -EINVAL;
  }
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(len);
  int ret = Z_OK;
  int result = 0;
  for (;;) {
    // One byte of room beyond the cap shows a stream that holds more.
    const size_t room =
        static_cast<size_t>(std::min<uint64_t>(kInflateStep, cap + 1 - out->size()));
    // out must be empty on entry. The room stays at least 1, because a size above cap leaves the
    // loop below. For 64 announced bytes the first round offers 65: a stream of exactly 64 fits, a
    // longer one fills the 65th and is refused.
    const size_t at = out->size();
    out->resize(at + room);
    z.next_out = out->data() + at;
    z.avail_out = static_cast<uInt>(room);
    ret = inflate(&z, Z_NO_FLUSH);
    out->resize(at + room - z.avail_out);
    if (out->size() > cap) {
      log_err("kiv: compressed log inflates beyond its %llu bytes of samples\n",
              static_cast<unsigned long long>(cap));
      result = -EINVAL;
      break;
    }
    if (ret == Z_STREAM_END) break;
    // A stream or data error ends inflation with what arrived.
    if (ret == Z_STREAM_ERROR || ret == Z_DATA_ERROR) break;
    // No input left and no progress means the stream was cut short; what came out is kept and the
    // result stays 0.
    if (ret == Z_BUF_ERROR && !z.avail_in) break;
    if (ret != Z_OK) {
      log_err("kiv: inflate error %d\n", ret);
      log_err("kiv: failed decompressing log\n");
      result = -EINVAL;
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

bool write_all(int fd, const uint8_t* p, size_t len) {
  while (len) {
    ssize_t w = write(fd, p, len);
    // An interrupted call is repeated; a partial write moves p and len on by what was taken.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// A histogram sample takes 32 + 14864 = 14896 bytes, or 14904 with an offset. Decoding divides by
// this size and writing steps by it.
size_t iolog_wire_sample_size(uint32_t log_type, bool log_offset) {
  return sample_record_size(log_offset) +
         (log_type == IO_LOG_TYPE_HIST ? KIV_IOLOG_HIST_BINS_SIZE : 0);
}

int encode_iolog_pdu(io_log* log, uint32_t thread_number, const char* name, bool zlib,
                     std::vector<uint8_t>* out) {
  out->assign(KIV_IOLOG_PDU_HDR, 0);
  uint8_t* h = out->data();
  // Keeps what follows the last slash; a null name becomes an empty one.
  const char* base = name ? strrchr(name, '/') : nullptr;
  base = base ? base + 1 : (name ? name : "");
  uint32_t compressed = XMIT_PLAIN;
  uint64_t nr = 0;
  if (log->log_gz_store) {
    compressed = STORE_COMPRESSED;
    pthread_mutex_lock(&log->chunk_lock);
    for (flist_head* n = log->chunk_list.next; n != &log->chunk_list; n = n->next) {
      const iolog_compress* c = flist_entry(n, iolog_compress, list);
      const uint8_t* b = static_cast<const uint8_t*>(c->buf);
      // These samples are never inflated here, so they are not counted and the header's nr stays
      // 0.
      out->insert(out->end(), b, b + c->len);
    }
    pthread_mutex_unlock(&log->chunk_lock);
    if (out->size() > KIV_IOLOG_PDU_HDR + KIV_IOLOG_MAX_DATA) return -E2BIG;
  } else {
    std::vector<uint8_t> samples;
    int ret = gather_samples(log, &samples, &nr);
    if (ret) return ret;
    // More than a client takes stays with the server.
    if (samples.size() > KIV_IOLOG_MAX_DATA) return -E2BIG;
    // The limit above applies before deflating, because the client measures the inflated bytes. An
    // empty log stays plain even when zlib is asked for.
    if (zlib && !samples.empty()) {
      compressed = XMIT_COMPRESSED;
      ret = deflate_all(samples, out);
      if (ret) return ret;
    } else {
      out->insert(out->end(), samples.begin(), samples.end());
    }
  }
  // Appending the data may have moved the buffer, so the header pointer is taken again.
  h = out->data();
  put_u64(h, nr);
  put_u32(h + 8, thread_number);
  put_u32(h + 12, log->log_type);
  put_u32(h + 16, compressed);
  put_u32(h + 20, log->log_offset);
  put_u32(h + 24, log->log_prio);
  put_u32(h + 28, log->hist_coarseness);
  put_str(h + 32, KIV_IOLOG_NAME_SIZE, base);
  return 0;
}

int decode_iolog_pdu(const uint8_t* p, size_t len, received_iolog* out) {
  if (len < KIV_IOLOG_PDU_HDR) {
    log_err("kiv: IO log record too short (%zu bytes)\n", len);
    return -EINVAL;
  }
  out->nr_samples = get_u64(p);
  out->thread_number = get_u32(p + 8);
  out->log_type = get_u32(p + 12);
  out->compressed = get_u32(p + 16);
  out->log_offset = get_u32(p + 20) ? 1 : 0;
  out->log_prio = get_u32(p + 24) ? 1 : 0;
  out->log_hist_coarseness = get_u32(p + 28);
  char name[KIV_IOLOG_NAME_SIZE];
  get_str_array(p + 32, KIV_IOLOG_NAME_SIZE, name, sizeof(name));
  out->name = name;
  const uint8_t* data = p + KIV_IOLOG_PDU_HDR;
  const size_t dlen = len - KIV_IOLOG_PDU_HDR;
  if (out->log_type < IO_LOG_TYPE_LAT || out->log_type > IO_LOG_TYPE_HIST) {
    log_err("kiv: IO log of unknown type %u\n", out->log_type);
    return -EINVAL;
  }
  // Stored pieces come without a sample count, so they are judged by their byte length alone,
  // ahead of the sample arithmetic.
  if (out->compressed == STORE_COMPRESSED) {
    if (dlen > KIV_IOLOG_MAX_DATA) {
      log_err("kiv: stored IO log of %zu bytes is too large\n", dlen);
      return -EINVAL;
    }
    out->data.assign(data, data + dlen);
    return 0;
  }
  const uint64_t sz = iolog_wire_sample_size(out->log_type, out->log_offset);
  // Dividing keeps the product below from wrapping: 2^60 samples of 32 bytes are 2^65, which would
  // wrap to 0 and match an empty body. With 32-byte records the limit is 16777216 samples.
  if (out->nr_samples > KIV_IOLOG_MAX_DATA / sz) {
    log_err("kiv: IO log of %llu samples is too large\n",
            static_cast<unsigned long long>(out->nr_samples));
    return -EINVAL;
  }
  const uint64_t want = out->nr_samples * sz;
  if (out->compressed == XMIT_PLAIN) {
    if (dlen != want) {
      log_err("kiv: IO log of %llu samples holds %zu bytes\n",
              static_cast<unsigned long long>(out->nr_samples), dlen);
      return -EINVAL;
    }
    out->data.assign(data, data + dlen);
    return 0;
  }
  if (out->compressed != XMIT_COMPRESSED) {
    log_err("kiv: IO log with unknown compression %u\n", out->compressed);
    return -EINVAL;
  }
  out->data.clear();
  if (inflate_capped(data, dlen, want, &out->data)) {
    log_err("kiv: failed converting IO log\n");
    return -EINVAL;
  }
  // A stream cut short keeps the whole samples it held.
  out->nr_samples = out->data.size() / sz;
  // Drops a partial last record: 100 bytes of 40-byte records leave 2 samples and 80 bytes.
  out->data.resize(out->nr_samples * sz);
  return 0;
}

int write_received_iolog(const received_iolog& r, const char* path, bool append) {
  if (r.compressed == STORE_COMPRESSED) {
    int fd = open(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) {
      int err = errno;
      log_err("kiv: open log %s: %s\n", path, strerror(err));
      return -err;
    }
    bool ok = write_all(fd, r.data.data(), r.data.size());
    close(fd);
    if (!ok) {
      log_err("kiv: short write on compressed log\n");
      return -EIO;
    }
    return 0;
  }
  FILE* f = fopen(path, append ? "a" : "w");
  if (!f) {
    int err = errno;
    log_err("kiv: fopen log %s : %s\n", path, strerror(err));
    return -err;
  }
  const size_t rec = sample_record_size(r.log_offset);
  const size_t sz = iolog_wire_sample_size(r.log_type, r.log_offset);
  // The cap keeps the shift defined for whatever number the peer sent. At 6 the stride is 64 and a
  // line has 1856 / 64 = 29 sums; at 0 it has all 1856 bins.
  const unsigned int stride = 1U << std::min<uint32_t>(r.log_hist_coarseness, 6);
  for (uint64_t i = 0; i < r.nr_samples; i++) {
    const uint8_t* p = r.data.data() + i * sz;
    io_sample_offset so{};
    so.s.time = get_u64(p);
    so.s.data.val = get_u64(p + 8);
    // The line shape follows the header, whatever flag bits the peer set.
    so.s.__ddir = (get_u32(p + 16) & LOG_SAMPLE_DDIR_MASK) |
                  (r.log_offset ? LOG_OFFSET_SAMPLE_BIT : 0) |
                  (r.log_prio ? LOG_PRIO_SAMPLE_BIT : 0);
    so.s.priority = get_u16(p + 20);
    so.s.bs = get_u64(p + 24);
    if (r.log_offset) so.offset = get_u64(p + 32);
    if (r.log_type != IO_LOG_TYPE_HIST) {
      // Passes the size of one in-memory entry, since so is a rebuilt host-layout sample and not
      // the wire record.
      flush_samples(f, &so, __log_entry_sz(r.log_offset));
      continue;
    }
    fprintf(f, "%lu, %u, %llu, ", static_cast<unsigned long>(so.s.time),
            static_cast<unsigned int>(io_sample_ddir(&so.s)),
            static_cast<unsigned long long>(so.s.bs));
    const uint8_t* bins = p + rec + 16;
    for (unsigned int j = 0; j < KIV_IO_U_PLAT_NR; j += stride) {
      unsigned long long sum = 0;
      for (unsigned int k = j; k < j + stride && k < KIV_IO_U_PLAT_NR; k++)
        sum += get_u64(bins + 8 * k);
      // The last group ends the line: with a stride of 64 that is j = 1792, as 1792 + 64 reaches
      // 1856.
      fprintf(f, j + stride < KIV_IO_U_PLAT_NR ? "%llu, " : "%llu\n", sum);
    }
  }
  // ferror needs the stream still open. fclose can then report a failed final flush, and it runs
  // whatever ok says.
  const bool ok = !ferror(f);
  if (fclose(f) || !ok) {
    log_err("kiv: fopen log %s : %s\n", path, strerror(EIO));
    return -EIO;
  }
  return 0;
}
