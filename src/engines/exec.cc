// The exec engine: runs an outside program beside the job. The first unit
// starts it (its output in "<job>.stdout" and "<job>.stderr" unless
// std_redirect is off); later units look at it every think time, the end of
// the run time asks it to stop, and the end of the job reaps it.
#include "engines/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "engines/ioengines.h"
#include "io/io_u.h"
#include "job/job_state.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "options/parse.h"
#include "os/gettime.h"

// Turns a job's units into start, watch and stop steps for one child process. The field eo->pid
// carries the state between them: exec_init sets it to -1, the first exec_queue call that spawns
// the program stores its process id, and reap or a failed spawn sets it to 0. A unit that finds it
// 0 marks the job done, while any other unit sleeps, polls and checks the run time. exec_cleanup
// reads the same field to tell whether a child is left to stop.
extern char** environ;

namespace {

struct exec_options {
  thread_data* td;
  char* program;
  char* arguments;
  int grace_time;
  unsigned int std_redirect;
  // Run state kept among the options: exec_options_table has no entry for it, so exec_init must
  // set it before the first unit.
  int pid;  // -1 until started; 0 once reaped
};

exec_options* opts(thread_data* td) { return static_cast<exec_options*>(td->eo); }

// Every occurrence of key in text replaced by value, left to right.
std::string replace_all(const std::string& text, const std::string& key, const std::string& value) {
  // The search resumes after each hit in text, so an inserted value is never scanned again, even
  // if it contains key. An empty key would keep pos from moving and the loop from ending; the
  // callers pass "%r" and "%n".
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(key, pos)) != std::string::npos; pos = hit + key.size())
    out += text.substr(pos, hit - pos) + value;
  return out + text.substr(pos);
}

}  // namespace

std::string exec_expand_arguments(const char* arguments, unsigned long long runtime_usec,
                                  const char* jobname) {
  std::string s = arguments ? arguments : "";
  // Whole seconds, rounded down: 1999999 usec gives "1", and no limit gives "0". Doing "%r" before
  // "%n" keeps a "%r" inside the job name as it is.
  s = replace_all(s, "%r", std::to_string(static_cast<long long>(runtime_usec / 1000000)));
  return replace_all(s, "%n", jobname ? jobname : "");
}

// Quotes and backslashes have no special meaning, so a word cannot contain a blank. For example, "
// -a  b " gives "-a" and "b".
std::vector<std::string> exec_split_words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') j++;
    // After trailing blanks i is already at the end and j equals i; the test keeps an empty word
    // out.
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

namespace {

// Only logs: neither a non-zero exit status nor a signal becomes an error of the job here.
void report_status(const thread_data* td, const exec_options* eo, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    log_err("kiv: %s : program %s could not be run (status 127)\n", td->o.name, eo->program);
  else if (WIFEXITED(status))
    log_info("%s : program %s exited with status %d\n", td->o.name, eo->program,
             WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    log_info("%s : program %s ended by signal %d\n", td->o.name, eo->program, WTERMSIG(status));
}

// Reaps the program if it ended (waiting at most wait_ms); true once it is.
bool reap(thread_data* td, exec_options* eo, unsigned int wait_ms) {
  // Polls every 10 ms and tests before it sleeps, so wait_ms 0 means a single look without delay,
  // and 1000 means up to 101 looks with 100 sleeps between them.
  for (unsigned int waited = 0;; waited += 10) {
    int status;
    pid_t r = waitpid(eo->pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for. It counts as reaped, but status was
    // not filled in then, so nothing is reported.
    if (r == eo->pid || (r < 0 && errno == ECHILD)) {
      if (r == eo->pid) report_status(td, eo, status);
      eo->pid = 0;
      return true;
    }
    if (waited >= wait_ms) return false;
    usleep(10000);
  }
}

void start_program(thread_data* td, exec_options* eo) {
  const char* name = td->o.name ? td->o.name : "";
  const std::string out_name = std::string(name) + ".stdout";
  const std::string err_name = std::string(name) + ".stderr";
  const std::string args = exec_expand_arguments(eo->arguments, td->o.timeout, name);
  int out_fd = -1, err_fd = -1;
  if (eo->std_redirect) {
    log_info("%s : Saving output of %s %s : stdout=%s stderr=%s\n", name, eo->program, args.c_str(),
             out_name.c_str(), err_name.c_str());
    // O_CLOEXEC keeps this descriptor out of the child; the copies that dup2 makes on the standard
    // descriptors do not inherit the flag and stay open there.
    out_fd = open(out_name.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (out_fd < 0) {
      log_err("kiv: cannot open output file %s : %s\n", out_name.c_str(), strerror(errno));
      return;
    }
    err_fd = open(err_name.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (err_fd < 0) {
      log_err("kiv: cannot open output file %s : %s\n", err_name.c_str(), strerror(errno));
      close(out_fd);
      return;
    }
  } else {
    log_info("%s : Running %s %s\n", name, eo->program, args.c_str());
  }

  // Everything the child needs is built here: between fork and exec a
  // process with threads may not allocate.
  std::string cmd = eo->program;
  // Program and arguments are split as one string, so blanks in the program option separate words
  // too. Only the arguments have had "%r" and "%n" expanded.
  if (eo->arguments && *eo->arguments) cmd += " " + args;
  std::vector<std::string> words = exec_split_words(cmd);
  std::vector<char*> argv;
  // argv points into the strings of words, which must stay unchanged until the spawn has returned.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (eo->std_redirect) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
  }
  pid_t pid = -1;
  // posix_spawnp returns the error number itself instead of setting errno, and looks up a name
  // without a slash in PATH. A program of blanks only yields no words and is treated as not found.
  int err =
      words.empty() ? ENOENT : posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child has its own copies by now, so the parent's descriptors are closed whether or not the
  // spawn worked.
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  if (err) {
    log_err("kiv: forking failed %s \n", strerror(err));
    // The job's one task failed: not started, never tried again, and the
    // job ends in error rather than as a run that did what it was asked.
    record_job_error(td, err, "fork");
    // With 0 here the next unit takes the path of an ended program and finishes the job.
    eo->pid = 0;
    return;
  }
  eo->pid = pid;
}

kiv_q_status exec_queue(thread_data* td, io_u*) {
  exec_options* eo = opts(td);
  if (eo->pid == -1) {
    start_program(td, eo);
    return KIV_Q_COMPLETED;
  }
  if (eo->pid == 0) {
    // The program ended: so does the job.
    td->done = true;
    return KIV_Q_COMPLETED;
  }
  // This sleep paces the polling; without it the units would spin on waitpid.
  usec_sleep(td, td->o.thinktime);
  if (reap(td, eo, 0)) {
    td->done = true;
    return KIV_Q_COMPLETED;
  }
  // Both sides are in microseconds, and a timeout of 0 means no limit.
  if (td->o.timeout && utime_since_now(&td->epoch) > td->o.timeout) {
    kill(eo->pid, SIGTERM);
    // grace_time is in seconds and reap takes milliseconds; a negative value counts as 0. If the
    // program outlasts the grace time, td->done stays unset here; SIGKILL is sent only by
    // exec_cleanup.
    if (reap(td, eo, static_cast<unsigned int>(eo->grace_time > 0 ? eo->grace_time : 0) * 1000))
      td->done = true;
  }
  return KIV_Q_COMPLETED;
}

int exec_init(thread_data* td) {
  exec_options* eo = opts(td);
  thread_options* o = &td->o;
  if (!eo->program) {
    record_job_error_text(td, EINVAL, "exec",
                          "no program is defined, it is mandatory to define one");
    return 1;
  }
  log_info("%s : program=%s, arguments=%s\n", o->name, eo->program,
           eo->arguments ? eo->arguments : "");
  const int state = td_bump_runstate(td, TD_SETTING_UP);
  o->nr_files = o->open_files = 1;
  // In microseconds, so exec_queue looks at the program about 20 times a second. This replaces
  // whatever the job had set.
  o->thinktime = 50000;
  o->thinktime_spin = 0;
  o->thinktime_blocks = 1;
  o->thinktime_blocks_type = THINKTIME_BLOCKS_TYPE_COMPLETE;
  // Must be -1 and not 0, which exec_queue would take for a program that has already ended.
  eo->pid = -1;
  td_restore_runstate(td, state);
  return 0;
}

// A program still running is asked to stop, given its grace time, then
// killed; either way it is reaped.
void exec_cleanup(thread_data* td) {
  exec_options* eo = opts(td);
  // The guard matters beyond saving work: kill with pid 0 signals the caller's whole process
  // group, and with -1 every process it may signal.
  if (!eo || eo->pid <= 0) return;
  kill(eo->pid, SIGTERM);
  if (reap(td, eo, static_cast<unsigned int>(eo->grace_time > 0 ? eo->grace_time : 0) * 1000))
    return;
  kill(eo->pid, SIGKILL);
  int status;
  // SIGKILL cannot be caught or ignored, so this wait has no time limit, unlike reap.
  if (waitpid(eo->pid, &status, 0) == eo->pid) report_status(td, eo, status);
  eo->pid = 0;
}

// The engine does no file I/O of its own, so opening succeeds without touching anything.
int exec_open_file(thread_data*, kiv_file*) { return 0; }

// Each off1 is an offset into exec_options, so an entry must match its field's type. The empty
// entry ends the table.
kiv_option exec_options_table[] = {
    {
        .name = "program",
        .lname = "Program",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(exec_options, program),
        .help = "Program to execute",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_INVALID,
    },
    {
        .name = "arguments",
        .lname = "Arguments",
        .type = KIV_OPT_STR_STORE,
        .off1 = offsetof(exec_options, arguments),
        .help = "Arguments to pass",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_INVALID,
    },
    {
        .name = "grace_time",
        .lname = "Grace time",
        .type = KIV_OPT_INT,
        .off1 = offsetof(exec_options, grace_time),
        .help = "Grace time before sending a SIGKILL",
        .def = "1",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_INVALID,
    },
    {
        .name = "std_redirect",
        .lname = "Std redirect",
        .type = KIV_OPT_BOOL,
        .off1 = offsetof(exec_options, std_redirect),
        .help = "Redirect stdout & stderr to files",
        .def = "1",
        .category = KIV_OPT_C_ENGINE,
        .group = KIV_OPT_G_INVALID,
    },
    {},
};

}  // namespace

ioengine_ops ioengine_exec = {
    .name = "exec",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_DISKLESSIO | KIV_NOIO,
    .init = exec_init,
    .queue = exec_queue,
    .cleanup = exec_cleanup,
    .open_file = exec_open_file,
    .option_struct_size = sizeof(exec_options),
    .options = exec_options_table,
};
