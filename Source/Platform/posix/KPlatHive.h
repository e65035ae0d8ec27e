// KPlatHive.h - one registry hive in memory, and its REGEDIT4-style text.
//
// A hive file reads:
//
//   REGEDIT4
//
//   [HKEY_CURRENT_USER\Software\Ambervale Entertainment\Game]
//   "Name"="text with \\ and \" escaped"
//   "Count"=dword:0000002a
//   "Blob"=hex:01,02,ff
//   "List"=hex(7):61,00,62,00,00
//
// Key and value names compare without regard to ASCII case and keep the case
// they were created with. A file is taken whole or not at all: the parser
// either fills a hive or reports the line and what is wrong with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Orders names as the registry enumerates them: byte-wise after ASCII
// upper-casing.
struct KHiveNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
bool KHiveNameEqual(std::string_view a, std::string_view b);

struct KHiveValue {
  std::string name;  // empty: the key's default value
  uint32_t type;
  std::string data;  // raw bytes; strings carry their NUL
};

struct KHiveKey {
  std::string name;
  std::vector<KHiveValue> values;  // in the order they were first set
  std::map<std::string, std::unique_ptr<KHiveKey>, KHiveNameLess> subKeys;

  KHiveValue *FindValue(std::string_view name);
  KHiveKey *FindSubKey(std::string_view name);
  // Returns the existing sub-key of that name or a new one.
  KHiveKey *AddSubKey(std::string_view name);
};

// Whether a name can be stored: not longer than the limit, and without the
// control characters a line-based file cannot hold (key names also without
// a backslash, and not empty).
bool KHiveKeyNameValid(std::string_view name);
bool KHiveValueNameValid(std::string_view name);

struct KHIVE_PARSE_ERROR {
  uint32_t line;       // 1-based; 0 for the file as a whole
  std::string reason;
};

// Parses a whole file into `root` (which must be empty). `rootName` is the
// hive's name every section starts with ("HKEY_CURRENT_USER"). An empty file
// is an empty hive. Returns false with the error filled when any line does
// not parse; `root` is then incomplete and to be thrown away.
bool KHiveParse(std::string_view text, const char *rootName, KHiveKey *root, KHIVE_PARSE_ERROR *error);

// The text that KHiveParse reads back into an equal hive.
std::string KHiveWrite(const KHiveKey &root, const char *rootName);

// Same keys (names and case), same values (names, types, data) in the same order.
bool KHiveEqual(const KHiveKey &a, const KHiveKey &b);
