// Machine.cpp - the machine as Windows tells of itself, asked here directly
// (GetSystemInfo, GlobalMemoryStatusEx) rather than through the platform
// layer; the NUL device as the path that opens but is no file; the process
// held to one processor with its affinity mask.
#include <windows.h>

#include "Machine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

std::string Hex(unsigned long long value) {
  char text[32];
  snprintf(text, sizeof text, "0x%llx", value);
  return text;
}

std::string Number(unsigned long long value) { return std::to_string(value); }

DWORD_PTR g_savedAffinity;

}  // namespace

void ExpectMachineValues(std::map<std::string, std::string> &values) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_EQ(values["Processor"], Hex(info.dwOemId));
  EXPECT_EQ(values["Page Size"], Number(info.dwPageSize));
  EXPECT_EQ(values["Min App Address"], Hex(reinterpret_cast<uintptr_t>(info.lpMinimumApplicationAddress)));
  EXPECT_EQ(values["Max App Address"], Hex(reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress)));
  EXPECT_EQ(values["Processor Mask"], Hex(info.dwActiveProcessorMask)) << "the system's processors";
  EXPECT_EQ(values["Number of Processors"], Number(info.dwNumberOfProcessors));
  EXPECT_EQ(values["Processor Type"], Number(info.dwProcessorType));
  EXPECT_EQ(values["Allocation Granularity"], Number(info.dwAllocationGranularity));
  EXPECT_EQ(values["Processor Level"], Number(info.wProcessorLevel));
  EXPECT_EQ(values["Processor Revision"], Number(info.wProcessorRevision));

  MEMORYSTATUSEX memory;
  memory.dwLength = sizeof memory;
  ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
  EXPECT_EQ(values["Total physical memory"], Number(memory.ullTotalPhys));
  EXPECT_LE(strtoull(values["Free Memory"].c_str(), nullptr, 10), memory.ullTotalPhys);
  EXPECT_LE(strtoul(values["Percent memory used"].c_str(), nullptr, 10), 100u);
  EXPECT_EQ(values["Page file"], Number(memory.ullTotalPageFile));
  EXPECT_EQ(values["Total virtual memory"], Number(memory.ullTotalVirtual));
}

std::string NonFilePath(const std::string &) { return "NUL"; }

bool HoldToOneProcessor() {
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &g_savedAffinity, &system)) return false;
  DWORD_PTR last = g_savedAffinity;
  while (last & (last - 1)) last &= last - 1;  // the highest processor the process may use
  return SetProcessAffinityMask(GetCurrentProcess(), last) != 0;
}

bool ReleaseProcessors() { return SetProcessAffinityMask(GetCurrentProcess(), g_savedAffinity) != 0; }

bool PathsKeepTrailingBlanks() { return false; }
