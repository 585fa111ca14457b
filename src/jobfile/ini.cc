#include "jobfile/ini.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "jobfile/init.h"
#include "jobfile/options.h"
#include "lib/name_list.h"
#include "options/parse.h"

namespace {

constexpr size_t kLineMax = 8192;
constexpr size_t kNameMax = 255;

// Lines of a job file, a job text received as a buffer, or standard input.
class line_reader {
 public:
  line_reader(const char* file, bool is_buf) : is_buf_(is_buf) {
    if (is_buf) {
      buf_ = file;
    } else if (!strcmp(file, "-")) {
      f_ = stdin;
    } else {
      f_ = fopen(file, "r");
      own_ = f_ != nullptr;
    }
  }
  ~line_reader() {
    if (own_) fclose(f_);
  }
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;

  bool ok() const { return is_buf_ || f_; }

  // Next line into out; false at the end. A line longer than kLineMax - 1
  // characters is consumed whole and reported through too_long(), so its
  // tail never becomes a line of its own.
  bool next(char* out) {
    too_long_ = false;
    line_no_++;
    if (is_buf_) {
      if (!buf_ || !*buf_) return false;
      size_t n = 0;
      while (buf_[n] && buf_[n] != '\n') n++;
      if (n > kLineMax - 1) {
        too_long_ = true;
        n = kLineMax - 1;
        memcpy(out, buf_, n);
        out[n] = '\0';
        buf_ = strchr(buf_, '\n');
        if (buf_) buf_++;
        return true;
      }
      memcpy(out, buf_, n);
      out[n] = '\0';
      buf_ += n;
      if (*buf_ == '\n') buf_++;
      return true;
    }
    if (!fgets(out, kLineMax, f_)) return false;
    size_t len = strlen(out);
    if (len == kLineMax - 1 && out[len - 1] != '\n' && !feof(f_)) {
      too_long_ = true;
      int c;
      while ((c = fgetc(f_)) != EOF && c != '\n') {
      }
    }
    return true;
  }
  bool too_long() const { return too_long_; }
  // Number of the line next() returned last, from 1.
  unsigned int line_no() const { return line_no_; }

 private:
  bool is_buf_;
  const char* buf_ = nullptr;
  FILE* f_ = nullptr;
  bool own_ = false;
  bool too_long_ = false;
  unsigned int line_no_ = 0;
};

bool line_refused(const line_reader& in, const char* file) {
  if (!in.too_long()) return false;
  log_err("kiv: a line of job file %s is longer than %zu characters\n", file, kLineMax - 1);
  return true;
}

bool sections_dropped;

bool stdin_claimed;

// A job that replays its trace from "-" takes standard input; only one
// reader (the job file or one job) may have it. false: the job is dropped.
bool claim_stdin_for_iolog(const thread_data* job) {
  if (!job->o.read_iolog_file) return true;
  std::string name = get_name_by_idx(job->o.read_iolog_file, job->subjob_number);
  if (name != "-") return true;
  if (stdin_claimed) {
    log_err(
        "kiv: only one user (read_iolog_file/job file) of stdin is permitted at once but more "
        "than one was found.\n");
    return false;
  }
  stdin_claimed = true;
  return true;
}

// Cleans a line in place; returns the text to look at (empty for nothing).
char* clean_line(char* line) {
  char* p = line;
  strip_blank_front(&p);
  strip_blank_end(p);
  return p;
}

bool section_selected(const char* name) {
  if (job_sections.empty() || !strncmp(name, "global", 6)) return true;
  for (const std::string& s : job_sections)
    if (s == name) return true;
  return false;
}

void print_showcmd_options(const thread_data* td) {
  for (const print_option& po : td->opt_list) {
    if (!po.has_value) {
      log_info("--%s ", po.name.c_str());
      continue;
    }
    const char* q = po.name == "description" ? "\"" : "";
    log_info("--%s=%s%s%s ", po.name.c_str(), q, po.value.c_str(), q);
  }
}

// The name an include line refers to, taken relative to the including file's
// directory when no such file exists as given.
std::string include_path(const char* name, const char* current) {
  struct stat st;
  if (!stat(name, &st) || !strchr(current, '/')) return name;
  std::string dir = current;
  dir.resize(dir.rfind('/') + 1);
  return dir + name;
}

int __parse_jobs_ini(thread_data* td, const char* file, bool is_buf, int stonewall_flag, int type,
                     bool nested, const char* name, std::vector<std::string>* opts);

// Collects the option lines of one section into opts until the next header,
// which is left in line for the caller. Returns 0, 1 on error; *eof is set at
// the end of the text.
int collect_section(line_reader* in, char* line, thread_data* td, const char* file, bool is_buf,
                    int type, bool nested, const char* name, std::vector<std::string>* opts,
                    bool* eof) {
  *eof = false;
  while (in->next(line)) {
    if (line_refused(*in, file)) return 1;
    char* p = clean_line(line);
    dprint(FD_PARSE, "%s\n", p);
    if (!*p) continue;
    if (*p == '[') {
      if (nested) {
        log_err("No new sections in included files\n");
        return 1;
      }
      memmove(line, p, strlen(p) + 1);
      return 0;
    }
    if (!strncmp(p, "include", 7)) {
      const char* inc = p + 7;
      if (*inc) inc++;  // the separator
      if (!*inc) {
        log_err("kiv: no file name after include in line '%s' of %s\n", p, file);
        return 1;
      }
      // Job text received as a buffer comes from a client: the server never
      // opens a path its peer names, and the name is no job text either.
      if (is_buf) {
        log_err(
            "kiv: include %s refused: a job file received from a client may not include files\n",
            inc);
        return 1;
      }
      std::string path = include_path(inc, file);
      int ret = __parse_jobs_ini(td, path.c_str(), is_buf, 0, type, true, name, opts);
      if (ret) {
        log_err("Error %d while parsing include file %s\n", ret, path.c_str());
        return ret;
      }
      continue;
    }
    opts->push_back(p);
  }
  *eof = true;
  return 0;
}

int __parse_jobs_ini(thread_data* td, const char* file, bool is_buf, int stonewall_flag, int type,
                     bool nested, const char* name, std::vector<std::string>* opts) {
  if (!td && nested) {
    log_err("kiv: internal error: td || !nested\n");
    abort();
  }
  dprint(FD_PARSE, "Parsing ini file %s\n", is_buf ? "(buffer)" : file);

  line_reader in(file, is_buf);
  if (!in.ok()) {
    log_err("kiv: unable to open '%s' job file\n", file);
    if (td) record_job_error(td, errno, "job file open");
    return 1;
  }
  if (!is_buf && !strcmp(file, "-")) stdin_claimed = true;

  std::vector<char> linebuf(kLineMax);
  char* line = linebuf.data();

  if (nested) {
    bool eof;
    return collect_section(&in, line, td, file, is_buf, type, true, name, opts, &eof);
  }

  bool first_sect = true;
  bool have_header = false;
  bool skip_section = false;
  int ret = 0;

  for (;;) {
    if (!have_header) {
      if (!in.next(line)) break;
      if (line_refused(in, file)) {
        ret = 1;
        break;
      }
      char* p = clean_line(line);
      dprint(FD_PARSE, "%s\n", p);
      if (!*p) continue;
      memmove(line, p, strlen(p) + 1);
    }
    have_header = false;

    if (line[0] != '[') {
      if (skip_section) continue;
      log_err("kiv: option <%s> outside of [] job section\n", line);
      ret = 1;
      break;
    }
    // The name is what the brackets enclose, cut to kNameMax characters.
    size_t len = strlen(line);
    if (len < 2 || line[len - 1] != ']') {
      log_err("kiv: section header %s in line %u of %s has no closing ']'\n", line, in.line_no(),
              is_buf ? "the job text" : file);
      ret = 1;
      break;
    }
    char sect[kNameMax + 1];
    snprintf(sect, sizeof(sect), "%.*s", static_cast<int>(len - 2), line + 1);

    skip_section = !section_selected(sect);
    if (skip_section) continue;

    dprint(FD_PARSE, "Parsing section [%s]\n", sect);
    bool global = !strncmp(sect, "global", 6);

    if (dump_cmdline) {
      if (first_sect) log_info("kiv ");
      if (!global) log_info("--name=%s ", sect);
    }
    first_sect = false;

    thread_data* job = get_new_job(global, &def_thread, false, sect);
    if (!job) {
      ret = 1;
      break;
    }
    if (!global && stonewall_flag) {
      job->o.stonewall = static_cast<unsigned int>(stonewall_flag);
      stonewall_flag = 0;
    }

    std::vector<std::string> section_opts;
    bool eof;
    ret = collect_section(&in, line, job, file, is_buf, type, false, sect, &section_opts, &eof);
    if (ret) {
      if (job != &def_thread) put_job(job);
      break;
    }
    have_header = !eof;

    std::vector<const char*> texts;
    texts.reserve(section_opts.size());
    for (const std::string& s : section_opts) texts.push_back(s.c_str());

    bool parsed =
        !kiv_options_parse(job, texts.data(), static_cast<int>(texts.size()), &job->opt_list);
    if (parsed && !claim_stdin_for_iolog(job)) parsed = false;
    if (!parsed) {
      log_err("kiv: job %s dropped\n", sect);
      sections_dropped = true;
      if (job != &def_thread) put_job(job);
    } else {
      if (dump_cmdline) print_showcmd_options(job);
      if (add_job(job, sect, 0, 0, type)) {
        ret = 1;
        break;
      }
    }
    if (eof) break;
  }

  if (dump_cmdline) log_info("\n");
  job_sections.clear();
  return ret;
}

}  // namespace

int parse_jobs_ini(const char* file, bool is_buf, int stonewall_flag, int type) {
  return __parse_jobs_ini(nullptr, file, is_buf, stonewall_flag, type, false, nullptr, nullptr);
}

bool ini_stdin_claimed(void) { return stdin_claimed; }

bool ini_sections_dropped(void) { return sections_dropped; }
