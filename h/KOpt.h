// KOpt.h - the thirteen process-wide library options and the interlocked
// helpers.
#pragma once

#include <cstdint>

enum : uint32_t {
  KOPT_REPORT_LEAKS_TO_DEBUGGER = 1,
  KOPT_AUDIO_BUFFER_UNIT = 2,
  KOPT_FREE = 3,
  KOPT_AUDIO_SECTOR_ALIGNED_READS = 4,
  KOPT_LOG_TO_DEBUGGER = 5,
  KOPT_COUNTERS = 6,
  KOPT_NO_ERROR_FILES = 7,
  KOPT_READ_THREAD = 8,
  KOPT_VERIFY_CRC = 9,
  KOPT_POSITIONAL_PRINTF = 10,
  KOPT_UTF8 = 11,
  KOPT_QUIET_CORRUPTION = 12,
  KOPT_DROP_REPEATED_ERRORS = 13,
};

// Copies option `id` into the buffer; *size says how many bytes it holds on
// entry and receives the bytes copied (4 or 8). 1 on success, else 0 with
// last error 87.
int KOptGet(uint32_t id, void *buffer, uint32_t *size);
// Sets option `id` from `size` bytes (exactly 4, or 8 for option 6).
int KOptSet(uint32_t id, const void *buffer, uint32_t size);

// Direct reads for the modules that own an option.
uint32_t KOptValue(uint32_t id);

// The archive module connects option 8 by installing this provider: it starts
// the read thread when needed and returns its id and handle. Until then
// reading option 8 fails.
typedef int (*KOPT_READ_THREAD_PROVIDER)(uint32_t *threadId, uint32_t *threadHandle);
void KOptSetReadThreadProvider(KOPT_READ_THREAD_PROVIDER provider);

// Adds one to counter 0 or 1 of option 6 (which reads both); other numbers
// are ignored. The library itself never calls it.
void KOptIncrementCounter(uint32_t which);

// Interlocked helpers. Increment and decrement return the new value, add and
// subtract the old one; exchange and compare-exchange the old value.
int32_t KInterlockedExchange(volatile int32_t *target, int32_t value);
int32_t KInterlockedCompareExchange(volatile int32_t *target, int32_t exchange, int32_t comparand);
int32_t KInterlockedIncrement(volatile int32_t *target);
int32_t KInterlockedDecrement(volatile int32_t *target);
int32_t KInterlockedAdd(volatile int32_t *target, int32_t value);
int32_t KInterlockedSubtract(volatile int32_t *target, int32_t value);
int64_t KInterlockedExchange64(volatile int64_t *target, int64_t value);
int64_t KInterlockedCompareExchange64(volatile int64_t *target, int64_t exchange, int64_t comparand);
int64_t KInterlockedIncrement64(volatile int64_t *target);
int64_t KInterlockedDecrement64(volatile int64_t *target);
int64_t KInterlockedAdd64(volatile int64_t *target, int64_t value);
int64_t KInterlockedSubtract64(volatile int64_t *target, int64_t value);
// A 64-bit value kept as two 32-bit halves, each updated atomically with the
// carry applied separately: cheap, but a reader may see a torn pair.
struct KINTERLOCKED_PAIR {
  volatile uint32_t low;
  volatile uint32_t high;
};
void KInterlockedPairAdd(KINTERLOCKED_PAIR *target, uint64_t value);
void KInterlockedPairSubtract(KINTERLOCKED_PAIR *target, uint64_t value);
