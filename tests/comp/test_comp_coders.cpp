// The library's own coders, called through their method entries: exact
// streams for known inputs, round trips, and decoders fed damaged streams.
#include <gtest/gtest.h>
#include "KilnTestRegex.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "KCompInternal.h"
#include "comp_data.h"

namespace {

Bytes HuffmanCompress(const Bytes &in, int type, uint32_t capacity = 0) {
  Bytes out(capacity ? capacity : in.size() * 2 + 64);
  uint32_t size = static_cast<uint32_t>(out.size());
  KCompHuffmanCompress(out.data(), &size, in.data(), static_cast<uint32_t>(in.size()), &type, 0);
  out.resize(size);
  return out;
}

// Decodes from an input buffer of exactly the stream's size, so a read past
// it is caught by the address sanitizer.
int HuffmanDecompress(const Bytes &in, uint32_t capacity, Bytes *out) {
  out->assign(capacity, 0xEE);
  const Bytes exact(in);
  uint32_t size = capacity;
  const int ok = KCompHuffmanDecompress(out->data(), &size, exact.data(),
                                        static_cast<uint32_t>(exact.size()), 0);
  EXPECT_LE(size, capacity);
  out->resize(size);
  return ok;
}

TEST(CompHuffman, EmptyTypeZeroStreamIsTypeThenEndCode) {
  EXPECT_EQ(HuffmanCompress({}, 0), (Bytes{0x00, 0x04}));
  Bytes out;
  EXPECT_EQ(HuffmanDecompress({0x00, 0x04}, 16, &out), 1);
  EXPECT_TRUE(out.empty());
}

TEST(CompHuffman, EveryTypeRoundTripsEverySampleSet) {
  for (const auto &set : SampleSets(12000)) {
    for (int type = 0; type <= 8; ++type) {
      SCOPED_TRACE(set.name + " type " + std::to_string(type));
      const Bytes packed = HuffmanCompress(set.data, type);
      ASSERT_EQ(packed[0], type);
      Bytes out;
      ASSERT_EQ(HuffmanDecompress(packed, static_cast<uint32_t>(set.data.size()), &out), 1);
      EXPECT_EQ(out, set.data);
    }
  }
}

TEST(CompHuffman, AdaptiveCodesShortenForARepeatedByte) {
  const Bytes few(100, 'x'), many(10000, 'x');
  const Bytes a = HuffmanCompress(few, 0), b = HuffmanCompress(many, 0);
  // The first hundred cost more than a bit each; then the byte's code falls
  // to a single bit.
  EXPECT_GT(a.size() * 8, 100u + 16u);
  EXPECT_LE(b.size(), many.size() / 8 + 16);
  Bytes out;
  HuffmanDecompress(b, 10000, &out);
  EXPECT_EQ(out, many);
}

TEST(CompHuffman, TextTableEscapesAForeignByteOnlyOnce) {
  const Bytes text = TextBytes(4000, 7);
  Bytes once = text, twice = text;
  once.push_back(0x80);
  twice.push_back(0x80);
  twice.push_back(0x80);
  const size_t plain = HuffmanCompress(text, 2).size();
  const size_t first = HuffmanCompress(once, 2).size();
  const size_t second = HuffmanCompress(twice, 2).size();
  // The first 0x80 costs an escape code and 8 bits; the second only a code of
  // the freshly added leaf, which the light weights keep long but well under
  // a byte more than the first.
  EXPECT_GE(first, plain + 1);
  EXPECT_LE(second, first + 2);
  Bytes out;
  HuffmanDecompress(HuffmanCompress(twice, 2), static_cast<uint32_t>(twice.size()), &out);
  EXPECT_EQ(out, twice);
}

TEST(CompHuffman, OutputIsCutAtTheCapacity) {
  const Bytes data = RandomBytes(1000, 5);
  const Bytes cut = HuffmanCompress(data, 0, 300);
  EXPECT_EQ(cut.size(), 300u);
  // Decoding stops after exactly the capacity given.
  const Bytes packed = HuffmanCompress(data, 0);
  Bytes out;
  ASSERT_EQ(HuffmanDecompress(packed, 123, &out), 1);
  EXPECT_EQ(out, Bytes(data.begin(), data.begin() + 123));
}

TEST(CompHuffman, TruncatedStreamStopsAtTheEndOfItsInput) {
  const Bytes data = TextBytes(3000, 9);
  const Bytes packed = HuffmanCompress(data, 2);
  for (size_t keep : {size_t{1}, size_t{2}, packed.size() / 3, packed.size() - 1}) {
    SCOPED_TRACE(keep);
    Bytes out;
    ASSERT_EQ(HuffmanDecompress(Bytes(packed.begin(), packed.begin() + static_cast<long>(keep)),
                                100000, &out), 1);
    // Only symbols whose codes lie wholly in the input come out: a prefix of
    // the data, never bytes decoded from invented bits.
    ASSERT_LE(out.size(), data.size());
    EXPECT_EQ(out, Bytes(data.begin(), data.begin() + static_cast<long>(out.size())));
    EXPECT_LE(out.size(), keep * 8);
  }
  Bytes out;
  EXPECT_EQ(HuffmanDecompress({}, 100, &out), 1);
  EXPECT_TRUE(out.empty());
}

TEST(CompHuffman, StreamsTheCoderCannotWriteFail) {
  Bytes out;
  EXPECT_EQ(HuffmanDecompress({0x09, 0x00, 0x00}, 100, &out), 0);  // no table 9
  EXPECT_EQ(HuffmanDecompress({0xFF, 0x12, 0x34}, 100, &out), 0);

  // An escape of a byte the tree already holds: take the stream of "A" and
  // put 0x00, which the type-0 tree starts with, in place of the escaped 'A'.
  const Bytes a = HuffmanCompress({'A'}, 0), b = HuffmanCompress({'B'}, 0);
  auto bitsAt = [](const Bytes &s, size_t bit) {
    unsigned v = 0;
    for (int i = 0; i < 8; ++i, ++bit)
      if (bit / 8 < s.size() && (s[bit / 8] >> (bit % 8) & 1)) v |= 1u << i;
    return v;
  };
  size_t at = 8;
  while (!(bitsAt(a, at) == 'A' && bitsAt(b, at) == 'B')) ++at;
  Bytes damaged = a;
  for (int i = 0; i < 8; ++i) damaged[(at + i) / 8] &= static_cast<uint8_t>(~(1u << ((at + i) % 8)));
  ASSERT_EQ(HuffmanDecompress(a, 10, &out), 1);
  EXPECT_EQ(out, Bytes{'A'});
  EXPECT_EQ(HuffmanDecompress(damaged, 10, &out), 0);
}

TEST(CompHuffman, CodesLongerThanTheOldRegisterRoundTrip) {
  // Byte frequencies along the Fibonacci numbers grow the adaptive tree about
  // one level per symbol; the rarest symbols, sent last, get codes of 28 bits
  // and more, which with up to 7 pending bits overflow a 32-bit register.
  Bytes data;
  uint32_t f[32] = {1, 1};
  for (int i = 2; i < 32; ++i) f[i] = f[i - 1] + f[i - 2];
  for (int i = 31; i >= 0; --i) data.insert(data.end(), f[i], static_cast<uint8_t>(i + 1));
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>(1 + i));
  const Bytes packed = HuffmanCompress(data, 0);
  Bytes out;
  ASSERT_EQ(HuffmanDecompress(packed, static_cast<uint32_t>(data.size()), &out), 1);
  EXPECT_TRUE(out == data);
}

// --- ADPCM ----------------------------------------------------------------------

Bytes Samples(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(static_cast<unsigned>(v) >> 8));
  }
  return out;
}

Bytes AdpcmCompress(const Bytes &in, int channels, int level, int *type = nullptr) {
  Bytes out(in.size() + 16);
  uint32_t size = static_cast<uint32_t>(in.size() - 1);
  int scratch = 0;
  (channels == 1 ? KCompAdpcmMonoCompress : KCompAdpcmStereoCompress)(
      out.data(), &size, in.data(), static_cast<uint32_t>(in.size()), type ? type : &scratch, level);
  out.resize(std::min<size_t>(size, out.size()));
  return out;
}

Bytes AdpcmDecompress(const Bytes &in, int channels, uint32_t capacity, int *ok = nullptr) {
  Bytes out(capacity);
  const Bytes exact(in);
  uint32_t size = capacity;
  const int result = (channels == 1 ? KCompAdpcmMonoDecompress : KCompAdpcmStereoDecompress)(
      out.data(), &size, exact.data(), static_cast<uint32_t>(exact.size()), 0);
  if (ok) *ok = result;
  out.resize(result ? size : 0);
  return out;
}

int SampleAt(const Bytes &b, size_t i) { return static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8); }

TEST(CompAdpcm, JumpAfterSilenceGivesTheKnownStream) {
  Bytes in;
  for (int i = 0; i < 10; ++i) in.insert(in.end(), {0, 0});
  for (int i = 0; i < 10; ++i) in.insert(in.end(), {0x30, 0x75});  // 30000
  int type = 0;
  const Bytes out = AdpcmCompress(in, 1, 1, &type);
  EXPECT_EQ(type, 6);
  Bytes expected = {0x00, 0x03, 0x00, 0x00};
  expected.insert(expected.end(), 9, 0x80);
  expected.insert(expected.end(), 6, 0x81);
  expected.push_back(0x05);
  ASSERT_GE(out.size(), expected.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(expected.size())), expected);
  const Bytes decoded = AdpcmDecompress(out, 1, static_cast<uint32_t>(in.size()));
  ASSERT_EQ(decoded.size(), in.size());
  EXPECT_EQ(SampleAt(decoded, 9), 0);
  EXPECT_EQ(SampleAt(decoded, 10), 27980);
}

TEST(CompAdpcm, LevelSetsBitsAndTypeValue) {
  const Bytes in = AudioBytes(200, 1, 3);
  struct Case { int level, byte1, type; };
  for (const Case c : {Case{1, 3, 6}, Case{2, 3, 6}, Case{3, 5, 8}, Case{0, 4, 7}, Case{9, 4, 7}}) {
    int type = -1;
    const Bytes out = AdpcmCompress(in, 1, c.level, &type);
    EXPECT_EQ(out[1], c.byte1) << c.level;
    EXPECT_EQ(type, c.type) << c.level;
  }
}

TEST(CompAdpcm, MarkerBudgetLimitsStepRaises) {
  // Five samples: the budget is 5 - 4 = 1, so one 0x81 and then a code with
  // the step reached.
  const Bytes out = AdpcmCompress(Samples({0, 30000, 30000, 30000, 30000}), 1, 1);
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out[4], 0x81);
  EXPECT_LT(out[5], 0x80);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0x81), 1);
}

TEST(CompAdpcm, StereoAlternatesAndAStepRaiseKeepsTheChannel) {
  // Channel 0 stays silent, channel 1 jumps: its 0x81 bytes come between
  // channel 0's repeats and do not shift the alternation.
  Bytes in = Samples({0, 0});
  for (int i = 0; i < 20; ++i) {
    const Bytes pair = Samples({0, i < 2 ? 0 : 20000});
    in.insert(in.end(), pair.begin(), pair.end());
  }
  const Bytes out = AdpcmCompress(in, 2, 0);
  EXPECT_EQ(out[6], 0x80);  // channel 0
  EXPECT_EQ(out[7], 0x80);  // channel 1
  EXPECT_EQ(out[8], 0x80);  // channel 0
  EXPECT_EQ(out[9], 0x80);  // channel 1
  EXPECT_EQ(out[10], 0x80);  // channel 0
  EXPECT_EQ(out[11], 0x81);  // channel 1 raises its step ...
  const Bytes decoded = AdpcmDecompress(out, 2, static_cast<uint32_t>(in.size()));
  ASSERT_EQ(decoded.size(), in.size());
  for (size_t n = 0; n < decoded.size() / 4; ++n) {
    EXPECT_EQ(SampleAt(decoded, 2 * n), 0) << n;  // ... while channel 0 stays silent
  }
  EXPECT_NEAR(SampleAt(decoded, decoded.size() / 2 - 1), 20000, 2000);
}

TEST(CompAdpcm, AudioRoundTripTracksTheSignal) {
  for (int channels : {1, 2}) {
    for (int level : {1, 0, 3}) {
      const Bytes in = AudioBytes(6000, channels, 11);
      const Bytes out = AdpcmCompress(in, channels, level);
      ASSERT_LT(out.size(), in.size() - 1);
      const Bytes decoded = AdpcmDecompress(out, channels, static_cast<uint32_t>(in.size()));
      ASSERT_EQ(decoded.size(), in.size());
      double error = 0, signal = 0;
      for (size_t i = 0; i < in.size() / 2; ++i) {
        const double d = SampleAt(decoded, i) - SampleAt(in, i);
        error += d * d;
        signal += double(SampleAt(in, i)) * SampleAt(in, i);
      }
      // More bits per sample, less error; even 4 bits keep the tone.
      EXPECT_GT(10 * std::log10(signal / error), level == 3 ? 20.0 : 10.0)
          << channels << " " << level;
    }
  }
}

TEST(CompAdpcm, OddLengthAndSmallCapacity) {
  Bytes in = AudioBytes(100, 1, 2);
  in.push_back(0x55);
  const Bytes out = AdpcmCompress(in, 1, 0);
  EXPECT_EQ(AdpcmDecompress(out, 1, static_cast<uint32_t>(in.size())).size(), in.size() - 1);
  // A capacity of 41 bytes holds 20 whole samples.
  EXPECT_EQ(AdpcmDecompress(out, 1, 41).size(), 40u);
  EXPECT_EQ(AdpcmDecompress(out, 1, 1).size(), 0u);
}

TEST(CompAdpcm, HeaderLongerThanTheInputIsRefused) {
  int ok = -1;
  EXPECT_TRUE(AdpcmDecompress({0x00, 0x03, 0x10}, 1, 100, &ok).empty());
  EXPECT_EQ(ok, 0);
  AdpcmDecompress({0x00, 0x03, 0x10, 0x00, 0x20}, 2, 100, &ok);
  EXPECT_EQ(ok, 0);
  // Exactly the header is a block of leading samples only.
  const Bytes one = AdpcmDecompress({0x00, 0x03, 0x34, 0x12}, 1, 100, &ok);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(one, (Bytes{0x34, 0x12}));
}

// --- zero runs ------------------------------------------------------------------

Bytes SparseCompress(const Bytes &in) {
  Bytes out(in.size() + 8, 0xEE);
  uint32_t size = static_cast<uint32_t>(in.size() - 1);
  const uint32_t untouched = size;
  KCompSparseCompress(out.data(), &size, in.data(), static_cast<uint32_t>(in.size()), nullptr, 0);
  if (size == untouched) return {};
  out.resize(size);
  return out;
}

TEST(CompSparse, KnownStreams) {
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes ones40(40, 1), ones5(5, 1);
  struct Case { const char *name; Bytes in, expected; };
  const Case cases[] = {
      {"100 zeros", Bytes(100, 0), {0, 0, 0, 0x64, 0x44}},
      {"1000 zeros", Bytes(1000, 0), {0, 0, 0x03, 0xE8, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x0E}},
      {"40 ones, 60 zeros", cat({ones40, Bytes(60, 0)}), cat({{0, 0, 0, 0x64, 0x88}, ones40, {0x1C}})},
      {"5 ones, 60 zeros, 2", cat({ones5, Bytes(60, 0), {2}}),
       cat({{0, 0, 0, 0x42, 0x80}, ones5, Bytes(27, 0), {0x01, 0x80, 0x02}})},
      // 191 is the last length split as 32 then 159; above it 159 goes first.
      {"191 ones, 191 zeros", cat({Bytes(191, 1), Bytes(191, 0)}),
       cat({{0, 0, 0x01, 0x7E, 0x80}, Bytes(32, 1), {0xFF}, Bytes(159, 1), {0x00, 0x7F}})},
      {"192 ones, 192 zeros", cat({Bytes(192, 1), Bytes(192, 0)}),
       cat({{0, 0, 0x01, 0x80, 0xFF}, Bytes(159, 1), {0x81}, Bytes(33, 1), {0x7F, 0x01}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes out = SparseCompress(c.in);
    EXPECT_EQ(out, c.expected);
    Bytes back(c.in.size());
    uint32_t size = static_cast<uint32_t>(back.size());
    ASSERT_EQ(KCompSparseDecompress(back.data(), &size, out.data(), static_cast<uint32_t>(out.size()), 0), 1);
    EXPECT_EQ(back, c.in);
  }
  Bytes nonzero(200);
  std::iota(nonzero.begin(), nonzero.end(), 1);
  for (auto &b : nonzero) b |= 1;
  EXPECT_TRUE(SparseCompress(nonzero).empty());  // size left untouched
}

TEST(CompSparse, RoundTripsKeepShortZeroRunsInLiterals) {
  Bytes mixed;
  for (int i = 0; i < 50; ++i) {
    mixed.insert(mixed.end(), static_cast<size_t>(i % 31), 0);  // runs under 32 stay literal
    mixed.insert(mixed.end(), {7, 8, 9});
    if (i % 7 == 0) mixed.insert(mixed.end(), static_cast<size_t>(30 + i * 9), 0);
  }
  for (const Bytes &in : {mixed, SparseBytes(20000, 8), Bytes(33, 0), Bytes(70000, 0)}) {
    const Bytes out = SparseCompress(in);
    ASSERT_FALSE(out.empty());
    Bytes back(in.size());
    uint32_t size = static_cast<uint32_t>(back.size());
    ASSERT_EQ(KCompSparseDecompress(back.data(), &size, out.data(), static_cast<uint32_t>(out.size()), 0), 1);
    EXPECT_EQ(size, in.size());
    EXPECT_EQ(back, in);
  }
}

TEST(CompSparse, DecoderStaysInsideBothBuffers) {
  auto decode = [](const Bytes &in, uint32_t capacity, Bytes *out) {
    out->assign(capacity, 0xEE);
    const Bytes exact(in);
    uint32_t size = capacity;
    const int ok = KCompSparseDecompress(out->data(), &size, exact.data(),
                                         static_cast<uint32_t>(exact.size()), 0);
    if (ok) out->resize(size);
    return ok;
  };
  Bytes out;
  EXPECT_EQ(decode({0, 0, 0, 5}, 10, &out), 0);                  // shorter than 5 bytes
  EXPECT_EQ(decode({0, 0, 1, 0, 0x7F}, 100, &out), 0);           // header 256 > capacity 100
  // Input that ends before the header's size is reached has lost data: a
  // literal run cut short, or no run left for the rest.
  EXPECT_EQ(decode({0, 0, 0, 40, 0x80, 1, 2, 3}, 40, &out), 0);
  EXPECT_EQ(decode({0, 0, 0, 90, 0x00}, 90, &out), 0);
  // The last run is cut to the header's size; the coder ends a tail that way.
  ASSERT_EQ(decode({0, 0, 0, 3, 0x80, 1, 2, 3}, 40, &out), 1);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  ASSERT_EQ(decode({0, 0, 0, 40, 0x1F}, 40, &out), 1);
  EXPECT_EQ(out, Bytes(40, 0));
  // An empty block needs no output buffer at all.
  uint32_t none = 0;
  const uint8_t empty[] = {0, 0, 0, 0, 0x80};
  EXPECT_EQ(KCompSparseDecompress(nullptr, &none, empty, sizeof empty, 0), 1);
  EXPECT_EQ(none, 0u);
}

}  // namespace

namespace {

TEST(CompBzip2DeathTest, ALibraryFailureOtherThanAFullOutputIsFatal) {
#if !KILN_HAVE_BZIP2
  GTEST_SKIP() << "this build has no libbz2, so no bzip2 method";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // libbz2 refuses a null output with a parameter error (-2).
  const Bytes data = TextBytes(100, 1);
  EXPECT_EXIT(
      {
        uint32_t size = 50;
        int type = 0;
        KCompBzip2Compress(nullptr, &size, data.data(), static_cast<uint32_t>(data.size()), &type, 0);
      },
      testing::ExitedWithCode(1), "bzip2Compress:-2");
#endif
}

TEST(CompBzip2, FullOutputCountsAsNotSmaller) {
#if !KILN_HAVE_BZIP2
  GTEST_SKIP() << "this build has no libbz2, so no bzip2 method";
#else
  const Bytes data = RandomBytes(1000, 2);
  Bytes out(100);
  uint32_t size = 100;
  int type = 0;
  KCompBzip2Compress(out.data(), &size, data.data(), 1000, &type, 0);
  EXPECT_EQ(size, 1000u);
#endif
}

}  // namespace
