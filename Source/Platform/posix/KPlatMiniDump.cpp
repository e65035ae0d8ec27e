// KPlatMiniDump.cpp - MiniDumpWriteDump for Linux x86-64: a Microsoft-format
// minidump of the running process that debuggers open (lldb -c).
//
// Streams: SystemInfo (AMD64, Linux), ThreadList with every thread's
// registers, MemoryList with the stacks, the code around the fault and the
// memory the stacks point at, ModuleList with build-id records, Exception,
// MiscInfo (the process id), the process's maps, status and auxiliary
// vector, and the caller's user streams.
//
// Every other thread is stopped for the writing by a signal whose handler
// records the thread's registers and waits until the dump is done, so the
// stacks written are the stacks the registers describe. A thread that does
// not answer within a second (it blocks the signal) is written without
// registers. Tools expect a Linux dump's exception code to be the signal, so
// the Exception stream carries the signal and the fault address.
#include "KPlatBase.h"
#include "KPlatCrash.h"
#include "KPlatCrashInternal.h"
#include "KPlatDebugHelpInternal.h"
#include "KPlatFile.h"
#include "KPlatRawBuffer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cpuid.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

namespace kplatdbg {

namespace {

// --- the file's records (little-endian, packed as the format lays them out) ---
#pragma pack(push, 4)
struct MdLocation {
  uint32_t DataSize;
  // Byte offset from the start of the file. Every reference inside a dump is such an offset, so
  // data has to be appended before the record that points at it can be filled in.
  uint32_t Rva;
};
struct MdHeader {
  uint32_t Signature;
  uint32_t Version;
  uint32_t NumberOfStreams;
  uint32_t StreamDirectoryRva;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint64_t Flags;
};
struct MdDirectory {
  uint32_t StreamType;
  MdLocation Location;
};
struct MdMemoryDescriptor {
  uint64_t StartOfMemoryRange;
  MdLocation Memory;
};
// Fields the writer does not fill (suspend count, priorities, Teb) stay zero from the memset.
// Stack points into bytes already written for the memory list, so a stack is not stored twice.
struct MdThread {
  uint32_t ThreadId;
  uint32_t SuspendCount;
  uint32_t PriorityClass;
  uint32_t Priority;
  uint64_t Teb;
  MdMemoryDescriptor Stack;
  MdLocation ThreadContext;
};
struct MdModule {
  uint64_t BaseOfImage;
  uint32_t SizeOfImage;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint32_t ModuleNameRva;
  uint32_t VersionInfo[13];
  MdLocation CvRecord;
  MdLocation MiscRecord;
  uint64_t Reserved0;
  uint64_t Reserved1;
};
struct MdSystemInfo {
  uint16_t ProcessorArchitecture;
  uint16_t ProcessorLevel;
  uint16_t ProcessorRevision;
  uint8_t NumberOfProcessors;
  uint8_t ProductType;
  uint32_t MajorVersion;
  uint32_t MinorVersion;
  uint32_t BuildNumber;
  uint32_t PlatformId;
  uint32_t CSDVersionRva;
  uint16_t SuiteMask;
  uint16_t Reserved2;
  uint32_t VendorId[3];
  uint32_t VersionInformation;
  uint32_t FeatureInformation;
  uint32_t AMDExtendedCpuFeatures;
};
struct MdMiscInfo {
  uint32_t SizeOfInfo;
  uint32_t Flags1;
  uint32_t ProcessId;
  uint32_t ProcessCreateTime;
  uint32_t ProcessUserTime;
  uint32_t ProcessKernelTime;
};
// The parameter count and ExceptionInformation stay zero here; the signal, its code and the fault
// address travel in the first fields.
struct MdException {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  uint64_t ExceptionRecord;
  uint64_t ExceptionAddress;
  uint32_t NumberParameters;
  uint32_t UnusedAlignment;
  uint64_t ExceptionInformation[15];
};
struct MdExceptionStream {
  uint32_t ThreadId;
  uint32_t Alignment;
  MdException ExceptionRecord;
  MdLocation ThreadContext;
};
#pragma pack(pop)

// These sizes are fixed by the format, and readers step through arrays by them. The 4-byte packing
// matters: MdModule's Reserved0 sits at offset 92, and natural alignment would push it to 96 and
// grow the record from 108 to 112 bytes.
static_assert(sizeof(MdHeader) == 32 && sizeof(MdDirectory) == 12 && sizeof(MdThread) == 48);
static_assert(sizeof(MdModule) == 108 && sizeof(MdSystemInfo) == 56 && sizeof(MdExceptionStream) == 168);

// Stream type ids written into the directory. The small ones are the standard minidump streams;
// the 0x4767xxxx ones carry the text or bytes of the matching /proc files unchanged.
enum : uint32_t {
  kStreamThreadList = 3,
  kStreamModuleList = 4,
  kStreamMemoryList = 5,
  kStreamException = 6,
  kStreamSystemInfo = 7,
  kStreamMiscInfo = 15,
  kStreamLinuxProcStatus = 0x47670004,
  kStreamLinuxAuxv = 0x47670008,
  kStreamLinuxMaps = 0x47670009,
};

constexpr uint32_t kSignature = 0x504D444Du;   // "MDMP"
constexpr uint32_t kVersion = 0xA793u;         // the format's version word
constexpr uint32_t kContextSize = 1232;        // CONTEXT of AMD64
constexpr uint32_t kContextAmd64 = 0x00100000u;
constexpr uint32_t kContextControl = 0x1, kContextInteger = 0x2, kContextSegments = 0x4;
constexpr uint32_t kCvElfSignature = 0x4C457042u;  // "BpEL": an ELF build id
constexpr uint32_t kPlatformLinux = 0x8201u;
constexpr uint32_t kArchitectureAmd64 = 9;

// Sizes both the thread id array and the slot table, so a slot index can never pass the end as
// long as the two share this limit.
constexpr uint32_t kMaxThreads = 256;
// A deeper stack is cut off at this distance, which keeps the innermost frames and loses the
// outermost.
constexpr uint64_t kStackLimit = 256 * 1024;  // bytes above the stack pointer
// The x86-64 System V ABI lets a leaf function keep data in the 128 bytes below the stack pointer
// without moving it, so the saved stack begins that far down.
constexpr uint64_t kRedZone = 128;
// A window of 256 bytes is taken around each address a stack points at. With the 2 MB budget that
// allows 8192 such pointers per dump, counted over all threads and before overlapping windows are
// merged.
constexpr uint64_t kIndirectBefore = 64, kIndirectAfter = 192;
constexpr uint64_t kIndirectBudget = 2 * 1024 * 1024;

// --- stopping the other threads ---------------------------------------------------

struct ThreadSlot {
  uint32_t tid;
  // Set to 1 only after context is complete. A reader must see 1 with acquire ordering before it
  // touches context.
  std::atomic<int> captured;
  KPLAT_CONTEXT context;
};

// Shared between the dumping thread and the signal handlers, which get no argument of their own.
// There is one table for the process, so two dumps must not overlap.
ThreadSlot g_slots[kMaxThreads];
std::atomic<uint32_t> g_slotCount{0};
std::atomic<int> g_release{0};

// Runs on each thread being stopped. It finds the slot with its own thread id, stores the
// interrupted registers there and sleeps until g_release is set. A thread without a slot returns
// at once.
void CaptureSignal(int, siginfo_t *, void *raw) {
  // The handler interrupts arbitrary code, perhaps between a failed call and its check of errno,
  // and nanosleep may change errno.
  int savedErrno = errno;
  uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  // Pairs with the release store in MiniDumpWriteDump: once the count is seen, the thread ids
  // below it are seen too.
  uint32_t count = g_slotCount.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    if (g_slots[i].tid != tid) continue;
    KPlatFillContext(raw, &g_slots[i].context);
    // Release ordering publishes the context written just above, so the dumping thread cannot see
    // the flag without the registers.
    g_slots[i].captured.store(1, std::memory_order_release);
    // Park until the dump is written; never for ever.
    struct timespec pause = {0, 1000000};
    // 20000 sleeps of one millisecond give up after about 20 seconds, so a dump that hangs does
    // not freeze the process for good.
    for (int waited = 0; waited < 20000 && !g_release.load(std::memory_order_acquire); ++waited)
      nanosleep(&pause, nullptr);
    break;
  }
  errno = savedErrno;
}

// A function and not a constant because SIGRTMIN is worked out at run time; the C library keeps
// the first real-time signals for itself.
int CaptureSignalNumber() { return SIGRTMIN + 5; }

// Fills tids with the process's thread ids in ascending order and returns how many. Threads past
// capacity are left out, and 0 means the directory could not be opened.
uint32_t ListThreads(uint32_t *tids, uint32_t capacity) {
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return 0;
  uint32_t count = 0;
  while (struct dirent *entry = readdir(dir)) {
    // Skips the "." and ".." entries; the names of the others are decimal thread ids.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (count < capacity) tids[count++] = static_cast<uint32_t>(strtoul(entry->d_name, nullptr, 10));
  }
  closedir(dir);
  std::sort(tids, tids + count);
  return count;
}

// --- the process's maps ---------------------------------------------------------------

struct Mapping {
  // Half-open: end is the first address after the mapping.
  uint64_t start, end;
  bool readable, writable;
  bool named;  // backed by a file or a special region
};

// The whole file, NUL-terminated (the NUL is not counted in its size).
kplat::RawVector<char> ReadWholeFile(const char *path) {
  kplat::RawVector<char> text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[16384];
    // Files under /proc report a size of zero, so the text is read until read returns 0 and not
    // sized beforehand. A file that cannot be opened gives empty text.
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
  }
  text.push_back(0);
  text.resize(text.size() - 1);
  return text;
}

// Turns each line of the maps text into a Mapping, in file order, which is by ascending address.
// Lines that do not begin with a range and permissions are skipped.
kplat::RawVector<Mapping> ParseMaps(const kplat::RawVector<char> &maps) {
  kplat::RawVector<Mapping> mappings;
  const char *at = maps.data();
  const char *end = at + maps.size();
  while (at && at < end) {
    const char *lineEnd = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
    if (!lineEnd) lineEnd = end;
    char line[512];
    size_t length = static_cast<size_t>(lineEnd - at);
    // Only a long path can fill the buffer, and the range and permissions stand at the front of
    // the line, so cutting the tail does not harm them.
    if (length >= sizeof line) length = sizeof line - 1;
    memcpy(line, at, length);
    line[length] = 0;
    at = lineEnd + 1;
    unsigned long long start = 0, stop = 0;
    char perms[8] = {};
    int nameAt = 0;
    // The %n is not counted in sscanf's result, hence the test against 3. It stores the offset
    // after the blanks that follow the inode: where a name starts, or the line's length when there
    // is none.
    if (sscanf(line, "%llx-%llx %7s %*s %*s %*s %n", &start, &stop, perms, &nameAt) < 3) continue;
    Mapping mapping{start, stop, perms[0] == 'r', perms[1] == 'w', nameAt > 0 && static_cast<size_t>(nameAt) < length};
    mappings.push_back(mapping);
  }
  return mappings;
}

// Returns the mapping that holds the address, or null for an address in a hole. The pointer is
// into the vector and lasts only while that is left unchanged.
const Mapping *MappingOf(const kplat::RawVector<Mapping> &mappings, uint64_t address) {
  for (const Mapping &mapping : mappings)
    if (address >= mapping.start && address < mapping.end) return &mapping;
  return nullptr;
}

// --- writing ------------------------------------------------------------------------------

class DumpFile {
public:
  explicit DumpFile(int fd) : m_fd(fd) {}
  // Once a write fails this stays false and later writes do nothing, so callers can append freely
  // and check once at the end. Offsets returned after a failure mean nothing.
  bool ok() const { return m_ok; }
  uint32_t size() const { return m_size; }

  // Appends the bytes (from memory of this process: an unreadable range
  // fails the write instead of faulting) and returns where they went.
  MdLocation Append(const void *data, uint64_t length) {
    Align();
    MdLocation location{static_cast<uint32_t>(length), m_size};
    // Offsets and sizes in the file are 32 bits wide. Data that would carry the file past 4 GB
    // fails the dump instead of wrapping the offset.
    if (length > 0xFFFFFFFFu - m_size) {
      m_ok = false;
      return MdLocation{0, 0};
    }
    WriteAt(data, length, m_size);
    m_size += static_cast<uint32_t>(length);
    return location;
  }
  // Writes at a fixed offset without moving m_size, which lets the header and directory be filled
  // in after everything behind them.
  void WriteAt(const void *data, uint64_t length, uint32_t offset) {
    const char *at = static_cast<const char *>(data);
    while (length > 0 && m_ok) {
      // The system call itself, not a wrapper that a sanitizer checks: the
      // bytes are the process's memory as it lies.
      ssize_t written = syscall(SYS_pwrite64, m_fd, at, length, static_cast<off_t>(offset));
      if (written < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as failure too; retrying it could loop for ever.
      if (written <= 0) {
        m_ok = false;
        return;
      }
      // The kernel may take only part of a large range, so the loop goes on from where it stopped.
      at += written;
      offset += static_cast<uint32_t>(written);
      length -= static_cast<uint64_t>(written);
    }
  }
  // Extends the file with zeros, for alignment padding and for the space the header and directory
  // are written into later.
  void Reserve(uint32_t length) {
    static const char zeros[4096] = {};
    while (length > 0) {
      uint32_t piece = length < sizeof zeros ? length : static_cast<uint32_t>(sizeof zeros);
      WriteAt(zeros, piece, m_size);
      m_size += piece;
      length -= piece;
    }
  }
  // MINIDUMP_STRING: the byte length, then UTF-16 with a terminating NUL.
  uint32_t AppendString(const char *text) {
    kplat::RawVector<uint16_t> units;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) units.push_back(*p);
    // The length leaves out the terminator, though the terminator is written. For "abc" the length
    // is 6 and 8 bytes of units follow.
    uint32_t bytes = static_cast<uint32_t>(units.size() * 2);
    units.push_back(0);
    Align();
    uint32_t rva = m_size;
    WriteAt(&bytes, 4, m_size);
    m_size += 4;
    WriteAt(units.data(), units.size() * 2, m_size);
    m_size += static_cast<uint32_t>(units.size() * 2);
    return rva;
  }

private:
  void Align() {
    // The outer mask turns a pad of 4 into 0. At size 13 the pad is 3; at size 16 it is none.
    uint32_t pad = (4 - (m_size & 3)) & 3;
    if (pad) Reserve(pad);
  }
  int m_fd;
  uint32_t m_size = 0;
  bool m_ok = true;
};

// A list stream: the count, then the records.
template <typename T> MdLocation AppendList(DumpFile &out, const kplat::RawVector<T> &records) {
  uint32_t count = static_cast<uint32_t>(records.size());
  kplat::RawVector<uint8_t> stream;
  // Count and records are joined in one buffer so that they land back to back. Three threads give
  // 4 + 3 * 48 = 148 bytes.
  stream.resize(4 + records.size() * sizeof(T));
  memcpy(stream.data(), &count, 4);
  // An empty list still writes its count of 0. The copy is skipped because memcpy must not be
  // given a null pointer, even for zero bytes.
  if (count) memcpy(stream.data() + 4, records.data(), records.size() * sizeof(T));
  return out.Append(stream.data(), stream.size());
}

// Lays the registers out at the byte offsets of the AMD64 CONTEXT structure. The buffer must hold
// kContextSize bytes; whatever is not set here is zero.
void ContextBytes(const KPLAT_CONTEXT &c, uint8_t *out) {
  memset(out, 0, kContextSize);
  auto put16 = [&](size_t at, uint16_t v) { memcpy(out + at, &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { memcpy(out + at, &v, 4); };
  auto put64 = [&](size_t at, uint64_t v) { memcpy(out + at, &v, 8); };
  // ContextFlags tells the reader which parts are valid. Floating-point and vector registers are
  // not stored, so their flags are left out.
  put32(48, kContextAmd64 | kContextControl | kContextInteger | kContextSegments);
  put16(56, c.SegCs);
  put16(58, c.SegDs);
  put16(60, c.SegEs);
  put16(62, c.SegFs);
  put16(64, c.SegGs);
  put16(66, c.SegSs);
  put32(68, c.EFlags);
  // The order is the register numbering of the CONTEXT structure, with Rcx and Rdx before Rbx, and
  // must not be sorted by name.
  const uint64_t integer[] = {c.Rax, c.Rcx, c.Rdx, c.Rbx, c.Rsp, c.Rbp, c.Rsi, c.Rdi,
                              c.R8,  c.R9,  c.R10, c.R11, c.R12, c.R13, c.R14, c.R15};
  for (size_t i = 0; i < 16; ++i) put64(120 + 8 * i, integer[i]);
  put64(248, c.Rip);
}

struct Range {
  uint64_t start, end;
};

// The ranges clipped to readable mappings, sorted and merged.
kplat::RawVector<Range> Normalise(const kplat::RawVector<Range> &ranges, const kplat::RawVector<Mapping> &mappings) {
  kplat::RawVector<Range> clipped;
  for (const Range &range : ranges)
    for (const Mapping &mapping : mappings) {
      if (!mapping.readable) continue;
      // The overlap of the two half-open ranges; it is empty when start is not below end. A range
      // that crosses mappings gives one piece per readable mapping.
      uint64_t start = std::max(range.start, mapping.start), end = std::min(range.end, mapping.end);
      if (start < end) clipped.push_back(Range{start, end});
    }
  std::sort(clipped.begin(), clipped.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
  kplat::RawVector<Range> merged;
  for (const Range &range : clipped) {
    // Using <= joins ranges that only touch as well: [100,200) and [200,300) become [100,300). The
    // sort guarantees that only the last merged range can overlap the next one.
    if (!merged.empty() && range.start <= merged.back().end) merged.back().end = std::max(merged.back().end, range.end);
    else merged.push_back(range);
  }
  return merged;
}

void CpuInfo(MdSystemInfo *info) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    // CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX, so the registers are stored
    // in that order to make it readable.
    info->VendorId[0] = b;
    info->VendorId[1] = d;
    info->VendorId[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    info->VersionInformation = a;
    info->FeatureInformation = d;
    // The extended fields are folded in below. For a value of 0x906EA the family is 6, the model
    // 0xE becomes 0x9E, the stepping is 0xA, and ProcessorRevision is 0x9E0A.
    unsigned family = (a >> 8) & 0xF, model = (a >> 4) & 0xF, stepping = a & 0xF;
    if (family == 0xF) family += (a >> 20) & 0xFF;
    if (family >= 6) model |= ((a >> 16) & 0xF) << 4;
    info->ProcessorLevel = static_cast<uint16_t>(family);
    info->ProcessorRevision = static_cast<uint16_t>((model << 8) | stepping);
  }
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) info->AMDExtendedCpuFeatures = c;
}

// Stacks are read as they lie, red zones of a sanitizer included.
__attribute__((no_sanitize("address"))) uint64_t ReadStackWord(uint64_t address) {
  // The volatile access makes the load really happen. The caller passes only addresses inside a
  // readable stack range; should the page vanish meanwhile, the guarded block around WriteDump
  // takes the fault.
  return *reinterpret_cast<const volatile uint64_t *>(address);
}

struct ThreadRecord {
  uint32_t tid;
  bool hasContext;
  KPLAT_CONTEXT context;
  // Stays empty (0, 0) when there are no registers or the stack pointer is in no usable mapping;
  // later steps test end > start before using it.
  Range stack;
};

}  // namespace

namespace {
struct DumpJob {
  uint32_t processId;
  int fd;
  uint32_t self;
  const KPLAT_EXCEPTION_POINTERS *faulted;
  uint32_t faultingThread;
  const uint32_t *tids;
  uint32_t threadCount;
  // How many entries of g_slots this dump uses.
  uint32_t slots;
  uint32_t dumpType;
  const KPLAT_MINIDUMP_USER_STREAM_INFORMATION *userStreams;
  // Starts at 0 and is set only on WriteDump's last line, so an early end cannot look like
  // success.
  int result;
};

// Writes the dump while the other threads are parked. Runs as a guarded
// block: memory that vanishes under it fails the dump, not the process.
void WriteDump(void *raw) {
  DumpJob *job = static_cast<DumpJob *>(raw);
  const uint32_t processId = job->processId, self = job->self, faultingThread = job->faultingThread;
  const uint32_t threadCount = job->threadCount, slots = job->slots, dumpType = job->dumpType;
  const uint32_t *tids = job->tids;
  const KPLAT_EXCEPTION_POINTERS *faulted = job->faulted;
  const KPLAT_MINIDUMP_USER_STREAM_INFORMATION *userStreams = job->userStreams;
  int fd = job->fd;
  // One snapshot serves both to clip the memory ranges and as the maps stream, so the two agree in
  // the finished dump.
  kplat::RawVector<char> mapsText = ReadWholeFile("/proc/self/maps");
  kplat::RawVector<Mapping> mappings = ParseMaps(mapsText);

  kplat::RawVector<ThreadRecord> threads;
  for (uint32_t i = 0; i < threadCount; ++i) {
    if (tids[i] == self) continue;
    ThreadRecord record{tids[i], false, {}, {0, 0}};
    // The faulting thread's registers come from the exception and not from a slot: they show the
    // moment of the fault, where a capture would show the thread inside its fault handling.
    if (faulted && tids[i] == faultingThread && faulted->ContextRecord) {
      record.context = *faulted->ContextRecord;
      record.hasContext = true;
    } else {
      for (uint32_t s = 0; s < slots; ++s)
        if (g_slots[s].tid == tids[i] && g_slots[s].captured.load(std::memory_order_acquire)) {
          record.context = g_slots[s].context;
          record.hasContext = true;
        }
    }
    if (record.hasContext) {
      // A thread that overflowed has its stack pointer in the guard page:
      // its stack proper starts where the guard ends.
      uint64_t sp = record.context.Rsp;
      // A stack pointer in no mapping at all leaves the stack empty; the thread is still listed
      // with its registers.
      const Mapping *mapping = MappingOf(mappings, sp);
      if (mapping && !mapping->readable) {
        sp = mapping->end;
        mapping = MappingOf(mappings, sp);
      }
      if (mapping && mapping->readable) {
        // Starts in the red zone but not below the mapping. After the guard page step, sp equals
        // the mapping's start, so the maximum picks that start.
        record.stack.start = std::max(mapping->start, sp > kRedZone ? sp - kRedZone : 0);
        record.stack.end = std::min(mapping->end, sp + kStackLimit);
      }
    }
    threads.push_back(record);
  }

  // The memory: stacks, the code around each thread's instruction and, when
  // asked for, what the stacks point at.
  kplat::RawVector<Range> wanted;
  uint64_t indirectBytes = 0;
  for (const ThreadRecord &thread : threads) {
    if (thread.stack.end > thread.stack.start) wanted.push_back(thread.stack);
    // The test keeps Rip - 128 from wrapping below zero after a jump through a null or tiny
    // pointer. Parts of the window that are not readable are clipped by Normalise.
    if (thread.hasContext && thread.context.Rip > 256)
      wanted.push_back(Range{thread.context.Rip - 128, thread.context.Rip + 128});
    if (!(dumpType & KPLAT_MINIDUMP_WITH_INDIRECTLY_REFERENCED_MEMORY)) continue;
    // Walks the aligned 8-byte words, where compilers keep pointers: a start of 0x1003 is rounded
    // up to 0x1008. An empty stack range makes no passes.
    for (uint64_t at = (thread.stack.start + 7) & ~7ull; at + 8 <= thread.stack.end; at += 8) {
      uint64_t value = ReadStackWord(at);
      const Mapping *target = MappingOf(mappings, value);
      // Only writable targets are wanted: heap, data and other stacks. Constants and code can
      // usually be read from the module files.
      if (!target || !target->writable || indirectBytes >= kIndirectBudget) continue;
      wanted.push_back(Range{value > kIndirectBefore ? value - kIndirectBefore : 0, value + kIndirectAfter});
      indirectBytes += kIndirectBefore + kIndirectAfter;
    }
  }
  kplat::RawVector<Range> memory = Normalise(wanted, mappings);

  // The modules.
  kplat::RawVector<ModuleInfo> modules;
  VisitModules(
      [](const ModuleInfo &module, void *raw) {
        static_cast<kplat::RawVector<ModuleInfo> *>(raw)->push_back(module);
        return false;
      },
      &modules);

  uint32_t userCount = userStreams ? userStreams->UserStreamCount : 0;
  // Nine is the count of directory entries this function can add itself, the exception included. A
  // new stream must raise it, or the directory written at the end would run over the first memory
  // bytes.
  const uint32_t streamCount = 9 + userCount;
  DumpFile out(fd);
  // With no user streams this reserves 32 + 9 * 12 = 140 bytes. Their contents are known only once
  // all streams have been placed.
  out.Reserve(sizeof(MdHeader) + streamCount * sizeof(MdDirectory));
  kplat::RawVector<MdDirectory> directory;

  // Memory first: the thread list refers into it.
  kplat::RawVector<MdMemoryDescriptor> descriptors;
  for (const Range &range : memory) {
    MdLocation location = out.Append(reinterpret_cast<const void *>(range.start), range.end - range.start);
    if (!out.ok()) break;
    descriptors.push_back(MdMemoryDescriptor{range.start, location});
  }
  // Finds the written block that contains the range and shifts its offset. A range starting at
  // 0x1080 in a block for 0x1000 stored at offset 0x200 is found at 0x280. With no such block the
  // size and offset are 0.
  auto locateMemory = [&](const Range &range) {
    for (const MdMemoryDescriptor &d : descriptors)
      if (range.start >= d.StartOfMemoryRange && range.end <= d.StartOfMemoryRange + d.Memory.DataSize)
        return MdMemoryDescriptor{range.start, MdLocation{static_cast<uint32_t>(range.end - range.start),
                                                          d.Memory.Rva + static_cast<uint32_t>(
                                                                             range.start - d.StartOfMemoryRange)}};
    return MdMemoryDescriptor{range.start, MdLocation{0, 0}};
  };

  // Thread list, with each context.
  kplat::RawVector<MdThread> threadRecords;
  MdLocation faultContext{0, 0};
  for (const ThreadRecord &thread : threads) {
    MdThread record;
    memset(&record, 0, sizeof record);
    record.ThreadId = thread.tid;
    if (thread.stack.end > thread.stack.start) record.Stack = locateMemory(thread.stack);
    uint8_t context[kContextSize];
    ContextBytes(thread.context, context);
    // Offset 48 is ContextFlags.
    if (!thread.hasContext) memset(context + 48, 0, 4);  // no parts present
    record.ThreadContext = out.Append(context, kContextSize);
    // The exception stream refers to the same context bytes instead of storing a second copy.
    if (faulted && thread.tid == faultingThread) faultContext = record.ThreadContext;
    threadRecords.push_back(record);
  }
  directory.push_back(MdDirectory{kStreamThreadList, AppendList(out, threadRecords)});
  directory.push_back(MdDirectory{kStreamMemoryList, AppendList(out, descriptors)});

  // Module list: names and build-id records first.
  kplat::RawVector<MdModule> moduleRecords;
  for (const ModuleInfo &module : modules) {
    MdModule record;
    memset(&record, 0, sizeof record);
    record.BaseOfImage = module.base;
    uint64_t size = module.end - module.base;
    // Clamped because the field has 32 bits; a plain cast would turn a very large span into a
    // small size.
    record.SizeOfImage = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    record.VersionInfo[0] = 0xFEEF04BDu;  // VS_FIXEDFILEINFO's signature
    record.ModuleNameRva = out.AppendString(module.path);
    // Without a build id CvRecord stays zero, which readers take as no record.
    if (module.buildIdSize) {
      uint8_t cv[4 + sizeof module.buildId];
      memcpy(cv, &kCvElfSignature, 4);
      memcpy(cv + 4, module.buildId, module.buildIdSize);
      record.CvRecord = out.Append(cv, 4 + module.buildIdSize);
    }
    moduleRecords.push_back(record);
  }
  directory.push_back(MdDirectory{kStreamModuleList, AppendList(out, moduleRecords)});

  // System information.
  {
    MdSystemInfo info;
    memset(&info, 0, sizeof info);
    info.ProcessorArchitecture = kArchitectureAmd64;
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // The field is one byte, so more than 255 processors are stored as 255. A failed sysconf
    // returns -1 and counts as 1.
    info.NumberOfProcessors = static_cast<uint8_t>(processors > 255 ? 255 : processors > 0 ? processors : 1);
    info.ProductType = 1;
    info.PlatformId = kPlatformLinux;
    CpuInfo(&info);
    struct utsname names;
    char version[512] = "Linux";
    if (uname(&names) == 0) {
      unsigned major = 0, minor = 0, build = 0;
      // Reads only the leading numbers: "6.1.0-13-amd64" gives 6, 1 and 0. Numbers that are absent
      // keep their 0.
      sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
      info.MajorVersion = major;
      info.MinorVersion = minor;
      info.BuildNumber = build;
      snprintf(version, sizeof version, "%s %s %s %s", names.sysname, names.release, names.version, names.machine);
    }
    info.CSDVersionRva = out.AppendString(version);
    directory.push_back(MdDirectory{kStreamSystemInfo, out.Append(&info, sizeof info)});
  }

  // Exception.
  if (faulted && faulted->ExceptionRecord) {
    const KPLAT_EXCEPTION_RECORD *record = faulted->ExceptionRecord;
    MdExceptionStream stream;
    memset(&stream, 0, sizeof stream);
    stream.ThreadId = faultingThread;
    stream.ExceptionRecord.ExceptionCode = static_cast<uint32_t>(record->Signal);
    stream.ExceptionRecord.ExceptionFlags = static_cast<uint32_t>(record->SignalCode);
    stream.ExceptionRecord.ExceptionAddress = record->FaultAddress;
    stream.ThreadContext = faultContext;
    directory.push_back(MdDirectory{kStreamException, out.Append(&stream, sizeof stream)});
  }

  // Process id, maps, status and auxiliary vector.
  {
    // Flags1 of 1 says that only the process id is valid; the times are zero and not to be read.
    MdMiscInfo misc{sizeof(MdMiscInfo), 1, processId, 0, 0, 0};
    directory.push_back(MdDirectory{kStreamMiscInfo, out.Append(&misc, sizeof misc)});
    directory.push_back(MdDirectory{kStreamLinuxMaps, out.Append(mapsText.data(), mapsText.size())});
    kplat::RawVector<char> status = ReadWholeFile("/proc/self/status");
    directory.push_back(MdDirectory{kStreamLinuxProcStatus, out.Append(status.data(), status.size())});
    kplat::RawVector<char> auxv = ReadWholeFile("/proc/self/auxv");
    directory.push_back(MdDirectory{kStreamLinuxAuxv, out.Append(auxv.data(), auxv.size())});
  }

  // The caller's streams.
  for (uint32_t i = 0; i < userCount; ++i) {
    const KPLAT_MINIDUMP_USER_STREAM &stream = userStreams->UserStreamArray[i];
    directory.push_back(MdDirectory{stream.Type, out.Append(stream.Buffer, stream.BufferSize)});
  }


  MdHeader header;
  header.Signature = kSignature;
  header.Version = kVersion;
  // The entries really added, which can be fewer than the space reserved; unused directory space
  // stays zero.
  header.NumberOfStreams = static_cast<uint32_t>(directory.size());
  header.StreamDirectoryRva = sizeof(MdHeader);
  header.CheckSum = 0;
  header.TimeDateStamp = static_cast<uint32_t>(time(nullptr));
  header.Flags = dumpType;
  // Written after all streams, so a dump that was cut short still has zeros where the signature
  // belongs and is not taken for a complete one.
  out.WriteAt(&header, sizeof header, 0);
  out.WriteAt(directory.data(), directory.size() * sizeof(MdDirectory), sizeof(MdHeader));
  job->result = out.ok() ? 1 : 0;
}

}  // namespace

// Lists the threads, parks the others through CaptureSignal, runs WriteDump under a guard and
// releases them. Returns 1 on success, or 0 with the last error set. The file stays open and
// remains the caller's.
int MiniDumpWriteDump(void *, uint32_t processId, KPLAT_FILE file, uint32_t dumpType,
                      const KPLAT_MINIDUMP_EXCEPTION_INFORMATION *exception,
                      const KPLAT_MINIDUMP_USER_STREAM_INFORMATION *userStreams, const void *) {
  // Only the calling process can be dumped, since registers and memory are gathered from inside
  // it.
  if (file == KPLAT_INVALID_FILE || processId != KPlatGetCurrentProcessId()) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  int fd = static_cast<int>(file);  // the file layer's handle is the descriptor
  uint32_t self = KPlatGetCurrentThreadId();
  const KPLAT_EXCEPTION_POINTERS *faulted = exception ? exception->ExceptionPointers : nullptr;
  uint32_t faultingThread = faulted ? exception->ThreadId : 0;

  // Stop every other thread and take its registers.
  uint32_t tids[kMaxThreads];
  // Done before any thread is stopped: opendir allocates, and a stopped thread might be holding
  // the heap's lock.
  uint32_t threadCount = ListThreads(tids, kMaxThreads);
  uint32_t slots = 0;
  for (uint32_t i = 0; i < threadCount; ++i) {
    // The writer must keep running, and the faulting thread's registers are already in the
    // exception, so neither gets a slot or the signal.
    if (tids[i] == self || (faulted && tids[i] == faultingThread)) continue;
    g_slots[slots].tid = tids[i];
    g_slots[slots].captured.store(0, std::memory_order_relaxed);
    ++slots;
  }
  // Cleared before the first signal goes out; a value of 1 left by an earlier dump would let the
  // threads run on without waiting.
  g_release.store(0);
  // Publishes the slots filled above to the handlers, so it has to follow the loop.
  g_slotCount.store(slots, std::memory_order_release);
  struct sigaction capture;
  memset(&capture, 0, sizeof capture);
  capture.sa_sigaction = CaptureSignal;
  // SA_SIGINFO passes the handler the interrupted registers; SA_RESTART lets many interrupted
  // system calls resume instead of failing with EINTR in code that does not expect it.
  capture.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&capture.sa_mask);
  int signal = CaptureSignalNumber();
  // The handler must be in place before the signals are sent, because the default action of a
  // real-time signal ends the process.
  sigaction(signal, &capture, nullptr);
  for (uint32_t i = 0; i < slots; ++i)
    syscall(SYS_tgkill, static_cast<pid_t>(processId), static_cast<pid_t>(g_slots[i].tid), signal);
  // One deadline is shared by all slots, so many silent threads still cost about a second in
  // total. The unsigned subtraction stays right when the tick count wraps.
  uint32_t start = KPlatGetTickCount();
  for (uint32_t i = 0; i < slots; ++i)
    while (!g_slots[i].captured.load(std::memory_order_acquire) && KPlatGetTickCount() - start < 1000) KPlatSleep(1);

  DumpJob job{processId, fd, self, faulted, faultingThread, tids, threadCount, slots, dumpType, userStreams, 0};
  // A zero result means a memory fault cut WriteDump short, which is reported below as
  // KPLAT_ERROR_NOACCESS. If it ran to its end but a write failed, the error is
  // KPLAT_ERROR_DISK_FULL.
  int finished = KPlatTryExcept(WriteDump, &job);
  // Let the other threads go on. The capture handler stays installed: a
  // thread that had not answered yet may still take the signal, and then
  // finds the dump done and returns at once.
  g_release.store(1, std::memory_order_release);
  if (!finished || !job.result) {
    KPlatSetLastError(finished ? KPLAT_ERROR_DISK_FULL : KPLAT_ERROR_NOACCESS);
    return 0;
  }
  return 1;
}

}  // namespace kplatdbg
