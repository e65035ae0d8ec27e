// KStr.cpp - the library's functions on NUL-terminated 8-bit strings:
// length, bounded copy and append, duplication, search, comparison, case
// change, number parsing, grouped decimal printing and the tokenizer.
//
// Strings are bytes in the ANSI code page; nothing here knows multi-byte
// characters, and case folding is ASCII only, as in the C run-time's "C"
// locale. Formatted printing lives in KStrPrintf.cpp.
#include "KStr.h"

#include "KErr.h"
#include "KMem.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

void SetInvalidParameter() { KErrSetLastError(KERR_WIN_INVALID_PARAMETER); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// strnicmp in the "C" locale: both bytes folded to lower case, compared as
// unsigned.
int32_t CompareIgnoringCase(const char *a, const char *b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    int x = static_cast<unsigned char>(AsciiLower(a[i])), y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x - y;
    if (x == 0) break;
  }
  return 0;
}

// The result of comparing two addresses when one of them is null: their
// order, which a 32-bit difference of 64-bit addresses could not keep.
int32_t OrderOfAddresses(const char *a, const char *b) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

// --- length, copy, append, duplicate ----------------------------------------------

uint32_t KStrLen(const char *string) {
  if (!string) {
    SetInvalidParameter();
    return 0;
  }
  return static_cast<uint32_t>(strlen(string));
}

uint32_t KStrLenW(const uint16_t *string) {
  if (!string) {
    SetInvalidParameter();
    return 0;
  }
  const uint16_t *p = string;
  while (*p) ++p;
  return static_cast<uint32_t>(p - string);
}

uint32_t KStrCopy(char *destination, const char *source, uint32_t size) {
  if (!destination || !source) {
    SetInvalidParameter();
    return 0;
  }
  // A buffer of no bytes cannot even hold the NUL: leave it alone.
  if (size == 0) return 0;
  size_t length = size == KSTR_UNBOUNDED ? strlen(source) : strnlen(source, size - 1);
  memcpy(destination, source, length);
  destination[length] = '\0';
  return static_cast<uint32_t>(length);
}

uint32_t KStrAppend(char *destination, const char *source, uint32_t size) {
  if (!destination || !source) {
    SetInvalidParameter();
    return 0;
  }
  if (size == 0) return 0;
  size_t length = strlen(destination);
  if (size == KSTR_UNBOUNDED) {
    size_t added = strlen(source);
    memcpy(destination + length, source, added + 1);
    return static_cast<uint32_t>(length + added);
  }
  if (length + 1 >= size) return static_cast<uint32_t>(length);
  size_t added = strnlen(source, size - 1 - length);
  memcpy(destination + length, source, added);
  destination[length + added] = '\0';
  return static_cast<uint32_t>(length + added);
}

char *KStrDup(const char *string, const char *file, int32_t line) {
  if (!string) {
    SetInvalidParameter();
    return nullptr;
  }
  size_t bytes = strlen(string) + 1;
  auto *copy = static_cast<char *>(KMemAlloc(bytes, file, line, 0));
  memcpy(copy, string, bytes);
  return copy;
}

// --- search -----------------------------------------------------------------------

const char *KStrChr(const char *string, int character) {
  if (!string) {
    SetInvalidParameter();
    return nullptr;
  }
  if (static_cast<char>(character) == '\0') return nullptr;
  return strchr(string, character);
}
char *KStrChr(char *string, int character) {
  return const_cast<char *>(KStrChr(static_cast<const char *>(string), character));
}

const char *KStrChrR(const char *string, int character) {
  if (!string) {
    SetInvalidParameter();
    return nullptr;
  }
  if (static_cast<char>(character) == '\0') return nullptr;
  return strrchr(string, character);
}
char *KStrChrR(char *string, int character) {
  return const_cast<char *>(KStrChrR(static_cast<const char *>(string), character));
}

namespace {

// The first position of `string` at which `compare` finds `substring` over
// its whole length; the string's NUL is never a match position.
template <typename Compare>
const char *FindSubstring(const char *string, const char *substring, Compare compare) {
  if (!string || !substring) {
    SetInvalidParameter();
    return nullptr;
  }
  size_t length = strlen(substring);
  for (const char *p = string; *p; ++p) {
    if (compare(p, substring, length) == 0) return p;
  }
  return nullptr;
}

}  // namespace

const char *KStrStr(const char *string, const char *substring) {
  return FindSubstring(string, substring, [](const char *a, const char *b, size_t n) { return strncmp(a, b, n); });
}
char *KStrStr(char *string, const char *substring) {
  return const_cast<char *>(KStrStr(static_cast<const char *>(string), substring));
}

const char *KStrStrI(const char *string, const char *substring) {
  return FindSubstring(string, substring,
                       CompareIgnoringCase);
}
char *KStrStrI(char *string, const char *substring) {
  return const_cast<char *>(KStrStrI(static_cast<const char *>(string), substring));
}

// --- compare -----------------------------------------------------------------------

int32_t KStrCmp(const char *a, const char *b, uint32_t count) {
  if (!a || !b) {
    SetInvalidParameter();
    return OrderOfAddresses(a, b);
  }
  return strncmp(a, b, count);
}

int32_t KStrCmpI(const char *a, const char *b, uint32_t count) {
  if (!a || !b) {
    SetInvalidParameter();
    return OrderOfAddresses(a, b);
  }
  return CompareIgnoringCase(a, b, count);
}

// Orders by the upper-case forms; strings equal apart from case are ordered
// by their first differing byte, taken as signed, the larger byte first, so
// that lower case ("a", 0x61) sorts before upper case ("A", 0x41).
int32_t KStrCmpSort(const char *a, const char *b, uint32_t count) {
  int32_t tieBreak = 0;
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char upperA = static_cast<unsigned char>(AsciiUpper(a[i]));
    unsigned char upperB = static_cast<unsigned char>(AsciiUpper(b[i]));
    if (upperA != upperB) return upperA < upperB ? -1 : 1;
    auto signedA = static_cast<signed char>(a[i]), signedB = static_cast<signed char>(b[i]);
    if (tieBreak == 0 && signedA != signedB) tieBreak = signedA > signedB ? -1 : 1;
    if (a[i] == '\0') break;
  }
  return tieBreak;
}

// --- case change ----------------------------------------------------------------------

char *KStrUpper(char *string) {
  if (!string) {
    SetInvalidParameter();
    return nullptr;
  }
  for (char *p = string; *p; ++p) *p = AsciiUpper(*p);
  return string;
}

char *KStrLower(char *string) {
  if (!string) {
    SetInvalidParameter();
    return nullptr;
  }
  for (char *p = string; *p; ++p) *p = AsciiLower(*p);
  return string;
}

// --- number parsing ------------------------------------------------------------------------
//
// Digits are gathered in a 32-bit word as long as the next digit cannot
// overflow it (the word stays at or below 429496728), then folded into the
// wide result. Fraction digits up to the 20th come from a table of
// digit x 10^-k so that parsing a fraction costs no power function.

namespace {

constexpr uint32_t KSTR_FOLD_LIMIT = 429496728u;
constexpr int KSTR_TABLE_FRACTION_DIGITS = 20;

double g_digitTable[KSTR_TABLE_FRACTION_DIGITS * 10];  // [k - 1][digit]
std::atomic<bool> g_digitTableReady{false};
std::once_flag g_digitTableOnce;

const double *DigitTable() {
  if (!g_digitTableReady.load(std::memory_order_acquire)) KStrFillDigitTable();
  return g_digitTable;
}

// Unsigned 32-bit value of the decimal digits at *p; advances *p past them.
uint32_t ParseDigits32(const char **p) {
  uint32_t value = 0;
  for (; IsDigit(**p); ++*p) value = value * 10u + static_cast<uint32_t>(**p - '0');
  return value;
}

uint64_t PowerOfTen64(int exponent) {
  uint64_t value = 1;
  while (exponent-- > 0) value *= 10u;
  return value;
}

}  // namespace

void KStrFillDigitTable() {
  std::call_once(g_digitTableOnce, [] {
    for (int k = 1; k <= KSTR_TABLE_FRACTION_DIGITS; ++k) {
      double scale = std::pow(10.0, -k);
      for (int digit = 0; digit < 10; ++digit) g_digitTable[(k - 1) * 10 + digit] = digit * scale;
    }
    g_digitTableReady.store(true, std::memory_order_release);
  });
}

int32_t KStrToInt(const char *string) {
  if (!string) {
    SetInvalidParameter();
    return 0;
  }
  bool negative = *string == '-';
  if (negative) ++string;
  uint32_t value = ParseDigits32(&string);
  return static_cast<int32_t>(negative ? 0u - value : value);
}

uint32_t KStrToUInt(const char *string) {
  if (!string) {
    SetInvalidParameter();
    return 0;
  }
  return ParseDigits32(&string);
}

int64_t KStrToInt64(const char *string) {
  if (!string) {
    SetInvalidParameter();
    return 0;
  }
  bool negative = *string == '-';
  if (negative) ++string;
  uint64_t result = 0;
  uint32_t word = 0;
  int digitsInWord = 0;
  for (; IsDigit(*string); ++string) {
    word = word * 10u + static_cast<uint32_t>(*string - '0');
    ++digitsInWord;
    if (word > KSTR_FOLD_LIMIT) {
      result = result * PowerOfTen64(digitsInWord) + word;
      word = 0;
      digitsInWord = 0;
    }
  }
  result = result * PowerOfTen64(digitsInWord) + word;
  return static_cast<int64_t>(negative ? 0u - result : result);
}

namespace {

// An optional "-" and decimal digits, held at +-100000 once they pass it.
int32_t ParseExponent(const char *p) {
  constexpr int32_t KSTR_EXPONENT_LIMIT = 100000;
  bool negative = *p == '-';
  if (negative) ++p;
  int32_t exponent = 0;
  for (; IsDigit(*p); ++p)
    if (exponent < KSTR_EXPONENT_LIMIT) exponent = exponent * 10 + (*p - '0');
  if (exponent > KSTR_EXPONENT_LIMIT) exponent = KSTR_EXPONENT_LIMIT;
  return negative ? -exponent : exponent;
}

double ParseDouble(const char *p) {
  bool negative = *p == '-';
  if (negative) ++p;

  double value = 0.0;
  uint32_t word = 0;
  int digitsInWord = 0;
  for (; IsDigit(*p); ++p) {
    word = word * 10u + static_cast<uint32_t>(*p - '0');
    ++digitsInWord;
    if (word > KSTR_FOLD_LIMIT) {
      value = value * std::pow(10.0, digitsInWord) + word;
      word = 0;
      digitsInWord = 0;
    }
  }
  value = value * std::pow(10.0, digitsInWord) + word;

  if (*p == '.') {
    const double *table = DigitTable();
    ++p;
    for (int k = 1; IsDigit(*p); ++p, ++k) {
      int digit = *p - '0';
      value += k <= KSTR_TABLE_FRACTION_DIGITS ? table[(k - 1) * 10 + digit] : digit * std::pow(10.0, -k);
    }
  }

  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+') ++p;
    // A zero is left alone: its power of ten may overflow to infinity, and
    // zero times infinity is not a number.
    // The exponent saturates instead of wrapping like KStrToInt: beyond
    // +-100000 every non-zero value is already infinity or zero.
    int32_t exponent = ParseExponent(p);
    if (value != 0.0) value *= std::pow(10.0, exponent);
  }
  return negative ? -value : value;
}

}  // namespace

double KStrToDouble(const char *string) {
  if (!string) {
    SetInvalidParameter();
    return 0.0;
  }
  return ParseDouble(string);
}

float KStrToFloat(const char *string) {
  if (!string) {
    SetInvalidParameter();
    return 0.0f;
  }
  return static_cast<float>(ParseDouble(string));
}

// --- grouped decimal digits ------------------------------------------------------------------

namespace {

constexpr uint32_t KSTR_THOUSANDS_MAX_SIZE = 32;

void FillWithStars(char *buffer, uint32_t size) {
  memset(buffer, '*', size - 1);
  buffer[size - 1] = '\0';
}

}  // namespace

// The digits are produced from the lowest up into a scratch area and then
// copied reversed. A negative value is printed as its sign and the grouped
// digits of its magnitude (taken unsigned, so the smallest value works too).
char *KStrFormatThousands(char *buffer, uint32_t size, int64_t value) {
  if (!buffer) {
    SetInvalidParameter();
    return nullptr;
  }
  if (size == 0) return buffer;
  if (size > KSTR_THOUSANDS_MAX_SIZE) size = KSTR_THOUSANDS_MAX_SIZE;

  char scratch[KSTR_THOUSANDS_MAX_SIZE];
  uint32_t position = 0;
  uint64_t magnitude = value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int digitsInGroup = 0;
  do {
    if (position >= size - 1) {
      FillWithStars(buffer, size);
      return buffer;
    }
    scratch[position++] = static_cast<char>('0' + magnitude % 10u);
    magnitude /= 10u;
    if (++digitsInGroup == 3 && magnitude != 0) {
      scratch[position++] = ',';
      digitsInGroup = 0;
    }
  } while (magnitude != 0);

  if (value < 0) {
    if (position >= size - 1) {
      FillWithStars(buffer, size);
      return buffer;
    }
    scratch[position++] = '-';
  }
  for (uint32_t i = 0; i < position; ++i) buffer[i] = scratch[position - 1 - i];
  buffer[position] = '\0';
  return buffer;
}

// --- tokenizer ------------------------------------------------------------------------------
//
// Separators end a token; when the separator set holds a double quote, quotes
// group text that may hold separators. A quote right after some unquoted
// characters ends the token and is left for the next one, so `ab"cd"` gives
// "ab" and then the quoted "cd".

int32_t KStrTokenize(const char **cursor, char *buffer, uint32_t size, const char *separators, int32_t *quoted) {
  if (!cursor || !*cursor || !separators || (!buffer && size != 0)) {
    SetInvalidParameter();
    return 0;
  }
  const bool quotesActive = strchr(separators, '"') != nullptr;
  auto isSeparator = [separators](char c) { return c != '\0' && strchr(separators, c) != nullptr; };

  const char *p = *cursor;
  bool wasQuoted = false, insideQuotes = false;
  while (isSeparator(*p)) {
    if (quotesActive && *p == '"') {
      ++p;
      wasQuoted = insideQuotes = true;
      break;
    }
    ++p;
  }

  uint32_t copied = 0, taken = 0;
  while (*p) {
    char c = *p;
    if (quotesActive && c == '"') {
      if (taken > 0 && !insideQuotes) break;
      insideQuotes = !insideQuotes;
      wasQuoted = true;
      ++p;
      if (!insideQuotes) break;
      continue;
    }
    ++p;
    if (!insideQuotes && isSeparator(c)) break;
    ++taken;
    if (copied + 1 < size) buffer[copied++] = c;
  }
  if (copied < size) buffer[copied] = '\0';

  *cursor = p;
  if (quoted) *quoted = wasQuoted ? 1 : 0;
  return 1;
}
