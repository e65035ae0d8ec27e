// kar_play.cpp - kiln-kar play: opens the archive through the library,
// registers the system's sound device (PulseAudio on Linux, DirectSound on
// Windows) and plays the named WAV as an audio
// stream, printing the played bytes, the data size and the stream's state
// every tenth of a second until the stream has finished.
#include "kar_play.h"

#include "KErr.h"
#include "KFile.h"
#include "KFileAudio.h"
#ifdef _WIN32
#include "KSoundDirectSound.h"
#else
#include "KSoundPulse.h"
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Plays one WAV from an archive and returns the command's exit code. Play reads the arguments,
// opens the archive and the file in it, hands a sound device to the file library and starts the
// stream; after that it only polls position and state and prints them. The SIGINT handler and that
// loop share just g_interrupted, so an interrupted run leaves the loop and goes through the same
// cleanup as a finished one.
volatile std::sig_atomic_t g_interrupted;

// A value outside the five listed, such as the negative one that ends Play's loop, reads as
// "gone".
const char *StateName(int state) {
  switch (state) {
    case AUDIO_STATE_NEW: return "new";
    case AUDIO_STATE_FILLING: return "filling";
    case AUDIO_STATE_PLAYING: return "playing";
    case AUDIO_STATE_DRAINING: return "draining";
    case AUDIO_STATE_FINISHED: return "finished";
    default: return "gone";
  }
}

IDirectSound *CreateDevice() {
#ifdef _WIN32
  return KSoundDirectSoundCreate(0);
#else
  return KSoundPulseCreate("kiln-kar");
#endif
}

void DestroyDevice(IDirectSound *device) {
#ifdef _WIN32
  KSoundDirectSoundDestroy(device);
#else
  KSoundPulseDestroy(device);
#endif
}

}  // namespace

int Play(int argc, char **argv) {
  std::string archivePath, name, key;
  bool loop = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--loop") {
      loop = true;
    } else if (arg == "--stream-key" && i + 1 < argc) {
      key = argv[++i];
    } else if (archivePath.empty()) {
      archivePath = arg;
    } else if (name.empty()) {
      name = arg;
    } else {
      fprintf(stderr, "kiln-kar: play takes an archive and one name\n");
      return 2;
    }
  }
  if (name.empty()) {
    fprintf(stderr, "kiln-kar: play needs an archive and a name\n");
    return 2;
  }
  HKARCHIVE archive = nullptr;
  // Without a stream key the plain open is used; with one, ARCHIVE_STREAM_CIPHER is added and the
  // key goes as bytes and a length that counts no terminating zero.
  const int opened = key.empty() ? KFileOpenArchive(archivePath.c_str(), 0, ARCHIVE_NO_DISK_FILES, &archive)
                                 : KFileOpenArchiveWithKey(archivePath.c_str(), 0,
                                                           ARCHIVE_NO_DISK_FILES | ARCHIVE_STREAM_CIPHER, &archive,
                                                           key.data(), static_cast<uint32_t>(key.size()));
  if (!opened) {
    fprintf(stderr, "kiln-kar: cannot open %s (error 0x%08X)\n", archivePath.c_str(), KErrGetLastError());
    return 2;
  }
  HKFILE file = nullptr;
  if (KFileOpenFile(archive, name.c_str(), 0, &file) != 1) {
    fprintf(stderr, "kiln-kar: %s is not in %s (error %u)\n", name.c_str(), archivePath.c_str(), KErrGetLastError());
    KFileShutdown();
    return 1;
  }
  IDirectSound *device = CreateDevice();
  KFileSetDirectSound(device);
  int result = 0;
  if (!KFilePlayAudioStream(file, 0x20000, loop ? AUDIO_LOOP : 0)) {
    const uint32_t error = KErrGetLastError();
    fprintf(stderr, "kiln-kar: %s does not play (%s, error 0x%08X)\n", name.c_str(),
            error == 13 ? "not a usable WAV file" : "no sound server or an unsupported format", error);
    result = 1;
  } else {
    // The handler is set only once the stream has started and does no more than set the flag; the
    // loop sees it at its next round, about a tenth of a second later at most.
    std::signal(SIGINT, [](int) { g_interrupted = 1; });
    int state = AUDIO_STATE_NEW;
    while (!g_interrupted && state != AUDIO_STATE_FINISHED && state >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      uint32_t played = 0, size = 0;
      KFileGetAudioStreamPosition(file, &played, &size);
      state = KFileGetAudioStreamState(file);
      // The carriage return rewrites one line, and the padding to eight characters lets a short
      // state such as "playing" cover a longer one such as "draining".
      printf("\r%10u / %u bytes  %-8s", played, size, StateName(state));
      fflush(stdout);
    }
    printf("\n");
  }
  KFileStopAudioStream(file);
  KFileCloseFile(file);
  KFileCloseArchive(archive);
  // The stream, the file, the archive and the library are shut down before the device they were
  // given is destroyed.
  KFileShutdown();
  DestroyDevice(device);
  return result;
}
