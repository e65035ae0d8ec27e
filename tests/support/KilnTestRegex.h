// KilnTestRegex.h - full regular expressions for death tests and string
// matchers on every platform. On Windows GoogleTest has only its "simple"
// expressions (no groups, no brackets, no alternation); there this header
// makes EXPECT_EXIT, ASSERT_EXIT (and so EXPECT_DEATH, ASSERT_DEATH) and
// ktest::MatchesRegex / ktest::ContainsRegex use ECMAScript expressions,
// which read the suites' patterns as POSIX extended ones do. On Linux it
// changes nothing. Include it after <gtest/gtest.h>.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace ktest {

// Whether the pattern matches the whole text (or, with whole false, a part).
bool RegexMatch(const std::string &text, const std::string &pattern, bool whole);

#ifdef _WIN32
inline ::testing::Matcher<const std::string &> MatchesRegex(const std::string &pattern) {
  return ::testing::Truly([pattern](const std::string &text) { return RegexMatch(text, pattern, true); });
}
inline ::testing::Matcher<const std::string &> ContainsRegex(const std::string &pattern) {
  return ::testing::Truly([pattern](const std::string &text) { return RegexMatch(text, pattern, false); });
}
inline ::testing::Matcher<const std::string &> DeathRegex(const char *pattern) { return ContainsRegex(pattern); }
inline ::testing::Matcher<const std::string &> DeathRegex(const std::string &pattern) { return ContainsRegex(pattern); }
inline ::testing::Matcher<const std::string &> DeathRegex(const ::testing::Matcher<const std::string &> &matcher) {
  return matcher;
}
#else
using ::testing::ContainsRegex;
using ::testing::MatchesRegex;
#endif

}  // namespace ktest

#ifdef _WIN32
#undef ASSERT_EXIT
#define ASSERT_EXIT(statement, predicate, matcher) \
  GTEST_DEATH_TEST_(statement, predicate, ::ktest::DeathRegex(matcher), GTEST_FATAL_FAILURE_)
#undef EXPECT_EXIT
#define EXPECT_EXIT(statement, predicate, matcher) \
  GTEST_DEATH_TEST_(statement, predicate, ::ktest::DeathRegex(matcher), GTEST_NONFATAL_FAILURE_)
#endif
