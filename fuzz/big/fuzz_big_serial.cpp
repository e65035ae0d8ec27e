// The serial reader on arbitrary bytes: it consumes no more than it is given,
// and what it read survives writing and reading again.
#include "KBig.h"
#include "KMem.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  KMemInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  KBig a = nullptr, b = nullptr;
  KBigNew(&a);
  KBigNew(&b);
  uint32_t used = KBigFromSerial(a, data, static_cast<uint32_t>(size));
  if (used > size) abort();
  KBIGBYTES serial = {};
  KBigToSerial(a, &serial, 0);
  if (KBigFromSerial(b, serial.data, serial.count) != serial.count || KBigCompare(a, b) != 0) abort();
  KBigFreeBytes(&serial);
  KBigDel(a);
  KBigDel(b);
  return 0;
}
