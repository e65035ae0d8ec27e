// The single-character helpers: decode at every position, step forward and
// back, and encode what was decoded.
#include "KStr.h"
#include "fuzz_str_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text = FuzzString(data, size);
  const auto length = static_cast<uint32_t>(size);
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t used = 0;
    int32_t codePoint = KStrUtf8Decode(text.data() + i, &used);
    if (used > 6 || i + used > length) __builtin_trap();
    char encoded[8];
    uint32_t n = KStrUtf8Encode(codePoint, encoded);
    if (n > 6 || encoded[n] != '\0') __builtin_trap();
    uint32_t next = KStrUtf8Next(text.data(), i);
    if (next <= i && text[i] != '\0') __builtin_trap();
    if (next > length) __builtin_trap();
    if (KStrUtf8Prev(text.data(), i + 1) > i) __builtin_trap();
  }
  return 0;
}
