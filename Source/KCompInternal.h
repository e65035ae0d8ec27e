// KCompInternal.h - the contract between the compression dispatcher and its
// methods. Each method has a compress and a decompress entry; the dispatcher
// judges a compress entry only by the output size it leaves.
#pragma once

#include <cstddef>
#include <cstdint>

// Output size: capacity on entry, bytes written on return. An output that does
// not fit leaves a size not below the capacity.
using KCOMP_COMPRESS_PROC = void (*)(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                                     uint32_t inputSize, int *type, int level);
// Output size: capacity on entry, bytes produced on return. Non-zero on success.
using KCOMP_DECOMPRESS_PROC = int (*)(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                                      uint32_t inputSize, uintptr_t context);

void KCompHuffmanCompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                          uint32_t inputSize, int *type, int level);
int KCompHuffmanDecompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                           uint32_t inputSize, uintptr_t context);

void KCompAdpcmMonoCompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                            uint32_t inputSize, int *type, int level);
void KCompAdpcmStereoCompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                              uint32_t inputSize, int *type, int level);
int KCompAdpcmMonoDecompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                             uint32_t inputSize, uintptr_t context);
int KCompAdpcmStereoDecompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                               uint32_t inputSize, uintptr_t context);

void KCompSparseCompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                         uint32_t inputSize, int *type, int level);
int KCompSparseDecompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                          uint32_t inputSize, uintptr_t context);

void KCompZlibCompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                       uint32_t inputSize, int *type, int level);
int KCompZlibDecompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                        uint32_t inputSize, uintptr_t context);

// Whether the build has libbz2. Where it does not (the build says so with
// KILN_HAVE_BZIP2=0), the bzip2 method is unavailable: compression never
// selects it and a block that needs it does not decompress.
#ifndef KILN_HAVE_BZIP2
#define KILN_HAVE_BZIP2 1
#endif

void KCompBzip2Compress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                        uint32_t inputSize, int *type, int level);
int KCompBzip2Decompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                         uint32_t inputSize, uintptr_t context);

// The source tag of the module's allocations.
#define KCOMP_TAG "KComp"

// A lease on the module's work buffer for one call. The shared buffer goes to
// the first caller that finds it free; a caller that finds it busy gets a
// private buffer, freed on release. The shared one only grows and lives until
// KCompDestroy.
class KCompWorkLease {
 public:
  KCompWorkLease() = default;
  KCompWorkLease(const KCompWorkLease &) = delete;
  KCompWorkLease &operator=(const KCompWorkLease &) = delete;
  ~KCompWorkLease() { Release(); }

  uint8_t *Take(size_t bytes);
  void Release();
  bool Shared() const { return shared_; }

 private:
  uint8_t *buffer_ = nullptr;
  bool shared_ = false;
};
