// KErrTrace.cpp - the machine-level contents of the error and crash logs:
// the header block, the registers of a crash, the manual stack trace by saved
// frame pointers, the trace through the debug-help library with the module
// list and symbol dump, the memory dumps, and the mini-dump writer with the
// run-time binding of the debug-help library.
//
// Addresses are printed at the full width of the build (16 hex digits here);
// everything else reads as the logs always have.
#include "KErr.h"
#include "KErrInternal.h"

#include "KPlatAtomic.h"
#include "KPlatBase.h"
#include "KPlatCrash.h"
#include "KPlatCritSect.h"
#include "KPlatDebugHelp.h"
#include "KPlatDiag.h"
#include "KPlatFile.h"
#include "KPlatMem.h"

#include <algorithm>
#include <atomic>
#include <cstring>

// KERR_SYSTEMTIME pointers are cast to KPLAT_SYSTEMTIME for KPlatGetLocalTime, which would write
// past a smaller type. This checks the sizes only, not the order of the fields.
static_assert(sizeof(KERR_SYSTEMTIME) == sizeof(KPLAT_SYSTEMTIME));

// --- the reentrancy counter --------------------------------------------------------

static volatile int32_t g_writerCount;

// The count is raised even when the guard does not enter, and the destructor lowers it in both
// cases. A nested writer takes it from 1 to 2, writes nothing and brings it back to 1.
KErrWriterGuard::KErrWriterGuard() : m_entered(KPlatInterlockedIncrement(&g_writerCount) == 1) {}
KErrWriterGuard::~KErrWriterGuard() { KPlatInterlockedDecrement(&g_writerCount); }

// --- the debug-help binding -----------------------------------------------------------

static KErrDebugHelp g_debugHelp;
static void *g_debugHelpModule;
static volatile int32_t g_debugHelpRefs;
static KPLAT_CRITICAL_SECTION g_debugHelpLock;

// The lock lives for the process: a binding that failed is tried again on
// the next call, which needs the lock again. (A function-local static rather
// than std::call_once, whose thread-local state may need memory that a
// failing process no longer has.)
static void EnsureDebugHelpLock() {
  static const bool created = [] {
    KPlatInitializeCriticalSection(&g_debugHelpLock);
    return true;
  }();
  (void)created;
}

void KErrEnterDebugHelpLock() {
  EnsureDebugHelpLock();
  KPlatEnterCriticalSection(&g_debugHelpLock);
}
void KErrLeaveDebugHelpLock() { KPlatLeaveCriticalSection(&g_debugHelpLock); }

const KErrDebugHelp &KErrDebugHelpFunctions() { return g_debugHelp; }

template <typename T> static bool Look(void *module, T &slot, const char *name) {
  slot = reinterpret_cast<T>(KPlatGetDebugHelpProc(module, name));
  return slot != nullptr;
}

// Adds a reference even when it returns 0, so each call needs one KErrReleaseDebugHelp whatever
// the result. The first successful call binds the functions; later ones take the short way past
// the lock.
int KErrLoadDebugHelp() {
  KPlatInterlockedIncrement(&g_debugHelpRefs);
  // The acquire load pairs with the release store below: a thread that sees the module also sees
  // the complete function table.
  if (__atomic_load_n(&g_debugHelpModule, __ATOMIC_ACQUIRE)) return 1;
  KErrEnterDebugHelpLock();
  // Looked at again under the lock, because another thread may have bound the library while this
  // one waited.
  int bound = g_debugHelpModule != nullptr;
  if (!bound) {
    void *module = KPlatLoadDebugHelpLibrary("dbghelp.dll");
    // Filled aside and copied only when each required function is there, so a partial set never
    // reaches g_debugHelp.
    KErrDebugHelp found{};
    bool ok = module && Look(module, found.StackWalk, "StackWalk") &&
              Look(module, found.SymFunctionTableAccess, "SymFunctionTableAccess") &&
              Look(module, found.SymGetLineFromAddr, "SymGetLineFromAddr") &&
              Look(module, found.SymGetModuleBase, "SymGetModuleBase") &&
              Look(module, found.SymGetModuleInfo, "SymGetModuleInfo") &&
              Look(module, found.SymGetOptions, "SymGetOptions") &&
              Look(module, found.SymGetSymFromAddr, "SymGetSymFromAddr") &&
              Look(module, found.SymInitialize, "SymInitialize") && Look(module, found.SymCleanup, "SymCleanup") &&
              Look(module, found.SymSetOptions, "SymSetOptions") &&
              Look(module, found.SymEnumerateModules, "SymEnumerateModules") &&
              Look(module, found.SymEnumerateSymbols, "SymEnumerateSymbols");
    if (ok) {
      // Optional: the binding counts as complete without it, so users test the pointer for null
      // first.
      Look(module, found.MiniDumpWriteDump, "MiniDumpWriteDump");
      g_debugHelp = found;
      __atomic_store_n(&g_debugHelpModule, module, __ATOMIC_RELEASE);
      bound = 1;
    }
  }
  KErrLeaveDebugHelpLock();
  return bound;
}

// Only the count goes down; the library stays bound, so the function pointers remain usable after
// a release.
void KErrReleaseDebugHelp() { KPlatInterlockedDecrement(&g_debugHelpRefs); }

int KErrMiniDumpAvailable() {
  int available = KErrLoadDebugHelp() && g_debugHelp.MiniDumpWriteDump != nullptr;
  KErrReleaseDebugHelp();
  return available;
}

// --- small helpers ----------------------------------------------------------------------

static void ExecutableFolder(char *folder, size_t size) {
  char path[260];
  if (!KPlatGetModuleFileName(path, sizeof path)) path[0] = 0;
  char *cut = nullptr;
  for (char *p = path; *p; ++p)
    if (*p == '/' || *p == '\\') cut = p;
  if (cut) cut[0] = 0;
  size_t length = strlen(path);
  if (length >= size) length = size - 1;
  memcpy(folder, path, length);
  folder[length] = 0;
}

// The file-name part of a path: after the last '/', '\' or ':'.
static const char *FileNamePart(const char *path) {
  const char *name = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
  return name;
}

// The binding must be loaded and the debug-help lock held, as the callers do; the library's symbol
// functions are not made for several threads at once.
int KErrInitializeSymbols(uint32_t extraOptions) {
  const KErrDebugHelp &dbg = g_debugHelp;
  // Adds to the options in force instead of replacing them. Deferred loading puts off reading a
  // module's symbols until they are needed, and the line option is what lets SymGetLineFromAddr
  // find sources.
  dbg.SymSetOptions(dbg.SymGetOptions() | KPLAT_SYMOPT_DEFERRED_LOADS | KPLAT_SYMOPT_LOAD_LINES | extraOptions);
  char folder[260];
  ExecutableFolder(folder, sizeof folder);
  return dbg.SymInitialize(KPlatGetCurrentProcess(), folder, 1);
}

// Fills each field whatever fails, so callers can print the result without looking at the bits. An
// address in a known module but with no symbol returns 6, one that nothing knows returns 7.
uint32_t KErrResolveAddress(uint64_t address, KErrResolved *resolved) {
  const KErrDebugHelp &dbg = g_debugHelp;
  void *process = KPlatGetCurrentProcess();
  uint32_t failures = 0;
  KPLAT_IMAGEHLP_MODULE module;
  memset(&module, 0, sizeof module);
  if (dbg.SymGetModuleInfo(process, address, &module)) {
    KErrCopyText(resolved->module, sizeof resolved->module, FileNamePart(module.ImageName));
  } else {
    KErrCopyText(resolved->module, sizeof resolved->module, "<unknown module>");
    failures |= 1;
  }
  KPLAT_IMAGEHLP_SYMBOL symbol;
  memset(&symbol, 0, sizeof symbol);
  symbol.MaxNameLength = sizeof symbol.Name;
  uint64_t displacement = 0;
  resolved->source[0] = 0;
  resolved->line = 0;
  // The source is looked up only once a symbol is found; without one, the source counts as failed
  // too.
  if (dbg.SymGetSymFromAddr(process, address, &displacement, &symbol)) {
    symbol.Name[sizeof symbol.Name - 1] = 0;
    KErrCopyText(resolved->symbol, sizeof resolved->symbol, symbol.Name);
    resolved->displacement = static_cast<int64_t>(displacement);
    KPLAT_IMAGEHLP_LINE line;
    memset(&line, 0, sizeof line);
    uint32_t lineDisplacement = 0;
    if (dbg.SymGetLineFromAddr(process, address, &lineDisplacement, &line)) {
      line.FileName[sizeof line.FileName - 1] = 0;
      KErrCopyText(resolved->source, sizeof resolved->source, FileNamePart(line.FileName));
      resolved->line = line.LineNumber;
    } else {
      failures |= 2;
    }
  } else {
    KErrCopyText(resolved->symbol, sizeof resolved->symbol, "<unknown symbol>");
    resolved->displacement = 0;
    failures |= 4 | 2;
  }
  return failures;
}

// --- separators and headings ---------------------------------------------------------------

static void Separator(KERR_LINE_SINK sink, void *context, char c, int count) {
  char line[80];
  memset(line, c, static_cast<size_t>(count));
  line[count] = 0;
  sink(context, "%s", line);
}

static void Heading(KERR_LINE_SINK sink, void *context, const char *heading) {
  sink(context, "");
  Separator(sink, context, '-', 40);
  sink(context, "    %s", heading);
  Separator(sink, context, '-', 40);
  sink(context, "");
}

// --- header block --------------------------------------------------------------------------------

static const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes nothing at all while another writer is active, rules included. With flags 0 or the
// default flag, the standard fields are added to those asked for.
void KErrWriteHeaderBlock(uint32_t flags, KERR_LINE_SINK sink, void *context, const char *title,
                          const KERR_SYSTEMTIME *time) {
  if (!sink) return;
  KErrWriterGuard guard;
  if (!guard.Entered()) return;
  if (flags == 0 || (flags & KERR_HEADER_DEFAULT)) {
    flags |= KERR_HEADER_EXE | KERR_HEADER_TIME | KERR_HEADER_COMPUTER | KERR_HEADER_USER;
    // The default adds a title only when there is text for it; an explicit title flag with a null
    // title prints an empty line.
    if (title && *title) flags |= KERR_HEADER_TITLE;
  }
  Separator(sink, context, '=', 78);
  if (flags & KERR_HEADER_TITLE) {
    sink(context, "%s", title ? title : "");
    sink(context, "");
  }
  if (flags & KERR_HEADER_EXE) {
    char path[260];
    if (!KPlatGetModuleFileName(path, sizeof path)) path[0] = 0;
    sink(context, "%-10s%s", "Exe:", path);
  }
  if (flags & KERR_HEADER_TIME) {
    KERR_SYSTEMTIME now;
    if (!time) {
      KPlatGetLocalTime(reinterpret_cast<KPLAT_SYSTEMTIME *>(&now));
      time = &now;
    }
    // Turns the 24-hour value into a 12-hour one: 0 becomes 12 AM, 12 stays 12 PM and 15 becomes 3
    // PM.
    int hour = time->wHour % 12;
    if (hour == 0) hour = 12;
    const char *month = time->wMonth >= 1 && time->wMonth <= 12 ? kMonths[time->wMonth - 1] : "???";
    sink(context, "%-10s%3s %2d, %4d %2d:%02d:%02d.%03d %cM", "Time:", month, time->wDay, time->wYear, hour,
         time->wMinute, time->wSecond, time->wMilliseconds, time->wHour < 12 ? 'A' : 'P');
  }
  if (flags & KERR_HEADER_USER) {
    char user[257];
    if (!KPlatDiagGetUserName(user, sizeof user)) KErrCopyText(user, sizeof user, "<unknown>");
    sink(context, "%-10s%s", "User:", user);
  }
  if (flags & KERR_HEADER_COMPUTER) {
    char computer[16];
    if (!KPlatDiagGetComputerName(computer, sizeof computer)) KErrCopyText(computer, sizeof computer, "<unknown>");
    sink(context, "%-10s%s", "Computer:", computer);
  }
  Separator(sink, context, '-', 78);
}

// --- registers ---------------------------------------------------------------------------------------

static void WriteRegisters(KERR_LINE_SINK sink, void *context, const KPLAT_CONTEXT &c) {
  typedef unsigned long long ull;
  Heading(sink, context, "x86 Registers");
  sink(context, "RAX=%016llX  RBX=%016llX  RCX=%016llX  RDX=%016llX  RSI=%016llX", ull(c.Rax), ull(c.Rbx),
       ull(c.Rcx), ull(c.Rdx), ull(c.Rsi));
  sink(context, "RDI=%016llX  RBP=%016llX  RSP=%016llX  RIP=%016llX  FLG=%08X", ull(c.Rdi), ull(c.Rbp),
       ull(c.Rsp), ull(c.Rip), c.EFlags);
  sink(context, "R8 =%016llX  R9 =%016llX  R10=%016llX  R11=%016llX", ull(c.R8), ull(c.R9), ull(c.R10),
       ull(c.R11));
  sink(context, "R12=%016llX  R13=%016llX  R14=%016llX  R15=%016llX", ull(c.R12), ull(c.R13), ull(c.R14),
       ull(c.R15));
  sink(context, "CS =%04X      DS =%04X      ES =%04X      SS =%04X      FS =%04X      GS =%04X", c.SegCs, c.SegDs,
       c.SegEs, c.SegSs, c.SegFs, c.SegGs);
  sink(context, "");
}

// --- manual stack trace ------------------------------------------------------------------------------

// The module, section and offset of a program counter. An address in no
// module belongs to the executable when nothing is mapped there (a null
// allocation base), else to no module.
static void LogicalAddress(uint64_t address, char *module, size_t moduleSize, uint32_t *section, uint64_t *offset) {
  KErrCopyText(module, moduleSize, "<unknown>");
  *section = 0;
  *offset = 0;
  KPLAT_MODULE_QUERY query;
  if (!KPlatQueryModuleOfAddress(address, &query)) {
    if (KPlatIsBadReadPtr(reinterpret_cast<const void *>(address), 1)) {
      char path[260];
      if (KPlatGetModuleFileName(path, sizeof path)) KErrCopyText(module, moduleSize, path);
    }
    return;
  }
  if (query.Path[0]) KErrCopyText(module, moduleSize, query.Path);
  if (!query.HasImageHeader) return;
  // Section numbers start at 1, and 0 means that no section was found. With the module at 0x400000
  // and its first section at 0x1000, address 0x401234 gives section 1, offset 0x234.
  uint64_t rva = address - query.Base;
  for (uint32_t i = 0; i < query.SectionCount; ++i) {
    const KPLAT_MODULE_SECTION &s = query.Sections[i];
    // The larger size is used because a section may be padded in the file or hold uninitialised
    // data that exists only in memory.
    uint64_t length = std::max(s.RawSize, s.VirtualSize);
    if (rva >= s.VirtualAddress && rva <= s.VirtualAddress + length) {
      *section = i + 1;
      *offset = rva - s.VirtualAddress;
      return;
    }
  }
}

// Stacks and code are read as they lie, red zones of a sanitizer included.
__attribute__((no_sanitize("address"))) static void ReadRaw(void *out, uint64_t address, size_t size) {
  // Read through a volatile pointer byte by byte, so the compiler does not turn the loop into
  // memcpy, whose calls the address sanitizer checks.
  const volatile unsigned char *from = reinterpret_cast<const volatile unsigned char *>(address);
  unsigned char *to = static_cast<unsigned char *>(out);
  for (size_t i = 0; i < size; ++i) to[i] = from[i];
}

// A frame's words (the saved frame pointer, the return address) are as wide
// as a pointer of the build.
static constexpr uint64_t kFrameWord = sizeof(uintptr_t);

// Tests the memory before reading it, so a broken frame chain ends the trace and not the process.
// On false the value is untouched.
static bool ReadWord(uint64_t address, uint64_t *value) {
  if (KPlatIsBadReadPtr(reinterpret_cast<const void *>(address), kFrameWord)) return false;
  uintptr_t word = 0;
  ReadRaw(&word, address, kFrameWord);
  *value = word;
  return true;
}

// Follows the chain of saved frame pointers without the debug-help library, so it still gives a
// trace when that library is missing. Code built without frame pointers breaks the chain and can
// end the trace early.
static void WriteManualTrace(KERR_LINE_SINK sink, void *context, uint64_t pc, uint64_t fp, uint32_t skip) {
  Heading(sink, context, "Stack Trace (Manual)");
  sink(context, "%s", "Address  Frame    Logical addr  Module");
  sink(context, "");
  for (uint32_t i = 0; i < 100; ++i) {
    if (i >= skip) {
      char module[260];
      uint32_t section;
      uint64_t offset;
      LogicalAddress(pc, module, sizeof module, &section, &offset);
      sink(context, "%016llX %016llX %04X:%08llX %s", static_cast<unsigned long long>(pc),
           static_cast<unsigned long long>(fp), section, static_cast<unsigned long long>(offset), module);
    }
    // The saved frame pointer and the return address above it.
    if (KPlatIsBadWritePtr(reinterpret_cast<void *>(fp), 2 * kFrameWord)) break;
    uint64_t nextFp = 0, nextPc = 0;
    if (!ReadWord(fp, &nextFp) || !ReadWord(fp + kFrameWord, &nextPc)) break;
    // The stack grows down, so a caller's frame must lie at a higher address; this also keeps a
    // damaged chain from going in circles. The pointer must be a multiple of 8 in a 64-bit build:
    // one ending in 4 stops the trace. When the next frame fails, the return address read beside
    // it is not printed.
    if ((nextFp & (kFrameWord - 1)) != 0 || nextFp <= fp ||
        KPlatIsBadWritePtr(reinterpret_cast<void *>(nextFp), 2 * kFrameWord))
      break;
    pc = nextPc;
    fp = nextFp;
  }
}

// --- trace through the debug-help library ----------------------------------------------------------

static void WriteFrameLine(KERR_LINE_SINK sink, void *context, uint32_t flags, const KPLAT_STACKFRAME &frame) {
  KErrResolved r;
  uint32_t failures = KErrResolveAddress(frame.AddrPC, &r);
  // Read at once, before a sink call can change it. The one value is printed for each failure, so
  // with several it belongs to whichever call set it last.
  uint32_t error = KPlatGetLastError();
  if (flags & KERR_SECTION_VERBOSE) {
    if (failures & 1) sink(context, "**** SymGetModuleInfo() failed, error: %d", static_cast<int>(error));
    if (failures & 2) sink(context, "**** SymGetLineFromAddr() failed, error: %d", static_cast<int>(error));
    if (failures & 4) sink(context, "**** SymGetSymFromAddr() failed, error: %d", static_cast<int>(error));
  }
  typedef unsigned long long ull;
  int displacement = static_cast<int>(r.displacement);
  bool haveSource = r.source[0] != 0;
  if (flags & KERR_SECTION_PARAMETERS) {
    if (haveSource)
      sink(context, "%016llX %-12s %s+%d (0x%016llX,0x%016llX,0x%016llX,0x%016llX) (%s,%d)", ull(frame.AddrPC),
           r.module, r.symbol, displacement, ull(frame.Params[0]), ull(frame.Params[1]), ull(frame.Params[2]),
           ull(frame.Params[3]), r.source, static_cast<int>(r.line));
    else
      sink(context, "%016llX %-12s %s+%d (0x%016llX,0x%016llX,0x%016llX,0x%016llX)", ull(frame.AddrPC), r.module,
           r.symbol, displacement, ull(frame.Params[0]), ull(frame.Params[1]), ull(frame.Params[2]),
           ull(frame.Params[3]));
  } else if (haveSource) {
    sink(context, "%016llX %-12s %s+%d (%s,%d)", ull(frame.AddrPC), r.module, r.symbol, displacement, r.source,
         static_cast<int>(r.line));
  } else {
    sink(context, "%016llX %-12s %s+%d", ull(frame.AddrPC), r.module, r.symbol, displacement);
  }
}

struct ModuleEntry {
  char name[256];
  uint64_t base;
};

struct ModuleTable {
  ModuleEntry entries[256];
  uint32_t count;
};

// Returning 0 stops the enumeration, here when the 256 entries are full; 1 asks for the next
// module. A null or empty name is stored as "<unknown>".
static int CollectModule(const char *name, uint64_t base, void *raw) {
  ModuleTable *table = static_cast<ModuleTable *>(raw);
  if (table->count >= 256) return 0;
  ModuleEntry &entry = table->entries[table->count++];
  KErrCopyText(entry.name, sizeof entry.name, name && *name ? name : "<unknown>");
  entry.base = base;
  return 1;
}

// Packs the sink and its context together, because the enumeration callback gets a single user
// pointer.
struct SymbolSink {
  KERR_LINE_SINK sink;
  void *context;
};

static int WriteSymbol(const char *name, uint64_t address, uint32_t size, void *raw) {
  SymbolSink *to = static_cast<SymbolSink *>(raw);
  to->sink(to->context, "    0x%016llX: %s (%d : 0x%08X)", static_cast<unsigned long long>(address), name,
           static_cast<int>(size), size);
  return 1;
}

// Collects the modules first and prints them afterwards, since sorting needs the whole list. The
// caller holds the debug-help lock, which also guards the static table.
static void WriteModules(KERR_LINE_SINK sink, void *context, uint32_t flags) {
  const KErrDebugHelp &dbg = g_debugHelp;
  void *process = KPlatGetCurrentProcess();
  sink(context, "");
  Heading(sink, context, "Loaded Modules");
  // The table is large: it lives beside the binding, under its lock.
  static ModuleTable table;
  table.count = 0;
  int enumerated = dbg.SymEnumerateModules(process, CollectModule, &table);
  // Kept now, since the calls made for the list may replace it before it is printed at the end.
  uint32_t error = KPlatGetLastError();
  std::sort(table.entries, table.entries + table.count,
            [](const ModuleEntry &a, const ModuleEntry &b) { return a.base < b.base; });
  typedef unsigned long long ull;
  for (uint32_t i = 0; i < table.count; ++i) {
    const ModuleEntry &entry = table.entries[i];
    KPLAT_IMAGEHLP_MODULE info;
    memset(&info, 0, sizeof info);
    // The second address is the first one past the module: base 0x400000 with size 0x25000 gives
    // 0x425000. With no size known, question marks and the collected name are printed.
    if (dbg.SymGetModuleInfo(process, entry.base, &info) && info.ImageSize > 0)
      sink(context, "0x%016llX - 0x%016llX  %s", ull(entry.base), ull(entry.base + info.ImageSize), info.ImageName);
    else
      sink(context, "0x%016llX - ??????????  %s", ull(entry.base), entry.name);
    if (flags & KERR_SECTION_SYMBOLS) {
      sink(context, "");
      sink(context, "    Dumping Symbols");
      SymbolSink to{sink, context};
      if (!dbg.SymEnumerateSymbols(process, entry.base, WriteSymbol, &to))
        sink(context, "****  SymEnumerateModules couldn't enumerate symbols, error: %d",
             static_cast<int>(KPlatGetLastError()));
      sink(context, "");
    }
  }
  if (!enumerated)
    sink(context, "****  SymEnumerateModules couldn't enumerate modules, error: %d", static_cast<int>(error));
}

// A failure to load or initialise the library becomes a line in the log, and the caller goes on
// with its other sections.
static void WriteDebugHelpTrace(KERR_LINE_SINK sink, void *context, uint32_t flags, uint64_t pc, uint64_t fp,
                                uint64_t sp, uint32_t skip) {
  Heading(sink, context, "Stack Trace (Using DBGHELP.DLL)");
  if (!KErrLoadDebugHelp()) {
    sink(context, "****  Couldn't load DBGHELP.DLL, error: %d", static_cast<int>(KPlatGetLastError()));
    KErrReleaseDebugHelp();
    sink(context, "");
    return;
  }
  // Held over the whole trace and module list. The sink runs under it, so a sink must not wait for
  // a thread that needs this lock.
  KErrEnterDebugHelpLock();
  if (!KErrInitializeSymbols(0)) {
    sink(context, "****  Couldn't initialize Debug Help library, error: %d", static_cast<int>(KPlatGetLastError()));
  } else {
    const KErrDebugHelp &dbg = g_debugHelp;
    if (flags & KERR_SECTION_DBGHELP) {
      KPLAT_STACKFRAME frame;
      memset(&frame, 0, sizeof frame);
      frame.AddrPC = pc;
      frame.AddrFrame = fp;
      frame.AddrStack = sp;
      for (uint32_t i = 0; i < 100; ++i) {
        if (!dbg.StackWalk(KPLAT_IMAGE_FILE_MACHINE_AMD64, KPlatGetCurrentProcess(), KPlatGetCurrentThreadId(),
                           &frame, nullptr, nullptr, reinterpret_cast<void *>(dbg.SymFunctionTableAccess),
                           reinterpret_cast<void *>(dbg.SymGetModuleBase), nullptr)) {
          if (flags & KERR_SECTION_VERBOSE)
            sink(context, "**** StackWalk() returned FALSE, error: %d", static_cast<int>(KPlatGetLastError()));
          break;
        }
        // The index also counts frames with a zero address, so those use up part of the skip
        // number and of the limit of 100.
        if (frame.AddrPC == 0) {
          if (flags & KERR_SECTION_VERBOSE)
            sink(context, "**** StackWalk() returned zero address - skipping stack frame");
          continue;
        }
        if (i >= skip) WriteFrameLine(sink, context, flags, frame);
      }
    }
    // Needs only the initialised symbols, so the module list can be asked for without the trace.
    if (flags & KERR_SECTION_MODULES) WriteModules(sink, context, flags);
  }
  KErrLeaveDebugHelpLock();
  KErrReleaseDebugHelp();
  sink(context, "");
}

// --- memory dump ----------------------------------------------------------------------------------------

// Rows start with the address at the build's full width.
static constexpr int kAddressColumns = 16;
// The address takes 16 digits and ": " 2 more, so the bytes start at column 18.
static constexpr int kBytesColumn = kAddressColumns + 2;
// Four groups of 13 characters, each four bytes of two digits and a blank plus one more blank,
// make 52, so the text starts at column 70 and a row has 86.
static constexpr int kCharsColumn = kBytesColumn + 52;
static constexpr int kRowLength = kCharsColumn + 16;

// Dumps whole rows of 16 bytes, so a rest below 16 is left out; the callers pass 16 and 1024. The
// marker line stars the column of the exact start address.
static void DumpRows(KERR_LINE_SINK sink, void *context, uint64_t start, uint32_t bytes, bool marker) {
  uint32_t rows = bytes / 16;
  if (marker) {
    uint32_t k = static_cast<uint32_t>(start % 16);
    char line[kRowLength + 1];
    memset(line, ' ', kRowLength);
    line[kRowLength] = 0;
    memcpy(line, "* = addr", 8);
    // Each byte takes 3 columns and each full group one more. A start ending in 8 has k = 8, so
    // the stars go to 18 + 24 + 2 = 44 for the bytes and to 78 for the text.
    uint32_t at = kBytesColumn + 3 * k + k / 4;
    line[at] = line[at + 1] = '*';
    line[kCharsColumn + k] = '*';
    sink(context, "%s", line);
    if (k != 0) {
      // Rows are aligned to 16, and the extra row keeps the end covered: 1024 bytes from 0x1008
      // print as 65 rows from 0x1000 to 0x140F.
      start -= k;
      ++rows;
    }
  }
  for (uint32_t row = 0; row < rows; ++row) {
    uint64_t address = start + 16ull * row;
    const unsigned char *bytesAt = reinterpret_cast<const unsigned char *>(address);
    char line[kRowLength + 64];
    int used = snprintf(line, sizeof line, "%016llX: ", static_cast<unsigned long long>(address));
    // Tested row by row, as the range may run off the end of mapped memory; the first unreadable
    // row ends the dump.
    if (KPlatIsBadReadPtr(bytesAt, 16)) {
      sink(context, "%s<can't read from this address>", line);
      return;
    }
    // Copied first, so the hex and the text columns agree even if another thread changes the
    // memory.
    unsigned char copy[16];
    ReadRaw(copy, address, 16);
    for (int group = 0; group < 4; ++group)
      used += snprintf(line + used, sizeof line - static_cast<size_t>(used), "%02X %02X %02X %02X  ",
                       copy[group * 4], copy[group * 4 + 1], copy[group * 4 + 2], copy[group * 4 + 3]);
    // Only printable ASCII is shown as it is; control and non-ASCII bytes become dots, so the row
    // stays one line.
    for (int i = 0; i < 16; ++i) line[used++] = copy[i] >= 0x20 && copy[i] < 0x7F ? static_cast<char>(copy[i]) : '.';
    line[used] = 0;
    sink(context, "%s", line);
  }
}

static void DumpBlock(KERR_LINE_SINK sink, void *context, const char *what, const char *pointer, uint32_t bytes,
                      uint64_t start, bool marker) {
  sink(context, "%s: %d bytes starting at (%s = %016llX)", what, static_cast<int>(bytes), pointer,
       static_cast<unsigned long long>(start));
  sink(context, "");
  DumpRows(sink, context, start, bytes, marker);
  sink(context, "");
  sink(context, "");
}

static void WriteMemoryDump(KERR_LINE_SINK sink, void *context, uint32_t flags, uint64_t ip, uint64_t sp) {
  Heading(sink, context, "Memory Dump");
  if (flags & KERR_SECTION_CODE) DumpBlock(sink, context, "Code", "EIP", 16, ip, false);
  // The stack dump runs upwards from the stack pointer, towards the callers' frames.
  if (flags & KERR_SECTION_STACK) DumpBlock(sink, context, "Stack", "ESP", 1024, sp, true);
}

// --- sections ---------------------------------------------------------------------------------------------

__attribute__((noinline)) void KErrWriteSections(uint32_t flags, KERR_LINE_SINK sink, void *context, uint32_t skip,
                                                 const void *processorContext) {
  if (!sink) return;
  // Held until the end, so the sections of one report are not mixed with those of another writer;
  // a second writer returns at once with nothing written.
  KErrWriterGuard guard;
  if (!guard.Entered()) return;
  const KPLAT_CONTEXT *crash = static_cast<const KPLAT_CONTEXT *>(processorContext);
  // The defaults are added to the flags given. Registers and code join them only with a crash
  // context, as they describe the crash.
  if (flags == 0 || (flags & KERR_SECTION_DEFAULT)) {
    flags |= KERR_SECTION_DBGHELP | KERR_SECTION_MANUAL | KERR_SECTION_STACK | KERR_SECTION_MODULES;
    if (crash) flags |= KERR_SECTION_REGISTERS | KERR_SECTION_CODE;
  }
  // Symbols are printed inside the module list, so asking for them brings the list along.
  if (flags & KERR_SECTION_SYMBOLS) flags |= KERR_SECTION_MODULES;
  uint64_t ip, fp, sp;
  if (crash) {
    ip = crash->Rip;
    fp = crash->Rbp;
    sp = crash->Rsp;
    // The context already points at the crashing function, so there are no reporting frames to
    // leave out.
    skip = 0;
  } else {
    KPlatGetCallerPosition(&ip, &fp, &sp);
    flags &= ~(KERR_SECTION_REGISTERS | KERR_SECTION_CODE);
    skip += 1;
  }
  Separator(sink, context, '-', 78);
  if ((flags & KERR_SECTION_REGISTERS) && crash) WriteRegisters(sink, context, *crash);
  // Registers and the manual trace come before the debug-help library is touched, so they are
  // already out if that step gets stuck.
  if (flags & KERR_SECTION_MANUAL) WriteManualTrace(sink, context, ip, fp, skip);
  if (flags & (KERR_SECTION_DBGHELP | KERR_SECTION_MODULES))
    WriteDebugHelpTrace(sink, context, flags, ip, fp, sp, skip);
  if (flags & (KERR_SECTION_CODE | KERR_SECTION_STACK)) WriteMemoryDump(sink, context, flags, ip, sp);
  Separator(sink, context, '-', 78);
}

// --- mini-dump ------------------------------------------------------------------------------------------------

namespace {
struct MiniDumpRequest {
  KERR_FILE file;
  const KPLAT_EXCEPTION_POINTERS *exception;
  uint32_t threadId;
  int result;
  uint32_t commentCount;
  const char *const *comments;
};

uint32_t MiniDumpWorker(void *raw) {
  MiniDumpRequest *request = static_cast<MiniDumpRequest *>(raw);
  request->result = 0;
  if (KErrLoadDebugHelp() && g_debugHelp.MiniDumpWriteDump) {
    KPLAT_MINIDUMP_USER_STREAM streams[16];
    uint32_t count = 0;
    for (uint32_t i = 0; i < request->commentCount && count < 16; ++i) {
      const char *comment = request->comments ? request->comments[i] : nullptr;
      // Null comments are skipped without leaving a gap: for "a", null, "b" the streams get types
      // 0x1000 and 0x1001. Comments after the sixteenth stream are dropped.
      if (!comment) continue;
      streams[count].Type = 0x1000 + count;
      streams[count].BufferSize = static_cast<uint32_t>(strlen(comment) + 1);
      streams[count].Buffer = comment;
      ++count;
    }
    KPLAT_MINIDUMP_USER_STREAM_INFORMATION user{count, streams};
    // The thread id is the requesting thread's, taken before the worker started, since the
    // exception belongs to that thread. Without an exception, a null pointer is passed in place of
    // this record.
    KPLAT_MINIDUMP_EXCEPTION_INFORMATION exception{request->threadId,
                                                   const_cast<KPLAT_EXCEPTION_POINTERS *>(request->exception)};
    KErrEnterDebugHelpLock();
    request->result = g_debugHelp.MiniDumpWriteDump(
        KPlatGetCurrentProcess(), KPlatGetCurrentProcessId(), KErrPlatformFile(request->file),
        KPLAT_MINIDUMP_WITH_INDIRECTLY_REFERENCED_MEMORY, request->exception ? &exception : nullptr, &user, nullptr);
    KErrLeaveDebugHelpLock();
  }
  KErrReleaseDebugHelp();
  return static_cast<uint32_t>(request->result);
}
}  // namespace

// Lets a worker thread write the dump, so the requesting thread's stack stands still meanwhile.
// Returns 0 when another writer is active, the thread cannot be run or the dump fails. The file
// stays open for the caller to close.
int KErrWriteMiniDump(KERR_FILE file, const void *exceptionInformation, uint32_t commentCount,
                      const char *const *comments) {
  KErrWriterGuard guard;
  if (!guard.Entered()) return 0;
  KPlatLoadProcessStatusLibrary();
  MiniDumpRequest request{file, static_cast<const KPLAT_EXCEPTION_POINTERS *>(exceptionInformation),
                          KPlatGetCurrentThreadId(), 0, commentCount, comments};
  uint32_t result = 0;
  if (!KPlatRunWorkerThread(MiniDumpWorker, &request, &result)) return 0;
  return request.result;
}
