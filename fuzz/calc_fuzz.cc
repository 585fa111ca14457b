// Arithmetic in option values ("size=$mb_memory/2"): any text.
#include <string>

#include "fuzz_util.h"
#include "lib/calc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out;
  calc_evaluate(fuzz_text(data, size).c_str(), &out);
  return 0;
}
