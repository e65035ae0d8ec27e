// The hive file itself: its text form read and written back, and what it
// survives - writers killed at random moments, and two writers at once.
#include "KReg.h"
#include "RegFixture.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#ifndef _WIN32
#include "KPlatHive.h"

#include <sys/wait.h>
#endif

TEST(HiveText, ParsesWhatAPersonWritesAndWritesItBackEqual) {
#ifdef _WIN32
  GTEST_SKIP() << "the hive text file exists only on Linux; Windows keeps the real registry";
#else
  KHIVE_PARSE_ERROR error{};
  const std::string edited =
      "\xEF\xBB\xBF; settings for the game, saved with a byte-order mark\r\n"
      "REGEDIT4\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Game]\r\n"
      "@=\"default\"\r\n"
      "  \"Name\" = \"a \\\"b\\\" c\\\\\"   ; a comment\r\n"
      "\"List\"=hex(7):61,00,\\\r\n"
      "    62,00,00\r\n"
      "\"Count\"=DWORD:2A\r\n"
      "\"Empty\"=hex:\r\n"
      "[hkey_current_user\\SOFTWARE\\game\\Sub]\r\n"
      "[HKEY_CURRENT_USER\\Software\\GAME]\r\n"
      "\"name\"=\"later wins\"\r\n";
  KHiveKey parsed;
  ASSERT_TRUE(KHiveParse(edited, "HKEY_CURRENT_USER", &parsed, &error)) << error.line << ": " << error.reason;
  KHiveKey *game = parsed.FindSubKey("software")->FindSubKey("GAME");
  ASSERT_NE(game, nullptr);
  EXPECT_EQ(game->name, "Game");
  ASSERT_EQ(game->values.size(), 5u);
  EXPECT_EQ(game->values[0].name, "");
  EXPECT_EQ(game->values[1].name, "Name");
  EXPECT_EQ(game->values[1].data, std::string("later wins", 11));
  EXPECT_EQ(game->values[2].type, 7u);
  EXPECT_EQ(game->values[2].data, std::string("a\0b\0\0", 5));
  EXPECT_EQ(game->values[3].data, std::string("\x2A\0\0\0", 4));
  EXPECT_EQ(game->values[4].data, "");
  EXPECT_NE(game->FindSubKey("sub"), nullptr);

  // Data the quoted form cannot carry goes out as hex and comes back the same.
  game->values.push_back(KHiveValue{"Lines", 1, std::string("one\r\ntwo\0", 9)});
  game->values.push_back(KHiveValue{"Unterminated", 1, "abc"});
  game->values.push_back(KHiveValue{"Short dword", 4, "\x01\x02"});
  game->values.push_back(KHiveValue{"Long", 3, std::string(300, '\xAB')});
  std::string written = KHiveWrite(parsed, "HKEY_CURRENT_USER");
  KHiveKey again;
  ASSERT_TRUE(KHiveParse(written, "HKEY_CURRENT_USER", &again, &error)) << error.reason << "\n" << written;
  EXPECT_TRUE(KHiveEqual(parsed, again)) << written;
  EXPECT_NE(written.find("\"Name\"=\"later wins\"\n"), std::string::npos);
  EXPECT_NE(written.find("@=\"default\"\n"), std::string::npos);
#endif
}

#ifndef _WIN32
// A child that saves an ever larger counter until it is killed; it says on
// the pipe when it starts, so the kill's moment is measured from there.
// Before that it saves the value already there once, so the pages a fresh
// fork copies on first touch are paid for before the timing starts.
[[noreturn]] static void WriteForever(uint32_t from, int ready) {
  if (!KRegSaveValue("Crash", "Counter", 0, from - 1)) _exit(3);
  char go = 1;
  if (write(ready, &go, 1) != 1) _exit(4);
  for (uint32_t n = from;; ++n)
    if (!KRegSaveValue("Crash", "Counter", 0, n)) _exit(3);
}

// A fork costs some twenty times more under AddressSanitizer, whose process
// maps far more memory; there a fifth of the kills keeps the run short.
#if defined(__SANITIZE_ADDRESS__)
#define KILN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KILN_SANITIZED 1
#endif
#endif
#ifdef KILN_SANITIZED
constexpr int kKills = 200;
#else
constexpr int kKills = 1000;
#endif

#endif

TEST_F(RegistryTest, AWriterKilledAtAnyMomentLeavesAnOldOrTheNewHive) {
#ifdef _WIN32
  GTEST_SKIP() << "the writer killed mid-save is the hive text file's own safety (fork and SIGKILL); Windows keeps the real registry";
#else
  ASSERT_TRUE(KRegSaveString("Crash", "Marker", 0, "kept"));
  ASSERT_TRUE(KRegSaveValue("Crash", "Counter", 0, 0));
  // The kills are spread over about three saves' time, measured here on this
  // machine and build, so that they land before, inside and between writes
  // however slow the file system or the sanitizer makes a save.
  const auto started = std::chrono::steady_clock::now();
  for (uint32_t n = 0; n < 20; ++n) ASSERT_TRUE(KRegSaveValue("Crash", "Counter", 0, 0));
  const auto perSave = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - started).count() / 20;
  std::mt19937 random(12345);
  std::uniform_int_distribution<long> delay(0, std::max<long>(1000, 3 * static_cast<long>(perSave)));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  uint32_t last = 0;
  int advanced = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) WriteForever(last + 1, ready[1]);
    char go;
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    usleep(static_cast<useconds_t>(delay(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);

    KPlatRegDropCache();
    uint32_t counter = 0;
    ASSERT_TRUE(KRegLoadValue("Crash", "Counter", 0, &counter)) << "after kill " << kill << ": "
                                                                 << KPlatGetLastError();
    ASSERT_GE(counter, last) << "after kill " << kill;
    char marker[8];
    ASSERT_TRUE(KRegLoadString("Crash", "Marker", 0, marker, sizeof marker));
    ASSERT_STREQ(marker, "kept");
    if (counter > last) ++advanced;
    last = counter;
  }
  close(ready[0]);
  close(ready[1]);
  // Many children got writes done before they died, so kills hit writes.
  EXPECT_GT(advanced, kKills / 20) << advanced;
#endif
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceBothKeepEveryChange) {
#ifdef _WIN32
  GTEST_SKIP() << "the hive text file's lock between forked writers; Windows keeps the real registry";
#else
  const int writes = 100;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < writes; ++i) {
        std::string name = std::string(1, static_cast<char>('A' + c)) + std::to_string(i);
        if (!KRegSaveValue("Shared", name.c_str(), 0, static_cast<uint32_t>(i))) _exit(3);
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (char writer : {'A', 'B'}) {
    for (int i = 0; i < writes; ++i) {
      std::string name = std::string(1, writer) + std::to_string(i);
      uint32_t v = 0xFFFF;
      EXPECT_TRUE(KRegLoadValue("Shared", name.c_str(), 0, &v)) << name;
      EXPECT_EQ(v, static_cast<uint32_t>(i)) << name;
    }
  }
#endif
}

TEST_F(RegistryTest, KeyHandlesCountEnumerateAndNoticeDeletion) {
  KPLAT_HKEY key = 0;
  uint32_t disposition = 0;
  ASSERT_EQ(KPlatRegCreateKeyEx(KPLAT_HKEY_CURRENT_USER, "Software\\Game\\", 0, KPLAT_KEY_ALL_ACCESS, &key,
                                &disposition), 0u);
  EXPECT_EQ(disposition, KPLAT_REG_CREATED_NEW_KEY);
  for (const char *name : {"Zed", "alpha", "Mid"}) ASSERT_EQ(KPlatRegSetValueEx(key, name, 1, "x", 2), 0u);
  uint32_t subKeys = 9, values = 0;
  ASSERT_EQ(KPlatRegQueryInfoKey(key, &subKeys, &values), 0u);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 3u);
  // Values come in the order they were first set.
  std::vector<std::string> names;
  char name[16];
  uint32_t length = sizeof name, type = 0;
  for (uint32_t i = 0; length = sizeof name, KPlatRegEnumValue(key, i, name, &length, &type, nullptr, nullptr) == 0; ++i)
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alpha", "Mid"}));
  // A buffer too small says how much is needed.
  char small[1];
  uint32_t size = sizeof small;
  EXPECT_EQ(KPlatRegQueryValueEx(key, "mid", &type, small, &size), uint32_t{KPLAT_ERROR_MORE_DATA});
  EXPECT_EQ(size, 2u);
  // A value name with a line break could not be written down in the hive
  // text: refused there (the real registry takes it).
  if (kHiveFiles) {
    EXPECT_EQ(KPlatRegSetValueEx(key, "two\nlines", 1, "x", 2), uint32_t{KPLAT_ERROR_INVALID_PARAMETER});
  }
  // Another handle deletes the key: this one sees it gone.
  ASSERT_EQ(KPlatRegDeleteKey(KPLAT_HKEY_CURRENT_USER, "software\\game"), 0u);
  EXPECT_EQ(KPlatRegQueryInfoKey(key, &subKeys, &values), uint32_t{KPLAT_ERROR_KEY_DELETED});
  EXPECT_EQ(KPlatRegSetValueEx(key, "Zed", 1, "x", 2), uint32_t{KPLAT_ERROR_KEY_DELETED});
  EXPECT_EQ(KPlatRegCloseKey(key), 0u);
  EXPECT_EQ(KPlatRegCloseKey(key), uint32_t{KPLAT_ERROR_INVALID_HANDLE});
  EXPECT_EQ(KPlatRegOpenKeyEx(KPLAT_HKEY_CURRENT_USER, "Software\\\\Game", 0, KPLAT_KEY_READ, &key), 161u);
}
