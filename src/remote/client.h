// The client ("--client"): connects to one or more servers, sends each its
// job files and command-line options, starts them, and prints what comes
// back: text, per-job and per-group results, a combined progress line, and,
// when several servers report, the "All clients" sum.
//
// Single-threaded: the command line adds clients, then the main thread runs
// kiv_handle_clients, which serves every connection from one poll loop.
#pragma once

struct kiv_client;

// Adds a server named by hostname (the server address syntax) and makes it
// current in *cookie. Options given later while a group of clients has none
// of its own apply to every client of the group. 0, or -1 after a logged error.
int kiv_client_add(const char* hostname, kiv_client** cookie);
void kiv_client_add_cmd_option(kiv_client* client, const char* opt);
// A job or engine option of the command line: passed on like a program
// option, and the server then needs no job file to have a job.
void kiv_client_add_job_option(kiv_client* client, const char* opt);
// A job file for this client; with remote the server reads it itself.
int kiv_client_add_ini_file(kiv_client* client, const char* file, bool remote);

// 0 when at least one client is connected.
int kiv_clients_connect(void);
// Sends each client its job files, or filename to clients without their own;
// 0 when at least one client is left.
int kiv_clients_send_ini(const char* filename);
// True when no client is left after RUN was sent to all.
bool kiv_start_all_clients(void);
// The event loop; 0, or 1 when any client failed, reported an error or ended
// before its server ran the jobs; 128 + the signal's number after an
// interrupt or terminate signal (which asks every server to end its jobs,
// and then shows what they sent; a second one stops waiting).
int kiv_handle_clients(void);
// The remote trigger: asks every server to save and send its verify state,
// end its jobs and run cmd (may be empty).
void kiv_clients_send_trigger(const char* cmd);
