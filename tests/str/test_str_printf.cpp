// Formatted print: the cut to the buffer, option 10's positional mode, and
// the positional formatter's limits and argument types.
#include "KErr.h"
#include "KOpt.h"
#include "KStr.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns option 10 on for the life of the object.
struct PositionalMode {
  PositionalMode() { Set(1); }
  ~PositionalMode() { Set(0); }
  static void Set(uint32_t value) { KOptSet(KOPT_POSITIONAL_PRINTF, &value, 4); }
};

// The positional formatter called through a format that is not a literal, so
// the compiler's printf checks (which know neither "I64" nor reordering
// beyond its own rules) stay out of the way.
template <typename... Args>
std::string Positional(uint32_t size, const std::string &format, Args... args) {
  std::vector<char> buffer(size + 1, '#');
  uint32_t written = KStrPrintfPositional(buffer.data(), size, format.c_str(), args...);
  std::string text(buffer.data());
  EXPECT_EQ(written, text.size()) << format;
  EXPECT_LT(written, size) << format;
  EXPECT_EQ(buffer[size], '#') << "wrote beyond the bound: " << format;
  return text;
}

TEST(StrPrintf, CutsToTheBuffer) {
  for (uint32_t mode = 0; mode < 2; ++mode) {
    PositionalMode::Set(mode);
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(KStrPrintf(buffer, 4, "%d", 123456), 3u) << "mode " << mode;
    EXPECT_STREQ(buffer, "123");
    EXPECT_EQ(buffer[4], '#');
    EXPECT_EQ(KStrPrintf(buffer, sizeof buffer, "%s-%d", "ab", 7), 4u);
    EXPECT_STREQ(buffer, "ab-7");
    EXPECT_EQ(KStrPrintf(buffer, 1, "%s", "abc"), 0u);
    EXPECT_STREQ(buffer, "");
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(KStrPrintf(buffer, 0, "%s", "abc"), 0u);
    EXPECT_EQ(buffer[0], '#');
    std::vector<char> big(64);
    EXPECT_EQ(KStrPrintf(big.data(), KSTR_UNBOUNDED, "%s|%05d|%.2f", "unbounded", 42, 1.5), 20u);
    EXPECT_STREQ(big.data(), "unbounded|00042|1.50");
  }
  PositionalMode::Set(0);
}

TEST(StrPrintf, RunTimeFailureIsNotReportedAsOutput) {
  // In the "C" locale the run-time cannot convert this wide string and fails.
  const wchar_t wide[] = {0xE9, 0};
  char buffer[16];
  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(KStrPrintf(buffer, sizeof buffer, "ab%ls", wide), 0u);
  EXPECT_STREQ(buffer, "");
  std::vector<char> big(64, '#');
  EXPECT_EQ(KStrPrintf(big.data(), KSTR_UNBOUNDED, "ab%ls", wide), 0u);
  EXPECT_STREQ(big.data(), "");
}

TEST(StrPrintf, NullArgumentsAreInvalid) {
  char buffer[8];
  KErrSetLastError(0);
  EXPECT_EQ(KStrPrintf(nullptr, 8, "x"), 0u);
  EXPECT_EQ(KErrGetLastError(), 87u);
  KErrSetLastError(0);
  const char *noFormat = nullptr;
  EXPECT_EQ(KStrPrintfPositional(buffer, 8, noFormat), 0u);
  EXPECT_EQ(KErrGetLastError(), 87u);
}

TEST(StrPrintf, OptionTenReordersArguments) {
  PositionalMode on;
  char buffer[32];
  const std::string format = "%2$s %1$s";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  EXPECT_EQ(KStrPrintf(buffer, sizeof buffer, format.c_str(), "a", "b"), 3u);
#pragma GCC diagnostic pop
  EXPECT_STREQ(buffer, "b a");
}

TEST(StrPositional, ArgumentTypesAndOrder) {
  EXPECT_EQ(Positional(64, "%2$s %1$s", "a", "b"), "b a");
  // 64-bit integers in both spellings, mixed with 32-bit ones and doubles:
  // each argument must be fetched with its own width.
  EXPECT_EQ(Positional(64, "%3$d %1$I64d %2$.1f", 1234567890123LL, 2.5, 7), "7 1234567890123 2.5");
  EXPECT_EQ(Positional(64, "%lld|%llx|%d", -5LL, 0xFFFFFFFFFFLL, 3), "-5|ffffffffff|3");
  EXPECT_EQ(Positional(64, "%1$s=%1$s", "x"), "x=x");
  EXPECT_EQ(Positional(64, "[%-4d|%4s|%03u|%c|%%]", 5, "ab", 7u, 'z'), "[5   |  ab|007|z|%]");
  EXPECT_EQ(Positional(64, "%ld %hd", 70000, 70000), "70000 4464");
  // A conversion without "n$" takes the argument after the previous one.
  EXPECT_EQ(Positional(64, "%2$d %1$d %d", 1, 2), "2 1 2");
  EXPECT_EQ(Positional(64, "%d|%i|%u|%d|%s", -2147483647 - 1, -7, 4294967295u, 0, static_cast<const char *>(nullptr)),
            "-2147483648|-7|4294967295|0|(null)");
  EXPECT_EQ(Positional(64, "no conversions"), "no conversions");
  EXPECT_EQ(Positional(64, "%p", static_cast<void *>(nullptr)).empty(), false);
}

TEST(StrPositional, AnArgumentWithTwoTypesIsRefused) {
  // Printing it either way would hand one conversion an argument of another
  // width: a string conversion would read half an address, a double one a
  // register the caller never filled.
  for (const char *format : {"%1$s %1$d", "%1$d %1$s", "%1$s %1$e|%2$d", "%1$s %1$f", "%1$d %1$lld", "%*1$d %1$s"}) {
    char buffer[64] = "old";
    KErrSetLastError(0);
    EXPECT_EQ(KStrPrintfPositional(buffer, sizeof buffer, format, "abc", 7, 12345.0), 0u) << format;
    EXPECT_EQ(KErrGetLastError(), 87u) << format;
    EXPECT_STREQ(buffer, "") << format;
  }
  // Conversions of one type may share an argument.
  EXPECT_EQ(Positional(64, "%1$d %1$x %1$c", 65), "65 41 A");
  EXPECT_EQ(Positional(64, "%1$s|%1$.2s", "abc"), "abc|ab");
}

TEST(StrPositional, StarWidthsAndPrecisionsTakeAnArgument) {
  EXPECT_EQ(Positional(64, "[%*s]", 5, "abc"), "[  abc]");
  EXPECT_EQ(Positional(64, "[%*d]", 5, 42), "[   42]");
  EXPECT_EQ(Positional(64, "[%*d]", -5, 42), "[42   ]");
  EXPECT_EQ(Positional(64, "[%.*s|%d]", 2, "abc", 9), "[ab|9]");
  EXPECT_EQ(Positional(64, "[%-*.*f]", 8, 2, 3.14159), "[3.14    ]");
  EXPECT_EQ(Positional(64, "[%.*d]", -1, 7), "[7]");
  // Numbered forms: the value and its width each name their own argument.
  EXPECT_EQ(Positional(64, "[%2$*1$d|%2$-*1$d]", 4, 7), "[   7|7   ]");
  EXPECT_EQ(Positional(64, "[%3$.*1$s%2$*1$d]", 3, 5, "abcdef"), "[abc  5]");
  // A huge width or precision still shows what fits, quickly.
  EXPECT_EQ(Positional(8, "%*d", 2000000000, 1), "       ");
  EXPECT_EQ(Positional(8, "%-*d|", 2000000000, 1), "1      ");
  EXPECT_EQ(Positional(8, "%.*f", 2000000000, 0.5), "0.50000");
}

TEST(StrPositional, PrintsWhatPlainModePrints) {
  // 'l', 'z', 'j' and 't' take the widths of long, size_t, intmax_t and
  // ptrdiff_t, and 'o', 'a' and 'A' are conversions: the positional
  // formatter prints each of these as the run-time does. On Linux x86-64
  // long is 64-bit; on Windows it is 32-bit, and so are size_t and ptrdiff_t
  // in a 32-bit program.
#if LONG_MAX > 0x7FFFFFFFL
  const long big = 1L << 40;
  const std::string bigText = "1099511627776", topText = "18446744073709551615|ffffffffffffffff",
                    topOctal = "1777777777777777777777";
#else
  const long big = 1L << 30;
  const std::string bigText = "1073741824", topText = "4294967295|ffffffff", topOctal = "37777777777";
#endif
#if SIZE_MAX > 0xFFFFFFFFu
  const size_t size = static_cast<size_t>(1) << 33;
  const std::string sizeText = "8589934592";
#else
  const size_t size = static_cast<size_t>(1) << 31;
  const std::string sizeText = "2147483648";
#endif
  const unsigned long top = ~0UL;
  auto both = [](const char *format, auto... args) {
    char plain[128], positional[128];
    PositionalMode::Set(0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    KStrPrintf(plain, sizeof plain, format, args...);
    PositionalMode::Set(1);
    KStrPrintf(positional, sizeof positional, format, args...);
#pragma GCC diagnostic pop
    PositionalMode::Set(0);
    EXPECT_STREQ(positional, plain) << format;
    return std::string(positional);
  };
  EXPECT_EQ(both("%ld|%li", big, -big), bigText + "|-" + bigText);
  EXPECT_EQ(both("%lu|%lx", top, top), topText);
  EXPECT_EQ(both("%zu|%zd|%jd|%td", size, static_cast<ptrdiff_t>(-3), static_cast<intmax_t>(big), static_cast<ptrdiff_t>(big)),
            sizeText + "|-3|" + bigText + "|" + bigText);
  EXPECT_EQ(both("%o|%#o|%lo|%5.3o", 8u, 8u, top, 7u), "10|010|" + topOctal + "|  007");
  EXPECT_EQ(both("%a|%A|%.1a", 1.0, 0.5, 3.0), "0x1p+0|0X1P-1|0x1.8p+1");
  EXPECT_EQ(both("%Lf|%Lg", 1.5L, 2.25L), "1.500000|2.25");
  EXPECT_EQ(both("%hhd|%hd|%hu|%#x|%+d|% d", 300, 70000, 70000, 255u, 5, 5), "44|4464|4464|0xff|+5| 5");
  EXPECT_EQ(both("%-6s|%6.2s|%c|%5%|%%", "ab", "xyz", 'q'), "ab    |    xy|q|%|%");
  EXPECT_EQ(both("%e|%G|%08.3f|%lf", 12345.0, 0.0001, -3.14159, 2.5), "1.234500e+04|0.0001|-003.142|2.500000");
  EXPECT_EQ(both("%s %ld %s", "x", big, "y"), "x " + bigText + " y");
}

TEST(StrPositional, CutsInsideAConversion) {
  EXPECT_EQ(Positional(6, "ab%scd", "XYZW"), "abXYZ");
  EXPECT_EQ(Positional(4, "%2$s%1$s", "12", "ab"), "ab1");
  EXPECT_EQ(Positional(3, "abcdef"), "ab");
  EXPECT_EQ(Positional(1, "%d", 5), "");
}

TEST(StrPositional, MalformedConversionsAreText) {
  // %n takes its argument and prints nothing, as the run-time's does, but
  // never writes through it: a format that arrives as data must not.
  int target = 0;
  EXPECT_EQ(Positional(64, "a%n b%d", &target, 5), "a b5");
  EXPECT_EQ(target, 0);
  // What is no conversion is text and takes no argument.
  EXPECT_EQ(Positional(64, "%y|%-5k|%d", 3), "%y|%-5k|3");
  EXPECT_EQ(Positional(64, "50%"), "50%");
  EXPECT_EQ(Positional(64, "%5"), "%5");
  std::string wide = "%" + std::string(100, '1') + "d";
  EXPECT_EQ(Positional(200, wide, 3), wide);
}

TEST(StrPositional, RefusesTooManyArgumentsOrConversions) {
  char buffer[64] = "old";
  KErrSetLastError(0);
  std::string format = "%257$d";
  EXPECT_EQ(KStrPrintfPositional(buffer, sizeof buffer, format.c_str(), 1), 0u);
  EXPECT_EQ(KErrGetLastError(), 87u);
  EXPECT_STREQ(buffer, "");
  std::string many;
  for (int i = 0; i < 257; ++i) many += "%%";
  KErrSetLastError(0);
  EXPECT_EQ(KStrPrintfPositional(buffer, sizeof buffer, many.c_str()), 0u);
  EXPECT_EQ(KErrGetLastError(), 87u);
  many.resize(512);  // 256 conversions are fine
  std::vector<char> out(300);
  EXPECT_EQ(KStrPrintfPositional(out.data(), 300, many.c_str()), 256u);
  std::string running;
  for (int i = 0; i < 200; ++i) running += "%d";
  running += "%257$d";
  KErrSetLastError(0);
  EXPECT_EQ(KStrPrintfPositional(buffer, sizeof buffer, running.c_str(), 1), 0u);
  EXPECT_EQ(KErrGetLastError(), 87u);
}

TEST(StrPositional, UnboundedFormsStopAtOneMegabyte) {
  std::vector<char> big(KSTR_POSITIONAL_UNBOUNDED_SIZE + 16, '#');
  std::string chunk(8192, 'k');
  std::string format;
  for (int i = 0; i < 200; ++i) format += "%1$s";
  uint32_t written = KStrSPrintfPositional(big.data(), format.c_str(), chunk.c_str());
  EXPECT_EQ(written, KSTR_POSITIONAL_UNBOUNDED_SIZE - 1);
  EXPECT_EQ(big[KSTR_POSITIONAL_UNBOUNDED_SIZE - 1], '\0');
  EXPECT_EQ(big[KSTR_POSITIONAL_UNBOUNDED_SIZE], '#');
}

}  // namespace
