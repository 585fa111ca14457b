/*
 * Turns the command line into global settings, jobs and a list of job files. One table, l_opts,
 * drives it: build_cmd_optstr derives the short letters from it and has to run before
 * parse_cmd_line, and the table gains entries during the scan as engines are loaded.
 * parse_cmd_line scans argv twice, first for the report formats alone and then for everything,
 * keeping one pending job that the next "--name" or the end of the options completes. With
 * clients, the options are forwarded as text and the local job serves only to check them. The rest
 * prints help, suggests names for mistyped options and parses lists and times.
 */
#include "front/cmdline.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "engines/engine_load.h"
#include "files/file.h"
#include "front/crctest.h"
#include "job/thread_data.h"
#include "jobfile/init.h"
#include "jobfile/options.h"
#include "options/parse.h"
#include "os/gettime.h"
#include "os/memcpytest.h"
#include "os/smalloc.h"
#include "remote/client.h"
#include "remote/server.h"
#include "stats/idletime.h"
#include "stats/plot.h"
#include "stats/sample_log.h"

// The server's settings, which have no short letter.
enum {
  // The values start above 0xff, so build_cmd_optstr gives them no letter and they cannot collide
  // with one. The five server values must stay consecutive, because parse_cmd_line uses their
  // distance from the first as an index.
  LOPT_SERVER_ALLOW = 0x100,
  LOPT_SERVER_LIMITS,
  LOPT_SERVER_DIR,
  LOPT_SERVER_MAX_CONN,
  LOPT_SERVER_TIMEOUT,
  LOPT_METRICS_PORT,
  LOPT_METRICS_ADDRESS,
  LOPT_PLOT,
};

// The array is larger than this list because load_engine_opts adds options to it at run time.
// Loops over it stop at the entry without a name, so that terminator has to stay last.
// CLIENT_FORWARD_FLAG marks the options a client also sends to its current server; those without
// it, such as "client" or "trigger", act only locally.
struct option l_opts[KIV_NR_OPTIONS] = {
    {"output", required_argument, nullptr, 'o' | CLIENT_FORWARD_FLAG},
    {"latency-log", required_argument, nullptr, 'l' | CLIENT_FORWARD_FLAG},
    {"bandwidth-log", no_argument, nullptr, 'b' | CLIENT_FORWARD_FLAG},
    {"minimal", no_argument, nullptr, 'm' | CLIENT_FORWARD_FLAG},
    {"output-format", required_argument, nullptr, 'F' | CLIENT_FORWARD_FLAG},
    {"append-terse", optional_argument, nullptr, 'f'},
    {"version", no_argument, nullptr, 'v' | CLIENT_FORWARD_FLAG},
    {"help", no_argument, nullptr, 'h' | CLIENT_FORWARD_FLAG},
    {"cmdhelp", optional_argument, nullptr, 'c' | CLIENT_FORWARD_FLAG},
    {"enghelp", optional_argument, nullptr, 'i' | CLIENT_FORWARD_FLAG},
    {"showcmd", no_argument, nullptr, 's' | CLIENT_FORWARD_FLAG},
    {"readonly", no_argument, nullptr, 'r' | CLIENT_FORWARD_FLAG},
    {"eta", required_argument, nullptr, 'e' | CLIENT_FORWARD_FLAG},
    {"eta-interval", required_argument, nullptr, 'O' | CLIENT_FORWARD_FLAG},
    {"eta-newline", required_argument, nullptr, 'E' | CLIENT_FORWARD_FLAG},
    {"debug", required_argument, nullptr, 'd' | CLIENT_FORWARD_FLAG},
    {"parse-only", no_argument, nullptr, 'P' | CLIENT_FORWARD_FLAG},
    {"section", required_argument, nullptr, 'x' | CLIENT_FORWARD_FLAG},
    {"inflate-log", required_argument, nullptr, 'X' | CLIENT_FORWARD_FLAG},
    {"alloc-size", required_argument, nullptr, 'a' | CLIENT_FORWARD_FLAG},
    {"profile", required_argument, nullptr, 'p' | CLIENT_FORWARD_FLAG},
    {"warnings-fatal", no_argument, nullptr, 'w' | CLIENT_FORWARD_FLAG},
    {"max-jobs", required_argument, nullptr, 'j' | CLIENT_FORWARD_FLAG},
    {"terse-version", required_argument, nullptr, 'V' | CLIENT_FORWARD_FLAG},
    {"server", optional_argument, nullptr, 'S'},
    {"server-internal", required_argument, nullptr, 'N'},
    {"server-allow", required_argument, nullptr, LOPT_SERVER_ALLOW},
    {"server-limits", required_argument, nullptr, LOPT_SERVER_LIMITS},
    {"server-dir", required_argument, nullptr, LOPT_SERVER_DIR},
    {"server-max-conn", required_argument, nullptr, LOPT_SERVER_MAX_CONN},
    {"server-timeout", required_argument, nullptr, LOPT_SERVER_TIMEOUT},
    {"daemonize", required_argument, nullptr, 'D'},
    {"client", required_argument, nullptr, 'C'},
    {"remote-config", required_argument, nullptr, 'R'},
    {"cpuclock-test", no_argument, nullptr, 'T'},
    {"crctest", optional_argument, nullptr, 'G'},
    {"memcpytest", optional_argument, nullptr, 'M'},
    {"idle-prof", required_argument, nullptr, 'I'},
    {"status-interval", required_argument, nullptr, 'L' | CLIENT_FORWARD_FLAG},
    {"trigger-file", required_argument, nullptr, 'W'},
    {"trigger-timeout", required_argument, nullptr, 'B'},
    {"trigger", required_argument, nullptr, 'H'},
    {"trigger-remote", required_argument, nullptr, 'J'},
    {"aux-path", required_argument, nullptr, 'K'},
    {"merge-blktrace-only", no_argument, nullptr, 'A' | CLIENT_FORWARD_FLAG},
    {"metrics-port", required_argument, nullptr, LOPT_METRICS_PORT},
    {"metrics-address", required_argument, nullptr, LOPT_METRICS_ADDRESS},
    {"plot", required_argument, nullptr, LOPT_PLOT},
    {nullptr, 0, nullptr, 0},
};

char cmd_optstr[256];

void build_cmd_optstr(void) {
  // A leading ':' makes a missing argument distinguishable from an unknown option.
  size_t n = 0;
  cmd_optstr[n++] = ':';
  for (int i = 0; l_opts[i].name; i++) {
    // The flag lies outside the letter, so it is removed first: 'o' | CLIENT_FORWARD_FLAG becomes
    // plain 'o'.
    int val = l_opts[i].val & ~CLIENT_FORWARD_FLAG;
    if (val <= 0 || val > 0xff) continue;  // job and engine options have no letter
    // An entry needs at most three characters, and the terminator one more. At n = 251 the entry
    // may fill 251 to 253 and leaves 254 for the terminator; at n = 252 the loop stops.
    if (n + 4 >= sizeof(cmd_optstr)) break;
    cmd_optstr[n++] = static_cast<char>(val);
    if (l_opts[i].has_arg == required_argument) {
      cmd_optstr[n++] = ':';
    } else if (l_opts[i].has_arg == optional_argument) {
      // Two colons mean an optional value, which getopt accepts after a short letter only when it
      // is attached to it, not as a separate argument.
      cmd_optstr[n++] = ':';
      cmd_optstr[n++] = ':';
    }
  }
  cmd_optstr[n] = '\0';
}

namespace {

// The debug categories of "--help", comma-separated and wrapped at 80 columns.
void print_debug_levels(void) {
  int col = 0;
  for (int i = 0; debug_levels[i].name; i++) {
    const char* n = debug_levels[i].name;
    int len = static_cast<int>(strlen(n));
    if (i == 0) {
      printf("\t\t\t%s", n);
      col = len + 21;
    } else if (col + len > 79) {
      printf("\n\t\t\t%s", n);
      col = len + 21;
    } else {
      printf("%s", n);
      col += len;
    }
    // The comma goes out before the next name is measured, so a wrapped line ends with its comma
    // and the last name has none.
    if (debug_levels[i + 1].name) {
      printf(",");
      col++;
    }
  }
  printf("\n");
}

}  // namespace

// usage prints these entries in order up to the one without a name. An entry here only documents:
// the option itself has to be in l_opts. A name may occur twice, as "enghelp" does, to show two
// forms of its argument. Help text that spans lines carries its own tabs, since usage aligns only
// the first line.
const cmd_option_help kiv_cmd_help[] = {
    {"debug", "options", "Enable debug logging. May be one/more of:", nullptr},
    {"parse-only", nullptr, "Parse options only, don't start any IO", nullptr},
    {"merge-blktrace-only", nullptr, "Merge blktraces only, don't start any IO", nullptr},
    {"output", nullptr, "Write output to file", nullptr},
    {"bandwidth-log", nullptr, "Generate aggregate bandwidth logs", nullptr},
    {"minimal", nullptr, "Minimal (terse) output", nullptr},
    {"output-format", "type", "Output format (terse,json,json+,normal)", "terse json json+ normal"},
    {"terse-version", "type", "Set terse version output format (default 3, or 2 or 4 or 5)",
     "2 3 4 5"},
    {"version", nullptr, "Print version info and exit", nullptr},
    {"help", nullptr, "Print this page", nullptr},
    {"cpuclock-test", nullptr, "Perform test/validation of CPU clock", nullptr},
    {"crctest", "[type]", "Test speed of checksum functions", nullptr},
    {"cmdhelp", "cmd", "Print command help, \"all\" for all of them", nullptr},
    {"enghelp", "engine", "Print ioengine help, or list available ioengines", nullptr},
    {"enghelp", "engine,cmd", "Print help for an ioengine cmd", nullptr},
    {"showcmd", nullptr, "Turn a job file into command line options", nullptr},
    {"eta", "when",
     "When ETA estimate should be printed\n"
     "            \t\tMay be \"always\", \"never\" or \"auto\"",
     "always never auto"},
    {"eta-newline", "t", "Force a new line for every 't' period passed", nullptr},
    {"status-interval", "t",
     "Force full status dump every 't' period passed\n"
     "            \t\tJSON: one document per dump, each ending with a newline",
     nullptr},
    {"readonly", nullptr, "Turn on safety read-only checks, preventing writes", nullptr},
    {"section", "name",
     "Only run specified section in job file, multiple sections can be specified", nullptr},
    {"alloc-size", "kb", "Set smalloc pool to this size in kb (def 16384)", nullptr},
    {"warnings-fatal", nullptr, "Kiv parser warnings are fatal", nullptr},
    {"max-jobs", "nr", "Maximum number of threads/processes to support", nullptr},
    {"server", "args", "Start a backend kiv server", nullptr},
    {"server-allow", "list",
     "Let clients run commands (exec), load engines from files\n"
     "\t\t\t(external), name paths outside the job directory (paths)\n"
     "\t\t\tor pass the job ceilings (limits); all for everything",
     nullptr},
    {"server-limits", "list",
     "Job ceilings for clients (def numjobs=128,nrfiles=1024,\n"
     "\t\t\tiodepth=1024,mem=1g)",
     nullptr},
    {"server-dir", "dir", "Job directory of a server (def: the working directory)", nullptr},
    {"server-max-conn", "nr", "Client connections a server serves at once (def 16)", nullptr},
    {"server-timeout", "t", "Drop a client idle or stalled for this long (def 30s)", nullptr},
    {"daemonize", "pidfile", "Background kiv server, write pid to file", nullptr},
    {"client", "hostname", "Talk to remote backend(s) kiv server at hostname", nullptr},
    {"remote-config", "file", "Tell kiv server to load this local job file", nullptr},
    {"idle-prof", "option",
     "Report cpu idleness on a system or percpu basis\n"
     "\t\t\t(option=system,percpu) or run unit work\n"
     "\t\t\tcalibration only (option=calibrate)",
     "system percpu calibrate"},
    {"inflate-log", "log", "Inflate and output compressed log", nullptr},
    {"trigger-file", "file", "Execute trigger cmd when file exists", nullptr},
    {"trigger-timeout", "t", "Execute trigger at this time", nullptr},
    {"trigger", "cmd", "Set this command as local trigger", nullptr},
    {"trigger-remote", "cmd", "Set this command as remote trigger", nullptr},
    {"aux-path", "path", "Use this path for kiv state generated files", nullptr},
    {"metrics-port", "port", "Serve OpenMetrics text on this port (0: any) while jobs run",
     nullptr},
    {"metrics-address", "ip", "Address of the metrics endpoint (def 127.0.0.1)", nullptr},
    {"plot", "dir", "Chart the sample logs named after it as SVG and HTML in dir", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

void usage(const char* name) {
  printf("%s\n", kiv_version_string);
  printf("%s [options] [job options] <job file(s)>\n", name);
  for (const cmd_option_help* h = kiv_cmd_help; h->name; h++) {
    std::string head = std::string("  --") + h->name;
    if (h->arg) head += std::string("=") + h->arg;
    // Tabs to the help column (24), at least one.
    size_t col = head.size();
    // Each tab moves to the next multiple of 8. "  --help" is 8 wide and takes two tabs (16, 24);
    // "  --debug=options" is 17 wide and takes one (24). A head of 30 still gets one, ending at
    // 32, so it never touches its help text.
    do {
      head += '\t';
      col = (col / 8 + 1) * 8;
    } while (col < 24);
    printf("%s%s\n", head.c_str(), h->help);
    if (!strcmp(h->name, "debug")) print_debug_levels();
  }
}

namespace {

// "--output-format": a comma-separated list of report formats, into *formats;
// 1 with the first word that names none in *bad.
int parse_output_format(const char* arg, unsigned int* formats, std::string* bad) {
  *formats = 0;
  std::string list = arg;
  size_t pos = 0;
  // The comparison includes the end of the list so that an empty last word is seen: "json," yields
  // "json" and then "", which is refused, and an empty argument yields one empty word.
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string w = list.substr(pos, end - pos);
    pos = end + 1;
    // An empty word is no format either: "--output-format=" must not leave
    // the run without any report.
    if (w == "minimal" || w == "terse" || w == "csv") {
      *formats |= KIV_OUTPUT_TERSE;
    } else if (w == "json") {
      *formats |= KIV_OUTPUT_JSON;
    } else if (w == "json+") {
      *formats |= KIV_OUTPUT_JSON_PLUS;
    } else if (w == "normal") {
      *formats |= KIV_OUTPUT_NORMAL;
    } else {
      *bad = w;
      // The formats before the bad word are already in *formats, so on failure a caller must not
      // use it as a result: "json,foo" leaves the JSON bit set.
      return 1;
    }
  }
  return 0;
}

// The report formats decide where informational lines go, but a job given on
// the command line is created, and may log notes, as soon as the next
// "--name" is reached: before a later "--output-format". So the format
// options are read first, in a pass that acts on nothing else. The pass must
// not reorder argv (an engine option's separate value would move away from
// it before its engine is known), hence the leading '-'. An action whose
// text is what was asked for (help, version, self-tests) keeps it on
// standard output: there is no report then.
void scan_output_formats(int argc, char* argv[]) {
  // One byte more than cmd_optstr, for the '-' put in front of it.
  static char optstr[sizeof(cmd_optstr) + 1];
  snprintf(optstr, sizeof(optstr), "-%s", cmd_optstr);
  unsigned int formats = output_format;
  bool action_text = false;
  int lidx = 0, c;
  // Unknown options are expected here, since engine options are not in the table yet. Real
  // mistakes are reported by the second scan.
  opterr = 0;
  // Zero makes getopt start afresh and read the leading '-' of this option string, which a start
  // at 1 need not do.
  optind = 0;
  while ((c = getopt_long_only(argc, argv, optstr, l_opts, &lidx)) != -1) {
    switch (c & ~CLIENT_FORWARD_FLAG) {
      case 'm':
        formats = KIV_OUTPUT_TERSE;
        break;
      case 'F': {
        // A bad list leaves the formats as they were; parse_cmd_line meets the same argument again
        // and reports it.
        std::string bad;
        unsigned int f;
        if (!parse_output_format(optarg, &f, &bad)) formats = f;
        break;
      }
      // Adds to the formats chosen so far, where "--minimal" and "--output-format" replace them.
      // The three cases have to match those in parse_cmd_line, or the log lines would be routed
      // for another format than the one in force.
      case 'f':
        formats |= KIV_OUTPUT_TERSE;
        break;
      case 'd':
        if (optarg && (!strcmp(optarg, "?") || !strcmp(optarg, "help"))) action_text = true;
        break;
      // "--help" needs no case here because usage writes with printf and not through the log.
      case 'v':
      case 'c':
      case 'i':
      case 's':
      case 'G':
      case 'T':
        action_text = true;
        break;
    }
  }
  // Decided once, after the whole line was read, so the position of the format option does not
  // matter. "--output-format=json,normal" keeps the normal bit and so leaves this false.
  kiv_log_report_only = !action_text && !(formats & KIV_OUTPUT_NORMAL);
}

// "--debug": 1 when the debug options were listed (the program then ends).
int set_debug(const char* arg) {
  if (!strcmp(arg, "?") || !strcmp(arg, "help")) {
    log_info("kiv: dumping debug options:");
    for (int i = 0; debug_levels[i].name; i++) log_info("%s,", debug_levels[i].name);
    log_info("all\n");
    return 1;
  }
  std::string list = arg;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string w = list.substr(pos, end - pos);
    pos = end + 1;
    // Empty words are skipped here, unlike in parse_output_format: "a,,b" is read as two words.
    if (w.empty()) continue;
    if (!strncmp(w.c_str(), "all", 3)) {
      log_info("kiv: set all debug options\n");
      // The loop goes on after this, so a later word can still set the job number.
      kiv_debug = ~0UL;
      continue;
    }
    bool found = false;
    for (int i = 0; debug_levels[i].name; i++) {
      const debug_level* dl = &debug_levels[i];
      // Only the length of the table's name is compared, which lets a word carry a suffix such as
      // ":3". The first match in table order wins, so a name that begins with another one must
      // come before it.
      if (strncmp(w.c_str(), dl->name, strlen(dl->name))) continue;
      found = true;
      // This entry sets a number instead of a bit: the digits after the colon go into
      // kiv_debug_jobno. Without a colon the word counts as found but changes nothing.
      if (dl->shift == FD_JOB) {
        size_t colon = w.find(':');
        if (colon == std::string::npos) {
          log_info("kiv: missing job number\n");
          break;
        }
        kiv_debug_jobno = static_cast<unsigned int>(strtoul(w.c_str() + colon + 1, nullptr, 10));
        log_info("kiv: set debug jobno %d\n", static_cast<int>(kiv_debug_jobno));
      } else {
        log_info("kiv: set debug option %s\n", w.c_str());
        kiv_debug |= 1UL << dl->shift;
      }
      break;
    }
    // An unknown word is only reported; the words after it are still read and the run goes on.
    if (!found) log_err("kiv: debug mask %s not found\n", w.c_str());
  }
  return 0;
}

// A time option of the command line in milliseconds (bare numbers are seconds),
// capped at INT_MAX so that it fits every setting it goes to. A negative time
// stays negative, so that it falls below each option's minimum.
int time_arg_msec(const char* arg, long long* msec) {
  long long val;
  // The value comes back in microseconds, with a bare number taken as seconds: 30 gives 30000000,
  // which becomes 30000 below. The division drops parts of a millisecond, so 500 microseconds
  // become 0, which each of the callers refuses. On failure *msec is not written.
  if (check_str_time(arg, &val, 1)) {
    log_err("kiv: failed parsing time %s\n", arg);
    return 1;
  }
  *msec = std::min(val / 1000, static_cast<long long>(INT_MAX));
  return 0;
}

// Whether the scanner's result c is a program option that is also passed on
// to the current server: a long option carries the flag in its value, a short
// letter only in its table entry.
bool forwarded_to_client(int c) {
  if (c & CLIENT_FORWARD_FLAG) return true;
  if (c <= 0 || c > 0xff) return false;
  for (int i = 0; l_opts[i].name; i++) {
    int val = l_opts[i].val;
    // Both halves have to match: the letter, and the flag as the only other bit. 'S' therefore
    // fails, because its entry lacks the flag, and so do '?' and ':', which are no option's
    // letter.
    if (val > 0 && (val & 0xff) == c && (val & ~0xff) == CLIENT_FORWARD_FLAG) return true;
  }
  return false;
}

// The table entry of the scanner's result c; lidx is the index of a long
// option.
const option* scanned_option(int c, int lidx) {
  // getopt sets the index only for long options; after a short letter it still holds that of an
  // earlier one, hence the search by letter below.
  if (c > 0xff || c < 0 || (c & CLIENT_FORWARD_FLAG)) return &l_opts[lidx];
  for (int i = 0; l_opts[i].name; i++) {
    const int val = l_opts[i].val;
    // The flag is ignored in this match. Letters must be unique in the table, or the wrong name
    // would be forwarded. The caller uses the result without a null test, which holds because
    // forwarded_to_client has already found the letter.
    if (val > 0 && (val & 0xff) == c && !(val & ~0xff & ~CLIENT_FORWARD_FLAG)) return &l_opts[i];
  }
  return nullptr;
}

// What a client passes on for the option just scanned: the long name and the
// value in one argument, however the user wrote them.
std::string forwarded_text(const option* o, const char* arg) {
  std::string text = std::string("--") + o->name;
  // "-o out.txt" and "--output out.txt" both become "--output=out.txt". An option without a value
  // gets no '=' at all.
  if (arg) text += std::string("=") + arg;
  return text;
}

// A job a client does not run itself: its options went to the servers.
void drop_job(thread_data* td) {
  // def_thread holds the defaults and was not taken with get_new_job, so it must not be given
  // back.
  if (!td || td == &def_thread) return;
  close_and_free_files(td);
  put_job(td);
}

// Logs the nearest known option name, if string_distance_ok finds it near enough. Dashes and a
// value are cut off first, so "--iodpeth=4" is compared as "iodpeth". Engine options take part
// only once their engine has been loaded into the table.
void suggest_option(const char* text) {
  while (*text == '-') text++;
  std::string name = text;
  size_t eq = name.find('=');
  if (eq != std::string::npos) name.resize(eq);
  int best = INT_MAX;
  const char* best_name = nullptr;
  for (int i = 0; l_opts[i].name; i++) {
    int d = string_distance(name.c_str(), l_opts[i].name);
    // The strict comparison lets the earlier table entry win a tie.
    if (d < best) {
      best = d;
      best_name = l_opts[i].name;
    }
  }
  if (best_name && string_distance_ok(name.c_str(), best)) log_err("Did you mean %s?\n", best_name);
}

// A newly chosen pending job gets its engine, and the engine's options
// become known to the scanner.
int load_engine_opts(thread_data* td) {
  // The order matters: the engine has to be loaded before its options can be added. The scanner is
  // handed l_opts again on each call, so the new options are recognised from the next argument on,
  // not before.
  if (ioengine_load(td)) return 1;
  kiv_options_set_ioengine_opts(l_opts, td);
  return 0;
}

}  // namespace

// Returns the number of job files in ini_file, the result of kiv_start_server, or -1 when a server
// or client process meets an error. An ordinary local run does not return on errors or after
// options such as "--version": it exits. td is the pending job: null, def_thread while defaults
// are being set, or a job not yet passed to add_job.
int parse_cmd_line(int argc, char* argv[], int client_type) {
  thread_data* td = nullptr;
  int lidx = 0, c;
  int exit_val = 0;
  bool do_exit = false;

  scan_output_formats(argc, argv);
  opterr = 0;
  // 0, not 1: the scan above left the scanner's state behind.
  optind = 0;
  kiv_client* cur_client = nullptr;
  const char* pid_file = nullptr;
  const char* plot_dir = nullptr;
  bool want_server = false;
  bool skip_section = false;
  // A job or engine option seen before any "--client": a client would drop it.
  bool local_job_opts = false;
  // In client mode job and engine options go to the current server as they
  // were given; the job is only checked here.
  auto forward_job_option = [&]() {
    if (!nr_clients) {
      local_job_opts = true;
      return;
    }
    // The index is valid here because job and engine options have no short letter, so they are
    // found only by their long name.
    kiv_client_add_job_option(cur_client, forwarded_text(&l_opts[lidx], optarg).c_str());
  };
  // A job or engine option that failed: the pending job is released and the
  // processing ends with status 1.
  auto fail_job_option = [&]() {
    // td is cleared after the release so that the cleanup at the end of the loop cannot release
    // the job again.
    if (td && td != &def_thread) put_job(td);
    td = nullptr;
    do_exit = true;
    exit_val = 1;
  };
  // GNU getopt moves arguments that are not options behind the options as it scans, so after the
  // loop argv from optind on holds the job files, wherever they stood.
  while ((c = getopt_long_only(argc, argv, cmd_optstr, l_opts, &lidx)) != -1) {
    if (forwarded_to_client(c)) {
      // A program option given before the first "--client" has no server to go to and acts only
      // locally.
      if (cur_client)
        kiv_client_add_cmd_option(cur_client,
                                  forwarded_text(scanned_option(c, lidx), optarg).c_str());
      c &= ~CLIENT_FORWARD_FLAG;
    }

    switch (c) {
      case 'a':
        smalloc_pool_size = static_cast<unsigned int>(atoi(optarg)) * 1024U;
        sinit();
        break;
      case 'l':
        log_err("kiv: --latency-log is deprecated. Use per-job latency log options.\n");
        do_exit = true;
        exit_val = 1;
        break;
      case 'b':
        write_bw_log = true;
        break;
      case 'o': {
        // A repeated "--output" replaces the earlier file, which is closed first; stdout must stay
        // open. If the new file cannot be opened, both streams go back to the standard ones, since
        // f_out would otherwise point to a closed file.
        if (f_out && f_out != stdout) fclose(f_out);
        FILE* f = fopen(optarg, "w+");
        if (!f) {
          log_err("kiv: failed opening output file %s: %s\n", optarg, strerror(errno));
          f_out = stdout;
          f_err = stderr;
          do_exit = true;
          exit_val = 1;
          break;
        }
        f_out = f_err = f;
        break;
      }
      case 'm':
        output_format = KIV_OUTPUT_TERSE;
        break;
      case 'F': {
        std::string bad;
        // A later "--output-format" replaces an earlier one. After a bad word the partial set does
        // no harm to a report, because the error ends the parsing.
        if (parse_output_format(optarg, &output_format, &bad)) {
          log_err("kiv: invalid output format %s\n", bad.c_str());
          log_err("kiv: failed parsing output-format\n");
          do_exit = true;
          exit_val = 1;
        }
        break;
      }
      case 'f':
        output_format |= KIV_OUTPUT_TERSE;
        break;
      case 'h':
        did_arg = true;
        usage(argv[0]);
        do_exit = true;
        break;
      case 'c':
        did_arg = true;
        kiv_show_option_help(optarg);
        do_exit = true;
        break;
      case 'i':
        did_arg = true;
        exit_val = kiv_show_ioengine_help(optarg);
        do_exit = true;
        break;
      case 's':
        did_arg = true;
        dump_cmdline = true;
        break;
      case 'r':
        read_only = true;
        break;
      case 'v':
        did_arg = true;
        log_info("%s\n", kiv_version_string);
        do_exit = true;
        break;
      case 'V': {
        char* end = nullptr;
        long v = strtol(optarg, &end, 10);
        // The test of *end refuses trailing text, so "3x" fails although strtol reads 3 from it.
        if (!*optarg || *end || v < 2 || v > 5) {
          log_err("kiv: bad terse version format\n");
          do_exit = true;
          exit_val = 1;
        } else {
          terse_version = static_cast<int>(v);
        }
        break;
      }
      case 'e':
        // Other words, "auto" among them, leave eta_print as it is.
        if (!strcmp("always", optarg))
          eta_print = KIV_ETA_ALWAYS;
        else if (!strcmp("never", optarg))
          eta_print = KIV_ETA_NEVER;
        break;
      case 'O': {
        long long ms;
        if (time_arg_msec(optarg, &ms)) {
          do_exit = true;
          exit_val = 1;
        } else if (ms < 250) {
          log_err("kiv: eta interval time too short (%umsec min)\n", 250);
          do_exit = true;
          exit_val = 1;
        } else {
          eta_interval_msec = static_cast<unsigned int>(ms);
        }
        break;
      }
      case 'E': {
        long long ms;
        if (time_arg_msec(optarg, &ms)) {
          do_exit = true;
          exit_val = 1;
        } else if (ms <= 0) {
          log_err("kiv: eta new line time too short\n");
          do_exit = true;
          exit_val = 1;
        } else {
          eta_new_line = static_cast<int>(ms);
        }
        break;
      }
      case 'L': {
        long long ms;
        if (time_arg_msec(optarg, &ms)) {
          do_exit = true;
          exit_val = 1;
        } else if (ms < 1) {
          log_err("kiv: status interval too small\n");
          do_exit = true;
          exit_val = 1;
        } else {
          status_interval = static_cast<int>(ms);
        }
        break;
      }
      case 'd':
        // Listing the debug options ends the program with status 0, since exit_val is not touched.
        if (set_debug(optarg)) do_exit = true;
        break;
      case 'P':
        did_arg = true;
        parse_only = true;
        break;
      case 'x':
        // "--name=global" selects the defaults and creates no job, so there would be nothing to
        // run.
        if (!strcmp(optarg, "global")) {
          log_err("kiv: can't use global as only section\n");
          do_exit = true;
          exit_val = 1;
          break;
        }
        // Sections add up. They are looked at when a "--name" is reached, so one given later does
        // not remove a job that was already created.
        job_sections.push_back(optarg);
        break;
      case 'p':
        did_arg = true;
        exec_profile = optarg;
        break;
      case 'w':
        warnings_fatal = 1;
        break;
      case 'j':
        // Without a case of its own the option would reach the default branch, which ends the
        // parsing with status 1.
        break;
      case 'T':
        did_arg = true;
        do_exit = true;
        exit_val = kiv_monotonic_clocktest(1);
        break;
      case 'W':
        trigger_file = optarg;
        break;
      case 'B': {
        long long val;
        // A negative timeout would fire at once.
        if (check_str_time(optarg, &val, 1) || val < 0) {
          log_err("kiv: failed parsing time %s\n", optarg);
          do_exit = true;
          exit_val = 1;
        } else {
          // Whole seconds, from microseconds: 90 gives 90000000 and then 90. time_arg_msec is not
          // used, because its cap of INT_MAX milliseconds would limit the timeout to about 24
          // days.
          trigger_timeout = val / 1000000;
        }
        break;
      }
      case 'H':
        trigger_cmd = optarg;
        break;
      case 'J':
        trigger_remote_cmd = optarg;
        break;
      case 'K':
        aux_path = optarg;
        break;
      case 'A':
        did_arg = true;
        merge_blktrace_only = true;
        break;
      case 'X':
        did_arg = true;
        do_exit = true;
        exit_val = iolog_file_inflate(optarg);
        break;
      case 'S':
        did_arg = true;
        // The reverse order is caught by the same test under "--client". Both exit directly,
        // because do_exit only makes a client or server return.
        if (nr_clients) {
          log_err("kiv: can't be both client and server\n");
          exit(1);
        }
        is_backend = true;
        // Kept apart from is_backend, which is also true in a server's connection process while it
        // parses a job; that process must not start another server. The start waits until the loop
        // is over, so server settings may follow "--server".
        want_server = true;
        kiv_server_set_arg(optarg);
        break;
      case 'N':
        did_arg = true;
        kiv_server_internal_set(optarg);
        break;
      case LOPT_SERVER_ALLOW:
      case LOPT_SERVER_LIMITS:
      case LOPT_SERVER_DIR:
      case LOPT_SERVER_MAX_CONN:
      case LOPT_SERVER_TIMEOUT: {
        // In the order of the enum: LOPT_SERVER_DIR is 2 past LOPT_SERVER_ALLOW and picks
        // kiv_server_set_dir. A new server setting needs its place in both lists and a case label
        // above.
        int (*const set[])(const char*) = {kiv_server_set_allow, kiv_server_set_limits,
                                           kiv_server_set_dir, kiv_server_set_max_conn,
                                           kiv_server_set_timeout};
        if (set[c - LOPT_SERVER_ALLOW](optarg)) {
          do_exit = true;
          exit_val = 1;
        }
        break;
      }
      case LOPT_METRICS_PORT: {
        char* end = nullptr;
        const long port = strtol(optarg, &end, 10);
        // Port 0 is valid and means any free port. An empty value would read as 0 too, so it is
        // refused separately.
        if (!*optarg || *end || port < 0 || port > 65535) {
          log_err("kiv: bad metrics port %s\n", optarg);
          do_exit = true;
          exit_val = 1;
        } else {
          metrics_port = static_cast<int>(port);
        }
        break;
      }
      case LOPT_METRICS_ADDRESS:
        metrics_address = optarg;
        break;
      case LOPT_PLOT:
        did_arg = true;
        plot_dir = optarg;
        break;
      case 'D':
        pid_file = optarg;
        break;
      case 'C': {
        did_arg = true;
        if (is_backend) {
          log_err("kiv: can't be both client and server\n");
          exit(1);
        }
        struct stat st;
        // A readable regular file wins over a host of the same name. st is read only after stat
        // succeeded.
        if (!access(optarg, R_OK) && !stat(optarg, &st) && S_ISREG(st.st_mode)) {
          // A file of server names, one word each.
          FILE* f = fopen(optarg, "r");
          if (!f) {
            log_err("kiv: could not open client list file %s for read\n", optarg);
            do_exit = true;
            exit_val = 1;
            break;
          }
          // Room for the 259 characters that the format allows and the terminator; a longer word
          // would be read in pieces.
          char word[260];
          while (fscanf(f, "%259s", word) == 1) {
            if (kiv_client_add(word, &cur_client)) {
              log_err("kiv: failed adding client %s from file %s\n", word, optarg);
              do_exit = true;
              exit_val = 1;
              // Leaves only the reading loop, so the file is still closed below.
              break;
            }
          }
          fclose(f);
          break;
        }
        if (kiv_client_add(optarg, &cur_client)) {
          log_err("kiv: failed adding client %s\n", optarg);
          do_exit = true;
          exit_val = 1;
          break;
        }
        // The job files that follow belong to this server.
        while (optind < argc && argv[optind][0] != '-') {
          // Advancing optind here hides the file from the scanner: in "--client=h1 a b --client=h2
          // c", a and b go to h1 and c to h2. A file that is refused stays in argv and ends up in
          // ini_file.
          if (kiv_client_add_ini_file(cur_client, argv[optind], false)) break;
          optind++;
        }
        break;
      }
      case 'R':
        did_arg = true;
        if (kiv_client_add_ini_file(cur_client, optarg, true)) {
          do_exit = true;
          exit_val = 1;
        }
        break;
      case 'G':
        did_arg = true;
        do_exit = true;
        exit_val = kiv_crctest(optarg);
        break;
      case 'M':
        did_arg = true;
        do_exit = true;
        exit_val = kiv_memcpy_test(optarg);
        break;
      case 'I': {
        int ret = kiv_idle_prof_parse_opt(optarg);
        // Zero means a setting was stored and the run continues. Otherwise the program ends, with
        // status 1 for -1 and status 0 for the rest.
        if (ret == 0) break;
        did_arg = true;
        do_exit = true;
        exit_val = ret == -1 ? 1 : 0;
        break;
      }
      // Job options share this one value, so the index is what tells them apart.
      case static_cast<int>(OPT_MARK_JOB): {
        const char* opt = l_opts[lidx].name;
        const char* val = optarg;
        did_arg = true;
        // Forwarding comes before the section test, so a server receives the options of jobs left
        // out here as well. It gets "--section" itself and can choose on its own.
        forward_job_option();
        if (!strcmp(opt, "name")) {
          // The next "--name" shows that the pending job has its options complete, so it is
          // created now, or dropped if servers run it. "kiv" stands in for a missing name.
          if (td) {
            int ret = 0;
            if (nr_clients)
              drop_job(td);
            else
              ret = add_job(td, td->o.name ? td->o.name : "kiv", 0, 0, client_type);
            td = nullptr;
            // A refused job fails the run, as it does after the last option;
            // going on would run the jobs created before it.
            if (ret) {
              fail_job_option();
              break;
            }
          }
          // Options up to the next "--name" then change def_thread, which get_new_job is given for
          // the jobs after it; jobs already created are not revisited. Only the first six
          // characters are compared.
          if (val && !strncmp(val, "global", 6)) {
            td = &def_thread;
          } else if (!job_sections.empty()) {
            bool selected = false;
            for (const std::string& s : job_sections)
              if (val && s == val) selected = true;
            if (selected) td = get_new_job(false, &def_thread, true, val);
          } else {
            td = get_new_job(false, &def_thread, true, val);
          }
          // A job left out by "--section" takes its options with it, up to the
          // next "--name"; they must not change the defaults of the jobs that run.
          skip_section = !td && !job_sections.empty();
          if (skip_section) break;
          // Without sections, a null td means that no job could be had. The engine is loaded at
          // once so that its options are known before the next argument is scanned.
          if (!td || load_engine_opts(td)) {
            fail_job_option();
            break;
          }
        } else if (skip_section) {
          break;
        } else if (!td) {
          // A job option before the first "--name" sets a default, as it would after
          // "--name=global".
          td = &def_thread;
          if (load_engine_opts(td)) {
            fail_job_option();
            break;
          }
        }
        // This catches the empty value of "--option=", which getopt accepts. A value missing
        // altogether arrives as ':' instead.
        if ((!val || !*val) && l_opts[lidx].has_arg == required_argument) {
          log_err("kiv: option %s requires an argument\n", opt);
          fail_job_option();
          break;
        }
        // "name" itself is parsed into the new job here too. After "ioengine" the newly named
        // engine is loaded, but only once its value was accepted, so options of that engine have
        // to follow it.
        if (kiv_cmd_option_parse(td, opt, val) ||
            (!strcmp(opt, "ioengine") && load_engine_opts(td)))
          fail_job_option();
        break;
      }
      case static_cast<int>(OPT_MARK_ENGINE): {
        const char* opt = l_opts[lidx].name;
        forward_job_option();
        // td is null after a job left out by "--section", while the options of engines loaded
        // earlier remain in the table. Such an option is then ignored.
        if (td && kiv_cmd_ioengine_option_parse(td, opt, optarg)) fail_job_option();
        break;
      }
      case '?':
        // opterr is 0, so getopt prints nothing itself. It has already moved past the argument,
        // which is therefore at optind - 1.
        log_err("%s: unrecognized option '%s'\n", argv[0], argv[optind - 1]);
        suggest_option(argv[optind - 1]);
        do_exit = true;
        exit_val = 1;
        break;
      case ':': {
        const char* name = argv[optind - 1];
        while (*name == '-') name++;
        log_err("kiv: option %s requires an argument\n", name);
        do_exit = true;
        exit_val = 1;
        break;
      }
      default:
        do_exit = true;
        exit_val = 1;
        break;
    }
    // In a server or client process other peers depend on what follows, so only a purely local run
    // exits here.
    if (do_exit && !(is_backend || nr_clients)) exit(exit_val);
    if (do_exit) {
      // Without an error a client or server just stops scanning and carries on below: "--client=h
      // --version" prints the version and still connects.
      if (exit_val) {
        if (nr_clients) drop_job(td);
        return -1;
      }
      break;
    }
  }

  if (nr_clients && local_job_opts) {
    log_err("kiv: job options before the first --client reach no server; give them after it\n");
    exit(1);
  }
  // Connecting waits until the options are complete, because each client collects its options and
  // job files during the scan.
  if (nr_clients && kiv_clients_connect()) exit(1);
  // For a server the function ends here: a pending job is not created and the remaining arguments
  // are not collected.
  if (want_server) return kiv_start_server(pid_file);

  // The last job has no "--name" after it to complete it, so that is done here.
  if (td && nr_clients) {
    drop_job(td);
  } else if (td && add_job(td, td->o.name ? td->o.name : "kiv", 0, 0, client_type)) {
    // A server's connection process goes on serving its peer.
    if (is_backend) return -1;
    exit(1);
  }

  // The arguments after the options are the logs to chart, not job files.
  if (plot_dir) exit(kiv_plot(plot_dir, std::vector<std::string>(argv + optind, argv + argc)));
  // ini_file is global and is only added to, so the count returned includes entries it held before
  // this call.
  for (int i = optind; i < argc; i++) ini_file.push_back(argv[i]);
  return static_cast<int>(ini_file.size());
}
