// Feeds one decompress entry an arbitrary stream. The first two bytes give
// the output capacity; input and output are exactly sized so any access past
// either is caught. The zlib entry must also give zlib's own verdict.
#include <cstring>
#include <vector>

#include <zlib.h>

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
#if defined(KCOMP_FUZZ_ZLIB)
// The entry decodes zlib blocks with libdeflate; its verdict and output must
// be those of zlib's one-shot inflate with the same capacity. The one known
// difference: zlib refuses a dynamic block whose header announces more than
// 286 length or 30 distance codes, where libdeflate decodes the block when
// the extra codes are never used.
bool AgreesWithZlib(const std::vector<uint8_t> &input, uint32_t capacity, bool ok, const uint8_t *output,
                    uint32_t produced) {
  std::vector<uint8_t> expected(capacity + 1);
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return true;
  stream.next_in = const_cast<Bytef *>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = expected.data();
  stream.avail_out = capacity;
  const bool zlibOk = inflate(&stream, Z_FINISH) == Z_STREAM_END;
  const bool extraCodes = stream.msg && strcmp(stream.msg, "too many length or distance symbols") == 0;
  const auto length = static_cast<uint32_t>(stream.total_out);
  inflateEnd(&stream);
  if (ok != zlibOk) return !zlibOk && extraCodes;
  return !ok || (produced == length && memcmp(output, expected.data(), length) == 0);
}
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
  const bool ok = kEntry(output.data(), &produced, input.data(), static_cast<uint32_t>(input.size()), 0) != 0;
  if (ok && produced > capacity) __builtin_trap();
#if defined(KCOMP_FUZZ_ZLIB)
  if (!AgreesWithZlib(input, capacity, ok, output.data(), produced)) __builtin_trap();
#endif
  return 0;
}
