// KComp.cpp - the compression dispatcher: the method table, the chaining of
// methods through the destination and a shared work buffer, the rule that
// decides whether compressed output is kept, and the reverse walk that
// expands a block.
#include "KComp.h"

#include <bit>
#include <cstring>

#include "KCompInternal.h"
#include "KErr.h"
#include "KMem.h"
#include "KPlatBase.h"
#include "KPlatCritSect.h"

namespace {

struct KCOMP_METHOD {
  uint32_t bit;
  KCOMP_COMPRESS_PROC compress;
  KCOMP_DECOMPRESS_PROC decompress;
};

// Compression walks this table forwards, decompression backwards; the order is
// part of the block format.
constexpr KCOMP_METHOD kCompMethods[] = {
    {KCOMP_ADPCM_MONO, KCompAdpcmMonoCompress, KCompAdpcmMonoDecompress},
    {KCOMP_ADPCM_STEREO, KCompAdpcmStereoCompress, KCompAdpcmStereoDecompress},
    {KCOMP_SPARSE, KCompSparseCompress, KCompSparseDecompress},
    {KCOMP_HUFFMAN, KCompHuffmanCompress, KCompHuffmanDecompress},
    {KCOMP_ZLIB, KCompZlibCompress, KCompZlibDecompress},
    {KCOMP_BZIP2, KCompBzip2Compress, KCompBzip2Decompress},
};
constexpr int kCompMethodCount = sizeof kCompMethods / sizeof kCompMethods[0];
constexpr uint32_t kCompAllMethods = KCOMP_ADPCM_MONO | KCOMP_ADPCM_STEREO | KCOMP_SPARSE |
                                     KCOMP_HUFFMAN | KCOMP_ZLIB | KCOMP_BZIP2;
// The methods compression may choose from in this build.
constexpr uint32_t kCompAvailableMethods =
    KILN_HAVE_BZIP2 ? kCompAllMethods : kCompAllMethods & ~uint32_t{KCOMP_BZIP2};

// The shared work buffer. It only grows, so steady-state calls allocate
// nothing; a thread that finds it busy takes a private one for its call.
uint8_t *g_compWork = nullptr;
size_t g_compWorkSize = 0;
uint32_t g_compWorkOwner = 0;
KPLAT_CRITICAL_SECTION g_compWorkLock;

// Created before the program's main code runs, deleted at process exit.
struct KCompLockSetup {
  KCompLockSetup() { KPlatInitializeCriticalSection(&g_compWorkLock); }
  ~KCompLockSetup() { KPlatDeleteCriticalSection(&g_compWorkLock); }
} g_compLockSetup;

bool KCompRangesMeet(const void *a, size_t aSize, const void *b, size_t bSize) {
  auto aStart = reinterpret_cast<uintptr_t>(a);
  auto bStart = reinterpret_cast<uintptr_t>(b);
  return aSize != 0 && bSize != 0 && aStart < bStart + bSize && bStart < aStart + aSize;
}

void KCompMove(void *destination, const void *source, size_t bytes) {
  if (destination != source && bytes != 0) memmove(destination, source, bytes);
}

}  // namespace

uint8_t *KCompWorkLease::Take(size_t bytes) {
  Release();
  KPlatEnterCriticalSection(&g_compWorkLock);
  if (g_compWork && g_compWorkOwner != 0) {
    buffer_ = static_cast<uint8_t *>(KMemAlloc(bytes, KCOMP_TAG, __LINE__, 0));
    shared_ = false;
  } else {
    if (g_compWork && g_compWorkSize < bytes) {
      KMemFree(g_compWork, KCOMP_TAG, __LINE__, 0);
      g_compWork = nullptr;
    }
    if (!g_compWork) {
      g_compWork = static_cast<uint8_t *>(KMemAlloc(bytes, KCOMP_TAG, __LINE__, 0));
      g_compWorkSize = bytes;
    }
    g_compWorkOwner = KPlatGetCurrentThreadId();
    buffer_ = g_compWork;
    shared_ = true;
  }
  KPlatLeaveCriticalSection(&g_compWorkLock);
  return buffer_;
}

void KCompWorkLease::Release() {
  if (!buffer_) return;
  KPlatEnterCriticalSection(&g_compWorkLock);
  if (shared_)
    g_compWorkOwner = 0;
  else
    KMemFree(buffer_, KCOMP_TAG, __LINE__, 0);
  KPlatLeaveCriticalSection(&g_compWorkLock);
  buffer_ = nullptr;
  shared_ = false;
}

int KCompCompress(void *destination, uint32_t *destinationSize, const void *source,
                  uint32_t sourceSize, uint32_t mask, int type, int level) {
  if (!destination || !destinationSize || !source || *destinationSize < sourceSize) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  if (sourceSize == 0) {
    *destinationSize = 0;
    return 1;
  }

  const KCOMP_METHOD *chain[kCompMethodCount];
  int count = 0;
  for (const KCOMP_METHOD &method : kCompMethods)
    if (mask & kCompAvailableMethods & method.bit) chain[count++] = &method;

  auto *dest = static_cast<uint8_t *>(destination);
  const auto *src = static_cast<const uint8_t *>(source);
  KCompWorkLease work;
  bool stored = count == 0;

  if (!stored) {
    const bool overlap = KCompRangesMeet(src, sourceSize, dest, sourceSize);
    const size_t areas = (count >= 2 ? 1 : 0) + (overlap ? 1 : 0);
    uint8_t *areaBase = areas ? work.Take(areas * size_t{sourceSize}) : nullptr;
    uint8_t *target = overlap ? areaBase : dest;
    uint8_t *intermediate = overlap ? areaBase + sourceSize : areaBase;

    // The last method always writes just behind the mask byte of the target;
    // earlier ones alternate between the target and the intermediate area.
    uint8_t chainMask = 0;
    const uint8_t *input = src;
    uint32_t inputSize = sourceSize;
    for (int i = 1; i <= count && !stored; ++i) {
      if (inputSize < 2) {
        stored = true;
        break;
      }
      uint8_t *output = ((count - i) % 2 == 0) ? target + 1 : intermediate;
      const uint32_t capacity = inputSize - 1;
      uint32_t outputSize = capacity;
      chain[i - 1]->compress(output, &outputSize, input, inputSize, &type, level);
      // Each method must save at least two bytes, or the whole chain is dropped.
      if (outputSize >= capacity) {
        stored = true;
        break;
      }
      chainMask |= static_cast<uint8_t>(chain[i - 1]->bit);
      input = output;
      inputSize = outputSize;
    }

    if (!stored) {
      target[0] = chainMask;
      const uint32_t resultSize = inputSize + 1;
      KCompMove(dest, target, resultSize);
      *destinationSize = resultSize;
    }
  }

  if (stored) {
    KCompMove(dest, src, sourceSize);
    *destinationSize = sourceSize;
  }
  return 1;
}

int KCompDecompress(void *destination, uint32_t *destinationSize, const void *source,
                    uint32_t sourceSize) {
  return KCompDecompressEx(destination, destinationSize, source, sourceSize, 0);
}

int KCompDecompressEx(void *destination, uint32_t *destinationSize, const void *source,
                      uint32_t sourceSize, uintptr_t context) {
  if (!destination || !destinationSize || !source || sourceSize == 0 ||
      *destinationSize < sourceSize) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  auto *dest = static_cast<uint8_t *>(destination);
  const auto *src = static_cast<const uint8_t *>(source);
  const uint32_t capacity = *destinationSize;

  if (sourceSize == capacity) {
    KCompMove(dest, src, sourceSize);
    return 1;
  }

  const uint32_t mask = src[0];
  if (mask & ~kCompAllMethods) return 0;
  const uint8_t *input = src + 1;
  uint32_t inputSize = sourceSize - 1;

  // A method may write the whole capacity, so overlap is judged on the range it
  // may write against the range it reads.
  int remaining = std::popcount(mask);
  KCompWorkLease work;
  uint8_t *workBuffer = nullptr;
  if (remaining >= 2 || (remaining == 1 && KCompRangesMeet(dest, capacity, input, inputSize)))
    workBuffer = work.Take(capacity);

  for (int i = kCompMethodCount - 1; i >= 0; --i) {
    const KCOMP_METHOD &method = kCompMethods[i];
    if (!(mask & method.bit)) continue;
    --remaining;
    uint8_t *target = (remaining % 2 == 1) ? workBuffer : dest;
    if (KCompRangesMeet(target, capacity, input, inputSize))
      target = (target == dest) ? workBuffer : dest;
    if (!target || KCompRangesMeet(target, capacity, input, inputSize)) return 0;
    uint32_t outputSize = capacity;
    if (!method.decompress(target, &outputSize, input, inputSize, context)) return 0;
    // A method never reports more than it was given room for; a block that
    // claims otherwise is damaged.
    if (outputSize > capacity) return 0;
    input = target;
    inputSize = outputSize;
  }

  KCompMove(dest, input, inputSize);
  *destinationSize = inputSize;
  return 1;
}

int KCompDestroy() {
  if (g_compWork) KMemFree(g_compWork, KCOMP_TAG, __LINE__, 0);
  g_compWork = nullptr;
  g_compWorkSize = 0;
  g_compWorkOwner = 0;
  return 1;
}
