// KPlatSoundPulse.cpp - the PulseAudio sound device: each buffer is a
// playback stream of the simple API, fed from the ring by a thread.
#include "KSoundPulse.h"

#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays PCM sound through PulseAudio behind the DirectSound interfaces. The device checks a buffer
// description, opens a separate server connection for it and hands that to a new buffer, which
// owns it. The caller writes samples into the buffer's ring between Lock and Unlock, while a
// thread begun by Play copies pieces out, applies volume and pan, and writes them to the server.
// One mutex guards the ring and cursor, another guards starting and stopping, and the remaining
// shared settings are atomics. Each successful Lock needs an Unlock from the same thread before
// that thread asks for the position, moves it or stops the buffer.
class PulseBuffer final : public IDirectSoundBuffer {
 public:
  PulseBuffer(pa_simple *server, const DSBUFFERDESC &description)
      : m_server(server), m_ring(description.dwBufferBytes), m_format(*description.lpwfxFormat),
        m_flags(description.dwFlags) {}
  ~PulseBuffer() {
    // The thread must be joined before the connection is freed, because Feed writes to it.
    Stop();
    pa_simple_free(m_server);
  }

  // Both cursors are the offset of the next byte Feed will take. It runs ahead of what is heard by
  // the amount the server still holds.
  uint32_t GetCurrentPosition(uint32_t *playCursor, uint32_t *writeCursor) override {
    std::lock_guard<std::mutex> hold(m_lock);
    if (playCursor) *playCursor = m_cursor;
    if (writeCursor) *writeCursor = m_cursor;
    return KDS_OK;
  }
  uint32_t GetVolume(int32_t *volume) override {
    if (!volume || !(m_flags & DSBCAPS_CTRLVOLUME)) return KDSERR_INVALID;
    *volume = m_volume;
    return KDS_OK;
  }
  uint32_t GetPan(int32_t *pan) override {
    if (!pan || !(m_flags & DSBCAPS_CTRLPAN)) return KDSERR_INVALID;
    *pan = m_pan;
    return KDS_OK;
  }
  uint32_t Lock(uint32_t offset, uint32_t bytes, void **region1, uint32_t *bytes1, void **region2,
                uint32_t *bytes2, uint32_t) override {
    const auto size = static_cast<uint32_t>(m_ring.size());
    if (!region1 || !bytes1 || offset >= size || bytes == 0 || bytes > size) return KDSERR_INVALID;
    // A range past the end of the ring is split in two. With a ring of 1000 bytes, offset 900 and
    // 300 bytes asked, the first region has 100 bytes and the second has 200 from the start of the
    // ring.
    const uint32_t first = std::min(bytes, size - offset);
    // The refusals all come before the mutex is taken, so a failed Lock must not be followed by
    // Unlock.
    if (first < bytes && !region2) return KDSERR_INVALID;
    m_lock.lock();  // held until Unlock, so the feeding thread never sends half-written bytes
    *region1 = m_ring.data() + offset;
    *bytes1 = first;
    if (region2) *region2 = first < bytes ? m_ring.data() : nullptr;
    if (bytes2) *bytes2 = bytes - first;
    return KDS_OK;
  }
  // The arguments are not needed: the caller wrote straight into the ring, so releasing the mutex
  // is all that remains.
  uint32_t Unlock(void *, uint32_t, void *, uint32_t) override {
    m_lock.unlock();
    return KDS_OK;
  }
  uint32_t Play(uint32_t, uint32_t, uint32_t flags) override {
    std::lock_guard<std::mutex> hold(m_control);
    m_looping = (flags & DSBPLAY_LOOPING) != 0;
    if (!m_thread.joinable()) {
      // Set before the thread starts, since Feed tests it at once and would otherwise return
      // without playing.
      m_playing = true;
      m_thread = std::thread([this] { Feed(); });
    }
    return KDS_OK;
  }
  uint32_t SetCurrentPosition(uint32_t position) override {
    std::lock_guard<std::mutex> hold(m_lock);
    if (position >= m_ring.size()) return KDSERR_INVALID;
    // Takes effect with the next piece; sound already sent to the server still plays.
    m_cursor = position;
    return KDS_OK;
  }
  uint32_t SetVolume(int32_t volume) override {
    if (!(m_flags & DSBCAPS_CTRLVOLUME) || volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) return KDSERR_INVALID;
    m_volume = volume;
    return KDS_OK;
  }
  uint32_t SetPan(int32_t pan) override {
    if (!(m_flags & DSBCAPS_CTRLPAN) || pan < DSBPAN_LEFT || pan > DSBPAN_RIGHT) return KDSERR_INVALID;
    m_pan = pan;
    return KDS_OK;
  }
  uint32_t Stop() override {
    std::lock_guard<std::mutex> hold(m_control);
    m_playing = false;
    if (m_thread.joinable()) {
      // Feed ends after its current write. Joining while m_control is held cannot deadlock,
      // because Feed takes only m_lock. The cursor is not reset, so a later Play goes on from
      // where it stood.
      m_thread.join();
      int error = 0;
      pa_simple_drain(m_server, &error);  // what was sent is still heard
    }
    return KDS_OK;
  }
  // There is no reference count: the first call destroys the buffer, and the pointer must not be
  // used afterwards.
  uint32_t Release() override {
    delete this;
    return 0;
  }

 private:
  // Sends about 20 ms at a time; pa_simple_write blocks while the server's
  // buffer is full, which paces the cursor.
  void Feed() {
    const uint32_t align = std::max<uint32_t>(m_format.nBlockAlign, 1);
    // Rounded down to whole frames so that no piece splits one. At 11025 Hz, 16-bit stereo, 44100
    // bytes a second give 882, cut to 880 with 4-byte frames; the outer max keeps it from reaching
    // 0.
    const uint32_t period = std::max<uint32_t>(m_format.nAvgBytesPerSec / 50 / align * align, align);
    std::vector<uint8_t> piece;
    while (m_playing) {
      {
        std::lock_guard<std::mutex> hold(m_lock);
        const auto size = static_cast<uint32_t>(m_ring.size());
        const uint32_t length = std::min(period, size - m_cursor);
        // Copied so that scaling leaves the ring unchanged and the blocking write happens without
        // the mutex, leaving Lock free to proceed meanwhile.
        piece.assign(m_ring.begin() + m_cursor, m_ring.begin() + m_cursor + length);
        m_cursor += length;
        if (m_cursor >= size) {
          m_cursor = 0;
          // The flag is tested only at the top of the loop, so this last piece is still written.
          if (!m_looping) m_playing = false;
        }
      }
      Scale(piece);
      int error = 0;
      if (pa_simple_write(m_server, piece.data(), piece.size(), &error) < 0) m_playing = false;
    }
  }

  // Volume (hundredths of a decibel) and pan as gains on each channel.
  void Scale(std::vector<uint8_t> &piece) const {
    // Read once, so a change made meanwhile applies from the next piece instead of in the middle
    // of this one.
    const int32_t volume = m_volume, pan = m_pan;
    if (volume == 0 && pan == 0) return;
    // A volume of -600 is -6 dB, a factor of about 0.5. Pan only weakens the opposite side: +600
    // halves the left channel and leaves the right alone.
    const double gain = std::pow(10.0, volume / 2000.0);
    const double left = gain * (pan > 0 ? std::pow(10.0, -pan / 2000.0) : 1.0);
    const double right = gain * (pan < 0 ? std::pow(10.0, pan / 2000.0) : 1.0);
    const uint32_t channels = std::max<uint32_t>(m_format.nChannels, 1);
    if (m_format.wBitsPerSample == 16) {
      for (size_t i = 0; i + 1 < piece.size(); i += 2) {
        int16_t sample;
        memcpy(&sample, &piece[i], 2);
        const double g = channels == 2 ? ((i / 2) % 2 ? right : left) : gain;
        sample = static_cast<int16_t>(std::lround(sample * g));
        memcpy(&piece[i], &sample, 2);
      }
    } else if (m_format.wBitsPerSample == 8) {
      for (size_t i = 0; i < piece.size(); ++i) {
        const double g = channels == 2 ? (i % 2 ? right : left) : gain;
        // 8-bit samples are unsigned with silence at 128, so the distance from 128 is scaled: 228
        // at gain 0.5 becomes 178.
        piece[i] = static_cast<uint8_t>(128 + std::lround((piece[i] - 128) * g));
      }
    }
  }

  pa_simple *m_server;
  std::vector<uint8_t> m_ring;
  WAVEFORMATEX m_format;
  uint32_t m_flags;
  std::mutex m_lock;     // the ring and the cursor
  std::mutex m_control;  // starting and stopping the thread
  std::thread m_thread;
  std::atomic<bool> m_playing{false};
  std::atomic<bool> m_looping{false};
  std::atomic<int32_t> m_volume{0};
  std::atomic<int32_t> m_pan{0};
  // Byte offset into the ring, kept below its size: Feed wraps it to 0 at the end and
  // SetCurrentPosition refuses larger values.
  uint32_t m_cursor = 0;
};

class PulseDevice final : public IDirectSound {
 public:
  explicit PulseDevice(const char *name) : m_name(name && *name ? name : "Kiln") {}

  // The format is checked in full before a connection is opened, and the output pointer is written
  // only on success.
  uint32_t CreateSoundBuffer(const DSBUFFERDESC *description, IDirectSoundBuffer **buffer, void *outer) override {
    if (!description || !buffer || outer || description->dwSize != KDS_BUFFERDESC_SIZE ||
        !description->lpwfxFormat || description->dwBufferBytes == 0)
      return KDSERR_INVALID;
    const WAVEFORMATEX &format = *description->lpwfxFormat;
    pa_sample_spec spec{};
    if (format.wFormatTag != WAVE_FORMAT_PCM || format.nChannels == 0 || format.nChannels > PA_CHANNELS_MAX)
      return KDSERR_INVALID;
    if (format.wBitsPerSample == 8) {
      spec.format = PA_SAMPLE_U8;
    } else if (format.wBitsPerSample == 16) {
      spec.format = PA_SAMPLE_S16LE;
    } else {
      return KDSERR_INVALID;
    }
    spec.rate = format.nSamplesPerSec;
    spec.channels = static_cast<uint8_t>(format.nChannels);
    if (!pa_sample_spec_valid(&spec)) return KDSERR_INVALID;
    // A short server-side buffer (about 150 ms) keeps the play cursor close
    // to what is heard, so the ring is refilled in time.
    const uint32_t align = std::max<uint32_t>(format.nBlockAlign, 1);
    pa_buffer_attr attributes;
    // The value -1 leaves the choice to the server; only the target length is set here.
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = std::max<uint32_t>(format.nAvgBytesPerSec * 3 / 20 / align * align, align);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple *server = pa_simple_new(nullptr, m_name.c_str(), PA_STREAM_PLAYBACK, nullptr, "audio stream", &spec,
                                      nullptr, &attributes, &error);
    if (!server) return KDSERR_GENERIC;
    *buffer = new PulseBuffer(server, *description);
    return KDS_OK;
  }

 private:
  std::string m_name;
};

}  // namespace

IDirectSound *KSoundPulseCreate(const char *applicationName) { return new PulseDevice(applicationName); }

// The pointer must come from KSoundPulseCreate, as the cast is unchecked. Buffers own their
// connections and hold no link to the device, so they may outlive it.
void KSoundPulseDestroy(IDirectSound *device) { delete static_cast<PulseDevice *>(device); }
