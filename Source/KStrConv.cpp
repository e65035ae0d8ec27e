// KStrConv.cpp - conversion between UTF-8, UTF-16 and three single-byte code
// pages (Windows-1252, the older Mac OS Roman and IBM 437), and the
// single-character UTF-8 helpers.
//
// The UTF-8 decoder follows the classic table-driven design: the lead byte
// says how many bytes follow, they are summed with a shift of 6 between
// them, and one offset per length takes away the marker bits. Continuation
// bytes are not validated, but nothing is ever read beyond the source's
// length or, for an unbounded source, beyond its NUL.
#include "KStr.h"

#include "KErr.h"

namespace {

constexpr uint32_t KSTR_REPLACEMENT_CHARACTER = 0xFFFD;
constexpr uint16_t KSTR_CP_HOLE = 0xFFFF;  // a byte the code page leaves undefined

constexpr uint8_t TrailingBytes(uint8_t lead) {
  return lead < 0xC0 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF8 ? 3 : lead < 0xFC ? 4 : 5;
}

constexpr uint32_t KSTR_UTF8_OFFSETS[6] = {0x00000000, 0x00003080, 0x000E2080,
                                           0x03C82080, 0xFA082080, 0x82082080};

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

uint32_t EncodedLength(uint32_t codePoint) {
  return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

// Writes the UTF-8 form of codePoint (up to 0x7FFFFFFF) and returns its length.
uint32_t EncodeUtf8(uint32_t codePoint, uint8_t *out) {
  static constexpr uint8_t kLeadMarks[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  uint32_t length = codePoint < 0x80        ? 1
                    : codePoint < 0x800     ? 2
                    : codePoint < 0x10000   ? 3
                    : codePoint < 0x200000  ? 4
                    : codePoint < 0x4000000 ? 5
                                            : 6;
  for (uint32_t i = length - 1; i > 0; --i) {
    out[i] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
    codePoint >>= 6;
  }
  out[0] = static_cast<uint8_t>(kLeadMarks[length] | codePoint);
  return length;
}

// --- UTF-8 to UTF-16 -----------------------------------------------------------------------
//
// One walk serves the conversion and the length query: with a null
// destination and no capacity limit it only counts.

struct KSTR_UTF8_WALK {
  int32_t status;
  uint32_t units;
  uint32_t bytes;
};

KSTR_UTF8_WALK WalkUtf8(uint16_t *destination, uint64_t capacity, const uint8_t *source, uint32_t length) {
  const bool unbounded = length == KSTR_UNBOUNDED;
  uint32_t in = 0, out = 0;
  for (;;) {
    if (!unbounded && in >= length) return {KSTR_CONV_NO_TERMINATOR, out, in};
    uint32_t extra = TrailingBytes(source[in]);
    if (!unbounded && extra >= length - in) return {~static_cast<int32_t>(extra), out, in};
    uint32_t value = 0;
    for (uint32_t i = 0; i <= extra; ++i) {
      // An unbounded source ends at its NUL, also inside a sequence.
      if (unbounded && i > 0 && source[in + i] == 0) return {~static_cast<int32_t>(extra), out, in};
      value = (value << 6) + source[in + i];
    }
    value -= KSTR_UTF8_OFFSETS[extra];
    if (value > 0x10FFFF) value = KSTR_REPLACEMENT_CHARACTER;
    if (value > 0xFFFF) {
      if (capacity - out < 2) return {KSTR_CONV_FULL, out, in};
      if (destination) {
        destination[out] = static_cast<uint16_t>((value >> 10) + 0xD7C0);
        destination[out + 1] = static_cast<uint16_t>((value & 0x3FF) | 0xDC00);
      }
      out += 2;
    } else {
      if (capacity - out < 1) return {KSTR_CONV_FULL, out, in};
      if (destination) destination[out] = static_cast<uint16_t>(value);
      ++out;
    }
    in += extra + 1;
    if (value == 0) return {KSTR_CONV_DONE, out, in};
  }
}

// --- UTF-16 to UTF-8 ---------------------------------------------------------------------------

struct KSTR_UTF16_WALK {
  int32_t status;
  uint32_t bytes;
  uint32_t units;
};

KSTR_UTF16_WALK WalkUtf16(uint8_t *destination, uint64_t size, const uint16_t *source, uint32_t length) {
  const bool unbounded = length == KSTR_UNBOUNDED;
  uint32_t in = 0, out = 0;
  for (;;) {
    if (!unbounded && in >= length) return {KSTR_CONV_NO_TERMINATOR, out, in};
    uint32_t codePoint = source[in], units = 1;
    if (IsHighSurrogate(codePoint)) {
      if (!unbounded && in + 1 >= length) return {KSTR_CONV_NO_TERMINATOR, out, in};
      uint32_t low = source[in + 1];
      if (IsLowSurrogate(low)) {
        codePoint = ((codePoint - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
        units = 2;
      }
    }
    uint32_t bytes = EncodedLength(codePoint);
    if (size - out < bytes) return {static_cast<int32_t>(bytes), out, in};
    if (destination)
      EncodeUtf8(codePoint, destination + out);
    out += bytes;
    in += units;
    if (codePoint == 0) return {KSTR_CONV_DONE, out, in};
  }
}

}  // namespace

int32_t KStrUtf8ToUtf16(uint16_t *destination, uint32_t capacity, const char *source, uint32_t sourceLength,
                        uint32_t *unitsWritten, uint32_t *bytesConsumed) {
  KSTR_UTF8_WALK walk{KSTR_CONV_NO_TERMINATOR, 0, 0};
  if (!source || (!destination && capacity != 0)) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
  } else if (sourceLength != 0) {
    walk = WalkUtf8(destination, capacity, reinterpret_cast<const uint8_t *>(source), sourceLength);
  }
  if (unitsWritten) *unitsWritten = walk.units;
  if (bytesConsumed) *bytesConsumed = walk.bytes;
  return walk.status;
}

int32_t KStrUtf8ToUtf16Length(const char *source, uint32_t length, uint32_t *bytesConsumed) {
  KSTR_UTF8_WALK walk{KSTR_CONV_NO_TERMINATOR, 0, 0};
  if (!source)
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
  else if (length != 0)
    walk = WalkUtf8(nullptr, UINT64_MAX, reinterpret_cast<const uint8_t *>(source), length);
  if (bytesConsumed) *bytesConsumed = walk.bytes;
  return walk.status == KSTR_CONV_DONE ? static_cast<int32_t>(walk.units) : walk.status;
}

int32_t KStrUtf16ToUtf8(char *destination, uint32_t size, const uint16_t *source, uint32_t sourceLength,
                        uint32_t *bytesWritten, uint32_t *unitsConsumed) {
  KSTR_UTF16_WALK walk{KSTR_CONV_NO_TERMINATOR, 0, 0};
  if (!source || (!destination && size != 0)) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
  } else if (sourceLength != 0) {
    walk = WalkUtf16(reinterpret_cast<uint8_t *>(destination), size, source, sourceLength);
  }
  if (bytesWritten) *bytesWritten = walk.bytes;
  if (unitsConsumed) *unitsConsumed = walk.units;
  return walk.status;
}

int32_t KStrUtf16ToUtf8Length(const uint16_t *source, uint32_t length, uint32_t *unitsConsumed) {
  KSTR_UTF16_WALK walk{KSTR_CONV_NO_TERMINATOR, 0, 0};
  if (!source)
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
  else if (length != 0)
    walk = WalkUtf16(nullptr, UINT64_MAX, source, length);
  if (unitsConsumed) *unitsConsumed = walk.units;
  return walk.status == KSTR_CONV_DONE ? static_cast<int32_t>(walk.bytes) : walk.status;
}

// --- single characters ---------------------------------------------------------------------------

int32_t KStrUtf8Decode(const char *string, uint32_t *bytesUsed) {
  if (bytesUsed) *bytesUsed = 0;
  if (!string || !*string) {
    if (!string) KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return KSTR_UTF8_END;
  }
  auto *s = reinterpret_cast<const uint8_t *>(string);
  if (IsContinuation(s[0])) {
    if (bytesUsed) *bytesUsed = 1;
    return KSTR_UTF8_INVALID;
  }
  uint32_t extra = TrailingBytes(s[0]);
  uint32_t value = s[0] & (0x7Fu >> (extra == 0 ? 0 : extra + 1));
  for (uint32_t i = 1; i <= extra; ++i) {
    if (s[i] == 0) return KSTR_UTF8_END;
    if (!IsContinuation(s[i])) {
      if (bytesUsed) *bytesUsed = i;
      return KSTR_UTF8_INVALID;
    }
    value = (value << 6) | (s[i] & 0x3Fu);
  }
  if (bytesUsed) *bytesUsed = extra + 1;
  return static_cast<int32_t>(value);
}

uint32_t KStrUtf8Encode(int32_t codePoint, char *destination) {
  if (!destination) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  if (codePoint < 0) {
    destination[0] = '\0';
    return 0;
  }
  uint32_t length = EncodeUtf8(static_cast<uint32_t>(codePoint), reinterpret_cast<uint8_t *>(destination));
  destination[length] = '\0';
  return length;
}

uint32_t KStrUtf8Prev(const char *string, uint32_t position) {
  if (!string) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  if (position == 0) return 0;
  auto *s = reinterpret_cast<const uint8_t *>(string);
  --position;
  while (position >= 1 && IsContinuation(s[position])) --position;
  return position;
}

// Stops at the NUL, so a position on the NUL stays there.
uint32_t KStrUtf8Next(const char *string, uint32_t position) {
  if (!string) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  auto *s = reinterpret_cast<const uint8_t *>(string);
  if (s[position] == 0) return position;
  ++position;
  while (IsContinuation(s[position])) ++position;
  return position;
}

// --- code pages ------------------------------------------------------------------------------------
//
// Each table gives the UTF-16 unit of every byte. 0x00-0x7F are ASCII in all
// three; Windows-1252 is Latin-1 from 0xA0 on. The Mac OS Roman table is the
// form before the euro: 0xBD is U+2126 OHM SIGN, 0xDB U+00A4 CURRENCY SIGN,
// and 0xF0 (the maker's logo) has no Unicode character; everywhere else it
// is the vendor's mapping of today (0xC6 is U+2206 INCREMENT in both forms).

namespace {

using KSTR_CODE_PAGE = uint16_t[256];

constexpr uint16_t KSTR_CP1252_HIGH[32] = {
    0x20AC, KSTR_CP_HOLE, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, KSTR_CP_HOLE, 0x017D, KSTR_CP_HOLE,
    KSTR_CP_HOLE, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, KSTR_CP_HOLE, 0x017E, 0x0178,
};

constexpr uint16_t KSTR_MACROMAN_HIGH[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 0x80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 0x90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // 0xA0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // 0xB0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x2126, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // 0xC0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // 0xD0
    0x00FF, 0x0178, 0x2044, 0x00A4, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // 0xE0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    KSTR_CP_HOLE, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // 0xF0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

constexpr uint16_t KSTR_CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

struct KSTR_CODE_PAGES {
  uint16_t cp1252[256];
  uint16_t macRoman[256];
  uint16_t cp437[256];
};

constexpr KSTR_CODE_PAGES BuildCodePages() {
  KSTR_CODE_PAGES pages{};
  for (int i = 0; i < 256; ++i) {
    auto unit = static_cast<uint16_t>(i);
    pages.cp1252[i] = (i >= 0x80 && i < 0xA0) ? KSTR_CP1252_HIGH[i - 0x80] : unit;
    pages.macRoman[i] = i < 0x80 ? unit : KSTR_MACROMAN_HIGH[i - 0x80];
    pages.cp437[i] = i < 0x80 ? unit : KSTR_CP437_HIGH[i - 0x80];
  }
  return pages;
}

constexpr KSTR_CODE_PAGES g_codePages = BuildCodePages();

// The byte for a unit: itself where the table maps it there, else the
// highest byte whose entry is the unit, else '?'. The mark of an undefined
// byte, 0xFFFF, is such an entry too: it goes back to the page's highest
// undefined byte (0x9D in Windows-1252), so that byte survives a round trip.
uint8_t UnitToByte(const uint16_t (&table)[256], uint16_t unit) {
  if (unit < 256 && table[unit] == unit) return static_cast<uint8_t>(unit);
  for (int i = 255; i >= 1; --i)
    if (table[i] == unit) return static_cast<uint8_t>(i);
  return '?';
}

uint32_t FromUtf16(const uint16_t (&table)[256], char *destination, const uint16_t *source, uint32_t count) {
  if (!destination || !source) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  uint32_t i = 0;
  while (i < count) {
    uint16_t unit = source[i];
    destination[i++] = static_cast<char>(UnitToByte(table, unit));
    if (unit == 0) break;
  }
  return i;
}

uint32_t ToUtf16(const uint16_t (&table)[256], uint16_t *destination, const char *source, uint32_t count) {
  if (!destination || !source) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  uint32_t i = 0;
  while (i < count) {
    auto byte = static_cast<uint8_t>(source[i]);
    destination[i++] = table[byte];
    if (byte == 0) break;
  }
  return i;
}

}  // namespace

uint32_t KStrUtf16ToCp1252(char *destination, const uint16_t *source, uint32_t count) {
  return FromUtf16(g_codePages.cp1252, destination, source, count);
}
uint32_t KStrUtf16ToMacRoman(char *destination, const uint16_t *source, uint32_t count) {
  return FromUtf16(g_codePages.macRoman, destination, source, count);
}
uint32_t KStrUtf16ToCp437(char *destination, const uint16_t *source, uint32_t count) {
  return FromUtf16(g_codePages.cp437, destination, source, count);
}
uint32_t KStrCp1252ToUtf16(uint16_t *destination, const char *source, uint32_t count) {
  return ToUtf16(g_codePages.cp1252, destination, source, count);
}
uint32_t KStrMacRomanToUtf16(uint16_t *destination, const char *source, uint32_t count) {
  return ToUtf16(g_codePages.macRoman, destination, source, count);
}
uint32_t KStrCp437ToUtf16(uint16_t *destination, const char *source, uint32_t count) {
  return ToUtf16(g_codePages.cp437, destination, source, count);
}
