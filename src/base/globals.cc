/*
 * Defines the program-wide settings with the values they hold until something changes them; those
 * without an initialiser start as zero, false or empty.
 */
#include "base/globals.h"

const char kiv_version_string[] = KIV_VERSION_STRING;

unsigned int output_format = KIV_OUTPUT_NORMAL;
int eta_print = KIV_ETA_AUTO;
unsigned int eta_interval_msec = 1000;
int eta_new_line;
int status_interval;
int terse_version = 3;
bool write_bw_log;
bool read_only;
int warnings_fatal;
bool dump_cmdline;
bool parse_only;
bool merge_blktrace_only;
bool did_arg;
bool is_backend;
int nr_clients;
int exit_value;
unsigned int page_size;
unsigned int page_mask;

std::string trigger_file;
int64_t trigger_timeout;
std::string trigger_cmd;
std::string trigger_remote_cmd;
std::string aux_path;
// Needs its own initialiser, as a plain zero would ask for any free port.
int metrics_port = -1;
std::string metrics_address = "127.0.0.1";
std::string exec_profile;
std::vector<std::string> job_sections;
std::vector<std::string> ini_file;
