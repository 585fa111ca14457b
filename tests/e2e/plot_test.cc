// "--plot": the charts of a short run's sample logs.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "e2e_util.h"

namespace {

// Rows per direction (the third field) of a sample log's text.
std::map<int, size_t> rows_per_direction(const std::string& text) {
  std::map<int, size_t> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    int t, d;
    long long v;
    if (sscanf(line.c_str(), "%d, %lld, %d,", &t, &v, &d) == 3) rows[d]++;
  }
  return rows;
}

// The data-points counts of the chart's series paths, in order.
std::vector<size_t> series_points(const std::string& svg) {
  std::vector<size_t> v;
  static const std::regex re(R"re(<path class="series" [^>]*data-points="(\d+)")re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it)
    v.push_back(std::stoul((*it)[1]));
  return v;
}

// Number of "M x y" and "L x y" steps in each series path.
std::vector<size_t> path_steps(const std::string& svg) {
  std::vector<size_t> v;
  static const std::regex re(R"re(<path class="series" [^>]* d="([^"]*)")re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it) {
    const std::string d = (*it)[1];
    v.push_back(occurrences(d, "M") + occurrences(d, "L"));
  }
  return v;
}

}  // namespace

TEST(Plot, ChartsHaveAxesLegendAndOnePathPerSeries) {
  temp_dir dir;
  run_result r = run_kiv(
      {"--name=p", "--ioengine=null", "--rw=randrw", "--size=1g", "--rate_iops=400", "--runtime=2",
       "--time_based", "--write_bw_log=p", "--write_iops_log=p", "--log_avg_msec=200",
       "--write_hist_log=p", "--log_hist_msec=200", "--output-format=json"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Another job's log compressed as stored, and the copy of a log that a
  // client wrote for one of its servers.
  r = run_kiv({"--name=z", "--ioengine=null", "--rw=read", "--size=1g", "--rate_iops=400",
               "--runtime=1", "--time_based", "--write_bw_log=z", "--log_avg_msec=100",
               "--log_compression=64k", "--log_store_compressed=1", "--output-format=json"},
              dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bw = read_file(dir.path() + "/p_bw.1.log");
  write_file(dir.path() + "/p_bw.1.log.host2", bw);

  r = run_kiv({"--plot=charts", "p_bw.1.log", "p_bw.1.log.host2", "z_bw.1.log.fz", "p_iops.1.log",
               "p_clat_hist.1.log"},
              dir.path());
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string svg = read_file(dir.path() + "/charts/bw.svg");
  for (const char* part :
       {"<svg xmlns=\"http://www.w3.org/2000/svg\"", "class=\"x-axis\"", "class=\"y-axis\"",
        "class=\"tick-label\"", ">time (s)</text>", ">bandwidth (KiB/s)</text>",
        "<g class=\"legend\">", ">p job 1 read</text>", ">p job 1 (host2) write</text>",
        ">z job 1 read</text>", "</svg>\n"})
    EXPECT_TRUE(contains(svg, part)) << part;
  // One path per log and direction, with the log's rows as its points.
  const std::map<int, size_t> p_rows = rows_per_direction(bw);
  const std::string z_text = run_kiv({"--inflate-log=z_bw.1.log.fz"}, dir.path()).out;
  const std::map<int, size_t> z_rows = rows_per_direction(z_text);
  ASSERT_EQ(p_rows.size(), 2u);
  ASSERT_EQ(z_rows.size(), 1u);
  const std::vector<size_t> want = {p_rows.at(0), p_rows.at(1), p_rows.at(0), p_rows.at(1),
                                    z_rows.at(0)};
  EXPECT_EQ(series_points(svg), want);
  EXPECT_EQ(path_steps(svg), want);

  EXPECT_EQ(series_points(read_file(dir.path() + "/charts/iops.svg")).size(), 2u);
  const std::string pct = read_file(dir.path() + "/charts/clat_percentiles.svg");
  EXPECT_TRUE(contains(pct, ">percentile (%)</text>"));
  EXPECT_EQ(series_points(pct).size(), 2u);

  const std::string html = read_file(dir.path() + "/charts/index.html");
  for (const char* img : {"bw.svg", "iops.svg", "clat_percentiles.svg"})
    EXPECT_TRUE(contains(html, std::string("<img src=\"") + img + "\"")) << img;
}

// The bins of a json+ report make the same percentile curve as a histogram
// log: one point per non-empty bin.
TEST(Plot, PercentileCurveFromJsonPlusBins) {
  temp_dir dir;
  run_result r = run_kiv({"--name=j", "--ioengine=null", "--rw=randrw", "--size=2m",
                          "--output-format=json+", "--output=j.json"},
                         dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string report = read_file(dir.path() + "/j.json");
  // Bins per direction: the lines "value" : count after the direction's "bins".
  std::vector<size_t> want;
  for (const char* d : {"\"read\" : {", "\"write\" : {"}) {
    size_t at = report.find("\"bins\" : {", report.find(d));
    ASSERT_NE(at, std::string::npos) << report;
    at = report.find('{', at) + 1;
    const std::string block = report.substr(at, report.find('}', at) - at);
    want.push_back(occurrences(block, "\" : "));
  }
  r = run_kiv({"--plot=c", "j.json"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = read_file(dir.path() + "/c/clat_percentiles.svg");
  EXPECT_TRUE(contains(svg, ">j read (j.json)</text>")) << svg;
  EXPECT_EQ(series_points(svg), want);
}

TEST(Plot, RefusesWhatIsNotALog) {
  temp_dir dir;
  write_file(dir.path() + "/notes.txt", "1, 2, 0, 0, 0\n");
  struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--plot=c"}, "kiv: plot: no log files named\n"},
      {{"--plot=c", "notes.txt"}, "kiv: plot: notes.txt is not a sample log name"},
      {{"--plot=c", "gone_bw.1.log"}, "kiv: plot: cannot read gone_bw.1.log"},
  };
  for (const auto& c : cases) {
    run_result r = run_kiv(c.args, dir.path());
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
  }
}
