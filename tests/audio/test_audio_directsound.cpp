// The DirectSound device, through kiln-kar play: under Wine, DirectSound
// plays into a PulseAudio server with a null sink that the test starts
// (Wine's sound driver talks to the server PULSE_SERVER names). A second of
// sound must take a second to play, its stream passing through playing to
// finished; without a server there is no device and nothing plays.
#include "KMem.h"
#include "kar_archive.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const bool kHeapStarted = (KMemInitialize(), true);

const std::string kTool = std::string(KILN_TEST_BINARY_DIR) + "/tools/kiln-kar/" + ktest::ExeName("kiln-kar");

constexpr uint32_t kRate = 22050;

// One second of loud 16-bit stereo noise as a WAV file.
std::vector<uint8_t> NoiseWave() {
  std::vector<uint8_t> data(kRate * 4);
  uint32_t x = 12345;
  for (size_t i = 0; i < data.size() / 2; ++i) {
    x = x * 1103515245u + 12345u;
    const auto sample = static_cast<int16_t>(static_cast<int32_t>(x >> 16) % 16000 - 8000);
    memcpy(&data[2 * i], &sample, 2);
  }
  std::vector<uint8_t> wave;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) wave.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  wave.insert(wave.end(), {'R', 'I', 'F', 'F'});
  put32(static_cast<uint32_t>(36 + data.size()));
  wave.insert(wave.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(16);
  put32(0x00020001);  // PCM, two channels
  put32(kRate);
  put32(kRate * 4);
  put32(0x00100004);  // block align 4, 16 bits
  wave.insert(wave.end(), {'d', 'a', 't', 'a'});
  put32(static_cast<uint32_t>(data.size()));
  wave.insert(wave.end(), data.begin(), data.end());
  return wave;
}

// A PulseAudio server of the test's own with a null sink, a host program
// started through the host shell. Its socket lives in a short host folder of
// its own: a socket's path has room for little more than 100 characters.
class SoundServer {
 public:
  explicit SoundServer(const std::string &folder)
      : m_run("/tmp/kiln-dsound-" + std::to_string(ktest::ProcessId()) + "-" + std::to_string(GetTickCount())) {
    std::string found;
    if (ktest::Shell("command -v pulseaudio", &found) != 0) {
      m_why = "pulseaudio is not installed";
      return;
    }
    const std::string run = ktest::ShellQuote(m_run), host = ktest::ShellQuote(ktest::HostPath(folder));
    ktest::Shell("mkdir -p " + run + "; cd " + run + "; PULSE_RUNTIME_PATH=" + run + " PULSE_STATE_PATH=" + run +
                 " HOME=" + run +
                 " pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no"
                 " --system=no -L 'module-null-sink sink_name=kiln_null rate=22050 channels=2'"
                 " -L 'module-native-protocol-unix auth-anonymous=1 socket=" + m_run + "/native'"
                 " >" + host + "/pulse.log 2>&1 & echo $! >" + run + "/pulse.pid");
    if (ktest::Shell("for i in $(seq 100); do [ -S " + run + "/native ] && exit 0; sleep 0.05; done; exit 1") != 0) {
      m_why = "pulseaudio did not open its socket within 5 s";
      return;
    }
  }
  ~SoundServer() {
    const std::string run = ktest::ShellQuote(m_run);
    ktest::Shell("[ -f " + run + "/pulse.pid ] && kill $(cat " + run + "/pulse.pid); sleep 0.2; rm -rf " + run);
  }
  const std::string &why() const { return m_why; }
  std::string Server() const { return "unix:" + m_run + "/native"; }

 private:
  std::string m_run, m_why;
};

// kiln-kar play with the sound server named. Wine's sound driver reads the
// name from the Unix environment the program was started with, which a
// Windows parent cannot set, so kiln-kar starts from the host shell through
// Wine's loader (of the prefix's architecture, as the build's runner picks
// it). Its exit status; *out gets what it printed.
int Play(const std::string &soundServer, const std::string &archive, std::string *out) {
  return ktest::Shell("case \"$WINEARCH\" in win32) loader=/usr/lib/wine/wine ;; *) loader=/usr/lib/wine/wine64 ;; esac; "
                      "PULSE_SERVER=" + ktest::ShellQuote(soundServer) + " \"$loader\" " +
                          ktest::ShellQuote(ktest::HostPath(kTool)) + " play " + ktest::ShellQuote(archive) +
                          " noise.wav 2>&1",
                      out);
}

}  // namespace

TEST(AudioDirectSound, KilnKarPlaysAWaveInTheTimeItLasts) {
  if (!ktest::HostShell()) GTEST_SKIP() << "the sound server is the host's PulseAudio: the test runs under Wine";
  ktest::TempFolder folder("kiln-dsound");
  ASSERT_FALSE(folder.path().empty());
  SoundServer server(folder.path());
  if (!server.why().empty()) GTEST_SKIP() << server.why();

  KarWriter writer;
  std::string error;
  ASSERT_TRUE(writer.AddFile("noise.wav", NoiseWave(), {}, 0, &error)) << error;
  ASSERT_TRUE(writer.Write(folder / "a.kar", {}, nullptr, &error)) << error;
  std::string out;
  const DWORD start = GetTickCount();
  EXPECT_EQ(Play(server.Server(), folder / "a.kar", &out), 0) << out;
  const DWORD took = GetTickCount() - start;
  EXPECT_NE(out.find("88200 bytes  finished"), std::string::npos) << out;
  // The play cursor moves with the sound device's clock: the tool's tenths
  // of a second see the played count climb through the data, and the
  // second of sound takes a second.
  std::vector<unsigned> counts;
  for (size_t at = out.find(" / 88200"); at != std::string::npos; at = out.find(" / 88200", at + 1)) {
    size_t from = out.find_last_not_of("0123456789", at - 1);
    counts.push_back(static_cast<unsigned>(std::strtoul(out.c_str() + from + 1, nullptr, 10)));
  }
  const auto between = std::count_if(counts.begin(), counts.end(), [](unsigned c) { return c > 0 && c < 88200; });
  EXPECT_GE(between, 5) << out;
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end() - (counts.empty() ? 0 : 1))) << out;
  EXPECT_GE(took, 900u) << out;
}

TEST(AudioDirectSound, WithoutASoundServerThereIsNoDeviceAndNothingPlays) {
  if (!ktest::HostShell()) GTEST_SKIP() << "a machine's own sound device is not the test's to take away";
  // No server answers at this name: DirectSound finds no output.
  ktest::TempFolder folder("kiln-dsound");
  KarWriter writer;
  std::string error;
  ASSERT_TRUE(writer.AddFile("noise.wav", NoiseWave(), {}, 0, &error)) << error;
  ASSERT_TRUE(writer.Write(folder / "a.kar", {}, nullptr, &error)) << error;
  std::string out;
  EXPECT_EQ(Play("unix:/nonexistent/kiln/native", folder / "a.kar", &out), 1) << out;
  EXPECT_NE(out.find("does not play"), std::string::npos) << out;
}
