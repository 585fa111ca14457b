// Compressed sample logs through "--inflate-log".
#include "fuzz_util.h"
#include "stats/sample_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_init_once();
  iolog_file_inflate(fuzz_file(data, size).c_str());
  return 0;
}
