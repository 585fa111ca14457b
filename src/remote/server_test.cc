#include "remote/server.h"

#include <gtest/gtest.h>

#include "front/cmdline.h"
#include "jobfile/options.h"
#include "remote/server_policy.h"

namespace {

void init_option_table() {
  static const bool done = [] {
    build_cmd_optstr();
    kiv_options_dup_and_init(l_opts);
    // What start-up installs for the server.
    server_cmdline = {parse_cmd_line, cmd_optstr, l_opts};
    return true;
  }();
  (void)done;
}

// What a peer may put on a job line: job options and the program options a
// client passes on, as the long-option scanner would read each argument.
TEST(ServerJobLine, TakesJobOptionsAndForwardedOptionsOnly) {
  init_option_table();
  const struct {
    const char* arg;
    bool refused;
  } cases[] = {
      {"--name=j", false},
      {"--rw=write", false},
      {"--filename=data", false},
      {"--bs", false},
      {"--output-format=json", false},
      {"--minimal", false},
      {"-m", false},
      {"--eta=never", false},
      {"--debug=net", false},
      {"--hipri", false},  // an engine's option, known once its engine is loaded
      {"--output=x", true},
      {"-o", true},
      {"--inflate-log=x", true},
      {"--alloc-size=1000000", true},
      {"--server", true},
      {"--server-allow=all", true},
      {"--server-dir=/", true},
      {"--trigger=touch x", true},
      {"--trigger-file=x", true},
      {"--aux-path=/tmp", true},
      {"--client=x", true},
      {"--crctest", true},
      {"--out=x", true},  // "output" or "output-format"
      {"-mo/tmp/x", true},
      {"-hipri", true},
      {"job.kiv", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.refused, kiv_server_arg_refused(c.arg)) << c.arg;
  kiv_server_policy.allow = SERVER_ALLOW_LIMITS;
  EXPECT_FALSE(kiv_server_arg_refused("--alloc-size=1000000"));
  kiv_server_policy.allow = 0;
}

}  // namespace
