// KPlatFolder.cpp - the listing of a folder's names, built on the
// platform's FindFirstFile / FindNextFile.
#include "KPlatBase.h"
#include "KPlatFile.h"

#include <string>

// The folder's names through the same search as FindFirstFile, so there is
// one way of reading a folder.
int KPlatListFolder(const char *path, KPLAT_FOLDER_VISIT visit, void *context) {
  if (!path || !*path || !visit) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string pattern(path);
  if (pattern.back() != '/' && pattern.back() != '\\') pattern += '/';
  pattern += '*';
  KPLAT_FIND_DATA data;
  KPLAT_FIND find = KPlatFindFirstFile(pattern.c_str(), &data);
  if (find == KPLAT_INVALID_FIND) {
    // The search names a missing folder as a missing path (3); a listing of
    // one is a missing file, as opening it would say.
    if (KPlatGetLastError() == KPLAT_ERROR_PATH_NOT_FOUND) KPlatSetLastError(KPLAT_ERROR_FILE_NOT_FOUND);
    return 0;
  }
  do {
    if (!visit(data.name, context)) break;
  } while (KPlatFindNextFile(find, &data));
  KPlatFindClose(find);
  return 1;
}
