// KErrLog.cpp - error and crash log files: the "Errors" folder beside the
// executable, file names from the local time, text logs with CR LF line ends
// and text blocks, the log title and its callback, the last log path, the
// exception names, and the crash handler that turns an unhandled exception
// into a KERR_FATAL_EXCEPTION display.
#include "KErr.h"
#include "KErrInternal.h"

#include "KPlatBase.h"
#include "KPlatCrash.h"
#include "KPlatFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char g_logTitle[128];
KERR_LOG_TITLE_CALLBACK g_titleCallback;
// An empty string means that no log was written yet; KErrGetLastLogPath tests the first character
// for that.
char g_lastLogPath[260];

// Holds the error lock for a scope, so each return path leaves it. Copying is ruled out because a
// copy would leave the lock a second time.
struct ErrorLockGuard {
  ErrorLockGuard() { KErrEnterErrorLock(); }
  ~ErrorLockGuard() { KErrLeaveErrorLock(); }
  ErrorLockGuard(const ErrorLockGuard &) = delete;
  ErrorLockGuard &operator=(const ErrorLockGuard &) = delete;
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// --- title, callback, last path ---------------------------------------------------------

void KErrSetLogTitle(const char *title) {
  ErrorLockGuard guard;
  KErrCopyText(g_logTitle, sizeof g_logTitle, title ? title : "");
}

void KErrSetLogTitleCallback(KERR_LOG_TITLE_CALLBACK callback) {
  ErrorLockGuard guard;
  g_titleCallback = callback;
}

void KErrCopyLogTitle(char *buffer, uint32_t size) { KErrCopyText(buffer, size, g_logTitle); }

// Returns 1 as soon as a path is known, even with a null buffer or size 0, so a caller can merely
// ask whether a log exists. On 0 the buffer is left as it was.
int KErrGetLastLogPath(char *buffer, uint32_t size) {
  ErrorLockGuard guard;
  if (!g_lastLogPath[0]) return 0;
  if (buffer && size) KErrCopyText(buffer, size, g_lastLogPath);
  return 1;
}

// --- files ----------------------------------------------------------------------------------

KERR_FILE KErrOpenLogFile(const char *kind, const char *extension, char *path, uint32_t pathSize,
                          const KERR_SYSTEMTIME *time) {
  if (!path || pathSize == 0) return KERR_INVALID_FILE;
  KERR_SYSTEMTIME now;
  if (!time) {
    KPlatGetLocalTime(reinterpret_cast<KPLAT_SYSTEMTIME *>(&now));
    time = &now;
  }
  // The executable's folder, with its separator.
  char folder[260];
  if (!KPlatGetModuleFileName(folder, sizeof folder)) folder[0] = 0;
  char *cut = nullptr;
  for (char *p = folder; *p; ++p)
    if (IsSeparator(*p)) cut = p;
  // Cuts after the last separator: "/opt/app/game" becomes "/opt/app/" and base is 9. If the name
  // could not be read, the folder stays empty and the log path is relative to the current folder.
  if (cut) cut[1] = 0;
  size_t base = strlen(folder);
  snprintf(folder + base, sizeof folder - base, "Errors");
  bool created = KPlatCreateDirectory(folder) != 0;
  if (!created) {
    // Read before the attribute query, which may replace the last error.
    uint32_t error = KPlatGetLastError();
    uint32_t attributes = KPlatGetFileAttributes(folder);
    // A folder that is there already counts as created, but a plain file named "Errors" does not.
    // The invalid value is a marker, not a set of attributes, so it is ruled out before the
    // directory bit is tested.
    created = (error == KPLAT_ERROR_ALREADY_EXISTS || error == KPLAT_ERROR_ACCESS_DENIED) &&
              attributes != KPLAT_INVALID_FILE_ATTRIBUTES && (attributes & KPLAT_FILE_ATTRIBUTE_DIRECTORY);
  }
  if (created) {
    size_t length = strlen(folder);
    if (length + 1 < sizeof folder) {
      folder[length] = '/';
      folder[length + 1] = 0;
    }
  } else {
    // Without the folder, "Errors" is cut off again and the log goes beside the executable.
    folder[base] = 0;
  }
  // With kind "Error" and extension "txt", 9:07:02 on 5 March 2024 gives "2024-03-05 09.07.02
  // Error.txt". The time uses dots because Windows allows no colon in a file name, and the
  // zero-padded fields make names sort by time.
  snprintf(path, pathSize, "%s%04d-%02d-%02d %02d.%02d.%02d %s.%s", folder, time->wYear, time->wMonth, time->wDay,
           time->wHour, time->wMinute, time->wSecond, kind ? kind : " Log", extension ? extension : "");
  return KErrFileHandle(KPlatCreateFile(path, KPLAT_GENERIC_WRITE, KPLAT_FILE_SHARE_READ | KPLAT_FILE_SHARE_WRITE,
                                        KPLAT_CREATE_ALWAYS, KPLAT_FILE_ATTRIBUTE_NORMAL));
}

void KErrCloseLogFile(KERR_FILE file) {
  if (file != KERR_INVALID_FILE) KPlatCloseFile(KErrPlatformFile(file));
}

// Has the signature of a line sink with the file as its context, so KErrWriteErrorLog can hand it
// to the header block writer.
void KErrWriteLogLine(void *file, const char *format, ...) {
  char line[2048];
  int length = 0;
  if (format) {
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The limit of 2046 keeps two bytes free for CR LF. vsnprintf returns the length the whole
    // text would have had, so a 3000-character line is clamped to the 2045 characters stored; the
    // CR then overwrites the terminator and 2047 bytes are written.
    length = vsnprintf(line, 2046, format, args);
#pragma GCC diagnostic pop
    va_end(args);
    if (length < 0) length = 0;
    if (length > 2045) length = 2045;
  }
  line[length++] = '\r';
  line[length++] = '\n';
  KPlatWriteFile(KErrPlatformFile(file), line, static_cast<uint32_t>(length), nullptr);
}

void KErrWriteTextBlock(void *file, const char *text) {
  if (!text) text = "";
  size_t length = strlen(text);
  // At worst every character is a bare LF, plus the CR LF before and after.
  // The fixed buffer holds the longest report text and title callback text
  // at that worst, so a crash report never needs the heap.
  size_t room = 2 * length + 4;
  char stackBuffer[2 * 5200 + 4];
  char *block = room <= sizeof stackBuffer ? stackBuffer : static_cast<char *>(malloc(room));
  // Texts of up to 5200 characters fit the stack buffer (2 * 5200 + 4 = 10404). A longer one is
  // dropped if the heap gives no memory.
  if (!block) return;
  size_t used = 0;
  block[used++] = '\r';
  block[used++] = '\n';
  for (size_t i = 0; i < length; ++i) {
    // Only a bare LF gets a CR: the text a, LF, b, CR LF becomes CR LF, a, CR LF, b, CR LF, 8
    // bytes in all.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) block[used++] = '\r';
    block[used++] = text[i];
  }
  if (length == 0 || text[length - 1] != '\n') {
    block[used++] = '\r';
    block[used++] = '\n';
  }
  KPlatWriteFile(KErrPlatformFile(file), block, static_cast<uint32_t>(used), nullptr);
  if (block != stackBuffer) free(block);
}

// Opens the file, writes the header, the text and the callback's text in that order, then
// remembers the path. The file comes back open and the caller closes it; a failed open leaves the
// last path unchanged.
KERR_FILE KErrWriteErrorLog(const char *kind, const char *text, const KERR_SYSTEMTIME *time) {
  KERR_SYSTEMTIME now;
  // The time is settled here, so the file name and the header show the same moment.
  if (!time) {
    KPlatGetLocalTime(reinterpret_cast<KPLAT_SYSTEMTIME *>(&now));
    time = &now;
  }
  char path[260];
  KERR_FILE file = KErrOpenLogFile(kind, "txt", path, sizeof path, time);
  if (file == KERR_INVALID_FILE) return file;
  KErrWriteHeaderBlock(KERR_HEADER_DEFAULT, KErrWriteLogLine, file, g_logTitle, time);
  KErrWriteTextBlock(file, text);
  // Taken into a local, so the pointer tested is the one called even if it is changed meanwhile.
  KERR_LOG_TITLE_CALLBACK callback = g_titleCallback;
  if (callback) {
    char supplied[5200];
    supplied[0] = 0;
    callback(supplied, sizeof supplied);
    // The callback may fill the whole buffer without a terminator, so the last byte is forced to
    // 0.
    supplied[sizeof supplied - 1] = 0;
    if (supplied[0]) KErrWriteTextBlock(file, supplied);
  }
  ErrorLockGuard guard;
  KErrCopyText(g_lastLogPath, sizeof g_lastLogPath, path);
  return file;
}

// --- exception names ---------------------------------------------------------------------------

namespace {
struct ExceptionName {
  uint32_t code;
  const char *name;
};
constexpr ExceptionName kExceptionNames[] = {
    {0x80000001u, "GUARD_PAGE"},
    {0x80000002u, "DATATYPE_MISALIGNMENT"},
    {0x80000003u, "BREAKPOINT"},
    {0x80000004u, "SINGLE_STEP"},
    {0xC0000005u, "ACCESS_VIOLATION"},
    {0xC0000006u, "IN_PAGE_ERROR"},
    {0xC0000008u, "INVALID_HANDLE"},
    {0xC000001Du, "ILLEGAL_INSTRUCTION"},
    {0xC0000025u, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026u, "INVALID_DISPOSITION"},
    {0xC000008Cu, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Du, "FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008Fu, "FLT_INEXACT_RESULT"},
    {0xC0000090u, "FLT_INVALID_OPERATION"},
    {0xC0000091u, "FLT_OVERFLOW"},
    {0xC0000092u, "FLT_STACK_CHECK"},
    {0xC0000093u, "FLT_UNDERFLOW"},
    {0xC0000094u, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095u, "INT_OVERFLOW"},
    {0xC0000096u, "PRIV_INSTRUCTION"},
    {0xC00000FDu, "STACK_OVERFLOW"},
};
}  // namespace

// The buffer gets a printable text for unknown codes too; the result tells whether the code was in
// the table.
int KErrExceptionName(uint32_t code, char *buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  for (const ExceptionName &entry : kExceptionNames)
    if (entry.code == code) {
      KErrCopyText(buffer, size, entry.name);
      return 1;
    }
  // The system's own exception texts would come next; this platform has no
  // message table for exception codes.
  KErrCopyText(buffer, size, "unknown exception");
  return 0;
}

// --- the crash handler ---------------------------------------------------------------------------

namespace {

// Lives in CrashFilter's frame, outside the protected call, so what ReportCrash had formatted
// before it failed is still there for WriteExceptionFailed.
struct CrashReport {
  const KPLAT_EXCEPTION_POINTERS *pointers;
  char summary[80];
  char detail[256];
};

// Formats text 15: its two numbers are addresses, printed at full width,
// and its string is the kind of access. The text may come from a resource, so
// it is not handed to printf: conversions beyond those three print as they
// stand.
void FormatAddressText(char *out, size_t size, const char *format, uint64_t first, uint64_t second,
                       const char *access) {
  const uint64_t addresses[2] = {first, second};
  int nextAddress = 0;
  bool accessUsed = false;
  size_t used = 0;
  auto put = [&](const char *text, size_t length) {
    while (length-- > 0 && used + 1 < size) out[used++] = *text++;
  };
  for (const char *p = format; *p;) {
    if (*p != '%') {
      put(p++, 1);
      continue;
    }
    // The start is kept so that a conversion not handled below can be printed as it stands.
    const char *start = p++;
    if (*p == '%') {
      put(p++, 1);
      continue;
    }
    while (*p == '0' || *p == '-' || *p == '#' || (*p >= '1' && *p <= '9') || *p == 'l') ++p;
    char conversion = *p ? *p++ : 0;
    char piece[32];
    // Width and flags are dropped, and even %u and %d print hex: "%08lX" with 0x401000 gives
    // "0000000000401000". Only %x picks lower-case digits. A third number falls through and prints
    // as it stands.
    if ((conversion == 'X' || conversion == 'x' || conversion == 'u' || conversion == 'd') && nextAddress < 2) {
      snprintf(piece, sizeof piece, conversion == 'x' ? "%016llx" : "%016llX",
               static_cast<unsigned long long>(addresses[nextAddress++]));
      put(piece, strlen(piece));
    } else if (conversion == 's' && !accessUsed) {
      accessUsed = true;
      put(access, strlen(access));
    } else {
      put(start, static_cast<size_t>(p - start));
    }
  }
  out[used < size ? used : size - 1] = 0;
}

// Runs under KPlatTryExcept. The summary is formatted first, so it survives if the texts or the
// display fail.
void ReportCrash(void *raw) {
  CrashReport *report = static_cast<CrashReport *>(raw);
  const KPLAT_EXCEPTION_RECORD *record = report->pointers->ExceptionRecord;
  const KPLAT_CONTEXT *context = report->pointers->ContextRecord;
  char name[40];
  KErrExceptionName(record->ExceptionCode, name, sizeof name);
  snprintf(report->summary, sizeof report->summary, "0x%08X (%s) at %04X:%016llX", record->ExceptionCode, name,
           context ? context->SegCs : 0, static_cast<unsigned long long>(record->ExceptionAddress));
  // An access violation carries two parameters: the first is 0 for a read, the second is the
  // address touched. For other exceptions the detail stays empty.
  if (record->ExceptionCode == KPLAT_EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
    // The two texts share one buffer: the first is copied out.
    char format[256];
    KErrCopyText(format, sizeof format, KErrText(15));
    char access[32];
    KErrCopyText(access, sizeof access, KErrText(record->ExceptionInformation[0] ? 17 : 16));
    FormatAddressText(report->detail, sizeof report->detail, format, record->ExceptionAddress,
                      record->ExceptionInformation[1], access);
  }
  KErrDisplay(KERR_FATAL_EXCEPTION, report->summary, KERR_LINE_EXCEPTION, report->detail, 0, 1);
}

// Last resort when ReportCrash itself failed: fixed strings and plain writes, with no lock, heap
// or formatting here. The path is relative to the current folder, and no folder is created, so
// nothing is written if "Errors" is not there.
void WriteExceptionFailed(const CrashReport &report) {
  KPLAT_FILE file = KPlatCreateFile("Errors/exception-failed.txt", KPLAT_GENERIC_WRITE,
                                    KPLAT_FILE_SHARE_READ | KPLAT_FILE_SHARE_WRITE, KPLAT_CREATE_ALWAYS,
                                    KPLAT_FILE_ATTRIBUTE_NORMAL);
  if (file == KPLAT_INVALID_FILE) return;
  auto put = [&](const char *text) { KPlatWriteFile(file, text, static_cast<uint32_t>(strlen(text)), nullptr); };
  put("Exception handler died\r\n");
  put("Original exception:\r\n");
  put(report.summary);
  put("\r\n");
  put(report.detail);
  KPlatCloseFile(file);
}

int32_t CrashFilter(KPLAT_EXCEPTION_POINTERS *pointers) {
  KErrRecordException(pointers);
  CrashReport report;
  // Zeroed, so both texts are valid empty strings if ReportCrash fails before it fills them.
  memset(&report, 0, sizeof report);
  report.pointers = pointers;
  if (!KPlatTryExcept(ReportCrash, &report)) WriteExceptionFailed(report);
  // The exception counts as not handled, so the system goes on with its usual processing.
  return KPLAT_EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void *KErrInstallCrashHandler() {
  return reinterpret_cast<void *>(KPlatSetUnhandledExceptionFilter(CrashFilter));
}
