// kiln-kar - makes, lists, extracts and verifies KAR archives.
//
//   kiln-kar create ARCHIVE [options] INPUT...
//   kiln-kar list ARCHIVE [options]
//   kiln-kar extract ARCHIVE FOLDER [options] [NAME...]
//   kiln-kar verify ARCHIVE [options]
//   kiln-kar pack-bz FILE [OUTPUT]
//   kiln-kar wrap FILE [OUTPUT]
//   kiln-kar play ARCHIVE NAME [--loop] [--stream-key KEY]
//   kiln-kar sign ARCHIVE [--weak PRIVATEKEYBLOB] [--strong PRIVATE]
//
// Exit codes: 0 success, 1 some file failed (damaged, unreadable, refused),
// 2 bad usage or an archive that cannot be made or opened.
#include "kar_archive.h"
#include "kar_loose.h"
#include "kar_play.h"
#include "kar_sign.h"

#include "KComp.h"
#include "KFileAuth.h"
#include "KMem.h"
#include "KPlatFile.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Dispatches the kiln-kar commands and carries out create, list, extract and verify itself. Create
// reads its inputs into a KarWriter and writes the archive in one step at the end. The other three
// share a path: ParseReadOptions splits options from plain arguments and OpenForReading opens a
// KarReader; list and verify then walk the hash table through NameEntries, while extract asks for
// files by name. The commands return exit codes up to main. A damaged file lets extract and verify
// go on and end with 1, whereas create stops at the first failure with 2.
const char kUsage[] =
    "usage: kiln-kar create ARCHIVE [options] INPUT...\n"
    "       kiln-kar list ARCHIVE [--stream-key KEY] [--locale N] [--platform N]\n"
    "       kiln-kar extract ARCHIVE FOLDER [--stream-key KEY] [--locale N] [--platform N] [NAME...]\n"
    "       kiln-kar verify ARCHIVE [--stream-key KEY]\n"
    "       kiln-kar pack-bz FILE [OUTPUT]   write FILE.bz, the compressed loose file\n"
    "       kiln-kar wrap FILE [OUTPUT]      write FILE.KAR, an archive holding FILE\n"
    "       kiln-kar play ARCHIVE NAME [--loop] [--stream-key KEY]   (a WAV, through PulseAudio)\n"
    "       kiln-kar sign ARCHIVE [--weak PRIVATEKEYBLOB] [--strong PRIVATE]\n"
    "\n"
    "create: INPUT is a file (stored under its base name) or a folder (every file\n"
    "in it, stored under its path inside the folder, '\\' separated).\n"
    "Archive options (anywhere):\n"
    "  --sector-size BYTES     512 << k, at most 16 MiB (default 4096)\n"
    "  --hash-size N           hash table entries, a power of two (default: 2 x entries)\n"
    "  --attributes LIST       crc,time,md5 or none (default all three)\n"
    "  --no-listfile           store no \"(listfile)\"\n"
    "  --prefix FILE           put the archive after FILE's bytes (padded to 512,\n"
    "                          or 4096 with a stream key)\n"
    "  --suffix FILE           put FILE's bytes after the archive\n"
    "  --stream-key KEY        encipher the whole file with the stream cipher\n"
    "  --stream-key-hex HEX    the same with a key given in hexadecimal\n"
    "  --signature-room BYTES  store a zeroed \"(signature)\" for a weak signature\n"
    "                          of BYTES bytes (256 for a 2048-bit key)\n"
    "File options (for the inputs that follow them):\n"
    "  --compress METHODS      none, or huffman,zlib,bzip2,sparse,adpcm-mono,\n"
    "                          adpcm-stereo joined by ',' or '+', or a mask number\n"
    "  --type N --level N      the compressor's table type and level\n"
    "  --encrypt | --no-encrypt, --key-adjusted | --no-key-adjusted\n"
    "  --single-unit | --sectors\n"
    "  --locale N --platform N\n"
    "  --as NAME               the stored name of the next input (a file)\n"
    "  --under PREFIX          store the next inputs' names under PREFIX\\\n"
    "  --delete NAME           a delete marker for NAME (current locale and platform)\n"
    "\n"
    "sign: --weak writes \"(signature)\" with a provider private key blob\n"
    "(PRIVATEKEYBLOB); --strong appends the signature block with a kiln-key\n"
    "private key. Both may be given; the weak signature is made first.\n"
    "\n"
    "Numbers may be decimal or 0x hexadecimal. Progress goes to standard error.\n"
    "Exit codes: 0 success, 1 some file failed, 2 bad usage or archive unusable.\n";

int Usage(const char *problem) {
  if (problem) fprintf(stderr, "kiln-kar: %s\n", problem);
  fputs(kUsage, stderr);
  return 2;
}

// Takes the whole text or nothing: "0x10" gives 16, while "16k", an empty text or a number above
// the limit fail and leave *value as it was. A null text also fails, which lets Create pass the
// missing argument after a last option.
bool ParseNumber(const char *text, uint64_t limit, uint64_t *value) {
  if (!text || !*text) return false;
  char *end = nullptr;
  unsigned long long parsed = strtoull(text, &end, 0);
  // strtoull accepts a minus sign and wraps the number round, so a leading one is refused here; on
  // overflow it returns the largest value, which the limits in use then reject.
  if (*end || parsed > limit || text[0] == '-') return false;
  *value = parsed;
  return true;
}

// Tries a plain number first, up to 0xFF, then a list of names whose bits are joined:
// "huffman+zlib" gives KCOMP_HUFFMAN | KCOMP_ZLIB. *mask may hold part of a list when a later name
// is unknown, so it counts only after true.
bool ParseMethods(const std::string &text, uint32_t *mask) {
  static const std::map<std::string, uint32_t> kMethods = {
      {"none", 0}, {"huffman", KCOMP_HUFFMAN}, {"zlib", KCOMP_ZLIB}, {"bzip2", KCOMP_BZIP2},
      {"sparse", KCOMP_SPARSE}, {"adpcm-mono", KCOMP_ADPCM_MONO}, {"adpcm-stereo", KCOMP_ADPCM_STEREO}};
  uint64_t number = 0;
  if (ParseNumber(text.c_str(), 0xFF, &number)) {
    *mask = static_cast<uint32_t>(number);
    return true;
  }
  *mask = 0;
  size_t start = 0;
  // The <= lets an empty piece after a last separator be looked at: in "zlib," start becomes 5,
  // the text's size, the piece is empty and the list is refused. Without a trailing separator
  // start ends one past the size and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",+", start);
    if (end == std::string::npos) end = text.size();
    auto found = kMethods.find(text.substr(start, end - start));
    if (found == kMethods.end()) return false;
    *mask |= found->second;
    start = end + 1;
  }
  return true;
}

// Two digits make a byte, so "0A1B" adds 0A and 1B; an empty or odd-length text is refused. The
// bytes are appended, and those before a bad pair stay in *bytes.
bool ParseHex(const std::string &text, std::vector<uint8_t> *bytes) {
  if (text.empty() || text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char *end = nullptr;
    unsigned long value = strtoul(pair, &end, 16);
    if (*end) return false;
    bytes->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

bool StandardErrorIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(2) != 0;
#endif
}

// Progress on standard error: a bar on a terminal, otherwise a line now and
// then; nothing at all for a run that ends within half a second.
class Progress {
 public:
  explicit Progress(const char *what) : m_what(what), m_terminal(StandardErrorIsTerminal()) {}
  // The bar is redrawn on one line without a line end, so the line is closed here, but only if a
  // bar was drawn.
  ~Progress() {
    if (m_shown && m_terminal) fputc('\n', stderr);
  }
  void Update(size_t done, size_t total) {
    auto now = std::chrono::steady_clock::now();
    // There are two brakes: silence for the first 500 ms, then at most one update every 200 ms, or
    // every two seconds when not on a terminal. done == total passes the second brake, so the last
    // state is shown, but not the first, so a short run stays silent.
    if (now - m_start < std::chrono::milliseconds(500) || (now - m_last < std::chrono::milliseconds(200) && done < total))
      return;
    if (!m_terminal && now - m_last < std::chrono::seconds(2) && done < total) return;
    m_last = now;
    m_shown = true;
    if (m_terminal) {
      // The bar has 40 cells: 3 done of 8 gives 120 / 8 = 15 marks and 25 blanks. A total of zero
      // counts as full, which avoids a division by zero. done must not exceed total, or the mark
      // count passes 40.
      int filled = total ? static_cast<int>(40 * done / total) : 40;
      fprintf(stderr, "\r%s [%.*s%*s] %zu/%zu", m_what, filled, "########################################",
              40 - filled, "", done, total);
    } else {
      fprintf(stderr, "kiln-kar: %s %zu/%zu\n", m_what, done, total);
    }
    fflush(stderr);
  }

 private:
  const char *m_what;
  bool m_terminal;
  bool m_shown = false;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point m_last{};
};

struct ReadOptions {
  std::vector<uint8_t> streamKey;
  uint16_t locale = 0;
  uint8_t platform = 0;
  std::vector<std::string> rest;  // the arguments that are not options
};

// The options list, extract and verify share; anything else is an error.
bool ParseReadOptions(int argc, char **argv, int first, ReadOptions *options, std::string *problem) {
  // A number that does not parse fails its branch without moving i, so the option ends up in the
  // "unknown or incomplete" message, like one without a value. A lone "-" counts as a plain
  // argument.
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    uint64_t number = 0;
    bool hasValue = i + 1 < argc;
    if (arg == "--stream-key" && hasValue) {
      std::string key = argv[++i];
      options->streamKey.assign(key.begin(), key.end());
    } else if (arg == "--stream-key-hex" && hasValue) {
      if (!ParseHex(argv[++i], &options->streamKey)) return *problem = "bad hexadecimal key", false;
    } else if (arg == "--locale" && hasValue && ParseNumber(argv[i + 1], 0xFFFF, &number)) {
      options->locale = static_cast<uint16_t>(number), ++i;
    } else if (arg == "--platform" && hasValue && ParseNumber(argv[i + 1], 0xFF, &number)) {
      options->platform = static_cast<uint8_t>(number), ++i;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return *problem = "unknown or incomplete option " + arg, false;
    } else {
      options->rest.push_back(arg);
    }
  }
  return true;
}

// --- create ------------------------------------------------------------------------

uint64_t FileTimeOf(const std::string &path) {
  // A file whose attributes cannot be read is still stored, with 0 as its time.
  KPLAT_FILE_ATTRIBUTE_DATA data{};
  return KPlatGetFileAttributesEx(path.c_str(), &data) ? data.lastWriteTime : 0;
}

std::string StoredName(const fs::path &relative) {
  // Rebuilds the path with the archive's separator: the parts sub, dir and a.txt become
  // sub\dir\a.txt.
  std::string name;
  for (const auto &part : relative) {
    if (!name.empty()) name += '\\';
    name += part.string();
  }
  return name;
}

int Create(int argc, char **argv) {
  // One pass over the arguments fills two sorts of state. archive is used by Write at the end, so
  // its options may stand anywhere; file, under and storeAs are used when an input is met, so they
  // act on the inputs after them. The archive path is not touched before Write, so an error in the
  // arguments or inputs leaves an existing archive alone.
  KarArchiveOptions archive;
  KarFileOptions file;
  KarWriter writer;
  std::string archivePath, storeAs, under, error;
  size_t inputs = 0;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t number = 0;
    // Consumes the value only if it is good. It stands after && and so runs only for the option
    // that matched; a refused value lets the chain fall through to the "unknown or incomplete
    // option" branch.
    auto takes = [&](bool ok) {
      if (ok) ++i;
      return ok;
    };
    if (arg == "--sector-size" && takes(ParseNumber(value, 1u << 24, &number))) {
      // Looks for the k with 512 << k equal to the number: 4096 gives 3. A size such as 5000
      // matches nothing and leaves shift above the limit.
      uint32_t shift = 0;
      while (shift <= KAR_MAX_SECTOR_SHIFT && (512ull << shift) != number) ++shift;
      if (shift > KAR_MAX_SECTOR_SHIFT) return Usage("the sector size must be 512 << k, at most 16 MiB");
      archive.sectorShift = shift;
    } else if (arg == "--hash-size" && takes(ParseNumber(value, KAR_MAX_TABLE_ENTRIES, &number))) {
      archive.hashTableSize = static_cast<uint32_t>(number);
    } else if (arg == "--attributes" && takes(value != nullptr)) {
      std::string list = value;
      // The list replaces the default set. Parts are looked for as substrings, so the separator
      // does not matter, and a part's first letter picks its bit.
      archive.attributes = 0;
      if (list != "none") {
        for (const char *part : {"crc", "time", "md5"}) {
          if (list.find(part) != std::string::npos)
            archive.attributes |= part[0] == 'c' ? ATTR_CRC32 : part[0] == 't' ? ATTR_FILETIME : ATTR_MD5;
        }
        if (!archive.attributes) return Usage("--attributes takes crc, time, md5 or none");
      }
    } else if (arg == "--no-listfile") {
      archive.listfile = false;
    } else if ((arg == "--prefix" || arg == "--suffix") && takes(value != nullptr)) {
      if (!ReadWholeFile(value, arg == "--prefix" ? &archive.prefix : &archive.suffix))
        return fprintf(stderr, "kiln-kar: %s: cannot be read\n", value), 2;
    } else if (arg == "--stream-key" && takes(value != nullptr)) {
      archive.streamKey.assign(value, value + strlen(value));
    } else if (arg == "--stream-key-hex" && takes(value != nullptr)) {
      archive.streamKey.clear();
      if (!ParseHex(value, &archive.streamKey)) return Usage("bad hexadecimal key");
    } else if (arg == "--signature-room" && takes(ParseNumber(value, 1u << 16, &number))) {
      // Fresh options are used instead of file, so that a --compress or --encrypt given earlier
      // does not reach "(signature)", which sign wants stored plain. Eight bytes precede the
      // signature: room 256 makes 264 zero bytes.
      KarFileOptions plain;
      if (number == 0 || !writer.AddFile(KFILE_SIGNATURE_FILE, std::vector<uint8_t>(8 + number), plain, 0, &error))
        return Usage(number ? error.c_str() : "--signature-room needs a size");
    } else if (arg == "--compress" && takes(value != nullptr)) {
      if (!ParseMethods(value, &file.compressMask)) return Usage("unknown compression method");
    } else if (arg == "--type" && takes(ParseNumber(value, 0x7FFFFFFF, &number))) {
      file.compressType = static_cast<int>(number);
    } else if (arg == "--level" && takes(ParseNumber(value, 0x7FFFFFFF, &number))) {
      file.compressLevel = static_cast<int>(number);
    } else if (arg == "--encrypt" || arg == "--no-encrypt") {
      file.encrypt = arg == "--encrypt";
    } else if (arg == "--key-adjusted" || arg == "--no-key-adjusted") {
      file.keyAdjusted = arg == "--key-adjusted";
      if (file.keyAdjusted) file.encrypt = true;
    } else if (arg == "--single-unit" || arg == "--sectors") {
      file.singleUnit = arg == "--single-unit";
    } else if (arg == "--locale" && takes(ParseNumber(value, 0xFFFF, &number))) {
      file.locale = static_cast<uint16_t>(number);
    } else if (arg == "--platform" && takes(ParseNumber(value, 0xFF, &number))) {
      file.platform = static_cast<uint8_t>(number);
    } else if (arg == "--as" && takes(value != nullptr)) {
      storeAs = value;
    } else if (arg == "--under" && takes(value != nullptr)) {
      under = value;
      while (!under.empty() && (under.back() == '\\' || under.back() == '/')) under.pop_back();
    } else if (arg == "--delete" && takes(value != nullptr)) {
      // The marker takes the locale and platform in force at this point, so --locale and
      // --platform must come before it.
      if (!writer.AddDeleteMarker(value, file.locale, file.platform, &error)) return Usage(error.c_str());
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(("unknown or incomplete option " + arg).c_str());
    } else if (archivePath.empty()) {
      archivePath = arg;
    } else {
      ++inputs;
      std::error_code ec;
      std::vector<std::pair<std::string, fs::path>> found;  // stored name, disk path
      if (fs::is_directory(arg, ec)) {
        for (auto it = fs::recursive_directory_iterator(arg, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
          if (it->is_regular_file(ec)) found.emplace_back(StoredName(fs::relative(it->path(), arg)), it->path());
        }
        // The order in which a folder is walked is unspecified; sorting by stored name makes the
        // order of adding repeatable.
        std::sort(found.begin(), found.end());
      } else if (fs::is_regular_file(arg, ec)) {
        found.emplace_back(storeAs.empty() ? fs::path(arg).filename().string() : storeAs, arg);
      } else {
        fprintf(stderr, "kiln-kar: %s: no such file or folder\n", arg.c_str());
        return 2;
      }
      // --as holds for one input only; it is dropped even when that input was a folder, where it
      // has no effect.
      storeAs.clear();
      for (auto &[name, path] : found) {
        std::vector<uint8_t> bytes;
        if (!ReadWholeFile(path.string(), &bytes)) {
          fprintf(stderr, "kiln-kar: %s: cannot be read\n", path.string().c_str());
          return 2;
        }
        std::string stored = under.empty() ? name : under + "\\" + name;
        if (!writer.AddFile(stored, std::move(bytes), file, FileTimeOf(path.string()), &error)) {
          fprintf(stderr, "kiln-kar: %s\n", error.c_str());
          return 2;
        }
      }
    }
  }
  if (archivePath.empty()) return Usage("create needs an archive name");
  Progress progress("storing");
  if (!writer.Write(archivePath, archive, [&](size_t d, size_t t) { progress.Update(d, t); }, &error)) {
    fprintf(stderr, "kiln-kar: %s\n", error.c_str());
    return 2;
  }
  (void)inputs;
  return 0;
}

// --- reading commands ---------------------------------------------------------------

struct Named {
  std::string name;
  // An index into the hash table, whose slot leads to the block. The same name may stand in
  // several entries, for instance under different locales.
  int32_t hashIndex;
};

// Every hash entry of the archive with its name from "(listfile)" (the
// special files by their own names), or an empty name.
std::vector<Named> NameEntries(const KarReader &reader) {
  // The hash table is matched here by two hashes per entry, not by names, so the known names are
  // hashed the same way and looked up by the pair. An entry that the list file does not name is
  // kept, so that list and verify still see it.
  auto names = reader.ListfileNames();
  names.push_back(KAR_LISTFILE_NAME);
  names.push_back(KAR_ATTRIBUTES_NAME);
  std::map<std::pair<uint32_t, uint32_t>, std::string> byHash;
  // When two names have the same pair of hashes the first one stays, since emplace does not
  // replace.
  for (const auto &name : names)
    byHash.emplace(std::make_pair(HashArchiveName(name.c_str(), HASH_NAME_A), HashArchiveName(name.c_str(), HASH_NAME_B)), name);
  std::vector<Named> entries;
  const KARTables &tables = reader.tables();
  for (uint32_t i = 0; i < tables.header.hashTableSize; ++i) {
    const HashEntry &entry = tables.hashTable[i];
    // Free and deleted slots hold marker values in blockIndex, which must not be used as an index
    // into the block table.
    if (entry.blockIndex == HASH_ENTRY_FREE || entry.blockIndex == HASH_ENTRY_DELETED) continue;
    auto found = byHash.find({entry.nameA, entry.nameB});
    entries.push_back({found == byHash.end() ? std::string() : found->second, static_cast<int32_t>(i)});
  }
  return entries;
}

int OpenForReading(KarReader *reader, const std::string &path, const ReadOptions &options) {
  std::string error;
  if (reader->Open(path, options.streamKey, &error)) {
    fprintf(stderr, "kiln-kar: %s\n", error.c_str());
    return 2;
  }
  return 0;
}

// Letters are added in a fixed order, so a compressed and encrypted file shows "ce"; '!' marks an
// entry without BLOCK_EXISTS, and "-" one with no letters.
std::string FlagText(uint32_t flags) {
  std::string text;
  if (flags & BLOCK_COMPRESSION_MASK) text += 'c';
  if (flags & BLOCK_ENCRYPTED) text += 'e';
  if (flags & BLOCK_KEY_ADJUSTED) text += 'k';
  if (flags & BLOCK_SINGLE_UNIT) text += 's';
  if (flags & BLOCK_DELETE_MARKER) text += 'd';
  if (!(flags & BLOCK_EXISTS)) text += '!';
  return text.empty() ? "-" : text;
}

int List(int argc, char **argv) {
  ReadOptions options;
  std::string problem;
  if (!ParseReadOptions(argc, argv, 2, &options, &problem)) return Usage(problem.c_str());
  if (options.rest.size() != 1) return Usage("list needs one archive");
  KarReader reader;
  if (int code = OpenForReading(&reader, options.rest[0], options)) return code;
  const KARTables &tables = reader.tables();
  printf("archive at offset %llu, sector size %u, %u hash entries, %u blocks\n",
         static_cast<unsigned long long>(tables.archiveStart), tables.sectorSize, tables.header.hashTableSize,
         tables.header.blockTableSize);
  printf("%10s %10s %-5s %6s %4s  %-8s  %s\n", "size", "stored", "flags", "locale", "plat", "crc32", "name");
  for (const auto &named : NameEntries(reader)) {
    const HashEntry &entry = tables.hashTable[named.hashIndex];
    const BlockEntryEx &block = tables.blockTable[entry.blockIndex];
    printf("%10u %10u %-5s %6X %4X  %08X  %s\n", block.disk.fileSize, block.disk.storedSize,
           FlagText(block.disk.flags).c_str(), entry.locale, entry.platform & 0xFF, block.crc32,
           named.name.empty() ? "(unnamed)" : named.name.c_str());
  }
  return 0;
}

// Splits a stored name into folder names and a file name that stay inside
// the destination: '\' and '/' both separate; absolute names, drive letters
// and streams (any ':'), "..", and control characters are refused.
bool SafeParts(const std::string &name, std::vector<std::string> *parts) {
  // For example, "a\.\b/c.txt" gives a, b and c.txt, as empty pieces and "." are dropped. After
  // false *parts may be partly filled.
  parts->clear();
  if (name.empty() || name[0] == '\\' || name[0] == '/') return false;
  std::string part;
  auto finish = [&]() {
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    part.clear();
    return true;
  };
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == ':') return false;
    if (c == '\\' || c == '/') {
      if (!finish()) return false;
    } else {
      part.push_back(c);
    }
  }
  // The last piece has no separator after it, so it is closed here. A name such as ".\" leaves no
  // parts and is refused, so WriteBelow can count on a last part.
  return finish() && !parts->empty();
}

// Writes a file below the destination, refusing to pass through or replace
// anything that is not a plain folder or file (a link could lead outside).
bool WriteBelow(const fs::path &destination, const std::vector<std::string> &parts, const std::vector<uint8_t> &bytes,
                std::string *error) {
  // parts must hold at least one name, as SafeParts ensures. Folders are checked and made one at a
  // time, because making the whole path in one call would pass through a link unnoticed.
  fs::path at = destination;
  std::error_code ec;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    // symlink_status looks at the link itself, where status would report its target. A missing
    // folder is no error here: it fails the exists test and is created.
    auto status = fs::symlink_status(at, ec);
    if (fs::is_symlink(status)) return *error = "a link on the way", false;
    if (!fs::exists(status)) {
      if (!fs::create_directory(at, ec)) return *error = "folder cannot be made", false;
    } else if (!fs::is_directory(status)) {
      return *error = "a file stands where a folder is needed", false;
    }
  }
  at /= parts.back();
  auto status = fs::symlink_status(at, ec);
  if (fs::is_symlink(status) || (fs::exists(status) && !fs::is_regular_file(status)))
    return *error = "something other than a file is in the way", false;
  std::ofstream out(at, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return *error = "cannot be written", false;
  return true;
}

int Extract(int argc, char **argv) {
  ReadOptions options;
  std::string problem;
  if (!ParseReadOptions(argc, argv, 2, &options, &problem)) return Usage(problem.c_str());
  if (options.rest.size() < 2) return Usage("extract needs an archive and a folder");
  KarReader reader;
  if (int code = OpenForReading(&reader, options.rest[0], options)) return code;
  fs::path destination = options.rest[1];
  std::error_code ec;
  fs::create_directories(destination, ec);
  // The result of create_directories is not used, as it is also false for a folder that exists
  // already; this test decides.
  if (!fs::is_directory(destination, ec)) {
    fprintf(stderr, "kiln-kar: %s: not a folder\n", destination.string().c_str());
    return 2;
  }
  std::vector<std::string> names(options.rest.begin() + 2, options.rest.end());
  // Without names on the command line the list file's names are taken, so files it does not name
  // are not extracted.
  if (names.empty()) names = reader.ListfileNames();
  int result = 0;
  Progress progress("extracting");
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string &name = names[i];
    std::vector<std::string> parts;
    std::string error;
    std::vector<uint8_t> bytes;
    bool deleted = false;
    // A name is checked before anything is read for it. A refused, unreadable or unwritable file
    // fills error, is reported and turns the exit code to 1, while the loop goes on with the next
    // name.
    if (!SafeParts(name, &parts)) {
      error = "the name would leave the destination folder";
    } else if (reader.ReadNamed(name, options.locale, options.platform, &bytes, &deleted, &error)) {
      WriteBelow(destination, parts, bytes, &error);
    } else if (deleted) {
      continue;  // deleted in this archive: nothing to extract
    }
    if (!error.empty()) {
      fprintf(stderr, "kiln-kar: %s: %s\n", name.c_str(), error.c_str());
      result = 1;
    }
    progress.Update(i + 1, names.size());
  }
  return result;
}

int Verify(int argc, char **argv) {
  ReadOptions options;
  std::string problem;
  if (!ParseReadOptions(argc, argv, 2, &options, &problem)) return Usage(problem.c_str());
  if (options.rest.size() != 1) return Usage("verify needs one archive");
  KarReader reader;
  if (int code = OpenForReading(&reader, options.rest[0], options)) return code;
  if (!reader.hasAttributes()) fprintf(stderr, "kiln-kar: no usable \"(attributes)\": only readability is checked\n");
  const KARTables &tables = reader.tables();
  // The walk goes over the hash table and not over the list file's names, so entries without a
  // name are checked as well.
  auto entries = NameEntries(reader);
  int result = 0;
  size_t checked = 0, unnamed = 0;
  Progress progress("verifying");
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto &named = entries[i];
    const HashEntry &entry = tables.hashTable[named.hashIndex];
    const BlockEntryEx &block = tables.blockTable[entry.blockIndex];
    // A delete marker stands for a removed file, and "(attributes)" is where the checksums come
    // from, so neither is checked.
    if (block.disk.flags & BLOCK_DELETE_MARKER || named.name == KAR_ATTRIBUTES_NAME) continue;
    // Without its name an enciphered file has no key.
    if (named.name.empty() && (block.disk.flags & BLOCK_ENCRYPTED)) {
      ++unnamed;
      continue;
    }
    const std::string label = named.name.empty() ? "entry " + std::to_string(named.hashIndex) : named.name;
    std::vector<uint8_t> bytes;
    std::string error;
    // A failed read keeps its own message. Otherwise the CRC-32 is compared first, and the MD5
    // only if that did not fail; a stored CRC-32 of 0 counts as none recorded.
    if (!reader.ReadEntry(entry.blockIndex, named.name, &bytes, &error)) {
      // fall through to the report
    } else if (block.crc32 && KarCrc32(bytes) != block.crc32) {
      error = "CRC-32 does not match";
    } else {
      // A stored digest of sixteen zero bytes counts as none recorded and is not compared.
      static const uint8_t kNoDigest[16] = {};
      uint8_t digest[16];
      KarMd5(bytes, digest);
      if (memcmp(block.md5, kNoDigest, 16) != 0 && memcmp(block.md5, digest, 16) != 0) error = "MD5 does not match";
    }
    ++checked;
    if (!error.empty()) {
      printf("FAILED %s: %s\n", label.c_str(), error.c_str());
      result = 1;
    }
    progress.Update(i + 1, entries.size());
  }
  // The joined string is a temporary that lives until printf has returned, so its c_str() stays
  // valid for the call.
  printf("%zu files checked, %s%s\n", checked, result ? "some failed" : "all good",
         unnamed ? (", " + std::to_string(unnamed) + " enciphered files without a name skipped").c_str() : "");
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  KMemInitialize();
  if (argc < 2) return Usage(nullptr);
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (command == "create") return Create(argc, argv);
  if (command == "list") return List(argc, argv);
  if (command == "extract") return Extract(argc, argv);
  if (command == "verify") return Verify(argc, argv);
  if (command == "pack-bz" || command == "wrap") {
    if (argc < 3 || argc > 4) return Usage((command + " needs a file and at most an output name").c_str());
    std::string error;
    // An empty output lets KarWrapFile or KarPackBz make the name from the input by adding ".KAR"
    // or ".bz".
    const std::string output = argc == 4 ? argv[3] : "";
    int result = command == "wrap" ? KarWrapFile(argv[2], output, &error) : KarPackBz(argv[2], output, &error);
    if (result) fprintf(stderr, "kiln-kar: %s\n", error.c_str());
    return result;
  }
  if (command == "play") return Play(argc, argv);
  // sign gets only the arguments after the command, so its indices start at 0 where the other
  // commands start at 2. The argc check at the top makes argv + 2 a valid start.
  if (command == "sign") return KarSign(std::vector<std::string>(argv + 2, argv + argc));
  return Usage(("unknown command " + command).c_str());
}
