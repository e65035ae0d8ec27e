// kar_archive.h - kiln-kar's own writer of KAR archives and its reader of
// stored files. The library only reads tables; making archives, and until
// the archive module reads files itself, expanding them, is done here on top
// of the library's format code and I/O units.
#pragma once

#include "KFileInternal.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

class IOUnit;

// How one file is stored.
struct KarFileOptions {
  uint32_t compressMask = 0;  // KCOMP_ method bits; 0 stores the file plain
  int compressType = 0;       // the Huffman table type
  int compressLevel = 0;      // the zlib level choice, ADPCM bits
  bool encrypt = false;
  bool keyAdjusted = false;
  bool singleUnit = false;
  uint16_t locale = 0;
  uint8_t platform = 0;
  bool valid = true;  // false leaves BLOCK_EXISTS off (for archives that test readers)
};

// How the archive as a whole is laid out.
struct KarArchiveOptions {
  uint32_t sectorShift = 3;      // sectors of 512 << shift bytes
  uint32_t hashTableSize = 0;    // 0: twice the entries, rounded up to a power of two
  uint32_t attributes = ATTR_ALL;  // 0: no "(attributes)" file
  bool listfile = true;
  std::vector<uint8_t> prefix;   // bytes before the archive (padded to 512, or 4096 with a stream key)
  std::vector<uint8_t> suffix;   // bytes after it
  std::vector<uint8_t> streamKey;  // non-empty: the whole file goes through the stream cipher
};

// Progress: files done and the total, called after each file.
using KarProgress = std::function<void(size_t done, size_t total)>;

class KarWriter {
 public:
  // fileTime is a FILETIME (0 for none). Fails for a duplicate name with the
  // same locale and platform, or an empty name.
  bool AddFile(const std::string &name, std::vector<uint8_t> contents, const KarFileOptions &options,
               uint64_t fileTime, std::string *error);
  bool AddDeleteMarker(const std::string &name, uint16_t locale, uint8_t platform, std::string *error);
  bool Write(const std::string &path, const KarArchiveOptions &options, const KarProgress &progress,
             std::string *error);

 private:
  struct Item {
    std::string name;
    std::vector<uint8_t> contents;
    KarFileOptions options;
    uint64_t fileTime;
    bool deleteMarker;
  };
  // Registers the name with its locale and platform; false when it is
  // already there.
  bool Claim(const std::string &name, uint16_t locale, uint8_t platform);
  std::vector<Item> m_items;
  std::set<std::tuple<uint32_t, uint32_t, uint16_t, uint8_t>> m_claimed;
};

class KarReader {
 public:
  KarReader() = default;
  KarReader(const KarReader &) = delete;
  KarReader &operator=(const KarReader &) = delete;
  ~KarReader();
  // Opens the archive through the library's registry (through the stream
  // cipher with a key). Returns 0 or the error code, with a text in *error.
  uint32_t Open(const std::string &path, const std::vector<uint8_t> &streamKey, std::string *error);
  // Reads an image from a unit stack the caller made (its reference is
  // taken over) with the format code alone, outside the registry;
  // streamStep says the header search steps 4096 bytes.
  uint32_t OpenUnit(IOUnit *unit, bool streamStep, std::string *error);
  const KARTables &tables() const { return m_archive ? m_archive->tables : m_tables; }
  bool hasAttributes() const { return m_hasAttributes; }
  // The hash entry for a name, -1 for none.
  int32_t Find(const std::string &name, uint16_t locale, uint8_t platform) const;
  // Reads a stored file whole. The name gives the file key of an enciphered
  // file. Fails with a text for a delete marker, a block without
  // BLOCK_EXISTS and every kind of damage.
  bool ReadEntry(uint32_t blockIndex, const std::string &name, std::vector<uint8_t> *contents,
                 std::string *error) const;
  // Reads the copy of a name the locale and platform choose, through the
  // library's file reading (with its CRC-32 check). *deleted is set for a
  // name that a delete marker removes.
  bool ReadNamed(const std::string &name, uint16_t locale, uint8_t platform, std::vector<uint8_t> *contents,
                 bool *deleted, std::string *error) const;
  // The names "(listfile)" holds, in its order; empty without one.
  std::vector<std::string> ListfileNames() const;

 private:
  HKARCHIVE m_archive = nullptr;  // opened through the registry
  IOUnit *m_unit = nullptr;       // owned only without the registry
  uint64_t m_size = 0;
  KARTables m_tables{};
  bool m_hasAttributes = false;
};

// CRC-32 (zlib's) and MD5 of a buffer, as "(attributes)" stores them.
uint32_t KarCrc32(const std::vector<uint8_t> &data);
void KarMd5(const std::vector<uint8_t> &data, uint8_t digest[16]);
