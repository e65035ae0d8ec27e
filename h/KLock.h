// KLock.h - the library's locks: a critical section, a static lock for module
// globals that is created on first use, a reader/writer lock that sleeps on a
// process-wide pool of events only while somebody waits, and debug variants
// that record who holds or waits for each lock and print that record to the
// debugger output when something goes wrong.
#pragma once

#include <cstdint>

// Looks up the platform's try-enter function for KCritSect::TryEnter. The
// library's start (KilnInitialize) calls it; a TryEnter before it does the
// lookup itself.
void KLockResolveTryEnter();

// Lock waits that lasted a full minute, process-wide. Each one also printed
// every debug lock's entries; the wait then went on.
uint32_t KLockGetWaitTimeoutCount();

// A recursive critical section: the owner may enter again and must leave as
// often.
class KCritSect {
public:
  KCritSect();
  ~KCritSect();
  KCritSect(const KCritSect &) = delete;
  KCritSect &operator=(const KCritSect &) = delete;

  void Enter();
  void Leave();
  // Non-zero when the section was obtained without waiting.
  int TryEnter();

private:
  alignas(16) unsigned char m_section[64];
};

// A lock for module globals. It needs no constructor call: all-zero storage
// is a valid lock, created by the first Enter, so it works during static
// initialisation in any order. It is never destroyed.
class KStaticLock {
public:
  constexpr KStaticLock() = default;
  KStaticLock(const KStaticLock &) = delete;
  KStaticLock &operator=(const KStaticLock &) = delete;

  // Non-zero when this call created the section: the caller then sets up
  // what the lock guards.
  int Enter();
  void Leave();

private:
  int32_t m_spin = 0;            // changed only atomically
  void *m_section = nullptr;     // read and written only atomically
  alignas(16) unsigned char m_storage[64] = {};
};

// Reader/writer lock. Any number of readers share it as a group; a writer has
// it alone. Waiting threads spin first, then sleep on an event borrowed from
// a process-wide pool. Readers keep joining a group that is in, so a steady
// stream of readers can hold writers off. Not recursive for writers.
class KRWLock {
public:
  KRWLock();
  ~KRWLock();
  KRWLock(const KRWLock &) = delete;
  KRWLock &operator=(const KRWLock &) = delete;

  // exclusive: non-zero for a writer, 0 for a reader.
  void Enter(int exclusive);
  // 1 when obtained without blocking, else 0.
  int TryEnter(int exclusive);
  // Must match the mode of the enter.
  void Leave(int exclusive);

private:
  void EnterWriter();
  void LeaveWriter();
  void EnterReader();
  void LeaveReader();
  int TryEnterReader();
  bool WaitForEnteredBit(uint32_t token);
  void LetGroupIn(uint32_t token);

  // Changed only atomically. The reader word lies a cache line away from
  // the flag: readers count in it all the time, and the threads that spin on
  // the flag would otherwise keep losing their line to them. (Padding rather
  // than alignment, so the lock fits in any block the heap hands out.)
  int32_t m_exclusive;    // 1 when free
  uint32_t m_writers;     // token of the writers' event + waiting writers - 1
  [[maybe_unused]] unsigned char m_apart[56];
  uint32_t m_readers;     // token of the readers' event + 2 per reader after the first + entered bit
};

// The debug locks. Every Enter, TryEnter and Leave names its caller's source
// file and line; the entries live in a table of 255 per lock kind.
class CDebugKCritSect : public KCritSect {
public:
  CDebugKCritSect();
  ~CDebugKCritSect();

  void Enter(const char *file, uint32_t line);
  int TryEnter(const char *file, uint32_t line);
  void Leave(const char *file, uint32_t line);
  // Prints every entry of every debug critical section.
  static void DumpAllEntries();

  uint32_t m_head = 0;                 // first entry of this lock's chain
  CDebugKCritSect *m_prev = nullptr;   // the list of all debug critical sections
  CDebugKCritSect *m_next = nullptr;
};

class CDebugKRWLock : public KRWLock {
public:
  CDebugKRWLock();
  ~CDebugKRWLock();

  void Enter(int exclusive, const char *file, uint32_t line);
  int TryEnter(int exclusive, const char *file, uint32_t line);
  void Leave(int exclusive, const char *file, uint32_t line);
  // Prints every entry of every debug reader/writer lock.
  static void DumpAllEntries();

  uint32_t m_head = 0;
  CDebugKRWLock *m_prev = nullptr;
  CDebugKRWLock *m_next = nullptr;
};
