// Machine.cpp - the machine as Linux tells of itself through other doors
// than the ones the hardware block is built from: /proc and /sys read here,
// the processor's address width, the page size of the C library; and the
// test's ways of reaching a named pipe and holding the process to one
// processor.
#include "Machine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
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

void ExpectMachineValues(std::map<std::string, std::string> &values) {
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

std::string NonFilePath(const std::string &folder) {
  std::string pipe = folder + "/pipe";
  EXPECT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  return pipe;
}

namespace {
cpu_set_t g_savedAffinity;
}  // namespace

bool HoldToOneProcessor() {
  if (sched_getaffinity(0, sizeof g_savedAffinity, &g_savedAffinity) != 0) return false;
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &g_savedAffinity)) last = cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

bool ReleaseProcessors() { return sched_setaffinity(0, sizeof g_savedAffinity, &g_savedAffinity) == 0; }

bool PathsKeepTrailingBlanks() { return true; }
