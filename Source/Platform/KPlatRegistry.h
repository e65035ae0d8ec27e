// KPlatRegistry.h - the platform's registry: two hives of keys and typed
// values, opened through key handles, in the registry's own terms (predefined
// root keys, access masks, value types and Windows result codes).
//
// Every call returns a Windows code: 0 on success, for example 2 when a key
// or value does not exist, 234 when the caller's buffer is too small (the
// size then says what is needed), 259 past the last item of an enumeration,
// 5 when the hive cannot be written, 1009 when the hive's file does not parse,
// 1816 when a change would make the file larger than a read accepts.
// Calls do not touch the thread's last error.
//
// The "W" calls take UTF-16 names and exchange string data (types 1, 2, 7)
// as UTF-16; the others take 8-bit names and data as stored.
#pragma once

#include <cstdint>

typedef uintptr_t KPLAT_HKEY;
#define KPLAT_HKEY_CURRENT_USER  ((KPLAT_HKEY)0x80000001u)
#define KPLAT_HKEY_LOCAL_MACHINE ((KPLAT_HKEY)0x80000002u)

enum : uint32_t {
  KPLAT_REG_NONE = 0,
  KPLAT_REG_SZ = 1,
  KPLAT_REG_EXPAND_SZ = 2,
  KPLAT_REG_BINARY = 3,
  KPLAT_REG_DWORD = 4,
  KPLAT_REG_MULTI_SZ = 7,
};

// Access masks.
enum : uint32_t {
  KPLAT_KEY_QUERY_VALUE = 0x0001,
  KPLAT_KEY_SET_VALUE = 0x0002,
  KPLAT_KEY_CREATE_SUB_KEY = 0x0004,
  KPLAT_KEY_ENUMERATE_SUB_KEYS = 0x0008,
  KPLAT_KEY_READ = 0x20019,
  KPLAT_KEY_WRITE = 0x20006,
  KPLAT_KEY_ALL_ACCESS = 0xF003F,
};

// Create dispositions and the one option the layer knows.
enum : uint32_t {
  KPLAT_REG_OPTION_NON_VOLATILE = 0,
  KPLAT_REG_CREATED_NEW_KEY = 1,
  KPLAT_REG_OPENED_EXISTING_KEY = 2,
};

// Result codes particular to the registry.
enum : uint32_t {
  KPLAT_ERROR_MORE_DATA = 234,
  KPLAT_ERROR_CANTOPEN = 1011,
  KPLAT_ERROR_BADDB = 1009,
  KPLAT_ERROR_KEY_DELETED = 1018,
  KPLAT_ERROR_NOT_ENOUGH_QUOTA = 1816,  // the change would make the hive's file too large
};

// Limits: a key name (one part of a path) holds at most 255 characters, a
// value name 16383, a key path 512 levels; a value's data at most 1 MiB and a
// hive file at most 16 MiB.
enum : uint32_t {
  KPLAT_REG_MAX_KEY_NAME = 255,
  KPLAT_REG_MAX_VALUE_NAME = 16383,
  KPLAT_REG_MAX_DEPTH = 512,
  KPLAT_REG_MAX_DATA = 1u << 20,
  KPLAT_REG_MAX_HIVE_FILE = 16u << 20,
};

// Opens (or with Create, creates with every missing parent) the sub-key of
// `key`; a null or empty sub-key opens `key` itself again. The handle is
// closed with KPlatRegCloseKey.
uint32_t KPlatRegOpenKeyEx(KPLAT_HKEY key, const char *subKey, uint32_t options, uint32_t access,
                           KPLAT_HKEY *result);
uint32_t KPlatRegCreateKeyEx(KPLAT_HKEY key, const char *subKey, uint32_t options, uint32_t access,
                             KPLAT_HKEY *result, uint32_t *disposition);
uint32_t KPlatRegCloseKey(KPLAT_HKEY key);

// Reads a value: type and data are optional; *size holds the buffer's size on
// entry and the data's size on return (also with 234 when it did not fit). A
// null or empty name is the key's default value.
uint32_t KPlatRegQueryValueEx(KPLAT_HKEY key, const char *name, uint32_t *type, void *data, uint32_t *size);
uint32_t KPlatRegSetValueEx(KPLAT_HKEY key, const char *name, uint32_t type, const void *data, uint32_t size);
uint32_t KPlatRegDeleteValue(KPLAT_HKEY key, const char *name);
// Deletes a key that has no sub-keys (5 when it has some).
uint32_t KPlatRegDeleteKey(KPLAT_HKEY key, const char *subKey);

// Sub-keys are enumerated in the registry's order: sorted without regard to
// case. *nameSize holds the buffer's size in characters on entry, the name's
// length without the NUL on return.
uint32_t KPlatRegEnumKeyEx(KPLAT_HKEY key, uint32_t index, char *name, uint32_t *nameSize);
// Values are enumerated in the order they were first set.
uint32_t KPlatRegEnumValue(KPLAT_HKEY key, uint32_t index, char *name, uint32_t *nameSize, uint32_t *type,
                           void *data, uint32_t *dataSize);
// Counts of sub-keys and values; either pointer may be null.
uint32_t KPlatRegQueryInfoKey(KPLAT_HKEY key, uint32_t *subKeys, uint32_t *values);
// Every change is on disk when its call returns, so flushing only checks the handle.
uint32_t KPlatRegFlushKey(KPLAT_HKEY key);

// The wide forms.
uint32_t KPlatRegOpenKeyExW(KPLAT_HKEY key, const uint16_t *subKey, uint32_t options, uint32_t access,
                            KPLAT_HKEY *result);
uint32_t KPlatRegCreateKeyExW(KPLAT_HKEY key, const uint16_t *subKey, uint32_t options, uint32_t access,
                              KPLAT_HKEY *result, uint32_t *disposition);
uint32_t KPlatRegQueryValueExW(KPLAT_HKEY key, const uint16_t *name, uint32_t *type, void *data, uint32_t *size);
uint32_t KPlatRegSetValueExW(KPLAT_HKEY key, const uint16_t *name, uint32_t type, const void *data,
                             uint32_t size);
uint32_t KPlatRegDeleteValueW(KPLAT_HKEY key, const uint16_t *name);
uint32_t KPlatRegDeleteKeyW(KPLAT_HKEY key, const uint16_t *subKey);
uint32_t KPlatRegEnumKeyExW(KPLAT_HKEY key, uint32_t index, uint16_t *name, uint32_t *nameSize);

// Parsed hives are kept and reused while their file is unchanged; this drops
// them, so the next call reads the file again.
void KPlatRegDropCache();
