// IOFileUnit.cpp - the unit that talks to the system: one open file, its
// position cached so that sequential transfers cost one call each.
#include "IOUnitInternal.h"

#include "KOpt.h"
#include "KPlatBase.h"
#include "KStr.h"

namespace {

constexpr int kReadAttempts = 3;
constexpr uint32_t kRetryDelayMs = 10;
constexpr uint32_t kMaxPathUnits = 260;

KPLAT_FILE OpenFile(const IOFILEUNIT_OPEN *open) {
  if (!open || !open->path) return KPLAT_INVALID_FILE;
  if (KOptValue(KOPT_UTF8)) {
    uint16_t wide[kMaxPathUnits];
    uint32_t written = 0, consumed = 0;
    if (KStrUtf8ToUtf16(wide, kMaxPathUnits, open->path, 0x7FFFFFFF, &written, &consumed) != KSTR_CONV_DONE) {
      KPlatSetLastError(KPLAT_ERROR_FILENAME_EXCED_RANGE);
      return KPLAT_INVALID_FILE;
    }
    return KPlatCreateFileW(wide, open->access, open->shareMode, open->creationDisposition,
                            open->flagsAndAttributes);
  }
  return KPlatCreateFile(open->path, open->access, open->shareMode, open->creationDisposition,
                         open->flagsAndAttributes);
}

}  // namespace

IOFileUnit *IOFileUnit::Open(const IOFILEUNIT_OPEN *open) {
  KPLAT_FILE file = OpenFile(open);
  if (file == KPLAT_INVALID_FILE) return nullptr;
  return IONewUnit<IOFileUnit>(file);
}

IOUnit *IOFileUnitCreate(const IOFILEUNIT_OPEN *open, uint32_t reserved) {
  if (!open || reserved != 0) return nullptr;
  if (open->flagsAndAttributes & KPLAT_FILE_FLAG_NO_BUFFERING) return IOUnbufferedFileUnitCreate(open);
  return IOFileUnit::Open(open);
}

IOFileUnit::~IOFileUnit() { KPlatCloseFile(m_file); }

bool IOFileUnit::Position(uint64_t offset) {
  if (offset == m_position) return true;
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      !KPlatSetFilePointer(m_file, static_cast<int64_t>(offset), KPLAT_FILE_BEGIN, nullptr)) {
    m_position = kUnknownPosition;
    return false;
  }
  m_position = offset;
  return true;
}

bool IOFileUnit::Read(void *buffer, uint64_t offset, uint32_t count, uint32_t *bytesRead) {
  // Without a bytes-read pointer only the whole count will do; with one any
  // byte at all.
  const uint32_t minimum = bytesRead ? 1 : count;
  if (bytesRead) *bytesRead = 0;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) KPlatSleep(kRetryDelayMs);
    if (!Position(offset)) continue;
    uint32_t got = 0;
    if (KPlatReadFile(m_file, buffer, count, &got)) {
      m_position = offset + got;
      if (bytesRead) *bytesRead = got;
      return got >= minimum && (bytesRead || got == count);
    }
    m_position = kUnknownPosition;
  }
  return false;
}

bool IOFileUnit::Write(const void *buffer, uint64_t offset, uint32_t count) {
  if (!Position(offset)) return false;
  uint32_t written = 0;
  if (!KPlatWriteFile(m_file, buffer, count, &written) || written != count) {
    m_position = kUnknownPosition;
    return false;
  }
  m_position = offset + count;
  return true;
}

bool IOFileUnit::Flush() { return KPlatFlushFileBuffers(m_file) != 0; }

bool IOFileUnit::GetSize(uint64_t *size) {
  if (!size) return false;
  if (!KPlatGetFileSize(m_file, size)) {
    *size = 0;
    return false;
  }
  return true;
}

bool IOFileUnit::SetSize(uint64_t size) {
  if (!Position(size)) return false;
  return KPlatSetEndOfFile(m_file) != 0;
}
