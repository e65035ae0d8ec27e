// KPlatResourceTables.cpp - the string and binary resource tables a program
// registers, and the look-ups that try them before the executable's own
// resources (which only a Windows image has).
#include "KPlatBase.h"
#include "KPlatResource.h"
#include "KPlatResourceTables.h"

#include <cstring>
#include <mutex>

namespace {

// Keeps one string table and one binary table for the whole process, each a borrowed pointer and
// count guarded by its own mutex. Look-ups scan from the start, so the first matching entry wins,
// and they turn to the executable image only after the scan fails and the lock is released.
std::mutex g_stringLock;
const KPLAT_STRING_RESOURCE *g_stringTable;
size_t g_stringCount;

std::mutex g_binaryLock;
const KPLAT_BINARY_RESOURCE *g_binaryTable;
size_t g_binaryCount;

// Resource names compare without regard to ASCII case.
bool SameName(const char *a, const char *b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    // Adding 32 maps 'A' (65) to 'a' (97); bytes outside A to Z must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    // Both bytes are equal here, so a zero means both names ended together.
    if (!x) return true;
  }
}

}  // namespace

void KPlatRegisterStringTable(const KPLAT_STRING_RESOURCE *table, size_t count) {
  std::lock_guard<std::mutex> guard(g_stringLock);
  g_stringTable = table;
  // A null table forces the count to 0, so the scan never dereferences it.
  g_stringCount = table ? count : 0;
}

int KPlatLoadString(uint32_t id, char *buffer, int size) {
  if (!buffer || size <= 0) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  buffer[0] = 0;
  {
    std::lock_guard<std::mutex> guard(g_stringLock);
    for (size_t i = 0; i < g_stringCount; ++i) {
      if (g_stringTable[i].id != id || !g_stringTable[i].text) continue;
      size_t length = strlen(g_stringTable[i].text);
      // One byte is kept for the terminator: with size 4, "hello" is stored as "hel" and 3 is
      // returned.
      size_t room = static_cast<size_t>(size) - 1;
      size_t copied = length < room ? length : room;
      memcpy(buffer, g_stringTable[i].text, copied);
      buffer[copied] = 0;
      // An empty registered string also returns 0, but without trying the image or setting an
      // error.
      return static_cast<int>(copied);
    }
  }
  if (int copied = KPlatLoadImageString(id, buffer, size)) return copied;
  buffer[0] = 0;
  KPlatSetLastError(KPLAT_ERROR_RESOURCE_NAME_NOT_FOUND);
  return 0;
}

void KPlatRegisterBinaryTable(const KPLAT_BINARY_RESOURCE *table, size_t count) {
  std::lock_guard<std::mutex> guard(g_binaryLock);
  g_binaryTable = table;
  g_binaryCount = table ? count : 0;
}

int KPlatFindResource(uint32_t type, const char *name, const void **data, uint32_t *size) {
  if (!name || !data || !size) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool typeSeen = false;
  {
    std::lock_guard<std::mutex> guard(g_binaryLock);
    for (size_t i = 0; i < g_binaryCount; ++i) {
      if (g_binaryTable[i].type != type) continue;
      // Set before the name test, so a failed search can still report 1814 rather than the image's
      // code.
      typeSeen = true;
      if (g_binaryTable[i].name && SameName(g_binaryTable[i].name, name)) {
        *data = g_binaryTable[i].data;
        *size = g_binaryTable[i].size;
        return 1;
      }
    }
  }
  if (KPlatFindImageResource(type, name, data, size)) return 1;
  // The image's own answer stands unless the table knew the type.
  if (typeSeen) KPlatSetLastError(1814u);
  return 0;
}
