// The number parsers over arbitrary text, and the grouped printer over the
// value parsed.
#include "KStr.h"
#include "fuzz_str_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text = FuzzString(data, size);
  KStrToInt(text.data());
  KStrToUInt(text.data());
  int64_t wide = KStrToInt64(text.data());
  KStrToDouble(text.data());
  KStrToFloat(text.data());
  char grouped[40];
  uint32_t bound = size ? data[0] % 40 : 32;  // beyond 32 the printer limits itself
  KStrFormatThousands(grouped, bound, wide);
  if (bound > 0 && strlen(grouped) >= (bound < 32 ? bound : 32)) __builtin_trap();
  return 0;
}
