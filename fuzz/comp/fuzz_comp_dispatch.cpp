// Expands arbitrary blocks through the dispatcher. The first two bytes give
// the uncompressed size; the destination is exactly that large.
#include <vector>

#include "KComp.h"
#include "KMem.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  KMemInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const uint32_t uncompressed = data[0] | (uint32_t{data[1]} << 8);
  std::vector<uint8_t> block(data + 2, data + size);
  std::vector<uint8_t> output(uncompressed);
  uint32_t produced = uncompressed;
  if (KCompDecompress(output.data(), &produced, block.data(), static_cast<uint32_t>(block.size())) &&
      produced > uncompressed)
    __builtin_trap();
  return 0;
}
