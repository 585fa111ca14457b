/*
 * Exercises how a job's files are named, added, sized, laid out, opened and removed, mostly
 * against real files in a scratch directory. A test builds a file_job from option texts, which
 * parses them and adds the files; it may then adjust the thread_data or the engine hooks, and
 * calls setup() to run the layout. Results are read back from the file records, the disk, the
 * captured output, and the error and verror fields. Tests of naming, offsets and pools skip
 * setup(), since job creation alone gives them what they need. The scratch directory is declared
 * before the jobs using it, so that a job's cleanup still finds it there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/captured_log_test_util.h"
#include "base/globals.h"
#include "files/file.h"
#include "io/io_u_fill.h"
#include "io/ioengine_ops.h"
#include "job/thread_data.h"
#include "jobfile/options.h"
#include "options/option_set.h"
#include "os/smalloc.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// Scratch directory with a unique name, removed with its contents when the test ends, also when an
// ASSERT returns early. Copying one would make two destructors remove the same path.
class temp_dir {
 public:
  temp_dir() {
    char name[] = "/tmp/kiv-filesetup.XXXXXX";
    // mkdtemp rewrites the X's in place, so the template has to be a writable array. On failure
    // path_ stays empty, which the destructor takes as nothing to remove.
    if (mkdtemp(name)) path_ = name;
  }
  ~temp_dir() {
    // The quotes are sufficient because the path comes from the fixed template above and holds no
    // quote itself. The negation with the void cast discards a result that the compiler may warn
    // about when it is ignored.
    if (!path_.empty()) (void)!system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns -1 when stat fails, so a missing file differs from an empty one, which gives 0.
off_t file_size(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) ? -1 : sb.st_size;
}

// Follows symbolic links, so a dangling link counts as absent.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Replaces any earlier contents. The temporary stream is destroyed at the end of the statement, so
// the data are flushed and the file is closed before the caller goes on.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened gives an empty string, the same as an empty file; check exists() or
// file_size() where that matters.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A job on real files with the generic file operations, created from option
// texts like a command-line job named "job" (job creation's file steps and
// fix-ups included), ready for setup_files.
class file_job {
 public:
  // Stands in for job creation: fills a synchronous engine with the generic file hooks, sets the
  // defaults, then applies the options. A failure is not thrown but kept for created(), so a test
  // can look at a refused job.
  explicit file_job(const std::vector<std::string>& opts, int subjob = 0) {
    ops_.name = "files-test";
    ops_.version = KIV_IOOPS_VERSION;
    ops_.flags = KIV_SYNCIO;
    ops_.open_file = generic_open_file;
    ops_.close_file = generic_close_file;
    ops_.get_file_size = generic_get_file_size;
    // Defaults go in before the parse, so that the given options override them.
    kiv_fill_default_options(td());
    td()->io_ops = &ops_;
    // The engine's flags live in the upper bits of td's flags, so they are shifted into place
    // here; a test that wants another engine flag has to shift it the same way.
    td()->flags = static_cast<unsigned long>(ops_.flags) << TD_ENG_FLAG_SHIFT;
    td()->thread_number = 1;
    td()->subjob_number = subjob;
    // These pointers refer to the strings in opts and are good only while the caller's vector
    // lives.
    std::vector<const char*> texts;
    for (const std::string& s : opts) texts.push_back(s.c_str());
    // Each step returns nonzero on failure, and the chain stops at the first one, so later steps
    // never run on a half-built job. The files are added after the parse because their names and
    // number come from the options.
    created_ = !kiv_options_parse(td(), texts.data(), static_cast<int>(texts.size())) &&
               !add_job_files(td(), "job", subjob) && !setup_random_seeds(td()) &&
               !fixup_io_options(td());
    td()->loops = 1;
    // The expected messages start with "job:", so the job needs this name when the options gave
    // none.
    if (!td()->o.name) td()->o.name = strdup("job");
  }
  // Closing the files comes first, while the options still exist; with unlink=1 this is also the
  // moment the files disappear from disk.
  ~file_job() {
    close_and_free_files(td());
    kiv_options_free(td());
  }
  // td's io_ops points at the ops_ member of this very object, so a copy would point into another
  // job. Deleting the copies also rules out moves; code that must hand a job around holds it by
  // unique_ptr.
  file_job(const file_job&) = delete;
  file_job& operator=(const file_job&) = delete;

  bool created() const { return created_; }
  thread_data* td() { return td_.get(); }
  ioengine_ops& ops() { return ops_; }
  // The index is not checked, so compare files_index first when the number of files is in doubt.
  kiv_file* file(unsigned int i = 0) { return td()->files[i]; }

  // setup_files with its normal output captured.
  int setup(std::string* out = nullptr) {
    // Googletest allows one capture of a stream at a time, so a caller must not have stdout
    // captured already. Capturing stderr around this call is fine.
    testing::internal::CaptureStdout();
    int r = setup_files(td());
    std::string o = testing::internal::GetCapturedStdout();
    if (out) *out = o;
    return r;
  }

 private:
  std::unique_ptr<thread_data> td_ = std::make_unique<thread_data>();
  ioengine_ops ops_{};
  bool created_ = false;
};

TEST(FileSetup, SizeIsSharedBetweenFilesAndLaidOut) {
  temp_dir dir;
  file_job j({"directory=" + dir.path(), "nrfiles=3", "size=10m", "bs=4k"});
  ASSERT_TRUE(j.created());
  std::string out;
  ASSERT_EQ(j.setup(&out), 0) << j.td()->verror;
  // Three files of 3495253 bytes make 10485759, one byte short of 10 MiB, so the count in whole
  // MiB is 9.
  EXPECT_EQ(out, "job: Laying out IO files (3 files / total 9MiB)\n");
  ASSERT_EQ(j.td()->files_index, 3U);
  for (unsigned int i = 0; i < 3; i++) {
    // 10 MiB / 3: the one byte left over is less than a block.
    EXPECT_EQ(j.file(i)->io_size, 3495253U);
    // The generated name is job name, clone number, file number.
    EXPECT_EQ(j.file(i)->file_name, dir / ("job.0." + std::to_string(i)));
    EXPECT_EQ(file_size(j.file(i)->file_name), 3495253);
  }
  // The job's size is brought down from the requested 10485760 to what the files really add up to.
  EXPECT_EQ(j.td()->o.size, 3U * 3495253U);
  EXPECT_EQ(j.td()->total_io_size, 3U * 3495253U);
}

TEST(FileSetup, FilesizeLaysOutExactlyThatMuch) {
  temp_dir dir;
  file_job j({"filename=" + (dir / "f"), "filesize=1m"});
  ASSERT_TRUE(j.created());
  std::string out;
  ASSERT_EQ(j.setup(&out), 0) << j.td()->verror;
  EXPECT_EQ(out, "job: Laying out IO file (1 file / 1MiB)\n");
  EXPECT_EQ(file_size(dir / "f"), static_cast<off_t>(MiB));
  EXPECT_EQ(j.file()->io_size, MiB);

  file_job off({"filename=" + (dir / "g"), "filesize=1m", "offset=256k"});
  ASSERT_EQ(off.setup(), 0);
  EXPECT_EQ(off.file()->file_offset, 256 * KiB);
  // The offset cuts the region for I/O, not the file: 1024 KiB less 256 KiB leaves 768 KiB, while
  // the file on disk is still laid out to the full 1 MiB.
  EXPECT_EQ(off.file()->io_size, 768 * KiB);
  EXPECT_EQ(file_size(dir / "g"), static_cast<off_t>(MiB));

  // An offset of 2 MiB lies past the end of a 1 MiB file and leaves no region at all, so setup
  // refuses the job.
  file_job beyond({"filename=" + (dir / "h"), "filesize=1m", "offset=2m"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(beyond.setup(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "job: you need to specify valid offset=\n");
}

TEST(FileSetup, AFileOfTheRightSizeIsLeftAlone) {
  temp_dir dir;
  std::string data(64 * KiB, 'x');
  write_file(dir / "f", data);
  file_job j({"filename=" + (dir / "f"), "size=64k"});
  std::string out;
  ASSERT_EQ(j.setup(&out), 0);
  // No layout message means no layout, and the unchanged x's below confirm that nothing was
  // rewritten.
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_all(dir / "f"), data);
}

TEST(FileSetup, WritersWithoutOverwriteStartFromAFreshFile) {
  temp_dir dir;
  write_file(dir / "f", std::string(4 * KiB, 'x'));
  struct stat before;
  ASSERT_EQ(stat((dir / "f").c_str(), &before), 0);
  file_job j({"filename=" + (dir / "f"), "rw=write", "size=64k"});
  ASSERT_EQ(j.setup(), 0) << j.td()->verror;
  // The old file was removed before the layout; writers extend it as they go.
  EXPECT_EQ(file_size(dir / "f"), 0);
  // The record holds the size the file is going to have, although the file on disk is still empty.
  EXPECT_EQ(j.file()->real_file_size, 64 * KiB);

  write_file(dir / "g", std::string(4 * KiB, 'y'));
  file_job app({"filename=" + (dir / "g"), "rw=write", "size=64k", "file_append=1"});
  ASSERT_EQ(app.setup(), 0) << app.td()->verror;
  // With file_append the old file is kept and the job starts at its end, here after the 4 KiB
  // already present.
  EXPECT_EQ(app.file()->file_offset, 4 * KiB);
  EXPECT_EQ(read_all(dir / "g"), std::string(4 * KiB, 'y'));
}

// A file too short for a job that reads is the user's: the layout extends it
// from its end to the size the job needs, says so, and keeps its data.
TEST(FileSetup, ReadersExtendAShortFileAndKeepItsData) {
  temp_dir dir;
  const std::string data(5000, 'x');
  write_file(dir / "f", data);
  struct stat before;
  ASSERT_EQ(stat((dir / "f").c_str(), &before), 0);
  // Zeroed buffers make the added part predictable: 65536 less 5000 leaves 60536 zero bytes after
  // the old data.
  file_job j({"filename=" + (dir / "f"), "size=64k", "zero_buffers=1"});
  std::string out;
  ASSERT_EQ(j.setup(&out), 0) << j.td()->verror;
  // The total is in whole MiB, so 64 KiB shows as 0MiB.
  EXPECT_EQ(out, "job: Laying out IO file (1 file / 0MiB)\njob: extending " + (dir / "f") +
                     " from 5000 to 65536 bytes; its data are kept\n");
  EXPECT_EQ(read_all(dir / "f"), data + std::string(64 * KiB - data.size(), '\0'));
  struct stat after;
  ASSERT_EQ(stat((dir / "f").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a new one

  // A new file has nothing to keep and nothing to say about it.
  file_job fresh({"filename=" + (dir / "g"), "size=64k"});
  ASSERT_EQ(fresh.setup(&out), 0) << fresh.td()->verror;
  EXPECT_EQ(out, "job: Laying out IO file (1 file / 0MiB)\n");
  EXPECT_EQ(file_size(dir / "g"), static_cast<off_t>(64 * KiB));
}

TEST(FileSetup, LayoutWritesTheJobsBufferContents) {
  // The first block is built with a count because a literal would end at its first null byte. The
  // pattern is expected with its leading byte first, as it is written in the option.
  struct {
    const char* opt;
    std::string block;  // what every 4 bytes of the file hold
  } cases[] = {{"zero_buffers=1", std::string(4, '\0')},
               {"buffer_pattern=0x11223344", "\x11\x22\x33\x44"}};
  for (const auto& c : cases) {
    temp_dir dir;
    file_job j({"filename=" + (dir / "f"), "size=16k", c.opt});
    ASSERT_TRUE(j.created()) << c.opt;
    ASSERT_EQ(j.setup(), 0) << c.opt;
    std::string want;
    while (want.size() < 16 * KiB) want += c.block;
    // Compared as a bool so that a mismatch reports the option and not two 16 KiB strings.
    EXPECT_TRUE(read_all(dir / "f") == want) << c.opt;
  }
}

TEST(FileSetup, FillDeviceGivesTheFileAllTheSpace) {
  // A writer lays nothing out (it writes as it goes), but its file must
  // reach to the end of the device: the job stops at the first ENOSPC.
  temp_dir dir;
  file_job j({"filename=" + (dir / "f"), "rw=write", "fill_device=1"});
  ASSERT_TRUE(j.created());
  std::string out;
  ASSERT_EQ(j.setup(&out), 0) << j.td()->verror;
  // The size is 2^64 - 1 bytes, which in whole MiB is 2^44 - 1, or 17592186044415.
  EXPECT_EQ(out, "job: Laying out IO file (1 file / 17592186044415MiB)\n");
  EXPECT_EQ(j.file()->real_file_size, ~0ULL);
  EXPECT_EQ(j.file()->io_size, ~0ULL);
  EXPECT_EQ(file_size(dir / "f"), 0);
}

TEST(FileSetup, BlockErrorHistogramHasOneEntryPerTrimBlock) {
  // With 4 KiB blocks, 64k makes 16 entries, 32m makes exactly the maximum of 8192, and 32772k
  // makes 8193, one too many.
  struct {
    const char* size;
    uint64_t entries;  // 0: refused
  } cases[] = {{"64k", 16}, {"32m", 8192}, {"32772k", 0}};
  for (const auto& c : cases) {
    temp_dir dir;
    // A trim job lays nothing out, so even the big sizes cost nothing.
    file_job j({"filename=" + (dir / "f"), "rw=trim", "bs=4k", std::string("size=") + c.size,
                "block_error_percentiles=1"});
    ASSERT_TRUE(j.created()) << c.size;
    // A leftover value, to show that setup clears the histogram and does not just set its length.
    j.td()->ts.block_infos[3] = 77;
    testing::internal::CaptureStderr();
    int r = j.setup();
    std::string err = testing::internal::GetCapturedStderr();
    if (c.entries) {
      ASSERT_EQ(r, 0) << c.size << err;
      EXPECT_EQ(j.td()->ts.nr_block_infos, c.entries);
      EXPECT_EQ(j.td()->ts.block_infos[3], 0U);
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(err, "kiv: cannot calculate block histogram with 8193 trim blocks, maximum 8192\n");
      EXPECT_EQ(j.td()->error, EINVAL);
      EXPECT_NE(std::string(j.td()->verror).find("func=block_error_hist"), std::string::npos);
    }
  }
}

TEST(FileSetup, MissingDirectoriesOfTheFirstFileAreCreated) {
  temp_dir dir;
  // An unescaped colon separates file names, so this is a job of two files in two missing
  // directory trees.
  file_job j({"filename=" + (dir / "a/b/f1") + ":" + (dir / "c/d/f2"), "size=8k"});
  ASSERT_TRUE(j.created());
  EXPECT_EQ(j.td()->o.nr_files, 2U);
  testing::internal::CaptureStderr();
  // The directories are made once per job: the second file's are not there.
  EXPECT_EQ(j.setup(), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(exists(dir / "a/b/f1"));
  EXPECT_FALSE(exists(dir / "c"));
  // The second file fails to open for want of c/d, but the first one, already made, stays.
  EXPECT_EQ(j.td()->error, ENOENT);
}

// A file that does not exist has no size to fall back on, so without size= there is nothing to lay
// out.
TEST(FileSetup, NoSizeForANewFileIsAnError) {
  temp_dir dir;
  file_job j({"filename=" + (dir / "f")});
  testing::internal::CaptureStderr();
  EXPECT_EQ(j.setup(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "job: you need to specify size=\n");
  EXPECT_EQ(j.td()->error, EINVAL);
  EXPECT_NE(std::string(j.td()->verror).find("func=total_file_size"), std::string::npos);
}

// A failed file operation names the call that failed and the file; a
// directory is refused by its name, never unlinked.
TEST(FileSetup, FileErrorsNameTheCallAndTheFile) {
  temp_dir dir;
  write_file(dir / "plain", "x");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  // In order: a path that runs through a regular file, a missing file that may not be created, a
  // directory given to a reader, and the same directory given to a writer with unlink=1, where
  // removal would otherwise be due.
  const struct {
    std::vector<std::string> opts;
    int error;
    std::string step;
    std::string message;
  } cases[] = {
      {{"filename=" + (dir / "plain/sub"), "size=64k"},
       ENOTDIR,
       "func=stat(" + (dir / "plain/sub") + "), error=Not a directory",
       ""},
      {{"filename=" + (dir / "new"), "size=64k", "allow_file_create=0"},
       ENOENT,
       "func=open(" + (dir / "new") + "), error=No such file or directory",
       "kiv: file creation disallowed by allow_file_create=0\n"},
      {{"filename=" + (dir / "d"), "size=64k"},
       EISDIR,
       "func=stat(" + (dir / "d") + "), error=Is a directory",
       "kiv: job: " + (dir / "d") + " is a directory, not a file\n"},
      {{"filename=" + (dir / "d"), "size=64k", "rw=write", "unlink=1"},
       EISDIR,
       "func=stat(" + (dir / "d") + "), error=Is a directory",
       "kiv: job: " + (dir / "d") + " is a directory, not a file\n"},
  };
  for (const auto& c : cases) {
    file_job j(c.opts);
    ASSERT_TRUE(j.created()) << c.opts[0];
    testing::internal::CaptureStderr();
    EXPECT_EQ(j.setup(), 1) << c.opts[0];
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(j.td()->error, c.error) << c.opts[0];
    EXPECT_NE(std::string(j.td()->verror).find(c.step), std::string::npos)
        << j.td()->verror << "\n wanted " << c.step;
    // Tests for a prefix, so later output does not matter, and an empty message accepts whatever
    // was printed.
    EXPECT_EQ(err.rfind(c.message, 0), 0U) << err;
  }
  // The jobs of the loop are destroyed by now, so this covers their cleanup as well as their
  // setup.
  struct stat sb;
  EXPECT_EQ(stat((dir / "d").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
}

// However long the path, the call and the error text stay in the 128-byte
// text; the path loses its start.
TEST(FileSetup, ALongPathKeepsTheCallAndTheErrorText) {
  temp_dir dir;
  std::string deep = dir.path();
  // Six levels of 31 characters each, 186 in all, already exceed the 128-byte text before the file
  // name is added.
  for (int i = 0; i < 6; i++) {
    deep += "/" + std::string(30, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  file_job j({"filename=" + deep + "/missing-file", "size=64k", "allow_file_create=0"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(j.setup(), 1);
  testing::internal::GetCapturedStderr();
  const std::string verror = j.td()->verror;
  EXPECT_NE(verror.find(", func=open(..."), std::string::npos) << verror;
  EXPECT_NE(verror.find("/missing-file), error=No such file or directory"), std::string::npos)
      << verror;
  // The text is filled to the last byte before the terminator, so no more of the path is dropped
  // than necessary.
  EXPECT_EQ(verror.size(), sizeof(j.td()->verror) - 1) << verror;
}

// Creating a file is no reason to call unlink: only a file that is there
// is removed before a writer lays it out.
TEST(FileSetup, OnlyAnExistingFileIsUnlinkedBeforeItsLayout) {
  // Static so that the hook below can count without a capture.
  static int unlinks;
  temp_dir dir;
  write_file(dir / "old", std::string(4 * KiB, 'x'));
  for (const char* name : {"new", "old"}) {
    unlinks = 0;
    file_job j({"filename=" + (dir / name), "rw=write", "size=64k"});
    // Replacing the hook after construction works because td refers to this same ops object; it
    // has to happen before setup.
    j.ops().unlink_file = [](thread_data*, kiv_file* f) {
      unlinks++;
      return unlink(f->file_name) ? -errno : 0;
    };
    ASSERT_EQ(j.setup(), 0) << j.td()->verror;
    EXPECT_EQ(unlinks, std::string(name) == "old" ? 1 : 0) << name;
  }
}

TEST(FileSetup, SizeBelowTheBlockSizeIsRefused) {
  // The refusal comes while the job is being created, so the capture must start before the
  // constructor runs.
  testing::internal::CaptureStderr();
  file_job j({"filename=/tmp/kiv-never-created", "size=4k", "bs=8k"});
  EXPECT_FALSE(j.created());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kiv: size too small, must not be less than minimum block size: 4096 < 8192\n");
}

TEST(FileSetup, StartOffsetsOfClones) {
  // 50% of a 1000-block file plus 10% per clone, rounded up to a block.
  struct {
    int subjob;
    uint64_t want;
  } cases[] = {{0, 500 * 4096}, {1, 600 * 4096}, {2, 700 * 4096}};
  for (const auto& c : cases) {
    file_job j({"filename=/tmp/kiv-never-created", "offset=50%", "offset_increment=10%"}, c.subjob);
    ASSERT_TRUE(j.created());
    // Setup is not called here, so the size that the percentages are taken from is set by hand.
    // Clone 1 then starts at 50% + 10% of 1000 blocks, which is block 600.
    j.file()->real_file_size = 1000 * 4096;
    EXPECT_EQ(get_start_offset(j.td(), j.file()), c.want) << c.subjob;
  }
  file_job odd({"filename=/tmp/kiv-never-created", "offset=33%", "bs=4k"});
  odd.file()->real_file_size = 10000;
  EXPECT_EQ(get_start_offset(odd.td(), odd.file()), 4096U);  // 3300 rounded up
  // Clone 2 adds its increment twice: 3300 + 2 * 100 = 3500.
  file_job plain({"filename=/tmp/kiv-never-created", "offset=3300", "offset_increment=100"}, 2);
  EXPECT_EQ(get_start_offset(plain.td(), plain.file()), 3500U);  // absolute: not aligned
}

TEST(FileSetup, FileNamesFromTheFormat) {
  // An empty format gives the same name as the first one, keywords match in any letter case,
  // $clientuid expands to nothing here, and text without keywords is returned as it is.
  struct {
    const char* format;
    std::string want;
  } cases[] = {{"$jobname.$jobnum.$filenum", "job.3.7"},
               {"", "job.3.7"},
               {"$JOBNAME-$FileNum-$filenum", "job-7-7"},
               {"data/$jobname/$clientuid$jobnum", "data/job/3"},
               {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(make_filename(c.format, "job", 3, 7), c.want) << c.format;
}

TEST(FileSetup, GeneratedNamesAreCutTo259Characters) {
  std::string dirs;
  while (dirs.size() < 300) dirs += "directory/";
  // The limit applies to the expanded name. In the second case the format has 263 characters, but
  // $jobname shrinks to "job" and the result is 258, so nothing is cut.
  struct {
    std::string format;
    std::string want;
    const char* err;
  } cases[] = {{dirs + "$jobname", dirs.substr(0, 259), "kiv: truncated filename\n"},
               {dirs.substr(0, 255) + "$jobname", dirs.substr(0, 255) + "job", ""}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    file_job j({"filename_format=" + c.format});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    ASSERT_TRUE(j.created());
    ASSERT_EQ(j.td()->files_index, 1U);
    EXPECT_EQ(j.file()->file_name, c.want);
  }
}

TEST(FileSetup, FilenameListsHonourEscapedColons) {
  // The option text is a\:b:c::d. The escaped colon stays in the first name, and the empty entry
  // between the two colons ends the list, so d is never added.
  file_job j({"filename=a\\:b:c::d"});
  ASSERT_EQ(j.td()->files_index, 2U);
  EXPECT_STREQ(j.file(0)->file_name, "a:b");
  EXPECT_STREQ(j.file(1)->file_name, "c");
  EXPECT_EQ(j.td()->o.nr_files, 2U);
  EXPECT_EQ(get_fileno(j.td(), "c"), 1);
  EXPECT_EQ(get_fileno(j.td(), "d"), -1);
}

TEST(FileSetup, DirectoriesAreUsedInTurn) {
  // The directory is picked by file number modulo the number of directories, so file 2 is back in
  // /tmp. File numbers run on across the directories.
  file_job j({"directory=/tmp:/var/tmp", "nrfiles=3", "size=12k"});
  ASSERT_TRUE(j.created());
  EXPECT_STREQ(j.file(0)->file_name, "/tmp/job.0.0");
  EXPECT_STREQ(j.file(1)->file_name, "/var/tmp/job.0.1");
  EXPECT_STREQ(j.file(2)->file_name, "/tmp/job.0.2");
}

TEST(FileSetup, OverlongNamesFailInsteadOfBeingCut) {
  file_job j({});
  std::string name(PATH_MAX + 10, 'n');
  testing::internal::CaptureStderr();
  // add_file returns the new file's index, or -1 with the reason in td's error.
  EXPECT_EQ(add_file(j.td(), name.c_str(), 0, 1), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(j.td()->error, ENAMETOOLONG);
}

TEST(FileSetup, OpendirAddsEveryRegularFileBelow) {
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "one", "1");
  write_file(dir / "sub/two", "2");
  // A link to a file counts as that file; a dangling link is passed over.
  ASSERT_EQ(symlink("one", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  testing::internal::CaptureStdout();
  file_job j({"opendir=" + dir.path()});
  // The three are one, sub/two and link; the directory sub is walked but not counted.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kiv: opendir added 3 files\n");
  EXPECT_EQ(j.td()->files_index, 3U);
  EXPECT_NE(get_fileno(j.td(), (dir / "sub/two").c_str()), -1);
  EXPECT_NE(get_fileno(j.td(), (dir / "link").c_str()), -1);
}

TEST(FileSetup, ClonesGetTheirOwnCopies) {
  file_job j({"filename=a:b", "lockfile=exclusive"});
  ASSERT_EQ(j.td()->files_index, 2U);
  // A bare thread_data, not a file_job, so nothing releases its files by itself and the test does
  // so at the end.
  thread_data clone;
  clone.o = j.td()->o;
  ASSERT_EQ(dup_files(&clone, j.td()), 0);
  ASSERT_EQ(clone.files_size, 2U);
  for (unsigned int i = 0; i < 2; i++) {
    // Records are separate so that each clone can open its own descriptor, hence the fd of -1
    // below, while the names are equal.
    EXPECT_NE(clone.files[i], j.file(i));
    EXPECT_STREQ(clone.files[i]->file_name, j.file(i)->file_name);
    // The lock is the job's, shared by its clones.
    EXPECT_EQ(clone.files[i]->lock, j.file(i)->lock);
    EXPECT_EQ(clone.files[i]->fd, -1);
  }
  // The records go before the array that holds their pointers.
  for (unsigned int i = 0; i < 2; i++) kiv_file_free(clone.files[i]);
  free(clone.files);
  free(clone.file_locks);
  // The options were copied from j by plain assignment; resetting them leaves the clone with none
  // of j's values.
  clone.o = thread_options{};
}

// File records and names come from the shared pools, which "--alloc-size"
// sizes: once they are used up, adding a file fails the job with ENOMEM and
// the pools' own message, and nothing else stops.
TEST(FileSetup, FileRecordsComeFromTheSharedPools) {
  file_job j({"filename=a"});
  ASSERT_TRUE(j.created());
  EXPECT_TRUE(j.file()->flags & KIV_FILE_smalloc);
  std::vector<void*> taken;
  {
    captured_log quiet;
    // Takes blocks from 8 MiB downwards until each size fails. The large ones use up the pools
    // quickly, and the small ones take the remains, so that not even a file record fits
    // afterwards.
    for (size_t size : {size_t{1} << 23, size_t{1} << 20, size_t{1} << 14, size_t{256}, size_t{0}})
      while (void* p = smalloc(size)) taken.push_back(p);
  }
  {
    captured_log cap;
    EXPECT_EQ(add_file(j.td(), "b", 0, 1), -1);
    EXPECT_EQ(j.td()->error, ENOMEM);
    EXPECT_NE(cap.err.find("smalloc: OOM. Consider using --alloc-size to increase the shared "
                           "memory available.\n"),
              std::string::npos)
        << cap.err;
  }
  // The failed add leaves the file list as it was.
  EXPECT_EQ(j.td()->files_index, 1U);
  // The pools are shared by the whole process, so the blocks must go back before anything else
  // needs one. The add that follows then succeeds and returns index 1.
  for (void* p : taken) sfree(p);
  EXPECT_EQ(add_file(j.td(), "b", 0, 1), 1);
  EXPECT_STREQ(j.file(1)->file_name, "b");
}

TEST(FileSetup, UnlinkRemovesTheFilesAtTheEnd) {
  temp_dir dir;
  {
    file_job j({"filename=" + (dir / "f"), "size=8k", "unlink=1"});
    ASSERT_EQ(j.setup(), 0);
    // Setup leaves the file in place; it goes when the job is destroyed, which is why the job has
    // a scope of its own.
    EXPECT_TRUE(exists(dir / "f"));
  }
  EXPECT_FALSE(exists(dir / "f"));
}

TEST(FileSetup, PreReadReadsTheRegion) {
  temp_dir dir;
  file_job j({"filename=" + (dir / "f"), "size=64k", "pre_read=1"});
  ASSERT_EQ(j.setup(), 0);
  // Invalidating the cache before the run would throw away the pages that pre-reading brought in,
  // so setup turns it off.
  EXPECT_FALSE(j.td()->o.invalidate_cache);
  EXPECT_TRUE(pre_read_files(j.td()));
  // Pre-reading opens the file itself and must leave it closed again.
  EXPECT_FALSE(j.file()->flags & KIV_FILE_open);
  EXPECT_EQ(j.td()->error, 0);
}

TEST(FileSetup, FilesPastTheTausworthe32RangeSwitchGenerators) {
  // 20 TiB of 4 KiB blocks is more than 2^32 blocks. A diskless job needs no
  // real file for that.
  auto make = [](const std::vector<std::string>& extra) {
    // 20 TiB / 4 KiB is 5368709120 blocks, above the 4294967296 that 32 bits can number.
    std::vector<std::string> opts = {"filename=big", "rw=randread", "size=20t", "norandommap"};
    opts.insert(opts.end(), extra.begin(), extra.end());
    auto j = std::make_unique<file_job>(opts);
    // Marks the engine as diskless before setup runs, so that no layout of 20 TiB is tried.
    j->td()->flags |= static_cast<unsigned long>(KIV_DISKLESSIO) << TD_ENG_FLAG_SHIFT;
    j->file()->real_file_size = ~0ULL;
    return j;
  };
  auto j = make({});
  ASSERT_EQ(j->setup(), 0);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(init_random_map(j->td()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "kiv: file big exceeds 32-bit tausworthe random generator.\n"
            "kiv: Switching to tausworthe64. Use the random_generator= option to get rid of this "
            "warning.\n");
  EXPECT_EQ(j->td()->o.random_generator, static_cast<unsigned int>(KIV_RAND_GEN_TAUSWORTHE64));
  EXPECT_TRUE(j->td()->random_state.use64);

  // A generator chosen by the user is kept even though the file is out of its range; the job gets
  // advice to switch instead.
  auto fixed = make({"random_generator=tausworthe"});
  ASSERT_EQ(fixed->setup(), 0);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(init_random_map(fixed->td()));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Use the random_generator= option to "
                                                        "switch"),
            std::string::npos);
  EXPECT_EQ(fixed->td()->o.random_generator, static_cast<unsigned int>(KIV_RAND_GEN_TAUSWORTHE));
}

// The block device holding a mounted file system, from mountinfo; empty when
// none is visible.
std::string mounted_block_device() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The number of optional fields before the " - " separator varies, so the line is split there
    // and not by counting fields. File system type and source follow it.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string fstype, source;
    rest >> fstype >> source;
    struct stat sb;
    // The source may be a name such as tmpfs, or a device with no node visible here, so the path
    // must exist and be a block device.
    if (source.rfind("/dev/", 0) == 0 && !stat(source.c_str(), &sb) && S_ISBLK(sb.st_mode))
      return source;
  }
  return "";
}

TEST(FileSetup, MountedDevicesAreRecognised) {
  // A character device, a directory and a missing path are all answered with false and not with an
  // error.
  EXPECT_FALSE(device_is_mounted("/dev/null"));
  EXPECT_FALSE(device_is_mounted("/tmp"));
  EXPECT_FALSE(device_is_mounted("/nonexistent/device"));
  std::string dev = mounted_block_device();
  // Some environments, such as containers, show no such device; the checks above have still run by
  // then.
  if (dev.empty()) GTEST_SKIP() << "no mounted block device visible";
  EXPECT_TRUE(device_is_mounted(dev.c_str()));
}

}  // namespace
