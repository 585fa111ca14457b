// What a server lets the jobs of a peer do. By default a peer's jobs run no
// command, load no engine from a file, name no path outside the server's job
// directory and stay under ceilings of jobs, files, depth and memory; the
// operator widens this with "--server-allow" and "--server-limits".
//
// A connection process installs the checks as the hooks of job creation, the
// engine loader and the file registry (server_policy_install), so that they
// run before anything a job names is loaded, read or created. Jobs are
// created on the main thread only; so are these checks.
#pragma once

#include <string>

struct thread_data;
struct thread_options;

enum {
  SERVER_ALLOW_EXEC = 1 << 0,      // exec_prerun, exec_postrun, trigger commands
  SERVER_ALLOW_EXTERNAL = 1 << 1,  // engines from shared libraries
  SERVER_ALLOW_PATHS = 1 << 2,     // paths outside the job directory
  SERVER_ALLOW_LIMITS = 1 << 3,    // no ceilings
};

struct server_limits {
  unsigned long long numjobs = 128;   // jobs a peer may define in one connection
  unsigned long long nrfiles = 1024;  // files of one job
  unsigned long long iodepth = 1024;
  unsigned long long mem = 1ULL << 30;  // bytes that all jobs of a connection would allocate
};

struct server_policy {
  unsigned int allow = 0;
  server_limits limits;
  std::string job_dir;  // resolved; set by server_policy_set_dir
};

extern server_policy kiv_server_policy;

// "--server-allow": a comma-separated list of exec, external, paths, limits
// or all. "--server-limits": name=value pairs of numjobs, nrfiles, iodepth and
// mem (a size). 0, or 1 after a logged error.
int server_policy_parse_allow(const char* list, unsigned int* allow);
int server_policy_parse_limits(const char* list, server_limits* limits);
// Makes dir (the working directory when null or empty) the job directory of
// p, resolved; 0, or 1 after a logged error.
int server_policy_set_dir(server_policy* p, const char* dir);

// Installs the checks of kiv_server_policy as the creation hooks (a
// connection process, before it reads any job description).
void server_policy_install(void);

// Refusals since the last call: a job description that caused any is
// refused as a whole, even where the job file reader would only drop the
// section.
unsigned int server_policy_take_refusals(void);

// The checks; each returns 0, or 1 after logging one line that names what
// was refused and the option that would allow it.
int server_policy_check_path(const server_policy* p, const char* path, const char* what);
int server_policy_check_engine(const server_policy* p, const char* ioengine, const char* library);
// A peer asks that command run on the server (a trigger).
int server_policy_check_command(const server_policy* p, const char* what);
// The options of job td (already counted among the jobs; o may be a new set
// for it) against the commands, paths and ceilings.
int server_policy_check_options(const server_policy* p, const thread_data* td,
                                const thread_options* o, const char* jobname);
int server_policy_check_file(const server_policy* p, const thread_data* td, const char* name,
                             bool is_dir);
// Whether a peer may widen the server's memory pools ("--alloc-size").
bool server_policy_allows_pool_size(const server_policy* p);

// Bytes of memory job options o would make a worker allocate for its
// buffers, locked memory and random map (saturating).
unsigned long long server_policy_job_memory(const thread_options* o);
