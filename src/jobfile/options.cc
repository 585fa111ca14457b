/*
 * Turns option texts into the fields of a job's thread_options and manages the table that
 * describes those options. The parser stores values at table offsets, and callbacks handle what a
 * plain store cannot express, such as suffixes, lists and options that change others.
 * kiv_options_parse orders the texts by priority, tries the job table and hands unknown texts to
 * the option table of the job's engine. Callbacks receive only the address of the options, and
 * some step back to the enclosing thread_data, so the options must sit inside one. The table is a
 * shared, mutable array and has to be initialised before parsing.
 */
#include "jobfile/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "engines/engine_load.h"
#include "engines/ioengines.h"
#include "files/file.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "lib/pattern.h"
#include "options/keywords.h"
#include "os/gettime.h"
#include "stats/stat.h"
#include "verify/verify.h"

namespace {

// Target offsets, checked at compile time against the width the option type
// stores (32-bit, 64-bit, or a string pointer).
template <size_t Got, size_t Want>
constexpr unsigned int checked_off(size_t off) {
  // A mismatch stops the build, because the table holds only an offset and the parser takes the
  // width from the option type. Storing eight bytes into a four-byte field, for instance, would
  // overwrite its neighbour.
  static_assert(Got == Want, "option target has the wrong width for its type");
  return static_cast<unsigned int>(off);
}
template <typename T>
constexpr unsigned int checked_str_off(size_t off) {
  // Size alone could not tell a char* from a 64-bit number or from a pointer of another type, so
  // the exact type is compared.
  static_assert(std::is_same_v<T, char*>, "string option target must be a char*");
  return static_cast<unsigned int>(off);
}
// The argument may be an array element as well as a field, as in OFF64(bs[DDIR_WRITE]), because
// both sizeof and offsetof accept it. When a field changes its type, the entries that use the
// wrong macro fail to compile.
#define OFF32(f) checked_off<sizeof(thread_options::f), 4>(offsetof(thread_options, f))
#define OFF64(f) checked_off<sizeof(thread_options::f), 8>(offsetof(thread_options, f))
#define OFFSTR(f) checked_str_off<decltype(thread_options::f)>(offsetof(thread_options, f))
// Leaves out the width check, for targets that are arrays or structures, such as bssplit, cpumask
// or percentile_list. Nothing at compile time ties the option to the field here, so a change to
// such a field has to be matched by hand in its callback or in the table's limits.
#define OFFPTR(f) static_cast<unsigned int>(offsetof(thread_options, f))

#ifdef _WIN32
// This name is the default text of the ioengine option, so a job that names no engine gets the
// choice for its platform.
#define KIV_DEFAULT_IOENGINE "windowsaio"
#else
#define KIV_DEFAULT_IOENGINE "psync"
#endif

// Callbacks get an untyped pointer to the structure being filled, which for the job table is a
// thread_options. The cast cannot notice a wrong structure, so these callbacks must not be used in
// an engine's own option table.
thread_options* to_options(void* data) { return static_cast<thread_options*>(data); }

// The job table's records are the `o` of a job record.
thread_data* cb_data_to_td(void* data) {
  // Subtracts the position of o inside thread_data. The result is valid only for options embedded
  // in a job record; for a thread_options that stands alone the address would point at unrelated
  // memory.
  return reinterpret_cast<thread_data*>(static_cast<char*>(data) - offsetof(thread_data, o));
}

// Cuts blanks, tabs and line ends from both ends and keeps those inside, so " a b " becomes "a b".
// A text made only of blanks has no first non-blank position and comes back empty, which several
// callers test for as a missing value.
std::string trimmed(const char* s) {
  std::string r(s);
  size_t b = r.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = r.find_last_not_of(" \t\r\n");
  return r.substr(b, e - b + 1);
}

// Reads the optional suffix after the direction word, whose meaning depends on whether the
// direction is random. "randread:8" sets ddir_seq_nr to 8 and leaves ddir_seq_add at 0;
// "write:4096" leaves ddir_seq_nr at 1 and sets ddir_seq_add to 4096.
int str_rw_cb(void* data, const char* str) {
  thread_options* o = to_options(data);
  if (parse_dryrun()) return 0;
  // Both fields are reset before the suffix is looked at, so a second rw= in a job does not
  // inherit the suffix of the first, and a value without a colon ends with the neutral pair 1 and
  // 0.
  o->ddir_seq_nr = 1;
  o->ddir_seq_add = 0;
  const char* colon = str ? strchr(str, ':') : nullptr;
  if (!colon) return 0;

  std::string suffix = trimmed(colon + 1);
  // Relies on td_ddir having been stored from the possible values before the callback runs;
  // otherwise the suffix would be judged by the previous direction.
  if (o->td_ddir & TD_DDIR_RAND) {
    // Units per random offset: a positive count.
    char* end;
    // strtol reports overflow through errno and leaves it alone on success, so an old error has to
    // be cleared first or a good number could be refused.
    errno = 0;
    long nr = strtol(suffix.c_str(), &end, 10);
    // Refuses a missing number, trailing text as in "8x", overflow and counts below 1. The upper
    // bound matters where long is wider than unsigned int: without it the cast below would turn
    // 4294967297 into 1.
    if (suffix.empty() || *end || errno || nr < 1 ||
        static_cast<unsigned long long>(nr) > UINT_MAX) {
      log_err("kiv: rw postfix parsing failed\n");
      return 1;
    }
    o->ddir_seq_nr = static_cast<unsigned int>(nr);
  } else {
    long long add;
    // For a sequential direction the suffix is a size, held in a signed 64-bit variable. When the
    // conversion fails, ddir_seq_add keeps the 0 stored above.
    if (str_to_decimal(suffix.c_str(), &add, true, o, false)) {
      log_err("kiv: rw postfix parsing failed\n");
      return 1;
    }
    o->ddir_seq_add = add;
  }
  return 0;
}

// Tests bits rather than single modes, so a mode that combines the write or trim bit with reading
// is refused under read_only as well. The name may still be unset at this point, hence the empty
// string in its place.
int rw_verify(const kiv_option*, void* data) {
  const thread_options* o = to_options(data);
  if (read_only && (o->td_ddir & (TD_DDIR_WRITE | TD_DDIR_TRIM))) {
    log_err("kiv: job <%s> has write or trim bit set, but kiv is in read-only mode\n",
            o->name ? o->name : "");
    return 1;
  }
  return 0;
}

// size and io_size: a plain size, a percentage of the file, or a zone count;
// setting one form clears the others.
int set_size_value(unsigned long long v, unsigned long long* size, unsigned int* percent,
                   unsigned int* nz, const char* over_100_msg) {
  // The order of the tests carries the meaning. Percentages and zone counts are recognised first;
  // a value that still has KIV_ZONE_FLAG set after that belongs to neither form and is refused
  // before it could be taken for an enormous byte size.
  if (parse_is_percent(v)) {
    *size = 0;
    *percent = parse_percent(v);
    *nz = 0;
  } else if (parse_is_zone(v)) {
    *size = 0;
    *percent = 0;
    *nz = static_cast<unsigned int>(parse_zone(v));
  } else if (v & KIV_ZONE_FLAG) {
    // A percentage above 100 (or a negative size).
    log_err("%s", over_100_msg);
    // This path has written none of the three targets, so size, percentage and zone count are left
    // as this function found them.
    return 1;
  } else {
    *size = v;
    *percent = 0;
    *nz = 0;
  }
  // After success at most one of the three targets is non-zero, which lets a reader of the fields
  // tell which form was given. A plain 0 leaves them all at zero.
  return 0;
}

// The number arrives encoded: one 64-bit value stands for bytes, a percentage or zones, and
// set_size_value sorts it into the field that fits.
int str_size_cb(void* data, unsigned long long* v) {
  thread_options* o = to_options(data);
  return set_size_value(*v, &o->size, &o->size_percent, &o->size_nz,
                        "kiv: size values greater than 100% aren't supported\n");
}

// Follows the same rule as size on fields of its own, so the two options may use different forms,
// such as size=50% together with a plain io_size.
int str_io_size_cb(void* data, unsigned long long* v) {
  thread_options* o = to_options(data);
  return set_size_value(*v, &o->io_size, &o->io_size_percent, &o->io_size_nz,
                        "kiv: io_size values greater than 100% aren't supported\n");
}

// Checks the directories and changes no option. The list is read back from o->directory, where the
// parser stored it, and not from the argument. A dry run skips the check, so a job file can be
// parsed on a machine that lacks its directories.
int str_directory_cb(void* data, const char*) {
  if (parse_dryrun()) return 0;
  thread_options* o = to_options(data);
  if (!o->directory) return 0;
  std::string list(o->directory);
  size_t start = 0;
  // Walks the list by position. For "d1::d2" the pieces are "d1" at 0, an empty one at 3 and "d2"
  // at 4; start then becomes 7, past the length of 6, and the loop ends. The comparison includes
  // equality so that a list ending in a colon still finishes through its empty last piece.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    // A symbolic link to a directory is a directory here.
    struct stat sb;
    if (stat(dir.c_str(), &sb) == -1) {
      // Saved at once, since logging the message may itself change errno before the error is
      // recorded in the job.
      int err = errno;
      log_err("kiv: %s is not a directory\n", dir.c_str());
      record_job_error(cb_data_to_td(data), err, "lstat");
      return 1;
    }
    // The path exists but is something else, such as a regular file. There is no errno to keep in
    // this case, so the job record stays untouched and the return value alone reports the failure.
    if (!S_ISDIR(sb.st_mode)) {
      log_err("kiv: %s is not a directory\n", dir.c_str());
      return -EPERM;
    }
  }
  return 0;
}

// The clock is a process-wide setting although it is written as a job option: each clocksource
// that is parsed replaces the one before it for all jobs.
int kiv_clock_source_cb(void* data, const char*) {
  thread_options* o = to_options(data);
  kiv_clock_source = static_cast<kiv_cs>(o->clocksource);
  kiv_clock_source_set = 1;
  // Called after both globals are stored, so that the initialisation can already see the new
  // source and the fact that it was chosen by the user.
  kiv_clock_init();
  return 0;
}

// The time thread may run on any CPU the platform has; nothing to check.
int gtod_cpu_verify(const kiv_option*, void*) { return 0; }

// Sets a global instead of a field of the job, which is why data is unused and the table entry has
// no target offset. Giving exitall in one section therefore affects the whole run.
int str_exitall_cb(void*, int* val) {
  exitall_on_terminate = *val != 0;
  return 0;
}

// A true value switches off the latency and bandwidth measurements and both percentile reports in
// one step. A false value only stores the flag; it does not turn back on what gtod_reduce=1 or a
// disable option switched off earlier.
int str_gtod_reduce_cb(void* data, int* val) {
  thread_options* o = to_options(data);
  o->gtod_reduce = *val != 0;
  if (*val) {
    // These are the same fields that disable_lat and its siblings write. The options have equal
    // priority, so the one that comes later in the job has the last word.
    o->disable_lat = 1;
    o->disable_clat = 1;
    o->disable_slat = 1;
    o->disable_bw = 1;
    o->clat_percentiles = 0;
    o->lat_percentiles = 0;
    cb_data_to_td(data)->ts_cache_mask = 63;
  }
  return 0;
}

// "external:PATH" names an engine in the shared library at PATH, which must
// be a regular file; the engine loader takes the path from the stored value.
int str_ioengine_cb(void*, const char* str) {
  // "external" has eight letters, so str[8] is whatever follows: the end, a colon or more letters.
  // A name that merely begins this way, such as "externalx", is accepted here and left for the
  // engine loader to judge.
  if (strncmp(str, "external", 8) || (str[8] && str[8] != ':')) return 0;
  // With a colon the path starts at index 9. Without one, path points at the terminating zero, so
  // a bare "external" reaches the same empty-path error as "external:".
  const char* path = str[8] ? str + 9 : str + 8;
  if (!*path) {
    log_err("kiv: null external ioengine path\n");
    return 1;
  }
  // Checked on a dry run too: --parse-only must refuse what a run refuses.
  struct stat sb;
  // stat follows symbolic links, so a link to a regular file is accepted, while a directory or a
  // device is refused like a path that does not exist.
  if (stat(path, &sb) || !S_ISREG(sb.st_mode)) {
    log_err("kiv: invalid external ioengine path \"%s\"\n", path);
    return 1;
  }
  return 0;
}

// "mmap:FILE" (and the other mapped kinds) backs the buffers with FILE.
// The count after the flag words ("write,wait_after:8"): every that many
// writes; 1 without one.
int str_sfr_cb(void* data, const char* str) {
  thread_options* o = to_options(data);
  // The flag words before the colon are covered by the possible values of the table; only the
  // count is handled here. "write:8" stores 8, and plain "write" stores 1 through the branch
  // below.
  const char* colon = str ? strchr(str, ':') : nullptr;
  if (!colon) {
    o->sync_file_range_nr = 1;
    return 0;
  }
  char* end;
  errno = 0;
  const unsigned long n = strtoul(colon + 1, &end, 10);
  // The tests cover different bad counts in turn: no digits at all, trailing text, overflow of
  // unsigned long, zero, and a number the unsigned int field cannot hold. Zero has no meaning as a
  // period between writes.
  if (end == colon + 1 || *end || errno || !n || n > UINT_MAX) {
    log_err("kiv: sync_file_range: bad write count '%s'\n", colon + 1);
    return 1;
  }
  o->sync_file_range_nr = static_cast<unsigned int>(n);
  return 0;
}

// Keeps the file name that may follow a mapped memory kind, as in "mmap:data.bin". mem_type has
// been stored by now and decides whether a suffix is looked at; for malloc and the shm kinds it is
// ignored.
int str_mem_cb(void* data, const char* str) {
  thread_options* o = to_options(data);
  // Cleared before the early returns, so that a later mem=malloc or a plain mem=mmap in the same
  // job forgets the file named by an earlier one.
  o->mmapfile[0] = '\0';
  if (o->mem_type != MEM_MMAP && o->mem_type != MEM_MMAPHUGE && o->mem_type != MEM_MMAPSHARED)
    return 0;
  const char* colon = str ? strchr(str, ':') : nullptr;
  if (!colon) return 0;
  std::string path = trimmed(colon + 1);
  // The comparison includes equality because the field also needs room for the terminating zero. A
  // name that is too long is refused, since a shortened one would silently map a different file.
  if (path.size() >= sizeof(o->mmapfile)) {
    log_err("kiv: mmap file name too long: %s\n", path.c_str());
    return 1;
  }
  // Copies one byte more than the length, which is the terminating zero of the string.
  memcpy(o->mmapfile, path.c_str(), path.size() + 1);
  return 0;
}

// One row of the table that lets ignore_error take symbolic names. The number comes from the
// platform's own errno constants, so the same job file works on systems that number their errors
// differently.
struct error_name {
  const char* name;
  int err;
};

// Names are matched exactly and with their case. An error that has no row here can still be given
// by its number.
const error_name kErrorNames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},   {"ESRCH", ESRCH},     {"EINTR", EINTR},
    {"EIO", EIO},       {"ENXIO", ENXIO},     {"E2BIG", E2BIG},     {"ENOEXEC", ENOEXEC},
    {"EBADF", EBADF},   {"ECHILD", ECHILD},   {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT},   {"ENOTBLK", ENOTBLK}, {"EBUSY", EBUSY},
    {"EEXIST", EEXIST}, {"EXDEV", EXDEV},     {"ENODEV", ENODEV},   {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR}, {"EINVAL", EINVAL},   {"ENFILE", ENFILE},   {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY}, {"ETXTBSY", ETXTBSY}, {"EFBIG", EFBIG},     {"ENOSPC", ENOSPC},
    {"ESPIPE", ESPIPE}, {"EROFS", EROFS},     {"EMLINK", EMLINK},   {"EPIPE", EPIPE},
    {"EDOM", EDOM},     {"ERANGE", ERANGE},
};

// One error of an ignore_error list: a name from the table or a decimal
// number (sign dropped); 0 when it is neither.
int error_value(const std::string& s) {
  // A leading capital E commits the text to the table: a name that is not found gives 0 at once
  // and is not tried as a number.
  if (!s.empty() && s[0] == 'E') {
    for (const error_name& e : kErrorNames)
      if (s == e.name) return e.err;
    return 0;
  }
  char* end;
  errno = 0;
  long v = strtol(s.c_str(), &end, 10);
  // The lowest accepted value is one above INT_MIN, because dropping the sign of INT_MIN itself
  // gives a number that does not fit into an int. So -5 becomes 5, while "5x", an empty text and
  // anything outside the range give 0.
  if (s.empty() || *end || errno || v < INT_MIN + 1 || v > INT_MAX) return 0;
  return static_cast<int>(v < 0 ? -v : v);
}

// Returns one piece more than there are separators, and empty pieces are kept: "a,,b" gives "a",
// an empty text and "b". An empty input gives one empty piece, so callers may use the first
// element without checking the size.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    // The last piece has no separator after it; npos as the length then means the rest of the
    // string.
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// "read-list,write-list,verify-list", each list ":"-separated. Everything is
// checked before anything is stored.
int str_ignore_error_cb(void* data, const char* str) {
  if (parse_dryrun()) return 0;
  thread_options* o = to_options(data);
  // The position in the list selects the kind of error. "EIO,,84" gives the read list one entry,
  // leaves the write list alone and puts 84 into the verify list, after which the read and verify
  // bits are set in continue_on_error.
  std::vector<std::string> lists = split(str ? str : "", ',');
  // Besides refusing a fourth list, this keeps the index i inside the errs array below.
  if (lists.size() > ERROR_TYPE_CNT) {
    log_err("Illegal error type\n");
    return 1;
  }
  // The numbers are collected here first, so that an unknown name in the last list cannot leave
  // the job with the earlier lists already replaced.
  std::vector<int> errs[ERROR_TYPE_CNT];
  for (size_t i = 0; i < lists.size(); i++) {
    // An empty list means "no change" for that kind of error. An empty name inside a list, as in
    // "EIO::EBUSY", is different: error_value gives 0 for it and the option fails.
    if (lists[i].empty()) continue;
    for (const std::string& name : split(lists[i], ':')) {
      int err = error_value(name);
      if (!err) {
        log_err("Unknown error %s, please use number value\n", name.c_str());
        return 1;
      }
      errs[i].push_back(err);
    }
  }
  // Indexed like the lists, so its order has to stay read, write, verify.
  static const unsigned int class_bit[ERROR_TYPE_CNT] = {ERROR_TYPE_READ, ERROR_TYPE_WRITE,
                                                         ERROR_TYPE_VERIFY};
  for (int i = 0; i < ERROR_TYPE_CNT; i++) {
    if (errs[i].empty()) continue;
    // Allocated with malloc because kiv_options_free releases the list with free, and
    // kiv_options_mem_dupe makes the copies for other jobs in the same way.
    int* list = static_cast<int*>(malloc(errs[i].size() * sizeof(int)));
    if (!list) return 1;
    std::copy(errs[i].begin(), errs[i].end(), list);
    // The old list goes only once its replacement exists. A repeated ignore_error thus replaces
    // the list of a kind and does not extend it.
    free(o->ignore_error[i]);
    o->ignore_error[i] = list;
    o->ignore_error_nr[i] = static_cast<unsigned int>(errs[i].size());
    // Or-ed in, so bits from an earlier continue_on_error option stay set. Ignoring particular
    // errors of a kind implies that the job goes on after errors of that kind.
    o->continue_on_error |= class_bit[i];
  }
  return 0;
}

// --- offsets, block sizes, random choices and files ---

// "filename": names separated by ":", where "\:" is a colon of the name; an
// empty name ends the list.
int str_filename_cb(void* data, const char* str) {
  // Files are added to the job record itself, so this callback needs the whole thread_data and not
  // just its options.
  thread_data* td = cb_data_to_td(data);
  // Both values are remembered so that a text without a single name can be undone at the end.
  unsigned int nr_files = td->o.nr_files;
  unsigned int before = td->files_index;
  // Named files take the place of the count from nrfiles, so the count starts again at 0 when the
  // job has no files yet. The filename option has priority -1 and nrfiles the default 0, so
  // nrfiles has been parsed by then and cannot overwrite the new count. With files already present
  // the count continues.
  if (!td->files_index) td->o.nr_files = 0;
  std::string name;
  // Runs one step past the last character on purpose, since the terminating zero ends a name just
  // as a colon does. For "a\:b:c" the loop collects "a:b", adds it at the second colon, and adds
  // "c" at the end.
  for (const char* p = str ? str : "";; p++) {
    // Only a backslash directly before a colon is special; the extra step skips that colon. Other
    // backslashes are ordinary characters of the name.
    if (*p == '\\' && p[1] == ':') {
      name += ':';
      p++;
      continue;
    }
    if (*p && *p != ':') {
      name += *p;
      continue;
    }
    // For "a::b" the loop stops at the second colon with one file added, and "b" is not read. A
    // trailing colon ends the list in the same way.
    if (name.empty()) break;  // an empty name ends the list
    if (add_file(td, name.c_str(), 0, 1) < 0) return 1;
    name.clear();
    // The name just added was the last one, so stepping further would read past the end of the
    // text.
    if (!*p) break;
  }
  // Compared with the count at the start and not with zero, because files from an earlier option
  // may exist already.
  if (td->files_index == before) {
    // Only separators: no name at all, so the job's names are generated.
    td->o.nr_files = nr_files;
    // The stored text is released and cleared together with the restored count, so the job looks
    // as if filename had not been given.
    free(td->o.filename);
    td->o.filename = nullptr;
  }
  return 0;
}

int str_opendir_cb(void* data, const char* str) {
  if (parse_dryrun()) return 0;
  thread_data* td = cb_data_to_td(data);
  // Restarts the count for the same reason as in str_filename_cb: the files found in the directory
  // replace the count from nrfiles unless the job already has files.
  if (!td->files_index) td->o.nr_files = 0;
  return add_dir_files(td, str);
}

// Splits a per-direction value at ",": three lists are read, write, trim;
// two are read and write (trim takes write's); one applies to all three.
std::vector<std::string> ddir_lists(const char* str) {
  // The value is trimmed once as a whole, so blanks around the single lists stay in them. The
  // result has at least one element, even for an empty value, and a fourth list and those after it
  // are dropped.
  std::vector<std::string> lists = split(trimmed(str ? str : ""), ',');
  if (lists.size() > DDIR_RWDIR_CNT) lists.resize(DDIR_RWDIR_CNT);
  return lists;
}

// The direction whose list a direction without a list of its own takes.
int list_source(int ddir, size_t nr_lists) {
  // With one list, write and trim both take read's; with two, trim takes write's; a direction that
  // has a list gets its own index back. The source of a borrowed list is a lower direction, which
  // lets callers that go upwards copy a result that is already complete.
  if (static_cast<size_t>(ddir) < nr_lists) return ddir;
  return nr_lists == 1 ? DDIR_READ : DDIR_WRITE;
}

// Shares entries without a percentage get: what is left of 100, evenly.
template <typename Entry, typename Perc>
int fill_missing_perc(Entry* e, unsigned int nr, Perc perc_of, unsigned int missing_mark,
                      const char* over_msg, bool refuse_over_100_always) {
  // Entries without a percentage are recognised by missing_mark, which lets the same code serve
  // 32-bit and 8-bit fields. perc_of returns a reference, so it is used both to read an entry and
  // to fill it in.
  unsigned int sum = 0, missing = 0;
  for (unsigned int i = 0; i < nr; i++) {
    if (perc_of(e[i]) == missing_mark)
      missing++;
    else
      sum += perc_of(e[i]);
  }
  // When refuse_over_100_always is false, a sum above 100 is refused only if at least two entries
  // are open. A single open entry would then get a share of 0 below.
  if (sum > 100 && (missing > 1 || refuse_over_100_always)) {
    log_err("%s", over_msg);
    return 1;
  }
  if (!missing) return 0;
  // The division is integral: "50" with two open entries gives them 25 each, while three open
  // entries and nothing else get 33 each. Testing sum against 100 first keeps the unsigned
  // subtraction from wrapping, and missing is non-zero here, so there is no division by zero.
  unsigned int share = missing == 1 && nr == 1 ? 100 : (sum < 100 ? (100 - sum) / missing : 0);
  for (unsigned int i = 0; i < nr; i++)
    if (perc_of(e[i]) == missing_mark) perc_of(e[i]) = share;
  return 0;
}

// Marks an entry without a percentage. Real percentages are capped at 100 before they are stored,
// so the two cannot be confused.
constexpr unsigned int kNoPerc = ~0U;

// Parses the split for one direction into a local array and copies it to the job only when the
// list as a whole is valid. "4k/10:64k/50:32k" leaves 40 for the last entry, is sorted to 4k, 32k,
// 64k, and sets the size limits of the direction to 4k and 64k.
int bssplit_ddir(thread_options* o, int ddir, const std::string& list) {
  struct bssplit entries[BSSPLIT_MAX];
  unsigned int nr = 0;
  // The start values are the opposite extremes, so the first entry sets both limits without a
  // special case.
  unsigned long long min_bs = ~0ULL, max_bs = 0;
  for (const std::string& entry : split(list, ':')) {
    // An empty entry ends the list. This accepts a trailing colon, and it also means that entries
    // after a double colon are not read.
    if (entry.empty()) break;
    // Keeps nr inside the array. Surplus entries are reported but do not fail the option; the
    // percentages are then worked out over the entries kept.
    if (nr == BSSPLIT_MAX) {
      log_err("kiv: hit max of %d split entries\n", BSSPLIT_MAX);
      break;
    }
    // Without a slash find returns npos, and substr(0, npos) is then the whole entry, so the size
    // needs no separate case.
    size_t slash = entry.find('/');
    std::string size = entry.substr(0, slash);
    long long bs;
    // The conversion is signed, so zero and negative sizes can be refused here before the value is
    // stored as unsigned.
    if (str_to_decimal(size.c_str(), &bs, true, o, false) || bs <= 0) {
      log_err("kiv: split conversion failed\n");
      return 1;
    }
    unsigned int perc = kNoPerc;
    if (slash != std::string::npos) {
      char* end;
      errno = 0;
      unsigned long p = strtoul(entry.c_str() + slash + 1, &end, 10);
      // The first comparison catches a slash with no digits after it, as in "4k/"; the second
      // catches text after the number, and errno catches overflow.
      if (end == entry.c_str() + slash + 1 || *end || errno) {
        log_err("kiv: split conversion failed\n");
        return 1;
      }
      // A percentage above 100 is lowered to 100, and a percentage of 0 counts as not given, so
      // "4k/0:8k/60" gives the first entry the remaining 40.
      if (p > 100) p = 100;
      if (p) perc = static_cast<unsigned int>(p);
    }
    entries[nr].bs = static_cast<uint64_t>(bs);
    entries[nr].perc = perc;
    if (entries[nr].bs < min_bs) min_bs = entries[nr].bs;
    if (entries[nr].bs > max_bs) max_bs = entries[nr].bs;
    nr++;
  }
  // No entries means nothing to store: the direction keeps its previous split and limits. This
  // happens for an empty list, such as the second one in "4k/100,".
  if (!nr) return 0;
  if (fill_missing_perc(
          entries, nr, [](struct bssplit& e) -> uint32_t& { return e.perc; }, kNoPerc,
          "kiv: bssplit percentages add to more than 100%\n", true))
    return 1;
  // Ascending by percentage. The sort is stable, so entries with equal percentages keep the order
  // in which they were written.
  std::stable_sort(entries, entries + nr, [](const struct bssplit& a, const struct bssplit& b) {
    return a.perc < b.perc;
  });
  // A dry run gets this far, which means that sizes and percentages have been checked, but the job
  // is left unchanged.
  if (parse_dryrun()) return 0;
  std::copy(entries, entries + nr, o->bssplit[ddir]);
  o->bssplit_nr[ddir] = nr;
  // These are the fields that bsrange fills too, so a split also sets the smallest and largest
  // block size of its direction.
  o->min_bs[ddir] = min_bs;
  o->max_bs[ddir] = max_bs;
  return 0;
}

int str_bssplit_cb(void* data, const char* str) {
  thread_options* o = to_options(data);
  std::vector<std::string> lists = ddir_lists(str);
  // Goes upwards through the directions, which list_source relies on: a direction without a list
  // copies from a lower one that was handled earlier in this loop.
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    int src = list_source(d, lists.size());
    if (src == d) {
      if (bssplit_ddir(o, d, lists[static_cast<size_t>(d)])) return 1;
    } else if (!parse_dryrun()) {
      // Copies the whole array and not just the used part; bssplit_nr says how many entries count.
      // On a dry run nothing was stored for the source, so the copy is skipped as well.
      std::copy(o->bssplit[src], o->bssplit[src] + BSSPLIT_MAX, o->bssplit[d]);
      o->bssplit_nr[d] = o->bssplit_nr[src];
      o->min_bs[d] = o->min_bs[src];
      o->max_bs[d] = o->max_bs[src];
    }
  }
  return 0;
}

int str_rwmix_read_cb(void* data, unsigned long long* val) {
  thread_options* o = to_options(data);
  // Both shares are written together, so they add up to 100 whichever of the two options was used:
  // rwmixread=70 gives 70 and 30. The table limits the value to 100, which keeps the unsigned
  // subtraction from wrapping.
  o->rwmix[DDIR_READ] = static_cast<unsigned int>(*val);
  o->rwmix[DDIR_WRITE] = 100 - static_cast<unsigned int>(*val);
  return 0;
}

int str_rwmix_write_cb(void* data, unsigned long long* val) {
  thread_options* o = to_options(data);
  // The mirror image of rwmixread. When a job gives both options, the one parsed later decides
  // both shares.
  o->rwmix[DDIR_WRITE] = static_cast<unsigned int>(*val);
  o->rwmix[DDIR_READ] = 100 - static_cast<unsigned int>(*val);
  return 0;
}

// "offset", "offset_increment": a size, a percentage of the file or a zone
// count; setting one form clears the others.
void set_offset_value(unsigned long long v, unsigned long long* value, unsigned int* percent,
                      unsigned int* nz) {
  *value = 0;
  *percent = 0;
  *nz = 0;
  // All three targets were cleared above, so each branch only has to set its own and a switch from
  // one form to another leaves nothing behind.
  if (parse_is_percent(v))
    *percent = parse_percent(v);
  else if (parse_is_zone(v))
    *nz = static_cast<unsigned int>(parse_zone(v));
  else
    *value = v;
}

// For offset=10% only start_offset_percent ends up non-zero; for a plain size only start_offset
// does.
int str_offset_cb(void* data, unsigned long long* v) {
  thread_options* o = to_options(data);
  set_offset_value(*v, &o->start_offset, &o->start_offset_percent, &o->start_offset_nz);
  return 0;
}

// Uses a second set of three fields, so the increment may be given in a different form from the
// offset it is added to.
int str_offset_increment_cb(void* data, unsigned long long* v) {
  thread_options* o = to_options(data);
  set_offset_value(*v, &o->offset_increment, &o->offset_increment_percent, &o->offset_increment_nz);
  return 0;
}

int str_zoneskip_cb(void* data, unsigned long long* v) {
  thread_options* o = to_options(data);
  // Takes a zone count or a byte value, and each branch clears the field of the other form, so at
  // most one of zone_skip and zone_skip_nz is non-zero.
  if (parse_is_zone(*v)) {
    o->zone_skip = 0;
    o->zone_skip_nz = static_cast<unsigned int>(parse_zone(*v));
  } else {
    o->zone_skip = *v;
    o->zone_skip_nz = 0;
  }
  return 0;
}

// "value[:center]" after a distribution name. 0, or 1 (message logged).
struct dist_params {
  // Its meaning follows the distribution: theta for zipf, h for pareto, the deviation for normal.
  // The callers copy it to the field that belongs to the kind.
  double value;
  // -1 when the text gave no center. Input outside 0 to 1 is refused, so a given center cannot be
  // mistaken for that mark.
  double center;
};

// Fills p for the distribution in kind, starting from defaults and replacing them by what follows
// the name. "zipf" gives 1.1 and center -1, "zipf:1.2" gives 1.2 and -1, and "zipf:1.2:0.5" sets
// both. Only the local result is written, so a failure leaves the job alone. The two messages are
// parameters because the callers word them differently.
int parse_dist_suffix(const char* str, unsigned int kind, dist_params* p, const char* bad_msg,
                      const char* zipf_msg) {
  const char* colon = str ? strchr(str, ':') : nullptr;
  p->center = -1;
  switch (kind) {
    case KIV_RAND_DIST_ZIPF:
      p->value = 1.1;
      break;
    case KIV_RAND_DIST_PARETO:
      p->value = 0.2;
      break;
    default:
      p->value = 0.0;
      break;
  }
  // The defaults are inside the accepted ranges, so a name without a suffix needs none of the
  // checks below.
  if (!colon) return 0;
  std::vector<std::string> parts = split(colon + 1, ':');
  // The part count is tested first, which makes "zipf:1:2:3" fail as a whole. The second number is
  // converted only when it exists, so the center otherwise stays at -1.
  if (parts.size() > 2 || str_to_float(parts[0].c_str(), &p->value) ||
      (parts.size() == 2 && str_to_float(parts[1].c_str(), &p->center))) {
    log_err("%s", bad_msg);
    return 1;
  }
  // Tested only for a given center, because the mark -1 would fail the range check.
  if (parts.size() == 2 && (p->center < 0.0 || p->center > 1.0)) {
    log_err("kiv: distribution center out of range (0 <= center <= 1.0)\n");
    return 1;
  }
  // Theta 1 is excluded because the usual zipf formulas divide by 1 - theta.
  if (kind == KIV_RAND_DIST_ZIPF && p->value == 1.0) {
    log_err("%s", zipf_msg);
    return 1;
  }
  // Both ends are excluded for pareto, whereas the normal deviation below may be 0 and has to stay
  // under 100.
  if (kind == KIV_RAND_DIST_PARETO && (p->value <= 0.0 || p->value >= 1.0)) {
    log_err("kiv: pareto input out of range (0 < input < 1.0)\n");
    return 1;
  }
  if (kind == KIV_RAND_DIST_GAUSS && (p->value < 0.0 || p->value >= 100.0)) {
    log_err("kiv: normal deviation out of range (0 <= input < 100.0)\n");
    return 1;
  }
  return 0;
}

// Handles the suffix of file_service_type. For random, roundrobin and sequential it is a count
// kept in file_service_nr; for the skewed kinds it is a distribution parameter, parsed by the same
// code as random_distribution. The results go to the job record, not to its options.
int str_fst_cb(void* data, const char* str) {
  thread_data* td = cb_data_to_td(data);
  thread_options* o = &td->o;
  unsigned int fst = o->file_service_type;
  if (fst == KIV_FSERVICE_RANDOM || fst == KIV_FSERVICE_RR || fst == KIV_FSERVICE_SEQ) {
    // Set before the suffix is examined, so "roundrobin" without a number means 1 and does not
    // keep the count of an earlier option.
    td->file_service_nr = 1;
    const char* colon = str ? strchr(str, ':') : nullptr;
    if (colon) {
      char* end;
      errno = 0;
      unsigned long nr = strtoul(colon + 1, &end, 10);
      // "random:4" passes and stores 4. An empty count, trailing text, overflow, zero and values
      // too large for an unsigned int are refused.
      if (end == colon + 1 || *end || errno || !nr || nr > UINT_MAX) {
        log_err("kiv: file service type random postfix parsing failed\n");
        return 1;
      }
      td->file_service_nr = static_cast<unsigned int>(nr);
    }
    return 0;
  }
  // Translates the service type into the matching distribution constant, because parse_dist_suffix
  // chooses its defaults and ranges by that.
  unsigned int kind;
  if (fst == KIV_FSERVICE_ZIPF)
    kind = KIV_RAND_DIST_ZIPF;
  else if (fst == KIV_FSERVICE_PARETO)
    kind = KIV_RAND_DIST_PARETO;
  else if (fst == KIV_FSERVICE_GAUSS)
    kind = KIV_RAND_DIST_GAUSS;
  else {
    log_err("kiv: bad file service type: %d\n", fst);
    return 1;
  }
  dist_params p;
  if (parse_dist_suffix(str, kind, &p, "kiv: file service type random postfix parsing failed\n",
                        "kiv: zipf theta must be different than 1.0\n"))
    return 1;
  // The suffix has been checked by now, so a dry run still reports a bad parameter while leaving
  // the job record unchanged.
  if (parse_dryrun()) return 0;
  if (kind == KIV_RAND_DIST_ZIPF)
    td->zipf_theta = p.value;
  else if (kind == KIV_RAND_DIST_PARETO)
    td->pareto_h = p.value;
  else
    td->gauss_dev = p.value;
  // Stored for the three kinds alike, including the -1 that says no center was given.
  td->random_center = p.center;
  return 0;
}

// Parses the zones of one direction, written as "access/size" entries. With "70/20:30" the second
// zone has no size and gets the remaining 80, so 70 percent of the accesses go to the first 20
// percent. When absolute is set, the part after the slash is a size in bytes and no shares are
// filled in.
int zone_split_ddir(thread_options* o, int ddir, const std::string& list, bool absolute) {
  struct zone_split entries[ZONESPLIT_MAX];
  unsigned int nr = 0;
  for (const std::string& entry : split(list, ':')) {
    if (entry.empty()) break;
    // The array bound again only cuts the list, but the access percentages of the entries kept
    // must still add up to 100, so a cut list usually fails further down.
    if (nr == ZONESPLIT_MAX) {
      log_err("kiv: hit max of %d split entries\n", ZONESPLIT_MAX);
      break;
    }
    size_t slash = entry.find('/');
    std::string access = entry.substr(0, slash);
    char* end;
    errno = 0;
    unsigned long a = strtoul(access.c_str(), &end, 10);
    // The limit of 100 is checked before the value is narrowed to 8 bits; without it 356 would be
    // stored as 100.
    if (access.empty() || *end || errno || a > 100) {
      log_err("kiv: split conversion failed\n");
      return 1;
    }
    // Only one of size and size_perc is filled in below, depending on the mode, so the entry is
    // zeroed first to keep the other from holding stack contents.
    entries[nr] = {};
    entries[nr].access_perc = static_cast<uint8_t>(a);
    // An entry without a slash and one with nothing after it both give an empty rest, which means
    // that no size was given.
    std::string rest = slash == std::string::npos ? std::string() : entry.substr(slash + 1);
    if (absolute) {
      long long size = 0;
      // An absolute zone without a size keeps 0; negative sizes are refused while the value is
      // still signed.
      if (!rest.empty() && (str_to_decimal(rest.c_str(), &size, true, o, false) || size < 0)) {
        log_err("kiv: split conversion failed\n");
        return 1;
      }
      entries[nr].size = static_cast<uint64_t>(size);
    } else {
      // Starts at 0, so a missing percentage and a written 0 both end up as the "no size given"
      // mark.
      unsigned long perc = 0;
      if (!rest.empty()) {
        errno = 0;
        perc = strtoul(rest.c_str(), &end, 10);
        if (*end || errno) {
          log_err("kiv: split conversion failed\n");
          return 1;
        }
      }
      // Capping at 100 keeps the value within 8 bits and clear of the 0xff mark.
      if (perc > 100) perc = 100;
      // 0xff marks "no size given" until the shares are filled in.
      entries[nr].size_perc = perc ? static_cast<uint8_t>(perc) : 0xff;
    }
    nr++;
  }
  // An empty list stores nothing, so the direction keeps its earlier zones.
  if (!nr) return 0;

  unsigned int access_sum = 0;
  for (unsigned int i = 0; i < nr; i++) access_sum += entries[i].access_perc;
  bool over = access_sum > 100;
  // The size percentages are added only in relative mode. Entries that still carry 0xff are left
  // out, since counting the mark as 255 would refuse a valid list.
  if (!absolute) {
    unsigned int sum = 0;
    for (unsigned int i = 0; i < nr; i++)
      if (entries[i].size_perc != 0xff) sum += entries[i].size_perc;
    over = over || sum > 100;
  }
  if (over) {
    log_err("kiv: zone_split percentages add to more than 100%%\n");
    return 1;
  }
  // Together with the test above this requires the access percentages to be exactly 100:
  // "60/50:30/50" adds up to 90 and is refused with got=90.
  if (access_sum < 100) {
    log_err("kiv: access percentage don't add up to 100 for zoned random distribution (got=%u)\n",
            access_sum);
    return 1;
  }
  // The result can be ignored and the message left empty, because a size sum above 100 was refused
  // earlier and the filling has no other way to fail.
  if (!absolute)
    fill_missing_perc(
        entries, nr, [](struct zone_split& e) -> uint8_t& { return e.size_perc; }, 0xffU, "",
        false);

  // Comes after the shares are filled in, so the debug output shows the sizes that will be used
  // and not the marks. It is printed on a dry run too.
  dprint(FD_PARSE, "zone ddir %d (nr=%u): \n", ddir, nr);
  for (unsigned int i = 0; i < nr; i++) {
    if (absolute)
      dprint(FD_PARSE, "\t%d: %u/%llu\n", i, entries[i].access_perc,
             static_cast<unsigned long long>(entries[i].size));
    else
      dprint(FD_PARSE, "\t%d: %u/%u\n", i, entries[i].access_perc, entries[i].size_perc);
  }
  if (parse_dryrun()) return 0;
  // The only place where this function changes the job, reached when each check has passed.
  std::copy(entries, entries + nr, o->zone_split[ddir]);
  o->zone_split_nr[ddir] = nr;
  return 0;
}

int parse_zoned(thread_options* o, const char* str, bool absolute) {
  const char* prefix = absolute ? "zoned_abs:" : "zoned:";
  // The kind was taken from the possible values, and the text has to carry the matching prefix
  // including its colon. A bare "zoned" without any zones is refused here.
  if (!str || strncmp(str, prefix, strlen(prefix))) {
    log_err("kiv: mismatch in zoned input <%s>\n", str ? str : "");
    return 1;
  }
  // Skips the prefix, so the colons that remain separate zones and the commas separate directions.
  std::vector<std::string> lists = ddir_lists(str + strlen(prefix));
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    // As with block size splits, a borrowed list comes from a lower direction that has been stored
    // already.
    int src = list_source(d, lists.size());
    if (src != d) {
      if (parse_dryrun()) continue;
      // Copies the full array, with zone_split_nr telling how many entries are in use.
      std::copy(o->zone_split[src], o->zone_split[src] + ZONESPLIT_MAX, o->zone_split[d]);
      o->zone_split_nr[d] = o->zone_split_nr[src];
    } else if (zone_split_ddir(o, d, lists[static_cast<size_t>(d)], absolute)) {
      // An error in a later direction comes after earlier ones were stored, so the counts of all
      // three are set to 0. The job then has no zones at all instead of a mixture.
      for (int k = 0; k < DDIR_RWDIR_CNT; k++) o->zone_split_nr[k] = 0;
      return 1;
    }
  }
  return 0;
}

int str_random_distribution_cb(void* data, const char* str) {
  thread_options* o = to_options(data);
  // The distribution itself was stored from its possible values. This callback adds the
  // parameters, which is why it branches on the stored kind and not on the text.
  unsigned int kind = o->random_distribution;
  if (kind == KIV_RAND_DIST_ZONED || kind == KIV_RAND_DIST_ZONED_ABS)
    return parse_zoned(o, str, kind == KIV_RAND_DIST_ZONED_ABS);
  // The plain random distribution has no parameters, so its text is not examined further.
  if (kind != KIV_RAND_DIST_ZIPF && kind != KIV_RAND_DIST_PARETO && kind != KIV_RAND_DIST_GAUSS)
    return 0;
  dist_params p;
  if (parse_dist_suffix(str, kind, &p, "kiv: random postfix parsing failed\n",
                        "kiv: zipf theta must different than 1.0\n"))
    return 1;
  if (parse_dryrun()) return 0;
  // Each kind has a field of its own, so the parameter of a distribution chosen earlier in the job
  // stays stored but belongs to a kind that is no longer selected.
  if (kind == KIV_RAND_DIST_ZIPF)
    o->zipf_theta = p.value;
  else if (kind == KIV_RAND_DIST_PARETO)
    o->pareto_h = p.value;
  else
    o->gauss_dev = p.value;
  o->random_center = p.center;
  return 0;
}

// --- CPU masks ---

constexpr int kMaxCpus = 512;

// Number of CPUs online now. sysconf returns -1 when it cannot tell; 1 is used then, which leaves
// CPU 0 as the only CPU a mask may name.
long online_cpus() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// "cpumask": bit n of the value allows CPU n (n below 32).
int str_cpumask_cb(void* data, unsigned long long* val) {
  if (parse_dryrun()) return 0;
  thread_options* o = to_options(data);
  // CPUs are numbered from 0, so the highest valid number is one less than the count. The value is
  // signed because it is compared with a signed index.
  long max_cpu = online_cpus() - 1;
  CPU_ZERO(&o->cpumask);
  // Goes through the low 32 bits of the value: 5 has bits 0 and 2 set and allows the CPUs 0 and 2.
  // The 1ULL keeps the shift in the 64-bit type of the value.
  for (int i = 0; i < 32; i++) {
    if (!(*val & (1ULL << i))) continue;
    if (i > max_cpu) {
      log_err("kiv: CPU %d too large (max=%ld)\n", i, max_cpu);
      return 1;
    }
    dprint(FD_PARSE, "set cpu allowed %d\n", i);
    CPU_SET(i, &o->cpumask);
  }
  // Set only after the loop, so a value that names a CPU the machine does not have leaves the flag
  // as it was.
  o->cpumask_set = 1;
  return 0;
}

// A CPU list: ","-separated CPU numbers and "a-b" ranges (a range that ends
// below its start adds nothing). The mask is only changed when the whole list
// is valid.
int set_cpu_list(cpu_set_t* mask, unsigned int* mask_set, const char* str) {
  // Built in a local mask so that an error in a later element cannot leave the caller's mask half
  // filled.
  cpu_set_t m;
  CPU_ZERO(&m);
  long max_cpu = online_cpus() - 1;
  // "0-2, 5" gives the elements "0-2" and "5" after trimming and sets the CPUs 0, 1, 2 and 5.
  // Empty elements, such as the one after a trailing comma, are skipped.
  for (const std::string& raw : split(trimmed(str ? str : ""), ',')) {
    std::string elem = trimmed(raw.c_str());
    if (elem.empty()) continue;
    size_t dash = elem.find('-');
    char* end;
    errno = 0;
    // strtol stops at the first character that is not part of the number, so end shows whether it
    // stopped at the dash of a range or at the end of the element.
    long first = strtol(elem.c_str(), &end, 10);
    long last = first;
    // A single number has to use up the whole element, and the start of a range has to end exactly
    // at the first dash. In "-3" the dash is at position 0 while the number ends at 2, so a
    // negative number is refused.
    bool bad = end == elem.c_str() || errno ||
               (dash == std::string::npos ? *end != '\0' : end != elem.c_str() + dash);
    // The second number has to reach the end of the element, which refuses "1-3-5" and "1-3x". An
    // open range such as "2-" has no digits after the dash and fails as well.
    if (!bad && dash != std::string::npos) {
      const char* second = elem.c_str() + dash + 1;
      last = strtol(second, &end, 10);
      bad = end == second || *end || errno;
    }
    if (bad || first < 0) {
      log_err("kiv: cpus_allowed parsing failed: %s\n", elem.c_str());
      return 1;
    }
    // Runs over both ends of the range. For a single CPU last equals first and the body runs once;
    // for "3-1" it does not run at all.
    for (long cpu = first; cpu <= last; cpu++) {
      // Tested before the online count, so a number beyond the fixed limit gets its own message.
      // Both tests come before CPU_SET, which must not be given a number outside the mask.
      if (cpu >= kMaxCpus) {
        log_err("kiv: your OS only supports up to %d CPUs\n", kMaxCpus);
        return 1;
      }
      if (cpu > max_cpu) {
        log_err("kiv: CPU %d too large (max=%ld)\n", static_cast<int>(cpu), max_cpu);
        return 1;
      }
      CPU_SET(static_cast<int>(cpu), &m);
      dprint(FD_PARSE, "set cpu allowed %d\n", static_cast<int>(cpu));
    }
  }
  *mask = m;
  *mask_set = 1;
  return 0;
}

// cpumask and cpus_allowed fill the same mask and flag. When both are given, the later one
// replaces the mask and does not add to it.
int str_cpus_allowed_cb(void* data, const char* str) {
  if (parse_dryrun()) return 0;
  thread_options* o = to_options(data);
  return set_cpu_list(&o->cpumask, &o->cpumask_set, str);
}

// Same list syntax, but for the mask of the verify threads, which is kept apart from the job's
// own.
int str_verify_cpus_allowed_cb(void* data, const char* str) {
  if (parse_dryrun()) return 0;
  thread_options* o = to_options(data);
  return set_cpu_list(&o->verify_cpumask, &o->verify_cpumask_set, str);
}

// The third user of the list parser, for the CPUs that compress logs.
int str_log_cpus_allowed_cb(void* data, const char* str) {
  if (parse_dryrun()) return 0;
  thread_options* o = to_options(data);
  return set_cpu_list(&o->log_gz_cpumask, &o->log_gz_cpumask_set, str);
}

// --- steady state ---

// The criterion was stored from the possible values; the threshold after ":"
// is a percentage ("%"), an IOPS number or a bandwidth size.
int str_steadystate_cb(void* data, const char* str) {
  thread_options* o = to_options(data);
  // The percent bit is removed before the comparison, because ss_state may already contain it and
  // the state would then match none of the four criteria.
  unsigned int state = o->ss_state & ~static_cast<unsigned int>(KIV_SS_PCT);
  if (state != KIV_SS_IOPS && state != KIV_SS_IOPS_SLOPE && state != KIV_SS_BW &&
      state != KIV_SS_BW_SLOPE) {
    log_err("kiv: unknown steady state criterion\n");
    return 1;
  }
  const char* colon = str ? strchr(str, ':') : nullptr;
  // A missing colon and a colon followed only by blanks both leave thr empty, so one test below
  // covers them.
  std::string thr = colon ? trimmed(colon + 1) : std::string();
  if (thr.empty()) {
    log_err("kiv: steadystate threshold must be specified in addition to criterion\n");
    return 1;
  }
  double limit;
  // The percent sign is looked at first, since it applies to each criterion. The default
  // "iops_slope:0.01%" takes this branch and ends with a limit of 0.01 and the percent bit set.
  if (thr.back() == '%') {
    thr.pop_back();
    if (str_to_float(thr.c_str(), &limit)) {
      log_err("kiv: could not parse steadystate threshold percentage\n");
      return 1;
    }
    dprint(FD_PARSE, "set steady state threshold to %f%%\n", limit);
    // Changes the local copy only; ss_state receives it at the end, together with the limit.
    state |= KIV_SS_PCT;
  } else if (state & KIV_SS_IOPS) {
    if (str_to_float(thr.c_str(), &limit)) {
      log_err("kiv: steadystate IOPS threshold postfix parsing failed\n");
      return 1;
    }
    dprint(FD_PARSE, "set steady state IOPS threshold to %f\n", limit);
  } else {
    // A bandwidth threshold is a size, so it goes through the size parser and is then converted to
    // the floating-point type that the other two forms produce directly.
    long long bw;
    if (str_to_decimal(thr.c_str(), &bw, true, o, false)) {
      log_err("kiv: steadystate BW threshold postfix parsing failed\n");
      return 1;
    }
    dprint(FD_PARSE, "set steady state BW threshold to %lld\n", bw);
    limit = static_cast<double>(bw);
  }
  // The criterion and the threshold have been checked by now. State and limit are stored side by
  // side, so that a failure cannot leave one without the other.
  if (parse_dryrun()) return 0;
  o->ss_state = state;
  o->ss_limit = limit;
  return 0;
}

// --- sample logs ---

// The value, if any, is the log's name prefix; giving the option turns the
// log on.
int set_log_file(char** file, unsigned int* on, const char* str) {
  // An option without a value, or with an empty one, keeps an earlier prefix and only turns the
  // log on.
  if (str && *str) {
    // Copied before the old prefix is freed, so a failed allocation leaves the old one in place.
    // The copy is needed because the option text belongs to the parser; kiv_options_free releases
    // it later.
    char* copy = strdup(str);
    if (!copy) return 1;
    free(*file);
    *file = copy;
  }
  *on = 1;
  return 0;
}

// This callback and the three after it differ only in the pair of fields they pass on.
// value_is_optional recognises the four of them by their addresses, so a new log option of this
// kind has to be added to its list too.
int str_write_bw_log_cb(void* data, const char* str) {
  thread_options* o = to_options(data);
  return set_log_file(&o->bw_log_file, &o->write_bw_log, str);
}

int str_write_lat_log_cb(void* data, const char* str) {
  thread_options* o = to_options(data);
  return set_log_file(&o->lat_log_file, &o->write_lat_log, str);
}

int str_write_iops_log_cb(void* data, const char* str) {
  thread_options* o = to_options(data);
  return set_log_file(&o->iops_log_file, &o->write_iops_log, str);
}

// Histogram logs have a prefix and a switch of their own, so they can be turned on without the
// plain latency log.
int str_write_hist_log_cb(void* data, const char* str) {
  thread_options* o = to_options(data);
  return set_log_file(&o->hist_log_file, &o->write_hist_log, str);
}

// --- buffer contents and verification patterns ---

// Parses the pattern (no formats) into buffer_pattern; a bad pattern leaves
// the old one and fails the option.
int str_buffer_pattern_cb(void* data, const char* str) {
  thread_options* o = to_options(data);
  // Parsed into a buffer of the same size as the target, so the length limit is the same and a bad
  // pattern cannot damage the stored one.
  char parsed[sizeof(o->buffer_pattern)];
  int ret = str ? parse_and_fill_pattern(str, static_cast<unsigned int>(strlen(str)), parsed,
                                         sizeof(parsed), nullptr, nullptr, nullptr)
                : -EINVAL;
  // A positive result is the number of pattern bytes. Zero bytes is treated as a failure as well,
  // because an empty pattern cannot fill a buffer.
  if (ret <= 0) return 1;
  memcpy(o->buffer_pattern, parsed, static_cast<size_t>(ret));
  o->buffer_pattern_bytes = static_cast<unsigned int>(ret);
  // A pattern excludes the other ways to fill a buffer: zeroing would replace it and scrambling
  // would change it. Since scramble_buffers is on by default, leaving it alone would spoil the
  // pattern.
  o->zero_buffers = 0;
  o->scramble_buffers = 0;
  // Refilling is needed when reads overwrite the buffers or when part of each buffer is
  // compressible data. The line uses td_ddir and compress_percentage as they stand at this moment,
  // so options that come later in the job are not taken into account.
  o->refill_buffers = o->compress_percentage || (o->td_ddir & TD_DDIR_READ) ? 1 : 0;
  return 0;
}

// Parses the pattern, with its "%o" formats (at most 8), into verify_pattern;
// a bad pattern leaves the old one and fails the option.
int str_verify_pattern_cb(void* data, const char* str) {
  thread_options* o = to_options(data);
  char parsed[sizeof(o->verify_pattern)];
  // Has as many slots as verify_fmt in the job, so the copy further down cannot overrun the
  // target.
  pattern_fmt fmt[sizeof(o->verify_fmt) / sizeof(o->verify_fmt[0])];
  // Used in both directions: it goes in as the number of slots available and comes back as the
  // number of formats found.
  unsigned int fmt_sz = sizeof(fmt) / sizeof(fmt[0]);
  int ret = str ? parse_and_fill_pattern(str, static_cast<unsigned int>(strlen(str)), parsed,
                                         sizeof(parsed), fmt_desc, fmt, &fmt_sz)
                : -EINVAL;
  if (ret <= 0) return 1;
  memcpy(o->verify_pattern, parsed, static_cast<size_t>(ret));
  o->verify_pattern_bytes = static_cast<unsigned int>(ret);
  // Copies only the formats that were found; verify_fmt_sz tells readers where the valid ones end.
  memcpy(o->verify_fmt, fmt, sizeof(fmt[0]) * fmt_sz);
  o->verify_fmt_sz = fmt_sz;
  // A pattern given on its own turns on pattern verification, while an explicit verify= that was
  // parsed before is respected. One that is parsed afterwards simply stores its own value over
  // this one.
  if (!kiv_option_is_set(o, verify)) o->verify = VERIFY_PATTERN;
  return 0;
}

int str_buffer_compress_cb(void* data, unsigned long long* val) {
  // The flag in the job record is set whatever the percentage is, so buffer_compress_percentage=0
  // sets it too.
  cb_data_to_td(data)->flags |= TD_F_COMPRESS;
  to_options(data)->compress_percentage = static_cast<unsigned int>(*val);
  return 0;
}

int str_dedupe_cb(void* data, unsigned long long* val) {
  thread_options* o = to_options(data);
  // Shares its flag with the compression option, because both need generated buffer contents.
  cb_data_to_td(data)->flags |= TD_F_COMPRESS;
  o->dedupe_percentage = static_cast<unsigned int>(*val);
  // Duplicate and unique buffers can alternate only if the contents are made anew for each write,
  // so refilling is switched on.
  o->refill_buffers = 1;
  return 0;
}

// --- replay ---

int str_replay_skip_cb(void* data, const char* str) {
  if (parse_dryrun()) return 0;
  thread_options* o = to_options(data);
  // Collected locally and stored at the end, so an unknown word leaves the old setting alone. The
  // new value replaces the old one: "read, trim" sets exactly the bits of these two directions.
  unsigned int skip = 0;
  for (const std::string& raw : split(str ? str : "", ',')) {
    std::string word = trimmed(raw.c_str());
    // Words are compared after trimming and have to match exactly. An empty word matches none of
    // them, so an empty value or a trailing comma is reported as an unknown type.
    if (word == "read")
      skip |= 1U << DDIR_READ;
    else if (word == "write")
      skip |= 1U << DDIR_WRITE;
    else if (word == "trim")
      skip |= 1U << DDIR_TRIM;
    else if (word == "sync")
      skip |= 1U << 3;
    else {
      log_err("Unknown skip type: %s\n", word.c_str());
      return 1;
    }
  }
  o->replay_skip = skip;
  return 0;
}

}  // namespace

// The job options, by category and group. An option's position is its bit in
// set_options, and options of equal priority are parsed in this order.
kiv_option kiv_options[KIV_MAX_OPTS] = {
    {
        .name = "description",
        .lname = "Description of job",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(description),
        .help = "Text job description",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_DESC,
    },
    {
        .name = "name",
        .lname = "Job name",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(name),
        .help = "Name of this job",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_DESC,
    },
    {
        .name = "wait_for",
        .lname = "Waitee name",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(wait_for),
        .help = "Name of the job this one wants to wait for before starting",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_DESC,
    },
    {
        .name = "filename",
        .lname = "Filename(s)",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(filename),
        .maxlen = 260,
        .prio = -1,
        .cb = {.str = str_filename_cb},
        .help = "File(s) to use for the workload",
        .category = KIV_OPT_C_FILE,
        .group = KIV_OPT_G_FILENAME,
    },
    {
        .name = "directory",
        .lname = "Directory",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(directory),
        .cb = {.str = str_directory_cb},
        .help = "Directory to store files in",
        .category = KIV_OPT_C_FILE,
        .group = KIV_OPT_G_FILENAME,
    },
    {
        .name = "filename_format",
        .lname = "Filename Format",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(filename_format),
        .prio = -1,
        .help = "Override default $jobname.$jobnum.$filenum naming",
        .def = "$jobname.$jobnum.$filenum",
        .category = KIV_OPT_C_FILE,
        .group = KIV_OPT_G_FILENAME,
    },
    {
        .name = "unique_filename",
        .lname = "Unique Filename",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(unique_filename),
        .help = "For network clients, prefix file with source IP",
        .def = "1",
        .category = KIV_OPT_C_FILE,
        .group = KIV_OPT_G_FILENAME,
    },
    {
        .name = "lockfile",
        .lname = "Lockfile",
        .type = KIV_OPT_STR,
        .off1 = OFF32(file_lock_mode),
        .prio = 1,
        .help = "Lock file when doing IO to it",
        .def = "none",
        .posval =
            {
                {.ival = "none", .oval = FILE_LOCK_NONE, .help = "No file locking"},
                {.ival = "exclusive", .oval = FILE_LOCK_EXCLUSIVE, .help = "Exclusive file lock"},
                {.ival = "readwrite", .oval = FILE_LOCK_READWRITE, .help = "Read vs write lock"},
            },
        .category = KIV_OPT_C_FILE,
        .group = KIV_OPT_G_FILENAME,
    },
    {
        .name = "opendir",
        .lname = "Open directory",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(opendir),
        .cb = {.str = str_opendir_cb},
        .help = "Recursively add files from this directory and down",
        .category = KIV_OPT_C_FILE,
        .group = KIV_OPT_G_FILENAME,
    },
    {
        .name = "allow_file_create",
        .lname = "Allow file create",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(allow_create),
        .help = "Permit kiv to create files, if they don't exist",
        .def = "1",
        .category = KIV_OPT_C_FILE,
        .group = KIV_OPT_G_FILENAME,
    },
    {
        .name = "allow_mounted_write",
        .lname = "Allow mounted write",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(allow_mounted_write),
        .help = "Allow writes to a mounted partition",
        .def = "0",
        .category = KIV_OPT_C_FILE,
        .group = KIV_OPT_G_FILENAME,
    },
    {
        .name = "rw",
        .lname = "Read/write",
        .alias = "readwrite",
        .type = KIV_OPT_STR,
        .off1 = OFF32(td_ddir),
        .cb = {.str = str_rw_cb},
        .help = "IO direction",
        .def = "read",
        .posval =
            {
                {.ival = "read", .oval = TD_DDIR_READ, .help = "Sequential read"},
                {.ival = "write", .oval = TD_DDIR_WRITE, .help = "Sequential write"},
                {.ival = "trim", .oval = TD_DDIR_TRIM, .help = "Sequential trim"},
                {.ival = "randread", .oval = TD_DDIR_RANDREAD, .help = "Random read"},
                {.ival = "randwrite", .oval = TD_DDIR_RANDWRITE, .help = "Random write"},
                {.ival = "randtrim", .oval = TD_DDIR_RANDTRIM, .help = "Random trim"},
                {.ival = "rw", .oval = TD_DDIR_RW, .help = "Sequential read and write mix"},
                {.ival = "readwrite", .oval = TD_DDIR_RW, .help = "Sequential read and write mix"},
                {.ival = "randrw", .oval = TD_DDIR_RANDRW, .help = "Random read and write mix"},
                {.ival = "trimwrite",
                 .oval = TD_DDIR_TRIMWRITE,
                 .help = "Trim and write mix, trims preceding writes"},
                {.ival = "randtrimwrite",
                 .oval = TD_DDIR_RANDTRIMWRITE,
                 .help = "Randomly trim and write mix, trims preceding writes"},
            },
        .verify = rw_verify,
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BASIC,
    },
    {
        .name = "rw_sequencer",
        .lname = "RW Sequencer",
        .type = KIV_OPT_STR,
        .off1 = OFF32(rw_seq),
        .help = "IO offset generator modifier",
        .def = "sequential",
        .posval =
            {
                {.ival = "sequential", .oval = RW_SEQ_SEQ, .help = "Generate sequential offsets"},
                {.ival = "identical", .oval = RW_SEQ_IDENT, .help = "Generate identical offsets"},
            },
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BASIC,
    },
    {
        .name = "ioengine",
        .lname = "IO Engine",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(ioengine),
        .cb = {.str = str_ioengine_cb},
        .help = "IO engine to use",
        .def = KIV_DEFAULT_IOENGINE,
        .posval =
            {
                {.ival = "sync", .help = "Use read/write"},
                {.ival = "psync", .help = "Use pread/pwrite"},
                {.ival = "vsync", .help = "Use readv/writev"},
                {.ival = "io_uring", .help = "Fast Linux native aio"},
                {.ival = "windowsaio", .help = "Windows native asynchronous IO"},
                {.ival = "mmap", .help = "Memory mapped IO"},
                {.ival = "null", .help = "Testing engine (no data transfer)"},
                {.ival = "net", .help = "Network IO"},
                {.ival = "cpuio", .help = "CPU cycle burner engine"},
                {.ival = "filecreate", .help = "File creation engine"},
                {.ival = "external", .help = "Load external engine (append name)"},
                {.ival = "nbd", .help = "Network Block Device (NBD) IO engine"},
            },
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BASIC,
    },
    {
        .name = "iodepth",
        .lname = "IO Depth",
        .type = KIV_OPT_INT,
        .off1 = OFF32(iodepth),
        .minval = 1,
        .interval = 1,
        .help = "Number of IO buffers to keep in flight",
        .def = "1",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BASIC,
    },
    {
        .name = "iodepth_batch",
        .lname = "IO Depth batch",
        .alias = "iodepth_batch_submit",
        .type = KIV_OPT_INT,
        .off1 = OFF32(iodepth_batch),
        .interval = 1,
        .help = "Number of IO buffers to submit in one go",
        .def = "1",
        .parent = "iodepth",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BASIC,
    },
    {
        .name = "iodepth_batch_complete_min",
        .lname = "Min IO buffers to retrieve",
        .alias = "iodepth_batch_complete",
        .type = KIV_OPT_INT,
        .off1 = OFF32(iodepth_batch_complete_min),
        .interval = 1,
        .help = "Min number of IO buffers to retrieve in one go",
        .def = "1",
        .parent = "iodepth",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BASIC,
    },
    {
        .name = "iodepth_batch_complete_max",
        .lname = "Max IO buffers to retrieve",
        .type = KIV_OPT_INT,
        .off1 = OFF32(iodepth_batch_complete_max),
        .interval = 1,
        .help = "Max number of IO buffers to retrieve in one go",
        .parent = "iodepth",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BASIC,
    },
    {
        .name = "iodepth_low",
        .lname = "IO Depth batch low",
        .type = KIV_OPT_INT,
        .off1 = OFF32(iodepth_low),
        .interval = 1,
        .help = "Low water mark for queuing depth",
        .parent = "iodepth",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BASIC,
    },
    {
        .name = "serialize_overlap",
        .lname = "Serialize overlap",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(serialize_overlap),
        .help = "Wait for in-flight IOs that collide to complete",
        .def = "0",
        .parent = "iodepth",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BASIC,
    },
    {
        .name = "io_submit_mode",
        .lname = "IO submit mode",
        .type = KIV_OPT_STR,
        .off1 = OFF32(io_submit_mode),
        .help = "How IO submissions and completions are done",
        .def = "inline",
        .posval =
            {
                {.ival = "inline", .oval = IO_MODE_INLINE, .help = "Submit and complete IO inline"},
                {.ival = "offload",
                 .oval = IO_MODE_OFFLOAD,
                 .help = "Offload submit and complete to threads"},
            },
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BASIC,
    },
    {
        .name = "size",
        .lname = "Size",
        .type = KIV_OPT_STR_VAL_ZONE,
        .off1 = OFF64(size),
        .cb = {.val = str_size_cb},
        .help = "Total size of device or files",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "io_size",
        .lname = "IO Size",
        .alias = "io_limit",
        .type = KIV_OPT_STR_VAL_ZONE,
        .off1 = OFF64(io_size),
        .cb = {.val = str_io_size_cb},
        .help = "Total size of I/O to be performed",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "offset",
        .lname = "IO offset",
        .alias = "fileoffset",
        .type = KIV_OPT_STR_VAL_ZONE,
        .off1 = OFF64(start_offset),
        .cb = {.val = str_offset_cb},
        .help = "Start IO from this offset",
        .def = "0",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "offset_align",
        .lname = "IO offset alignment",
        .type = KIV_OPT_ULL,
        .off1 = OFF64(start_offset_align),
        .help = "Start IO from this offset alignment",
        .def = "0",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "offset_increment",
        .lname = "IO offset increment",
        .type = KIV_OPT_STR_VAL_ZONE,
        .off1 = OFF64(offset_increment),
        .cb = {.val = str_offset_increment_cb},
        .help = "What is the increment from one offset to the next",
        .def = "0",
        .parent = "offset",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "number_ios",
        .lname = "Number of IOs to perform",
        .type = KIV_OPT_STR_VAL,
        .off1 = OFF64(number_ios),
        .help = "Force job completion after this number of IOs",
        .def = "0",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "bs",
        .lname = "Block size",
        .alias = "blocksize",
        .type = KIV_OPT_ULL,
        .off1 = OFF64(bs[DDIR_READ]),
        .off2 = OFF64(bs[DDIR_WRITE]),
        .off3 = OFF64(bs[DDIR_TRIM]),
        .minval = 1,
        .interval = 512,
        .help = "Block size unit",
        .def = "4096",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "ba",
        .lname = "Block size align",
        .alias = "blockalign",
        .type = KIV_OPT_ULL,
        .off1 = OFF64(ba[DDIR_READ]),
        .off2 = OFF64(ba[DDIR_WRITE]),
        .off3 = OFF64(ba[DDIR_TRIM]),
        .minval = 1,
        .help = "IO block offset alignment",
        .parent = "rw",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "bsrange",
        .lname = "Block size range",
        .alias = "blocksize_range",
        .type = KIV_OPT_RANGE,
        .off1 = OFF64(min_bs[DDIR_READ]),
        .off2 = OFF64(max_bs[DDIR_READ]),
        .off3 = OFF64(min_bs[DDIR_WRITE]),
        .off4 = OFF64(max_bs[DDIR_WRITE]),
        .off5 = OFF64(min_bs[DDIR_TRIM]),
        .off6 = OFF64(max_bs[DDIR_TRIM]),
        .minval = 1,
        .help = "Set block size range (in more detail than bs)",
        .parent = "rw",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "bssplit",
        .lname = "Block size split",
        .type = KIV_OPT_STR_ULL,
        .off1 = OFFPTR(bssplit),
        .cb = {.str = str_bssplit_cb},
        .help = "Set a specific mix of block sizes",
        .parent = "rw",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "bs_unaligned",
        .lname = "Block size unaligned",
        .alias = "blocksize_unaligned",
        .type = KIV_OPT_STR_SET,
        .off1 = OFF32(bs_unaligned),
        .help = "Don't sector align IO buffer sizes",
        .parent = "rw",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "bs_is_seq_rand",
        .lname = "Block size division is seq/random (not read/write)",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(bs_is_seq_rand),
        .help = "Consider any blocksize setting to be sequential,random",
        .def = "0",
        .parent = "bs",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "write_barrier",
        .lname = "Write barrier",
        .type = KIV_OPT_INT,
        .off1 = OFF32(barrier_blocks),
        .interval = 1,
        .help = "Make every Nth write a barrier write",
        .def = "0",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "mem",
        .lname = "I/O Memory",
        .alias = "iomem",
        .type = KIV_OPT_STR,
        .off1 = OFF32(mem_type),
        .cb = {.str = str_mem_cb},
        .help = "Backing type for IO buffers",
        .def = "malloc",
        .posval =
            {
                {.ival = "malloc", .oval = MEM_MALLOC, .help = "Use malloc(3) for IO buffers"},
                {.ival = "shm",
                 .oval = MEM_SHM,
                 .help = "Use shared memory segments for IO buffers"},
                {.ival = "shmhuge", .oval = MEM_SHMHUGE, .help = "Like shm, but use huge pages"},
                {.ival = "mmap",
                 .oval = MEM_MMAP,
                 .help = "Use mmap(2) (file or anon) for IO buffers"},
                {.ival = "mmaphuge", .oval = MEM_MMAPHUGE, .help = "Like mmap, but use huge pages"},
                {.ival = "mmapshared",
                 .oval = MEM_MMAPSHARED,
                 .help = "Like mmap, but use the shared flag"},
            },
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "iomem_align",
        .lname = "I/O memory alignment",
        .alias = "mem_align",
        .type = KIV_OPT_INT,
        .off1 = OFF32(mem_align),
        .help = "IO memory buffer offset alignment",
        .def = "0",
        .parent = "mem",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "read_beyond_wp",
        .lname = "Allow reads beyond the zone write pointer",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(read_beyond_wp),
        .help = "Allow reads beyond the zone write pointer",
        .def = "0",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "max_open_zones",
        .lname = "Per device/file maximum number of open zones",
        .type = KIV_OPT_INT,
        .off1 = OFF32(max_open_zones),
        .maxval = 4096,
        .help =
            "Limit on the number of simultaneously opened sequential write zones with zonemode=zbd",
        .def = "0",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "job_max_open_zones",
        .lname = "Job maximum number of open zones",
        .type = KIV_OPT_INT,
        .off1 = OFF32(job_max_open_zones),
        .maxval = 4096,
        .help = "Limit on the number of simultaneously opened sequential write zones with "
                "zonemode=zbd by one thread/process",
        .def = "0",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "ignore_zone_limits",
        .lname = "Ignore zone resource limits",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(ignore_zone_limits),
        .help = "Ignore the zone resource limits (max open/active zones) reported by the device",
        .def = "0",
        .category = KIV_OPT_C_IO,
    },
    {
        .name = "fill_device",
        .lname = "Fill device",
        .alias = "fill_fs",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(fill_device),
        .help = "Write until an ENOSPC error occurs",
        .def = "0",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "filesize",
        .lname = "File size",
        .type = KIV_OPT_STR_VAL,
        .off1 = OFF64(file_size_low),
        .off2 = OFF64(file_size_high),
        .minval = 1,
        .interval = 1024 * 1024,
        .help = "Size of individual files",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "file_append",
        .lname = "File append",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(file_append),
        .help = "IO will start at the end of the file(s)",
        .def = "0",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "nrfiles",
        .lname = "Number of files",
        .alias = "nr_files",
        .type = KIV_OPT_INT,
        .off1 = OFF32(nr_files),
        // A file's index is an int: more files cannot be addressed.
        .maxval = INT_MAX,
        .interval = 1,
        .help = "Split job workload between this number of files",
        .def = "1",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "openfiles",
        .lname = "Number of open files",
        .type = KIV_OPT_INT,
        .off1 = OFF32(open_files),
        .help = "Number of files to keep open at the same time",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "file_service_type",
        .lname = "File service type",
        .type = KIV_OPT_STR,
        .off1 = OFF32(file_service_type),
        .cb = {.str = str_fst_cb},
        .help = "How to select which file to service next",
        .def = "roundrobin",
        .posval =
            {
                {.ival = "random",
                 .oval = KIV_FSERVICE_RANDOM,
                 .help = "Choose a file at random (uniform)"},
                {.ival = "zipf", .oval = KIV_FSERVICE_ZIPF, .help = "Zipf randomized"},
                {.ival = "pareto", .oval = KIV_FSERVICE_PARETO, .help = "Pareto randomized"},
                {.ival = "normal",
                 .oval = KIV_FSERVICE_GAUSS,
                 .help = "Normal (Gaussian) randomized"},
                {.ival = "gauss", .oval = KIV_FSERVICE_GAUSS, .help = "Alias for normal"},
                {.ival = "roundrobin", .oval = KIV_FSERVICE_RR, .help = "Round robin select files"},
                {.ival = "sequential",
                 .oval = KIV_FSERVICE_SEQ,
                 .help = "Finish one file before moving to the next"},
            },
        .parent = "nrfiles",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "fallocate",
        .lname = "Fallocate",
        .type = KIV_OPT_STR,
        .off1 = OFF32(fallocate_mode),
        .help = "Whether pre-allocation is performed when laying out files",
        .def = "none",
        .posval =
            {
                {.ival = "none", .oval = KIV_FALLOCATE_NONE, .help = "Do not pre-allocate space"},
                {.ival = "native",
                 .oval = KIV_FALLOCATE_NATIVE,
                 .help = "Use native pre-allocation if possible"},
                {.ival = "posix", .oval = KIV_FALLOCATE_POSIX, .help = "Use posix_fallocate()"},
                {.ival = "keep",
                 .oval = KIV_FALLOCATE_KEEP_SIZE,
                 .help = "Use fallocate(..., FALLOC_FL_KEEP_SIZE, ...)"},
                {.ival = "truncate",
                 .oval = KIV_FALLOCATE_TRUNCATE,
                 .help = "Truncate file to final size instead of allocating"},
                {.ival = "0", .oval = KIV_FALLOCATE_NONE, .help = "Alias for 'none'"},
                {.ival = "1", .oval = KIV_FALLOCATE_POSIX, .help = "Alias for 'posix'"},
            },
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "fadvise_hint",
        .lname = "Fadvise hint",
        .type = KIV_OPT_STR,
        .off1 = OFF32(fadvise_hint),
        .help = "Use fadvise() to advise the kernel on IO pattern",
        .def = "1",
        .posval =
            {
                {.ival = "0", .oval = 0, .help = "Don't issue fadvise/madvise"},
                {.ival = "1", .oval = 1, .help = "Advise using kiv IO pattern"},
                {.ival = "random", .oval = 2, .help = "Advise using FADV_RANDOM"},
                {.ival = "sequential", .oval = 3, .help = "Advise using FADV_SEQUENTIAL"},
            },
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "fsync",
        .lname = "Fsync",
        .type = KIV_OPT_INT,
        .off1 = OFF32(fsync_blocks),
        .interval = 1,
        .help = "Issue fsync for writes every given number of blocks",
        .def = "0",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "fdatasync",
        .lname = "Fdatasync",
        .type = KIV_OPT_INT,
        .off1 = OFF32(fdatasync_blocks),
        .interval = 1,
        .help = "Issue fdatasync for writes every given number of blocks",
        .def = "0",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "overwrite",
        .lname = "Overwrite",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(overwrite),
        .help = "When writing, set whether to overwrite current data",
        .def = "0",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "create_serialize",
        .lname = "Create serialize",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(create_serialize),
        .help = "Serialize creation of job files",
        .def = "1",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "create_fsync",
        .lname = "Create fsync",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(create_fsync),
        .help = "fsync file after creation",
        .def = "1",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "create_on_open",
        .lname = "Create on open",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(create_on_open),
        .help = "Create files when they are opened for IO",
        .def = "0",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "pre_read",
        .lname = "Pre-read files",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(pre_read),
        .help = "Pre-read files before starting official testing",
        .def = "0",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "end_fsync",
        .lname = "End fsync",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(end_fsync),
        .help = "Include fsync at the end of job",
        .def = "0",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "fsync_on_close",
        .lname = "Fsync on close",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(fsync_on_close),
        .help = "fsync files on close",
        .def = "0",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "unlink",
        .lname = "Unlink file",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(unlink),
        .help = "Unlink created files after job has completed",
        .def = "0",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "unlink_each_loop",
        .lname = "Unlink file after each iteration",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(unlink_each_loop),
        .help = "Unlink created files after each iteration",
        .def = "0",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "create_only",
        .lname = "Create Only",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(create_only),
        .help = "Only perform file creation phase",
        .def = "0",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "randrepeat",
        .lname = "Random repeatable",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(rand_repeatable),
        .help = "Use repeatable random IO pattern",
        .def = "1",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RANDOM,
    },
    {
        .name = "randseed",
        .lname = "The random generator seed",
        .type = KIV_OPT_STR_VAL,
        .off1 = OFF64(rand_seed),
        .help = "Set the random generator seed value",
        .def = "0x89",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RANDOM,
    },
    {
        .name = "norandommap",
        .lname = "No randommap",
        .type = KIV_OPT_STR_SET,
        .off1 = OFF32(norandommap),
        .help = "Accept potential duplicate random blocks",
        .parent = "rw",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RANDOM,
    },
    {
        .name = "softrandommap",
        .lname = "Soft randommap",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(softrandommap),
        .help = "Set norandommap if randommap allocation fails",
        .def = "0",
        .parent = "norandommap",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RANDOM,
    },
    {
        .name = "random_generator",
        .lname = "Random Generator",
        .type = KIV_OPT_STR,
        .off1 = OFF32(random_generator),
        .help = "Type of random number generator to use",
        .def = "tausworthe",
        .posval =
            {
                {.ival = "tausworthe",
                 .oval = KIV_RAND_GEN_TAUSWORTHE,
                 .help = "Strong Tausworthe generator"},
                {.ival = "lfsr", .oval = KIV_RAND_GEN_LFSR, .help = "Variable length LFSR"},
                {.ival = "tausworthe64",
                 .oval = KIV_RAND_GEN_TAUSWORTHE64,
                 .help = "64-bit Tausworthe variant"},
            },
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RANDOM,
    },
    {
        .name = "random_distribution",
        .lname = "Random Distribution",
        .type = KIV_OPT_STR,
        .off1 = OFF32(random_distribution),
        .cb = {.str = str_random_distribution_cb},
        .help = "Random offset distribution generator",
        .def = "random",
        .posval =
            {
                {.ival = "random", .oval = KIV_RAND_DIST_RANDOM, .help = "Completely random"},
                {.ival = "zipf", .oval = KIV_RAND_DIST_ZIPF, .help = "Zipf distribution"},
                {.ival = "pareto", .oval = KIV_RAND_DIST_PARETO, .help = "Pareto distribution"},
                {.ival = "normal",
                 .oval = KIV_RAND_DIST_GAUSS,
                 .help = "Normal (Gaussian) distribution"},
                {.ival = "zoned", .oval = KIV_RAND_DIST_ZONED, .help = "Zoned random distribution"},
                {.ival = "zoned_abs",
                 .oval = KIV_RAND_DIST_ZONED_ABS,
                 .help = "Zoned absolute random distribution"},
            },
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RANDOM,
    },
    {
        .name = "percentage_random",
        .lname = "Percentage Random",
        .type = KIV_OPT_INT,
        .off1 = OFF32(perc_rand[DDIR_READ]),
        .off2 = OFF32(perc_rand[DDIR_WRITE]),
        .off3 = OFF32(perc_rand[DDIR_TRIM]),
        .maxval = 100,
        .interval = 5,
        .help = "Percentage of seq/random mix that should be random",
        .def = "100,100,100",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RANDOM,
    },
    {
        .name = "percentage_sequential",
        .lname = "Percentage Sequential",
        .type = KIV_OPT_DEPRECATED,
        .help = "Percentage of sequential IO (deprecated, use percentage_random)",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RANDOM,
    },
    {
        .name = "allrandrepeat",
        .lname = "All Random Repeat",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(allrand_repeatable),
        .help = "Use repeatable random numbers for everything",
        .def = "0",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RANDOM,
    },
    {
        .name = "direct",
        .lname = "Direct I/O",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(odirect),
        .help = "Use O_DIRECT IO (negates buffered)",
        .def = "0",
        .inverse = "buffered",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_TYPE,
    },
    {
        .name = "atomic",
        .lname = "Atomic I/O",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(oatomic),
        .help = "Use Atomic IO with O_DIRECT (implies O_DIRECT)",
        .def = "0",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_TYPE,
    },
    {
        .name = "buffered",
        .lname = "Buffered I/O",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(odirect),
        .neg = true,
        .help = "Use buffered IO (negates direct)",
        .def = "1",
        .inverse = "direct",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_TYPE,
    },
    {
        .name = "invalidate",
        .lname = "Cache invalidate",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(invalidate_cache),
        .help = "Invalidate buffer/page cache prior to running job",
        .def = "1",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_TYPE,
    },
    {
        .name = "sync",
        .lname = "Synchronous I/O",
        .type = KIV_OPT_STR,
        .off1 = OFF32(sync_io),
        .help = "Use synchronous write IO",
        .def = "none",
        .posval =
            {
                {.ival = "none", .oval = 0, .help = "No synchronous IO"},
                {.ival = "0", .oval = 0, .help = "Same as none"},
                {.ival = "sync", .oval = O_SYNC, .help = "Use synchronous file IO"},
                {.ival = "1", .oval = O_SYNC, .help = "Same as sync"},
            },
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_TYPE,
    },
    {
        .name = "loops",
        .lname = "Number of loops",
        .type = KIV_OPT_INT,
        .off1 = OFF32(loops),
        .interval = 1,
        .help = "Number of times to run the job",
        .def = "1",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_RUNTIME,
    },
    {
        .name = "numjobs",
        .lname = "Number of jobs",
        .type = KIV_OPT_INT,
        .off1 = OFF32(numjobs),
        .interval = 1,
        .help = "Duplicate this job this many times",
        .def = "1",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_RUNTIME,
    },
    {
        .name = "startdelay",
        .lname = "Start delay",
        .type = KIV_OPT_STR_VAL_TIME,
        .off1 = OFF64(start_delay),
        .off2 = OFF64(start_delay_high),
        .help = "Only start job when this period has passed",
        .def = "0",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_RUNTIME,
        .is_seconds = true,
        .is_time = true,
    },
    {
        .name = "runtime",
        .lname = "Runtime",
        .alias = "timeout",
        .type = KIV_OPT_STR_VAL_TIME,
        .off1 = OFF64(timeout),
        .help = "Stop workload when this amount of time has passed",
        .def = "0",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_RUNTIME,
        .is_seconds = true,
        .is_time = true,
    },
    {
        .name = "time_based",
        .lname = "Time based",
        .type = KIV_OPT_STR_SET,
        .off1 = OFF32(time_based),
        .help = "Keep running until runtime/timeout is met",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_RUNTIME,
    },
    {
        .name = "verify_only",
        .lname = "Verify only",
        .type = KIV_OPT_STR_SET,
        .off1 = OFF32(verify_only),
        .help = "Verifies previously written data is still valid",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_RUNTIME,
    },
    {
        .name = "ramp_time",
        .lname = "Ramp time",
        .type = KIV_OPT_STR_VAL_TIME,
        .off1 = OFF64(ramp_time),
        .help = "Ramp up time before measuring performance",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_RUNTIME,
        .is_seconds = true,
        .is_time = true,
    },
    {
        .name = "steadystate",
        .lname = "Steady state threshold",
        .alias = "ss",
        .type = KIV_OPT_STR,
        .off1 = OFF32(ss_state),
        .cb = {.str = str_steadystate_cb},
        .help = "Define the criterion and limit for assessing steady state performance",
        .def = "iops_slope:0.01%",
        .posval =
            {
                {.ival = "iops",
                 .oval = KIV_SS_IOPS,
                 .help = "maximum mean deviation of IOPS measurements"},
                {.ival = "iops_slope",
                 .oval = KIV_SS_IOPS_SLOPE,
                 .help = "slope calculated from IOPS measurements"},
                {.ival = "bw",
                 .oval = KIV_SS_BW,
                 .help = "maximum mean deviation of bandwidth measurements"},
                {.ival = "bw_slope",
                 .oval = KIV_SS_BW_SLOPE,
                 .help = "slope calculated from bandwidth measurements"},
            },
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_RUNTIME,
    },
    {
        .name = "steadystate_duration",
        .lname = "Steady state duration",
        .alias = "ss_dur",
        .type = KIV_OPT_STR_VAL_TIME,
        .off1 = OFF64(ss_dur),
        .help = "Stop workload upon attaining steady state for specified duration",
        .def = "0",
        .parent = "steadystate",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_RUNTIME,
        .is_seconds = true,
        .is_time = true,
    },
    {
        .name = "steadystate_ramp_time",
        .lname = "Steady state ramp time",
        .alias = "ss_ramp",
        .type = KIV_OPT_STR_VAL_TIME,
        .off1 = OFF64(ss_ramp_time),
        .help =
            "Delay before initiation of data collection for steady state job termination testing",
        .def = "0",
        .parent = "steadystate",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_RUNTIME,
        .is_seconds = true,
        .is_time = true,
    },
    {
        .name = "clocksource",
        .lname = "Clock source",
        .type = KIV_OPT_STR,
        .off1 = OFF32(clocksource),
        .cb = {.str = kiv_clock_source_cb},
        .help = "What type of timing source to use",
        .posval =
            {
                {.ival = "gettimeofday", .oval = CS_GTOD, .help = "Use gettimeofday(2) for timing"},
                {.ival = "clock_gettime",
                 .oval = CS_CGETTIME,
                 .help = "Use clock_gettime(2) for timing"},
                {.ival = "cpu", .oval = CS_CPUCLOCK, .help = "Use CPU private clock"},
            },
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CLOCK,
    },
    {
        .name = "gtod_cpu",
        .lname = "Dedicated gettimeofday() CPU",
        .type = KIV_OPT_INT,
        .off1 = OFF32(gtod_cpu),
        .help = "Set up dedicated gettimeofday() thread on this CPU",
        .verify = gtod_cpu_verify,
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CLOCK,
    },
    {
        .name = "verify",
        .lname = "Verify",
        .type = KIV_OPT_STR,
        .off1 = OFF32(verify),
        .help = "Verify data written",
        .def = "0",
        .posval =
            {
                {.ival = "0", .oval = VERIFY_NONE, .help = "Don't do IO verification"},
                {.ival = "md5", .oval = VERIFY_MD5, .help = "Use md5 checksums for verification"},
                {.ival = "crc64",
                 .oval = VERIFY_CRC64,
                 .help = "Use crc64 checksums for verification"},
                {.ival = "crc32",
                 .oval = VERIFY_CRC32,
                 .help = "Use crc32 checksums for verification"},
                {.ival = "crc32c-intel",
                 .oval = VERIFY_CRC32C,
                 .help = "Use crc32c checksums for verification (hw assisted, if available)"},
                {.ival = "crc32c",
                 .oval = VERIFY_CRC32C,
                 .help = "Use crc32c checksums for verification (hw assisted, if available)"},
                {.ival = "crc16",
                 .oval = VERIFY_CRC16,
                 .help = "Use crc16 checksums for verification"},
                {.ival = "crc7",
                 .oval = VERIFY_CRC7,
                 .help = "Use crc7 checksums for verification"},
                {.ival = "sha1",
                 .oval = VERIFY_SHA1,
                 .help = "Use sha1 checksums for verification"},
                {.ival = "sha256",
                 .oval = VERIFY_SHA256,
                 .help = "Use sha256 checksums for verification"},
                {.ival = "sha512",
                 .oval = VERIFY_SHA512,
                 .help = "Use sha512 checksums for verification"},
                {.ival = "sha3-224",
                 .oval = VERIFY_SHA3_224,
                 .help = "Use sha3-224 checksums for verification"},
                {.ival = "sha3-256",
                 .oval = VERIFY_SHA3_256,
                 .help = "Use sha3-256 checksums for verification"},
                {.ival = "sha3-384",
                 .oval = VERIFY_SHA3_384,
                 .help = "Use sha3-384 checksums for verification"},
                {.ival = "sha3-512",
                 .oval = VERIFY_SHA3_512,
                 .help = "Use sha3-512 checksums for verification"},
                {.ival = "xxhash",
                 .oval = VERIFY_XXHASH,
                 .help = "Use xxhash checksums for verification"},
                {.ival = "meta",
                 .oval = VERIFY_HDR_ONLY,
                 .help = "Use io information for verification. Now is equivalent to verify=null"},
                {.ival = "pattern", .oval = VERIFY_PATTERN_NO_HDR, .help = "Verify strict pattern"},
                {.ival = "null", .oval = VERIFY_NULL, .help = "Pretend to verify"},
            },
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "do_verify",
        .lname = "Perform verify step",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(do_verify),
        .help = "Run verification stage after write",
        .def = "1",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verifysort",
        .lname = "Verify sort",
        .type = KIV_OPT_SOFT_DEPRECATED,
        .help = "Sort written verify blocks for read back (ignored)",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verifysort_nr",
        .lname = "Verify Sort Nr",
        .type = KIV_OPT_SOFT_DEPRECATED,
        .help = "Pre-load and sort verify blocks for a read workload (ignored)",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verify_interval",
        .lname = "Verify interval",
        .type = KIV_OPT_INT,
        .off1 = OFF32(verify_interval),
        .minval = 80,
        .interval = 512,
        .help = "Store verify buffer header every N bytes",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verify_offset",
        .lname = "Verify offset",
        .type = KIV_OPT_INT,
        .off1 = OFF32(verify_offset),
        .minval = 40,
        .help = "Offset verify header location by N bytes",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verify_pattern",
        .lname = "Verify pattern",
        .type = KIV_OPT_STR,
        .cb = {.str = str_verify_pattern_cb},
        .help = "Fill pattern for IO buffers",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verify_fatal",
        .lname = "Verify fatal",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(verify_fatal),
        .help = "Exit on a single verify failure, don't continue",
        .def = "0",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verify_dump",
        .lname = "Verify dump",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(verify_dump),
        .help = "Dump contents of good and bad blocks on failure",
        .def = "0",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verify_async",
        .lname = "Verify asynchronously",
        .type = KIV_OPT_INT,
        .off1 = OFF32(verify_async),
        .help = "Number of async verifier threads to use",
        .def = "0",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verify_backlog",
        .lname = "Verify backlog",
        .type = KIV_OPT_STR_VAL,
        .off1 = OFF64(verify_backlog),
        .help = "Verify after this number of blocks are written",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verify_backlog_batch",
        .lname = "Verify backlog batch",
        .type = KIV_OPT_INT,
        .off1 = OFF32(verify_batch),
        .help = "Verify this number of IO blocks",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verify_async_cpus",
        .lname = "Async verify CPUs",
        .type = KIV_OPT_STR,
        .off1 = OFFPTR(verify_cpumask),
        .cb = {.str = str_verify_cpus_allowed_cb},
        .help = "Set CPUs allowed for async verify threads",
        // Not under verify_async: help lists only the last child's children.
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "experimental_verify",
        .lname = "Experimental Verify",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(experimental_verify),
        .help = "Enable experimental verification",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verify_state_load",
        .lname = "Load verify state",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(verify_state),
        .help = "Load verify termination state",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "verify_state_save",
        .lname = "Save verify state",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(verify_state_save),
        .help = "Save verify state on termination",
        .def = "1",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_VERIFY,
    },
    {
        .name = "write_iolog",
        .lname = "Write I/O log",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(write_iolog_file),
        .help = "Store IO pattern to file",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IOLOG,
    },
    {
        .name = "read_iolog",
        .lname = "Read I/O log",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(read_iolog_file),
        .help = "Playback IO pattern from file",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IOLOG,
    },
    {
        .name = "read_iolog_chunked",
        .lname = "Read I/O log in parts",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(read_iolog_chunked),
        .help = "Parse IO pattern in chunks",
        .def = "0",
        .parent = "read_iolog",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IOLOG,
    },
    {
        .name = "replay_no_stall",
        .lname = "Don't stall on replay",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(no_stall),
        .help = "Playback IO pattern file as fast as possible without stalls",
        .def = "0",
        .parent = "read_iolog",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IOLOG,
    },
    {
        .name = "replay_redirect",
        .lname = "Redirect device for replay",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(replay_redirect),
        .help = "Replay all I/O onto this device, regardless of trace device",
        .parent = "read_iolog",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IOLOG,
    },
    {
        .name = "replay_scale",
        .lname = "Replay offset scale factor",
        .type = KIV_OPT_INT,
        .off1 = OFF32(replay_scale),
        .minval = 1,
        .help = "Scale offset down by this factor",
        .def = "1",
        .parent = "read_iolog",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IOLOG,
    },
    {
        .name = "replay_align",
        .lname = "Replay alignment",
        .type = KIV_OPT_INT,
        .off1 = OFF32(replay_align),
        .help = "Align offsets to this blocksize",
        .parent = "read_iolog",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IOLOG,
        .pow2 = true,
    },
    {
        .name = "replay_time_scale",
        .lname = "Replay Time Scale",
        .type = KIV_OPT_INT,
        .off1 = OFF32(replay_time_scale),
        .minval = 1,
        .help = "Scale time for replay events",
        .def = "100",
        .parent = "read_iolog",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IOLOG,
    },
    {
        .name = "replay_skip",
        .lname = "Replay Skip",
        .type = KIV_OPT_STR,
        .off1 = OFF32(replay_skip),
        .cb = {.str = str_replay_skip_cb},
        .help = "Skip certain IO types (read,write,trim,flush)",
        .parent = "read_iolog",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IOLOG,
    },
    {
        .name = "merge_blktrace_file",
        .lname = "Merged blktrace output filename",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(merge_blktrace_file),
        .help = "Merged blktrace output filename",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IOLOG,
    },
    {
        .name = "merge_blktrace_scalars",
        .lname = "Percentage to scale each trace",
        .type = KIV_OPT_FLOAT_LIST,
        .off1 = OFFPTR(merge_blktrace_scalars),
        .minfp = 0.0,
        .maxlen = 20,
        .help = "Percentage to scale each trace",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IOLOG,
    },
    {
        .name = "merge_blktrace_iters",
        .lname = "Number of iterations to run per trace",
        .type = KIV_OPT_FLOAT_LIST,
        .off1 = OFFPTR(merge_blktrace_iters),
        .minfp = 0.0,
        .maxlen = 20,
        .help = "Number of iterations to run per trace",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IOLOG,
    },
    {
        .name = "exec_prerun",
        .lname = "Pre-execute runnable",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(exec_prerun),
        .help = "Execute this file prior to running job",
        .category = KIV_OPT_C_GENERAL,
    },
    {
        .name = "exec_postrun",
        .lname = "Post-execute runnable",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(exec_postrun),
        .help = "Execute this file after running job",
        .category = KIV_OPT_C_GENERAL,
    },
    {
        .name = "lockmem",
        .lname = "Lock memory",
        .type = KIV_OPT_STR_VAL,
        .off1 = OFF64(lockmem),
        .interval = 1024 * 1024,
        .help = "Lock down this amount of memory (per worker)",
        .def = "0",
        .category = KIV_OPT_C_GENERAL,
    },
    {
        .name = "unified_rw_reporting",
        .lname = "Unified RW Reporting",
        .type = KIV_OPT_STR,
        .off1 = OFF32(unified_rw_rep),
        .help = "Unify reporting across data direction",
        .def = "none",
        .posval =
            {
                {.ival = "none", .oval = 0, .help = "Normal statistics reporting"},
                {.ival = "mixed", .oval = 1, .help = "Statistics are summed per data direction"},
                {.ival = "both",
                 .oval = 2,
                 .help = "Statistics are reported normally, followed by the mixed statistics"},
                {.ival = "0", .oval = 0, .help = "Alias for 'none'"},
                {.ival = "1", .oval = 1, .help = "Alias for 'mixed'"},
                {.ival = "2", .oval = 2, .help = "Alias for 'both'"},
            },
        .category = KIV_OPT_C_GENERAL,
    },
    {
        .name = "kb_base",
        .lname = "KB Base",
        .type = KIV_OPT_STR,
        .off1 = OFF32(kb_base),
        .prio = 1,
        .help = "Unit prefix interpretation for quantities of data (IEC and SI)",
        .def = "1024",
        .posval =
            {
                {.ival = "1024",
                 .oval = 1024,
                 .help = "Inputs invert IEC and SI prefixes (for compatibility); outputs prefer "
                         "binary"},
                {.ival = "1000",
                 .oval = 1000,
                 .help = "Inputs use IEC and SI prefixes; outputs prefer SI"},
            },
        .category = KIV_OPT_C_GENERAL,
    },
    {
        .name = "unit_base",
        .lname = "Unit for quantities of data (Bits or Bytes)",
        .type = KIV_OPT_STR,
        .off1 = OFF32(unit_base),
        .prio = 1,
        .help = "Bit multiple of result summary data (8 for byte, 1 for bit)",
        .posval =
            {
                {.ival = "0", .oval = 0, .help = "Auto-detect"},
                {.ival = "8", .oval = 4, .help = "Normal (byte based)"},
                {.ival = "1", .oval = 5, .help = "Bit based"},
            },
        .category = KIV_OPT_C_GENERAL,
    },
    {
        .name = "hugepage-size",
        .lname = "Hugepage size",
        .type = KIV_OPT_INT,
        .off1 = OFF32(hugepage_size),
        .interval = 1024 * 1024,
        .help = "When using hugepages, specify size of each page",
        .def = "2097152",
        .category = KIV_OPT_C_GENERAL,
    },
    {
        .name = "zonemode",
        .lname = "Zone mode",
        .type = KIV_OPT_STR,
        .off1 = OFF32(zone_mode),
        .help = "Mode for the zonesize, zonerange and zoneskip parameters",
        .def = "none",
        .posval =
            {
                {.ival = "none", .oval = ZONE_MODE_NONE, .help = "no zoning"},
                {.ival = "strided",
                 .oval = ZONE_MODE_STRIDED,
                 .help = "perform I/O in one zone at a time and skip zoneskip bytes after each "
                         "zone"},
                {.ival = "zbd",
                 .oval = ZONE_MODE_ZBD,
                 .help = "zoned block device mode; a regular file F with a state file F.zones "
                         "beside it is an emulated host-managed drive (see README)"},
            },
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_ZONE,
    },
    {
        .name = "zonesize",
        .lname = "Zone size",
        .type = KIV_OPT_STR_VAL,
        .off1 = OFF64(zone_size),
        .interval = 1024 * 1024,
        .help = "Amount of data to read per zone",
        .def = "0",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_ZONE,
    },
    {
        .name = "zonecapacity",
        .lname = "Zone capacity",
        .type = KIV_OPT_STR_VAL,
        .off1 = OFF64(zone_capacity),
        .interval = 1024 * 1024,
        .help = "Capacity per zone",
        .def = "0",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_ZONE,
    },
    {
        .name = "zonerange",
        .lname = "Zone range",
        .type = KIV_OPT_STR_VAL,
        .off1 = OFF64(zone_range),
        .interval = 1024 * 1024,
        .help = "Give size of an IO zone",
        .def = "0",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_ZONE,
    },
    {
        .name = "zoneskip",
        .lname = "Zone skip",
        .type = KIV_OPT_STR_VAL_ZONE,
        .off1 = OFF64(zone_skip),
        .cb = {.val = str_zoneskip_cb},
        .help = "Space between IO zones",
        .def = "0",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_ZONE,
    },
    {
        .name = "zone_reset_threshold",
        .lname = "Zone reset threshold",
        .type = KIV_OPT_FLOAT_LIST,
        .off1 = OFFPTR(zrt),
        .maxfp = 1.0,
        .minfp = 0.0,
        .maxlen = 1,
        .help = "Zoned block device reset threshold",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_ZONE,
    },
    {
        .name = "zone_reset_frequency",
        .lname = "Zone reset frequency",
        .type = KIV_OPT_FLOAT_LIST,
        .off1 = OFFPTR(zrf),
        .maxfp = 1.0,
        .minfp = 0.0,
        .maxlen = 1,
        .help = "Zoned block device zone reset frequency in HZ",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_ZONE,
    },
    {
        .name = "rwmixread",
        .lname = "Read/write mix read",
        .type = KIV_OPT_INT,
        .maxval = 100,
        .interval = 5,
        .cb = {.val = str_rwmix_read_cb},
        .help = "Percentage of mixed workload that is reads",
        .def = "50",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RWMIX,
    },
    {
        .name = "rwmixwrite",
        .lname = "Read/write mix write",
        .type = KIV_OPT_INT,
        .maxval = 100,
        .interval = 5,
        .cb = {.val = str_rwmix_write_cb},
        .help = "Percentage of mixed workload that is writes",
        .def = "50",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RWMIX,
    },
    {
        .name = "rwmixcycle",
        .lname = "Read/write mix cycle",
        .type = KIV_OPT_DEPRECATED,
        .help = "Cycle period for mixed read/write workloads",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RWMIX,
    },
    {
        .name = "nice",
        .lname = "Nice",
        .type = KIV_OPT_INT,
        .off1 = OFF32(nice),
        .maxval = 19,
        .minval = -20,
        .interval = 1,
        .help = "Set job CPU nice value",
        .def = "0",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CRED,
    },
    {
        .name = "cpumask",
        .lname = "CPU mask",
        .type = KIV_OPT_INT,
        .off1 = OFFPTR(cpumask),
        .cb = {.val = str_cpumask_cb},
        .help = "CPU affinity mask",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CRED,
    },
    {
        .name = "cpus_allowed",
        .lname = "CPUs allowed",
        .type = KIV_OPT_STR,
        .off1 = OFFPTR(cpumask),
        .cb = {.str = str_cpus_allowed_cb},
        .help = "Set CPUs allowed",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CRED,
    },
    {
        .name = "cpus_allowed_policy",
        .lname = "CPUs allowed distribution policy",
        .type = KIV_OPT_STR,
        .off1 = OFF32(cpus_allowed_policy),
        .prio = 1,
        .help = "Distribution policy for cpus_allowed",
        .posval =
            {
                {.ival = "shared", .oval = KIV_CPUS_SHARED, .help = "Mask shared between threads"},
                {.ival = "split", .oval = KIV_CPUS_SPLIT, .help = "Mask split between threads"},
            },
        .parent = "cpus_allowed",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CRED,
    },
    {
        .name = "uid",
        .lname = "User ID",
        .type = KIV_OPT_INT,
        .off1 = OFF32(uid),
        .help = "Run job with this user ID",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CRED,
    },
    {
        .name = "gid",
        .lname = "Group ID",
        .type = KIV_OPT_INT,
        .off1 = OFF32(gid),
        .help = "Run job with this group ID",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CRED,
    },
    {
        .name = "thinktime",
        .lname = "Thinktime",
        .type = KIV_OPT_INT,
        .off1 = OFF32(thinktime),
        .interval = 1000,
        .help = "Idle time between IO buffers (usec)",
        .def = "0",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_THINKTIME,
        .is_time = true,
    },
    {
        .name = "thinktime_spin",
        .lname = "Thinktime spin",
        .type = KIV_OPT_INT,
        .off1 = OFF32(thinktime_spin),
        .help = "Start think time by spinning this amount (usec)",
        .def = "0",
        .parent = "thinktime",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_THINKTIME,
        .is_time = true,
    },
    {
        .name = "thinktime_blocks",
        .lname = "Thinktime blocks",
        .type = KIV_OPT_INT,
        .off1 = OFF32(thinktime_blocks),
        .help = "IO buffer period between 'thinktime'",
        .def = "1",
        .parent = "thinktime",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_THINKTIME,
    },
    {
        .name = "thinktime_blocks_type",
        .lname = "Thinktime blocks type",
        .type = KIV_OPT_STR,
        .off1 = OFF32(thinktime_blocks_type),
        .help = "How thinktime_blocks takes effect",
        .def = "complete",
        .posval =
            {
                {.ival = "complete",
                 .oval = THINKTIME_BLOCKS_TYPE_COMPLETE,
                 .help = "thinktime_blocks takes effect at the completion side"},
                {.ival = "issue",
                 .oval = THINKTIME_BLOCKS_TYPE_ISSUE,
                 .help = "thinktime_blocks takes effect at the issue side"},
            },
        .parent = "thinktime",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_THINKTIME,
    },
    {
        .name = "thinktime_iotime",
        .lname = "IO time interval between 'thinktime'",
        .type = KIV_OPT_INT,
        .off1 = OFF32(thinktime_iotime),
        .help = "IO time interval between 'thinktime'",
        .def = "0",
        .parent = "thinktime",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_THINKTIME,
        .is_seconds = true,
        .is_time = true,
    },
    {
        .name = "rate",
        .lname = "I/O rate",
        .type = KIV_OPT_ULL,
        .off1 = OFF64(rate[DDIR_READ]),
        .off2 = OFF64(rate[DDIR_WRITE]),
        .off3 = OFF64(rate[DDIR_TRIM]),
        .help = "Set bandwidth rate",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RATE,
    },
    {
        .name = "rate_min",
        .lname = "I/O min rate",
        .alias = "ratemin",
        .type = KIV_OPT_ULL,
        .off1 = OFF64(ratemin[DDIR_READ]),
        .off2 = OFF64(ratemin[DDIR_WRITE]),
        .off3 = OFF64(ratemin[DDIR_TRIM]),
        .help = "Job must meet this rate or it will be shutdown",
        .parent = "rate",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RATE,
    },
    {
        .name = "rate_iops",
        .lname = "I/O rate IOPS",
        .type = KIV_OPT_INT,
        .off1 = OFF32(rate_iops[DDIR_READ]),
        .off2 = OFF32(rate_iops[DDIR_WRITE]),
        .off3 = OFF32(rate_iops[DDIR_TRIM]),
        .help = "Limit IO used to this number of IO operations/sec",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RATE,
    },
    {
        .name = "rate_iops_min",
        .lname = "I/O min rate IOPS",
        .type = KIV_OPT_INT,
        .off1 = OFF32(rate_iops_min[DDIR_READ]),
        .off2 = OFF32(rate_iops_min[DDIR_WRITE]),
        .off3 = OFF32(rate_iops_min[DDIR_TRIM]),
        .help = "Job must meet this rate or it will be shut down",
        .parent = "rate_iops",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RATE,
    },
    {
        .name = "rate_process",
        .lname = "Rate Process",
        .type = KIV_OPT_STR,
        .off1 = OFF32(rate_process),
        .help = "What process controls how rated IO is managed",
        .def = "linear",
        .posval =
            {
                {.ival = "linear", .oval = 0, .help = "Linear rate of IO"},
                {.ival = "poisson", .oval = 1, .help = "Rate follows Poisson process"},
            },
        .parent = "rate",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RATE,
    },
    {
        .name = "rate_cycle",
        .lname = "I/O rate cycle",
        .alias = "ratecycle",
        .type = KIV_OPT_INT,
        .off1 = OFF32(ratecycle),
        .help = "Window average for rate limits (msec)",
        .def = "1000",
        .parent = "rate",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RATE,
    },
    {
        .name = "due_lat",
        .lname = "Latency from the due time",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(due_lat),
        .help = "Also measure rate-limited I/O from its due time on the rate schedule",
        .def = "0",
        .parent = "rate",
        .category = KIV_OPT_C_STAT,
        .group = KIV_OPT_G_RATE,
    },
    {
        .name = "rate_ignore_thinktime",
        .lname = "Rate ignore thinktime",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(rate_ign_think),
        .help = "Rated IO ignores thinktime settings",
        .parent = "rate",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_RATE,
    },
    {
        .name = "max_latency",
        .lname = "Max Latency (usec)",
        .type = KIV_OPT_ULL,
        .off1 = OFF64(max_latency[DDIR_READ]),
        .off2 = OFF64(max_latency[DDIR_WRITE]),
        .off3 = OFF64(max_latency[DDIR_TRIM]),
        .help = "Maximum tolerated IO latency (usec)",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_LATPROF,
        .is_time = true,
    },
    {
        .name = "latency_target",
        .lname = "Latency Target (usec)",
        .type = KIV_OPT_STR_VAL_TIME,
        .off1 = OFF64(latency_target),
        .help = "Ramp to max queue depth supporting this latency",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_LATPROF,
        .is_time = true,
    },
    {
        .name = "latency_window",
        .lname = "Latency Window (usec)",
        .type = KIV_OPT_STR_VAL_TIME,
        .off1 = OFF64(latency_window),
        .help = "Time to sustain latency_target",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_LATPROF,
        .is_time = true,
    },
    {
        .name = "latency_percentile",
        .lname = "Latency Percentile",
        .type = KIV_OPT_FLOAT_LIST,
        .off1 = OFFPTR(latency_percentile),
        .maxfp = 100.0,
        .minfp = 0.0,
        .maxlen = 1,
        .help = "Percentile of IOs must be below latency_target",
        .def = "100",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_LATPROF,
    },
    {
        .name = "latency_run",
        .lname = "Latency Run",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(latency_run),
        .help = "Keep adjusting queue depth to match latency_target",
        .def = "0",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_LATPROF,
    },
    {
        .name = "exitall",
        .lname = "Exit-all on terminate",
        .type = KIV_OPT_STR_SET,
        .cb = {.i = str_exitall_cb},
        .help = "Terminate all jobs when one exits",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_PROCESS,
    },
    {
        .name = "exit_what",
        .lname = "What jobs to quit on terminate",
        .type = KIV_OPT_STR,
        .off1 = OFF32(exit_what),
        .help = "Fine-grained control for exitall",
        .def = "group",
        .posval =
            {
                {.ival = "group",
                 .oval = static_cast<unsigned long long>(TERMINATE_GROUP),
                 .help = "exit_all=1 default behaviour"},
                {.ival = "stonewall",
                 .oval = static_cast<unsigned long long>(TERMINATE_STONEWALL),
                 .help = "quit all currently running jobs; continue with next stonewall"},
                {.ival = "all",
                 .oval = static_cast<unsigned long long>(TERMINATE_ALL),
                 .help = "Quit everything"},
            },
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_PROCESS,
    },
    {
        .name = "exitall_on_error",
        .lname = "Exit-all on terminate in error",
        .type = KIV_OPT_STR_SET,
        .off1 = OFF32(exitall_error),
        .help = "Terminate all jobs when one exits in error",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_PROCESS,
    },
    {
        .name = "stonewall",
        .lname = "Wait for previous",
        .alias = "wait_for_previous",
        .type = KIV_OPT_STR_SET,
        .off1 = OFF32(stonewall),
        .help = "Insert a hard barrier between this job and previous",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_PROCESS,
    },
    {
        .name = "new_group",
        .lname = "New group",
        .type = KIV_OPT_STR_SET,
        .off1 = OFF32(new_group),
        .help = "Mark the start of a new group (for reporting)",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_PROCESS,
    },
    {
        .name = "thread",
        .lname = "Thread",
        .type = KIV_OPT_STR_SET,
        .off1 = OFF32(use_thread),
        .help = "Use threads instead of processes",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_PROCESS,
    },
    {
        .name = "per_job_logs",
        .lname = "Per Job Logs",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(per_job_logs),
        .help = "Include job number in generated log files or not",
        .def = "1",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "write_bw_log",
        .lname = "Write bandwidth log",
        .type = KIV_OPT_STR,
        .off1 = OFFSTR(bw_log_file),
        .cb = {.str = str_write_bw_log_cb},
        .help = "Write log of bandwidth during run",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "write_lat_log",
        .lname = "Write latency log",
        .type = KIV_OPT_STR,
        .off1 = OFFSTR(lat_log_file),
        .cb = {.str = str_write_lat_log_cb},
        .help = "Write log of latency during run",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "write_iops_log",
        .lname = "Write IOPS log",
        .type = KIV_OPT_STR,
        .off1 = OFFSTR(iops_log_file),
        .cb = {.str = str_write_iops_log_cb},
        .help = "Write log of IOPS during run",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_entries",
        .lname = "Log entries",
        .type = KIV_OPT_INT,
        .off1 = OFF32(log_entries),
        .maxval = 1048576,
        .minval = 1024,
        .help = "Initial number of entries in a job IO log",
        .def = "1024",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_avg_msec",
        .lname = "Log averaging (msec)",
        .type = KIV_OPT_INT,
        .off1 = OFF32(log_avg_msec),
        .help = "Average bw/iops/lat logs over this period of time",
        .def = "0",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_hist_msec",
        .lname = "Log histograms (msec)",
        .type = KIV_OPT_INT,
        .off1 = OFF32(log_hist_msec),
        .help = "Dump completion latency histograms at frequency of this time value",
        .def = "0",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_hist_coarseness",
        .lname = "Histogram logs coarseness",
        .type = KIV_OPT_INT,
        .off1 = OFF32(log_hist_coarseness),
        .help =
            "Integer in range [0,6]. Higher coarseness outputs fewer histogram bins per sample. "
            "The number of bins for these are [1216, 608, 304, 152, 76, 38, 19] respectively.",
        .def = "0",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "write_hist_log",
        .lname = "Write latency histogram logs",
        .type = KIV_OPT_STR,
        .off1 = OFFSTR(hist_log_file),
        .cb = {.str = str_write_hist_log_cb},
        .help = "Write log of latency histograms during run",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_max_value",
        .lname = "Log maximum instead of average",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(log_max),
        .help = "Log max sample in a window instead of average",
        .def = "0",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_offset",
        .lname = "Log offset of IO",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(log_offset),
        .help = "Include offset of IO for each log entry",
        .def = "0",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_prio",
        .lname = "Log priority of IO",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(log_prio),
        .help = "Include priority value of IO for each log entry",
        .def = "0",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_compression",
        .lname = "Log compression",
        .type = KIV_OPT_INT,
        .off1 = OFF32(log_gz),
        .maxval = 512 * 1024 * 1024ULL,
        .minval = 1024,
        .help = "Log in compressed chunks of this size",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_compression_cpus",
        .lname = "Log Compression CPUs",
        .type = KIV_OPT_STR,
        .off1 = OFFPTR(log_gz_cpumask),
        .cb = {.str = str_log_cpus_allowed_cb},
        .help = "Limit log compression to these CPUs",
        .parent = "log_compression",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_store_compressed",
        .lname = "Log store compressed",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(log_gz_store),
        .help = "Store logs in a compressed format",
        .def = "0",
        .parent = "log_compression",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_unix_epoch",
        .lname = "Log epoch unix",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(log_unix_epoch),
        .help = "Use Unix time in log files",
        .def = "0",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_alternate_epoch",
        .lname = "Log epoch alternate",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(log_alternate_epoch),
        .help = "Use alternate epoch time in log files. Uses the same epoch as that is used by "
                "clock_gettime with specified log_alternate_epoch_clock_id.",
        .def = "0",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "log_alternate_epoch_clock_id",
        .lname = "Log alternate epoch clock_id",
        .type = KIV_OPT_INT,
        .off1 = OFF32(log_alternate_epoch_clock_id),
        .help = "If log_alternate_epoch or log_unix_epoch is true, this option specifies the "
                "clock_id from clock_gettime whose epoch should be used. If neither of those is "
                "true, this option has no effect. Default value is 0, or CLOCK_REALTIME",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "block_error_percentiles",
        .lname = "Block error percentiles",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(block_error_hist),
        .help = "Record trim block errors and make a histogram",
        .def = "0",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "bwavgtime",
        .lname = "Bandwidth average time",
        .type = KIV_OPT_INT,
        .off1 = OFF32(bw_avg_time),
        .help = "Time window over which to calculate bandwidth (msec)",
        .def = "500",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "iopsavgtime",
        .lname = "IOPS average time",
        .type = KIV_OPT_INT,
        .off1 = OFF32(iops_avg_time),
        .help = "Time window over which to calculate IOPS (msec)",
        .def = "500",
        .category = KIV_OPT_C_LOG,
    },
    {
        .name = "group_reporting",
        .lname = "Group reporting",
        .type = KIV_OPT_STR_SET,
        .off1 = OFF32(group_reporting),
        .help = "Do reporting on a per-group basis",
        .category = KIV_OPT_C_STAT,
    },
    {
        .name = "stats",
        .lname = "Stats",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(stats),
        .help = "Do I/O statistics for this job",
        .def = "1",
        .category = KIV_OPT_C_STAT,
    },
    {
        .name = "clat_percentiles",
        .lname = "Completion latency percentiles",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(clat_percentiles),
        .help = "Enable the reporting of completion latency percentiles",
        .def = "1",
        .category = KIV_OPT_C_STAT,
    },
    {
        .name = "lat_percentiles",
        .lname = "IO latency percentiles",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(lat_percentiles),
        .help = "Enable the reporting of IO latency percentiles",
        .def = "0",
        .category = KIV_OPT_C_STAT,
    },
    {
        .name = "slat_percentiles",
        .lname = "Submission latency percentiles",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(slat_percentiles),
        .help = "Enable the reporting of submission latency percentiles",
        .def = "0",
        .category = KIV_OPT_C_STAT,
    },
    {
        .name = "percentile_list",
        .lname = "Percentile list",
        .type = KIV_OPT_FLOAT_LIST,
        .off1 = OFFPTR(percentile_list),
        .off2 = OFF32(percentile_precision),
        .maxfp = 100.0,
        .minfp = 0.0,
        .maxlen = 20,
        .help = "Specify a custom list of percentiles to report for completion latency and block "
                "errors",
        .def = "1:5:10:20:30:40:50:60:70:80:90:95:99:99.5:99.9:99.95:99.99",
        .category = KIV_OPT_C_STAT,
    },
    {
        .name = "significant_figures",
        .lname = "Significant figures",
        .type = KIV_OPT_INT,
        .off1 = OFF32(sig_figs),
        .maxval = 10,
        .minval = 1,
        .help = "Significant figures for output-format set to normal",
        .def = "4",
        .category = KIV_OPT_C_STAT,
    },
    {
        .name = "gtod_reduce",
        .lname = "Reduce gettimeofday() calls",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(gtod_reduce),
        .cb = {.i = str_gtod_reduce_cb},
        .help = "Greatly reduce number of gettimeofday() calls",
        .def = "0",
        .category = KIV_OPT_C_STAT,
    },
    {
        .name = "disable_lat",
        .lname = "Disable all latency stats",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(disable_lat),
        .help = "Disable latency numbers",
        .def = "0",
        .category = KIV_OPT_C_STAT,
    },
    {
        .name = "disable_clat",
        .lname = "Disable completion latency stats",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(disable_clat),
        .help = "Disable completion latency numbers",
        .def = "0",
        .category = KIV_OPT_C_STAT,
    },
    {
        .name = "disable_slat",
        .lname = "Disable submission latency stats",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(disable_slat),
        .help = "Disable submission latency numbers",
        .def = "0",
        .category = KIV_OPT_C_STAT,
    },
    {
        .name = "disable_bw_measurement",
        .lname = "Disable bandwidth stats",
        .alias = "disable_bw",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(disable_bw),
        .help = "Disable bandwidth logging",
        .def = "0",
        .category = KIV_OPT_C_STAT,
    },
    {
        .name = "zero_buffers",
        .lname = "Zero I/O buffers",
        .type = KIV_OPT_STR_SET,
        .off1 = OFF32(zero_buffers),
        .help = "Init IO buffers to all zeroes",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BUF,
    },
    {
        .name = "refill_buffers",
        .lname = "Refill I/O buffers",
        .type = KIV_OPT_STR_SET,
        .off1 = OFF32(refill_buffers),
        .help = "Refill IO buffers on every IO submit",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BUF,
    },
    {
        .name = "scramble_buffers",
        .lname = "Scramble I/O buffers",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(scramble_buffers),
        .help = "Slightly scramble buffers on every IO submit",
        .def = "1",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BUF,
    },
    {
        .name = "buffer_pattern",
        .lname = "Buffer pattern",
        .type = KIV_OPT_STR,
        .cb = {.str = str_buffer_pattern_cb},
        .help = "Fill pattern for IO buffers",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BUF,
    },
    {
        .name = "buffer_compress_percentage",
        .lname = "Buffer compression percentage",
        .type = KIV_OPT_INT,
        .off1 = OFF32(compress_percentage),
        .maxval = 100,
        .minval = 0,
        .interval = 5,
        .cb = {.val = str_buffer_compress_cb},
        .help = "How compressible the buffer is (approximately)",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BUF,
    },
    {
        .name = "buffer_compress_chunk",
        .lname = "Buffer compression chunk size",
        .type = KIV_OPT_INT,
        .off1 = OFF32(compress_chunk),
        .interval = 256,
        .help = "Size of compressible region in buffer",
        .def = "512",
        .parent = "buffer_compress_percentage",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BUF,
    },
    {
        .name = "dedupe_percentage",
        .lname = "Dedupe percentage",
        .type = KIV_OPT_INT,
        .off1 = OFF32(dedupe_percentage),
        .maxval = 100,
        .minval = 0,
        .interval = 1,
        .cb = {.val = str_dedupe_cb},
        .help = "Percentage of buffers that are dedupable",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BUF,
    },
    {
        .name = "dedupe_global",
        .lname = "Global deduplication",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(dedupe_global),
        .help = "Share deduplication buffers across jobs",
        .def = "0",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BUF,
    },
    {
        .name = "dedupe_mode",
        .lname = "Dedupe mode",
        .type = KIV_OPT_STR,
        .off1 = OFF32(dedupe_mode),
        .help = "Mode for the deduplication buffer generation",
        .def = "repeat",
        .posval =
            {
                {.ival = "repeat", .oval = 0, .help = "repeat previously generated buffer"},
                {.ival = "working_set", .oval = 1, .help = "choose buffer from a working set"},
            },
        .parent = "dedupe_percentage",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BUF,
    },
    {
        .name = "dedupe_working_set_percentage",
        .lname = "Dedupe working set percentage",
        .type = KIV_OPT_INT,
        .off1 = OFF32(dedupe_working_set_percentage),
        .maxval = 100,
        .help = "Dedupe working set size in percentages from file or device size used to generate "
                "dedupe patterns from",
        .def = "5",
        .parent = "dedupe_percentage",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_BUF,
    },
    {
        .name = "continue_on_error",
        .lname = "Continue on error",
        .type = KIV_OPT_STR,
        .off1 = OFF32(continue_on_error),
        .help = "Continue on non-fatal errors during IO",
        .def = "none",
        .posval =
            {
                {.ival = "none",
                 .oval = ERROR_TYPE_NONE,
                 .help = "Exit when an error is encountered"},
                {.ival = "read", .oval = ERROR_TYPE_READ, .help = "Continue on read errors only"},
                {.ival = "write",
                 .oval = ERROR_TYPE_WRITE,
                 .help = "Continue on write errors only"},
                {.ival = "io",
                 .oval = ERROR_TYPE_READ | ERROR_TYPE_WRITE,
                 .help = "Continue on any IO errors"},
                {.ival = "verify",
                 .oval = ERROR_TYPE_VERIFY,
                 .help = "Continue on verify errors only"},
                {.ival = "all",
                 .oval = ERROR_TYPE_ANY,
                 .help = "Continue on all io and verify errors"},
                {.ival = "0", .oval = ERROR_TYPE_NONE, .help = "Alias for 'none'"},
                {.ival = "1", .oval = ERROR_TYPE_ANY, .help = "Alias for 'all'"},
            },
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_ERR,
    },
    {
        .name = "ignore_error",
        .lname = "Ignore Error",
        .type = KIV_OPT_STR,
        .off1 = OFFPTR(ignore_error),
        .cb = {.str = str_ignore_error_cb},
        .help = "Set a specific list of errors to ignore",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_ERR,
    },
    {
        .name = "error_dump",
        .lname = "Error Dump",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(error_dump),
        .help = "Dump info on each error",
        .def = "0",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_ERR,
    },
    {
        .name = "profile",
        .lname = "Profile",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(profile),
        .help = "Select a specific builtin performance test",
        .category = KIV_OPT_C_PROFILE,
    },
    {
        .name = "cgroup",
        .lname = "Cgroup",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(cgroup),
        .help = "Add job to cgroup of this name",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CGROUP,
    },
    {
        .name = "cgroup_nodelete",
        .lname = "Cgroup no-delete",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(cgroup_nodelete),
        .help = "Do not delete cgroups after job completion",
        .def = "0",
        .parent = "cgroup",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CGROUP,
    },
    {
        .name = "cgroup_weight",
        .lname = "Cgroup weight",
        .type = KIV_OPT_INT,
        .off1 = OFF32(cgroup_weight),
        .help = "Use given weight for cgroup",
        .parent = "cgroup",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CGROUP,
    },
    {
        .name = "flow_id",
        .lname = "I/O flow ID",
        .type = KIV_OPT_INT,
        .off1 = OFF32(flow_id),
        .help = "The flow index ID to use",
        .def = "0",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_FLOW,
    },
    {
        .name = "flow",
        .lname = "I/O flow weight",
        .type = KIV_OPT_INT,
        .off1 = OFF32(flow),
        .maxval = 1000,
        .help = "Weight for flow control of this job",
        .def = "0",
        .parent = "flow_id",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_FLOW,
    },
    {
        .name = "flow_watermark",
        .lname = "I/O flow watermark",
        .type = KIV_OPT_SOFT_DEPRECATED,
        .help = "High watermark for flow control (ignored)",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_FLOW,
    },
    {
        .name = "flow_sleep",
        .lname = "I/O flow sleep",
        .type = KIV_OPT_INT,
        .off1 = OFF32(flow_sleep),
        .help =
            "How many microseconds to sleep after being held back by the flow control mechanism",
        .def = "0",
        .parent = "flow_id",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_IO_FLOW,
    },
    {
        .name = "sync_file_range",
        .lname = "Sync file range",
        .type = KIV_OPT_STR_MULTI,
        .off1 = OFF32(sync_file_range),
        .cb = {.str = str_sfr_cb},
        .help = "Use sync_file_range() every N writes (flag words, then :N)",
        .posval =
            {
                {.ival = "wait_before",
                 .oval = SYNC_FILE_RANGE_WAIT_BEFORE,
                 .help = "SYNC_FILE_RANGE_WAIT_BEFORE",
                 .orval = true},
                {.ival = "write",
                 .oval = SYNC_FILE_RANGE_WRITE,
                 .help = "SYNC_FILE_RANGE_WRITE",
                 .orval = true},
                {.ival = "wait_after",
                 .oval = SYNC_FILE_RANGE_WAIT_AFTER,
                 .help = "SYNC_FILE_RANGE_WAIT_AFTER",
                 .orval = true},
            },
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "trim_percentage",
        .lname = "Trim percentage",
        .type = KIV_OPT_INT,
        .off1 = OFF32(trim_percentage),
        .maxval = 100,
        .minval = 0,
        .interval = 1,
        .help = "Number of verify blocks to trim (i.e., discard)",
        .def = "0",
        .parent = "verify",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_TRIM,
    },
    {
        .name = "trim_verify_zero",
        .lname = "Verify trim zero",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(trim_zero),
        .help = "Verify that trimmed (i.e., discarded) blocks are returned as zeroes",
        .def = "1",
        .parent = "trim_percentage",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_TRIM,
    },
    {
        .name = "trim_backlog",
        .lname = "Trim backlog",
        .type = KIV_OPT_STR_VAL,
        .off1 = OFF64(trim_backlog),
        .help = "Trim after this number of blocks are written",
        .parent = "trim_percentage",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_TRIM,
    },
    {
        .name = "trim_backlog_batch",
        .lname = "Trim backlog batch",
        .type = KIV_OPT_INT,
        .off1 = OFF32(trim_batch),
        .help = "Trim this number of IO blocks",
        .parent = "trim_percentage",
        .category = KIV_OPT_C_IO,
        .group = KIV_OPT_G_TRIM,
    },
    {
        .name = "ioscheduler",
        .lname = "I/O scheduler",
        .type = KIV_OPT_STR_STORE,
        .off1 = OFFSTR(ioscheduler),
        .help = "Use this IO scheduler on the backing device",
        .category = KIV_OPT_C_FILE,
    },
    {
        .name = "prio",
        .lname = "I/O nice priority",
        .type = KIV_OPT_INT,
        .off1 = OFF32(ioprio),
        .maxval = 7,
        .minval = 0,
        .interval = 1,
        .help = "Set job IO priority value",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CRED,
    },
    {
        .name = "prioclass",
        .lname = "I/O nice priority class",
        .type = KIV_OPT_INT,
        .off1 = OFF32(ioprio_class),
        .maxval = 3,
        .minval = 0,
        .interval = 1,
        .help = "Set job IO priority class (1 real-time, 2 best-effort, 3 idle)",
        .category = KIV_OPT_C_GENERAL,
        .group = KIV_OPT_G_CRED,
    },
    {
        .name = "numa_cpu_nodes",
        .lname = "NUMA CPU Nodes",
        .type = KIV_OPT_UNSUPPORTED,
        .help = "Build kiv with libnuma-dev(el) to enable this option",
        .category = KIV_OPT_C_GENERAL,
    },
    {
        .name = "numa_mem_policy",
        .lname = "NUMA Memory Policy",
        .type = KIV_OPT_UNSUPPORTED,
        .help = "Build kiv with libnuma-dev(el) to enable this option",
        .category = KIV_OPT_C_GENERAL,
    },
    {
        .name = "disk_util",
        .lname = "Disk utilization",
        .type = KIV_OPT_BOOL,
        .off1 = OFF32(do_disk_util),
        .help = "Log disk utilization statistics",
        .def = "1",
        .category = KIV_OPT_C_STAT,
    },
};

namespace {

// True once options_init has run over the job table. It is a plain variable without a lock, which
// suits parsing on a single thread.
bool main_table_ready;

// The functions that parse or fill defaults call this first, so they work whether or not the
// command line table was built before.
void main_table_init() {
  if (main_table_ready) return;
  options_init(kiv_options);
  main_table_ready = true;
}

// The part before "=", without the blanks that may stand in front of the sign: "size = 4k" gives
// "size". A flag such as "time_based" has no sign and is returned whole. Leading blanks are not
// removed.
std::string option_name_of(const char* text) {
  std::string name(text);
  size_t eq = name.find('=');
  if (eq != std::string::npos) name.erase(eq);
  while (!name.empty() && isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  return name;
}

int prio_of(const kiv_option* table, const char* text) {
  // Looks at names and aliases alike, so "blocksize=4k" finds the entry of bs. A name that is not
  // in this table gets 0, the priority of an ordinary option, and keeps its place among those.
  std::string name = option_name_of(text);
  for (const kiv_option* o = table; o->name; o++)
    if (name == o->name || (o->alias && name == o->alias)) return o->prio;
  return 0;
}

// Sorts indices of texts (n in all), highest priority first, equal
// priorities in the given order.
void sort_by_prio(const kiv_option* table, const char* const* texts, int n,
                  std::vector<int>* order) {
  // Indexed by the number of the text and not by its place in order. This allows order to hold
  // only some of the texts, as it does when the leftover ones are sorted for the engine.
  std::vector<int> prio(static_cast<size_t>(n));
  for (int i : *order) prio[static_cast<size_t>(i)] = prio_of(table, texts[i]);
  // The priorities were looked up beforehand, because searching the table inside the comparison
  // would repeat that work for each pair. Stability matters: when an option is given twice, the
  // later text has to be parsed last and win.
  std::stable_sort(order->begin(), order->end(), [&](int a, int b) {
    return prio[static_cast<size_t>(a)] > prio[static_cast<size_t>(b)];
  });
}

// The rule of the command line, whose table holds every name followed by
// its alias: the first of them at the smallest distance is proposed.
void suggest_option(const char* text) {
  std::string name = option_name_of(text);
  const kiv_option* closest = nullptr;
  const char* proposal = nullptr;
  int best = INT_MAX;
  for (const kiv_option* o = kiv_options; o->name; o++) {
    // Checks the name before its alias. Together with the strict comparison below, this makes the
    // first candidate win when several are equally close.
    for (const char* candidate : {o->name, o->alias}) {
      if (!candidate) continue;
      int d = string_distance(name.c_str(), candidate);
      if (d < best) {
        best = d;
        closest = o;
        proposal = candidate;
      }
    }
  }
  // Nothing is proposed when the best match is too far from the given name, or when the closest
  // option is one this build does not support.
  if (closest && closest->type != KIV_OPT_UNSUPPORTED && string_distance_ok(name.c_str(), best))
    log_err("Did you mean %s?\n", proposal);
}

bool engine_needs_load(const thread_data* td) {
  // Three situations call for a load: the job has no engine or no engine name yet, the loaded
  // engine is not the one now named, or the engine has options but the job has no structure to
  // keep them in.
  if (!td->io_ops || !td->o.ioengine) return true;
  if (strcmp(td->io_ops->name, td->o.ioengine)) return true;
  return td->io_ops->options && !td->eo;
}

// Log name prefixes are stored by their options' callbacks, not by the
// parser, so their copies are made and freed here.
std::array<char**, 4> log_file_names(thread_options* o) {
  // Returns the addresses of the fields, so callers can replace or clear the pointers and not only
  // read them. A new log prefix has to be added here to be copied and freed with the others.
  return {&o->bw_log_file, &o->lat_log_file, &o->iops_log_file, &o->hist_log_file};
}

// The getopt array has a fixed size and is filled from tables, so running out of room is a
// programming error and not a user's. Going on would write past the array.
[[noreturn]] void lopt_overflow() {
  log_err("kiv: internal error: i < KIV_NR_OPTIONS\n");
  abort();
}

// Options that mean something without a value: the flags, and the logs,
// whose value is only a name prefix. Given a required argument, a bare
// "--write_lat_log" would take the next option on the command line as its
// prefix.
bool value_is_optional(const kiv_option* o) {
  // With optional_argument getopt_long accepts a value only in the form "--name=value", so the
  // word that follows on the command line stays a separate argument.
  if (o->type == KIV_OPT_STR_SET) return true;
  const kiv_opt_str_fn log_cbs[] = {str_write_bw_log_cb, str_write_lat_log_cb,
                                    str_write_iops_log_cb, str_write_hist_log_cb};
  return o->type == KIV_OPT_STR &&
         std::find(std::begin(log_cbs), std::end(log_cbs), o->cb.str) != std::end(log_cbs);
}

void add_to_lopt(struct option* lo, int* i, const char* name, const kiv_option* o, int val) {
  // One slot is held back for the empty entry that ends the array, which is why the limit is one
  // below the capacity.
  if (*i >= KIV_NR_OPTIONS - 1) lopt_overflow();
  lo[*i].name = name;
  lo[*i].has_arg = value_is_optional(o) ? optional_argument : required_argument;
  lo[*i].flag = nullptr;
  // The mark tells job options from engine options. kiv_options_set_ioengine_opts finds the
  // engine's part of the array by it.
  lo[*i].val = val;
  (*i)++;
  // The terminator is written after each entry, so the array is valid for getopt_long and for the
  // loops that search its end at any time.
  lo[*i] = {};
}

void append_table(struct option* lo, int* i, const kiv_option* table, int val) {
  // Adds the name and then its alias, so both spellings work on the command line. The aliases take
  // slots too, so the array needs more room than the table has options.
  for (const kiv_option* o = table; o->name; o++) {
    add_to_lopt(lo, i, o->name, o, val);
    if (o->alias) add_to_lopt(lo, i, o->alias, o, val);
  }
}

}  // namespace

// Has to run before options are parsed into a new record: it writes the default of each option and
// would overwrite values given earlier.
void kiv_fill_default_options(thread_data* td) {
  main_table_init();
  td->o.magic = KIV_THREAD_OPTIONS_MAGIC;
  fill_default_options(&td->o, kiv_options);
}

// Parses n texts into td in two passes: first against the job table, then, for the unknown ones,
// against the table of the job's engine. It goes on after an error, so that one call reports the
// problems of a whole section, and returns non-zero if there was one. Values that parsed correctly
// stay stored even then.
int kiv_options_parse(thread_data* td, const char* const* texts, int n, kiv_opt_list* dump_list) {
  main_table_init();
  if (n <= 0) return 0;

  // Starts as 0 to n-1 and is then sorted by priority. kb_base, for example, has priority 1 and is
  // parsed ahead of the sizes, while filename has -1 and comes after nrfiles, wherever they stand
  // in the section.
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) order[static_cast<size_t>(i)] = i;
  sort_by_prio(kiv_options, texts, n, &order);

  // Holds the texts after substitution. They stay alive for the whole function because the second
  // pass parses the same copies again.
  std::vector<std::string> copies(static_cast<size_t>(n));
  // Remembers the texts for which the substitution failed, so that they count as errors below and
  // are not taken for options of the engine.
  std::vector<bool> dropped(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    dropped[static_cast<size_t>(i)] =
        kiv_option_dup_subs(texts[i], &copies[static_cast<size_t>(i)]) != 0;

  int ret = 0;
  std::vector<int> unknown;
  for (int i : order) {
    size_t k = static_cast<size_t>(i);
    kiv_option* found;
    int r = parse_option(dropped[k] ? nullptr : copies[k].c_str(), texts[i], kiv_options, &found,
                         &td->o, dump_list);
    if (!r) {
      // Marks the option as given by the user, which is how a written default differs from an
      // untouched one. Callbacks such as str_verify_pattern_cb ask for these marks, so they have
      // to be set while the loop is still running.
      if (found) kiv_option_mark_set(&td->o, found);
    } else if (!found && !dropped[k]) {
      // Not an error yet: an unknown name may belong to the engine. A known option with a bad
      // value has found set and fails directly.
      unknown.push_back(i);
    } else {
      ret = 1;
    }
  }
  // The common case ends here without loading an engine. Otherwise the load happens only now,
  // after the loop, so an ioengine= text takes effect even when it stands behind the engine's own
  // options.
  if (unknown.empty()) return ret;

  // What the job table does not know may be an option of the job's engine. A
  // failed load leaves no engine table, so the texts are reported as unknown.
  if (engine_needs_load(td) && ioengine_load(td)) ret = 1;
  // Both the engine and the job's option structure have to exist. If either is missing, eng stays
  // null and the loop below reports the remaining texts as bad.
  kiv_option* eng = td->io_ops && td->eo ? td->io_ops->options : nullptr;
  // Sorted again, because the priorities of these texts could not be known from the job table;
  // there they counted as 0.
  if (eng) sort_by_prio(eng, texts, n, &unknown);
  for (int i : unknown) {
    size_t k = static_cast<size_t>(i);
    // Reset for each text and left null when no engine table exists, so the test below does not
    // see the result of the text before it.
    kiv_option* found = nullptr;
    if (eng && !parse_option(copies[k].c_str(), texts[i], eng, &found, td->eo, dump_list)) continue;
    ret = 1;
    // Distinguishes the two failures: an unknown name is reported with a suggestion, whereas an
    // option the engine knows but whose value it refused only sets the result.
    if (!found) {
      log_err("Bad option <%s>\n", texts[i]);
      suggest_option(texts[i]);
    }
  }
  return ret;
}

// Command line form of the same step, with name and value already separated by getopt. The option
// is marked as set only on success, as in kiv_options_parse.
int kiv_cmd_option_parse(thread_data* td, const char* name, const char* value,
                         kiv_opt_list* dump_list) {
  main_table_init();
  kiv_option* found;
  int ret = parse_cmd_option(name, value, kiv_options, &td->o, dump_list, &found);
  if (!ret) kiv_option_mark_set(&td->o, found);
  return ret;
}

int kiv_cmd_ioengine_option_parse(thread_data* td, const char* name, const char* value,
                                  kiv_opt_list* dump_list) {
  // The engine has to be loaded already; unlike kiv_options_parse this function does not load one.
  // Without an engine, its table or the job's structure there is nothing to parse into.
  if (!td->io_ops || !td->io_ops->options || !td->eo) {
    log_err("Bad option <%s>\n", name);
    return 1;
  }
  return parse_cmd_option(name, value, td->io_ops->options, td->eo, dump_list);
}

kiv_option* kiv_option_find(const char* name) { return find_option(kiv_options, name); }

// Gives td its own copies of the heap data its options point to. It is meant for a record whose
// fields were copied from another job: until this has run both share the same strings and lists,
// and freeing one job's options would leave the other with dangling pointers.
void kiv_options_mem_dupe(thread_data* td) {
  options_mem_dupe(kiv_options, &td->o);
  for (char** f : log_file_names(&td->o))
    if (*f) *f = strdup(*f);
  for (int i = 0; i < ERROR_TYPE_CNT; i++) {
    // Kinds without a list need no copy, and their null pointer is right as it stands.
    if (!td->o.ignore_error[i]) continue;
    size_t bytes = td->o.ignore_error_nr[i] * sizeof(int);
    // Asks for at least one int, because malloc(0) may return null and that would look like a
    // failed allocation.
    int* copy = static_cast<int*>(malloc(bytes ? bytes : sizeof(int)));
    if (copy) memcpy(copy, td->o.ignore_error[i], bytes);
    td->o.ignore_error[i] = copy;
    // Without memory the list is dropped and its count cleared with it, so that no reader walks a
    // null list. The pointer was replaced even then, so the other job's list is not shared.
    if (!copy) td->o.ignore_error_nr[i] = 0;
  }
  // The size comes from the engine, since the layout of its options is known only there. An engine
  // without an option structure leaves eo as it is.
  if (td->eo && td->io_ops && td->io_ops->option_struct_size > 0) {
    size_t size = static_cast<size_t>(td->io_ops->option_struct_size);
    void* copy = malloc(size);
    if (!copy) {
      // Cleared so that td does not keep the other job's structure, which it would otherwise free
      // as its own.
      td->eo = nullptr;
      return;
    }
    memcpy(copy, td->eo, size);
    // The bytes were copied first, so at this point the strings in the copy still belong to the
    // other job; this call replaces them by duplicates.
    if (td->io_ops->options) options_mem_dupe(td->io_ops->options, copy);
    // An engine's option structure begins with a pointer to its job. The copied bytes still name
    // the other job, so the pointer is set to td; the size test guards structures too small to
    // hold one.
    if (size >= sizeof(thread_data*)) memcpy(copy, &td, sizeof(td));
    td->eo = copy;
  }
}

// Releases what parsing or kiv_options_mem_dupe allocated. The log prefixes and error lists are
// set to null here, so a second call finds nothing of them to free.
void kiv_options_free(thread_data* td) {
  options_free(kiv_options, &td->o);
  for (char** f : log_file_names(&td->o)) {
    free(*f);
    *f = nullptr;
  }
  for (int i = 0; i < ERROR_TYPE_CNT; i++) {
    free(td->o.ignore_error[i]);
    td->o.ignore_error[i] = nullptr;
    td->o.ignore_error_nr[i] = 0;
  }
  // The engine's table is needed to find the strings inside eo, so this has to run while io_ops is
  // still set. With io_ops already cleared, eo would be left allocated.
  if (td->eo && td->io_ops) {
    // The strings go first, because their pointers lie inside the structure that is freed next.
    if (td->io_ops->options) options_free(td->io_ops->options, td->eo);
    free(td->eo);
    td->eo = nullptr;
  }
}

int kiv_show_option_help(const char* name) { return show_cmd_help(kiv_options, name); }

// Appends the job options to the caller's array behind the entries that are already there. The
// array must end with an empty entry and have KIV_NR_OPTIONS slots.
void kiv_options_dup_and_init(struct option* long_options) {
  // Initialises the table without asking main_table_ready, then sets the flag so that later parse
  // calls do not do it again.
  options_init(kiv_options);
  main_table_ready = true;
  int i = 0;
  while (long_options[i].name) i++;
  append_table(long_options, &i, kiv_options, OPT_MARK_JOB);
}

// Exchanges the engine's part of the getopt array. Engine entries stand in one block at the end,
// so the first one marks where the old block starts; with none present i stops at the terminator
// and the new block is simply appended.
void kiv_options_set_ioengine_opts(struct option* long_options, thread_data* td) {
  int i = 0;
  while (long_options[i].name && long_options[i].val != OPT_MARK_ENGINE) i++;
  // The old entries are blanked to the end, not just the first, because a new engine with fewer
  // options would otherwise leave stale ones behind its own. A null td, or an engine without
  // options, only removes the block.
  for (int j = i; long_options[j].name; j++) long_options[j] = {};
  if (td && td->io_ops && td->io_ops->options)
    append_table(long_options, &i, td->io_ops->options, OPT_MARK_ENGINE);
}

// Appends a copy of the entry to the job table, so the caller's structure is not needed
// afterwards. Adding at the end keeps the positions of the existing options, and with them the
// meaning of their bits in set_options.
int add_option(const kiv_option* o) {
  int i = 0;
  while (kiv_options[i].name) i++;
  // The slot after the new entry has to exist too, since an entry without a name is what ends each
  // walk through the table.
  if (i + 1 >= KIV_MAX_OPTS) {
    log_err("kiv: KIV_MAX_OPTS is too small\n");
    return 1;
  }
  kiv_options[i] = *o;
  // Written explicitly, so that the end of the table does not depend on what the slot held before.
  kiv_options[i + 1] = kiv_option{};
  option_init(&kiv_options[i]);
  return 0;
}

// Adds an accepted value to an option at run time, using the first slot without a name. An unknown
// option name is ignored, and so is the request when all slots are taken. Only the pointers are
// stored, so both texts have to outlive the table entry.
void add_opt_posval(const char* optname, const char* ival, const char* help) {
  kiv_option* o = find_option(kiv_options, optname);
  if (!o) return;
  for (value_pair& vp : o->posval) {
    if (vp.ival) continue;
    vp.ival = ival;
    vp.help = help;
    return;
  }
}

// The counterpart of add_opt_posval, comparing by text and not by address. Clearing the name frees
// the slot, which a later add_opt_posval can use again; there is no early exit, so duplicates of a
// value are removed as well.
void del_opt_posval(const char* optname, const char* ival) {
  kiv_option* o = find_option(kiv_options, optname);
  if (!o) return;
  for (value_pair& vp : o->posval) {
    if (!vp.ival || strcmp(vp.ival, ival)) continue;
    vp.ival = nullptr;
    vp.help = nullptr;
  }
}

// Retires the options that a profile added. The entries stay in the table with an invalid type,
// because removing them would shift the later ones and change which bit of set_options stands for
// which option.
void invalidate_profile_options(const char* prof_name) {
  for (kiv_option* o = kiv_options; o->name; o++) {
    if (!o->prof_name || strcmp(o->prof_name, prof_name)) continue;
    o->type = KIV_OPT_INVALID;
    // Cleared so that a second call for the same profile passes over this entry.
    o->prof_name = nullptr;
  }
}

namespace {

// The bits of thread_options::set_options count the entries of this table.
const bool job_table_installed = (kiv_option_set_table(kiv_options), true);

}  // namespace
