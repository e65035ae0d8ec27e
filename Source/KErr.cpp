// KErr.cpp - error codes and names, the last error, debugger output, the
// display texts and the error display itself: the report text, the logs and
// the mini-dump, the handlers, the question in a message box and what the
// answer does; leak reports and the debug-help check.
//
// The display runs on fixed buffers only, so that it still works when the
// heap is what failed.
#include "KErr.h"
#include "KErrInternal.h"
#include "KOpt.h"

#include "KPlatAtomic.h"
#include "KPlatBase.h"
#include "KPlatCrash.h"
#include "KPlatCritSect.h"
#include "KPlatMsgBox.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

// --- last error -----------------------------------------------------------------

static std::atomic<uint32_t> g_lastError{0};

void KErrSetLastError(uint32_t code) {
  g_lastError.store(code, std::memory_order_relaxed);
  KPlatSetLastError(code);
}

uint32_t KErrGetLastError() { return g_lastError.load(std::memory_order_relaxed); }

// --- debugger output --------------------------------------------------------------

void KErrDebugPrintf(const char *format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  KPlatOutputDebugString(buffer);
}

// --- the two locks ----------------------------------------------------------------
//
// Both are created by the first caller whose increment of the counter yields
// 0. Everyone else undoes their increment and waits for the creator to
// finish, so that no thread enters a section that is still being set up.

static volatile int32_t g_lockCounter = -1;
static std::atomic<int> g_locksReady{0};
static KPLAT_CRITICAL_SECTION g_errorLock;
static KPLAT_CRITICAL_SECTION g_exceptionLock;

void KErrEnsureLocks() {
  if (g_locksReady.load(std::memory_order_acquire)) return;
  if (KPlatInterlockedIncrement(&g_lockCounter) == 0) {
    KPlatInitializeCriticalSection(&g_errorLock);
    KPlatInitializeCriticalSection(&g_exceptionLock);
    g_locksReady.store(1, std::memory_order_release);
    return;
  }
  KPlatInterlockedDecrement(&g_lockCounter);
  while (!g_locksReady.load(std::memory_order_acquire)) KPlatSleep(0);
}

void KErrEnterErrorLock() {
  KErrEnsureLocks();
  KPlatEnterCriticalSection(&g_errorLock);
}
void KErrLeaveErrorLock() { KPlatLeaveCriticalSection(&g_errorLock); }
void KErrEnterExceptionLock() {
  KErrEnsureLocks();
  KPlatEnterCriticalSection(&g_exceptionLock);
}
void KErrLeaveExceptionLock() { KPlatLeaveCriticalSection(&g_exceptionLock); }

namespace {
struct ErrorLockGuard {
  ErrorLockGuard() { KErrEnterErrorLock(); }
  ~ErrorLockGuard() { KErrLeaveErrorLock(); }
  ErrorLockGuard(const ErrorLockGuard &) = delete;
  ErrorLockGuard &operator=(const ErrorLockGuard &) = delete;
};
}  // namespace

// --- recorded exception --------------------------------------------------------------

static void *g_recordedException;

void KErrRecordException(void *exceptionInfo) {
  KErrEnterExceptionLock();
  if (!g_recordedException) g_recordedException = exceptionInfo;
  KErrLeaveExceptionLock();
}

void *KErrTakeRecordedException() {
  KErrEnterExceptionLock();
  void *taken = g_recordedException;
  g_recordedException = nullptr;
  KErrLeaveExceptionLock();
  return taken;
}

// --- names and texts ------------------------------------------------------------------

struct CodeName {
  uint32_t code;
  const char *name;
};

static constexpr CodeName kCodeNames[] = {
    {KERR_ASSERTION_FAILURE, "Assertion Failure"},
    {KERR_NOT_ARCHIVE, "Not Archive"},
    {KERR_VERSION_MISMATCH, "Version Mismatch"},
    {KERR_MEMORY_ALREADY_FREED, "Memory Already Freed"},
    {KERR_MEMORY_CORRUPT, "Memory Corrupt"},
    {KERR_MEMORY_INVALID_BLOCK, "Memory Invalid Block"},
    {KERR_MEMORY_NEVER_RELEASED, "Memory Never Released"},
    {KERR_HANDLE_NEVER_RELEASED, "Handle Never Released"},
    {KERR_ACCESS_OUT_OF_BOUNDS, "Access Out Of Bounds"},
    {KERR_FILE_CORRUPT, "File Corrupt"},
    {KERR_FATAL_EXCEPTION, "Fatal Exception"},
    {KERR_FATAL_CONDITION, "Fatal Condition"},
};

const char *KErrCodeName(uint32_t code) {
  for (const CodeName &entry : kCodeNames)
    if (entry.code == code) return entry.name;
  return "";
}

static constexpr const char *kTexts[20] = {
    "ERROR #%u (0x%08x) %s",
    "This application has encountered a critical error:\n\n%s\n",
    "Program:\t%s\n",
    "File:\t%s\nLine:\t%d\n",
    "Function:\t%s\n",
    "Object:\t%s\n",
    "Handle:\t%s\n",
    "Expr:\t%s\n\n",
    "\n%s\n\n",
    "Press OK to terminate the application.",
    "Do you wish to keep running anyway?\n\tOK:\tKeep running\n\tCancel:\tTerminate application",
    "File:\t%s\n",
    "Do you wish to break to the debugger?\n\tYes:\tBreak to debugger\n\tNo:\tTerminate application",
    "Do you wish to break to the debugger?\n\tYes:\tBreak to debugger\n\tNo:\tTerminate application\n\tCancel:\tKeep running",
    "Exception:\t%s\n",
    "The instruction at \"0x%08X\" referenced memory at \"0x%08X\".\nThe memory could not be \"%s\".",
    "read",
    "written",
    ("Couldn't locate the \"DbgHelp.dll\" debugging DLL.\n\nSome debugging information will be missing from error "
     "log files. Press OK to continue, or press Cancel to terminate the program."),
    "Missing Debugging DLL",
};

// Text resources 0x5100 + n override the built-in texts. They share one
// buffer, so a caller that needs two texts at once copies the first.
static char g_textOverride[256];

const char *KErrText(uint32_t n) {
  if (n >= 20) return "";
  if (KPlatLoadString(0x5100 + n, g_textOverride, sizeof g_textOverride) > 0) return g_textOverride;
  return kTexts[n];
}

// --- message sources -------------------------------------------------------------------
//
// Records come from the process heap rather than the library's own, so that
// code-to-text lookups work before the memory manager starts and after it
// stops.

struct MessageSource {
  uint16_t facility;
  void *module;
  MessageSource *next;
};

static MessageSource *g_messageSources;
static int g_defaultSourcesAdded;

// The texts of the Windows codes the library and the layer report. The
// executable itself carries no message table, so module lookups find nothing.
struct SystemMessage {
  uint32_t code;
  const char *text;
};
static constexpr SystemMessage kSystemMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {19, "The media is write protected.\r\n"},
    {21, "The device is not ready.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {50, "The request is not supported.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {131, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {998, "Invalid access to memory location.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1814, "The specified resource name cannot be found in the image file.\r\n"},
};

static void AddDefaultSources() {
  static const uint16_t kFacilities[] = {0x510, 0x876, 0x878};
  MessageSource **tail = &g_messageSources;
  while (*tail) tail = &(*tail)->next;
  for (uint16_t facility : kFacilities) {
    MessageSource *source = static_cast<MessageSource *>(calloc(1, sizeof(MessageSource)));
    if (!source) return;
    source->facility = facility;
    source->module = &g_messageSources;  // stands for the executable's own module
    *tail = source;
    tail = &source->next;
  }
}

int KErrAddMessageSource(uint16_t facility, void *module, void *reserved) {
  (void)reserved;
  ErrorLockGuard guard;
  MessageSource *source = static_cast<MessageSource *>(calloc(1, sizeof(MessageSource)));
  if (source) {
    source->facility = facility;
    source->module = module;
    source->next = g_messageSources;
    g_messageSources = source;
  }
  return 1;
}

int KErrCodeToText(uint32_t code, char *buffer, uint32_t bufferSize) {
  if (!buffer || bufferSize == 0) {
    KErrSetLastError(87);
    return 0;
  }
  ErrorLockGuard guard;
  if (!g_defaultSourcesAdded) {
    AddDefaultSources();
    g_defaultSourcesAdded = 1;
  }
  uint16_t facility = static_cast<uint16_t>((code >> 16) & 0xFFF);
  const MessageSource *found = nullptr;
  for (const MessageSource *source = g_messageSources; source; source = source->next)
    if (source->facility == facility) {
      found = source;
      break;
    }
  buffer[0] = 0;
  if (found) return 0;  // no module of ours carries a message table
  for (const SystemMessage &message : kSystemMessages)
    if (message.code == code) {
      snprintf(buffer, bufferSize, "%s", message.text);
      return buffer[0] != 0;
    }
  return 0;
}

// --- handlers ------------------------------------------------------------------------------

// Handler records come from the process heap, not the library's: they are
// released by KErrShutdown after the memory manager has stopped, which would
// report them as never released and free them before that.
struct HANDLER {
  HANDLER *prev;
  HANDLER *next;
  KERR_HANDLER_PROC callback;
};

static HANDLER *g_handlers;

int KErrAddHandler(KERR_HANDLER_PROC callback) {
  ErrorLockGuard guard;
  HANDLER *handler = static_cast<HANDLER *>(calloc(1, sizeof(HANDLER)));
  if (!handler) return 0;
  handler->callback = callback;
  handler->next = g_handlers;
  if (g_handlers) g_handlers->prev = handler;
  g_handlers = handler;
  return 1;
}

int KErrRemoveHandler(KERR_HANDLER_PROC callback) {
  ErrorLockGuard guard;
  HANDLER *handler = g_handlers;
  while (handler) {
    HANDLER *next = handler->next;
    if (handler->callback == callback) {
      if (handler->prev) handler->prev->next = handler->next;
      else g_handlers = handler->next;
      if (handler->next) handler->next->prev = handler->prev;
      free(handler);
    }
    handler = next;
  }
  return 1;
}

// --- display state ----------------------------------------------------------------------------

static int g_suppressed;
static int g_displaying;
static const char *g_lastLocation;
static int32_t g_lastLine;
static bool g_haveLast;
static uint32_t g_exitCode;

struct PendingLocation {
  const char *location;
  int32_t line;
  uint32_t threadId;
};
static PendingLocation g_pending;

void KErrSuppress(int flag) { g_suppressed = flag; }
int KErrIsDisplaying() { return g_displaying; }
uint32_t KErrGetExitCode() { return g_exitCode; }
void KErrSetExitCode(uint32_t exitCode) { g_exitCode = exitCode; }

// Appends formatted text to a fixed buffer, cutting at its end.
static void AppendFormat(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
static void AppendFormat(char *buffer, size_t size, const char *format, ...) {
  size_t used = strlen(buffer);
  if (used + 1 >= size) return;
  va_list args;
  va_start(args, format);
  vsnprintf(buffer + used, size - used, format, args);
  va_end(args);
}

// Formats one of the table's texts. The texts are data (and may come from a
// resource), so the format is not a literal here.
static void AppendText(char *buffer, size_t size, uint32_t text, ...) {
  char format[256];
  snprintf(format, sizeof format, "%s", KErrText(text));
  size_t used = strlen(buffer);
  if (used + 1 >= size) return;
  va_list args;
  va_start(args, text);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  vsnprintf(buffer + used, size - used, format, args);
#pragma GCC diagnostic pop
  va_end(args);
}

// The compiler's decorated type names. Two forms are understood: the Itanium
// ABI's, which typeid().name() gives on this platform ("7HANDLER"), and the
// Microsoft form (".?AUHANDLER@@").
int KErrRewriteTypeName(const char *location, char *out, uint32_t outSize) {
  if (!out || outSize == 0) return 0;
  out[0] = 0;
  if (!location) return 0;
  size_t length = strlen(location);
  char plain[256];
  plain[0] = 0;
  if (length >= 6 && location[0] == '.' && location[3] == 'U') {
    const char *end = nullptr;
    for (const char *p = location + 4; *p; ++p)
      if (*p == '?' || *p == '@') {
        end = p;
        break;
      }
    if (!end) return 0;
    size_t plainLength = static_cast<size_t>(end - (location + 4));
    if (plainLength >= sizeof plain) plainLength = sizeof plain - 1;
    memcpy(plain, location + 4, plainLength);
    plain[plainLength] = 0;
  } else if (length > 0 && (location[0] == 'N' || (location[0] >= '1' && location[0] <= '9'))) {
    int status = 0;
    char *demangled = abi::__cxa_demangle(location, nullptr, nullptr, &status);
    if (status != 0 || !demangled) {
      free(demangled);
      return 0;
    }
    snprintf(plain, sizeof plain, "%s", demangled);
    free(demangled);
  } else {
    return 0;
  }
  size_t plainLength = strlen(plain);
  while (plainLength > 0 && plain[plainLength - 1] == '_') plain[--plainLength] = 0;
  snprintf(out, outSize, "%s (%s)", plain, location);
  return 1;
}

// The executable's file name without its extension: the box's caption.
static void GetCaption(const char *path, char *caption, size_t size) {
  const char *name = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  snprintf(caption, size, "%s", name);
  char *dot = strrchr(caption, '.');
  if (dot) *dot = 0;
}

// --- step 8: the logs and the mini-dump ------------------------------------------------

// Kept out of line: the sections of an error leave out the frames of the
// display itself by count (this one, KErrDisplay).
__attribute__((noinline)) static void WriteLogs(const char *reportText) {
  KErrLoadDebugHelp();
  void *exception = KErrTakeRecordedException();
  const KPLAT_EXCEPTION_POINTERS *pointers = static_cast<const KPLAT_EXCEPTION_POINTERS *>(exception);
  KERR_SYSTEMTIME now;
  KPlatGetLocalTime(reinterpret_cast<KPLAT_SYSTEMTIME *>(&now));
  const char *kind = exception ? "Crash" : "Error";
  KERR_FILE log = KErrWriteErrorLog(kind, reportText, &now);
  if (log != KERR_INVALID_FILE) {
    KErrWriteSections(0x40001u, KErrWriteLogLine, log, exception ? 0 : 2,
                      pointers ? pointers->ContextRecord : nullptr);
    KErrCloseLogFile(log);
  }
  if (KErrMiniDumpAvailable() && KErrNoMinidumps() == 0) {
    char path[260];
    KERR_FILE dump = KErrOpenLogFile(kind, "dmp", path, sizeof path, &now);
    if (dump != KERR_INVALID_FILE) {
      char title[128];
      KErrCopyLogTitle(title, sizeof title);
      const char *comments[1] = {title};
      KErrWriteMiniDump(dump, exception, 1, comments);
      KErrCloseLogFile(dump);
    }
  }
  KErrReleaseDebugHelp();
}

// --- steps 10 and 11: the question ----------------------------------------------------------

enum class Answer { KeepRunning, Break, Terminate };

struct Question {
  uint32_t text;
  uint32_t type;
  int breakAnswer;     // 0: none
  int keepAnswer;      // 0: none
  int stoppedAnswer;   // what a handler that stops the questioning stands for
};

static Question ChooseQuestion(bool debugger, bool recoverable) {
  const uint32_t always = KPLAT_MB_TOPMOST | KPLAT_MB_TASKMODAL | KPLAT_MB_SETFOREGROUND;
  if (debugger && recoverable)
    return {13, KPLAT_MB_YESNOCANCEL | KPLAT_MB_DEFBUTTON2 | KPLAT_MB_ICONEXCLAMATION | always, KPLAT_IDYES,
            KPLAT_IDCANCEL, KPLAT_IDCANCEL};
  if (debugger)
    return {12, KPLAT_MB_YESNO | KPLAT_MB_DEFBUTTON2 | KPLAT_MB_ICONERROR | always, KPLAT_IDYES, 0, KPLAT_IDNO};
  if (recoverable)
    return {10, KPLAT_MB_OKCANCEL | KPLAT_MB_DEFBUTTON2 | KPLAT_MB_ICONEXCLAMATION | always, 0, KPLAT_IDOK,
            KPLAT_IDOK};
  return {9, KPLAT_MB_OK | KPLAT_MB_ICONERROR | always, 0, 0, KPLAT_IDOK};
}

// The window a box belongs to: the program's main window, registered with
// the window layer, when it is a window and visible; otherwise none. The
// window layer sits above this module and is linked only into programs that
// have windows, hence the weak references.
#include "KWnd.h"
extern uintptr_t KWndGetMainWindow() __attribute__((weak));
extern int KWndIsWindowVisible(uintptr_t window) __attribute__((weak));

static void *MessageBoxOwner() {
  if (!KWndGetMainWindow || !KWndIsWindowVisible) return nullptr;
  uintptr_t window = KWndGetMainWindow();
  return window && KWndIsWindowVisible(window) ? reinterpret_cast<void *>(window) : nullptr;
}

int KErrDisplay(uint32_t code, const char *location, int32_t line, const char *extraText, int recoverable,
                uint32_t exitCode) {
  // 1. Suppressed, 2. repeated, 3. already running.
  if (g_suppressed) return 0;
  if (KOptValue(KOPT_DROP_REPEATED_ERRORS)) {
    if (g_haveLast && location == g_lastLocation && line == g_lastLine) return 1;
    g_lastLocation = location;
    g_lastLine = line;
    g_haveLast = true;
  }
  if (g_displaying) return 0;
  g_displaying = 1;

  // 4. Gather.
  char path[260];
  if (!KPlatGetModuleFileName(path, sizeof path)) path[0] = 0;
  char caption[260];
  GetCaption(path, caption, sizeof caption);
  char errorText[256];
  if (!KErrCodeToText(code, errorText, sizeof errorText)) {
    errorText[0] = 0;
    AppendText(errorText, sizeof errorText, 0, code & 0xFFFFu, code, KErrCodeName(code));
  }

  // 5. Location rewriting.
  char rewritten[512];
  if ((line == KERR_LINE_OBJECT || line == KERR_LINE_HANDLE) &&
      KErrRewriteTypeName(location, rewritten, sizeof rewritten))
    location = rewritten;

  // 6. The debugger line.
  char text[2048];
  text[0] = 0;
  if (location) AppendFormat(text, sizeof text, "%s", location);
  if (line > 0) AppendFormat(text, sizeof text, "(%u)", static_cast<unsigned>(line));
  AppendFormat(text, sizeof text, " : error %u: ", code & 0xFFFFu);
  AppendFormat(text, sizeof text, "%s", errorText);
  KErrDebugPrintf("%s\n", text);

  // 7. The report text.
  text[0] = 0;
  AppendText(text, sizeof text, 1, errorText);
  AppendText(text, sizeof text, 2, path);
  if (location && *location) {
    switch (line) {
    case KERR_LINE_FUNCTION: AppendText(text, sizeof text, 4, location); break;
    case KERR_LINE_OBJECT: AppendText(text, sizeof text, 5, location); break;
    case KERR_LINE_HANDLE: AppendText(text, sizeof text, 6, location); break;
    case KERR_LINE_FILE: AppendText(text, sizeof text, 11, location); break;
    case KERR_LINE_EXCEPTION: AppendText(text, sizeof text, 14, location); break;
    default: AppendText(text, sizeof text, 3, location, line); break;
    }
  }
  AppendText(text, sizeof text, code == KERR_ASSERTION_FAILURE ? 7 : 8, extraText ? extraText : "");

  // 8. The logs; nothing of this changes the outcome.
  if (!KOptValue(KOPT_NO_ERROR_FILES)) WriteLogs(text);

  // 9. Repeated displays are dropped and show no question.
  if (KOptValue(KOPT_DROP_REPEATED_ERRORS)) {
    g_displaying = 0;
    return 1;
  }

  // 10. The question.
  Question question = ChooseQuestion(KPlatIsDebuggerPresent() != 0, recoverable != 0);

  // 11. The handlers, newest first; then the box.
  int answer = 0;
  {
    ErrorLockGuard guard;
    // The next record is taken before the call: a handler may remove itself.
    for (HANDLER *handler = g_handlers, *next; handler; handler = next) {
      next = handler->next;
      if (!handler->callback(code, errorText, location, line, extraText ? extraText : "")) {
        answer = question.stoppedAnswer;
        break;
      }
    }
    if (!answer) {
      char questionText[256];
      snprintf(questionText, sizeof questionText, "%s", KErrText(question.text));
      AppendFormat(text, sizeof text, "%s", questionText);
      answer = KPlatMessageBox(MessageBoxOwner(), text, caption, question.type);
    }
  }

  // 12. Act on the answer. A failed box (answer 0) terminates like any
  // answer that is neither "break" nor "keep running".
  Answer action = Answer::Terminate;
  if (question.breakAnswer && answer == question.breakAnswer) action = Answer::Break;
  else if (question.keepAnswer && answer == question.keepAnswer) action = Answer::KeepRunning;
  switch (action) {
  case Answer::Break:
    KPlatGuardedBreak();
    g_displaying = 0;
    return 1;
  case Answer::KeepRunning:
    g_displaying = 0;
    return 1;
  case Answer::Terminate:
    g_suppressed = 1;
    // Every system this runs on is of the NT family, which ends the process
    // at once.
    if (KPlatIsNtFamily()) KPlatExitProcess(exitCode);
    break;
  }
  g_displaying = 0;
  return 0;
}

int KErrDisplayFormatted(uint32_t code, const char *location, int32_t line, int recoverable, uint32_t exitCode,
                         const char *format, ...) {
  char extra[2048];
  va_list args;
  va_start(args, format);
  if (format) vsnprintf(extra, sizeof extra, format, args);
  else extra[0] = 0;
  va_end(args);
  return KErrDisplay(code, location, line, extra, recoverable, exitCode);
}

void KErrSetFatalLocation(const char *location, int32_t line) {
  ErrorLockGuard guard;
  g_pending.location = location;
  g_pending.line = line;
  g_pending.threadId = KPlatGetCurrentThreadId();
}

[[noreturn]] static void Fatal(uint32_t code, const char *extra) {
  const char *location = nullptr;
  int32_t line = 0;
  {
    ErrorLockGuard guard;
    // Thread ids are never 0, so an id of 0 means nothing is pending.
    if (g_pending.threadId != 0 && g_pending.threadId == KPlatGetCurrentThreadId()) {
      location = g_pending.location;
      line = g_pending.line;
      g_pending = PendingLocation{};
    }
  }
  KErrDisplay(code, location, line, extra, 0, 1);
  g_exitCode = 1;
  KPlatExitProcess(1);
}

// The text is formatted before the display, which never comes back, so that
// the argument list is closed again first.
static void FormatExtra(char *extra, size_t size, const char *format, va_list args) __attribute__((format(printf, 3, 0)));
static void FormatExtra(char *extra, size_t size, const char *format, va_list args) {
  extra[0] = 0;
  if (format) vsnprintf(extra, size, format, args);
}

void KErrFatal(uint32_t code, const char *format, ...) {
  char extra[2048];
  va_list args;
  va_start(args, format);
  FormatExtra(extra, sizeof extra, format, args);
  va_end(args);
  Fatal(code, extra);
}

void KErrFatalCondition(const char *format, ...) {
  char extra[2048];
  va_list args;
  va_start(args, format);
  FormatExtra(extra, sizeof extra, format, args);
  va_end(args);
  Fatal(KERR_FATAL_CONDITION, extra);
}

int KErrShutdown() {
  if (g_locksReady.load(std::memory_order_acquire)) KErrEnterErrorLock();
  while (g_handlers) {
    HANDLER *next = g_handlers->next;
    free(g_handlers);
    g_handlers = next;
  }
  while (g_messageSources) {
    MessageSource *next = g_messageSources->next;
    free(g_messageSources);
    g_messageSources = next;
  }
  g_defaultSourcesAdded = 0;
  if (g_locksReady.load(std::memory_order_acquire)) {
    KErrLeaveErrorLock();
    KPlatDeleteCriticalSection(&g_errorLock);
    KPlatDeleteCriticalSection(&g_exceptionLock);
    g_locksReady.store(0, std::memory_order_release);
    g_lockCounter = -1;
  }
  return 1;
}

// --- settings ---------------------------------------------------------------------------------------

// The registry module sits above this one: the library's start-up hands its
// reader over, and a program that links the registry without the start-up
// still has it through the weak reference. Without either, every setting
// reads as absent.
#include "KReg.h"
extern int KRegLoadValue(const char *key, const char *name, uint32_t flags, uint32_t *value) __attribute__((weak));

// The weak reader is called from here rather than only through its address:
// GCC for Windows makes a reference weak only where the function is called,
// and a plain one cannot stay unresolved.
static int ReadThroughRegistry(const char *key, const char *name, uint32_t flags, uint32_t *value) {
  return KRegLoadValue(key, name, flags, value);
}

static KERR_SETTING_READER g_settingReader;

void KErrSetSettingReader(KERR_SETTING_READER reader) { g_settingReader = reader; }

uint32_t KErrReadInternalSetting(const char *valueName) {
  KERR_SETTING_READER reader = g_settingReader ? g_settingReader : KRegLoadValue ? ReadThroughRegistry : nullptr;
  uint32_t value = 0;
  if (reader && !reader("Internal", valueName, 0, &value)) value = 0;
  return value;
}

static uint32_t g_noMinidumps;

void KErrReadStartupSettings() { g_noMinidumps = KErrReadInternalSetting("No Minidumps"); }
uint32_t KErrNoMinidumps() { return g_noMinidumps; }

// --- resource-leak reports ----------------------------------------------------------------------------

static std::atomic<int> g_debugMemoryRead{0};
static uint32_t g_debugMemory;

void KErrReportLeak(const char *typeName, const char *detail) {
  if (!g_debugMemoryRead.load(std::memory_order_acquire)) {
    g_debugMemory = KErrReadInternalSetting("Debug Memory");
    g_debugMemoryRead.store(1, std::memory_order_release);
  }
  if (g_debugMemory == 0) return;
  char text[256];
  if (detail && *detail) snprintf(text, sizeof text, "%s (%s)", typeName ? typeName : "", detail);
  else snprintf(text, sizeof text, "%s", typeName ? typeName : "");
  if (KOptValue(KOPT_REPORT_LEAKS_TO_DEBUGGER) == 0) {
    KErrDisplay(KERR_HANDLE_NEVER_RELEASED, text, KERR_LINE_HANDLE, nullptr, 1, 1);
  } else {
    // The text is cut to 200 characters for this line.
    KErrDebugPrintf("Kiln Error : handle never released -- %.199s\n", text);
  }
}

void KErrReportLeakSimple(const char *typeName) { KErrReportLeak(typeName, nullptr); }

// --- the debug-help check --------------------------------------------------------------------------------

int KErrCheckDebugHelp(int prompt) {
  int loaded = KErrLoadDebugHelp();
  KErrReleaseDebugHelp();
  if (loaded) return 1;
  if (prompt) {
    char text[256];
    snprintf(text, sizeof text, "%s", KErrText(18));
    char caption[41];
    snprintf(caption, sizeof caption, "%s", KErrText(19));
    int answer = 0;
    {
      ErrorLockGuard guard;
      answer = KPlatMessageBox(MessageBoxOwner(), text, caption,
                               KPLAT_MB_OKCANCEL | KPLAT_MB_ICONEXCLAMATION | KPLAT_MB_TOPMOST | KPLAT_MB_TASKMODAL |
                                   KPLAT_MB_SETFOREGROUND);
    }
    if (answer == KPLAT_IDCANCEL) {
      g_exitCode = 1;
      KPlatExitProcess(1);
    }
  }
  return 0;
}
