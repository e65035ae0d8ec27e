// Settings in the two hives: reads with their conversions and hive order,
// writes, deletes that walk up through empty keys, enumeration, UTF-8 mode
// and what happens to a hive file a person has broken.
#include "KMem.h"
#include "KReg.h"
#include "RegFixture.h"

#include <cstring>
#include <vector>

namespace {

// The comma expression runs KMemInitialize while this file's globals are being set up, which is
// before main starts a test. Its result is dropped and the constant is simply true.
const bool kHeapStarted = (KMemInitialize(), true);

// The trailing backslash is part of the base path, so a key name can be appended directly. That
// makes 33 characters, and sizeof gives 34 with the terminator; the length arithmetic in
// BadArgumentsAreInvalidParameter rests on this.
const char kBase[] = "Software\\Ambervale Entertainment\\";

}  // namespace

TEST_F(RegistryTest, ValuesComeBackWithTheirConversions) {
  ASSERT_TRUE(KRegSaveValue("Game", "Count", 0, 42));
  ASSERT_TRUE(KRegSaveString("Game", "Hex", 0, "0x10"));
  ASSERT_TRUE(KRegSaveString("Game", "Octal", 0, "020"));
  ASSERT_TRUE(KRegSaveString("Game", "Minus", 0, "-2"));
  ASSERT_TRUE(KRegSaveString("Game", "Huge", 0, "99999999999"));
  ASSERT_TRUE(KRegSaveString("Game", "Path", 0, "C:\\Games\\\"Quoted\""));
  const uint8_t blob[] = {1, 0, 0xFF};
  ASSERT_TRUE(KRegSaveData("Game", "Blob", 0, blob, sizeof blob));
  // The literal spells five bytes, and the sixth is its implicit terminator, which supplies the
  // second zero that ends a multi-string list.
  ASSERT_TRUE(KRegSaveData("Game", "List", KREG_MULTI_SZ, "a\0bc\0", 6));

  // Text is converted by its prefix: "0x10" is hexadecimal and "020" octal, both 16. "-2" wraps to
  // 0xFFFFFFFE, while a number too large for 32 bits is held at 0xFFFFFFFF; wrapping would have
  // given 1215752191.
  struct Number {
    const char *name;
    uint32_t expected;
  } numbers[] = {{"Count", 42}, {"Hex", 16}, {"Octal", 16}, {"Minus", 0xFFFFFFFEu}, {"Huge", 0xFFFFFFFFu}};
  for (const Number &n : numbers) {
    // 7 is not among the expected results, so a load that reports success without storing anything
    // is caught.
    uint32_t v = 7;
    EXPECT_TRUE(KRegLoadValue("Game", n.name, 0, &v)) << n.name;
    EXPECT_EQ(v, n.expected) << n.name;
  }
  // Raw data is no number: the caller's value stays.
  uint32_t untouched = 7;
  // The load still returns true here, so the return value alone does not prove that the variable
  // was written. Callers need to set a default first.
  EXPECT_TRUE(KRegLoadValue("Game", "Blob", 0, &untouched));
  EXPECT_EQ(untouched, 7u);

  char text[64];
  ASSERT_TRUE(KRegLoadString("Game", "Count", 0, text, sizeof text));
  EXPECT_STREQ(text, "42");
  ASSERT_TRUE(KRegLoadString("Game", "Path", 0, text, sizeof text));
  EXPECT_STREQ(text, "C:\\Games\\\"Quoted\"");
  // A short buffer fails with 234 rather than cutting the text.
  char small[4] = "xyz";
  // Without KREG_NO_MACHINE a failed read could go on to the machine hive; the flag makes the
  // error checked below the user hive's own.
  EXPECT_FALSE(KRegLoadString("Game", "Path", KREG_NO_MACHINE, small, sizeof small));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_MORE_DATA);

  uint8_t raw[16];
  uint32_t read = 0;
  ASSERT_TRUE(KRegLoadData("Game", "Blob", 0, raw, sizeof raw, &read));
  ASSERT_EQ(read, 3u);
  EXPECT_EQ(std::memcmp(raw, blob, 3), 0);
  ASSERT_TRUE(KRegLoadData("Game", "List", 0, raw, sizeof raw, &read));
  // Both strings are built with a length because the data holds zero bytes; a plain C string
  // comparison would stop after "a".
  EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), read), std::string("a\0bc\0", 6));

  if (kHiveFiles) {
    // The file is readable text a person can edit.
    std::string file = ReadFile(UserHive());
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(file.rfind("REGEDIT4\n", 0), 0u);
    EXPECT_NE(file.find("[HKEY_CURRENT_USER\\Software\\Ambervale Entertainment\\Game]\n"), std::string::npos);
    EXPECT_NE(file.find("\"Count\"=dword:0000002a\n"), std::string::npos);
    // In the file each backslash and each quote of the value has a backslash before it, and this
    // literal escapes all of that once more for C++.
    EXPECT_NE(file.find("\"Path\"=\"C:\\\\Games\\\\\\\"Quoted\\\"\"\n"), std::string::npos);
    EXPECT_NE(file.find("\"Blob\"=hex:01,00,ff\n"), std::string::npos);
    // The number in parentheses is the value type, 7 for a multi-string; the plain "hex:" of Blob
    // above carries binary data.
    EXPECT_NE(file.find("\"List\"=hex(7):61,00,62,63,00,00\n"), std::string::npos);
  }
}

TEST_F(RegistryTest, ReadsTryTheUserHiveThenTheMachineHive) {
  ASSERT_TRUE(KRegSaveValue("Internal", "No Minidumps", KREG_MACHINE, 1));
  ASSERT_TRUE(KRegSaveValue("Internal", "Debug Memory", KREG_MACHINE, 2));
  // The same value gets 2 in the machine hive and 3 in the user hive, so the number read back
  // tells which hive answered.
  ASSERT_TRUE(KRegSaveValue("Internal", "Debug Memory", 0, 3));
  if (kHiveFiles) {
    EXPECT_NE(ReadFile(MachineHive()).find("[HKEY_LOCAL_MACHINE\\Software\\Ambervale Entertainment\\Internal]"),
              std::string::npos);
  }

  struct Case {
    const char *name;
    uint32_t flags;
    int ok;
    uint32_t value;
    // Compared only when the load fails: 2 when the value is not found in the hive that was
    // searched, 1011 when the two flags together rule out both hives.
    uint32_t error;
  } cases[] = {
      {"No Minidumps", 0, 1, 1, 0},                       // machine hive only: found by the fall-back
      {"Debug Memory", 0, 1, 3, 0},                       // the user hive wins
      {"Debug Memory", KREG_MACHINE, 1, 2, 0},            // user hive skipped
      {"No Minidumps", KREG_NO_MACHINE, 0, 99, 2},        // machine hive skipped
      {"Debug Memory", KREG_NO_MACHINE | KREG_MACHINE, 0, 99, 1011},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " flags " << c.flags);
    // The failing cases expect 99 again, which checks that a failed load leaves the caller's
    // variable alone.
    uint32_t v = 99;
    // Cleared for each case so that an error left by the one before cannot satisfy the check.
    KPlatSetLastError(0);
    EXPECT_EQ(KRegLoadValue("Internal", c.name, c.flags, &v), c.ok);
    EXPECT_EQ(v, c.value);
    if (!c.ok) {
      EXPECT_EQ(KPlatGetLastError(), c.error);
    }
  }
}

TEST_F(RegistryTest, BasePathsAndAbsolutePaths) {
  char base[64];
  ASSERT_TRUE(KRegGetBasePath(0, base, sizeof base));
  EXPECT_STREQ(base, kBase);
  ASSERT_TRUE(KRegGetBasePath(KREG_LODESTAR, base, sizeof base));
  EXPECT_STREQ(base, "Software\\Lodestar\\");
  // Nine bytes hold the eight letters of "Software" and the terminator. Unlike KRegLoadString,
  // this call cuts the text to fit and still reports success.
  ASSERT_TRUE(KRegGetBasePath(0, base, 9));
  EXPECT_STREQ(base, "Software");

  ASSERT_TRUE(KRegSaveValue("Game", "Where", KREG_LODESTAR, 1));
  // KREG_ABSOLUTE takes the key as a full path from the hive's root and puts no base path in
  // front.
  ASSERT_TRUE(KRegSaveValue("Software\\Other Company\\Tool", "Where", KREG_ABSOLUTE, 2));
  uint32_t v = 0;
  EXPECT_TRUE(KRegLoadValue("Software\\Lodestar\\Game", "Where", KREG_ABSOLUTE, &v));
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(KRegLoadValue("Game", "Where", 0, &v));
  if (kHiveFiles) {
    std::string file = ReadFile(UserHive());
    EXPECT_NE(file.find("[HKEY_CURRENT_USER\\Software\\Other Company\\Tool]"), std::string::npos);
    // The only use of the default base path in this test was the failed load above, and a read
    // must not create the key it looks for.
    EXPECT_EQ(file.find("Ambervale"), std::string::npos);
  }
}

TEST_F(RegistryTest, BadArgumentsAreInvalidParameter) {
  uint32_t v = 0;
  char buffer[8];
  // 260 - 34 + 1 gives 227 letters, and with the 33 of the base path the full name has 260
  // characters. One letter fewer, as in the next line, gives exactly the 259 that are accepted.
  std::string longKey(260 - sizeof kBase + 1, 'k');  // one character past 259 with the base path
  std::string fits(longKey.size() - 1, 'k');
  struct Case {
    const char *what;
    // The calls run while the array is being initialised, in the order listed; the loop below only
    // looks at the results they left.
    int result;
  } cases[] = {
      {"null key", KRegLoadValue(nullptr, "v", 0, &v)},
      {"empty key", KRegSaveValue("", "v", 0, 1)},
      {"null name", KRegLoadString("k", nullptr, 0, buffer, sizeof buffer)},
      {"empty name", KRegDeleteValue("k", "", 0)},
      {"null value", KRegLoadValue("k", "v", 0, nullptr)},
      {"null buffer", KRegLoadData("k", "v", 0, nullptr, 4, nullptr)},
      {"zero-size buffer", KRegLoadString("k", "v", 0, buffer, 0)},
      {"null string", KRegSaveString("k", "v", 0, nullptr)},
      {"null count", KRegGetNumSubKeys("k", 0, nullptr)},
      {"path too long", KRegSaveValue(longKey.c_str(), "v", 0, 1)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.result, 0) << c.what;
  }
  KErrSetLastError(0);
  EXPECT_FALSE(KRegSaveValue(longKey.c_str(), "v", 0, 1));
  EXPECT_EQ(KErrGetLastError(), 87u);
  EXPECT_TRUE(KRegSaveValue(fits.c_str(), "v", 0, 1));
  // A key the caller did not ask for was never written.
  if (kHiveFiles) {
    // Adding one letter to the accepted key rebuilds the refused one. The accepted key was written
    // just before, so only the longer name can show that the refused path was stored.
    EXPECT_EQ(ReadFile(UserHive()).find(fits + "k"), std::string::npos);
  }
}

TEST_F(RegistryTest, DeletingTheLastValueRemovesTheKeysItLeavesEmpty) {
  ASSERT_TRUE(KRegSaveValue("Game\\Options", "Volume", 0, 5));
  ASSERT_TRUE(KRegSaveValue("Game\\Options", "Speed", 0, 6));
  ASSERT_TRUE(KRegSaveValue("Keep", "Here", 0, 1));

  // Another value remains: the key stays.
  ASSERT_TRUE(KRegDeleteValue("Game\\Options", "Speed", 0));
  uint32_t count = 0;
  ASSERT_TRUE(KRegGetNumSubKeys("Game", 0, &count));
  EXPECT_EQ(count, 1u);

  // The last one: Options and Game go, the maker's key still holds Keep.
  ASSERT_TRUE(KRegDeleteValue("Game\\Options", "Volume", 0));
  // Game had no values of its own and Options was its last sub-key, so removing Options emptied it
  // and the walk took it too.
  EXPECT_FALSE(KRegGetNumSubKeys("Game", 0, &count));
  EXPECT_EQ(KPlatGetLastError(), 2u);
  char name[64];
  ASSERT_TRUE(KRegEnumKey("Software\\Ambervale Entertainment", KREG_ABSOLUTE, 0, name, sizeof name));
  // Enumeration returns the key as the caller passed it, joined with the sub-key's name, so the
  // result can go straight into another call with the same flags.
  EXPECT_STREQ(name, "Software\\Ambervale Entertainment\\Keep");
  EXPECT_FALSE(KRegEnumKey("Software\\Ambervale Entertainment", KREG_ABSOLUTE, 1, name, sizeof name));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_NO_MORE_ITEMS);

  // A value in neither hive: the user hive's error.
  EXPECT_FALSE(KRegDeleteValue("Keep", "Missing", 0));
  EXPECT_EQ(KPlatGetLastError(), 2u);

  // Deleting the last value of the maker's tree walks up to Software itself.
  ASSERT_TRUE(KRegDeleteValue("Keep", "Here", 0));
  if (kHiveFiles) {
    // Once the last key is gone the file itself stays, holding only its header line. The real
    // registry has other keys under Software, so there only the maker's key can be checked.
    EXPECT_EQ(ReadFile(UserHive()), "REGEDIT4\n");
  } else {
    EXPECT_FALSE(KRegGetNumSubKeys("Software\\Ambervale Entertainment", KREG_ABSOLUTE, &count));
  }
}

TEST_F(RegistryTest, DeleteKeyLeavesKeysWithSubKeys) {
  ASSERT_TRUE(KRegSaveValue("Game\\Saves\\Slot1", "Level", 0, 3));
  EXPECT_FALSE(KRegDeleteKey("Game\\Saves", 0));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_ACCESS_DENIED);
  // Slot1 still holds the value Level: values do not stop a key from being deleted, only sub-keys
  // do.
  ASSERT_TRUE(KRegDeleteKey("Game\\Saves\\Slot1", 0));
  uint32_t count = 9;
  // Deleting a key does not walk upwards as deleting a value does: Saves is now empty but still
  // there, with a count of 0.
  ASSERT_TRUE(KRegGetNumSubKeys("Game\\Saves", 0, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(KRegDeleteKey("Game\\Saves\\Slot1", 0));
  EXPECT_EQ(KPlatGetLastError(), 2u);
}

TEST_F(RegistryTest, KeysIgnoreCaseKeepTheirCaseAndEnumerateSorted) {
  // Four saves make three keys, because the last one lands on the existing Game\Alpha and does not
  // change how that name is spelled.
  for (const char *key : {"Game\\zeta", "Game\\Alpha", "Game\\beta", "GAME\\ALPHA"})
    ASSERT_TRUE(KRegSaveValue(key, "V", 0, 1)) << key;
  uint32_t count = 0;
  ASSERT_TRUE(KRegGetNumSubKeys("game", 0, &count));
  EXPECT_EQ(count, 3u);
  std::vector<std::string> names;
  char name[64];
  // The loop ends at the first index that fails, so the indexes have to run from 0 without gaps.
  for (uint32_t i = 0; KRegEnumKey("Game", 0, i, name, sizeof name); ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Game\\Alpha", "Game\\beta", "Game\\zeta"}));
  uint32_t v = 0;
  EXPECT_TRUE(KRegLoadValue("gAmE\\ZETA", "v", 0, &v));
  EXPECT_EQ(v, 1u);
  // Enumeration looks in the machine hive only with KREG_MACHINE.
  EXPECT_FALSE(KRegEnumKey("Game", KREG_MACHINE, 0, name, sizeof name));
  EXPECT_EQ(KPlatGetLastError(), 2u);
}

TEST_F(RegistryTest, Utf8ModeStoresUnicodeNamesAndText) {
  uint32_t one = 1;
  ASSERT_TRUE(KOptSet(KOPT_UTF8, &one, 4));
  // The literal is split before the "e" because a hex escape takes in every hex digit that follows
  // it, and "e" is one.
  const char *key = "Spiel\\Gr\xC3\xB6\xC3\x9F" "e";            // Größe
  const char *text = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80";  // Grüße and U+1F600
  ASSERT_TRUE(KRegSaveString(key, "Gru\xC3\x9F", 0, text));
  ASSERT_TRUE(KRegSaveString(key, "Zahl", 0, "0x10"));
  char back[64];
  ASSERT_TRUE(KRegLoadString(key, "Gru\xC3\x9F", 0, back, sizeof back));
  EXPECT_STREQ(back, text);
  uint32_t v = 0;
  ASSERT_TRUE(KRegLoadValue(key, "Zahl", 0, &v));
  EXPECT_EQ(v, 16u);
  char name[64];
  ASSERT_TRUE(KRegEnumKey("Spiel", 0, 0, name, sizeof name));
  EXPECT_STREQ(name, key);
  // Raw reads see the UTF-16 the wide calls exchange.
  uint16_t wide[8];
  uint32_t read = 0;
  ASSERT_TRUE(KRegLoadData(key, "Zahl", 0, wide, sizeof wide, &read));
  // "0x10" is four UTF-16 units plus a terminator, at two bytes each.
  EXPECT_EQ(read, 10u);
  EXPECT_EQ(wide[1], 'x');
  // The file holds the text as UTF-8.
  if (kHiveFiles) {
    std::string file = ReadFile(UserHive());
    EXPECT_NE(file.find(std::string("\"Gru\xC3\x9F\"=\"") + text + "\""), std::string::npos);
  }
}

TEST_F(RegistryTest, AReadOnlyMachineHiveIsAccessDenied) {
#ifdef _WIN32
  GTEST_SKIP() << "the machine hive is a text file only on Linux; Windows keeps the real registry";
#else
  ASSERT_TRUE(KRegSaveValue("Internal", "No Minidumps", KREG_MACHINE, 1));
  std::string before = ReadFile(MachineHive());
  // This call replaces the whole permission set, so the owner loses write access as well.
  std::filesystem::permissions(MachineHive(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  EXPECT_FALSE(KRegSaveValue("Internal", "No Minidumps", KREG_MACHINE, 0));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_ACCESS_DENIED);
  EXPECT_FALSE(KRegDeleteValue("Internal", "No Minidumps", KREG_MACHINE));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_ACCESS_DENIED);
  // Neither the refused save nor the refused delete may have touched the file.
  EXPECT_EQ(ReadFile(MachineHive()), before);
  uint32_t v = 0;
  EXPECT_TRUE(KRegLoadValue("Internal", "No Minidumps", 0, &v));
  EXPECT_EQ(v, 1u);
  EXPECT_TRUE(KRegSaveValue("Internal", "No Minidumps", 0, 0));  // the user hive is still writable
#endif
}

TEST_F(RegistryTest, AChangeByAnotherWriterIsSeenAtTheNextRead) {
#ifdef _WIN32
  GTEST_SKIP() << "another writer edits the hive text file, which exists only on Linux";
#else
  ASSERT_TRUE(KRegSaveValue("Game", "Level", 0, 1));
  uint32_t v = 0;
  // This read comes before the outside edit so that the hive has already been loaded once. The
  // test does not call KPlatRegDropCache afterwards, so the change must be noticed without help.
  ASSERT_TRUE(KRegLoadValue("Game", "Level", 0, &v));
  WriteFile(UserHive(), "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Ambervale Entertainment\\Game]\n"
                        "\"Level\"=dword:00000002\n");
  ASSERT_TRUE(KRegLoadValue("Game", "Level", 0, &v));
  EXPECT_EQ(v, 2u);
#endif
}

#ifndef _WIN32
namespace {

std::string g_debugText;
// Appends rather than assigns, so a message delivered in several calls is still searched as a
// whole; the test clears the buffer before each case.
void CaptureDebug(void *, const char *text) { g_debugText += text; }

}  // namespace
#endif

TEST_F(RegistryTest, AHiveThatDoesNotParseIsReportedAndNeverOverwritten) {
#ifdef _WIN32
  GTEST_SKIP() << "the hive text file and its parser exist only on Linux";
#else
  const std::string header = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Ambervale Entertainment\\Game]\n";
  struct Case {
    const char *what;
    std::string text;
    // Text that the debug message must contain. It is a line number except for the oversized file,
    // which is reported by its size.
    const char *line;
  } cases[] = {
      {"no header", "[HKEY_CURRENT_USER\\Software]\n", "line 1"},
      {"garbage line", header + "Level=5\n", "line 4"},
      {"unterminated string", header + "\"Name\"=\"open\n", "line 4"},
      {"odd hex digits", header + "\"Blob\"=hex:01,2,03\n", "line 4"},
      {"hex continued past the end", header + "\"Blob\"=hex:01,\\\n", "line 4"},
      {"unknown escape", header + "\"Name\"=\"a\\nb\"\n", "line 4"},
      {"dword too long", header + "\"N\"=dword:123456789\n", "line 4"},
      {"another hive's key", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software]\n", "line 2"},
      {"key deletion", "REGEDIT4\n[-HKEY_CURRENT_USER\\Software]\n", "line 2"},
      {"value before any key", "REGEDIT4\n\"a\"=\"b\"\n", "line 2"},
      {"empty key name", "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\\\Game]\n", "line 2"},
      {"key name too long", "REGEDIT4\n[HKEY_CURRENT_USER\\" + std::string(256, 'k') + "]\n", "line 2"},
      {"value name too long", header + "\"" + std::string(16384, 'v') + "\"=dword:1\n", "line 4"},
      {"many megabytes", header + "\"Big\"=hex:" + std::string(17u << 20, ' ') + "\n", "larger than 16 MiB"},
  };
  KPlatSetDebugOutputSink(CaptureDebug, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(UserHive(), c.text);
    g_debugText.clear();
    uint32_t v = 5;
    // Keeps the machine hive out of it, so the error seen is the one from the broken user hive.
    EXPECT_FALSE(KRegLoadValue("Game", "Level", KREG_NO_MACHINE, &v));
    EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_BADDB);
    EXPECT_NE(g_debugText.find(UserHive()), std::string::npos) << g_debugText;
    EXPECT_NE(g_debugText.find(c.line), std::string::npos) << g_debugText;
    // A save has to keep what the hive already holds, and that cannot be read here, so the call is
    // refused instead of starting a new file over the person's text.
    EXPECT_FALSE(KRegSaveValue("Game", "Level", 0, 6));
    EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_BADDB);
    EXPECT_FALSE(KRegDeleteKey("Game", 0));
    // Compared after the load, the save and the delete, so one check covers all three.
    EXPECT_EQ(ReadFile(UserHive()), c.text);
    EXPECT_EQ(v, 5u);
  }
  // Removes the sink so that output from later tests no longer lands in g_debugText.
  KPlatSetDebugOutputSink(nullptr, nullptr);
#endif
}

TEST_F(RegistryTest, AChangeThatWouldMakeTheHiveTooLargeToReadIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "the hive text file and its size limit exist only on Linux";
#else
  // Sixteen strings of almost 1 MiB: a hive just under the size a read takes.
  const std::string big((1u << 20) - 4096, 'z');
  std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Ambervale Entertainment\\Game]\n";
  for (int i = 0; i < 16; ++i) text += "\"S" + std::to_string(i) + "\"=\"" + big + "\"\n";
  WriteFile(UserHive(), text);
  EXPECT_FALSE(KRegSaveString("Game", "One more", 0, big.c_str()));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_NOT_ENOUGH_QUOTA);
  // Written as a plain comparison so that a failure does not print two texts of 16 MiB each.
  EXPECT_TRUE(ReadFile(UserHive()) == text);
  // The hive still takes a change that fits, the refused value is not kept
  // in memory, and what is on disk stays within what a read takes.
  EXPECT_TRUE(KRegSaveValue("Game", "Small", 0, 7));
  uint32_t v = 0;
  EXPECT_TRUE(KRegLoadValue("Game", "Small", 0, &v));
  EXPECT_EQ(v, 7u);
  char small[8];
  EXPECT_FALSE(KRegLoadString("Game", "One more", KREG_NO_MACHINE, small, sizeof small));
  EXPECT_LE(ReadFile(UserHive()).size(), size_t{KPLAT_REG_MAX_HIVE_FILE});
#endif
}
