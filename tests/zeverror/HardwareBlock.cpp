// HardwareBlock.cpp - the hardware block checked line by line: its heading,
// the fifteen labelled lines and their number formats, and then their
// values against what the machine says of itself (Machine.h).
#include "HardwareBlock.h"
#include "Machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

// Walks the block with one offset, cutting a line at each CR LF and matching it against the next
// expected label, then hands the collected values to ExpectMachineValues. Order and column padding
// must therefore match exactly. A failed ASSERT returns from this function only, so the caller
// carries on.
void ExpectHardwareBlock(const std::string &block) {
  const std::string heading =
      "\r\n======================================================================\r\nHardware/Driver Information:\r\n";
  ASSERT_EQ(block.substr(0, heading.size()), heading);
  const char *labels[] = {"Processor:              ", "Page Size:              ", "Min App Address:        ",
                          "Max App Address:        ", "Processor Mask:         ", "Number of Processors:   ",
                          "Processor Type:         ", "Allocation Granularity: ", "Processor Level:        ",
                          "Processor Revision:     ", "",
                          "Percent memory used:    ", "Total physical memory:  ", "Free Memory:            ",
                          "Page file:              ", "Total virtual memory:   "};
  std::map<std::string, std::string> values;
  size_t at = heading.size();
  for (const char *label : labels) {
    size_t end = block.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "missing line " << label;
    std::string text = block.substr(at, end - at);
    at = end + 2;
    ASSERT_EQ(text.substr(0, strlen(label)), label);
    std::string value = text.substr(strlen(label));
    // The empty label stands for the blank line between the two groups, which has no value to
    // collect.
    if (!*label) {
      EXPECT_EQ(text, "");
      continue;
    }
    // Hex digits must be lower case: 0x1f passes, 0x1F does not.
    bool hex = value.rfind("0x", 0) == 0;
    EXPECT_FALSE(value.empty()) << label;
    EXPECT_EQ(value.find_first_not_of(hex ? "0123456789abcdef" : "0123456789", hex ? 2 : 0), std::string::npos)
        << label << value;
    // The key stops before the colon, so "Page Size:" and its padding become "Page Size".
    values[std::string(label, static_cast<size_t>(strchr(label, ':') - label))] = value;
  }
  EXPECT_EQ(at, block.size()) << "bytes after the hardware block";

  ExpectMachineValues(values);
}
