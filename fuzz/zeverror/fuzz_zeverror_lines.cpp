// fuzz_zeverror_lines - the report box's line index over any bytes, built in
// pieces of any size at any width: the lines it finds are the breaks plus
// one, every row but a line's last is full, the rows hold exactly the cells
// of their lines, counted here on their own, and the bytes the cells stand
// for run in order through the text.
#include "ZevReportLines.h"

#include "KMem.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

uint64_t CodePoints(const std::string &utf8) {
  uint64_t count = 0;
  for (unsigned char byte : utf8) count += (byte & 0xC0) != 0x80;
  return count;
}

void Check(bool condition) {
  if (!condition) abort();
}

// Cells and breaks, counted without the index.
void CountLines(const uint8_t *text, size_t size, uint64_t *breaks, uint64_t *cells) {
  uint64_t lineCells = 0;
  *breaks = *cells = 0;
  for (size_t at = 0; at < size; ++at) {
    if (text[at] == '\n' || text[at] == '\r') {
      if (text[at] == '\r' && at + 1 < size && text[at + 1] == '\n') ++at;
      ++*breaks;
      *cells += lineCells;
      lineCells = 0;
    } else {
      lineCells = text[at] == '\t' ? (lineCells / 8 + 1) * 8 : lineCells + 1;
    }
  }
  *cells += lineCells;
}

void CheckRows(const ZevReportLines &lines, uint64_t cells) {
  std::string row;
  std::vector<uint32_t> offsets;
  uint64_t shown = 0;
  uint32_t previous = 0;
  for (uint64_t r = 0; r < lines.Rows(); ++r) {
    uint32_t rowCells = lines.RowText(r, row, &offsets);
    uint64_t count = CodePoints(row);
    // A cell for every character, each standing for a byte of the text, in
    // order, and one more for a click past the row.
    Check(count == rowCells && offsets.size() == rowCells + 1u);
    for (uint32_t offset : offsets) {
      Check(offset >= previous && offset <= lines.Length());
      previous = offset;
    }
    Check(count <= lines.Columns());
    uint32_t line = lines.LineOfRow(r);
    Check(lines.FirstRowOf(line) <= r);
    bool lastOfLine = line + 1 == lines.Lines() ? r + 1 == lines.Rows() : r + 1 == lines.FirstRowOf(line + 1);
    if (!lastOfLine) Check(count == lines.Columns());
    shown += count;
  }
  Check(shown == cells);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = (KMemInitialize(), true);
  (void)started;
  if (size < 2 || size > 1 << 16) return 0;
  const uint32_t columns = 1 + data[0] % 64, piece = 1 + data[1] * 37u;
  const uint8_t *text = data + 2;
  const size_t length = size - 2;
  ZevReportLines lines;
  lines.Reset(reinterpret_cast<const char *>(text), static_cast<uint32_t>(length));
  lines.SetColumns(columns);
  size_t calls = 0;
  while (!lines.IndexSome(piece)) Check(++calls <= length + 1);
  uint64_t breaks = 0, cells = 0;
  CountLines(text, length, &breaks, &cells);
  Check(lines.Lines() == breaks + 1);
  CheckRows(lines, cells);
  lines.SetColumns(1 + data[1] % 7);
  CheckRows(lines, cells);
  return 0;
}
