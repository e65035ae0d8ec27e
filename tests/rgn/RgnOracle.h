// RgnOracle.h - a brute-force model of regions on a grid of unit cells, and
// a driver that plays a script of region operations against both the model
// and the real module and reports the first disagreement. Shared by the
// region tests and the region fuzz target.
//
// The model keeps, for every cell, the set of combines whose rectangles
// still cover it; each mode changes those sets by its rule, and a cell is
// area when a source that is not parameter-only covers it. All coordinates
// are whole numbers, so every edge the module computes is one too and a
// source overlaps a rectangle exactly when they share a cell.
#pragma once

#include "KRgn.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RgnOracle {
 public:
  // Rectangles are put in within [0, kSpan]; offsets move the region at
  // most kDrift either way, so sources stay within the grid's margin.
  static constexpr int kSpan = 10;
  static constexpr int kDrift = 2;
  static constexpr int kLow = -2 * kDrift;
  static constexpr int kHigh = kSpan + 2 * kDrift;
  static constexpr int kSide = kHigh - kLow;

  RgnOracle() : m_cells(kSide * kSide) {}

  void Combine(const KRGNRECT &r, uint32_t param, uint32_t mode) {
    bool empty = !(r.left < r.right && r.top < r.bottom);
    if (empty) {
      if (mode == RGN_AND)
        for (auto &cell : m_cells) cell.clear();
      return;
    }
    uint32_t seq = ++m_sequence;
    m_sources[seq] = {param, mode == KRGN_PARAMONLY};
    // Only area lying under the rectangle makes it overlap: AND keeps every
    // source inside it but adds the rectangle only over area, and XOR
    // drops what lies inside it, parameter-only sources too, but puts the
    // rectangle back where there was no area.
    for (int y = kLow; y < kHigh; ++y)
      for (int x = kLow; x < kHigh; ++x) {
        std::vector<uint32_t> &cell = Cell(x, y);
        bool inside = r.left <= x && x < r.right && r.top <= y && y < r.bottom;
        bool area = inside && IsArea(x, y);
        switch (mode) {
          case RGN_AND:
            if (!inside) cell.clear();
            else if (area) cell.push_back(seq);
            break;
          case RGN_OR:
          case KRGN_PARAMONLY:
            if (inside) cell.push_back(seq);
            break;
          case RGN_XOR:
            if (inside) cell.clear();
            if (inside && !area) cell.push_back(seq);
            break;
          case RGN_DIFF:
            if (inside) cell.clear();
            break;
          default:
            break;
        }
      }
  }

  void Clear() {
    for (auto &cell : m_cells) cell.clear();
    m_sources.clear();
    m_sequence = 0;
  }

  // Whether the region may move by (dx, dy) and stay inside the grid.
  bool CanOffset(int dx, int dy) const {
    return std::abs(m_dx + dx) <= kDrift && std::abs(m_dy + dy) <= kDrift;
  }

  void Offset(int dx, int dy) {
    std::vector<std::vector<uint32_t>> moved(kSide * kSide);
    for (int y = kLow; y < kHigh; ++y)
      for (int x = kLow; x < kHigh; ++x) {
        if (Cell(x, y).empty()) continue;
        moved[Index(x + dx, y + dy)] = Cell(x, y);
      }
    m_cells.swap(moved);
    m_dx += dx;
    m_dy += dy;
  }

  bool IsArea(int x, int y) const {
    for (uint32_t seq : Cell(x, y))
      if (!m_sources.at(seq).paramOnly) return true;
    return false;
  }

  // The params the module must report for q, oldest combine first.
  std::vector<uint32_t> ParamsUnder(const KRGNRECT &q) const {
    std::vector<uint32_t> seqs;
    for (int y = std::max(q.top, kLow); y < std::min(q.bottom, kHigh); ++y)
      for (int x = std::max(q.left, kLow); x < std::min(q.right, kHigh); ++x)
        seqs.insert(seqs.end(), Cell(x, y).begin(), Cell(x, y).end());
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    std::vector<uint32_t> params;
    for (uint32_t seq : seqs) params.push_back(m_sources.at(seq).param);
    return params;
  }

  // Compares every query of the module with the model; "" when they agree.
  // `q` is one more rectangle for the parameter and rectangle tests.
  // `cells` adds the parameter query of every single cell, the slowest part.
  std::string Check(HKRGN h, const KRGNRECT &q, bool cells = true) const {
    std::string error = CheckRects(h);
    if (error.empty()) error = CheckPointsAndBox(h);
    if (error.empty() && cells) error = CheckCells(h);
    if (error.empty()) error = CheckQuery(h, q);
    if (error.empty()) error = CheckQuery(h, {kLow, kLow, kHigh, kHigh});
    return error;
  }

 private:
  struct Source {
    uint32_t param;
    bool paramOnly;
  };

  static int Index(int x, int y) { return (y - kLow) * kSide + (x - kLow); }
  std::vector<uint32_t> &Cell(int x, int y) { return m_cells[Index(x, y)]; }
  const std::vector<uint32_t> &Cell(int x, int y) const { return m_cells[Index(x, y)]; }

  static std::string Where(const char *what, int x, int y) {
    char text[96];
    snprintf(text, sizeof text, "%s at (%d,%d)", what, x, y);
    return text;
  }

  static bool IsWhole(float f) { return f == static_cast<float>(static_cast<int>(f)); }

  // The disjoint rectangles: whole-numbered, non-empty, sorted by bottom and
  // then left, and covering each area cell once and nothing else.
  std::string CheckRects(HKRGN h) const {
    uint32_t count = 0;
    if (!KRgnGetRectsf(h, &count, nullptr)) return "KRgnGetRectsf failed";
    std::vector<RECTF> rects(count + 1);
    uint32_t written = count + 1;
    if (!KRgnGetRectsf(h, &written, rects.data()) || written != count) return "KRgnGetRectsf count changed";
    std::vector<int> cover(kSide * kSide);
    for (uint32_t i = 0; i < count; ++i) {
      const RECTF &r = rects[i];
      if (!(r.left < r.right && r.top < r.bottom)) return "empty disjoint rectangle";
      if (!IsWhole(r.left) || !IsWhole(r.top) || !IsWhole(r.right) || !IsWhole(r.bottom))
        return "disjoint rectangle off the grid";
      if (r.left < kLow || r.top < kLow || r.right > kHigh || r.bottom > kHigh) return "disjoint rectangle outside";
      if (i > 0) {
        const RECTF &p = rects[i - 1];
        if (p.bottom > r.bottom || (p.bottom == r.bottom && p.left > r.left)) return "disjoint rectangles unsorted";
      }
      for (int y = static_cast<int>(r.top); y < static_cast<int>(r.bottom); ++y)
        for (int x = static_cast<int>(r.left); x < static_cast<int>(r.right); ++x) ++cover[Index(x, y)];
    }
    for (int y = kLow; y < kHigh; ++y)
      for (int x = kLow; x < kHigh; ++x) {
        int c = cover[Index(x, y)];
        if (c > 1) return Where("disjoint rectangles overlap", x, y);
        if (c != (IsArea(x, y) ? 1 : 0)) return Where(c ? "rectangle over empty cell" : "area cell uncovered", x, y);
      }
    return "";
  }

  std::string CheckPointsAndBox(HKRGN h) const {
    int left = kHigh, top = kHigh, right = kLow, bottom = kLow;
    for (int y = kLow; y < kHigh; ++y)
      for (int x = kLow; x < kHigh; ++x) {
        bool area = IsArea(x, y);
        // The cell's top-left corner belongs to it; its other edges do not.
        if (KRgnIsPointInRegion(h, x, y) != (area ? 1 : 0)) return Where("point test", x, y);
        if (area) {
          left = std::min(left, x);
          top = std::min(top, y);
          right = std::max(right, x + 1);
          bottom = std::max(bottom, y + 1);
        }
      }
    RECTF expected = {0, 0, 0, 0};
    if (left < right) expected = {float(left), float(top), float(right), float(bottom)};
    RECTF box;
    if (!KRgnGetBoundingRectf(h, &box)) return "KRgnGetBoundingRectf failed";
    if (box.left != expected.left || box.top != expected.top || box.right != expected.right ||
        box.bottom != expected.bottom)
      return "bounding box";
    return "";
  }

  // Each cell's own parameter query names exactly the combines covering it.
  std::string CheckCells(HKRGN h) const {
    for (int y = kLow; y < kHigh; ++y)
      for (int x = kLow; x < kHigh; ++x) {
        KRGNRECT cell = {x, y, x + 1, y + 1};
        if (Params(h, cell) != ParamsUnder(cell)) return Where("params of cell", x, y);
      }
    return "";
  }

  std::string CheckQuery(HKRGN h, const KRGNRECT &q) const {
    std::vector<uint32_t> expected = ParamsUnder(q);
    // Asked twice: the second answer comes from the cache.
    if (Params(h, q) != expected || Params(h, q) != expected) return Where("params of query", q.left, q.top);
    // A line of no width still meets the sources it crosses, which cells
    // cannot tell, so the rectangle test is compared for real rectangles.
    if (q.left >= q.right || q.top >= q.bottom) return "";
    bool area = false;
    for (int y = std::max(q.top, kLow); y < std::min(q.bottom, kHigh); ++y)
      for (int x = std::max(q.left, kLow); x < std::min(q.right, kHigh); ++x) area = area || IsArea(x, y);
    if (KRgnIsRectInRegion(h, &q) != (area ? 1 : 0)) return Where("rectangle test", q.left, q.top);
    return "";
  }

  static std::vector<uint32_t> Params(HKRGN h, const KRGNRECT &q) {
    uint32_t count = 0;
    KRgnGetRectParams(h, &q, &count, nullptr);
    std::vector<uint32_t> params(count);
    if (count) KRgnGetRectParams(h, &q, &count, params.data());
    params.resize(count);
    return params;
  }

  std::vector<std::vector<uint32_t>> m_cells;  // the combines covering each cell, oldest first
  std::map<uint32_t, Source> m_sources;
  uint32_t m_sequence = 0;
  int m_dx = 0, m_dy = 0;
};

// Plays a script of operations, six bytes each, against the module and the
// model, checking after every step (the single cells after every step or,
// without `cellsEveryStep`, after the last). Returns "" or the first
// disagreement.
inline std::string RgnRunScript(const uint8_t *data, size_t size, bool cellsEveryStep = true) {
  constexpr int span = RgnOracle::kSpan;
  HKRGN h = 0;
  if (!KRgnCreate(&h, 0) || h == 0) return "KRgnCreate failed";
  RgnOracle oracle;
  std::string error;
  auto coordinate = [](uint8_t a, uint8_t b, int32_t &low, int32_t &high) {
    low = a % (span + 1);
    high = low + b % (span + 1 - low);  // sometimes empty
  };
  for (size_t at = 0; at + 6 <= size && error.empty(); at += 6) {
    const uint8_t *op = data + at;
    KRGNRECT r;
    coordinate(op[1], op[3], r.left, r.right);
    coordinate(op[2], op[4], r.top, r.bottom);
    uint32_t param = 0x1000u * op[5] + static_cast<uint32_t>(at / 6);
    unsigned kind = op[0] % 32;
    // Weighted towards OR so that sources pile up and overlap.
    static constexpr uint8_t kModes[27] = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3,
                                           3, 3, 4, 4, 4, 4, 5, 5, 5, 6, 6, 6, 6};
    if (kind < 27) {
      uint32_t mode = kModes[kind];
      if (!KRgnCombineRect(h, &r, param, mode)) error = "KRgnCombineRect failed";
      oracle.Combine(r, param, mode);
    } else if (kind == 27) {
      KRgnClear(h);
      oracle.Clear();
    } else if (kind < 30) {
      // Go on with a copy; the original must not matter any more.
      HKRGN copy = 0;
      if (!KRgnDuplicate(h, &copy, 0) || copy == 0 || copy == h) error = "KRgnDuplicate failed";
      KRgnDelete(h);
      h = copy;
    } else {
      int dx = op[1] % 3 - 1, dy = op[2] % 3 - 1;
      if (oracle.CanOffset(dx, dy)) {
        KRgnOffset(h, dx, dy);
        oracle.Offset(dx, dy);
      }
    }
    if (error.empty()) {
      bool last = at + 12 > size;
      error = oracle.Check(h, r, cellsEveryStep || last);
      if (!error.empty()) {
        char step[48];
        snprintf(step, sizeof step, " after step %zu", at / 6);
        error += step;
      }
    }
  }
  KRgnDelete(h);
  return error;
}
