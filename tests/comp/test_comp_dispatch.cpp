// The dispatcher: method chains, the acceptance rule and the stored form,
// in-place and overlapping buffers, damaged blocks and the work buffer shared
// between threads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "KComp.h"
#include "KCompInternal.h"
#include "KErr.h"
#include "comp_data.h"
#if KILN_HAVE_BZIP2
#include <bzlib.h>
#endif

namespace {

Bytes Compress(const Bytes &in, uint32_t mask, int type = 0, int level = 0) {
  Bytes out(in.size());
  uint32_t size = static_cast<uint32_t>(out.size());
  EXPECT_EQ(KCompCompress(out.data(), &size, in.data(), static_cast<uint32_t>(in.size()), mask, type, level), 1);
  out.resize(size);
  return out;
}

int Decompress(const Bytes &block, size_t uncompressed, Bytes *out) {
  out->assign(uncompressed, 0xEE);
  uint32_t size = static_cast<uint32_t>(uncompressed);
  const int ok = KCompDecompress(out->data(), &size, block.data(), static_cast<uint32_t>(block.size()));
  if (ok) out->resize(size);
  return ok;
}

TEST(CompDispatch, EveryLosslessChainRoundTrips) {
  const uint32_t lossless[] = {KCOMP_HUFFMAN, KCOMP_ZLIB, KCOMP_BZIP2, KCOMP_SPARSE};
  for (const auto &set : SampleSets(16000)) {
    for (uint32_t combo = 1; combo < 16; ++combo) {
      uint32_t mask = 0;
      for (int i = 0; i < 4; ++i)
        if (combo & (1u << i)) mask |= lossless[i];
      const int types = (mask & KCOMP_HUFFMAN) ? 9 : 1;
      const int levels = (mask & KCOMP_ZLIB) ? 4 : 1;
      for (int type = 0; type < types; ++type) {
        for (int level = 0; level < levels; ++level) {
          SCOPED_TRACE(set.name + " mask " + std::to_string(mask) + " type " + std::to_string(type) +
                       " level " + std::to_string(level));
          const Bytes block = Compress(set.data, mask, type, level);
          ASSERT_LE(block.size(), set.data.size());
          if (block.size() < set.data.size()) {
            EXPECT_EQ(block[0] & ~mask, 0);
          }
          Bytes out;
          ASSERT_EQ(Decompress(block, set.data.size(), &out), 1);
          ASSERT_EQ(out, set.data);
        }
      }
    }
  }
}

TEST(CompDispatch, SparseDataShrinksWithEveryMethod) {
  const Bytes data = SparseBytes(16000, 3);
  for (uint32_t mask : {KCOMP_HUFFMAN, KCOMP_ZLIB, KCOMP_BZIP2, KCOMP_SPARSE, 0x21u}) {
    if (!KILN_HAVE_BZIP2 && mask == KCOMP_BZIP2) continue;  // the unavailable method: see below
    const Bytes block = Compress(data, mask);
    EXPECT_LT(block.size(), data.size() / 2) << mask;
    EXPECT_EQ(block[0], mask);
  }
}

TEST(CompDispatch, StoredWhenNoMethodSavesTwoBytes) {
  const Bytes text = TextBytes(3000, 4), random = RandomBytes(3000, 4);
  for (uint32_t mask : {0u, 0x04u, 0x08u, 0x0Cu}) {
    EXPECT_EQ(Compress(text, mask), text) << mask;
  }
  EXPECT_EQ(Compress(random, KCOMP_ZLIB), random);
  // Huffman takes the low byte of the type value; there is no table above 8.
  EXPECT_EQ(Compress(text, KCOMP_HUFFMAN, 9), text);
  EXPECT_EQ(Compress(text, KCOMP_HUFFMAN, 0x102), Compress(text, KCOMP_HUFFMAN, 2));
  Bytes out;
  ASSERT_EQ(Decompress(random, random.size(), &out), 1);
  EXPECT_EQ(out, random);

  uint32_t size = 8;
  const uint8_t one[1] = {0};
  uint8_t dest[8];
  ASSERT_EQ(KCompCompress(dest, &size, one, 1, 0xFF, 0, 0), 1);  // a single byte is always stored
  EXPECT_EQ(size, 1u);
}

// Finds a text-plus-noise input that zlib at its default level shrinks by
// exactly `saving` bytes.
Bytes DataZlibShrinksBy(int saving) {
  const Bytes noise = RandomBytes(600, 21), text = TextBytes(400, 22);
  for (size_t t = 0; t < text.size(); ++t) {
    for (size_t r = 0; r < 120; ++r) {
      Bytes data(text.begin(), text.begin() + static_cast<long>(t));
      data.insert(data.end(), noise.begin(), noise.begin() + static_cast<long>(r + 200));
      uLongf size = compressBound(data.size());
      Bytes out(size);
      compress2(out.data(), &size, data.data(), data.size(), Z_DEFAULT_COMPRESSION);
      if (size + saving == data.size()) return data;
    }
  }
  return {};
}

TEST(CompDispatch, AMethodMustSaveTwoBytes) {
  const Bytes one = DataZlibShrinksBy(1), two = DataZlibShrinksBy(2);
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(Compress(one, KCOMP_ZLIB), one);
  const Bytes block = Compress(two, KCOMP_ZLIB);
  EXPECT_EQ(block.size(), two.size() - 1);
  EXPECT_EQ(block[0], KCOMP_ZLIB);
}

// Each level picks its zlib level: the block after the mask byte is exactly
// what zlib writes at that level with the same stream settings.
TEST(CompDispatch, LevelPicksTheZlibLevel) {
  const Bytes text = TextBytes(30000, 5);
  struct Case { int level, zlibLevel; };
  const Case cases[] = {{1, 9}, {2, 1}, {3, Z_DEFAULT_COMPRESSION}, {0, Z_DEFAULT_COMPRESSION},
                        {7, Z_DEFAULT_COMPRESSION}};
  for (const Case &c : cases) {
    Bytes expected(compressBound(static_cast<uLong>(text.size())));
    uLongf size = expected.size();
    ASSERT_EQ(compress2(expected.data(), &size, text.data(), text.size(), c.zlibLevel), Z_OK);
    expected.resize(size);
    expected.insert(expected.begin(), KCOMP_ZLIB);
    EXPECT_EQ(Compress(text, KCOMP_ZLIB, 0, c.level), expected) << "level " << c.level;
  }
}

TEST(CompDispatch, InPlaceAndOverlappingCompressionMatchSeparateBuffers) {
  const Bytes data = TextBytes(20000, 6);
  for (uint32_t mask : {0x03u, 0x02u, 0x21u, 0x33u}) {
    const Bytes expected = Compress(data, mask, 2, 0);
    for (long shift : {0L, -5L, 7L}) {
      SCOPED_TRACE(std::to_string(mask) + " shift " + std::to_string(shift));
      Bytes buffer(data.size() + 16);
      std::copy(data.begin(), data.end(), buffer.begin() + 8);
      uint32_t size = static_cast<uint32_t>(data.size());
      ASSERT_EQ(KCompCompress(buffer.data() + 8 + shift, &size, buffer.data() + 8,
                              static_cast<uint32_t>(data.size()), mask, 2, 0), 1);
      ASSERT_EQ(size, expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + 8 + shift));
    }
  }
}

TEST(CompDispatch, ZlibThenBzip2OnTheZlibOutput) {
#if !KILN_HAVE_BZIP2
  GTEST_SKIP() << "this build has no libbz2, so no bzip2 method";
#else
  // Long zero runs leave zlib output repetitive enough for bzip2 to shrink.
  const Bytes data(1 << 20, 0);
  const Bytes block = Compress(data, KCOMP_ZLIB | KCOMP_BZIP2);
  ASSERT_EQ(block[0], 0x12);
  EXPECT_EQ(std::memcmp(block.data() + 1, "BZh9", 4), 0);
  // Undo by hand: bzip2 first, then zlib.
  Bytes inner(data.size());
  unsigned innerSize = static_cast<unsigned>(inner.size());
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(inner.data()), &innerSize,
                                       const_cast<char *>(reinterpret_cast<const char *>(block.data() + 1)),
                                       static_cast<unsigned>(block.size() - 1), 0, 0), 0);
  EXPECT_EQ(inner[0], 0x78);  // a zlib header
  Bytes plain(data.size());
  uLongf plainSize = plain.size();
  ASSERT_EQ(uncompress(plain.data(), &plainSize, inner.data(), innerSize), Z_OK);
  plain.resize(plainSize);
  EXPECT_EQ(plain, data);
  Bytes out;
  ASSERT_EQ(Decompress(block, data.size(), &out), 1);
  EXPECT_EQ(out, data);
#endif
}

#if !KILN_HAVE_BZIP2
// Without libbz2 the method is unavailable: compression never picks it (the
// data is stored or another method of the mask serves), and a block that
// needs it does not decompress (50) rather than giving wrong bytes.
TEST(CompDispatch, WithoutLibbz2TheBzip2MethodIsNeverChosenAndItsBlocksFail) {
  const Bytes data = SparseBytes(16000, 3);
  EXPECT_EQ(Compress(data, KCOMP_BZIP2), data);
  const Bytes block = Compress(data, KCOMP_BZIP2 | KCOMP_ZLIB);
  ASSERT_LT(block.size(), data.size());
  EXPECT_EQ(block[0], KCOMP_ZLIB);
  Bytes out;
  ASSERT_EQ(Decompress(block, data.size(), &out), 1);
  EXPECT_EQ(out, data);
  const Bytes bzip2Block = {KCOMP_BZIP2, 'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  KErrSetLastError(0);
  EXPECT_EQ(Decompress(bzip2Block, 100, &out), 0);
  EXPECT_EQ(KErrGetLastError(), 50u);
}
#endif

TEST(CompDispatch, AdpcmChainsHandTheirTypeToHuffman) {
  const Bytes audio = AudioBytes(8000, 1, 9);
  struct Case { int level, type; };
  for (const Case c : {Case{1, 6}, Case{0, 7}, Case{3, 8}}) {
    const Bytes adpcm = Compress(audio, KCOMP_ADPCM_MONO, 0, c.level);
    const Bytes both = Compress(audio, KCOMP_ADPCM_MONO | KCOMP_HUFFMAN, 0, c.level);
    ASSERT_EQ(both[0], 0x41);
    EXPECT_EQ(both[1], c.type);  // the Huffman stream names the ADPCM table
    EXPECT_LT(both.size(), adpcm.size());
    Bytes fromBoth, fromAdpcm;
    ASSERT_EQ(Decompress(both, audio.size(), &fromBoth), 1);
    ASSERT_EQ(Decompress(adpcm, audio.size(), &fromAdpcm), 1);
    EXPECT_EQ(fromBoth, fromAdpcm);
    EXPECT_EQ(fromBoth.size(), audio.size());
  }
  const Bytes stereo = AudioBytes(8000, 2, 9);
  const Bytes block = Compress(stereo, KCOMP_ADPCM_STEREO | KCOMP_SPARSE | KCOMP_ZLIB, 0, 2);
  EXPECT_EQ(block[0] & KCOMP_ADPCM_STEREO, KCOMP_ADPCM_STEREO);
  Bytes out;
  ASSERT_EQ(Decompress(block, stereo.size(), &out), 1);
  EXPECT_EQ(out.size(), stereo.size());
}

TEST(CompDispatch, MaskByteZeroAndUnknownBits) {
  Bytes out;
  ASSERT_EQ(Decompress({0x00, 'a', 'b', 'c'}, 10, &out), 1);
  EXPECT_EQ(out, (Bytes{'a', 'b', 'c'}));
  for (uint8_t mask : {0x04, 0x08, 0x06, 0x0C, 0xFF}) {
    KErrSetLastError(1234);
    EXPECT_EQ(Decompress({mask, 1, 2, 3}, 10, &out), 0) << int(mask);
    EXPECT_EQ(KErrGetLastError(), 1234u);
  }
}

TEST(CompDispatch, InvalidArguments) {
  uint8_t buffer[16] = {1, 2, 3};
  uint32_t size = 16;
  struct Call { const char *name; int result; };
  auto expect87 = [](int result) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(KErrGetLastError(), 87u);
    KErrSetLastError(0);
  };
  expect87(KCompCompress(nullptr, &size, buffer, 4, 2, 0, 0));
  expect87(KCompCompress(buffer, nullptr, buffer, 4, 2, 0, 0));
  expect87(KCompCompress(buffer, &size, nullptr, 4, 2, 0, 0));
  size = 3;
  expect87(KCompCompress(buffer, &size, buffer, 4, 2, 0, 0));
  size = 16;
  expect87(KCompDecompress(buffer, &size, buffer, 0));
  expect87(KCompDecompress(nullptr, &size, buffer, 3));
  size = 2;
  expect87(KCompDecompress(buffer, &size, buffer, 3));
  size = 16;
  ASSERT_EQ(KCompCompress(buffer, &size, buffer, 0, 2, 0, 0), 1);
  EXPECT_EQ(size, 0u);
}

TEST(CompDispatch, DamagedChainsFailCleanly) {
  const Bytes sparse = SparseBytes(20000, 12), audio = AudioBytes(10000, 2, 12);
  for (uint32_t mask : {0x01u, 0x02u, 0x10u, 0x20u, 0x21u, 0x41u, 0x80u, 0x82u}) {
    const Bytes &data = mask >= 0x40 ? audio : sparse;
    const Bytes block = Compress(data, mask, 0, 0);
    ASSERT_LT(block.size(), data.size());
    for (size_t cut : {block.size() / 2, block.size() - 3}) {
      Bytes truncated(block.begin(), block.begin() + static_cast<long>(cut));
      Bytes out;
      uint32_t size = static_cast<uint32_t>(data.size());
      out.resize(size);
      if (KCompDecompress(out.data(), &size, truncated.data(), static_cast<uint32_t>(cut))) {
        EXPECT_LE(size, data.size()) << mask;
      }
    }
    Bytes flipped = block;
    for (size_t i = 2; i < flipped.size(); i += 97) flipped[i] ^= 0x5A;
    Bytes out;
    uint32_t size = static_cast<uint32_t>(data.size());
    out.resize(size);
    if (KCompDecompress(out.data(), &size, flipped.data(), static_cast<uint32_t>(flipped.size()))) {
      EXPECT_LE(size, data.size());
    }
  }
  // A zero-run stage whose size exceeds the capacity ends the chain.
  const Bytes lying = {KCOMP_SPARSE, 0, 1, 0, 0, 0x7F};
  Bytes out;
  EXPECT_EQ(Decompress(lying, 100, &out), 0);
}

// A zero-run block cut anywhere has lost data: it must fail rather than
// report the full size with zeros in place of what is missing. Behind
// Huffman, a cut that only loses the end code still yields every byte.
TEST(CompDispatch, EveryTruncationOfAZeroRunBlockFails) {
  const Bytes data = SparseBytes(6000, 21);
  for (uint32_t mask : {0x20u, 0x21u}) {
    const Bytes block = Compress(data, mask);
    ASSERT_EQ(block[0], mask);
    size_t accepted = 0;
    for (size_t cut = 1; cut < block.size(); ++cut) {
      const Bytes truncated(block.begin(), block.begin() + static_cast<long>(cut));
      Bytes out;
      if (Decompress(truncated, data.size(), &out)) {
        ++accepted;
        EXPECT_EQ(out, data) << "mask " << mask << ", cut at " << cut;
      }
    }
    if (mask == 0x20u) {
      EXPECT_EQ(accepted, 0u);
    }
  }
}

// The zlib method's verdict on a stream, and what it yields, must be zlib's
// own one-shot inflate's: every truncation, damage to the header or the
// Adler-32, a preset dictionary, a window above 32 KiB, a match before the
// first byte, bytes after the stream's end and capacities just too small or
// larger than needed.
TEST(CompDispatch, ZlibBlocksExpandAsZlibInflatesThem) {
  auto inflateOnce = [](const Bytes &stream, size_t capacity, Bytes *out) {
    out->assign(capacity, 0);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef *>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out->data();
    z.avail_out = static_cast<uInt>(capacity);
    const bool ok = inflate(&z, Z_FINISH) == Z_STREAM_END;
    out->resize(z.total_out);
    inflateEnd(&z);
    return ok;
  };
  auto deflated = [](const Bytes &data, int level) {
    uLongf size = compressBound(data.size());
    Bytes stream(size);
    EXPECT_EQ(compress2(stream.data(), &size, data.data(), data.size(), level), Z_OK);
    stream.resize(size);
    return stream;
  };
  // A header with its check bits made right again after a change.
  auto withHeader = [](Bytes stream, uint8_t cmf, uint8_t flags) {
    stream[0] = cmf;
    stream[1] = static_cast<uint8_t>(flags & 0xE0);
    stream[1] = static_cast<uint8_t>(stream[1] + (31 - (stream[0] * 256 + stream[1]) % 31) % 31);
    return stream;
  };
  const Bytes data = TextBytes(3000, 40);
  const Bytes stream = deflated(data, 6);
  // One fixed-code block whose first symbol is a match of distance 1.
  const Bytes tooFarBack = {0x78, 0x9C, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  struct Case {
    const char *what;
    Bytes stream;
    size_t capacity;
  };
  std::vector<Case> cases = {
      {"whole", stream, data.size()},
      {"stored blocks", deflated(data, 0), data.size() + 100},
      {"room to spare", stream, data.size() + 500},
      {"one byte short", stream, data.size() - 1},
      {"preset dictionary", withHeader(stream, 0x78, 0x20 | stream[1]), data.size()},
      {"window above 32 KiB", withHeader(stream, 0x88, stream[1]), data.size()},
      {"small window", withHeader(stream, 0x28, stream[1]), data.size()},
      {"match before the start", tooFarBack, 100},
  };
  Bytes trailing = stream;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  cases.push_back({"bytes after the end", trailing, data.size()});
  Bytes badHeader = stream, badAdler = stream, badData = stream;
  badHeader[1] ^= 1;
  badAdler.back() ^= 0x10;
  badData[stream.size() / 2] ^= 0x21;
  cases.push_back({"header check", badHeader, data.size()});
  cases.push_back({"adler-32", badAdler, data.size()});
  cases.push_back({"damaged data", badData, data.size()});
  for (size_t cut = 1; cut < stream.size(); cut += cut < 16 || stream.size() - cut < 16 ? 1 : 37)
    cases.push_back({"cut", Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)), data.size()});

  for (const Case &c : cases) {
    Bytes expected, block = {KCOMP_ZLIB};
    block.insert(block.end(), c.stream.begin(), c.stream.end());
    ASSERT_LT(block.size(), c.capacity) << c.what;  // a compressed block, not the stored form
    const bool zlibOk = inflateOnce(c.stream, c.capacity, &expected);
    Bytes out(c.capacity, 0xEE);
    uint32_t size = static_cast<uint32_t>(c.capacity);
    const bool ok = KCompDecompress(out.data(), &size, block.data(), static_cast<uint32_t>(block.size())) != 0;
    ASSERT_EQ(ok, zlibOk) << c.what << " (" << c.stream.size() << " bytes)";
    if (ok) {
      out.resize(size);
      EXPECT_EQ(out, expected) << c.what;
    }
  }
}

// The one difference from zlib that comparing the two ever showed: zlib
// refuses a dynamic block whose header announces more than 286 length or 30
// distance codes, even when the extra ones are never used; the zlib method,
// where it expands with libdeflate, decodes such a block to what it encodes.
TEST(CompDispatch, AZlibBlockAnnouncingUnusedExtraCodesIsDecoded) {
  const char *hex =
      "789cf5ccd10d80300805c07fa778abd18281d88a29c4aeef12fe72035caa8056577b056d78bf608125c4a09bd17d3e4b2284b12d"
      "158429a9cef0139601df3792da9023eba9a79e7aeaf9f5f900dc0504eb";
  Bytes stream;
  for (const char *at = hex; at[0] && at[1]; at += 2)
    stream.push_back(static_cast<uint8_t>(std::stoi(std::string(at, 2), nullptr, 16)));
  Bytes inflated(1440);
  uLongf length = inflated.size();
  EXPECT_EQ(uncompress(inflated.data(), &length, stream.data(), stream.size()), Z_DATA_ERROR);
  Bytes block = {KCOMP_ZLIB}, out;
  block.insert(block.end(), stream.begin(), stream.end());
  ASSERT_EQ(Decompress(block, 1440, &out), KILN_HAVE_LIBDEFLATE);
  if (KILN_HAVE_LIBDEFLATE) {
    EXPECT_EQ(out.size(), 1440u);
  }
}

TEST(CompDispatch, DestinationJustBeforeItsSourceIsNotOverwrittenWhileRead) {
  // The block sits a little behind the destination: the two do not meet over
  // the block's own length, but the expanded data reaches well past it.
  Bytes data;
  for (int i = 0; i < 16; ++i) {
    const Bytes text = TextBytes(400, 13 + i);
    data.insert(data.end(), text.begin(), text.end());
    data.insert(data.end(), 100, 0);
  }
  for (uint32_t mask : {KCOMP_ZLIB, KCOMP_HUFFMAN, KCOMP_SPARSE | KCOMP_HUFFMAN}) {
    const Bytes block = Compress(data, mask, 2, 0);
    ASSERT_LT(block.size(), data.size());
    ASSERT_EQ(block[0], mask);
    const size_t offset = block.size() + 10;
    Bytes buffer(offset + data.size());
    std::copy(block.begin(), block.end(), buffer.begin() + static_cast<long>(offset));
    uint32_t size = static_cast<uint32_t>(data.size());
    ASSERT_EQ(KCompDecompress(buffer.data(), &size, buffer.data() + offset,
                              static_cast<uint32_t>(block.size())), 1) << mask;
    ASSERT_EQ(size, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin())) << mask;
  }
}

TEST(CompDispatch, BusySharedBufferSendsAnotherThreadToAPrivateOne) {
  const Bytes data = TextBytes(30000, 14);
  const Bytes expected = Compress(data, 0x03, 2, 0);
  KCompDestroy();
  // This thread holds the shared buffer, marked with a pattern.
  KCompWorkLease held;
  uint8_t *shared = held.Take(100000);
  ASSERT_TRUE(held.Shared());
  std::memset(shared, 0xA5, 100000);
  auto other = std::async(std::launch::async, [&] { return Compress(data, 0x03, 2, 0); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(other.get(), expected);
  for (size_t i = 0; i < 100000; ++i) ASSERT_EQ(shared[i], 0xA5) << i;
  held.Release();
  // Free again, it serves the next call; it only grows.
  KCompWorkLease next;
  EXPECT_EQ(next.Take(10), shared);
  EXPECT_TRUE(next.Shared());
  next.Release();
  KCompDestroy();
}

TEST(CompDispatch, TwoThreadsCompressAtOnce) {
  const Bytes a = TextBytes(40000, 15), b = SparseBytes(40000, 16);
  const Bytes expectedA = Compress(a, 0x23, 2, 0), expectedB = Compress(b, 0x23, 0, 0);
  auto run = [](const Bytes *in, const Bytes *expected, int type) {
    for (int i = 0; i < 30; ++i) {
      Bytes out(in->size());
      uint32_t size = static_cast<uint32_t>(out.size());
      if (!KCompCompress(out.data(), &size, in->data(), static_cast<uint32_t>(in->size()), 0x23, type, 0))
        return false;
      out.resize(size);
      Bytes back(in->size());
      uint32_t backSize = static_cast<uint32_t>(back.size());
      if (out != *expected || !KCompDecompress(back.data(), &backSize, out.data(), size) || back != *in)
        return false;
    }
    return true;
  };
  auto first = std::async(std::launch::async, run, &a, &expectedA, 2);
  auto second = std::async(std::launch::async, run, &b, &expectedB, 0);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

}  // namespace
