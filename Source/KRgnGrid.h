// KRgnGrid.h - a uniform grid over a box that lists, per cell and in index
// order, the rectangles reaching into it, so that the region module finds
// the rectangles a new one overlaps by looking at its neighbourhood rather
// than at every rectangle.
//
// A rectangle is listed in every cell its edges map to. The mapping only
// ever grows with the coordinate and is clamped to the grid, so two
// rectangles that overlap always share a cell, whatever the rounding, and
// rectangles reaching outside the box are still found. Rectangles that span
// many cells go to one list of wide rectangles instead, which every search
// looks at, so that a few large rectangles cost a few entries and not a
// cell each.
#pragma once

#include "KRgn.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

class KRgnGrid {
 public:
  // Lays about `count` cells over the box (at most 2^18), shaped like it,
  // so that thin rectangles along a long box stay in few cells. False when
  // the box is too odd for a grid (not finite, or of no width or height);
  // the caller then searches without it.
  bool Init(const RECTF &box, size_t count) {
    m_cells.clear();
    m_wide.clear();
    m_all.clear();
    if (!(std::isfinite(box.left) && std::isfinite(box.top) && std::isfinite(box.right) &&
          std::isfinite(box.bottom)))
      return false;
    double width = static_cast<double>(box.right) - box.left, height = static_cast<double>(box.bottom) - box.top;
    if (!(width > 0 && height > 0)) return false;
    double n = count < 1 ? 1.0 : count > kMaxCells ? double(kMaxCells) : static_cast<double>(count);
    m_cols = Clamp(std::sqrt(n * width / height), n);
    m_rows = Clamp(n / m_cols, n);
    m_left = box.left;
    m_top = box.top;
    m_perWidth = m_cols / width;
    m_perHeight = m_rows / height;
    m_cells.resize(static_cast<size_t>(m_cols) * m_rows);
    m_wideCells = std::max<size_t>(kWideCells, static_cast<size_t>(2 * std::sqrt(double(m_cells.size()))));
    return true;
  }

  // Indices must come in ascending order, so that every list stays sorted.
  void Add(uint32_t index, const RECTF &r) {
    m_all.push_back(index);
    int x0, y0, x1, y1;
    Span(r, x0, y0, x1, y1);
    if (static_cast<size_t>(x1 - x0 + 1) * static_cast<size_t>(y1 - y0 + 1) > m_wideCells) {
      m_wide.push_back(index);
      return;
    }
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) m_cells[static_cast<size_t>(y) * m_cols + x].push_back(index);
  }

  // The smallest listed index in [from, end) for which hit(index) holds
  // among the rectangles sharing a cell with r, or `end`.
  template <class Hit>
  uint32_t First(const RECTF &r, uint32_t from, uint32_t end, Hit hit) const {
    int x0, y0, x1, y1;
    Span(r, x0, y0, x1, y1);
    if (static_cast<size_t>(x1 - x0 + 1) * static_cast<size_t>(y1 - y0 + 1) > m_all.size())
      return FirstIn(m_all, from, end, hit);
    uint32_t best = FirstIn(m_wide, from, end, hit);
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) best = FirstIn(m_cells[static_cast<size_t>(y) * m_cols + x], from, best, hit);
    return best;
  }

  // Appends to `out` every listed index below `end` for which hit(index)
  // holds among the rectangles sharing a cell with r (hit tests the
  // overlap), sorted and each once.
  template <class Hit>
  void Collect(const RECTF &r, uint32_t end, Hit hit, std::vector<uint32_t> &out) const {
    int x0, y0, x1, y1;
    Span(r, x0, y0, x1, y1);
    // A rectangle over more cells than there are entries looks at the
    // entries instead.
    if (static_cast<size_t>(x1 - x0 + 1) * static_cast<size_t>(y1 - y0 + 1) > m_all.size()) {
      CollectIn(m_all, end, hit, out);
      return;
    }
    size_t first = out.size();
    CollectIn(m_wide, end, hit, out);
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) CollectIn(m_cells[static_cast<size_t>(y) * m_cols + x], end, hit, out);
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(first), out.end()), out.end());
  }

 private:
  static constexpr size_t kMaxCells = size_t(1) << 18;
  // A rectangle spanning more cells than this, or than two rows of a
  // square grid, is listed as wide.
  static constexpr size_t kWideCells = 16;

  static int Clamp(double side, double most) {
    return side < 1 ? 1 : side > most ? static_cast<int>(most) : static_cast<int>(side + 0.5);
  }

  template <class Hit>
  static uint32_t FirstIn(const std::vector<uint32_t> &list, uint32_t from, uint32_t best, Hit hit) {
    for (auto it = std::lower_bound(list.begin(), list.end(), from); it != list.end() && *it < best; ++it)
      if (hit(*it)) return *it;
    return best;
  }

  template <class Hit>
  static void CollectIn(const std::vector<uint32_t> &list, uint32_t end, Hit hit, std::vector<uint32_t> &out) {
    for (uint32_t i : list) {
      if (i >= end) break;
      if (hit(i)) out.push_back(i);
    }
  }

  // Truncation is the floor here, negative offsets being clamped first.
  static int Cell(double offset, double perCell, int count) {
    double cell = offset * perCell;
    return !(cell >= 0) ? 0 : cell >= count ? count - 1 : static_cast<int>(cell);
  }

  void Span(const RECTF &r, int &x0, int &y0, int &x1, int &y1) const {
    x0 = Cell(static_cast<double>(r.left) - m_left, m_perWidth, m_cols);
    x1 = Cell(static_cast<double>(r.right) - m_left, m_perWidth, m_cols);
    y0 = Cell(static_cast<double>(r.top) - m_top, m_perHeight, m_rows);
    y1 = Cell(static_cast<double>(r.bottom) - m_top, m_perHeight, m_rows);
  }

  int m_cols = 1, m_rows = 1;
  size_t m_wideCells = kWideCells;
  double m_left = 0, m_top = 0, m_perWidth = 1, m_perHeight = 1;  // cells per unit
  std::vector<std::vector<uint32_t>> m_cells;
  std::vector<uint32_t> m_wide;
  std::vector<uint32_t> m_all;  // every entry, in index order
};
