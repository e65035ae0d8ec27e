// ZevReport.cpp - start-up and report assembly: the entry loads the report
// named by the command line, appends a block that describes the machine, and
// hands over to the window; every press of Send puts the user's description
// in front of the text.
//
// The report stays one NUL-terminated memory-manager block; ReportLength is
// recomputed with KStrLen after every change, so it always ends at the first
// NUL the file may contain.
#include "ZevError.h"
#include "ZevWindow.h"

#include "KMem.h"
#include "KPlatBase.h"
#include "KStr.h"

#include <cstdio>
#include <sys/stat.h>

char *ReportText;
uint32_t ReportLength;

static const char kZevHardwareHeading[] =
    "\r\n======================================================================\r\n"
    "Hardware/Driver Information:\r\n";
static const char kZevDescriptionHeading[] = "Description:\r\n";
enum : uint32_t { kZevSystemDataSize = 1024, kZevDescriptionSize = 2048 };
// A report must leave room for the blocks put around it in 32-bit lengths.
static const uint64_t kZevMaxReportSize = 0x7FFF0000u;

char ZevWindowTitle[ZEV_NAME_SIZE];
char ZevWindowClass[ZEV_NAME_SIZE];

// The C run-time's status, open and read. A folder is no report: opening one
// fails on Windows, and its status size says nothing about its bytes.
bool LoadReport(const char *path) {
  struct stat status;
  if (!path || stat(path, &status) != 0 || S_ISDIR(status.st_mode)) return false;
  if (static_cast<uint64_t>(status.st_size) > kZevMaxReportSize) return false;
  FILE *file = fopen(path, "rb");
  if (!file) return false;
  size_t size = static_cast<size_t>(status.st_size);
  char *text = static_cast<char *>(KMemAlloc(size + 1, __FILE__, __LINE__, 0));
  size_t got = size > 0 ? fread(text, 1, size, file) : 0;
  // Only the bytes actually read belong to the report: a file that shrank
  // since its status was taken leaves no unread bytes in the text.
  text[got] = '\0';
  fclose(file);
  ReportText = text;
  ReportLength = static_cast<uint32_t>(got);
  return true;
}

// Values that no longer fit 32 bits (addresses, the processor mask, memory
// sizes) print in full as unsigned 64-bit numbers; every label stays.
static uint32_t FormatSystemData(char *buffer, uint32_t size) {
  KPLAT_SYSTEM_INFO info;
  KPLAT_MEMORYSTATUS memory;
  KPlatGetSystemInfo(&info);
  KPlatGlobalMemoryStatus(&memory);
  return KStrPrintf(buffer, size,
                    "Processor:              0x%x\r\n"
                    "Page Size:              %d\r\n"
                    "Min App Address:        0x%llx\r\n"
                    "Max App Address:        0x%llx\r\n"
                    "Processor Mask:         0x%llx\r\n"
                    "Number of Processors:   %d\r\n"
                    "Processor Type:         %d\r\n"
                    "Allocation Granularity: %d\r\n"
                    "Processor Level:        %d\r\n"
                    "Processor Revision:     %d\r\n"
                    "\r\n"
                    "Percent memory used:    %d\r\n"
                    "Total physical memory:  %llu\r\n"
                    "Free Memory:            %llu\r\n"
                    "Page file:              %llu\r\n"
                    "Total virtual memory:   %llu\r\n",
                    info.dwOemId, static_cast<int>(info.dwPageSize),
                    static_cast<unsigned long long>(info.lpMinimumApplicationAddress),
                    static_cast<unsigned long long>(info.lpMaximumApplicationAddress),
                    static_cast<unsigned long long>(info.dwActiveProcessorMask),
                    static_cast<int>(info.dwNumberOfProcessors), static_cast<int>(info.dwProcessorType),
                    static_cast<int>(info.dwAllocationGranularity), static_cast<int>(info.wProcessorLevel),
                    static_cast<int>(info.wProcessorRevision), static_cast<int>(memory.dwMemoryLoad),
                    static_cast<unsigned long long>(memory.dwTotalPhys),
                    static_cast<unsigned long long>(memory.dwAvailPhys),
                    static_cast<unsigned long long>(memory.dwTotalPageFile),
                    static_cast<unsigned long long>(memory.dwTotalVirtual));
}

// The hardware block is kept for the life of the process.
void AppendHardwareInfo() {
  char *block = KStrDup(kZevHardwareHeading, __FILE__, __LINE__);
  char systemData[kZevSystemDataSize];
  FormatSystemData(systemData, sizeof systemData);
  uint32_t blockSize = KStrLen(block) + KStrLen(systemData) + 1;
  block = static_cast<char *>(KMemReAlloc(block, blockSize, __FILE__, __LINE__, 0));
  KStrAppend(block, systemData, blockSize);
  uint32_t textSize = KStrLen(ReportText) + KStrLen(block) + 1;
  ReportText = static_cast<char *>(KMemReAlloc(ReportText, textSize, __FILE__, __LINE__, 0));
  KStrAppend(ReportText, block, KSTR_UNBOUNDED);
}

void PrependDescription() {
  char description[kZevDescriptionSize];
  description[0] = '\0';
  ZevWndGetDescription(description, kZevDescriptionSize - 1);
  description[kZevDescriptionSize - 1] = '\0';
  uint32_t size = ReportLength + KStrLen(kZevDescriptionHeading) + KStrLen(description) + 10;
  char *text = static_cast<char *>(KMemAlloc(size, __FILE__, __LINE__, 0));
  KStrCopy(text, kZevDescriptionHeading, size);
  KStrAppend(text, description, size);
  KStrAppend(text, "\r\n", size);
  KStrAppend(text, ReportText, size);
  KMemFree(ReportText, __FILE__, __LINE__, 0);
  ReportText = text;
  ReportLength = KStrLen(text);
}

// The bytes of the UTF-8 character that starts at `text`: its lead byte and
// the continuation bytes behind it.
static uint32_t CharacterBytes(const unsigned char *text) {
  uint32_t bytes = 1;
  while ((text[bytes] & 0xC0) == 0x80) ++bytes;
  return bytes;
}

// The platform's multi-line edit holds a line break as CR LF, the line end
// the rest of the report uses, and counts both bytes against the limit; the
// toolkit's buffer holds a bare LF for a typed break. A CR LF that came in
// whole (pasted) stays as it is.
int ZevCopyTypedText(char *buffer, int maxCount, const char *typed) {
  if (!buffer || maxCount <= 0) return 0;
  const unsigned char *in = reinterpret_cast<const unsigned char *>(typed ? typed : "");
  const uint32_t room = static_cast<uint32_t>(maxCount - 1);
  uint32_t out = 0;
  for (uint32_t at = 0; in[at] && out < room;) {
    if (in[at] == '\n' && (at == 0 || in[at - 1] != '\r')) {
      buffer[out++] = '\r';
      if (out == room) break;  // like the platform's copy, the LF of a break at the limit is left out
      buffer[out++] = '\n';
      ++at;
      continue;
    }
    uint32_t bytes = CharacterBytes(in + at);
    if (out + bytes > room) break;  // never a partial character
    for (uint32_t i = 0; i < bytes; ++i) buffer[out++] = static_cast<char>(in[at++]);
  }
  buffer[out] = '\0';
  return static_cast<int>(out);
}

// The command-line tail is the path as it stands: quotes and blanks are
// part of it.
int ZevWinMain(void *instance, void *, const char *commandLine, int showCommand) {
  KMemInitialize();
  if (!LoadReport(commandLine)) return 0;
  AppendHardwareInfo();
  ReportLength = KStrLen(ReportText);
  ZevRegisterResources();
  KPlatLoadString(IDS_TITLE, ZevWindowTitle, sizeof ZevWindowTitle);
  KPlatLoadString(IDS_CLASS, ZevWindowClass, sizeof ZevWindowClass);
  ZevWndRegisterClass(instance);
  if (!ZevWndCreateMain(instance, showCommand)) return 0;
  int exitCode = ZevWndRunMessageLoop(IDA_MAIN);
  KMemFree(ReportText, __FILE__, __LINE__, 0);
  ReportText = nullptr;
  ReportLength = 0;
  return exitCode;
}
