// key_files_win32.cpp - the key tool's file operations on Windows: a
// temporary file created with CREATE_NEW beside the target, moved into place
// with MoveFileEx (which refuses an existing target unless it is to be
// replaced). A private key's temporary file is shared with nobody while it
// is written; Windows gives new files the folder's access rights.
#include "key_files.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

namespace keyfiles {

std::string g_reason;

namespace {

namespace fs = std::filesystem;

bool Fail(const std::string &what) {
  char text[256] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text,
                 sizeof text, nullptr);
  std::string reason = text;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
    reason.pop_back();
  g_reason = what + ": " + (reason.empty() ? "error " + std::to_string(GetLastError()) : reason);
  return false;
}

std::string FolderOf(const std::string &path) {
  std::string folder = fs::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// Writes `data` into a new temporary file beside `path`, flushed to disk.
// Returns the temporary's name, or "" after removing it.
std::string WriteTemporary(const std::string &path, const Bytes &data) {
  std::random_device random;
  const std::string base = FolderOf(path) + "\\." + fs::path(path).filename().string() + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%08x", random());
    std::string name = base + suffix + ".tmp";
    HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      Fail(name);
      return "";
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < data.size()) {
      DWORD put = 0;
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      ok = WriteFile(file, data.data() + done, piece, &put, nullptr) && put > 0;
      done += put;
    }
    ok = ok && FlushFileBuffers(file);
    if (!ok) Fail(name);
    CloseHandle(file);
    if (!ok) {
      DeleteFileA(name.c_str());
      return "";
    }
    return name;
  }
  Fail(base + "*.tmp");
  return "";
}

bool Move(const std::string &from, const std::string &to, DWORD flags) {
  if (MoveFileExA(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return true;
  Fail(to);
  DeleteFileA(from.c_str());
  return false;
}

}  // namespace

bool ReadFile(const std::string &path, Bytes &out, FileInfo *info) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(path);
  BY_HANDLE_FILE_INFORMATION about;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &about) ||
      (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(file);
    g_reason = path + ": not a regular file";
    return false;
  }
  out.clear();
  uint8_t chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      Fail(path);
      CloseHandle(file);
      return false;
    }
    if (got == 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  CloseHandle(file);
  if (info) info->links = about.nNumberOfLinks;
  return true;
}

bool WriteNewFile(const std::string &path, const Bytes &data, bool) {
  std::string temporary = WriteTemporary(path, data);
  return !temporary.empty() && Move(temporary, path, 0);
}

// A file with several names is rewritten in place from the first byte that
// changes, so that every name keeps seeing the same file; others are
// replaced whole.
bool ReplaceContents(const std::string &path, const Bytes &old, const Bytes &data, const FileInfo &info) {
  if (info.links > 1) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail(path);
    size_t same = 0;
    while (same < old.size() && same < data.size() && old[same] == data[same]) ++same;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(same);
    bool ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    for (size_t done = same; ok && done < data.size();) {
      DWORD put = 0;
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      ok = WriteFile(file, data.data() + done, piece, &put, nullptr) && put > 0;
      done += put;
    }
    ok = ok && SetEndOfFile(file) && FlushFileBuffers(file);
    if (!ok) Fail(path);
    CloseHandle(file);
    return ok;
  }
  std::string temporary = WriteTemporary(path, data);
  return !temporary.empty() && Move(temporary, path, MOVEFILE_REPLACE_EXISTING);
}

bool SameFile(const std::string &a, const std::string &b) {
  std::error_code ignored;
  return fs::equivalent(a, b, ignored);
}

bool Exists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void Remove(const std::string &path) { DeleteFileA(path.c_str()); }

}  // namespace keyfiles
