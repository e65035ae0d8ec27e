// ZevReportLines.h - the line index behind the report box: a copy of the
// Windows-1252 report, where each line starts and ends, and the rows each
// line takes when the box wraps it at a number of character cells.
//
// Every Windows-1252 character takes one cell of a monospace font (a tab
// reaches the next multiple of eight), so the rows of a line follow from its
// cell count alone and a new width recounts rows without looking at the
// text again. Lines end at LF, CR LF or a lone CR; the text after the last
// break is a line too, even when it is empty. The index is built in pieces,
// so a window can show the first rows while the rest is still being read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ZevReportLines {
 public:
  ZevReportLines() = default;
  ZevReportLines(const ZevReportLines &) = delete;
  ZevReportLines &operator=(const ZevReportLines &) = delete;
  ~ZevReportLines();

  // Takes a copy of `length` bytes and forgets the old index; nothing of
  // the new text is indexed yet.
  void Reset(const char *text, uint32_t length);
  // Indexes up to `bytes` more bytes (at least one line break's worth);
  // returns true once the whole text is indexed.
  bool IndexSome(uint32_t bytes);
  bool Loaded() const { return loaded_; }

  // The cells a row holds, at least 1 (80 until set); rows are recounted.
  void SetColumns(uint32_t columns);
  uint32_t Columns() const { return columns_; }
  uint64_t Rows() const { return rows_; }
  uint32_t Lines() const { return static_cast<uint32_t>(lines_.size()); }
  // The line a row belongs to (0 when there are no lines) and the first row
  // of a line.
  uint32_t LineOfRow(uint64_t row) const;
  uint64_t FirstRowOf(uint32_t line) const { return lines_[line].firstRow; }
  // Replaces `out` with the row's characters as UTF-8: a tab as the spaces
  // it spans, a control character or a byte the code page leaves undefined
  // as U+FFFD (each one cell wide). An empty string past the last row.
  // With `offsets`, also replaces them with the byte of the text each cell
  // shows (a tab's spaces all show the tab), followed by the offset a click
  // past the row's last character stands for. Returns the row's cells.
  uint32_t RowText(uint64_t row, std::string &out, std::vector<uint32_t> *offsets = nullptr) const;

  const char *Text() const { return text_; }
  uint32_t Length() const { return length_; }

 private:
  struct Line {
    uint32_t start, end;  // the line's bytes, without its line break
    uint64_t cells;       // its width in cells, tabs expanded (eight a byte at most)
    uint64_t firstRow;    // the first row it takes at the current width
  };
  uint64_t RowsOf(uint64_t cells) const { return cells == 0 ? 1 : (cells - 1) / columns_ + 1; }
  void EndLine(uint32_t end, uint32_t nextStart);

  char *text_ = nullptr;
  uint32_t length_ = 0;
  uint32_t indexed_ = 0;    // bytes looked at so far
  uint32_t lineFrom_ = 0;   // where the line being indexed starts
  uint64_t lineCells_ = 0;  // and its cells so far
  bool loaded_ = false;
  uint32_t columns_ = 80;
  uint64_t rows_ = 0;
  std::vector<Line> lines_;
};
