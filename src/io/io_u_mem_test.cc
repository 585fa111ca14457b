// The I/O buffer memory kinds, engine-supplied memory and "lockmem".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/globals.h"
#include "exec/worker.h"
#include "io/io_u.h"
#include "io/io_u_test_util.h"
#include "io/ioengine_ops.h"
#include "job/thread_data.h"
#include "jobfile/options.h"
#include "options/option_set.h"

namespace {

// The size each test asks for. An allocator may give more, so the tests compare with "at least"
// where rounding is allowed.
constexpr unsigned long long kArea = 64 * 1024;

kiv_q_status done_queue(thread_data*, io_u*) { return KIV_Q_COMPLETED; }

ioengine_ops plain = {
    .name = "mem-plain",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO,
    .queue = done_queue,
};

size_t supplied_size;
// Keeps the size it was asked for, so that the test can compare it. It leaves orig_buffer_size
// alone, unlike the built-in allocators.
int supply(thread_data* td, size_t size) {
  supplied_size = size;
  td->orig_buffer = static_cast<char*>(malloc(size));
  return td->orig_buffer ? 0 : 1;
}
void unsupply(thread_data* td) { free(td->orig_buffer); }

ioengine_ops supplier = {
    .name = "mem-supplier",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO,
    .queue = done_queue,
    .iomem_alloc = supply,
    .iomem_free = unsupply,
};

// Gives each test a zeroed job that asks for kArea bytes, and a directory of its own for mmap
// files. Tests call allocate_io_mem() and free_io_mem() on that job directly, without a worker.
class IoMem : public ::testing::Test {
 protected:
  void SetUp() override {
    // The allocation code reads these two globals, so they must hold real values before a test
    // allocates.
    page_size = static_cast<unsigned int>(sysconf(_SC_PAGESIZE));
    page_mask = page_size - 1;
    char tmpl[] = "/tmp/kiv-mem-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    td = new thread_data{};
    td->io_ops = &plain;
    td->orig_buffer_size = kArea;
  }
  void TearDown() override {
    // Does nothing when the test has already released the area, since orig_buffer is null by then.
    free_io_mem(td);
    delete td;
    // A file that existed before the mapping is kept by free_io_mem(), so it has to go here; rmdir
    // needs an empty directory.
    unlink((dir + "/buf").c_str());
    rmdir(dir.c_str());
  }
  bool exists(const std::string& p) {
    struct stat sb;
    return !stat(p.c_str(), &sb);
  }
  std::string dir;
  thread_data* td;
};

// One memory kind, with or without an mmap file; file_exists says whether that file is there
// before the allocation.
struct kind_case {
  const char* what;
  unsigned int mem_type;
  bool with_file;
  bool file_exists;
};

class IoMemKind : public IoMem, public ::testing::WithParamInterface<kind_case> {};

TEST_P(IoMemKind, GivesAUsableAreaAndReleasesIt) {
  const kind_case& c = GetParam();
  std::string path = dir + "/buf";
  td->o.mem_type = c.mem_type;
  if (c.with_file) snprintf(td->o.mmapfile, sizeof(td->o.mmapfile), "%s", path.c_str());
  if (c.file_exists) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(write(fd, "x", 1), 1);  // shorter than the area
    close(fd);
  }
  ASSERT_EQ(allocate_io_mem(td), 0) << c.what << ": " << td->verror;
  ASSERT_NE(td->orig_buffer, nullptr) << c.what;
  EXPECT_GE(td->orig_buffer_size, kArea) << c.what;
  memset(td->orig_buffer, 0x5a, td->orig_buffer_size);  // every byte is usable
  // Copied now because free_io_mem() sets the job's id to -1, and a query for -1 would fail even
  // if the segment were still there.
  int shm_id = td->shm_id;

  free_io_mem(td);
  EXPECT_EQ(td->orig_buffer, nullptr) << c.what;
  EXPECT_EQ(td->orig_buffer_size, 0u) << c.what;
  if (c.mem_type == MEM_SHM) {
    // No segment outlives the job.
    shmid_ds ds;
    EXPECT_NE(shmctl(shm_id, IPC_STAT, &ds), 0) << c.what;
  }
  if (c.with_file) {
    // A file the allocation created is gone again, while one that was there before remains.
    EXPECT_EQ(exists(path), c.file_exists) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    IoMem, IoMemKind,
    ::testing::Values(kind_case{"malloc", MEM_MALLOC, false, false},
                      kind_case{"shm", MEM_SHM, false, false},
                      kind_case{"anonymous mmap", MEM_MMAP, false, false},
                      kind_case{"anonymous mmapshared", MEM_MMAPSHARED, false, false},
                      kind_case{"mmap on a new file", MEM_MMAP, true, false},
                      kind_case{"mmap on a file that exists", MEM_MMAP, true, true},
                      kind_case{"mmapshared on a new file", MEM_MMAPSHARED, true, false},
                      kind_case{"mmapshared on a short file", MEM_MMAPSHARED, true, true}));

TEST_F(IoMem, AlignedKindsGetRoomToAlignTheStart) {
  td->o.odirect = 1;
  td->o.mem_align = 2 * page_size;
  ASSERT_EQ(allocate_io_mem(td), 0);
  // The extra page_mask leaves room to reach a page boundary, and the mem_align of two pages adds
  // one page more. With 4096-byte pages that is 65536 + 4095 + 4096 = 73727.
  EXPECT_EQ(td->orig_buffer_size, kArea + page_mask + page_size);
}

// malloc gives 16-byte alignment, and a cached read into a buffer that is not
// 32-byte aligned runs at less than half speed: buffered jobs get page-aligned
// buffers too, at every mem_align.
TEST_F(IoMem, UnitBuffersStartOnAPageWithoutDirectIo) {
  for (unsigned int mem_align : {0u, 512u}) {
    thread_data* job = make_unit_job(&plain, 3, 4096, TD_DDIR_READ);
    // The job comes with a buffer; it is dropped so that init_io_u_buffers() can set up its own
    // area.
    free(job->orig_buffer);
    job->orig_buffer = nullptr;
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) job->o.min_bs[d] = job->o.max_bs[d] = 4096;
    job->o.mem_align = mem_align;
    ASSERT_EQ(init_io_u_buffers(job), 0);
    for (unsigned int i = 0; i < job->io_u_all.nr; i++) {
      const uintptr_t buf = reinterpret_cast<uintptr_t>(job->io_u_all.io_us[i]->buf);
      // The low bits of the address are the offset from a page start: 0 for a mem_align of 0, and
      // 512 for 512, which init_io_u_buffers() adds after rounding.
      EXPECT_EQ(buf & page_mask, mem_align) << "unit " << i;
      // Each buffer lies inside the area.
      EXPECT_LE(buf + 4096, reinterpret_cast<uintptr_t>(job->orig_buffer) + job->orig_buffer_size);
    }
    // Comes before free_unit_job() so that the area is released by the code that matches its kind
    // and orig_buffer is null afterwards.
    free_io_mem(job);
    free_unit_job(job);
  }
}

// An engine's own allocator is used with the plain size, as no alignment is asked for. Once "mem"
// counts as given, the same job is refused with a message and ENOMEM.
TEST_F(IoMem, EngineSuppliesTheMemoryUnlessMemWasGiven) {
  td->io_ops = &supplier;
  ASSERT_EQ(allocate_io_mem(td), 0);
  EXPECT_EQ(supplied_size, kArea);
  EXPECT_NE(td->orig_buffer, nullptr);
  free_io_mem(td);
  EXPECT_EQ(td->orig_buffer, nullptr);

  // free_io_mem() has cleared the size, so the second attempt needs it again.
  td->orig_buffer_size = kArea;
  kiv_option_mark_set(&td->o, kiv_option_find("mem"));
  log_capture log;
  EXPECT_NE(allocate_io_mem(td), 0);
  EXPECT_EQ(log.str(), "kiv: option 'mem/iomem' conflicts with specified IO engine\n");
  EXPECT_EQ(td->error, ENOMEM);
  EXPECT_NE(strstr(td->verror, "func=iomem allocation"), nullptr) << td->verror;
}

TEST_F(IoMem, EngineWithoutDataNeedsNoMemory) {
  // Engine flags live in the upper part of the job's flags, which is why the bit is shifted into
  // place.
  td->flags = static_cast<unsigned long>(KIV_NOIO) << TD_ENG_FLAG_SHIFT;
  EXPECT_EQ(allocate_io_mem(td), 0);
  EXPECT_EQ(td->orig_buffer, nullptr);
}

TEST_F(IoMem, LockmemLocksAndUnlocksThatMuch) {
  td->o.lockmem = 0;
  EXPECT_EQ(kiv_pin_memory(td), 0);
  EXPECT_EQ(td->pinned_mem, nullptr);

  td->o.lockmem = 16 * 1024;
  log_capture log;
  int ret = kiv_pin_memory(td);
  // Whether locking works depends on the limits of the machine, so both outcomes pass, each with
  // its own checks.
  if (ret) {
    // Not allowed here (RLIMIT_MEMLOCK): reported, nothing left behind.
    EXPECT_NE(log.str().find("mlock: "), std::string::npos) << log.str();
    EXPECT_EQ(td->pinned_mem, nullptr);
    return;
  }
  EXPECT_NE(td->pinned_mem, nullptr);
  kiv_unpin_memory(td);
  EXPECT_EQ(td->pinned_mem, nullptr);
}

}  // namespace
