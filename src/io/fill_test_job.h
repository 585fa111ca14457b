// Test helper for the unit generator: a job on a diskless engine whose files
// open without a descriptor, made from option texts like a command-line job
// and set up as the worker sets it up (files, seeds, random maps,
// distributions), then filled unit by unit the way the worker drives a
// synchronous engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/file.h"
#include "io/io_u.h"
#include "io/io_u_fill.h"
#include "io/ioengine_ops.h"
#include "job/thread_data.h"
#include "jobfile/options.h"
#include "options/option_set.h"

namespace fill_test {

inline int open_ok(thread_data*, kiv_file*) { return 0; }

// What one filled unit asked for.
struct unit {
  int ddir;
  uint64_t offset;
  uint64_t len;
  int fileno;
  unsigned int flags;
};

class job {
 public:
  // tune, when given, completes the engine before the job is set up (zone
  // operations, for instance).
  explicit job(const std::vector<std::string>& opts, int thread_number = 1,
               void (*tune)(ioengine_ops*) = nullptr) {
    ops_.name = "fill-test";
    ops_.version = KIV_IOOPS_VERSION;
    ops_.flags = KIV_DISKLESSIO;
    ops_.open_file = open_ok;
    if (tune) tune(&ops_);
    kiv_fill_default_options(td());
    td()->io_ops = &ops_;
    td()->flags = static_cast<unsigned long>(ops_.flags) << TD_ENG_FLAG_SHIFT;
    td()->thread_number = thread_number;
    std::vector<const char*> texts;
    for (const std::string& s : opts) texts.push_back(s.c_str());
    ok_ = !kiv_options_parse(td(), texts.data(), static_cast<int>(texts.size()));
    ok_ = ok_ && !add_job_files(td(), "job", 0) && !setup_random_seeds(td()) &&
          !fixup_io_options(td());
    td()->loops = td()->o.loops ? td()->o.loops : 1;
    ok_ = ok_ && !setup_files(td()) && init_random_map(td());
  }
  ~job() {
    close_and_free_files(td());
    kiv_options_free(td());
  }
  job(const job&) = delete;
  job& operator=(const job&) = delete;

  bool ok() const { return ok_; }
  thread_data* td() { return td_.get(); }
  kiv_file* file(unsigned int i = 0) { return td()->files[i]; }

  // Fills up to max units; *last is the result of the call that stopped.
  // With syncs_pending a sync never completes before the next unit is
  // chosen, as with a queued engine.
  std::vector<unit> run(size_t max, int* last = nullptr, bool syncs_pending = false) {
    std::vector<unit> v;
    int r = 0;
    for (size_t i = 0; i < max; i++) {
      io_u u{};
      u.acct_ddir = -1;
      r = fill_io_u(td(), &u);
      if (r) break;
      kiv_file* f = u.file;
      v.push_back({u.ddir, u.offset, u.buflen, f->fileno, u.flags});
      if (ddir_data(u.ddir)) {
        f->last_start[u.ddir] = u.offset;
        f->last_pos[u.ddir] = u.offset + u.buflen;
        td()->io_issues[u.ddir].add(1);
        td()->last_was_sync = false;
      } else if (!syncs_pending) {
        td()->last_was_sync = true;
      }
      put_file(td(), f);
    }
    if (last) *last = r;
    return v;
  }

 private:
  std::unique_ptr<thread_data> td_ = std::make_unique<thread_data>();
  ioengine_ops ops_{};
  bool ok_ = false;
};

}  // namespace fill_test
