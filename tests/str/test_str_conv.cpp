// Character sets: UTF-8 <-> UTF-16 with every status, the length queries,
// single characters, and the three code pages checked byte by byte against
// glibc's iconv, or on Windows against the system's own code pages (Mac OS
// Roman against Python's codec).
#include "KErr.h"
#include "KStr.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using U16 = std::vector<uint16_t>;

struct Utf8Result {
  int32_t status;
  uint32_t written, consumed;
  U16 units;
};

Utf8Result ToUtf16(const std::string &bytes, uint32_t capacity, uint32_t length) {
  Utf8Result r{};
  r.units.assign(capacity + 1, 0xAAAA);
  r.status = KStrUtf8ToUtf16(r.units.data(), capacity, bytes.c_str(), length, &r.written, &r.consumed);
  EXPECT_EQ(r.units[capacity], 0xAAAA) << "wrote beyond the capacity";
  r.units.resize(r.written);
  return r;
}

TEST(StrUtf8ToUtf16, Statuses) {
  struct Case {
    const char *name;
    std::string bytes;
    uint32_t capacity, length;
    int32_t status;
    uint32_t written, consumed;
  };
  const Case cases[] = {
      {"ascii unbounded", "A", 8, KSTR_UNBOUNDED, 0, 2, 2},
      {"NUL inside the bound", std::string("ab\0cd", 5), 8, 5, 0, 3, 3},
      {"no NUL within the bound", "abc", 8, 3, -1, 3, 3},
      {"length 0", "abc", 8, 0, -1, 0, 0},
      {"three-byte sequence cut by the bound", "a\xE2\x82", 8, 3, -3, 1, 1},
      {"four-byte sequence cut by the bound", "\xF0\x9F\x98", 8, 3, -4, 0, 0},
      {"unbounded source ends inside a sequence", "a\xE2", 8, KSTR_UNBOUNDED, -3, 1, 1},
      {"destination full before the NUL", "abc", 2, KSTR_UNBOUNDED, 1, 2, 2},
      {"no room for a pair", "\xF0\x9F\x98\x80", 1, KSTR_UNBOUNDED, 1, 0, 0},
      {"no room at all", "a", 0, KSTR_UNBOUNDED, 1, 0, 0},
  };
  for (const Case &c : cases) {
    Utf8Result r = ToUtf16(c.bytes, c.capacity, c.length);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.written, c.written) << c.name;
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
  }
  KErrSetLastError(0);
  uint16_t out[4];
  EXPECT_EQ(KStrUtf8ToUtf16(out, 4, nullptr, KSTR_UNBOUNDED, nullptr, nullptr), -1);
  EXPECT_EQ(KErrGetLastError(), 87u);
}

TEST(StrUtf8ToUtf16, CodePointsAndSurrogatePairs) {
  Utf8Result r = ToUtf16("x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 16, KSTR_UNBOUNDED);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.units, (U16{'x', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0}));
  EXPECT_EQ(r.consumed, 11u);
  // Above U+10FFFF (a five-byte form) becomes U+FFFD.
  r = ToUtf16("\xF8\x88\x80\x80\x80", 4, KSTR_UNBOUNDED);
  EXPECT_EQ(r.units, (U16{0xFFFD, 0}));
  EXPECT_EQ(r.consumed, 6u);
  EXPECT_EQ(KStrUtf8ToUtf16Length("x\xF0\x9F\x98\x80", KSTR_UNBOUNDED, nullptr), 4);
  uint32_t consumed = 0;
  EXPECT_EQ(KStrUtf8ToUtf16Length("ab\xE2\x82", 4, &consumed), -3);
  EXPECT_EQ(consumed, 2u);
  EXPECT_EQ(KStrUtf8ToUtf16Length("abc", 3, nullptr), -1);
}

struct Utf16Result {
  int32_t status;
  uint32_t written, consumed;
  std::string bytes;
};

Utf16Result ToUtf8(const U16 &units, uint32_t size, uint32_t length) {
  Utf16Result r{};
  std::string buffer(size + 1, '#');
  r.status = KStrUtf16ToUtf8(buffer.data(), size, units.data(), length, &r.written, &r.consumed);
  EXPECT_EQ(buffer[size], '#') << "wrote beyond the size";
  r.bytes = buffer.substr(0, r.written);
  return r;
}

TEST(StrUtf16ToUtf8, Statuses) {
  struct Case {
    const char *name;
    U16 units;
    uint32_t size, length;
    int32_t status;
    uint32_t written, consumed;
  };
  const Case cases[] = {
      {"done", {'a', 0}, 8, KSTR_UNBOUNDED, 0, 2, 2},
      {"no room for the NUL", {'a', 'b', 0}, 2, KSTR_UNBOUNDED, 1, 2, 2},
      {"two bytes do not fit", {'a', 0xE9, 0}, 2, KSTR_UNBOUNDED, 2, 1, 1},
      {"three bytes do not fit", {0x20AC, 0}, 2, KSTR_UNBOUNDED, 3, 0, 0},
      {"four bytes do not fit", {'a', 0xD83D, 0xDE00, 0}, 4, KSTR_UNBOUNDED, 4, 1, 1},
      {"no NUL within the length", {'a', 'b', 'c'}, 8, 3, -1, 3, 3},
      {"high surrogate in the last unit", {'a', 0xD83D, 0xDE00}, 8, 2, -1, 1, 1},
  };
  for (const Case &c : cases) {
    Utf16Result r = ToUtf8(c.units, c.size, c.length);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.written, c.written) << c.name;
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
  }
}

TEST(StrUtf16ToUtf8, SurrogatePairsAndUnpairedUnits) {
  Utf16Result r = ToUtf8({'x', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0}, 16, KSTR_UNBOUNDED);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.bytes, std::string("x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 11));
  // Unpaired surrogates are encoded as they are.
  r = ToUtf8({0xDC00, 0xD800, 'a', 0}, 16, KSTR_UNBOUNDED);
  EXPECT_EQ(r.bytes, std::string("\xED\xB0\x80\xED\xA0\x80" "a", 8));
  EXPECT_EQ(KStrUtf16ToUtf8Length(U16{'x', 0xD83D, 0xDE00, 0}.data(), KSTR_UNBOUNDED, nullptr), 6);
  EXPECT_EQ(KStrUtf16ToUtf8Length(U16{'x', 'y'}.data(), 2, nullptr), -1);
  // Round trip of every BMP scalar and a sample above it.
  U16 all;
  for (uint32_t u = 1; u < 0x10000; ++u)
    if (u < 0xD800 || u > 0xDFFF) all.push_back(static_cast<uint16_t>(u));
  for (uint32_t high = 0xD800; high < 0xDC00; high += 0x41) all.insert(all.end(), {uint16_t(high), uint16_t(0xDC00 + (high & 0x3FF))});
  all.push_back(0);
  int32_t bytes = KStrUtf16ToUtf8Length(all.data(), KSTR_UNBOUNDED, nullptr);
  ASSERT_GT(bytes, 0);
  Utf16Result there = ToUtf8(all, static_cast<uint32_t>(bytes), KSTR_UNBOUNDED);
  ASSERT_EQ(there.status, 0);
  Utf8Result back = ToUtf16(there.bytes, static_cast<uint32_t>(all.size()), KSTR_UNBOUNDED);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.units, all);
}

TEST(StrUtf8Char, DecodeEncodeAndStep) {
  struct Case {
    const char *bytes;
    int32_t codePoint;
    uint32_t used;
  };
  const Case decodes[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xFD\xBF\xBF\xBF\xBF\xBF", 0x7FFFFFFF, 6},
      {"", KSTR_UTF8_END, 0},
      {"\xE2\x82", KSTR_UTF8_END, 0},            // the NUL inside the sequence
      {"\x80", KSTR_UTF8_INVALID, 1},            // a lone continuation byte
      {"\xE2" "A", KSTR_UTF8_INVALID, 1},        // not a continuation byte
  };
  for (const Case &c : decodes) {
    uint32_t used = 99;
    EXPECT_EQ(KStrUtf8Decode(c.bytes, &used), c.codePoint) << c.bytes;
    EXPECT_EQ(used, c.used) << c.bytes;
  }
  EXPECT_EQ(KStrUtf8Decode(nullptr, nullptr), KSTR_UTF8_END);

  const int32_t encodes[] = {0x41, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};
  for (int32_t codePoint : encodes) {
    char out[8];
    memset(out, '#', sizeof out);
    uint32_t length = KStrUtf8Encode(codePoint, out);
    EXPECT_EQ(out[length], '\0');
    uint32_t used = 0;
    EXPECT_EQ(KStrUtf8Decode(out, &used), codePoint);
    EXPECT_EQ(used, length);
  }
  char out[8] = "xx";
  EXPECT_EQ(KStrUtf8Encode(-5, out), 0u);
  EXPECT_EQ(out[0], '\0');

  const char *text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // lead bytes at 0, 1, 3, 7
  EXPECT_EQ(KStrUtf8Next(text, 0), 1u);
  EXPECT_EQ(KStrUtf8Next(text, 1), 3u);
  EXPECT_EQ(KStrUtf8Next(text, 3), 7u);
  EXPECT_EQ(KStrUtf8Next(text, 8), 8u);  // stays on the NUL
  EXPECT_EQ(KStrUtf8Prev(text, 8), 7u);
  EXPECT_EQ(KStrUtf8Prev(text, 7), 3u);
  EXPECT_EQ(KStrUtf8Prev(text, 3), 1u);
  EXPECT_EQ(KStrUtf8Prev(text, 1), 0u);
  EXPECT_EQ(KStrUtf8Prev(text, 0), 0u);
}

TEST(StrConvErrors, NullArgumentsSetInvalidParameter) {
  uint16_t units[4];
  char bytes[4];
  const uint16_t wide[] = {'a', 0};
  auto invalid = [](auto call) {
    KErrSetLastError(0);
    call();
    return KErrGetLastError() == 87u;
  };
  EXPECT_TRUE(invalid([&] { EXPECT_EQ(KStrUtf8ToUtf16(nullptr, 4, "a", KSTR_UNBOUNDED, nullptr, nullptr), -1); }));
  EXPECT_TRUE(invalid([&] { EXPECT_EQ(KStrUtf16ToUtf8(bytes, 4, nullptr, KSTR_UNBOUNDED, nullptr, nullptr), -1); }));
  EXPECT_TRUE(invalid([&] { EXPECT_EQ(KStrUtf16ToUtf8(nullptr, 4, wide, KSTR_UNBOUNDED, nullptr, nullptr), -1); }));
  EXPECT_TRUE(invalid([&] { EXPECT_EQ(KStrUtf8ToUtf16Length(nullptr, 4, nullptr), -1); }));
  EXPECT_TRUE(invalid([&] { EXPECT_EQ(KStrUtf16ToUtf8Length(nullptr, 4, nullptr), -1); }));
  EXPECT_TRUE(invalid([&] { EXPECT_EQ(KStrUtf8Encode(5, nullptr), 0u); }));
  EXPECT_TRUE(invalid([&] { EXPECT_EQ(KStrCp1252ToUtf16(units, nullptr, 4), 0u); }));
  EXPECT_TRUE(invalid([&] { EXPECT_EQ(KStrUtf16ToCp437(nullptr, wide, 4), 0u); }));
  // A successful conversion leaves the last error alone.
  KErrSetLastError(0x1234);
  KStrUtf8ToUtf16(units, 4, "ab", KSTR_UNBOUNDED, nullptr, nullptr);
  KStrUtf16ToUtf8(bytes, 4, wide, KSTR_UNBOUNDED, nullptr, nullptr);
  KStrUtf16ToMacRoman(bytes, wide, 4);
  EXPECT_EQ(KErrGetLastError(), 0x1234u);
}

// --- code pages against iconv ----------------------------------------------------------

// The UTF-16 unit iconv gives for one byte of `charset`, or 0xFFFF when the
// byte is not defined there.
uint16_t IconvUnit(const char *charset, uint8_t byte) {
#ifdef _WIN32
  // The system's code page of that name. Its 1252 table fills the five
  // bytes the page leaves undefined with the C1 controls of the same value,
  // where iconv (and this library) call them undefined.
  const UINT codePage = strcmp(charset, "CP1252") == 0 ? 1252 : strcmp(charset, "IBM437") == 0 ? 437 : 0;
  EXPECT_NE(codePage, 0u) << charset;
  const char in[1] = {static_cast<char>(byte)};
  wchar_t unit = 0;
  if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in, 1, &unit, 1) != 1) return 0xFFFF;
  if (codePage == 1252 && unit >= 0x80 && unit <= 0x9F) return 0xFFFF;
  return static_cast<uint16_t>(unit);
#else
  iconv_t cd = iconv_open("UTF-16LE", charset);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
  char in[1] = {static_cast<char>(byte)};
  unsigned char out[8] = {};
  char *inPtr = in, *outPtr = reinterpret_cast<char *>(out);
  size_t inLeft = 1, outLeft = sizeof out;
  size_t result = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (result == static_cast<size_t>(-1) || sizeof out - outLeft != 2) return 0xFFFF;
  return static_cast<uint16_t>(out[0] | (out[1] << 8));
#endif
}

// The same from a table written by another converter, one "0xBB 0xUUUU"
// line per byte from 0x80 on ('#' lines are comments).
uint16_t TableUnit(const char *file, uint8_t byte) {
  std::ifstream in(std::string(KILN_TEST_SOURCE_DIR) + "/tests/str/" + file);
  EXPECT_TRUE(in.good()) << file;
  for (std::string line; std::getline(in, line);) {
    unsigned b, unit;
    if (line.empty() || line[0] == '#' || sscanf(line.c_str(), "%x %x", &b, &unit) != 2) continue;
    if (b == byte) return static_cast<uint16_t>(unit);
  }
  return byte < 0x80 ? byte : 0xFFFF;
}

struct CodePage {
  const char *iconvName;
  // Set where glibc's table is of another lineage than this page's: the
  // oracle is then this file.
  const char *tableFile;
  uint32_t (*toUtf16)(uint16_t *, const char *, uint32_t);
  uint32_t (*fromUtf16)(char *, const uint16_t *, uint32_t);
  // Bytes where this table knowingly differs from iconv, with its value.
  std::vector<std::pair<uint8_t, uint16_t>> differences;
  // The byte U+FFFF, the mark of an undefined byte, converts back to: the
  // highest byte the page leaves undefined, or '?' when it has none.
  uint8_t holeByte;
};

class StrCodePage : public ::testing::TestWithParam<CodePage> {};

TEST_P(StrCodePage, EveryByteMatchesIconvAndMapsBack) {
  const CodePage &page = GetParam();
  for (int b = 1; b < 256; ++b) {
    char in[2] = {static_cast<char>(b), 0};
    uint16_t units[3] = {0xAAAA, 0xAAAA, 0xAAAA};
    ASSERT_EQ(page.toUtf16(units, in, 2), 2u);
    EXPECT_EQ(units[1], 0);
    EXPECT_EQ(units[2], 0xAAAA);
    uint16_t expected = page.tableFile ? TableUnit(page.tableFile, static_cast<uint8_t>(b))
                                       : IconvUnit(page.iconvName, static_cast<uint8_t>(b));
    for (const auto &[byte, value] : page.differences)
      if (byte == b) expected = value;
    EXPECT_EQ(units[0], expected) << page.iconvName << " byte 0x" << std::hex << b;
    if (units[0] == 0xFFFF) continue;
    char back[2] = {'#', '#'};
    EXPECT_EQ(page.fromUtf16(back, units, 2), 2u);
    EXPECT_EQ(static_cast<uint8_t>(back[0]), b) << page.iconvName << " unit 0x" << std::hex << units[0];
    EXPECT_EQ(back[1], '\0');
  }
}

TEST_P(StrCodePage, UnknownUnitsBecomeQuestionMarks) {
  const CodePage &page = GetParam();
  const uint16_t units[] = {0x4E2D, 0xFFFF, 0xD83D, 'A', 0};
  char out[8];
  memset(out, '#', sizeof out);
  EXPECT_EQ(page.fromUtf16(out, units, 8), 5u);
  EXPECT_EQ(out[0], '?');
  EXPECT_EQ(static_cast<uint8_t>(out[1]), page.holeByte) << page.iconvName;
  EXPECT_EQ(std::string(out + 2), "?A");
  // The count bounds both directions, NUL or not.
  memset(out, '#', sizeof out);
  EXPECT_EQ(page.fromUtf16(out, units, 2), 2u);
  EXPECT_EQ(out[2], '#');
  uint16_t wide[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
  EXPECT_EQ(page.toUtf16(wide, "abc", 2), 2u);
  EXPECT_EQ(wide[2], 0xAAAA);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, StrCodePage,
    ::testing::Values(CodePage{"CP1252", nullptr, KStrCp1252ToUtf16, KStrUtf16ToCp1252, {}, 0x9D},
                      // glibc's MACINTOSH table is another lineage (0xC6 is
                      // U+0394 there); the vendor's mapping, which Python's
                      // codec is generated from, is today's form. The older
                      // one differs only in the Ohm sign, the currency sign,
                      // and no Unicode character for the maker's logo.
                      CodePage{"mac_roman", "mac_roman.txt", KStrMacRomanToUtf16, KStrUtf16ToMacRoman,
                               {{0xBD, 0x2126}, {0xDB, 0x00A4}, {0xF0, 0xFFFF}}, 0xF0},
                      CodePage{"IBM437", nullptr, KStrCp437ToUtf16, KStrUtf16ToCp437, {}, '?'}),
    [](const auto &info) { return std::string(info.param.iconvName); });

TEST(StrCodePage, EuroSign) {
  const uint16_t euro[] = {0x20AC, 0};
  char out[2];
  KStrUtf16ToCp1252(out, euro, 2);
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x80);
  KStrUtf16ToCp437(out, euro, 2);
  EXPECT_EQ(out[0], '?');
  KStrUtf16ToMacRoman(out, euro, 2);
  EXPECT_EQ(out[0], '?');  // the older table has no euro
}

}  // namespace
