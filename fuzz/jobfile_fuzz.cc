// Job file text through the job file reader in buffer mode (as a server
// reads what a client sends), with job creation and its fix-ups.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_job(fuzz_text(data, size));
  fuzz_drop_jobs();
  return 0;
}
