// KPlatDebugHelpInternal.h - what the Windows debug-help backend and its
// mini-dump adapter share.
#pragma once

#include "KPlatDebugHelp.h"

#include <windows.h>

namespace kplatdbg {

// Whether the loaded dbghelp module has MiniDumpWriteDump (bound on the first
// question).
bool MiniDumpAvailable(HMODULE dbghelp);

// The layer's MiniDumpWriteDump over dbghelp's.
int MiniDumpWriteDump(void *process, uint32_t processId, KPLAT_FILE file, uint32_t dumpType,
                      const KPLAT_MINIDUMP_EXCEPTION_INFORMATION *exception,
                      const KPLAT_MINIDUMP_USER_STREAM_INFORMATION *userStreams, const void *callback);

}  // namespace kplatdbg
