// KEvt.cpp - the event dispatcher.
//
// Sources live in a hash table keyed by type XOR id; each holds a stack of
// handler sets, and each set is a hash table of handler nodes keyed by the
// event code. Every node carries a sequence number from its source's
// counter, and a new node goes to the head of its chain, so a chain runs
// from the newest handler to the oldest.
//
// One critical section guards everything, but handlers run with it
// released, so they may register, remove, push, pop, break and dispatch. A
// dispatch therefore never trusts its place in a chain across a handler
// call when anything has changed meanwhile: every change sets the changed
// flag, and a dispatch that sees it finds its place again as the first node
// of the code older than the last one it called. Only the outermost
// dispatch clears the flag, so nested ones all look again.
#include "KEvt.h"

#include "KErr.h"
#include "KMem.h"
#include "KPlatAtomic.h"
#include "KPlatCritSect.h"
#include "stpl.h"

#include <typeinfo>

namespace {

struct HANDLER {
  uint32_t code;
  uint32_t sequence;
  KEVT_HANDLER proc;
  HANDLER *next;
};

struct HANDLERSET {
  HANDLER **buckets;
  uint32_t bucketCount;
  uint32_t nodeCount;
  HANDLERSET *older;
};

struct EVENTREC {
  uint32_t type;
  uint32_t id;
  uint32_t counter;
  HANDLERSET *top;
  EVENTREC *next;
};

}  // namespace

struct BREAKCMD {
  TSLink<BREAKCMD> link;
  void *data;
};

namespace {

const char kTag[] = "KEvt";

template <class T>
T *NewRecord() {
  return static_cast<T *>(KMemAlloc(sizeof(T), typeid(T).name(), KERR_LINE_OBJECT, KMEM_ZERO));
}

template <class T>
void FreeRecord(T *record) {
  KMemFree(record, typeid(T).name(), KERR_LINE_OBJECT, 0);
}

struct KEvtModule {
  KPLAT_CRITICAL_SECTION lock;
  EVENTREC **buckets;
  uint32_t bucketCount;
  uint32_t sourceCount;
  TSExplicitList<BREAKCMD, &BREAKCMD::link> breaks;
  volatile int32_t depth;
  bool changed;

  KEvtModule() : lock{}, buckets(nullptr), bucketCount(0), sourceCount(0), depth(0), changed(false) {
    KPlatInitializeCriticalSection(&lock);
  }
  ~KEvtModule() { KPlatDeleteCriticalSection(&lock); }
};

KEvtModule g_evt;

class Guard {
 public:
  Guard() { KPlatEnterCriticalSection(&g_evt.lock); }
  ~Guard() { KPlatLeaveCriticalSection(&g_evt.lock); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
};

// The smallest power of two greater than n.
uint32_t PowerOfTwoAbove(uint32_t n) {
  uint32_t p = 1;
  while (p <= n) p <<= 1;
  return p;
}

template <class T>
T **NewBuckets(uint32_t count) {
  return static_cast<T **>(KMemAlloc(sizeof(T *) * count, kTag, __LINE__, KMEM_ZERO));
}

// --- sources ------------------------------------------------------------------------

EVENTREC *FindSource(uint32_t type, uint32_t id) {
  if (g_evt.bucketCount == 0) return nullptr;
  for (EVENTREC *s = g_evt.buckets[(type ^ id) & (g_evt.bucketCount - 1)]; s; s = s->next)
    if (s->type == type && s->id == id) return s;
  return nullptr;
}

void GrowSourceTable() {
  uint32_t count = PowerOfTwoAbove(2 * g_evt.sourceCount + 2);
  EVENTREC **buckets = NewBuckets<EVENTREC>(count);
  for (uint32_t i = 0; i < g_evt.bucketCount; ++i) {
    while (EVENTREC *s = g_evt.buckets[i]) {
      g_evt.buckets[i] = s->next;
      EVENTREC **head = &buckets[(s->type ^ s->id) & (count - 1)];
      s->next = *head;
      *head = s;
    }
  }
  KMemFree(g_evt.buckets, kTag, __LINE__, 0);
  g_evt.buckets = buckets;
  g_evt.bucketCount = count;
}

HANDLERSET *NewSet() { return static_cast<HANDLERSET *>(KMemAlloc(sizeof(HANDLERSET), kTag, __LINE__, KMEM_ZERO)); }

EVENTREC *AddSource(uint32_t type, uint32_t id) {
  if (g_evt.sourceCount >= g_evt.bucketCount / 2) GrowSourceTable();
  EVENTREC *s = NewRecord<EVENTREC>();
  s->type = type;
  s->id = id;
  s->top = NewSet();
  EVENTREC **head = &g_evt.buckets[(type ^ id) & (g_evt.bucketCount - 1)];
  s->next = *head;
  *head = s;
  ++g_evt.sourceCount;
  return s;
}

// --- handler sets ------------------------------------------------------------------

void FreeSet(HANDLERSET *set) {
  for (uint32_t i = 0; i < set->bucketCount; ++i) {
    while (HANDLER *n = set->buckets[i]) {
      set->buckets[i] = n->next;
      FreeRecord(n);
    }
  }
  KMemFree(set->buckets, kTag, __LINE__, 0);
  KMemFree(set, kTag, __LINE__, 0);
}

// Moves (or with `copy`, duplicates) every node of `from` into `count` new
// buckets, appending to each chain so that it keeps its newest-first order.
HANDLER **Rehash(const HANDLERSET *from, uint32_t count, bool copy) {
  HANDLER **buckets = NewBuckets<HANDLER>(count);
  HANDLER **tails = NewBuckets<HANDLER>(count);
  for (uint32_t i = 0; i < from->bucketCount; ++i) {
    for (HANDLER *n = from->buckets[i], *next; n; n = next) {
      next = n->next;
      HANDLER *node = n;
      if (copy) {
        node = NewRecord<HANDLER>();
        *node = *n;
      }
      node->next = nullptr;
      uint32_t b = node->code & (count - 1);
      if (tails[b]) tails[b]->next = node; else buckets[b] = node;
      tails[b] = node;
    }
  }
  KMemFree(tails, kTag, __LINE__, 0);
  return buckets;
}

void GrowSet(HANDLERSET *set) {
  uint32_t count = PowerOfTwoAbove(2 * set->bucketCount + 2);
  HANDLER **buckets = Rehash(set, count, false);
  KMemFree(set->buckets, kTag, __LINE__, 0);
  set->buckets = buckets;
  set->bucketCount = count;
}

void RemoveSource(EVENTREC *source) {
  EVENTREC **link = &g_evt.buckets[(source->type ^ source->id) & (g_evt.bucketCount - 1)];
  while (*link != source) link = &(*link)->next;
  *link = source->next;
  while (HANDLERSET *set = source->top) {
    source->top = set->older;
    FreeSet(set);
  }
  FreeRecord(source);
  --g_evt.sourceCount;
  g_evt.changed = true;
}

// The first node of the code in the source's top set older than `below`.
HANDLER *FirstOlder(uint32_t type, uint32_t id, uint32_t code, uint32_t below) {
  EVENTREC *source = FindSource(type, id);
  if (!source || source->top->bucketCount == 0) return nullptr;
  HANDLER *n = source->top->buckets[code & (source->top->bucketCount - 1)];
  while (n && !(n->code == code && n->sequence < below)) n = n->next;
  return n;
}

HANDLER *NextOfCode(HANDLER *n) {
  uint32_t code = n->code;
  for (n = n->next; n && n->code != code; n = n->next) {
  }
  return n;
}

BREAKCMD *FindBreak(void *data) {
  for (BREAKCMD *b : g_evt.breaks)
    if (b->data == data) return b;
  return nullptr;
}

}  // namespace

int KEvtRegisterHandler(uint32_t type, uint32_t id, uint32_t code, uint32_t reserved, KEVT_HANDLER handler) {
  if (!handler || reserved != 0) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  Guard guard;
  EVENTREC *source = FindSource(type, id);
  if (!source) source = AddSource(type, id);
  HANDLERSET *set = source->top;
  if (set->nodeCount >= set->bucketCount / 2) GrowSet(set);
  HANDLER *node = NewRecord<HANDLER>();
  node->code = code;
  node->sequence = ++source->counter;
  node->proc = handler;
  HANDLER **head = &set->buckets[code & (set->bucketCount - 1)];
  node->next = *head;
  *head = node;
  ++set->nodeCount;
  g_evt.changed = true;
  return 1;
}

int KEvtUnregisterHandler(uint32_t type, uint32_t id, uint32_t code, KEVT_HANDLER handler) {
  Guard guard;
  EVENTREC *source = FindSource(type, id);
  if (!source || source->top->bucketCount == 0) return 0;
  HANDLERSET *set = source->top;
  int removed = 0;
  for (HANDLER **link = &set->buckets[code & (set->bucketCount - 1)]; *link;) {
    HANDLER *n = *link;
    if (n->code == code && (!handler || n->proc == handler)) {
      *link = n->next;
      FreeRecord(n);
      --set->nodeCount;
      removed = 1;
    } else {
      link = &n->next;
    }
  }
  if (removed) g_evt.changed = true;
  return removed;
}

int KEvtUnregisterSource(uint32_t type, uint32_t id) {
  Guard guard;
  EVENTREC *source = FindSource(type, id);
  if (!source) return 0;
  RemoveSource(source);
  return 1;
}

int KEvtPushHandlers(uint32_t type, uint32_t id) {
  Guard guard;
  EVENTREC *source = FindSource(type, id);
  if (!source) return 0;
  HANDLERSET *copy = NewSet();
  if (source->top->bucketCount) copy->buckets = Rehash(source->top, source->top->bucketCount, true);
  copy->bucketCount = source->top->bucketCount;
  copy->nodeCount = source->top->nodeCount;
  copy->older = source->top;
  source->top = copy;
  g_evt.changed = true;
  return 1;
}

int KEvtPopHandlers(uint32_t type, uint32_t id) {
  Guard guard;
  EVENTREC *source = FindSource(type, id);
  if (!source) return 0;
  HANDLERSET *set = source->top;
  if (!set->older) {
    RemoveSource(source);
    return 1;
  }
  source->top = set->older;
  FreeSet(set);
  g_evt.changed = true;
  return 1;
}

int KEvtDispatch(uint32_t type, uint32_t id, uint32_t code, void *data) {
  KPlatInterlockedIncrement(&g_evt.depth);
  uint32_t last = 0xFFFFFFFFu;
  HANDLER *cursor = nullptr;
  int result = 0;
  bool started = false;
  for (;;) {
    KEVT_HANDLER proc = nullptr;
    {
      Guard guard;
      if (BREAKCMD *b = FindBreak(data)) {
        g_evt.breaks.Unlink(b);
        FreeRecord(b);
        break;
      }
      if (!started || g_evt.changed) {
        cursor = FirstOlder(type, id, code, last);
        if (__atomic_load_n(&g_evt.depth, __ATOMIC_SEQ_CST) == 1) g_evt.changed = false;
        started = true;
      }
      if (cursor) {
        proc = cursor->proc;
        last = cursor->sequence;
        cursor = NextOfCode(cursor);
      }
    }
    if (proc) {
      proc(data);
      result = 1;
    }
    if (!cursor) break;
  }
  KPlatInterlockedDecrement(&g_evt.depth);
  Guard guard;
  for (BREAKCMD *b = g_evt.breaks.Head(), *next; b; b = next) {
    next = TSExplicitList<BREAKCMD, &BREAKCMD::link>::Next(b);
    if (b->data == data) {
      g_evt.breaks.Unlink(b);
      FreeRecord(b);
    }
  }
  return result;
}

int KEvtBreak(void *data) {
  Guard guard;
  BREAKCMD *b = NewRecord<BREAKCMD>();
  b->data = data;
  g_evt.breaks.LinkToHead(b);
  return 1;
}

int KEvtDestroyAll() {
  Guard guard;
  for (uint32_t i = 0; i < g_evt.bucketCount; ++i)
    while (EVENTREC *s = g_evt.buckets[i]) RemoveSource(s);
  KMemFree(g_evt.buckets, kTag, __LINE__, 0);
  g_evt.buckets = nullptr;
  g_evt.bucketCount = 0;
  while (BREAKCMD *b = g_evt.breaks.PopHead()) FreeRecord(b);
  g_evt.changed = true;
  return 1;
}
