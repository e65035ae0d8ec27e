// IOARC4Unit.cpp - enciphers every transfer with ARC4. The keystream starts
// afresh for each transfer, so the unit above (an alignment unit) fixes what
// a "transfer" is: reading a block means reading exactly the bytes that were
// written together.
#include "IOUnitInternal.h"

#include <cstring>

namespace {

struct ARC4State {
  uint8_t s[256];
  uint8_t i, j;
};

void ARC4Schedule(ARC4State *state, const uint8_t *key, uint32_t length) {
  for (int n = 0; n < 256; ++n) state->s[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  for (int n = 0; n < 256; ++n) {
    j = static_cast<uint8_t>(j + state->s[n] + key[n % length]);
    std::swap(state->s[n], state->s[j]);
  }
  state->i = state->j = 0;
}

// XORs the keystream of a copy of the keyed state into the bytes.
void ARC4Apply(const ARC4State &keyed, uint8_t *data, uint32_t length) {
  ARC4State state = keyed;
  uint8_t i = state.i, j = state.j;
  for (uint32_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + state.s[i]);
    std::swap(state.s[i], state.s[j]);
    data[n] ^= state.s[static_cast<uint8_t>(state.s[i] + state.s[j])];
  }
}

class IOARC4Unit : public IOUnit {
 public:
  IOARC4Unit(IOUnit *lower, const IOARC4UNIT_CREATE &create) : m_maxTransfer(create.maxTransfer) {
    next = lower;
    ARC4Schedule(&m_state, static_cast<const uint8_t *>(create.key), create.keyLength);
    m_scratch = static_cast<uint8_t *>(KMEM_ALLOC(m_maxTransfer ? m_maxTransfer : 1, 0));
  }
  ~IOARC4Unit() override {
    KMEM_FREE(m_scratch);
    // The key schedule is as good as the key.
    volatile uint8_t *wipe = reinterpret_cast<volatile uint8_t *>(&m_state);
    for (size_t n = 0; n < sizeof(m_state); ++n) wipe[n] = 0;
  }
  bool Read(void *buffer, uint64_t offset, uint32_t count, uint32_t *bytesRead) override {
    uint32_t got = 0;
    if (!next->Read(buffer, offset, count, bytesRead ? &got : nullptr)) {
      if (bytesRead) *bytesRead = 0;
      return false;
    }
    if (!bytesRead) got = count;
    ARC4Apply(m_state, static_cast<uint8_t *>(buffer), got);
    if (bytesRead) *bytesRead = got;
    return true;
  }
  bool Write(const void *buffer, uint64_t offset, uint32_t count) override {
    if (count > m_maxTransfer) return false;
    if (count) memcpy(m_scratch, buffer, count);
    ARC4Apply(m_state, m_scratch, count);
    return next->Write(m_scratch, offset, count);
  }
  bool Flush() override { return next->Flush(); }
  bool GetSize(uint64_t *size) override { return next->GetSize(size); }
  bool SetSize(uint64_t size) override { return next->SetSize(size); }
  // Nothing above the cipher may reach the raw file.
  uintptr_t GetHandle() override { return 0; }

 private:
  ARC4State m_state;
  uint32_t m_maxTransfer;
  uint8_t *m_scratch;
};

}  // namespace

IOUnit *IOARC4UnitCreate(const IOARC4UNIT_CREATE *create, IOUnit *lower) {
  if (!create || !lower || !create->key || create->keyLength == 0) return nullptr;
  if (create->maxTransfer > (1u << 30)) return nullptr;
  return IONewUnit<IOARC4Unit>(lower, *create);
}
