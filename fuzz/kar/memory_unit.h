// memory_unit.h - a read-only unit over a fuzz input, so the archive code
// reads the input as it would read a file.
#pragma once

#include "IOUnit.h"
#include "KFileInternal.h"
#include "KMem.h"
#include "KOpt.h"

#include <algorithm>

#include <cstring>
#include <vector>

class FuzzMemoryUnit : public IOUnit {
 public:
  explicit FuzzMemoryUnit(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  void Destroy(int) override { delete this; }
  bool Read(void *buffer, uint64_t offset, uint32_t count, uint32_t *bytesRead) override {
    uint64_t size = m_bytes.size();
    uint32_t got = offset >= size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, size - offset));
    if (got) memcpy(buffer, m_bytes.data() + offset, got);
    if (bytesRead) *bytesRead = got;
    return bytesRead ? got > 0 : got == count;
  }
  bool Write(const void *, uint64_t, uint32_t) override { return false; }
  bool Flush() override { return true; }
  bool GetSize(uint64_t *size) override {
    *size = m_bytes.size();
    return true;
  }
  bool SetSize(uint64_t) override { return false; }
  uintptr_t GetHandle() override { return 0; }

 private:
  ~FuzzMemoryUnit() override = default;
  std::vector<uint8_t> m_bytes;
};

// Builds an archive image from fuzz input. With bit 0x20 of the first byte
// the rest is the image as it stands (real archives are the seeds);
// otherwise: a few zero blocks, a header with the magic and the input's
// fields, then the input's bytes, where whatever lies at the header's table
// offsets is enciphered with the table keys so that the input's bytes
// become the tables' plain contents.
inline std::vector<uint8_t> FuzzArchiveImage(const uint8_t *data, size_t size) {
  std::vector<uint8_t> image;
  if (size < 29) return image;
  if (data[0] & 0x20) return std::vector<uint8_t>(data + 1, data + size);
  const size_t prefix = 512 * (data[0] % 4);
  image.assign(prefix, 0);
  const uint32_t magic = KAR_MAGIC;
  image.insert(image.end(), reinterpret_cast<const uint8_t *>(&magic), reinterpret_cast<const uint8_t *>(&magic) + 4);
  image.insert(image.end(), data + 1, data + size);
  ArchiveHeader header;
  memcpy(&header, image.data() + prefix, sizeof header);
  // Keep the tables inside the image most of the time.
  const uint64_t body = image.size() - prefix;
  header.hashTableSize &= 0x1FFF;
  header.blockTableSize &= 0x1FFF;
  header.hashTableOffset = static_cast<uint32_t>(header.hashTableOffset % (body + 1));
  header.blockTableOffset = static_cast<uint32_t>(header.blockTableOffset % (body + 1));
  memcpy(image.data() + prefix, &header, sizeof header);
  auto encipher = [&](uint32_t offset, uint64_t bytes, const char *keyName) {
    uint64_t start = prefix + offset;
    if (start >= image.size()) return;
    bytes = std::min<uint64_t>(bytes, image.size() - start);
    EncryptArchiveBlock(image.data() + start, static_cast<uint32_t>(bytes), HashArchiveName(keyName, HASH_FILE_KEY));
  };
  encipher(header.hashTableOffset, 16ull * header.hashTableSize, KAR_HASH_TABLE_KEY_NAME);
  encipher(header.blockTableOffset, 16ull * header.blockTableSize, KAR_BLOCK_TABLE_KEY_NAME);
  return image;
}

// Both archive targets start the heap and set the quiet-corruption option,
// so damaged data never asks anyone anything.
inline void FuzzArchiveSetUp() {
  KMemInitialize();
  uint32_t one = 1;
  KOptSet(KOPT_QUIET_CORRUPTION, &one, sizeof one);
}
