// The code-page converters: bytes to UTF-16 and units back, for all three
// pages, with a count from the first byte.
#include "KStr.h"
#include "fuzz_str_common.h"

// The first byte modulo 3 picks a page, and the bytes after it feed both directions separately,
// once as text and once as 16-bit units; neither result is fed into the other, and a count above
// the number of input elements traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  using ToUtf16 = uint32_t (*)(uint16_t *, const char *, uint32_t);
  using FromUtf16 = uint32_t (*)(char *, const uint16_t *, uint32_t);
  static const ToUtf16 kTo[] = {KStrCp1252ToUtf16, KStrMacRomanToUtf16, KStrCp437ToUtf16};
  static const FromUtf16 kFrom[] = {KStrUtf16ToCp1252, KStrUtf16ToMacRoman, KStrUtf16ToCp437};
  int page = data[0] % 3;
  std::vector<char> bytes(data + 1, data + size);
  auto count = static_cast<uint32_t>(bytes.size());
  std::vector<uint16_t> units(count ? count : 1);
  uint32_t n = kTo[page](units.data(), bytes.data(), count);
  if (n > count) __builtin_trap();
  // An odd last byte is dropped: a size of 6 leaves 5 bytes, so 2 units.
  std::vector<uint16_t> raw((size - 1) / 2);
  if (!raw.empty()) memcpy(raw.data(), data + 1, raw.size() * 2);
  std::vector<char> out(raw.size() ? raw.size() : 1);
  n = kFrom[page](out.data(), raw.data(), static_cast<uint32_t>(raw.size()));
  if (n > raw.size()) __builtin_trap();
  return 0;
}
