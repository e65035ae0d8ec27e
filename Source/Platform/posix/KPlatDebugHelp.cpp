// KPlatDebugHelp.cpp - Linux backend of the debug-help library: libdw
// (elfutils) bound with dlopen for symbols and source lines, frames walked
// through the unwind tables where the walk starts on the caller's own stack
// and by saved frame pointers elsewhere, modules from dl_iterate_phdr with
// their loadable segments standing in for an image's sections.
//
// Callers serialise every call (the error module holds its debug-help lock),
// so the symbol session below needs no lock of its own.
#include "KPlatDebugHelp.h"

#include "KPlatBase.h"
#include "KPlatDebugHelpInternal.h"
#include "KPlatMem.h"
#include "KPlatRawBuffer.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <unwind.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// --- libdw, bound at run time -------------------------------------------------

struct LibDw {
  void *handle;
  decltype(&dwfl_begin) begin;
  decltype(&dwfl_end) end;
  decltype(&dwfl_report_begin) reportBegin;
  decltype(&dwfl_report_end) reportEnd;
  decltype(&dwfl_linux_proc_report) procReport;
  decltype(&dwfl_linux_proc_find_elf) procFindElf;
  decltype(&dwfl_standard_find_debuginfo) findDebuginfo;
  decltype(&dwfl_addrmodule) addrModule;
  decltype(&dwfl_module_addrinfo) addrInfo;
  decltype(&dwfl_module_getsrc) getSrc;
  decltype(&dwfl_lineinfo) lineInfo;
  decltype(&dwfl_module_getsymtab) getSymtab;
  decltype(&dwfl_module_getsym_info) getSymInfo;
};

LibDw g_dw;
bool g_dwTried;
char *g_debuginfoPath;
Dwfl_Callbacks g_callbacks;
Dwfl *g_session;
uint32_t g_options = KPLAT_SYMOPT_UNDNAME;

template <typename T> bool Bind(T &slot, const char *name) {
  slot = reinterpret_cast<T>(dlsym(g_dw.handle, name));
  return slot != nullptr;
}

// Loading needs room: libdw reads whole debug sections into memory, so with
// the address space nearly exhausted (a common reason for the report) the
// library is not loaded, rather than failing half-way inside the loader, the
// reader or a sanitizer's allocator. A later call tries again.
bool RoomToLoad() {
  constexpr size_t kRoom = 64 * 1024 * 1024;
  void *probe = mmap(nullptr, kRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, kRoom);
  return true;
}

bool BindLibDw() {
  if (g_dwTried) return g_dw.handle != nullptr;
  const char *name = getenv("KILN_DEBUGHELP_LIBRARY");
  if (!name || !*name) name = "libdw.so.1";
  if (strcmp(name, "none") == 0) return false;
  if (!RoomToLoad()) return false;
  g_dwTried = true;
  g_dw.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!g_dw.handle) return false;
  bool ok = Bind(g_dw.begin, "dwfl_begin") && Bind(g_dw.end, "dwfl_end") &&
            Bind(g_dw.reportBegin, "dwfl_report_begin") && Bind(g_dw.reportEnd, "dwfl_report_end") &&
            Bind(g_dw.procReport, "dwfl_linux_proc_report") && Bind(g_dw.procFindElf, "dwfl_linux_proc_find_elf") &&
            Bind(g_dw.findDebuginfo, "dwfl_standard_find_debuginfo") && Bind(g_dw.addrModule, "dwfl_addrmodule") &&
            Bind(g_dw.addrInfo, "dwfl_module_addrinfo") && Bind(g_dw.getSrc, "dwfl_module_getsrc") &&
            Bind(g_dw.lineInfo, "dwfl_lineinfo") && Bind(g_dw.getSymtab, "dwfl_module_getsymtab") &&
            Bind(g_dw.getSymInfo, "dwfl_module_getsym_info");
  if (!ok) {
    dlclose(g_dw.handle);
    g_dw.handle = nullptr;
    return false;
  }
  g_callbacks.find_elf = g_dw.procFindElf;
  g_callbacks.find_debuginfo = g_dw.findDebuginfo;
  g_callbacks.debuginfo_path = &g_debuginfoPath;
  return true;
}

// The module handle is the binding itself.
int g_moduleToken;

// --- helpers -----------------------------------------------------------------------

// Stack words are read as they lie, red zones of a sanitizer included.
__attribute__((no_sanitize("address"))) bool ReadWord(uint64_t address, uint64_t *value) {
  if (KPlatIsBadReadPtr(reinterpret_cast<const void *>(address), 8)) return false;
  *value = *reinterpret_cast<const volatile uint64_t *>(address);
  return true;
}

// --- the debug-help functions ----------------------------------------------------

// --- the stack walk ------------------------------------------------------------------
//
// Code without frame pointers (the C library's, say) breaks a walk by saved
// frame pointers, and a crash inside such a function would lose its caller.
// So the walk first unwinds the calling thread's own stack through the
// unwind tables, which also cross the frame of a signal handler into the
// code it interrupted. When the walk's first frame is found among those
// frames (by its instruction, or by its frame for a walk that starts in its
// caller), the walk follows the unwound frames; otherwise (another thread's
// registers, a made-up context) it follows the frame pointers. Callers hold
// the debug-help lock, so one list serves.

constexpr uint32_t kWalkFramePointers = 1;  // Reserved: 0 first call, 1 frame pointers, 2 + i unwound frame i
constexpr int kMaxUnwound = 256;

// The unwinder reports each frame's instruction with the canonical frame
// address of the frame below it (its callee): cfa[i] belongs to frame i - 1.
struct Unwound {
  uint64_t pc[kMaxUnwound];
  uint64_t cfa[kMaxUnwound];
  int count;
};
Unwound g_unwound;

_Unwind_Reason_Code CollectFrame(struct _Unwind_Context *context, void *raw) {
  Unwound *unwound = static_cast<Unwound *>(raw);
  if (unwound->count >= kMaxUnwound) return _URC_END_OF_STACK;
  int beforeInstruction = 0;
  uint64_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  unwound->pc[unwound->count] = pc;
  unwound->cfa[unwound->count] = _Unwind_GetCFA(context);
  ++unwound->count;
  return _URC_NO_REASON;
}

// The unwound frame the walk starts at, or -1.
int FindStart(const KPLAT_STACKFRAME &frame) {
  g_unwound.count = 0;
  _Unwind_Backtrace(CollectFrame, &g_unwound);
  for (int i = 0; i < g_unwound.count; ++i)
    if (g_unwound.pc[i] == frame.AddrPC) return i;
  // With frame pointers, a frame's canonical frame address lies 16 bytes
  // above its saved frame pointer; the frame is the one before that entry.
  for (int i = 1; i < g_unwound.count; ++i)
    if (frame.AddrFrame && g_unwound.cfa[i] == frame.AddrFrame + 16) return i - 1;
  return -1;
}

int StackWalk(uint32_t, void *, uint32_t, KPLAT_STACKFRAME *frame, void *, void *, void *, void *, void *) {
  if (!frame) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (frame->Reserved == 0) {
    int start = FindStart(*frame);
    frame->Reserved = start < 0 ? kWalkFramePointers : 2 + static_cast<uint32_t>(start);
  } else if (frame->Reserved > kWalkFramePointers) {
    int next = static_cast<int>(frame->Reserved - 2) + 1;
    if (next >= g_unwound.count) {
      KPlatSetLastError(KPLAT_ERROR_NO_MORE_ITEMS);
      return 0;
    }
    frame->AddrPC = g_unwound.pc[next];
    uint64_t cfa = next + 1 < g_unwound.count ? g_unwound.cfa[next + 1] : 0;
    frame->AddrStack = cfa;
    frame->AddrFrame = cfa ? cfa - 16 : 0;  // where a frame pointer would point
    frame->Reserved = 2 + static_cast<uint32_t>(next);
  } else {
    // Step to the caller through the saved frame pointer.
    uint64_t fp = frame->AddrFrame, savedFp = 0, returnAddress = 0;
    if ((fp & 7) != 0 || !ReadWord(fp, &savedFp) || !ReadWord(fp + 8, &returnAddress)) {
      KPlatSetLastError(KPLAT_ERROR_NOACCESS);
      return 0;
    }
    if (savedFp <= fp || (savedFp & 7) != 0) {
      KPlatSetLastError(KPLAT_ERROR_NO_MORE_ITEMS);
      return 0;
    }
    frame->AddrPC = returnAddress;
    frame->AddrStack = fp + 16;
    frame->AddrFrame = savedFp;
  }
  uint64_t fp = frame->AddrFrame;
  if (!ReadWord(fp + 8, &frame->AddrReturn)) frame->AddrReturn = 0;
  for (int i = 0; i < 4; ++i)
    if (!ReadWord(fp + 16 + 8 * static_cast<uint64_t>(i), &frame->Params[i])) frame->Params[i] = 0;
  return 1;
}

void *FunctionTableAccess(void *, uint64_t address) {
  kplatdbg::ModuleInfo module;
  return kplatdbg::FindModule(address, &module) ? reinterpret_cast<void *>(module.base) : nullptr;
}

uint64_t GetModuleBase(void *, uint64_t address) {
  kplatdbg::ModuleInfo module;
  return kplatdbg::FindModule(address, &module) ? module.base : 0;
}

int GetModuleInfo(void *, uint64_t address, KPLAT_IMAGEHLP_MODULE *info) {
  kplatdbg::ModuleInfo module;
  if (!info || !kplatdbg::FindModule(address, &module)) {
    KPlatSetLastError(info ? KPLAT_ERROR_MOD_NOT_FOUND : KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  memset(info, 0, sizeof *info);
  info->BaseOfImage = module.base;
  uint64_t size = module.end - module.base;
  info->ImageSize = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  kplat::CopyText(info->ImageName, sizeof info->ImageName, module.path);
  kplat::CopyText(info->LoadedImageName, sizeof info->LoadedImageName, module.path);
  const char *name = strrchr(module.path, '/');
  kplat::CopyText(info->ModuleName, sizeof info->ModuleName, name ? name + 1 : module.path);
  char *dot = strchr(info->ModuleName, '.');
  if (dot) *dot = 0;
  return 1;
}

uint32_t GetOptions() { return g_options; }
uint32_t SetOptions(uint32_t options) {
  g_options = options;
  return g_options;
}

int Initialize(void *, const char *, int) {
  if (!BindLibDw()) {
    KPlatSetLastError(KPLAT_ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (g_session) g_dw.end(g_session);
  g_session = g_dw.begin(&g_callbacks);
  if (!g_session) {
    KPlatSetLastError(KPLAT_ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  g_dw.reportBegin(g_session);
  int rc = g_dw.procReport(g_session, getpid());
  g_dw.reportEnd(g_session, nullptr, nullptr);
  if (rc != 0) {
    g_dw.end(g_session);
    g_session = nullptr;
    KPlatSetLastError(KPLAT_ERROR_ACCESS_DENIED);
    return 0;
  }
  return 1;
}

int Cleanup(void *) {
  if (g_session) g_dw.end(g_session);
  g_session = nullptr;
  return 1;
}

Dwfl_Module *SessionModule(uint64_t address) {
  if (!g_session) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Dwfl_Module *module = g_dw.addrModule(g_session, address);
  if (!module) KPlatSetLastError(KPLAT_ERROR_MOD_NOT_FOUND);
  return module;
}

// The name as a reader wants it: demangled when the options say so.
void StoreSymbolName(const char *name, char *out, size_t size) {
  if ((g_options & KPLAT_SYMOPT_UNDNAME) && name[0] == '_' && name[1] == 'Z') {
    int status = 0;
    char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && plain) {
      kplat::CopyText(out, size, plain);
      free(plain);
      return;
    }
    free(plain);
  }
  kplat::CopyText(out, size, name);
}

int GetSymFromAddr(void *, uint64_t address, uint64_t *displacement, KPLAT_IMAGEHLP_SYMBOL *symbol) {
  if (!symbol) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  Dwfl_Module *module = SessionModule(address);
  if (!module) return 0;
  GElf_Off offset = 0;
  GElf_Sym elfSymbol;
  const char *name = g_dw.addrInfo(module, address, &offset, &elfSymbol, nullptr, nullptr, nullptr);
  if (!name || !*name) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_ADDRESS);
    return 0;
  }
  size_t room = symbol->MaxNameLength ? symbol->MaxNameLength : 1;
  if (room > sizeof symbol->Name) room = sizeof symbol->Name;
  StoreSymbolName(name, symbol->Name, room);
  symbol->Address = address - offset;
  symbol->Size = static_cast<uint32_t>(elfSymbol.st_size);
  if (displacement) *displacement = offset;
  return 1;
}

int GetLineFromAddr(void *, uint64_t address, uint32_t *displacement, KPLAT_IMAGEHLP_LINE *line) {
  if (!line) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  Dwfl_Module *module = SessionModule(address);
  if (!module) return 0;
  Dwfl_Line *found = g_dw.getSrc(module, address);
  if (!found) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_ADDRESS);
    return 0;
  }
  Dwarf_Addr lineAddress = 0;
  int lineNumber = 0;
  const char *file = g_dw.lineInfo(found, &lineAddress, &lineNumber, nullptr, nullptr, nullptr);
  if (!file) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_ADDRESS);
    return 0;
  }
  kplat::CopyText(line->FileName, sizeof line->FileName, file);
  line->LineNumber = lineNumber > 0 ? static_cast<uint32_t>(lineNumber) : 0;
  line->Address = lineAddress;
  if (displacement) *displacement = static_cast<uint32_t>(address - lineAddress);
  return 1;
}

int EnumerateModules(void *, KPLAT_ENUM_MODULES_CALLBACK callback, void *context) {
  if (!callback) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct Forward {
    KPLAT_ENUM_MODULES_CALLBACK callback;
    void *context;
  } forward{callback, context};
  kplatdbg::VisitModules(
      [](const kplatdbg::ModuleInfo &module, void *raw) {
        Forward *to = static_cast<Forward *>(raw);
        return !to->callback(module.path, module.base, to->context);
      },
      &forward);
  return 1;
}

int EnumerateSymbols(void *, uint64_t base, KPLAT_ENUM_SYMBOLS_CALLBACK callback, void *context) {
  if (!callback) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  Dwfl_Module *module = SessionModule(base);
  if (!module) return 0;
  int count = g_dw.getSymtab(module);
  if (count < 0) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_DATA);
    return 0;
  }
  char name[256];
  for (int i = 1; i < count; ++i) {
    GElf_Sym symbol;
    GElf_Addr address = 0;
    GElf_Word section = 0;
    const char *raw = g_dw.getSymInfo(module, i, &symbol, &address, &section, nullptr, nullptr);
    if (!raw || !*raw || symbol.st_shndx == SHN_UNDEF) continue;
    StoreSymbolName(raw, name, sizeof name);
    if (!callback(name, address, static_cast<uint32_t>(symbol.st_size), context)) break;
  }
  return 1;
}

struct NamedProc {
  const char *name;
  void *proc;
};

const NamedProc kProcs[] = {
    {"StackWalk", reinterpret_cast<void *>(&StackWalk)},
    {"SymFunctionTableAccess", reinterpret_cast<void *>(&FunctionTableAccess)},
    {"SymGetLineFromAddr", reinterpret_cast<void *>(&GetLineFromAddr)},
    {"SymGetModuleBase", reinterpret_cast<void *>(&GetModuleBase)},
    {"SymGetModuleInfo", reinterpret_cast<void *>(&GetModuleInfo)},
    {"SymGetOptions", reinterpret_cast<void *>(&GetOptions)},
    {"SymGetSymFromAddr", reinterpret_cast<void *>(&GetSymFromAddr)},
    {"SymInitialize", reinterpret_cast<void *>(&Initialize)},
    {"SymCleanup", reinterpret_cast<void *>(&Cleanup)},
    {"SymSetOptions", reinterpret_cast<void *>(&SetOptions)},
    {"SymEnumerateModules", reinterpret_cast<void *>(&EnumerateModules)},
    {"SymEnumerateSymbols", reinterpret_cast<void *>(&EnumerateSymbols)},
    {"MiniDumpWriteDump", reinterpret_cast<void *>(&kplatdbg::MiniDumpWriteDump)},
};

}  // namespace

void *KPlatLoadDebugHelpLibrary(const char *name) {
  if (!name || strcasecmp(name, "dbghelp.dll") != 0 || !BindLibDw()) {
    KPlatSetLastError(KPLAT_ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &g_moduleToken;
}

void *KPlatGetDebugHelpProc(void *module, const char *name) {
  if (module == &g_moduleToken && name)
    for (const NamedProc &entry : kProcs)
      if (strcmp(entry.name, name) == 0) return entry.proc;
  KPlatSetLastError(KPLAT_ERROR_PROC_NOT_FOUND);
  return nullptr;
}

void *KPlatGetCurrentProcess() { return reinterpret_cast<void *>(static_cast<intptr_t>(-1)); }

int KPlatLoadProcessStatusLibrary() { return 1; }

int KPlatQueryModuleOfAddress(uint64_t address, KPLAT_MODULE_QUERY *query) {
  if (!query) return 0;
  memset(query, 0, sizeof *query);
  kplatdbg::ModuleInfo module;
  if (!kplatdbg::FindModule(address, &module)) return 0;
  query->Base = module.base;
  kplat::CopyText(query->Path, sizeof query->Path, module.path);
  const unsigned char *header = reinterpret_cast<const unsigned char *>(module.base);
  query->HasImageHeader = !KPlatIsBadReadPtr(header, SELFMAG) && memcmp(header, ELFMAG, SELFMAG) == 0;
  query->SectionCount = module.segmentCount;
  for (uint32_t i = 0; i < module.segmentCount; ++i) {
    query->Sections[i].VirtualAddress = module.segments[i].start - module.base;
    query->Sections[i].RawSize = module.segments[i].fileSize;
    query->Sections[i].VirtualSize = module.segments[i].memorySize;
  }
  return 1;
}

// --- the loaded modules ------------------------------------------------------------------

namespace kplatdbg {

namespace {
// One pass over the loaded objects; the visitor returns true to stop.
struct Walk {
  bool (*visit)(const ModuleInfo &module, void *context);
  void *context;
  uint32_t index;
  ModuleInfo module;
};

void ExecutablePath(char *out, size_t size) {
  ssize_t length = readlink("/proc/self/exe", out, size - 1);
  out[length > 0 ? length : 0] = 0;
}

void ReadBuildId(const struct dl_phdr_info *info, const ElfW(Phdr) &phdr, ModuleInfo &module) {
  // The GNU build-id note identifies the file a debugger must load.
  const unsigned char *note = reinterpret_cast<const unsigned char *>(info->dlpi_addr + phdr.p_vaddr);
  const unsigned char *noteEnd = note + phdr.p_memsz;
  while (note + sizeof(ElfW(Nhdr)) <= noteEnd) {
    const ElfW(Nhdr) *header = reinterpret_cast<const ElfW(Nhdr) *>(note);
    const unsigned char *name = note + sizeof(ElfW(Nhdr));
    const unsigned char *desc = name + ((header->n_namesz + 3) & ~3u);
    const unsigned char *next = desc + ((header->n_descsz + 3) & ~3u);
    if (next > noteEnd) return;
    if (header->n_type == NT_GNU_BUILD_ID && header->n_namesz == 4 && memcmp(name, "GNU", 4) == 0 &&
        header->n_descsz <= sizeof module.buildId) {
      memcpy(module.buildId, desc, header->n_descsz);
      module.buildIdSize = header->n_descsz;
      return;
    }
    note = next;
  }
}

int VisitObject(struct dl_phdr_info *info, size_t, void *raw) {
  Walk *walk = static_cast<Walk *>(raw);
  uint32_t index = walk->index++;
  ModuleInfo &module = walk->module;
  memset(&module, 0, sizeof module);
  uint64_t low = UINT64_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &phdr = info->dlpi_phdr[i];
    if (phdr.p_type == PT_LOAD) {
      uint64_t start = info->dlpi_addr + phdr.p_vaddr;
      uint64_t end = start + phdr.p_memsz;
      if (start < low) low = start;
      if (end > high) high = end;
      if (module.segmentCount < kMaxSegments) {
        module.segments[module.segmentCount].start = start;
        module.segments[module.segmentCount].fileSize = phdr.p_filesz;
        module.segments[module.segmentCount].memorySize = phdr.p_memsz;
        ++module.segmentCount;
      }
    } else if (phdr.p_type == PT_NOTE && module.buildIdSize == 0) {
      ReadBuildId(info, phdr, module);
    }
  }
  if (low >= high) return 0;
  module.base = low & ~static_cast<uint64_t>(4095);
  module.end = high;
  if (info->dlpi_name && *info->dlpi_name) kplat::CopyText(module.path, sizeof module.path, info->dlpi_name);
  else if (index == 0) ExecutablePath(module.path, sizeof module.path);
  else return 0;  // an unnamed object that is not the program
  return walk->visit(module, walk->context) ? 1 : 0;
}

struct ListState {
  ModuleInfo *modules;
  uint32_t capacity;
  uint32_t count;
};

bool AddToList(const ModuleInfo &module, void *raw) {
  ListState *state = static_cast<ListState *>(raw);
  if (state->count >= state->capacity) return true;
  state->modules[state->count++] = module;
  return false;
}

struct FindState {
  uint64_t address;
  ModuleInfo *found;
  bool ok;
};

bool MatchAddress(const ModuleInfo &module, void *raw) {
  FindState *state = static_cast<FindState *>(raw);
  if (state->address < module.base || state->address >= module.end) return false;
  *state->found = module;
  state->ok = true;
  return true;
}
}  // namespace

void VisitModules(bool (*visit)(const ModuleInfo &module, void *context), void *context) {
  Walk walk{visit, context, 0, {}};
  dl_iterate_phdr(VisitObject, &walk);
}

uint32_t ListModules(ModuleInfo *modules, uint32_t capacity) {
  ListState state{modules, capacity, 0};
  VisitModules(AddToList, &state);
  return state.count;
}

bool FindModule(uint64_t address, ModuleInfo *found) {
  FindState state{address, found, false};
  VisitModules(MatchAddress, &state);
  return state.ok;
}

}  // namespace kplatdbg
