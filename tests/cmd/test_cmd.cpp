// The command-line parser: declarations, switch forms and matching, values,
// positional parameters, response files and the error reports.
#include "KCmd.h"
#include "KErr.h"
#include "KMem.h"
#include "KPlatBase.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The heap the parser allocates from.
class HeapEnvironment : public testing::Environment {
public:
  void SetUp() override { KMemInitialize(); }
};
// The initializer registers the environment before main runs, and the framework owns the object
// from then on. The pointer itself is not used again.
testing::Environment *const g_heap = testing::AddGlobalTestEnvironment(new HeapEnvironment);

// A copy of one error report. The text becomes a string of its own, so the tests can read it after
// the callback has returned.
struct Reported {
  uint32_t code;
  uint32_t kind;
  std::string text;
};
std::vector<Reported> g_errors;
void RecordError(const KCMD_ERROR *error) { g_errors.push_back({error->code, error->kind, error->text}); }

std::vector<std::string> g_extra;
// What RecordExtra answers. A test sets it to 0 to refuse the token, which ends the parse; SetUp
// puts it back to 1.
int g_extraResult = 1;
int RecordExtra(const char *token) {
  g_extra.push_back(token);
  return g_extraResult;
}

// One call of a declaration's callback: the id and value from the record as they stood at that
// moment, and the text the value was read from.
struct Vetted {
  uint32_t id;
  uintptr_t value;
  std::string text;
};
std::vector<Vetted> g_vetted;
int g_vetResult = 1;
int RecordValue(const KCMD_PARAM *record, const char *text) {
  g_vetted.push_back({record->id, record->value, text});
  return g_vetResult;
}

// Declares a flag with set bits 1 and a clear mask of all ones, so its value is exactly 1 when on
// and 0 when off. An ASSERT here leaves only this helper, not the calling test.
void Flag(const char *name, uint32_t id, uint32_t flags = 0) {
  ASSERT_EQ(KCmdRegisterArgument(KCMD_KIND_FLAG | flags, id, name, nullptr, 0, 1, 0xFFFFFFFFu, nullptr), 1) << name;
}
void Number(const char *name, uint32_t id, uint32_t flags = 0) {
  ASSERT_EQ(KCmdRegisterArgument(KCMD_KIND_NUMBER | flags, id, name, nullptr, 0, 0, 0, nullptr), 1) << name;
}
void String(const char *name, uint32_t id, uint32_t flags = 0) {
  ASSERT_EQ(KCmdRegisterArgument(KCMD_KIND_STRING | flags, id, name, nullptr, 0, 0, 0, nullptr), 1) << name;
}

// Gives an empty string for an unknown id or a value that is not a string, and cuts anything
// longer than 255 characters.
std::string GetString(uint32_t id) {
  char buffer[256];
  KCmdGetString(id, buffer, sizeof buffer);
  return buffer;
}

class Cmd : public testing::Test {
protected:
  // The callbacks are plain functions and can record only into globals, so every test has to start
  // with these emptied and both answers set to accept.
  void SetUp() override {
    g_errors.clear();
    g_extra.clear();
    g_vetted.clear();
    g_extraResult = 1;
    g_vetResult = 1;
  }
  // Declarations and string overrides live in the library, not in the fixture. Without this the
  // next test would inherit them.
  void TearDown() override {
    KCmdDestroy();
    KPlatRegisterStringTable(nullptr, 0);
  }
  // Skips no first token and passes no callback for extra tokens, so a surplus positional is an
  // error here.
  static int Parse(const std::string &line) { return KCmdProcess(line.c_str(), 0, nullptr, RecordError); }
};

// A folder of response files that goes away with the test.
class CmdFiles : public Cmd {
protected:
  std::filesystem::path dir;
  void SetUp() override {
    Cmd::SetUp();
    // The process id and the test's name keep test processes running at the same time out of each
    // other's folders.
    dir = std::filesystem::temp_directory_path() /
          ("kcmd-" + std::to_string(KPlatGetCurrentProcessId()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    Cmd::TearDown();
  }
  std::string Write(const std::string &name, const std::string &text) {
    // Binary mode keeps "\r\n" and 0x1A bytes as given. The temporary stream is closed at the end
    // of the statement, so the file is complete before its path is returned.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
};

}  // namespace

// --- flags -------------------------------------------------------------------------

TEST_F(Cmd, PackedFlagsAndTheirForms) {
  Flag("a", 1);
  Flag("b", 2);
  Flag("c", 3);
  Flag("q", 4, KCMD_FLAG_DEFAULT_ON);
  EXPECT_EQ(KCmdGetNum(4), 1u) << "a flag that is on by default starts with its bits";
  // One token holds three switches: each match takes its one character and matching goes on with
  // the rest of the token.
  ASSERT_EQ(Parse("-abc"), 1);
  for (uint32_t id : {1u, 2u, 3u}) {
    EXPECT_EQ(KCmdIsGiven(id), 1) << id;
    EXPECT_EQ(KCmdGetNum(id), 1u) << id;
  }
  EXPECT_EQ(KCmdIsGiven(4), 0);

  // Without a sign, a flag goes to the opposite of its default: -q turns the default-on flag off,
  // where -a turns a plain one on.
  ASSERT_EQ(Parse("-q"), 1);
  EXPECT_EQ(KCmdGetBool(4), 0);
  // A sign right after a flag belongs to it: "-a-b+" reads as a off, then b on, though the second
  // "-" looks like the start of a switch.
  ASSERT_EQ(Parse("/q+ -a-b+"), 1);
  EXPECT_EQ(KCmdGetBool(4), 1);
  EXPECT_EQ(KCmdGetBool(1), 0);
  EXPECT_EQ(KCmdGetBool(2), 1);
  EXPECT_EQ(Parse("- / , ;"), 1) << "a bare switch character is accepted and does nothing";
  EXPECT_TRUE(g_errors.empty());
}

// The default-on bit starts a flag switch with its bits; a flag parameter
// starts at 0 like every other parameter, and a token then clears it.
TEST_F(Cmd, OnlyFlagSwitchesStartWithTheirBits) {
  // The set bits are 4 rather than 1, so the checks below can tell the declared bits from a plain
  // true.
  ASSERT_EQ(KCmdRegisterArgument(KCMD_KIND_FLAG | KCMD_FLAG_DEFAULT_ON, 1, "s", nullptr, 0, 4, 0, nullptr), 1);
  ASSERT_EQ(KCmdRegisterArgument(KCMD_KIND_FLAG | KCMD_FLAG_DEFAULT_ON | KCMD_CLASS_OPTIONAL, 2, "", nullptr, 0, 4,
                                 0xFFFFFFFFu, nullptr),
            1);
  EXPECT_EQ(KCmdGetNum(1), 4u);
  EXPECT_EQ(KCmdGetNum(2), 0u);
  ASSERT_EQ(Parse("+"), 1);
  EXPECT_EQ(KCmdGetNum(2), 4u) << "a \"+\" token turns the parameter on";
  ASSERT_EQ(Parse("word"), 1);
  EXPECT_EQ(KCmdGetNum(2), 0u) << "any other token turns a default-on flag off";
}

TEST_F(Cmd, FlagBitsGoThroughTheClearMask) {
  // Switching on clears the mask and then sets the bits: 0xFF & ~0x6 is 0xF9, and | 0x4 gives
  // 0xFD. Switching off only clears, back to 0xF9. Bits outside the mask are never touched.
  uint32_t variable = 0xFF;
  ASSERT_EQ(KCmdRegisterArgument(KCMD_KIND_FLAG, 1, "m", &variable, 4, 0x4, 0x6, nullptr), 1);
  ASSERT_EQ(Parse("-m"), 1);
  EXPECT_EQ(variable, 0xFDu);
  // The parser's own value goes through the same mask but starts at 0, so it holds just the flag's
  // bits and not those of the variable.
  EXPECT_EQ(KCmdGetNum(1), 0x4u);
  ASSERT_EQ(Parse("-m-"), 1);
  EXPECT_EQ(variable, 0xF9u);
  EXPECT_EQ(KCmdGetNum(1), 0u);
}

// --- numbers -----------------------------------------------------------------------

TEST_F(Cmd, NumberValues) {
  struct Case {
    const char *line;
    uint32_t id;
    uint32_t value;
  } const cases[] = {
      {"-n5", 1, 5},
      {"-n0x10", 1, 16},
      {"-n010", 1, 8},
      {"-n=7", 1, 7},
      {"-n:7", 1, 7},
      {"-n:=:7", 1, 7},
      {"-n 7", 1, 7},
      {"-n= 7", 1, 7},
      {"-n-1", 1, 0xFFFFFFFFu},
      {"-n99999999999", 1, 0xFFFFFFFFu},   // saturates like a 32-bit strtoul
      {"-n-99999999999", 1, 0xFFFFFFFFu},
      {"-s-5", 2, static_cast<uint32_t>(-5)},
      {"-s99999999999", 2, 0x7FFFFFFFu},   // and like a 32-bit strtol
      {"-s-99999999999", 2, 0x80000000u},
  };
  // KCmdDestroy at the end of each round drops both declarations and values, so every line is
  // parsed against a fresh pair and no result carries over.
  for (const Case &c : cases) {
    Number("n", 1);
    Number("s", 2, KCMD_FLAG_SIGNED);
    EXPECT_EQ(Parse(c.line), 1) << c.line;
    EXPECT_EQ(KCmdGetNum(c.id), c.value) << c.line;
    EXPECT_EQ(KCmdIsGiven(c.id), 1) << c.line;
    KCmdDestroy();
  }
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(Cmd, NumberInsideATokenEndsWhereItsDigitsEnd) {
  auto declare = [] {
    Number("n", 1);
    Flag("a", 2);
    Flag("b", 3);
    Flag("c", 4);
  };
  declare();
  // The digits are attached to the switch, so the number ends at "a" and matching resumes there:
  // 10, then the flags a, b and c.
  ASSERT_EQ(Parse("-n10abc"), 1);
  EXPECT_EQ(KCmdGetNum(1), 10u);
  EXPECT_EQ(KCmdIsGiven(2) + KCmdIsGiven(3) + KCmdIsGiven(4), 3) << "the rest is more switches";
  KCmdDestroy();

  declare();
  // With the value in a token of its own the number still ends at "a", but the leftover "abc" is
  // dropped instead of being matched as switches.
  ASSERT_EQ(Parse("-n 10abc"), 1);
  EXPECT_EQ(KCmdGetNum(1), 10u);
  EXPECT_EQ(KCmdIsGiven(2), 0) << "the rest of a value token is ignored";
  KCmdDestroy();

  declare();
  // The switch n matches, but its text holds no digits; the report names what follows the switch,
  // not the whole token.
  EXPECT_EQ(Parse("-nfoo"), 0);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].text, "Invalid argument: foo\n");
}

TEST_F(Cmd, NumberVariableGetsTheLowBytesOnly) {
  // The second element is a guard: a store of four bytes instead of the declared two would
  // overwrite 0xBBBB.
  uint16_t words[2] = {0xAAAA, 0xBBBB};
  ASSERT_EQ(KCmdRegisterArgument(KCMD_KIND_NUMBER, 1, "w", &words[0], 2, 0, 0, nullptr), 1);
  ASSERT_EQ(Parse("-w0x12345678"), 1);
  EXPECT_EQ(words[0], 0x5678);
  EXPECT_EQ(words[1], 0xBBBB);
  // The narrow variable does not narrow the parser's own value, which keeps all 32 bits.
  EXPECT_EQ(KCmdGetNum(1), 0x12345678u);
}

// --- strings -----------------------------------------------------------------------

TEST_F(Cmd, StringValueForms) {
  // The value may follow "=", ":" or a space, or "=" and a space. The "/NAME" form also checks
  // that names ignore case unless declared otherwise.
  for (const char *line : {"-name=value", "-name:value", "-name value", "/NAME value", "-name= value"}) {
    // Four bytes hold "val" and the terminator, while the parser itself keeps the full "value".
    char variable[4] = "xyz";
    ASSERT_EQ(KCmdRegisterArgument(KCMD_KIND_STRING, 1, "name", variable, sizeof variable, 0, 0, nullptr), 1);
    EXPECT_EQ(Parse(line), 1) << line;
    EXPECT_EQ(GetString(1), "value") << line;
    EXPECT_STREQ(variable, "val") << "the variable gets a copy cut to its size";
    KCmdDestroy();
  }
}

TEST_F(Cmd, StringSwitchAtTheEndIsGivenAndKeepsItsValue) {
  String("name", 1);
  ASSERT_EQ(Parse("-name first"), 1);
  // Values outlive a parse: a switch with nothing after it counts as given, yet leaves the string
  // from the previous line in place.
  ASSERT_EQ(Parse("-name"), 1);
  EXPECT_EQ(KCmdIsGiven(1), 1);
  EXPECT_EQ(GetString(1), "first");
  ASSERT_EQ(Parse("-name second -name third"), 1) << "an old value is replaced";
  EXPECT_EQ(GetString(1), "third");
}

TEST_F(Cmd, ValueLookups) {
  char buffer[8] = "junk";
  String("s", 1);
  Number("n", 2);
  // A null destination or a size of 0 is refused before any lookup result matters; an unknown id
  // is a separate failure that still writes the empty string.
  EXPECT_EQ(KCmdGetString(1, nullptr, 8), 0);
  EXPECT_EQ(KErrGetLastError(), 87u);
  EXPECT_EQ(KCmdGetString(1, buffer, 0), 0);
  EXPECT_EQ(KCmdGetString(99, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "") << "the buffer is emptied even for an unknown id";

  ASSERT_EQ(Parse("-s0123456789 -n5"), 1);
  EXPECT_EQ(KCmdGetString(1, buffer, sizeof buffer), 1);
  // The buffer has 8 bytes, so seven of the ten characters fit in front of the terminator, and the
  // call still reports success.
  EXPECT_STREQ(buffer, "0123456");
  strcpy(buffer, "junk");
  EXPECT_EQ(KCmdGetString(2, buffer, sizeof buffer), 1) << "a number has no string";
  EXPECT_STREQ(buffer, "");

  // Starts as a non-null dummy, so finding null after the failed lookup proves that the call wrote
  // it.
  char *copy = reinterpret_cast<char *>(1);
  EXPECT_EQ(KCmdGetStringDup(1, nullptr), 0);
  EXPECT_EQ(KErrGetLastError(), 87u);
  EXPECT_EQ(KCmdGetStringDup(99, &copy), 0);
  EXPECT_EQ(copy, nullptr);
  // The duplicate belongs to the caller and has to go back through KMemFree.
  ASSERT_EQ(KCmdGetStringDup(1, &copy), 1);
  EXPECT_STREQ(copy, "0123456789");
  KMemFree(copy, __FILE__, __LINE__, 0);
  // A number has no string, but the call succeeds with a one-byte block holding just the
  // terminator. That block must be freed like any other.
  ASSERT_EQ(KCmdGetStringDup(2, &copy), 1);
  EXPECT_STREQ(copy, "");
  EXPECT_EQ(KMemGetSize(copy, __FILE__, __LINE__), 1u);
  KMemFree(copy, __FILE__, __LINE__, 0);

  EXPECT_EQ(KCmdGetNum(99), 0u);
  EXPECT_EQ(KCmdIsGiven(99), 0);
}

// --- matching ------------------------------------------------------------------------

TEST_F(Cmd, LongestNameWins) {
  Flag("l", 1);
  Flag("log", 2);
  ASSERT_EQ(Parse("-log"), 1);
  EXPECT_EQ(KCmdIsGiven(2), 1);
  EXPECT_EQ(KCmdIsGiven(1), 0);
  ASSERT_EQ(Parse("-l"), 1);
  EXPECT_EQ(KCmdIsGiven(1), 1);
  // "log" does not fit, so "l" is taken as a switch and the report names only the "o" that nothing
  // matches.
  EXPECT_EQ(Parse("-lo"), 0);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].text, "Invalid argument: o\n");
}

TEST_F(Cmd, CaseRuleAndDeclarationOrderDecideBetweenEqualNames) {
  Flag("V", 1, KCMD_FLAG_CASE_SENSITIVE);
  Flag("v", 2);
  Flag("v", 3);
  // The case-sensitive "V" is declared first but cannot match "v", so the choice falls to the next
  // declaration.
  ASSERT_EQ(Parse("-v"), 1);
  EXPECT_EQ(KCmdIsGiven(1), 0);
  EXPECT_EQ(KCmdIsGiven(2), 1);
  EXPECT_EQ(KCmdIsGiven(3), 1) << "a later switch of the same name takes the value too";
  KCmdDestroy();
  Flag("v", 1);
  Flag("V", 2, KCMD_FLAG_CASE_SENSITIVE);
  ASSERT_EQ(Parse("-V"), 1);
  EXPECT_EQ(KCmdIsGiven(1), 1) << "the first declared of two equal matches wins";
  EXPECT_EQ(KCmdIsGiven(2), 0) << "to a switch that minds case, v is not its name";
}

TEST_F(Cmd, PackedSwitchesMayShareThePreviousNamesCharacters) {
  Flag("foo", 1);
  Flag("fob", 2);
  // After "foo" only "b" is left. "fob" shares "fo" with the name just matched, so it needs no
  // more than its last letter.
  ASSERT_EQ(Parse("-foob"), 1);
  EXPECT_EQ(KCmdIsGiven(1), 1);
  EXPECT_EQ(KCmdIsGiven(2), 1);
}

// A name made wholly of the previous switch's characters would take none of
// the text and the parse would never move on; it is not a match.
TEST_F(Cmd, MatchThatTakesNoTextIsNotAMatch) {
  Flag("foo", 1);
  Flag("fo", 2);
  Flag("f", 3);
  Flag("x", 4);
  // After "foo", the names "fo" and "f" consist only of characters already used and would take 0
  // characters from "x". They are passed over, so x gets its turn.
  ASSERT_EQ(Parse("-foox"), 1);
  EXPECT_EQ(KCmdIsGiven(1), 1);
  EXPECT_EQ(KCmdIsGiven(4), 1);
  EXPECT_EQ(KCmdIsGiven(2) + KCmdIsGiven(3), 0);
  EXPECT_EQ(Parse("-fooz"), 0);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].text, "Invalid argument: z\n");
}

// --- positional parameters ---------------------------------------------------------------

TEST_F(Cmd, PositionalParameters) {
  String("", 10, KCMD_CLASS_OPTIONAL);
  Number("", 11, KCMD_CLASS_OPTIONAL);
  Flag("x", 12);
  // Unquoted tokens and quoted ones fill the parameters in the order of their declaration: "-x"
  // goes to id 10 and 42 to id 11.
  ASSERT_EQ(Parse("\"-x\" 42"), 1);
  EXPECT_EQ(GetString(10), "-x") << "a quoted token is never a switch";
  EXPECT_EQ(KCmdGetNum(11), 42u);
  EXPECT_EQ(KCmdIsGiven(12), 0);
  // Each parse begins again at the first parameter, so this replaces the "-x" stored above.
  ASSERT_EQ(Parse("\"two words\""), 1);
  EXPECT_EQ(GetString(10), "two words");

  // Both parameters are taken by "a" and "1". With no callback for extra tokens, the third one is
  // an error.
  EXPECT_EQ(Parse("a 1 surplus"), 0);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].code, KERR_CMD_INVALID_ARGUMENT);
  EXPECT_EQ(g_errors[0].text, "Invalid argument: surplus\n");

  g_errors.clear();
  EXPECT_EQ(KCmdProcess("a 1 more and more", 0, RecordExtra, RecordError), 1);
  EXPECT_EQ(g_extra, (std::vector<std::string>{"more", "and", "more"}));
  g_extra.clear();
  g_extraResult = 0;
  EXPECT_EQ(KCmdProcess("a 1 more and", 0, RecordExtra, RecordError), 0);
  EXPECT_EQ(g_extra, std::vector<std::string>{"more"}) << "a refusal stops the parse";
  EXPECT_TRUE(g_errors.empty());
  // The second argument of 1 makes the parser step over the program name.
  EXPECT_EQ(KCmdProcess("program.exe a", 1, nullptr, RecordError), 1);
  EXPECT_EQ(GetString(10), "a") << "the skipped first token is not a parameter";
}

TEST_F(Cmd, MissingRequiredParameter) {
  String("", 1, KCMD_CLASS_REQUIRED);
  String("", 2, KCMD_CLASS_REQUIRED);
  // "one" satisfies only the first parameter; the missing second one is noticed when the line
  // ends, and there is no token to name in the message.
  EXPECT_EQ(Parse("one"), 0);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].code, KERR_CMD_SYNTAX);
  EXPECT_EQ(g_errors[0].kind, KCMD_MESSAGE_SYNTAX);
  EXPECT_EQ(g_errors[0].text, "The syntax of the command is incorrect.\n");
  EXPECT_EQ(KErrGetLastError(), KERR_CMD_SYNTAX);
  g_errors.clear();
  EXPECT_EQ(Parse("one two"), 1);
  EXPECT_TRUE(g_errors.empty());
}

// --- shared values -------------------------------------------------------------------------

TEST_F(Cmd, DeclarationsWithTheSameIdShareTheValue) {
  String("output", 5);
  String("o", 5);
  String("", 6, KCMD_CLASS_OPTIONAL);
  String("in", 6);
  Flag("verbose", 7);
  Flag("v", 7);
  Number("k", 8);
  String("kk", 8);
  // Each switch used here is a later declaration of its id, so a lookup finds the value only if it
  // was shared with the first. "k" and "kk" have one id but differ in kind, and the number stays
  // not given.
  ASSERT_EQ(Parse("-o out.txt -in x.dat -v -kk text"), 1);
  // Lookups read the first declaration of an id, here never the one given.
  EXPECT_EQ(GetString(5), "out.txt");
  EXPECT_EQ(GetString(6), "x.dat");
  EXPECT_EQ(KCmdGetBool(7), 1);
  EXPECT_EQ(KCmdIsGiven(8), 0) << "a different kind does not share";
}

TEST_F(Cmd, ValueTakesTheMostCharactersAnySwitchOfThatNameUsed) {
  Number("n", 1);
  String("n", 2);
  // The number uses two characters and the string four. The parse moves on by four, so "ab" is not
  // tried as further switches, which would fail here.
  ASSERT_EQ(Parse("-n12ab"), 1);
  EXPECT_EQ(KCmdGetNum(1), 12u);
  EXPECT_EQ(GetString(2), "12ab");
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(Cmd, DeclarationCallbackVetsEachValue) {
  ASSERT_EQ(KCmdRegisterArgument(KCMD_KIND_NUMBER, 1, "n", nullptr, 0, 0, 0, RecordValue), 1);
  // Shares the value of id 1 but has no callback. The count of two below shows one call for each
  // value given, not one for each declaration.
  Number("alias", 1);
  // The callback gets the text without the "=" in front of it, and the number already converted.
  ASSERT_EQ(Parse("-n5 -n=0x20"), 1);
  ASSERT_EQ(g_vetted.size(), 2u);
  EXPECT_EQ(g_vetted[0].value, 5u);
  EXPECT_EQ(g_vetted[0].text, "5");
  EXPECT_EQ(g_vetted[1].value, 0x20u);
  EXPECT_EQ(g_vetted[1].text, "0x20");
  // The parse ends with 0 on a refusal, but the stored value is not rolled back: 7 remains after
  // the failure.
  g_vetResult = 0;
  EXPECT_EQ(Parse("-n7"), 0);
  EXPECT_TRUE(g_errors.empty()) << "a refusal has no message";
  EXPECT_EQ(KCmdGetNum(1), 7u) << "the value is stored before the callback sees it";
}

// --- declarations --------------------------------------------------------------------------

TEST_F(Cmd, RejectedDeclarations) {
  uint32_t word = 0;
  uint16_t half = 0;
  struct Case {
    const char *what;
    uint32_t flags;
    const char *name;
    void *variable;
    uint32_t size;
    int result;
  } const cases[] = {
      {"15 characters", KCMD_KIND_FLAG, "abcdefghijklmno", nullptr, 0, 1},
      {"16 characters", KCMD_KIND_FLAG, "abcdefghijklmnop", nullptr, 0, 0},
      {"size without variable", KCMD_KIND_NUMBER, "n", nullptr, 4, 0},
      {"switch without name", KCMD_KIND_STRING, "", nullptr, 0, 0},
      {"switch with null name", KCMD_KIND_STRING, nullptr, nullptr, 0, 0},
      {"flag with 2-byte variable", KCMD_KIND_FLAG, "f", &half, sizeof half, 0},
      {"flag with 4-byte variable", KCMD_KIND_FLAG, "f", &word, sizeof word, 1},
      {"number with 2-byte variable", KCMD_KIND_NUMBER, "n", &half, sizeof half, 1},
      {"unknown kind", KCMD_KIND_MASK, "k", nullptr, 0, 0},
      {"unknown class", KCMD_CLASS_MASK, "", nullptr, 0, 0},
      {"parameter without name", KCMD_KIND_STRING | KCMD_CLASS_REQUIRED, nullptr, nullptr, 0, 1},
      {"optional parameter", KCMD_KIND_STRING | KCMD_CLASS_OPTIONAL, "", nullptr, 0, 1},
      {"required after optional", KCMD_KIND_STRING | KCMD_CLASS_REQUIRED, "", nullptr, 0, 0},
  };
  // Accepted declarations pile up from row to row, since nothing is destroyed inside the loop. The
  // last row depends on that: a required parameter is refused because the row before it declared
  // an optional one.
  for (const Case &c : cases) {
    // Cleared first, so the check below also shows that an accepted declaration leaves the last
    // error alone.
    KErrSetLastError(0);
    EXPECT_EQ(KCmdRegisterArgument(c.flags, 1, c.name, c.variable, c.size, 1, 0, nullptr), c.result) << c.what;
    EXPECT_EQ(KErrGetLastError(), c.result ? 0u : 87u) << c.what;
  }
  KCmdDestroy();
  EXPECT_EQ(KCmdRegisterArgument(KCMD_KIND_STRING | KCMD_CLASS_REQUIRED, 1, "", nullptr, 0, 0, 0, nullptr), 1)
      << "destroying the declarations forgets the optional parameter";
}

TEST_F(Cmd, ArgListStopsAtTheFirstRefusedRecord) {
  EXPECT_EQ(KCmdRegisterArgList(nullptr, 1), 0);
  EXPECT_EQ(KErrGetLastError(), 87u);
  // The middle record is a switch without a name and is refused. The one before it stays declared,
  // as the parses below show: -a works and -c is unknown.
  const KCMD_ARGDEF records[] = {
      {KCMD_KIND_FLAG, 1, "a", nullptr},
      {KCMD_KIND_FLAG, 2, "", nullptr},
      {KCMD_KIND_FLAG, 3, "c", nullptr},
  };
  EXPECT_EQ(KCmdRegisterArgList(records, 3), 0);
  EXPECT_EQ(Parse("-a"), 1);
  EXPECT_EQ(KCmdGetNum(1), 1u) << "set bits 1";
  EXPECT_EQ(Parse("-c"), 0) << "records after the refused one are not declared";
  EXPECT_EQ(KCmdRegisterArgList(records, 1), 1);
}

TEST_F(CmdFiles, DestroyGivesEveryBlockBack) {
  // The number of bytes currently requested from the heap, by which a leak of even one block would
  // show.
  auto live = [] {
    uint64_t requested = 0;
    KMemGetStatistics(&requested, nullptr, nullptr);
    return requested;
  };
  // Taken before the first declaration, because the declaration records come from the same heap
  // and have to be given back as well.
  const uint64_t before = live();
  String("output", 1);
  String("o", 1);
  String("", 1, KCMD_CLASS_OPTIONAL);
  Number("n", 2);
  const std::string file = Write("args.rsp", "-o first -o second positional");
  // Five strings or numbers pass through two ids: first, second, positional and third replace one
  // another in id 1 across three declarations, and 3 goes to id 2.
  ASSERT_EQ(Parse("@" + file + " -n3 -output third"), 1);
  EXPECT_EQ(GetString(1), "third");
  // Makes the final comparison mean something: the statistics did move while the parser held its
  // data.
  EXPECT_GT(live(), before);
  EXPECT_EQ(KCmdDestroy(), 1);
  EXPECT_EQ(live(), before) << "replaced values, shared copies, records and the file's text are all freed";
  EXPECT_EQ(KCmdIsGiven(1), 0);
  EXPECT_EQ(Parse("-o x"), 0) << "the declarations are gone";
}

// --- error reports -------------------------------------------------------------------------

TEST_F(CmdFiles, ErrorMessagesAndTheirResourceOverrides) {
  // The lines that start with "x" satisfy this parameter, so each fails for its own reason; the
  // empty line fails because of it.
  String("", 1, KCMD_CLASS_REQUIRED);
  const std::string missing = (dir / "missing.rsp").string();
  struct Case {
    std::string line;
    uint32_t code;
    uint32_t kind;
    std::string text;
    std::string overridden;
  } const cases[] = {
      {"x -zz", KERR_CMD_INVALID_ARGUMENT, 0, "Invalid argument: zz\n", "Bad %d <zz>\n"},
      {"", KERR_CMD_SYNTAX, 1, "The syntax of the command is incorrect.\n", "Usage!\n"},
      {"x @" + missing, KCMD_ERROR_OPEN_FAILED, 2, "Unable to open response file: " + missing + "\n",
       "100% sure: no " + missing + "\n"},
  };
  // Being static, the table still exists when TearDown unregisters it, after the locals of the
  // test body are gone. In these templates just %s and %% are replaced, "%d" is copied as it
  // stands, and the newline is added by the report.
  static const KPLAT_STRING_RESOURCE table[] = {
      {KCMD_STRING_INVALID_ARGUMENT, "Bad %d <%s>"},
      {KCMD_STRING_SYNTAX, "Usage!"},
      {KCMD_STRING_RESPONSE_FILE, "100%% sure: no %s"},
  };
  // The built-in texts come first, then the same lines with the overrides. The codes and kinds
  // must not depend on the wording.
  for (bool overridden : {false, true}) {
    KPlatRegisterStringTable(overridden ? table : nullptr, overridden ? 3 : 0);
    for (const Case &c : cases) {
      g_errors.clear();
      EXPECT_EQ(Parse(c.line), 0) << c.line;
      ASSERT_EQ(g_errors.size(), 1u) << c.line;
      EXPECT_EQ(g_errors[0].code, c.code) << c.line;
      EXPECT_EQ(g_errors[0].kind, c.kind) << c.line;
      EXPECT_EQ(g_errors[0].text, overridden ? c.overridden : c.text) << c.line;
      EXPECT_EQ(KErrGetLastError(), c.code) << c.line;
    }
  }
  EXPECT_EQ(KCmdProcess("x -zz", 0, nullptr, nullptr), 0) << "no callback, no report";
  EXPECT_EQ(KCmdProcess(nullptr, 0, nullptr, RecordError), 0);
  EXPECT_EQ(KErrGetLastError(), 87u);
}

TEST_F(Cmd, LongMessagesAreCutTo255Characters) {
  // The prefix takes 18 characters, so 237 of the z's fit into a message of 255.
  EXPECT_EQ(Parse("-" + std::string(300, 'z')), 0);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].text, "Invalid argument: " + std::string(255 - 18, 'z'))
      << "tokens are cut to 255 characters, messages too, and then the newline has no room";
}

// --- response files ------------------------------------------------------------------------

TEST_F(CmdFiles, ResponseFilesContinueTheCommandLine) {
  String("name", 1);
  Flag("v", 2);
  Number("count", 3);
  String("", 4, KCMD_CLASS_OPTIONAL);
  String("", 5, KCMD_CLASS_OPTIONAL);
  const std::string inner = Write("inner.rsp", "-count=3\r\nsecond\r\n");
  // The literal is split after \x1A because a hex escape would otherwise take the "f" of "first"
  // as another digit. Two separators in a row make no empty token, and the nested file is read in
  // place of its "@" token.
  const std::string outer = Write("outer.rsp", "-v\x1A" "first\x1A\x1A@" + inner + "\x1A");
  const std::string value = Write("value.rsp", "from-file");
  ASSERT_EQ(Parse("@" + outer), 1);
  EXPECT_EQ(KCmdGetBool(2), 1);
  EXPECT_EQ(GetString(4), "first") << "0x1A separates tokens";
  EXPECT_EQ(KCmdGetNum(3), 3u);
  EXPECT_EQ(GetString(5), "second") << "the next parameter carries over into nested files";
  ASSERT_EQ(Parse("-name @" + value), 1);
  EXPECT_EQ(GetString(1), "from-file") << "a switch waiting for its value takes the file's first token";
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(CmdFiles, ResponseFileThatNamesItselfIsReportedNotFollowed) {
  // "@" and a file of the folder (built by insert: GCC 12 warns falsely on
  // a literal added to a temporary string).
  auto at = [&](const char *name) { return (dir / name).string().insert(0, 1, '@'); };
  const std::string self = Write("self.rsp", at("self.rsp"));
  // A loop of two files: neither names itself, so it shows only when the whole chain of open files
  // is looked at.
  const std::string ping = Write("ping.rsp", at("pong.rsp"));
  Write("pong.rsp", at("ping.rsp"));
  // Another name of the same file is the same file.
#ifdef _WIN32
  // A symbolic link needs a privilege there; a hard link is another name too.
  const std::string alias = Write("alias-target.rsp", at("alias.rsp"));
  // A hard link needs an existing file, so the target is written first and the link made after it.
  std::filesystem::create_hard_link(dir / "alias-target.rsp", dir / "alias.rsp");
#else
  // A symbolic link may dangle, so it can be made before its target. The file then names itself
  // through the link, which a comparison of path texts would not notice on the first step.
  std::filesystem::create_symlink(dir / "alias-target.rsp", dir / "alias.rsp");
  const std::string alias = Write("alias-target.rsp", at("alias.rsp"));
#endif
  for (const std::string &file : {self, ping, alias}) {
    g_errors.clear();
    EXPECT_EQ(Parse("@" + file), 0) << file;
    ASSERT_EQ(g_errors.size(), 1u) << file;
    EXPECT_EQ(g_errors[0].code, KCMD_ERROR_RESPONSE_LOOP);
    EXPECT_EQ(g_errors[0].kind, KCMD_MESSAGE_RESPONSE_FILE);
    const std::string folder = dir.string();
    // rfind from position 0 that returns 0 means "starts with". Only the folder is compared, which
    // leaves open which name of the loop the message gives.
    EXPECT_EQ(g_errors[0].text.rfind("Response file names itself: " + folder, 0), 0u) << g_errors[0].text;
  }
  g_errors.clear();
  EXPECT_EQ(Parse(dir.string().insert(0, 1, '@')), 0) << "a folder is not a response file";
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].text, "Unable to open response file: " + dir.string() + "\n");
}

// A long chain of distinct files is read to its end; only an absurd one
// stops, with a message of its own. One file named twice in a row (not
// inside itself) is no loop.
TEST_F(CmdFiles, ChainsOfResponseFilesAreFollowedUpToAGenerousDepth) {
  String("", 1, KCMD_CLASS_OPTIONAL);
  Flag("v", 2);
  // Writes the innermost file first and wraps it from the inside out, returning the outermost: for
  // 20 that is chain1.rsp, through chain19.rsp, to end.rsp. A later call rewrites the files of an
  // earlier one.
  auto chain = [&](int length) {
    std::string next = Write("end.rsp", "-v last");
    for (int i = length - 1; i > 0; --i) next = Write("chain" + std::to_string(i) + ".rsp", "@" + next);
    return next;
  };
  const std::string twenty = chain(20);
  ASSERT_EQ(Parse("@" + twenty), 1);
  EXPECT_EQ(GetString(1), "last");
  EXPECT_EQ(KCmdGetBool(2), 1);
  const std::string flag = Write("flag.rsp", "-v");
  // The first file is finished before the second mention, so the depth does not grow and the loop
  // check must not fire.
  EXPECT_EQ(Parse("@" + flag + " @" + flag), 1);
  EXPECT_TRUE(g_errors.empty());

  const std::string absurd = chain(300);
  EXPECT_EQ(Parse("@" + absurd), 0);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].code, KCMD_ERROR_RESPONSE_DEPTH);
  EXPECT_EQ(g_errors[0].text.rfind("Response files nested too deeply: " + dir.string(), 0), 0u) << g_errors[0].text;
}

// A named pipe has no size to read up to; it is refused at once instead of
// waiting for a writer that may never come.
TEST_F(CmdFiles, PipeIsRefusedWithoutWaitingForAWriter) {
#ifdef _WIN32
  GTEST_SKIP() << "a named pipe in a folder (mkfifo) exists only on POSIX systems";
#else
  const std::string pipe = (dir / "pipe.rsp").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The parse runs on a thread of its own, so that this one can notice when it hangs.
  std::future<int> parsed = std::async(std::launch::async, [&] { return Parse("@" + pipe); });
  if (parsed.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "the parse waits on the pipe";
    // Without a writer a blocked parse would never return, and parsed.get() below would wait
    // forever. The failure above is not fatal, so that this line is still reached.
    int writer = open(pipe.c_str(), O_WRONLY);  // lets the blocked reader go on
    if (writer >= 0)
      close(writer);
  }
  // Getting the result joins the parse, so g_errors can be read afterwards without a race.
  EXPECT_EQ(parsed.get(), 0);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].text, "Unable to open response file: " + pipe + "\n");
#endif
}

// --- the process's own command line ---------------------------------------------------------

namespace {

#ifndef _WIN32
// Runs the helper with exactly these arguments and returns what it printed.
std::string RunEcho(const std::vector<std::string> &arguments) {
  ktest::RunOptions options;
  // The executable is given apart from the arguments, so the first argument can be any text, such
  // as "my prog".
  options.program = KCMD_ECHO_PATH;
  ktest::RunResult ran = ktest::Run(arguments, options);
  return ran.started ? ran.out : "spawn failed";
}
#else
// Windows hands a program the line its creator passed, as it is: run with
// the line that the helper's output says it saw.
std::string RunEchoWithItsLine(const std::string &output) {
  const size_t end = output.find("]\n");
  // The returned text differs from any expected output, so the failed comparison prints what went
  // wrong. The 6 in the next line is the length of "line=[".
  if (output.rfind("line=[", 0) != 0 || end == std::string::npos) return "no line in " + output;
  ktest::RunResult ran = ktest::RunCommandLine(KCMD_ECHO_PATH, output.substr(6, end - 6));
  return ran.started ? ktest::Lf(ran.out) : "spawn failed";
}
#endif

}  // namespace

// Arguments typed the natural way reach the parser as they would on
// Windows: a switch's value after "=" or ":" is quoted on its own, so the
// switch still gets it; an argument's own double quotes cannot pass the
// tokenizer and are left out, and the rest stays one argument.
TEST(CmdLine, SwitchValuesAndQuotesInArgumentsSurviveTheRebuild) {
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
  };
  const Case cases[] = {
      {{"prog", "-name=two words"}, "line=[prog -name=\"two words\"]\nname=[two words]\nfirst=[]\nverbose=0 count=0 result=1\n"},
      {{"prog", "-name:a,b", "-count=0x10"}, "line=[prog -name:\"a,b\" -count=0x10]\nname=[a,b]\nfirst=[]\nverbose=0 count=16 result=1\n"},
      {{"prog", "say \"hi\" now"}, "line=[prog \"say hi now\"]\nname=[]\nfirst=[say hi now]\nverbose=0 count=0 result=1\n"},
      {{"prog", "-name=say \"hi\"", "-v"}, "line=[prog -name=\"say hi\" -v]\nname=[say hi]\nfirst=[]\nverbose=1 count=0 result=1\n"},
      // Not a switch with a value: quoted whole, a positional as before.
      {{"prog", "a=b c"}, "line=[prog \"a=b c\"]\nname=[]\nfirst=[a=b c]\nverbose=0 count=0 result=1\n"},
  };
  // The first line of each expected output is the rebuilt command line and the rest is what the
  // parser made of it, so one comparison covers quoting and parsing together.
  for (const Case &c : cases) {
#ifdef _WIN32
    // No argument vector to rebuild there: the same line parses the same way.
    EXPECT_EQ(RunEchoWithItsLine(c.output), c.output) << c.arguments[1];
#else
    EXPECT_EQ(RunEcho(c.arguments), c.output) << c.arguments[1];
#endif
  }
}

TEST(CmdLine, ProcessArgumentsAreQuotedWhereTheyHoldSeparators) {
  // The program name is skipped, "two words" goes to -name and "a,b" to the one parameter. The
  // empty argument is kept as "" in the line but produces no extra token; the tab argument does,
  // printed before the values because the callback runs during the parse. 0x20 is shown as 32.
  const std::string expected =
      "line=[\"my prog\" -name \"two words\" \"a,b\" \"\" -v -count 0x20 \"tab\there\"]\n"
      "extra=[tab\there]\n"
      "name=[two words]\n"
      "first=[a,b]\n"
      "verbose=1 count=32 result=1\n";
#ifdef _WIN32
  EXPECT_EQ(RunEchoWithItsLine(expected), expected);
#else
  const std::string output =
      RunEcho({"my prog", "-name", "two words", "a,b", "", "-v", "-count", "0x20", "tab\there"});
  EXPECT_EQ(output, expected);
#endif
}
