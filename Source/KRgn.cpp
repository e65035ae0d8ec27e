// KRgn.cpp - regions: rectangles with parameters, combined by set operations.
//
// A region keeps the rectangles as they were put in ("sources"), each with
// the caller's param, the number of the combine that introduced it and a
// parameter-only flag. Combining cuts the new rectangle and the sources it
// overlaps into pieces that lie wholly inside or outside each other, marks
// them, and lets the mode's rule drop the marked pieces. Overlapping sources
// are allowed, so several params can lie on the same spot; the disjoint
// rectangle list that describes the area is derived from the sources only
// when it is asked for, and the last parameter query is cached by its
// rectangle.
//
// Regions are named by numbers looked up in a hash table; one recursive
// critical section guards the table and every region.
#include "KRgn.h"

#include "KErr.h"
#include "KMem.h"
#include "KPlatCritSect.h"
#include "KRgnGrid.h"
#include "KRgnInternal.h"
#include "stpl.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>
#include <unordered_map>
#include <vector>

// --- records ------------------------------------------------------------------

// Working marks of the combine in progress, and the lasting flag.
#define KRGN_NEW_PIECE   0x1u      // a piece of the rectangle being combined
#define KRGN_OVERLAPPED  0x2u      // lies inside the other side
#define KRGN_WORK_MARKS  (KRGN_NEW_PIECE | KRGN_OVERLAPPED)
#define KRGN_PARAM_ONLY  0x10000u  // counts for parameter queries, not for area

#define KRGN_REMOVED_SEQUENCE 0xFFFFFFFFu

struct _SOURCE {
  RECTF rect;
  uint32_t param;
  uint32_t sequence;
  uint32_t flags;
};
static_assert(sizeof(_SOURCE) == 28);

struct _FOUNDPARAM {
  uint32_t param;
  uint32_t sequence;
};
static_assert(sizeof(_FOUNDPARAM) == 8);

// A growable array of records in the library heap; all zeros is empty.
template <class E>
struct KRgnArray {
  E *data;
  uint32_t count;
  uint32_t capacity;
};

struct RGN {
  TSLink<RGN> listLink;
  TSLink<RGN> hashLink;
  HKRGN handle;
  KRgnArray<_SOURCE> sources;
  KRgnArray<RECTF> rects;        // the disjoint form, stale while dirty
  KRgnArray<_FOUNDPARAM> found;  // the answer to foundQuery
  RECTF foundQuery;              // all largest floats when nothing is cached
  uint32_t sequence;             // number of the last combine
  int dirty;
};

// --- rectangles ---------------------------------------------------------------

// Written so that a rectangle with a NaN edge counts as empty as well.
static bool IsEmpty(const RECTF &r) { return !(r.left < r.right && r.top < r.bottom); }

static bool Overlap(const RECTF &a, const RECTF &b) {
  return a.left < b.right && a.top < b.bottom && a.right > b.left && a.bottom > b.top;
}

static bool SameRect(const RECTF &a, const RECTF &b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

static float Min(float a, float b) { return b < a ? b : a; }
static float Max(float a, float b) { return b > a ? b : a; }

static constexpr RECTF kRgnNoRect = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};

static RECTF ToRectf(const KRGNRECT &r) {
  return {static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right),
          static_cast<float>(r.bottom)};
}

// Truncation toward zero; values with no integer form give 0x80000000, as
// the x86 conversion instruction does.
static int32_t ToInt(float f) {
  if (!(f > -2147483904.0f && f < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(f);
}

static KRGNRECT ToRect(const RECTF &r) { return {ToInt(r.left), ToInt(r.top), ToInt(r.right), ToInt(r.bottom)}; }

// --- arrays -------------------------------------------------------------------

// While small an array grows to the next power of two; beyond one chunk of
// about 256 bytes it grows a chunk at a time. It is grown in place when the
// heap can, and moved only when it cannot.
template <class E>
static void Reserve(KRgnArray<E> &array, uint32_t needed) {
  if (needed <= array.capacity) return;
  constexpr uint32_t chunk = 256 / sizeof(E) ? 256 / sizeof(E) : 1;
  uint32_t capacity = 1;
  if (needed <= chunk) {
    while (capacity < needed) capacity <<= 1;
    if (capacity > chunk) capacity = chunk;
  } else {
    if (needed > UINT32_MAX - chunk) KErrFatal(KERR_WIN_NOT_ENOUGH_MEMORY, "KRgn: too many rectangles");
    capacity = (needed + chunk - 1) / chunk * chunk;
  }
  const char *tag = typeid(E).name();
  size_t bytes = static_cast<size_t>(capacity) * sizeof(E);
  void *grown = nullptr;
  if (array.data) {
    grown = KMemReAlloc(array.data, bytes, tag, KERR_LINE_OBJECT, KMEM_ZERO | KMEM_NO_MOVE);
    if (!grown) grown = KMemReAlloc(array.data, bytes, tag, KERR_LINE_OBJECT, KMEM_ZERO);
  } else {
    grown = KMemAlloc(bytes, tag, KERR_LINE_OBJECT, KMEM_ZERO);
  }
  array.data = static_cast<E *>(grown);
  array.capacity = capacity;
}

template <class E>
static void Append(KRgnArray<E> &array, const E &entry) {
  Reserve(array, array.count + 1);
  array.data[array.count++] = entry;
}

template <class E>
static void FreeArray(KRgnArray<E> &array) {
  KMemFree(array.data, typeid(E).name(), KERR_LINE_OBJECT, 0);
  array = {};
}

template <class E>
static void CopyArray(KRgnArray<E> &to, const KRgnArray<E> &from) {
  Reserve(to, from.count);
  if (from.count) memcpy(to.data, from.data, static_cast<size_t>(from.count) * sizeof(E));
  to.count = from.count;
}

// Bytes of working lists kept from one call to the next.
#define KRGN_SCRATCH_KEPT (256u * 1024u)

// A part of a rectangle still to be put against the disjoint rectangles
// from `from` on.
struct KRgnPart {
  RECTF rect;
  uint32_t from;
};

// Working lists kept between calls (the module's lock guards them), so that
// a combine or a rebuild allocates nothing once they have grown; they give
// their memory back after a large region has made them grow.
struct KRgnScratch {
  KRgnArray<RECTF> cover;   // the area sources' parts inside a new rectangle
  KRgnArray<RECTF> pieces;  // the new rectangle's disjoint pieces
  std::vector<KRgnPart> parts;  // parts of a rectangle still to be placed
  std::vector<uint32_t> near;   // the disjoint rectangles it overlaps

  void ReleaseIfLarge() {
    if (cover.capacity * sizeof(RECTF) > KRGN_SCRATCH_KEPT) FreeArray(cover);
    if (pieces.capacity * sizeof(RECTF) > KRGN_SCRATCH_KEPT) FreeArray(pieces);
    if (parts.capacity() * sizeof(KRgnPart) > KRGN_SCRATCH_KEPT) std::vector<KRgnPart>().swap(parts);
    if (near.capacity() * sizeof(uint32_t) > KRGN_SCRATCH_KEPT) std::vector<uint32_t>().swap(near);
  }

  void Free() {
    FreeArray(cover);
    FreeArray(pieces);
    std::vector<KRgnPart>().swap(parts);
    std::vector<uint32_t>().swap(near);
  }
};

static KRgnScratch g_scratch;

// --- module state -------------------------------------------------------------

typedef TSExplicitList<RGN, &RGN::listLink> KRgnList;
typedef TSExplicitList<RGN, &RGN::hashLink> KRgnBucket;

#define KRGN_FIRST_BUCKETS 64u

namespace {

struct KRgnTable {
  KRgnList all;
  KRgnBucket *buckets;  // allocated with the first region
  uint32_t bucketCount;
};

struct KRgnModule {
  KRgnTable table;
  uint32_t nextHandle;
  bool wrapped;
  KPLAT_CRITICAL_SECTION lock;

  KRgnModule();
  ~KRgnModule();
};

class KRgnLock {
 public:
  KRgnLock();
  ~KRgnLock();
  KRgnLock(const KRgnLock &) = delete;
  KRgnLock &operator=(const KRgnLock &) = delete;
};

}  // namespace

static KRgnModule g_rgn;

// Handle numbers start from the table's complemented address so that they
// look different from other handle tables' numbers.
KRgnModule::KRgnModule() : table{}, nextHandle(0), wrapped(false), lock{} {
  KPlatInitializeCriticalSection(&lock);
  nextHandle = static_cast<uint32_t>(~reinterpret_cast<uintptr_t>(&table) & 0x0FFFFFFFu);
}

KRgnModule::~KRgnModule() {
  KRgnDestroy();
  KPlatDeleteCriticalSection(&lock);
}

KRgnLock::KRgnLock() { KPlatEnterCriticalSection(&g_rgn.lock); }
KRgnLock::~KRgnLock() { KPlatLeaveCriticalSection(&g_rgn.lock); }

static KRgnBucket &BucketOf(HKRGN handle) { return g_rgn.table.buckets[handle & (g_rgn.table.bucketCount - 1)]; }

static KRgnBucket *NewBuckets(uint32_t count) {
  void *memory = KMEM_ALLOC(sizeof(KRgnBucket) * count, KMEM_ZERO);
  KRgnBucket *buckets = static_cast<KRgnBucket *>(memory);
  for (uint32_t i = 0; i < count; ++i) new (&buckets[i]) KRgnBucket();
  return buckets;
}

// Keeps chains short: the buckets double when there are twice as many
// regions as buckets.
static void GrowBucketsIfFull() {
  KRgnTable &table = g_rgn.table;
  if (!table.buckets) {
    table.buckets = NewBuckets(KRGN_FIRST_BUCKETS);
    table.bucketCount = KRGN_FIRST_BUCKETS;
    return;
  }
  if (table.all.Count() < 2u * table.bucketCount || table.bucketCount >= 0x40000000u) return;
  KMEM_FREE(table.buckets);
  table.bucketCount *= 2;
  table.buckets = NewBuckets(table.bucketCount);
  for (RGN *rgn : table.all) {
    rgn->hashLink = {};
    BucketOf(rgn->handle).LinkToTail(rgn);
  }
}

static RGN *Find(HKRGN handle) {
  if (!g_rgn.table.buckets) return nullptr;
  for (RGN *rgn : BucketOf(handle))
    if (rgn->handle == handle) return rgn;
  return nullptr;
}

// Takes numbers until one fits: 0xFFFFFFFF is never handed out (so the
// handle, one above it, is never 0), and once the numbers have wrapped a
// number still in use is skipped.
static HKRGN TakeHandle() {
  for (;;) {
    uint32_t taken = g_rgn.nextHandle++;
    if (taken == 0xFFFFFFFFu) {
      g_rgn.wrapped = true;
      continue;
    }
    if (!(g_rgn.wrapped && Find(g_rgn.nextHandle))) return g_rgn.nextHandle;
  }
}

static void ClearCache(RGN *rgn) {
  rgn->found.count = 0;
  rgn->foundQuery = kRgnNoRect;
}

static RGN *NewRegion() {
  KRgnLock guard;
  GrowBucketsIfFull();
  HKRGN handle = TakeHandle();
  void *memory = KMemAlloc(sizeof(RGN), typeid(RGN).name(), KERR_LINE_OBJECT, KMEM_ZERO);
  RGN *rgn = new (memory) RGN{};
  rgn->handle = handle;
  ClearCache(rgn);
  g_rgn.table.all.LinkToTail(rgn);
  BucketOf(handle).LinkToTail(rgn);
  return rgn;
}

static void FreeRegion(RGN *rgn) {
  g_rgn.table.all.Unlink(rgn);
  BucketOf(rgn->handle).Unlink(rgn);
  FreeArray(rgn->sources);
  FreeArray(rgn->rects);
  FreeArray(rgn->found);
  KMemFree(rgn, typeid(RGN).name(), KERR_LINE_OBJECT, 0);
}

void KRgnSetNextHandle(uint32_t next, int wrapped) {
  KRgnLock guard;
  g_rgn.nextHandle = next;
  g_rgn.wrapped = wrapped != 0;
}

// --- combining ----------------------------------------------------------------

static void MarkRemoved(_SOURCE &source) { source = {kRgnNoRect, 0, KRGN_REMOVED_SEQUENCE, 0}; }

// Cuts two overlapping rectangles along each other's edges into the band of
// the upper one above the lower one's top, the band of the lower-reaching
// one below the other's bottom, the left and right bands between, and the
// intersection. Every piece lies wholly inside one or both of them. Returns
// the number of non-empty pieces.
static int CutFive(const RECTF &a, const RECTF &b, RECTF pieces[5]) {
  const RECTF &upper = a.top <= b.top ? a : b;
  const RECTF &lower = a.top <= b.top ? b : a;
  const RECTF &deeper = a.bottom >= b.bottom ? a : b;
  float top = Max(a.top, b.top), bottom = Min(a.bottom, b.bottom);
  float minLeft = Min(a.left, b.left), maxLeft = Max(a.left, b.left);
  float minRight = Min(a.right, b.right), maxRight = Max(a.right, b.right);
  const RECTF all[5] = {
      {upper.left, upper.top, upper.right, lower.top},
      {deeper.left, bottom, deeper.right, deeper.bottom},
      {minLeft, top, maxLeft, bottom},
      {minRight, top, maxRight, bottom},
      {maxLeft, top, minRight, bottom},
  };
  int n = 0;
  for (const RECTF &piece : all)
    if (!IsEmpty(piece)) pieces[n++] = piece;
  return n;
}

static bool IsArea(const _SOURCE &source) { return !(source.flags & KRGN_PARAM_ONLY) && !IsEmpty(source.rect); }

// Below this many rectangles a search looks at them one by one (the
// rebuild's rectangles are cut finer, so its grid pays off later).
#define KRGN_GRID_MIN_RECTS 64u
#define KRGN_REBUILD_GRID_MIN 128u
// Grid cells per average source's area in the rebuild.
#define KRGN_CELLS_PER_SOURCE 1.0
// How many of the rectangles near a part are looked at in order before
// the grid is asked.
#define KRGN_NEAR_LOOKS 16u

// --- disjoint pieces ------------------------------------------------------------

// The first rectangle from `from` on that r overlaps, or `end`: among
// `near` (sorted indices of the rectangles that may overlap it), looked at
// in order for a while, which finds the overlap of a large part at once,
// and then through the grid, which finds that a small part overlaps
// nothing without looking at every one.
static uint32_t FirstOverlapIn(const KRgnArray<RECTF> &rects, const KRgnGrid &grid, const std::vector<uint32_t> &near,
                               const RECTF &r, uint32_t from, uint32_t end) {
  auto it = std::lower_bound(near.begin(), near.end(), from);
  for (uint32_t looks = KRGN_NEAR_LOOKS; it != near.end() && looks; ++it, --looks)
    if (Overlap(r, rects.data[*it])) return *it;
  if (it == near.end()) return end;
  return grid.First(r, *it, end, [&](uint32_t j) { return Overlap(r, rects.data[j]); });
}

// Adds the parts of r that no rectangle before `end` (the count when r came)
// covers. At the first rectangle E that a part overlaps, the part is cut
// into what lies above, below, left and right of E, and each of those goes
// on from the rectangle after E; the parts are handled depth first, in that
// order, on an explicit stack, since a long run of rectangles that each
// overlap the rest of one part makes the walk as deep as the run. Only r
// is ever cut, so the rectangles before `end` stay as they are.
//
// Every part lies inside r, so with a grid the rectangles r overlaps are
// gathered once and the parts search only those.
static void InsertDisjoint(KRgnArray<RECTF> &rects, KRgnGrid *grid, const RECTF &r, KRgnScratch &scratch) {
  const uint32_t end = rects.count;
  std::vector<KRgnPart> &stack = scratch.parts;
  std::vector<uint32_t> &near = scratch.near;
  near.clear();
  if (grid) grid->Collect(r, end, [&](uint32_t j) { return Overlap(r, rects.data[j]); }, near);
  stack.clear();
  stack.push_back({r, 0});
  while (!stack.empty()) {
    const KRgnPart part = stack.back();
    stack.pop_back();
    uint32_t i = part.from;
    if (grid) {
      i = FirstOverlapIn(rects, *grid, near, part.rect, part.from, end);
    } else {
      while (i < end && !Overlap(part.rect, rects.data[i])) ++i;
    }
    if (i >= end) {
      if (grid) grid->Add(rects.count, part.rect);
      Append(rects, part.rect);
      continue;
    }
    const RECTF p = part.rect, e = rects.data[i];
    float top = Max(p.top, e.top), bottom = Min(p.bottom, e.bottom);
    const RECTF outside[4] = {
        {p.left, p.top, p.right, e.top},
        {p.left, e.bottom, p.right, p.bottom},
        {p.left, top, e.left, bottom},
        {e.right, top, p.right, bottom},
    };
    for (int k = 3; k >= 0; --k)  // last pushed, first handled
      if (!IsEmpty(outside[k])) stack.push_back({outside[k], i + 1});
  }
}

// Puts the new rectangle r against the sources. Each source that overlaps
// r is cut once along r's edges: its parts outside r are appended with its
// own marks, and its part inside r takes its place, marked as overlapped
// (a source r covers whole is only marked). The area sources' parts inside
// r are the part of r that lies over area: r is cut into disjoint pieces
// of that cover and of what remains, and the pieces are appended with the
// new param and sequence, marked as new and, over area, as overlapped. A
// parameter-only source is no area, so it leaves r's pieces unmarked,
// though its own part inside r is marked like any other.
//
// Every source and every piece of r thus lies wholly inside or wholly
// outside r and the area, which is all the modes' rules ask of the marks.
static void InsertRect(RGN *rgn, const RECTF &r, uint32_t param, uint32_t sequence) {
  KRgnArray<_SOURCE> &sources = rgn->sources;
  KRgnArray<RECTF> &cover = g_scratch.cover, &pieces = g_scratch.pieces;
  cover.count = pieces.count = 0;
  const uint32_t count = sources.count;
  for (uint32_t i = 0; i < count; ++i) {
    const _SOURCE source = sources.data[i];  // a copy: appending may move the array
    if (IsEmpty(source.rect) || !Overlap(r, source.rect)) continue;
    const RECTF &s = source.rect;
    const RECTF inside = {Max(s.left, r.left), Max(s.top, r.top), Min(s.right, r.right), Min(s.bottom, r.bottom)};
    if (!SameRect(inside, s)) {
      RECTF cut[5];
      int n = CutFive(r, s, cut);
      for (int k = 0; k < n; ++k)
        if (Overlap(cut[k], s) && !Overlap(cut[k], r))
          Append(sources, _SOURCE{cut[k], source.param, source.sequence, source.flags & ~KRGN_WORK_MARKS});
      sources.data[i].rect = inside;
    }
    sources.data[i].flags |= KRGN_OVERLAPPED;
    if (IsArea(source)) Append(cover, inside);
  }

  // The cover as disjoint pieces, then the rest of r after them.
  KRgnGrid grid;
  bool gridded = cover.count >= KRGN_GRID_MIN_RECTS && grid.Init(r, cover.count);
  for (uint32_t i = 0; i < cover.count; ++i) InsertDisjoint(pieces, gridded ? &grid : nullptr, cover.data[i], g_scratch);
  const uint32_t covered = pieces.count;
  InsertDisjoint(pieces, gridded ? &grid : nullptr, r, g_scratch);
  for (uint32_t i = 0; i < pieces.count; ++i) {
    uint32_t flags = KRGN_NEW_PIECE | (i < covered ? KRGN_OVERLAPPED : 0);
    Append(sources, _SOURCE{pieces.data[i], param, sequence, flags});
  }
  g_scratch.ReleaseIfLarge();
}

// The marks each mode removes: AND keeps only what lies on both sides, XOR
// drops what does, DIFF drops the new rectangle and what lies under it, COPY
// drops the new rectangle.
static bool IsRemovedBy(uint32_t mode, uint32_t flags) {
  switch (mode) {
    case RGN_AND: return !(flags & KRGN_OVERLAPPED);
    case RGN_XOR: return (flags & KRGN_OVERLAPPED) != 0;
    case RGN_DIFF: return (flags & KRGN_WORK_MARKS) != 0;
    case RGN_COPY: return (flags & KRGN_NEW_PIECE) != 0;
    default: return false;
  }
}

// Drops removed and empty sources; the last source takes each one's place.
static void SqueezeSources(RGN *rgn) {
  KRgnArray<_SOURCE> &s = rgn->sources;
  for (uint32_t i = 0; i < s.count;) {
    if (IsEmpty(s.data[i].rect)) s.data[i] = s.data[--s.count];
    else ++i;
  }
}

static void Combine(RGN *rgn, const RECTF &r, uint32_t param, uint32_t mode) {
  if (mode == RGN_OR || mode == KRGN_PARAMONLY) {
    if (!IsEmpty(r)) {
      uint32_t flags = mode == KRGN_PARAMONLY ? KRGN_PARAM_ONLY : 0;
      Append(rgn->sources, _SOURCE{r, param, ++rgn->sequence, flags});
    }
  } else {
    if (!IsEmpty(r)) InsertRect(rgn, r, param, ++rgn->sequence);
    for (uint32_t i = 0; i < rgn->sources.count; ++i) {
      _SOURCE &source = rgn->sources.data[i];
      if (IsRemovedBy(mode, source.flags)) MarkRemoved(source);
      source.flags &= ~KRGN_WORK_MARKS;
    }
    SqueezeSources(rgn);
  }
  rgn->dirty = 1;
  ClearCache(rgn);
}

// --- the disjoint form ----------------------------------------------------------

// How rectangle c, the later one, joins an earlier rectangle p.
enum KRgnJoin { KRGN_JOIN_NONE, KRGN_JOIN_STACKED, KRGN_JOIN_ROW, KRGN_JOIN_REBUILD };

static KRgnJoin JoinOf(const RECTF &c, const RECTF &p) {
  bool sideBySide = c.right == p.left || c.left == p.right;
  if (c.left == p.left && c.right == p.right && (c.top == p.bottom || c.bottom == p.top)) return KRGN_JOIN_STACKED;
  if (sideBySide && c.top == p.top && c.bottom == p.bottom) return KRGN_JOIN_ROW;
  if (sideBySide && c.top < p.bottom && c.bottom > p.top) return KRGN_JOIN_REBUILD;
  return KRGN_JOIN_NONE;
}

// The rectangles already passed by the merge, listed by left and by right
// edge in index order. Every join needs an earlier rectangle with a left
// edge on c's left or right edge, or a right edge on c's left edge, so the
// three lists hold every candidate and the merge need not look at all
// earlier rectangles. Removed rectangles stay listed and are skipped.
class KRgnEdgeIndex {
 public:
  void Add(uint32_t index, const RECTF &r) {
    m_byLeft[Key(r.left)].push_back(index);
    m_byRight[Key(r.right)].push_back(index);
  }

  // The first earlier rectangle c joins, or UINT32_MAX.
  uint32_t FirstJoin(const KRgnArray<RECTF> &rects, const RECTF &c) const {
    uint32_t best = UINT32_MAX;
    best = FirstIn(m_byLeft, c.left, rects, c, best);
    best = FirstIn(m_byLeft, c.right, rects, c, best);
    return FirstIn(m_byRight, c.left, rects, c, best);
  }

 private:
  typedef std::unordered_map<uint32_t, std::vector<uint32_t>> Lists;

  // Equal floats get equal keys (0 and -0 included).
  static uint32_t Key(float f) {
    if (f == 0) return 0;
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
  }

  static uint32_t FirstIn(const Lists &lists, float edge, const KRgnArray<RECTF> &rects, const RECTF &c,
                          uint32_t best) {
    auto found = lists.find(Key(edge));
    if (found == lists.end()) return best;
    for (uint32_t j : found->second) {
      if (j >= best) break;
      if (!IsEmpty(rects.data[j]) && JoinOf(c, rects.data[j]) != KRGN_JOIN_NONE) return j;
    }
    return best;
  }

  Lists m_byLeft;
  Lists m_byRight;
};

// Joins rectangles that share a whole edge, and rebuilds pairs that stand
// side by side with overlapping heights as the common band plus what sticks
// out above and below. One pass in index order, the rebuilt pieces
// included; each rectangle joins the first earlier one it can.
static void MergeRects(RGN *rgn) {
  KRgnArray<RECTF> &rects = rgn->rects;
  KRgnEdgeIndex passed;
  for (uint32_t i = 0; i < rects.count; ++i) {
    const RECTF c = rects.data[i];
    uint32_t j = passed.FirstJoin(rects, c);
    if (j != UINT32_MAX) {
      const RECTF p = rects.data[j];
      switch (JoinOf(c, p)) {
        case KRGN_JOIN_STACKED:
          rects.data[i] = {c.left, Min(c.top, p.top), c.right, Max(c.bottom, p.bottom)};
          rects.data[j] = kRgnNoRect;
          break;
        case KRGN_JOIN_ROW:
          rects.data[i] = {Min(c.left, p.left), c.top, Max(c.right, p.right), c.bottom};
          rects.data[j] = kRgnNoRect;
          break;
        default: {
          const RECTF &high = c.top < p.top ? c : p, &low = c.top < p.top ? p : c;
          const RECTF &deep = c.bottom > p.bottom ? c : p, &shallow = c.bottom > p.bottom ? p : c;
          const RECTF pieces[3] = {
              {high.left, high.top, high.right, low.top},
              {deep.left, shallow.bottom, deep.right, deep.bottom},
              {Min(c.left, p.left), low.top, Max(c.right, p.right), shallow.bottom},
          };
          rects.data[i] = kRgnNoRect;
          rects.data[j] = kRgnNoRect;
          for (const RECTF &piece : pieces)
            if (!IsEmpty(piece)) Append(rects, piece);
          break;
        }
      }
    }
    if (!IsEmpty(rects.data[i])) passed.Add(i, rects.data[i]);
  }
}

// By bottom edge, then left edge; removed rectangles last.
static int CompareRects(const void *a, const void *b) {
  const RECTF &x = *static_cast<const RECTF *>(a), &y = *static_cast<const RECTF *>(b);
  bool xGone = IsEmpty(x), yGone = IsEmpty(y);
  if (xGone != yGone) return xGone ? 1 : -1;
  if (x.bottom != y.bottom) return x.bottom < y.bottom ? -1 : 1;
  if (x.left != y.left) return x.left < y.left ? -1 : 1;
  return 0;
}

static void RebuildIfDirty(RGN *rgn) {
  if (!rgn->dirty) return;
  rgn->rects.count = 0;
  RECTF box = {FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
  uint32_t areaSources = 0;
  double area = 0;
  for (uint32_t i = 0; i < rgn->sources.count; ++i) {
    const _SOURCE &source = rgn->sources.data[i];
    if (!IsArea(source)) continue;
    const RECTF &r = source.rect;
    box = {Min(box.left, r.left), Min(box.top, r.top), Max(box.right, r.right), Max(box.bottom, r.bottom)};
    area += (static_cast<double>(r.right) - r.left) * (static_cast<double>(r.bottom) - r.top);
    ++areaSources;
  }
  // A few rectangles are quicker to search one by one. The cells are about
  // the size of the average source, so that a source's search looks at a
  // few cells however densely the sources overlap.
  KRgnGrid grid;
  double boxArea = (static_cast<double>(box.right) - box.left) * (static_cast<double>(box.bottom) - box.top);
  double cells = area > 0 ? KRGN_CELLS_PER_SOURCE * boxArea / (area / areaSources) : 1;
  cells = std::isfinite(cells) ? std::min(cells, double(areaSources)) : double(areaSources);
  bool gridded = areaSources >= KRGN_REBUILD_GRID_MIN && grid.Init(box, static_cast<size_t>(std::max(cells, 1.0)));
  for (uint32_t i = 0; i < rgn->sources.count; ++i) {
    const _SOURCE source = rgn->sources.data[i];
    if (IsArea(source)) InsertDisjoint(rgn->rects, gridded ? &grid : nullptr, source.rect, g_scratch);
  }
  g_scratch.ReleaseIfLarge();
  MergeRects(rgn);
  KRgnArray<RECTF> &rects = rgn->rects;
  if (rects.count) qsort(rects.data, rects.count, sizeof(RECTF), CompareRects);
  while (rects.count && IsEmpty(rects.data[rects.count - 1])) --rects.count;
  rgn->dirty = 0;
}

// --- parameter queries ------------------------------------------------------------

static int CompareSequences(const void *a, const void *b) {
  uint32_t x = static_cast<const _FOUNDPARAM *>(a)->sequence, y = static_cast<const _FOUNDPARAM *>(b)->sequence;
  return x < y ? -1 : x > y ? 1 : 0;
}

// One entry per combine whose sources lie under q, oldest first. Every
// source of one combine carries that combine's param, so sorting all hits
// by sequence and keeping the first of each run gives the same list as
// collecting unseen sequences one by one.
static void FindParams(RGN *rgn, const RECTF &q) {
  if (SameRect(q, rgn->foundQuery)) return;
  KRgnArray<_FOUNDPARAM> &found = rgn->found;
  found.count = 0;
  for (uint32_t i = 0; i < rgn->sources.count; ++i) {
    const _SOURCE &source = rgn->sources.data[i];
    if (!IsEmpty(source.rect) && Overlap(source.rect, q)) Append(found, _FOUNDPARAM{source.param, source.sequence});
  }
  if (found.count) qsort(found.data, found.count, sizeof(_FOUNDPARAM), CompareSequences);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < found.count; ++i)
    if (kept == 0 || found.data[kept - 1].sequence != found.data[i].sequence) found.data[kept++] = found.data[i];
  found.count = kept;
  rgn->foundQuery = q;
}

// --- the interface ----------------------------------------------------------------

static int InvalidParameter() {
  KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
  return 0;
}

int KRgnCreate(HKRGN *handle, uint32_t reserved) {
  if (!handle) return InvalidParameter();
  *handle = 0;
  if (reserved) return InvalidParameter();
  *handle = NewRegion()->handle;
  return 1;
}

int KRgnDelete(HKRGN handle) {
  if (!handle) return InvalidParameter();
  KRgnLock guard;
  RGN *rgn = Find(handle);
  if (!rgn) return 0;
  FreeRegion(rgn);
  return 1;
}

int KRgnDuplicate(HKRGN handle, HKRGN *newHandle, uint32_t reserved) {
  if (!newHandle) return InvalidParameter();
  *newHandle = 0;
  if (!handle || reserved) return InvalidParameter();
  KRgnLock guard;
  RGN *from = Find(handle);
  if (!from) return 0;
  RGN *to = NewRegion();
  CopyArray(to->sources, from->sources);
  CopyArray(to->rects, from->rects);
  CopyArray(to->found, from->found);
  to->foundQuery = from->foundQuery;
  to->sequence = from->sequence;
  to->dirty = from->dirty;
  *newHandle = to->handle;
  return 1;
}

int KRgnClear(HKRGN handle) {
  if (!handle) return InvalidParameter();
  KRgnLock guard;
  RGN *rgn = Find(handle);
  if (!rgn) return 0;
  rgn->sources.count = 0;
  rgn->rects.count = 0;
  ClearCache(rgn);
  rgn->sequence = 0;
  rgn->dirty = 0;
  return 1;
}

int KRgnCombineRectf(HKRGN handle, const RECTF *rect, uint32_t param, uint32_t mode) {
  if (!handle || !rect || mode < RGN_AND || mode > KRGN_PARAMONLY) return InvalidParameter();
  KRgnLock guard;
  RGN *rgn = Find(handle);
  if (!rgn) return 0;
  Combine(rgn, *rect, param, mode);
  return 1;
}

int KRgnCombineRect(HKRGN handle, const KRGNRECT *rect, uint32_t param, uint32_t mode) {
  if (!rect) return InvalidParameter();
  RECTF r = ToRectf(*rect);
  return KRgnCombineRectf(handle, &r, param, mode);
}

int KRgnOffsetf(HKRGN handle, float dx, float dy) {
  if (!handle) return InvalidParameter();
  KRgnLock guard;
  RGN *rgn = Find(handle);
  if (!rgn) return 0;
  for (uint32_t i = 0; i < rgn->sources.count; ++i) {
    RECTF &r = rgn->sources.data[i].rect;
    r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
  }
  rgn->dirty = 1;
  ClearCache(rgn);
  return 1;
}

int KRgnOffset(HKRGN handle, int32_t dx, int32_t dy) {
  return KRgnOffsetf(handle, static_cast<float>(dx), static_cast<float>(dy));
}

int KRgnGetBoundingRectf(HKRGN handle, RECTF *rect) {
  if (!handle || !rect) return InvalidParameter();
  KRgnLock guard;
  *rect = {0, 0, 0, 0};
  RGN *rgn = Find(handle);
  if (!rgn) return 0;
  RECTF box = {FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
  for (uint32_t i = 0; i < rgn->sources.count; ++i) {
    const _SOURCE &source = rgn->sources.data[i];
    if (!IsArea(source)) continue;
    box = {Min(box.left, source.rect.left), Min(box.top, source.rect.top), Max(box.right, source.rect.right),
           Max(box.bottom, source.rect.bottom)};
  }
  if (!IsEmpty(box)) *rect = box;
  return 1;
}

int KRgnGetBoundingRect(HKRGN handle, KRGNRECT *rect) {
  if (!rect) return InvalidParameter();
  RECTF box;
  int ok = KRgnGetBoundingRectf(handle, &box);
  if (handle) *rect = ToRect(box);
  return ok;
}

// Hands out the region's disjoint rectangles under the lock; the caller
// converts them as it copies.
template <class Out, class Convert>
static int CopyRects(HKRGN handle, uint32_t *count, Out *out, Convert convert) {
  if (!handle || !count) return InvalidParameter();
  KRgnLock guard;
  RGN *rgn = Find(handle);
  if (!rgn) {
    *count = 0;
    return 0;
  }
  RebuildIfDirty(rgn);
  uint32_t available = rgn->rects.count;
  if (!out) {
    *count = available;
    return 1;
  }
  uint32_t n = *count < available ? *count : available;
  for (uint32_t i = 0; i < n; ++i) out[i] = convert(rgn->rects.data[i]);
  *count = n;
  return 1;
}

int KRgnGetRectsf(HKRGN handle, uint32_t *count, RECTF *rects) {
  return CopyRects(handle, count, rects, [](const RECTF &r) { return r; });
}

int KRgnGetRects(HKRGN handle, uint32_t *count, KRGNRECT *rects) {
  return CopyRects(handle, count, rects, ToRect);
}

int KRgnGetRectParamsf(HKRGN handle, const RECTF *rect, uint32_t *count, uint32_t *params) {
  if (!handle || !rect || !count) return InvalidParameter();
  KRgnLock guard;
  RGN *rgn = Find(handle);
  if (!rgn || IsEmpty(*rect)) {
    *count = 0;
    return rgn != nullptr;
  }
  // The params come from the sources alone, so the disjoint form is left
  // to be rebuilt when it is asked for.
  FindParams(rgn, *rect);
  uint32_t available = rgn->found.count;
  if (!params) {
    *count = available;
    return 1;
  }
  uint32_t n = *count < available ? *count : available;
  for (uint32_t i = 0; i < n; ++i) params[i] = rgn->found.data[i].param;
  *count = n;
  return 1;
}

int KRgnGetRectParams(HKRGN handle, const KRGNRECT *rect, uint32_t *count, uint32_t *params) {
  if (!rect) return InvalidParameter();
  RECTF r = ToRectf(*rect);
  return KRgnGetRectParamsf(handle, &r, count, params);
}

int KRgnIsPointInRegionf(HKRGN handle, float x, float y) {
  if (!handle) return InvalidParameter();
  KRgnLock guard;
  RGN *rgn = Find(handle);
  if (!rgn) return 0;
  for (uint32_t i = 0; i < rgn->sources.count; ++i) {
    const _SOURCE &s = rgn->sources.data[i];
    if (IsArea(s) && s.rect.left <= x && x < s.rect.right && s.rect.top <= y && y < s.rect.bottom) return 1;
  }
  return 0;
}

int KRgnIsPointInRegion(HKRGN handle, int32_t x, int32_t y) {
  return KRgnIsPointInRegionf(handle, static_cast<float>(x), static_cast<float>(y));
}

int KRgnIsRectInRegionf(HKRGN handle, const RECTF *rect) {
  if (!handle || !rect) return InvalidParameter();
  KRgnLock guard;
  RGN *rgn = Find(handle);
  if (!rgn) return 0;
  for (uint32_t i = 0; i < rgn->sources.count; ++i)
    if (IsArea(rgn->sources.data[i]) && Overlap(rgn->sources.data[i].rect, *rect)) return 1;
  return 0;
}

int KRgnIsRectInRegion(HKRGN handle, const KRGNRECT *rect) {
  if (!rect) return InvalidParameter();
  RECTF r = ToRectf(*rect);
  return KRgnIsRectInRegionf(handle, &r);
}

void KRgnDestroy() {
  KRgnLock guard;
  KRgnTable &table = g_rgn.table;
  while (RGN *rgn = table.all.Head()) FreeRegion(rgn);
  g_scratch.Free();
  KMEM_FREE(table.buckets);
  table.buckets = nullptr;
  table.bucketCount = 0;
}
