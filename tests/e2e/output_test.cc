// The terse and JSON report formats of a real run, alone and together with
// the normal one. JSON documents are checked with an independent parser
// (python3's json module).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

// Runs the program with different output options and checks what reaches standard output, standard
// error and an output file. Each test builds an option list, hands it to run_kiv and looks at the
// status and both streams it returns. Terse text is split into lines and its fields counted here,
// while JSON is written to a temporary directory and loaded by python3, whose printed answer is
// compared as a string. The expected sizes depend on the job below: 4 MiB appears as 4096 KiB in
// the reports.
const std::vector<std::string> kJob = {"--ioengine=null", "--size=4m", "--name=j"};

// Works on a copy, so kJob stays the same for other tests. The extra options land after
// "--name=j".
std::vector<std::string> with(std::initializer_list<std::string> extra) {
  std::vector<std::string> args = kJob;
  args.insert(args.end(), extra);
  return args;
}

// A final newline adds no empty entry, so "a\nb\n" gives two lines and empty text gives none.
// Blank lines in the middle are kept and count toward the size.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Starts at one because separators are one fewer than fields: "3;x;j" has two semicolons and three
// fields. Empty fields count too, and a semicolon inside a text field would add one.
size_t count_fields(const std::string& line) {
  size_t n = 1;
  for (char c : line)
    if (c == ';') n++;
  return n;
}

// Runs script with python3 on text (in t, read from a file); returns what the
// script prints.
std::string python_text(const temp_dir& dir, const std::string& text, const std::string& script) {
  // Both file names are fixed, so a second call with the same directory overwrites the first
  // call's text and script.
  const std::string doc = dir.path() + "/doc.txt";
  const std::string py = dir.path() + "/check.py";
  write_file(doc, text);
  // The script follows this prelude at top level, so it must start at column zero; it can use
  // json, sys and the whole text as t.
  write_file(py, "import json, sys\nt = open(sys.argv[1]).read()\n" + script + "\n");
  const std::string cmd = "python3 " + py + " " + doc;
  // Only standard output comes through the pipe. A script that raises leaves its expected line
  // missing from the result, and that is how the caller's comparison fails.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Parses json_text with python3 and runs script on the document d; returns
// what the script prints, or "parse error".
std::string python_json(const temp_dir& dir, const std::string& json_text,
                        const std::string& script) {
  // json.loads raises a subclass of ValueError on malformed text, and the exit keeps the script
  // from running without d. Text after the document is malformed input too, so a stray note beside
  // the report gives "parse error".
  return python_text(dir, json_text,
                     "try:\n"
                     "    d = json.loads(t)\n"
                     "except ValueError:\n"
                     "    print('parse error')\n"
                     "    sys.exit(0)\n" +
                         script);
}

// Python dictionaries keep the order of the document, so comparing the joined names checks the
// order of the keys as well as their presence. One line is printed per level: root, job, read
// direction, completion latency.
const char* const kKeyScript =
    "j = d['jobs'][0]\n"
    "r = j['read']\n"
    "print(','.join(d.keys()))\n"
    "print(','.join(j.keys()))\n"
    "print(','.join(r.keys()))\n"
    "print(','.join(r['clat_ns'].keys()))\n";

// This and the next two lists each match one printed line, hence the newline at the end. A key
// added, removed or moved in the report must be changed here as well.
const std::string kRootKeys = "kiv version,timestamp,timestamp_ms,time,jobs\n";
const std::string kJobKeys =
    "jobname,groupid,error,eta,elapsed,read,write,trim,sync,job_runtime,usr_cpu,sys_cpu,ctx,"
    "majf,minf,iodepth_level,iodepth_submit,iodepth_complete,latency_ns,latency_us,"
    "latency_ms\n";
const std::string kDirKeys =
    "io_bytes,io_kbytes,bw_bytes,bw,iops,runtime,total_ios,short_ios,drop_ios,slat_ns,clat_ns,"
    "lat_ns,bw_min,bw_max,bw_agg,bw_mean,bw_dev,bw_samples,iops_min,iops_max,iops_mean,"
    "iops_stddev,iops_samples\n";

// The extra options are appended to kJob; prefix must open the line and fields is the exact count,
// empty fields included.
struct terse_case {
  std::vector<std::string> extra;
  const char* prefix;
  size_t fields;
};

class OutputTerse : public ::testing::TestWithParam<terse_case> {};

TEST_P(OutputTerse, OneLineWithTheVersionsFieldCount) {
  const terse_case& c = GetParam();
  std::vector<std::string> args = kJob;
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  run_result r = run_kiv(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // starts-with test.
  EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
  EXPECT_EQ(count_fields(lines[0]), c.fields) << lines[0];
  // 4 MiB read in total.
  EXPECT_NE(lines[0].find(";4096;"), std::string::npos);
}

// The first two cases name no version and expect the version 3 layout, which pins it as the
// default. Version 2 has no program version field, so its prefix goes straight from "2;" to the
// job name.
INSTANTIATE_TEST_SUITE_P(
    Output, OutputTerse,
    ::testing::Values(terse_case{{"--output-format=terse"}, "3;kiv-3.33;j;0;0;", 121},
                      terse_case{{"--minimal"}, "3;kiv-3.33;j;0;0;", 121},
                      terse_case{{"--minimal", "--terse-version=2"}, "2;j;0;0;", 161},
                      terse_case{{"--minimal", "--terse-version=3"}, "3;kiv-3.33;j;0;0;", 121},
                      terse_case{{"--minimal", "--terse-version=4"}, "4;kiv-3.33;j;0;0;", 162},
                      terse_case{{"--minimal", "--terse-version=5"}, "5;kiv-3.33;j;0;0;", 180}));

TEST(Output, TerseLinePerJobAndDescriptionField) {
  run_result r = run_kiv({"--ioengine=null", "--size=1m", "--minimal", "--name=a",
                          "--description=first job", "--name=b"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // The description is one more field at the end, 121 + 1, and only for the job that sets it; job
  // b keeps 121.
  EXPECT_EQ(count_fields(lines[0]), 122u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 10), ";first job");
  EXPECT_EQ(count_fields(lines[1]), 121u);
}

TEST(Output, JsonParsesAndHasEveryKey) {
  temp_dir dir;
  run_result r = run_kiv(with({"--output-format=json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.front(), '{');
  // The closing brace stands alone on the last line and nothing follows its newline.
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "\n}\n");
  EXPECT_EQ(python_json(dir, r.out, kKeyScript),
            kRootKeys + kJobKeys + kDirKeys + "min,max,mean,stddev,N,percentile\n");
}

TEST(Output, JsonPlusAddsBinsThatSumToTheSampleCount) {
  temp_dir dir;
  run_result r = run_kiv(with({"--output-format=json+"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(python_json(dir, r.out, kKeyScript),
            kRootKeys + kJobKeys + kDirKeys + "min,max,mean,stddev,N,percentile,bins\n");
  // 4 MiB in units of 4 KiB is 1024 reads. Python's chained comparison needs both equalities to
  // hold: the bins add up to N, and N is 1024.
  EXPECT_EQ(python_json(dir, r.out,
                        "c = d['jobs'][0]['read']['clat_ns']\n"
                        "print(sum(c['bins'].values()) == c['N'] == 1024)"),
            "True\n");
}

TEST(Output, JsonComesBeforeTheNormalReport) {
  temp_dir dir;
  run_result r = run_kiv(with({"--output-format=json,normal,terse"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t terse = r.out.find("3;kiv-3.33;j;0;0;");
  const size_t json_start = r.out.find("\n{\n");
  // The search begins at the opening brace and matches only a closing brace at column zero, so
  // indented braces of nested objects are passed over.
  const size_t json_end = r.out.find("\n}\n", json_start);
  const size_t normal = r.out.find("j: (groupid=0");
  ASSERT_NE(terse, std::string::npos) << r.out;
  ASSERT_NE(json_start, std::string::npos) << r.out;
  ASSERT_NE(json_end, std::string::npos) << r.out;
  ASSERT_NE(normal, std::string::npos) << r.out;
  // The order is terse, JSON, normal, although the option lists them as json, normal, terse.
  EXPECT_LT(terse, json_start);
  EXPECT_LT(json_end, normal);
  // Both positions point at the newline before a brace. With json_start 10 and json_end 50 this
  // takes 42 characters from 11 through 52, from the opening brace to the newline after the
  // closing one.
  const std::string doc = r.out.substr(json_start + 1, json_end + 3 - (json_start + 1));
  EXPECT_EQ(python_json(dir, doc, "print(d['jobs'][0]['read']['io_kbytes'])"), "4096\n");
}

TEST(Output, JobFileOptionsAndQuotedTextStayValidJson) {
  temp_dir dir;
  const std::string job = dir.path() + "/q.kiv";
  write_file(job,
             "[global]\nioengine=null\n[say \"q\" \\ here]\nsize=1m\n"
             "description=a \"quoted\"\tdesc\n");
  run_result r = run_kiv({"--output-format=json", job});
  ASSERT_EQ(r.status, 0) << r.err;
  // repr prints the tab as a backslash and t, so the expected text shows that the tab survived the
  // round trip. The engine is listed under the global options and the size under the job's own.
  EXPECT_EQ(python_json(dir, r.out,
                        "j = d['jobs'][0]\n"
                        "print(d['global options'])\n"
                        "print(j['jobname'])\n"
                        "print(j['job options']['size'])\n"
                        "print(repr(j['desc']))"),
            "{'ioengine': 'null'}\nsay \"q\" \\ here\n1m\n'a \"quoted\"\\tdesc'\n")
      << r.out;
}

TEST(Output, BadTerseVersionIsRefused) {
  run_result r = run_kiv(with({"--minimal", "--terse-version=6"}));
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.find("3;kiv-3.33"), std::string::npos);
}

// With only machine-read formats on standard output, standard output carries
// the report alone: notes, job lines and errors go to standard error.
const char* const kDepthNote =
    "note: both iodepth >= 1 and synchronous I/O engine are selected, queue depth will be capped "
    "at 1\n";
// Depth 8 on a synchronous engine is what triggers kDepthNote. The file name is relative, so these
// jobs are run inside a temporary directory.
const std::vector<std::string> kPsyncDepth8 = {"--ioengine=psync", "--iodepth=8", "--size=1m",
                                               "--name=j", "--filename=j.dat"};

struct report_only_case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> args;
  bool json;         // standard output is one JSON document, else terse lines
  const char* line;  // on standard error, and not on standard output
  int status;
};

class OutputReportOnly : public ::testing::TestWithParam<report_only_case> {};

TEST_P(OutputReportOnly, StandardOutputIsTheReport) {
  const report_only_case& c = GetParam();
  temp_dir dir;
  run_result r = run_kiv(c.args, dir.path());
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_TRUE(contains(r.err, c.line)) << r.err;
  EXPECT_FALSE(contains(r.out, c.line)) << r.out;
  if (c.json) {
    EXPECT_EQ(python_json(dir, r.out, "print(len(d['jobs']) > 0)"), "True\n") << r.out;
  } else {
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    // Every line has to open like a terse record, so a single stray message on standard output
    // fails the case.
    for (const std::string& l : lines) EXPECT_EQ(l.rfind("3;kiv-3.33;", 0), 0u) << r.out;
  }
}

std::vector<std::string> psync_depth8(const char* format) {
  std::vector<std::string> args = kPsyncDepth8;
  args.push_back(format);
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Output, OutputReportOnly,
    ::testing::Values(
        report_only_case{"json", psync_depth8("--output-format=json"), true, kDepthNote, 0},
        report_only_case{"jsonplus", psync_depth8("--output-format=json+"), true, kDepthNote, 0},
        report_only_case{"terse", psync_depth8("--output-format=terse"), false, kDepthNote, 0},
        report_only_case{"minimal", psync_depth8("--minimal"), false, kDepthNote, 0},
        // The first job is created, and its note printed, when "--name=b"
        // is reached: before the format is.
        report_only_case{
            "format_after_jobs",
            {"--ioengine=psync", "--iodepth=8", "--size=1m", "--name=a", "--filename=a.dat",
             "--name=b", "--filename=b.dat", "--output-format=json"},
            true,
            kDepthNote,
            0},
        // Writes to /dev/full fail with ENOSPC while the job runs.
        report_only_case{
            "job_error",
            {"--name=j", "--rw=write", "--filename=/dev/full", "--size=1m", "--output-format=json"},
            true,
            "kiv: pid=",
            1}),
    [](const ::testing::TestParamInfo<report_only_case>& i) { return i.param.name; });

// The normal format keeps its notes on the output; a machine-read report in
// an "--output" file is the file's whole content, so it parses as it stands.
TEST(Output, NormalFormatKeepsTheNotesAndAnOutputFileHoldsTheReportAlone) {
  temp_dir dir;
  // Having normal among the formats is enough to keep the note on standard output, even when JSON
  // is printed there too.
  for (const char* format : {"--output-format=normal", "--output-format=json,normal"}) {
    run_result r = run_kiv(psync_depth8(format), dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, kDepthNote)) << format << r.out;
  }
  std::vector<std::string> args = {"--output=report.txt"};
  const std::vector<std::string> job = psync_depth8("--output-format=json");
  args.insert(args.end(), job.begin(), job.end());
  run_result r = run_kiv(args, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, kDepthNote)) << r.err;
  const std::string report = read_file(dir.path() + "/report.txt");
  EXPECT_FALSE(contains(report, kDepthNote)) << report;
  EXPECT_EQ(python_json(dir, report, "print(d['jobs'][0]['jobname'])"), "j\n") << report;
}

TEST(Output, ActionTextStaysOnStandardOutput) {
  // The JSON format moves notes to standard error, but the version text was asked for and must be
  // the exact content of standard output.
  run_result r = run_kiv({"--output-format=json", "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kiv-3.33\n");
}

TEST(Output, JsonOfARunEndedBySignalParses) {
  temp_dir dir;
  // The prerun's line says the worker runs, so the handlers are installed.
  run_result r = run_kiv({"--name=j", "--ioengine=null", "--size=16m", "--runtime=30",
                          "--time_based", "--exec_prerun=true", "--output-format=json"},
                         dir.path(), 500, SIGINT, "Saving output of prerun");
  // The expected status is 128 itself, without the signal number added. The 30 second time-based
  // run is there so that the signal, not the end of the job, stops it.
  EXPECT_EQ(r.status, 128) << r.err;
  EXPECT_TRUE(contains(r.err, "\nkiv: terminating on signal 2\n")) << r.err;
  EXPECT_EQ(python_json(dir, r.out, "print(d['jobs'][0]['jobname'])"), "j\n") << r.out;
}

// Each status dump is a document of its own, ended by a line holding only
// its closing brace, so that a reader can split the stream at those lines.
TEST(Output, StatusDumpsAreDocumentsEachEndingWithANewline) {
  temp_dir dir;
  // Three seconds at a dump every 500 ms leave room for about six documents; the script asks for
  // only two, so a slow machine still passes.
  run_result r = run_kiv({"--name=j", "--ioengine=null", "--size=16m", "--runtime=3",
                          "--time_based", "--status-interval=500ms", "--output-format=json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The line ends are kept while splitting, so only an unindented brace followed by a newline
  // closes a document. An empty cur at the end shows that nothing trails the last one, and the set
  // {1} that each document holds exactly one job.
  EXPECT_EQ(python_text(dir, r.out,
                        "docs, cur = [], ''\n"
                        "for line in t.splitlines(True):\n"
                        "    cur += line\n"
                        "    if line == '}\\n':\n"
                        "        docs.append(json.loads(cur))\n"
                        "        cur = ''\n"
                        "print(len(docs) >= 2, repr(cur), set(len(d['jobs']) for d in docs))"),
            "True '' {1}\n")
      << r.out;
}

}  // namespace
