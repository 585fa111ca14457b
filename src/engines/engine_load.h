// Giving a job its engine, as named by its "ioengine" option, and the
// engine help of the command line. Main thread, while jobs are created (and
// by offload workers for their private copies).
#pragma once

struct thread_data;
struct thread_options;

// Loads the job's engine unless it already has the one named; releases a
// different one first. Gives the engine's options their block (copied from
// the global defaults when they use the same engine, else filled with the
// defaults) and stores the engine's flags in the job's flag word, with
// KIV_RAWIO added for "direct". 0, or 1 with the reason logged.
int ioengine_load(thread_data* td);

// Installed by a server while it creates the jobs a peer described: asked
// before an engine is looked up or loaded, with the "ioengine" text and,
// when the engine would come from a shared library, the library's path;
// non-zero refuses the engine (the check logs why). Null otherwise.
extern int (*kiv_engine_load_check)(const char* ioengine, const char* library);

// "--enghelp[=engine[,option]]": the engine list in registration order, or
// the help of one engine's options (all of them without an option name). 0
// after the list, else the option help's result, or 1.
int kiv_show_ioengine_help(const char* str);

// The library path of "ioengine=external:PATH", or null.
const char* kiv_ioengine_so_path(const thread_options* o);
