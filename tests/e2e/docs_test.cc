// The manual page and the bash completion the build generates cover what
// the binary accepts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "e2e_util.h"

namespace {

// Names of the lines "name   : help" of "--cmdhelp=all" (children indented).
std::vector<std::string> job_option_names() {
  // The help text is read through run_kiv, so the list follows whatever command kiv_command()
  // names. Lines without the separator, such as headings or blank lines, give no name.
  std::vector<std::string> names;
  std::istringstream in(run_kiv({"--cmdhelp=all"}).out);
  for (std::string line; std::getline(in, line);) {
    // The first separator ends the name; a later " : " inside the help text does not matter.
    const size_t colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    names.push_back(name);
  }
  return names;
}

// Takes the long options from "--help": only lines that begin with exactly two blanks and "--"
// count.
std::vector<std::string> program_option_names() {
  std::vector<std::string> names;
  std::istringstream in(run_kiv({"--help"}).out);
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 is a prefix test: it gives 0 on a match and npos, which is non-zero,
    // otherwise.
    if (line.rfind("  --", 0)) continue;
    // The name ends at "=" or a tab: "  --output=FILE" has its "=" at 10, so 6 characters from 4
    // give "output". With neither present, npos - 4 is still longer than the line and substr stops
    // at its end.
    names.push_back(line.substr(4, line.find_first_of("=\t", 4) - 4));
  }
  return names;
}

// The page source writes each "-" as "\-", so a name has to be escaped the same way before it is
// searched for.
std::string roff_dashes(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// COMPREPLY of the generated completion for the command line typed so far,
// one word a line, with bash's own word breaks.
std::string complete(const std::string& typed, const std::string& dir) {
  // The script plays the part of the interactive shell: it fills the COMP_ variables, calls the
  // completion function and prints its answer. For "kiv --rw=rand" the words are "kiv" and
  // "--rw=rand", so COMP_CWORD is 1, the last word.
  write_file(dir + "/complete.sh",
             "source '" KIV_COMPLETION
             "'\n"
             "COMP_LINE=\"$1\"; COMP_POINT=${#COMP_LINE}\n"
             "read -ra COMP_WORDS <<< \"$COMP_LINE\"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
             "_kiv kiv\n"
             "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
  // Both strings go between single quotes, so neither may contain one. Error output is merged in,
  // which puts it in the failure message.
  return shell("cd '" + dir + "' && bash complete.sh '" + typed + "' 2>&1");
}

}  // namespace

TEST(Docs, ManPageHasEveryOption) {
  const std::string page = read_file(KIV_MAN_PAGE);
  ASSERT_FALSE(page.empty());
  const std::vector<std::string> jobs = job_option_names();
  // A floor on the count: if the help could not be parsed, the loop below would run over nothing
  // and pass.
  ASSERT_GT(jobs.size(), 200u);
  for (const std::string& name : jobs)
    EXPECT_TRUE(contains(page, "\n.B " + roff_dashes(name) + "\n")) << name;
  const std::vector<std::string> progs = program_option_names();
  ASSERT_GT(progs.size(), 40u);
  for (const std::string& name : progs)
    EXPECT_TRUE(contains(page, "\n.B \\-\\-" + roff_dashes(name))) << name;
  // The hand-written sections are there too.
  for (const char* section :
       {"SYNOPSIS", "JOB FILE FORMAT", "OUTPUT FORMATS", "EXIT STATUS", "EXAMPLES", "FILES"})
    EXPECT_TRUE(contains(page, std::string("\n.SH ") + section + "\n")) << section;
}

TEST(Docs, CompletionOffersOptionsValuesAndJobFiles) {
  if (shell("command -v bash").empty()) GTEST_SKIP() << "no bash here";
  temp_dir dir;
  write_file(dir.path() + "/seq.kiv", "[a]\n");
  write_file(dir.path() + "/notes.txt", "");
  struct {
    const char* typed;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  } cases[] = {
      {"kiv --rw=rand", {"randread", "randwrite", "randrw"}, {"write"}},
      {"kiv --ioengine=io_", {"io_uring"}, {"psync"}},
      {"kiv --output-format=js", {"json", "json+"}, {"terse"}},
      {"kiv --verify=crc32", {"crc32c"}, {"md5"}},
      {"kiv --iodep", {"--iodepth="}, {"--rw="}},
      {"kiv --metrics-", {"--metrics-port=", "--metrics-address="}, {}},
      {"kiv se", {"seq.kiv"}, {"notes.txt"}},
  };
  for (const auto& c : cases) {
    // The added newline lets the first reply match as a whole line too. Whole lines keep "json"
    // from being satisfied by "json+".
    const std::string got = "\n" + complete(c.typed, dir.path());
    for (const std::string& w : c.want)
      EXPECT_TRUE(contains(got, "\n" + w + "\n")) << c.typed << ":" << got;
    for (const std::string& w : c.not_want)
      EXPECT_FALSE(contains(got, "\n" + w + "\n")) << c.typed << ":" << got;
  }
}
