// UTF-16 to UTF-8: the input's units both bounded and NUL-terminated, into a
// destination whose size comes from the first byte, and back again.
#include "KStr.h"
#include "fuzz_str_common.h"

// The first byte sets a capacity of 0 to 255 for a bounded conversion, which is checked against
// the length query; the same units with a NUL appended are then measured, converted into exactly
// that much room and decoded again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint32_t outSize = data[0];
  std::vector<uint16_t> units((size - 1) / 2);
  if (!units.empty()) memcpy(units.data(), data + 1, units.size() * 2);
  std::vector<char> out(outSize ? outSize : 1);
  uint32_t written = 0, consumed = 0;
  auto length = static_cast<uint32_t>(units.size());
  int32_t status = KStrUtf16ToUtf8(out.data(), outSize, units.data(), length, &written, &consumed);
  if (written > outSize || consumed > length) __builtin_trap();
  int32_t needed = KStrUtf16ToUtf8Length(units.data(), length, nullptr);
  // The counts are compared only on status 0; other results need only keep within both limits.
  if (status == 0 && needed != static_cast<int32_t>(written)) __builtin_trap();

  units.push_back(0);
  needed = KStrUtf16ToUtf8Length(units.data(), KSTR_UNBOUNDED, nullptr);
  // With no input units only the NUL is left, and even that must measure at least 1.
  if (needed <= 0) __builtin_trap();
  std::vector<char> whole(static_cast<size_t>(needed));
  status = KStrUtf16ToUtf8(whole.data(), static_cast<uint32_t>(needed), units.data(), KSTR_UNBOUNDED, &written,
                           &consumed);
  if (status != 0 || written != static_cast<uint32_t>(needed)) __builtin_trap();
  std::vector<uint16_t> back(units.size() + 1);
  // The decoded units are not compared with the input.
  KStrUtf8ToUtf16(back.data(), static_cast<uint32_t>(back.size()), whole.data(), KSTR_UNBOUNDED, nullptr, nullptr);
  return 0;
}
