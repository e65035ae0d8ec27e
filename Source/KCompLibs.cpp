// KCompLibs.cpp - the zlib and bzip2 methods: thin wrappers over the
// libraries' buffer-to-buffer calls. zlib works in an arena on the call's
// stack so a whole call stays off the heap; where the build has libdeflate,
// zlib blocks are expanded by it, with one decompressor kept per thread.
#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "KCompInternal.h"
#if KILN_HAVE_BZIP2
#include <bzlib.h>
#endif
#if KILN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#include "KErr.h"
#include "KMem.h"

namespace {

// zlib's default allocations (deflate at memory level 8; inflate's state and
// 32 KB window) fit these. A request that does not goes to the heap.
constexpr size_t kCompDeflateArena = 300000;
constexpr size_t kCompInflateArena = 47000;
// Carved blocks are aligned for zlib's structures, which hold pointers.
constexpr size_t kCompArenaAlign = alignof(std::max_align_t);

struct KCompArena {
  uint8_t *base;
  size_t size;
  size_t used;
};

voidpf KCompArenaAlloc(voidpf opaque, uInt items, uInt size) {
  auto *arena = static_cast<KCompArena *>(opaque);
  const size_t bytes = (size_t{items} * size + kCompArenaAlign - 1) & ~(kCompArenaAlign - 1);
  if (bytes < arena->size - arena->used) {
    uint8_t *block = arena->base + arena->used;
    arena->used += bytes;
    return block;
  }
  return KMemAlloc(bytes, KCOMP_TAG, __LINE__, 0);
}

void KCompArenaFree(voidpf opaque, voidpf address) {
  auto *arena = static_cast<KCompArena *>(opaque);
  auto *block = static_cast<uint8_t *>(address);
  if (block >= arena->base && block < arena->base + arena->size) return;
  KMemFree(address, KCOMP_TAG, __LINE__, 0);
}

z_stream KCompStreamOver(KCompArena *arena, const uint8_t *input, uint32_t inputSize,
                         uint8_t *output, uint32_t capacity) {
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  stream.zalloc = KCompArenaAlloc;
  stream.zfree = KCompArenaFree;
  stream.opaque = arena;
  stream.next_in = const_cast<Bytef *>(input);
  stream.avail_in = inputSize;
  stream.next_out = output;
  stream.avail_out = capacity;
  return stream;
}

int KCompZlibLevel(int level) {
  switch (level) {
    case 1: return 9;
    case 2: return 1;
    default: return Z_DEFAULT_COMPRESSION;
  }
}

}  // namespace

void KCompZlibCompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                       uint32_t inputSize, int *, int level) {
  alignas(kCompArenaAlign) uint8_t space[kCompDeflateArena];
  KCompArena arena{space, sizeof space, 0};
  z_stream stream = KCompStreamOver(&arena, input, inputSize, output, *outputSize);
  if (deflateInit(&stream, KCompZlibLevel(level)) != Z_OK) return;
  if (deflate(&stream, Z_FINISH) == Z_STREAM_END) *outputSize = static_cast<uint32_t>(stream.total_out);
  deflateEnd(&stream);
}

namespace {

int KCompZlibInflate(uint8_t *output, uint32_t *outputSize, const uint8_t *input, uint32_t inputSize) {
  alignas(kCompArenaAlign) uint8_t space[kCompInflateArena];
  KCompArena arena{space, sizeof space, 0};
  z_stream stream = KCompStreamOver(&arena, input, inputSize, output, *outputSize);
  if (inflateInit(&stream) != Z_OK) return 0;
  const int result = inflate(&stream, Z_FINISH);
  const auto produced = static_cast<uint32_t>(stream.total_out);
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return 0;
  *outputSize = produced;
  return 1;
}

#if KILN_HAVE_LIBDEFLATE
// Archives expand one zlib block per 4 KiB sector, so the set-up of a
// streaming inflate (its state, its tables) would be paid per sector. A
// libdeflate decompressor decodes a whole block in one call and is reused by
// every call of its thread; it carries nothing from one block to the next.
struct KCompInflater {
  libdeflate_decompressor *decompressor = nullptr;
  bool tried = false;
  ~KCompInflater() { libdeflate_free_decompressor(decompressor); }
};

// The thread's decompressor, made at its first use; null when libdeflate
// could not allocate one, and the call then inflates with zlib.
libdeflate_decompressor *KCompThreadInflater() {
  thread_local KCompInflater inflater;
  if (!inflater.tried) {
    inflater.tried = true;
    inflater.decompressor = libdeflate_alloc_decompressor();
  }
  return inflater.decompressor;
}
#endif

}  // namespace

// A block is one zlib stream (header, DEFLATE data, Adler-32) that must end
// within the capacity; bytes after its end are ignored, as inflate does.
int KCompZlibDecompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                        uint32_t inputSize, uintptr_t) {
#if KILN_HAVE_LIBDEFLATE
  if (libdeflate_decompressor *decompressor = KCompThreadInflater()) {
    size_t produced = 0;
    if (libdeflate_zlib_decompress(decompressor, input, inputSize, output, *outputSize, &produced) !=
        LIBDEFLATE_SUCCESS)
      return 0;
    *outputSize = static_cast<uint32_t>(produced);
    return 1;
  }
#endif
  return KCompZlibInflate(output, outputSize, input, inputSize);
}

#if KILN_HAVE_BZIP2

void KCompBzip2Compress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                        uint32_t inputSize, int *, int) {
  unsigned int produced = *outputSize;
  const int result = BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(output), &produced,
                                              const_cast<char *>(reinterpret_cast<const char *>(input)),
                                              inputSize, 9, 0, 0);
  if (result == BZ_OK) {
    *outputSize = produced;
    return;
  }
  if (result != BZ_OUTBUFF_FULL) {
    char text[256];
    snprintf(text, sizeof text, "bzip2Compress:%d", result);
    KErrDisplay(KERR_FILE_CORRUPT, "<unknown>", KERR_LINE_FILE, text, 0, 1);
  }
  // Not smaller: the dispatcher stores the data.
  *outputSize = inputSize;
}

int KCompBzip2Decompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                         uint32_t inputSize, uintptr_t) {
  unsigned int produced = *outputSize;
  const int result = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(output), &produced,
                                                const_cast<char *>(reinterpret_cast<const char *>(input)),
                                                inputSize, 0, 0);
  if (result != BZ_OK) return 0;
  *outputSize = produced;
  return 1;
}

#else  // no libbz2 in this build

// Never chosen by the dispatcher; should it be called, the data does not
// shrink and is stored.
void KCompBzip2Compress(uint8_t *, uint32_t *outputSize, const uint8_t *, uint32_t inputSize,
                        int *, int) {
  *outputSize = inputSize;
}

// A bzip2 block cannot be read here: 50, "The request is not supported."
int KCompBzip2Decompress(uint8_t *, uint32_t *, const uint8_t *, uint32_t, uintptr_t) {
  KErrSetLastError(50u);
  return 0;
}

#endif
