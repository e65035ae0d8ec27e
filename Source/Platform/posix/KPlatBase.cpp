// KPlatBase.cpp - Linux backend of the base services: last error, debugger
// output, process identity, time, and system information.
#include "KPlatBase.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

// --- last error ---------------------------------------------------------------

static thread_local uint32_t t_lastError;

uint32_t KPlatGetLastError() { return t_lastError; }
void KPlatSetLastError(uint32_t code) { t_lastError = code; }

uint32_t KPlatSetLastErrorFromErrno() {
  uint32_t code = KPlatErrnoToWin(errno);
  t_lastError = code;
  return code;
}

// --- debugger -----------------------------------------------------------------
//
// One sink for the whole process. Where the text goes is decided per call so
// that a debugger attached later, or a test's capturing sink, sees what
// follows at once.

static std::mutex g_debugMutex;
static KPLAT_DEBUG_SINK g_debugSink;
static void *g_debugContext;

void KPlatSetDebugOutputSink(KPLAT_DEBUG_SINK sink, void *context) {
  std::lock_guard<std::mutex> guard(g_debugMutex);
  g_debugSink = sink;
  g_debugContext = context;
}

static void WriteAll(int fd, const char *text, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

void KPlatOutputDebugString(const char *text) {
  if (!text) return;
  int savedErrno = errno;
  std::lock_guard<std::mutex> guard(g_debugMutex);
  if (g_debugSink) {
    g_debugSink(g_debugContext, text);
  } else {
    const char *target = getenv("KILN_DEBUG_OUTPUT");
    if (target && *target && strcmp(target, "stderr") != 0) {
      int fd = open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        WriteAll(fd, text, strlen(text));
        close(fd);
      }
    } else if ((target && *target) || KPlatIsDebuggerPresent()) {
      WriteAll(2, text, strlen(text));
    }
  }
  errno = savedErrno;
}

int KPlatIsDebuggerPresent() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[4096];
  ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) return 0;
  buffer[got] = 0;
  const char *tracer = strstr(buffer, "TracerPid:");
  if (!tracer) return 0;
  return atol(tracer + 10) != 0;
}

void KPlatDebugBreak() { raise(SIGTRAP); }

// --- process ------------------------------------------------------------------

void KPlatExitProcess(uint32_t exitCode) {
  fflush(nullptr);
  _exit(static_cast<int>(exitCode));
}

uint32_t KPlatGetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }
uint32_t KPlatGetCurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint32_t KPlatGetModuleFileName(char *buffer, uint32_t size) {
  if (!buffer || size == 0) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length < 0) {
    KPlatSetLastErrorFromErrno();
    buffer[0] = 0;
    return 0;
  }
  size_t copied = static_cast<size_t>(length) < size - 1 ? static_cast<size_t>(length) : size - 1;
  memcpy(buffer, path, copied);
  buffer[copied] = 0;
  if (copied < static_cast<size_t>(length)) KPlatSetLastError(KPLAT_ERROR_INSUFFICIENT_BUFFER);
  return static_cast<uint32_t>(copied);
}

int KPlatIsNtFamily() { return 1; }

// --- time -----------------------------------------------------------------------

uint32_t KPlatGetTickCount() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void KPlatGetLocalTime(KPLAT_SYSTEMTIME *time) {
  if (!time) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  time->wYear = static_cast<uint16_t>(local.tm_year + 1900);
  time->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
  time->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
  time->wDay = static_cast<uint16_t>(local.tm_mday);
  time->wHour = static_cast<uint16_t>(local.tm_hour);
  time->wMinute = static_cast<uint16_t>(local.tm_min);
  time->wSecond = static_cast<uint16_t>(local.tm_sec);
  time->wMilliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
}

void KPlatSleep(uint32_t milliseconds) {
  struct timespec wait;
  wait.tv_sec = milliseconds / 1000;
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

// --- system and memory information ----------------------------------------------

// Reads a small /proc file into the buffer; returns the bytes read.
static size_t ReadProcFile(const char *path, char *buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  while (total + 1 < size) {
    ssize_t got = read(fd, buffer + total, size - 1 - total);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  close(fd);
  buffer[total] = 0;
  return total;
}

// The number after "key" (and a colon) in a /proc text, or 0.
static uint64_t ProcField(const char *text, const char *key) {
  const char *at = strstr(text, key);
  if (!at) return 0;
  at += strlen(key);
  while (*at == ' ' || *at == '\t' || *at == ':') ++at;
  return strtoull(at, nullptr, 10);
}

// Whether the page at `address` lies inside the process's address space: a
// mapping placed there either succeeds or meets one already in place, while
// above the end of user space the kernel refuses it. Nothing in place is
// ever replaced.
static bool IsUserPage(uint64_t address, uint64_t page) {
  void *wanted = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
  void *at = mmap(wanted, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (at == MAP_FAILED) return errno == EEXIST;
  munmap(at, page);
  return at == wanted;  // a kernel without the flag took it as a hint only
}

namespace {
struct UserAddressRange {
  uint64_t lowest, highest;  // first and last byte a mapping may use
};
}  // namespace

// The process's real limits: the lowest address the kernel lets a program
// map (vm.mmap_min_addr, at least a page) and the last byte of the highest
// page it can map, found by halving the range between a page it holds (its
// own stack) and the top of the address width. Read once.
static UserAddressRange ReadUserAddressRange(uint64_t page) {
  UserAddressRange range = {page, 0};
  char text[64];
  if (ReadProcFile("/proc/sys/vm/mmap_min_addr", text, sizeof text)) {
    uint64_t lowest = strtoull(text, nullptr, 10);
    if (lowest > range.lowest) range.lowest = (lowest + page - 1) / page * page;
  }
  int onStack = 0;
  uint64_t known = reinterpret_cast<uintptr_t>(&onStack) / page;  // a user page
  uint64_t beyond = (sizeof(uintptr_t) >= 8 ? (1ull << 63) / page * 2 : (1ull << 32) / page);  // pages in the width
  while (beyond - known > 1) {
    uint64_t middle = known + (beyond - known) / 2;
    if (IsUserPage(middle * page, page)) known = middle;
    else beyond = middle;
  }
  range.highest = known * page + page - 1;
  return range;
}

static UserAddressRange UserAddresses() {
  long size = sysconf(_SC_PAGESIZE);
  static const UserAddressRange range = ReadUserAddressRange(size > 0 ? static_cast<uint64_t>(size) : 4096);
  return range;
}

// The processors the system has on line (a list of ranges such as
// "0-3,6"), as a mask of the first 64; 0 when the list cannot be read.
static uint64_t OnlineProcessorMask() {
  char text[1024];
  if (!ReadProcFile("/sys/devices/system/cpu/online", text, sizeof text)) return 0;
  uint64_t mask = 0;
  for (char *at = text; *at >= '0' && *at <= '9';) {
    unsigned long first = strtoul(at, &at, 10), last = first;
    if (*at == '-') last = strtoul(at + 1, &at, 10);
    for (unsigned long cpu = first; cpu <= last && cpu < 64; ++cpu) mask |= 1ull << cpu;
    if (*at == ',') ++at;
  }
  return mask;
}

// The mask and the count both describe the system's active processors, not
// the processors this process may run on.
void KPlatGetSystemInfo(KPLAT_SYSTEM_INFO *info) {
  if (!info) return;
  memset(info, 0, sizeof *info);
#if defined(__x86_64__)
  info->dwOemId = 9;           // PROCESSOR_ARCHITECTURE_AMD64
  info->dwProcessorType = 8664; // PROCESSOR_AMD_X8664
#elif defined(__aarch64__)
  info->dwOemId = 12;
#endif
  long page = sysconf(_SC_PAGESIZE);
  info->dwPageSize = page > 0 ? static_cast<uint32_t>(page) : 4096;
  UserAddressRange range = UserAddresses();
  info->lpMinimumApplicationAddress = range.lowest;
  info->lpMaximumApplicationAddress = range.highest;
  info->dwActiveProcessorMask = OnlineProcessorMask();
  if (info->dwActiveProcessorMask == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < 64; ++cpu)
        if (CPU_ISSET(cpu, &set)) info->dwActiveProcessorMask |= 1ull << cpu;
    }
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = online > 0 ? static_cast<uint32_t>(online) : 1;
  info->dwAllocationGranularity = info->dwPageSize;
  char cpuinfo[16384];
  if (ReadProcFile("/proc/cpuinfo", cpuinfo, sizeof cpuinfo)) {
    info->wProcessorLevel = static_cast<uint16_t>(ProcField(cpuinfo, "cpu family"));
    uint64_t model = ProcField(cpuinfo, "\nmodel\t");
    uint64_t stepping = ProcField(cpuinfo, "stepping");
    info->wProcessorRevision = static_cast<uint16_t>(((model & 0xFF) << 8) | (stepping & 0xFF));
  }
}

void KPlatGlobalMemoryStatus(KPLAT_MEMORYSTATUS *status) {
  if (!status) return;
  memset(status, 0, sizeof *status);
  char meminfo[8192];
  if (ReadProcFile("/proc/meminfo", meminfo, sizeof meminfo)) {
    status->dwTotalPhys = ProcField(meminfo, "MemTotal") * 1024;
    status->dwAvailPhys = ProcField(meminfo, "MemAvailable") * 1024;
    // The page-file figures are memory plus page files: here memory plus swap.
    status->dwTotalPageFile = status->dwTotalPhys + ProcField(meminfo, "SwapTotal") * 1024;
    status->dwAvailPageFile = status->dwAvailPhys + ProcField(meminfo, "SwapFree") * 1024;
  } else {
    struct sysinfo si;
    if (sysinfo(&si) == 0) {
      status->dwTotalPhys = static_cast<uint64_t>(si.totalram) * si.mem_unit;
      status->dwAvailPhys = static_cast<uint64_t>(si.freeram) * si.mem_unit;
    }
  }
  if (status->dwTotalPhys > 0 && status->dwAvailPhys <= status->dwTotalPhys)
    status->dwMemoryLoad = static_cast<uint32_t>(100 - status->dwAvailPhys * 100 / status->dwTotalPhys);
  UserAddressRange range = UserAddresses();
  status->dwTotalVirtual = range.highest + 1 - range.lowest;
  char self[8192];
  uint64_t used = 0;
  if (ReadProcFile("/proc/self/status", self, sizeof self)) used = ProcField(self, "VmSize") * 1024;
  status->dwAvailVirtual = used < status->dwTotalVirtual ? status->dwTotalVirtual - used : 0;
}
