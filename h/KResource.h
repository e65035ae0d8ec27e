// KResource.h - the program's string resources: strings by id, which the
// library looks up where the executable's resources would override its own
// texts (the error display's texts 0x5100 + n, the command line's messages
// 20993-20995).
#pragma once

#include <cstddef>
#include <cstdint>

struct KILN_STRING_RESOURCE {
  uint32_t id;
  const char *text;
};

// The program's binary resources, found by numbered type and name (the
// weak archive signature's key is type 256, "AMBERVALEKEY"). A program
// registers its table once, usually from a static initialiser in its
// resource file; the table and its data must outlive their use.
// Registering replaces the previous table; null clears it.
struct KILN_BINARY_RESOURCE {
  uint32_t type;
  const char *name;  // matched without regard to ASCII case
  const void *data;
  uint32_t size;
};
void KilnRegisterBinaryTable(const KILN_BINARY_RESOURCE *table, size_t count);
