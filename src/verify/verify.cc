#include "verify/verify.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "crc/crc16.h"
#include "crc/crc32.h"
#include "crc/crc32c.h"
#include "crc/crc64.h"
#include "crc/crc7.h"
#include "crc/md5.h"
#include "crc/sha1.h"
#include "crc/sha256.h"
#include "crc/sha3.h"
#include "crc/sha512.h"
#include "crc/xxhash.h"
#include "files/file.h"
#include "io/io_u.h"
#include "io/ioengine_ops.h"
#include "job/job_state.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "lib/rand.h"
#include "os/process.h"
#include "verify/iolog.h"

static_assert(sizeof(verify_header) + sizeof(vhdr_md5) == 56);
static_assert(sizeof(verify_header) + sizeof(vhdr_crc64) == 48);
static_assert(sizeof(verify_header) + sizeof(vhdr_crc16) == 42);
static_assert(sizeof(verify_header) + sizeof(vhdr_crc7) == 41);
static_assert(sizeof(verify_header) + sizeof(vhdr_sha256) == 104);
static_assert(sizeof(verify_header) + sizeof(vhdr_sha512) == 168);
static_assert(sizeof(verify_header) + sizeof(vhdr_sha3_224) == 68);
static_assert(sizeof(verify_header) + sizeof(vhdr_sha3_384) == 88);
static_assert(sizeof(verify_header) + sizeof(vhdr_sha1) == 60);

namespace {

constexpr unsigned int kHeaderCrcLen = offsetof(verify_header, crc32);
constexpr size_t kMaxArea = sizeof(vhdr_sha512);
constexpr size_t kVerifyStack = 131070;

// Indexed by verify type.
const unsigned int kHdrSizes[] = {
    sizeof(verify_header),                          // VERIFY_NONE
    sizeof(verify_header),                          // VERIFY_HDR_ONLY
    sizeof(verify_header) + sizeof(vhdr_md5),       // VERIFY_MD5
    sizeof(verify_header) + sizeof(vhdr_crc64),     // VERIFY_CRC64
    sizeof(verify_header) + sizeof(vhdr_crc32),     // VERIFY_CRC32
    sizeof(verify_header) + sizeof(vhdr_crc32),     // VERIFY_CRC32C
    sizeof(verify_header) + sizeof(vhdr_crc32),     // VERIFY_CRC32C_INTEL
    sizeof(verify_header) + sizeof(vhdr_crc16),     // VERIFY_CRC16
    sizeof(verify_header) + sizeof(vhdr_crc7),      // VERIFY_CRC7
    sizeof(verify_header) + sizeof(vhdr_sha256),    // VERIFY_SHA256
    sizeof(verify_header) + sizeof(vhdr_sha512),    // VERIFY_SHA512
    sizeof(verify_header) + sizeof(vhdr_sha3_224),  // VERIFY_SHA3_224
    sizeof(verify_header) + sizeof(vhdr_sha3_256),  // VERIFY_SHA3_256
    sizeof(verify_header) + sizeof(vhdr_sha3_384),  // VERIFY_SHA3_384
    sizeof(verify_header) + sizeof(vhdr_sha3_512),  // VERIFY_SHA3_512
    sizeof(verify_header) + sizeof(vhdr_xxhash),    // VERIFY_XXHASH
    sizeof(verify_header) + sizeof(vhdr_sha1),      // VERIFY_SHA1
    sizeof(verify_header),                          // VERIFY_PATTERN
    0,                                              // VERIFY_PATTERN_NO_HDR
    sizeof(verify_header),                          // VERIFY_NULL
};
static_assert(sizeof(kHdrSizes) / sizeof(kHdrSizes[0]) == VERIFY_NULL + 1);

// The checksum area of type t over data[0..len), into out (kMaxArea bytes):
// its length, 0 for a type without one. name gets the type's name.
unsigned int compute_area(unsigned int t, const void* data, size_t len, uint8_t* out,
                          const char** name) {
  switch (t) {
    case VERIFY_MD5: {
      uint32_t h[4];
      kiv_md5_ctx c{};
      c.hash = h;
      kiv_md5_init(&c);
      kiv_md5_update(&c, data, len);
      kiv_md5_final(&c);
      memcpy(out, h, sizeof(h));
      *name = "md5";
      return sizeof(h);
    }
    case VERIFY_CRC64: {
      uint64_t v = kiv_crc64(data, len);
      memcpy(out, &v, sizeof(v));
      *name = "crc64";
      return sizeof(v);
    }
    case VERIFY_CRC32: {
      uint32_t v = kiv_crc32(data, len);
      memcpy(out, &v, sizeof(v));
      *name = "crc32";
      return sizeof(v);
    }
    case VERIFY_CRC32C:
    case VERIFY_CRC32C_INTEL: {
      uint32_t v = kiv_crc32c(data, len);
      memcpy(out, &v, sizeof(v));
      *name = "crc32c";
      return sizeof(v);
    }
    case VERIFY_CRC16: {
      uint16_t v = kiv_crc16(data, len);
      memcpy(out, &v, sizeof(v));
      *name = "crc16";
      return sizeof(v);
    }
    case VERIFY_CRC7:
      out[0] = kiv_crc7(data, len);
      *name = "crc7";
      return 1;
    case VERIFY_SHA256: {
      memset(out, 0, KIV_SHA256_AREA);
      kiv_sha256_ctx c{};
      c.buf = out;
      kiv_sha256_init(&c);
      kiv_sha256_update(&c, data, len);
      kiv_sha256_final(&c);
      *name = "sha256";
      return KIV_SHA256_AREA;
    }
    case VERIFY_SHA512: {
      // The stored value is the block buffer itself: zeroed first, by the
      // writer and the checker alike.
      memset(out, 0, KIV_SHA512_AREA);
      kiv_sha512_ctx c{};
      c.buf = out;
      kiv_sha512_init(&c);
      kiv_sha512_update(&c, data, len);
      *name = "sha512";
      return KIV_SHA512_AREA;
    }
    case VERIFY_SHA3_224:
    case VERIFY_SHA3_256:
    case VERIFY_SHA3_384:
    case VERIFY_SHA3_512: {
      kiv_sha3_ctx c{};
      c.sha = out;
      if (t == VERIFY_SHA3_224) {
        kiv_sha3_224_init(&c);
        *name = "sha3-224";
      } else if (t == VERIFY_SHA3_256) {
        kiv_sha3_256_init(&c);
        *name = "sha3-256";
      } else if (t == VERIFY_SHA3_384) {
        kiv_sha3_384_init(&c);
        *name = "sha3-384";
      } else {
        kiv_sha3_512_init(&c);
        *name = "sha3-512";
      }
      kiv_sha3_update(&c, data, len);
      kiv_sha3_final(&c);
      return hdr_size(t) - sizeof(verify_header);
    }
    case VERIFY_XXHASH: {
      uint32_t v = XXH32(data, len, 1);
      memcpy(out, &v, sizeof(v));
      *name = "xxhash";
      return sizeof(v);
    }
    case VERIFY_SHA1: {
      uint32_t h[5];
      kiv_sha1_ctx c{};
      c.H = h;
      kiv_sha1_init(&c);
      kiv_sha1_update(&c, data, len);
      kiv_sha1_final(&c);
      memcpy(out, h, sizeof(h));
      *name = "sha1";
      return sizeof(h);
    }
    default:
      return 0;
  }
}

bool is_checksum_type(unsigned int t) { return (t >= VERIFY_MD5 && t <= VERIFY_SHA1); }

// Exchanges the first len bytes of a block with the len bytes at off; its
// own inverse, since set-up keeps the two ranges apart.
void swap_hdr(uint8_t* blk, unsigned int off, unsigned int len) {
  uint8_t tmp[kMaxArea + sizeof(verify_header)];
  memcpy(tmp, blk, len);
  memmove(blk, blk + off, len);
  memcpy(blk + off, tmp, len);
}

uint64_t verify_seed(thread_data* td) {
  uint64_t a = __rand(&td->verify_state);
  uint64_t b = __rand(&td->verify_state);
  return a * b;
}

const char* file_name_of(const io_u* u) { return u->file ? u->file->file_name : ""; }

// Whether the numberio of a header can be trusted to match: a job that
// writes fixed-size blocks once over a fixed area.
bool check_numberio(const thread_data* td) {
  const thread_options* o = &td->o;
  if (!td_write(td) || o->time_based || o->verify_only) return false;
  unsigned long long mn = o->min_bs[DDIR_READ], mx = o->max_bs[DDIR_READ];
  for (int d = DDIR_WRITE; d < DDIR_RWDIR_CNT; d++) {
    if (o->min_bs[d] < mn) mn = o->min_bs[d];
    if (o->max_bs[d] > mx) mx = o->max_bs[d];
  }
  return mn == mx;
}

// --- dump files ---

std::atomic<bool> dump_name_warned{false};

void dump_buf(const void* buf, unsigned int len, unsigned long long offset, const char* kind,
              const kiv_file* f) {
  const char* path = f && f->file_name ? f->file_name : "";
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const bool aux = !aux_path.empty();
  char name[4096];
  int n = snprintf(name, sizeof(name), "%s%s%s.%llu.%s", aux ? aux_path.c_str() : "",
                   aux ? "/" : "", base, offset, kind);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) {
    if (!dump_name_warned.exchange(true))
      log_err("kiv: not enough memory for dump buffer filename\n");
    return;
  }
  int fd = open(name, O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) {
    log_err("open verify buf file: %s\n", strerror(errno));
    return;
  }
  const char* p = static_cast<const char*>(buf);
  size_t left = len;
  while (left) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      log_err("write verify buf file: %s\n", w < 0 ? strerror(errno) : "short write");
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  close(fd);
  log_info("       %s data dumped as %s\n", kind, name);
}

// The bytes as they should have been: the unit rebuilt from the header's
// seed, the same window dumped.
void dump_expected(const verify_header* hdr, const vcont* vc) {
  thread_data* td = vc->td;
  io_u dummy = *vc->io_u;
  void* buf = malloc(dummy.buflen ? dummy.buflen : 1);
  if (!buf) return;
  dummy.buf = dummy.xfer_buf = buf;
  dummy.buf_filled_len = 0;
  unsigned int len = static_cast<unsigned int>(dummy.buflen);
  fill_verify_pattern(td, buf, len, &dummy, hdr->rand_seed, 1);
  unsigned int header_len = get_hdr_len(td, &dummy);
  // Rebuilding must not turn a too-small block into a job error: the
  // failure being reported is the job's error.
  if (header_len > hdr_size(td->o.verify)) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    for (unsigned int n = 0; (n + 1) * static_cast<unsigned long long>(header_len) <= dummy.buflen;
         n++)
      populate_hdr(td, &dummy, p + static_cast<size_t>(n) * header_len, n, header_len);
  }
  unsigned long long at = static_cast<unsigned long long>(vc->hdr_num) * hdr->len;
  if (at + hdr->len <= dummy.buflen) {
    uint8_t* blk = static_cast<uint8_t*>(buf) + at;
    // Laid out as the received block is dumped: header back at the start.
    const unsigned int hs = hdr_size(td->o.verify);
    if (td->o.verify_offset && hs && td->o.verify_offset + hs <= hdr->len)
      swap_hdr(blk, td->o.verify_offset, hs);
    dump_buf(blk, hdr->len, dummy.verify_offset + at, "expected", dummy.file);
  }
  free(buf);
}

void log_hex_line(const char* what, const void* data, unsigned int len) {
  char line[32 + 2 * kMaxArea + 2];
  size_t pos = static_cast<size_t>(snprintf(line, sizeof(line), "       %s CRC: ", what));
  const uint8_t* b = static_cast<const uint8_t*>(data);
  for (unsigned int i = 0; i < len && pos + 3 < sizeof(line); i++)
    pos += static_cast<size_t>(snprintf(line + pos, sizeof(line) - pos, "%02x", b[i]));
  log_err("%s\n", line);
}

void log_verify_failure(const verify_header* hdr, const vcont* vc) {
  const io_u* u = vc->io_u;
  thread_data* td = vc->td;
  unsigned long long offset =
      u->verify_offset + static_cast<unsigned long long>(vc->hdr_num) * hdr->len;
  log_err(
      "%.8s: verify failed at file %s offset %llu, length %u (requested block: offset=%llu, "
      "length=%llu, flags=%x)\n",
      vc->name, file_name_of(u), offset, hdr->len, u->verify_offset, u->buflen, u->flags);
  if (vc->good_crc && vc->bad_crc) {
    log_hex_line("Expected", vc->good_crc, vc->crc_len);
    log_hex_line("Received", vc->bad_crc, vc->crc_len);
  }
  if (td->o.verify_dump) {
    const uint8_t* base = static_cast<const uint8_t*>(u->buf);
    unsigned long long at = static_cast<unsigned long long>(vc->hdr_num) * hdr->len;
    if (at + hdr->len <= u->buflen) dump_buf(base + at, hdr->len, offset, "received", u->file);
    dump_expected(hdr, vc);
  }
}

// The tail of every header failure, then the dump; always EILSEQ.
int hdr_failure(thread_data* td, const io_u* u, const uint8_t* blk, unsigned int n,
                unsigned int header_len) {
  unsigned long long offset = u->verify_offset + static_cast<unsigned long long>(n) * header_len;
  log_err(" at file %s offset %llu, length %u (requested block: offset=%llu, length=%llu)\n",
          file_name_of(u), offset, header_len, u->verify_offset, u->buflen);
  if (td->o.verify_dump) dump_buf(blk, header_len, offset, "hdr_fail", u->file);
  return EILSEQ;
}

int verify_hdr(thread_data* td, const io_u* u, const verify_header* hdr, const uint8_t* blk,
               unsigned int n, unsigned int header_len) {
  const unsigned long long want_off =
      u->verify_offset + static_cast<unsigned long long>(n) * header_len;
  if (hdr->magic != VERIFY_MAGIC) {
    log_err("verify: bad magic header %x, wanted %x", hdr->magic, VERIFY_MAGIC);
  } else if (hdr->len != header_len) {
    log_err("verify: bad header length %u, wanted %u", hdr->len, header_len);
  } else if (hdr->rand_seed != u->rand_seed) {
    log_err("verify: bad header rand_seed %llu, wanted %llu",
            static_cast<unsigned long long>(hdr->rand_seed),
            static_cast<unsigned long long>(u->rand_seed));
  } else if (hdr->offset != want_off) {
    log_err("verify: bad header offset %llu, wanted %llu",
            static_cast<unsigned long long>(hdr->offset), want_off);
  } else if (check_numberio(td) && hdr->numberio != u->numberio) {
    log_err("verify: bad header numberio %u, wanted %u", hdr->numberio, u->numberio);
  } else {
    uint32_t crc = kiv_crc32c(hdr, kHeaderCrcLen);
    if (crc == hdr->crc32) return 0;
    log_err("verify: bad header crc %x, calculated %x", hdr->crc32, crc);
  }
  return hdr_failure(td, u, blk, n, header_len);
}

int verify_io_u_pattern(thread_data* td, const verify_header* hdr, vcont* vc, uint8_t* blk,
                        unsigned int header_len) {
  const thread_options* o = &td->o;
  const unsigned int start = o->verify == VERIFY_PATTERN_NO_HDR ? 0 : hdr_size(o->verify);
  const unsigned int plen = o->verify_pattern_bytes;
  if (!plen || start > header_len) return EINVAL;  // refused at set-up
  char pattern[sizeof(o->verify_pattern)];
  memcpy(pattern, o->verify_pattern, plen);
  // Resolved in a copy: verifier threads share the job's pattern.
  if (o->verify_fmt_sz)
    paste_format_inplace(pattern, plen, o->verify_fmt, o->verify_fmt_sz, vc->io_u);

  const unsigned int off = static_cast<unsigned int>(
      (start + static_cast<unsigned long long>(header_len) * vc->hdr_num) % plen);
  const char* data = reinterpret_cast<const char*>(blk + start);
  const unsigned int len = header_len - start;
  if (!cmp_pattern(pattern, plen, off, data, len)) return 0;

  for (unsigned int i = 0; i < len; i++) {
    uint8_t got = static_cast<uint8_t>(data[i]);
    uint8_t want = static_cast<uint8_t>(pattern[(off + i) % plen]);
    if (got == want) continue;
    log_err("kiv: got pattern '%02x', wanted '%02x'. Bad bits %d\n", got, want,
            __builtin_popcount(static_cast<unsigned int>(got ^ want)));
    log_err("kiv: bad pattern block offset %u\n", i);
    break;
  }
  vc->name = "pattern";
  log_verify_failure(hdr, vc);
  return EILSEQ;
}

int verify_io_u_checksum(thread_data* td, unsigned int t, const verify_header* hdr, vcont* vc,
                         const uint8_t* blk, unsigned int header_len) {
  const unsigned int hs = hdr_size(hdr->verify_type);
  uint8_t calc[kMaxArea];
  const char* name = "";
  unsigned int alen = compute_area(t, blk + hs, header_len - hs, calc, &name);
  dprint(FD_VERIFY, "%s verify io_u %p, len %u\n", name, static_cast<void*>(vc->io_u), hdr->len);
  uint8_t stored[kMaxArea];
  memcpy(stored, blk + sizeof(verify_header), alen);
  if (!memcmp(stored, calc, alen)) return 0;
  (void)td;
  vc->name = name;
  vc->good_crc = stored;
  vc->bad_crc = calc;
  vc->crc_len = alen;
  log_verify_failure(hdr, vc);
  vc->good_crc = vc->bad_crc = nullptr;
  return EILSEQ;
}

// Checks block n (at blk) of u; 0, EILSEQ or EINVAL.
int verify_block(thread_data* td, io_u* u, uint8_t* blk, unsigned int n, unsigned int header_len) {
  const thread_options* o = &td->o;
  const unsigned int job_hs = hdr_size(o->verify);
  if (o->verify_offset && job_hs) {
    if (o->verify_offset + job_hs > header_len) {
      log_err("verify: verify_offset %u leaves no room for the %u-byte header", o->verify_offset,
              job_hs);
      return hdr_failure(td, u, blk, n, header_len);
    }
    swap_hdr(blk, o->verify_offset, job_hs);
  }

  vcont vc{};
  vc.io_u = u;
  vc.hdr_num = n;
  vc.td = td;

  verify_header hdr{};
  if (o->verify == VERIFY_PATTERN_NO_HDR) {
    // No header on the medium: the report describes the block as a header
    // would (block n, seed 0).
    hdr.magic = VERIFY_MAGIC;
    hdr.verify_type = VERIFY_PATTERN_NO_HDR;
    hdr.len = header_len;
    hdr.offset = u->verify_offset + static_cast<unsigned long long>(n) * header_len;
    return verify_io_u_pattern(td, &hdr, &vc, blk, header_len);
  }

  if (header_len < sizeof(hdr)) {
    log_err("verify: block of %u bytes is too small for its header", header_len);
    return hdr_failure(td, u, blk, n, header_len);
  }
  memcpy(&hdr, blk, sizeof(hdr));
  if (!td_rw(td) || (td->flags & TD_F_VER_BACKLOG)) u->rand_seed = hdr.rand_seed;
  int ret = verify_hdr(td, u, &hdr, blk, n, header_len);
  if (ret) return ret;

  if (!verify_type_known(hdr.verify_type)) {
    log_err("kiv: unknown verify header!\n");
    return hdr_failure(td, u, blk, n, header_len);
  }
  const unsigned int t = o->verify != VERIFY_NONE ? o->verify : hdr.verify_type;
  // The checksum covers what follows the header's own area and is compared
  // with the area of the type checked; neither may reach past the block.
  const unsigned int need = is_checksum_type(t) && hdr_size(t) > hdr_size(hdr.verify_type)
                                ? hdr_size(t)
                                : hdr_size(hdr.verify_type);
  if (need > header_len) {
    log_err("verify: header type %u needs %u bytes, block has %u", hdr.verify_type, need,
            header_len);
    return hdr_failure(td, u, blk, n, header_len);
  }

  switch (t) {
    case VERIFY_HDR_ONLY:
      ret = o->verify_pattern_bytes ? verify_io_u_pattern(td, &hdr, &vc, blk, header_len) : 0;
      break;
    case VERIFY_PATTERN:
      ret = verify_io_u_pattern(td, &hdr, &vc, blk, header_len);
      break;
    case VERIFY_NULL:
      ret = 0;
      break;
    default:
      if (is_checksum_type(t)) {
        ret = verify_io_u_checksum(td, t, &hdr, &vc, blk, header_len);
        break;
      }
      log_err("Bad verify type %u\n", t);
      ret = EINVAL;
  }
  if (ret && hdr.verify_type != t)
    log_err("kiv: verify type mismatch (%u media, %u given)\n", hdr.verify_type, t);
  return ret;
}

// --- the verifier threads ---

inline void vlist_init(io_u_link* head) { head->next = head->prev = head; }
inline bool vlist_empty(const io_u_link* head) { return head->next == head; }

inline void vlist_add_tail(io_u_link* n, io_u_link* head) {
  n->prev = head->prev;
  n->next = head;
  head->prev->next = n;
  head->prev = n;
}

inline io_u* vlist_unit(io_u_link* l) {
  return reinterpret_cast<io_u*>(reinterpret_cast<char*>(l) - offsetof(io_u, verify_list));
}

struct verifier_arg {
  thread_data* td;
};

int check_unit(thread_data* td, io_u* u, bool from_verifier);

void* verify_async_thread(void* data) {
  thread_data* td = static_cast<verifier_arg*>(data)->td;
  delete static_cast<verifier_arg*>(data);
  bool checking = true;

  if (td->o.verify_cpumask_set && kiv_setaffinity(&td->o.verify_cpumask)) {
    log_err("kiv: failed setting verify thread affinity\n");
    // Not pinned, it still returns every unit handed to it (unchecked
    // units count as a failure), so the worker never waits for them.
    int none = 0;
    td->verify_async_err.compare_exchange(none, EINVAL);
    checking = false;
  }

  for (;;) {
    io_u_link batch;
    pthread_mutex_lock(&td->io_u_lock);
    // Every unit handed over is checked before the thread ends: an
    // unchecked block must not count as verified.
    while (vlist_empty(&td->verify_list) && !td->verify_thread_exit)
      pthread_cond_wait(&td->verify_cond, &td->io_u_lock);
    if (vlist_empty(&td->verify_list)) {
      pthread_mutex_unlock(&td->io_u_lock);
      break;
    }
    // Take the whole list.
    batch.next = td->verify_list.next;
    batch.prev = td->verify_list.prev;
    batch.next->prev = &batch;
    batch.prev->next = &batch;
    vlist_init(&td->verify_list);
    pthread_mutex_unlock(&td->io_u_lock);

    while (!vlist_empty(&batch)) {
      io_u_link* l = batch.next;
      l->prev->next = l->next;
      l->next->prev = l->prev;
      io_u* u = vlist_unit(l);
      io_u_set_flags(td, u, IO_U_F_NO_FILE_PUT);
      int r = checking ? check_unit(td, u, true) : 0;
      put_io_u(td, u);
      if (!r) continue;
      if (td_non_fatal_error(td, ERROR_TYPE_VERIFY, r)) {
        td->verify_async_ignored.fetch_add(1);
        continue;
      }
      int none = 0;
      td->verify_async_err.compare_exchange(none, r);
      // With verify_fatal the first failure is the last one checked.
      if (td->o.verify_fatal) checking = false;
    }
  }

  pthread_mutex_lock(&td->io_u_lock);
  td->nr_verify_threads--;
  pthread_cond_broadcast(&td->free_cond);
  pthread_mutex_unlock(&td->io_u_lock);
  return nullptr;
}

}  // namespace

unsigned int hdr_size(unsigned int verify_type) {
  return verify_type <= VERIFY_NULL ? kHdrSizes[verify_type] : 0;
}

int paste_blockoff(char* buf, unsigned int len, void* priv) {
  const io_u* u = static_cast<const io_u*>(priv);
  // The request's own offset: the same for the write and for its read-back,
  // also after a partial transfer moved the unit's offset on.
  uint64_t off = u->verify_offset;
  for (unsigned int i = 0; i < len && i < 8; i++) buf[i] = static_cast<char>(off >> (8 * i));
  return 0;
}

const pattern_fmt_desc fmt_desc[] = {
    {"%o", 8, paste_blockoff},
    {nullptr, 0, nullptr},
};

void kiv_verify_init(thread_data* td) {
  if (td->o.verify == VERIFY_CRC32C || td->o.verify == VERIFY_CRC32C_INTEL) crc32c_intel_probe();
}

unsigned int get_hdr_len(const thread_data* td, const io_u* u) {
  const thread_options* o = &td->o;
  if (o->verify_interval && o->verify_interval <= u->buflen && !o->bs_unaligned)
    return o->verify_interval;
  return static_cast<unsigned int>(u->buflen);
}

void fill_verify_pattern(thread_data* td, void* p, unsigned int len, io_u* u, uint64_t seed,
                         int use_seed) {
  const thread_options* o = &td->o;
  if (o->verify_pattern_bytes) {
    // Without formats the pattern is the same for every unit: a buffer
    // that already holds it is left alone.
    if (!o->verify_fmt_sz && u->buf_filled_len >= len) {
      dprint(FD_VERIFY, "using pattern: io_u %p, len %u\n", static_cast<void*>(u), len);
      return;
    }
    if (o->verify_fmt_sz)
      paste_format(o->verify_pattern, o->verify_pattern_bytes, o->verify_fmt, o->verify_fmt_sz,
                   static_cast<char*>(p), len, u);
    else
      cpy_pattern(o->verify_pattern, o->verify_pattern_bytes, static_cast<char*>(p), len);
    u->buf_filled_len = len;
    return;
  }
  if (!use_seed) seed = verify_seed(td);
  u->rand_seed = seed;
  if (o->compress_percentage) {
    size_t segment = o->compress_chunk ? o->compress_chunk : len;
    __fill_random_buf_percentage(seed, p, o->compress_percentage, segment, len, o->buffer_pattern,
                                 o->buffer_pattern_bytes);
  } else {
    __fill_random_buf(p, len, seed);
  }
}

int populate_hdr(thread_data* td, io_u* u, void* hdr_p, unsigned int n, unsigned int header_len) {
  const thread_options* o = &td->o;
  uint8_t* blk = static_cast<uint8_t*>(hdr_p);
  const unsigned int t = o->verify;
  const unsigned int hs = hdr_size(t);

  // Checked before anything is written, so a short block is never
  // written past.
  if (header_len <= hs) {
    record_job_error(td, EINVAL, "Blocksize too small");
    return EINVAL;
  }

  if (t != VERIFY_PATTERN_NO_HDR) {
    verify_header hdr{};
    hdr.magic = VERIFY_MAGIC;
    hdr.verify_type = static_cast<uint16_t>(t);
    hdr.len = header_len;
    hdr.rand_seed = u->rand_seed;
    hdr.offset = u->verify_offset + static_cast<unsigned long long>(n) * header_len;
    hdr.time_sec = static_cast<uint32_t>(u->start_time.tv_sec);
    hdr.time_nsec = static_cast<uint32_t>(u->start_time.tv_nsec);
    hdr.thread = static_cast<uint16_t>(td->thread_number);
    hdr.numberio = u->numberio;
    hdr.crc32 = kiv_crc32c(&hdr, kHeaderCrcLen);
    memcpy(blk, &hdr, sizeof(hdr));
  }

  switch (t) {
    case VERIFY_HDR_ONLY:
    case VERIFY_PATTERN:
    case VERIFY_PATTERN_NO_HDR:
      break;
    default: {
      if (!is_checksum_type(t)) {
        log_err("kiv: bad verify type: %d\n", t);
        assert(0);
        return EINVAL;
      }
      uint8_t area[kMaxArea];
      const char* name = "";
      unsigned int alen = compute_area(t, blk + hs, header_len - hs, area, &name);
      dprint(FD_VERIFY, "fill %s io_u %p, len %u\n", name, static_cast<void*>(u), header_len);
      memcpy(blk + sizeof(verify_header), area, alen);
    }
  }

  if (o->verify_offset && hs) {
    if (o->verify_offset + hs > header_len) {
      record_job_error(td, EINVAL, "verify_offset");
      return EINVAL;
    }
    swap_hdr(blk, o->verify_offset, hs);
  }
  return 0;
}

int populate_verify_io_u(thread_data* td, io_u* u) {
  if (td->o.verify == VERIFY_NULL) return 0;
  const unsigned int len = static_cast<unsigned int>(u->buflen);
  fill_verify_pattern(td, u->buf, len, u, 0, 0);
  const unsigned int header_len = get_hdr_len(td, u);
  uint8_t* p = static_cast<uint8_t*>(u->buf);
  for (unsigned int n = 0; (n + 1) * static_cast<unsigned long long>(header_len) <= u->buflen;
       n++) {
    int ret = populate_hdr(td, u, p + static_cast<size_t>(n) * header_len, n, header_len);
    if (ret) return ret;
  }
  // A header moved by verify_offset now sits inside the pattern: the buffer
  // no longer holds the bare pattern for the next write to reuse.
  if (td->o.verify_offset && hdr_size(td->o.verify)) u->buf_filled_len = 0;
  return 0;
}

namespace {

// Checks a completed read. from_verifier: on a verifier thread, which leaves
// the job's termination to the worker.
int check_unit(thread_data* td, io_u* u, bool from_verifier) {
  const thread_options* o = &td->o;
  if (o->verify == VERIFY_NULL || u->ddir != DDIR_READ || td_ioengine_flagged(td, KIV_FAKEIO))
    return 0;

  // A read that ended early (at the end of the file) left the rest of the
  // buffer as an earlier unit filled it: that must not pass as read data.
  if (u->resid) {
    const unsigned long long got =
        static_cast<unsigned long long>(static_cast<const char*>(u->xfer_buf) -
                                        static_cast<const char*>(u->buf)) +
        u->xfer_buflen - u->resid;
    log_err("verify: short read at file %s offset %llu, length %llu: %llu bytes read\n",
            file_name_of(u), u->verify_offset, u->buflen, got);
    td->verify_failures.fetch_add(1);
    if (o->verify_fatal && !from_verifier) kiv_mark_td_terminate(td);
    return EIO;
  }

  if (u->flags & IO_U_F_TRIMMED) {
    // Only the trims of trim_percentage leave their blocks alone afterwards;
    // a trimwrite job's replayed trims were written over.
    if (!o->trim_zero || !o->trim_percentage) return 0;
    const uint8_t* b = static_cast<const uint8_t*>(u->buf);
    for (unsigned long long i = 0; i < u->buflen; i++) {
      if (!b[i]) continue;
      log_err("trim: verify failed at file %s offset %llu, length %llu, block offset %lu\n",
              file_name_of(u), u->verify_offset, u->buflen, static_cast<unsigned long>(i));
      td->verify_failures.fetch_add(1);
      return EILSEQ;
    }
    return 0;
  }

  const unsigned int header_len = get_hdr_len(td, u);
  uint8_t* p = static_cast<uint8_t*>(u->buf);
  int ret = 0;
  for (unsigned int n = 0;
       header_len && (n + 1) * static_cast<unsigned long long>(header_len) <= u->buflen; n++) {
    int r = verify_block(td, u, p + static_cast<size_t>(n) * header_len, n, header_len);
    if (!r) continue;
    if (!ret) ret = r;
    // A bad type ends the unit's check; with verify_fatal so does the
    // first failure. Otherwise every bad block is reported.
    if (o->verify_fatal || r != EILSEQ) break;
  }
  if (ret) {
    td->verify_failures.fetch_add(1);
    if (o->verify_fatal && !from_verifier) kiv_mark_td_terminate(td);
  }
  return ret;
}

}  // namespace

int verify_io_u(thread_data* td, io_u** up) { return check_unit(td, *up, false); }

int verify_io_u_async(thread_data* td, io_u** up) {
  io_u* u = *up;
  *up = nullptr;
  // What the verifiers found so far ends the job as a failed check would:
  // the unit is still handed over, the worker stops issuing.
  const int err = td->verify_async_err;
  if (err) {
    record_job_error(td, err, "async_verify");
    if (td->o.verify_fatal) kiv_mark_td_terminate(td);
  }
  pthread_mutex_lock(&td->io_u_lock);
  // The verifier never drops a file reference; the I/O layer does it now.
  if (u->file) put_file_log(td, u->file);
  if (u->flags & IO_U_F_IN_CUR_DEPTH) {
    td->cur_depth--;
    io_u_clear_flags(td, u, IO_U_F_IN_CUR_DEPTH);
  }
  vlist_add_tail(&u->verify_list, &td->verify_list);
  pthread_cond_signal(&td->verify_cond);
  pthread_mutex_unlock(&td->io_u_lock);
  return err;
}

namespace {

// Gives u, set up with an offset and length from the history, its file
// (opened when it is not) and its direction: 0, or 1 when the file cannot
// be opened.
int history_unit(thread_data* td, io_u* u, kiv_file* f, int ddir, const char* what) {
  if (!(f->flags & KIV_FILE_open) && td_io_open_file(td, f)) {
    dprint(FD_VERIFY, "failed file %s open\n", f->file_name);
    return 1;
  }
  get_file(f);
  u->file = f;
  u->ddir = ddir;
  u->xfer_buf = u->buf;
  u->xfer_buflen = u->buflen;
  dprint_io_u(u, what);
  return 0;
}

}  // namespace

int get_next_trim(thread_data* td, io_u* u) {
  if (u->file) return 0;
  io_piece* ipo = pop_trim_piece(td);
  if (!ipo) return 1;
  u->offset = ipo->offset;
  u->buflen = ipo->len;
  return history_unit(td, u, ipo->file, DDIR_TRIM, "get_next_trim");
}

int get_next_verify(thread_data* td, io_u* u) {
  if (u->file) return 0;
  // The blocks chosen to be trimmed are trimmed before anything is read
  // back, unless a trim backlog already trims them as the writes go.
  if (td->verify_pass && td->trim_entries && !get_next_trim(td, u)) return 0;
  // The dry run of a verify_only job completes its units without doing
  // them: a backlog read taken there would use up a block of the history
  // unread. Its verify phase reads them all.
  if (td->o.verify_only && td_write(td) && !td->verify_pass) return 1;
  io_piece* ipo = pop_io_piece(td);
  if (!ipo) {
    dprint(FD_VERIFY, "get_next_verify: empty\n");
    return 1;
  }
  kiv_file* f = ipo->file;
  u->offset = u->verify_offset = ipo->offset;
  u->buflen = ipo->len;
  u->numberio = ipo->numberio;
  u->rand_seed = ipo->rand_seed;
  io_u_set_flags(td, u, IO_U_F_VER_LIST);
  if (ipo->flags & IP_F_TRIMMED) io_u_set_flags(td, u, IO_U_F_TRIMMED);
  free_io_piece(ipo);
  // The buffer is about to hold what is read, not a generated pattern.
  u->buf_filled_len = 0;
  return history_unit(td, u, f, DDIR_READ, "get_next_verify");
}

int verify_async_init(thread_data* td) {
  vlist_init(&td->verify_list);
  td->verify_thread_exit = false;
  td->nr_verify_threads = 0;
  const unsigned int want = td->o.verify_async;
  if (!want) return 0;
  td->verify_threads = static_cast<pthread_t*>(calloc(want, sizeof(pthread_t)));
  if (!td->verify_threads) return 1;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kVerifyStack);
  unsigned int started = 0;
  for (; started < want; started++) {
    verifier_arg* arg = new verifier_arg{td};
    pthread_mutex_lock(&td->io_u_lock);
    td->nr_verify_threads++;
    pthread_mutex_unlock(&td->io_u_lock);
    int ret = pthread_create(&td->verify_threads[started], &attr, verify_async_thread, arg);
    if (ret) {
      delete arg;
      pthread_mutex_lock(&td->io_u_lock);
      td->nr_verify_threads--;
      pthread_mutex_unlock(&td->io_u_lock);
      log_err("kiv: async verify creation failed: %s\n", strerror(ret));
      break;
    }
    ret = pthread_detach(td->verify_threads[started]);
    if (ret) {
      // The thread runs; it ends like the others.
      log_err("kiv: async verify thread detach failed: %s\n", strerror(ret));
      started++;
      break;
    }
  }
  pthread_attr_destroy(&attr);
  if (started < want) {
    log_err("kiv: only %d verify threads started, exiting\n", started);
    verify_async_exit(td);
    return 1;
  }
  return 0;
}

void verify_async_exit(thread_data* td) {
  if (!td->verify_threads) return;
  pthread_mutex_lock(&td->io_u_lock);
  td->verify_thread_exit = true;
  pthread_cond_broadcast(&td->verify_cond);
  while (td->nr_verify_threads) pthread_cond_wait(&td->free_cond, &td->io_u_lock);
  pthread_mutex_unlock(&td->io_u_lock);
  free(td->verify_threads);
  td->verify_threads = nullptr;

  // The verifiers are gone: what they found becomes the job's.
  for (uint64_t n = td->verify_async_ignored; n; n--) update_error_count(td, EILSEQ);
  td->verify_async_ignored = 0;
  if (int err = td->verify_async_err) {
    record_job_error(td, err, "async_verify");
    if (td->o.verify_fatal) kiv_mark_td_terminate(td);
  }
}
