// KReg.h - program settings in the registry, under the maker's software key.
//
// A setting is a key path (relative to "Software\Ambervale Entertainment\"
// or, with KREG_LODESTAR, "Software\Lodestar\"), a value name and flags.
// Reads look in the user's hive, then in the machine's; writes go to one
// hive. Every call returns 1 on success and 0 on failure: 87 (set with
// KErrSetLastError) for a null or empty key or value name, a missing buffer
// or a full key path longer than 259 characters; otherwise the platform's
// last error holds the registry's code (2 when the key or value does not
// exist, 1011 when the flags exclude both hives, 1009 when a hive's file
// does not parse). With library option 11 names and strings are UTF-8.
#pragma once

#include <cstdint>

#define KREG_NO_MACHINE  0x01u  // reads and deletes: skip HKEY_LOCAL_MACHINE
#define KREG_LODESTAR    0x02u  // base path "Software\Lodestar\"
#define KREG_MACHINE     0x04u  // reads and deletes: skip HKEY_CURRENT_USER;
                                // writes and enumeration: HKEY_LOCAL_MACHINE
#define KREG_FLUSH       0x08u  // writes: flush the key after setting the value
#define KREG_ABSOLUTE    0x10u  // the key path is used without the base path
#define KREG_MULTI_SZ    0x80u  // KRegSaveData: REG_MULTI_SZ instead of REG_BINARY

#define KREG_BASE_PATH          "Software\\Ambervale Entertainment\\"
#define KREG_BASE_PATH_LODESTAR "Software\\Lodestar\\"
#define KREG_MAX_PATH 260

// Copies the base path the flags select (cut to size - 1, terminated).
int KRegGetBasePath(uint32_t flags, char *buffer, uint32_t size);

// Raw value into the buffer; *bytesRead (optional) gets the bytes stored
// there. A value larger than the buffer fails with 234.
int KRegLoadData(const char *key, const char *name, uint32_t flags, void *buffer, uint32_t size,
                 uint32_t *bytesRead);
// A string value, or a double word as its decimal text; always terminated.
int KRegLoadString(const char *key, const char *name, uint32_t flags, char *buffer, uint32_t size);
// A double word, or a string read as a number ("16", "0x10", "020"); any
// other type leaves *value unchanged and still succeeds.
int KRegLoadValue(const char *key, const char *name, uint32_t flags, uint32_t *value);

// REG_BINARY (REG_MULTI_SZ with KREG_MULTI_SZ) of `size` bytes; null data
// writes the empty string.
int KRegSaveData(const char *key, const char *name, uint32_t flags, const void *data, uint32_t size);
int KRegSaveString(const char *key, const char *name, uint32_t flags, const char *string);
int KRegSaveValue(const char *key, const char *name, uint32_t flags, uint32_t value);

// Deletes the value, then every key up the path that it leaves without
// values and sub-keys. Tries both hives the flags allow.
int KRegDeleteValue(const char *key, const char *name, uint32_t flags);
// Deletes a key that has no sub-keys, in each hive the flags allow.
int KRegDeleteKey(const char *key, uint32_t flags);

// "key\sub-key name" of the sub-key at `index` (sorted without regard to
// case); 259 past the last one.
int KRegEnumKey(const char *key, uint32_t flags, uint32_t index, char *buffer, uint32_t size);
// The number of sub-keys; *count is 0 on failure.
int KRegGetNumSubKeys(const char *key, uint32_t flags, uint32_t *count);
