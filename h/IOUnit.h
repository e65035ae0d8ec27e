// IOUnit.h - stacked random-access file units. Every unit offers the same
// operations on a 64-bit offset; a file unit talks to the system, the others
// sit on a lower unit and transform what passes through (alignment to
// blocks with a small cache, a stream cipher, a second handle), and a
// stream adds a current position.
//
// A unit made over another takes over the caller's reference to it. Adding a
// reference adds one to the unit and to every unit below; releasing lowers
// every count down the chain and destroys the units that reach 0, so a stack
// goes as a whole when its top is released. A create call that fails leaves
// the caller's reference to the lower unit with the caller.
//
// Units are not locked: one thread at a time uses a unit (and its stack).
// Failures are reported by the boolean result only; the platform's last
// error stays as the failing system call left it.
#pragma once

#include <cstdint>

class IOUnit {
 public:
  IOUnit *next = nullptr;  // the unit below (owned reference), null for a file unit
  int32_t refCount = 1;

  // The unit's clean-up, then the memory's release when freeSelf is set.
  virtual void Destroy(int freeSelf);
  // Without bytesRead the whole count must be delivered; with it a unit may
  // deliver less (at least one byte for a file).
  virtual bool Read(void *buffer, uint64_t offset, uint32_t count, uint32_t *bytesRead) = 0;
  virtual bool Write(const void *buffer, uint64_t offset, uint32_t count) = 0;
  virtual bool Flush() = 0;
  virtual bool GetSize(uint64_t *size) = 0;
  virtual bool SetSize(uint64_t size) = 0;
  // The system's file handle, or 0 where the unit hides it.
  virtual uintptr_t GetHandle() = 0;

 protected:
  IOUnit() = default;
  virtual ~IOUnit() = default;
};

// Opens a file with CreateFile's words (the KPLAT_ values of the platform
// layer: GENERIC_READ 0x80000000, OPEN_EXISTING 3, FILE_FLAG_NO_BUFFERING
// 0x20000000 ...). With library option 11 the path is UTF-8.
struct IOFILEUNIT_OPEN {
  const char *path;
  uint32_t access;
  uint32_t shareMode;
  uint32_t creationDisposition;
  uint32_t flagsAndAttributes;
};
// A file unit, or with FILE_FLAG_NO_BUFFERING an unbuffered file unit (whose
// transfers must start at sector multiples; it cuts the file to its logical
// size when destroyed). Null when the file cannot be opened or reserved is
// not 0.
IOUnit *IOFileUnitCreate(const IOFILEUNIT_OPEN *open, uint32_t reserved);

struct IOALIGNUNIT_CREATE {
  uint64_t baseOffset;     // block k covers [baseOffset % blockSize + k * blockSize, + blockSize)
  uint32_t blockSize;
  uint32_t blockCount;     // cached blocks, at least 1
  uint32_t transferRuns;   // non-zero: runs of whole blocks go down in one call
  uint32_t exactSize;      // non-zero: blocks are not filled up with zeros on writing
  uint32_t bufferAlignment;  // power of two (1 for none)
};
// Turns arbitrary transfers into whole-block transfers of the lower unit
// through a least-recently-used block cache. Null when the lower unit's size
// cannot be read or the record is unusable (block size or count 0, an
// alignment that is not a power of two).
IOUnit *IOAlignUnitCreate(const IOALIGNUNIT_CREATE *create, IOUnit *lower);

struct IOARC4UNIT_CREATE {
  const void *key;
  uint32_t keyLength;       // 1..256
  uint32_t maxTransfer;     // the largest write it takes
};
// Enciphers every transfer with ARC4, the keystream restarting at its
// beginning for each one. GetHandle gives 0. Null without a lower unit or key.
IOUnit *IOARC4UnitCreate(const IOARC4UNIT_CREATE *create, IOUnit *lower);

struct IOREFUNIT_CREATE {
  IOUnit *unit;
};
// A second handle on a stack: adds a reference to the whole stack below and
// forwards every operation. Null for a null unit or reserved not 0.
IOUnit *IORefUnitCreate(const IOREFUNIT_CREATE *create, uint32_t reserved);

void IOUnitAddRef(IOUnit *unit);
void IOUnitRelease(IOUnit *unit);

// A stream: a unit with a current position, made over a unit whose
// reference it takes over. Null for a null unit.
class IOStream;
IOStream *IOStreamCreate(IOUnit *unit);
// Reads up to count bytes at the position; returns the bytes read (the
// position advances by them), 0 on failure or at the end.
uint32_t IOStreamRead(IOStream *stream, void *buffer, uint32_t count);
// Writes count bytes at the position; returns count, 0 on failure.
uint32_t IOStreamWrite(IOStream *stream, const void *buffer, uint32_t count);
// origin 0: from the start, 1: from the position, 2: from the end (the
// unit's size; when it cannot be read the position stays). Returns the new
// position. A position below 0 becomes 0.
uint64_t IOStreamSeek(IOStream *stream, int64_t offset, uint32_t origin);
uint64_t IOStreamTell(IOStream *stream);
bool IOStreamFlush(IOStream *stream);
bool IOStreamGetSize(IOStream *stream, uint64_t *size);
// The unit's size becomes the stream's position.
bool IOStreamSetSize(IOStream *stream);
uintptr_t IOStreamGetHandle(IOStream *stream);
// Releases the stream and with it the unit below.
void IOStreamRelease(IOStream *stream);
