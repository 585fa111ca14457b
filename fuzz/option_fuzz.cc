// One option text ("name=value") through the option parser into a job, the
// way a job file line or a "--name=value" reaches it.
#include "fuzz_util.h"
#include "jobfile/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_text(data, size);
  thread_data* td = fuzz_job("[f]\n");
  if (td) {
    const char* texts[] = {text.c_str()};
    kiv_options_parse(td, texts, 1);
  }
  fuzz_drop_jobs();
  return 0;
}
