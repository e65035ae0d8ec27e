// KFileFormat.cpp - what the archive module knows of the KAR format: the
// hash and cipher table, the name hash, the archive cipher, file keys, the
// header search, loading the two tables, "(attributes)" and the look-up of a
// name in one hash table.
#include "KFileInternal.h"

#include "IOUnit.h"
#include "KErr.h"
#include "KMem.h"
#include "KPlatBase.h"

#include <atomic>
#include <cstring>

namespace {

constexpr uint32_t kTableRows = 5;
constexpr uint32_t kTableColumns = 256;
constexpr uint32_t kCipherRow = 4;
constexpr uint32_t kErrorReadFault = 30;  // ERROR_READ_FAULT

// Five rows of 256 words: one per hash type, the last for the cipher.
std::atomic<uint32_t *> g_hashCipherTable{nullptr};

uint32_t NextTableDraw(uint64_t *state) {
  *state = (*state * KAR_TABLE_MULTIPLIER + KAR_TABLE_INCREMENT) % KAR_TABLE_MODULUS;
  return static_cast<uint32_t>(*state);
}

const uint32_t *Table() {
  InitHashCipherTable();
  return g_hashCipherTable.load(std::memory_order_acquire);
}

// The cipher's key schedule after each word: rotate right by R, the bits
// shifted in being the complement's plus K.
uint32_t NextKey(uint32_t key) {
  return (key >> KAR_CIPHER_ROTATE) | ((~key << (32 - KAR_CIPHER_ROTATE)) + KAR_CIPHER_KEY_ADD);
}

}  // namespace

void InitHashCipherTable() {
  if (g_hashCipherTable.load(std::memory_order_acquire)) return;
  auto *table = static_cast<uint32_t *>(KMEM_ALLOC(kTableRows * kTableColumns * sizeof(uint32_t), 0));
  uint64_t state = KAR_TABLE_SEED % KAR_TABLE_MODULUS;
  for (uint32_t column = 0; column < kTableColumns; ++column) {
    for (uint32_t row = 0; row < kTableRows; ++row) {
      uint32_t high = NextTableDraw(&state) & 0xFFFF;
      uint32_t low = NextTableDraw(&state) & 0xFFFF;
      table[row * kTableColumns + column] = (high << 16) | low;
    }
  }
  // Two threads may fill it at once; the same table comes out, one is kept.
  uint32_t *expected = nullptr;
  if (!g_hashCipherTable.compare_exchange_strong(expected, table, std::memory_order_acq_rel)) KMEM_FREE(table);
}

void FreeHashCipherTable() {
  uint32_t *table = g_hashCipherTable.exchange(nullptr, std::memory_order_acq_rel);
  if (table) KMEM_FREE(table);
}

uint32_t HashArchiveName(const char *name, uint32_t hashType) {
  const uint32_t *row = Table() + (hashType & 3) * kTableColumns;
  uint32_t h = 0x7FED7FED, s = 0xEEEEEEEE;
  for (const auto *p = reinterpret_cast<const uint8_t *>(name ? name : ""); *p; ++p) {
    uint32_t c = *p;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c == '/') c = '\\';
    h = (h + s) ^ row[c];
    s = c + s * 33 + h + 3;
  }
  return h;
}

// One pass of the cipher over whole words. The running value follows the
// plain words, so the two directions differ only in which side is plain.
static void ArchiveCipher(void *buffer, uint32_t length, uint32_t key, bool decipher) {
  const uint32_t *row = Table() + kCipherRow * kTableColumns;
  auto *bytes = static_cast<uint8_t *>(buffer);
  uint32_t s = KAR_CIPHER_START;
  for (uint32_t n = 0; n < length / 4; ++n) {
    uint32_t word;
    memcpy(&word, bytes + 4 * n, 4);
    s += row[key & 0xFF];
    const uint32_t changed = word ^ (key + s);
    memcpy(bytes + 4 * n, &changed, 4);
    key = NextKey(key);
    s = (decipher ? changed : word) + s * KAR_CIPHER_MULTIPLIER + KAR_CIPHER_ADDEND;
  }
}

void DecryptArchiveBlock(void *buffer, uint32_t length, uint32_t key) { ArchiveCipher(buffer, length, key, true); }
void EncryptArchiveBlock(void *buffer, uint32_t length, uint32_t key) { ArchiveCipher(buffer, length, key, false); }

uint32_t ArchiveFileKey(const char *name, uint32_t storedDataOffset, uint32_t fileSize, uint32_t flags) {
  const char *base = name ? name : "";
  if (const char *colon = strrchr(base, ':')) base = colon + 1;
  if (const char *slash = strrchr(base, '\\')) base = slash + 1;
  uint32_t key = HashArchiveName(base, HASH_FILE_KEY);
  if (flags & BLOCK_KEY_ADJUSTED) key = (key + storedDataOffset) ^ fileSize;
  return key;
}

// --- header search ---------------------------------------------------------

static bool HeaderQualifies(const uint8_t *bytes) {
  ArchiveHeader header;
  memcpy(&header, bytes, sizeof header);
  return header.magic == KAR_MAGIC && header.headerSize >= KAR_HEADER_SIZE &&
         header.hashTableSize <= KAR_MAX_TABLE_ENTRIES && header.blockTableSize <= KAR_MAX_TABLE_ENTRIES;
}

uint32_t FindArchiveHeader(IOUnit *unit, uint64_t regionStart, uint64_t regionEnd, uint32_t step, int atStartOnly,
                           ArchiveHeader *header, uint64_t *archiveStart) {
  if (!unit || !header || !archiveStart || step == 0) return KERR_WIN_INVALID_PARAMETER;
  uint8_t window[KAR_SEARCH_WINDOW];
  uint64_t windowStart = 0;
  uint32_t windowBytes = 0;
  for (uint64_t candidate = regionStart; candidate + KAR_HEADER_SIZE < regionEnd; candidate += step) {
    if (candidate < windowStart || candidate + KAR_HEADER_SIZE > windowStart + windowBytes) {
      windowStart = candidate;
      if (!unit->Read(window, candidate, sizeof window, &windowBytes) || windowBytes < KAR_HEADER_SIZE) break;
    }
    const uint8_t *at = window + (candidate - windowStart);
    if (HeaderQualifies(at)) {
      memcpy(header, at, sizeof *header);
      *archiveStart = candidate;
      return 0;
    }
    if (atStartOnly) break;
  }
  return KERR_NOT_ARCHIVE;
}

// --- tables ------------------------------------------------------------------

// One whole-table read; the error is end of file when the table runs past
// the unit's end, else what the failing read left.
static uint32_t ReadTable(IOUnit *unit, void *buffer, uint64_t offset, uint32_t bytes) {
  if (bytes == 0 || unit->Read(buffer, offset, bytes, nullptr)) return 0;
  uint64_t size = 0;
  if (unit->GetSize(&size) && offset + bytes > size) return KPLAT_ERROR_HANDLE_EOF;
  uint32_t error = KPlatGetLastError();
  return error ? error : kErrorReadFault;
}

void FreeArchiveTables(KARTables *tables) {
  if (!tables) return;
  KMEM_FREE(tables->hashTable);
  KMEM_FREE(tables->blockTable);
  tables->hashTable = nullptr;
  tables->blockTable = nullptr;
}

uint32_t LoadArchiveTables(IOUnit *unit, const ArchiveHeader &header, uint64_t archiveStart, KARTables *tables) {
  if (!unit || !tables) return KERR_WIN_INVALID_PARAMETER;
  memset(tables, 0, sizeof *tables);
  const uint32_t hashSize = header.hashTableSize, blockSize = header.blockTableSize;
  const uint32_t shift = header.sectorSizeShift & 0x1F;
  // The look-up masks with size - 1 and the sector pipeline allocates whole
  // sectors, so neither may be left as the header says.
  if (hashSize == 0 || (hashSize & (hashSize - 1)) || hashSize > KAR_MAX_TABLE_ENTRIES ||
      blockSize > KAR_MAX_TABLE_ENTRIES || shift > KAR_MAX_SECTOR_SHIFT)
    return KERR_FILE_CORRUPT;

  tables->header = header;
  tables->archiveStart = archiveStart;
  tables->sectorSize = 512u << shift;
  tables->hashTable = static_cast<HashEntry *>(
      KMemAlloc(sizeof(HashEntry) * hashSize, "HashEntry", KERR_LINE_OBJECT, 0));
  // The raw table goes into the start of the widened one and is widened in
  // place from the last entry backwards, which writes every byte: no need
  // to zero it first.
  tables->blockTable = static_cast<BlockEntryEx *>(
      KMemAlloc(sizeof(BlockEntryEx) * (blockSize ? blockSize : 1), "BlockEntryEx", KERR_LINE_OBJECT, 0));

  uint32_t error = ReadTable(unit, tables->hashTable, archiveStart + header.hashTableOffset, hashSize * 16);
  if (!error) error = ReadTable(unit, tables->blockTable, archiveStart + header.blockTableOffset, blockSize * 16);
  if (error) {
    FreeArchiveTables(tables);
    return error;
  }
  DecryptArchiveBlock(tables->hashTable, hashSize * 16, HashArchiveName(KAR_HASH_TABLE_KEY_NAME, HASH_FILE_KEY));
  DecryptArchiveBlock(tables->blockTable, blockSize * 16,
                      HashArchiveName(KAR_BLOCK_TABLE_KEY_NAME, HASH_FILE_KEY));
  for (uint32_t i = 0; i < hashSize; ++i) tables->hashTable[i].platform &= 0xFF;

  auto *raw = reinterpret_cast<BlockEntry *>(tables->blockTable);
  bool offsetsFit = true;
  for (uint32_t i = blockSize; i-- > 0;) {
    BlockEntry disk = raw[i];
    BlockEntryEx &wide = tables->blockTable[i];
    memset(&wide, 0, sizeof wide);
    wide.disk = disk;
    // In memory an offset counts from the file's start; 0 means "no data".
    // Everything lies in the first 4 GiB of the file: an offset that would
    // not fit is damage, never cut.
    if (wide.disk.dataOffset != 0) {
      uint64_t rebased = archiveStart + wide.disk.dataOffset;
      if (rebased > 0xFFFFFFFFu) offsetsFit = false;
      wide.disk.dataOffset = static_cast<uint32_t>(rebased);
    }
  }
  if (!offsetsFit) {
    FreeArchiveTables(tables);
    return KERR_FILE_CORRUPT;
  }

  // Which hash entry (the last) refers to each block: a small array filled
  // in hash order, so that the delete markers are then found by walking the
  // block table in order rather than jumping about in it for every entry.
  auto *referrer = static_cast<uint32_t *>(
      KMemAlloc(sizeof(uint32_t) * (blockSize ? blockSize : 1), __FILE__, __LINE__, 0));
  memset(referrer, 0xFF, sizeof(uint32_t) * blockSize);
  for (uint32_t i = 0; i < hashSize; ++i) {
    uint32_t index = tables->hashTable[i].blockIndex;
    if (index == HASH_ENTRY_FREE || index == HASH_ENTRY_DELETED) continue;
    if (index >= blockSize) {
      KMEM_FREE(referrer);
      FreeArchiveTables(tables);
      return KERR_FILE_CORRUPT;
    }
    referrer[index] = i;
  }
  for (uint32_t index = 0; index < blockSize; ++index) {
    if ((tables->blockTable[index].disk.flags & BLOCK_DELETE_MARKER) && referrer[index] != HASH_ENTRY_FREE)
      tables->hashTable[referrer[index]].platform |= HASH_PLATFORM_DELETE_MARKER;
  }
  KMEM_FREE(referrer);
  return 0;
}

uint64_t ArchiveAttributesLimit(uint32_t blockCount) { return 8 + 28ull * blockCount; }

int ApplyArchiveAttributes(KARTables *tables, const void *data, uint32_t length) {
  if (!tables || !data || length < 8) return 0;
  const auto *bytes = static_cast<const uint8_t *>(data);
  uint32_t flags;
  memcpy(&flags, bytes + 4, 4);
  const uint64_t n = tables->header.blockTableSize;
  uint64_t expected = 8;
  if (flags & ATTR_CRC32) expected += 4 * n;
  if (flags & ATTR_FILETIME) expected += 8 * n;
  if (flags & ATTR_MD5) expected += 16 * n;
  if (length != expected) return 0;
  const uint8_t *at = bytes + 8;
  if (flags & ATTR_CRC32) {
    for (uint64_t j = 0; j < n; ++j, at += 4) memcpy(&tables->blockTable[j].crc32, at, 4);
  }
  if (flags & ATTR_FILETIME) {
    for (uint64_t j = 0; j < n; ++j, at += 8) {
      memcpy(&tables->blockTable[j].timeLow, at, 4);
      memcpy(&tables->blockTable[j].timeHigh, at + 4, 4);
    }
  }
  if (flags & ATTR_MD5) {
    for (uint64_t j = 0; j < n; ++j, at += 16) memcpy(tables->blockTable[j].md5, at, 16);
  }
  return 1;
}

// --- look-up -------------------------------------------------------------------

int32_t LookupHashEntry(const HashEntry *table, uint32_t size, uint32_t nameA, uint32_t nameB, uint32_t start,
                        uint16_t locale, uint8_t platform) {
  if (!table || size == 0) return -1;
  const uint32_t mask = size - 1;
  start &= mask;
  if (table[start].blockIndex == HASH_ENTRY_FREE) return -1;
  int32_t candidate = -1;
  uint32_t i = start;
  for (;;) {
    const HashEntry &entry = table[i];
    if (entry.nameA == nameA && entry.nameB == nameB && entry.blockIndex != HASH_ENTRY_DELETED) {
      uint8_t entryPlatform = static_cast<uint8_t>(entry.platform & 0xFF);
      if (entry.locale == locale && entryPlatform == platform) return static_cast<int32_t>(i);
      if ((entry.locale == 0 || entry.locale == locale) && (entryPlatform == 0 || entryPlatform == platform))
        candidate = static_cast<int32_t>(i);
    }
    uint32_t following = (i + 1) & mask;
    if (following == start || table[following].blockIndex == HASH_ENTRY_FREE) break;
    i = following;
  }
  return candidate;
}

int32_t FindArchiveEntry(const KARTables &tables, const char *name, uint16_t locale, uint8_t platform) {
  const uint32_t size = tables.header.hashTableSize;
  return LookupHashEntry(tables.hashTable, size, HashArchiveName(name, HASH_NAME_A),
                         HashArchiveName(name, HASH_NAME_B), HashArchiveName(name, HASH_TABLE_INDEX) & (size - 1),
                         locale, platform);
}
