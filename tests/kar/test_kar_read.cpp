// Tests of reading stored files: every storage choice back byte for byte in
// pieces of many sizes, reads across sectors, seeks, the CRC-32 check of an
// in-order pass, damaged offset tables, disk files, whole-file loads and
// files that outlive their archive's close.
#include "KComp.h"
#include "KErr.h"
#include "KFile.h"
#include "KFileInternal.h"
#include "KMem.h"
#include "KOpt.h"
#include "kar_archive.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The comma expression runs KMemInitialize while this file's globals are set up, before main
// starts the tests. The constant exists just to carry that call.
const bool kHeapStarted = (KMemInitialize(), true);

void SetOption(uint32_t id, uint32_t value) { KOptSet(id, &value, sizeof value); }

// The same arguments give the same bytes, so a test can build its expected data a second time
// instead of keeping it. The compressible form repeats nine letters and ignores the seed. The
// other form is random and hardly shrinks.
std::vector<uint8_t> Contents(size_t size, uint32_t seed, bool compressible) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (size_t i = 0; i < size; ++i) bytes[i] = compressible ? "abcabcabd"[i % 9] : static_cast<uint8_t>(random());
  return bytes;
}

// A test gets a temporary folder of its own, which is also the base directory for relative names.
// Options and search settings are process-wide, so SetUp puts them back before each test, and
// TearDown closes the library before the folder goes.
class KarRead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ktest::MakeTempFolder("kiln-karread");
    ASSERT_FALSE(dir_.empty());
    // Set anew for each test because the CRC test switches this option off and leaves it so.
    // Without this line the results would depend on the order of the tests.
    SetOption(KOPT_VERIFY_CRC, 1);
    SetOption(KOPT_QUIET_CORRUPTION, 1);
    KFileSetIoErrorPolicy(0, nullptr);
    KFileSetSearchFlags(0);
    KFileSetBaseDirectory((dir_ + "/").c_str());
  }
  void TearDown() override {
    // Several tests leave archives open, so the library must shut down before remove_all deletes
    // the files under it.
    KFileShutdown();
    KFileSetBaseDirectory("");
    fs::remove_all(dir_);
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // Builds an archive, opens it and leaves it open, so that later look-ups with a null archive can
  // find its files. The checks are EXPECT because ASSERT needs a void function. After a failure
  // the handle may therefore be null.
  HKARCHIVE Write(const std::string &file, const std::vector<std::pair<std::string, std::vector<uint8_t>>> &files,
                  const KarFileOptions &options = {}, uint32_t sectorShift = 3) {
    KarWriter writer;
    std::string error;
    for (const auto &[name, bytes] : files) EXPECT_TRUE(writer.AddFile(name, bytes, options, 0, &error)) << error;
    KarArchiveOptions archive;
    // A sector is 512 bytes shifted left by this value: 0 gives 512, the default 3 gives 4096 and
    // 4 gives 8192.
    archive.sectorShift = sectorShift;
    EXPECT_TRUE(writer.Write(Path(file), archive, nullptr, &error)) << error;
    HKARCHIVE handle = nullptr;
    EXPECT_TRUE(KFileOpenArchive(Path(file).c_str(), 0, 0, &handle)) << KErrGetLastError();
    return handle;
  }
  // Reads a file whole in pieces of `piece` bytes.
  std::vector<uint8_t> ReadInPieces(const char *name, uint32_t piece) {
    HKFILE file = nullptr;
    EXPECT_EQ(KFileOpenFile(nullptr, name, 0, &file), 1) << name;
    std::vector<uint8_t> bytes;
    const uint32_t size = KFileGetSize(file, nullptr);
    std::vector<uint8_t> buffer(piece);
    while (bytes.size() < size) {
      // The last piece is cut to what remains, because a read reaching past the end fails even
      // though it delivers bytes. With 20000 bytes in pieces of 4095, four full reads take 16380
      // and the fifth asks for 3620.
      uint32_t want = std::min<uint32_t>(piece, size - static_cast<uint32_t>(bytes.size())), got = 0;
      EXPECT_TRUE(KFileRead(file, buffer.data(), want, &got, nullptr)) << name << " error " << KErrGetLastError();
      // A read that brings nothing would keep this loop going for ever. Leaving early returns a
      // short vector, which the caller's comparison then reports.
      if (got == 0) break;
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
    }
    KFileCloseFile(file);
    return bytes;
  }
  std::string dir_;
};

TEST_F(KarRead, EveryStorageChoiceReadsBackInPiecesOfManySizes) {
  struct Choice {
    const char *what;
    KarFileOptions options;
    uint32_t sectorShift;
  };
  auto with = [](uint32_t mask, bool encrypt, bool adjusted, bool single) {
    KarFileOptions o;
    o.compressMask = mask;
    o.encrypt = encrypt;
    o.keyAdjusted = adjusted;
    o.singleUnit = single;
    return o;
  };
  // Small sectors make one file cross many borders: at shift 0 the 20000-byte file takes 40
  // sectors. At shift 4 it is the one size here that needs more than a single sector.
  const Choice choices[] = {
      {"plain", with(0, false, false, false), 3},
      {"enciphered", with(0, true, false, false), 0},
      {"key adjusted", with(0, true, true, false), 3},
      {"zlib", with(0x02, false, false, false), 3},
      {"zlib enciphered adjusted", with(0x02, true, true, false), 0},
      {"bzip2 huffman", with(0x11, true, false, false), 4},
      {"single unit", with(0, false, false, true), 3},
      {"single unit zlib enciphered", with(0x02, true, true, true), 3},
  };
  // The sizes lie just below, on and just above 512, and on and just above 4096, so that last
  // sectors of one byte and exactly full ones both occur.
  const size_t sizes[] = {1, 511, 512, 513, 4096, 4097, 20000};
  int n = 0;
  for (const auto &choice : choices) {
    SCOPED_TRACE(choice.what);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (size_t size : sizes) {
      // Each size is stored twice, once as random bytes and once as repeating ones. The
      // compressing choices thus meet data that does not shrink as well as data that does.
      files.emplace_back("dir\\r" + std::to_string(size), Contents(size, static_cast<uint32_t>(size), false));
      files.emplace_back("dir\\c" + std::to_string(size), Contents(size, 0, true));
    }
    HKARCHIVE archive = Write("a" + std::to_string(n++) + ".kar", files, choice.options, choice.sectorShift);
    for (const auto &[name, bytes] : files) {
      // These run from single bytes, through one less than a 4096-byte sector and exactly one, to
      // 1 MiB, which exceeds the largest file and so takes it in one read.
      for (uint32_t piece : {1u, 7u, 100u, 4095u, 4096u, 5000u, 1u << 20}) {
        ASSERT_EQ(ReadInPieces(name.c_str(), piece), bytes) << name << " in pieces of " << piece;
      }
    }
    // The next choice stores files under the same names, and they are opened without naming an
    // archive. Were this one still open, a look-up could find its copy instead.
    KFileCloseArchive(archive);
  }
}

TEST_F(KarRead, EdgesOfReadsAndSeeks) {
  auto big = Contents(10000, 3, false);
  Write("e.kar", {{"empty", {}}, {"big", big}});
  HKFILE file = nullptr;
  ASSERT_EQ(KFileOpenFile(nullptr, "empty", 0, &file), 1);
  uint8_t buffer[64];
  uint32_t got = 7;
  // Asking for no bytes succeeds even at the end of an empty file; asking for one byte there fails
  // with error 38.
  EXPECT_TRUE(KFileRead(file, buffer, 0, &got, nullptr));
  EXPECT_FALSE(KFileRead(file, buffer, 1, &got, nullptr));
  EXPECT_EQ(KErrGetLastError(), 38u);
  KFileCloseFile(file);

  ASSERT_EQ(KFileOpenFile(nullptr, "big", 0, &file), 1);
  EXPECT_EQ(KFileSeek(file, 4090, nullptr, 0), 4090u);
  // Ten bytes from 4090 end at 4100, so the read joins six bytes of the first 4096-byte sector
  // with four of the second.
  ASSERT_TRUE(KFileRead(file, buffer, 10, &got, nullptr));
  EXPECT_EQ(0, memcmp(buffer, big.data() + 4090, 10));
  EXPECT_EQ(KFileSeek(file, 5, nullptr, 0), 5u);
  // The last argument picks the origin: 0 the start, 1 the current position, 2 the end. Here 5 -
  // 10 would be negative and stops at 0 rather than failing.
  EXPECT_EQ(KFileSeek(file, -10, nullptr, 1), 0u);
  // A position past the end is accepted, 10000 + 100 = 10100. It is the read from there that
  // fails.
  EXPECT_EQ(KFileSeek(file, 100, nullptr, 2), 10100u);
  EXPECT_FALSE(KFileRead(file, buffer, 1, &got, nullptr));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(KErrGetLastError(), 38u);
  // A high part of 1 asks for position 4 GiB, which is refused with the failure value 0xFFFFFFFF.
  int32_t high = 1;
  EXPECT_EQ(KFileSeek(file, 0, &high, 0), 0xFFFFFFFFu);
  // Past the end the read delivers what there is and fails.
  EXPECT_EQ(KFileSeek(file, -5, nullptr, 2), 9995u);
  EXPECT_FALSE(KFileRead(file, buffer, 10, &got, nullptr));
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(KFileGetSize(file, nullptr), 10000u);
  EXPECT_EQ(KFileGetCrc(file), KarCrc32(big));
  uint8_t digest[16];
  EXPECT_TRUE(KFileGetMd5(file, digest));
  char name[64];
  ASSERT_TRUE(KFileGetFilePath(file, name, sizeof name));
  EXPECT_STREQ(name, "big");
  KFileCloseFile(file);
  // The handle is stale now. It must be recognised as such and give the failure value with error
  // 6, not the size of the closed file.
  EXPECT_EQ(KFileGetSize(file, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(KErrGetLastError(), 6u);
}

TEST_F(KarRead, CrcIsComparedAfterACompleteInOrderPass) {
  auto bytes = Contents(9000, 4, false);
  Write("c.kar", {{"f", bytes}}, [] {
    KarFileOptions o;
    o.compressMask = 0x02;
    return o;
  }());
  // Spoil the stored CRC before the file copies its entry.
  BlockEntryEx *block = nullptr;
  ARCHIVEREC *owner = nullptr;
  ASSERT_EQ(KFileFindFile(nullptr, "f", 0, &owner, nullptr, &block, nullptr), FIND_IN_ARCHIVE);
  // This changes the loaded table in memory, not the file on disk. The data stays good, so a
  // failure below can come from the comparison alone. The entry belongs to the found archive and
  // is changed before that archive is released.
  block->crc32 ^= 1;
  KFileReleaseArchive(owner);

  HKFILE file = nullptr;
  ASSERT_EQ(KFileOpenFile(nullptr, "f", 0, &file), 1);
  std::vector<uint8_t> buffer(9000);
  uint32_t got = 0;
  // Four in-order pieces: the last one completes the pass and fails.
  EXPECT_TRUE(KFileRead(file, buffer.data(), 2000, &got, nullptr));
  EXPECT_TRUE(KFileRead(file, buffer.data() + 2000, 3000, &got, nullptr));
  EXPECT_TRUE(KFileRead(file, buffer.data() + 5000, 2000, &got, nullptr));
  EXPECT_FALSE(KFileRead(file, buffer.data() + 7000, 2000, &got, nullptr));
  EXPECT_EQ(KErrGetLastError(), KERR_FILE_CORRUPT);
  // The failing read still hands over its bytes, and the whole buffer matches the original.
  // Callers must go by the return value, not by the count.
  EXPECT_EQ(got, 2000u);
  EXPECT_EQ(buffer, bytes);
  KFileCloseFile(file);

  // From the middle first: no pass, no comparison.
  ASSERT_EQ(KFileOpenFile(nullptr, "f", 0, &file), 1);
  KFileSeek(file, 4500, nullptr, 0);
  EXPECT_TRUE(KFileRead(file, buffer.data(), 4500, &got, nullptr));
  KFileSeek(file, 0, nullptr, 0);
  // Both halves have now been read, but 4500 to 9000 came before 0 to 4500. Having covered the
  // whole file is not enough; the order counts.
  EXPECT_TRUE(KFileRead(file, buffer.data(), 4500, &got, nullptr));
  // Again from 0 in order: compared.
  KFileSeek(file, 0, nullptr, 0);
  EXPECT_FALSE(KFileRead(file, buffer.data(), 9000, &got, nullptr));
  KFileCloseFile(file);

  // Without option 9 nothing is compared.
  SetOption(KOPT_VERIFY_CRC, 0);
  ASSERT_EQ(KFileOpenFile(nullptr, "f", 0, &file), 1);
  // The spoilt CRC is still in the table, so this same read would fail with the option on.
  EXPECT_TRUE(KFileRead(file, buffer.data(), 9000, &got, nullptr));
  KFileCloseFile(file);
}

TEST_F(KarRead, ADecreasingOffsetTableDeliversNothing) {
  KarFileOptions zlib;
  zlib.compressMask = 0x02;
  auto bytes = Contents(3000, 0, true);
  // At 512 bytes a sector the 3000 bytes make six sectors, enough for the table to have a second
  // and a third offset to swap.
  HKARCHIVE archive = Write("d.kar", {{"f", bytes}}, zlib, 0);  // 512-byte sectors
  const uint32_t offset = KFileGetArchiveOffset(nullptr);
  EXPECT_EQ(offset, 0xFFFFFFFFu);
  HKFILE file = nullptr;
  ASSERT_EQ(KFileOpenFile(nullptr, "f", 0, &file), 1);
  // Used below as a position in the archive file itself, which works because this archive begins
  // at the file's first byte.
  const uint32_t dataOffset = KFileGetArchiveOffset(file);
  KFileCloseFile(file);
  // Closed before the edit, so that the reopened archive takes its data from the changed file.
  KFileCloseArchive(archive);
  // Swap the second and third offsets of the table.
  std::fstream kar(Path("d.kar"), std::ios::in | std::ios::out | std::ios::binary);
  uint32_t table[3];
  kar.seekg(dataOffset);
  kar.read(reinterpret_cast<char *>(table), sizeof table);
  std::swap(table[1], table[2]);
  // A file stream needs a seek between reading and writing, and this one also returns to the start
  // of the table so that the swapped words land on the old ones.
  kar.seekp(dataOffset);
  kar.write(reinterpret_cast<char *>(table), sizeof table);
  // Closing flushes the edit to disk before the archive is opened again.
  kar.close();
  ASSERT_TRUE(KFileOpenArchive(Path("d.kar").c_str(), 0, 0, &archive));
  ASSERT_EQ(KFileOpenFile(nullptr, "f", 0, &file), 1);
  std::vector<uint8_t> buffer(3000);
  uint32_t got = 1;
  // The second round shows that a refused table is not kept and used by the next read. As got
  // starts at 1, the first 0 must have been written by the read.
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_FALSE(KFileRead(file, buffer.data(), 3000, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(KErrGetLastError(), 38u);
  }
  KFileCloseFile(file);
}

// The spare buffers an archive keeps: handed out again to a request they
// fit, at most eight and 1 MiB in all, and where one is always kept, the
// first whatever its size.
TEST(KarSpares, KeepAFewBuffersWithinTheirBudget) {
  KFileSpares spares(false);
  uint32_t capacity = 0;
  uint8_t *small = spares.Take(100, &capacity);
  EXPECT_GE(capacity, 100u);
  // The capacity goes back with the buffer, since it may be larger than the 100 bytes asked for
  // and decides which later requests the buffer fits.
  spares.Give(small, capacity);
  uint32_t again = 0;
  EXPECT_EQ(spares.Take(capacity, &again), small);
  EXPECT_EQ(again, capacity);
  // Nothing kept fits: a new buffer.
  spares.Give(small, again);
  // One byte more than the kept buffer holds, so that one stays where it is and a larger one is
  // made. Once both are given back, two are kept.
  uint8_t *large = spares.Take(capacity + 1, &again);
  EXPECT_NE(large, small);
  EXPECT_GT(again, capacity);
  spares.Give(large, again);
  EXPECT_EQ(spares.Count(), 2u);

  std::vector<std::pair<uint8_t *, uint32_t>> taken;
  // All twelve are taken before the first is given back; otherwise one buffer would go round and
  // the slots would not fill up. At about 4 KiB each, the slot limit is reached long before the 1
  // MiB budget.
  for (int i = 0; i < 12; ++i) {
    taken.emplace_back(nullptr, 0);
    taken.back().first = spares.Take(4096, &taken.back().second);
  }
  for (auto &[buffer, size] : taken) spares.Give(buffer, size);
  EXPECT_EQ(spares.Count(), static_cast<uint32_t>(KFILE_SPARE_SLOTS));

  // The constructor's flag decides what happens to a buffer that exceeds the budget by itself:
  // with false it is not kept, with true it is kept if nothing else is.
  KFileSpares big(false), sectors(true);
  uint8_t *over = big.Take(KFILE_SPARE_BYTES + 1, &capacity);
  big.Give(over, capacity);
  EXPECT_EQ(big.Count(), 0u);
  over = sectors.Take(KFILE_SPARE_BYTES + 1, &capacity);
  sectors.Give(over, capacity);
  EXPECT_EQ(sectors.Count(), 1u);
  over = sectors.Take(KFILE_SPARE_BYTES + 1, &capacity);
  // The kept buffer is already out, so this is a second one of the same size. When both come back,
  // the first takes the guaranteed place and the second is over budget, which leaves a count of 1.
  uint8_t *second = sectors.Take(KFILE_SPARE_BYTES + 1, &again);
  sectors.Give(over, capacity);
  sectors.Give(second, again);
  EXPECT_EQ(sectors.Count(), 1u);
}

TEST_F(KarRead, DiskFilesLoadsAndFilesThatOutliveTheirArchive) {
  std::ofstream(Path("loose.txt")) << "from the disk";
  HKFILE file = nullptr;
  // The return value tells where the file was found: 2 for the disk, 1 for an archive.
  ASSERT_EQ(KFileOpenFile(nullptr, "loose.txt", SEARCH_DISK_PATH, &file), 2);
  char text[32] = {};
  uint32_t got = 0;
  EXPECT_TRUE(KFileRead(file, text, 13, &got, nullptr));
  EXPECT_STREQ(text, "from the disk");
  EXPECT_EQ(KFileGetCompressedSize(file, nullptr), 0u);
  ASSERT_TRUE(KFileGetFilePath(file, text, sizeof text));
  KFileCloseFile(file);
  EXPECT_EQ(KFileComputeDiskFileCrc(Path("loose.txt").c_str()), KarCrc32(std::vector<uint8_t>(
                                                                     {'f', 'r', 'o', 'm', ' ', 't', 'h', 'e', ' ', 'd', 'i', 's', 'k'})));

  auto bytes = Contents(50000, 9, false);
  HKARCHIVE archive = Write("l.kar", {{"x", bytes}, {"y", Contents(70000, 8, true)}});
  void *loaded = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(KFileLoadFile("x", &loaded, &size, 3, nullptr));
  ASSERT_EQ(size, bytes.size());
  EXPECT_EQ(0, memcmp(loaded, bytes.data(), size));
  // The size counts the contents alone. The byte after them still belongs to the buffer and reads
  // as zero.
  EXPECT_EQ(static_cast<uint8_t *>(loaded)[size], 0);
  EXPECT_TRUE(KFileUnloadFile(loaded));
  EXPECT_FALSE(KFileLoadFile("missing", &loaded, &size, 0, nullptr));
  // The pointer still held the address unloaded above. A failed load clears it, so that a caller
  // cannot go on using it.
  EXPECT_EQ(loaded, nullptr);
  // A size the stored bytes cannot give is damage; nothing is allocated.
  BlockEntryEx *block = nullptr;
  ARCHIVEREC *owner = nullptr;
  ASSERT_EQ(KFileFindFile(nullptr, "x", 0, &owner, nullptr, &block, nullptr), FIND_IN_ARCHIVE);
  const uint32_t realSize = block->disk.fileSize;
  // This claims 1,879,048,192 bytes for a file of 50,000. The entry is shared by later opens of
  // the file, so its real size is put back below.
  block->disk.fileSize = 0x70000000;
  EXPECT_FALSE(KFileLoadFile("x", &loaded, &size, 0, nullptr));
  EXPECT_EQ(KErrGetLastError(), KERR_FILE_CORRUPT);
  block->disk.fileSize = realSize;
  KFileReleaseArchive(owner);

  // Two threads, two files of one archive.
  std::vector<uint8_t> gotX, gotY;
  std::thread a([&] { gotX = ReadInPieces("x", 777); });
  std::thread b([&] { gotY = ReadInPieces("y", 1234); });
  a.join();
  b.join();
  EXPECT_EQ(gotX, bytes);
  EXPECT_EQ(gotY, Contents(70000, 8, true));

  // Eight threads, one compressed file, a handle each.
  std::vector<std::vector<uint8_t>> eight(8);
  std::vector<std::thread> readers;
  // The index is captured by value because the loop changes it while the threads run. The vector
  // already has its eight elements, so each thread fills its own without moving the others. Piece
  // sizes run from 500 to 2600.
  for (int i = 0; i < 8; ++i) readers.emplace_back([&, i] { eight[i] = ReadInPieces("y", 500 + 300 * i); });
  for (auto &reader : readers) reader.join();
  for (const auto &got : eight) EXPECT_EQ(got, Contents(70000, 8, true));

  // A file open when its archive closes reads on to its end.
  ASSERT_EQ(KFileOpenFile(nullptr, "x", 0, &file), 1);
  std::vector<uint8_t> buffer(bytes.size());
  EXPECT_TRUE(KFileRead(file, buffer.data(), 100, &got, nullptr));
  ASSERT_TRUE(KFileCloseArchive(archive));
  // The closed archive no longer takes part in look-ups, while the file opened before the close
  // keeps its access to the data.
  EXPECT_EQ(KFileFileExists("x"), 0);
  EXPECT_TRUE(KFileRead(file, buffer.data() + 100, static_cast<uint32_t>(bytes.size() - 100), &got, nullptr));
  EXPECT_EQ(buffer, bytes);
  HKARCHIVE holder = nullptr;
  ASSERT_TRUE(KFileGetFileArchive(file, &holder));
  EXPECT_EQ(holder, archive);
  KFileCloseFile(file);
}

}  // namespace

// A sector read that fails through the archive's open file is tried once
// more from the file at its path. Here the open file is cut short and a
// whole copy put in its place, so only that second attempt can deliver.
// A stream-ciphered archive's file holds enciphered bytes: it gets no second
// attempt, and its read fails rather than deliver them.
TEST_F(KarRead, AFailedReadIsTriedAgainFromTheFileAtItsPathForPlainArchives) {
  const std::vector<uint8_t> packed = Contents(40000, 1, true), plain = Contents(40000, 2, false);
  KarFileOptions zlib;
  zlib.compressMask = KCOMP_ZLIB;
  zlib.encrypt = true;
  // The order matters: the copy is made while the file is whole, the cut then hits the very file
  // the archive holds open, and the rename puts the copy at its path. The open handle stays with
  // the 512-byte remnant.
  auto cutAndReplace = [&](const std::string &file) {
    fs::copy_file(Path(file), Path("whole"));
    fs::resize_file(Path(file), 512);
    fs::rename(Path("whole"), Path(file));
  };

  KarWriter writer;
  std::string error;
  ASSERT_TRUE(writer.AddFile("packed", packed, zlib, 0, &error)) << error;
  ASSERT_TRUE(writer.AddFile("plain", plain, {}, 0, &error)) << error;
  KarArchiveOptions options;
  ASSERT_TRUE(writer.Write(Path("a.kar"), options, nullptr, &error)) << error;
  // The same contents are written again with a stream key, so the two archives differ in the
  // cipher over the file.
  options.streamKey = {'k', 'e', 'y'};
  ASSERT_TRUE(writer.Write(Path("s.kar"), options, nullptr, &error)) << error;

  HKARCHIVE archive = nullptr;
  // The archive must be opened before the cut, so that its tables come from the whole file and
  // just the later sector reads run short.
  ASSERT_TRUE(KFileOpenArchive(Path("a.kar").c_str(), 0, 0, &archive)) << KErrGetLastError();
  cutAndReplace("a.kar");
  EXPECT_EQ(ReadInPieces("packed", 5000), packed);
  EXPECT_EQ(ReadInPieces("plain", 5000), plain);
  // Whole, in one read: the stored bytes taken at once come back short too.
  EXPECT_EQ(ReadInPieces("packed", 1u << 20), packed);
  KFileCloseArchive(archive);

  ASSERT_TRUE(KFileOpenArchiveWithKey(Path("s.kar").c_str(), 0, ARCHIVE_STREAM_CIPHER, &archive, "key", 3));
  cutAndReplace("s.kar");
  HKFILE file = nullptr;
  ASSERT_EQ(KFileOpenFile(archive, "plain", 0, &file), 1);
  std::vector<uint8_t> buffer(plain.size());
  uint32_t got = 0;
  EXPECT_FALSE(KFileRead(file, buffer.data(), static_cast<uint32_t>(buffer.size()), &got, nullptr));
  // The count is merely required to fall short of the full size, which leaves room for bytes
  // delivered before the failing read.
  EXPECT_LT(got, plain.size());
  KFileCloseFile(file);
  KFileCloseArchive(archive);
}
