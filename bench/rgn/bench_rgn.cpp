// bench_rgn.cpp - regions against pixman's 32-bit regions: the union and the
// intersection of N random rectangles, and the disjoint-rectangle query,
// for N = 10, 100 and 1000, timed in one process and printed as ratios.
//
// Kiln keeps the rectangles as put in and derives the disjoint form when it
// is asked for, so its union is cheap and the first query after a change
// carries the work; pixman keeps the disjoint form up to date on every
// call. The rows therefore show the combines alone, the query after a
// change, both together, and a repeated query.
#include "KMem.h"
#include "KRgn.h"

#include <pixman.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

struct Box {
  int32_t left, top, right, bottom;
};

constexpr int kField = 1000;

// Union input: rectangles up to a tenth of the field anywhere in it.
std::vector<Box> ScatteredBoxes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Box> boxes;
  for (size_t i = 0; i < n; ++i) {
    int32_t x = random() % (kField - 100), y = random() % (kField - 100);
    boxes.push_back({x, y, x + 1 + int32_t(random() % 100), y + 1 + int32_t(random() % 100)});
  }
  return boxes;
}

// Intersection input: large rectangles whose edges wander near the border,
// so the intersection stays non-empty and every step cuts something.
std::vector<Box> NestedBoxes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Box> boxes;
  for (size_t i = 0; i < n; ++i)
    boxes.push_back({int32_t(random() % 200), int32_t(random() % 200), kField - int32_t(random() % 200),
                     kField - int32_t(random() % 200)});
  return boxes;
}

// Seconds per run: repeats until about a quarter second has passed.
double SecondsPerRun(const std::function<void()> &run) {
  using Clock = std::chrono::steady_clock;
  run();  // warm up
  size_t runs = 0;
  Clock::time_point start = Clock::now();
  double elapsed = 0;
  do {
    run();
    ++runs;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < 0.25);
  return elapsed / double(runs);
}

volatile uint64_t g_sink;

// --- Kiln ---------------------------------------------------------------------

HKRGN KilnUnion(const std::vector<Box> &boxes) {
  HKRGN h = 0;
  KRgnCreate(&h, 0);
  uint32_t param = 0;
  for (const Box &b : boxes) {
    KRGNRECT r = {b.left, b.top, b.right, b.bottom};
    KRgnCombineRect(h, &r, ++param, RGN_OR);
  }
  return h;
}

HKRGN KilnIntersection(const std::vector<Box> &boxes) {
  HKRGN h = 0;
  KRgnCreate(&h, 0);
  KRGNRECT all = {0, 0, kField, kField};
  KRgnCombineRect(h, &all, 0, RGN_OR);
  uint32_t param = 0;
  for (const Box &b : boxes) {
    KRGNRECT r = {b.left, b.top, b.right, b.bottom};
    KRgnCombineRect(h, &r, ++param, RGN_AND);
  }
  return h;
}

// The query copies the rectangles out, as a caller would.
uint32_t KilnQuery(HKRGN h, std::vector<RECTF> &out) {
  uint32_t count = 0;
  KRgnGetRectsf(h, &count, nullptr);
  out.resize(count);
  KRgnGetRectsf(h, &count, out.data());
  return count;
}

// --- pixman -------------------------------------------------------------------

void PixmanUnion(pixman_region32_t *region, const std::vector<Box> &boxes) {
  pixman_region32_init(region);
  for (const Box &b : boxes)
    pixman_region32_union_rect(region, region, b.left, b.top, b.right - b.left, b.bottom - b.top);
}

void PixmanIntersection(pixman_region32_t *region, const std::vector<Box> &boxes) {
  pixman_region32_init_rect(region, 0, 0, kField, kField);
  for (const Box &b : boxes)
    pixman_region32_intersect_rect(region, region, b.left, b.top, b.right - b.left, b.bottom - b.top);
}

uint32_t PixmanQuery(pixman_region32_t *region, std::vector<pixman_box32_t> &out) {
  int n = 0;
  pixman_box32_t *boxes = pixman_region32_rectangles(region, &n);
  out.assign(boxes, boxes + n);
  return uint32_t(n);
}

// --- the table ------------------------------------------------------------------

void Row(const char *what, size_t n, double kiln, double pixman, uint32_t kilnRects, uint32_t pixmanRects) {
  printf("| %-28s | %5zu | %12.2f | %12.2f | %7.2f | %6u | %6u |\n", what, n, kiln * 1e6, pixman * 1e6,
         kiln / pixman, kilnRects, pixmanRects);
}

}  // namespace

int main() {
  KMemInitialize();
  printf("| work | N | Kiln us | pixman us | Kiln/pixman | Kiln rects | pixman rects |\n");
  printf("|---|---:|---:|---:|---:|---:|---:|\n");
  for (size_t n : {10u, 100u, 1000u}) {
    std::vector<Box> scattered = ScatteredBoxes(n, 1u + uint32_t(n));
    std::vector<Box> nested = NestedBoxes(n, 2u + uint32_t(n));
    std::vector<RECTF> kilnOut;
    std::vector<pixman_box32_t> pixmanOut;

    // The result sizes, from one run of each.
    HKRGN h = KilnUnion(scattered);
    uint32_t kilnUnionRects = KilnQuery(h, kilnOut);
    KRgnDelete(h);
    pixman_region32_t region;
    PixmanUnion(&region, scattered);
    uint32_t pixmanUnionRects = PixmanQuery(&region, pixmanOut);
    pixman_region32_fini(&region);
    h = KilnIntersection(nested);
    uint32_t kilnAndRects = KilnQuery(h, kilnOut);
    KRgnDelete(h);
    PixmanIntersection(&region, nested);
    uint32_t pixmanAndRects = PixmanQuery(&region, pixmanOut);
    pixman_region32_fini(&region);

    double kilnUnion = SecondsPerRun([&] { KRgnDelete(KilnUnion(scattered)); });
    double pixmanUnion = SecondsPerRun([&] {
      pixman_region32_t r;
      PixmanUnion(&r, scattered);
      pixman_region32_fini(&r);
    });
    double kilnUnionQuery = SecondsPerRun([&] {
      HKRGN u = KilnUnion(scattered);
      g_sink = g_sink + KilnQuery(u, kilnOut);
      KRgnDelete(u);
    });
    double pixmanUnionQuery = SecondsPerRun([&] {
      pixman_region32_t r;
      PixmanUnion(&r, scattered);
      g_sink = g_sink + PixmanQuery(&r, pixmanOut);
      pixman_region32_fini(&r);
    });
    // The query on its own, on a region built once: right after a change
    // (a move by nothing, which Kiln must answer by rebuilding the disjoint
    // form) and repeated on an unchanged region.
    h = KilnUnion(scattered);
    PixmanUnion(&region, scattered);
    double kilnFirstQuery = SecondsPerRun([&] {
      KRgnOffset(h, 0, 0);
      g_sink = g_sink + KilnQuery(h, kilnOut);
    });
    double pixmanFirstQuery = SecondsPerRun([&] {
      pixman_region32_translate(&region, 0, 0);
      g_sink = g_sink + PixmanQuery(&region, pixmanOut);
    });
    double kilnRepeatQuery = SecondsPerRun([&] { g_sink = g_sink + KilnQuery(h, kilnOut); });
    double pixmanRepeatQuery = SecondsPerRun([&] { g_sink = g_sink + PixmanQuery(&region, pixmanOut); });
    KRgnDelete(h);
    pixman_region32_fini(&region);

    double kilnAnd = SecondsPerRun([&] {
      HKRGN a = KilnIntersection(nested);
      g_sink = g_sink + KilnQuery(a, kilnOut);
      KRgnDelete(a);
    });
    double pixmanAnd = SecondsPerRun([&] {
      pixman_region32_t r;
      PixmanIntersection(&r, nested);
      g_sink = g_sink + PixmanQuery(&r, pixmanOut);
      pixman_region32_fini(&r);
    });

    Row("union (combines only)", n, kilnUnion, pixmanUnion, kilnUnionRects, pixmanUnionRects);
    Row("query after a change", n, kilnFirstQuery, pixmanFirstQuery, kilnUnionRects, pixmanUnionRects);
    Row("union + disjoint query", n, kilnUnionQuery, pixmanUnionQuery, kilnUnionRects, pixmanUnionRects);
    Row("repeated disjoint query", n, kilnRepeatQuery, pixmanRepeatQuery, kilnUnionRects, pixmanUnionRects);
    Row("intersection + query", n, kilnAnd, pixmanAnd, kilnAndRects, pixmanAndRects);
  }
  return 0;
}
