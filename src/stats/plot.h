// Charts of sample logs ("--plot"): self-contained SVG files, one per metric,
// and an HTML page that shows them together, drawn without any outside
// program. Reads bandwidth, IOPS and latency logs (plain, or stored
// compressed as *.fz), the copies a client writes per server
// ("<log>.<host>"), and completion-latency histogram logs, which become a
// latency percentile curve.
//
// Main thread only; a mode of its own that runs no jobs.
#pragma once

#include <string>
#include <vector>

// Writes dir/<metric>.svg for each metric the logs hold and dir/index.html;
// creates dir if needed. 0, or 1 with a message when nothing could be drawn
// or written.
int kiv_plot(const std::string& dir, const std::vector<std::string>& logs);
