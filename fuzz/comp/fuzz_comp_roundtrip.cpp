// Compresses arbitrary data with a lossless chain and expands it again; the
// result must be the input. The first byte picks the chain, the Huffman type
// and the level; the rest is the data.
#include <cstring>
#include <vector>

#include "KComp.h"
#include "KMem.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  KMemInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kBits[] = {KCOMP_HUFFMAN, KCOMP_ZLIB, KCOMP_BZIP2, KCOMP_SPARSE};
  const uint8_t control = data[0];
  uint32_t mask = 0;
  for (int i = 0; i < 4; ++i)
    if (control & (1 << i)) mask |= kBits[i];
  const int type = (control >> 4) % 9;
  const int level = control >> 6;
  const std::vector<uint8_t> source(data + 1, data + size);
  const auto sourceSize = static_cast<uint32_t>(source.size());

  std::vector<uint8_t> block(sourceSize);
  uint32_t blockSize = sourceSize;
  if (!KCompCompress(block.data(), &blockSize, source.data(), sourceSize, mask, type, level))
    __builtin_trap();
  if (blockSize > sourceSize) __builtin_trap();
  block.resize(blockSize);

  std::vector<uint8_t> back(sourceSize);
  uint32_t backSize = sourceSize;
  if (!KCompDecompress(back.data(), &backSize, block.data(), blockSize)) __builtin_trap();
  if (backSize != sourceSize || memcmp(back.data(), source.data(), sourceSize) != 0) __builtin_trap();
  return 0;
}
