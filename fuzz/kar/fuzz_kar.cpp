// The format code over archive images built from the input: header search,
// table loading and its checks, "(attributes)" and look-ups of names with
// every kind of locale and platform, with the quiet-corruption option set.
#include "KFileInternal.h"
#include "memory_unit.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzArchiveSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> image = FuzzArchiveImage(data, size);
  if (image.empty()) return 0;
  const uint64_t imageSize = image.size();
  IOUnit *unit = new FuzzMemoryUnit(std::move(image));
  ArchiveHeader header;
  uint64_t start = 0;
  const uint32_t step = data[0] & 0x80 ? KAR_SEARCH_STEP_STREAM : KAR_SEARCH_STEP;
  KARTables tables{};
  if (FindArchiveHeader(unit, 0, imageSize, step, data[0] & 0x40, &header, &start) == 0 &&
      LoadArchiveTables(unit, header, start, &tables) == 0) {
    if ((tables.header.hashTableSize & (tables.header.hashTableSize - 1)) || !tables.hashTable || !tables.blockTable)
      __builtin_trap();
    // Attributes from the input's tail, exactly as long as it is.
    const size_t tail = std::min<size_t>(size, ArchiveAttributesLimit(tables.header.blockTableSize));
    ApplyArchiveAttributes(&tables, data + size - tail, static_cast<uint32_t>(tail));
    static const char *const kNames[] = {"a", "B", "dir\\file.txt", "dir/FILE.TXT", KAR_ATTRIBUTES_NAME,
                                         KAR_LISTFILE_NAME, ""};
    for (const char *name : kNames) {
      for (uint16_t locale : {0, 0x407, static_cast<int>(data[1] | data[2] << 8)}) {
        for (uint8_t platform : {0, 1, static_cast<int>(data[3])}) {
          int32_t entry = FindArchiveEntry(tables, name, locale, platform);
          if (entry >= static_cast<int32_t>(tables.header.hashTableSize)) __builtin_trap();
          if (entry >= 0 && tables.hashTable[entry].blockIndex >= tables.header.blockTableSize) __builtin_trap();
        }
      }
    }
    // Raw probes at every start index with the input's name hashes.
    for (uint32_t i = 0; i < tables.header.hashTableSize && i < 64; ++i) {
      const HashEntry &e = tables.hashTable[i];
      LookupHashEntry(tables.hashTable, tables.header.hashTableSize, e.nameA, e.nameB, i, e.locale,
                      static_cast<uint8_t>(e.platform));
    }
    FreeArchiveTables(&tables);
  }
  IOUnitRelease(unit);
  return 0;
}
