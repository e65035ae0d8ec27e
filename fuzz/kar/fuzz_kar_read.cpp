// Opens and reads every file of an archive built from the input, through
// the library's registry and sector pipeline, with the quiet-corruption
// option set and reads failing at once. The input gives the sector size,
// eight plain block entries and the bytes they point into; the harness adds
// the header and a hash table naming the entries "f0" to "f7", so that the
// fuzzer works on the stored files rather than on guessing name hashes.
#include "KFile.h"
#include "memory_unit.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string g_path;
constexpr uint32_t kFiles = 8;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzArchiveSetUp();
  KFileSetIoErrorPolicy(0, nullptr);
  const char *folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  g_path = std::string(folder) + "/kiln-fuzz-kar-read-" + std::to_string(getpid()) + ".kar";
  atexit([] { unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 + 16 * kFiles) return 0;
  std::vector<BlockEntry> blocks(kFiles);
  memcpy(blocks.data(), data + 1, 16 * kFiles);
  const uint8_t *body = data + 1 + 16 * kFiles;
  const size_t bodySize = size - 1 - 16 * kFiles;

  std::vector<HashEntry> hash(16, HashEntry{0, 0, 0, 0, HASH_ENTRY_FREE});
  for (uint32_t i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    uint32_t slot = HashArchiveName(name.c_str(), HASH_TABLE_INDEX) & 15;
    while (hash[slot].blockIndex != HASH_ENTRY_FREE) slot = (slot + 1) & 15;
    hash[slot] = {HashArchiveName(name.c_str(), HASH_NAME_A), HashArchiveName(name.c_str(), HASH_NAME_B), 0, 0, i};
  }
  ArchiveHeader header{KAR_MAGIC, 32, 0, 1, static_cast<uint16_t>(data[0] % 6), 0, 0, 16, kFiles};
  header.hashTableOffset = static_cast<uint32_t>(32 + bodySize);
  header.blockTableOffset = header.hashTableOffset + 16 * 16;
  header.archiveSize = header.blockTableOffset + 16 * kFiles;
  EncryptArchiveBlock(hash.data(), 16 * 16, HashArchiveName(KAR_HASH_TABLE_KEY_NAME, HASH_FILE_KEY));
  EncryptArchiveBlock(blocks.data(), 16 * kFiles, HashArchiveName(KAR_BLOCK_TABLE_KEY_NAME, HASH_FILE_KEY));
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(&header), 32);
    out.write(reinterpret_cast<const char *>(body), static_cast<std::streamsize>(bodySize));
    out.write(reinterpret_cast<const char *>(hash.data()), 16 * 16);
    out.write(reinterpret_cast<const char *>(blocks.data()), 16 * kFiles);
  }
  HKARCHIVE archive = nullptr;
  if (!KFileOpenArchive(g_path.c_str(), 0, 0, &archive)) return 0;
  std::vector<uint8_t> buffer(70000);
  for (uint32_t i = 0; i < kFiles; ++i) {
    HKFILE file = nullptr;
    if (KFileOpenFile(archive, ("f" + std::to_string(i)).c_str(), 0, &file) != 1) continue;
    const uint32_t fileSize = KFileGetSize(file, nullptr);
    // Sizes are the input's: read at most a little of huge ones.
    uint32_t left = std::min<uint32_t>(fileSize, 1u << 20);
    const uint32_t piece = 1 + (data[0] >> 3) * 997 % 65536;
    while (left) {
      uint32_t got = 0;
      const uint32_t want = std::min(left, piece);
      const int ok = KFileRead(file, buffer.data(), want, &got, nullptr);
      if (got > want || (ok && got != want)) __builtin_trap();
      if (!ok) break;
      left -= want;
    }
    KFileSeek(file, static_cast<int32_t>(fileSize / 2), nullptr, 0);
    uint32_t got = 0;
    KFileRead(file, buffer.data(), 100, &got, nullptr);
    KFileCloseFile(file);
  }
  KFileCloseArchive(archive);
  return 0;
}
