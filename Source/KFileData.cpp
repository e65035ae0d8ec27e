// KFileData.cpp - reading one stored file whole from an archive's unit: the
// single unit, plain sectors, or the sector offset table and compressed
// sectors, each deciphered with its own key and expanded by the compressor.
// Everything the archive says about sizes and offsets is checked against
// the unit and the buffers before it is used.
#include "KFileInternal.h"

#include "IOUnit.h"
#include "KComp.h"
#include "KErr.h"
#include "KMem.h"
#include "KPlatBase.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kErrorFileInvalid = 1006;  // ERROR_FILE_INVALID

// A heap block that goes back when the scope ends.
struct ScratchBlock {
  explicit ScratchBlock(size_t size) : data(static_cast<uint8_t *>(KMEM_ALLOC(size ? size : 1, 0))) {}
  ~ScratchBlock() { KMEM_FREE(data); }
  ScratchBlock(const ScratchBlock &) = delete;
  ScratchBlock &operator=(const ScratchBlock &) = delete;
  uint8_t *data;
};

uint32_t ReadExactly(IOUnit *unit, uint64_t offset, void *buffer, uint32_t count) {
  if (count == 0 || unit->Read(buffer, offset, count, nullptr)) return 0;
  uint64_t size = 0;
  if (unit->GetSize(&size) && offset + count > size) return KPLAT_ERROR_HANDLE_EOF;
  uint32_t error = KPlatGetLastError();
  return error ? error : KERR_FILE_CORRUPT;
}

uint32_t ReadSectors(IOUnit *unit, const BlockEntry &block, uint32_t sectorSize, uint32_t key, uint8_t *out) {
  const uint32_t sectors = static_cast<uint32_t>((uint64_t{block.fileSize} + sectorSize - 1) / sectorSize);
  const bool encrypted = (block.flags & BLOCK_ENCRYPTED) != 0;
  if (!(block.flags & BLOCK_COMPRESSION_MASK)) {
    if (block.storedSize < block.fileSize) return KERR_FILE_CORRUPT;
    if (uint32_t error = ReadExactly(unit, block.dataOffset, out, block.fileSize)) return error;
    if (encrypted) {
      for (uint32_t i = 0; i < sectors; ++i)
        DecryptArchiveBlock(out + uint64_t{i} * sectorSize, std::min(sectorSize, block.fileSize - i * sectorSize),
                            key + i);
    }
    return 0;
  }
  const uint64_t tableBytes = 4ull * (sectors + 1);
  if (tableBytes > block.storedSize) return KERR_FILE_CORRUPT;
  ScratchBlock table(tableBytes);
  if (uint32_t error = ReadExactly(unit, block.dataOffset, table.data, static_cast<uint32_t>(tableBytes)))
    return error;
  if (encrypted) DecryptArchiveBlock(table.data, static_cast<uint32_t>(tableBytes), key - 1);
  auto offset = [&](uint32_t i) {
    uint32_t value;
    memcpy(&value, table.data + 4ull * i, 4);
    return value;
  };
  uint32_t largest = 0;
  for (uint32_t i = 0; i < sectors; ++i) {
    // Offsets never decrease and stay inside the stored data.
    if (offset(i) > offset(i + 1) || offset(i + 1) > block.storedSize) return KERR_FILE_CORRUPT;
    largest = std::max(largest, offset(i + 1) - offset(i));
  }
  ScratchBlock piece(largest);
  for (uint32_t i = 0; i < sectors; ++i) {
    const uint32_t expanded = std::min(sectorSize, block.fileSize - i * sectorSize);
    const uint32_t length = offset(i + 1) - offset(i);
    uint8_t *target = out + uint64_t{i} * sectorSize;
    if (uint32_t error = ReadExactly(unit, uint64_t{block.dataOffset} + offset(i), piece.data, length)) return error;
    if (encrypted) DecryptArchiveBlock(piece.data, length, key + i);
    if (length >= expanded) {
      memcpy(target, piece.data, expanded);
      continue;
    }
    uint32_t produced = expanded;
    if (!KCompDecompress(target, &produced, piece.data, length) || produced != expanded) return KERR_FILE_CORRUPT;
  }
  return 0;
}

}  // namespace

uint32_t ReadArchiveEntry(IOUnit *unit, const KARTables &tables, uint32_t blockIndex, const char *name,
                          uint8_t *buffer) {
  if (!unit || blockIndex >= tables.header.blockTableSize) return KERR_WIN_INVALID_PARAMETER;
  const BlockEntry &block = tables.blockTable[blockIndex].disk;
  const uint32_t method = block.flags & BLOCK_COMPRESSION_MASK;
  if (!(block.flags & BLOCK_EXISTS) || (block.flags & BLOCK_DELETE_MARKER)) return kErrorFileInvalid;
  if (method != 0 && method != BLOCK_COMPRESSED) return kErrorFileInvalid;
  if (block.fileSize == 0) return 0;
  if (!buffer) return KERR_WIN_INVALID_PARAMETER;
  // Nothing is allocated for stored data the unit does not hold.
  uint64_t unitSize = 0;
  if (!unit->GetSize(&unitSize)) return KERR_FILE_CORRUPT;
  if (uint64_t{block.dataOffset} + block.storedSize > unitSize) return KPLAT_ERROR_HANDLE_EOF;
  // The key counts the offset from the archive start, as stored.
  const uint32_t stored = block.dataOffset ? block.dataOffset - static_cast<uint32_t>(tables.archiveStart) : 0;
  const uint32_t key = ArchiveFileKey(name, stored, block.fileSize, block.flags);
  if (!(block.flags & BLOCK_SINGLE_UNIT)) return ReadSectors(unit, block, tables.sectorSize, key, buffer);

  ScratchBlock whole(block.storedSize);
  if (uint32_t error = ReadExactly(unit, block.dataOffset, whole.data, block.storedSize)) return error;
  if (block.flags & BLOCK_ENCRYPTED) DecryptArchiveBlock(whole.data, block.storedSize, key);
  if (method && block.storedSize < block.fileSize) {
    uint32_t produced = block.fileSize;
    if (!KCompDecompress(buffer, &produced, whole.data, block.storedSize) || produced != block.fileSize)
      return KERR_FILE_CORRUPT;
    return 0;
  }
  // A plain unit gives the file size and never more; one that is shorter is
  // damaged.
  if (block.storedSize < block.fileSize) return KERR_FILE_CORRUPT;
  memcpy(buffer, whole.data, block.fileSize);
  return 0;
}

uint64_t ArchiveEntryLargestSize(const BlockEntry &block, uint32_t sectorSize) {
  if (!(block.flags & BLOCK_COMPRESSION_MASK)) return block.storedSize;
  if (block.flags & BLOCK_SINGLE_UNIT) return KFILE_LARGEST_UNIT;
  return std::min<uint64_t>(KFILE_LARGEST_UNIT, uint64_t{sectorSize} * (block.storedSize / 4));
}

