// String hashes and the string table: seeds, folding, the name hash's cut,
// the table's lookup/add protocol, growth, bounded probing and two threads.
#include "KErr.h"
#include "KStr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(StrHash, EmptyStringGivesTheDefaultSeed) {
  EXPECT_EQ(KStrHash("", 0, 0), 0x7FED7FEDu);
  EXPECT_EQ(KStrHash64("", 0, 0), 0x7FED7FED7FED7FEDull);
  EXPECT_EQ(KStrHash("", 0, 77), 77u);
  EXPECT_NE(KStrHash("abc", 0, 0), KStrHash("abc", 0, 1));
  EXPECT_NE(KStrHash64("abc", 0, 0), KStrHash64("abc", 0, 1));
}

TEST(StrHash, FoldsCaseAndSlashesUnlessExact) {
  EXPECT_EQ(KStrHash("abc", 0, 0), KStrHash("ABC", KSTR_HASH_EXACT, 0));
  EXPECT_EQ(KStrHash("data/Sound.wav", 0, 0), KStrHash("DATA\\SOUND.WAV", 0, 0));
  EXPECT_NE(KStrHash("abc", KSTR_HASH_EXACT, 0), KStrHash("ABC", KSTR_HASH_EXACT, 0));
  EXPECT_EQ(KStrHash64("a/b", 0, 0), KStrHash64("A\\B", KSTR_HASH_EXACT, 0));
  EXPECT_NE(KStrHash64("a/b", KSTR_HASH_EXACT, 0), KStrHash64("A\\B", KSTR_HASH_EXACT, 0));
  // Bytes above 0x7F are hashed as unsigned and never folded.
  EXPECT_NE(KStrHash("\xE9", 0, 0), KStrHash("\xC9", 0, 0));
}

TEST(StrHash, NullStringIsInvalid) {
  KErrSetLastError(0);
  EXPECT_EQ(KStrHash(nullptr, 0, 0), 0u);
  EXPECT_EQ(KErrGetLastError(), 87u);
  KErrSetLastError(0);
  EXPECT_EQ(KStrHash64(nullptr, 0, 0), 0u);
  EXPECT_EQ(KErrGetLastError(), 87u);
}

TEST(StrHashName, FoldsAndCutsAt1023Bytes) {
  EXPECT_EQ(KStrHashName("Data/Maps/Town.map"), KStrHashName("DATA\\MAPS\\TOWN.MAP"));
  EXPECT_NE(KStrHashName("a"), KStrHashName("b"));
  std::string name(1500, 'n');
  name[1022] = 'x';
  EXPECT_EQ(KStrHashName(name.c_str()), KStrHashName(name.substr(0, 1023).c_str()));
  EXPECT_NE(KStrHashName(name.c_str()), KStrHashName(name.substr(0, 1022).c_str()));
  EXPECT_NE(KStrHashName(""), KStrHashName("\x01"));
}

TEST(StrHashName, EveryByteOfEveryLengthCounts) {
  // Covers the twelve-byte blocks and each case of the tail: a byte that
  // fell out of the mix would leave the hash unchanged.
  for (size_t length = 1; length <= 40; ++length) {
    std::string name(length, 'K');
    uint32_t base = KStrHashName(name.c_str());
    for (size_t i = 0; i < length; ++i) {
      std::string changed = name;
      changed[i] = 'Q';
      EXPECT_NE(KStrHashName(changed.c_str()), base) << "length " << length << " byte " << i;
    }
    EXPECT_NE(KStrHashName((name + "K").c_str()), base) << "length " << length;
  }
}

// Plain, byte-at-a-time forms of the three hashes, as they are defined:
// the fast forms must give the same values, since the values are stored.
constexpr uint32_t kNibbles[16] = {
    0x486E26EE, 0xDCAA16B3, 0xE1918EEF, 0x202DAFDB, 0x341C7DC7, 0x1C365303, 0x40EF2D37, 0x65FD5E49,
    0xD6057177, 0x904ECE93, 0x1C38024F, 0x98FD323B, 0xE3061AE7, 0xA39B0FA1, 0x9797F25F, 0xE4444563,
};
constexpr uint64_t kNibbles64[16] = {
    0x486E26EEDCAA16B3, 0xE1918EEF202DAFDB, 0x341C7DC71C365303, 0x40EF2D3765FD5E49,
    0xD6057177904ECE93, 0x1C38024F98FD323B, 0xE3061AE7A39B0FA1, 0x9797F25FE4444563,
    0xCD2EC20C8DC1B898, 0x31759633799A306D, 0x8C2063852E6E9627, 0x79237D9973922C66,
    0x8728628D28628824, 0x8F1F7E9625887795, 0x296E3281389C0D60, 0x6F4893CA61636542,
};

unsigned char FoldPlain(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  return c == '/' ? '\\' : c;
}

uint32_t PlainHash(const std::string &s, bool exact, uint32_t seed) {
  uint32_t seed1 = seed ? seed : 0x7FED7FED, seed2 = 0xEEEEEEEE;
  for (unsigned char c : s) {
    if (!exact) c = FoldPlain(c);
    seed1 = (seed1 + seed2) ^ (kNibbles[c >> 4] - kNibbles[c & 15]);
    seed2 = c + seed2 * 33 + seed1 + 3;
  }
  return seed1 ? seed1 : 1;
}

uint64_t PlainHash64(const std::string &s, bool exact, uint64_t seed) {
  uint64_t seed1 = seed ? seed : 0x7FED7FED7FED7FEDull, seed2 = 0xEEEEEEEEEEEEEEEEull;
  for (unsigned char c : s) {
    if (!exact) c = FoldPlain(c);
    seed1 = (seed1 + seed2) ^ (kNibbles64[c >> 4] + kNibbles64[c & 15]);
    seed2 = c + seed2 * 33 + seed1 + 3;
  }
  return seed1 ? seed1 : 1;
}

#define PLAIN_MIX(a, b, c)                                 \
  {                                                        \
    a -= b; a -= c; a ^= (c >> 13);                        \
    b -= c; b -= a; b ^= (a << 8);                         \
    c -= a; c -= b; c ^= (b >> 13);                        \
    a -= b; a -= c; a ^= (c >> 12);                        \
    b -= c; b -= a; b ^= (a << 16);                        \
    c -= a; c -= b; c ^= (b >> 5);                         \
    a -= b; a -= c; a ^= (c >> 3);                         \
    b -= c; b -= a; b ^= (a << 10);                        \
    c -= a; c -= b; c ^= (b >> 15);                        \
  }

// Copy (folded, at most 1023 bytes), then lookup2 over the copy.
uint32_t PlainHashName(const std::string &name) {
  unsigned char k[1024];
  uint32_t length = 0;
  while (length < 1023 && length < name.size()) {
    k[length] = FoldPlain(static_cast<unsigned char>(name[length]));
    ++length;
  }
  uint32_t a = 0x9E3779B9, b = 0x9E3779B9, c = 0, len = length;
  const unsigned char *p = k;
  for (; len >= 12; p += 12, len -= 12) {
    a += p[0] + (uint32_t{p[1]} << 8) + (uint32_t{p[2]} << 16) + (uint32_t{p[3]} << 24);
    b += p[4] + (uint32_t{p[5]} << 8) + (uint32_t{p[6]} << 16) + (uint32_t{p[7]} << 24);
    c += p[8] + (uint32_t{p[9]} << 8) + (uint32_t{p[10]} << 16) + (uint32_t{p[11]} << 24);
    PLAIN_MIX(a, b, c);
  }
  c += length;
  switch (len) {
    case 11: c += uint32_t{p[10]} << 24; [[fallthrough]];
    case 10: c += uint32_t{p[9]} << 16; [[fallthrough]];
    case 9: c += uint32_t{p[8]} << 8; [[fallthrough]];
    case 8: b += uint32_t{p[7]} << 24; [[fallthrough]];
    case 7: b += uint32_t{p[6]} << 16; [[fallthrough]];
    case 6: b += uint32_t{p[5]} << 8; [[fallthrough]];
    case 5: b += p[4]; [[fallthrough]];
    case 4: a += uint32_t{p[3]} << 24; [[fallthrough]];
    case 3: a += uint32_t{p[2]} << 16; [[fallthrough]];
    case 2: a += uint32_t{p[1]} << 8; [[fallthrough]];
    case 1: a += p[0];
  }
  PLAIN_MIX(a, b, c);
  return c;
}

TEST(StrHashes, MatchThePlainFormsOnRandomStringsOfEveryLength) {
  // Bytes drawn mostly from letters, slashes and the folding boundaries
  // ('@' '[' '`' '{' sit next to the letters), the rest from 1-255; each
  // string in a block of its own size at any alignment, so that a read past
  // its end shows under the address sanitizer.
  const std::string special = "azAZ/\\@[`{.09_\x7F\x80\xE1\xFF";
  uint64_t random = 0x243F6A8885A308D3ull;
  auto next = [&random] {
    random = random * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(random >> 33);
  };
  for (size_t length = 0; length <= 1100; ++length) {
    for (int round = 0; round < 3; ++round) {
      std::string s(length, '\0');
      for (char &ch : s) {
        uint32_t r = next();
        ch = (r & 3) ? special[(r >> 2) % special.size()] : static_cast<char>(1 + (r >> 2) % 255);
      }
      size_t offset = next() % 8;
      std::vector<char> block(offset + length + 1);
      memcpy(block.data() + offset, s.c_str(), length + 1);
      const char *p = block.data() + offset;
      uint32_t seed = round == 0 ? 0 : next();
      ASSERT_EQ(KStrHashName(p), PlainHashName(s)) << "length " << length;
      ASSERT_EQ(KStrHash(p, 0, seed), PlainHash(s, false, seed)) << "length " << length;
      ASSERT_EQ(KStrHash(p, KSTR_HASH_EXACT, seed), PlainHash(s, true, seed)) << "length " << length;
      ASSERT_EQ(KStrHash64(p, 0, seed), PlainHash64(s, false, seed)) << "length " << length;
      ASSERT_EQ(KStrHash64(p, KSTR_HASH_EXACT, seed), PlainHash64(s, true, seed)) << "length " << length;
    }
  }
}

class StrTable : public ::testing::Test {
 protected:
  void SetUp() override { KStrTableClear(); }
  void TearDown() override { KStrTableClear(); }

  // Stores or replaces a pair: the add follows a lookup that took the lock.
  static const char *Store(const char *key, const char *value) {
    KStrTableLookup(key);
    return KStrTableAdd(key, value);
  }
  // The value stored for key, or "" for a miss; releases the lock either way
  // (after a miss, the lookup of null only releases it).
  static std::string Find(const char *key) {
    bool hit = KStrTableLookup(key) != nullptr;
    const char *value = KStrTableLookup(nullptr);
    return hit ? value : "";
  }
};

TEST_F(StrTable, LookupAddProtocol) {
  EXPECT_EQ(KStrTableLookup("alpha"), nullptr);
  const char *value = "first";
  EXPECT_EQ(KStrTableAdd("alpha", value), value);
  const char *found = KStrTableLookup("alpha");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "first");
  EXPECT_NE(found, value);  // the table keeps its own copy
  EXPECT_EQ(KStrTableLookup(nullptr), found);
  // Adding again points the key at the new copy.
  Store("alpha", "second");
  EXPECT_EQ(Find("alpha"), "second");
}

TEST_F(StrTable, KeysDifferingInCaseAreDistinct) {
  Store("Key", "mixed");
  Store("KEY", "upper");
  Store("key", "lower");
  EXPECT_EQ(Find("Key"), "mixed");
  EXPECT_EQ(Find("KEY"), "upper");
  EXPECT_EQ(Find("key"), "lower");
  EXPECT_EQ(Find("kEY"), "");
}

TEST_F(StrTable, LongStringsAreCutTo254) {
  std::string longValue(300, 'v');
  Store("long", longValue.c_str());
  EXPECT_EQ(Find("long"), longValue.substr(0, 254));
  // Many huge values still pack into pages and stay readable.
  std::string huge(20000, 'h');
  for (int i = 0; i < 100; ++i) Store(("huge" + std::to_string(i)).c_str(), huge.c_str());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Find(("huge" + std::to_string(i)).c_str()), huge.substr(0, 254));
  EXPECT_EQ(Find("long"), longValue.substr(0, 254));
}

TEST_F(StrTable, LongKeysAreFoundByTheirStoredForm) {
  std::string longKey(300, 'k');
  EXPECT_EQ(Find(longKey.c_str()), "");
  Store(longKey.c_str(), "value");
  EXPECT_EQ(Find(longKey.c_str()), "value");
  EXPECT_EQ(Find(longKey.substr(0, 254).c_str()), "value");
  Store(longKey.c_str(), "newer");
  EXPECT_EQ(Find(longKey.c_str()), "newer");
  EXPECT_EQ(Find(longKey.substr(0, 253).c_str()), "");
}

TEST_F(StrTable, EmptyKeyIsNotStoredAndLosesNothing) {
  Store("before", "1");
  EXPECT_EQ(Store("", "empty"), std::string("empty"));
  Store("after", "2");
  EXPECT_EQ(Find(""), "");
  for (int i = 0; i < 600; ++i) Store(("grow" + std::to_string(i)).c_str(), "g");  // regrows twice
  EXPECT_EQ(Find("before"), "1");
  EXPECT_EQ(Find("after"), "2");
}

TEST_F(StrTable, GrowthKeepsEveryPlacedKeyAndTheNewestValue) {
  const int count = 3000;  // grows to 8192 slots over several pages
  std::vector<int> placed;
  for (int i = 0; i < count; ++i) {
    std::string key = "symbol_" + std::to_string(i);
    Store(key.c_str(), ("v" + std::to_string(i)).c_str());
    if (!Find(key.c_str()).empty()) placed.push_back(i);
  }
  // Probing is bounded to ten slots, so now and then a name finds none; at a
  // load of at most one half that stays rare.
  EXPECT_GT(placed.size(), count * 99u / 100);
  Store("symbol_7", "changed");
  for (int i = 0; i < 600; ++i) Store(("more_" + std::to_string(i)).c_str(), "m");  // one more growth
  for (int i : placed) {
    std::string expected = i == 7 ? "changed" : "v" + std::to_string(i);
    EXPECT_EQ(Find(("symbol_" + std::to_string(i)).c_str()), expected);
  }
}

// Names whose first probe in a table of 1024 slots is `slot`.
std::string NameForSlot(uint32_t slot, int *counter) {
  for (;; ++*counter) {
    std::string name = std::to_string(*counter).insert(0, 1, 'n');
    if ((KStrHashName(name.c_str()) & 1023) == slot) {
      ++*counter;
      return name;
    }
  }
}

TEST_F(StrTable, FullProbeSequenceMissesAndStoresNothing) {
  const char *victim = "victim";
  uint32_t hash = KStrHashName(victim);
  uint32_t first = hash & 1023, second = (hash >> 10) & 1023;
  std::vector<uint32_t> probes = {first};
  for (uint32_t i = 0; i <= 8; ++i) probes.push_back((second + i) & 1023);
  int counter = 0;
  std::vector<std::string> blockers;
  for (uint32_t slot : probes) {
    blockers.push_back(NameForSlot(slot, &counter));
    Store(blockers.back().c_str(), "blocker");
  }
  const char *value = "lost";
  EXPECT_EQ(KStrTableLookup(victim), nullptr);
  EXPECT_EQ(KStrTableAdd(victim, value), value);
  EXPECT_EQ(Find(victim), "");
  for (const std::string &name : blockers) EXPECT_EQ(Find(name.c_str()), "blocker") << name;
  // Growing the table re-enters every key and terminates.
  for (int i = 0; i < 600; ++i) Store(("fill" + std::to_string(i)).c_str(), "f");
  for (const std::string &name : blockers) EXPECT_EQ(Find(name.c_str()), "blocker") << name;
}

TEST_F(StrTable, TwoThreadsShareTheTableUnderItsLock) {
  constexpr int kKeys = 400, kRounds = 3;
  long unguarded = 0;  // touched only between a lookup and its release
  std::atomic<int> mismatches{0};
  auto worker = [&](int id) {
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "shared" + std::to_string(k);
        std::string value = "value" + std::to_string(k);
        const char *found = KStrTableLookup(key.c_str());
        ++unguarded;
        if (found) {
          if (value != found) ++mismatches;
          KStrTableLookup(nullptr);
        } else {
          KStrTableAdd(key.c_str(), value.c_str());
        }
        std::string own = "thread" + std::to_string(id) + "_" + std::to_string(k);
        if (!KStrTableLookup(own.c_str())) {
          ++unguarded;
          KStrTableAdd(own.c_str(), own.c_str());
        } else {
          ++unguarded;
          KStrTableLookup(nullptr);
        }
      }
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(unguarded, 2L * 2 * kRounds * kKeys);
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(Find(("shared" + std::to_string(k)).c_str()), "value" + std::to_string(k));
    EXPECT_EQ(Find(("thread1_" + std::to_string(k)).c_str()), "thread1_" + std::to_string(k));
  }
}

}  // namespace
