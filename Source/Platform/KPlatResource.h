// KPlatResource.h - binary resources of the executable and read-only views
// of whole files.
//
// Binary resources are found by type and name (FindResource, LoadResource,
// LockResource, SizeofResource rolled into one). The executable links in a
// table of them and registers it once, usually from a static initialiser in
// its resource file; tests register their own. Registering replaces the
// previous table; null clears it. The table and its data must outlive their
// use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KPlatFile.h"

struct KPLAT_BINARY_RESOURCE {
  uint32_t type;     // a numbered type, as "#256" names 256
  const char *name;  // matched without regard to ASCII case, as resource names are
  const void *data;
  uint32_t size;
};
void KPlatRegisterBinaryTable(const KPLAT_BINARY_RESOURCE *table, size_t count);
// Non-zero with the resource's bytes; 0 with 1813 (no such type) or 1814
// (no such name).
int KPlatFindResource(uint32_t type, const char *name, const void **data, uint32_t *size);

// Maps the whole of an open file read-only. Returns the view and its size,
// or null with the last error (an empty file gives 1006, as it cannot be
// mapped). Release it with KPlatUnmapFile.
const void *KPlatMapFile(KPLAT_FILE file, uint64_t *size);
void KPlatUnmapFile(const void *view, uint64_t size);
