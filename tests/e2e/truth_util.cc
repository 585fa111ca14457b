/*
 * Turns what a run leaves behind (JSON report, engine records, trace log) into numbers and judges
 * them against a known truth. The parsers are text searches tied to the exact layout of their
 * input and share no state. timed_job points the engine's two records at files in the test's
 * directory, for the tests to read back after the run. check_with_retry repeats a whole
 * measurement before it settles for a looser bound.
 */
#include "truth_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

std::string json_object(const std::string& doc, const std::string& key, size_t from) {
  size_t k = doc.find("\"" + key + "\" : {", from);
  if (k == std::string::npos) return "";
  size_t open = doc.find('{', k);
  // The opening brace itself raises depth to 1, so nested objects go 1, 2, 1, 0 and the scan ends
  // at the matching brace. Braces within strings count too; text cut off early yields "".
  int depth = 0;
  for (size_t i = open; i < doc.size(); i++) {
    if (doc[i] == '{') depth++;
    if (doc[i] == '}' && --depth == 0) return doc.substr(open, i - open + 1);
  }
  return "";
}

double json_value(const std::string& obj, const std::string& key) {
  size_t k = obj.find("\"" + key + "\" : ");
  if (k == std::string::npos) return std::nan("");
  // The 5 covers the key's two quotes and the three characters of " : ".
  return strtod(obj.c_str() + k + key.size() + 5, nullptr);
}

std::vector<std::pair<std::string, double>> json_pairs(const std::string& obj) {
  std::vector<std::pair<std::string, double>> v;
  size_t p = 0;
  while ((p = obj.find('"', p)) != std::string::npos) {
    size_t e = obj.find('"', p + 1);
    if (e == std::string::npos) break;
    std::string key = obj.substr(p + 1, e - p - 1);
    v.emplace_back(key, strtod(obj.c_str() + e + 4, nullptr));
    // Searching from the key's closing quote skips the value, which must therefore hold no comma.
    p = obj.find(',', e);
    if (p == std::string::npos) break;
  }
  return v;
}

std::map<std::string, unsigned long long> timed_summary(const std::string& path) {
  std::map<std::string, unsigned long long> m;
  std::istringstream in(read_file(path));
  std::string item;
  while (in >> item) {
    size_t eq = item.find('=');
    if (eq != std::string::npos)
      m[item.substr(0, eq)] = strtoull(item.c_str() + eq + 1, nullptr, 10);
  }
  return m;
}

std::vector<unsigned long long> timed_units(const std::string& path) {
  std::vector<unsigned long long> v;
  std::istringstream in(read_file(path));
  unsigned long long x;
  while (in >> x) v.push_back(x);
  // Sorting serves percentiles but loses issue order; a test that pairs units with issues must
  // read the file itself.
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<traced_read> trace_reads(const std::string& path) {
  std::vector<traced_read> v;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long us, off, len;
    char file[256], act[32];
    // The widths leave room for the terminating NUL. Lines with fewer than five fields or another
    // action are dropped.
    if (sscanf(line.c_str(), "%llu %255s %31s %llu %llu", &us, file, act, &off, &len) == 5 &&
        std::string(act) == "read")
      v.push_back({us, off});
  }
  return v;
}

std::vector<std::string> timed_job(const temp_dir& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--name=t",
                                   std::string("--ioengine=external:") + KIV_TIMED_ENGINE,
                                   "--filename=dev",
                                   "--size=1g",
                                   "--bs=4k",
                                   "--rw=randread",
                                   "--timed_log=" + dir.path() + "/summary",
                                   "--timed_units=" + dir.path() + "/units"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The two terms meet at 125000 ns: 50000 ns gets 2000, 1000000 ns gets 16000.
double lat_tolerance(double truth_ns) { return std::max(truth_ns * 0.016, 2000.0); }

namespace {

// Under ThreadSanitizer the run's times stretch without bound; the exact
// checks (counts, bins, percentiles against the engine's own record) still
// hold, the ones against the chosen service times cannot.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTimingIsInstrumented = true;
#else
constexpr bool kTimingIsInstrumented = false;
#endif

bool within(const bound_check& c, double tol) {
  // A figure missing from the report arrives as NaN and fails either bound.
  return !std::isnan(c.value) && std::fabs(c.value - c.truth) <= tol;
}

std::string describe(const bound_check& c) {
  std::ostringstream s;
  s << c.what << ": " << c.value << " against " << c.truth << " (tight " << c.tight << ", loose "
    << c.loose << ")";
  return s.str();
}

}  // namespace

// attempt may run twice, so it needs a fresh directory each time. Non-fatal failures it records
// remain even if the retry succeeds.
void check_with_retry(const std::function<std::vector<bound_check>()>& attempt) {
  std::vector<bound_check> checks;
  for (int run = 0; run < 2; run++) {
    checks = attempt();
    if (::testing::Test::HasFatalFailure()) return;
    // An empty list means the run gave no figures: it is retried, and if still empty nothing below
    // fails, so attempt must record the failure itself.
    bool tight = !checks.empty();
    for (const bound_check& c : checks) tight &= within(c, c.tight);
    if (tight) return;
  }
  // Only the second run's figures are judged here. For a truth of 5000 with bounds 50 and 250,
  // 5100 is noted and 5300 fails.
  for (const bound_check& c : checks) {
    if (within(c, c.tight)) continue;
    if (within(c, c.loose))
      std::cerr << "NOTE: the machine was too busy for the tight bound twice; accepted within the "
                   "loose one: "
                << describe(c) << "\n";
    else if (kTimingIsInstrumented)
      std::cerr << "NOTE: timing under ThreadSanitizer, which slows every access many times over, "
                   "says nothing of kiv's figures; not checked: "
                << describe(c) << "\n";
    else
      ADD_FAILURE() << describe(c);
  }
}

double chi_square_limit(unsigned int df, double alpha) {
  // One-sided normal quantiles; an alpha above 0.001 is treated as 0.01. df must not be 0, as it
  // divides below. For df 10 at 0.01, t is about 1.325 and the limit about 23.2.
  const double z = alpha <= 0.001 ? 3.0902 : 2.3263;
  const double k = df;
  const double t = 1 - 2 / (9 * k) + z * std::sqrt(2 / (9 * k));
  return k * t * t * t;
}
