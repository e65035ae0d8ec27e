// bench_rgn.cpp - regions against pixman's 32-bit regions: the union and the
// intersection of N random rectangles, and the disjoint-rectangle query,
// for N = 10, 100, 1000 and 10000; one rectangle combined by each mode into
// a region of N rectangles; and a random script of mixed combines. Timed in
// one process and printed as ratios where pixman has the operation.
//
// Kiln keeps the rectangles as put in and derives the disjoint form when it
// is asked for, so its union is cheap and the first query after a change
// carries the work; pixman keeps the disjoint form up to date on every
// call. The rows therefore show the combines alone, the query after a
// change, both together, and a repeated query.
#include "KMem.h"
#include "KRgn.h"

#include <pixman.h>

#include <algorithm>
#include <array>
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

// --- one combine into a region of N rectangles ---------------------------------

constexpr std::array<size_t, 4> kSizes = {10, 100, 1000, 10000};

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Timing {
  double mean = 0, worst = 0;
};

// Each of `rects` into a fresh copy of the region; only the combine is timed.
Timing KilnOneCombine(HKRGN base, const std::vector<Box> &rects, uint32_t mode) {
  Timing t;
  for (const Box &b : rects) {
    HKRGN copy = 0;
    KRgnDuplicate(base, &copy, 0);
    KRGNRECT r = {b.left, b.top, b.right, b.bottom};
    Clock::time_point start = Clock::now();
    KRgnCombineRect(copy, &r, 0xC0FFEE, mode);
    double seconds = Since(start);
    t.mean += seconds;
    t.worst = std::max(t.worst, seconds);
    KRgnDelete(copy);
  }
  t.mean /= double(rects.size());
  return t;
}

// pixman has AND, OR and DIFF; the same rectangles into copies of its region.
Timing PixmanOneCombine(pixman_region32_t *base, const std::vector<Box> &rects, uint32_t mode) {
  Timing t;
  for (const Box &b : rects) {
    pixman_region32_t copy, result;
    pixman_region32_init(&copy);
    pixman_region32_init(&result);
    pixman_region32_copy(&copy, base);
    int w = b.right - b.left, h = b.bottom - b.top;
    Clock::time_point start = Clock::now();
    if (mode == RGN_AND) {
      pixman_region32_intersect_rect(&result, &copy, b.left, b.top, w, h);
    } else if (mode == RGN_OR) {
      pixman_region32_union_rect(&result, &copy, b.left, b.top, w, h);
    } else {
      pixman_region32_t cut;
      pixman_region32_init_rect(&cut, b.left, b.top, w, h);
      pixman_region32_subtract(&result, &copy, &cut);
      pixman_region32_fini(&cut);
    }
    double seconds = Since(start);
    t.mean += seconds;
    t.worst = std::max(t.worst, seconds);
    pixman_region32_fini(&copy);
    pixman_region32_fini(&result);
  }
  t.mean /= double(rects.size());
  return t;
}

void OneCombineTable() {
  static const struct {
    uint32_t mode;
    const char *name;
    bool pixman;
  } kModes[] = {{RGN_AND, "AND", true},   {RGN_OR, "OR", true},     {RGN_XOR, "XOR", false},
                {RGN_DIFF, "DIFF", true}, {RGN_COPY, "COPY", false}, {KRGN_PARAMONLY, "PARAMONLY", false}};
  printf("\nOne rectangle (up to 100 x 100) combined into a region of N scattered rectangles; mean and worst\n"
         "of the sample, in microseconds.\n\n");
  printf("| mode | N | Kiln mean us | Kiln worst us | pixman mean us | Kiln/pixman |\n");
  printf("|---|---:|---:|---:|---:|---:|\n");
  for (size_t n : kSizes) {
    std::vector<Box> scattered = ScatteredBoxes(n, 1u + uint32_t(n));
    std::vector<Box> rects = ScatteredBoxes(n >= 10000 ? 100 : 400, 77u + uint32_t(n));
    HKRGN base = KilnUnion(scattered);
    pixman_region32_t region;
    PixmanUnion(&region, scattered);
    for (const auto &m : kModes) {
      Timing kiln = KilnOneCombine(base, rects, m.mode);
      if (m.pixman) {
        Timing pixman = PixmanOneCombine(&region, rects, m.mode);
        printf("| %-9s | %5zu | %10.2f | %10.2f | %10.2f | %7.2f |\n", m.name, n, kiln.mean * 1e6, kiln.worst * 1e6,
               pixman.mean * 1e6, kiln.mean / pixman.mean);
      } else {
        printf("| %-9s | %5zu | %10.2f | %10.2f | %10s | %7s |\n", m.name, n, kiln.mean * 1e6, kiln.worst * 1e6, "-",
               "-");
      }
    }
    KRgnDelete(base);
    pixman_region32_fini(&region);
  }
}

// --- a random script of mixed combines ---------------------------------------------

struct Step {
  Box box;
  uint32_t mode;
};

// Weighted towards OR so that the region fills up; AND takes a large
// rectangle (60-100 % of the field each way) so that it cuts without
// emptying the region, the other modes rectangles up to 100 x 100.
std::vector<Step> MixedScript(size_t steps, bool pixmanModes, uint32_t seed) {
  static const uint32_t kAll[] = {1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6};
  static const uint32_t kPixman[] = {1, 1, 2, 2, 2, 2, 2, 2, 4, 4};
  std::mt19937 random(seed);
  std::vector<Step> script;
  for (size_t i = 0; i < steps; ++i) {
    uint32_t mode = pixmanModes ? kPixman[random() % 10] : kAll[random() % 16];
    Box b;
    if (mode == RGN_AND) {
      int32_t w = 600 + int32_t(random() % 401), h = 600 + int32_t(random() % 401);
      int32_t x = int32_t(random() % (kField - w + 1)), y = int32_t(random() % (kField - h + 1));
      b = {x, y, x + w, y + h};
    } else {
      int32_t x = random() % (kField - 100), y = random() % (kField - 100);
      b = {x, y, x + 1 + int32_t(random() % 100), y + 1 + int32_t(random() % 100)};
    }
    script.push_back({b, mode});
  }
  return script;
}

uint32_t KilnScript(const std::vector<Step> &script, bool query, std::vector<RECTF> &out) {
  HKRGN h = 0;
  KRgnCreate(&h, 0);
  uint32_t param = 0;
  for (const Step &s : script) {
    KRGNRECT r = {s.box.left, s.box.top, s.box.right, s.box.bottom};
    KRgnCombineRect(h, &r, ++param, s.mode);
  }
  uint32_t rects = query ? KilnQuery(h, out) : 0;
  KRgnDelete(h);
  return rects;
}

uint32_t PixmanScript(const std::vector<Step> &script, std::vector<pixman_box32_t> &out) {
  pixman_region32_t region;
  pixman_region32_init(&region);
  for (const Step &s : script) {
    int w = s.box.right - s.box.left, h = s.box.bottom - s.box.top;
    if (s.mode == RGN_AND) {
      pixman_region32_intersect_rect(&region, &region, s.box.left, s.box.top, w, h);
    } else if (s.mode == RGN_OR) {
      pixman_region32_union_rect(&region, &region, s.box.left, s.box.top, w, h);
    } else {
      pixman_region32_t cut;
      pixman_region32_init_rect(&cut, s.box.left, s.box.top, w, h);
      pixman_region32_subtract(&region, &region, &cut);
      pixman_region32_fini(&cut);
    }
  }
  uint32_t rects = PixmanQuery(&region, out);
  pixman_region32_fini(&region);
  return rects;
}

void ScriptTable() {
  constexpr size_t kSteps = 300;
  std::vector<RECTF> kilnOut;
  std::vector<pixman_box32_t> pixmanOut;
  printf("\nRandom scripts of %zu combines on a %d x %d field (ten scripts, each timed on its own;\n"
         "mean and worst in milliseconds).\n\n",
         kSteps, kField, kField);
  printf("| script | Kiln mean ms | Kiln worst ms | pixman mean ms | Kiln/pixman |\n");
  printf("|---|---:|---:|---:|---:|\n");
  for (int kind = 0; kind < 3; ++kind) {
    Timing kiln, pixman;
    for (uint32_t seed = 1; seed <= 10; ++seed) {
      std::vector<Step> script = MixedScript(kSteps, kind == 2, seed);
      double k = SecondsPerRun([&] { g_sink = g_sink + KilnScript(script, kind > 0, kilnOut); });
      kiln.mean += k / 10;
      kiln.worst = std::max(kiln.worst, k);
      if (kind == 2) {
        double p = SecondsPerRun([&] { g_sink = g_sink + PixmanScript(script, pixmanOut); });
        pixman.mean += p / 10;
        pixman.worst = std::max(pixman.worst, p);
      }
    }
    static const char *kNames[] = {"all six modes", "all six modes + disjoint query",
                                   "AND/OR/DIFF + disjoint query"};
    if (kind == 2)
      printf("| %s | %.3f | %.3f | %.3f | %.2f |\n", kNames[kind], kiln.mean * 1e3, kiln.worst * 1e3,
             pixman.mean * 1e3, kiln.mean / pixman.mean);
    else
      printf("| %s | %.3f | %.3f | - | - |\n", kNames[kind], kiln.mean * 1e3, kiln.worst * 1e3);
  }
}

}  // namespace

int main() {
  KMemInitialize();
  printf("| work | N | Kiln us | pixman us | Kiln/pixman | Kiln rects | pixman rects |\n");
  printf("|---|---:|---:|---:|---:|---:|---:|\n");
  std::vector<double> unionQueryRatios;
  for (size_t n : kSizes) {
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
    unionQueryRatios.push_back(kilnUnionQuery / pixmanUnionQuery);
  }
  OneCombineTable();
  ScriptTable();
  printf("\nunion + disjoint query, Kiln/pixman:");
  for (size_t i = 0; i < kSizes.size(); ++i) printf(" %.2f at N = %zu%s", unionQueryRatios[i], kSizes[i], i + 1 < kSizes.size() ? "," : "\n");
  return 0;
}
