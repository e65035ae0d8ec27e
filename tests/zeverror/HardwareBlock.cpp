// HardwareBlock.cpp - the hardware block checked line by line against what
// the machine says of itself through other doors than the ones the block is
// built from: /proc and /sys read here, the processor's address width, the
// page size of the C library.
#include "HardwareBlock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

std::string FileText(const char *path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "Key: 123 kB" of /proc/meminfo in bytes.
unsigned long long MeminfoBytes(const std::string &meminfo, const std::string &key) {
  size_t at = meminfo.find("\n" + key + ":");
  if (meminfo.compare(0, key.size() + 1, key + ":") == 0) at = 0;
  else if (at != std::string::npos) ++at;
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return 0;
  return strtoull(meminfo.c_str() + at + key.size() + 1, nullptr, 10) * 1024;
}

// The processors on line, "0-3,6" style, as the numbers they name.
std::vector<int> OnlineProcessors() {
  std::vector<int> cpus;
  std::stringstream list(FileText("/sys/devices/system/cpu/online"));
  std::string range;
  while (std::getline(list, range, ',')) {
    int first = 0, last = 0;
    int fields = sscanf(range.c_str(), "%d-%d", &first, &last);
    if (fields == 1) last = first;
    for (int cpu = first; fields >= 1 && cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

// The last byte of the highest page a program may map on x86-64: half the
// virtual address width the processor reports, less the page the kernel
// keeps at the top.
unsigned long long HighestUserByte(unsigned long long page) {
  std::string cpuinfo = FileText("/proc/cpuinfo");
  size_t at = cpuinfo.find("bits physical, ");
  EXPECT_NE(at, std::string::npos);
  int bits = atoi(cpuinfo.c_str() + at + strlen("bits physical, "));
  return (1ull << (bits - 1)) - page - 1;
}

std::string Hex(unsigned long long value) {
  char text[32];
  snprintf(text, sizeof text, "0x%llx", value);
  return text;
}

}  // namespace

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
    if (!*label) {
      EXPECT_EQ(text, "");
      continue;
    }
    bool hex = value.rfind("0x", 0) == 0;
    EXPECT_FALSE(value.empty()) << label;
    EXPECT_EQ(value.find_first_not_of(hex ? "0123456789abcdef" : "0123456789", hex ? 2 : 0), std::string::npos)
        << label << value;
    values[std::string(label, strchr(label, ':'))] = value;
  }
  EXPECT_EQ(at, block.size()) << "bytes after the hardware block";

  const unsigned long long page = static_cast<unsigned long long>(getpagesize());
  EXPECT_EQ(values["Page Size"], std::to_string(page));
  unsigned long long lowest = strtoull(FileText("/proc/sys/vm/mmap_min_addr").c_str(), nullptr, 10);
  lowest = lowest < page ? page : (lowest + page - 1) / page * page;
  EXPECT_EQ(values["Min App Address"], Hex(lowest));

  std::vector<int> online = OnlineProcessors();
  ASSERT_FALSE(online.empty());
  unsigned long long mask = 0;
  for (int cpu : online)
    if (cpu < 64) mask |= 1ull << cpu;
  EXPECT_EQ(values["Processor Mask"], Hex(mask)) << "the system's processors, not the process's affinity";
  EXPECT_EQ(values["Number of Processors"], std::to_string(online.size()));

  std::string meminfo = FileText("/proc/meminfo");
  unsigned long long total = MeminfoBytes(meminfo, "MemTotal");
  EXPECT_EQ(values["Total physical memory"], std::to_string(total));
  EXPECT_LE(strtoull(values["Free Memory"].c_str(), nullptr, 10), total);
  EXPECT_LE(strtoul(values["Percent memory used"].c_str(), nullptr, 10), 100u);
  EXPECT_EQ(values["Page file"], std::to_string(total + MeminfoBytes(meminfo, "SwapTotal")))
      << "memory plus swap";
#if defined(__x86_64__)
  EXPECT_EQ(values["Processor"], "0x9");
  EXPECT_EQ(values["Processor Type"], "8664");
  unsigned long long highest = HighestUserByte(page);
  EXPECT_EQ(values["Max App Address"], Hex(highest));
  EXPECT_EQ(values["Total virtual memory"], std::to_string(highest + 1 - lowest));
#endif
}
