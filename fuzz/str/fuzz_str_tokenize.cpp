// Tokenizes the input with a separator set taken from its first byte: the
// command line's set with or without the double quote, or a set of its own.
#include "KStr.h"
#include "fuzz_str_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static const char *const kSets[] = {" ,;\"\t\n\r", " \t", "\"", ",\" "};
  const char *separators = kSets[data[0] % 4];
  uint32_t bufferSize = data[0] >> 2;  // 0-63: also exercises a size of 0
  std::vector<char> text = FuzzString(data + 1, size - 1);
  const char *cursor = text.data();
  const char *end = text.data() + text.size() - 1;
  std::vector<char> token(bufferSize ? bufferSize : 1);
  for (size_t guard = 0; guard <= text.size(); ++guard) {
    const char *before = cursor;
    int32_t quoted = -1;
    if (!KStrTokenize(&cursor, bufferSize ? token.data() : nullptr, bufferSize, separators, &quoted)) __builtin_trap();
    if (cursor < before || cursor > end || (quoted != 0 && quoted != 1)) __builtin_trap();
    if (bufferSize && strlen(token.data()) >= bufferSize) __builtin_trap();
    if (*cursor == '\0') break;
    if (cursor == before) __builtin_trap();  // no progress on a non-empty rest
  }
  return 0;
}
