#include "engines/ioengines.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/debug.h"
#include "base/log.h"
#include "engines/engine_load.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/job_state.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "options/parse.h"
#include "os/blkdev.h"
#include "os/gettime.h"

// The built-in engines, defined with their engines.
extern ioengine_ops ioengine_null;
extern ioengine_ops ioengine_sync;
extern ioengine_ops ioengine_psync;
extern ioengine_ops ioengine_vsync;
#ifdef __linux__
extern ioengine_ops ioengine_io_uring;
extern ioengine_ops ioengine_libaio;
extern ioengine_ops ioengine_pvsync2;
extern ioengine_ops ioengine_posixaio;
#endif
#ifdef _WIN32
extern ioengine_ops ioengine_windowsaio;
#endif
extern ioengine_ops ioengine_mmap;
extern ioengine_ops ioengine_cpuio;
extern ioengine_ops ioengine_net;
extern ioengine_ops ioengine_exec;
extern ioengine_ops ioengine_ftruncate;
extern ioengine_ops ioengine_filecreate;
extern ioengine_ops ioengine_filestat;
extern ioengine_ops ioengine_filedelete;

int (*kiv_engine_load_check)(const char* ioengine, const char* library);

namespace {

// Registry list, appended at the tail.
ioengine_ops* engine_head;
ioengine_ops* engine_tail;

// The built-in engines in registration order, which is also the order of
// the "--enghelp" listing.
// The Linux-only engines are absent from other builds, so asking for them
// there finds no engine, as for any name that is not built in.
ioengine_ops* const builtin_engines[] = {
#ifdef __linux__
    &ioengine_io_uring,  &ioengine_libaio,     &ioengine_posixaio, &ioengine_null,
    &ioengine_sync,      &ioengine_psync,      &ioengine_vsync,    &ioengine_pvsync2,
#else
    &ioengine_windowsaio, &ioengine_null,       &ioengine_sync,     &ioengine_psync,
    &ioengine_vsync,
#endif
    &ioengine_net,       &ioengine_mmap,       &ioengine_cpuio,    &ioengine_exec,
    &ioengine_ftruncate, &ioengine_filecreate, &ioengine_filestat, &ioengine_filedelete,
};
bool builtins_registered;
#ifdef __linux__
constexpr bool kiv_windowsaio_is_io_uring = true;
#else
constexpr bool kiv_windowsaio_is_io_uring = false;
#endif
std::atomic<bool> windowsaio_told;

bool is_registered(const ioengine_ops* ops) { return ops == engine_head || ops->list.prev; }

// "aio..." and "linuxaio..." name the Linux native AIO engine; job files
// written for Windows name its completion-port engine, which is io_uring on
// Linux.
const char* lookup_name(const char* name, bool trace) {
#ifdef __linux__
  if (!strcmp(name, "windowsaio")) return "io_uring";
#endif
  if (!strncmp(name, "linuxaio", 8) || !strncmp(name, "aio", 3)) {
    if (trace) dprint(FD_IO, "converting ioengine name: %s -> libaio\n", name);
    return "libaio";
  }
  return name;
}

// The library a job's engine comes from when it is not registered.
const char* library_path(const thread_data* td, bool trace) {
  const char* path = kiv_ioengine_so_path(&td->o);
  return lookup_name(path ? path : td->o.ioengine, trace);
}

// A loader failure: the job error -1 with the loader's own text, in the
// form record_job_error gives (first error wins, the parent too).
void set_loader_error(thread_data* td, const char* func, const char* text, int line) {
  for (thread_data* t = td; t; t = t == td ? td->parent : nullptr) {
    if (t->error) continue;
    t->error = -1;
    if (!t->first_error)
      snprintf(t->verror, sizeof(t->verror), "file:%s:%d, func=%s, error=%s", "ioengines.cc", line,
               func, text ? text : "unknown loader error");
  }
}

void* dlsym_lookup(void* handle, const char* symbol) { return dlsym(handle, symbol); }

// The names of the registered engines, in order, joined by ", ".
std::string engine_names() {
  std::string names;
  for (const ioengine_ops* ops = engine_head; ops; ops = ops->list.next) {
    if (!names.empty()) names += ", ";
    names += ops->name;
  }
  return names;
}

ioengine_ops* dlopen_ioengine(thread_data* td, const char* path) {
  // The submission threads of one job load the same library at once; its
  // table is one record in the library.
  static std::mutex library_lock;
  std::lock_guard<std::mutex> hold(library_lock);
  dprint(FD_IO, "dlopen engine %s\n", path);
  dlerror();
  void* dlh = dlopen(path, RTLD_LAZY);
  if (!dlh) {
    set_loader_error(td, "dlopen", dlerror(), __LINE__);
    log_err("kiv: engine %s not loadable\n", path);
    // A name that is neither built in nor a library: what it could have been.
    if (!kiv_ioengine_so_path(&td->o))
      log_err("kiv: engine %s not found; available: %s\n", td->o.ioengine, engine_names().c_str());
    return nullptr;
  }
  ioengine_ops* ops = ioengine_from_library(dlh, path, dlsym_lookup);
  if (!ops) {
    set_loader_error(td, "dlsym", dlerror(), __LINE__);
    dlclose(dlh);
    log_err("kiv: engine %s not loadable\n", path);
    return nullptr;
  }
  ops->dlhandle = dlh;
  return ops;
}

// Whether the job's loaded engine is the one its "ioengine" option names. A
// library engine is the same when its library is the one the option names
// (already loaded, so asking does not load anything).
bool engine_is_current(const thread_data* td) {
  const ioengine_ops* ops = td->io_ops;
  if (!kiv_ioengine_so_path(&td->o) && !strcmp(ops->name, lookup_name(td->o.ioengine, false)))
    return true;
  if (!ops->dlhandle) return false;
  void* h = dlopen(library_path(td, false), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return h == ops->dlhandle;
}

void set_ioengine_flags(thread_data* td) {
  unsigned long eflags = static_cast<unsigned int>(td->io_ops->flags);
  if (td->o.odirect) eflags |= KIV_RAWIO;
  td->flags = (td->flags & ((1UL << TD_ENG_FLAG_SHIFT) - 1)) | (eflags << TD_ENG_FLAG_SHIFT);
}

// Releases the option block; the library handle is returned, not closed, so
// that a new engine from the same library does not unload it in between.
void* release_ioengine(thread_data* td) {
  const ioengine_ops* ops = td->io_ops;
  dprint(FD_IO, "free ioengine %s\n", ops->name);
  if (td->eo) {
    if (ops->options) options_free(ops->options, td->eo);
    free(td->eo);
    td->eo = nullptr;
  }
  td->eo_ops = nullptr;
  void* dlh = ops->dlhandle;
  if (dlh) dprint(FD_IO, "dlclose ioengine %s\n", ops->name);
  td->io_ops = nullptr;
  td->io_ops_init = false;
  return dlh;
}

// The engine option block of a freshly loaded engine: a copy of the block
// the record inherited or of the global defaults' (same engine only), else
// the table's defaults. Its first member points back to the job.
int alloc_engine_options(thread_data* td, const ioengine_ops* ops) {
  const void* orig = td->eo && td->eo_ops == ops ? td->eo : nullptr;
  if (!orig && td != &def_thread && def_thread.eo && def_thread.eo_ops == ops) orig = def_thread.eo;
  size_t size = static_cast<size_t>(ops->option_struct_size);
  if (size < sizeof(thread_data*)) size = sizeof(thread_data*);
  void* eo = calloc(1, size);
  if (!eo) return 1;
  options_init(ops->options);
  if (orig) {
    memcpy(eo, orig, static_cast<size_t>(ops->option_struct_size));
    options_mem_dupe(ops->options, eo);
  } else {
    fill_default_options(eo, ops->options);
  }
  memcpy(eo, &td, sizeof(td));
  td->eo = eo;
  td->eo_ops = ops;
  return 0;
}

}  // namespace

__attribute__((constructor)) static void ioengines_register(void) { register_builtin_ioengines(); }

__attribute__((destructor)) static void ioengines_unregister(void) {
  for (size_t i = sizeof(builtin_engines) / sizeof(builtin_engines[0]); i-- > 0;)
    unregister_ioengine(builtin_engines[i]);
}

void register_builtin_ioengines(void) {
  if (builtins_registered) return;
  builtins_registered = true;
  for (ioengine_ops* ops : builtin_engines) register_ioengine(ops);
}

void register_ioengine(ioengine_ops* ops) {
  if (is_registered(ops)) return;
  dprint(FD_IO, "ioengine %s registered\n", ops->name);
  ops->list.next = nullptr;
  ops->list.prev = engine_tail;
  if (engine_tail)
    engine_tail->list.next = ops;
  else
    engine_head = ops;
  engine_tail = ops;
}

void unregister_ioengine(ioengine_ops* ops) {
  if (!is_registered(ops)) return;
  dprint(FD_IO, "ioengine %s unregistered\n", ops->name);
  if (ops->list.prev)
    ops->list.prev->list.next = ops->list.next;
  else
    engine_head = ops->list.next;
  if (ops->list.next)
    ops->list.next->list.prev = ops->list.prev;
  else
    engine_tail = ops->list.prev;
  ops->list = {};
}

ioengine_ops* find_ioengine(const char* name) {
  for (ioengine_ops* ops = engine_head; ops; ops = ops->list.next)
    if (!strcmp(ops->name, name)) return ops;
  return nullptr;
}

void for_each_ioengine(void (*fn)(const ioengine_ops* ops, void* arg), void* arg) {
  for (ioengine_ops* ops = engine_head; ops; ops = ops->list.next) fn(ops, arg);
}

ioengine_ops* ioengine_from_library(void* handle, const char* path,
                                    void* (*lookup)(void* handle, const char* symbol)) {
  auto* ops = static_cast<ioengine_ops*>(lookup(handle, path));
  if (!ops) ops = static_cast<ioengine_ops*>(lookup(handle, "ioengine"));
  if (!ops) {
    using get_fn = void (*)(ioengine_ops**);
    auto get = reinterpret_cast<get_fn>(lookup(handle, "get_ioengine"));
    if (get) get(&ops);
  }
  return ops;
}

int check_engine_ops(const thread_data* td, const ioengine_ops* ops) {
  if (ops->version != KIV_IOOPS_VERSION) {
    log_err("bad ioops version %d (want %d)\n", ops->version, KIV_IOOPS_VERSION);
    return 1;
  }
  if (!ops->queue) {
    log_err("%s: no queue handler\n", ops->name);
    return 1;
  }
  if (ops->flags & KIV_SYNCIO) return 0;
  if (td->o.io_submit_mode == IO_MODE_OFFLOAD && (ops->flags & KIV_NO_OFFLOAD)) {
    log_err("%s: can't be used with offloaded submit. Use a sync engine\n", ops->name);
    return 1;
  }
  if (!ops->event || !ops->getevents) {
    log_err("%s: no event/getevents handler\n", ops->name);
    return 1;
  }
  return 0;
}

ioengine_ops* load_ioengine(thread_data* td) {
  const char* name = lookup_name(td->o.ioengine, true);
  dprint(FD_IO, "load ioengine %s\n", name);
  ioengine_ops* ops = kiv_ioengine_so_path(&td->o) ? nullptr : find_ioengine(name);
  const bool from_library = !ops || ops->dlhandle;
  if (kiv_engine_load_check &&
      kiv_engine_load_check(td->o.ioengine, from_library ? library_path(td, false) : nullptr))
    return nullptr;
  // Said once per process, not for every job or clone that names it.
  if (kiv_windowsaio_is_io_uring && !strcmp(td->o.ioengine, "windowsaio") &&
      !windowsaio_told.exchange(true))
    log_info("kiv: ioengine windowsaio is io_uring on this platform\n");
  if (!ops || ops->dlhandle) {
    ops = dlopen_ioengine(td, library_path(td, true));
    if (!ops) return nullptr;
  }
  if (check_engine_ops(td, ops)) {
    if (ops->dlhandle) dlclose(ops->dlhandle);
    return nullptr;
  }
  return ops;
}

const char* kiv_ioengine_so_path(const thread_options* o) {
  if (!o->ioengine || strncmp(o->ioengine, "external:", 9) || !o->ioengine[9]) return nullptr;
  return o->ioengine + 9;
}

int ioengine_load(thread_data* td) {
  if (!td->o.ioengine || !*td->o.ioengine) {
    log_err("kiv: internal fault, no IO engine specified\n");
    return 1;
  }
  void* old_dlh = nullptr;
  if (td->io_ops) {
    if (engine_is_current(td)) {
      set_ioengine_flags(td);
      return 0;
    }
    old_dlh = release_ioengine(td);
  } else {
    // An inherited block is the parent's: copied below, never freed here.
    td->io_ops_init = false;
  }

  ioengine_ops* ops = load_ioengine(td);
  if (old_dlh) dlclose(old_dlh);
  if (!ops) {
    td->eo = nullptr;
    log_err("kiv: failed to load engine\n");
    return 1;
  }
  td->io_ops = ops;
  if (ops->option_struct_size > 0 && ops->options) {
    if (alloc_engine_options(td, ops)) {
      log_err("kiv: failed to allocate engine options\n");
      free_ioengine(td);
      return 1;
    }
  } else {
    td->eo = nullptr;
    td->eo_ops = nullptr;
  }
  set_ioengine_flags(td);
  return 0;
}

void free_ioengine(thread_data* td) {
  if (!td->io_ops) return;
  void* dlh = release_ioengine(td);
  if (dlh) dlclose(dlh);
}

// The table stays with the job until its record is released on the main
// thread: the runner still reads td->io_ops (terminate hook, engine flags)
// while workers end, and a library engine must stay mapped until then.
void close_ioengine(thread_data* td) {
  if (!td->io_ops) return;
  dprint(FD_IO, "close ioengine %s\n", td->io_ops->name);
  if (td->io_ops->cleanup && td->io_ops_init) td->io_ops->cleanup(td);
  // An engine whose terminate hook reads its data from another thread
  // clears it itself, under its own lock.
  if (td->io_ops_data) td->io_ops_data = nullptr;
}

bool device_polls(const kiv_file* f, const char* engine, const char* then) {
  unsigned int major, minor;
  std::string dir;
  if (kiv_blkdev_of_path(f->file_name, &major, &minor) ||
      kiv_sysfs_disk_dir("/sys", major, minor, &dir)) {
    log_err("kiv: %s: hipri: %s is on no block device with poll queues%s\n", engine, f->file_name,
            then);
    return false;
  }
  if (kiv_disk_has_poll_queues(dir)) return true;
  log_err("kiv: %s: hipri: %s has no poll queues%s\n", engine, kiv_sysfs_name(dir).c_str(), then);
  return false;
}

int kiv_show_ioengine_help(const char* str) {
  if (!str || !*str) {
    log_info("Available IO engines:\n");
    for (ioengine_ops* ops = engine_head; ops; ops = ops->list.next) log_info("\t%s\n", ops->name);
    return 0;
  }
  std::string text(str);
  size_t comma = text.find(',');
  std::string engine = text.substr(0, comma);
  std::string option = comma == std::string::npos ? std::string() : text.substr(comma + 1);

  thread_data* td = new thread_data{};
  td->o.ioengine = strdup(engine.c_str());
  int ret = 1;
  ioengine_ops* ops = td->o.ioengine ? load_ioengine(td) : nullptr;
  if (!ops) {
    log_err("IO engine %s not found\n", engine.c_str());
  } else {
    td->io_ops = ops;
    if (ops->options) {
      options_init(ops->options);
      ret = show_cmd_help(ops->options, option.empty() ? nullptr : option.c_str());
    } else {
      log_info("IO engine %s has no options\n", engine.c_str());
    }
    free_ioengine(td);
  }
  free(td->o.ioengine);
  td->o.ioengine = nullptr;
  delete td;
  return ret;
}
