// comp_data.h - sample data for the compressor's tests: random bytes, text,
// sparse blocks and 16-bit audio, each reproducible from a seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t size, uint32_t seed);
Bytes TextBytes(size_t size, uint32_t seed);
Bytes SparseBytes(size_t size, uint32_t seed);
// Interleaved 16-bit little-endian samples of a few mixed tones.
Bytes AudioBytes(size_t samples, int channels, uint32_t seed);

struct NamedData {
  std::string name;
  Bytes data;
};
std::vector<NamedData> SampleSets(size_t size);
