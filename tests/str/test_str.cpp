// String functions: bounds of copy and append, search, comparison, case,
// number parsing, grouped digits, the tokenizer, and the last-error rules.
#include "KErr.h"
#include "KMem.h"
#include "KStr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Every suite in this program allocates through the library's heap.
const bool g_heapStarted = (KMemInitialize(), true);

// The value is neither 0 nor 87, so a call that clears the last error is caught just like one that
// reports an invalid parameter.
constexpr uint32_t kUntouched = 0x12345678;

// Runs `call` with a sentinel as the last error and says whether it survived.
template <typename Call>
bool LeavesLastError(Call call) {
  KErrSetLastError(kUntouched);
  call();
  return KErrGetLastError() == kUntouched;
}

// Clears the last error first, so that an 87 left by an earlier call cannot pass for a new one.
// The lambdas passed in carry their own check of the return value, so one call proves both the
// result and the error.
template <typename Call>
bool SetsInvalidParameter(Call call) {
  KErrSetLastError(0);
  call();
  return KErrGetLastError() == 87u;
}

TEST(StrCopy, BoundsAndTermination) {
  char buffer[16];
  memset(buffer, 'x', sizeof buffer);
  // The size counts the terminator: a size of 1 leaves room for the NUL alone, and the 'x' after
  // it must survive. A size of 4 takes three characters and a size of 7 fits all of "abcdef".
  EXPECT_EQ(KStrCopy(buffer, "abcdef", 1), 0u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');

  EXPECT_EQ(KStrCopy(buffer, "abcdef", 4), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(KStrCopy(buffer, "abcdef", 7), 6u);
  EXPECT_STREQ(buffer, "abcdef");

  std::string longText(300, 'q');
  // Filled with 'x' so that the terminator after the 300 characters can only come from the copy.
  std::vector<char> big(400, 'x');
  EXPECT_EQ(KStrCopy(big.data(), longText.c_str(), KSTR_UNBOUNDED), 300u);
  EXPECT_EQ(std::string(big.data()), longText);
}

TEST(StrCopy, SizeZeroWritesNothing) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_TRUE(LeavesLastError([&] { EXPECT_EQ(KStrCopy(buffer, "abc", 0), 0u); }));
  // The length is given because the buffer holds no NUL at this point.
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
}

TEST(StrAppend, BoundsAndUnbounded) {
  char buffer[16];
  KStrCopy(buffer, "hello", sizeof buffer);
  // The size is that of the whole buffer, not of the space left: 8 holds the 5 characters of
  // "hello", 2 more and the NUL. The result is the total length, 7, not the number of characters
  // added.
  EXPECT_EQ(KStrAppend(buffer, "world", 8), 7u);
  EXPECT_STREQ(buffer, "hellowo");
  // Already full: nothing appended, the length reported.
  EXPECT_EQ(KStrAppend(buffer, "zz", 8), 7u);
  // A size smaller than the string already there neither shortens it nor changes the length
  // reported.
  EXPECT_EQ(KStrAppend(buffer, "zz", 5), 7u);
  EXPECT_STREQ(buffer, "hellowo");
  char untouched[4] = {'a', 0, 'x', 'x'};
  // Size 0 returns 0 although the buffer already holds "a", so here the result is not the string's
  // length.
  EXPECT_EQ(KStrAppend(untouched, "bc", 0), 0u);
  EXPECT_EQ(untouched[1], '\0');
  // 7 + 8 characters and the NUL fill the 16 bytes exactly; a longer source would overrun the
  // buffer, since nothing bounds this call.
  EXPECT_EQ(KStrAppend(buffer, "12345678", KSTR_UNBOUNDED), 15u);
  EXPECT_STREQ(buffer, "hellowo12345678");
}

TEST(StrDup, CopiesIntoAHeapBlock) {
  char *copy = KStrDup("copy me", __FILE__, __LINE__);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "copy me");
  // Seven characters and the NUL. The block belongs to the caller, who gives it back with
  // KMemFree.
  EXPECT_EQ(KMemGetSize(copy, __FILE__, __LINE__), 8u);
  KMemFree(copy, __FILE__, __LINE__, 0);
}

TEST(StrSearch, FirstLastAndSubstrings) {
  const char *text = "path/to/file.txt";
  EXPECT_EQ(KStrChr(text, '/'), text + 4);
  EXPECT_EQ(KStrChrR(text, '/'), text + 7);
  EXPECT_EQ(KStrChr(text, 'z'), nullptr);
  // Unlike strchr, a search for the NUL finds nothing instead of pointing at the terminator.
  EXPECT_EQ(KStrChr(text, 0), nullptr);
  EXPECT_EQ(KStrChrR(text, 0), nullptr);
  EXPECT_EQ(KStrStr(text, "file"), text + 8);
  EXPECT_EQ(KStrStr(text, "FILE"), nullptr);
  EXPECT_EQ(KStrStrI(text, "FILE.TXT"), text + 8);
  // The first three characters match at the very end of the text, so the comparison has to stop at
  // the NUL and not count it as a match.
  EXPECT_EQ(KStrStr(text, "txt!"), nullptr);
  // From a modifiable array the search returns a plain char pointer, so the caller can write
  // through the result without a cast.
  char modifiable[] = "abcabc";
  char *found = KStrChrR(modifiable, 'b');
  ASSERT_EQ(found, modifiable + 4);
  *found = 'B';
  EXPECT_STREQ(modifiable, "abcaBc");
  EXPECT_EQ(KStrStrI(modifiable, "AB"), modifiable);
}

TEST(StrCompare, BoundedAndCaseInsensitive) {
  // The strings differ only in the fourth character, which a count of 3 never reaches.
  EXPECT_EQ(KStrCmp("abcX", "abcY", 3), 0);
  EXPECT_LT(KStrCmp("abcX", "abcY", 4), 0);
  EXPECT_GT(KStrCmp("b", "a", 0x7FFFFFFF), 0);
  EXPECT_EQ(KStrCmpI("Hello", "hELLO", 99), 0);
  EXPECT_LT(KStrCmpI("apple", "BANANA", 99), 0);
  EXPECT_LT(KStrCmpI("_", "A", 1), 0);  // folded to lower case: '_' (0x5F) < 'a'
  EXPECT_GT(KStrCmpI("\xE9", "a", 1), 0);  // bytes compare unsigned
  // Null strings: error 87 and the order of the addresses.
  const char *text = "x";
  EXPECT_TRUE(SetsInvalidParameter([&] { EXPECT_LT(KStrCmp(nullptr, text, 1), 0); }));
  EXPECT_TRUE(SetsInvalidParameter([&] { EXPECT_GT(KStrCmpI(text, nullptr, 1), 0); }));
  EXPECT_TRUE(SetsInvalidParameter([&] { EXPECT_EQ(KStrCmp(nullptr, nullptr, 1), 0); }));
}

TEST(StrCompare, SortOrderPutsLowerCaseFirstOnTies) {
  struct Case {
    const char *a, *b;
    uint32_t count;
    int32_t expected;
  };
  // Case is ignored at first, and only a full tie is settled by the first character whose case
  // differs: "abc" comes before "ABD" because C precedes D, while "aB" against "Ab" ties and the
  // leading 'a' wins. Folding is to upper case, unlike KStrCmpI, so '_' sorts after 'Z' here but
  // before 'a' there. The results are exactly -1, 0 or 1.
  const Case cases[] = {
      {"a", "A", 10, -1},     {"A", "a", 10, 1},      {"abc", "abc", 10, 0},
      {"abc", "ABD", 10, -1}, {"ABD", "abc", 10, 1},  {"aB", "Ab", 10, -1},
      {"ab", "abc", 10, -1},  {"abcd", "abce", 3, 0}, {"a_", "aZ", 10, 1},  // '_' > 'Z'
      {"Ab", "aB", 1, 1},
  };
  for (const Case &c : cases) EXPECT_EQ(KStrCmpSort(c.a, c.b, c.count), c.expected) << c.a << " vs " << c.b;
}

TEST(StrCase, UpperAndLowerInPlace) {
  // The last byte lies outside ASCII and must pass through both conversions unchanged.
  char text[] = "Mixed Case 123 \xE9";
  EXPECT_EQ(KStrUpper(text), text);
  EXPECT_STREQ(text, "MIXED CASE 123 \xE9");
  EXPECT_STREQ(KStrLower(text), "mixed case 123 \xE9");
}

TEST(StrParse, Integers) {
  struct Case {
    const char *text;
    int32_t value;
  };
  // Parsing stops at the first character that is not a digit, and only a leading minus is
  // accepted: a plus or a space gives 0. Values out of range wrap modulo 2^32, so 4294967297,
  // which is 2^32 + 1, becomes 1.
  const Case ints[] = {{"-12x", -12}, {"+5", 0}, {"", 0}, {"42", 42}, {" 7", 0}, {"-", 0},
                       {"2147483647", 2147483647}, {"2147483648", std::numeric_limits<int32_t>::min()},
                       {"4294967297", 1}};
  for (const Case &c : ints) EXPECT_EQ(KStrToInt(c.text), c.value) << c.text;
  EXPECT_EQ(KStrToUInt("4294967295"), 4294967295u);
  EXPECT_EQ(KStrToUInt("-1"), 0u);
  EXPECT_EQ(KStrToInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(KStrToInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(KStrToInt64("-1234567890123"), -1234567890123LL);
  // Twenty characters, more than the largest value has digits, yet leading zeros must not count as
  // overflow.
  EXPECT_EQ(KStrToInt64("00000000000000000012"), 12);
  EXPECT_EQ(KStrToInt64("429496729"), 429496729);  // the first value that folds
}

TEST(StrParse, Doubles) {
  struct Case {
    const char *text;
    double value;
  };
  const Case cases[] = {
      {"1.5e2", 150.0}, {"-.5", -0.5}, {".25", 0.25}, {"3", 3.0}, {"+1", 0.0}, {"2.5E-1", 0.25},
      {"1e+3", 1000.0}, {"abc", 0.0}, {"12345678901234567890", 12345678901234567890.0},
      {"0.000000000000000000000005", 5e-24},  // beyond the table's 20 digits
      // An exponent whose power of ten overflows: a zero stays zero.
      {"0e400", 0.0}, {"0.0E+999", 0.0}, {"1e-400", 0.0},
      // An exponent past 32 bits saturates instead of wrapping to the other side.
      {"1e-2147483649", 0.0}, {"-1e-99999999999999999999", 0.0}, {"1e-4294967296", 0.0},
  };
  // The tolerance is relative, so an expected 0 allows no error at all; a NaN from multiplying
  // zero by an infinite power of ten would fail too.
  for (const Case &c : cases) EXPECT_NEAR(KStrToDouble(c.text), c.value, std::fabs(c.value) * 1e-15) << c.text;
  EXPECT_FLOAT_EQ(KStrToFloat("-2.75"), -2.75f);
  // Compared exactly, because an infinite expected value would make the relative tolerance
  // infinite and the difference a NaN.
  for (const char *huge : {"1e2147483648", "1e4294967296", "2e99999999999999999999"})
    EXPECT_EQ(KStrToDouble(huge), std::numeric_limits<double>::infinity()) << huge;
  // Cut to 32 bits this exponent would be 1 and the result -10.
  EXPECT_EQ(KStrToDouble("-1e4294967297"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrToDouble(nullptr), 0.0); }));
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrToFloat(nullptr), 0.0f); }));
}

TEST(StrThousands, GroupsAndOverflow) {
  struct Case {
    int64_t value;
    uint32_t size;
    const char *text;
  };
  // When the text and its NUL do not fit, the buffer is filled with size - 1 asterisks instead of
  // a shortened number. "1,234,567" has 9 characters, so size 10 is enough and size 9 gives eight
  // asterisks; the minus sign needs one byte more. The magnitude of the smallest value does not
  // fit in int64_t, so it cannot be had by plain negation.
  const Case cases[] = {
      {0, 32, "0"},
      {999, 32, "999"},
      {1000, 32, "1,000"},
      {1234567, 32, "1,234,567"},
      {1234567, 8, "*******"},
      {1234567, 9, "********"},
      {1234567, 10, "1,234,567"},
      {1000, 1, ""},
      {std::numeric_limits<int64_t>::max(), 64, "9,223,372,036,854,775,807"},
      // Negative values: the sign and the grouped digits of the magnitude.
      {-1, 32, "-1"},
      {-1234567, 32, "-1,234,567"},
      {-1234567, 10, "*********"},
      {std::numeric_limits<int64_t>::min(), 32, "-9,223,372,036,854,775,808"},
  };
  for (const Case &c : cases) {
    char buffer[64];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(KStrFormatThousands(buffer, c.size, c.value), buffer);
    EXPECT_STREQ(buffer, c.text) << c.value << " size " << c.size;
  }
}

// Calls the tokenizer until the cursor reaches the NUL and collects each token with its quoted
// flag. The size may be less than the 64 bytes of the local buffer, to force cutting, but must not
// exceed them. The guard ends the loop should the cursor stop advancing.
std::vector<std::pair<std::string, int32_t>> Tokens(const char *text, const char *separators, uint32_t size = 64) {
  std::vector<std::pair<std::string, int32_t>> tokens;
  const char *cursor = text;
  for (int guard = 0; *cursor && guard < 100; ++guard) {
    char token[64];
    // Neither 0 nor 1, so a flag the tokenizer fails to set shows up in the comparison.
    int32_t quoted = -1;
    EXPECT_EQ(KStrTokenize(&cursor, token, size, separators, &quoted), 1);
    tokens.emplace_back(token, quoted);
  }
  return tokens;
}

using TokenList = std::vector<std::pair<std::string, int32_t>>;

TEST(StrTokenize, CommandLineSeparators) {
  const char *separators = " ,;\"\t\n\r";
  // The comma and the space after it act as one break and yield no empty token between them.
  EXPECT_EQ(Tokens("alpha, \"b c\" d", separators), (TokenList{{"alpha", 0}, {"b c", 1}, {"d", 0}}));
  // At the end: empty tokens, the cursor stays at the end.
  const char *cursor = "x";
  char token[8];
  ASSERT_EQ(KStrTokenize(&cursor, token, sizeof token, separators, nullptr), 1);
  const char *end = cursor;
  int32_t quoted = -1;
  ASSERT_EQ(KStrTokenize(&cursor, token, sizeof token, separators, &quoted), 1);
  EXPECT_STREQ(token, "");
  EXPECT_EQ(quoted, 0);
  EXPECT_EQ(cursor, end);
}

TEST(StrTokenize, QuoteRules) {
  EXPECT_EQ(Tokens("\"x y\"z", "\" "), (TokenList{{"x y", 1}, {"z", 0}}));
  // A quote after unquoted characters ends the token and starts the next.
  EXPECT_EQ(Tokens("ab\"c d\"", "\" "), (TokenList{{"ab", 0}, {"c d", 1}}));
  // An empty quoted token carries the flag 1, which tells it apart from the empty token with flag
  // 0 returned at the end of the text.
  EXPECT_EQ(Tokens("\"\" x", "\" "), (TokenList{{"", 1}, {"x", 0}}));
  // An unclosed quote runs to the end.
  EXPECT_EQ(Tokens("\"a b", "\" "), (TokenList{{"a b", 1}}));
  // Without a quote in the set, quotes are ordinary characters.
  EXPECT_EQ(Tokens("\"a b\"", " "), (TokenList{{"\"a", 0}, {"b\"", 0}}));
}

TEST(StrTokenize, LongTokensAreCutAndConsumed) {
  // Size 4 keeps three characters and the NUL. The rest, "defgh", is consumed with the token, so
  // the next call returns "ij" and not the remainder.
  EXPECT_EQ(Tokens("abcdefgh ij", " ", 4), (TokenList{{"abc", 0}, {"ij", 0}}));
  // No buffer: the token is skipped.
  const char *cursor = "skip next";
  ASSERT_EQ(KStrTokenize(&cursor, nullptr, 0, " ", nullptr), 1);
  EXPECT_STREQ(cursor, "next");
}

TEST(StrTokenize, RefusesMissingArguments) {
  const char *text = "a b";
  const char *cursor = text;
  const char *nullString = nullptr;
  char token[8] = "keep";
  EXPECT_TRUE(SetsInvalidParameter([&] { EXPECT_EQ(KStrTokenize(nullptr, token, 8, " ", nullptr), 0); }));
  EXPECT_TRUE(SetsInvalidParameter([&] { EXPECT_EQ(KStrTokenize(&nullString, token, 8, " ", nullptr), 0); }));
  EXPECT_TRUE(SetsInvalidParameter([&] { EXPECT_EQ(KStrTokenize(&cursor, token, 8, nullptr, nullptr), 0); }));
  // A null buffer is accepted only together with size 0, the form that skips a token.
  EXPECT_TRUE(SetsInvalidParameter([&] { EXPECT_EQ(KStrTokenize(&cursor, nullptr, 8, " ", nullptr), 0); }));
  // A refused call must have no side effects: the cursor has not moved and the token buffer keeps
  // its text.
  EXPECT_EQ(cursor, text);
  EXPECT_STREQ(token, "keep");
}

TEST(StrErrors, NullStringsSetInvalidParameter) {
  char buffer[8] = "";
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrLen(nullptr), 0u); }));
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrLenW(nullptr), 0u); }));
  EXPECT_TRUE(SetsInvalidParameter([&] { EXPECT_EQ(KStrCopy(buffer, nullptr, 8), 0u); }));
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrCopy(nullptr, "a", 8), 0u); }));
  EXPECT_TRUE(SetsInvalidParameter([&] { EXPECT_EQ(KStrAppend(buffer, nullptr, 8), 0u); }));
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrDup(nullptr, __FILE__, __LINE__), nullptr); }));
  // The cast gives the null a type, so that the call picks the version for constant text.
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrChr(static_cast<const char *>(nullptr), 'a'), nullptr); }));
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrStr("a", nullptr), nullptr); }));
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrStrI(static_cast<const char *>(nullptr), "a"), nullptr); }));
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrUpper(nullptr), nullptr); }));
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrToInt(nullptr), 0); }));
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrToInt64(nullptr), 0); }));
  EXPECT_TRUE(SetsInvalidParameter([] { EXPECT_EQ(KStrFormatThousands(nullptr, 8, 1), nullptr); }));
}

TEST(StrErrors, SuccessLeavesTheLastErrorAlone) {
  char buffer[32] = "";
  // Built from 16-bit units by hand, because wchar_t is 32 bits wide on some platforms and a wide
  // literal would not fit.
  const uint16_t wide[] = {'a', 'b', 0};
  const char *cursor = "a b";
  EXPECT_TRUE(LeavesLastError([&] {
    KStrLen("abc");
    KStrLenW(wide);
    KStrCopy(buffer, "abc", sizeof buffer);
    KStrAppend(buffer, "def", sizeof buffer);
    // A search that finds nothing is an ordinary result, not an error, and so is an unequal
    // comparison.
    KStrChr(buffer, 'z');
    KStrStrI(buffer, "zz");
    KStrCmp("a", "b", 1);
    KStrCmpI("a", "B", 1);
    KStrUpper(buffer);
    KStrToInt("12");
    KStrToInt64("12");
    KStrToDouble("1.5");
    KStrFormatThousands(buffer, sizeof buffer, -5);
    KStrTokenize(&cursor, buffer, sizeof buffer, " ", nullptr);
    KStrPrintf(buffer, sizeof buffer, "%d", 5);
    KMemFree(KStrDup("x", __FILE__, __LINE__), __FILE__, __LINE__, 0);
  }));
}

}  // namespace
