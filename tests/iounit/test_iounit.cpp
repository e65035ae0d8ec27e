// Tests of the I/O units: each unit against a model of the bytes it should
// show, with a recording memory unit underneath where the transfers that
// reach the lower unit are what matters.
#include "IOUnit.h"
#include "KMem.h"
#include "KPlatFile.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs during static initialisation, so the heap is up before the first unit is created.
const bool kHeapStarted = (KMemInitialize(), true);

// A lower unit in memory that records every transfer that reaches it.
struct Transfer {
  char kind;  // 'r' or 'w'
  uint64_t offset;
  uint32_t count;
  // Lets EXPECT_EQ compare a whole log, order included, with the expected transfers.
  bool operator==(const Transfer &other) const {
    return kind == other.kind && offset == other.offset && count == other.count;
  }
};

// Stands at the bottom of a stack of units. Tests keep a raw pointer to it to look at data and
// log, which is valid only until the unit above is released, because that release destroys this
// one too.
class MemoryUnit : public IOUnit {
 public:
  explicit MemoryUnit(std::vector<uint8_t> bytes, bool *destroyed = nullptr)
      : data(std::move(bytes)), m_destroyed(destroyed) {}
  // Deletes itself, so a MemoryUnit has to come from new; the private destructor keeps it off the
  // stack. The flag lives outside the object, where a test can still read it afterwards.
  void Destroy(int) override {
    if (m_destroyed) *m_destroyed = true;
    delete this;
  }
  bool Read(void *buffer, uint64_t offset, uint32_t count, uint32_t *bytesRead) override {
    // Logged before the range is checked, so a read that fails is recorded as well.
    log.push_back({'r', offset, count});
    // The minimum is taken in 64 bits and narrowed afterwards; it is at most count, so the cast
    // loses nothing.
    uint32_t got = offset >= data.size() ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, data.size() - offset));
    if (got) memcpy(buffer, data.data() + offset, got);
    if (bytesRead) *bytesRead = got;
    // With a bytesRead pointer one byte is enough for success; without it the read must be
    // complete. With 100 bytes of data, 20 bytes at offset 90 give 10: true with the pointer,
    // false without.
    return bytesRead ? got > 0 : got == count;
  }
  bool Write(const void *buffer, uint64_t offset, uint32_t count) override {
    log.push_back({'w', offset, count});
    // A write past the end grows the data, and resize fills the gap with zeros.
    if (offset + count > data.size()) data.resize(offset + count);
    memcpy(data.data() + offset, buffer, count);
    return true;
  }
  bool Flush() override { return true; }
  bool GetSize(uint64_t *size) override {
    *size = data.size();
    // The size is stored even when the answer is false, so a caller must go by the return value.
    return sizeReadable;
  }
  bool SetSize(uint64_t size) override {
    data.resize(size);
    return true;
  }
  // An arbitrary value that a test can recognise when an upper layer passes the handle through.
  uintptr_t GetHandle() override { return 42; }

  std::vector<uint8_t> data;
  std::vector<Transfer> log;
  bool sizeReadable = true;

 private:
  ~MemoryUnit() override = default;
  bool *m_destroyed;
};

// The standard fixes the output of mt19937, so one seed gives the same bytes on each platform, and
// another seed gives different ones.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto &b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The unit that comes back takes over the lower one: the tests release just the returned unit and
// the whole stack goes with it. The defaults are a grid from offset 0, runs on, exact size and no
// demand on buffer alignment.
IOUnit *Align(IOUnit *lower, uint32_t blockSize, uint32_t count, uint64_t base = 0, bool runs = true,
              bool exact = true, uint32_t alignment = 1) {
  IOALIGNUNIT_CREATE create = {base, blockSize, count, runs, exact, alignment};
  return IOAlignUnitCreate(&create, lower);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new folder for each test, so tests can use short names such as "f" and "u" again.
    dir_ = ktest::MakeTempFolder("kiln-iounit");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  void WriteBytes(const std::string &name, const std::vector<uint8_t> &bytes) const {
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  std::vector<uint8_t> ReadBytes(const std::string &name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  IOUnit *Open(const std::string &name, uint32_t access, uint32_t disposition, uint32_t flags = 0) const {
    // The options hold just a pointer to the characters, so the string has to live until the
    // create call returns.
    std::string path = Path(name);
    IOFILEUNIT_OPEN open = {path.c_str(), access, KPLAT_FILE_SHARE_READ, disposition, flags};
    return IOFileUnitCreate(&open, 0);
  }
  std::string dir_;
};

// --- file unit --------------------------------------------------------------

using FileUnit = TempDir;

TEST_F(FileUnit, ReadsWholeOrAtLeastOneByte) {
  auto bytes = Pattern(1000);
  WriteBytes("f", bytes);
  IOUnit *unit = Open("f", KPLAT_GENERIC_READ, KPLAT_OPEN_EXISTING);
  ASSERT_NE(unit, nullptr);
  EXPECT_NE(unit->GetHandle(), 0u);
  uint64_t size = 0;
  ASSERT_TRUE(unit->GetSize(&size));
  EXPECT_EQ(size, 1000u);

  std::vector<uint8_t> buffer(2000);
  // Starts at 7 so that the zero expected later must have been written by a read.
  uint32_t got = 7;
  // Out of order, so the cached position has to be set again each time.
  ASSERT_TRUE(unit->Read(buffer.data(), 900, 100, nullptr));
  EXPECT_EQ(0, memcmp(buffer.data(), bytes.data() + 900, 100));
  ASSERT_TRUE(unit->Read(buffer.data(), 0, 10, nullptr));
  EXPECT_EQ(0, memcmp(buffer.data(), bytes.data(), 10));
  ASSERT_TRUE(unit->Read(buffer.data(), 10, 10, nullptr));
  EXPECT_EQ(0, memcmp(buffer.data(), bytes.data() + 10, 10));

  // Past the end: short with a bytes-read pointer, failure without.
  ASSERT_TRUE(unit->Read(buffer.data(), 990, 100, &got));
  EXPECT_EQ(got, 10u);
  // The same range without the pointer: just 10 of 100 bytes exist, so the read as a whole fails.
  EXPECT_FALSE(unit->Read(buffer.data(), 990, 100, nullptr));
  // At the end not even a read of 0 bytes succeeds with a pointer.
  EXPECT_FALSE(unit->Read(buffer.data(), 1000, 0, &got));
  // A failed read still sets the count.
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(unit->Write(buffer.data(), 0, 1));  // opened for reading only
  IOUnitRelease(unit);

  std::string missing = Path("missing");
  IOFILEUNIT_OPEN open = {missing.c_str(), KPLAT_GENERIC_READ, 0, KPLAT_OPEN_EXISTING, 0};
  EXPECT_EQ(IOFileUnitCreate(&open, 0), nullptr);
  std::string present = Path("f");
  // Points at a file that exists, so the only thing left to refuse is the second argument, which
  // is 1 instead of 0.
  open.path = present.c_str();
  EXPECT_EQ(IOFileUnitCreate(&open, 1), nullptr);
}

TEST_F(FileUnit, WritesAndSetsTheSize) {
  IOUnit *unit = Open("w", KPLAT_GENERIC_READ | KPLAT_GENERIC_WRITE, KPLAT_CREATE_ALWAYS);
  ASSERT_NE(unit, nullptr);
  // Leaves a hole before offset 10 and makes the file 16 bytes long.
  ASSERT_TRUE(unit->Write("abcdef", 10, 6));
  ASSERT_TRUE(unit->Write("XY", 2, 2));
  ASSERT_TRUE(unit->Flush());
  // Cuts "cdef" off the end: of the first write just "ab" at 10 and 11 remains.
  ASSERT_TRUE(unit->SetSize(12));
  char buffer[16] = {};
  ASSERT_TRUE(unit->Read(buffer, 0, 12, nullptr));
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(std::string(buffer, 12), std::string("\0\0XY\0\0\0\0\0\0ab", 12));
  IOUnitRelease(unit);
  EXPECT_EQ(fs::file_size(Path("w")), 12u);
}

// --- alignment unit -----------------------------------------------------------

TEST(AlignUnit, SplitsAReadIntoCachedEndsAndADirectMiddle) {
  auto *lower = new MemoryUnit(Pattern(20000));
  // A copy, since the lower unit and its data are gone once the stack is released.
  auto model = lower->data;
  IOUnit *unit = Align(lower, 4096, 4);
  ASSERT_NE(unit, nullptr);
  std::vector<uint8_t> buffer(10000);
  uint32_t got = 0;
  ASSERT_TRUE(unit->Read(buffer.data(), 100, 10000, &got));
  EXPECT_EQ(got, 10000u);
  EXPECT_EQ(0, memcmp(buffer.data(), model.data() + 100, 10000));
  // 3996 bytes from block 0, block 1 straight into the buffer, 1908 bytes
  // from block 2.
  std::vector<Transfer> expected = {{'r', 0, 4096}, {'r', 4096, 4096}, {'r', 8192, 4096}};
  EXPECT_EQ(lower->log, expected);
  IOUnitRelease(unit);
}

TEST(AlignUnit, BaseOffsetSetsTheGrid) {
  auto *lower = new MemoryUnit(Pattern(9000));
  auto model = lower->data;
  // Only the remainder sets the grid: (1000 + 3 * 4096) % 4096 = 1000, so blocks start at 1000,
  // 5096 and so on.
  IOUnit *unit = Align(lower, 4096, 2, 1000 + 4096 * 3);
  uint8_t buffer[16];
  // Offset 500 lies before the first block and is refused. The log below holds a single transfer,
  // so this read never reached the lower unit.
  EXPECT_FALSE(unit->Read(buffer, 500, 16, nullptr));
  ASSERT_TRUE(unit->Read(buffer, 1000, 16, nullptr));
  EXPECT_EQ(0, memcmp(buffer, model.data() + 1000, 16));
  ASSERT_EQ(lower->log.size(), 1u);
  // Sixteen bytes were asked for, but the whole block is fetched.
  EXPECT_EQ(lower->log[0], (Transfer{'r', 1000, 4096}));
  IOUnitRelease(unit);
}

TEST(AlignUnit, LeastRecentlyUsedBlockIsTheOneEvicted) {
  auto *lower = new MemoryUnit(Pattern(5 * 4096));
  IOUnit *unit = Align(lower, 4096, 2);
  uint8_t byte;
  // With two blocks of cache the six reads go: 0 miss, 1 miss, 0 hit, 2 miss and 1 evicted, 0 hit,
  // 1 miss. If hits did not renew a block, 0 would be evicted in place of 1 and the log would
  // differ.
  for (uint64_t block : {0, 1, 0, 2, 0, 1}) ASSERT_TRUE(unit->Read(&byte, block * 4096 + 5, 1, nullptr));
  // Block 1 was the oldest when block 2 came in; block 0 stayed cached.
  std::vector<Transfer> expected = {{'r', 0, 4096}, {'r', 4096, 4096}, {'r', 8192, 4096}, {'r', 4096, 4096}};
  EXPECT_EQ(lower->log, expected);
  IOUnitRelease(unit);
}

TEST(AlignUnit, PaddingOfAWrittenBlockDependsOnExactSize) {
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact size" : "whole blocks");
    auto *lower = new MemoryUnit({});
    IOUnit *unit = Align(lower, 4096, 4, 0, true, exact);
    ASSERT_TRUE(unit->Write("z", 0, 1));
    EXPECT_TRUE(lower->log.empty());  // still only in the cache
    ASSERT_TRUE(unit->Flush());
    ASSERT_EQ(lower->log.size(), 1u);
    // With exact size just the one written byte goes down; otherwise the block goes out whole.
    EXPECT_EQ(lower->log[0], (Transfer{'w', 0, exact ? 1u : 4096u}));
    EXPECT_EQ(lower->data[0], 'z');
    if (!exact) {
      // The rest of the block must be zeros, not whatever the cache memory held before.
      EXPECT_EQ(std::count(lower->data.begin(), lower->data.end(), 0), 4095);
    }
    IOUnitRelease(unit);
  }
}

TEST(AlignUnit, ReadsBeyondTheSizeAreRefusedOrCut) {
  auto *lower = new MemoryUnit(Pattern(5000));
  IOUnit *unit = Align(lower, 4096, 2);  // exact size: 5000
  uint8_t buffer[200];
  uint32_t got = 0;
  // The range ends at 5100, behind the size of 5000. Without a count to report the 100 bytes that
  // exist, the read is refused.
  EXPECT_FALSE(unit->Read(buffer, 4900, 200, nullptr));
  ASSERT_TRUE(unit->Read(buffer, 4900, 200, &got));
  EXPECT_EQ(got, 100u);
  EXPECT_FALSE(unit->Read(buffer, 5000, 1, &got));
  // Writing nothing past the end leaves the size alone.
  ASSERT_TRUE(unit->Write(buffer, 9000, 0));
  uint64_t unchanged = 0;
  ASSERT_TRUE(unit->GetSize(&unchanged));
  EXPECT_EQ(unchanged, 5000u);
  IOUnitRelease(unit);

  // Without exact size the last block counts whole and reads as zeros.
  lower = new MemoryUnit(Pattern(5000));
  unit = Align(lower, 4096, 2, 0, true, false);
  uint64_t size = 0;
  ASSERT_TRUE(unit->GetSize(&size));
  // 5000 bytes take up two blocks of 4096, so the size is rounded up to 8192.
  EXPECT_EQ(size, 8192u);
  ASSERT_TRUE(unit->Read(buffer, 8000, 192, nullptr));
  // The lower unit ends at 5000, so all 192 bytes lie in the padding.
  EXPECT_EQ(std::count(buffer, buffer + 192, 0), 192);
  IOUnitRelease(unit);
}

// Random reads, writes, size changes and flushes through several grids,
// always compared with a plain byte model.
struct GridCase {
  // The cases mix block sizes that are and are not powers of two, a cache of a single block, and
  // bases that shift the grid by 100 and by 63.
  uint32_t blockSize, blockCount;
  uint64_t base;
  bool runs, exact;
};

TEST(AlignUnit, MatchesAPlainModelThroughRandomTransfers) {
  const GridCase cases[] = {
      {512, 1, 0, true, true}, {512, 3, 100, false, true}, {4096, 4, 0, true, false},
      {1000, 2, 0, false, false}, {64, 8, 63, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.blockSize << " count " << c.blockCount << " base "
                                    << c.base << " runs " << c.runs << " exact " << c.exact);
    // Seeded from the grid, so a failing case repeats with the same steps.
    std::mt19937 random(c.blockSize + c.blockCount);
    // Seventeen bytes more than three blocks, so the last block starts out partly filled.
    auto *lower = new MemoryUnit(Pattern(3 * c.blockSize + 17));
    std::vector<uint8_t> model = lower->data;
    IOUnit *unit = Align(lower, c.blockSize, c.blockCount, c.base, c.runs, c.exact);
    // Offsets below this lie before the first block and are refused, so the offsets and sizes
    // drawn below start here. For base 63 and blocks of 64 it is 63.
    uint64_t phase = c.base % c.blockSize;
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    // Without exact size the unit reports whole blocks: 3017 bytes in blocks of 1000 become 4000.
    // The model grows by the same zeros.
    if (size > model.size()) model.resize(size);
    for (int step = 0; step < 400; ++step) {
      // Reaches a block past the end, so some reads start behind the data and some writes leave a
      // gap.
      uint64_t span = model.size() + c.blockSize;
      uint64_t offset = phase + random() % span;
      uint32_t count = random() % (3 * c.blockSize);
      // Of ten values, five read, four write and the last is split evenly between a size change
      // and a flush.
      int what = random() % 10;
      if (what < 5) {
        std::vector<uint8_t> buffer(count);
        uint32_t got = 0;
        bool ok = unit->Read(buffer.data(), offset, count, &got);
        // A read with a count pointer must succeed exactly when it starts inside the data, however
        // far it reaches past the end.
        ASSERT_EQ(ok, offset < model.size()) << "read at " << offset;
        if (!ok) continue;
        ASSERT_EQ(got, std::min<uint64_t>(count, model.size() - offset));
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, model.begin() + static_cast<long>(offset)))
            << "read at " << offset;
      } else if (what < 9) {
        // The step is the seed, so each write brings other bytes and stale data from an earlier
        // one shows up.
        auto bytes = Pattern(count, step);
        ASSERT_TRUE(unit->Write(bytes.data(), offset, count));
        if (offset + count > model.size()) model.resize(offset + count);
        std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<long>(offset));
      } else if (random() % 2) {
        // Mostly shrinks the data; with a phase above 0 it can also grow by up to that many bytes,
        // which must read as zeros.
        uint64_t newSize = phase + random() % (model.size() + 1);
        ASSERT_TRUE(unit->SetSize(newSize));
        model.resize(newSize);
      } else {
        // Dirty blocks may live in the cache alone until now, which is why the lower unit is
        // compared only here. The comparison uses at(), so a lower unit shorter than the model
        // throws instead of reading past its end.
        ASSERT_TRUE(unit->Flush());
        // After a flush the lower unit holds the model (padded with zeros
        // to whole blocks without exact size).
        for (size_t i = phase; i < model.size(); ++i) ASSERT_EQ(lower->data.at(i), model[i]) << "byte " << i;
      }
    }
    IOUnitRelease(unit);
  }
}

// --- stream-cipher unit ---------------------------------------------------------

TEST(ARC4Unit, EnciphersEachTransferFromTheStartOfTheKeystream) {
  auto *lower = new MemoryUnit({});
  // The key, its length and the largest transfer in bytes.
  IOARC4UNIT_CREATE create = {"Key", 3, 64};
  IOUnit *unit = IOARC4UnitCreate(&create, lower);
  ASSERT_NE(unit, nullptr);
  // The cipher unit answers 0 and does not pass on the 42 of the unit below.
  EXPECT_EQ(unit->GetHandle(), 0u);
  ASSERT_TRUE(unit->Write("Plaintext", 0, 9));
  // The published RC4 vector for key "Key" and plaintext "Plaintext".
  const uint8_t expected[] = {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3};
  ASSERT_EQ(lower->data.size(), 9u);
  EXPECT_EQ(0, memcmp(lower->data.data(), expected, 9));
  ASSERT_TRUE(unit->Write("Plaintext", 16, 9));
  // The same text gives the same cipher bytes at 16 as at 0, so the offset plays no part. Data
  // therefore has to be read from the offset where its write began; a read from 17 would meet the
  // wrong keystream bytes.
  EXPECT_EQ(0, memcmp(lower->data.data() + 16, expected, 9));

  char plain[10] = {};
  // The second pass would fail if the first had left the keystream advanced.
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(unit->Read(plain, 16, 9, nullptr));
    EXPECT_STREQ(plain, "Plaintext");
  }
  uint32_t got = 0;
  ASSERT_TRUE(unit->Read(plain, 16, 20, &got));
  EXPECT_EQ(got, 9u);
  EXPECT_STREQ(plain, "Plaintext");
  std::vector<uint8_t> big(65);
  // One byte over the 64 given at creation is refused, not split.
  EXPECT_FALSE(unit->Write(big.data(), 0, 65));  // above the maximum transfer
  IOUnitRelease(unit);

  IOARC4UNIT_CREATE noKey = {"", 0, 64};
  auto *spare = new MemoryUnit({});
  EXPECT_EQ(IOARC4UnitCreate(&noKey, spare), nullptr);
  EXPECT_EQ(IOARC4UnitCreate(&create, nullptr), nullptr);
  // A failed create does not take over the lower unit, so the caller still has to release it.
  IOUnitRelease(spare);
}

// --- reference counting ------------------------------------------------------------

TEST(UnitStack, ReleasingTheTopFreesTheStackUnlessAReferenceHoldsIt) {
  bool destroyed = false;
  auto *lower = new MemoryUnit(Pattern(10000), &destroyed);
  // The maximum transfer equals the block size of the alignment unit above, so a whole block still
  // fits through the cipher.
  IOARC4UNIT_CREATE cipher = {"k", 1, 4096};
  IOUnit *top = Align(IOARC4UnitCreate(&cipher, lower), 4096, 2);
  ASSERT_NE(top, nullptr);
  IOREFUNIT_CREATE ref = {top};
  IOUnit *second = IORefUnitCreate(&ref, 0);
  ASSERT_NE(second, nullptr);
  // The reference is taken on the top unit but is counted down at the lowest one.
  EXPECT_EQ(lower->refCount, 2);
  IOUnitRelease(top);
  EXPECT_FALSE(destroyed);
  uint8_t buffer[100];
  // Only success matters: the lower bytes are a random pattern, so what the cipher makes of them
  // is not compared. The stack has to work though its first owner has let go.
  EXPECT_TRUE(second->Read(buffer, 5000, 100, nullptr));
  IOUnitRelease(second);
  EXPECT_TRUE(destroyed);

  destroyed = false;
  lower = new MemoryUnit(Pattern(100), &destroyed);
  top = Align(IOARC4UnitCreate(&cipher, lower), 64, 1);
  IOUnitRelease(top);
  // With no second reference, one release of the top reaches the lowest unit.
  EXPECT_TRUE(destroyed);
}

// --- unbuffered files ------------------------------------------------------------

using UnbufferedUnit = TempDir;

TEST_F(UnbufferedUnit, KeepsTheLogicalSizeThatIsNoSectorMultiple) {
  uint32_t sector = KPlatGetSectorSize(dir_.c_str());
  ASSERT_NE(sector, 0u);
  // Ends 123 bytes into a fourth sector, so the logical size and the size in whole sectors differ.
  auto model = Pattern(3 * sector + 123);
  {
    IOUnit *file = Open("u", KPLAT_GENERIC_READ | KPLAT_GENERIC_WRITE, KPLAT_CREATE_ALWAYS,
                        KPLAT_FILE_FLAG_NO_BUFFERING);
    ASSERT_NE(file, nullptr);
    // The sector size is both the block size and the alignment, so transfers to the file are whole
    // sectors from buffers the file can use directly.
    IOUnit *unit = Align(file, sector, 2, 0, true, true, sector);
    ASSERT_NE(unit, nullptr);
    // Uneven pieces: the alignment unit turns them into sector transfers.
    for (size_t at = 0; at < model.size(); at += 700) {
      // The last piece takes what is left: with sectors of 512 the 1659 bytes go out as 700, 700
      // and 259.
      uint32_t piece = static_cast<uint32_t>(std::min<size_t>(700, model.size() - at));
      ASSERT_TRUE(unit->Write(model.data() + at, at, piece));
    }
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, model.size());
    // The check below reads through the file unit, past the cache, so the data has to be written
    // down first.
    ASSERT_TRUE(unit->Flush());
    // The last sector went out whole, but reads end at the logical size.
    std::vector<uint8_t> tail(sector);
    uint32_t got = 0;
    // The file unit now belongs to the stack above it; this pointer is good until that stack is
    // released.
    ASSERT_TRUE(file->Read(tail.data(), 3 * sector, sector, &got));
    EXPECT_EQ(got, 123u);
    EXPECT_FALSE(file->Read(tail.data(), 3 * sector, sector, nullptr));
    IOUnitRelease(unit);
  }
  // Read through an ordinary stream after the release, so this checks the size and bytes left on
  // disk.
  EXPECT_EQ(ReadBytes("u"), model);

  IOUnit *file = Open("u", KPLAT_GENERIC_READ, KPLAT_OPEN_EXISTING, KPLAT_FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(file, nullptr);
  uint64_t size = 0;
  ASSERT_TRUE(file->GetSize(&size));
  EXPECT_EQ(size, model.size());
  // A buffer that is not sector-aligned goes through the transfer buffer.
  std::vector<uint8_t> buffer(model.size() + 1);
  uint32_t got = 0;
  ASSERT_TRUE(file->Read(buffer.data() + 1, 0, static_cast<uint32_t>(model.size()), &got));
  EXPECT_EQ(got, model.size());
  EXPECT_EQ(0, memcmp(buffer.data() + 1, model.data(), model.size()));
  // Takes over the file opened above, so releasing this unit closes it too.
  IOUnit *aligned = Align(file, sector, 2, 0, true, true, sector);
  // Starts 5 bytes into a sector and ends at 3 * sector + 5, within the 123 bytes of the last one.
  ASSERT_TRUE(aligned->Read(buffer.data(), sector + 5, 2 * sector, nullptr));
  EXPECT_EQ(0, memcmp(buffer.data(), model.data() + sector + 5, 2 * sector));
  IOUnitRelease(aligned);
  EXPECT_EQ(ReadBytes("u"), model);

  // Cut inside a sector and grown again, the file shows zeros, not the old
  // bytes the last sector kept.
  file = Open("u", KPLAT_GENERIC_READ | KPLAT_GENERIC_WRITE, KPLAT_OPEN_EXISTING, KPLAT_FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(file, nullptr);
  // The cut falls 10 bytes into the second sector, while an unbuffered write can only store that
  // sector whole.
  ASSERT_TRUE(file->SetSize(sector + 10));
  ASSERT_TRUE(file->SetSize(2 * sector));
  IOUnitRelease(file);
  auto grown = ReadBytes("u");
  ASSERT_EQ(grown.size(), 2u * sector);
  EXPECT_TRUE(std::equal(grown.begin(), grown.begin() + sector + 10, model.begin()));
  // From sector + 10 to 2 * sector there are sector - 10 bytes, 502 for sectors of 512, and each
  // must be zero.
  EXPECT_EQ(std::count(grown.begin() + sector + 10, grown.end(), 0), static_cast<std::ptrdiff_t>(sector - 10));
}

// --- streams -----------------------------------------------------------------------

TEST(Stream, PositionFollowsReadsWritesAndSeeks) {
  auto *lower = new MemoryUnit(Pattern(100));
  auto model = lower->data;
  IOStream *stream = IOStreamCreate(lower);
  ASSERT_NE(stream, nullptr);
  uint8_t buffer[64];
  EXPECT_EQ(IOStreamRead(stream, buffer, 60), 60u);
  // The first read left the position at 60, so 40 of the 60 bytes asked for remain; the read after
  // this one finds none.
  EXPECT_EQ(IOStreamRead(stream, buffer, 60), 40u);
  EXPECT_EQ(0, memcmp(buffer, model.data() + 60, 40));
  EXPECT_EQ(IOStreamRead(stream, buffer, 1), 0u);
  EXPECT_EQ(IOStreamSeek(stream, -10, 2), 90u);
  // Runs from 90 to 102 and so makes the data two bytes longer.
  EXPECT_EQ(IOStreamWrite(stream, "0123456789ab", 12), 12u);
  EXPECT_EQ(IOStreamTell(stream), 102u);
  EXPECT_EQ(IOStreamSeek(stream, -2, 1), 100u);
  // Takes no size: the stream is cut at its current position, which the seek above set to 100.
  EXPECT_TRUE(IOStreamSetSize(stream));
  uint64_t size = 0;
  EXPECT_TRUE(IOStreamGetSize(stream, &size));
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(IOStreamSeek(stream, 5, 0), 5u);
  lower->sizeReadable = false;
  // A seek from the end needs the size. As that cannot be read now, the position stays at 5 and is
  // returned.
  EXPECT_EQ(IOStreamSeek(stream, 0, 2), 5u);
  EXPECT_EQ(IOStreamGetHandle(stream), 42u);
  EXPECT_EQ(IOStreamCreate(nullptr), nullptr);
  // Comes last because the test still reaches into the lower unit through its own pointer above.
  IOStreamRelease(stream);
}

}  // namespace
