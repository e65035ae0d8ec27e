// ZevReportLines.cpp - the report box's line index and the text of a row.
#include "ZevReportLines.h"

#include "KMem.h"
#include "KStr.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kZevTabCells = 8;
constexpr uint16_t kZevReplacement = 0xFFFD;

// Code points of the 256 bytes as the box shows them: a control character
// or a byte the code page leaves undefined would draw as a box wider than a
// cell, so it shows as U+FFFD.
struct ShownTable {
  uint16_t code[256];
  ShownTable() {
    for (int byte = 0; byte < 256; ++byte) {
      char single[2] = {static_cast<char>(byte), 0};
      uint16_t unit[2] = {0, 0};
      KStrCp1252ToUtf16(unit, single, 1);
      bool control = byte < 0x20 || byte == 0x7F || (unit[0] >= 0x80 && unit[0] < 0xA0) || unit[0] == 0xFFFF;
      code[byte] = control ? kZevReplacement : unit[0];
    }
  }
};

const uint16_t *Shown() {
  static const ShownTable table;
  return table.code;
}

void AppendUtf8(std::string &out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

ZevReportLines::~ZevReportLines() { KMemFree(text_, __FILE__, __LINE__, 0); }

void ZevReportLines::Reset(const char *text, uint32_t length) {
  KMemFree(text_, __FILE__, __LINE__, 0);
  text_ = static_cast<char *>(KMemAlloc(length + 1, __FILE__, __LINE__, 0));
  if (length) memcpy(text_, text, length);
  text_[length] = '\0';
  length_ = length;
  indexed_ = lineFrom_ = lineCells_ = rows_ = 0;
  loaded_ = false;
  lines_.clear();
}

void ZevReportLines::EndLine(uint32_t end, uint32_t nextStart) {
  lines_.push_back(Line{lineFrom_, end, lineCells_, rows_});
  rows_ += RowsOf(lineCells_);
  lineFrom_ = nextStart;
  lineCells_ = 0;
}

bool ZevReportLines::IndexSome(uint32_t bytes) {
  if (loaded_) return true;
  const unsigned char *text = reinterpret_cast<const unsigned char *>(text_);
  uint32_t stop = length_ - indexed_ > bytes ? indexed_ + std::max(bytes, 1u) : length_;
  uint32_t at = indexed_;
  for (; at < stop; ++at) {
    unsigned char byte = text[at];
    if (byte == '\n') {
      EndLine(at, at + 1);
    } else if (byte == '\r') {
      bool pair = at + 1 < length_ && text[at + 1] == '\n';  // the LF may lie in the next piece
      EndLine(at, at + (pair ? 2 : 1));
      if (pair) ++at;
    } else {
      lineCells_ += byte == '\t' ? kZevTabCells - lineCells_ % kZevTabCells : 1;
    }
  }
  indexed_ = at;
  if (indexed_ >= length_) {
    EndLine(length_, length_);
    loaded_ = true;
  }
  return loaded_;
}

void ZevReportLines::SetColumns(uint32_t columns) {
  columns_ = std::max(columns, 1u);
  rows_ = 0;
  for (Line &line : lines_) {
    line.firstRow = rows_;
    rows_ += RowsOf(line.cells);
  }
}

uint32_t ZevReportLines::LineOfRow(uint64_t row) const {
  auto after = std::upper_bound(lines_.begin(), lines_.end(), row,
                                [](uint64_t value, const Line &line) { return value < line.firstRow; });
  return after == lines_.begin() ? 0 : static_cast<uint32_t>(after - lines_.begin() - 1);
}

uint32_t ZevReportLines::RowText(uint64_t row, std::string &out, std::vector<uint32_t> *offsets) const {
  out.clear();
  if (offsets) offsets->clear();
  if (row >= rows_) return 0;
  const Line &line = lines_[LineOfRow(row)];
  const uint64_t first = (row - line.firstRow) * columns_, last = first + columns_;
  const bool lastRow = last >= line.cells;
  const uint16_t *shown = Shown();
  const unsigned char *text = reinterpret_cast<const unsigned char *>(text_);
  uint32_t cells = 0, past = line.end;
  if (line.cells == line.end - line.start) {  // no tab: a cell is a byte
    uint32_t from = line.start + static_cast<uint32_t>(std::min(first, line.cells));
    uint32_t to = line.start + static_cast<uint32_t>(std::min(last, line.cells));
    for (uint32_t at = from; at < to; ++at, ++cells) {
      AppendUtf8(out, shown[text[at]]);
      if (offsets) offsets->push_back(at);
    }
    past = to;
  } else {
    uint64_t cell = 0;
    uint32_t at = line.start;
    bool tabGoesOn = false;  // the row ends inside a tab, which the next row goes on with
    for (; at < line.end && cell < last; ++at) {
      if (text[at] == '\t') {
        uint64_t next = cell + kZevTabCells - cell % kZevTabCells;
        tabGoesOn = next > last;
        for (; cell < next; ++cell) {
          if (cell < first || cell >= last) continue;
          out += ' ';
          ++cells;
          if (offsets) offsets->push_back(at);
        }
      } else {
        if (cell >= first) {
          AppendUtf8(out, shown[text[at]]);
          ++cells;
          if (offsets) offsets->push_back(at);
        }
        ++cell;
      }
    }
    past = tabGoesOn ? at - 1 : at;
  }
  // Past the last row of a line a click stands for the line's end, before
  // its break; past a full row, for the first character of the next row.
  if (offsets) offsets->push_back(lastRow ? line.end : past);
  return cells;
}
