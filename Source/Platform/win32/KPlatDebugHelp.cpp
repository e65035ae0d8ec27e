// KPlatDebugHelp.cpp - Windows backend of the debug-help library: dbghelp.dll
// and psapi.dll loaded by name at run time, each layer function a small
// adapter over the system's 64-bit call (StackWalk64, SymFromAddr,
// SymGetLineFromAddr64, SymEnumerateModules64, SymEnumSymbols ...) that
// turns the layer's records into dbghelp's and back.
//
// The layer's functions have the C calling convention and its own records,
// so the procedures handed out are these adapters, never dbghelp's own.
// Callers serialise every call (the error module holds its debug-help lock),
// as dbghelp requires, so the walk's state below needs no lock of its own.
#include "KPlatDebugHelp.h"

#include "KPlatBase.h"
#include "KPlatDebugHelpInternal.h"
#include "KPlatMem.h"
#include "KPlatRawBuffer.h"

#include <windows.h>
#include <dbghelp.h>

#include <cstring>

namespace {

// --- dbghelp.dll, bound at run time ------------------------------------------------

struct DbgHelp {
  HMODULE module;
  decltype(&StackWalk64) stackWalk;
  decltype(&SymFunctionTableAccess64) functionTableAccess;
  decltype(&SymGetModuleBase64) getModuleBase;
  decltype(&SymGetLineFromAddr64) getLineFromAddr;
  decltype(&SymGetModuleInfo64) getModuleInfo;
  decltype(&SymGetOptions) getOptions;
  decltype(&SymSetOptions) setOptions;
  decltype(&SymFromAddr) fromAddr;
  decltype(&SymInitialize) initialize;
  decltype(&SymCleanup) cleanup;
  decltype(&SymEnumerateModules64) enumerateModules;
  decltype(&SymEnumSymbols) enumSymbols;
};

DbgHelp g_dbg;

template <typename T> void Bind(T &slot, const char *name) {
  slot = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(g_dbg.module, name)));
}

// KILN_DEBUGHELP_LIBRARY names another library to load in its place, or
// "none" for none, as the Linux backend reads it.
bool BindDbgHelp(const char *name) {
  if (g_dbg.module) return true;
  char other[MAX_PATH];
  DWORD length = GetEnvironmentVariableA("KILN_DEBUGHELP_LIBRARY", other, sizeof other);
  if (length > 0 && length < sizeof other) {
    if (strcmp(other, "none") == 0) return false;
    name = other;
  }
  HMODULE module = LoadLibraryA(name);
  if (!module) return false;
  g_dbg.module = module;
  Bind(g_dbg.stackWalk, "StackWalk64");
  Bind(g_dbg.functionTableAccess, "SymFunctionTableAccess64");
  Bind(g_dbg.getModuleBase, "SymGetModuleBase64");
  Bind(g_dbg.getLineFromAddr, "SymGetLineFromAddr64");
  Bind(g_dbg.getModuleInfo, "SymGetModuleInfo64");
  Bind(g_dbg.getOptions, "SymGetOptions");
  Bind(g_dbg.setOptions, "SymSetOptions");
  Bind(g_dbg.fromAddr, "SymFromAddr");
  Bind(g_dbg.initialize, "SymInitialize");
  Bind(g_dbg.cleanup, "SymCleanup");
  Bind(g_dbg.enumerateModules, "SymEnumerateModules64");
  Bind(g_dbg.enumSymbols, "SymEnumSymbols");
  return true;
}

HANDLE Process(void *process) { return process ? static_cast<HANDLE>(process) : GetCurrentProcess(); }

int Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// --- the stack walk ----------------------------------------------------------------
//
// StackWalk64 keeps its state in its frame record and in the CONTEXT it
// updates; the layer's record has only a word for it, so the walk's own
// CONTEXT and frame live here (one walk at a time).

#if defined(_WIN64)
constexpr DWORD kMachine = IMAGE_FILE_MACHINE_AMD64;
#else
constexpr DWORD kMachine = IMAGE_FILE_MACHINE_I386;
#endif

CONTEXT g_walkContext;
STACKFRAME64 g_walkFrame;
uint32_t g_walkStep;
DWORD g_walkEnded;  // the error that ended the walk, 0 while it goes on

void StartWalk(const KPLAT_STACKFRAME &frame, const KPLAT_CONTEXT *start) {
  memset(&g_walkContext, 0, sizeof g_walkContext);
  memset(&g_walkFrame, 0, sizeof g_walkFrame);
  g_walkContext.ContextFlags = CONTEXT_FULL;
#if defined(_WIN64)
  if (start) {
    g_walkContext.Rax = start->Rax, g_walkContext.Rbx = start->Rbx, g_walkContext.Rcx = start->Rcx;
    g_walkContext.Rdx = start->Rdx, g_walkContext.Rsi = start->Rsi, g_walkContext.Rdi = start->Rdi;
    g_walkContext.R8 = start->R8, g_walkContext.R9 = start->R9, g_walkContext.R10 = start->R10;
    g_walkContext.R11 = start->R11, g_walkContext.R12 = start->R12, g_walkContext.R13 = start->R13;
    g_walkContext.R14 = start->R14, g_walkContext.R15 = start->R15;
  }
  g_walkContext.Rip = frame.AddrPC;
  g_walkContext.Rbp = frame.AddrFrame;
  g_walkContext.Rsp = frame.AddrStack;
#else
  if (start) {
    g_walkContext.Eax = static_cast<DWORD>(start->Rax), g_walkContext.Ebx = static_cast<DWORD>(start->Rbx);
    g_walkContext.Ecx = static_cast<DWORD>(start->Rcx), g_walkContext.Edx = static_cast<DWORD>(start->Rdx);
    g_walkContext.Esi = static_cast<DWORD>(start->Rsi), g_walkContext.Edi = static_cast<DWORD>(start->Rdi);
  }
  g_walkContext.Eip = static_cast<DWORD>(frame.AddrPC);
  g_walkContext.Ebp = static_cast<DWORD>(frame.AddrFrame);
  g_walkContext.Esp = static_cast<DWORD>(frame.AddrStack);
#endif
  g_walkFrame.AddrPC.Offset = frame.AddrPC;
  g_walkFrame.AddrPC.Mode = AddrModeFlat;
  g_walkFrame.AddrFrame.Offset = frame.AddrFrame;
  g_walkFrame.AddrFrame.Mode = AddrModeFlat;
  g_walkFrame.AddrStack.Offset = frame.AddrStack;
  g_walkFrame.AddrStack.Mode = AddrModeFlat;
  g_walkStep = 0;
  g_walkEnded = 0;
}

// The machine word is this build's whatever the caller says, and the
// walker's helpers are dbghelp's own: the caller's have the layer's
// calling convention.
int WalkStack(uint32_t, void *process, uint32_t, KPLAT_STACKFRAME *frame, void *context, void *, void *, void *,
              void *) {
  if (!frame) return Fail(ERROR_INVALID_PARAMETER);
  if (!g_dbg.stackWalk) return Fail(ERROR_PROC_NOT_FOUND);
  if (frame->Reserved == 0 || frame->Reserved != g_walkStep) StartWalk(*frame, static_cast<const KPLAT_CONTEXT *>(context));
  if (g_walkEnded) return Fail(g_walkEnded);
  SetLastError(ERROR_SUCCESS);
  if (!g_dbg.stackWalk(kMachine, Process(process), GetCurrentThread(), &g_walkFrame, &g_walkContext, nullptr,
                       g_dbg.functionTableAccess, g_dbg.getModuleBase, nullptr)) {
    g_walkEnded = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_NO_MORE_ITEMS;
    // The first frame is the one the walk starts at, even where dbghelp
    // cannot take a step from it (a jump to a null pointer): it is the
    // crash's own address.
    if (g_walkStep != 0) return Fail(g_walkEnded);
    memset(frame->Params, 0, sizeof frame->Params);
    frame->AddrReturn = 0;
    frame->Reserved = g_walkStep = 1;
    return 1;
  }
  frame->AddrPC = g_walkFrame.AddrPC.Offset;
  frame->AddrReturn = g_walkFrame.AddrReturn.Offset;
  frame->AddrFrame = g_walkFrame.AddrFrame.Offset;
  frame->AddrStack = g_walkFrame.AddrStack.Offset;
  for (int i = 0; i < 4; ++i) frame->Params[i] = g_walkFrame.Params[i];
  // A non-zero mark of this walk, so that a fresh record starts a new one.
  frame->Reserved = g_walkStep = g_walkStep + 1;
  return 1;
}

void *FunctionTableAccess(void *process, uint64_t address) {
  return g_dbg.functionTableAccess ? g_dbg.functionTableAccess(Process(process), address) : nullptr;
}

uint64_t GetModuleBase(void *process, uint64_t address) {
  return g_dbg.getModuleBase ? g_dbg.getModuleBase(Process(process), address) : 0;
}

int GetModuleInfo(void *process, uint64_t address, KPLAT_IMAGEHLP_MODULE *info) {
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  if (!g_dbg.getModuleInfo) return Fail(ERROR_PROC_NOT_FOUND);
  IMAGEHLP_MODULE64 module;
  memset(&module, 0, sizeof module);
  module.SizeOfStruct = sizeof module;
  if (!g_dbg.getModuleInfo(Process(process), address, &module)) return 0;
  memset(info, 0, sizeof *info);
  info->BaseOfImage = module.BaseOfImage;
  info->ImageSize = module.ImageSize;
  // The module's name is its file's name without the extension, which some
  // dbghelp versions (Wine's) leave on.
  kplat::CopyText(info->ModuleName, sizeof info->ModuleName, module.ModuleName);
  if (char *dot = strrchr(info->ModuleName, '.')) *dot = 0;
  kplat::CopyText(info->ImageName, sizeof info->ImageName, module.ImageName);
  kplat::CopyText(info->LoadedImageName, sizeof info->LoadedImageName, module.LoadedImageName);
  return 1;
}

uint32_t GetOptions() { return g_dbg.getOptions ? g_dbg.getOptions() : 0; }
uint32_t SetOptions(uint32_t options) { return g_dbg.setOptions ? g_dbg.setOptions(options) : 0; }

int Initialize(void *process, const char *searchPath, int invadeProcess) {
  if (!g_dbg.initialize) return Fail(ERROR_PROC_NOT_FOUND);
  return g_dbg.initialize(Process(process), searchPath, invadeProcess ? TRUE : FALSE) ? 1 : 0;
}

int Cleanup(void *process) {
  if (!g_dbg.cleanup) return Fail(ERROR_PROC_NOT_FOUND);
  return g_dbg.cleanup(Process(process)) ? 1 : 0;
}

int GetSymFromAddr(void *process, uint64_t address, uint64_t *displacement, KPLAT_IMAGEHLP_SYMBOL *symbol) {
  if (!symbol) return Fail(ERROR_INVALID_PARAMETER);
  if (!g_dbg.fromAddr) return Fail(ERROR_PROC_NOT_FOUND);
  union {
    SYMBOL_INFO info;
    char room[sizeof(SYMBOL_INFO) + sizeof symbol->Name];
  } found;
  memset(&found, 0, sizeof found);
  found.info.SizeOfStruct = sizeof(SYMBOL_INFO);
  found.info.MaxNameLen = sizeof symbol->Name;
  DWORD64 offset = 0;
  if (!g_dbg.fromAddr(Process(process), address, &offset, &found.info)) return 0;
  size_t room = symbol->MaxNameLength ? symbol->MaxNameLength : 1;
  if (room > sizeof symbol->Name) room = sizeof symbol->Name;
  kplat::CopyText(symbol->Name, room, found.info.Name);
  symbol->Address = found.info.Address;
  symbol->Size = found.info.Size;
  if (displacement) *displacement = offset;
  return 1;
}

int GetLineFromAddr(void *process, uint64_t address, uint32_t *displacement, KPLAT_IMAGEHLP_LINE *line) {
  if (!line) return Fail(ERROR_INVALID_PARAMETER);
  if (!g_dbg.getLineFromAddr) return Fail(ERROR_PROC_NOT_FOUND);
  IMAGEHLP_LINE64 found;
  memset(&found, 0, sizeof found);
  found.SizeOfStruct = sizeof found;
  DWORD offset = 0;
  if (!g_dbg.getLineFromAddr(Process(process), address, &offset, &found)) return 0;
  kplat::CopyText(line->FileName, sizeof line->FileName, found.FileName);
  line->LineNumber = found.LineNumber;
  line->Address = found.Address;
  if (displacement) *displacement = offset;
  return 1;
}

struct ModuleForward {
  KPLAT_ENUM_MODULES_CALLBACK callback;
  void *context;
};

BOOL CALLBACK ForwardModule(PCSTR name, DWORD64 base, PVOID raw) {
  ModuleForward *to = static_cast<ModuleForward *>(raw);
  return to->callback(name, base, to->context) ? TRUE : FALSE;
}

int EnumerateModules(void *process, KPLAT_ENUM_MODULES_CALLBACK callback, void *context) {
  if (!callback) return Fail(ERROR_INVALID_PARAMETER);
  if (!g_dbg.enumerateModules) return Fail(ERROR_PROC_NOT_FOUND);
  ModuleForward forward{callback, context};
  return g_dbg.enumerateModules(Process(process), ForwardModule, &forward) ? 1 : 0;
}

struct SymbolForward {
  KPLAT_ENUM_SYMBOLS_CALLBACK callback;
  void *context;
};

BOOL CALLBACK ForwardSymbol(PSYMBOL_INFO symbol, ULONG size, PVOID raw) {
  SymbolForward *to = static_cast<SymbolForward *>(raw);
  return to->callback(symbol->Name, symbol->Address, size, to->context) ? TRUE : FALSE;
}

int EnumerateSymbols(void *process, uint64_t base, KPLAT_ENUM_SYMBOLS_CALLBACK callback, void *context) {
  if (!callback) return Fail(ERROR_INVALID_PARAMETER);
  if (!g_dbg.enumSymbols) return Fail(ERROR_PROC_NOT_FOUND);
  SymbolForward forward{callback, context};
  return g_dbg.enumSymbols(Process(process), base, "*", ForwardSymbol, &forward) ? 1 : 0;
}

struct NamedProc {
  const char *name;
  void *proc;
  bool bound;  // whether dbghelp has the call behind it
};

}  // namespace

void *KPlatLoadDebugHelpLibrary(const char *name) {
  if (!name || !BindDbgHelp(name)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return g_dbg.module;
}

void *KPlatGetDebugHelpProc(void *module, const char *name) {
  if (module && module == g_dbg.module && name) {
    const NamedProc procs[] = {
        {"StackWalk", reinterpret_cast<void *>(&WalkStack), g_dbg.stackWalk != nullptr},
        {"SymFunctionTableAccess", reinterpret_cast<void *>(&FunctionTableAccess),
         g_dbg.functionTableAccess != nullptr},
        {"SymGetLineFromAddr", reinterpret_cast<void *>(&GetLineFromAddr), g_dbg.getLineFromAddr != nullptr},
        {"SymGetModuleBase", reinterpret_cast<void *>(&GetModuleBase), g_dbg.getModuleBase != nullptr},
        {"SymGetModuleInfo", reinterpret_cast<void *>(&GetModuleInfo), g_dbg.getModuleInfo != nullptr},
        {"SymGetOptions", reinterpret_cast<void *>(&GetOptions), g_dbg.getOptions != nullptr},
        {"SymGetSymFromAddr", reinterpret_cast<void *>(&GetSymFromAddr), g_dbg.fromAddr != nullptr},
        {"SymInitialize", reinterpret_cast<void *>(&Initialize), g_dbg.initialize != nullptr},
        {"SymCleanup", reinterpret_cast<void *>(&Cleanup), g_dbg.cleanup != nullptr},
        {"SymSetOptions", reinterpret_cast<void *>(&SetOptions), g_dbg.setOptions != nullptr},
        {"SymEnumerateModules", reinterpret_cast<void *>(&EnumerateModules), g_dbg.enumerateModules != nullptr},
        {"SymEnumerateSymbols", reinterpret_cast<void *>(&EnumerateSymbols), g_dbg.enumSymbols != nullptr},
        {"MiniDumpWriteDump", reinterpret_cast<void *>(&kplatdbg::MiniDumpWriteDump),
         kplatdbg::MiniDumpAvailable(g_dbg.module)},
    };
    for (const NamedProc &entry : procs)
      if (strcmp(entry.name, name) == 0 && entry.bound) return entry.proc;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

void *KPlatGetCurrentProcess() { return GetCurrentProcess(); }

int KPlatLoadProcessStatusLibrary() { return LoadLibraryA("psapi.dll") != nullptr; }

int KPlatQueryModuleOfAddress(uint64_t address, KPLAT_MODULE_QUERY *query) {
  if (!query) return 0;
  memset(query, 0, sizeof *query);
  MEMORY_BASIC_INFORMATION info;
  if (address > UINTPTR_MAX ||
      VirtualQuery(reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), &info, sizeof info) == 0 ||
      info.Type != MEM_IMAGE || !info.AllocationBase)
    return 0;
  uintptr_t base = reinterpret_cast<uintptr_t>(info.AllocationBase);
  query->Base = base;
  if (!GetModuleFileNameA(static_cast<HMODULE>(info.AllocationBase), query->Path, sizeof query->Path))
    query->Path[0] = 0;
  query->Path[sizeof query->Path - 1] = 0;
  // The headers are read only where they can be read.
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  if (KPlatIsBadReadPtr(dos, sizeof *dos) || dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) return 1;
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + static_cast<uintptr_t>(dos->e_lfanew));
  if (KPlatIsBadReadPtr(nt, sizeof *nt) || nt->Signature != IMAGE_NT_SIGNATURE) return 1;
  const IMAGE_SECTION_HEADER *sections = IMAGE_FIRST_SECTION(nt);
  uint32_t count = nt->FileHeader.NumberOfSections;
  if (count > KPLAT_MODULE_MAX_SECTIONS) count = KPLAT_MODULE_MAX_SECTIONS;
  if (KPlatIsBadReadPtr(sections, count * sizeof *sections)) return 1;
  query->HasImageHeader = 1;
  query->SectionCount = count;
  for (uint32_t i = 0; i < count; ++i) {
    query->Sections[i].VirtualAddress = sections[i].VirtualAddress;
    query->Sections[i].RawSize = sections[i].SizeOfRawData;
    query->Sections[i].VirtualSize = sections[i].Misc.VirtualSize;
  }
  return 1;
}
