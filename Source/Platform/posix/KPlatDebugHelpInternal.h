// KPlatDebugHelpInternal.h - what the Linux debug-help backend and its
// mini-dump writer share: the loaded modules as the dynamic loader lists them.
#pragma once

#include "KPlatDebugHelp.h"

#include <cstdint>

namespace kplatdbg {

constexpr uint32_t kMaxModules = 512;
constexpr uint32_t kMaxSegments = KPLAT_MODULE_MAX_SECTIONS;

struct Segment {
  uint64_t start;  // absolute address
  uint64_t fileSize;
  uint64_t memorySize;
};

struct ModuleInfo {
  uint64_t base;  // the first loadable segment's page
  uint64_t end;   // the end of the last loadable segment
  char path[260];
  uint32_t segmentCount;
  Segment segments[kMaxSegments];
  uint8_t buildId[40];
  uint32_t buildIdSize;
};

// Calls visit for every loaded object with a file (the program first); a
// visitor that returns true stops the walk.
void VisitModules(bool (*visit)(const ModuleInfo &module, void *context), void *context);
uint32_t ListModules(ModuleInfo *modules, uint32_t capacity);
bool FindModule(uint64_t address, ModuleInfo *found);

int MiniDumpWriteDump(void *process, uint32_t processId, KPLAT_FILE file, uint32_t dumpType,
                      const KPLAT_MINIDUMP_EXCEPTION_INFORMATION *exception,
                      const KPLAT_MINIDUMP_USER_STREAM_INFORMATION *userStreams, const void *callback);

}  // namespace kplatdbg
