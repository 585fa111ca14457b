/*
 * Measures how fast each checksum runs by hashing one random buffer of 128 KiB over and over, 2048
 * passes or 256 MiB for a test. A table ties each test name to a mask bit and to a function with a
 * common signature; the bits picked from the argument decide which rows run, in table order. Each
 * function adds its results to the output field of its own row, which is the only state kept
 * between calls. The elapsed microseconds of a run then become one line of MiB/sec.
 */
#include "front/crctest.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "crc/crc16.h"
#include "crc/crc32.h"
#include "crc/crc32c.h"
#include "crc/crc64.h"
#include "crc/crc7.h"
#include "crc/fnv.h"
#include "crc/jhash.h"
#include "crc/md5.h"
#include "crc/murmur3.h"
#include "crc/sha1.h"
#include "crc/sha256.h"
#include "crc/sha3.h"
#include "crc/sha512.h"
#include "crc/xxhash.h"
#include "lib/rand.h"
#include "os/gettime.h"

namespace {

// 2048 passes of 131072 bytes make 268435456 bytes, which is 256 MiB. The constant in
// kiv_crctest_report rests on this product, so changing either factor alone makes the printed
// rates wrong.
constexpr int NR_CHUNKS = 2048;
constexpr size_t CHUNK_SIZE = 131072;
constexpr uint32_t TEST_SEED = 0x8989;

// One bit for each test, so that a selection fits in an unsigned int. A new test needs an unused
// bit here, a function and a row in the table; two rows sharing a bit would be selected together.
enum {
  T_MD5 = 1U << 0,
  T_CRC64 = 1U << 1,
  T_CRC32 = 1U << 2,
  T_CRC32C = 1U << 3,
  T_CRC16 = 1U << 4,
  T_CRC7 = 1U << 5,
  T_SHA1 = 1U << 6,
  T_SHA256 = 1U << 7,
  T_SHA512 = 1U << 8,
  T_XXHASH = 1U << 9,
  T_MURMUR3 = 1U << 10,
  T_JHASH = 1U << 11,
  T_FNV = 1U << 12,
  T_SHA3_224 = 1U << 13,
  T_SHA3_256 = 1U << 14,
  T_SHA3_384 = 1U << 15,
  T_SHA3_512 = 1U << 16,
};

// Declared ahead because the function type takes a pointer to the row that holds it.
struct test_type;
using test_fn = void (*)(test_type* t, const uint8_t* buf, size_t size);

struct test_type {
  const char* name;
  unsigned int mask;
  test_fn fn;
  uint64_t output;  // results summed, so that no pass can be optimised away
};

// The context holds only a pointer to the digest words, so the array has to outlive the last call
// that uses the context.
void t_md5(test_type* t, const uint8_t* buf, size_t size) {
  uint32_t digest[4];
  kiv_md5_ctx ctx{};
  ctx.hash = digest;
  kiv_md5_init(&ctx);
  for (int i = 0; i < NR_CHUNKS; i++) {
    kiv_md5_update(&ctx, buf, size);
    kiv_md5_final(&ctx);
    t->output += digest[0];
  }
}

void t_crc64(test_type* t, const uint8_t* buf, size_t size) {
  for (int i = 0; i < NR_CHUNKS; i++) t->output += kiv_crc64(buf, size);
}

void t_crc32(test_type* t, const uint8_t* buf, size_t size) {
  for (int i = 0; i < NR_CHUNKS; i++) t->output += kiv_crc32(buf, size);
}

void t_crc32c(test_type* t, const uint8_t* buf, size_t size) {
  for (int i = 0; i < NR_CHUNKS; i++) t->output += kiv_crc32c(buf, size);
}

void t_crc16(test_type* t, const uint8_t* buf, size_t size) {
  for (int i = 0; i < NR_CHUNKS; i++) t->output += kiv_crc16(buf, size);
}

void t_crc7(test_type* t, const uint8_t* buf, size_t size) {
  for (int i = 0; i < NR_CHUNKS; i++) t->output += kiv_crc7(buf, size);
}

void t_sha1(test_type* t, const uint8_t* buf, size_t size) {
  uint32_t sha[5];
  kiv_sha1_ctx ctx{};
  ctx.H = sha;
  kiv_sha1_init(&ctx);
  for (int i = 0; i < NR_CHUNKS; i++) {
    kiv_sha1_update(&ctx, buf, size);
    kiv_sha1_final(&ctx);
    t->output += sha[0];
  }
}

void t_sha256(test_type* t, const uint8_t* buf, size_t size) {
  uint8_t sha[KIV_SHA256_AREA];
  kiv_sha256_ctx ctx{};
  ctx.buf = sha;
  kiv_sha256_init(&ctx);
  for (int i = 0; i < NR_CHUNKS; i++) {
    kiv_sha256_update(&ctx, buf, size);
    kiv_sha256_final(&ctx);
    t->output += sha[0];
  }
}

// Adds to the sum once, after the last pass, and takes a word of the running state instead of a
// finished digest, so the timing covers the updates alone.
void t_sha512(test_type* t, const uint8_t* buf, size_t size) {
  uint8_t sha[KIV_SHA512_AREA];
  kiv_sha512_ctx ctx{};
  ctx.buf = sha;
  kiv_sha512_init(&ctx);
  for (int i = 0; i < NR_CHUNKS; i++) kiv_sha512_update(&ctx, buf, size);
  t->output += ctx.state[0];
}

// One streaming state takes in all the passes and is digested once at the end. Without a state the
// function returns with the sum unchanged.
void t_xxhash(test_type* t, const uint8_t* buf, size_t size) {
  XXH_state32_t* state = XXH32_init(TEST_SEED);
  if (!state) return;
  for (int i = 0; i < NR_CHUNKS; i++) XXH32_update(state, buf, size);
  t->output += XXH32_digest(state);
}

void t_murmur3(test_type* t, const uint8_t* buf, size_t size) {
  for (int i = 0; i < NR_CHUNKS; i++) t->output += murmurhash3(buf, size, TEST_SEED);
}

void t_jhash(test_type* t, const uint8_t* buf, size_t size) {
  // The length is narrowed to 32 bits, which CHUNK_SIZE (131072) fits.
  for (int i = 0; i < NR_CHUNKS; i++)
    t->output += jhash(buf, static_cast<uint32_t>(size), TEST_SEED);
}

void t_fnv(test_type* t, const uint8_t* buf, size_t size) {
  for (int i = 0; i < NR_CHUNKS; i++) t->output += fnv(buf, size, TEST_SEED);
}

// Shared loop of the four SHA-3 sizes, which differ only in the init function passed in. The 64
// bytes hold the longest digest, that of SHA3-512; the shorter ones leave the tail unused.
void t_sha3(test_type* t, const uint8_t* buf, size_t size, void (*init)(kiv_sha3_ctx*)) {
  uint8_t sha[64];
  kiv_sha3_ctx ctx{};
  for (int i = 0; i < NR_CHUNKS; i++) {
    init(&ctx);
    // Set again after each init, so the pointer holds whatever init does to the context.
    ctx.sha = sha;
    kiv_sha3_update(&ctx, buf, size);
    kiv_sha3_final(&ctx);
    t->output += sha[0];
  }
}

void t_sha3_224(test_type* t, const uint8_t* buf, size_t size) {
  t_sha3(t, buf, size, kiv_sha3_224_init);
}
void t_sha3_256(test_type* t, const uint8_t* buf, size_t size) {
  t_sha3(t, buf, size, kiv_sha3_256_init);
}
void t_sha3_384(test_type* t, const uint8_t* buf, size_t size) {
  t_sha3(t, buf, size, kiv_sha3_384_init);
}
void t_sha3_512(test_type* t, const uint8_t* buf, size_t size) {
  t_sha3(t, buf, size, kiv_sha3_512_init);
}

// The order of the rows is the order of both the listing and the runs: "sha1,md5" still runs md5
// first.
test_type t[] = {
    {"md5", T_MD5, t_md5, 0},
    {"crc64", T_CRC64, t_crc64, 0},
    {"crc32", T_CRC32, t_crc32, 0},
    {"crc32c", T_CRC32C, t_crc32c, 0},
    {"crc16", T_CRC16, t_crc16, 0},
    {"crc7", T_CRC7, t_crc7, 0},
    {"sha1", T_SHA1, t_sha1, 0},
    {"sha256", T_SHA256, t_sha256, 0},
    {"sha512", T_SHA512, t_sha512, 0},
    {"xxhash", T_XXHASH, t_xxhash, 0},
    {"murmur3", T_MURMUR3, t_murmur3, 0},
    {"jhash", T_JHASH, t_jhash, 0},
    {"fnv", T_FNV, t_fnv, 0},
    {"sha3-224", T_SHA3_224, t_sha3_224, 0},
    {"sha3-256", T_SHA3_256, t_sha3_256, 0},
    {"sha3-384", T_SHA3_384, t_sha3_384, 0},
    {"sha3-512", T_SHA3_512, t_sha3_512, 0},
};

void list_types(void) {
  for (const test_type& row : t) log_info("%s\n", row.name);
}

// The masks of the test names in a comma-separated list; unknown pieces are
// ignored.
unsigned int get_test_mask(const char* type) {
  // For "md5,foo,crc7" the pieces give 1, nothing and 32, so the result is 33. Repeated names
  // change nothing, and 0 means that no piece was known.
  unsigned int mask = 0;
  std::string_view rest(type);
  while (true) {
    size_t comma = rest.find(',');
    // Without a comma the count is npos, and substr then yields all that is left. A trailing comma
    // leaves an empty last piece, which matches no row.
    std::string_view piece = rest.substr(0, comma);
    for (const test_type& row : t)
      if (piece == row.name) mask |= row.mask;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return mask;
}

}  // namespace

void kiv_crctest_report(const char* name, uint64_t usec) {
  // A run too short for the clock to measure would otherwise divide by zero.
  if (!usec) {
    log_info("%s:inf MiB/sec\n", name);
    return;
  }
  // Lines the figures up at column 16 with 8-column tabs: "crc32c:" has 7 characters and needs two
  // tabs, "murmur3:" has 8 and needs one.
  const char* tabs = strlen(name) < 7 ? "\t\t" : "\t";
  // 256 MiB times 1000000 microseconds per second, so usec = 500000 prints 512.00.
  log_info("%s:%s%8.2f MiB/sec\n", name, tabs, 256000000.0 / static_cast<double>(usec));
}

int kiv_crctest(const char* type) {
  crc32c_intel_probe();

  unsigned int test_mask;
  if (!type) {
    // All bits set selects every row.
    test_mask = ~0U;
  } else if (!strcmp(type, "help") || !strcmp(type, "list")) {
    list_types();
    return 1;
  } else {
    test_mask = get_test_mask(type);
    // Only a list without a single known name is an error; "md5,foo" runs md5 and says nothing of
    // the rest.
    if (!test_mask) {
      log_err("kiv: unknown hash `%s`. Available:\n", type);
      list_types();
      return 1;
    }
  }

  uint8_t* buf = static_cast<uint8_t*>(malloc(CHUNK_SIZE));
  if (!buf) {
    log_err("kiv: crctest: out of memory\n");
    return 1;
  }
  frand_state state{};
  init_rand_seed(&state, TEST_SEED, false);
  fill_random_buf(&state, buf, CHUNK_SIZE);

  bool first = true;
  for (test_type& row : t) {
    if (!(row.mask & test_mask)) continue;

    // Warm the caches and let the clock frequency settle before timing.
    if (first) {
      usec_spin(100000);
      row.fn(&row, buf, CHUNK_SIZE);
      first = false;
    }

    timespec start{};
    kiv_gettime(&start);
    row.fn(&row, buf, CHUNK_SIZE);
    uint64_t usec = utime_since_now(&start);

    kiv_crctest_report(row.name, usec);
  }

  free(buf);
  return 0;
}
