// Verify-state files through the loader, as a job with "verify_state_load"
// reads its state before it starts.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "job/thread_data.h"
#include "verify/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_file(data, size);
  thread_data* td =
      fuzz_job("[v]\nioengine=null\nsize=1m\nverify=crc32c\nrw=read\nverify_state_load=1\n");
  if (td) {
    const std::string& prefix = path;
    const std::string name = verify_state_file_name(prefix.c_str(), "v", 0);
    if (!rename(path.c_str(), name.c_str())) {
      verify_load_state(td, prefix.c_str());
      verify_free_state(td);
      unlink(name.c_str());
    }
  }
  fuzz_drop_jobs();
  return 0;
}
