// Helpers of the ground-truth tests: jobs over the timed test engine, the
// numbers of a JSON report, and bounds that a shared machine may widen.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e_util.h"

// The text of the object held by the first "key" at or after from in doc
// (braces matched), or "" when there is none.
std::string json_object(const std::string& doc, const std::string& key, size_t from = 0);
// The number after the first "key" : in obj; nan when there is none.
double json_value(const std::string& obj, const std::string& key);
// The pairs of a flat object of numbers ("key" : value), in order.
std::vector<std::pair<std::string, double>> json_pairs(const std::string& obj);

// The engine's summary line (timed_log): units=, sum_ns=, min_ns=, max_ns=, span_ns=.
std::map<std::string, unsigned long long> timed_summary(const std::string& path);
// The latencies the engine measured itself (timed_units), sorted.
std::vector<unsigned long long> timed_units(const std::string& path);

// The reads of a trace log ("write_iolog"), in order: issue time (us) and offset.
struct traced_read {
  unsigned long long usec, offset;
};
std::vector<traced_read> trace_reads(const std::string& path);

// The arguments of a job over the timed engine in dir.
std::vector<std::string> timed_job(const temp_dir& dir, const std::vector<std::string>& extra);

// One comparison of a figure with its truth: within tight on a quiet
// machine, within loose on a busy one (both as absolute differences).
struct bound_check {
  std::string what;
  double value, truth, tight, loose;
};
// The tolerance of a latency figure: the histogram's resolution (1.6 %) or
// 2 us, whichever is larger.
double lat_tolerance(double truth_ns);

// Runs attempt (which fills the checks of one run) until its checks hold
// within their tight bounds, at most twice. When the second run still
// misses, the checks must hold within their loose bounds: the misses are
// printed with a note that the machine was too busy for the tight bound.
// Checks that fail the loose bound fail the test.
void check_with_retry(const std::function<std::vector<bound_check>()>& attempt);

// The Wilson-Hilferty approximation of the chi-square quantile at 1 - alpha
// (alpha 0.01 or 0.001) for df degrees of freedom.
double chi_square_limit(unsigned int df, double alpha);
