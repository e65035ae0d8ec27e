// Key handles of the platform's registry: creating, counting, enumerating,
// a too-small buffer, and a key deleted under an open handle.
#include "RegFixture.h"

#include <algorithm>
#include <string>
#include <vector>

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
  std::vector<std::string> names;
  char name[16];
  uint32_t length = sizeof name, type = 0;
  for (uint32_t i = 0; length = sizeof name, KPlatRegEnumValue(key, i, name, &length, &type, nullptr, nullptr) == 0; ++i)
    names.push_back(name);
#ifdef _WIN32
  // Windows keeps no promise about the order of values (Wine sorts them).
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Mid", "Zed", "alpha"}));
#else
  // Values come in the order they were first set.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alpha", "Mid"}));
#endif
  // Sub-keys come sorted without regard to case, under the names they were made with.
  for (const char *sub : {"zeta", "Alpha", "beta"}) {
    KPLAT_HKEY made = 0;
    ASSERT_EQ(KPlatRegCreateKeyEx(key, sub, 0, KPLAT_KEY_ALL_ACCESS, &made, nullptr), 0u);
    EXPECT_EQ(KPlatRegCloseKey(made), 0u);
  }
  names.clear();
  for (uint32_t i = 0; length = sizeof name, KPlatRegEnumKeyEx(key, i, name, &length) == 0; ++i) {
    EXPECT_EQ(length, std::string(name).size());
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  length = 3;
  EXPECT_EQ(KPlatRegEnumKeyEx(key, 0, name, &length), uint32_t{KPLAT_ERROR_MORE_DATA});
  length = sizeof name;
  EXPECT_EQ(KPlatRegEnumKeyEx(key, 3, name, &length), uint32_t{KPLAT_ERROR_NO_MORE_ITEMS});
  // A key with sub-keys is not deleted.
  EXPECT_EQ(KPlatRegDeleteKey(KPLAT_HKEY_CURRENT_USER, "Software\\Game"), uint32_t{KPLAT_ERROR_ACCESS_DENIED});
  for (const char *sub : {"zeta", "Alpha", "beta"}) ASSERT_EQ(KPlatRegDeleteKey(key, sub), 0u);
  // A buffer too small says how much is needed.
  char small[1];
  uint32_t size = sizeof small;
  EXPECT_EQ(KPlatRegQueryValueEx(key, "mid", &type, small, &size), uint32_t{KPLAT_ERROR_MORE_DATA});
  // (Wine's ANSI call gives a size one short here.)
#ifndef _WIN32
  EXPECT_EQ(size, 2u);
  // A value name with a line break could not be written down: refused.
  EXPECT_EQ(KPlatRegSetValueEx(key, "two\nlines", 1, "x", 2), uint32_t{KPLAT_ERROR_INVALID_PARAMETER});
#endif
  // Another handle deletes the key: this one sees it gone.
  ASSERT_EQ(KPlatRegDeleteKey(KPLAT_HKEY_CURRENT_USER, "software\\game"), 0u);
  EXPECT_EQ(KPlatRegQueryInfoKey(key, &subKeys, &values), uint32_t{KPLAT_ERROR_KEY_DELETED});
  EXPECT_EQ(KPlatRegSetValueEx(key, "Zed", 1, "x", 2), uint32_t{KPLAT_ERROR_KEY_DELETED});
  EXPECT_EQ(KPlatRegCloseKey(key), 0u);
  EXPECT_EQ(KPlatRegCloseKey(key), uint32_t{KPLAT_ERROR_INVALID_HANDLE});
  // An empty part of a path names no key.
  const uint32_t badPath = KPlatRegOpenKeyEx(KPLAT_HKEY_CURRENT_USER, "Software\\\\Game", 0, KPLAT_KEY_READ, &key);
#ifdef _WIN32
  EXPECT_NE(badPath, 0u);
#else
  EXPECT_EQ(badPath, 161u);
#endif
}
