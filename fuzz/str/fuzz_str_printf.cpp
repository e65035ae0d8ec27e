// The positional formatter over formats from the input, printed with a
// fixed list of typed arguments: whatever the format says, the formatter
// stays inside its buffer, returns the length it wrote, and never hands the
// run-time an argument the list does not hold (a format that asks for one
// is refused). The first byte picks the bound.
#include "KStr.h"
#include "KStrPrintfInternal.h"
#include "fuzz_str_common.h"

#include <cstdlib>

namespace {

KSTR_TYPED_ARG Arg(KSTR_ARG_TYPE type) {
  KSTR_TYPED_ARG arg;
  arg.ld = 0;
  arg.type = type;
  return arg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // Zero-padded and aligned so that "%ls" also ends inside it.
  alignas(8) static const char text[16] = "text";
  KSTR_TYPED_ARG args[8];
  args[0] = Arg(KSTR_ARG_INT32), args[0].i32 = -42;
  args[1] = Arg(KSTR_ARG_INT64), args[1].i64 = -(1LL << 40);
  args[2] = Arg(KSTR_ARG_DOUBLE), args[2].d = 2.5e-300;
  args[3] = Arg(KSTR_ARG_POINTER), args[3].p = text;
  args[4] = Arg(KSTR_ARG_INT32), args[4].i32 = 7;
  args[5] = Arg(KSTR_ARG_LONG_DOUBLE), args[5].ld = 1.25L;
  args[6] = Arg(KSTR_ARG_POINTER), args[6].p = nullptr;
  args[7] = Arg(KSTR_ARG_INT32), args[7].i32 = 'x';
  std::vector<char> format = FuzzString(data + 1, size - 1);
  const uint32_t bound = 1u + data[0] % 200u;
  // The buffer is exactly the bound, so a write past it is caught.
  auto *buffer = static_cast<char *>(malloc(bound));
  uint32_t written = KStrPrintfPositionalTyped(buffer, bound, format.data(), args, 8);
  if (written >= bound || strlen(buffer) != written) __builtin_trap();
  free(buffer);
  return 0;
}
