// KFile2Internal.h - what the file layer's handles need of its name
// resolution: the kinds a name can resolve to and the resolver itself.
#pragma once

#include "KFile.h"
#include "KFile2.h"

#include <cstdint>

#define KFILE2_PATH_SIZE 260

// What a name resolves to, and what the resolved path then is.
#define KFILE2_TYPE_DISK    0u  // a plain disk file: its disk path
#define KFILE2_TYPE_BZ      1u  // a ".bz" compressed loose file: its disk path
#define KFILE2_TYPE_WRAPPER 2u  // a ".KAR" archive holding the file: the archive's path
#define KFILE2_TYPE_KAR     3u  // a name the archive module finds: the name
#define KFILE2_TYPE_ZIP     4u  // an entry of an open zip archive: the name

// Decides where the name lives. 1 with the path (cut to size) and the type;
// *archive (may be null) gets the archive the archive module found it
// through, when it did. 0 with the archive module's last error otherwise.
int KFile2ResolveName(const char *name, char *path, uint32_t size, uint32_t flags, uint32_t *type,
                      HKARCHIVE *archive);

// The search flags the archive module's part of a resolution used: the
// given ones with the extra flags, without the disk when it is excluded.
uint32_t KFile2ArchiveSearchFlags(uint32_t flags);

// The number of files the map holds and the buckets of its table.
uint32_t KFile2MapCount();
uint32_t KFile2MapBuckets();
// Empties the map and clears the built flag (the layer's shutdown).
void KFile2FreeFileMap();
