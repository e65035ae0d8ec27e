// fuzz_rgn.cpp - region combine sequences decoded from the input, every
// step compared with the cell model; a disagreement aborts.
#include "KMem.h"
#include "RgnOracle.h"

#include <cstdio>
#include <cstdlib>

// Long scripts mostly repeat what short ones find, and every step checks
// the whole grid, so the input is cut to 64 steps; the single cells' params
// are compared after the last step only, which keeps the runs quick.
static constexpr size_t kRgnFuzzMaxBytes = 6 * 64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool heapStarted = (KMemInitialize(), true);
  (void)heapStarted;
  std::string error = RgnRunScript(data, size < kRgnFuzzMaxBytes ? size : kRgnFuzzMaxBytes, false);
  if (!error.empty()) {
    fprintf(stderr, "region disagrees with the model: %s\n", error.c_str());
    abort();
  }
  return 0;
}
