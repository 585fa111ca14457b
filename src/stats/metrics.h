// The live metrics endpoint ("--metrics-port"): OpenMetrics text over HTTP
// while jobs run. The helper thread owns it: once a second it turns the same
// snapshots the running reports read into the page, and when the listening
// socket is readable it answers one request from that page. The per-I/O
// path is not involved.
//
// Thread safety: metrics_open and metrics_close on the runner's thread while
// no helper thread runs (the runner opens it, the helper's destruction closes
// it); everything else on the helper thread.
#pragma once

#include <string>

// Opens the listening socket when "--metrics-port" was given and says where
// it listens. 0, or 1 when it cannot listen.
int metrics_open(void);
void metrics_close(void);
// The listening descriptor, or -1 when there is no endpoint.
int metrics_fd(void);
// Rebuilds the page from fresh snapshots of every job.
void metrics_sample(void);
// Answers the connections that wait, each within a bounded time.
void metrics_serve(void);

// The response to one request text (exposed for tests): status line, headers
// and body for "GET /metrics", an error response for anything else.
std::string metrics_response(const std::string& request, const std::string& page);
