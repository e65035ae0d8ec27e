// Formatted print: the cut to the buffer, option 10's positional mode, and
// the positional formatter's limits and argument types.
#include "KErr.h"
#include "KOpt.h"
#include "KStr.h"

#include <gtest/gtest.h>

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

TEST(StrPositional, AnArgumentNamedAsStringAndAsNumber) {
  // One argument, a string, shown as text and as a number in either order:
  // the string conversion must get the whole address, wherever it stands.
  const char *name = "hello";
  const std::string low = std::to_string(static_cast<int32_t>(reinterpret_cast<uintptr_t>(name)));
  EXPECT_EQ(Positional(64, "%1$s %1$d", name), "hello " + low);
  EXPECT_EQ(Positional(64, "%1$d %1$s", name), low + " hello");
  const char *other = "other";
  char hex[16];
  snprintf(hex, sizeof hex, "%x", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(other)));
  EXPECT_EQ(Positional(64, "%2$x|%1$s|%2$s", name, other), std::string(hex) + "|hello|other");
}

TEST(StrPositional, CutsInsideAConversion) {
  EXPECT_EQ(Positional(6, "ab%scd", "XYZW"), "abXYZ");
  EXPECT_EQ(Positional(4, "%2$s%1$s", "12", "ab"), "ab1");
  EXPECT_EQ(Positional(3, "abcdef"), "ab");
  EXPECT_EQ(Positional(1, "%d", 5), "");
}

TEST(StrPositional, MalformedConversionsAreText) {
  // Nothing here may reach the run-time as a conversion of its own: %n
  // would write through the argument, '*' would read one that is not there.
  int target = 0;
  EXPECT_EQ(Positional(64, "a%n b%d", &target, 5), "a%n b%d");  // "%n b%" takes no argument
  EXPECT_EQ(target, 0);
  EXPECT_EQ(Positional(64, "[%*d]", 9), "[9]");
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
