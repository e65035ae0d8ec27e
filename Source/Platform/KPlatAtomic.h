// KPlatAtomic.h - interlocked operations on plain 32- and 64-bit words, with
// the Windows results (increment and decrement give the new value, exchange
// and compare-exchange the old one). Full barriers, as on Windows.
#pragma once

#include <cstdint>

inline int32_t KPlatInterlockedIncrement(volatile int32_t *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline int32_t KPlatInterlockedDecrement(volatile int32_t *p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline int32_t KPlatInterlockedExchange(volatile int32_t *p, int32_t v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline int32_t KPlatInterlockedExchangeAdd(volatile int32_t *p, int32_t v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline int32_t KPlatInterlockedCompareExchange(volatile int32_t *p, int32_t exchange, int32_t comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline int64_t KPlatInterlockedCompareExchange64(volatile int64_t *p, int64_t exchange, int64_t comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline void *KPlatInterlockedExchangePointer(void *volatile *p, void *v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline void *KPlatInterlockedCompareExchangePointer(void *volatile *p, void *exchange, void *comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
