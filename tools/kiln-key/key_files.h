// key_files.h - the key tool's file operations: whole reads of regular
// files, new files that appear whole or not at all, and replacements that
// keep what the file was (its mode and owner where the platform has them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keyfiles {

using Bytes = std::vector<uint8_t>;

// Why the last file operation failed, for the message.
extern std::string g_reason;

// What a read learnt about a file, for replacing it.
struct FileInfo {
  uint64_t links = 1;
  uint32_t mode = 0600;
  uint32_t owner = 0, group = 0;
};

// Reads a whole regular file.
bool ReadFile(const std::string &path, Bytes &out, FileInfo *info = nullptr);
// Puts a new file at `path`, which must not exist, through a temporary file
// beside it; `ownerOnly` makes it readable by its owner alone from its first
// byte where files have modes (Linux; on Windows the folder's access rights
// pass to it, and its temporary file is shared with nobody while written).
bool WriteNewFile(const std::string &path, const Bytes &data, bool ownerOnly);
// Replaces the contents of the existing regular file `path` (no link: the
// caller has resolved it). `old` is what the file held when it was read.
bool ReplaceContents(const std::string &path, const Bytes &old, const Bytes &data, const FileInfo &info);
// Whether two existing paths name the same file.
bool SameFile(const std::string &a, const std::string &b);
// Whether anything (a link included, not followed) is at `path`.
bool Exists(const std::string &path);
void Remove(const std::string &path);

}  // namespace keyfiles
