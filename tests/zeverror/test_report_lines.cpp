// The report box's line index: where lines break, how a line wraps at a
// number of character cells, tabs, what a row shows, and an index built in
// pieces that matches one built at once.
#include "ZevReportLines.h"

#include "KMem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> AllRows(const ZevReportLines &lines) {
  std::vector<std::string> rows;
  std::string row;
  for (uint64_t i = 0; i < lines.Rows(); ++i) {
    lines.RowText(i, row);
    rows.push_back(row);
  }
  return rows;
}

TEST(ReportLinesTest, LinesBreakAndWrapAsTheBoxShowsThem) {
  KMemInitialize();
  struct Case {
    const char *name;
    std::string text;
    uint32_t columns;
    std::vector<std::string> rows;
  } cases[] = {
      {"LF, CR LF and a lone CR each end a line", "a\nb\r\nc\rd", 80, {"a", "b", "c", "d"}},
      {"a final break leaves an empty last line", "a\r\n", 80, {"a", ""}},
      {"empty text is one empty line", "", 80, {""}},
      {"CR CR LF is two breaks", "a\r\r\nb", 80, {"a", "", "b"}},
      {"a line wraps at whole cells", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"a line of exactly the width takes one row", "abcd\nef", 4, {"abcd", "ef"}},
      {"a tab reaches the next multiple of eight", "ab\tc", 80, {"ab      c"}},
      {"a tab wraps like its spaces", "ab\tc", 3, {"ab ", "   ", "  c"}},
      {"Windows-1252 as Unicode", "caf\xe9 \x80 \x93q\x94", 80, {"caf\xc3\xa9 \xe2\x82\xac \xe2\x80\x9cq\xe2\x80\x9d"}},
      {"controls and undefined bytes are one cell each", "\x01\x81x\x7f", 2, {"\xef\xbf\xbd\xef\xbf\xbd", "x\xef\xbf\xbd"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ZevReportLines lines;
    lines.Reset(c.text.data(), static_cast<uint32_t>(c.text.size()));
    lines.SetColumns(c.columns);
    EXPECT_TRUE(lines.IndexSome(1u << 20));
    EXPECT_EQ(AllRows(lines), c.rows);
  }
}

// A click or a drag over a row stands for bytes of the text: each cell's
// own byte (a tab's spaces all stand for the tab), then where a click past
// the row's end lands: the next row's first byte, or the end of the line.
TEST(ReportLinesTest, EachCellOfARowStandsForAByteOfTheText) {
  KMemInitialize();
  ZevReportLines lines;
  const std::string text = "ab\tc\r\nxyz";
  lines.Reset(text.data(), static_cast<uint32_t>(text.size()));
  lines.SetColumns(3);
  ASSERT_TRUE(lines.IndexSome(100));
  const std::vector<std::vector<uint32_t>> expected = {{0, 1, 2, 2}, {2, 2, 2, 2}, {2, 2, 3, 4}, {6, 7, 8, 9}};
  ASSERT_EQ(lines.Rows(), expected.size());
  std::string row;
  std::vector<uint32_t> offsets;
  for (uint64_t r = 0; r < lines.Rows(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(lines.RowText(r, row, &offsets), 3u);
    EXPECT_EQ(offsets, expected[r]);
  }
}

// Pieces of one byte split every CR LF and every line; the index must come
// out the same, and a new width keeps the rows of each line in step.
TEST(ReportLinesTest, IndexBuiltInPiecesMatchesOneBuiltAtOnceAtAnyWidth) {
  KMemInitialize();
  std::string text;
  for (int i = 0; i < 300; ++i) text += std::string(static_cast<size_t>(i % 37), 'a' + i % 26) + (i % 3 ? "\r\n" : i % 5 ? "\n" : "\t\r");
  ZevReportLines whole, pieces;
  whole.Reset(text.data(), static_cast<uint32_t>(text.size()));
  pieces.Reset(text.data(), static_cast<uint32_t>(text.size()));
  ASSERT_TRUE(whole.IndexSome(UINT32_MAX));
  int calls = 0;
  while (!pieces.IndexSome(1)) ++calls;
  EXPECT_GT(calls, 1000);
  for (uint32_t columns : {80u, 7u, 1u, 200u}) {
    SCOPED_TRACE(columns);
    whole.SetColumns(columns);
    pieces.SetColumns(columns);
    EXPECT_EQ(pieces.Lines(), whole.Lines());
    EXPECT_EQ(AllRows(pieces), AllRows(whole));
    for (uint32_t line = 0; line < whole.Lines(); ++line) EXPECT_EQ(whole.LineOfRow(whole.FirstRowOf(line)), line);
  }
  std::string past;
  whole.RowText(whole.Rows(), past);
  EXPECT_EQ(past, "");
}

}  // namespace
