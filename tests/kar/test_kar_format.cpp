// Tests of the archive format code: the name hash, file keys, the cipher,
// the header search, table loading with its checks, "(attributes)" and the
// locale and platform choice of the look-up. Archives are built here byte
// by byte, so that damaged ones are as easy to make as good ones.
#include "IOUnit.h"
#include "KErr.h"
#include "KFileInternal.h"
#include "KMem.h"
#include "KPlatBase.h"
#include "KPlatFile.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const bool kHeapStarted = (KMemInitialize(), true);

TEST(KarHash, IgnoresCaseAndSlashDirection) {
  for (uint32_t type = 0; type < 4; ++type) {
    SCOPED_TRACE(type);
    EXPECT_EQ(HashArchiveName("abc", type), HashArchiveName("ABC", type));
    EXPECT_EQ(HashArchiveName("abc", type), HashArchiveName("Abc", type));
    EXPECT_EQ(HashArchiveName("dir/file", type), HashArchiveName("DIR\\FILE", type));
    EXPECT_NE(HashArchiveName("abc", type), HashArchiveName("abd", type));
    EXPECT_EQ(HashArchiveName("", type), 0x7FED7FEDu);
  }
  EXPECT_NE(HashArchiveName("abc", HASH_NAME_A), HashArchiveName("abc", HASH_NAME_B));
}

TEST(KarHash, ValuesStayAsArchivesOnDiskExpectThem) {
  // Archives already written depend on these; a change of the generator or
  // cipher constants shows here first.
  EXPECT_EQ(HashArchiveName(KAR_HASH_TABLE_KEY_NAME, HASH_FILE_KEY), 0x85353A1Du);
  EXPECT_EQ(HashArchiveName(KAR_BLOCK_TABLE_KEY_NAME, HASH_FILE_KEY), 0xA7ED3F3Du);
  uint32_t words[2] = {0, 0x12345678};
  EncryptArchiveBlock(words, 8, 0xDEADBEEF);
  EXPECT_EQ(words[0], 0x5957B678u);
  EXPECT_EQ(words[1], 0xBFEFD8C6u);
}

TEST(KarHash, FileKeysUseTheBaseNameAndTheAdjustment) {
  uint32_t key = ArchiveFileKey("Name.txt", 0, 0, 0);
  EXPECT_EQ(ArchiveFileKey("data\\sub\\Name.txt", 0, 0, 0), key);
  EXPECT_EQ(ArchiveFileKey("x:Name.txt", 0, 0, 0), key);
  EXPECT_EQ(ArchiveFileKey("x:dir\\Name.txt", 0, 0, 0), key);
  EXPECT_NE(ArchiveFileKey("sub/Name.txt", 0, 0, 0), key);  // '/' does not cut here
  EXPECT_EQ(ArchiveFileKey("Name.txt", 1000, 77, BLOCK_ENCRYPTED), key);
  EXPECT_EQ(ArchiveFileKey("Name.txt", 1000, 77, BLOCK_ENCRYPTED | BLOCK_KEY_ADJUSTED), (key + 1000) ^ 77);
}

TEST(KarCipher, WholeWordsOnlyAndEncryptionIsTheInverse) {
  uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  DecryptArchiveBlock(seven, 7, 0x1234);
  EXPECT_NE(0, memcmp(seven, "\1\2\3\4", 4));
  EXPECT_EQ(0, memcmp(seven + 4, "\5\6\7", 3));
  uint8_t three[3] = {1, 2, 3};
  DecryptArchiveBlock(three, 3, 0x1234);
  EXPECT_EQ(0, memcmp(three, "\1\2\3", 3));

  std::mt19937 random(5);
  std::vector<uint8_t> plain(1001);
  for (auto &b : plain) b = static_cast<uint8_t>(random());
  for (uint32_t key : {0u, 1u, 0xFFFFFFFFu, 0x8000001Fu}) {
    auto bytes = plain;
    EncryptArchiveBlock(bytes.data(), static_cast<uint32_t>(bytes.size()), key);
    EXPECT_NE(bytes, plain);
    DecryptArchiveBlock(bytes.data(), static_cast<uint32_t>(bytes.size()), key);
    EXPECT_EQ(bytes, plain);
    // The running value follows the plain words: a changed word changes
    // every word after it.
    auto changed = plain;
    changed[0] ^= 1;
    auto a = plain, b = changed;
    EncryptArchiveBlock(a.data(), 64, key);
    EncryptArchiveBlock(b.data(), 64, key);
    for (int w = 1; w < 16; ++w) EXPECT_NE(memcmp(a.data() + 4 * w, b.data() + 4 * w, 4), 0) << w;
  }
}

// --- archives built by hand -------------------------------------------------------

struct Layout {
  uint32_t prefix = 0;         // bytes before the header
  uint16_t sectorShift = 3;
  uint32_t hashSizeField = 0;  // 0: the number of hash entries
  uint32_t cutTail = 0;        // bytes cut off the end
};

HashEntry Entry(const char *name, uint32_t block, uint16_t locale = 0, uint16_t platform = 0) {
  return {HashArchiveName(name, HASH_NAME_A), HashArchiveName(name, HASH_NAME_B), locale, platform, block};
}

HashEntry FreeEntry() { return {0, 0, 0, 0, HASH_ENTRY_FREE}; }

// A hash table of `size` slots with each named entry at the first free slot
// from its name's start index, as a writer places them.
std::vector<HashEntry> Place(uint32_t size, const std::vector<std::pair<const char *, HashEntry>> &entries) {
  std::vector<HashEntry> table(size, FreeEntry());
  for (const auto &[name, entry] : entries) {
    uint32_t i = HashArchiveName(name, HASH_TABLE_INDEX) & (size - 1);
    while (table[i].blockIndex != HASH_ENTRY_FREE) i = (i + 1) & (size - 1);
    table[i] = entry;
  }
  return table;
}

// Header, hash table and block table, enciphered, after `prefix` zero bytes.
std::vector<uint8_t> Build(std::vector<HashEntry> hash, std::vector<BlockEntry> blocks, const Layout &layout = {}) {
  ArchiveHeader header{};
  header.magic = KAR_MAGIC;
  header.headerSize = 32;
  header.sectorSizeShift = layout.sectorShift;
  header.hashTableOffset = 32;
  header.blockTableOffset = 32 + 16 * static_cast<uint32_t>(hash.size());
  header.hashTableSize = layout.hashSizeField ? layout.hashSizeField : static_cast<uint32_t>(hash.size());
  header.blockTableSize = static_cast<uint32_t>(blocks.size());
  header.archiveSize = header.blockTableOffset + 16 * header.blockTableSize;
  EncryptArchiveBlock(hash.data(), 16 * static_cast<uint32_t>(hash.size()),
                      HashArchiveName(KAR_HASH_TABLE_KEY_NAME, HASH_FILE_KEY));
  EncryptArchiveBlock(blocks.data(), 16 * static_cast<uint32_t>(blocks.size()),
                      HashArchiveName(KAR_BLOCK_TABLE_KEY_NAME, HASH_FILE_KEY));
  std::vector<uint8_t> bytes(layout.prefix);
  auto append = [&bytes](const void *data, size_t size) {
    bytes.insert(bytes.end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
  };
  append(&header, sizeof header);
  append(hash.data(), 16 * hash.size());
  append(blocks.data(), 16 * blocks.size());
  bytes.resize(bytes.size() - std::min<size_t>(layout.cutTail, bytes.size()));
  return bytes;
}

class KarArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ktest::MakeTempFolder("kiln-karfmt");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (unit_) IOUnitRelease(unit_);
    FreeArchiveTables(&tables_);
    fs::remove_all(dir_);
  }
  // Writes the image to a file and opens it as a file unit.
  IOUnit *Open(const std::vector<uint8_t> &bytes) {
    if (unit_) IOUnitRelease(unit_);
    std::string path = dir_ + "/a.kar";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    IOFILEUNIT_OPEN open = {path.c_str(), KPLAT_GENERIC_READ, KPLAT_FILE_SHARE_READ, KPLAT_OPEN_EXISTING, 0};
    unit_ = IOFileUnitCreate(&open, 0);
    size_ = bytes.size();
    return unit_;
  }
  // Header search and table load as an archive open runs them.
  uint32_t Load(const std::vector<uint8_t> &bytes, uint32_t step = KAR_SEARCH_STEP, int atStart = 0) {
    FreeArchiveTables(&tables_);
    if (!Open(bytes)) return 0xFFFFFFFF;
    ArchiveHeader header;
    uint64_t start = 0;
    uint32_t error = FindArchiveHeader(unit_, 0, size_, step, atStart, &header, &start);
    if (error) return error;
    return LoadArchiveTables(unit_, header, start, &tables_);
  }
  std::string dir_;
  IOUnit *unit_ = nullptr;
  uint64_t size_ = 0;
  KARTables tables_{};
};

TEST_F(KarArchive, HeaderIsFoundAtA512MultipleAndOffsetsAreRebased) {
  auto bytes = Build(Place(4, {{"a", Entry("a", 0)}, {"b", Entry("b", 1)}}),
                     {{100, 10, 10, BLOCK_EXISTS}, {0, 0, 0, BLOCK_EXISTS}}, {.prefix = 1024});
  // A look-alike with a bad header size before the real one is passed over.
  bytes[512] = 'K', bytes[513] = 'A', bytes[514] = 'R', bytes[515] = 0x1A;
  ASSERT_EQ(Load(bytes), 0u);
  EXPECT_EQ(tables_.archiveStart, 1024u);
  EXPECT_EQ(tables_.sectorSize, 4096u);
  EXPECT_EQ(tables_.blockTable[0].disk.dataOffset, 1124u);
  EXPECT_EQ(tables_.blockTable[1].disk.dataOffset, 0u);  // 0 stays 0
  EXPECT_EQ(tables_.blockTable[0].crc32, 0u);
  int32_t a = FindArchiveEntry(tables_, "A", 0, 0), b = FindArchiveEntry(tables_, "b", 0, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(tables_.hashTable[a].blockIndex, 0u);
  EXPECT_EQ(tables_.hashTable[b].blockIndex, 1u);
  EXPECT_EQ(FindArchiveEntry(tables_, "c", 0, 0), -1);

  // Only the first candidate with the header-at-start rule, and the 4096
  // steps of a stream-ciphered archive never meet offset 1024.
  EXPECT_EQ(Load(bytes, KAR_SEARCH_STEP, 1), KERR_NOT_ARCHIVE);
  EXPECT_EQ(Load(bytes, KAR_SEARCH_STEP_STREAM), KERR_NOT_ARCHIVE);
  auto far = Build({Entry("a", 0)}, {{100, 10, 10, BLOCK_EXISTS}}, {.prefix = 8192});
  EXPECT_EQ(Load(far, KAR_SEARCH_STEP_STREAM), 0u);
  EXPECT_EQ(tables_.archiveStart, 8192u);
}

TEST_F(KarArchive, NoHeaderMeansNotAnArchive) {
  std::vector<uint8_t> noise(10000, 0x55);
  EXPECT_EQ(Load(noise), KERR_NOT_ARCHIVE);
  EXPECT_EQ(Load({}), KERR_NOT_ARCHIVE);
  // A header whose 32 bytes end exactly at the end of the region is not
  // looked at.
  ArchiveHeader header{KAR_MAGIC, 32, 32, 0, 0, 32, 32, 1, 0};
  std::vector<uint8_t> exact(reinterpret_cast<uint8_t *>(&header), reinterpret_cast<uint8_t *>(&header) + 32);
  EXPECT_EQ(Load(exact), KERR_NOT_ARCHIVE);
  // Table sizes above 65536 disqualify a candidate.
  header.blockTableSize = 65537;
  std::vector<uint8_t> big(reinterpret_cast<uint8_t *>(&header), reinterpret_cast<uint8_t *>(&header) + 32);
  big.resize(100);
  EXPECT_EQ(Load(big), KERR_NOT_ARCHIVE);
}

TEST_F(KarArchive, DamagedTablesAreRefused) {
  struct Case {
    const char *what;
    std::vector<uint8_t> image;
    uint32_t error;
  };
  const BlockEntry good = {100, 10, 10, BLOCK_EXISTS};
  const Case cases[] = {
      {"index past the block table", Build({Entry("a", 1), FreeEntry()}, {good}), KERR_FILE_CORRUPT},
      {"hash table size 0", Build({}, {good}), KERR_FILE_CORRUPT},
      {"hash table size 3", Build({Entry("a", 0), FreeEntry(), FreeEntry()}, {good}), KERR_FILE_CORRUPT},
      {"sector shift 16", Build({Entry("a", 0)}, {good}, {.sectorShift = 16}), KERR_FILE_CORRUPT},
      {"hash table past the end", Build({Entry("a", 0), FreeEntry()}, {good}, {.hashSizeField = 1024}),
       KPLAT_ERROR_HANDLE_EOF},
      {"block table cut short", Build({Entry("a", 0)}, {good, good}, {.cutTail = 4}), KPLAT_ERROR_HANDLE_EOF},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Load(c.image), c.error);
    EXPECT_EQ(tables_.hashTable, nullptr);
    EXPECT_EQ(tables_.blockTable, nullptr);
  }
  // Only the low five bits of the shift's low byte count.
  EXPECT_EQ(Load(Build({Entry("a", 0)}, {good}, {.sectorShift = 0x0120})), 0u);
  EXPECT_EQ(tables_.sectorSize, 512u);
}

TEST_F(KarArchive, DeleteMarkersAreFlaggedOnTheirHashEntries) {
  ASSERT_EQ(Load(Build(Place(4, {{"gone", Entry("gone", 0)}, {"kept", Entry("kept", 1)}}),
                       {{0, 0, 0, BLOCK_EXISTS | BLOCK_DELETE_MARKER}, {100, 1, 1, BLOCK_EXISTS}})),
            0u);
  int32_t gone = FindArchiveEntry(tables_, "gone", 0, 0);
  int32_t kept = FindArchiveEntry(tables_, "kept", 0, 0);
  ASSERT_GE(gone, 0);
  ASSERT_GE(kept, 0);
  EXPECT_EQ(tables_.hashTable[gone].platform, HASH_PLATFORM_DELETE_MARKER);
  EXPECT_EQ(tables_.hashTable[kept].platform, 0u);
}

TEST_F(KarArchive, AttributesAreTakenOnlyAtTheirExactLength) {
  ASSERT_EQ(Load(Build({Entry("a", 0), Entry("b", 1)}, {{100, 1, 1, BLOCK_EXISTS}, {200, 1, 1, BLOCK_EXISTS}})), 0u);
  EXPECT_EQ(ArchiveAttributesLimit(2), 8u + 56u);
  std::vector<uint32_t> crcOnly = {100, ATTR_CRC32, 0xAAAA, 0xBBBB};
  std::vector<uint8_t> longer(reinterpret_cast<uint8_t *>(crcOnly.data()),
                              reinterpret_cast<uint8_t *>(crcOnly.data()) + 16);
  longer.push_back(0);
  EXPECT_FALSE(ApplyArchiveAttributes(&tables_, longer.data(), 17));
  EXPECT_FALSE(ApplyArchiveAttributes(&tables_, longer.data(), 7));
  EXPECT_EQ(tables_.blockTable[1].crc32, 0u);
  EXPECT_TRUE(ApplyArchiveAttributes(&tables_, crcOnly.data(), 16));
  EXPECT_EQ(tables_.blockTable[0].crc32, 0xAAAAu);
  EXPECT_EQ(tables_.blockTable[1].crc32, 0xBBBBu);

  // All three arrays, in their order.
  std::vector<uint8_t> all(8 + 2 * 28);
  uint32_t head[2] = {100, ATTR_ALL};
  memcpy(all.data(), head, 8);
  uint32_t crc1 = 0x1111;
  memcpy(all.data() + 8 + 4, &crc1, 4);
  uint32_t time1[2] = {0x22, 0x33};
  memcpy(all.data() + 16 + 8, time1, 8);
  all[32 + 16] = 0x44;  // first MD5 byte of entry 1
  ASSERT_TRUE(ApplyArchiveAttributes(&tables_, all.data(), static_cast<uint32_t>(all.size())));
  EXPECT_EQ(tables_.blockTable[1].crc32, 0x1111u);
  EXPECT_EQ(tables_.blockTable[1].timeLow, 0x22u);
  EXPECT_EQ(tables_.blockTable[1].timeHigh, 0x33u);
  EXPECT_EQ(tables_.blockTable[1].md5[0], 0x44u);
  EXPECT_EQ(tables_.blockTable[0].md5[0], 0u);
}

// --- look-up -------------------------------------------------------------------------

TEST(KarLookup, ExactLocaleAndPlatformWinElseTheLastNeutralCopy) {
  struct Copy {
    uint16_t locale;
    uint8_t platform;
  };
  struct Case {
    std::vector<Copy> copies;  // in probe order, block index = position
    uint16_t locale;
    uint8_t platform;
    int32_t chosen;  // index into copies, -1 for none
  };
  const Case cases[] = {
      {{{0, 0}, {0x407, 0}}, 0x407, 0, 1},
      {{{0x407, 0}, {0, 0}}, 0x407, 0, 0},
      {{{0x409, 0}}, 0x407, 0, -1},
      {{{0, 0}}, 0x407, 0, 0},
      {{{0x409, 0}, {0, 0}}, 0x407, 0, 1},
      {{{0, 0}, {0, 0}}, 0x407, 0, 1},   // the later acceptable copy
      {{{0, 2}, {0, 0}}, 0, 0, 1},       // a neutral setting takes only neutral copies
      {{{0, 2}, {0x407, 0}}, 0x407, 2, 1},  // half matches: the later one
      {{{0, 3}, {0x407, 2}}, 0x407, 2, 1},
      {{{0, 3}}, 0x407, 2, -1},
  };
  for (const auto &c : cases) {
    std::vector<HashEntry> table(8, FreeEntry());
    const uint32_t start = HashArchiveName("f", HASH_TABLE_INDEX) & 7;
    for (size_t i = 0; i < c.copies.size(); ++i)
      table[(start + i) & 7] = Entry("f", static_cast<uint32_t>(i), c.copies[i].locale, c.copies[i].platform);
    int32_t got = LookupHashEntry(table.data(), 8, table[start].nameA, table[start].nameB, start, c.locale,
                                  c.platform);
    int32_t expected = c.chosen < 0 ? -1 : static_cast<int32_t>((start + c.chosen) & 7);
    EXPECT_EQ(got, expected) << "case " << (&c - cases);
  }
}

TEST(KarLookup, ProbingWrapsSkipsRemovedSlotsAndStopsAtFreeOnes) {
  std::vector<HashEntry> table(4, Entry("other", 0));
  const uint32_t start = HashArchiveName("f", HASH_TABLE_INDEX) & 3;
  const HashEntry f = Entry("f", 2);
  // A full table: the probe wraps round to the start and gives up there.
  table[(start + 3) & 3] = f;
  EXPECT_EQ(LookupHashEntry(table.data(), 4, f.nameA, f.nameB, start, 0, 0), static_cast<int32_t>((start + 3) & 3));
  table[(start + 3) & 3].blockIndex = HASH_ENTRY_DELETED;
  EXPECT_EQ(LookupHashEntry(table.data(), 4, f.nameA, f.nameB, start, 0, 0), -1);
  // A free slot before the copy hides it.
  table[(start + 3) & 3] = f;
  table[(start + 1) & 3] = FreeEntry();
  EXPECT_EQ(LookupHashEntry(table.data(), 4, f.nameA, f.nameB, start, 0, 0), -1);
  // A free start slot ends the look-up at once.
  table[start] = FreeEntry();
  EXPECT_EQ(LookupHashEntry(table.data(), 4, f.nameA, f.nameB, start, 0, 0), -1);
}

}  // namespace
