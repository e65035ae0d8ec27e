// KPlatDebugHelp.h - the platform's debug-help library, bound by name at run
// time: stack walks, symbols and source lines, the loaded modules and the
// mini-dump writer, plus the module query the manual stack trace needs.
//
// The library is reached as on Windows: KPlatLoadDebugHelpLibrary("dbghelp.dll")
// gives a module handle (null when the library cannot be loaded, last error
// set) and KPlatGetDebugHelpProc looks its functions up by their names, with
// the signatures below (addresses widened to 64 bits). The Linux backend binds
// libdw (elfutils) with dlopen for symbols and lines, walks frames by frame
// pointer and lists modules from the dynamic loader; KILN_DEBUGHELP_LIBRARY
// names another libdw to bind ("none" for none).
#pragma once

#include <cstddef>
#include <cstdint>

#include "KPlatCrash.h"
#include "KPlatFile.h"

#define KPLAT_IMAGE_FILE_MACHINE_I386  0x014Cu
#define KPLAT_IMAGE_FILE_MACHINE_AMD64 0x8664u

// Symbol options.
#define KPLAT_SYMOPT_UNDNAME        0x00000002u
#define KPLAT_SYMOPT_DEFERRED_LOADS 0x00000004u
#define KPLAT_SYMOPT_LOAD_LINES     0x00000010u

// Mini-dump types and stream types.
#define KPLAT_MINIDUMP_WITH_INDIRECTLY_REFERENCED_MEMORY 0x00000040u

// A stack frame: flat addresses.
struct KPLAT_STACKFRAME {
  uint64_t AddrPC;
  uint64_t AddrReturn;
  uint64_t AddrFrame;
  uint64_t AddrStack;
  uint64_t Params[4];
  uint32_t Reserved;  // the walker's own state; 0 before the first call
};

struct KPLAT_IMAGEHLP_SYMBOL {
  uint64_t Address;
  uint32_t Size;
  uint32_t MaxNameLength;  // room in Name, including the NUL
  char Name[256];
};

struct KPLAT_IMAGEHLP_LINE {
  uint64_t Address;
  uint32_t LineNumber;
  char FileName[260];
};

struct KPLAT_IMAGEHLP_MODULE {
  uint64_t BaseOfImage;
  uint32_t ImageSize;
  char ModuleName[32];
  char ImageName[256];
  char LoadedImageName[256];
};

struct KPLAT_MINIDUMP_EXCEPTION_INFORMATION {
  uint32_t ThreadId;
  KPLAT_EXCEPTION_POINTERS *ExceptionPointers;
};

struct KPLAT_MINIDUMP_USER_STREAM {
  uint32_t Type;
  uint32_t BufferSize;
  const void *Buffer;
};

struct KPLAT_MINIDUMP_USER_STREAM_INFORMATION {
  uint32_t UserStreamCount;
  const KPLAT_MINIDUMP_USER_STREAM *UserStreamArray;
};

typedef int (*KPLAT_ENUM_MODULES_CALLBACK)(const char *moduleName, uint64_t baseOfDll, void *context);
typedef int (*KPLAT_ENUM_SYMBOLS_CALLBACK)(const char *symbolName, uint64_t symbolAddress, uint32_t symbolSize,
                                           void *context);

// The functions, under the names KPlatGetDebugHelpProc knows them by. The
// process argument is KPlatGetCurrentProcess(); a thread is a thread id.
typedef int (*KPLAT_PFN_STACKWALK)(uint32_t machineType, void *process, uint32_t thread, KPLAT_STACKFRAME *frame,
                                   void *context, void *readMemory, void *functionTableAccess, void *getModuleBase,
                                   void *translateAddress);                    // "StackWalk"
typedef void *(*KPLAT_PFN_FUNCTIONTABLEACCESS)(void *process, uint64_t address);  // "SymFunctionTableAccess"
typedef int (*KPLAT_PFN_GETLINEFROMADDR)(void *process, uint64_t address, uint32_t *displacement,
                                         KPLAT_IMAGEHLP_LINE *line);           // "SymGetLineFromAddr"
typedef uint64_t (*KPLAT_PFN_GETMODULEBASE)(void *process, uint64_t address);  // "SymGetModuleBase"
typedef int (*KPLAT_PFN_GETMODULEINFO)(void *process, uint64_t address,
                                       KPLAT_IMAGEHLP_MODULE *info);           // "SymGetModuleInfo"
typedef uint32_t (*KPLAT_PFN_GETOPTIONS)();                                   // "SymGetOptions"
typedef int (*KPLAT_PFN_GETSYMFROMADDR)(void *process, uint64_t address, uint64_t *displacement,
                                        KPLAT_IMAGEHLP_SYMBOL *symbol);        // "SymGetSymFromAddr"
typedef int (*KPLAT_PFN_INITIALIZE)(void *process, const char *searchPath, int invadeProcess);  // "SymInitialize"
typedef int (*KPLAT_PFN_CLEANUP)(void *process);                              // "SymCleanup"
typedef uint32_t (*KPLAT_PFN_SETOPTIONS)(uint32_t options);                   // "SymSetOptions"
typedef int (*KPLAT_PFN_ENUMERATEMODULES)(void *process, KPLAT_ENUM_MODULES_CALLBACK callback,
                                          void *context);                      // "SymEnumerateModules"
typedef int (*KPLAT_PFN_ENUMERATESYMBOLS)(void *process, uint64_t baseOfDll, KPLAT_ENUM_SYMBOLS_CALLBACK callback,
                                          void *context);                      // "SymEnumerateSymbols"
// "MiniDumpWriteDump": the dump goes into an open file of KPlatFile.h.
typedef int (*KPLAT_PFN_MINIDUMPWRITEDUMP)(void *process, uint32_t processId, KPLAT_FILE file, uint32_t dumpType,
                                           const KPLAT_MINIDUMP_EXCEPTION_INFORMATION *exception,
                                           const KPLAT_MINIDUMP_USER_STREAM_INFORMATION *userStreams,
                                           const void *callback);

// LoadLibrary / GetModuleHandle for the debug-help library: the module of
// that name, or null (last error 126) when it cannot be bound. A module that
// was bound once stays bound.
void *KPlatLoadDebugHelpLibrary(const char *name);
// GetProcAddress: the function of that name, or null (last error 127).
void *KPlatGetDebugHelpProc(void *module, const char *name);
// The pseudo-handle of the current process.
void *KPlatGetCurrentProcess();
// Makes sure the process-status library is there (Windows' psapi.dll);
// nothing to load on this platform.
int KPlatLoadProcessStatusLibrary();

// --- the module of an address (VirtualQuery's allocation base and the image's
// section table) -------------------------------------------------------------
#define KPLAT_MODULE_MAX_SECTIONS 16
struct KPLAT_MODULE_SECTION {
  uint64_t VirtualAddress;  // from the module's base
  uint64_t RawSize;
  uint64_t VirtualSize;
};
struct KPLAT_MODULE_QUERY {
  uint64_t Base;  // 0 when the address is inside no module
  char Path[260];  // empty when the module has no file name
  int HasImageHeader;
  uint32_t SectionCount;
  KPLAT_MODULE_SECTION Sections[KPLAT_MODULE_MAX_SECTIONS];
};
// Fills the query for the module holding the address; 0 (and Base 0) when
// none does. Never faults.
int KPlatQueryModuleOfAddress(uint64_t address, KPLAT_MODULE_QUERY *query);
