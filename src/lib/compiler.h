// Small compiler helpers shared by every subsystem.
#pragma once

#define kiv_likely(x) __builtin_expect(!!(x), 1)
#define kiv_unlikely(x) __builtin_expect(!!(x), 0)
#ifdef __MINGW32__
// The C library's formatted output there is mingw's own (C99 conversions).
#define KIV_PRINTF(fmt_idx, arg_idx) __attribute__((format(gnu_printf, fmt_idx, arg_idx)))
// std::mutex has no constant constructor on winpthreads.
#define KIV_CONSTINIT
#else
#define KIV_PRINTF(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))
#define KIV_CONSTINIT constinit
#endif

// A value that other threads read without locks: relaxed atomic loads and stores,
// but copyable, so that records holding it can still be copied field by field when
// a job is cloned (the copy happens before any other thread sees the new record).
#include <atomic>

template <typename T, std::memory_order Load = std::memory_order_relaxed,
          std::memory_order Store = std::memory_order_relaxed>
class shared_word {
 public:
  shared_word() : v_(T{}) {}
  shared_word(T v) : v_(v) {}  // NOLINT: implicit on purpose, reads like a plain field
  shared_word(const shared_word& o) : v_(o.load()) {}
  shared_word& operator=(const shared_word& o) {
    store(o.load());
    return *this;
  }
  shared_word& operator=(T v) {
    store(v);
    return *this;
  }
  operator T() const { return load(); }  // NOLINT
  T load() const { return v_.load(Load); }
  void store(T v) { v_.store(v, Store); }
  T fetch_add(T d, std::memory_order order = std::memory_order_relaxed) {
    return v_.fetch_add(d, order);
  }
  // Increment by the only writer: a plain load and store, no locked instruction.
  void add(T d) { store(static_cast<T>(load() + d)); }
  // Changes by the only writer, like add().
  shared_word& operator+=(T d) {
    add(d);
    return *this;
  }
  shared_word& operator++() {
    add(1);
    return *this;
  }
  shared_word& operator--() {
    store(static_cast<T>(load() - 1));
    return *this;
  }
  void operator++(int) { add(1); }
  void operator--(int) { store(static_cast<T>(load() - 1)); }
  // Bit changes that other threads may make too: atomic, for words that
  // change seldom (a file's flags), not on the per-I/O path.
  shared_word& operator|=(T bits) {
    v_.fetch_or(bits, std::memory_order_relaxed);
    return *this;
  }
  shared_word& operator&=(T bits) {
    v_.fetch_and(bits, std::memory_order_relaxed);
    return *this;
  }
  T exchange(T v) { return v_.exchange(v, std::memory_order_acq_rel); }
  bool compare_exchange(T& expected, T desired) {
    return v_.compare_exchange_strong(expected, desired, std::memory_order_relaxed);
  }

 private:
  std::atomic<T> v_;
};

// A state word that publishes what its writer did before changing it: a
// reader that sees the new state also sees the writes made before it (the
// worker's epoch and counters once it is EXITED, for example). Plain moves on
// x86-64.
template <typename T>
using published_word = shared_word<T, std::memory_order_acquire, std::memory_order_release>;
