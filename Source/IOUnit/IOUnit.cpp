// IOUnit.cpp - what every unit shares: destruction, the reference counts down
// the chain, the reference unit and the stream.
#include "IOUnitInternal.h"

void IOUnit::Destroy(int freeSelf) {
  // The destructor is virtual, so this runs the most derived unit's clean-up
  // before the memory goes back to the heap.
  void *memory = this;
  this->~IOUnit();
  if (freeSelf) KMemFree(memory, __FILE__, __LINE__, 0);
}

void IOUnitAddRef(IOUnit *unit) {
  for (; unit; unit = unit->next) ++unit->refCount;
}

void IOUnitRelease(IOUnit *unit) {
  while (unit) {
    // The next unit is read first: destroying this one must not be what
    // tells the walk where to go.
    IOUnit *next = unit->next;
    if (--unit->refCount == 0) unit->Destroy(1);
    unit = next;
  }
}

namespace {

class IORefUnit : public IOForwardUnit {
 public:
  using IOForwardUnit::IOForwardUnit;
};

}  // namespace

IOUnit *IORefUnitCreate(const IOREFUNIT_CREATE *create, uint32_t reserved) {
  if (!create || !create->unit || reserved != 0) return nullptr;
  IOUnitAddRef(create->unit);
  return IONewUnit<IORefUnit>(create->unit);
}

// --- streams ---------------------------------------------------------------

class IOStream : public IOForwardUnit {
 public:
  using IOForwardUnit::IOForwardUnit;
  uint64_t position = 0;
};

IOStream *IOStreamCreate(IOUnit *unit) {
  if (!unit) return nullptr;
  return IONewUnit<IOStream>(unit);
}

uint32_t IOStreamRead(IOStream *stream, void *buffer, uint32_t count) {
  uint32_t got = 0;
  if (!stream || !stream->next->Read(buffer, stream->position, count, &got)) return 0;
  stream->position += got;
  return got;
}

uint32_t IOStreamWrite(IOStream *stream, const void *buffer, uint32_t count) {
  if (!stream || !stream->next->Write(buffer, stream->position, count)) return 0;
  stream->position += count;
  return count;
}

uint64_t IOStreamSeek(IOStream *stream, int64_t offset, uint32_t origin) {
  if (!stream) return 0;
  uint64_t base = 0;
  if (origin == 1) {
    base = stream->position;
  } else if (origin == 2) {
    if (!stream->next->GetSize(&base)) return stream->position;
  }
  if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 > base) {
    stream->position = 0;
  } else {
    stream->position = base + static_cast<uint64_t>(offset);
  }
  return stream->position;
}

uint64_t IOStreamTell(IOStream *stream) { return stream ? stream->position : 0; }
bool IOStreamFlush(IOStream *stream) { return stream && stream->next->Flush(); }
bool IOStreamGetSize(IOStream *stream, uint64_t *size) { return stream && stream->next->GetSize(size); }
bool IOStreamSetSize(IOStream *stream) { return stream && stream->next->SetSize(stream->position); }
uintptr_t IOStreamGetHandle(IOStream *stream) { return stream ? stream->next->GetHandle() : 0; }
void IOStreamRelease(IOStream *stream) { IOUnitRelease(stream); }
