// Trace files through the replay reader, read whole or in chunks (the first
// byte chooses), as a job with "read_iolog" reads them. Only the parsing
// runs: the units are never taken, since taking them applies the trace's
// file actions (open, unlink) to whatever paths it names.
#include <string>

#include "fuzz_util.h"
#include "io/trace_log.h"
#include "job/thread_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  const bool chunked = data[0] & 1;
  const std::string& path = fuzz_file(data + 1, size - 1);
  thread_data* td = fuzz_job("[r]\nioengine=null\nreplay_no_stall=1\nread_iolog=" + path +
                             (chunked ? "\nread_iolog_chunked=1\n" : "\n"));
  // A chunked trace is read on, chunk by chunk, as its queue drains.
  if (td && init_iolog(td) && chunked)
    for (int i = 0; i < 64 && read_iolog(td); i++) {
    }
  if (td) read_iolog_close(td);
  fuzz_drop_jobs();
  return 0;
}
