// KPlatFile.cpp - Windows backend of the file interface: the layer's words
// are CreateFile's own, so each call passes straight to kernel32 (handles
// stand for files, an OVERLAPPED offset for the transfers at a position).
#include "KPlatFile.h"

#include "KPlatBase.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

HANDLE Handle(KPLAT_FILE file) { return reinterpret_cast<HANDLE>(file); }

// Sets the last error and yields 0, so a check can fail in one return statement. Functions whose
// failure value is not 0 put that value after a comma: the error is set first, then the value is
// returned.
int FailWith(uint32_t code) {
  SetLastError(code);
  return 0;
}

// Joins the halves by shifting: high 1 and low 5 give 0x100000005. ToFileTime is the inverse.
uint64_t FromFileTime(const FILETIME &time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME ToFileTime(uint64_t value) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(value);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return time;
}

// The system keeps no record of FILE_FLAG_NO_BUFFERING that a program can
// read back, so the layer remembers which of its handles were opened so.
std::mutex g_unbufferedLock;
// Guarded by g_unbufferedLock. Opened adds handles and KPlatCloseFile removes them, so a handle
// from this layer must be closed through KPlatCloseFile: Windows reuses handle values, and a stale
// entry would mark some later file as unbuffered.
std::set<KPLAT_FILE> g_unbuffered;

// Turns the result of CreateFileA or CreateFileW into the layer's handle. It must run straight
// after the open, while the last error is still the one that open left.
KPLAT_FILE Opened(HANDLE handle, uint32_t flags) {
  if (handle == INVALID_HANDLE_VALUE) return KPLAT_INVALID_FILE;
  KPLAT_FILE file = reinterpret_cast<KPLAT_FILE>(handle);
  if (flags & KPLAT_FILE_FLAG_NO_BUFFERING) {
    // Saved because taking the lock and growing the set may overwrite the last error; it is put
    // back after the insert.
    DWORD error = GetLastError();  // 183 for an existing file: the caller reads it
    std::lock_guard<std::mutex> guard(g_unbufferedLock);
    g_unbuffered.insert(file);
    SetLastError(error);
  }
  return file;
}

// Whether the UTF-16 name pairs every surrogate.
bool IsValidUtf16(const uint16_t *text) {
  for (; *text; ++text) {
    if (*text >= 0xD800 && *text < 0xDC00) {
      // Looking one unit ahead stays inside the string: if the high surrogate is the last unit,
      // text[1] is the terminator 0, which is below 0xDC00 and is refused. D83D DE00 passes, D83D
      // followed by 0041 does not.
      if (text[1] < 0xDC00 || text[1] >= 0xE000) return false;
      ++text;
    } else if (*text >= 0xDC00 && *text < 0xE000) {
      // A low surrogate reached here had no high one before it, since a proper pair is skipped as
      // a whole.
      return false;
    }
  }
  return true;
}

const wchar_t *Wide(const uint16_t *text) { return reinterpret_cast<const wchar_t *>(text); }

}  // namespace

KPLAT_FILE KPlatCreateFile(const char *path, uint32_t access, uint32_t shareMode, uint32_t disposition,
                           uint32_t flagsAndAttributes) {
  if (!path) return FailWith(ERROR_INVALID_PARAMETER), KPLAT_INVALID_FILE;
  return Opened(CreateFileA(path, access, shareMode, nullptr, disposition, flagsAndAttributes, nullptr),
                flagsAndAttributes);
}

KPLAT_FILE KPlatCreateFileW(const uint16_t *path, uint32_t access, uint32_t shareMode, uint32_t disposition,
                            uint32_t flagsAndAttributes) {
  if (!path) return FailWith(ERROR_INVALID_PARAMETER), KPLAT_INVALID_FILE;
  // Must follow the null check, because the scan reads through the pointer. An empty name passes
  // the scan and is left to CreateFileW to judge.
  if (!IsValidUtf16(path)) return FailWith(ERROR_INVALID_NAME), KPLAT_INVALID_FILE;
  return Opened(CreateFileW(Wide(path), access, shareMode, nullptr, disposition, flagsAndAttributes, nullptr),
                flagsAndAttributes);
}

// The answer 0 has two meanings: the handle is not in the set, or it is KPLAT_INVALID_FILE. Only
// the second sets the last error.
int KPlatIsFileUnbuffered(KPLAT_FILE file) {
  if (file == KPLAT_INVALID_FILE) return FailWith(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> guard(g_unbufferedLock);
  return g_unbuffered.count(file) != 0;
}

int KPlatCloseFile(KPLAT_FILE file) {
  if (file == KPLAT_INVALID_FILE) return FailWith(ERROR_INVALID_HANDLE);
  {
    // The entry goes before the handle is closed. The other way round, another thread could open a
    // file, receive the same handle value and record it, and this erase would then drop the new
    // file's entry. The inner block frees the lock before CloseHandle runs.
    std::lock_guard<std::mutex> guard(g_unbufferedLock);
    g_unbuffered.erase(file);
  }
  return CloseHandle(Handle(file)) ? 1 : 0;
}

int KPlatReadFile(KPLAT_FILE file, void *buffer, uint32_t count, uint32_t *bytesRead) {
  DWORD moved = 0;
  BOOL ok = ReadFile(Handle(file), buffer, count, &moved, nullptr);
  // Stored on failure as well, so the caller's count is never left unset. At the end of a file the
  // read succeeds with a count of 0.
  if (bytesRead) *bytesRead = moved;
  return ok ? 1 : 0;
}

int KPlatWriteFile(KPLAT_FILE file, const void *buffer, uint32_t count, uint32_t *bytesWritten) {
  DWORD moved = 0;
  BOOL ok = WriteFile(Handle(file), buffer, count, &moved, nullptr);
  if (bytesWritten) *bytesWritten = moved;
  // A write that succeeds but moves fewer bytes than asked is reported as a full disk. The count
  // stored above still tells how much was written.
  if (ok && moved < count) return FailWith(ERROR_DISK_FULL);
  return ok ? 1 : 0;
}

// Reads at an explicit offset carried by the OVERLAPPED. On a handle opened for synchronous use
// the system still moves the file position to the end of the transfer, so a later KPlatReadFile
// goes on from there.
int KPlatReadFileAt(KPLAT_FILE file, void *buffer, uint32_t count, uint64_t offset, uint32_t *bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return FailWith(ERROR_INVALID_PARAMETER);
  OVERLAPPED at{};
  // The offset is split into 32-bit halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD moved = 0;
  BOOL ok = ReadFile(Handle(file), buffer, count, &moved, &at);
  if (bytesRead) *bytesRead = moved;
  // A read that starts at or past the end is a short read, not a failure.
  if (!ok && GetLastError() == ERROR_HANDLE_EOF) {
    // Clears the end-of-file code, so a caller that looks at the last error after this success
    // does not see it. The count is already stored.
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  return ok ? 1 : 0;
}

int KPlatWriteFileAt(KPLAT_FILE file, const void *buffer, uint32_t count, uint64_t offset,
                     uint32_t *bytesWritten) {
  if (bytesWritten) *bytesWritten = 0;
  // Besides refusing offsets that would be negative as signed values, this keeps out the one with
  // all bits set, which WriteFile takes as a request to append at the end of the file.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return FailWith(ERROR_INVALID_PARAMETER);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD moved = 0;
  BOOL ok = WriteFile(Handle(file), buffer, count, &moved, &at);
  if (bytesWritten) *bytesWritten = moved;
  if (ok && moved < count) return FailWith(ERROR_DISK_FULL);
  return ok ? 1 : 0;
}

int KPlatSetFilePointer(KPLAT_FILE file, int64_t distance, uint32_t origin, uint64_t *newPosition) {
  // The origin is handed to SetFilePointerEx as it is, so the layer's origin values must stay
  // equal to the system's. The distance is signed and may move backwards; newPosition is optional
  // and is left alone on failure.
  if (origin > KPLAT_FILE_END) return FailWith(ERROR_INVALID_PARAMETER);
  LARGE_INTEGER move, now;
  move.QuadPart = distance;
  if (!SetFilePointerEx(Handle(file), move, &now, origin)) return 0;
  if (newPosition) *newPosition = static_cast<uint64_t>(now.QuadPart);
  return 1;
}

int KPlatGetFileSize(KPLAT_FILE file, uint64_t *size) {
  if (!size) return FailWith(ERROR_INVALID_PARAMETER);
  LARGE_INTEGER length;
  if (!GetFileSizeEx(Handle(file), &length)) return 0;
  *size = static_cast<uint64_t>(length.QuadPart);
  return 1;
}

int KPlatSetEndOfFile(KPLAT_FILE file) { return SetEndOfFile(Handle(file)) ? 1 : 0; }

int KPlatFlushFileBuffers(KPLAT_FILE file) { return FlushFileBuffers(Handle(file)) ? 1 : 0; }

int KPlatGetFileTime(KPLAT_FILE file, uint64_t *creation, uint64_t *lastAccess, uint64_t *lastWrite) {
  FILETIME created, accessed, written;
  if (!GetFileTime(Handle(file), &created, &accessed, &written)) return 0;
  // Each output is optional; the call fetches all three times and stores those asked for.
  if (creation) *creation = FromFileTime(created);
  if (lastAccess) *lastAccess = FromFileTime(accessed);
  if (lastWrite) *lastWrite = FromFileTime(written);
  return 1;
}

int KPlatSetFileTime(KPLAT_FILE file, const uint64_t *creation, const uint64_t *lastAccess,
                     const uint64_t *lastWrite) {
  // A null time, or a zero one, leaves that time as it is.
  FILETIME created = ToFileTime(creation ? *creation : 0);
  FILETIME accessed = ToFileTime(lastAccess ? *lastAccess : 0);
  FILETIME written = ToFileTime(lastWrite ? *lastWrite : 0);
  return SetFileTime(Handle(file), creation && *creation ? &created : nullptr,
                     lastAccess && *lastAccess ? &accessed : nullptr, lastWrite && *lastWrite ? &written : nullptr)
             ? 1
             : 0;
}

int KPlatGetFileAttributesEx(const char *path, KPLAT_FILE_ATTRIBUTE_DATA *data) {
  if (!path || !*path || !data) return FailWith(ERROR_INVALID_PARAMETER);
  WIN32_FILE_ATTRIBUTE_DATA found;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &found)) return 0;
  data->attributes = found.dwFileAttributes;
  data->creationTime = FromFileTime(found.ftCreationTime);
  data->lastAccessTime = FromFileTime(found.ftLastAccessTime);
  data->lastWriteTime = FromFileTime(found.ftLastWriteTime);
  // A directory's size is reported as 0 whatever the system returned. For a file the halves are
  // joined: high 1 and low 0 give 4294967296 bytes.
  data->size = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                   ? 0
                   : (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
  return 1;
}

uint32_t KPlatGetFileAttributes(const char *path) {
  if (!path || !*path) return FailWith(ERROR_INVALID_PARAMETER), KPLAT_INVALID_FILE_ATTRIBUTES;
  // The system's failure value is returned unconverted, so KPLAT_INVALID_FILE_ATTRIBUTES must
  // equal INVALID_FILE_ATTRIBUTES.
  return GetFileAttributesA(path);
}

int KPlatSetFileAttributes(const char *path, uint32_t attributes) {
  if (!path || !*path) return FailWith(ERROR_INVALID_PARAMETER);
  return SetFileAttributesA(path, attributes) ? 1 : 0;
}

int KPlatCreateDirectory(const char *path) {
  if (!path || !*path) return FailWith(ERROR_INVALID_PARAMETER);
  return CreateDirectoryA(path, nullptr) ? 1 : 0;
}

// Normalises the separators, finds where the root ends, then creates one level after another from
// the top. Levels that already exist are passed over. When a level fails, those made before it
// stay in place.
int KPlatCreateDirectoryTree(const char *path) {
  if (!path || !*path) return FailWith(ERROR_INVALID_PARAMETER);
  std::string folder(path);
  for (char &c : folder) {
    if (c == '/') c = '\\';
  }
  while (folder.size() > 1 && folder.back() == '\\' && folder[folder.size() - 2] != ':') folder.pop_back();
  // The steps begin after the root: "C:\", "\\server\share\" or "\".
  size_t first = 1;
  if (folder.size() >= 2 && folder[1] == ':') {
    // With "C:\a\b" the scan starts at the "a", so the steps are "C:\a" and "C:\a\b". A bare "C:"
    // is shorter than 3, so the loop does not run and only the final check applies.
    first = 3;
  } else if (folder.rfind("\\\\", 0) == 0) {
    // For "\\srv\share\x" the backslashes are found at 5 and 11, so the steps begin at 12.
    size_t server = folder.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : folder.find('\\', server + 1);
    first = share == std::string::npos ? folder.size() : share + 1;
  }
  for (size_t at = first; at <= folder.size(); ++at) {
    // The index runs up to the size itself, so the last level, which has no separator after it,
    // becomes a step too. The size is tested first to keep the end position from being read as a
    // character.
    if (at != folder.size() && folder[at] != '\\') continue;
    std::string step = folder.substr(0, at);
    if (CreateDirectoryA(step.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) continue;
    return 0;
  }
  // ERROR_ALREADY_EXISTS is also what CreateDirectoryA reports when a plain file has the name, so
  // the loop alone does not prove that a folder is there.
  DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return FailWith(ERROR_ALREADY_EXISTS);
  // Drops the ERROR_ALREADY_EXISTS that an existing level may have left behind.
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int KPlatRemoveDirectory(const char *path) {
  if (!path || !*path) return FailWith(ERROR_INVALID_PARAMETER);
  return RemoveDirectoryA(path) ? 1 : 0;
}

int KPlatDeleteFile(const char *path) {
  if (!path || !*path) return FailWith(ERROR_INVALID_PARAMETER);
  return DeleteFileA(path) ? 1 : 0;
}

int KPlatMoveFile(const char *from, const char *to, int replaceExisting) {
  if (!from || !to || !*from || !*to) return FailWith(ERROR_INVALID_PARAMETER);
  // Without the replace flag an existing target makes the move fail. MOVEFILE_COPY_ALLOWED is not
  // given, so a file is not copied across to another volume.
  return MoveFileExA(from, to, replaceExisting ? MOVEFILE_REPLACE_EXISTING : 0) ? 1 : 0;
}

// Makes the path absolute, checks that it or its folder exists, finds the root of its volume and
// asks that for the sector size. 0 means failure, with the reason in the last error.
uint32_t KPlatGetSectorSize(const char *path) {
  if (!path || !*path) return FailWith(ERROR_INVALID_PARAMETER);
  char full[MAX_PATH], volume[MAX_PATH];
  DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
  // GetFullPathNameA returns the size it needs when the buffer is too small, and that case gets an
  // error code here. With 0 it has set its own error, which is kept.
  if (length == 0 || length >= sizeof full) return length ? FailWith(ERROR_FILENAME_EXCED_RANGE) : 0;
  // A name that does not exist yet lies on its folder's volume, but the
  // folder must be there.
  if (GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES) {
    std::string folder(full);
    size_t cut = folder.find_last_of("\\/");
    // A separator at index 0 is kept, so "\new.dat" gives "\" and not an empty name.
    if (cut != std::string::npos) folder.resize(cut ? cut : 1);
    // "C:\new.dat" is cut to "C:", which would mean the current folder of that drive; the added
    // backslash makes it the root.
    if (folder.size() == 2 && folder[1] == ':') folder += '\\';
    DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return FailWith(ERROR_PATH_NOT_FOUND);
  }
  if (!GetVolumePathNameA(full, volume, sizeof volume)) return 0;
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  if (!GetDiskFreeSpaceA(volume, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) return 0;
  // A zero size becomes a failure with its own error code, so a successful result is always above
  // 0.
  if (bytesPerSector == 0) return FailWith(ERROR_NOT_SUPPORTED);
  return bytesPerSector;
}

// --- folder enumeration ---------------------------------------------------------

namespace {

// Copies what the narrow and wide find records have in common. The names differ in character
// width, so the Fill overloads copy those.
template <typename Found, typename Record> void FillCommon(const Found &found, Record *data) {
  data->attributes = found.dwFileAttributes;
  data->creationTime = FromFileTime(found.ftCreationTime);
  data->lastAccessTime = FromFileTime(found.ftLastAccessTime);
  data->lastWriteTime = FromFileTime(found.ftLastWriteTime);
  data->size = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                   ? 0
                   : (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
}

void Fill(const WIN32_FIND_DATAA &found, KPLAT_FIND_DATA *data) {
  FillCommon(found, data);
  // The memcpy below takes its length from the destination, so equal sizes keep it within both
  // arrays.
  static_assert(sizeof data->name == sizeof found.cFileName, "find record names differ");
  memcpy(data->name, found.cFileName, sizeof data->name);
  data->name[sizeof data->name - 1] = 0;
}

void Fill(const WIN32_FIND_DATAW &found, KPLAT_FIND_DATAW *data) {
  FillCommon(found, data);
  static_assert(sizeof data->name == sizeof found.cFileName, "find record names differ");
  memcpy(data->name, found.cFileName, sizeof data->name);
  // Indexed in elements, not bytes: the units are two bytes wide, so sizeof minus 1, as in the
  // narrow overload, would land past the end.
  data->name[KPLAT_MAX_PATH - 1] = 0;
}

HANDLE Search(KPLAT_FIND find) { return reinterpret_cast<HANDLE>(find); }

}  // namespace

// Success already delivers the first match, so the caller must use the record before asking for
// the next one. The handle then belongs to the caller until KPlatFindClose. On failure the record
// is not written.
KPLAT_FIND KPlatFindFirstFile(const char *pattern, KPLAT_FIND_DATA *data) {
  if (!pattern || !*pattern || !data) return FailWith(ERROR_INVALID_PARAMETER), KPLAT_INVALID_FIND;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return KPLAT_INVALID_FIND;
  Fill(found, data);
  return reinterpret_cast<KPLAT_FIND>(search);
}

KPLAT_FIND KPlatFindFirstFileW(const uint16_t *pattern, KPLAT_FIND_DATAW *data) {
  if (!pattern || !*pattern || !data) return FailWith(ERROR_INVALID_PARAMETER), KPLAT_INVALID_FIND;
  if (!IsValidUtf16(pattern)) return FailWith(ERROR_INVALID_NAME), KPLAT_INVALID_FIND;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(Wide(pattern), &found);
  if (search == INVALID_HANDLE_VALUE) return KPLAT_INVALID_FIND;
  Fill(found, data);
  return reinterpret_cast<KPLAT_FIND>(search);
}

// Returns 0 both at the end of the listing and on a real failure; the last error tells them apart,
// being ERROR_NO_MORE_FILES at the end. The record keeps its previous content in both cases.
int KPlatFindNextFile(KPLAT_FIND find, KPLAT_FIND_DATA *data) {
  if (find == KPLAT_INVALID_FIND || find == 0) return FailWith(ERROR_INVALID_HANDLE);
  if (!data) return FailWith(ERROR_INVALID_PARAMETER);
  WIN32_FIND_DATAA found;
  if (!FindNextFileA(Search(find), &found)) return 0;
  Fill(found, data);
  return 1;
}

int KPlatFindNextFileW(KPLAT_FIND find, KPLAT_FIND_DATAW *data) {
  if (find == KPLAT_INVALID_FIND || find == 0) return FailWith(ERROR_INVALID_HANDLE);
  if (!data) return FailWith(ERROR_INVALID_PARAMETER);
  WIN32_FIND_DATAW found;
  if (!FindNextFileW(Search(find), &found)) return 0;
  Fill(found, data);
  return 1;
}

int KPlatFindClose(KPLAT_FIND find) {
  if (find == KPLAT_INVALID_FIND || find == 0) return FailWith(ERROR_INVALID_HANDLE);
  // Search handles are ended by FindClose, not CloseHandle, so they must not be given to
  // KPlatCloseFile.
  return FindClose(Search(find)) ? 1 : 0;
}

// Unlike the narrow version, an empty path is not refused here but passed on to the system.
uint32_t KPlatGetFileAttributesW(const uint16_t *path) {
  if (!path) return FailWith(ERROR_INVALID_PARAMETER), KPLAT_INVALID_FILE_ATTRIBUTES;
  if (!IsValidUtf16(path)) return FailWith(ERROR_INVALID_NAME), KPLAT_INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesW(Wide(path));
}
