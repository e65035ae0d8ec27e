// fuzz_str_common.h - shared set-up of the string library's fuzz targets:
// inputs copied into blocks of exactly their size, so that any read past the
// end (or past the NUL) is caught.
#pragma once

#include "KMem.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// The input as a NUL-terminated string in a block of exactly size + 1 bytes.
inline std::vector<char> FuzzString(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  return text;
}

inline void FuzzStartHeap() {
  static const bool started = (KMemInitialize(), true);
  (void)started;
}
