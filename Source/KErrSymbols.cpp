// KErrSymbols.cpp - services on the debug-help library for programs: a
// symbol context, capturing the caller's stack as addresses and turning
// addresses into "module symbol+displacement file(line)" texts, cached in
// the string table.
#include "KErr.h"
#include "KErrInternal.h"
#include "KStr.h"

#include "KPlatBase.h"
#include "KPlatCrash.h"

#include <cstdio>
#include <cstring>

// 1 while the symbol context is open; an open context holds one debug-help reference until it is
// closed.
static int g_symbolContext;

// Opening is not counted: a second open returns 1 at once, and a single close ends the context for
// all users. Closing without an open context returns 0.
int KErrSymOpen(int open) {
  if (open) {
    if (g_symbolContext) return 1;
    if (!KErrLoadDebugHelp()) {
      // A failed load has counted its reference too, so it is given back.
      KErrReleaseDebugHelp();
      return 0;
    }
    KErrEnterDebugHelpLock();
    int ok = KErrInitializeSymbols(0);
    if (ok) g_symbolContext = 1;
    KErrLeaveDebugHelpLock();
    if (!ok) KErrReleaseDebugHelp();
    return ok;
  }
  if (!g_symbolContext) return 0;
  KErrEnterDebugHelpLock();
  KErrDebugHelpFunctions().SymCleanup(KPlatGetCurrentProcess());
  g_symbolContext = 0;
  KErrLeaveDebugHelpLock();
  KErrReleaseDebugHelp();
  return 1;
}

__attribute__((noinline)) int KErrCaptureStack(uintptr_t *addresses, uint32_t *count, uint32_t skip) {
  if (!count) return 0;
  // The count is the capacity on entry and the number of stored addresses on return. A walk that
  // finds nothing still returns 1.
  uint32_t capacity = *count;
  *count = 0;
  if (!KErrSymOpen(1)) return 0;
  KErrEnterDebugHelpLock();
  const KErrDebugHelp &dbg = KErrDebugHelpFunctions();
  KPLAT_STACKFRAME frame;
  memset(&frame, 0, sizeof frame);
  KPlatGetCallerPosition(&frame.AddrPC, &frame.AddrFrame, &frame.AddrStack);
  // Skipped frames count towards the limit of 32: with skip 2 and capacity 10, frames 2 to 11 are
  // stored.
  for (uint32_t i = 0; i < 32 && *count < capacity && addresses; ++i) {
    if (!dbg.StackWalk(KPLAT_IMAGE_FILE_MACHINE_AMD64, KPlatGetCurrentProcess(), KPlatGetCurrentThreadId(), &frame,
                       nullptr, nullptr, reinterpret_cast<void *>(dbg.SymFunctionTableAccess),
                       reinterpret_cast<void *>(dbg.SymGetModuleBase), nullptr))
      break;
    if (frame.AddrPC != 0 && i >= skip) addresses[(*count)++] = static_cast<uintptr_t>(frame.AddrPC);
  }
  KErrLeaveDebugHelpLock();
  return 1;
}

int KErrAddressesToText(const uintptr_t *addresses, uint32_t count, char (*texts)[256]) {
  if (!KErrSymOpen(1)) return 0;
  if (!addresses || !texts) return 1;
  KErrEnterDebugHelpLock();
  for (uint32_t i = 0; i < count; ++i) {
    char key[32];
    // The address is the cache key, so an address found in the table is not resolved again.
    snprintf(key, sizeof key, "<sym-%016llX>", static_cast<unsigned long long>(addresses[i]));
    if (const char *cached = KStrTableLookup(key)) {
      snprintf(texts[i], 256, "%s", cached);
      KStrTableLookup(nullptr);
      continue;
    }
    KErrResolved resolved;
    // The failure bits are not needed, because each field is filled anyway: an address that
    // nothing knows reads "<unknown module> <unknown symbol>+0 (0)".
    KErrResolveAddress(addresses[i], &resolved);
    // Long names are cut to the buffer.
    if (snprintf(texts[i], 256, "%s %s+%d %s(%d)", resolved.module, resolved.symbol,
                 static_cast<int>(resolved.displacement), resolved.source, static_cast<int>(resolved.line)) < 0)
      texts[i][0] = 0;
    KStrTableAdd(key, texts[i]);
  }
  KErrLeaveDebugHelpLock();
  return 1;
}
