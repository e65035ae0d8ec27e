// KPlatRandom.cpp - the system's random generator on Windows: BCryptGenRandom
// with the system's preferred generator.
#include "KPlatRandom.h"

#include "KPlatBase.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace {

// The Windows code for the generator's status (the kernel's own table is
// in ntdll, which the library does not bind for this alone).
uint32_t ErrorFor(NTSTATUS status) {
  switch (static_cast<uint32_t>(status)) {
    case 0xC000000Du: return KPLAT_ERROR_INVALID_PARAMETER;
    case 0xC0000017u: return KPLAT_ERROR_NOT_ENOUGH_MEMORY;
    default: return 31;  // ERROR_GEN_FAILURE
  }
}

}  // namespace

int KPlatRandomBytes(void *buffer, size_t size) {
  auto *out = static_cast<unsigned char *>(buffer);
  while (size) {
    // The count is a ULONG: large requests go in pieces.
    const ULONG piece = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    NTSTATUS status = BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
      KPlatSetLastError(ErrorFor(status));
      return 0;
    }
    out += piece;
    size -= piece;
  }
  return 1;
}
