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
#include "KPlatFileQuery.h"
#include "KStr.h"

#include <cstdio>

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

// The file's status, then the C run-time's open and read. Only a regular
// file is a report: a folder fails to open on Windows, and a named pipe or
// a device would leave the program waiting, with no window, for a writer.
bool LoadReport(const char *path) {
  uint64_t fileSize = 0;
  if (!KPlatGetRegularFileSize(path, &fileSize) || fileSize > kZevMaxReportSize) return false;
  FILE *file = fopen(path, "rb");
  if (!file) return false;
  size_t size = static_cast<size_t>(fileSize);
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

// One typed character in the program's code page: Windows-1252, '?' for a
// character it lacks (as the platform's ANSI GetWindowText converts).
static char Cp1252Of(int32_t codePoint) {
  if (codePoint < 0 || codePoint > 0xFFFF) return '?';
  uint16_t unit[2] = {static_cast<uint16_t>(codePoint), 0};
  char converted[2] = {'?', 0};
  KStrUtf16ToCp1252(converted, unit, 1);
  return converted[0];
}

// The toolkit's buffer holds UTF-8 with a bare LF for a typed break; the
// platform's ANSI edit gives its text in the program's code page with every
// break as CR LF (both bytes count against the limit). A CR LF that came in
// whole (pasted) stays as it is. So the whole stream is Windows-1252, the
// description as much as the report.
int ZevCopyTypedText(char *buffer, int maxCount, const char *typed) {
  if (!buffer || maxCount <= 0) return 0;
  const char *in = typed ? typed : "";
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
    uint32_t used = 0;
    int32_t codePoint = KStrUtf8Decode(in + at, &used);
    if (used == 0) break;  // a sequence cut by the end of the text
    // An overlong form (C0 8A for a LF, C0 80 for a NUL) is no character:
    // it must neither end the text nor slip a bare line break past the copy.
    static const int32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    if (used < 7 && codePoint < kShortest[used]) codePoint = -1;
    buffer[out++] = Cp1252Of(codePoint);
    at += used;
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
