// IOUnbufferedFileUnit.cpp - a file opened for direct transfers, which the
// system takes only in whole sectors from sector-aligned memory. Transfers
// that are not aligned pass through a page-aligned bounce buffer; the file
// grows in whole sectors and is cut back to its logical size when the unit
// goes.
#include "IOUnitInternal.h"

#include "KPlatMem.h"
#include "KStr.h"

#include <cstring>

namespace {

constexpr uint32_t kTransferSize = 1u << 20;
constexpr uint32_t kFallbackSectorMask = 0xFFFF;
constexpr uint32_t kPathSize = 260;

class IOUnbufferedFileUnit : public IOUnit {
 public:
  IOUnbufferedFileUnit(IOFileUnit *file, uint64_t size, uint8_t *buffer, uint32_t sectorMask, const char *path)
      : m_file(file), m_size(size), m_buffer(buffer), m_sectorMask(sectorMask) {
    KStrCopy(m_path, path, kPathSize);
  }
  ~IOUnbufferedFileUnit() override;
  bool Read(void *buffer, uint64_t offset, uint32_t count, uint32_t *bytesRead) override;
  bool Write(const void *buffer, uint64_t offset, uint32_t count) override;
  bool Flush() override { return m_file->Flush(); }
  bool GetSize(uint64_t *size) override {
    if (!size) return false;
    *size = m_size;
    return true;
  }
  bool SetSize(uint64_t size) override {
    if (size > m_size && !ClearTail()) return false;
    m_size = size;
    return m_file->SetSize(RoundUp(size));
  }
  uintptr_t GetHandle() override { return m_file->GetHandle(); }

 private:
  uint64_t RoundUp(uint64_t value) const { return (value + m_sectorMask) & ~static_cast<uint64_t>(m_sectorMask); }
  bool Aligned(const void *buffer, uint32_t count) const {
    return ((reinterpret_cast<uintptr_t>(buffer) | count) & m_sectorMask) == 0;
  }

  bool ClearTail();

  IOFileUnit *m_file;
  uint64_t m_size;
  uint8_t *m_buffer;
  uint32_t m_sectorMask;
  char m_path[kPathSize];
};

IOUnbufferedFileUnit::~IOUnbufferedFileUnit() {
  KPlatRelease(m_buffer, kTransferSize);
  IOUnitRelease(m_file);
  // The last sector went out whole; cut the file back to what was written.
  // A file already at its logical size is left alone, so reading a file does
  // not touch its modification time.
  IOFILEUNIT_OPEN reopen = {m_path, KPLAT_GENERIC_WRITE, KPLAT_FILE_SHARE_READ, KPLAT_OPEN_EXISTING,
                            KPLAT_FILE_ATTRIBUTE_NORMAL};
  uint64_t physical = 0;
  KPLAT_FILE_ATTRIBUTE_DATA data{};
  if (KPlatGetFileAttributesEx(m_path, &data)) physical = data.size;
  if (physical == m_size) return;
  if (IOUnit *file = IOFileUnitCreate(&reopen, 0)) {
    file->SetSize(m_size);
    IOUnitRelease(file);
  }
}

// The file is cut in whole sectors, so after it shrinks the last sector
// still holds old bytes beyond the logical end. Before the file grows over
// them they become zeros, as they would in a file cut to the byte.
bool IOUnbufferedFileUnit::ClearTail() {
  const uint64_t inSector = m_size & m_sectorMask;
  if (inSector == 0) return true;
  const uint64_t sectorStart = m_size - inSector;
  const uint32_t sector = m_sectorMask + 1;
  uint32_t got = 0;
  if (!m_file->Read(m_buffer, sectorStart, sector, &got) || got <= inSector) return true;
  memset(m_buffer + inSector, 0, sector - inSector);
  return m_file->Write(m_buffer, sectorStart, sector);
}

bool IOUnbufferedFileUnit::Read(void *buffer, uint64_t offset, uint32_t count, uint32_t *bytesRead) {
  if (bytesRead) *bytesRead = 0;
  // The file ends at the logical size: what lies beyond it in the last
  // sector is padding, never data.
  if (offset >= m_size || (!bytesRead && count > m_size - offset)) return false;
  if (count > m_size - offset) count = static_cast<uint32_t>(m_size - offset);
  if (Aligned(buffer, count)) return m_file->Read(buffer, offset, count, bytesRead);
  auto *out = static_cast<uint8_t *>(buffer);
  uint32_t done = 0;
  while (done < count) {
    uint32_t piece = count - done < kTransferSize ? count - done : kTransferSize;
    uint32_t got = 0;
    if (!m_file->Read(m_buffer, offset + done, static_cast<uint32_t>(RoundUp(piece)), &got)) break;
    uint32_t useful = got < piece ? got : piece;
    memcpy(out + done, m_buffer, useful);
    done += useful;
    if (got < piece) break;
  }
  if (bytesRead) *bytesRead = done;
  return bytesRead ? done > 0 : done == count;
}

bool IOUnbufferedFileUnit::Write(const void *buffer, uint64_t offset, uint32_t count) {
  if (count && offset > m_size && !ClearTail()) return false;
  if (Aligned(buffer, count)) {
    if (!m_file->Write(buffer, offset, count)) return false;
  } else {
    auto *in = static_cast<const uint8_t *>(buffer);
    for (uint32_t done = 0; done < count;) {
      uint32_t piece = count - done < kTransferSize ? count - done : kTransferSize;
      uint32_t whole = static_cast<uint32_t>(RoundUp(piece));
      memcpy(m_buffer, in + done, piece);
      // The padding of the last sector goes out as zeros, never as what an
      // earlier transfer left in the buffer.
      memset(m_buffer + piece, 0, whole - piece);
      if (!m_file->Write(m_buffer, offset + done, whole)) return false;
      done += piece;
    }
  }
  if (offset + count > m_size) m_size = offset + count;
  return true;
}

}  // namespace

IOUnit *IOUnbufferedFileUnitCreate(const IOFILEUNIT_OPEN *open) {
  if (KStrLen(open->path) >= kPathSize) return nullptr;
  IOFileUnit *file = IOFileUnit::Open(open);
  if (!file) return nullptr;
  uint64_t size = 0;
  auto *buffer = static_cast<uint8_t *>(KPlatAllocate(kTransferSize, 0));
  if (!file->GetSize(&size) || !buffer) {
    if (buffer) KPlatRelease(buffer, kTransferSize);
    IOUnitRelease(file);
    return nullptr;
  }
  uint32_t sector = KPlatGetSectorSize(open->path);
  uint32_t mask = sector && (sector & (sector - 1)) == 0 ? sector - 1 : kFallbackSectorMask;
  return IONewUnit<IOUnbufferedFileUnit>(file, size, buffer, mask, open->path);
}
