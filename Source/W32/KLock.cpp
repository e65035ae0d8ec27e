// KLock.cpp - critical sections, static locks, the reader/writer lock with
// its process-wide event pools, and the debug locks that track their users.
//
// The reader/writer lock works on three 32-bit words with atomic operations
// only; events serve just to sleep. A word that somebody waits on holds a
// token: an event number n (1-1024) shifted left by 21 bits, with a count in
// the low 21 bits. Tokens are borrowed from a ring of free tokens per pool -
// pool 0 holds auto-reset events for writers, pool 1 manual-reset events for
// reader groups - and given back, with the event reset, when the last waiter
// of that word is through. So a lock costs no kernel object until contended,
// and at most 1024 locks can have sleeping writers (or readers) at once.
#include "KLock.h"
#include "KLockInternal.h"

#include "KErr.h"
#include "KPlatAtomic.h"
#include "KPlatBase.h"
#include "KPlatCritSect.h"
#include "KPlatSync.h"
#include "KPlatThread.h"

#include <cstring>

static_assert(sizeof(KPLAT_CRITICAL_SECTION) <= 64 && alignof(KPLAT_CRITICAL_SECTION) <= 16,
              "the locks' section storage is too small");

static KPLAT_CRITICAL_SECTION *Section(unsigned char *storage) {
  return reinterpret_cast<KPLAT_CRITICAL_SECTION *>(storage);
}

// A short busy pause between two spins.
static inline void KLockPause() {
  for (int i = 0; i < 40; ++i) __asm__ __volatile__("nop");
}

// --- the try-enter function -------------------------------------------------------------

static void *g_kernelModule;                // loaded until the event pools are released
static KPLAT_TRY_ENTER_PROC g_tryEnter;

void KLockResolveTryEnter() {
  if (__atomic_load_n(&g_tryEnter, __ATOMIC_ACQUIRE)) return;
  void *module = KPlatLoadSystemModule("kernel32.dll");
  if (!module) return;
  void *expected = nullptr;
  if (!__atomic_compare_exchange_n(&g_kernelModule, &expected, module, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    KPlatFreeSystemModule(module);  // another thread loaded it first
  module = __atomic_load_n(&g_kernelModule, __ATOMIC_ACQUIRE);
  auto proc = reinterpret_cast<KPLAT_TRY_ENTER_PROC>(KPlatGetSystemProcAddress(module, "TryEnterCriticalSection"));
  if (proc) __atomic_store_n(&g_tryEnter, proc, __ATOMIC_RELEASE);
}

static void KLockReleaseKernelModule() {
  __atomic_store_n(&g_tryEnter, nullptr, __ATOMIC_RELEASE);
  if (void *module = __atomic_exchange_n(&g_kernelModule, nullptr, __ATOMIC_ACQ_REL)) KPlatFreeSystemModule(module);
}

// --- KCritSect --------------------------------------------------------------------------

KCritSect::KCritSect() { KPlatInitializeCriticalSection(Section(m_section)); }
KCritSect::~KCritSect() { KPlatDeleteCriticalSection(Section(m_section)); }
void KCritSect::Enter() { KPlatEnterCriticalSection(Section(m_section)); }
void KCritSect::Leave() { KPlatLeaveCriticalSection(Section(m_section)); }

int KCritSect::TryEnter() {
  KPLAT_TRY_ENTER_PROC proc = __atomic_load_n(&g_tryEnter, __ATOMIC_ACQUIRE);
  if (!proc) {
    KLockResolveTryEnter();
    proc = __atomic_load_n(&g_tryEnter, __ATOMIC_ACQUIRE);
  }
  // A platform without the function still has the section's own try.
  if (!proc) proc = KPlatTryEnterCriticalSection;
  return proc(Section(m_section));
}

// --- KStaticLock ------------------------------------------------------------------------

int KStaticLock::Enter() {
  int created = 0;
  if (!__atomic_load_n(&m_section, __ATOMIC_ACQUIRE)) {
    while (KPlatInterlockedExchange(&m_spin, 1) != 0) KPlatYield();
    if (!__atomic_load_n(&m_section, __ATOMIC_ACQUIRE)) {
      // The section is made before the pointer is published, so a thread
      // that sees the pointer never enters an unmade section.
      KPlatInitializeCriticalSection(Section(m_storage));
      __atomic_store_n(&m_section, static_cast<void *>(m_storage), __ATOMIC_RELEASE);
      created = 1;
    }
    KPlatInterlockedExchange(&m_spin, 0);
  }
  KPlatEnterCriticalSection(static_cast<KPLAT_CRITICAL_SECTION *>(__atomic_load_n(&m_section, __ATOMIC_ACQUIRE)));
  return created;
}

void KStaticLock::Leave() {
  KPlatLeaveCriticalSection(static_cast<KPLAT_CRITICAL_SECTION *>(__atomic_load_n(&m_section, __ATOMIC_ACQUIRE)));
}

// --- the event pools -----------------------------------------------------------------------

using namespace klock;

uint32_t klock::g_waitMilliseconds = KLOCK_WAIT_MS;  // shortened by tests only
constexpr int32_t KLOCK_SPIN_MULTIPROCESSOR = 4000;
// Spin-and-yield rounds on one ring slot before looking at the whole ring.
// A slot stays empty (or full) for longer than that only when the pool has
// run dry or the ring no longer matches its indices.
constexpr uint32_t KLOCK_RING_ROUNDS = 64;

TokenPool klock::g_pools[2];
KStaticLock klock::g_poolLock;
int32_t klock::g_poolReferences;
static int32_t g_spinCount = 1;
static uint32_t g_waitTimeouts;

uint32_t KLockGetWaitTimeoutCount() { return __atomic_load_n(&g_waitTimeouts, __ATOMIC_RELAXED); }

static int32_t SpinCount() { return __atomic_load_n(&g_spinCount, __ATOMIC_RELAXED); }

static bool IsToken(uint32_t value) {
  uint32_t n = value >> KLOCK_TOKEN_SHIFT;
  return (value & KLOCK_COUNT_MASK) == 0 && n >= 1 && n <= KLOCK_POOL_EVENTS;
}

static KPLAT_HANDLE EventOf(TokenPool &pool, uint32_t word) {
  return pool.events[(word >> KLOCK_TOKEN_SHIFT) - 1];
}

static void SetEventOf(TokenPool &pool, uint32_t word) {
  KPlatSetEventReference(pool.references[(word >> KLOCK_TOKEN_SHIFT) - 1]);
}

void klock::CreatePools() {
  for (int p = 0; p < 2; ++p) {
    TokenPool &pool = g_pools[p];
    for (uint32_t i = 0; i < KLOCK_POOL_EVENTS; ++i) {
      pool.events[i] = KPlatCreateEvent(p == 1, 0);
      pool.references[i] = KPlatReferenceEvent(pool.events[i]);
      pool.ring[i] = (i + 1) << KLOCK_TOKEN_SHIFT;
      pool.ring[i + KLOCK_POOL_EVENTS] = 0;
    }
    pool.takeIndex = KLOCK_RING_SLOTS - 1;
    pool.putIndex = KLOCK_POOL_EVENTS - 1;
    pool.freeCount = KLOCK_POOL_EVENTS;
  }
  KPLAT_SYSTEM_INFO info;
  KPlatGetSystemInfo(&info);
  __atomic_store_n(&g_spinCount, info.dwNumberOfProcessors > 1 ? KLOCK_SPIN_MULTIPROCESSOR : 1, __ATOMIC_RELAXED);
  KLockResolveTryEnter();
}

void klock::ReleasePools() {
  for (TokenPool &pool : g_pools) {
    for (uint32_t i = 0; i < KLOCK_POOL_EVENTS; ++i) {
      KPlatReleaseEventReference(pool.references[i]);
      KPlatCloseHandle(pool.events[i]);
      pool.references[i] = nullptr;
      pool.events[i] = nullptr;
    }
    memset(pool.ring, 0, sizeof pool.ring);
    pool.takeIndex = pool.putIndex = 0;
    pool.freeCount = 0;
  }
  KLockReleaseKernelModule();
}

static void AddPoolReference() {
  g_poolLock.Enter();
  if (g_poolReferences++ == 0) CreatePools();
  g_poolLock.Leave();
}

static void DropPoolReference() {
  g_poolLock.Enter();
  if (--g_poolReferences == 0) ReleasePools();
  g_poolLock.Leave();
}

// Claims any token left in the ring, 0 when there is none.
static uint32_t ScanForToken(TokenPool &pool) {
  for (uint32_t &slot : pool.ring) {
    if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == 0) continue;
    uint32_t value = __atomic_exchange_n(&slot, 0, __ATOMIC_SEQ_CST);
    if (IsToken(value)) return value;
  }
  return 0;
}

static uint32_t TakeToken(TokenPool &pool) {
  KPlatInterlockedDecrement(&pool.freeCount);
  uint32_t *slot = &pool.ring[__atomic_add_fetch(&pool.takeIndex, 1, __ATOMIC_SEQ_CST) % KLOCK_RING_SLOTS];
  for (uint32_t round = 0;; ++round) {
    for (int32_t i = 0; i < SpinCount(); ++i) {
      uint32_t value = __atomic_exchange_n(slot, 0, __ATOMIC_SEQ_CST);
      if (IsToken(value)) return value;  // anything else in a slot is debris and is dropped
      KLockPause();
    }
    if (round < KLOCK_RING_ROUNDS) {
      KPlatYield();
      continue;
    }
    // The own slot stays empty: take whatever token the ring still has, and
    // when every token is out wait, asleep, for one to come back.
    if (uint32_t token = ScanForToken(pool)) return token;
    KPlatSleep(1);
  }
}

// Finds a place for a token whose own slot stays full.
static void PlaceAnywhere(TokenPool &pool, uint32_t token) {
  for (uint32_t &slot : pool.ring) {
    uint32_t empty = 0;
    if (__atomic_compare_exchange_n(&slot, &empty, token, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
  }
  for (uint32_t &slot : pool.ring) {
    uint32_t value = __atomic_load_n(&slot, __ATOMIC_RELAXED);
    if (!IsToken(value) && __atomic_compare_exchange_n(&slot, &value, token, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return;
  }
  // 2048 slots full of valid tokens means the ring holds duplicates: one
  // fewer copy costs nothing.
  KErrDebugPrintf("%s(%u) : KRWLock: token %08x dropped, its pool's ring is full\n", __FILE__, __LINE__, token);
}

static void PutToken(TokenPool &pool, uint32_t word, bool reset) {
  uint32_t token = word & ~KLOCK_COUNT_MASK;
  if (!IsToken(token)) return;
  KPlatInterlockedIncrement(&pool.freeCount);
  if (reset) KPlatResetEventReference(pool.references[(token >> KLOCK_TOKEN_SHIFT) - 1]);
  uint32_t *slot = &pool.ring[__atomic_add_fetch(&pool.putIndex, 1, __ATOMIC_SEQ_CST) % KLOCK_RING_SLOTS];
  uint32_t hand = token;
  for (uint32_t round = 0;; ++round) {
    for (int32_t i = 0; i < SpinCount(); ++i) {
      hand = __atomic_exchange_n(slot, hand, __ATOMIC_SEQ_CST);
      if (!IsToken(hand)) return;  // the slot was empty (or held debris)
      KLockPause();
    }
    if (round >= KLOCK_RING_ROUNDS) {
      PlaceAnywhere(pool, hand);
      return;
    }
    KPlatYield();
  }
}

// Adds one waiter to a word; returns the token it installed (count 0) or the
// word's new value. A token is only taken when the word is empty: one taken
// for a word that then fills meanwhile goes straight back.
static uint32_t RegisterWaiter(TokenPool &pool, uint32_t *word, uint32_t step, uint32_t value) {
  uint32_t token = 0;
  // `value` is the word as the caller has just read it. A failed
  // compare-exchange hands back the word as it is now: the loop goes on from
  // that value instead of reading the contended line again.
  for (;;) {
    if (value != 0) {
      if (__atomic_compare_exchange_n(word, &value, value + step, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        if (token) PutToken(pool, token, false);
        return value + step;
      }
      continue;
    }
    if (!token) {
      token = TakeToken(pool);
      value = __atomic_load_n(word, __ATOMIC_SEQ_CST);  // taking may have taken a while
      continue;
    }
    if (__atomic_compare_exchange_n(word, &value, token, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return token;
  }
}

// Removes one waiter; the last (the word equals `expected`) clears the word
// and gives its token back. Returns 1 for the last. `value` is the word as
// the caller has just read it.
static int DeregisterWaiter(TokenPool &pool, uint32_t *word, uint32_t expected, uint32_t step, uint32_t value,
                            uint32_t *heldToken = nullptr) {
  for (;;) {
    if (value == expected) {
      if (__atomic_compare_exchange_n(word, &value, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        if (heldToken)
          *heldToken = value;  // the caller gives it back
        else
          PutToken(pool, value, true);
        return 1;
      }
    } else if (__atomic_compare_exchange_n(word, &value, value - step, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      return 0;
    }
  }
}

// Sleeps on a pool event; a minute without a signal is counted and dumps
// every debug lock, and the caller goes on waiting. True when signalled.
static bool WaitOnEvent(KPLAT_HANDLE event) {
  if (KPlatWaitForSingleObject(event, __atomic_load_n(&g_waitMilliseconds, __ATOMIC_RELAXED)) == KPLAT_WAIT_OBJECT_0)
    return true;
  __atomic_add_fetch(&g_waitTimeouts, 1, __ATOMIC_RELAXED);
  CDebugKCritSect::DumpAllEntries();
  CDebugKRWLock::DumpAllEntries();
  return false;
}

// --- KRWLock --------------------------------------------------------------------------------

KRWLock::KRWLock() : m_exclusive(1), m_writers(0), m_readers(0) { AddPoolReference(); }

KRWLock::~KRWLock() {
  __atomic_store_n(&m_exclusive, 0, __ATOMIC_SEQ_CST);
  PutToken(g_pools[0], __atomic_exchange_n(&m_writers, 0, __ATOMIC_SEQ_CST), true);
  PutToken(g_pools[1], __atomic_exchange_n(&m_readers, 0, __ATOMIC_SEQ_CST), true);
  DropPoolReference();
}

// Reads before it exchanges, so that spinning threads do not keep writing
// the line the readers count in.
static bool TakeExclusive(int32_t *flag) {
  return __atomic_load_n(flag, __ATOMIC_RELAXED) != 0 && KPlatInterlockedExchange(flag, 0) != 0;
}

void KRWLock::EnterWriter() {
  if (__atomic_load_n(&m_writers, __ATOMIC_SEQ_CST) == 0) {
    for (int32_t i = 0; i < SpinCount(); ++i) {
      if (TakeExclusive(&m_exclusive)) return;
      if (__atomic_load_n(&m_writers, __ATOMIC_SEQ_CST) != 0) break;
      KLockPause();
    }
  }
  uint32_t writers = __atomic_load_n(&m_writers, __ATOMIC_SEQ_CST);
  uint32_t token = RegisterWaiter(g_pools[0], &m_writers, 1, writers) & ~KLOCK_COUNT_MASK;
  for (;;) {
    for (int32_t i = 0; i < SpinCount(); ++i) {
      if (TakeExclusive(&m_exclusive)) {
        DeregisterWaiter(g_pools[0], &m_writers, token, 1, __atomic_load_n(&m_writers, __ATOMIC_SEQ_CST));
        return;
      }
      KLockPause();
    }
    WaitOnEvent(EventOf(g_pools[0], token));
  }
}

void KRWLock::LeaveWriter() {
  KPlatInterlockedExchange(&m_exclusive, 1);
  uint32_t writers = __atomic_load_n(&m_writers, __ATOMIC_SEQ_CST);
  if (writers) SetEventOf(g_pools[0], writers);
}

bool KRWLock::WaitForEnteredBit(uint32_t token) {
  for (;;) {
    for (int32_t i = 0; i < SpinCount(); ++i) {
      if (__atomic_load_n(&m_readers, __ATOMIC_SEQ_CST) & 1) return true;
      KLockPause();
    }
    if (!token) return false;
    if (WaitOnEvent(EventOf(g_pools[1], token))) return true;
  }
}

// Sets the entered bit and wakes the readers waiting for it. Readers that
// join after the bit is set see it and never sleep, so when nobody had
// joined before it the event need not be signalled.
void KRWLock::LetGroupIn(uint32_t token) {
  uint32_t value = __atomic_add_fetch(&m_readers, 1, __ATOMIC_SEQ_CST);
  if ((value & KLOCK_COUNT_MASK) != 1) SetEventOf(g_pools[1], token);
}

// A reader that finds the lock free, no group and no writer waiting takes
// the flag for a group of its own and sets the entered bit in the empty
// reader word at once. Such a group needs no token: readers that join a
// group that is in never wait for its event, and the last one out clears
// the word as for any other group. So an uncontended read costs two atomic
// operations in and two out.

// With the flag taken: installs a group that is in at once, false when a
// group has begun to form meanwhile.
static bool InstallEnteredGroup(uint32_t *readers) {
  uint32_t empty = 0;
  return __atomic_compare_exchange_n(readers, &empty, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

void KRWLock::EnterReader() {
  uint32_t seen = __atomic_load_n(&m_readers, __ATOMIC_SEQ_CST);
  if (seen == 0 && __atomic_load_n(&m_writers, __ATOMIC_RELAXED) == 0 && TakeExclusive(&m_exclusive)) {
    if (InstallEnteredGroup(&m_readers)) return;
    LeaveWriter();  // a group has begun to form: it takes the flag itself
    seen = __atomic_load_n(&m_readers, __ATOMIC_SEQ_CST);
  }
  uint32_t value = RegisterWaiter(g_pools[1], &m_readers, 2, seen);
  uint32_t token = value & ~KLOCK_COUNT_MASK;
  if ((value & KLOCK_COUNT_MASK) == 0) {
    // First of a new group: obtain the lock for everyone, then let them in.
    EnterWriter();
    LetGroupIn(token);
    return;
  }
  if (value & 1) return;  // joined a group that is in
  WaitForEnteredBit(token);
}

void KRWLock::LeaveReader() {
  // The token stays while this reader is counted, so one read gives both.
  uint32_t value = __atomic_load_n(&m_readers, __ATOMIC_SEQ_CST);
  uint32_t lastAlone = (value & ~KLOCK_COUNT_MASK) | 1;
  uint32_t token = 0;
  if (DeregisterWaiter(g_pools[1], &m_readers, lastAlone, 2, value, &token)) {
    // The word is clear, so the token is this thread's alone: writers need
    // not wait for it to be back in its ring.
    LeaveWriter();
    if (token & ~KLOCK_COUNT_MASK) PutToken(g_pools[1], token, true);  // a group that never waited has none
  }
}

int KRWLock::TryEnterReader() {
  if (TakeExclusive(&m_exclusive)) {
    if (InstallEnteredGroup(&m_readers)) return 1;
    uint32_t value = RegisterWaiter(g_pools[1], &m_readers, 2, __atomic_load_n(&m_readers, __ATOMIC_SEQ_CST));
    if ((value & KLOCK_COUNT_MASK) == 0) {
      LetGroupIn(value);
      return 1;
    }
    // A group is forming: hand the flag on to it and see whether it gets in.
    LeaveWriter();
  } else {
    uint32_t value = __atomic_load_n(&m_readers, __ATOMIC_SEQ_CST);
    do {
      if (value == 0) return 0;
    } while (!__atomic_compare_exchange_n(&m_readers, &value, value + 2, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  }
  if (WaitForEnteredBit(0)) return 1;
  LeaveReader();
  return 0;
}

void KRWLock::Enter(int exclusive) {
  if (exclusive)
    EnterWriter();
  else
    EnterReader();
}

int KRWLock::TryEnter(int exclusive) {
  if (exclusive) return TakeExclusive(&m_exclusive) ? 1 : 0;
  return TryEnterReader();
}

void KRWLock::Leave(int exclusive) {
  if (exclusive)
    LeaveWriter();
  else
    LeaveReader();
}

// --- debug tracking -------------------------------------------------------------------------
//
// Two tables of 256 entries, one per kind of debug lock, each with its own
// static lock. Entry 0 ends a chain, so 255 are usable. A table's lock is
// never held while a tracked lock is waited for.

constexpr uint32_t KLOCK_DEBUG_ENTRIES = 256;
constexpr uint32_t KLOCK_LINE_MASK = 0x3FFFFFFF;
constexpr uint32_t KLOCK_EXCLUSIVE = 0x40000000;
constexpr uint32_t KLOCK_OBTAINED = 0x80000000;

struct DebugEntry {
  uint32_t tick;
  uint32_t threadId;
  uint32_t next;
  const char *file;
  uint32_t word;   // line | KLOCK_EXCLUSIVE | KLOCK_OBTAINED
};

struct DebugTable {
  KStaticLock lock;
  DebugEntry entries[KLOCK_DEBUG_ENTRIES];
  uint32_t freeHead;
};

static DebugTable g_critTable;
static DebugTable g_rwTable;
static CDebugKCritSect *g_critLocks;   // lists of every debug lock, under their table's lock
static CDebugKRWLock *g_rwLocks;

static unsigned long long Address(const void *lock) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(lock));
}

static void EnterTable(DebugTable &table) {
  if (table.lock.Enter()) {
    memset(table.entries, 0, sizeof table.entries);
    for (uint32_t i = 1; i < KLOCK_DEBUG_ENTRIES; ++i) table.entries[i].next = i + 1 < KLOCK_DEBUG_ENTRIES ? i + 1 : 0;
    table.freeHead = 1;
  }
}

// Calls visit(index) for each entry of a chain until it returns true; cuts
// the chain at a bad link (and after 255 links, which only a loop can take).
template <typename Visit> static void WalkChain(DebugTable &table, uint32_t *head, const void *lock, Visit visit) {
  uint32_t *link = head;
  for (uint32_t steps = 0; *link; ++steps) {
    if (*link >= KLOCK_DEBUG_ENTRIES || steps >= KLOCK_DEBUG_ENTRIES - 1) {
      KErrDebugPrintf("%s(%u) : CDebugLock:%016llx: entry has bad next %u\n", __FILE__, __LINE__, Address(lock), *link);
      *link = 0;
      return;
    }
    uint32_t index = *link;
    if (visit(index)) return;
    link = &table.entries[index].next;
  }
}

static void PrintEntries(DebugTable &table, uint32_t *head, const void *lock) {
  uint32_t now = KPlatGetTickCount();
  WalkChain(table, head, lock, [&](uint32_t index) {
    const DebugEntry &entry = table.entries[index];
    KErrDebugPrintf("%s(%u) : CDebugLock:%016llx: tid:%03x %c %c t:%u\n", entry.file ? entry.file : "",
                    entry.word & KLOCK_LINE_MASK, Address(lock), entry.threadId,
                    (entry.word & KLOCK_EXCLUSIVE) ? 'W' : 'R', (entry.word & KLOCK_OBTAINED) ? 'T' : 'F',
                    now - entry.tick);
    return false;
  });
}

// Returns the new entry's index, 0 when the table is full (the use then goes
// untracked).
static uint32_t RecordEntry(DebugTable &table, uint32_t *head, const void *lock, const char *file, uint32_t line,
                            bool exclusive) {
  uint32_t index = table.freeHead;
  if (index == 0 || index >= KLOCK_DEBUG_ENTRIES) {
    KErrDebugPrintf("%s(%u) : CDebugLock:%016llx no free entries\n", file ? file : "", line, Address(lock));
    PrintEntries(table, head, lock);
    return 0;
  }
  DebugEntry &entry = table.entries[index];
  table.freeHead = entry.next;
  entry.tick = KPlatGetTickCount();
  entry.threadId = KPlatGetCurrentThreadId();
  entry.file = file;
  entry.word = (line & KLOCK_LINE_MASK) | (exclusive ? KLOCK_EXCLUSIVE : 0);
  entry.next = *head;
  *head = index;
  return index;
}

static void ReleaseEntry(DebugTable &table, uint32_t *head, const void *lock, uint32_t index) {
  uint32_t *found = nullptr;
  uint32_t *link = head;
  WalkChain(table, head, lock, [&](uint32_t at) {
    if (at == index) {
      found = link;
      return true;
    }
    link = &table.entries[at].next;
    return false;
  });
  if (!found) return;
  *found = table.entries[index].next;
  table.entries[index].next = table.freeHead;
  table.freeHead = index;
}

static void ReleaseAllEntries(DebugTable &table, uint32_t *head, const void *lock) {
  while (*head && *head < KLOCK_DEBUG_ENTRIES) ReleaseEntry(table, head, lock, *head);
  *head = 0;
}

// The first entry of the calling thread with the given marks (under mask).
static uint32_t FindOwnEntry(DebugTable &table, uint32_t *head, const void *lock, uint32_t mask, uint32_t marks) {
  uint32_t tid = KPlatGetCurrentThreadId();
  uint32_t result = 0;
  WalkChain(table, head, lock, [&](uint32_t index) {
    const DebugEntry &entry = table.entries[index];
    if (entry.threadId == tid && (entry.word & mask) == marks) {
      result = index;
      return true;
    }
    return false;
  });
  return result;
}

static void MarkObtained(DebugTable &table, uint32_t index) {
  if (!index) return;
  EnterTable(table);
  table.entries[index].word |= KLOCK_OBTAINED;
  table.lock.Leave();
}

template <typename Lock> static void LinkLock(Lock *lock, Lock **list) {
  lock->m_next = *list;
  if (*list) (*list)->m_prev = lock;
  *list = lock;
}

template <typename Lock> static void UnlinkLock(Lock *lock, Lock **list) {
  if (lock->m_prev)
    lock->m_prev->m_next = lock->m_next;
  else if (*list == lock)
    *list = lock->m_next;
  if (lock->m_next) lock->m_next->m_prev = lock->m_prev;
  lock->m_prev = lock->m_next = nullptr;
}

// --- CDebugKCritSect ----------------------------------------------------------------------------

CDebugKCritSect::CDebugKCritSect() {
  EnterTable(g_critTable);
  LinkLock(this, &g_critLocks);
  g_critTable.lock.Leave();
}

CDebugKCritSect::~CDebugKCritSect() {
  EnterTable(g_critTable);
  UnlinkLock(this, &g_critLocks);
  ReleaseAllEntries(g_critTable, &m_head, this);
  g_critTable.lock.Leave();
}

void CDebugKCritSect::Enter(const char *file, uint32_t line) {
  EnterTable(g_critTable);
  uint32_t index = RecordEntry(g_critTable, &m_head, this, file, line, true);
  g_critTable.lock.Leave();
  KCritSect::Enter();
  MarkObtained(g_critTable, index);
}

int CDebugKCritSect::TryEnter(const char *file, uint32_t line) {
  EnterTable(g_critTable);
  uint32_t index = RecordEntry(g_critTable, &m_head, this, file, line, true);
  int obtained = KCritSect::TryEnter();
  if (index) {
    if (obtained)
      g_critTable.entries[index].word |= KLOCK_OBTAINED;
    else
      ReleaseEntry(g_critTable, &m_head, this, index);
  }
  g_critTable.lock.Leave();
  return obtained ? 1 : 0;
}

void CDebugKCritSect::Leave(const char *file, uint32_t line) {
  EnterTable(g_critTable);
  uint32_t index = FindOwnEntry(g_critTable, &m_head, this, KLOCK_EXCLUSIVE | KLOCK_OBTAINED,
                                KLOCK_EXCLUSIVE | KLOCK_OBTAINED);
  if (index) {
    ReleaseEntry(g_critTable, &m_head, this, index);
  } else {
    KErrDebugPrintf("%s(%u) : CDebugKCritSect:%016llx:Leave without Enter\n", file ? file : "", line, Address(this));
    PrintEntries(g_critTable, &m_head, this);
  }
  g_critTable.lock.Leave();
  KCritSect::Leave();
}

void CDebugKCritSect::DumpAllEntries() {
  EnterTable(g_critTable);
  KErrDebugPrintf("%s(%u) : CDebugKCritSect:DumpAllEntries\n", __FILE__, __LINE__);
  for (CDebugKCritSect *lock = g_critLocks; lock; lock = lock->m_next) PrintEntries(g_critTable, &lock->m_head, lock);
  g_critTable.lock.Leave();
}

// --- CDebugKRWLock ------------------------------------------------------------------------------

static char ModeLetter(int exclusive) { return exclusive ? 'W' : 'R'; }

CDebugKRWLock::CDebugKRWLock() {
  EnterTable(g_rwTable);
  LinkLock(this, &g_rwLocks);
  g_rwTable.lock.Leave();
}

CDebugKRWLock::~CDebugKRWLock() {
  EnterTable(g_rwTable);
  UnlinkLock(this, &g_rwLocks);
  ReleaseAllEntries(g_rwTable, &m_head, this);
  g_rwTable.lock.Leave();
}

// Under the table lock: a second use by a thread that already has an entry
// is a fault unless both are reads.
static bool AlreadyOwned(uint32_t *head, const void *lock, int exclusive) {
  if (exclusive) return FindOwnEntry(g_rwTable, head, lock, 0, 0) != 0;
  return FindOwnEntry(g_rwTable, head, lock, KLOCK_EXCLUSIVE, KLOCK_EXCLUSIVE) != 0;
}

void CDebugKRWLock::Enter(int exclusive, const char *file, uint32_t line) {
  EnterTable(g_rwTable);
  if (AlreadyOwned(&m_head, this, exclusive)) {
    KErrDebugPrintf("%s(%u) : CDebugKRWLock:%016llx:Enter(%c) already owned\n", file ? file : "", line,
                    Address(this), ModeLetter(exclusive));
    PrintEntries(g_rwTable, &m_head, this);
  }
  uint32_t index = RecordEntry(g_rwTable, &m_head, this, file, line, exclusive != 0);
  g_rwTable.lock.Leave();
  KRWLock::Enter(exclusive);
  MarkObtained(g_rwTable, index);
}

int CDebugKRWLock::TryEnter(int exclusive, const char *file, uint32_t line) {
  EnterTable(g_rwTable);
  if (AlreadyOwned(&m_head, this, exclusive)) {
    KErrDebugPrintf("%s(%u) : CDebugKRWLock:%016llx:TryEnter(%c) already owned\n", file ? file : "", line,
                    Address(this), ModeLetter(exclusive));
    PrintEntries(g_rwTable, &m_head, this);
  }
  uint32_t index = RecordEntry(g_rwTable, &m_head, this, file, line, exclusive != 0);
  int obtained = KRWLock::TryEnter(exclusive);
  if (index) {
    if (obtained)
      g_rwTable.entries[index].word |= KLOCK_OBTAINED;
    else
      ReleaseEntry(g_rwTable, &m_head, this, index);
  }
  g_rwTable.lock.Leave();
  return obtained;
}

void CDebugKRWLock::Leave(int exclusive, const char *file, uint32_t line) {
  EnterTable(g_rwTable);
  uint32_t marks = KLOCK_OBTAINED | (exclusive ? KLOCK_EXCLUSIVE : 0);
  uint32_t index = FindOwnEntry(g_rwTable, &m_head, this, KLOCK_EXCLUSIVE | KLOCK_OBTAINED, marks);
  if (index) {
    ReleaseEntry(g_rwTable, &m_head, this, index);
  } else {
    KErrDebugPrintf("%s(%u) : CDebugKRWLock:%016llx:Leave(%c) without Enter\n", file ? file : "", line,
                    Address(this), ModeLetter(exclusive));
    PrintEntries(g_rwTable, &m_head, this);
  }
  g_rwTable.lock.Leave();
  KRWLock::Leave(exclusive);
}

void CDebugKRWLock::DumpAllEntries() {
  EnterTable(g_rwTable);
  KErrDebugPrintf("%s(%u) : CDebugKRWLock:DumpAllEntries\n", __FILE__, __LINE__);
  for (CDebugKRWLock *lock = g_rwLocks; lock; lock = lock->m_next) PrintEntries(g_rwTable, &lock->m_head, lock);
  g_rwTable.lock.Leave();
}
