// HardwareBlock.cpp - the expected hardware block, built from the platform
// layer's values with every label as the application prints it.
#include "HardwareBlock.h"

#include "KPlatBase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

std::string Hex(unsigned long long value) {
  char text[32];
  snprintf(text, sizeof text, "0x%llx", value);
  return text;
}

std::string Decimal(unsigned long long value) { return std::to_string(value); }

struct Line {
  const char *label;
  std::string value;  // empty: any decimal number
};

}  // namespace

void ExpectHardwareBlock(const std::string &block) {
  const std::string heading =
      "\r\n======================================================================\r\nHardware/Driver Information:\r\n";
  ASSERT_EQ(block.substr(0, heading.size()), heading);
  KPLAT_SYSTEM_INFO info;
  KPLAT_MEMORYSTATUS memory;
  KPlatGetSystemInfo(&info);
  KPlatGlobalMemoryStatus(&memory);
  // Addresses, the mask and memory sizes print in full, beyond 32 bits.
  const std::vector<Line> lines = {
      {"Processor:              ", Hex(info.dwOemId)},
      {"Page Size:              ", Decimal(info.dwPageSize)},
      {"Min App Address:        ", Hex(info.lpMinimumApplicationAddress)},
      {"Max App Address:        ", Hex(info.lpMaximumApplicationAddress)},
      {"Processor Mask:         ", Hex(info.dwActiveProcessorMask)},
      {"Number of Processors:   ", Decimal(info.dwNumberOfProcessors)},
      {"Processor Type:         ", Decimal(info.dwProcessorType)},
      {"Allocation Granularity: ", Decimal(info.dwAllocationGranularity)},
      {"Processor Level:        ", Decimal(info.wProcessorLevel)},
      {"Processor Revision:     ", Decimal(info.wProcessorRevision)},
      {"", ""},
      {"Percent memory used:    ", ""},
      {"Total physical memory:  ", Decimal(memory.dwTotalPhys)},
      {"Free Memory:            ", ""},
      {"Page file:              ", Decimal(memory.dwTotalPageFile)},
      {"Total virtual memory:   ", Decimal(memory.dwTotalVirtual)},
  };
  size_t at = heading.size();
  for (const Line &line : lines) {
    size_t end = block.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "missing line " << line.label;
    std::string text = block.substr(at, end - at);
    at = end + 2;
    std::string label = line.label;
    ASSERT_EQ(text.substr(0, label.size()), label);
    std::string value = text.substr(label.size());
    if (label.empty()) {
      EXPECT_EQ(text, "");
    } else if (line.value.empty()) {
      EXPECT_FALSE(value.empty()) << label;
      EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << label << value;
    } else {
      EXPECT_EQ(value, line.value) << label;
    }
  }
  EXPECT_EQ(at, block.size()) << "bytes after the hardware block";
}
