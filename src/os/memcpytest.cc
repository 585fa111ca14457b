/*
 * Measures how fast several copy functions move a 32 MiB buffer in chunks of different sizes and
 * prints the rates. The type argument becomes a bit mask of methods, and each selected method
 * first makes an untimed pass and then one timed run per chunk size. Both buffers are allocated
 * once and shared by all runs.
 */
#include "os/memcpytest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/rand.h"
#include "os/gettime.h"

namespace {

constexpr size_t BUF_SIZE = 32 * 1024 * 1024;
// 64 passes over 32 MiB copy 2048 MiB per run; the rate formula in kiv_memcpy_test has that total
// built in, so change them together.
constexpr int NR_ITERS = 64;

enum { T_MEMCPY = 1, T_MEMMOVE = 2, T_SIMPLE = 4, T_HYBRID = 8 };

// The plain loop must stay a loop: GCC would otherwise turn it into a call
// of the library copy it is compared with.
#if defined(__GNUC__) && !defined(__clang__)
#define KIV_NO_COPY_IDIOM __attribute__((optimize("no-tree-loop-distribute-patterns")))
#else
#define KIV_NO_COPY_IDIOM
#endif

KIV_NO_COPY_IDIOM void simple_copy(void* dst, const void* src, size_t len) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < len; i++) d[i] = s[i];
}

void t_memcpy(void* dst, const void* src, size_t len) { memcpy(dst, src, len); }
void t_memmove(void* dst, const void* src, size_t len) { memmove(dst, src, len); }
// Of the tested sizes, 8 and 16 bytes go to memcpy and those from 96 bytes up to the byte loop.
void t_hybrid(void* dst, const void* src, size_t len) {
  if (len < 64)
    memcpy(dst, src, len);
  else
    simple_copy(dst, src, len);
}

struct memcpy_type {
  const char* name;
  unsigned int mask;
  void (*fn)(void* dst, const void* src, size_t len);
};

const memcpy_type t[] = {
    {"memcpy", T_MEMCPY, t_memcpy},
    {"memmove", T_MEMMOVE, t_memmove},
    {"simple", T_SIMPLE, simple_copy},
    {"hybrid", T_HYBRID, t_hybrid},
};

struct memcpy_test {
  const char* name;
  size_t size;
};

const memcpy_test tests[] = {
    {"8 bytes", 8},           {"16 bytes", 16},         {"96 bytes", 96},
    {"128 bytes", 128},       {"256 bytes", 256},       {"512 bytes", 512},
    {"2048 bytes", 2048},     {"8192 bytes", 8192},     {"131072 bytes", 131072},
    {"262144 bytes", 262144}, {"524288 bytes", 524288},
};

void list_types(FILE* f) {
  for (const memcpy_type& m : t) fprintf(f, "%s\n", m.name);
}

// Null selects every bit, and 0 means a listing request or no known name. "memcpy,simple" gives 1
// | 4 = 5; an unknown name beside a known one is ignored.
unsigned int select_types(const char* type) {
  if (!type) return ~0U;
  if (!strcmp(type, "help") || !strcmp(type, "list")) return 0;
  unsigned int mask = 0;
  std::string arg(type);
  size_t start = 0;
  for (;;) {
    size_t comma = arg.find(',', start);
    std::string piece = arg.substr(start, comma == std::string::npos ? comma : comma - start);
    for (const memcpy_type& m : t)
      if (piece == m.name) mask |= m.mask;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return mask;
}

// One run: the whole buffer NR_ITERS times, in chunks of size.
void run_one(const memcpy_type& m, const memcpy_test& test, char* dst, const char* src) {
  for (int i = 0; i < NR_ITERS; i++) {
    for (size_t off = 0; off < BUF_SIZE; off += test.size) {
      // The last chunk is cut at the buffer's end: with 96-byte chunks, 32 bytes remain.
      size_t len = test.size < BUF_SIZE - off ? test.size : BUF_SIZE - off;
      m.fn(dst + off, src + off, len);
    }
  }
}

}  // namespace

int kiv_memcpy_test(const char* type) {
  unsigned int mask = select_types(type);
  if (type && (!strcmp(type, "help") || !strcmp(type, "list"))) {
    list_types(stdout);
    return 1;
  }
  if (!mask) {
    // A null type has selected every bit, so type is a real string here.
    fprintf(stderr, "kiv: unknown hash `%s`. Available:\n", type);
    list_types(stdout);
    return 1;
  }

  char* src = static_cast<char*>(malloc(BUF_SIZE));
  char* dst = static_cast<char*>(malloc(BUF_SIZE));
  if (!src || !dst) {
    fprintf(stderr, "setting up mem regions failed\n");
    free(src);
    free(dst);
    return 1;
  }
  frand_state state;
  init_rand_seed(&state, 35209, false);
  fill_random_buf(&state, src, BUF_SIZE);

  for (const memcpy_type& m : t) {
    if (!(m.mask & mask)) continue;
    usec_spin(100000);
    // Writes all of dst before the clock starts, so first-touch page faults do not count against
    // the first timed size.
    run_one(m, tests[0], dst, src);
    printf("%s\n", m.name);
    for (const memcpy_test& test : tests) {
      timespec ts;
      kiv_gettime(&ts);
      run_one(m, test, dst, src);
      uint64_t usec = utime_since_now(&ts);
      // 2048 MiB times 1000000 usec per second, over the elapsed time: 500000 usec prints 4096.00.
      // Zero usec is printed as inf instead of being divided by.
      if (usec)
        printf("\t%s:\t%8.2f MiB/sec\n", test.name, 2048000000.0 / static_cast<double>(usec));
      else
        printf("\t%s:inf MiB/sec\n", test.name);
      fflush(stdout);
    }
  }
  free(src);
  free(dst);
  return 0;
}
