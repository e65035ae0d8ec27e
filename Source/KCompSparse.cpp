// KCompSparse.cpp - the zero-run coder: a big-endian size, then control bytes
// that either copy 32 to 159 literal bytes or produce 32 to 159 zeros. Data
// with long zero runs shrinks; everything else passes almost unchanged.
#include <algorithm>
#include <cstring>

#include "KCompInternal.h"

namespace {

constexpr uint32_t kSparseMinRun = 32;   // shortest run a control byte names
constexpr uint32_t kSparseMaxRun = 159;  // longest run a control byte names
constexpr uint32_t kSparseSplit = 191;   // above this a run takes a full control
constexpr uint32_t kSparseHeader = 4;
constexpr uint8_t kSparseLiteral = 0x80;

// Output with the room rule: a write must leave the total strictly below the
// capacity, and the first write that would not abandons the whole output.
struct KSparseWriter {
  uint8_t *out;
  uint32_t capacity;
  uint32_t used = 0;
  bool full = false;

  bool Room(uint32_t bytes) {
    if (!full && uint64_t{used} + bytes < capacity) return true;
    full = true;
    return false;
  }
  void Literal(uint8_t control, const uint8_t *data, uint32_t bytes) {
    if (!Room(1 + bytes)) return;
    out[used++] = control;
    memcpy(out + used, data, bytes);
    used += bytes;
  }
  void Zeros(uint8_t control) {
    if (!Room(1)) return;
    out[used++] = control;
  }
};

// Writes a literal part of `length` bytes at `data`; returns how many bytes of
// the zero run that follows it had to join the last literal run.
uint32_t KSparseWriteLiterals(KSparseWriter &writer, const uint8_t *data, uint32_t length) {
  while (length > kSparseSplit) {
    writer.Literal(kSparseLiteral | (kSparseMaxRun - kSparseMinRun), data, kSparseMaxRun);
    data += kSparseMaxRun;
    length -= kSparseMaxRun;
  }
  if (length > kSparseMaxRun) {
    writer.Literal(kSparseLiteral, data, kSparseMinRun);
    data += kSparseMinRun;
    length -= kSparseMinRun;
  }
  if (length >= kSparseMinRun) {
    writer.Literal(static_cast<uint8_t>(kSparseLiteral | (length - kSparseMinRun)), data, length);
    return 0;
  }
  // Too short for a literal run of its own: borrow zeros to fill one.
  writer.Literal(kSparseLiteral, data, kSparseMinRun);
  return kSparseMinRun - length;
}

// Writes controls for the zero run; returns the zeros consumed (a rest of
// fewer than 32 is left for the next scan).
uint32_t KSparseWriteZeros(KSparseWriter &writer, uint32_t count) {
  uint32_t consumed = 0;
  while (count - consumed > kSparseSplit) {
    writer.Zeros(kSparseMaxRun - kSparseMinRun);
    consumed += kSparseMaxRun;
  }
  if (count - consumed > kSparseMaxRun) {
    writer.Zeros(0);
    consumed += kSparseMinRun;
  }
  if (count - consumed >= kSparseMinRun) {
    writer.Zeros(static_cast<uint8_t>(count - consumed - kSparseMinRun));
    consumed = count;
  }
  return consumed;
}

}  // namespace

void KCompSparseCompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                         uint32_t inputSize, int *, int) {
  if (*outputSize <= kSparseHeader) return;
  KSparseWriter writer{output, *outputSize};
  output[0] = static_cast<uint8_t>(inputSize >> 24);
  output[1] = static_cast<uint8_t>(inputSize >> 16);
  output[2] = static_cast<uint8_t>(inputSize >> 8);
  output[3] = static_cast<uint8_t>(inputSize);
  writer.used = kSparseHeader;

  uint32_t position = 0;
  while (inputSize - position > kSparseMinRun && !writer.full) {
    // A zero run of 32 or more ends the literal part; shorter runs stay in it.
    uint32_t zeros = 0;
    uint32_t literalEnd = position;
    for (uint32_t i = position; i < inputSize; ++i) {
      if (input[i] == 0) {
        ++zeros;
      } else if (zeros >= kSparseMinRun) {
        break;
      } else {
        zeros = 0;
        literalEnd = i + 1;
      }
    }
    const uint32_t literalLength = literalEnd - position;
    if (literalLength != 0) {
      const uint32_t borrowed = KSparseWriteLiterals(writer, input + position, literalLength);
      position += literalLength + borrowed;
      zeros -= borrowed;
    }
    position += KSparseWriteZeros(writer, zeros);
  }

  const uint32_t rest = inputSize - position;
  if (rest != 0 && !writer.full) {
    const uint8_t *tail = input + position;
    if (std::any_of(tail, tail + rest, [](uint8_t b) { return b != 0; }))
      writer.Literal(kSparseLiteral, tail, rest);
    else
      writer.Zeros(0);
  }
  if (!writer.full) *outputSize = writer.used;
}

// Bounded by both buffers: a header size beyond the capacity is refused. The
// coder's streams always reach the header's size with their last run, so a
// stream whose input ends first, or whose literal run is cut by the end of
// the input, has lost data and fails instead of passing zeros off as it.
int KCompSparseDecompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                          uint32_t inputSize, uintptr_t) {
  if (inputSize < kSparseHeader + 1) return 0;
  const uint32_t size = (uint32_t{input[0]} << 24) | (uint32_t{input[1]} << 16) |
                        (uint32_t{input[2]} << 8) | input[3];
  if (size > *outputSize) return 0;

  uint32_t position = kSparseHeader;
  uint32_t produced = 0;
  while (position < inputSize && produced < size) {
    const uint8_t control = input[position++];
    const uint32_t run = std::min((control & 0x7Fu) + kSparseMinRun, size - produced);
    if (control & kSparseLiteral) {
      if (run > inputSize - position) return 0;
      memcpy(output + produced, input + position, run);
      position += run;
    } else {
      memset(output + produced, 0, run);
    }
    produced += run;
  }
  if (produced < size) return 0;
  *outputSize = size;
  return 1;
}
