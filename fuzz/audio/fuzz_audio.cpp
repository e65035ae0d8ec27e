// Arbitrary files as WAV streams: each input is a disk file that a stream
// starts on, with the simulated device; a stream that starts is fed once,
// played a little and stopped. Nothing may read or write outside the
// staging buffer or the ring, whatever the chunk sizes say.
#include "KErr.h"
#include "KFile.h"
#include "KFileAudio.h"
#include "KFileInternal.h"
#include "KMem.h"
#include "KSoundSim.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Two feeding passes of the read thread (or a moment, when none runs).
void LetTheThreadFeed() {
  const uint32_t start = AudioFeedPasses(nullptr);
  for (int i = 0; i < 200 && AudioFeedPasses(nullptr) < start + 2; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool started = (KMemInitialize(), true);
  (void)started;
  static const std::string path = "/tmp/kiln-fuzz-audio-" + std::to_string(getpid()) + ".wav";
  FILE *out = fopen(path.c_str(), "wb");
  if (!out) return 0;
  fwrite(data, 1, size, out);
  fclose(out);

  KSoundSim device;
  KFileSetDirectSound(&device);
  HKFILE file = nullptr;
  if (KFileOpenFile(nullptr, path.c_str(), SEARCH_DISK_PATH, &file) == 2) {
    if (KFilePlayAudioStream(file, static_cast<uint32_t>(size % 0x9000 + 1), AUDIO_ALLOW_DISK_FILE | AUDIO_LOOP)) {
      LetTheThreadFeed();
      device.Advance(0x4000);
      LetTheThreadFeed();
      uint32_t played = 0, dataSize = 0;
      KFileGetAudioStreamPosition(file, &played, &dataSize);
      if (played > dataSize) __builtin_trap();
    }
    KFileStopAudioStream(file);
    KFileCloseFile(file);
  }
  KFileShutdown();  // the device goes with this input
  return 0;
}
