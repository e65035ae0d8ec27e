// KCompAdpcm.cpp - a lossy adaptive differential coder for 16-bit PCM, one
// byte per sample, with control bytes for a repeated sample (0x80) and for a
// sudden rise of the step size (0x81). The coder tracks the decoder's
// reconstruction exactly, so its predictions are what the decoder will output.
#include <algorithm>
#include <cstdlib>

#include "KCompInternal.h"

namespace {

// The step sizes of IMA ADPCM.
constexpr int16_t kAdpcmSteps[] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr int kAdpcmMaxIndex = 88;
static_assert(sizeof kAdpcmSteps / sizeof kAdpcmSteps[0] == kAdpcmMaxIndex + 1);
// Index 44 is a step of 494. It is not stored in the block, so changing it would make existing
// blocks decode wrongly.
constexpr int kAdpcmStartIndex = 44;
constexpr int kAdpcmJump = 8;

// Step-index change after a code, by the code's magnitude bits.
constexpr int8_t kAdpcmIndexAdjust[32] = {
    -1, 0, -1, 4, -1, 2, -1, 6, -1, 1, -1, 5, -1, 3, -1, 7,
    -1, 1, -1, 5, -1, 3, -1, 7, -1, 2, -1, 4, -1, 6, -1, 8};

constexpr uint8_t kAdpcmRepeat = 0x80;
constexpr uint8_t kAdpcmStepUp = 0x81;
// The compressor here does not write this byte, but the decompressor accepts it and lowers the
// index by 8.
constexpr uint8_t kAdpcmStepDown = 0x82;
constexpr uint8_t kAdpcmControl = 0x80;
constexpr uint8_t kAdpcmSign = 0x40;

// Both directions start from this state and update it by the same rules; a change on one side
// alone makes the two drift apart.
struct KAdpcmChannel {
  int prediction = 0;
  int index = kAdpcmStartIndex;
};

int KAdpcmClampIndex(int index) { return std::clamp(index, 0, kAdpcmMaxIndex); }
int KAdpcmClampSample(int sample) { return std::clamp(sample, -32768, 32767); }

// Reads low byte first whatever the host order; the 16-bit casts restore the sign, so FF FF
// becomes -1.
int16_t KAdpcmReadSample(const uint8_t *at) {
  return static_cast<int16_t>(static_cast<uint16_t>(at[0] | (at[1] << 8)));
}

void KAdpcmWriteSample(uint8_t *at, int sample) {
  at[0] = static_cast<uint8_t>(sample);
  at[1] = static_cast<uint8_t>(sample >> 8);
}

struct KAdpcmSetting {
  int bits;
  int type;
};

// Level picks the code width: bits - 1 magnitude bits per sample. The type goes back through the
// caller's pointer, which the dispatcher hands on to the next method in the chain.
KAdpcmSetting KAdpcmSettingFor(int level) {
  if (level == 1 || level == 2) return {4, 6};
  if (level == 3) return {6, 8};
  return {5, 7};
}

// A result size above the capacity tells the dispatcher the output did not fit.
uint32_t KAdpcmTooLarge(uint32_t capacity, uint32_t wanted) {
  // Adding one to UINT32_MAX would wrap to 0 and look like a tiny result, hence the special case.
  return std::max(wanted, capacity == UINT32_MAX ? capacity : capacity + 1);
}

// Writes a zero byte, the shift, one raw sample per channel, then code and control bytes with the
// channels interleaved. Each early return for lack of room leaves a size above the capacity.
void KAdpcmCompress(int channels, uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                    uint32_t inputSize, int *type, int level) {
  const KAdpcmSetting setting = KAdpcmSettingFor(level);
  const int bits = setting.bits;
  *type = setting.type;
  const uint32_t capacity = *outputSize;
  const uint32_t header = 2 + 2 * static_cast<uint32_t>(channels);
  if (capacity < 2) {
    *outputSize = 2;
    return;
  }
  output[0] = 0;
  output[1] = static_cast<uint8_t>(bits - 1);
  if (header > capacity) {
    *outputSize = header;
    return;
  }
  const uint32_t samples = inputSize / 2;
  if (samples < static_cast<uint32_t>(channels)) {
    // Not even one sample per channel: nothing to code.
    *outputSize = KAdpcmTooLarge(capacity, header);
    return;
  }

  KAdpcmChannel state[2];
  uint32_t written = 2;
  for (int c = 0; c < channels; ++c) {
    state[c].prediction = KAdpcmReadSample(input + 2 * c);
    KAdpcmWriteSample(output + written, state[c].prediction);
    written += 2;
  }
  // The 0x81 bytes are limited so that the output never outgrows the input.
  uint32_t budget = samples > header ? samples - header : 0;

  // The header already took one sample per channel, so the next one belongs to channel 0.
  int channel = 0;
  for (uint32_t n = static_cast<uint32_t>(channels); n < samples; ++n) {
    // Two free bytes are required although a code takes one. The same test before each step-up
    // keeps a byte for the code that must follow, and keeps this subtraction from wrapping.
    if (capacity - written < 2) {
      *outputSize = written + 2;
      return;
    }
    KAdpcmChannel &ch = state[channel];
    channel = (channel + 1) % channels;
    const int sample = KAdpcmReadSample(input + 2 * n);
    const bool negative = sample < ch.prediction;
    const int diff = std::abs(sample - ch.prediction);
    int step = kAdpcmSteps[ch.index];

    // At step 494 with 5 bits the threshold is 15, so a difference of 14 becomes a repeat. The
    // prediction stays as it is, because the decoder will output it again. Steps below 32 give a
    // threshold of 0, and even an equal sample then gets a code.
    if (diff < (step >> bits)) {
      output[written++] = kAdpcmRepeat;
      if (ch.index > 0) --ch.index;
      continue;
    }
    // A difference of 3000 at step 494 takes two step-ups, to 1060 and then 2272. With more
    // samples than header bytes, the total stays within header + (samples - channels) + (samples -
    // header), which is 2 * samples - channels.
    while (diff > 2 * step && ch.index < kAdpcmMaxIndex && budget > 0) {
      // A direct caller may give less room than the budget assumes.
      if (capacity - written < 2) {
        *outputSize = written + 2;
        return;
      }
      ch.index = std::min(ch.index + kAdpcmJump, kAdpcmMaxIndex);
      step = kAdpcmSteps[ch.index];
      output[written++] = kAdpcmStepUp;
      --budget;
    }

    int code = 0;
    int accumulated = 0;
    // Greedy halving, with bit 0 standing for the full step. Step 494 and difference 700 take 494,
    // skip 247, then take 123 and 61: code 13, accumulated 678.
    for (int k = 0; k <= bits - 2; ++k) {
      if (accumulated + (step >> k) <= diff) {
        code |= 1 << k;
        accumulated += step >> k;
      }
    }
    // Adds about half of the smallest increment, as the decoder does through the stored shift: 30
    // + 678 gives 708 in that example.
    const int delta = (step >> (bits - 1)) + accumulated;
    ch.prediction = KAdpcmClampSample(negative ? ch.prediction - delta : ch.prediction + delta);
    output[written++] = static_cast<uint8_t>(code | (negative ? kAdpcmSign : 0));
    // Codes without the full step lower the index by one; the others hold or raise it. Code 13
    // moves it from 44 to 47.
    ch.index = KAdpcmClampIndex(ch.index + kAdpcmIndexAdjust[code & 0x1F]);
  }
  *outputSize = written;
}

// Reads no further than the input: a block shorter than its header of leading
// samples is refused.
int KAdpcmDecompress(int channels, uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                     uint32_t inputSize) {
  const uint32_t capacity = *outputSize;
  const uint32_t header = 2 + 2 * static_cast<uint32_t>(channels);
  if (inputSize < header) return 0;
  const int shift = input[1];

  KAdpcmChannel state[2];
  uint32_t written = 0;
  for (int c = 0; c < channels; ++c) {
    state[c].prediction = KAdpcmReadSample(input + 2 + 2 * c);
    // Running out of room is not an error: decoding stops and reports success with the bytes that
    // fit.
    if (capacity - written < 2) {
      *outputSize = written;
      return 1;
    }
    KAdpcmWriteSample(output + written, state[c].prediction);
    written += 2;
  }

  // The loop advances the channel before using it, so starting at the last one makes the first
  // byte belong to channel 0.
  int channel = channels - 1;
  for (uint32_t i = header; i < inputSize; ++i) {
    const uint8_t byte = input[i];
    channel = (channel + 1) % channels;
    KAdpcmChannel &ch = state[channel];
    if (!(byte & kAdpcmControl)) {
      const int step = kAdpcmSteps[ch.index];
      // The shift comes from the block and can be up to 255. The largest step, 32767, is already 0
      // after 15 places, so the guard loses nothing and avoids shifting by the width of int or
      // more.
      int delta = shift < 16 ? step >> shift : 0;
      // Tests all six magnitude bits, so the code width need not be known; narrower codes leave
      // the upper ones clear.
      for (int k = 0; k <= 5; ++k)
        if (byte & (1 << k)) delta += step >> k;
      ch.prediction = KAdpcmClampSample((byte & kAdpcmSign) ? ch.prediction - delta
                                                             : ch.prediction + delta);
      if (capacity - written < 2) break;
      KAdpcmWriteSample(output + written, ch.prediction);
      written += 2;
      ch.index = KAdpcmClampIndex(ch.index + kAdpcmIndexAdjust[byte & 0x1F]);
    } else if (byte == kAdpcmRepeat) {
      if (ch.index > 0) --ch.index;
      if (capacity - written < 2) break;
      KAdpcmWriteSample(output + written, ch.prediction);
      written += 2;
    } else if (byte == kAdpcmStepUp || byte == kAdpcmStepDown) {
      ch.index = KAdpcmClampIndex(ch.index + (byte == kAdpcmStepUp ? kAdpcmJump : -kAdpcmJump));
      // A step change yields no sample, so the channel is moved back and the next byte applies to
      // the same one. In stereo, 1 goes back to 0 and the loop advances it to 1 again.
      channel = (channel + channels - 1) % channels;
    }
  }
  *outputSize = written;
  return 1;
}

}  // namespace

void KCompAdpcmMonoCompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                            uint32_t inputSize, int *type, int level) {
  KAdpcmCompress(1, output, outputSize, input, inputSize, type, level);
}

// Samples alternate between two independent channel states, and the header grows from 4 bytes to
// 6.
void KCompAdpcmStereoCompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                              uint32_t inputSize, int *type, int level) {
  KAdpcmCompress(2, output, outputSize, input, inputSize, type, level);
}

int KCompAdpcmMonoDecompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                             uint32_t inputSize, uintptr_t) {
  return KAdpcmDecompress(1, output, outputSize, input, inputSize);
}

// The channel count is not in the block; it follows from which entry is called, so the method bit
// must match the one used to compress.
int KCompAdpcmStereoDecompress(uint8_t *output, uint32_t *outputSize, const uint8_t *input,
                               uint32_t inputSize, uintptr_t) {
  return KAdpcmDecompress(2, output, outputSize, input, inputSize);
}
