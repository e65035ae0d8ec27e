// kiln-kar's file reader over archive images built from the input: every
// stored file of a small size is read (single units, sectors, offset tables,
// deciphering and expansion), under several names for the keys.
#include "kar_archive.h"
#include "memory_unit.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzArchiveSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> image = FuzzArchiveImage(data, size);
  if (image.empty()) return 0;
  KarReader reader;
  std::string error;
  if (reader.OpenUnit(new FuzzMemoryUnit(std::move(image)), false, &error) != 0) return 0;
  const KARTables &tables = reader.tables();
  std::vector<uint8_t> contents;
  for (uint32_t i = 0; i < tables.header.blockTableSize && i < 32; ++i) {
    const BlockEntry &block = tables.blockTable[i].disk;
    // Sizes are the input's; keep each run's memory small.
    if (block.fileSize > (1u << 20)) continue;
    for (const char *name : {"a", KAR_LISTFILE_NAME}) {
      if (reader.ReadEntry(i, name, &contents, &error) && contents.size() != block.fileSize) __builtin_trap();
    }
  }
  reader.ListfileNames();
  return 0;
}
