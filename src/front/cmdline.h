// The command line: program options, job and engine options given directly,
// and the actions that end the program early.
#pragma once

#include <getopt.h>

#include "remote/server.h"  // CLIENT_FORWARD_FLAG

// Program options first, then every job option, then the current engine's.
extern struct option l_opts[];
extern char cmd_optstr[];

void build_cmd_optstr(void);
// Number of job files named on the command line (kept in ini_file); -1 when
// an error ended the processing in server or client mode (elsewhere the
// program exits), and the server's result (0 or -1) after "--server".
int parse_cmd_line(int argc, char* argv[], int client_type);
void usage(const char* name);

// Help of one program option, in the order "--help" lists them; the manual
// page and the shell completion are generated from the same rows.
struct cmd_option_help {
  const char* name;  // as in l_opts; an option may have several rows
  const char* arg;   // the value's name, null when it takes none
  // Text of the help column; a later line carries its own indentation.
  const char* help;
  const char* values;  // the allowed values, space-separated; null: any text
};
// Ends with a row whose name is null.
extern const cmd_option_help kiv_cmd_help[];
