// test_rgn.cpp - regions: every combine mode against the cell model, the
// queries' exact results on small fixtures, handles and argument errors.
#include "KErr.h"
#include "KMem.h"
#include "KRgn.h"
#include "KRgnInternal.h"
#include "RgnOracle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

// Checks the region calls in two ways: byte scripts are run through RgnRunScript, which answers
// with an error text that must be empty, and small fixtures compare exact rectangles, parameters
// and return values. A Region owns one handle for the length of a test, Add combines into it, and
// Rects and Params read the result back as vectors. The heap has to be running before a region is
// created, so the initialiser here calls KMemInitialize, and the comma operator then yields true
// for the constant.
const bool kHeapStarted = (KMemInitialize(), true);

// A region that is deleted with the test.
class Region {
 public:
  Region() { EXPECT_TRUE(KRgnCreate(&m_handle, 0)); }
  ~Region() { KRgnDelete(m_handle); }
  // Lets a Region stand wherever a KRgn call takes a handle. Comparisons inside the test macros
  // have no handle type to convert to, so they spell out HKRGN(rgn).
  operator HKRGN() const { return m_handle; }
  // The rectangle is taken by value so that a braced list can be passed and still has an address
  // for the call. The call must succeed even if the combine leaves nothing, as with an empty
  // rectangle under RGN_AND.
  void Add(RECTF r, uint32_t param, uint32_t mode) { EXPECT_TRUE(KRgnCombineRectf(m_handle, &r, param, mode)); }

 private:
  HKRGN m_handle = 0;
};

// Asks twice: a null buffer yields the number of rectangles, then the same variable goes in as
// capacity and comes back as the number written. With no rectangles data() may be null, which only
// turns the second call into another count query.
std::vector<RECTF> Rects(HKRGN h) {
  uint32_t count = 0;
  KRgnGetRectsf(h, &count, nullptr);
  std::vector<RECTF> rects(count);
  KRgnGetRectsf(h, &count, rects.data());
  rects.resize(count);
  return rects;
}

// Works like Rects, for the sources that overlap q. The tests rely on the parameters coming in the
// order the sources were added, and on a source cut into pieces giving its parameter once.
std::vector<uint32_t> Params(HKRGN h, RECTF q) {
  uint32_t count = 0;
  KRgnGetRectParamsf(h, &q, &count, nullptr);
  std::vector<uint32_t> params(count);
  KRgnGetRectParamsf(h, &q, &count, params.data());
  params.resize(count);
  return params;
}

// Reads only the four edge members, so it serves RECTF and KRGNRECT alike. The comparison is
// exact, so expected edges must be values a float can hold exactly.
MATCHER_P4(IsRect, l, t, r, b, "") { return arg.left == l && arg.top == t && arg.right == r && arg.bottom == b; }

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Random scripts of combines, clears, copies and moves, each step checked
// cell by cell: the disjoint rectangles, point tests, bounding box,
// rectangle tests and the parameters under every cell.
TEST(RgnModel, RandomScriptsAgreeWithTheCellModel) {
  ASSERT_TRUE(kHeapStarted);
  // The seed is fixed and the standard defines the sequence of mt19937, so the script number in a
  // failure message is enough to repeat it.
  std::mt19937 random(20261218);
  for (int script = 0; script < 300; ++script) {
    // A step takes six bytes, so this is a script of 24 steps.
    std::vector<uint8_t> bytes(6 * 24);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
    std::string error = RgnRunScript(bytes.data(), bytes.size());
    ASSERT_EQ(error, "") << "script " << script;
  }
}

// Each mode on its own, over a pile of overlapping OR and parameter-only
// sources, so every removal rule meets cells with several sources.
TEST(RgnModel, EachModeOverOverlappingSources) {
  for (uint8_t kind : {0, 12, 16, 20, 23}) {  // AND, XOR, DIFF, COPY, PARAMONLY
    // Seeding with the kind gives each mode its own sequence, so adding or removing a kind leaves
    // the scripts of the others as they were.
    std::mt19937 random(kind);
    for (int script = 0; script < 40; ++script) {
      std::vector<uint8_t> bytes;
      for (int step = 0; step < 10; ++step) {
        // Steps 0 to 5 build the pile as OR, OR, parameter-only, twice over; steps 6 to 9 then
        // apply the mode under test four times.
        uint8_t op = step < 6 ? (step % 3 == 2 ? 23 : 4) : kind;
        // Elements of a braced list are evaluated from left to right, so the random bytes land in
        // the same places with every compiler. As plain function arguments their order would be
        // open.
        bytes.insert(bytes.end(), {op, uint8_t(random()), uint8_t(random()), uint8_t(random()),
                                   uint8_t(random()), uint8_t(random())});
      }
      ASSERT_EQ(RgnRunScript(bytes.data(), bytes.size()), "") << "mode kind " << int(kind) << " script " << script;
    }
  }
}

// Regions of a few hundred sources, enough for the searches to lay their
// grids: a pile of OR and parameter-only rectangles, then every mode.
TEST(RgnModel, LargePilesAgreeWithTheCellModel) {
  std::mt19937 random(7);
  for (int script = 0; script < 6; ++script) {
    std::vector<uint8_t> bytes;
    for (int step = 0; step < 260; ++step) {
      // The first 200 steps add 150 OR and 50 parameter-only rectangles. The last 60 draw their
      // operation from 0 to 26, which takes one more random number per step.
      uint8_t op = step < 200 ? (step % 4 == 3 ? 23 : 4) : uint8_t(random() % 27);
      bytes.insert(bytes.end(), {op, uint8_t(random()), uint8_t(random()), uint8_t(random()), uint8_t(random()),
                                 uint8_t(random())});
    }
    ASSERT_EQ(RgnRunScript(bytes.data(), bytes.size(), false), "") << "script " << script;
  }
}

// Cutting one source may leave pieces that the new rectangle's later pieces
// overlap; those must meet as well, or XOR leaves both on the same cell.
TEST(RgnCombine, PiecesMeetSourcesCutInTheSameCombine) {
  Region rgn;
  rgn.Add({4, 1, 5, 5}, 1, RGN_OR);
  rgn.Add({6, 0, 8, 8}, 2, RGN_OR);
  // The new rectangle overlaps source 1 in {4, 4, 5, 5} and source 2 in {6, 4, 7, 6}. Being cut by
  // the first must not keep its remaining pieces from meeting the second: the cell at (6, 4)
  // belongs to both and has to vanish, while (5, 4) is covered by the new rectangle alone.
  rgn.Add({4, 4, 7, 6}, 3, RGN_XOR);
  EXPECT_EQ(KRgnIsPointInRegionf(rgn, 6.5f, 4.5f), 0);
  EXPECT_THAT(Params(rgn, {6, 4, 7, 5}), IsEmpty());
  EXPECT_THAT(Params(rgn, {5, 4, 6, 5}), ElementsAre(3u));
  EXPECT_THAT(Params(rgn, {7, 4, 8, 5}), ElementsAre(2u));

  // The same steps through the model, which checks every cell.
  const uint8_t script[] = {4, 4, 1, 1, 4, 0, 4, 6, 0, 2, 8, 0, 12, 4, 4, 3, 2, 0};
  // Each step is operation, left, top, width, height and one further byte. The last step, 12, 4,
  // 4, 3, 2, 0, is therefore the XOR of {4, 4, 7, 6}.
  EXPECT_EQ(RgnRunScript(script, sizeof script), "");
}

// A parameter-only source is not area: AND over it leaves no area but keeps
// its param inside the rectangle, and XOR there removes the param and puts
// the rectangle in as area.
TEST(RgnCombine, ParameterOnlySourceIsNoAreaForAndAndXor) {
  Region rgn;
  rgn.Add({0, 0, 4, 4}, 7, KRGN_PARAMONLY);
  rgn.Add({2, 2, 6, 6}, 8, RGN_AND);
  EXPECT_THAT(Rects(rgn), IsEmpty());
  EXPECT_THAT(Params(rgn, {0, 0, 10, 10}), ElementsAre(7u));
  // What is left of parameter 7 is {2, 2, 4, 4}. The query only touches it at the corner (2, 2),
  // and touching is not overlapping.
  EXPECT_THAT(Params(rgn, {0, 0, 2, 2}), IsEmpty());
  EXPECT_THAT(Params(rgn, {3, 3, 4, 4}), ElementsAre(7u));

  rgn.Add({2, 2, 6, 6}, 9, RGN_XOR);
  EXPECT_THAT(Rects(rgn), ElementsAre(IsRect(2, 2, 6, 6)));
  EXPECT_THAT(Params(rgn, {0, 0, 10, 10}), ElementsAre(9u));

  Region notch;
  notch.Add({0, 0, 4, 4}, 7, KRGN_PARAMONLY);
  notch.Add({2, 2, 6, 6}, 8, RGN_XOR);
  EXPECT_THAT(Rects(notch), ElementsAre(IsRect(2, 2, 6, 6)));
  EXPECT_THAT(Params(notch, {3, 3, 4, 4}), ElementsAre(8u));
  // Only the overlap {2, 2, 4, 4} lost parameter 7; the rest of its rectangle still answers.
  EXPECT_THAT(Params(notch, {0, 0, 1, 1}), ElementsAre(7u));
}

TEST(RgnCombine, AndLeavesTheIntersectionWithBothParams) {
  Region rgn;
  rgn.Add({0, 0, 10, 10}, 100, RGN_OR);
  rgn.Add({5, 5, 15, 15}, 200, RGN_AND);
  EXPECT_THAT(Rects(rgn), ElementsAre(IsRect(5, 5, 10, 10)));
  EXPECT_THAT(Params(rgn, {5, 5, 10, 10}), ElementsAre(100u, 200u));
  // The point was inside the first rectangle, but x = 4.9 lies just left of the intersection,
  // which starts at 5.
  EXPECT_EQ(KRgnIsPointInRegionf(rgn, 4.9f, 7), 0);
}

TEST(RgnCombine, XorLeavesAnLShapeWithoutTheOverlap) {
  Region rgn;
  // On an empty region XOR has nothing to cancel, so the rectangle goes in whole.
  rgn.Add({0, 0, 10, 10}, 1, RGN_XOR);
  rgn.Add({5, 5, 15, 15}, 2, RGN_XOR);
  std::vector<RECTF> rects = Rects(rgn);
  float area = 0;
  for (const RECTF &r : rects) {
    area += (r.right - r.left) * (r.bottom - r.top);
    // The comparisons are strict, so a piece that ends at 5 or starts at 10 may touch the overlap
    // without counting as covering it.
    EXPECT_FALSE(r.left < 10 && r.right > 5 && r.top < 10 && r.bottom > 5) << "covers the overlap";
  }
  // Two squares of 100 each lose the shared 25, so 75 + 75 remain. The test fixes the area and not
  // how the shape is divided into rectangles.
  EXPECT_EQ(area, 150.0f);
  EXPECT_EQ(KRgnIsPointInRegionf(rgn, 7, 7), 0);
  EXPECT_EQ(KRgnIsPointInRegionf(rgn, 12, 12), 1);
}

TEST(RgnCombine, AndWithAnEmptyRectangleEmptiesTheRegion) {
  Region rgn;
  rgn.Add({0, 0, 10, 10}, 1, RGN_OR);
  rgn.Add({0, 0, 10, 10}, 2, KRGN_PARAMONLY);
  // Left equals right, so the rectangle is empty but still a valid argument. The AND removes the
  // parameter-only source as well as the area, and parameter 3 is not stored.
  rgn.Add({3, 3, 3, 8}, 3, RGN_AND);
  EXPECT_THAT(Rects(rgn), IsEmpty());
  EXPECT_THAT(Params(rgn, {0, 0, 10, 10}), IsEmpty());
}

TEST(RgnCombine, ParameterOnlyRectangleIsFoundOnlyByParameterQueries) {
  Region rgn;
  rgn.Add({0, 0, 4, 4}, 9, KRGN_PARAMONLY);
  RECTF box;
  // A region without area is no error here: the call succeeds and gives an all-zero box.
  ASSERT_TRUE(KRgnGetBoundingRectf(rgn, &box));
  EXPECT_THAT(box, IsRect(0, 0, 0, 0));
  EXPECT_THAT(Rects(rgn), IsEmpty());
  EXPECT_EQ(KRgnIsPointInRegionf(rgn, 1, 1), 0);
  RECTF q = {1, 1, 2, 2};
  EXPECT_EQ(KRgnIsRectInRegionf(rgn, &q), 0);
  EXPECT_THAT(Params(rgn, q), ElementsAre(9u));
}

TEST(RgnCombine, CopySplitsSourcesButKeepsAreaAndParams) {
  Region rgn;
  rgn.Add({0, 0, 10, 10}, 1, RGN_OR);
  // The rectangle reaches beyond the region, yet the area stays at 100 and parameter 2 never
  // appears.
  rgn.Add({5, 5, 15, 15}, 2, RGN_COPY);
  float area = 0;
  for (const RECTF &r : Rects(rgn)) {
    area += (r.right - r.left) * (r.bottom - r.top);
    EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= 10 && r.bottom <= 10);
  }
  EXPECT_EQ(area, 100.0f);
  EXPECT_THAT(Params(rgn, {0, 0, 20, 20}), ElementsAre(1u));
}

TEST(RgnRects, NeighboursWithEqualEdgesComeBackAsOne) {
  Region rgn;
  rgn.Add({0, 0, 5, 5}, 1, RGN_OR);
  rgn.Add({5, 0, 9, 5}, 2, RGN_OR);
  rgn.Add({0, 5, 9, 7}, 3, RGN_OR);
  // The first two share the edge x = 5 and the same top and bottom, which makes {0, 0, 9, 5}. That
  // has the same left and right as the third, so the two join at y = 5.
  EXPECT_THAT(Rects(rgn), ElementsAre(IsRect(0, 0, 9, 7)));
}

TEST(RgnRects, SortedByBottomThenLeft) {
  Region rgn;
  rgn.Add({20, 0, 22, 4}, 1, RGN_OR);
  rgn.Add({0, 2, 2, 4}, 2, RGN_OR);
  rgn.Add({10, 0, 12, 1}, 3, RGN_OR);
  // The bottoms are 1, 4 and 4. The tie goes to the smaller left, 0 before 20, although the
  // rectangle at 20 has the higher top edge and was added first.
  EXPECT_THAT(Rects(rgn), ElementsAre(IsRect(10, 0, 12, 1), IsRect(0, 2, 2, 4), IsRect(20, 0, 22, 4)));
}

TEST(RgnRects, CountIsCapacityInAndWrittenOut) {
  Region rgn;
  // The gaps of 2 between the rectangles keep them from being joined, so the count stays at 5. The
  // first parameter is 0, which is an ordinary value.
  for (int i = 0; i < 5; ++i) rgn.Add({float(3 * i), 0, float(3 * i + 1), 1}, i, RGN_OR);
  uint32_t count = 0;
  ASSERT_TRUE(KRgnGetRectsf(rgn, &count, nullptr));
  EXPECT_EQ(count, 5u);
  RECTF rects[5] = {};
  // Room for two is less than the five available: the call still succeeds, writes two and leaves
  // the rest of the array alone.
  count = 2;
  ASSERT_TRUE(KRgnGetRectsf(rgn, &count, rects));
  EXPECT_EQ(count, 2u);
  EXPECT_THAT(rects[1], IsRect(3, 0, 4, 1));
  EXPECT_THAT(rects[2], IsRect(0, 0, 0, 0)) << "wrote past the count";

  uint32_t params[5] = {};
  RECTF all = {0, 0, 20, 1};
  count = 3;
  ASSERT_TRUE(KRgnGetRectParamsf(rgn, &all, &count, params));
  EXPECT_EQ(count, 3u);
  EXPECT_THAT(params, ElementsAre(0u, 1u, 2u, 0u, 0u));
}

TEST(RgnBounds, NegativeRegionHasNegativeFarEdges) {
  Region rgn;
  rgn.Add({-30, -20, -10, -5}, 1, RGN_OR);
  rgn.Add({-12, -40, -11, -25}, 2, RGN_OR);
  RECTF box;
  ASSERT_TRUE(KRgnGetBoundingRectf(rgn, &box));
  // Each edge is the extreme over both rectangles, for example top = min(-20, -40) and right =
  // max(-10, -11). A maximum that started from 0 would wrongly give 0 for right and bottom.
  EXPECT_THAT(box, IsRect(-30, -40, -10, -5));
}

// The integer forms truncate toward zero, also for the array they return.
TEST(RgnIntegers, ResultsTruncateTowardZero) {
  Region rgn;
  rgn.Add({-2.5f, -1.75f, 3.9f, 2.5f}, 1, RGN_OR);
  KRGNRECT box;
  ASSERT_TRUE(KRgnGetBoundingRect(rgn, &box));
  // Rounding down would give -3 and -2 for the near edges; truncation gives -2 and -1. On the far
  // side 3.9 becomes 3 and 2.5 becomes 2.
  EXPECT_THAT(box, IsRect(-2, -1, 3, 2));
  KRGNRECT rects[2];
  uint32_t count = 2;
  ASSERT_TRUE(KRgnGetRects(rgn, &count, rects));
  ASSERT_EQ(count, 1u);
  EXPECT_THAT(rects[0], IsRect(-2, -1, 3, 2));
  // The point test uses the stored float edges and not the truncated box: 3 lies left of 3.9 and 2
  // above 2.5, so the point is inside although the box ends at 3.
  EXPECT_EQ(KRgnIsPointInRegion(rgn, 3, 2), 1);
  EXPECT_EQ(KRgnIsPointInRegion(rgn, 4, 2), 0);
}

TEST(RgnOffset, MovesAreaAndParameterOnlySources) {
  Region rgn;
  rgn.Add({0, 0, 2, 2}, 1, RGN_OR);
  rgn.Add({10, 10, 12, 12}, 2, KRGN_PARAMONLY);
  ASSERT_THAT(Params(rgn, {0, 0, 2, 2}), ElementsAre(1u));  // cached, must be dropped
  ASSERT_TRUE(KRgnOffset(rgn, 5, -3));
  EXPECT_THAT(Rects(rgn), ElementsAre(IsRect(5, -3, 7, -1)));
  EXPECT_THAT(Params(rgn, {0, 0, 2, 2}), IsEmpty());
  // The parameter-only rectangle is now {15, 7, 17, 9}, so it moved by the same 5 and -3 as the
  // area.
  EXPECT_THAT(Params(rgn, {15, 7, 16, 8}), ElementsAre(2u));
  ASSERT_TRUE(KRgnOffsetf(rgn, 0.5f, 0));
  EXPECT_EQ(KRgnIsPointInRegionf(rgn, 5.25f, -2), 0);
  // The left edge is now exactly 5.5, and a point on the left edge counts as inside.
  EXPECT_EQ(KRgnIsPointInRegionf(rgn, 5.5f, -2), 1);
}

TEST(RgnHandles, DuplicateIsIndependentAndClearRestartsSequences) {
  Region rgn;
  rgn.Add({0, 0, 4, 4}, 1, RGN_OR);
  rgn.Add({2, 2, 6, 6}, 2, RGN_OR);
  ASSERT_THAT(Params(rgn, {0, 0, 9, 9}), ElementsAre(1u, 2u));
  HKRGN copy = 0;
  ASSERT_TRUE(KRgnDuplicate(rgn, &copy, 0));
  EXPECT_NE(copy, 0u);
  EXPECT_NE(copy, HKRGN(rgn));
  // The DIFF covers everything in the original. The copy must keep both sources, which shows that
  // the two share no state.
  rgn.Add({0, 0, 9, 9}, 3, RGN_DIFF);
  EXPECT_THAT(Rects(rgn), IsEmpty());
  EXPECT_THAT(Params(copy, {0, 0, 9, 9}), ElementsAre(1u, 2u));
  RECTF more = {8, 8, 9, 9};
  ASSERT_TRUE(KRgnCombineRectf(copy, &more, 4, RGN_OR));
  EXPECT_THAT(Params(copy, {0, 0, 9, 9}), ElementsAre(1u, 2u, 4u));

  ASSERT_TRUE(KRgnClear(copy));
  EXPECT_THAT(Rects(copy), IsEmpty());
  RECTF again = {0, 0, 1, 1};
  ASSERT_TRUE(KRgnCombineRectf(copy, &again, 5, RGN_OR));
  EXPECT_THAT(Params(copy, {0, 0, 9, 9}), ElementsAre(5u));
  EXPECT_TRUE(KRgnDelete(copy));
  EXPECT_FALSE(KRgnDelete(copy));
}

// Near the top of the number space the handle skips 0, and after the
// numbers wrapped it skips numbers still in use.
TEST(RgnHandles, WrapNeverIssuesZeroOrAHandleInUse) {
  Region first;  // some live handle
  // The first argument acts as the last number issued, so the next region gets 0xFFFFFFFE.
  KRgnSetNextHandle(0xFFFFFFFDu, 0);
  Region a, b;
  EXPECT_EQ(HKRGN(a), 0xFFFFFFFEu);
  EXPECT_EQ(HKRGN(b), 0xFFFFFFFFu);
  Region c;
  // The number after 0xFFFFFFFF would be 0, which is the refused handle value, so 1 is issued.
  EXPECT_EQ(HKRGN(c), 1u);

  // The next number in turn is that of first, which is still alive, so d must get the one after
  // it. This relies on that following number being free.
  KRgnSetNextHandle(HKRGN(first) - 1, 1);
  Region d;
  EXPECT_EQ(HKRGN(d), HKRGN(first) + 1);
}

// Widens each edge to double before subtracting, so the sums over many pieces can be compared for
// equality.
double AreaOf(const std::vector<RECTF> &rects) {
  double area = 0;
  for (const RECTF &r : rects) area += (double(r.right) - r.left) * (double(r.bottom) - r.top);
  return area;
}

// A hole cut into 30,000 nested squares: the new rectangle lies inside every
// one of them, so each square cuts it in turn, one inside the other.
TEST(RgnLarge, XorIntoDeeplyNestedSquares) {
  constexpr int n = 30000;
  Region rgn;
  // Square i runs from i to 2n - i, so the innermost, i = n - 1, is {n - 1, n - 1, n + 1, n + 1}
  // and still contains the new rectangle.
  for (int i = 0; i < n; ++i) rgn.Add({float(i), float(i), float(2 * n - i), float(2 * n - i)}, i + 1, RGN_OR);
  rgn.Add({n, n, n + 1, n + 1}, 0, RGN_XOR);
  // The cell lay under 30,000 squares, an even number, but XOR only asks whether there was area,
  // so it is empty now.
  EXPECT_EQ(KRgnIsPointInRegionf(rgn, n + 0.5f, n + 0.5f), 0);
  EXPECT_EQ(KRgnIsPointInRegionf(rgn, n - 0.5f, n + 0.5f), 1);
  EXPECT_THAT(Params(rgn, {n, n, n + 1, n + 1}), IsEmpty());
  EXPECT_THAT(Params(rgn, {0, 0, 1, 1}), ElementsAre(1u));
  // This cell lies next to the hole and inside every square, so all n parameters must come back,
  // each once and in order, however often the squares were cut.
  std::vector<uint32_t> all = Params(rgn, {n - 1, n - 1, n, n});
  ASSERT_EQ(all.size(), size_t(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(all[i], uint32_t(i + 1));
  RECTF box;
  ASSERT_TRUE(KRgnGetBoundingRectf(rgn, &box));
  EXPECT_THAT(box, IsRect(0, 0, 2 * n, 2 * n));
}

// A long bar across 50,000 thin strips: each strip cuts what is left of
// the bar, in the disjoint form as in a combine.
TEST(RgnLarge, BarAcrossManyThinStrips) {
  constexpr int n = 50000;
  Region rgn;
  for (int i = 0; i < n; ++i) rgn.Add({float(2 * i), 0, float(2 * i + 1), 10}, i + 1, RGN_OR);
  rgn.Add({0, 4, 2 * n, 6}, 0, RGN_OR);
  std::vector<RECTF> rects = Rects(rgn);
  // The strips have 10n and the bar 4n, of which 2n lies on the strips already: 12n, or 600,000.
  EXPECT_EQ(AreaOf(rects), 10.0 * n + 2.0 * n);
  for (const RECTF &r : rects) ASSERT_TRUE(r.left >= 0 && r.right <= 2 * n && r.top >= 0 && r.bottom <= 10);

  // The bar as XOR: it stays in the gaps and cuts through the strips.
  Region strips;
  for (int i = 0; i < n; ++i) strips.Add({float(2 * i), 0, float(2 * i + 1), 10}, i + 1, RGN_OR);
  strips.Add({0, 4, 2 * n, 6}, n + 1, RGN_XOR);
  // The crossings now cancel: the strips keep 10n - 2n, and the bar keeps its 2n in the gaps.
  EXPECT_EQ(AreaOf(Rects(strips)), 8.0 * n + 2.0 * n);
  // The last strip runs from 2n - 2 to 2n - 1. This point lies in the gap before it, the next one
  // inside it.
  EXPECT_EQ(KRgnIsPointInRegionf(strips, 2 * n - 2.5f, 5), 1);
  EXPECT_EQ(KRgnIsPointInRegionf(strips, 2 * n - 1.5f, 5), 0);
  EXPECT_THAT(Params(strips, {3, 5, 4, 6}), ElementsAre(uint32_t(n + 1)));
  EXPECT_THAT(Params(strips, {2, 5, 3, 6}), IsEmpty());
  EXPECT_THAT(Params(strips, {2, 0, 3, 1}), ElementsAre(2u));
}

TEST(RgnErrors, BadArgumentsAreRefusedWith87AndChangeNothing) {
  Region rgn;
  rgn.Add({0, 0, 4, 4}, 1, RGN_OR);
  RECTF r = {1, 1, 2, 2};
  uint32_t count = 4;
  HKRGN out = 0;
  struct Case {
    const char *what;
    std::function<int()> call;
  };
  // The lambdas capture by reference, so all cases work on the same region, and the checks after
  // the loop would notice a refused call that changed it or wrote to out.
  const Case cases[] = {
      {"create without output", [&] { return KRgnCreate(nullptr, 0); }},
      {"create with reserved", [&] { return KRgnCreate(&out, 1); }},
      {"duplicate with reserved", [&] { return KRgnDuplicate(rgn, &out, 1); }},
      {"duplicate of handle 0", [&] { return KRgnDuplicate(0, &out, 0); }},
      {"mode 0", [&] { return KRgnCombineRectf(rgn, &r, 2, 0); }},
      {"mode 7", [&] { return KRgnCombineRectf(rgn, &r, 2, 7); }},
      {"null rectangle", [&] { return KRgnCombineRectf(rgn, nullptr, 2, RGN_OR); }},
      {"handle 0", [&] { return KRgnCombineRectf(0, &r, 2, RGN_DIFF); }},
      {"offset of handle 0", [&] { return KRgnOffsetf(0, 1, 1); }},
      {"bounds without output", [&] { return KRgnGetBoundingRectf(rgn, nullptr); }},
      {"rects without count", [&] { return KRgnGetRectsf(rgn, nullptr, nullptr); }},
      {"params without rectangle", [&] { return KRgnGetRectParamsf(rgn, nullptr, &count, nullptr); }},
      {"params without count", [&] { return KRgnGetRectParamsf(rgn, &r, nullptr, nullptr); }},
      {"rect test without rectangle", [&] { return KRgnIsRectInRegionf(rgn, nullptr); }},
      {"clear of handle 0", [&] { return KRgnClear(0); }},
  };
  for (const Case &c : cases) {
    // Cleared before each call, so that the 87 of one case cannot pass for the next.
    KErrSetLastError(0);
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(KErrGetLastError(), 87u) << c.what;
  }
  EXPECT_EQ(out, 0u);
  EXPECT_THAT(Rects(rgn), ElementsAre(IsRect(0, 0, 4, 4)));
  EXPECT_THAT(Params(rgn, {0, 0, 4, 4}), ElementsAre(1u));
}

TEST(RgnErrors, UnknownHandleDoesNothing) {
  HKRGN gone = 0;
  ASSERT_TRUE(KRgnCreate(&gone, 0));
  ASSERT_TRUE(KRgnDelete(gone));
  RECTF r = {0, 0, 5, 5};
  EXPECT_EQ(KRgnCombineRectf(gone, &r, 1, RGN_OR), 0);
  // The outputs start with values other than 0, so the checks show that a failing call still
  // clears them. Rects and Params rely on this to return empty vectors for a dead handle.
  uint32_t count = 9;
  EXPECT_EQ(KRgnGetRectsf(gone, &count, nullptr), 0);
  EXPECT_EQ(count, 0u);
  count = 9;
  EXPECT_EQ(KRgnGetRectParamsf(gone, &r, &count, nullptr), 0);
  EXPECT_EQ(count, 0u);
  RECTF box = {1, 1, 1, 1};
  EXPECT_EQ(KRgnGetBoundingRectf(gone, &box), 0);
  EXPECT_THAT(box, IsRect(0, 0, 0, 0));
  EXPECT_EQ(KRgnIsPointInRegionf(gone, 1, 1), 0);
  HKRGN copy = 7;
  EXPECT_EQ(KRgnDuplicate(gone, &copy, 0), 0);
  EXPECT_EQ(copy, 0u);
}

// Regions made and combined on several threads at once stay apart.
TEST(RgnThreads, ConcurrentRegionsStayApart) {
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes only its own element, and the elements are
  // read after the joins, so no lock is needed.
  std::vector<int> failures(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        HKRGN h = 0;
        KRgnCreate(&h, 0);
        RECTF r = {float(t), float(i), float(t + 1), float(i + 1)};
        KRgnCombineRectf(h, &r, uint32_t(t), RGN_OR);
        std::vector<uint32_t> p = Params(h, r);
        // Each region has one source with the thread's number as parameter, so a mix-up shows as a
        // wrong count or value. The size is tested first because p[0] needs an element.
        if (p.size() != 1 || p[0] != uint32_t(t)) ++failures[t];
        KRgnDelete(h);
      }
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_THAT(failures, ElementsAre(0, 0, 0, 0));
}

TEST(RgnDestroy, FreesEveryRegion) {
  HKRGN a = 0, b = 0;
  ASSERT_TRUE(KRgnCreate(&a, 0));
  ASSERT_TRUE(KRgnCreate(&b, 0));
  // This ends every live region in the process, so no Region object may be in use across it. New
  // regions can be created afterwards.
  KRgnDestroy();
  EXPECT_EQ(KRgnDelete(a), 0);
  EXPECT_EQ(KRgnDelete(b), 0);
  HKRGN c = 0;
  EXPECT_TRUE(KRgnCreate(&c, 0));
  EXPECT_TRUE(KRgnDelete(c));
}

}  // namespace
