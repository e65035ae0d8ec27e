// The byte, decimal and serial forms of big numbers: round trips, cuts, the
// caller's growable arrays, and the setters.
#include "big_test_util.h"

#include "KMem.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// These tests push numbers out through each form and read them back, checking the exact bytes,
// text, counts and capacities on the way. This helper copies the bytes KBigGetBinary points at
// into a vector, so a result can be compared whole. The growable arrays start zeroed, are passed
// to successive calls whose last argument chooses between replacing (0) and appending (1), and
// must be released with the matching free call. Damaged or short input is checked for its defined
// result as well.
std::vector<uint8_t> Binary(KBig a) {
  const uint8_t *bytes = nullptr;
  uint32_t size = 0;
  KBigGetBinary(a, &bytes, &size);
  return {bytes, bytes + size};
}

TEST(BigForms, BinaryIsMinimalLittleEndian) {
  struct Case {
    std::vector<uint8_t> in, out;
  };
  // High zero bytes are dropped but low ones stay, and zero has the empty form rather than a
  // single zero byte.
  const Case cases[] = {
      {{0x01, 0x02}, {0x01, 0x02}},
      {{0x01, 0x02, 0x00, 0x00}, {0x01, 0x02}},
      {{0x00, 0x00, 0x00, 0x00, 0x00}, {}},
      {{}, {}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x01}, {0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {{0x00, 0x00, 0x00, 0x80}, {0x00, 0x00, 0x00, 0x80}},
  };
  Big a;
  for (const Case &c : cases) {
    KBigFromBinary(a, c.in.data(), static_cast<uint32_t>(c.in.size()));
    EXPECT_EQ(Binary(a), c.out);
    uint8_t buffer[8];
    // 99 matches no expected size, so a call that does not set it is noticed before the buffer is
    // read by that count.
    uint32_t written = 99;
    KBigToBinary(a, buffer, sizeof buffer, &written);
    ASSERT_EQ(written, c.out.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + written), c.out);
  }
  // Cut at the buffer's size: the low bytes.
  uint8_t in[] = {1, 2, 3, 4, 5, 6};
  KBigFromBinary(a, in, sizeof in);
  uint8_t small[3] = {};
  uint32_t written = 0;
  KBigToBinary(a, small, sizeof small, &written);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(std::vector<uint8_t>(small, small + 3), (std::vector<uint8_t>{1, 2, 3}));
  uint32_t low = 0;
  KBigToUnsigned(a, &low);
  // Only the lowest limb is returned: bytes 1, 2, 3, 4 read little-endian, with 5 and 6 left out.
  EXPECT_EQ(low, 0x04030201u);
}

TEST(BigForms, BinaryArraysReplaceOrAppend) {
  Big a, b;
  uint8_t x[] = {9, 8, 7, 6, 5};
  KBigFromBinary(a, x, sizeof x);
  KBigSetUnsigned(b, 0x0102);
  KBIGBYTES array = {};
  KBigToBinaryArray(a, &array, 0);
  // Five bytes: the capacity rounds up to a multiple of the highest power of
  // two not above five.
  EXPECT_EQ(array.capacity, 8u);
  EXPECT_EQ(array.step, 0u);
  // Five bytes plus two make seven, which still fit the capacity of 8.
  KBigToBinaryArray(b, &array, 1);
  EXPECT_EQ(std::vector<uint8_t>(array.data, array.data + array.count), (std::vector<uint8_t>{9, 8, 7, 6, 5, 2, 1}));
  KBigToBinaryArray(b, &array, 0);
  EXPECT_EQ(std::vector<uint8_t>(array.data, array.data + array.count), (std::vector<uint8_t>{2, 1}));
  // Appending many forms grows the array without losing what it held.
  std::vector<uint8_t> expect = {2, 1};
  // Ends at 2 + 200 * 5 = 1002 bytes; the next multiple of 256 is 1024, the capacity expected
  // below.
  for (int i = 0; i < 200; ++i) {
    KBigToBinaryArray(a, &array, 1);
    expect.insert(expect.end(), x, x + sizeof x);
  }
  EXPECT_EQ(std::vector<uint8_t>(array.data, array.data + array.count), expect);
  // Past 256 bytes the step stays fixed at 256.
  EXPECT_EQ(array.count, 1002u);
  EXPECT_EQ(array.step, 256u);
  EXPECT_EQ(array.capacity, 1024u);
  // The allocator's own record of the block must agree with the capacity written in the array.
  EXPECT_EQ(KMemGetSize(array.data, __FILE__, __LINE__), 1024u);
  KBigFreeBytes(&array);
  EXPECT_EQ(array.data, nullptr);
}

TEST(BigForms, DecimalAgreesWithGmp) {
  EXPECT_EQ(Big(0u).Decimal(), "0");
  EXPECT_EQ(Big("").Decimal(), "0");
  const char *forty = "1234567890123456789012345678901234567890";
  EXPECT_EQ(Big(forty).Decimal(), forty);
  EXPECT_EQ(Big("000000000000000000001000000000").Decimal(), "1000000000");
  // 2^32 is the smallest value that needs a second limb.
  EXPECT_EQ(Big("4294967296").Decimal(), "4294967296");
  Operands ops(17);
  Mpz v;
  Big a, back;
  for (int i = 0; i < 300; ++i) {
    ops.Random(v, 2048);
    FromMpz(a, v);
    std::string text = a.Decimal();
    ASSERT_EQ(text, v.Decimal());
    // Reading the text back checks the parser against a value already confirmed by GMP.
    KBigFromDecimal(back, text.c_str());
    ASSERT_EQ(KBigCompare(a, back), 0) << text;
  }
}

// Characters are not validated: each adds c - '0', floored at 0.
TEST(BigForms, DecimalReaderTakesAnyCharacter) {
  struct Case {
    const char *in, *out;
  };
  // The floor applies to the running total, not to the single character: "1/" gives 10 - 1 = 9 and
  // "5 " gives 50 - 16 = 34, while "-" alone would be -3 and becomes 0. In "12a" the letter adds
  // 49 to 120. The byte 0xFF counts as unsigned: 255 - 48 = 207.
  const Case cases[] = {{"12a", "169"}, {"-", "0"}, {"1/", "9"}, {"5 ", "34"}, {"\xFF", "207"}};
  for (const Case &c : cases) EXPECT_EQ(Big(c.in).Decimal(), c.out) << c.in;
}

TEST(BigForms, DecimalCopiesAndArrays) {
  Big a("98765432109876543210");
  char buffer[8];
  // Eight characters hold seven digits and the terminator, which the returned count leaves out.
  // The text is cut at the end, so the leading digits survive.
  EXPECT_EQ(KBigToDecimal(a, buffer, sizeof buffer), 7u);
  EXPECT_STREQ(buffer, "9876543");
  char big[64];
  EXPECT_EQ(KBigToDecimal(a, big, sizeof big), 20u);
  EXPECT_STREQ(big, "98765432109876543210");
  EXPECT_EQ(KBigToDecimal(a, buffer, 0), 0u);
  // Copying text out leaves the output array of an earlier "get" alone.
  const uint8_t *bytes = nullptr;
  uint32_t size = 0;
  KBigGetBinary(a, &bytes, &size);
  // The copy is compared later through the old pointer, which shows that the memory behind it was
  // not rewritten.
  std::vector<uint8_t> before(bytes, bytes + size);
  KBigToDecimal(a, big, sizeof big);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), before);

  KBIGCHARS text = {};
  KBigToDecimalArray(a, &text, 0);
  Big b(42u);
  KBigToDecimalArray(b, &text, 1);
  // 20 digits and 2 more; the terminator is not counted, and the second text starts where the
  // first one's stood.
  EXPECT_EQ(text.count, 22u);
  EXPECT_STREQ(text.data, "9876543210987654321042");
  KBigToDecimalArray(b, &text, 0);
  EXPECT_STREQ(text.data, "42");
  KBigFreeChars(&text);
}

TEST(BigForms, SerialRoundTripsAndCutsLengths) {
  Operands ops(23);
  Mpz v;
  Big a, back;
  KBIGBYTES serial = {};
  // Lengths around the base-255 digit boundaries, and zero.
  for (uint32_t bytes : {0u, 1u, 3u, 254u, 255u, 256u, 510u, 1000u}) {
    // Make needs at least one bit, since it sets the top one, so zero is set separately.
    if (bytes)
      ops.Make(v, 8 * bytes);
    else
      mpz_set_ui(v, 0);
    FromMpz(a, v);
    KBigToSerial(a, &serial, 0);
    // The length is written in base 255, so a digit is at most 254 and can never be taken for the
    // 0xFF end mark. Zero has no digits, and two digits reach 255 * 255 - 1 = 65024 bytes.
    uint32_t digits = bytes == 0 ? 0 : bytes < 255 ? 1 : 2;
    ASSERT_EQ(serial.count, digits + 1 + bytes);
    EXPECT_EQ(serial.data[digits], 0xFF);
    if (bytes == 255) {
      // 255 is 1 * 255 + 0, with the high digit first.
      EXPECT_EQ(std::vector<uint8_t>(serial.data, serial.data + 2), (std::vector<uint8_t>{1, 0}));
    }
    EXPECT_EQ(KBigFromSerial(back, serial.data, serial.count), serial.count);
    EXPECT_EQ(KBigCompare(a, back), 0) << bytes;
  }
  // Two forms back to back are read one after the other.
  KBigSetUnsigned(a, 0xABCDEF);
  KBigToSerial(a, &serial, 0);
  Big b(7u);
  KBigToSerial(b, &serial, 1);
  // The return value is the number of bytes used, here one digit, the mark and three bytes, so it
  // is the offset of the second form.
  uint32_t first = KBigFromSerial(back, serial.data, serial.count);
  EXPECT_EQ(back.Decimal(), "11259375");
  EXPECT_EQ(KBigFromSerial(back, serial.data + first, serial.count - first), serial.count - first);
  EXPECT_EQ(back.Decimal(), "7");

  // A length beyond the data is cut to the bytes there; no end mark is no number.
  const uint8_t cut[] = {0x05, 0xFF, 0x01, 0x02};
  EXPECT_EQ(KBigFromSerial(back, cut, sizeof cut), 4u);
  EXPECT_EQ(back.Decimal(), "513");
  // Seven digits of 254 mean a length of 255^7 - 1, far beyond 32 bits, so the length must not
  // wrap around before it is cut to the single byte present.
  const uint8_t huge[] = {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFF, 0x09};
  EXPECT_EQ(KBigFromSerial(back, huge, sizeof huge), sizeof huge);
  EXPECT_EQ(back.Decimal(), "9");
  const uint8_t unterminated[] = {0x01, 0x02};
  EXPECT_EQ(KBigFromSerial(back, unterminated, sizeof unterminated), 0u);
  // back held 9 before, so a refused form must clear the number and not just return 0.
  EXPECT_TRUE(KBigIsZero(back));
  EXPECT_EQ(KBigFromSerial(back, nullptr, 0), 0u);
  KBigFreeBytes(&serial);
}

TEST(BigForms, SettersAndCopy) {
  Big a, b;
  KBigSetPowerOfTwo(a, 100);
  EXPECT_EQ(a.Decimal(), "1267650600228229401496703205376");
  KBigSetPowerOfTwo(a, 0);
  EXPECT_TRUE(KBigIsOne(a));
  KBigSetUnsigned(a, 0xFFFFFFFFu);
  EXPECT_EQ(a.Decimal(), "4294967295");
  KBigSetOne(a);
  EXPECT_TRUE(KBigIsOne(a));
  KBigSetZero(a);
  EXPECT_TRUE(KBigIsZero(a));
  KBigFromDecimal(b, "31415926535897932384626433832795028841971");
  KBigCopy(a, b);
  EXPECT_EQ(a.Decimal(), b.Decimal());
  // Clearing the source must not touch the copy, so the two may not share their limbs.
  KBigSetZero(b);
  EXPECT_EQ(a.Decimal(), "31415926535897932384626433832795028841971");
}

}  // namespace
