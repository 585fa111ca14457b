/*
 * Draws sample logs and json+ reports as SVG charts and writes an index page that shows them.
 * kiv_plot() picks a parser by the file's name; the parsers turn the text into points, and the
 * resulting series are collected in a map with one chart per metric, so that several files can
 * share a chart. Output starts after the last input has been read: latencies get their unit then,
 * as it depends on the values in the whole chart, and svg() lays out axes, legend and lines. A
 * step that fails logs the reason and makes kiv_plot() return 1.
 */
#include "stats/plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/log.h"
#include "os/paths.h"
#include "stats/sample_log.h"
#include "stats/stat.h"

namespace {

struct point {
  double x, y;
};

// One line of a chart: one job's log file and one direction.
struct series {
  std::string name;
  std::vector<point> points;
};

// One chart: a metric and everything drawn in it.
struct chart {
  std::string file;  // without ".svg"
  std::string title;
  std::string x_label, y_label;
  std::vector<series> lines;
};

const char* const kDirNames[] = {"read", "write", "trim"};

// What a log file name says: the metric, and the name its series carry
// (prefix, job number, host). Null metric when the name is not a log's.
struct log_name {
  std::string kind;  // bw, iops, lat, clat, slat, clat_hist
  std::string label;
  bool compressed = false;
};

log_name parse_log_name(const std::string& path) {
  // The groups used are 1 prefix, 2 metric, 4 job number, 5 compressed, 7 host:
  // run_clat.2.log.fz.hostA becomes metric clat, compressed, with the label "run job 2 (hostA)".
  // The whole name must match, so clat in the list cannot cut clat_hist short.
  static const std::regex re(
      R"(^(.*)_(bw|iops|lat|clat|slat|clat_hist)(\.(\d+))?\.log(\.fz)?(\.(.+))?$)");
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::smatch m;
  log_name n;
  if (!std::regex_match(base, m, re)) return n;
  n.kind = m[2];
  n.compressed = m[5].matched;
  n.label = m[1];
  if (m[4].matched) n.label += " job " + m[4].str();
  if (m[7].matched) n.label += " (" + m[7].str() + ")";
  return n;
}

// The text of a log: inflated when it was stored compressed.
int read_log_text(const std::string& path, bool compressed, std::string* text) {
  if (!compressed) {
    std::ifstream in(path);
    if (!in) {
      log_err("kiv: plot: cannot read %s: %s\n", path.c_str(), strerror(errno));
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return 0;
  }
  // An unnamed temporary file, not a memory stream: every platform has one.
  FILE* tmp = tmpfile();
  if (!tmp) {
    log_err("kiv: plot: tmpfile for %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  int ret = iolog_file_inflate(path.c_str(), tmp);
  if (!ret) {
    // The inflated data was just written, so the position is at its end; C also requires a
    // reposition between writing and reading.
    rewind(tmp);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0) text->append(buf, n);
    if (ferror(tmp)) ret = 1;
  }
  fclose(tmp);
  return ret ? 1 : 0;
}

// The comma-separated numbers of one line.
std::vector<double> fields(const std::string& line) {
  std::vector<double> v;
  const char* p = line.c_str();
  while (*p) {
    char* end;
    const double d = strtod(p, &end);
    // Stops at the first thing that is not a number and drops the rest of the line. A line that
    // does not start with a number gives no fields, and for_each_row() skips it.
    if (end == p) break;
    v.push_back(d);
    p = end;
    while (*p == ',' || *p == ' ') p++;
  }
  return v;
}

struct sample_rows {
  std::vector<point> by_dir[3];
  bool per_unit = false;  // a block size in the rows: per-I/O samples
};

// Calls fn(direction, numbers) for every line of text with at least four
// numbers whose field dir_field is a direction.
template <typename Fn>
void for_each_row(const std::string& text, size_t dir_field, Fn fn) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::vector<double> f = fields(line);
    // Four fields also cover dir_field, which is 1 or 2 here.
    if (f.size() < 4) continue;
    const int d = static_cast<int>(f[dir_field]);
    if (d >= 0 && d <= 2) fn(d, f);
  }
}

// Sample lines: time (ms), value, direction, block size, ...
sample_rows parse_samples(const std::string& text) {
  sample_rows rows;
  for_each_row(text, 2, [&](int d, const std::vector<double>& f) {
    rows.by_dir[d].push_back({f[0] / 1000.0, f[1]});
    if (f[3] > 0) rows.per_unit = true;
  });
  return rows;
}

// The percentile curve of (latency ns, count) bins in ascending latency: x
// the percentile, y the latency in microseconds.
std::vector<point> percentile_curve(const std::map<uint64_t, double>& bins) {
  double total = 0;
  for (const auto& [ns, n] : bins) total += n;
  std::vector<point> curve;
  if (total <= 0) return curve;
  double seen = 0;
  // Relies on the map's ascending keys. Bins of 1 at 1000 ns and 3 at 2000 ns give the points (25,
  // 1) and (100, 2); an empty bin adds no point.
  for (const auto& [ns, n] : bins) {
    if (n <= 0) continue;
    seen += n;
    curve.push_back({100.0 * seen / total, static_cast<double>(ns) / 1000.0});
  }
  return curve;
}

// Histogram lines: time, direction, block size, then the bucket groups. The
// percentile curve of all windows of a direction; a group stands for the
// latency at its upper end.
void parse_histograms(const std::string& text, std::vector<point> curves[3]) {
  std::vector<double> sums[3];
  for_each_row(text, 1, [&](int d, const std::vector<double>& f) {
    std::vector<double>& s = sums[d];
    // At least one group is left, as for_each_row() passes four numbers or more. A longer row
    // widens the sums with zeros.
    if (s.size() < f.size() - 3) s.resize(f.size() - 3);
    for (size_t i = 3; i < f.size(); i++) s[i - 3] += f[i];
  });
  for (int d = 0; d < 3; d++) {
    const std::vector<double>& s = sums[d];
    if (s.empty()) continue;
    // Buckets merged into one column: with a quarter as many columns as buckets the stride is 4,
    // and groups 0 and 1 stand for buckets 3 and 7.
    const unsigned int stride = KIV_IO_U_PLAT_NR / static_cast<unsigned int>(s.size());
    std::map<uint64_t, double> bins;
    for (size_t g = 0; g < s.size(); g++)
      bins[plat_idx_to_val(static_cast<unsigned int>((g + 1) * stride - 1))] += s[g];
    curves[d] = percentile_curve(bins);
  }
}

// The latency bins of a json+ report, per job and direction: the first
// "bins" object in each direction (completion latency, or total latency when
// that is what the job kept). A later report of the same job (status dumps
// before the final one) replaces an earlier one.
std::map<std::string, std::map<uint64_t, double>> parse_json_bins(const std::string& text) {
  // These match single lines, not JSON structure, so the report must put one key on a line. An
  // escaped quote does not end the job name.
  static const std::regex job_re(R"re(^\s*"jobname" : "((?:[^"\\]|\\.)*)")re");
  static const std::regex dir_re(R"re(^\s*"(read|write|trim)" : \{)re");
  static const std::regex bin_re(R"re(^\s*"(\d+)" : (\d+))re");
  std::map<std::string, std::map<uint64_t, double>> out;
  std::istringstream in(text);
  std::string job, dir;
  bool in_bins = false, taken = false;
  std::map<uint64_t, double>* cur = nullptr;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // Tested first, as lines inside the bins are plain numbers; the first other line, such as the
    // closing brace, ends them.
    if (in_bins) {
      if (std::regex_search(line, m, bin_re))
        (*cur)[std::stoull(m[1])] += std::stod(m[2]);
      else
        in_bins = false;
    } else if (std::regex_search(line, m, job_re)) {
      job = m[1];
    } else if (std::regex_search(line, m, dir_re)) {
      dir = m[1];
      // Opens the way for one bins object per direction, so that a second latency kind is not
      // added to the first.
      taken = false;
    } else if (!taken && !dir.empty() && line.find("\"bins\" : {") != std::string::npos) {
      // The pointer holds while other entries are added, since a std::map does not move its
      // elements.
      cur = &out[job + " " + dir];
      cur->clear();
      in_bins = taken = true;
    }
  }
  return out;
}

// Single quotes pass unchanged, so attribute values built from the result must stand in double
// quotes.
std::string xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A round step for about five ticks over span.
double tick_step(double span) {
  if (span <= 0) return 1;
  // A span of 900 gives raw 180, mag 100 and r 1.8, hence a step of 200. The test above keeps
  // log10() away from 0.
  const double raw = span / 5;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  const double r = raw / mag;
  return (r < 1.5 ? 1 : r < 3.5 ? 2 : r < 7.5 ? 5 : 10) * mag;
}

std::string number(double v) {
  char buf[32];
  // Six significant digits hide the rounding that adding up tick steps leaves: 0.30000000000000004
  // prints as 0.3.
  snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

std::string svg(const chart& c) {
  // The plot area is 600 by 400; the wide right margin holds the legend.
  const double W = 900, H = 500, L = 80, R = 220, T = 40, B = 60;
  const double pw = W - L - R, ph = H - T - B;
  double x0 = 1e300, x1 = -1e300, y1 = 0;
  for (const series& s : c.lines)
    for (const point& p : s.points) {
      x0 = std::min(x0, p.x);
      x1 = std::max(x1, p.x);
      y1 = std::max(y1, p.y);
    }
  // Keeps X() from dividing by 0 when the points share one x.
  if (x1 <= x0) x1 = x0 + 1;
  if (y1 <= 0) y1 = 1;
  const double ystep = tick_step(y1), xstep = tick_step(x1 - x0);
  // Raised to a whole tick: a top of 870 has a step of 200 and gives 1000.
  y1 = std::ceil(y1 / ystep) * ystep;
  auto X = [&](double x) { return L + (x - x0) / (x1 - x0) * pw; };
  // SVG counts y downwards, so 0 lands at 440 and y1 at 40.
  auto Y = [&](double y) { return T + ph - y / y1 * ph; };

  std::ostringstream o;
  o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H
    << "\" viewBox=\"0 0 " << W << " " << H << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
    << "<title>" << xml(c.title) << "</title>\n"
    << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
    << "<text x=\"" << W / 2 << "\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">"
    << xml(c.title) << "</text>\n";
  o << "<g class=\"axes\" stroke=\"black\">\n"
    << "<line class=\"x-axis\" x1=\"" << L << "\" y1=\"" << T + ph << "\" x2=\"" << L + pw
    << "\" y2=\"" << T + ph << "\"/>\n"
    << "<line class=\"y-axis\" x1=\"" << L << "\" y1=\"" << T << "\" x2=\"" << L << "\" y2=\""
    << T + ph << "\"/>\n";
  // Starts at the first multiple of the step not below x0. The small allowance keeps rounding in
  // the sum from losing the last tick.
  for (double v = std::ceil(x0 / xstep) * xstep; v <= x1 + xstep * 1e-9; v += xstep)
    o << "<line class=\"tick\" x1=\"" << X(v) << "\" y1=\"" << T + ph << "\" x2=\"" << X(v)
      << "\" y2=\"" << T + ph + 5 << "\"/><text class=\"tick-label\" stroke=\"none\" x=\"" << X(v)
      << "\" y=\"" << T + ph + 18 << "\" text-anchor=\"middle\">" << number(v) << "</text>\n";
  for (double v = 0; v <= y1 + ystep * 1e-9; v += ystep)
    o << "<line class=\"tick\" x1=\"" << L - 5 << "\" y1=\"" << Y(v) << "\" x2=\"" << L
      << "\" y2=\"" << Y(v) << "\"/><text class=\"tick-label\" stroke=\"none\" x=\"" << L - 8
      << "\" y=\"" << Y(v) + 4 << "\" text-anchor=\"end\">" << number(v) << "</text>\n";
  o << "<text class=\"x-label\" stroke=\"none\" x=\"" << L + pw / 2 << "\" y=\"" << H - 15
    << "\" text-anchor=\"middle\">" << xml(c.x_label) << "</text>\n"
    << "<text class=\"y-label\" stroke=\"none\" transform=\"translate(18," << T + ph / 2
    << ") rotate(-90)\" text-anchor=\"middle\">" << xml(c.y_label) << "</text>\n"
    << "</g>\n";
  o << "<g class=\"legend\">\n";
  for (size_t i = 0; i < c.lines.size(); i++) {
    // The series are drawn below with the same index rule, so legend and line agree; an eleventh
    // series repeats the first colour.
    const char* colour = kColours[i % (sizeof(kColours) / sizeof(kColours[0]))];
    const double ly = T + 10 + static_cast<double>(i) * 18;
    o << "<line x1=\"" << L + pw + 15 << "\" y1=\"" << ly << "\" x2=\"" << L + pw + 35 << "\" y2=\""
      << ly << "\" stroke=\"" << colour << "\" stroke-width=\"2\"/><text x=\"" << L + pw + 40
      << "\" y=\"" << ly + 4 << "\">" << xml(c.lines[i].name) << "</text>\n";
  }
  o << "</g>\n";
  for (size_t i = 0; i < c.lines.size(); i++) {
    const series& s = c.lines[i];
    o << "<path class=\"series\" data-name=\"" << xml(s.name) << "\" data-points=\""
      << s.points.size() << "\" fill=\"none\" stroke-width=\"1.5\" stroke=\""
      << kColours[i % (sizeof(kColours) / sizeof(kColours[0]))] << "\" d=\"";
    char buf[64];
    for (size_t k = 0; k < s.points.size(); k++) {
      snprintf(buf, sizeof(buf), "%s%.1f %.1f", k ? " L" : "M", X(s.points[k].x), Y(s.points[k].y));
      o << buf;
    }
    o << "\"/>\n";
  }
  o << "</svg>\n";
  return o.str();
}

// Latency in the unit that keeps its numbers readable.
void scale_latency(chart* c) {
  // One unit for the whole chart, taken from its highest value, so the lines stay comparable:
  // 2500000 ns becomes 2500 microseconds. The points are divided in place, so this must run once
  // per chart.
  double top = 0;
  for (const series& s : c->lines)
    for (const point& p : s.points) top = std::max(top, p.y);
  const char* unit = "ns";
  double div = 1;
  if (top >= 1e7) {
    unit = "ms";
    div = 1e6;
  } else if (top >= 1e4) {
    unit = "\xc2\xb5s";
    div = 1e3;
  }
  for (series& s : c->lines)
    for (point& p : s.points) p.y /= div;
  c->y_label = std::string("latency (") + unit + ")";
}

// Finds or creates the chart of a metric; the labels, and with them per_unit, are settled by the
// call that creates it. The returned pointer stays good while other charts are added.
chart* chart_for(std::map<std::string, chart>* charts, const std::string& kind, bool per_unit) {
  auto it = charts->find(kind);
  if (it != charts->end()) return &it->second;
  chart c;
  c.file = kind;
  c.x_label = "time (s)";
  if (kind == "bw") {
    c.title = "Bandwidth";
    c.y_label = per_unit ? "bandwidth (1000 B/s per I/O)" : "bandwidth (KiB/s)";
  } else if (kind == "iops") {
    c.title = "IOPS";
    c.y_label = "I/O per second";
  } else if (kind == "clat_hist") {
    c.file = "clat_percentiles";
    c.title = "Completion latency percentiles";
    c.x_label = "percentile (%)";
    c.y_label = "latency (\xc2\xb5s)";
  } else {
    // No y_label here: scale_latency() sets it once the values are known.
    c.title = kind == "lat"    ? "Total latency"
              : kind == "clat" ? "Completion latency"
                               : "Submission latency";
  }
  return &charts->emplace(kind, c).first->second;
}

int write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) {
    log_err("kiv: plot: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int kiv_plot(const std::string& dir, const std::vector<std::string>& logs) {
  if (logs.empty()) {
    log_err("kiv: plot: no log files named\n");
    return 1;
  }
  // Sorted by metric, which is the order of the charts on the index page: bw, clat, clat_hist,
  // iops, lat, slat.
  std::map<std::string, chart> charts;
  for (const std::string& path : logs) {
    if (path.size() > 5 && !path.compare(path.size() - 5, 5, ".json")) {
      std::string text;
      if (read_log_text(path, false, &text)) return 1;
      // Without a slash rfind() gives npos, and npos + 1 is 0: the whole path is the name.
      const std::string file = path.substr(path.rfind('/') + 1);
      chart* c = chart_for(&charts, "clat_hist", false);
      for (const auto& [name, bins] : parse_json_bins(text))
        if (std::vector<point> curve = percentile_curve(bins); !curve.empty())
          c->lines.push_back({name + " (" + file + ")", std::move(curve)});
      continue;
    }
    const log_name n = parse_log_name(path);
    if (n.kind.empty()) {
      log_err(
          "kiv: plot: %s is not a sample log name (<name>_bw|iops|lat|clat|slat|clat_hist"
          "[.N].log[.fz][.host]) nor a json+ report (*.json)\n",
          path.c_str());
      return 1;
    }
    std::string text;
    if (read_log_text(path, n.compressed, &text)) return 1;
    if (n.kind == "clat_hist") {
      std::vector<point> curves[3];
      parse_histograms(text, curves);
      chart* c = chart_for(&charts, n.kind, false);
      for (int d = 0; d < 3; d++)
        if (!curves[d].empty()) c->lines.push_back({n.label + " " + kDirNames[d], curves[d]});
      continue;
    }
    sample_rows rows = parse_samples(text);
    chart* c = chart_for(&charts, n.kind, rows.per_unit);
    for (int d = 0; d < 3; d++)
      if (!rows.by_dir[d].empty())
        c->lines.push_back({n.label + " " + kDirNames[d], std::move(rows.by_dir[d])});
  }
  // Comes after the parsing, so input that cannot be read or named leaves no directory behind.
  if (int ret = kiv_mkdir(dir.c_str())) {
    log_err("kiv: plot: cannot create %s: %s\n", dir.c_str(), strerror(-ret));
    return 1;
  }
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>kiv charts</title></head>\n"
       << "<body style=\"font-family:sans-serif\">\n<h1>kiv charts</h1>\n";
  int drawn = 0;
  for (auto& [kind, c] : charts) {
    // A chart is created before it is known whether its file holds samples, so it can be empty.
    if (c.lines.empty()) continue;
    // Waits until the files are all in, as the unit depends on the highest value. clat_hist is
    // left out: its curves are in microseconds already.
    if (kind == "lat" || kind == "clat" || kind == "slat") scale_latency(&c);
    if (write_text(dir + "/" + c.file + ".svg", svg(c))) return 1;
    html << "<h2>" << xml(c.title) << "</h2>\n<img src=\"" << xml(c.file) << ".svg\" alt=\""
         << xml(c.title) << "\">\n";
    drawn++;
  }
  html << "</body></html>\n";
  // The directory exists by now, but no index page is written.
  if (!drawn) {
    log_err("kiv: plot: the logs hold no samples\n");
    return 1;
  }
  if (write_text(dir + "/index.html", html.str())) return 1;
  log_info("kiv: plot: %d chart(s) and %s/index.html\n", drawn, dir.c_str());
  return 0;
}
