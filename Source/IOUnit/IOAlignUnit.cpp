// IOAlignUnit.cpp - turns transfers of any size at any offset into transfers
// of whole blocks on a fixed grid, for lower units that only take those (a
// stream cipher whose keystream restarts per block, a file opened for direct
// transfers). Partial blocks pass through a small least-recently-used cache;
// runs of whole blocks go straight between the caller's buffer and the unit
// below.
#include "IOUnitInternal.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kEmpty = ~0ull;
constexpr uint64_t kMaxCacheBytes = 1ull << 30;

}  // namespace

struct IOCacheEntry {
  uint64_t blockOffset;  // kEmpty when the entry holds nothing
  uint32_t dirty;
  uint8_t *data;
};

namespace {

class IOAlignUnit : public IOUnit {
 public:
  IOAlignUnit(const IOALIGNUNIT_CREATE &create, IOUnit *lower, uint64_t lowerSize);
  ~IOAlignUnit() override;
  bool Read(void *buffer, uint64_t offset, uint32_t count, uint32_t *bytesRead) override;
  bool Write(const void *buffer, uint64_t offset, uint32_t count) override;
  bool Flush() override;
  bool GetSize(uint64_t *size) override {
    if (!size) return false;
    *size = m_size;
    return true;
  }
  bool SetSize(uint64_t size) override;
  uintptr_t GetHandle() override { return next->GetHandle(); }

 private:
  uint64_t BlockOf(uint64_t offset) const { return m_phase + (offset - m_phase) / m_blockSize * m_blockSize; }
  IOCacheEntry *Access(uint64_t blockOffset, bool forWriting);
  bool WriteBack(IOCacheEntry *entry);
  bool Fill(uint8_t *data, uint64_t blockOffset, uint32_t length);
  void MoveToFront(uint32_t index);
  void WroteLower(uint64_t end) { m_lowerEnd = std::max(m_lowerEnd, end); }
  static bool InRun(const IOCacheEntry &entry, uint64_t at, uint32_t runBytes) {
    return entry.blockOffset != kEmpty && entry.blockOffset >= at && entry.blockOffset < at + runBytes;
  }
  // Walks a transfer as partial blocks (partial(block, offset in it, bytes
  // done, piece)) and runs of whole blocks (run(offset, bytes done, run
  // bytes)); stops at the first that fails.
  template <typename Partial, typename Run>
  bool Split(uint64_t offset, uint32_t count, Partial partial, Run run);

  uint64_t m_phase;
  uint32_t m_blockSize;
  uint32_t m_blockCount;
  bool m_transferRuns;
  bool m_exactSize;
  uint64_t m_size;
  // How far the lower unit holds data as far as this unit knows: blocks
  // beyond it are zeros without asking the unit below.
  uint64_t m_lowerEnd;
  IOCacheEntry *m_entries;
  uint8_t *m_memory;  // as allocated; the block buffers start at an aligned address in it
};

IOAlignUnit::IOAlignUnit(const IOALIGNUNIT_CREATE &create, IOUnit *lower, uint64_t lowerSize)
    : m_phase(create.baseOffset % create.blockSize),
      m_blockSize(create.blockSize),
      m_blockCount(create.blockCount),
      m_transferRuns(create.transferRuns != 0),
      m_exactSize(create.exactSize != 0),
      m_size(lowerSize),
      m_lowerEnd(lowerSize) {
  next = lower;
  // Without exact size the logical size ends with the last block.
  if (!m_exactSize && m_size > m_phase) m_size = BlockOf(m_size - 1) + m_blockSize;
  size_t alignment = create.bufferAlignment ? create.bufferAlignment : 1;
  size_t blockBytes = static_cast<size_t>(m_blockSize) * m_blockCount;
  m_memory = static_cast<uint8_t *>(KMEM_ALLOC(blockBytes + alignment - 1, KMEM_ZERO));
  auto base = (reinterpret_cast<uintptr_t>(m_memory) + alignment - 1) & ~(alignment - 1);
  m_entries = static_cast<IOCacheEntry *>(
      KMemAlloc(sizeof(IOCacheEntry) * m_blockCount, typeid(IOCacheEntry).name(), -2, KMEM_ZERO));
  for (uint32_t i = 0; i < m_blockCount; ++i) {
    m_entries[i].blockOffset = kEmpty;
    m_entries[i].data = reinterpret_cast<uint8_t *>(base) + static_cast<size_t>(i) * m_blockSize;
  }
}

IOAlignUnit::~IOAlignUnit() {
  Flush();
  KMEM_FREE(m_entries);
  KMEM_FREE(m_memory);
}

void IOAlignUnit::MoveToFront(uint32_t index) {
  IOCacheEntry entry = m_entries[index];
  memmove(m_entries + 1, m_entries, sizeof(IOCacheEntry) * index);
  m_entries[0] = entry;
}

bool IOAlignUnit::Fill(uint8_t *data, uint64_t blockOffset, uint32_t length) {
  uint32_t got = 0;
  if (blockOffset < m_lowerEnd) {
    // A short read is what the last block of the lower unit gives.
    if (!next->Read(data, blockOffset, length, &got)) return false;
    // Short in the middle of the lower unit's data is a failed read.
    if (got < length && blockOffset + got < m_lowerEnd) return false;
  }
  memset(data + got, 0, length - got);
  return true;
}

IOCacheEntry *IOAlignUnit::Access(uint64_t blockOffset, bool forWriting) {
  for (uint32_t i = 0; i < m_blockCount; ++i) {
    if (m_entries[i].blockOffset == blockOffset) {
      MoveToFront(i);
      if (forWriting) m_entries[0].dirty = 1;
      return &m_entries[0];
    }
  }
  uint32_t last = m_blockCount - 1;
  IOCacheEntry *victim = &m_entries[last];
  if (!WriteBack(victim)) return nullptr;
  victim->blockOffset = kEmpty;
  if (!Fill(victim->data, blockOffset, m_blockSize)) return nullptr;
  victim->blockOffset = blockOffset;
  MoveToFront(last);
  if (forWriting) m_entries[0].dirty = 1;
  return &m_entries[0];
}

bool IOAlignUnit::WriteBack(IOCacheEntry *entry) {
  if (!entry->dirty || entry->blockOffset == kEmpty) return true;
  entry->dirty = 0;
  uint64_t valid = m_size > entry->blockOffset ? m_size - entry->blockOffset : 0;
  uint32_t length = valid < m_blockSize ? static_cast<uint32_t>(valid) : m_blockSize;
  if (!m_exactSize) {
    memset(entry->data + length, 0, m_blockSize - length);
    length = m_blockSize;
  }
  if (length == 0) return true;
  if (!next->Write(entry->data, entry->blockOffset, length)) {
    entry->dirty = 1;  // kept, so that a later flush can try again
    return false;
  }
  WroteLower(entry->blockOffset + length);
  return true;
}

template <typename Partial, typename Run>
bool IOAlignUnit::Split(uint64_t offset, uint32_t count, Partial partial, Run run) {
  uint64_t at = offset;
  uint32_t done = 0;
  while (done < count) {
    const uint32_t left = count - done;
    const uint64_t block = BlockOf(at);
    const auto inBlock = static_cast<uint32_t>(at - block);
    uint32_t piece;
    if (inBlock != 0 || left < m_blockSize) {
      piece = std::min(left, m_blockSize - inBlock);
      if (!partial(block, inBlock, done, piece)) return false;
    } else {
      piece = (m_transferRuns ? left / m_blockSize : 1) * m_blockSize;
      if (!run(at, done, piece)) return false;
    }
    done += piece;
    at += piece;
  }
  return true;
}

bool IOAlignUnit::Read(void *buffer, uint64_t offset, uint32_t count, uint32_t *bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if (offset < m_phase || offset >= m_size) return false;
  if (!bytesRead && count > m_size - offset) return false;
  if (count > m_size - offset) count = static_cast<uint32_t>(m_size - offset);
  auto *out = static_cast<uint8_t *>(buffer);
  bool ok = Split(
      offset, count,
      [&](uint64_t block, uint32_t inBlock, uint32_t done, uint32_t piece) {
        IOCacheEntry *entry = Access(block, false);
        if (entry) memcpy(out + done, entry->data + inBlock, piece);
        return entry != nullptr;
      },
      [&](uint64_t at, uint32_t done, uint32_t runBytes) {
        // Cached copies newer than the lower unit go down first, then the
        // lower unit fills the caller's buffer.
        for (uint32_t i = 0; i < m_blockCount; ++i) {
          if (InRun(m_entries[i], at, runBytes) && !WriteBack(&m_entries[i])) return false;
        }
        return Fill(out + done, at, runBytes);
      });
  if (ok && bytesRead) *bytesRead = count;
  return ok;
}

bool IOAlignUnit::Write(const void *buffer, uint64_t offset, uint32_t count) {
  if (offset < m_phase || offset > ~0ull - count) return false;
  // Nothing to write changes nothing, not even the size.
  if (count == 0) return true;
  if (offset + count > m_size) m_size = offset + count;
  const auto *in = static_cast<const uint8_t *>(buffer);
  return Split(
      offset, count,
      [&](uint64_t block, uint32_t inBlock, uint32_t done, uint32_t piece) {
        IOCacheEntry *entry = Access(block, true);
        if (entry) memcpy(entry->data + inBlock, in + done, piece);
        return entry != nullptr;
      },
      [&](uint64_t at, uint32_t done, uint32_t runBytes) {
        // The caller's bytes replace whatever the cache held for the run.
        for (uint32_t i = 0; i < m_blockCount; ++i) {
          if (InRun(m_entries[i], at, runBytes)) m_entries[i] = {kEmpty, 0, m_entries[i].data};
        }
        if (!next->Write(in + done, at, runBytes)) return false;
        WroteLower(at + runBytes);
        return true;
      });
}

bool IOAlignUnit::Flush() {
  // Block order keeps the lower unit's writes sequential; the sorted order
  // then serves as the recency order.
  std::sort(m_entries, m_entries + m_blockCount,
            [](const IOCacheEntry &a, const IOCacheEntry &b) { return a.blockOffset < b.blockOffset; });
  bool ok = true;
  for (uint32_t i = 0; i < m_blockCount; ++i) ok = WriteBack(&m_entries[i]) && ok;
  return ok && next->Flush();
}

bool IOAlignUnit::SetSize(uint64_t size) {
  if (size < m_size) {
    for (uint32_t i = 0; i < m_blockCount; ++i) {
      IOCacheEntry &entry = m_entries[i];
      if (entry.blockOffset == kEmpty) continue;
      if (entry.blockOffset >= size) {
        entry.blockOffset = kEmpty;
        entry.dirty = 0;
      } else if (entry.blockOffset + m_blockSize > size) {
        uint32_t keep = static_cast<uint32_t>(size - entry.blockOffset);
        memset(entry.data + keep, 0, m_blockSize - keep);
      }
    }
  }
  m_size = size;
  if (!next->SetSize(size)) return false;
  m_lowerEnd = size;
  return true;
}

}  // namespace

IOUnit *IOAlignUnitCreate(const IOALIGNUNIT_CREATE *create, IOUnit *lower) {
  if (!create || !lower || create->blockSize == 0 || create->blockCount == 0) return nullptr;
  uint32_t alignment = create->bufferAlignment;
  if (alignment & (alignment - 1)) return nullptr;
  // The cache is one heap block; beyond this the heap would refuse it.
  if (static_cast<uint64_t>(create->blockSize) * create->blockCount + alignment > kMaxCacheBytes) return nullptr;
  uint64_t size = 0;
  if (!lower->GetSize(&size)) return nullptr;
  return IONewUnit<IOAlignUnit>(*create, lower, size);
}
