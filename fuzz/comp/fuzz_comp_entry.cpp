// Feeds one decompress entry an arbitrary stream. The first two bytes give
// the output capacity; input and output are exactly sized so any access past
// either is caught.
#include <cstring>
#include <vector>

#include "KCompInternal.h"
#include "KMem.h"

namespace {
#if defined(KCOMP_FUZZ_HUFFMAN)
constexpr KCOMP_DECOMPRESS_PROC kEntry = KCompHuffmanDecompress;
#elif defined(KCOMP_FUZZ_ADPCM_MONO)
constexpr KCOMP_DECOMPRESS_PROC kEntry = KCompAdpcmMonoDecompress;
#elif defined(KCOMP_FUZZ_ADPCM_STEREO)
constexpr KCOMP_DECOMPRESS_PROC kEntry = KCompAdpcmStereoDecompress;
#elif defined(KCOMP_FUZZ_SPARSE)
constexpr KCOMP_DECOMPRESS_PROC kEntry = KCompSparseDecompress;
#elif defined(KCOMP_FUZZ_ZLIB)
constexpr KCOMP_DECOMPRESS_PROC kEntry = KCompZlibDecompress;
#elif defined(KCOMP_FUZZ_BZIP2)
constexpr KCOMP_DECOMPRESS_PROC kEntry = KCompBzip2Decompress;
#endif
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  KMemInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint32_t capacity = data[0] | (uint32_t{data[1]} << 8);
  std::vector<uint8_t> input(data + 2, data + size);
  std::vector<uint8_t> output(capacity);
  uint32_t produced = capacity;
  if (kEntry(output.data(), &produced, input.data(), static_cast<uint32_t>(input.size()), 0) &&
      produced > capacity)
    __builtin_trap();
  return 0;
}
