// KResource.h - the program's string resources: strings by id, which the
// library looks up where the executable's resources would override its own
// texts (the error display's texts 0x5100 + n, the command line's messages
// 20993-20995).
#pragma once

#include <cstdint>

struct KILN_STRING_RESOURCE {
  uint32_t id;
  const char *text;
};
