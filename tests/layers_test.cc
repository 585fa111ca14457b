// The layers of src/: every folder uses only the folders below it. This table
// is the one statement of the architecture; a file that includes a header of
// a higher layer, or a folder the table does not place, fails the test with
// its file and line.
//
// Test files (names with "_test") may include higher layers: they assemble
// whole jobs to exercise a lower one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Lowest first. Folders on one line form one layer and may include each
// other.
const std::vector<std::vector<std::string>> kLayers = {
    {"lib", "crc"},             // algorithms: no job, no option, no platform
    {"base"},                   // logging, debug categories, settings, version, report text
    {"os"},                     // the platform
    {"options"},                // option parser, option record, which options were given
    {"job"},                    // the job record and the records it holds, run state, job list
    {"stats"},                  // accounting, reports, logs, progress, steady state
    {"io", "files", "verify"},  // units, engine calls, files, verification, trace log
    {"engines"},                // engine registry and the engines
    {"exec"},                   // runner, worker loop, rate, offload, flow
    {"jobfile", "profiles"},    // job file reader, job creation, the job option table, profiles
    {"remote"},                 // wire protocol, server, client
    {"front"},                  // main, start-up, command line
};

std::map<std::string, int> layer_of() {
  std::map<std::string, int> m;
  for (size_t i = 0; i < kLayers.size(); i++)
    for (const std::string& f : kLayers[i]) m[f] = static_cast<int>(i);
  return m;
}

struct violation {
  std::string where;  // file:line
  std::string text;
};

// The violations of one file's text, given its folder under src/.
std::vector<violation> check_file(const std::string& name, const std::string& folder,
                                  const std::string& text,
                                  const std::map<std::string, int>& layers) {
  std::vector<violation> v;
  const auto self = layers.find(folder);
  if (self == layers.end()) {
    v.push_back({name, "folder '" + folder + "' has no layer in the table"});
    return v;
  }
  const bool test_file = name.find("_test") != std::string::npos;
  static const std::regex inc(R"(^\s*#\s*include\s*"([^/"]+)/[^"]+")");
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    std::smatch m;
    if (!std::regex_search(line, m, inc)) continue;
    const std::string target = m[1].str();
    const auto t = layers.find(target);
    if (t == layers.end()) {
      v.push_back(
          {name + ":" + std::to_string(n), line + "  (folder '" + target + "' has no layer)"});
      continue;
    }
    if (!test_file && t->second > self->second)
      v.push_back({name + ":" + std::to_string(n),
                   line + "  (" + folder + " may not use the higher layer " + target + ")"});
  }
  return v;
}

TEST(Layers, EveryIncludeRunsDownward) {
  const std::filesystem::path src = std::filesystem::path(KIV_SOURCE_DIR) / "src";
  ASSERT_TRUE(std::filesystem::is_directory(src)) << src;
  const std::map<std::string, int> layers = layer_of();
  std::vector<violation> all;
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    if (ext != ".cc" && ext != ".h") continue;
    const std::filesystem::path rel = std::filesystem::relative(e.path(), src);
    const std::string folder = rel.begin()->string();
    if (folder == rel.string()) {
      all.push_back({rel.string(), "file outside any folder"});
      continue;
    }
    std::ifstream f(e.path());
    std::stringstream text;
    text << f.rdbuf();
    for (violation& x : check_file("src/" + rel.string(), folder, text.str(), layers))
      all.push_back(x);
    files++;
  }
  EXPECT_GT(files, 0u);
  for (const violation& x : all) ADD_FAILURE() << x.where << ": " << x.text;
}

TEST(Layers, CheckerFlagsAnUpwardIncludeAndLeavesTestsAlone) {
  const std::map<std::string, int> layers = layer_of();
  const std::string text =
      "#include \"lib/rand.h\"\n"
      "#include <vector>\n"
      "#include \"exec/worker.h\"\n";
  std::vector<violation> v = check_file("src/lib/rand.cc", "lib", text, layers);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].where, "src/lib/rand.cc:3");
  EXPECT_TRUE(check_file("src/lib/rand_test.cc", "lib", text, layers).empty());
  // Same layer is allowed; an unknown folder is not.
  EXPECT_TRUE(check_file("src/io/io_u.cc", "io", "#include \"files/file.h\"\n", layers).empty());
  EXPECT_EQ(check_file("src/new/x.cc", "new", "", layers).size(), 1u);
  EXPECT_EQ(check_file("src/io/x.cc", "io", "#include \"zbd/zbd.h\"\n", layers).size(), 1u);
}

}  // namespace
