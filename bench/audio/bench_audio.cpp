// Audio streams on the simulated device, played faster than real time:
// the process CPU time per second of audio for 1, 8 and 32 streams at once,
// against the same rings fed directly (each unit read from the WAV file on
// disk with stdio and copied into its slot), the loop a program without the
// library would write. The last line prints the figure for 32 streams.
#include "KFile.h"
#include "KFileAudio.h"
#include "KFileInternal.h"
#include "KMem.h"
#include "KSoundSim.h"
#include "kar_archive.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A ring holds four units (0x10000 / 0x4000). A stream is 4 * 176400 = 705600 bytes, which is 43
// full units and a last one of 1088 bytes, so both loops meet a short final read.
constexpr uint32_t kRate = 44100, kBytesPerSecond = kRate * 4, kSeconds = 4, kUnit = 0x4000, kRing = 0x10000;

// The clock sums the CPU time of all threads in the process, so feeding done on another thread
// counts, while time spent asleep does not.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

std::vector<uint8_t> Wave(uint32_t seed) {
  std::vector<uint8_t> data(kBytesPerSecond * kSeconds);
  uint32_t x = seed;
  // The generator relies on 32-bit wraparound. Bits 16 to 23 are taken because the low bits of
  // such a generator repeat after short periods. The same seed gives the same bytes on each run.
  for (auto &b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  std::vector<uint8_t> out;
  out.reserve(44 + data.size());
  // Appends the value in the host's byte order, which matches RIFF only on a little-endian
  // machine.
  auto put32 = [&](uint32_t v) { out.insert(out.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4); };
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36, plus the data.
  put32(static_cast<uint32_t>(36 + data.size()));
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(16);
  // Two 16-bit fields in one write: the low half is format 1 (PCM), the high half 2 channels.
  put32(0x00020001);
  put32(kRate);
  put32(kBytesPerSecond);
  // Again two fields: 4 bytes per sample frame in the low half, 16 bits per sample in the high
  // half.
  put32(0x00100004);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Waits until the feeder has caught up with the device. One pass may already be under way when the
// count is read, so the count must rise by two before a whole pass is sure to have run since then;
// the idle flag comes from the same call as the count.
void Settle() {
  const uint32_t start = AudioFeedPasses(nullptr);
  bool idle = false;
  while (!(AudioFeedPasses(&idle) >= start + 2 && idle)) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// CPU seconds per second of audio with the library's streams.
double Library(const std::string &dir, uint32_t streams) {
  KSoundSim device;
  KFileSetDirectSound(&device);
  HKARCHIVE archive = nullptr;
  KFileOpenArchive((dir + "/bench.kar").c_str(), 0, 0, &archive);
  std::vector<HKFILE> files(streams);
  // Opening and starting the streams is inside the measured time; opening the archive, closing the
  // files and the shutdown are not.
  const double start = CpuSeconds();
  for (uint32_t i = 0; i < streams; ++i) {
    KFileOpenFile(archive, ("s" + std::to_string(i) + ".wav").c_str(), 0, &files[i]);
    KFilePlayAudioStream(files[i], kRing, 0);
  }
  for (bool done = false; !done;) {
    // Settling before each step lets the rings be refilled first, as the cursor then moves on by a
    // quarter of a ring at once.
    Settle();
    device.Advance(kUnit);
    done = true;
    for (HKFILE file : files) done = done && KFileGetAudioStreamState(file) == AUDIO_STATE_FINISHED;
  }
  const double used = CpuSeconds() - start;
  for (HKFILE file : files) KFileCloseFile(file);
  // The library was given the address of the local device, so it is shut down before the device
  // goes out of scope.
  KFileShutdown();
  // The figure covers the whole set of streams for one second of playing, not one stream.
  return used / kSeconds;
}

// The same rings fed directly: every unit the cursor frees is read from the
// loose WAV file and copied in.
double Direct(const std::string &dir, uint32_t streams) {
  KSoundSim device;
  WAVEFORMATEX format{1, 2, kRate, kBytesPerSecond, 4, 16, 0};
  struct Feed {
    IDirectSoundBuffer *buffer;
    FILE *file;
    uint32_t write;
    bool done;
  };
  std::vector<Feed> feeds(streams);
  const double start = CpuSeconds();
  std::vector<uint8_t> unit(kUnit);
  for (uint32_t i = 0; i < streams; ++i) {
    DSBUFFERDESC description{KDS_BUFFERDESC_SIZE, DSBCAPS_CTRLVOLUME, kRing, 0, &format};
    device.CreateSoundBuffer(&description, &feeds[i].buffer, nullptr);
    feeds[i].file = fopen((dir + "/s" + std::to_string(i) + ".wav").c_str(), "rb");
    // Skips the 44-byte header that Wave writes, leaving the file at the first sample.
    fseek(feeds[i].file, 44, SEEK_SET);
    feeds[i].write = 0;
    feeds[i].done = false;
  }
  auto fill = [&](Feed &feed) {
    const size_t got = fread(unit.data(), 1, kUnit, feed.file);
    // Pads a short read with zeros, silence in 16-bit PCM, so that no samples of the previous unit
    // are played again.
    memset(unit.data() + got, 0, kUnit - got);
    void *region = nullptr, *second = nullptr;
    uint32_t bytes = 0, secondBytes = 0;
    // The write offset is a multiple of the unit and the ring is four units long, so the locked
    // range does not wrap and the first region holds it all.
    feed.buffer->Lock(feed.write, kUnit, &region, &bytes, &second, &secondBytes, 0);
    memcpy(region, unit.data(), bytes);
    feed.buffer->Unlock(region, bytes, second, secondBytes);
    // Runs through 0, 0x4000, 0x8000, 0xC000 and back to 0.
    feed.write = (feed.write + kUnit) % kRing;
    // Only a short read ends a feed: here the 44th, which gets 1088 bytes. Data of an exact number
    // of units would need one more, empty read.
    if (got < kUnit) feed.done = true;
  };
  for (auto &feed : feeds) {
    // Fills the whole ring before playing starts. After that, each step of one unit frees the one
    // slot that the loop below refills.
    for (uint32_t slot = 0; slot < kRing / kUnit; ++slot) fill(feed);
    feed.buffer->Play(0, 0, DSBPLAY_LOOPING);
  }
  for (bool done = false; !done;) {
    device.Advance(kUnit);
    done = true;
    for (auto &feed : feeds) {
      if (!feed.done) fill(feed);
      done = done && feed.done;
    }
  }
  const double used = CpuSeconds() - start;
  for (auto &feed : feeds) {
    fclose(feed.file);
    feed.buffer->Release();
  }
  return used / kSeconds;
}

}  // namespace

int main() {
  KMemInitialize();
  // The process id keeps runs at the same time out of each other's directory.
  const std::string dir = "/tmp/kiln-bench-audio-" + std::to_string(getpid());
  fs::create_directories(dir);
  KarWriter writer;
  std::string error;
  // Must make at least as many files as the largest stream count in the table below, since both
  // loops open s0.wav upwards by number.
  for (uint32_t i = 0; i < 32; ++i) {
    const auto wave = Wave(i + 1);
    // The same bytes go into the archive and into a loose file, so both loops play identical data.
    writer.AddFile("s" + std::to_string(i) + ".wav", wave, {}, 0, &error);
    FILE *out = fopen((dir + "/s" + std::to_string(i) + ".wav").c_str(), "wb");
    fwrite(wave.data(), 1, wave.size(), out);
    fclose(out);
  }
  writer.Write(dir + "/bench.kar", {}, nullptr, &error);
  printf("CPU ms per second of audio, %u s of 44.1 kHz 16-bit stereo per stream, 64 KiB rings of 16 KiB units\n",
         kSeconds);
  printf("%8s %12s %12s %8s\n", "streams", "Kiln", "direct", "ratio");
  double last = 0, lastRatio = 0;
  for (uint32_t streams : {1u, 8u, 32u}) {
    const double kiln = Library(dir, streams) * 1000, direct = Direct(dir, streams) * 1000;
    printf("%8u %12.3f %12.3f %8.2f\n", streams, kiln, direct, kiln / direct);
    // Overwritten on each turn, so the closing line reports the last count in the list; its text
    // names 32, which must therefore stay last.
    last = kiln;
    lastRatio = kiln / direct;
  }
  fs::remove_all(dir);
  printf("32 streams: %.3f CPU ms per second of audio (%.2fx the direct loop)\n", last, lastRatio);
  return 0;
}
