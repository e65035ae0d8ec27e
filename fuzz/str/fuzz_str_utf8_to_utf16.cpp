// UTF-8 to UTF-16: the input both bounded (without a NUL behind it) and
// unbounded, into a destination whose capacity comes from the first byte;
// the length query must agree with the conversion.
#include "KStr.h"
#include "fuzz_str_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  uint32_t capacity = data[0];
  std::vector<uint16_t> out(capacity ? capacity : 1);
  std::vector<char> bounded(data + 1, data + size);  // no NUL after it
  uint32_t written = 0, consumed = 0;
  auto length = static_cast<uint32_t>(bounded.size());
  int32_t status = KStrUtf8ToUtf16(out.data(), capacity, bounded.data(), length, &written, &consumed);
  if (written > capacity || consumed > length) __builtin_trap();
  int32_t needed = KStrUtf8ToUtf16Length(bounded.data(), length, nullptr);
  if (status == 0 && needed != static_cast<int32_t>(written)) __builtin_trap();
  if (needed > 0 && status != 0 && status != 1) __builtin_trap();

  std::vector<char> text = FuzzString(data + 1, size - 1);
  status = KStrUtf8ToUtf16(out.data(), capacity, text.data(), KSTR_UNBOUNDED, &written, &consumed);
  if (written > capacity || consumed > text.size()) __builtin_trap();
  if (status == -1) __builtin_trap();  // an unbounded source always ends at its NUL
  KStrUtf8ToUtf16Length(text.data(), KSTR_UNBOUNDED, &consumed);
  return 0;
}
