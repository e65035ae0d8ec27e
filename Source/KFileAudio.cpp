// KFileAudio.cpp - audio streams: a WAV file's PCM data read unit by unit
// into the ring of a streaming sound buffer while it plays.
//
// A stream starts by parsing the RIFF header, making a buffer on the
// registered device and queueing reads for the whole ring (state 1). Once
// enough is buffered the buffer plays looping (state 2); the feeder then
// queues one read per unit the play cursor has freed. At the data's end the
// ring is filled with silence unit by unit (state 3) until everything was
// played, and the buffer stops (state 4); with the loop flag the reads
// start over at the data instead.
//
// The reads go through the archive module's read thread, which runs the
// feeder at each turn and serves the reads with their deadlines set when
// they are queued. Each read lands in the staging buffer and is then copied
// into its unit of the ring. A stream record lives while the list or a
// queued read uses it.
#include "KFileAudio.h"
#include "KFileInternal.h"

#include "KErr.h"
#include "KMem.h"
#include "KOpt.h"
#include "KPlatBase.h"
#include "KPlatSound.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

struct AUDIOSTREAM {
  AUDIOSTREAM *previous;
  AUDIOSTREAM *next;
  HKFILE file;  // one reference held
  uint32_t writeCursor;
  uint32_t avgBytesPerSec;
  bool loop;
  uint32_t state;
  uint32_t silence;
  uint32_t dataStart;
  uint32_t dataSize;
  uint32_t startOffset;
  uint32_t played;
  uint32_t buffered;
  int32_t volume;
  int32_t pan;
  IDirectSoundBuffer *buffer;
  uint32_t bufferSize;
  bool ownsBuffer;
  uint8_t fillByte;
  std::atomic<int32_t> useCount;
  std::atomic<bool> stopped;  // unlisted: queued reads that are still served change nothing
  uint32_t position;     // the file position of the next data byte to queue
  uint32_t unit;         // the unit the ring was laid out with
  uint32_t sectorSize;   // the archive's sectors (0 for a disk file)
  uint32_t fillEnd;      // the file position the initial fill reaches
};

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kDefaultUnit = 0x4000;
constexpr uint32_t kStartThreshold = 0x10000;
constexpr uint32_t kFourCCRiff = 0x46464952;  // "RIFF"
constexpr uint32_t kFourCCWave = 0x45564157;  // "WAVE"
constexpr uint32_t kFourCCFmt = 0x20746D66;   // "fmt "
constexpr uint32_t kFourCCData = 0x61746164;  // "data"

// What the read thread carries for one audio piece.
struct AudioRequest {
  AUDIOSTREAM *stream;  // one use held
  uint32_t position;
  uint32_t ringOffset;
  uint32_t length;
};

// The stream list and every stream's fields.
KStaticLock g_streamLock;
AUDIOSTREAM *g_firstStream;
AUDIOSTREAM *g_lastStream;
bool g_stopping;
std::atomic<bool> g_anyStream{false};
uint32_t g_feedPasses;
bool g_lastPassIdle = true;

// The registered device.
KStaticLock g_deviceLock;
IDirectSound *g_device;
// The staging buffer of one unit, used by the read thread alone; it grows
// with the unit, never while a piece is in it.
KStaticLock g_stagingLock;
uint8_t *g_staging;
uint32_t g_stagingSize;

// --- records ------------------------------------------------------------------------

void DestroyStream(AUDIOSTREAM *stream) {
  KFileReleaseFile(stream->file);
  if (stream->ownsBuffer && stream->buffer) stream->buffer->Release();
  stream->~AUDIOSTREAM();
  KMemFree(stream, "AUDIOSTREAM", KERR_LINE_OBJECT, 0);
}

// Drops one use; the last (always after the stream left the list) destroys
// the record. Takes no lock of this module.
void DropUse(AUDIOSTREAM *stream) {
  if (stream->useCount.fetch_sub(1) == 1) DestroyStream(stream);
}

void Unlink(AUDIOSTREAM *stream) {
  (stream->previous ? stream->previous->next : g_firstStream) = stream->next;
  (stream->next ? stream->next->previous : g_lastStream) = stream->previous;
  stream->previous = stream->next = nullptr;
}

AUDIOSTREAM *FindStream(HKFILE file) {
  for (AUDIOSTREAM *at = g_firstStream; at; at = at->next)
    if (at->file == file) return at;
  return nullptr;
}

// --- the queue ------------------------------------------------------------------------

// Queues one audio piece at its deadline (now + delay ms). Called with the
// stream lock held.
void QueueAudioRequest(AUDIOSTREAM *stream, uint32_t position, uint32_t ringOffset, uint32_t length,
                       uint32_t delay) {
  auto *request = static_cast<AudioRequest *>(KMEM_ALLOC(sizeof(AudioRequest), KMEM_ZERO));
  request->stream = stream;
  request->position = position;
  request->ringOffset = ringOffset;
  request->length = length;
  ++stream->useCount;
  QueueReadRequest(stream->file, position, nullptr, nullptr, length, delay, false, nullptr, true, false, nullptr,
                   stream->buffer, request);
}

// Stops one stream and drops the list's use. Called with the stream lock
// held. A piece the thread serves meanwhile sees the stream stopped.
void DestroyListedStream(AUDIOSTREAM *stream, bool cancel) {
  stream->stopped = true;
  if (cancel) CancelSoundBufferRequests(stream->buffer);
  if (stream->buffer) stream->buffer->Stop();
  Unlink(stream);
  g_anyStream = g_firstStream != nullptr;
  DropUse(stream);
}

// --- the ring -------------------------------------------------------------------------

// Free bytes between the write cursor and the play cursor; 0 when the
// device cannot tell.
uint32_t FreeSpace(AUDIOSTREAM *stream, uint32_t playCursor) {
  return (playCursor + stream->bufferSize - stream->writeCursor) % stream->bufferSize;
}

// Brings the played count up to date from the play cursor. False (nothing
// changed) when the device cannot give it.
bool UpdatePlayed(AUDIOSTREAM *stream, uint32_t *playCursor) {
  uint32_t play = 0;
  if (stream->buffer->GetCurrentPosition(&play, nullptr) != KDS_OK) return false;
  int64_t d = static_cast<int64_t>(stream->buffered % stream->bufferSize) - play;
  if (d <= 0) d += stream->bufferSize;
  const int64_t played = static_cast<int64_t>(stream->buffered) - d;
  stream->played = static_cast<uint32_t>(std::clamp<int64_t>(played, 0, stream->dataSize));
  if (playCursor) *playCursor = play;
  return true;
}

// With library option 4 a read ends on a sector boundary of the archive
// when that leaves something to read; the rest of its unit is silence.
uint32_t SectorAligned(const AUDIOSTREAM *stream, uint32_t position, uint32_t length) {
  if (!stream->sectorSize || !KOptValue(KOPT_AUDIO_SECTOR_ALIGNED_READS)) return length;
  const uint32_t over = (position + length) % stream->sectorSize;
  return over < length ? length - over : length;
}

void WriteSilence(AUDIOSTREAM *stream) {
  const uint32_t length = std::min(stream->unit, stream->bufferSize - stream->writeCursor);
  void *region = nullptr, *second = nullptr;
  uint32_t bytes = 0, secondBytes = 0;
  if (stream->buffer->Lock(stream->writeCursor, length, &region, &bytes, &second, &secondBytes, 0) == KDS_OK) {
    memset(region, stream->fillByte, bytes);
    if (second) memset(second, stream->fillByte, secondBytes);
    stream->buffer->Unlock(region, bytes, second, secondBytes);
  }
  stream->buffered += length;
  stream->silence += length;
  stream->writeCursor = (stream->writeCursor + length) % stream->bufferSize;
}

void FeedOne(AUDIOSTREAM *stream) {
  const uint32_t dataEnd = stream->dataStart + stream->dataSize;
  uint32_t play = 0;
  if (stream->state == AUDIO_STATE_DRAINING ||
      (stream->state == AUDIO_STATE_PLAYING && stream->position >= dataEnd)) {
    if (stream->loop) {
      stream->position = stream->dataStart;
      stream->buffered = 0;
      stream->silence = 0;
      return;
    }
    if (!UpdatePlayed(stream, &play)) return;
    if (stream->played >= stream->dataSize) {
      stream->buffer->Stop();
      stream->state = AUDIO_STATE_FINISHED;
    } else {
      if (FreeSpace(stream, play) >= stream->unit) WriteSilence(stream);
      stream->state = AUDIO_STATE_DRAINING;
    }
  } else if (stream->state == AUDIO_STATE_PLAYING) {
    if (!UpdatePlayed(stream, &play) || FreeSpace(stream, play) < stream->unit) return;
    uint32_t length = std::min({stream->unit, stream->bufferSize - stream->writeCursor, dataEnd - stream->position});
    length = SectorAligned(stream, stream->position, length);
    QueueAudioRequest(stream, stream->position, stream->writeCursor, length, 0);
    stream->position += length;
    stream->writeCursor = (stream->writeCursor + stream->unit) % stream->bufferSize;
  } else if (stream->state == AUDIO_STATE_NEW) {
    const uint32_t total = std::min(stream->bufferSize, stream->dataSize - stream->startOffset);
    stream->position = stream->dataStart + stream->startOffset;
    if (total == 0) {  // an empty "data" chunk: nothing to play
      stream->state = AUDIO_STATE_FINISHED;
      return;
    }
    // One unit slot per read, so that a read shortened to a sector boundary
    // leaves silence in its slot and every slot stays inside the ring.
    uint32_t covered = 0, slot = 0;
    while (covered < total && slot < stream->bufferSize) {
      const uint32_t length = SectorAligned(stream, stream->position, std::min(stream->unit, total - covered));
      QueueAudioRequest(stream, stream->position, slot, length, slot / stream->unit);
      stream->position += length;
      covered += length;
      slot += stream->unit;
    }
    stream->fillEnd = stream->position;
    stream->writeCursor = slot % stream->bufferSize;
    stream->state = AUDIO_STATE_FILLING;
  }
}

// Copies a served read from the staging buffer into its unit of the ring.
// Called with the stream lock held.
void WriteAudioUnit(const AudioRequest *request, uint32_t delivered) {
  AUDIOSTREAM *stream = request->stream;
  IDirectSoundBuffer *buffer = stream->buffer;
  void *region = nullptr, *second = nullptr;
  uint32_t bytes = 0, secondBytes = 0;
  if (buffer->Lock(request->ringOffset, stream->unit, &region, &bytes, &second, &secondBytes, 0) != KDS_OK) return;
  if (bytes != stream->unit) {
    buffer->Unlock(region, bytes, second, secondBytes);
    return;
  }
  const uint32_t copied = std::min({stream->unit, delivered, request->length});
  memcpy(region, g_staging, copied);
  memset(static_cast<uint8_t *>(region) + copied, stream->fillByte, stream->unit - copied);
  buffer->Unlock(region, bytes, second, secondBytes);
  stream->buffered = request->position + stream->unit - stream->dataStart;
  if (stream->buffered > stream->dataSize) stream->silence = stream->buffered - stream->dataSize;
  if (stream->state == AUDIO_STATE_FILLING) {
    const uint32_t threshold =
        std::min(stream->dataStart + std::min({stream->dataSize, kStartThreshold, stream->bufferSize}), stream->fillEnd);
    if (request->position + request->length >= threshold) {
      buffer->Play(0, 0, DSBPLAY_LOOPING);
      stream->state = AUDIO_STATE_PLAYING;
    }
  }
}

// --- the WAV header -------------------------------------------------------------------

struct WaveInfo {
  WAVEFORMATEX format;
  uint32_t dataStart;
  uint32_t dataSize;
};

bool ReadExactly(HKFILE file, void *buffer, uint32_t length) {
  uint32_t got = 0;
  return KFileRead(file, buffer, length, &got, nullptr) && got == length;
}

// Walks the chunks from the current position to the one with this id;
// its size and the position of its contents. Every chunk must lie inside
// the file.
bool FindChunk(HKFILE file, uint32_t fileSize, uint32_t id, uint32_t *size, uint32_t *contents) {
  uint32_t at = KFileSeek(file, 0, nullptr, 1);
  while (at <= fileSize && fileSize - at >= 8) {
    uint32_t header[2];
    if (!ReadExactly(file, header, sizeof header)) return false;
    at += 8;
    if (header[1] > fileSize - at) return false;
    if (header[0] == id) {
      *size = header[1];
      *contents = at;
      return true;
    }
    at += header[1];
    if (KFileSeek(file, static_cast<int32_t>(at), nullptr, 0) != at) return false;
  }
  return false;
}

bool ParseWave(HKFILE file, WaveInfo *info) {
  const uint32_t fileSize = KFileGetSize(file, nullptr);
  uint32_t riff[3];
  if (fileSize == 0xFFFFFFFF || KFileSeek(file, 0, nullptr, 0) != 0 || !ReadExactly(file, riff, sizeof riff) ||
      riff[0] != kFourCCRiff || riff[2] != kFourCCWave)
    return false;
  uint32_t size = 0, contents = 0;
  if (!FindChunk(file, fileSize, kFourCCFmt, &size, &contents) || size < 16) return false;
  uint8_t fmt[16];
  if (!ReadExactly(file, fmt, sizeof fmt)) return false;
  memset(&info->format, 0, sizeof info->format);
  memcpy(&info->format, fmt, sizeof fmt);
  if (info->format.nChannels == 0 || info->format.nBlockAlign == 0) return false;
  if (KFileSeek(file, static_cast<int32_t>(contents + size), nullptr, 0) != contents + size) return false;
  if (!FindChunk(file, fileSize, kFourCCData, &info->dataSize, &info->dataStart)) return false;
  return true;
}

// --- starting -------------------------------------------------------------------------

// The unit from library option 2 (storing the default when unset), with a
// staging buffer large enough for it.
uint32_t TakeUnit() {
  uint32_t unit = KOptValue(KOPT_AUDIO_BUFFER_UNIT);
  if (unit == 0) {
    unit = kDefaultUnit;
    KOptSet(KOPT_AUDIO_BUFFER_UNIT, &unit, sizeof unit);
  }
  g_stagingLock.Enter();
  if (g_stagingSize < unit) {
    KMEM_FREE(g_staging);
    g_staging = static_cast<uint8_t *>(KMEM_ALLOC(unit, 0));
    g_stagingSize = unit;
  }
  g_stagingLock.Leave();
  return unit;
}

int StartAudioStream(HKFILE file, uint32_t bufferSize, uint32_t flags, uint32_t startOffset, int32_t volume,
                     int32_t pan, IDirectSoundBuffer *buffer) {
  if (bufferSize == 0) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  g_deviceLock.Enter();
  IDirectSound *device = g_device;
  g_deviceLock.Leave();
  if (!device && !buffer) {
    KErrSetLastError(KERR_AUDIO_NO_DEVICE);
    return 0;
  }
  if (!KFileHoldFile(file)) {
    KErrSetLastError(kErrorInvalidHandle);
    return 0;
  }
  KFileStopAudioStream(file);

  BlockEntryEx block;
  ARCHIVEREC *archive = KFileStoredFileInfo(file, &block);
  if (!archive && !((KFileStoredSearchFlags() | flags) & AUDIO_ALLOW_DISK_FILE)) {
    KFileReleaseFile(file);
    KErrSetLastError(KERR_AUDIO_DISK_FILE);
    return 0;
  }
  const uint32_t unit = TakeUnit();
  // Whole units, at least two; sizes near 4 GiB stay below it.
  const uint64_t rounded = std::max<uint64_t>((uint64_t{bufferSize} + unit - 1) / unit * unit, 2ull * unit);
  bufferSize = static_cast<uint32_t>(std::min<uint64_t>(rounded, 0x100000000ull - unit));

  WaveInfo wave;
  if (!ParseWave(file, &wave)) {
    KFileReleaseFile(file);
    KErrSetLastError(kErrorInvalidData);
    return 0;
  }
  if (wave.dataSize && startOffset) startOffset %= wave.dataSize;
  // From now on the archive's files are read through the read thread (the
  // header above was read directly).
  StartReadThread();
  if (archive) archive->readThread = true;

  bool owns = false;
  if (!buffer) {
    DSBUFFERDESC description{};
    description.dwSize = KDS_BUFFERDESC_SIZE;
    description.dwFlags = DSBCAPS_CTRLVOLUME;
    if (flags & AUDIO_CTRL_FREQUENCY) description.dwFlags |= DSBCAPS_CTRLFREQUENCY;
    if (flags & AUDIO_CTRL_PAN) description.dwFlags |= DSBCAPS_CTRLPAN;
    description.dwBufferBytes = bufferSize;
    description.lpwfxFormat = &wave.format;
    g_deviceLock.Enter();
    const uint32_t made = device->CreateSoundBuffer(&description, &buffer, nullptr);
    g_deviceLock.Leave();
    if (made != KDS_OK || !buffer) {
      KFileReleaseFile(file);
      return 0;
    }
    owns = true;
  }
  if (volume != 0 && volume != AUDIO_UNCHANGED) buffer->SetVolume(volume);
  if (pan != 0 && pan != AUDIO_UNCHANGED) buffer->SetPan(pan);

  auto *stream = new (KMemAlloc(sizeof(AUDIOSTREAM), "AUDIOSTREAM", KERR_LINE_OBJECT, KMEM_ZERO)) AUDIOSTREAM();
  stream->file = file;  // takes over the reference
  stream->bufferSize = bufferSize;
  stream->loop = (flags & AUDIO_LOOP) != 0;
  stream->dataStart = wave.dataStart;
  stream->dataSize = wave.dataSize;
  stream->startOffset = stream->played = stream->buffered = startOffset;
  stream->volume = volume;
  stream->pan = pan;
  stream->state = AUDIO_STATE_NEW;
  stream->buffer = buffer;
  stream->ownsBuffer = owns;
  stream->fillByte = wave.format.wBitsPerSample == 8 ? 0x80 : 0;
  stream->avgBytesPerSec = wave.format.nAvgBytesPerSec;
  stream->unit = unit;
  stream->sectorSize = archive ? archive->sectorSize : 0;
  stream->useCount = 1;
  g_streamLock.Enter();
  stream->previous = g_lastStream;
  (g_lastStream ? g_lastStream->next : g_firstStream) = stream;
  g_lastStream = stream;
  g_anyStream = true;
  buffer->SetCurrentPosition(0);
  g_streamLock.Leave();
  StartReadThread();
  WakeReadThread();
  return 1;
}

}  // namespace

// --- the read thread's side ---------------------------------------------------------------

void FeedAudioStreams() {
  g_streamLock.Enter();
  bool idle = true;
  if (!g_stopping) {
    for (AUDIOSTREAM *at = g_firstStream; at; at = at->next) {
      const uint32_t state = at->state, cursor = at->writeCursor, position = at->position;
      if (at->useCount > 1) idle = false;  // a piece is still on its way
      FeedOne(at);
      if (at->state != state || at->writeCursor != cursor || at->position != position) idle = false;
    }
  }
  g_lastPassIdle = idle;
  ++g_feedPasses;
  g_streamLock.Leave();
}

uint32_t AudioFeedPasses(bool *idle) {
  g_streamLock.Enter();
  const uint32_t passes = g_feedPasses;
  if (idle) *idle = g_lastPassIdle;
  g_streamLock.Leave();
  return passes;
}

bool AudioStreamsActive() { return g_anyStream; }

uint32_t ServeAudioRequest(void *audio) {
  const auto *request = static_cast<const AudioRequest *>(audio);
  AUDIOSTREAM *stream = request->stream;
  // The piece's use keeps the stream's file and sound buffer alive.
  g_stagingLock.Enter();
  const uint32_t length = std::min(request->length, g_stagingSize);
  const uint32_t delivered =
      g_staging && !stream->stopped ? KFileServePiece(stream->file, request->position, g_staging, length, nullptr, nullptr) : 0;
  g_streamLock.Enter();
  if (!stream->stopped) {
    if (delivered) {
      WriteAudioUnit(request, delivered);
    } else if (request->length) {
      stream->buffer->Stop();
      stream->state = AUDIO_STATE_FINISHED;
    }
  }
  g_streamLock.Leave();
  g_stagingLock.Leave();
  return delivered;
}

void DisposeAudioRequest(void *audio) {
  auto *request = static_cast<AudioRequest *>(audio);
  DropUse(request->stream);
  KMEM_FREE(request);
}

void StopAllAudioStreams() {
  g_streamLock.Enter();
  g_stopping = true;
  g_streamLock.Leave();
  // What is queued is served (into stopped streams) before they go.
  for (int waited = 0; waited < 100 && ReadThreadBusy(); ++waited) KPlatSleep(10);
  g_streamLock.Enter();
  while (AUDIOSTREAM *stream = g_firstStream) DestroyListedStream(stream, false);
  g_streamLock.Leave();
  g_deviceLock.Enter();
  g_device = nullptr;
  g_deviceLock.Leave();
  g_stagingLock.Enter();
  KMEM_FREE(g_staging);
  g_staging = nullptr;
  g_stagingSize = 0;
  g_stagingLock.Leave();
  g_streamLock.Enter();
  g_stopping = false;
  g_streamLock.Leave();
}

// --- the program's side ---------------------------------------------------------------------

int KFileSetDirectSound(IDirectSound *device) {
  if (!device) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  g_deviceLock.Enter();
  g_device = device;
  g_deviceLock.Leave();
  return 1;
}

int KFilePlayAudioStream(HKFILE file, uint32_t bufferSize, uint32_t flags) {
  return StartAudioStream(file, bufferSize, flags, 0, AUDIO_UNCHANGED, AUDIO_UNCHANGED, nullptr);
}

int KFileStopAudioStream(HKFILE file) {
  if (!KFileHoldFile(file)) {
    KErrSetLastError(kErrorInvalidHandle);
    return 0;
  }
  g_streamLock.Enter();
  while (AUDIOSTREAM *stream = FindStream(file)) DestroyListedStream(stream, true);
  g_streamLock.Leave();
  KFileReleaseFile(file);
  return 1;
}

int KFileGetAudioStreamPosition(HKFILE file, uint32_t *played, uint32_t *dataSize) {
  if (played) *played = 0;
  g_streamLock.Enter();
  AUDIOSTREAM *stream = FindStream(file);
  int result = 0;
  if (!stream) {
    KErrSetLastError(KERR_AUDIO_NO_STREAM);
  } else {
    if (dataSize) *dataSize = stream->dataSize;
    if (stream->state == AUDIO_STATE_FINISHED) {
      KErrSetLastError(KERR_AUDIO_NO_STREAM);
    } else {
      if (stream->state >= AUDIO_STATE_PLAYING) UpdatePlayed(stream, nullptr);
      if (played && stream->state >= AUDIO_STATE_PLAYING) *played = stream->played;
      result = 1;
    }
  }
  g_streamLock.Leave();
  return result;
}

int KFileGetAudioStreamVolume(HKFILE file, int32_t *volume, int32_t *pan) {
  g_streamLock.Enter();
  AUDIOSTREAM *stream = FindStream(file);
  if (stream) {
    if (stream->volume == AUDIO_UNCHANGED) stream->buffer->GetVolume(&stream->volume);
    if (stream->pan == AUDIO_UNCHANGED) stream->buffer->GetPan(&stream->pan);
    if (volume) *volume = stream->volume;
    if (pan) *pan = stream->pan;
  } else {
    KErrSetLastError(KERR_AUDIO_NO_STREAM);
  }
  g_streamLock.Leave();
  return stream != nullptr;
}

int KFileSetAudioStreamVolume(HKFILE file, int32_t volume, int32_t pan) {
  g_streamLock.Enter();
  AUDIOSTREAM *stream = FindStream(file);
  if (stream) {
    if (volume != AUDIO_UNCHANGED && volume != stream->volume) {
      stream->volume = volume;
      stream->buffer->SetVolume(volume);
    }
    if (pan != AUDIO_UNCHANGED && pan != stream->pan) {
      stream->pan = pan;
      stream->buffer->SetPan(pan);
    }
  } else {
    KErrSetLastError(KERR_AUDIO_NO_STREAM);
  }
  g_streamLock.Leave();
  return stream != nullptr;
}

int KFileGetAudioStreamState(HKFILE file) {
  g_streamLock.Enter();
  const AUDIOSTREAM *stream = FindStream(file);
  const int state = stream ? static_cast<int>(stream->state) : -1;
  g_streamLock.Leave();
  if (!stream) KErrSetLastError(KERR_AUDIO_NO_STREAM);
  return state;
}
