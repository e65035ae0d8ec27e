// kar_archive.cpp - writing KAR archives and reading their files for
// kiln-kar: the layout of a stored file (single unit, plain or compressed
// sectors, the sector offset table), its encipherment unit by unit, the
// "(listfile)" and "(attributes)" files and the stream-cipher layer over the
// whole file.
#include "kar_archive.h"

#include "IOUnit.h"
#include "KComp.h"
#include "KErr.h"
#include "KFile.h"
#include "KFileAuth.h"
#include "KMd5.h"
#include "KOpt.h"
#include "KPlatBase.h"
#include "KPlatFile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace {

constexpr uint32_t kStreamBlock = 4096;
constexpr uint32_t kLargestFile = KFILE_LARGEST_UNIT;
constexpr uint32_t kAttributesVersion = 100;
// Both ADPCM methods are lossy, so a reader gets back other bytes than were put in; EncodeFile
// then expands its own output to learn what those bytes are.
constexpr uint32_t kLossyMethods = KCOMP_ADPCM_MONO | KCOMP_ADPCM_STEREO;

void Append(std::vector<uint8_t> *out, const void *data, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  out->insert(out->end(), bytes, bytes + size);
}

void AppendWord(std::vector<uint8_t> *out, uint32_t word) { Append(out, &word, 4); }

// One compressed unit: the block the compressor makes, never longer than
// the data (it stores data that does not shrink as it is).
std::vector<uint8_t> Compress(const uint8_t *data, uint32_t size, const KarFileOptions &options) {
  if (size == 0) return {};
  // The buffer is exactly as long as the data, and length goes in as that capacity and comes out
  // as the length of the block.
  std::vector<uint8_t> block(size);
  uint32_t length = size;
  if (!KCompCompress(block.data(), &length, data, size, options.compressMask, options.compressType,
                     options.compressLevel)) {
    // A refusal by the compressor is no error here: the raw bytes are returned, and their full
    // length is what marks the unit as stored.
    return std::vector<uint8_t>(data, data + size);
  }
  block.resize(length);
  return block;
}

// What a reader gets back from a unit: the data itself for a stored unit,
// else the expansion (which differs from the input for the lossy methods).
std::vector<uint8_t> Expand(const std::vector<uint8_t> &unit, uint32_t size) {
  // Length alone tells the two cases apart: a unit shorter than its data is compressed, one of
  // equal length is the data itself.
  if (unit.size() >= size) return std::vector<uint8_t>(unit.begin(), unit.begin() + size);
  std::vector<uint8_t> out(size);
  uint32_t length = size;
  if (!KCompDecompress(out.data(), &length, unit.data(), static_cast<uint32_t>(unit.size())) || length != size)
    return {};
  return out;
}

uint32_t NextPowerOfTwo(uint64_t value) {
  // Doubles from 1 until value is reached: 16 gives 16, 17 gives 32, 0 gives 1.
  uint64_t size = 1;
  while (size < value) size <<= 1;
  return static_cast<uint32_t>(size);
}

// The three parts go separate ways in KarWriter::Write: stored is appended to the archive,
// readBack feeds the checksums, and flags go into the block table.
struct Encoded {
  std::vector<uint8_t> stored;
  std::vector<uint8_t> readBack;  // the contents a reader will produce
  uint32_t flags;
};

// Picks one of three layouts: a single unit, plain sectors, or compressed sectors behind an offset
// table. dataOffset goes into the key derivation, so the result must be placed at exactly that
// offset.
Encoded EncodeFile(const std::string &name, const std::vector<uint8_t> &contents, const KarFileOptions &options,
                   uint32_t dataOffset, uint32_t sectorSize) {
  Encoded result;
  const auto size = static_cast<uint32_t>(contents.size());
  const bool compressed = options.compressMask != 0;
  result.flags = (options.valid ? BLOCK_EXISTS : 0) | (compressed ? BLOCK_COMPRESSED : 0) |
                 (options.singleUnit ? BLOCK_SINGLE_UNIT : 0);
  if (options.encrypt) result.flags |= BLOCK_ENCRYPTED | (options.keyAdjusted ? BLOCK_KEY_ADJUSTED : 0);
  // The key is derived from the flags too, so they have to be final before this line.
  const uint32_t key = ArchiveFileKey(name.c_str(), dataOffset, size, result.flags);
  const bool lossy = (options.compressMask & kLossyMethods) != 0;
  // For lossless or plain storage a reader gets the input back, so only the lossy paths below
  // replace this copy.
  result.readBack = contents;

  if (options.singleUnit) {
    result.stored = compressed ? Compress(contents.data(), size, options) : contents;
    // Expansion has to come before the encipherment, which works in place and leaves nothing the
    // decompressor could read.
    if (lossy) result.readBack = Expand(result.stored, size);
    if (options.encrypt) EncryptArchiveBlock(result.stored.data(), static_cast<uint32_t>(result.stored.size()), key);
    return result;
  }
  const uint32_t sectors = (size + sectorSize - 1) / sectorSize;
  // Plain sectors need no offset table: each but the last is sectorSize long, so its position
  // follows from its index.
  if (!compressed) {
    result.stored = contents;
    if (options.encrypt) {
      for (uint32_t i = 0; i < sectors; ++i) {
        // The last sector may be short: 10000 bytes in sectors of 4096 give lengths of 4096, 4096
        // and 1808. Each is enciphered on its own with key + i, so one can be deciphered without
        // the others.
        uint32_t length = std::min(sectorSize, size - i * sectorSize);
        EncryptArchiveBlock(result.stored.data() + static_cast<size_t>(i) * sectorSize, length, key + i);
      }
    }
    return result;
  }
  // The extra entry holds the end of the last sector, so the length of sector i is offsets[i + 1]
  // - offsets[i].
  std::vector<uint32_t> offsets(sectors + 1);
  std::vector<uint8_t> body;
  if (lossy) result.readBack.clear();
  // Offsets count from the start of the stored data, table included. Three sectors make a 16-byte
  // table, so the first sector starts at 16; an empty file gets a table with the single entry 4.
  uint32_t position = 4 * (sectors + 1);
  for (uint32_t i = 0; i < sectors; ++i) {
    uint32_t length = std::min(sectorSize, size - i * sectorSize);
    auto piece = Compress(contents.data() + static_cast<size_t>(i) * sectorSize, length, options);
    if (lossy) {
      auto back = Expand(piece, length);
      result.readBack.insert(result.readBack.end(), back.begin(), back.end());
    }
    // The offset advances by the unit's length as stored, and sectors take the same key + i
    // numbering as in the plain layout.
    if (options.encrypt) EncryptArchiveBlock(piece.data(), static_cast<uint32_t>(piece.size()), key + i);
    offsets[i] = position;
    position += static_cast<uint32_t>(piece.size());
    Append(&body, piece.data(), piece.size());
  }
  offsets[sectors] = position;
  // The table is enciphered last, once its offsets are all filled in, and with key - 1, since the
  // sectors use the keys from key upwards.
  if (options.encrypt) EncryptArchiveBlock(offsets.data(), 4 * (sectors + 1), key - 1);
  Append(&result.stored, offsets.data(), 4 * offsets.size());
  Append(&result.stored, body.data(), body.size());
  return result;
}

// The stream-cipher layer as the archive module reads it.
IOUnit *StreamCipherStack(IOUnit *file, const std::vector<uint8_t> &key) {
  return KFileStreamCipherStack(file, key.data(), static_cast<uint32_t>(key.size()));
}

}  // namespace

uint32_t KarCrc32(const std::vector<uint8_t> &data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t done = 0;
  while (done < data.size()) {
    // zlib takes the length as a uInt, which can be narrower than size_t, so the data goes in
    // pieces of at most 1 GiB. Passing the running value back in gives the same result as one call
    // over everything.
    uInt piece = static_cast<uInt>(std::min<size_t>(data.size() - done, 1u << 30));
    crc = crc32(crc, data.data() + done, piece);
    done += piece;
  }
  return static_cast<uint32_t>(crc);
}

void KarMd5(const std::vector<uint8_t> &data, uint8_t digest[16]) {
  KMD5_CONTEXT context;
  MD5Init(&context);
  MD5Update(&context, data.data(), static_cast<uint32_t>(data.size()));
  MD5Final(&context, digest);
}

// --- writer -------------------------------------------------------------------

bool KarWriter::Claim(const std::string &name, uint16_t locale, uint8_t platform) {
  // Names are compared by their two hashes, which are also what the hash table stores in place of
  // the text. The same name may occur again with another locale or platform; emplace reports
  // through second whether the combination was new.
  return m_claimed
      .emplace(HashArchiveName(name.c_str(), HASH_NAME_A), HashArchiveName(name.c_str(), HASH_NAME_B), locale, platform)
      .second;
}

bool KarWriter::AddFile(const std::string &name, std::vector<uint8_t> contents, const KarFileOptions &options,
                        uint64_t fileTime, std::string *error) {
  // The comma expression sets the text first and then yields false; the other failure returns in
  // these classes work the same way.
  if (name.empty()) return *error = "a stored file needs a name", false;
  if (contents.size() > 0xFFFFFFF0u) return *error = name + ": larger than an archive can hold", false;
  // Claim records the name when it succeeds, so it comes after the other checks: a file refused
  // earlier leaves its name free for another try.
  if (!Claim(name, options.locale, options.platform))
    return *error = name + ": stored twice with the same locale and platform", false;
  m_items.push_back({name, std::move(contents), options, fileTime, false});
  return true;
}

bool KarWriter::AddDeleteMarker(const std::string &name, uint16_t locale, uint8_t platform, std::string *error) {
  if (name.empty()) return *error = "a delete marker needs a name", false;
  if (!Claim(name, locale, platform)) return *error = name + ": stored twice with the same locale and platform", false;
  // Only locale and platform matter for a marker; Write never encodes it, so the storage options
  // keep their defaults.
  KarFileOptions options;
  options.locale = locale;
  options.platform = platform;
  m_items.push_back({name, {}, options, 0, true});
  return true;
}

// Builds the whole archive in memory in the order header space, file data, attributes, hash table,
// block table, then fills in the header and writes the result with prefix and suffix around it.
// Nothing is created on disk until the layout is complete.
bool KarWriter::Write(const std::string &path, const KarArchiveOptions &options, const KarProgress &progress,
                      std::string *error) {
  if (options.sectorShift > KAR_MAX_SECTOR_SHIFT) return *error = "sector size too large", false;
  const uint32_t sectorSize = 512u << options.sectorShift;
  // The list and attributes files are added to this copy only, so Write can be called again with
  // other options without them piling up in m_items.
  std::vector<Item> items = m_items;
  KarFileOptions special;
  special.compressMask = KCOMP_ZLIB;
  if (options.listfile) {
    std::string list;
    std::set<std::string> seen;
    for (const auto &item : items) {
      // A name stored for several locales or platforms is listed once, and delete markers are left
      // out. The list is built before its own item is added, so it does not name itself.
      if (!item.deleteMarker && seen.insert(item.name).second) list += item.name + "\r\n";
    }
    items.push_back({KAR_LISTFILE_NAME, std::vector<uint8_t>(list.begin(), list.end()), special, 0, false});
  }
  // The attributes file is counted before it exists, because it takes a block of its own and its
  // arrays need one entry for every block, itself included.
  const size_t blockCount = items.size() + (options.attributes ? 1 : 0);
  if (blockCount > KAR_MAX_TABLE_ENTRIES) return *error = "more than 65536 entries", false;
  // The default keeps the table at most half full, with a floor of 16: 5 blocks give 16 slots, 20
  // blocks give 64.
  uint32_t hashSize = options.hashTableSize ? options.hashTableSize : NextPowerOfTwo(std::max<size_t>(16, 2 * blockCount));
  // A power of two lets the slot be found with a mask instead of a division; 48 fails because 48 &
  // 47 is 32. A table smaller than the block count would leave the search for a free slot below
  // without an end.
  if (hashSize & (hashSize - 1) || hashSize > KAR_MAX_TABLE_ENTRIES || hashSize < blockCount)
    return *error = "the hash table size must be a power of two, at most 65536 and at least the entry count", false;

  // The header's space is reserved at once, so that archive.size() is the right offset for
  // whatever is appended next.
  std::vector<uint8_t> archive(KAR_HEADER_SIZE);
  std::vector<BlockEntry> blocks;
  std::vector<std::vector<uint8_t>> readBack;
  // Each call adds exactly one block and one readBack element, delete markers included. Item i
  // therefore has block i, which the attributes arrays and the hash entries rely on.
  auto store = [&](const Item &item) {
    if (item.deleteMarker) {
      blocks.push_back({0, 0, 0, BLOCK_EXISTS | BLOCK_DELETE_MARKER});
      readBack.emplace_back();
      return;
    }
    // The offset is taken before anything is appended, since EncodeFile needs the place where the
    // data will begin.
    auto offset = static_cast<uint32_t>(archive.size());
    Encoded encoded = EncodeFile(item.name, item.contents, item.options, offset, sectorSize);
    blocks.push_back({offset, static_cast<uint32_t>(encoded.stored.size()),
                      static_cast<uint32_t>(item.contents.size()), encoded.flags});
    Append(&archive, encoded.stored.data(), encoded.stored.size());
    readBack.push_back(std::move(encoded.readBack));
  };
  for (size_t i = 0; i < items.size(); ++i) {
    store(items[i]);
    // The kStreamBlock of headroom covers the padding that may follow the prefix, at most 4095
    // bytes.
    if (archive.size() > 0xFFFFFFFFu - options.prefix.size() - kStreamBlock)
      return *error = "the archive would be larger than 4 GiB", false;
    if (progress) progress(i + 1, items.size());
  }
  // This has to wait until the other items are stored, because the checksums are made over
  // readBack, the bytes a reader will get, and not over the input.
  if (options.attributes) {
    std::vector<uint8_t> attributes;
    AppendWord(&attributes, kAttributesVersion);
    AppendWord(&attributes, options.attributes);
    // The attributes file describes itself with zeros, and "(signature)",
    // written after the archive is made, carries no checksums.
    auto checksummed = [&](size_t j) {
      // The index test must come first: at j = blockCount - 1, the attributes file's own entry,
      // neither items nor readBack has an element yet.
      return j < items.size() && !items[j].deleteMarker && items[j].name != KFILE_SIGNATURE_FILE;
    };
    // Each chosen kind is one complete array over the blocks, CRC-32 before file times before MD5,
    // without gaps. With all three, 5 blocks take 8 + 5 * (4 + 8 + 16) = 148 bytes.
    if (options.attributes & ATTR_CRC32) {
      for (size_t j = 0; j < blockCount; ++j) AppendWord(&attributes, checksummed(j) ? KarCrc32(readBack[j]) : 0);
    }
    if (options.attributes & ATTR_FILETIME) {
      for (size_t j = 0; j < blockCount; ++j) {
        uint64_t time = j < items.size() ? items[j].fileTime : 0;
        Append(&attributes, &time, 8);
      }
    }
    if (options.attributes & ATTR_MD5) {
      for (size_t j = 0; j < blockCount; ++j) {
        uint8_t digest[16] = {};
        if (checksummed(j)) KarMd5(readBack[j], digest);
        Append(&attributes, digest, 16);
      }
    }
    // The item goes in last, so its block lands on the index that was given zeros above, and the
    // loop below makes a hash entry for it as for the rest.
    items.push_back({KAR_ATTRIBUTES_NAME, std::move(attributes), special, 0, false});
    store(items.back());
  }

  // Every entry goes to the first free slot from its start index.
  std::vector<HashEntry> hash(hashSize, HashEntry{0, 0, 0, 0, HASH_ENTRY_FREE});
  for (size_t j = 0; j < items.size(); ++j) {
    const char *name = items[j].name.c_str();
    // The search wraps at the end of the table: with 16 slots and slot 15 taken, the next one
    // tried is slot 0.
    uint32_t slot = HashArchiveName(name, HASH_TABLE_INDEX) & (hashSize - 1);
    while (hash[slot].blockIndex != HASH_ENTRY_FREE) slot = (slot + 1) & (hashSize - 1);
    hash[slot] = {HashArchiveName(name, HASH_NAME_A), HashArchiveName(name, HASH_NAME_B), items[j].options.locale,
                  items[j].options.platform, static_cast<uint32_t>(j)};
  }
  ArchiveHeader header{};
  header.magic = KAR_MAGIC;
  header.headerSize = KAR_HEADER_SIZE;
  header.formatVersion = 1;
  header.sectorSizeShift = static_cast<uint16_t>(options.sectorShift);
  header.hashTableSize = hashSize;
  header.blockTableSize = static_cast<uint32_t>(blocks.size());
  // Both table offsets are read off just before the table is appended and count from the archive's
  // start, so a prefix does not change them.
  header.hashTableOffset = static_cast<uint32_t>(archive.size());
  // Each table is enciphered in place as one piece of 16 bytes per entry, under a key hashed from
  // a fixed name. Entries must not change after this.
  EncryptArchiveBlock(hash.data(), 16 * hashSize, HashArchiveName(KAR_HASH_TABLE_KEY_NAME, HASH_FILE_KEY));
  Append(&archive, hash.data(), 16 * hash.size());
  header.blockTableOffset = static_cast<uint32_t>(archive.size());
  EncryptArchiveBlock(blocks.data(), 16 * header.blockTableSize,
                      HashArchiveName(KAR_BLOCK_TABLE_KEY_NAME, HASH_FILE_KEY));
  Append(&archive, blocks.data(), 16 * blocks.size());
  // Covers the header, the stored data and both tables, but neither prefix nor suffix.
  header.archiveSize = static_cast<uint32_t>(archive.size());
  // The header stays unenciphered and overwrites the space reserved at the start, which has to be
  // at least as long as the structure.
  memcpy(archive.data(), &header, sizeof header);

  // The whole file: the prefix padded to the header search's step, the
  // archive, the suffix.
  std::vector<uint8_t> file = options.prefix;
  const size_t step = options.streamKey.empty() ? KAR_SEARCH_STEP : KAR_SEARCH_STEP_STREAM;
  // Rounds up so the archive begins where the header search looks: a prefix of 700 bytes grows to
  // 1024 with steps of 512 and to 4096 with a stream key; an empty one stays empty.
  file.resize((file.size() + step - 1) / step * step);
  Append(&file, archive.data(), archive.size());
  Append(&file, options.suffix.data(), options.suffix.size());

  IOFILEUNIT_OPEN open = {path.c_str(), KPLAT_GENERIC_READ | KPLAT_GENERIC_WRITE, 0, KPLAT_CREATE_ALWAYS,
                          KPLAT_FILE_ATTRIBUTE_NORMAL};
  IOUnit *unit = IOFileUnitCreate(&open, 0);
  if (!unit) return *error = path + ": cannot be created (error " + std::to_string(KPlatGetLastError()) + ")", false;
  if (!options.streamKey.empty()) {
    // From here on unit is the cipher stack, so the loop below hands over plain bytes in either
    // case.
    unit = StreamCipherStack(unit, options.streamKey);
    if (!unit) return *error = "the stream cipher cannot be set up (key of 1 to 256 bytes)", false;
  }
  bool ok = true;
  // Writes go out in pieces of at most 1 MiB, and the first one that fails ends the loop.
  for (size_t done = 0; ok && done < file.size(); done += 1u << 20) {
    auto piece = static_cast<uint32_t>(std::min<size_t>(file.size() - done, 1u << 20));
    ok = unit->Write(file.data() + done, done, piece);
  }
  // A failed flush counts as a failed write; after a failed write no flush is tried.
  ok = ok && unit->Flush();
  IOUnitRelease(unit);
  if (!ok) return *error = path + ": write failed (error " + std::to_string(KPlatGetLastError()) + ")", false;
  return true;
}

// --- reader ---------------------------------------------------------------------

KarReader::~KarReader() {
  // With the registry, m_unit is only borrowed from the archive, so closing the archive is all
  // there is to do; releasing the unit as well would drop a reference this reader does not hold.
  if (m_archive) {
    KFileCloseArchive(m_archive);
    return;
  }
  // A reader that was never opened also comes here, with zeroed tables and no unit.
  FreeArchiveTables(&m_tables);
  if (m_unit) IOUnitRelease(m_unit);
}

uint32_t KarReader::Open(const std::string &path, const std::vector<uint8_t> &streamKey, std::string *error) {
  // Archive files only, never the disk, and damage reported here rather
  // than through the error display.
  uint32_t one = 1;
  // These settings name no archive and are made before the open, so that they already apply while
  // the tables are read.
  KOptSet(KOPT_VERIFY_CRC, &one, sizeof one);
  KOptSet(KOPT_QUIET_CORRUPTION, &one, sizeof one);
  KFileSetIoErrorPolicy(0, nullptr);
  const uint32_t flags = ARCHIVE_NO_DISK_FILES | (streamKey.empty() ? 0 : ARCHIVE_STREAM_CIPHER);
  if (!KFileOpenArchiveWithKey(path.c_str(), 0, flags, &m_archive, streamKey.data(),
                               static_cast<uint32_t>(streamKey.size()))) {
    // tables(), ReadNamed and the destructor choose their path by this pointer, so after a failure
    // it must be null.
    m_archive = nullptr;
    const uint32_t code = KErrGetLastError();
    *error = path + (code == KERR_NOT_ARCHIVE    ? ": not a KAR archive"
                     : code == KERR_FILE_CORRUPT ? ": the archive's tables are damaged"
                     : code == 2                 ? ": cannot be opened"
                                                 : ": the archive's tables cannot be read");
    // Zero means success to the caller, so a failure that left no code is reported as
    // KERR_NOT_ARCHIVE.
    return code ? code : KERR_NOT_ARCHIVE;
  }
  m_unit = m_archive->unit;
  m_unit->GetSize(&m_size);
  m_hasAttributes = m_archive->hasAttributes;
  return 0;
}

bool KarReader::ReadNamed(const std::string &name, uint16_t locale, uint8_t platform, std::vector<uint8_t> *contents,
                          bool *deleted, std::string *error) const {
  contents->clear();
  *deleted = false;
  // After OpenUnit there is no library handle, so the name is looked up and read with this class's
  // own methods.
  if (!m_archive) {
    int32_t entry = Find(name, locale, platform);
    if (entry < 0) return *error = "not in the archive", false;
    // A deleted name returns false without a text in *error, so callers have to look at *deleted
    // before they use the text.
    if (m_tables.hashTable[entry].platform & HASH_PLATFORM_DELETE_MARKER) return *deleted = true, false;
    return ReadEntry(m_tables.hashTable[entry].blockIndex, name, contents, error);
  }
  // The open call takes neither locale nor platform, so both must be set before it for the right
  // copy to be chosen.
  KFileSetLocale(locale);
  KFileSetPlatform(platform);
  HKFILE file = nullptr;
  if (KFileOpenFile(m_archive, name.c_str(), 0, &file) != 1) {
    if (KFileIsMarkedDeleted(m_archive, name.c_str())) return *deleted = true, false;
    return *error = KErrGetLastError() == 1006 ? "the entry describes no valid file" : "not in the archive", false;
  }
  const uint32_t size = KFileGetSize(file, nullptr);
  // Files are read whole into memory; the sizes come from the archive.
  if (size > kLargestFile) {
    KFileCloseFile(file);
    return *error = "larger than kiln-kar reads at once", false;
  }
  contents->resize(size);
  const bool ok = KFileRead(file, contents->data(), size, nullptr, nullptr);
  // The code is saved before the close, which could replace it.
  const uint32_t code = KErrGetLastError();
  KFileCloseFile(file);
  if (ok) return true;
  contents->clear();
  *error = code == KERR_FILE_CORRUPT ? "CRC-32 does not match" : "the stored data is damaged or cut short";
  return false;
}

uint32_t KarReader::OpenUnit(IOUnit *unit, bool streamStep, std::string *error) {
  // The unit is taken over before anything can fail, so the destructor releases it on the error
  // paths too.
  m_unit = unit;
  if (!m_unit->GetSize(&m_size)) {
    *error = ": size unreadable";
    return KPLAT_ERROR_FILE_NOT_FOUND;
  }
  ArchiveHeader header;
  uint64_t start = 0;
  uint32_t code = FindArchiveHeader(m_unit, 0, m_size, streamStep ? KAR_SEARCH_STEP_STREAM : KAR_SEARCH_STEP, 0,
                                    &header, &start);
  // Both steps return 0 for success; the tables are loaded only when a header was found, and the
  // first failing code is the one reported.
  if (!code) code = LoadArchiveTables(m_unit, header, start, &m_tables);
  if (code) {
    *error = code == KERR_NOT_ARCHIVE    ? ": not a KAR archive"
             : code == KERR_FILE_CORRUPT ? ": the archive's tables are damaged"
                                         : ": the archive's tables cannot be read";
    return code;
  }
  // Attributes are optional: if they are absent, deleted, too large or unreadable, m_hasAttributes
  // stays false and the open still succeeds.
  int32_t entry = Find(KAR_ATTRIBUTES_NAME, 0, 0);
  if (entry >= 0) {
    const HashEntry &hash = m_tables.hashTable[entry];
    const BlockEntry &block = m_tables.blockTable[hash.blockIndex].disk;
    std::vector<uint8_t> attributes;
    std::string ignored;
    // The size limit is tested before ReadEntry, which allocates the file's full size.
    if (!(hash.platform & HASH_PLATFORM_DELETE_MARKER) &&
        block.fileSize <= ArchiveAttributesLimit(m_tables.header.blockTableSize) &&
        ReadEntry(hash.blockIndex, KAR_ATTRIBUTES_NAME, &attributes, &ignored)) {
      m_hasAttributes = ApplyArchiveAttributes(&m_tables, attributes.data(), static_cast<uint32_t>(attributes.size()));
    }
  }
  return 0;
}

int32_t KarReader::Find(const std::string &name, uint16_t locale, uint8_t platform) const {
  // The result indexes the hash table, not the block table; callers reach the block through
  // hashTable[entry].blockIndex.
  return FindArchiveEntry(tables(), name.c_str(), locale, platform);
}

bool KarReader::ReadEntry(uint32_t blockIndex, const std::string &name, std::vector<uint8_t> *contents,
                          std::string *error) const {
  contents->clear();
  // The index must be checked before the block is looked up. The checks after it go from the flags
  // to the stored range to the expanded size, and memory is allocated only when they have passed.
  if (blockIndex >= tables().header.blockTableSize) return *error = "no such entry", false;
  const BlockEntry &block = tables().blockTable[blockIndex].disk;
  // Tested before BLOCK_EXISTS because the markers KarWriter makes carry both flags.
  if (block.flags & BLOCK_DELETE_MARKER) return *error = "marked as deleted", false;
  if (!(block.flags & BLOCK_EXISTS)) return *error = "the entry describes no valid file", false;
  // The sum is made in 64 bits, as two 32-bit values could wrap: 0xFFFFFF00 + 0x200 is
  // 0x100000100, which would become 0x100.
  if (uint64_t{block.dataOffset} + block.storedSize > m_size)
    return *error = "the stored data runs past the end of the archive", false;
  // The file size comes from the archive: only what the stored data can
  // expand to is allocated (a compressed sector has at least its offset
  // entry; a plain file is no larger than its stored bytes).
  if (block.fileSize > ArchiveEntryLargestSize(block, tables().sectorSize))
    return *error = "the file is larger than its stored data can hold", false;
  contents->resize(block.fileSize);
  uint32_t code = ReadArchiveEntry(m_unit, tables(), blockIndex, name.c_str(), contents->data());
  if (code == 0) return true;
  // Whatever was expanded before the failure is dropped, so callers never see part of a file.
  contents->clear();
  *error = code == 1006              ? "compressed with a method this reader lacks"
           : code == KERR_FILE_CORRUPT ? "the stored data is damaged"
                                       : "the stored data cannot be read (error " + std::to_string(code) + ")";
  return false;
}

std::vector<std::string> KarReader::ListfileNames() const {
  std::vector<std::string> names;
  int32_t entry = Find(KAR_LISTFILE_NAME, 0, 0);
  if (entry < 0) return names;
  // Every entry's name with its line end is the most a list can hold.
  const uint32_t blockIndex = tables().hashTable[entry].blockIndex;
  if (tables().blockTable[blockIndex].disk.fileSize > 65536u * (KFILE_PATH_SIZE + 2)) return names;
  std::vector<uint8_t> bytes;
  std::string ignored;
  // An unreadable list gives the same empty result as a missing one; the error text is discarded.
  if (!ReadEntry(blockIndex, KAR_LISTFILE_NAME, &bytes, &ignored)) return names;
  std::string line;
  for (uint8_t c : bytes) {
    // Each of the three characters ends a name, and empty pieces are skipped, so the pair \r\n
    // adds no blank name: "a\r\nb;c" gives a, b and c.
    if (c == '\r' || c == '\n' || c == ';') {
      if (!line.empty()) names.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  // Picks up a last name that has no line end after it.
  if (!line.empty()) names.push_back(line);
  return names;
}
