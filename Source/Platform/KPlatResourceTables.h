// KPlatResourceTables.h - what each backend adds to the resource tables a
// program registers: the resources built into the executable image itself.
// The registered tables are looked at first.
#pragma once

#include <cstdint>

// String `id` of the executable's own string table, copied as LoadString
// copies (cut to size - 1, terminated); the characters copied, 0 when the
// image has no such string.
int KPlatLoadImageString(uint32_t id, char *buffer, int size);
// The executable's own binary resource of that numbered type and name: 1
// with its bytes, 0 with the last error (1813 no such type, 1814 no such
// name) when it has none.
int KPlatFindImageResource(uint32_t type, const char *name, const void **data, uint32_t *size);
