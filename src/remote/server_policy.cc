#include "remote/server_policy.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engines/engine_load.h"
#include "job/thread_data.h"
#include "files/file.h"
#include "jobfile/init.h"
#include "base/log.h"
#include "options/parse.h"
#include "os/paths.h"
#include "remote/net_protocol.h"

server_policy kiv_server_policy;

namespace {

unsigned int refusals;

// One refusal: the peer sees it as text, the operator on the server's error
// stream.
__attribute__((format(printf, 1, 2))) int refuse(const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  kiv_net_log_err_both(msg);
  refusals++;
  return 1;
}

unsigned long long sat_add(unsigned long long a, unsigned long long b) {
  return a + b < a ? ~0ULL : a + b;
}

unsigned long long sat_mul(unsigned long long a, unsigned long long b) {
  if (a && b > ~0ULL / a) return ~0ULL;
  return a * b;
}

const char* job_label(const thread_options* o, const char* jobname) {
  if (o->name && *o->name) return o->name;
  return jobname && *jobname ? jobname : "kiv";
}

// Every name of a ":"-separated list option.
int check_list(const server_policy* p, const char* list, const char* what) {
  if (!list || !*list) return 0;
  std::string name;
  for (const char* c = list;; c++) {
    if (*c && *c != ':') {
      name += *c;
      continue;
    }
    if (!name.empty() && server_policy_check_path(p, name.c_str(), what)) return 1;
    name.clear();
    if (!*c) return 0;
  }
}

int check_paths(const server_policy* p, const thread_options* o, const char* jobname) {
  // The job's name makes the names of its generated files, logs and command
  // output files.
  if (server_policy_check_path(p, job_label(o, jobname), "job name")) return 1;
  const struct {
    const char* list;
    const char* what;
  } lists[] = {
      {o->directory, "directory"},
      {o->opendir, "opendir"},
      {o->write_iolog_file, "write_iolog"},
      {o->read_iolog_file, "read_iolog"},
      {o->replay_redirect, "replay_redirect"},
      {o->mmapfile, "mem=mmap file"},
      {o->bw_log_file, "write_bw_log"},
      {o->lat_log_file, "write_lat_log"},
      {o->iops_log_file, "write_iops_log"},
      {o->hist_log_file, "write_hist_log"},
  };
  for (const auto& l : lists)
    if (check_list(p, l.list, l.what)) return 1;
  return 0;
}

int check_ceiling(const char* name, unsigned long long value, unsigned long long limit) {
  if (value <= limit) return 0;
  return refuse(
      "kiv: server refuses %s=%llu from a client: more than %llu (raise with "
      "--server-limits=%s=N)\n",
      name, value, limit, name);
}

int check_limits(const server_policy* p, const thread_data* td, const thread_options* o,
                 const char* jobname) {
  const server_limits& l = p->limits;
  // td is counted already; its clones are not yet.
  const unsigned long long before = thread_number > 0 ? thread_number - 1 : 0;
  const unsigned long long jobs = before + o->numjobs;
  if (check_ceiling("numjobs", jobs, l.numjobs) ||
      check_ceiling("nrfiles", o->nr_files, l.nrfiles) ||
      check_ceiling("iodepth", o->iodepth, l.iodepth))
    return 1;
  unsigned long long others = 0;
  for_each_td(t) {
    if (t != td) others = sat_add(others, server_policy_job_memory(&t->o));
  }
  const unsigned long long mine = sat_mul(server_policy_job_memory(o), o->numjobs);
  if (sat_add(others, mine) <= l.mem) return 0;
  return refuse(
      "kiv: server refuses job %s from a client: its buffers need %llu KiB, more than the %llu "
      "KiB left (raise with --server-limits=mem=SIZE)\n",
      job_label(o, jobname), mine >> 10, (others < l.mem ? l.mem - others : 0) >> 10);
}

int add_job_hook(const thread_data* td, const char* jobname) {
  return server_policy_check_options(&kiv_server_policy, td, &td->o, jobname);
}

int engine_hook(const char* ioengine, const char* library) {
  return server_policy_check_engine(&kiv_server_policy, ioengine, library);
}

int file_hook(const thread_data* td, const char* name, bool is_dir) {
  return server_policy_check_file(&kiv_server_policy, td, name, is_dir);
}

// The words of a comma-separated list, empty ones included.
std::vector<std::string> comma_words(const char* list) {
  std::vector<std::string> words;
  const std::string text = list ? list : "";
  size_t pos = 0;
  for (;;) {
    const size_t end = text.find(',', pos);
    words.push_back(text.substr(pos, end == std::string::npos ? end : end - pos));
    if (end == std::string::npos) return words;
    pos = end + 1;
  }
}

}  // namespace

int server_policy_parse_allow(const char* list, unsigned int* allow) {
  static const struct {
    const char* word;
    unsigned int bits;
  } words[] = {
      {"exec", SERVER_ALLOW_EXEC},
      {"external", SERVER_ALLOW_EXTERNAL},
      {"paths", SERVER_ALLOW_PATHS},
      {"limits", SERVER_ALLOW_LIMITS},
      {"all", SERVER_ALLOW_EXEC | SERVER_ALLOW_EXTERNAL | SERVER_ALLOW_PATHS | SERVER_ALLOW_LIMITS},
  };
  for (const std::string& w : comma_words(list)) {
    bool found = false;
    for (const auto& k : words) {
      if (w != k.word) continue;
      *allow |= k.bits;
      found = true;
    }
    if (!found) {
      log_err("kiv: --server-allow: unknown word '%s' (exec, external, paths, limits or all)\n",
              w.c_str());
      return 1;
    }
  }
  return 0;
}

int server_policy_parse_limits(const char* list, server_limits* limits) {
  const struct {
    const char* name;
    unsigned long long* value;
  } fields[] = {
      {"numjobs", &limits->numjobs},
      {"nrfiles", &limits->nrfiles},
      {"iodepth", &limits->iodepth},
      {"mem", &limits->mem},
  };
  for (const std::string& w : comma_words(list)) {
    const size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    unsigned long long* dst = nullptr;
    for (const auto& f : fields)
      if (name == f.name) dst = f.value;
    long long v = 0;
    if (!dst || eq == std::string::npos || check_str_bytes(w.c_str() + eq + 1, &v, nullptr) ||
        v < 0) {
      log_err("kiv: --server-limits: bad entry '%s' (numjobs=N, nrfiles=N, iodepth=N, mem=SIZE)\n",
              w.c_str());
      return 1;
    }
    *dst = static_cast<unsigned long long>(v);
  }
  return 0;
}

int server_policy_set_dir(server_policy* p, const char* dir) {
  const char* d = dir && *dir ? dir : ".";
  std::string resolved;
  int ret = kiv_resolve_path(d, &resolved);
  if (ret) {
    log_err("kiv: job directory %s: %s\n", d, strerror(-ret));
    return 1;
  }
  p->job_dir = resolved;
  return 0;
}

unsigned int server_policy_take_refusals(void) {
  const unsigned int n = refusals;
  refusals = 0;
  return n;
}

void server_policy_install(void) {
  kiv_add_job_check = add_job_hook;
  kiv_engine_load_check = engine_hook;
  kiv_file_add_check = file_hook;
}

int server_policy_check_path(const server_policy* p, const char* path, const char* what) {
  if (p->allow & SERVER_ALLOW_PATHS) return 0;
  std::string resolved;
  const int ret = kiv_resolve_path(path, &resolved);
  if (!ret && kiv_path_within(resolved, p->job_dir)) return 0;
  return refuse(
      "kiv: server refuses %s %s from a client: %s the job directory %s (allow with "
      "--server-allow=paths)\n",
      what, path, ret ? "it cannot be resolved inside" : "it leads outside", p->job_dir.c_str());
}

int server_policy_check_engine(const server_policy* p, const char* ioengine, const char* library) {
  if (library && !(p->allow & SERVER_ALLOW_EXTERNAL))
    return refuse(
        "kiv: server refuses ioengine=%s from a client: no engine is loaded from a file (allow "
        "with --server-allow=external)\n",
        ioengine);
  // The engine that runs commands for its I/O.
  if (ioengine && !strcmp(ioengine, "exec")) return server_policy_check_command(p, "ioengine=exec");
  return 0;
}

int server_policy_check_command(const server_policy* p, const char* what) {
  if (p->allow & SERVER_ALLOW_EXEC) return 0;
  return refuse(
      "kiv: server refuses %s from a client: it would run a command (allow with "
      "--server-allow=exec)\n",
      what);
}

int server_policy_check_options(const server_policy* p, const thread_data* td,
                                const thread_options* o, const char* jobname) {
  if ((o->exec_prerun && *o->exec_prerun && server_policy_check_command(p, "exec_prerun")) ||
      (o->exec_postrun && *o->exec_postrun && server_policy_check_command(p, "exec_postrun")))
    return 1;
  if (o->ioengine && server_policy_check_engine(p, o->ioengine, kiv_ioengine_so_path(o))) return 1;
  if (!(p->allow & SERVER_ALLOW_PATHS) && check_paths(p, o, jobname)) return 1;
  if (!(p->allow & SERVER_ALLOW_LIMITS) && check_limits(p, td, o, jobname)) return 1;
  return 0;
}

int server_policy_check_file(const server_policy* p, const thread_data* td, const char* name,
                             bool is_dir) {
  if (!is_dir && !(p->allow & SERVER_ALLOW_LIMITS) &&
      check_ceiling("nrfiles", static_cast<unsigned long long>(td->files_index) + 1,
                    p->limits.nrfiles))
    return 1;
  return server_policy_check_path(p, name, is_dir ? "directory" : "file");
}

bool server_policy_allows_pool_size(const server_policy* p) {
  return p->allow & SERVER_ALLOW_LIMITS;
}

unsigned long long server_policy_job_memory(const thread_options* o) {
  unsigned long long max_bs = 0, min_bs = ~0ULL;
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    max_bs = std::max({max_bs, o->bs[d], o->max_bs[d]});
    for (unsigned int i = 0; i < o->bssplit_nr[d] && i < BSSPLIT_MAX; i++)
      max_bs = std::max<unsigned long long>(max_bs, o->bssplit[d][i].bs);
    if (o->min_bs[d]) min_bs = std::min(min_bs, o->min_bs[d]);
  }
  // Each unit of the depth has a buffer of the largest block size.
  unsigned long long mem = sat_mul(o->iodepth ? o->iodepth : 1, max_bs);
  mem = sat_add(mem, o->lockmem);
  // The random map: one bit per block of the job's size.
  if ((o->td_ddir & TD_DDIR_RAND) && !o->norandommap && o->size && min_bs != ~0ULL)
    mem = sat_add(mem, o->size / min_bs / 8);
  return mem;
}
