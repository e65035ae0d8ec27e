// KOpt.cpp - the thirteen library options and the interlocked helpers.
//
// Options are plain process-wide words without a lock: each belongs to one
// module, which reads it whenever it needs it. Set them at start-up.
#include "KOpt.h"

#include "KErr.h"
#include "KPlatAtomic.h"

#include <cstring>

static uint32_t g_options[14];   // by id; 6 and 8 are not stored here
static uint32_t g_counters[2];   // option 6
static KOPT_READ_THREAD_PROVIDER g_readThreadProvider;

void KOptSetReadThreadProvider(KOPT_READ_THREAD_PROVIDER provider) { g_readThreadProvider = provider; }

uint32_t KOptValue(uint32_t id) {
  if (id == 0 || id >= 14 || id == KOPT_COUNTERS || id == KOPT_READ_THREAD) return 0;
  return __atomic_load_n(&g_options[id], __ATOMIC_RELAXED);
}

int KOptGet(uint32_t id, void *buffer, uint32_t *size) {
  KErrSetLastError(87);
  if (!buffer || !size) return 0;
  if (id == KOPT_COUNTERS) {
    if (*size < 8) return 0;
    memcpy(buffer, g_counters, 8);
    *size = 8;
  } else if (id == KOPT_READ_THREAD) {
    if (*size < 8) return 0;
    uint32_t thread[2] = {0, 0};
    if (!g_readThreadProvider || !g_readThreadProvider(&thread[0], &thread[1])) return 0;
    memcpy(buffer, thread, 8);
    *size = 8;
  } else if (id >= 1 && id <= 13) {
    if (*size < 4) return 0;
    uint32_t value = KOptValue(id);
    memcpy(buffer, &value, 4);
    *size = 4;
  } else {
    return 0;
  }
  KErrSetLastError(0);
  return 1;
}

int KOptSet(uint32_t id, const void *buffer, uint32_t size) {
  KErrSetLastError(87);
  if (!buffer) return 0;
  if (id == KOPT_COUNTERS) {
    if (size != 8) return 0;
    memcpy(g_counters, buffer, 8);
  } else if (id >= 1 && id <= 13 && id != KOPT_READ_THREAD) {
    if (size != 4) return 0;
    uint32_t value;
    memcpy(&value, buffer, 4);
    if (id == KOPT_AUDIO_BUFFER_UNIT && (value == 0 || ((value - 1) ^ value) != 2 * value - 1)) return 0;
    if (id >= 9) value = value != 0;
    __atomic_store_n(&g_options[id], value, __ATOMIC_RELAXED);
  } else {
    return 0;
  }
  KErrSetLastError(0);
  return 1;
}

// The two counters of option 6 have an increment routine each; nothing in
// the library calls them.
void KOptIncrementCounter(uint32_t which) {
  if (which < 2) __atomic_add_fetch(&g_counters[which], 1u, __ATOMIC_SEQ_CST);
}

// --- interlocked helpers -------------------------------------------------------------

int32_t KInterlockedExchange(volatile int32_t *target, int32_t value) { return KPlatInterlockedExchange(target, value); }
int32_t KInterlockedCompareExchange(volatile int32_t *target, int32_t exchange, int32_t comparand) {
  return KPlatInterlockedCompareExchange(target, exchange, comparand);
}
int32_t KInterlockedIncrement(volatile int32_t *target) { return KPlatInterlockedIncrement(target); }
int32_t KInterlockedDecrement(volatile int32_t *target) { return KPlatInterlockedDecrement(target); }
int32_t KInterlockedAdd(volatile int32_t *target, int32_t value) { return KPlatInterlockedExchangeAdd(target, value); }
int32_t KInterlockedSubtract(volatile int32_t *target, int32_t value) {
  return KPlatInterlockedExchangeAdd(target, static_cast<int32_t>(0u - static_cast<uint32_t>(value)));
}

// The 64-bit family is built on the 64-bit compare-exchange, as on systems
// without a native 64-bit add.
template <typename Update>
static int64_t Update64(volatile int64_t *target, Update update, bool returnNew) {
  int64_t old = *target;
  for (;;) {
    int64_t wanted = update(old);
    int64_t seen = KPlatInterlockedCompareExchange64(target, wanted, old);
    if (seen == old) return returnNew ? wanted : old;
    old = seen;
  }
}

static int64_t Wrap(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t KInterlockedExchange64(volatile int64_t *target, int64_t value) {
  return Update64(target, [value](int64_t) { return value; }, false);
}
int64_t KInterlockedCompareExchange64(volatile int64_t *target, int64_t exchange, int64_t comparand) {
  return KPlatInterlockedCompareExchange64(target, exchange, comparand);
}
int64_t KInterlockedIncrement64(volatile int64_t *target) {
  return Update64(target, [](int64_t v) { return Wrap(v, 1); }, true);
}
int64_t KInterlockedDecrement64(volatile int64_t *target) {
  return Update64(target, [](int64_t v) { return Wrap(v, -1); }, true);
}
int64_t KInterlockedAdd64(volatile int64_t *target, int64_t value) {
  return Update64(target, [value](int64_t v) { return Wrap(v, value); }, false);
}
int64_t KInterlockedSubtract64(volatile int64_t *target, int64_t value) {
  return Update64(target, [value](int64_t v) { return Wrap(v, static_cast<int64_t>(0 - static_cast<uint64_t>(value))); }, false);
}

// The low half is added atomically; the carry out of it goes to the high half
// in a second atomic step.
void KInterlockedPairAdd(KINTERLOCKED_PAIR *target, uint64_t value) {
  uint32_t low = static_cast<uint32_t>(value);
  uint32_t old = __atomic_fetch_add(&target->low, low, __ATOMIC_SEQ_CST);
  uint32_t carry = static_cast<uint32_t>(old + low) < old ? 1u : 0u;
  __atomic_fetch_add(&target->high, static_cast<uint32_t>(value >> 32) + carry, __ATOMIC_SEQ_CST);
}

void KInterlockedPairSubtract(KINTERLOCKED_PAIR *target, uint64_t value) {
  uint32_t low = static_cast<uint32_t>(value);
  uint32_t old = __atomic_fetch_sub(&target->low, low, __ATOMIC_SEQ_CST);
  uint32_t borrow = old < low ? 1u : 0u;
  __atomic_fetch_sub(&target->high, static_cast<uint32_t>(value >> 32) + borrow, __ATOMIC_SEQ_CST);
}
