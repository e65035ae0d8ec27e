// Fixed streams of the library's own coders. Round trips cannot see a wrong
// weight, step or index entry, since both directions share the table. These
// sizes and CRC-32 values come from a separate, plain implementation of the
// stream formats, so a change to any table or tree rule shows up here.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "KCompInternal.h"
#include "comp_data.h"

namespace {

// A plain linear congruential generator, so the inputs are easy to rebuild
// outside this test.
struct Lcg {
  uint32_t x;
  uint32_t Next() { return x = x * 1103515245u + 12345u; }
};

uint32_t Crc(const uint8_t *data, size_t size) {
  return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));
}

void PutSample(Bytes &out, int v) {
  const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(v, -32768, 32767)));
  out.push_back(static_cast<uint8_t>(s));
  out.push_back(static_cast<uint8_t>(s >> 8));
}

// Mostly eight letters, a quarter any byte: codes from the table, escapes and
// codes of added leaves.
Bytes HuffmanInput() {
  Lcg g{7};
  Bytes out;
  for (int i = 0; i < 3000; ++i) {
    const uint32_t x = g.Next();
    out.push_back(static_cast<uint8_t>(((x >> 16) & 3) == 0 ? x >> 24 : 0x61 + ((x >> 24) & 7)));
  }
  return out;
}

// Triangles with a little noise, silent stretches and full-scale square
// bursts: repeats, step raises, clamping and every code.
Bytes Wave(int samples, int channels, uint32_t seed) {
  Lcg g{seed};
  Bytes out;
  for (int i = 0; i < samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      const uint32_t x = g.Next();
      int tri = (i * (37 + c * 11)) % 2000;
      if (tri >= 1000) tri = 2000 - tri;
      int v = (tri - 500) * (24 + c * 8) + static_cast<int>((x >> 20) & 255) - 128;
      if ((i / 150) % 4 == 3) v = 0;
      if ((i / 150) % 4 == 1) v = (i / 5) % 2 ? 32767 : -32768;
      PutSample(out, v);
    }
  }
  return out;
}

// A stream the coder would not write: any code byte, with 0x81 and 0x82
// scattered in, after the given shift and leading samples.
Bytes AdpcmStream(int channels, int shift, uint32_t seed) {
  Lcg g{seed};
  Bytes out = {0, static_cast<uint8_t>(shift)};
  for (int c = 0; c < channels; ++c) PutSample(out, static_cast<int>(g.Next() >> 16) - 32768);
  for (int i = 0; i < 700; ++i) {
    auto byte = static_cast<uint8_t>(g.Next() >> 24);
    if ((byte & 0xE0) == 0xA0) byte = 0x81;
    if ((byte & 0xE0) == 0xC0) byte = 0x82;
    out.push_back(byte);
  }
  return out;
}

TEST(CompVectors, HuffmanStreamOfEveryTable) {
  struct Case { int type; uint32_t size, crc; };
  const Case cases[] = {
      {0, 2150u, 0x0CDEAD89u}, {1, 2898u, 0x102FCE98u}, {2, 2752u, 0xA6DA6139u},
      {3, 3169u, 0x64E25E1Cu}, {4, 3966u, 0x9DC4097Fu}, {5, 4280u, 0x7E74AC7Au},
      {6, 4115u, 0x0666F03Fu}, {7, 4370u, 0x7189319Au}, {8, 4616u, 0x68414F4Fu},
  };
  const Bytes in = HuffmanInput();
  ASSERT_EQ(Crc(in.data(), in.size()), 0x2F85E32Cu);
  for (const Case &c : cases) {
    Bytes out(8000);
    uint32_t size = static_cast<uint32_t>(out.size());
    int type = c.type;
    KCompHuffmanCompress(out.data(), &size, in.data(), static_cast<uint32_t>(in.size()), &type, 0);
    EXPECT_EQ(size, c.size) << "type " << c.type;
    EXPECT_EQ(Crc(out.data(), size), c.crc) << "type " << c.type;
  }
}

TEST(CompVectors, AdpcmStreamsAndDecodedSamples) {
  struct Coded { int channels, level; uint32_t size, crc; };
  const Coded coded[] = {
      {1, 0, 1282u, 0x85CEDC07u}, {1, 1, 1283u, 0x7C4367D7u}, {1, 3, 1282u, 0x5B7CD0D8u},
      {2, 0, 2560u, 0x8DDDEFF7u}, {2, 1, 2559u, 0xEE3CF36Du}, {2, 3, 2559u, 0x9CAA5A80u},
  };
  for (const Coded &c : coded) {
    const Bytes in = Wave(1200, c.channels, 3 + static_cast<uint32_t>(c.channels));
    Bytes out(in.size());
    uint32_t size = static_cast<uint32_t>(in.size() - 1);
    int type = 0;
    (c.channels == 1 ? KCompAdpcmMonoCompress : KCompAdpcmStereoCompress)(
        out.data(), &size, in.data(), static_cast<uint32_t>(in.size()), &type, c.level);
    EXPECT_EQ(size, c.size) << c.channels << " " << c.level;
    EXPECT_EQ(Crc(out.data(), std::min<size_t>(size, out.size())), c.crc) << c.channels << " " << c.level;
  }

  struct Decoded { int channels, shift; uint32_t size, crc; };
  const Decoded decoded[] = {
      {1, 3, 668u, 0x73F1E672u}, {1, 4, 680u, 0xAD136AD1u}, {1, 5, 742u, 0x91E0EC5Bu},
      {2, 3, 684u, 0x528C7051u}, {2, 4, 746u, 0xDDAE2E15u}, {2, 5, 748u, 0x98130837u},
  };
  for (const Decoded &d : decoded) {
    const Bytes in = AdpcmStream(d.channels, d.shift, 20 + static_cast<uint32_t>(d.shift + d.channels));
    Bytes out(4000);
    uint32_t size = static_cast<uint32_t>(out.size());
    ASSERT_EQ((d.channels == 1 ? KCompAdpcmMonoDecompress : KCompAdpcmStereoDecompress)(
                  out.data(), &size, in.data(), static_cast<uint32_t>(in.size()), 0), 1);
    EXPECT_EQ(size, d.size) << d.channels << " " << d.shift;
    EXPECT_EQ(Crc(out.data(), size), d.crc) << d.channels << " " << d.shift;
  }
}

}  // namespace
