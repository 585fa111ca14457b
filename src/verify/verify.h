// Data verification: the 40-byte header and the checksum written into every
// verify block of a write, the checks on read-back, failure reports and dump
// files, the reads of the verify phase (from the write history), the
// asynchronous verifier threads, and the verify state files.
//
// A unit's buffer is cut into verify blocks of header_len bytes
// ("verify_interval", or the whole unit); each block holds the header, the
// checksum area of the verify type and data up to the block's end.
//
// Thread safety: populate_verify_io_u, get_next_verify and the state of a job
// belong to its worker. verify_io_u runs in the worker or in a verifier
// thread and touches only the unit it checks and the job's error. The
// verifier list is guarded by the job's io_u_lock. Saving state may run on
// another thread (a trigger) and takes a process-wide lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/pattern.h"

struct thread_data;
struct io_u;

#define VERIFY_MAGIC 0xacca

// The block header, fields in host byte order (little-endian on every
// supported platform). Copied to and from the buffer with memcpy: a block
// need not be aligned.
struct verify_header {
  uint16_t magic;
  uint16_t verify_type;
  uint32_t len;  // header_len: header, checksum area and data of the block
  uint64_t rand_seed;
  uint64_t offset;  // file offset of the block
  uint32_t time_sec;
  uint32_t time_nsec;
  uint16_t thread;
  uint16_t numberio;
  uint32_t crc32;  // CRC-32C over bytes 0..35
};
static_assert(sizeof(verify_header) == 40);
static_assert(offsetof(verify_header, len) == 4);
static_assert(offsetof(verify_header, rand_seed) == 8);
static_assert(offsetof(verify_header, offset) == 16);
static_assert(offsetof(verify_header, time_sec) == 24);
static_assert(offsetof(verify_header, thread) == 32);
static_assert(offsetof(verify_header, numberio) == 34);
static_assert(offsetof(verify_header, crc32) == 36);

// Checksum areas, placed directly after the header.
struct vhdr_md5 {
  uint32_t md5_digest[4];
};
struct vhdr_crc64 {
  uint64_t crc64;
};
struct vhdr_crc32 {
  uint32_t crc32;
};
struct vhdr_crc16 {
  uint16_t crc16;
};
struct vhdr_crc7 {
  uint8_t crc7;
};
struct vhdr_sha256 {
  uint8_t sha256[64];
};
struct vhdr_sha512 {
  uint8_t sha512[128];
};
struct vhdr_sha3_224 {
  uint8_t sha[28];
};
struct vhdr_sha3_256 {
  uint8_t sha[32];
};
struct vhdr_sha3_384 {
  uint8_t sha[48];
};
struct vhdr_sha3_512 {
  uint8_t sha[64];
};
struct vhdr_xxhash {
  uint32_t hash;
};
struct vhdr_sha1 {
  uint32_t sha1[5];
};

// Header plus checksum area of a verify type (0 for "pattern", which has no
// header); 0 for a value above VERIFY_NULL as well (see verify_type_known).
unsigned int hdr_size(unsigned int verify_type);
static inline bool verify_type_known(unsigned int verify_type) { return verify_type <= 19; }

// One check in progress: which block of which unit, and for a checksum
// mismatch the two values (crc_len bytes each).
struct vcont {
  struct io_u* io_u;
  unsigned int hdr_num;
  thread_data* td;
  const char* name;
  const void* good_crc;
  const void* bad_crc;
  unsigned int crc_len;
};

// The "%o" format of verify patterns: the unit's offset (verify_offset,
// which a partial transfer leaves alone), 8 little-endian
// bytes (fewer when the space is shorter). priv is the io_u.
extern const pattern_fmt_desc fmt_desc[];
int paste_blockoff(char* buf, unsigned int len, void* priv);

// Once per worker: probes the CRC-32C instruction for the types that use it.
void kiv_verify_init(thread_data* td);

// The length of the unit's verify blocks.
unsigned int get_hdr_len(const thread_data* td, const io_u* u);

// Prepares a write unit (its numberio already set): pattern or seeded
// random data over the buffer, then a header per block. 0, or EINVAL with
// the job error "Blocksize too small" when a block cannot hold its header.
int populate_verify_io_u(thread_data* td, io_u* u);
void fill_verify_pattern(thread_data* td, void* p, unsigned int len, io_u* u, uint64_t seed,
                         int use_seed);
int populate_hdr(thread_data* td, io_u* u, void* hdr_p, unsigned int n, unsigned int header_len);

// Checks a completed read: 0, EILSEQ (a mismatch, reported) or EINVAL (a bad
// type). The end_io of verify reads; it does not consume the unit.
int verify_io_u(thread_data* td, io_u** u);
// Hands the unit to the verifier threads (the end_io with "verify_async");
// clears *u. 0, or the first error the verifiers found so far (then also
// the job's error, "async_verify"), so that the worker stops as it would
// after a failed check of its own.
int verify_io_u_async(thread_data* td, io_u** u);

// Sets up u (taken raw from the pool) as the read of the oldest settled
// write of the history, expecting the seed and sequence number that write
// had: 0, or 1 when there is nothing to read (empty, the oldest still in
// flight, its file cannot be opened, or the dry run of a verify_only job,
// which does no reads). A unit that has a file (requeued) is left alone (0).
int get_next_verify(thread_data* td, io_u* u);
// Sets up u (taken raw from the pool) as the trim of the oldest history
// entry chosen to be trimmed ("trim_percentage"): 0, or 1 when none waits
// or its file cannot be opened. A unit that has a file is left alone (0).
// In the verification pass get_next_verify hands out these trims first.
int get_next_trim(thread_data* td, io_u* u);

// Verifier threads: start "verify_async" of them (0, or 1 after logging),
// and stop them once they have checked every unit handed to them; then
// what they found becomes the job's error state.
int verify_async_init(thread_data* td);
void verify_async_exit(thread_data* td);

// --- verify state files (verify_state.cc) ---

#define VSTATE_HDR_VERSION 3

// File header: version, byte size of the record that follows and the
// CRC-32C of the record (in a 64-bit field). 24 bytes, little-endian.
struct verify_state_hdr {
  uint64_t version;
  uint64_t size;
  uint64_t crc;
};
#define VSTATE_HDR_SIZE 24

struct file_comp {
  uint64_t fileno;
  uint64_t offset;
};

// A job's saved state, parsed. On disk and on the wire it is a record of
// 152 bytes plus depth x nofiles 16-byte completion entries, written field by
// field (thread_io_list_size, encode/decode in verify_state.cc).
struct thread_io_list {
  uint64_t no_comps;
  uint32_t depth;
  uint32_t nofiles;
  uint64_t numberio;
  uint64_t index;
  uint64_t rand_use64;
  uint64_t rand_state[6];  // 32-bit generator: s1 | s2 << 32, s3 in the first two words
  char name[64];
  std::vector<file_comp> comps;  // no_comps used entries
};
#define THREAD_IO_LIST_FIXED 152
// Largest record a loader accepts: 2^20 completion entries.
#define VSTATE_MAX_COMPS (1ULL << 20)

static inline uint64_t thread_io_list_size(uint64_t depth, uint64_t nofiles) {
  return THREAD_IO_LIST_FIXED + depth * nofiles * sizeof(file_comp);
}

// "%s-%s-%d-verify.state" from the prefix, the job name ("/" made ".") and
// the job index, cut at 259 characters.
std::string verify_state_file_name(const char* prefix, const char* name, int index);
// "local", or the aux path, "/" and "local".
std::string verify_state_local_prefix(void);

// The state of every job (mask -1) or of job number mask (from 1): a malloc'd
// buffer of a 64-bit job count followed by the jobs' records, with its size
// in *size; null when no job matches. Selected jobs stop taking units and
// are marked saved. A writing job in a verify_only run has no state of its
// own (its writes are not done) and is never selected.
uint8_t* get_all_io_list(int mask, size_t* size);
// Writes each record of the list to its state file; 0, or 1 if any failed
// (logged).
int __verify_save_state(const uint8_t* list, size_t size, const char* prefix);
void verify_save_state(int mask);
// The worker is about to free its files: a later save must not look at them.
void verify_state_close(thread_data* td);

// 0 when the header has the supported version, a size that fits the record
// bounds, and its CRC matches the record (record_len bytes, which must equal
// hdr->size); else 1 after logging.
int verify_state_hdr(const struct verify_state_hdr* hdr, const void* record, size_t record_len);
// Parses a record (from a file or a peer) into td->vstate. Refuses, with a
// message, a record whose size does not add up to its counts. 0 or 1.
int verify_assign_state(thread_data* td, const void* record, size_t record_len);
// Only with "verify_state_load": loads the job's state file. 0 (loaded or
// not asked for) or 1 with a message.
int verify_load_state(thread_data* td, const char* prefix);
void verify_free_state(thread_data* td);
// True when a verify read of a "verify_state_load" run must not be done: the
// block lies in the window of writes that may not have completed and is not
// one of the saved completions.
bool verify_state_should_stop(thread_data* td, io_u* u);

// Record encoding, for the server and the tests.
std::vector<uint8_t> encode_thread_io_list(const thread_io_list& s);
// 0, or 1 when the bytes do not form a consistent record (logged).
int decode_thread_io_list(const void* record, size_t len, thread_io_list* out);
