// fuzz_rgn.cpp - region combine sequences decoded from the input, every
// step compared with the cell model; a disagreement aborts.
#include "KMem.h"
#include "RgnOracle.h"

#include <cstdio>
#include <cstdlib>

// Every step checks the whole grid, so the input is cut to 256 steps,
// enough for piles of sources large enough that the searches lay their
// grids; the single cells' params are compared after the last step only,
// which keeps the runs quick.
static constexpr size_t kRgnFuzzMaxBytes = 6 * 256;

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
