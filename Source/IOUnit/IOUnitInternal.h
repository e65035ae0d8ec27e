// IOUnitInternal.h - the unit classes behind IOUnit.h, and the one way units
// are made: zero-filled heap records under their type's name.
#pragma once

#include "IOUnit.h"
#include "KMem.h"
#include "KPlatFile.h"

#include <new>
#include <typeinfo>
#include <utility>

// Allocates a unit of type T through the heap (tagged as an object of T's
// run-time name) and constructs it there. Never null: the heap's exhaustion
// is fatal.
template <typename T, typename... Args>
T *IONewUnit(Args &&...args) {
  void *memory = KMemAlloc(sizeof(T), typeid(T).name(), -2, KMEM_ZERO);
  return new (memory) T(std::forward<Args>(args)...);
}

// A unit that hands every operation to the one below: the reference unit
// and the stream are this with a name (and the stream a position).
class IOForwardUnit : public IOUnit {
 public:
  explicit IOForwardUnit(IOUnit *unit) { next = unit; }
  bool Read(void *buffer, uint64_t offset, uint32_t count, uint32_t *bytesRead) override {
    return next->Read(buffer, offset, count, bytesRead);
  }
  bool Write(const void *buffer, uint64_t offset, uint32_t count) override {
    return next->Write(buffer, offset, count);
  }
  bool Flush() override { return next->Flush(); }
  bool GetSize(uint64_t *size) override { return next->GetSize(size); }
  bool SetSize(uint64_t size) override { return next->SetSize(size); }
  uintptr_t GetHandle() override { return next->GetHandle(); }
};

class IOFileUnit : public IOUnit {
 public:
  explicit IOFileUnit(KPLAT_FILE file) : m_file(file) {}
  ~IOFileUnit() override;
  bool Read(void *buffer, uint64_t offset, uint32_t count, uint32_t *bytesRead) override;
  bool Write(const void *buffer, uint64_t offset, uint32_t count) override;
  bool Flush() override;
  bool GetSize(uint64_t *size) override;
  bool SetSize(uint64_t size) override;
  uintptr_t GetHandle() override { return m_file; }

  // Opens the file without looking at FILE_FLAG_NO_BUFFERING: the plain
  // unit that the unbuffered one uses too. Null when the open fails.
  static IOFileUnit *Open(const IOFILEUNIT_OPEN *open);

 private:
  KPLAT_FILE m_file;
};

// Creates the unbuffered adapter for a record with FILE_FLAG_NO_BUFFERING.
IOUnit *IOUnbufferedFileUnitCreate(const IOFILEUNIT_OPEN *open);
