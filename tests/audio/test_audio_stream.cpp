// Audio streams on the simulated device: the ring's size, the start once
// enough is buffered, padding with the format's silence, the end, looping,
// stopping, sector-aligned reads, a growing unit and every kind of bad WAV.
#include "KErr.h"
#include "KFile.h"
#include "KFileAudio.h"
#include "KFileInternal.h"
#include "KMem.h"
#include "KOpt.h"
#include "KSoundSim.h"
#include "kar_archive.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The comma expression runs KMemInitialize while this file's statics are set up, so the heap is
// started before a test body runs; the constant's value is not used.
const bool kHeapStarted = (KMemInitialize(), true);

// Hands KOptSet the address of the by-value parameter together with its size, so each option set
// through here is four bytes wide.
void SetOption(uint32_t id, uint32_t value) { KOptSet(id, &value, sizeof value); }

// Counts the pieces the read thread takes and, while `g_hold` is set, keeps
// the thread waiting with the piece it took in hand. (A stream's header is
// read directly, so on a fresh archive its first piece is the first taken.)
std::atomic<uint32_t> g_taken{0};
// Filters the count only. A held thread stops on a piece of whatever length, counted or not.
std::atomic<uint32_t> g_countLength{0};  // non-zero: count only pieces of this length
std::atomic<bool> g_hold{false};
std::atomic<bool> g_holding{false};
// Installed by SetUp as the serve hook. The piece is counted before the wait, so a piece held in
// hand is already part of g_taken when a test looks.
void CountPiece(uint32_t, uint32_t length) {
  if (!g_countLength || length == g_countLength) ++g_taken;
  while (g_hold) {
    // Tells the test that the thread has really arrived here; setting g_hold alone does not show
    // that a piece was taken.
    g_holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Cleared on every way out, so the flag reads true only while a piece is being held.
  g_holding = false;
}
// Gives up after 5000 sleeps of 1 ms. The ASSERT returns from this helper only: the calling test
// is marked failed but carries on with its next line.
void WaitFor(const std::atomic<bool> &flag) {
  for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(flag.load());
}

// Writes the lowest byte first whatever the host's byte order: 0x4000 becomes 00 40 00 00.
void Put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Copies exactly four characters without a terminator, so id must hold at least four.
void PutId(std::vector<uint8_t> &out, const char *id) { out.insert(out.end(), id, id + 4); }

struct WaveSpec {
  uint16_t channels = 2;
  uint16_t bits = 16;
  uint32_t rate = 22050;
  uint32_t fmtSize = 16;         // bytes of the "fmt " chunk (16 or more)
  bool listChunkFirst = false;   // an odd-sized chunk before "fmt "
  int64_t dataSizeDelta = 0;     // added to the true size in the "data" header
  // 0xFFFF means "work it out from channels and bits". Zero cannot serve as that marker because a
  // zero block align is itself one of the bad cases tested.
  uint16_t blockAlignOverride = 0xFFFF;
};

// Repeatable noise: the same size and seed give the same bytes, so a test can compare what was
// played with what it stored. Each byte comes from bits 16 to 23 of the generator, as the low bits
// of such a generator repeat after short periods.
std::vector<uint8_t> Samples(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// Builds the WAV in memory, header first. With the default spec the header takes 12 + 8 + 16 + 8 =
// 44 bytes, a figure that several tests count on for offsets and cuts.
std::vector<uint8_t> Wave(const std::vector<uint8_t> &data, const WaveSpec &spec = {}) {
  std::vector<uint8_t> out;
  PutId(out, "RIFF");
  // Holds the place of the RIFF size, which is known only once everything has been appended.
  Put32(out, 0);
  PutId(out, "WAVE");
  if (spec.listChunkFirst) {
    PutId(out, "LIST");
    Put32(out, 4);
    PutId(out, "INFO");
  }
  PutId(out, "fmt ");
  Put32(out, spec.fmtSize);
  // By default one frame's bytes: 2 channels of 16 bits give 2 * 16 / 8 = 4.
  const uint16_t align = spec.blockAlignOverride != 0xFFFF ? spec.blockAlignOverride
                                                           : static_cast<uint16_t>(spec.channels * spec.bits / 8);
  Put16(out, 1);
  Put16(out, spec.channels);
  Put32(out, spec.rate);
  Put32(out, spec.rate * spec.channels * spec.bits / 8);
  Put16(out, align);
  Put16(out, spec.bits);
  // Pads a longer chunk with zeros. For a size below 16 the loop does nothing and the 16 bytes of
  // fields are still there, so fmtSize 14 gives a header that declares less than what follows it.
  for (uint32_t i = 16; i < spec.fmtSize; ++i) out.push_back(0);
  PutId(out, "data");
  // The delta makes the header disagree with the data: 3000 bytes with a delta of 1 are announced
  // as 3001, one more than the file holds.
  Put32(out, static_cast<uint32_t>(static_cast<int64_t>(data.size()) + spec.dataSizeDelta));
  out.insert(out.end(), data.begin(), data.end());
  // The RIFF size leaves out its own id and size field, eight bytes: a 3044-byte file stores 3036.
  const uint32_t riffSize = static_cast<uint32_t>(out.size() - 8);
  memcpy(&out[4], &riffSize, 4);
  return out;
}

// Each test gets a fresh fixture and with it a fresh simulated device, so its buffers are numbered
// from 0 in the order the test creates them. Sound moves on only when a test calls Advance, while
// the library's read thread refills the ring on its own; Settle brings the two into step.
class AudioStream : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ktest::MakeTempFolder("kiln-audio");
    ASSERT_FALSE(dir_.empty());
    // Options outlive a single test, and some tests change the unit or the alignment, so both are
    // put back to known values here.
    SetOption(KOPT_AUDIO_BUFFER_UNIT, 0x4000);
    SetOption(KOPT_AUDIO_SECTOR_ALIGNED_READS, 0);
    KFileSetIoErrorPolicy(0, nullptr);
    KFileSetSearchFlags(0);
    KFileSetBaseDirectory((dir_ + "/").c_str());
    ASSERT_TRUE(KFileSetDirectSound(&device_));
    g_taken = 0;
    g_countLength = 0;
    // The hold is cleared before the hook goes in, so the read thread cannot get stuck on a
    // setting left by an earlier test.
    g_hold = false;
    KFileSetServeHook(CountPiece);
  }
  void TearDown() override {
    // Must come first: a test that ended early on a failed assertion may have left the read thread
    // waiting in CountPiece, and the shutdown below needs that thread free.
    g_hold = false;
    // The library holds a pointer to device_, which is destroyed with the fixture after TearDown,
    // so it has to let go of the device here.
    KFileShutdown();
    KFileSetServeHook(nullptr);
    KFileSetBaseDirectory("");
    fs::remove_all(dir_);
  }
  // An archive with the given files (4096-byte sectors), opened.
  void Archive(const std::vector<std::pair<std::string, std::vector<uint8_t>>> &files) {
    KarWriter writer;
    std::string error;
    for (const auto &[name, bytes] : files) ASSERT_TRUE(writer.AddFile(name, bytes, {}, 0, &error)) << error;
    KarArchiveOptions options;
    // A shift of 3 makes the 4096-byte sectors: 512 << 3. The figures in the sector-alignment test
    // depend on it.
    options.sectorShift = 3;
    const std::string path = dir_ + "/sounds.kar";
    ASSERT_TRUE(writer.Write(path, options, nullptr, &error)) << error;
    HKARCHIVE archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive)) << KErrGetLastError();
  }
  HKFILE Open(const char *name) {
    HKFILE file = nullptr;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failed open the test goes on with whatever handle it got.
    EXPECT_EQ(KFileOpenFile(nullptr, name, 0, &file), 1) << name;
    return file;
  }
  // Waits until the read thread has fed every stream and served what that
  // queued: two feeding passes, the last with nothing to do.
  static void Settle() {
    // The pass counter is read first. A pass already running at this point may have looked at the
    // stream before the caller's last change, so one more pass would prove nothing; with a count
    // of 7 now, the wait ends at 9 or later.
    const uint32_t start = AudioFeedPasses(nullptr);
    bool idle = false;
    for (int i = 0; i < 5000; ++i) {
      // Idle is required as well: enough passes may have gone by while the last one still queued
      // reads.
      if (AudioFeedPasses(&idle) >= start + 2 && idle) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the streams were not fed within 5 s";
  }
  // Plays `step` bytes at a time, letting the thread refill the ring after
  // each step, until the stream finishes.
  void PlayToEnd(HKFILE file, uint32_t step) {
    // The limit of 2000 steps keeps a stream that never finishes, or one that has gone and reports
    // -1, from hanging the test; the assertion after the loop then fails.
    for (int i = 0; i < 2000 && KFileGetAudioStreamState(file) != AUDIO_STATE_FINISHED; ++i) {
      // Settling before each step keeps the ring filled ahead of the cursor, so the result does
      // not depend on how fast the read thread is.
      Settle();
      device_.Advance(step);
    }
    Settle();
    ASSERT_EQ(KFileGetAudioStreamState(file), AUDIO_STATE_FINISHED);
  }
  std::string dir_;
  KSoundSim device_;
};

TEST_F(AudioStream, BufferSizeRoundsToWholeUnitsAndAtLeastTwo) {
  Archive({{"a.wav", Wave(Samples(1000, 1))}});
  const struct {
    // The size is rounded up to whole units, then raised to two. 10000 needs one unit of 0x4000
    // and gets two, 0x8000; 0x10001 is one byte over four units and gets five, 0x14000; 0x3000 is
    // exactly three units of 0x1000 and stays.
    uint32_t asked, unit, made;
  } cases[] = {{10000, 0x4000, 0x8000}, {0x10001, 0x4000, 0x14000}, {1, 0x4000, 0x8000}, {0x3000, 0x1000, 0x3000}};
  HKFILE file = Open("a.wav");
  // Index of the buffer the next play creates: each play on the same file makes a new one.
  size_t made = 0;
  for (const auto &c : cases) {
    SetOption(KOPT_AUDIO_BUFFER_UNIT, c.unit);
    ASSERT_TRUE(KFilePlayAudioStream(file, c.asked, 0)) << KErrGetLastError();
    EXPECT_EQ(device_.Buffer(made++).description.dwBufferBytes, c.made) << c.asked;
  }
  // Volume control always; frequency and pan on request.
  ASSERT_TRUE(KFilePlayAudioStream(file, 1, AUDIO_CTRL_FREQUENCY | AUDIO_CTRL_PAN));
  const auto record = device_.Buffer(made);
  // DirectSound's control flags for volume 0x80, pan 0x40 and frequency 0x20 add up to 0xE0.
  EXPECT_EQ(record.description.dwFlags, 0xE0u);
  EXPECT_EQ(record.description.dwSize, 20u);
  EXPECT_EQ(record.format.nChannels, 2);
  // The 16-byte "fmt " chunk in the file has no cbSize field, so the zero has to be supplied by
  // the library.
  EXPECT_EQ(record.format.cbSize, 0);
  KFileCloseFile(file);
}

TEST_F(AudioStream, PlaysExactlyTheDataChunkThenSilenceAndFinishes) {
  // Larger than the ring, after an odd-sized chunk, with a long "fmt ".
  WaveSpec spec;
  spec.listChunkFirst = true;
  spec.fmtSize = 18;
  // 100003 bytes fill six units of 0x4000 (98304) and leave 1699 for the seventh, so the ring is
  // reused several times and the last unit is mostly silence.
  const auto data = Samples(100003, 2);
  Archive({{"long.wav", Wave(data, spec)}});
  HKFILE file = Open("long.wav");
  ASSERT_TRUE(KFilePlayAudioStream(file, 0x8000, 0)) << KErrGetLastError();
  // Starts at 1 so that the zero checked below must have been written by the call.
  uint32_t played = 1, size = 0;
  ASSERT_TRUE(KFileGetAudioStreamPosition(file, &played, &size));
  EXPECT_EQ(played, 0u);
  EXPECT_EQ(size, data.size());
  uint32_t last = 0;
  for (int i = 0; i < 2000 && KFileGetAudioStreamState(file) != AUDIO_STATE_FINISHED; ++i) {
    Settle();
    // 6000 does not divide the unit, so the cursor stops at changing places inside the units and
    // not just on their edges.
    device_.Advance(6000);
    // The query fails once the stream has finished, which can happen during this very step, so a
    // failure here is not an error.
    if (KFileGetAudioStreamPosition(file, &played, &size)) {
      EXPECT_GE(played, last);
      EXPECT_LE(played, data.size());
      last = played;
    }
  }
  ASSERT_EQ(KFileGetAudioStreamState(file), AUDIO_STATE_FINISHED);
  EXPECT_FALSE(KFileGetAudioStreamPosition(file, &played, &size));
  EXPECT_EQ(KErrGetLastError(), KERR_AUDIO_NO_STREAM);
  // The failed query is expected to leave the size at the data's length.
  EXPECT_EQ(size, data.size());
  const auto record = device_.Buffer(0);
  EXPECT_FALSE(record.playing);
  EXPECT_EQ(record.playCalls, 1u);
  // The device runs on into the silence behind the data before the end is noticed, so more bytes
  // may have been played than the file has.
  ASSERT_GE(record.played.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), record.played.begin()));
  for (size_t i = data.size(); i < record.played.size(); ++i) ASSERT_EQ(record.played[i], 0) << i;
  // A finished stream still owns its device buffer until it is stopped.
  ASSERT_TRUE(KFileStopAudioStream(file));
  EXPECT_TRUE(device_.Buffer(0).released);
  KFileCloseFile(file);
}

TEST_F(AudioStream, ShortFileStartsWhenAllIsBufferedPaddedWithTheFormatsSilence) {
  // Silence is the middle of the sample range: 0x80 for unsigned 8-bit samples, 0 for signed
  // 16-bit ones.
  const struct {
    uint16_t bits;
    uint8_t fill;
  } cases[] = {{8, 0x80}, {16, 0x00}};
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  const auto data = Samples(5001, 3);
  for (const auto &c : cases) {
    WaveSpec spec;
    spec.bits = c.bits;
    spec.channels = 1;
    files.emplace_back("s" + std::to_string(c.bits) + ".wav", Wave(data, spec));
  }
  Archive(files);
  size_t buffer = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    HKFILE file = Open(("s" + std::to_string(c.bits) + ".wav").c_str());
    // Reset after the open, and counting only 5001-byte pieces, so that reads made for the header
    // or by the file layer do not disturb the count.
    g_taken = 0;
    g_countLength = static_cast<uint32_t>(data.size());
    ASSERT_TRUE(KFilePlayAudioStream(file, 0x8000, 0));
    // Nothing is advanced before the checks: the stream must start by itself with 5001 bytes of
    // data, although the ring has room for 32768.
    Settle();
    EXPECT_EQ(g_taken, 1u);  // one read covers the whole data
    EXPECT_EQ(device_.Buffer(buffer).playCalls, 1u);
    // Playing, or already writing silence into the free unit behind the data.
    EXPECT_GE(KFileGetAudioStreamState(file), AUDIO_STATE_PLAYING);
    const auto ring = device_.Ring(buffer);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), ring.begin()));
    // Checks the first unit only, since the second may or may not have been filled with silence
    // yet.
    for (size_t i = data.size(); i < 0x4000; ++i) ASSERT_EQ(ring[i], c.fill) << i;
    PlayToEnd(file, 4096);
    const auto record = device_.Buffer(buffer++);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), record.played.begin()));
    for (size_t i = data.size(); i < record.played.size(); ++i) ASSERT_EQ(record.played[i], c.fill) << i;
    KFileCloseFile(file);
  }
}

TEST_F(AudioStream, LoopingReadsTheDataFromItsStartAgain) {
  const auto data = Samples(40000, 4);
  Archive({{"loop.wav", Wave(data)}});
  HKFILE file = Open("loop.wav");
  ASSERT_TRUE(KFilePlayAudioStream(file, 0x8000, AUDIO_LOOP));
  // 24 steps of 8192 bytes play 196608 bytes, twelve units, which takes the stream through its
  // data several times without ever reporting the end.
  for (int i = 0; i < 24; ++i) {
    Settle();
    device_.Advance(8192);
    ASSERT_EQ(KFileGetAudioStreamState(file), AUDIO_STATE_PLAYING) << i;
  }
  // Units of 0x4000: the data fills two and a bit, the rest of the third is
  // silence, and the fourth starts the data again.
  const auto played = device_.Buffer(0).played;
  ASSERT_GE(played.size(), 4u * 0x4000 + 0x4000);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), played.begin()));
  // 40000 bytes are two units and 7232 bytes, so 9152 bytes of silence follow before the next unit
  // begins.
  for (size_t i = data.size(); i < 3 * 0x4000; ++i) ASSERT_EQ(played[i], 0) << i;
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 0x4000, played.begin() + 3 * 0x4000));
  KFileCloseFile(file);
}

TEST_F(AudioStream, StoppingWhileTheFirstReadsAreQueuedCancelsThemAndLetsTheFileGo) {
  Archive({{"a.wav", Wave(Samples(100000, 5))}});
  HKFILE file = Open("a.wav");
  g_countLength = 0x4000;  // the stream's pieces, not the file layer's
  g_hold = true;  // the thread keeps the first of the four pieces in hand
  // Four units of 0x4000 are free and the data is longer than that, so four full pieces are queued
  // at once.
  ASSERT_TRUE(KFilePlayAudioStream(file, 0x10000, 0));
  WaitFor(g_holding);
  ASSERT_TRUE(KFileStopAudioStream(file));
  EXPECT_EQ(KFileGetAudioStreamState(file), -1);
  EXPECT_EQ(KErrGetLastError(), KERR_AUDIO_NO_STREAM);
  EXPECT_FALSE(device_.Buffer(0).released);  // the piece in hand still uses it
  ASSERT_TRUE(KFileCloseFile(file));
  g_hold = false;
  // The release happens on the read thread after the hold ends, so the test has to poll for it.
  for (int i = 0; i < 5000 && !device_.Buffer(0).released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(device_.Buffer(0).released);
  EXPECT_EQ(g_taken, 1u);  // the three queued pieces were cancelled
  const auto ring = device_.Ring(0);
  EXPECT_TRUE(std::all_of(ring.begin(), ring.end(), [](uint8_t b) { return b == 0; }));  // nothing written
  EXPECT_EQ(device_.Buffer(0).playCalls, 0u);
  // The last piece let go of the file, whose handle was closed: it is gone.
  EXPECT_EQ(KFileGetSize(file, nullptr), 0xFFFFFFFFu);
  EXPECT_FALSE(KFileStopAudioStream(file));
}

TEST_F(AudioStream, SecondStreamOnAFileStopsTheFirst) {
  const auto data = Samples(50000, 6);
  Archive({{"a.wav", Wave(data)}});
  HKFILE file = Open("a.wav");
  ASSERT_TRUE(KFilePlayAudioStream(file, 0x8000, 0));
  ASSERT_TRUE(KFilePlayAudioStream(file, 0x8000, 0));
  // A copy of the record, taken before the second stream plays anything.
  const auto first = device_.Buffer(0);
  EXPECT_TRUE(first.released);
  EXPECT_FALSE(first.playing);
  PlayToEnd(file, 4096);
  // The second stream alone played, from the data's start.
  EXPECT_FALSE(device_.Buffer(0).playing);
  const auto played = device_.Buffer(1).played;
  ASSERT_GE(played.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), played.begin()));
  KFileCloseFile(file);
}

TEST_F(AudioStream, SectorAlignedReadsEndOnSectorsAndStillPlayEverything) {
  SetOption(KOPT_AUDIO_SECTOR_ALIGNED_READS, 1);
  const auto data = Samples(60000, 7);
  const auto wave = Wave(data);
  // Measured from the built file, so the offsets below follow if the header's length changes.
  const uint32_t header = static_cast<uint32_t>(wave.size() - data.size());  // 44
  Archive({{"a.wav", wave}});
  HKFILE file = Open("a.wav");
  ASSERT_TRUE(KFilePlayAudioStream(file, 0x8000, 0));
  PlayToEnd(file, 4096);
  // Every read ends on a 4096-byte boundary of the file, and the rest of
  // its unit is silence: remove the silence and the data is all there.
  const auto played = device_.Buffer(0).played;
  // The first read starts at file offset 44 and stops at 16384, giving 16340 bytes and leaving 44
  // bytes of silence in its unit. From there each full unit of 0x4000 ends on a sector again.
  const uint32_t first = 0x4000 - header;
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + first, played.begin()));
  for (uint32_t i = first; i < 0x4000; ++i) ASSERT_EQ(played[i], 0) << i;
  EXPECT_TRUE(std::equal(data.begin() + first, data.begin() + first + 0x4000, played.begin() + 0x4000));
  KFileCloseFile(file);
}

TEST_F(AudioStream, ALargerUnitLaterGetsALargerStagingBuffer) {
  const auto data = Samples(70000, 8);
  Archive({{"a.wav", Wave(data)}, {"b.wav", Wave(data)}});
  SetOption(KOPT_AUDIO_BUFFER_UNIT, 0x1000);
  HKFILE a = Open("a.wav"), b = Open("b.wav");
  ASSERT_TRUE(KFilePlayAudioStream(a, 0x4000, 0));
  // Set while the first stream is still playing with units of 0x1000, so streams with different
  // units must share the read thread without spoiling each other's data.
  SetOption(KOPT_AUDIO_BUFFER_UNIT, 0x8000);
  ASSERT_TRUE(KFilePlayAudioStream(b, 0x10000, 0));
  // PlayToEnd waits for a single file; here both streams must finish. The step is the smaller of
  // the two units, so neither ring is overrun.
  for (int i = 0; i < 1000 && (KFileGetAudioStreamState(a) != AUDIO_STATE_FINISHED ||
                               KFileGetAudioStreamState(b) != AUDIO_STATE_FINISHED); ++i) {
    Settle();
    device_.Advance(0x1000);
  }
  for (size_t i = 0; i < 2; ++i) {
    const auto played = device_.Buffer(i).played;
    ASSERT_GE(played.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), played.begin())) << i;
  }
  KFileCloseFile(a);
  KFileCloseFile(b);
}

TEST_F(AudioStream, VolumeAndPanAreReadOnceAndSentWhenChanged) {
  Archive({{"a.wav", Wave(Samples(1000, 9))}});
  HKFILE file = Open("a.wav");
  // Both start at 1 so that the zeros expected below show the values were really fetched.
  int32_t volume = 1, pan = 1;
  EXPECT_FALSE(KFileGetAudioStreamVolume(file, &volume, &pan));
  EXPECT_EQ(KErrGetLastError(), KERR_AUDIO_NO_STREAM);
  ASSERT_TRUE(KFilePlayAudioStream(file, 1, AUDIO_CTRL_PAN));
  ASSERT_TRUE(KFileGetAudioStreamVolume(file, &volume, &pan));
  EXPECT_EQ(volume, 0);
  EXPECT_EQ(pan, 0);
  ASSERT_TRUE(KFileSetAudioStreamVolume(file, -600, AUDIO_UNCHANGED));
  // Each call changes one value and leaves the other alone; the checks that follow would catch a
  // call that overwrote the value it was told to keep.
  ASSERT_TRUE(KFileSetAudioStreamVolume(file, AUDIO_UNCHANGED, 2500));
  EXPECT_EQ(device_.Buffer(0).volume, -600);
  EXPECT_EQ(device_.Buffer(0).pan, 2500);
  ASSERT_TRUE(KFileGetAudioStreamVolume(file, &volume, &pan));
  EXPECT_EQ(volume, -600);
  EXPECT_EQ(pan, 2500);
  KFileCloseFile(file);
}

TEST_F(AudioStream, BadWavesAreRefusedAndNothingPlays) {
  const auto data = Samples(3000, 10);
  auto with = [&](auto change) {
    WaveSpec spec;
    change(spec);
    return Wave(data, spec);
  };
  auto notRiff = Wave(data);
  notRiff[0] = 'X';
  auto notWave = Wave(data);
  notWave[8] = 'X';
  auto noData = Wave(data);
  // 36 bytes are the RIFF header (12) and the whole "fmt " chunk (8 + 16), so the file ends
  // exactly where the "data" chunk would begin.
  noData.resize(36);
  auto chunkPastEnd = Wave(data);
  const uint32_t huge = 0x7FFFFFF0;
  // Offset 16 follows the 12-byte RIFF header and the four-character chunk id.
  memcpy(&chunkPastEnd[16], &huge, 4);  // the "fmt " size
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"not-riff.wav", notRiff},
      {"not-wave.wav", notWave},
      {"no-data.wav", noData},
      {"chunk-past-end.wav", chunkPastEnd},
      {"short-fmt.wav", with([](WaveSpec &s) { s.fmtSize = 14; })},
      {"data-past-end.wav", with([](WaveSpec &s) { s.dataSizeDelta = 1; })},
      {"no-channels.wav", with([](WaveSpec &s) { s.channels = 0; })},
      {"no-block-align.wav", with([](WaveSpec &s) { s.blockAlignOverride = 0; })},
      {"tiny.wav", {'R', 'I', 'F'}},
  };
  Archive(files);
  for (const auto &[name, bytes] : files) {
    HKFILE file = Open(name.c_str());
    EXPECT_FALSE(KFilePlayAudioStream(file, 0x8000, 0)) << name;
    EXPECT_EQ(KErrGetLastError(), 13u) << name;
    EXPECT_EQ(KFileGetAudioStreamState(file), -1) << name;
    KFileCloseFile(file);
  }
  // The header is checked before the device is asked for a buffer, so a refused file leaves no
  // trace on it.
  EXPECT_EQ(device_.BufferCount(), 0u);
}

TEST_F(AudioStream, StartFailsWithoutSizeDeviceOrPermissionForDiskFiles) {
  Archive({{"a.wav", Wave(Samples(1000, 11))}});
  {
    // The inner block closes the stream, so the bytes are on disk before the file is opened below.
    std::ofstream out(dir_ + "/disk.wav", std::ios::binary);
    const auto bytes = Wave(Samples(1000, 12));
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  HKFILE stored = Open("a.wav");
  EXPECT_FALSE(KFilePlayAudioStream(stored, 0, 0));
  EXPECT_EQ(KErrGetLastError(), 87u);
  // The refused null must leave the device from SetUp in place, since the disk file plays on it
  // further down.
  EXPECT_FALSE(KFileSetDirectSound(nullptr));
  EXPECT_EQ(KErrGetLastError(), 87u);
  EXPECT_FALSE(KFilePlayAudioStream(nullptr, 0x8000, 0));
  EXPECT_EQ(KErrGetLastError(), 6u);

  HKFILE disk = nullptr;
  // The result tells where the file was found: 2 for the disk here, against the 1 that Open
  // expects for an archive.
  ASSERT_EQ(KFileOpenFile(nullptr, "disk.wav", SEARCH_DISK_PATH, &disk), 2);
  EXPECT_FALSE(KFilePlayAudioStream(disk, 0x8000, 0));
  EXPECT_EQ(KErrGetLastError(), KERR_AUDIO_DISK_FILE);
  ASSERT_TRUE(KFilePlayAudioStream(disk, 0x8000, AUDIO_ALLOW_DISK_FILE)) << KErrGetLastError();
  PlayToEnd(disk, 4096);

  // Only the next creation fails; the error must leave the file without a stream, as the state
  // check shows.
  device_.FailNextCreate();
  EXPECT_FALSE(KFilePlayAudioStream(stored, 0x8000, 0));
  EXPECT_EQ(KFileGetAudioStreamState(stored), -1);
  KFileCloseFile(stored);
  KFileCloseFile(disk);

  KFileShutdown();  // forgets the device
  // The shutdown also ended the use of the earlier archive, so it is written and opened again; the
  // device is then the one thing the play lacks.
  Archive({{"a.wav", Wave(Samples(1000, 11))}});
  stored = Open("a.wav");
  EXPECT_FALSE(KFilePlayAudioStream(stored, 0x8000, 0));
  EXPECT_EQ(KErrGetLastError(), KERR_AUDIO_NO_DEVICE);
  KFileCloseFile(stored);
}

}  // namespace
