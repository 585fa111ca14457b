// Program-wide settings set by the command line, and the program's identity.
// Written only by the main thread while the command line is processed, before
// any worker exists; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define KIV_VERSION_STRING "kiv-3.33"
extern const char kiv_version_string[];

enum {
  KIV_OUTPUT_TERSE = 1,
  KIV_OUTPUT_JSON = 2,
  KIV_OUTPUT_NORMAL = 4,
  KIV_OUTPUT_JSON_PLUS = 8,
};

enum { KIV_ETA_AUTO = 0, KIV_ETA_ALWAYS = 1, KIV_ETA_NEVER = 2 };

extern unsigned int output_format;
extern int eta_print;
extern unsigned int eta_interval_msec;
extern int eta_new_line;
extern int status_interval;
extern int terse_version;
extern bool write_bw_log;
extern bool read_only;
extern int warnings_fatal;
extern bool dump_cmdline;
extern bool parse_only;
extern bool merge_blktrace_only;
extern bool did_arg;
extern bool is_backend;
extern int nr_clients;
extern int exit_value;
extern unsigned int page_size;
extern unsigned int page_mask;

extern std::string trigger_file;
extern int64_t trigger_timeout;
extern std::string trigger_cmd;
extern std::string trigger_remote_cmd;
extern std::string aux_path;
// "--metrics-port" (-1: no endpoint; 0: any free port) and "--metrics-address".
extern int metrics_port;
extern std::string metrics_address;
extern std::string exec_profile;
extern std::vector<std::string> job_sections;
extern std::vector<std::string> ini_file;

// True when jobs are only parsed, never run ("--showcmd", "--parse-only").
bool parse_dryrun(void);
