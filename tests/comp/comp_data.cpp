// comp_data.cpp - reproducible sample data for the compressor's tests.
#include "comp_data.h"

#include <cmath>
#include <random>

#include "KMem.h"

// The compressor draws its work buffers from the library heap.
namespace {
// The comma operator drops the call's result, so the heap is set up while this file's globals are
// initialized.
const bool kHeapStarted = (KMemInitialize(), true);
constexpr double kPi = 3.14159265358979323846;  // M_PI is not standard C++
}

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  // Keeps the low 8 bits of each 32-bit draw.
  for (auto &b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Bytes TextBytes(size_t size, uint32_t seed) {
  static const char *const words[] = {"the", "archive", "block", "sector", "is", "read", "and",
                                      "compressed", "with", "a", "method", "of", "its", "own",
                                      "table", "error", "display", "shows", "data", "file"};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const char *word = words[rng() % 20];
    out.insert(out.end(), word, word + std::char_traits<char>::length(word));
    // Draws happen in a fixed order, so adding or moving one changes all the text after it.
    out.push_back(rng() % 9 == 0 ? '\n' : ' ');
    if (rng() % 13 == 0) out.push_back('\t');
  }
  // The last word can overshoot, so the cut may fall inside it.
  out.resize(size);
  return out;
}

Bytes SparseBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size, 0);
  for (size_t i = 0; i < size;) {
    const size_t literal = rng() % 80;
    // Setting the low bit keeps literal bytes nonzero, so zeros come only from the gaps.
    for (size_t j = 0; j < literal && i < size; ++j) out[i++] = static_cast<uint8_t>(rng() | 1);
    // Skips 0 to 399 bytes that are already zero; passing size just ends the loop.
    i += rng() % 400;
  }
  return out;
}

Bytes AudioBytes(size_t samples, int channels, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 200.0);
  Bytes out;
  for (size_t n = 0; n < samples; ++n) {
    for (int c = 0; c < channels; ++c) {
      const double t = static_cast<double>(n) / 22050.0;
      double v = 9000 * std::sin(2 * kPi * (440 + 110 * c) * t) + 4000 * std::sin(2 * kPi * 97 * t) +
                 noise(rng);
      // Samples 8000 to 11999 are the first quiet stretch, so shorter data has none.
      if ((n / 4000) % 3 == 2) v *= 0.05;  // quiet passages, then loud again
      const auto s = static_cast<int16_t>(std::lround(std::fmax(-32768, std::fmin(32767, v))));
      out.push_back(static_cast<uint8_t>(s));
      // Low byte first: -2 is 0xFFFE and is stored as FE FF.
      out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
  }
  return out;
}

// Audio takes two bytes per sample, so an odd size yields one byte less there.
std::vector<NamedData> SampleSets(size_t size) {
  return {{"random", RandomBytes(size, 1)},
          {"text", TextBytes(size, 2)},
          {"sparse", SparseBytes(size, 3)},
          {"audio", AudioBytes(size / 2, 1, 4)}};
}
