// KDir.cpp - folder listing over the platform's find-first / find-next calls.
//
// A search is one heap block holding the pattern ("folder" + separator + "*"),
// the platform's search handle, both find records (only the one of the
// active name mode is used) and the current name handed to the caller.
#include "KDir.h"

#include <cstring>

#include "KErr.h"
#include "KMem.h"
#include "KOpt.h"
#include "KStr.h"
#include "KPlatBase.h"
#include "KPlatFile.h"

// The pattern field holds a path, the separator, '*' and the NUL.
constexpr uint32_t KDIR_PATTERN_SIZE = KPLAT_MAX_PATH;
constexpr uint32_t KDIR_MAX_FOLDER = KDIR_PATTERN_SIZE - 3;

struct KDirSearch {
  char pattern[KDIR_PATTERN_SIZE];
  KPLAT_FIND handle;  // 0 until the first entry was asked for
  bool utf8;          // the name mode when the search was opened
  KPLAT_FIND_DATA narrow;
  KPLAT_FIND_DATAW wide;
  char name[KPLAT_MAX_PATH];
};

namespace {

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// UTF-8 text into a 260-unit UTF-16 buffer; false when it does not fit.
bool ToWide(const char *text, uint16_t (&wide)[KPLAT_MAX_PATH]) {
  return KStrUtf8ToUtf16(wide, KPLAT_MAX_PATH, text, KSTR_UNBOUNDED, nullptr, nullptr) == KSTR_CONV_DONE;
}

uint32_t FolderAttributes(const KDirSearch *search) {
  if (!search->utf8) return KPlatGetFileAttributes(search->pattern);
  uint16_t wide[KPLAT_MAX_PATH];
  if (!ToWide(search->pattern, wide)) return KPLAT_INVALID_FILE_ATTRIBUTES;
  return KPlatGetFileAttributesW(wide);
}

// Starts or continues the platform's search; fills the current record.
bool Advance(KDirSearch *search) {
  if (search->handle == KPLAT_INVALID_FIND) return false;
  if (search->handle != 0) {
    return search->utf8 ? KPlatFindNextFileW(search->handle, &search->wide) != 0
                        : KPlatFindNextFile(search->handle, &search->narrow) != 0;
  }
  if (search->utf8) {
    uint16_t wide[KPLAT_MAX_PATH];
    search->handle = ToWide(search->pattern, wide) ? KPlatFindFirstFileW(wide, &search->wide) : KPLAT_INVALID_FIND;
  } else {
    search->handle = KPlatFindFirstFile(search->pattern, &search->narrow);
  }
  return search->handle != KPLAT_INVALID_FIND;
}

}  // namespace

KDirSearch *KDirOpen(const char *path) {
  if (!path) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return nullptr;
  }
  size_t length = strlen(path);
  if (length > KDIR_MAX_FOLDER) {
    KErrSetLastError(KPLAT_ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  auto *search = static_cast<KDirSearch *>(KMEM_ALLOC(sizeof(KDirSearch), KMEM_ZERO));
  memcpy(search->pattern, path, length + 1);
  while (length > 1 && IsSeparator(search->pattern[length - 1])) search->pattern[--length] = 0;
  search->utf8 = KOptValue(KOPT_UTF8) != 0;

  uint32_t attributes = FolderAttributes(search);
  if (attributes == KPLAT_INVALID_FILE_ATTRIBUTES || !(attributes & KPLAT_FILE_ATTRIBUTE_DIRECTORY)) {
    KMEM_FREE(search);
    return nullptr;
  }
  // A root such as "/" keeps its one separator: the pattern is "/*".
  if (!IsSeparator(search->pattern[length - 1])) search->pattern[length++] = '/';
  search->pattern[length++] = '*';
  search->pattern[length] = 0;
  search->handle = 0;
  return search;
}

const char *KDirNext(KDirSearch *search) {
  if (!search) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return nullptr;
  }
  if (!Advance(search)) return nullptr;
  if (search->utf8) {
    // A name too long for the field is cut at a character boundary.
    KStrUtf16ToUtf8(search->name, sizeof search->name, search->wide.name, KSTR_UNBOUNDED, nullptr, nullptr);
    search->name[sizeof search->name - 1] = 0;
  } else {
    KStrCopy(search->name, search->narrow.name, sizeof search->name);
  }
  return search->name;
}

void KDirClose(KDirSearch *search) {
  if (!search) return;
  if (search->handle != 0 && search->handle != KPLAT_INVALID_FIND) KPlatFindClose(search->handle);
  KMEM_FREE(search);
}
