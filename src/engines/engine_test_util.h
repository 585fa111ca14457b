// Test fixture for the asynchronous engines on real files in a temporary
// directory: a job with a pool of page-aligned units built the way the
// worker builds it, files with known contents, and the unit steps the worker
// takes through the engine layer (take, prep and queue, reap).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u.h"
#include "io/io_u_test_util.h"
#include "job/thread_data.h"

namespace engine_test {

constexpr unsigned long long kBs = 4096;

// The contents of block b of the test files: its number, then its letter.
inline std::string block(unsigned long long b) {
  std::string s(kBs, static_cast<char>('a' + b % 26));
  std::string n = std::to_string(b) + ":";
  s.replace(0, n.size(), n);
  return s;
}

// Read completions check their data here (the unit's end_io).
inline int blocks_ok, blocks_bad;
inline int check_block(thread_data*, io_u** up) {
  const io_u* u = *up;
  if (std::string(static_cast<const char*>(u->buf), kBs) == block(u->offset / kBs))
    blocks_ok++;
  else
    blocks_bad++;
  return 0;
}

class engine_fixture : public ::testing::Test {
 protected:
  // name goes into the temporary directory's name.
  explicit engine_fixture(const char* name) : name_(name) {}

  void SetUp() override {
    std::string tmpl = "/tmp/kiv-" + name_ + "-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (kiv_file& f : files) {
      if (f.fd >= 0) close(f.fd);
      unlink(f.file_name);
      free(f.file_name);
    }
    files.clear();
    if (td) free_unit_job(td);
    td = nullptr;
    if (!dir.empty()) rmdir(dir.c_str());
    dir.clear();
  }

  // Gives td (engine chosen, options set) the depth settings the tests use
  // (each unit queued is one batch member, completions reaped one or more
  // at a time), runs the engine's init and, when that succeeds, builds a
  // pool of depth page-aligned units of kBs bytes. The result of the init.
  int start(unsigned int depth) {
    thread_options* o = &td->o;
    o->iodepth = depth;
    o->iodepth_batch = depth;
    o->iodepth_batch_complete_min = 1;
    o->iodepth_batch_complete_max = depth;
    td->runstate = TD_RUNNING;
    int r = td_io_init(td);
    if (r) return r;
    io_u_rinit(&td->io_u_requeues, depth);
    io_u_qinit(&td->io_u_freelist, depth);
    io_u_qinit(&td->io_u_all, depth);
    void* mem = nullptr;
    EXPECT_EQ(posix_memalign(&mem, kBs, depth * kBs), 0);
    td->orig_buffer = static_cast<char*>(mem);
    for (unsigned int i = 0; i < depth; i++) {
      io_u* u = static_cast<io_u*>(calloc(1, sizeof(io_u)));
      u->index = i;
      u->flags = IO_U_F_FREE;
      u->buf = td->orig_buffer + i * kBs;
      io_u_qpush(&td->io_u_all, u);
      io_u_qpush(&td->io_u_freelist, u);
    }
    return 0;
  }

  std::string path(size_t n) const { return dir + "/f" + std::to_string(n); }

  // A file path(files.size()) holding contents, and its record in files,
  // not yet open (fd -1): the caller opens it and marks it open.
  kiv_file* new_file(const std::string& contents) {
    std::string p = path(files.size());
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
    files.emplace_back();
    kiv_file& f = files.back();
    f.file_name = strdup(p.c_str());
    f.fd = -1;
    f.filetype = KIV_TYPE_FILE;
    f.real_file_size = contents.size();
    f.first_write = f.last_write = ~0ULL;
    f.references = 1000;
    return &f;
  }

  std::string contents(const kiv_file* f) {
    std::string s;
    int fd = open(f->file_name, O_RDONLY);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  }

  io_u* unit(int ddir, kiv_file* f, unsigned long long off, unsigned long long len = kBs) {
    io_u* u = take_unit(td, ddir, off, len, f);
    EXPECT_NE(u, nullptr);
    return u;
  }
  kiv_q_status issue(io_u* u) {
    EXPECT_EQ(td_io_prep(td, u), 0);
    return td_io_queue(td, u);
  }
  // Reaps exactly n units through the layer without completing them.
  std::vector<io_u*> reap(unsigned int n) {
    std::vector<io_u*> got;
    while (got.size() < n) {
      int r = td_io_getevents(td, 1, n - static_cast<unsigned int>(got.size()), nullptr);
      EXPECT_GT(r, 0);
      if (r <= 0) break;
      for (int i = 0; i < r; i++) got.push_back(td->io_ops->event(td, i));
    }
    return got;
  }

  // Writes f's 2 * depth blocks in two batches of depth units at shuffled
  // offsets, then reads them back in two batches in another order, each
  // batch completed before the next. Checks that each batch was in flight at
  // once and went to the kernel in one submit call, that every block reads
  // back and lands where it belongs; with none_left_queued also that the
  // batch's last unit submitted all of it. Call under ASSERT_NO_FATAL_FAILURE.
  void round_trip(kiv_file* f, unsigned int depth, bool none_left_queued) {
    const unsigned int nblocks = 2 * depth;
    std::vector<unsigned int> order(nblocks);
    for (unsigned int i = 0; i < nblocks; i++) order[i] = i;
    std::mt19937 rng(depth);

    for (int ddir : {DDIR_WRITE, DDIR_READ}) {
      std::shuffle(order.begin(), order.end(), rng);
      blocks_ok = blocks_bad = 0;
      for (unsigned int batch = 0; batch < 2; batch++) {
        for (unsigned int i = 0; i < depth; i++) {
          unsigned int b = order[batch * depth + i];
          io_u* u = unit(ddir, f, b * kBs);
          if (ddir == DDIR_WRITE)
            memcpy(u->buf, block(b).data(), kBs);
          else
            u->end_io = check_block;
          ASSERT_EQ(issue(u), KIV_Q_QUEUED);
        }
        if (none_left_queued) {
          EXPECT_EQ(td->io_u_queued, 0u);
        }
        EXPECT_EQ(td->io_u_in_flight, depth);
        int done = 0;
        while (done < static_cast<int>(depth)) {
          int r = io_u_queued_complete(td, static_cast<int>(depth) - done);
          ASSERT_GT(r, 0) << td->verror;
          done += r;
        }
        EXPECT_EQ(td->cur_depth, 0u);
        EXPECT_EQ(td->io_u_in_flight, 0u);
      }
      if (ddir == DDIR_READ) {
        EXPECT_EQ(blocks_ok, static_cast<int>(nblocks));
        EXPECT_EQ(blocks_bad, 0);
      }
    }
    std::string want;
    for (unsigned int b = 0; b < nblocks; b++) want += block(b);
    EXPECT_TRUE(contents(f) == want);
    EXPECT_EQ(td->total_submit, 4u);
    EXPECT_EQ(td->io_u_submit[io_u_batch_bucket(depth)], 4u);
    EXPECT_EQ(td->error, 0) << td->verror;
  }

  std::string dir;
  std::deque<kiv_file> files;  // stable addresses
  thread_data* td = nullptr;

 private:
  std::string name_;
};

}  // namespace engine_test
