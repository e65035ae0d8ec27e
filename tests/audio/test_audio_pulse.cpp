// The PulseAudio device against a real server: a daemon with a null sink,
// started here, plays a stream from an archive while the test records the
// sink's monitor; the recording holds the file's samples.
#include "KErr.h"
#include "KFile.h"
#include "KFileAudio.h"
#include "KMem.h"
#include "KSoundPulse.h"
#include "kar_archive.h"

#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char **environ;
namespace fs = std::filesystem;

namespace {

const bool kHeapStarted = (KMemInitialize(), true);

std::string Which(const char *program) {
  for (const char *dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + program;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

class PulseServer {
 public:
  explicit PulseServer(const std::string &dir) : m_dir(dir) {
    const std::string binary = Which("pulseaudio");
    if (binary.empty()) {
      m_why = "the pulseaudio program is not installed";
      return;
    }
    const std::string socket = dir + "/native";
    setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
    setenv("PULSE_STATE_PATH", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    std::vector<std::string> args = {binary, "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                                     "--use-pid-file=no", "--system=no", "-L",
                                     "module-null-sink sink_name=kiln_null rate=22050 channels=2", "-L",
                                     "module-native-protocol-unix auth-anonymous=1 socket=" + socket};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The daemon's warnings (running as root, no D-Bus) go to a log in the folder.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/pulse.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      m_pid = 0;
      m_why = "pulseaudio could not be started";
      return;
    }
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(socket)) m_why = "pulseaudio did not open its socket within 5 s";
  }
  ~PulseServer() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
    unsetenv("PULSE_SERVER");
  }
  const std::string &why() const { return m_why; }

 private:
  std::string m_dir;
  pid_t m_pid = 0;
  std::string m_why;
};

TEST(AudioPulse, RecordedStreamHoldsTheFilesSamples) {
  char pattern[] = "/tmp/kiln-pulse-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  {
    PulseServer server(dir);
    if (!server.why().empty()) {
      fs::remove_all(dir);
      GTEST_SKIP() << server.why();
    }
    // One second of 16-bit stereo noise that never repeats, so each stretch
    // of the recording has one place in the data.
    std::vector<uint8_t> data(22050 * 4);
    uint32_t x = 12345;
    for (size_t i = 0; i < data.size() / 2; ++i) {
      x = x * 1103515245u + 12345u;
      const auto sample = static_cast<int16_t>(static_cast<int32_t>(x >> 16) % 16000 - 8000);
      memcpy(&data[2 * i], &sample, 2);
    }
    std::vector<uint8_t> wave;
    auto put32 = [&](uint32_t v) { wave.insert(wave.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4); };
    wave.insert(wave.end(), {'R', 'I', 'F', 'F'});
    put32(static_cast<uint32_t>(36 + data.size()));
    wave.insert(wave.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(16);
    put32(0x00020001);  // PCM, two channels
    put32(22050);
    put32(22050 * 4);
    put32(0x00100004);  // block align 4, 16 bits
    wave.insert(wave.end(), {'d', 'a', 't', 'a'});
    put32(static_cast<uint32_t>(data.size()));
    wave.insert(wave.end(), data.begin(), data.end());
    KarWriter writer;
    std::string error;
    ASSERT_TRUE(writer.AddFile("ramp.wav", wave, {}, 0, &error)) << error;
    ASSERT_TRUE(writer.Write(dir + "/a.kar", {}, nullptr, &error)) << error;
    HKARCHIVE archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive((dir + "/a.kar").c_str(), 0, 0, &archive));

    // The recorder listens to the sink before the stream starts.
    pa_sample_spec spec{PA_SAMPLE_S16LE, 22050, 2};
    int code = 0;
    // Small fragments, so that what was heard reaches the recorder at once.
    pa_buffer_attr attributes{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                              static_cast<uint32_t>(-1), 22050 * 4 / 20};
    pa_simple *recorder = pa_simple_new(nullptr, "kiln-test", PA_STREAM_RECORD, "kiln_null.monitor", "record",
                                        &spec, nullptr, &attributes, &code);
    ASSERT_NE(recorder, nullptr) << code;
    // Records in pieces of 50 ms until told to stop, for at most 10 s.
    std::vector<uint8_t> recorded;
    std::atomic<bool> enough{false};
    std::thread record([&] {
      std::vector<uint8_t> piece(22050 * 4 / 20);
      while (!enough && recorded.size() < 10u * 22050 * 4 &&
             pa_simple_read(recorder, piece.data(), piece.size(), &code) == 0)
        recorded.insert(recorded.end(), piece.begin(), piece.end());
    });

    // The sink wakes up for the recorder first; what plays before it is awake is lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    IDirectSound *device = KSoundPulseCreate("kiln-test");
    ASSERT_TRUE(KFileSetDirectSound(device));
    HKFILE file = nullptr;
    ASSERT_EQ(KFileOpenFile(nullptr, "ramp.wav", 0, &file), 1);
    ASSERT_TRUE(KFilePlayAudioStream(file, 0x8000, 0)) << KErrGetLastError();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (KFileGetAudioStreamState(file) != AUDIO_STATE_FINISHED && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(KFileGetAudioStreamState(file), AUDIO_STATE_FINISHED);
    KFileStopAudioStream(file);  // drains what was sent
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    enough = true;
    record.join();
    pa_simple_free(recorder);
    KFileStopAudioStream(file);
    KFileCloseFile(file);
    KFileShutdown();
    KSoundPulseDestroy(device);

    // The null sink's monitor gives nothing while the sink sleeps, so the
    // recording begins a moment into the stream: find where, then the rest of
    // the data must follow in order. A loaded machine may let the server run
    // dry for a moment, which inserts silence: zero samples are left out on
    // both sides before comparing. A feeder starved past the buffer's length
    // loses a stretch, as a streaming buffer on any device does; the
    // recording then picks up again later in the data, never earlier and
    // never with a sample of its own, and nearly all of the data is heard.
    auto nonZero = [](const uint8_t *from, size_t bytes) {
      std::vector<int16_t> samples;
      for (size_t i = 0; i + 1 < bytes; i += 2) {
        int16_t sample;
        memcpy(&sample, from + i, 2);
        if (sample) samples.push_back(sample);
      }
      return samples;
    };
    const auto got = nonZero(recorded.data(), recorded.size());
    const auto all = nonZero(data.data(), data.size());
    constexpr size_t kRun = 200;
    ASSERT_GE(got.size(), kRun) << "nothing was recorded";
    auto at = std::search(all.begin(), all.end(), got.begin(), got.begin() + kRun);
    ASSERT_NE(at, all.end()) << "the recording does not hold the data";
    EXPECT_LT(at - all.begin(), static_cast<long>(all.size() / 4)) << "the recording begins late in the data";
    const auto first = at;
    size_t lost = 0;
    auto heard = got.begin();
    while (heard != got.end() && at != all.end()) {
      const auto differ = std::mismatch(at, all.end(), heard, got.end());
      at = differ.first;
      heard = differ.second;
      if (heard == got.end() || at == all.end()) break;
      // A stretch was lost here: what follows must be found further on.
      ASSERT_GE(static_cast<size_t>(got.end() - heard), kRun)
          << "recording differs from sample " << (at - all.begin()) << " at its end";
      const auto again = std::search(at, all.end(), heard, heard + kRun);
      ASSERT_NE(again, all.end()) << "recording holds samples not in the data, or out of order, at sample "
                                  << (at - all.begin());
      lost += static_cast<size_t>(again - at);
      at = again;
    }
    EXPECT_EQ(at, all.end()) << "the end of the data was not heard";
    EXPECT_LT(lost, static_cast<size_t>(all.end() - first) / 10) << "a tenth of the data or more was lost";
  }
  fs::remove_all(dir);
}

}  // namespace
