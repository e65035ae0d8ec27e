// KStrHash.cpp - the string hashes and the process-wide string table.
//
// KStrHash and KStrHash64 are seeded multiplicative hashes over a nibble
// table; KStrHashName is Bob Jenkins' lookup2 over a name folded to upper
// case with '/' as '\', so that a path hashes the same however it is
// spelled. The string table is an open-addressing cache of key -> value
// pairs whose strings live back to back in 8 KB pages: an entry costs no
// allocation of its own, the load stays at or below one half, and a search
// probes at most ten slots.
#include "KStr.h"

#include "KErr.h"
#include "KMem.h"
#include "KOpt.h"

#include <cstring>

namespace {

constexpr uint32_t KSTR_HASH_T[16] = {
    0x486E26EE, 0xDCAA16B3, 0xE1918EEF, 0x202DAFDB, 0x341C7DC7, 0x1C365303, 0x40EF2D37, 0x65FD5E49,
    0xD6057177, 0x904ECE93, 0x1C38024F, 0x98FD323B, 0xE3061AE7, 0xA39B0FA1, 0x9797F25F, 0xE4444563,
};

constexpr uint64_t KSTR_HASH_T64[16] = {
    0x486E26EEDCAA16B3, 0xE1918EEF202DAFDB, 0x341C7DC71C365303, 0x40EF2D3765FD5E49,
    0xD6057177904ECE93, 0x1C38024F98FD323B, 0xE3061AE7A39B0FA1, 0x9797F25FE4444563,
    0xCD2EC20C8DC1B898, 0x31759633799A306D, 0x8C2063852E6E9627, 0x79237D9973922C66,
    0x8728628D28628824, 0x8F1F7E9625887795, 0x296E3281389C0D60, 0x6F4893CA61636542,
};

constexpr uint32_t KSTR_HASH_SEED = 0x7FED7FED;
constexpr uint32_t KSTR_HASH_SEED2 = 0xEEEEEEEE;
constexpr uint64_t KSTR_HASH64_SEED = 0x7FED7FED7FED7FED;
constexpr uint64_t KSTR_HASH64_SEED2 = 0xEEEEEEEEEEEEEEEE;

// The folding of names: a-z to A-Z and '/' to '\'.
constexpr uint8_t FoldNameByte(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 'A');
  return c == '/' ? static_cast<uint8_t>('\\') : c;
}

// Per-byte tables built at compile time: the folded byte, and each hash's
// table term for a byte, so that the loops below do one load per byte
// instead of two nibble look-ups.
struct KSTR_HASH_TABLES {
  uint8_t fold[256];
  uint32_t term[256];
  uint64_t term64[256];
};

constexpr KSTR_HASH_TABLES BuildHashTables() {
  KSTR_HASH_TABLES tables{};
  for (int c = 0; c < 256; ++c) {
    tables.fold[c] = FoldNameByte(static_cast<uint8_t>(c));
    tables.term[c] = KSTR_HASH_T[c >> 4] - KSTR_HASH_T[c & 15];
    tables.term64[c] = KSTR_HASH_T64[c >> 4] + KSTR_HASH_T64[c & 15];
  }
  return tables;
}

constexpr KSTR_HASH_TABLES g_hashTables = BuildHashTables();

template <bool kFold>
uint32_t Hash32(const uint8_t *p, uint32_t seed1) {
  uint32_t seed2 = KSTR_HASH_SEED2;
  for (; *p; ++p) {
    uint32_t c = kFold ? g_hashTables.fold[*p] : *p;
    // seed2 * 33 + c + 3 as a shift and two adds that need only the old
    // seed2, so that they run while seed1 is mixed: three dependent steps
    // per byte instead of four.
    uint32_t partial = (seed2 << 5) + (seed2 + c + 3u);
    seed1 = (seed1 + seed2) ^ g_hashTables.term[c];
    seed2 = partial + seed1;
  }
  return seed1;
}

template <bool kFold>
uint64_t Hash64(const uint8_t *p, uint64_t seed1) {
  uint64_t seed2 = KSTR_HASH64_SEED2;
  for (; *p; ++p) {
    uint64_t c = kFold ? g_hashTables.fold[*p] : *p;
    uint64_t partial = (seed2 << 5) + (seed2 + c + 3u);
    seed1 = (seed1 + seed2) ^ g_hashTables.term64[c];
    seed2 = partial + seed1;
  }
  return seed1;
}

}  // namespace

uint32_t KStrHash(const char *string, uint32_t flags, uint32_t seed) {
  if (!string) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  auto *p = reinterpret_cast<const uint8_t *>(string);
  uint32_t seed1 = seed ? seed : KSTR_HASH_SEED;
  uint32_t hash = (flags & KSTR_HASH_EXACT) ? Hash32<false>(p, seed1) : Hash32<true>(p, seed1);
  return hash ? hash : 1;
}

uint64_t KStrHash64(const char *string, uint32_t flags, uint64_t seed) {
  if (!string) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  auto *p = reinterpret_cast<const uint8_t *>(string);
  uint64_t seed1 = seed ? seed : KSTR_HASH64_SEED;
  uint64_t hash = (flags & KSTR_HASH_EXACT) ? Hash64<false>(p, seed1) : Hash64<true>(p, seed1);
  return hash ? hash : 1;
}

// --- lookup2 ------------------------------------------------------------------------------
//
// The name is folded as it is read, eight bytes at a time, rather than
// copied into a scratch buffer first; the hash is that of the folded copy of
// at most 1023 bytes all the same.

namespace {

constexpr uint32_t KSTR_GOLDEN_RATIO = 0x9E3779B9;
constexpr size_t KSTR_NAME_HASH_MAX = 1023;

inline void Lookup2Mix(uint32_t &a, uint32_t &b, uint32_t &c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

constexpr uint64_t KSTR_ONES = 0x0101010101010101ull;
constexpr uint64_t KSTR_HIGH_BITS = 0x8080808080808080ull;

// Folds eight bytes at once: a-z loses its 0x20 bit and '/' (0x2F) becomes
// '\' (0x5C); bytes from 0x80 up are left alone.
inline uint64_t FoldWord(uint64_t w) {
  const uint64_t ascii = ~w & KSTR_HIGH_BITS;
  const uint64_t low7 = w & ~KSTR_HIGH_BITS;
  const uint64_t atLeastA = low7 + (0x80 - 'a') * KSTR_ONES;
  const uint64_t aboveZ = low7 + (0x80 - 'z' - 1) * KSTR_ONES;
  const uint64_t lower = atLeastA & ~aboveZ & ascii;
  const uint64_t slashDiff = low7 ^ ('/' * KSTR_ONES);
  const uint64_t slash = ~((slashDiff + ~KSTR_HIGH_BITS) | slashDiff) & ascii;
  return w ^ (lower >> 2) ^ ((slash >> 7) * ('/' ^ '\\'));
}

inline uint64_t Load64(const uint8_t *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;  // little-endian, as lookup2 reads its blocks
}

inline uint32_t Load32(const uint8_t *p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

// The last `left` (0-11) bytes of a name as lookup2's a and b (ab) and
// the rest, zero beyond the end, without reading past the end. A name of 16
// bytes or more reads its last 16 and shifts the ones already hashed out,
// with no branch on the length; a shorter one uses two loads that overlap
// in the middle for 4 to 8 bytes (and 1 to 4 for the rest), three byte
// loads for 1 to 3.
#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 KSTR_UINT128;
#endif

inline void LoadTail(const uint8_t *k, uint32_t left, uint64_t &ab, uint64_t &rest, bool back16) {
  if (back16) {
#if defined(__SIZEOF_INT128__)
    KSTR_UINT128 last16 = (KSTR_UINT128{Load64(k + left - 8)} << 64) | Load64(k + left - 16);
    last16 = (last16 >> (8 * (15 - left))) >> 8;
    ab = static_cast<uint64_t>(last16);
    rest = static_cast<uint64_t>(last16 >> 64);
#else
    // 32-bit targets have no 128-bit integer: the same shift on two words.
    const uint64_t high = Load64(k + left - 8), low = Load64(k + left - 16);
    const uint32_t shift = 8 * (16 - left);  // 40 to 128
    ab = shift < 64 ? (low >> shift) | (high << (64 - shift)) : shift < 128 ? high >> (shift - 64) : 0;
    rest = shift < 64 ? high >> shift : 0;
#endif
    return;
  }
  if (left >= 8) {
    ab = Load64(k);
    rest = left > 8 ? uint64_t{Load32(k + left - 4)} >> (8 * (12 - left)) : 0;
  } else if (left >= 4) {
    ab = Load32(k) | (uint64_t{Load32(k + left - 4)} >> (8 * (8 - left)) << 32);
  } else if (left > 0) {
    const uint32_t middle = left >> 1;
    ab = k[0] | (uint64_t{k[middle]} << (8 * middle)) | (uint64_t{k[left - 1]} << (8 * (left - 1)));
  }
}

}  // namespace

uint32_t KStrHashName(const char *name) {
  if (!name) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  auto *k = reinterpret_cast<const uint8_t *>(name);
  const auto length = static_cast<uint32_t>(strnlen(name, KSTR_NAME_HASH_MAX));
  uint32_t a = KSTR_GOLDEN_RATIO, b = KSTR_GOLDEN_RATIO, c = 0;
  uint32_t left = length;
  for (; left >= 12; k += 12, left -= 12) {
    uint64_t ab = FoldWord(Load64(k));
    uint32_t cc = static_cast<uint32_t>(FoldWord(Load32(k + 8)));
    a += static_cast<uint32_t>(ab);
    b += static_cast<uint32_t>(ab >> 32);
    c += cc;
    Lookup2Mix(a, b, c);
  }
  // The last 0-11 bytes, zero-padded; the low byte of c is taken by the
  // length, so the ninth to eleventh bytes go one byte up.
  uint64_t ab = 0;
  uint64_t rest = 0;
  LoadTail(k, left, ab, rest, length >= 16);
  ab = FoldWord(ab);
  rest = FoldWord(rest);
  a += static_cast<uint32_t>(ab);
  b += static_cast<uint32_t>(ab >> 32);
  c += length + (static_cast<uint32_t>(rest) << 8);
  Lookup2Mix(a, b, c);
  return c;
}

// --- the string table ----------------------------------------------------------------------
//
// Pages are chained through their first word; entries follow it as
// key NUL value NUL, and a 0 byte where a key would start ends a page. The
// slot array holds addresses of keys. The lock is a counter used as a spin
// lock: it is held from a lookup with a key until the caller's matching
// lookup with null or add, so that a caller can test and fill an entry under
// one acquisition.

namespace {

constexpr uint32_t KSTR_TABLE_PAGE_SIZE = 8192;
constexpr uint32_t KSTR_TABLE_PAGE_HEADER = sizeof(void *);
constexpr uint32_t KSTR_TABLE_FIRST_SHIFT = 10;  // 1024 slots
constexpr uint32_t KSTR_TABLE_STRING_SIZE = 255; // each string cut to 254 characters
constexpr uint32_t KSTR_TABLE_LINEAR_PROBES = 8;
constexpr int32_t KSTR_TABLE_NO_SLOT = -1;

struct KSTR_TABLE {
  char *firstPage;
  char *lastPage;
  uint32_t fillOffset;
  const char **slots;
  uint32_t slotCount;
  uint32_t shift;
  uint32_t entryCounter;  // 2 per added entry, so >= slotCount means a load of one half
  const char *foundKey;
  const char *foundValue;
  volatile int32_t lock;
};

KSTR_TABLE g_table;

char *NextPage(char *page) {
  char *next;
  memcpy(&next, page, sizeof next);
  return next;
}

void SetNextPage(char *page, char *next) { memcpy(page, &next, sizeof next); }

void LockTable() {
  while (KInterlockedIncrement(&g_table.lock) != 1) KInterlockedDecrement(&g_table.lock);
}

void UnlockTable() { KInterlockedDecrement(&g_table.lock); }

bool SlotQualifies(uint32_t slot, const char *key) {
  const char *stored = g_table.slots[slot];
  return !stored || strcmp(stored, key) == 0;
}

// The slot that holds `key` or the empty slot it would take; KSTR_TABLE_NO_SLOT
// when none of its ten probes qualifies.
int32_t ProbeSlots(const char *key, uint32_t hash) {
  const uint32_t mask = g_table.slotCount - 1;
  uint32_t slot = hash & mask;
  if (SlotQualifies(slot, key)) return static_cast<int32_t>(slot);
  slot = (hash >> g_table.shift) & mask;
  if (SlotQualifies(slot, key)) return static_cast<int32_t>(slot);
  for (uint32_t step = 0; step < KSTR_TABLE_LINEAR_PROBES; ++step) {
    slot = (slot + 1) & mask;
    if (SlotQualifies(slot, key)) return static_cast<int32_t>(slot);
  }
  return KSTR_TABLE_NO_SLOT;
}

// Doubles the slot array and enters every stored key again, page by page, so
// that a key added twice ends at its newest copy. A key whose ten probes are
// all taken in the new array stays in its page but unreachable: growth runs
// once per call and never grows again on its own account.
void GrowTable() {
  g_table.shift = (g_table.shift == 0 ? KSTR_TABLE_FIRST_SHIFT - 1 : g_table.shift) + 1;
  g_table.slotCount = 1u << g_table.shift;
  size_t bytes = size_t{g_table.slotCount} * sizeof(const char *);
  g_table.slots = static_cast<const char **>(KMemReAlloc(g_table.slots, bytes, __FILE__, __LINE__, 0));
  memset(g_table.slots, 0, bytes);
  for (char *page = g_table.firstPage; page; page = NextPage(page)) {
    const char *end = page + KSTR_TABLE_PAGE_SIZE;
    for (const char *key = page + KSTR_TABLE_PAGE_HEADER; key < end && *key;) {
      int32_t slot = ProbeSlots(key, KStrHashName(key));
      if (slot != KSTR_TABLE_NO_SLOT) g_table.slots[slot] = key;
      const char *value = key + strlen(key) + 1;
      key = value + strlen(value) + 1;
    }
  }
}

// Keys are stored cut to 254 characters, so a longer key is searched by
// that stored form: otherwise it would hash and compare as a string the
// table never holds, miss every time and be stored again at every add.
int32_t FindSlot(const char *key) {
  char cut[KSTR_TABLE_STRING_SIZE];
  if (strnlen(key, KSTR_TABLE_STRING_SIZE) >= KSTR_TABLE_STRING_SIZE) {
    KStrCopy(cut, key, KSTR_TABLE_STRING_SIZE);
    key = cut;
  }
  uint32_t hash = KStrHashName(key);
  if (g_table.entryCounter >= g_table.slotCount) GrowTable();
  return ProbeSlots(key, hash);
}

char *RoomForEntry(size_t bytes) {
  if (!g_table.lastPage || g_table.fillOffset + bytes >= KSTR_TABLE_PAGE_SIZE) {
    auto *page = static_cast<char *>(KMemAlloc(KSTR_TABLE_PAGE_SIZE, __FILE__, __LINE__, KMEM_ZERO));
    if (g_table.lastPage)
      SetNextPage(g_table.lastPage, page);
    else
      g_table.firstPage = page;
    g_table.lastPage = page;
    g_table.fillOffset = KSTR_TABLE_PAGE_HEADER;
  }
  return g_table.lastPage + g_table.fillOffset;
}

}  // namespace

const char *KStrTableLookup(const char *key) {
  if (!key) {
    const char *value = g_table.foundValue;
    UnlockTable();
    return value;
  }
  LockTable();
  int32_t slot = FindSlot(key);
  if (slot == KSTR_TABLE_NO_SLOT || !g_table.slots[slot]) return nullptr;
  g_table.foundKey = g_table.slots[slot];
  g_table.foundValue = g_table.foundKey + strlen(g_table.foundKey) + 1;
  return g_table.foundValue;
}

// An empty key is not stored: its entry would read as the end of its page,
// and the entries behind it would be lost at the next growth.
const char *KStrTableAdd(const char *key, const char *value) {
  if (!key || !value) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    UnlockTable();
    return value;
  }
  int32_t slot = *key ? FindSlot(key) : KSTR_TABLE_NO_SLOT;
  if (slot == KSTR_TABLE_NO_SLOT) {
    UnlockTable();
    return value;
  }
  // Room for the strings as they will be stored, cut to 254 characters: a
  // longer key must not cost a fresh page for 255 bytes.
  const size_t keyBytes = strnlen(key, KSTR_TABLE_STRING_SIZE - 1) + 1;
  const size_t valueBytes = strnlen(value, KSTR_TABLE_STRING_SIZE - 1) + 1;
  char *entry = RoomForEntry(keyBytes + valueBytes);
  uint32_t keyLength = KStrCopy(entry, key, KSTR_TABLE_STRING_SIZE);
  uint32_t valueLength = KStrCopy(entry + keyLength + 1, value, KSTR_TABLE_STRING_SIZE);
  g_table.slots[slot] = entry;
  g_table.fillOffset += keyLength + 1 + valueLength + 1;
  g_table.entryCounter += 2;
  UnlockTable();
  return value;
}

void KStrTableClear() {
  LockTable();
  for (char *page = g_table.firstPage; page;) {
    char *next = NextPage(page);
    KMemFree(page, __FILE__, __LINE__, 0);
    page = next;
  }
  KMemFree(g_table.slots, __FILE__, __LINE__, 0);
  g_table.firstPage = g_table.lastPage = nullptr;
  g_table.fillOffset = 0;
  g_table.slots = nullptr;
  g_table.slotCount = g_table.shift = g_table.entryCounter = 0;
  g_table.foundKey = g_table.foundValue = nullptr;
  UnlockTable();
}
