// IOFileUnit.cpp - the unit that talks to the system: one open file. Every
// transfer carries its offset to the system (pread and pwrite on Linux), so
// each costs one call whether it follows the last one or not, and no file
// position has to be kept in step.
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

bool IOFileUnit::Read(void *buffer, uint64_t offset, uint32_t count, uint32_t *bytesRead) {
  // Without a bytes-read pointer only the whole count will do; with one any
  // byte at all.
  const uint32_t minimum = bytesRead ? 1 : count;
  if (bytesRead) *bytesRead = 0;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) KPlatSleep(kRetryDelayMs);
    uint32_t got = 0;
    if (KPlatReadFileAt(m_file, buffer, count, offset, &got)) {
      if (bytesRead) *bytesRead = got;
      // A read that worked but came back short is the end of the file, not
      // a failure worth another attempt.
      return got >= minimum && (bytesRead || got == count);
    }
  }
  return false;
}

bool IOFileUnit::Write(const void *buffer, uint64_t offset, uint32_t count) {
  uint32_t written = 0;
  return KPlatWriteFileAt(m_file, buffer, count, offset, &written) && written == count;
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
  if (size > static_cast<uint64_t>(INT64_MAX) ||
      !KPlatSetFilePointer(m_file, static_cast<int64_t>(size), KPLAT_FILE_BEGIN, nullptr))
    return false;
  return KPlatSetEndOfFile(m_file) != 0;
}
