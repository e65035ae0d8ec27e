// Compressor throughput and size against zlib and bzip2 on the same blocks in
// one process. Data is cut into 64 KB blocks, as archives store it; every
// method compresses and expands each block, and the table shows MB/s of
// uncompressed data, the compressed share of the input, and Kiln's speed over
// the peer with the same setting. A row with stored blocks (no method saved
// two bytes) says so instead of giving ratios: copying is no speed to
// compare. The last line sums the table up.
#include <bzlib.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "KComp.h"
#include "KMem.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Input block size and also the capacity of each output buffer. The last block of a set may be
// shorter.
constexpr size_t kBlock = 64 * 1024;
// Least time for each direction of each method. Whole passes over the data repeat until it is
// reached, so even a slow method completes at least one pass.
constexpr double kMinSeconds = 0.3;

struct Corpus {
  std::string name;
  Bytes data;
};

// Reads the whole file and drops its first `skip` bytes. A file that cannot be opened gives an
// empty vector, not an error, and a `skip` at or past the end leaves the data whole.
Bytes ReadFile(const std::string &path, size_t skip = 0) {
  std::ifstream in(path, std::ios::binary);
  Bytes data(std::istreambuf_iterator<char>(in), {});
  if (skip < data.size()) data.erase(data.begin(), data.begin() + static_cast<long>(skip));
  return data;
}

// Compresses one block into `out` (capacity = block size) and returns the
// bytes written; expands `block` back into `out` and returns the bytes made.
using Packer = std::function<uint32_t(const uint8_t *in, uint32_t size, uint8_t *out)>;
using Unpacker = std::function<uint32_t(const uint8_t *in, uint32_t size, uint8_t *out, uint32_t original)>;

struct Method {
  std::string name;
  Packer pack;
  Unpacker unpack;
  // Marks the lossy methods: they run on the .wav sets alone, and their output is checked by size,
  // not by content.
  bool audioOnly = false;
};

// Binds one setting of the Kiln dispatcher to the common pack and unpack shape. The packer
// captures by value because it outlives this call's parameters. The unpacker needs no setting,
// since KCompDecompress is given only the packed bytes and the room for the result.
Method KilnMethod(const std::string &name, uint32_t mask, int type, int level, bool audio = false) {
  return {name,
          [=](const uint8_t *in, uint32_t size, uint8_t *out) {
            uint32_t written = size;
            KCompCompress(out, &written, in, size, mask, type, level);
            return written;
          },
          [](const uint8_t *in, uint32_t size, uint8_t *out, uint32_t original) {
            // A failed expansion returns 0, which can never equal the size of a block, so Measure
            // reports it as a mismatch.
            uint32_t made = original;
            return KCompDecompress(out, &made, in, size) ? made : 0u;
          },
          audio};
}

// The peers, stored when the result is not smaller, as the dispatcher does.
Method ZlibPeer(int level) {
  return {"zlib " + std::to_string(level),
          [=](const uint8_t *in, uint32_t size, uint8_t *out) {
            // The room offered is the input size, below what compressBound would ask for. A block
            // that does not shrink therefore fails in compress2 and falls into the copy branch.
            uLongf written = size;
            // A result of exactly `size` bytes must be stored too, because the unpacker takes
            // equal sizes to mean a plain copy.
            if (compress2(out, &written, in, size, level) != Z_OK || written >= size) {
              memcpy(out, in, size);
              return size;
            }
            return static_cast<uint32_t>(written);
          },
          [](const uint8_t *in, uint32_t size, uint8_t *out, uint32_t original) {
            // Nothing else flags a stored block: packed size equal to original size is the only
            // sign.
            if (size == original) {
              memcpy(out, in, size);
              return size;
            }
            uLongf made = original;
            return uncompress(out, &made, in, size) == Z_OK ? static_cast<uint32_t>(made) : 0u;
          }};
}

Method Bzip2Peer() {
  return {"bzip2 9",
          [](const uint8_t *in, uint32_t size, uint8_t *out) {
            unsigned written = size;
            // The 9 asks for bzip2 blocks of 900 kB, so a 64 KB input always fits in one. The
            // zeros after it mean no messages and the default work factor.
            if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out), &written,
                                         const_cast<char *>(reinterpret_cast<const char *>(in)), size, 9, 0,
                                         0) != BZ_OK) {
              memcpy(out, in, size);
              return size;
            }
            return static_cast<uint32_t>(written);
          },
          [](const uint8_t *in, uint32_t size, uint8_t *out, uint32_t original) {
            if (size == original) {
              memcpy(out, in, size);
              return size;
            }
            unsigned made = original;
            return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(out), &made,
                                              const_cast<char *>(reinterpret_cast<const char *>(in)), size, 0,
                                              0) == BZ_OK
                       ? static_cast<uint32_t>(made)
                       : 0u;
          }};
}

// Speeds count uncompressed bytes in units of 10^6 per second, in both directions. `ratio` is
// packed size over original size, so smaller is better.
struct Result {
  double packMBs = 0, unpackMBs = 0, ratio = 0;
  size_t storedBlocks = 0, blocks = 0;
  bool ok = true;
  bool Stored() const { return storedBlocks == blocks; }
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times packing first, then unpacking of what the last packing round left in `packed` and `sizes`.
// The order matters, as the second loop has no other input. With `lossless` false only the output
// sizes are checked.
Result Measure(const Method &method, const Bytes &data, bool lossless) {
  // Rounds up, so a short tail gets a block of its own: 150,000 bytes make 3 blocks, the last of
  // 18,928 bytes.
  const size_t blocks = (data.size() + kBlock - 1) / kBlock;
  // Allocated before the clock starts, so that no buffer allocation of the benchmark's own counts
  // as compression time.
  std::vector<Bytes> packed(blocks, Bytes(kBlock));
  std::vector<uint32_t> sizes(blocks);
  Bytes out(kBlock);
  Result result;

  int rounds = 0;
  auto start = std::chrono::steady_clock::now();
  do {
    for (size_t b = 0; b < blocks; ++b) {
      const auto size = static_cast<uint32_t>(std::min(kBlock, data.size() - b * kBlock));
      sizes[b] = method.pack(data.data() + b * kBlock, size, packed[b].data());
    }
    ++rounds;
  } while (Seconds(start) < kMinSeconds);
  // Five rounds over 10,000,000 bytes in 0.5 s give 100 MB/s.
  result.packMBs = rounds * data.size() / 1e6 / Seconds(start);
  size_t total = 0;
  for (size_t b = 0; b < blocks; ++b) {
    total += sizes[b];
    // The comparison adds 1 for each block whose packed size equals its original size, the same
    // sign of storing that the peers' unpackers use.
    result.storedBlocks += sizes[b] == std::min(kBlock, data.size() - b * kBlock);
  }
  result.blocks = blocks;
  result.ratio = static_cast<double>(total) / data.size();

  rounds = 0;
  start = std::chrono::steady_clock::now();
  do {
    for (size_t b = 0; b < blocks; ++b) {
      const auto size = static_cast<uint32_t>(std::min(kBlock, data.size() - b * kBlock));
      const uint32_t made = method.unpack(packed[b].data(), sizes[b], out.data(), size);
      // The size is tested first, so memcmp runs only on a block of full length. The check sits
      // inside the timed loop and its cost is part of the unpack figure.
      if (made != size || (lossless && memcmp(out.data(), data.data() + b * kBlock, size) != 0))
        result.ok = false;
    }
    ++rounds;
  } while (Seconds(start) < kMinSeconds);
  result.unpackMBs = rounds * data.size() / 1e6 / Seconds(start);
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  KMemInitialize();
  const std::string corpus = argc > 1 ? argv[1] : KCOMP_BENCH_CORPUS;
  // The presence of `text` stands for the whole assembled corpus. The script's output is discarded
  // to keep stdout for the table.
  if (std::ifstream(corpus + "/text").fail()) {
    const std::string command = std::string(KCOMP_BENCH_SCRIPT) + " " + corpus + " > /dev/null";
    if (std::system(command.c_str()) != 0) {
      fprintf(stderr, "bench_comp: could not assemble the corpus in %s\n", corpus.c_str());
      return 1;
    }
  }
  // Tested apart from `text`, so a folder that already holds the corpus but not this file gets
  // just the zero-run step.
  if (std::ifstream(corpus + "/savegame").fail()) {
    const std::string command = "python3 " + std::string(KCOMP_BENCH_ZERO_RUNS) + " " + corpus;
    if (std::system(command.c_str()) != 0) {
      fprintf(stderr, "bench_comp: could not make the zero-run files in %s\n", corpus.c_str());
      return 1;
    }
  }
  // The .wav sets lose their first 44 bytes, the length of a plain WAV header, so the audio
  // methods see samples only.
  const std::vector<Corpus> sets = {{"text", ReadFile(corpus + "/text")},
                                    {"binaries", ReadFile(corpus + "/binaries")},
                                    {"sprites.rgba", ReadFile(corpus + "/sprites.rgba")},
                                    {"savegame", ReadFile(corpus + "/savegame")},
                                    {"mono.wav", ReadFile(corpus + "/mono.wav", 44)},
                                    {"stereo.wav", ReadFile(corpus + "/stereo.wav", 44)}};

  // Each Kiln method with the peer of the same setting (if any).
  struct Pair {
    Method kiln;
    int peer;  // index into peers, -1 for none
  };
  // The pairs below refer to these by position, so a change of order here must be carried into
  // their indices.
  const std::vector<Method> peers = {ZlibPeer(1), ZlibPeer(6), ZlibPeer(9), Bzip2Peer()};
  // The names are more than labels: "mono" in an audio method's name selects its set, and the two
  // huffman names pick the figures for the last line.
  const std::vector<Pair> pairs = {
      {KilnMethod("zlib level 2", KCOMP_ZLIB, 0, 2), 0},
      {KilnMethod("zlib level 0", KCOMP_ZLIB, 0, 0), 1},
      {KilnMethod("zlib level 1", KCOMP_ZLIB, 0, 1), 2},
      {KilnMethod("bzip2", KCOMP_BZIP2, 0, 0), 3},
      {KilnMethod("huffman type 0", KCOMP_HUFFMAN, 0, 0), 1},
      {KilnMethod("huffman type 2", KCOMP_HUFFMAN, 2, 0), 1},
      {KilnMethod("sparse", KCOMP_SPARSE, 0, 0), 1},
      {KilnMethod("sparse+zlib", KCOMP_SPARSE | KCOMP_ZLIB, 0, 0), 1},
      {KilnMethod("adpcm mono 4 bit + huffman", KCOMP_ADPCM_MONO | KCOMP_HUFFMAN, 0, 1, true), 1},
      {KilnMethod("adpcm mono 6 bit + huffman", KCOMP_ADPCM_MONO | KCOMP_HUFFMAN, 0, 3, true), 1},
      {KilnMethod("adpcm stereo 5 bit + huffman", KCOMP_ADPCM_STEREO | KCOMP_HUFFMAN, 0, 0, true), 1},
  };

  printf("| data | method | compress MB/s | decompress MB/s | size | peer | peer compress MB/s | "
         "peer decompress MB/s | peer size | compress ratio | decompress ratio |\n");
  printf("|---|---|---:|---:|---:|---|---:|---:|---:|---:|---:|\n");
  bool allOk = true;
  // Logarithms of the ratios of the rows without stored blocks, for their geometric mean.
  double packLog = 0, unpackLog = 0;
  int compared = 0;
  double huffman0Pack = 0, huffman0Unpack = 0, huffman2Unpack = 0;
  auto size = [](const Result &r) {
    char text[48];
    if (r.Stored())
      snprintf(text, sizeof text, "stored");
    else if (r.storedBlocks)
      snprintf(text, sizeof text, "%.1f%% (%zu of %zu stored)", 100 * r.ratio, r.storedBlocks, r.blocks);
    else
      snprintf(text, sizeof text, "%.1f%%", 100 * r.ratio);
    return std::string(text);
  };
  for (const Corpus &set : sets) {
    const bool audio = set.name.find(".wav") != std::string::npos;
    std::vector<Result> peerResults;
    // Each peer is measured once per set and its result shared by all the rows that compare with
    // it.
    for (const Method &peer : peers) peerResults.push_back(Measure(peer, set.data, true));
    for (const Pair &pair : pairs) {
      if (pair.kiln.audioOnly && !audio) continue;
      // Skips an audio method whose channel count does not fit the set. On stereo.wav the mono
      // methods give false != true and are skipped, while the stereo one gives false != false and
      // runs.
      if (pair.kiln.audioOnly && (set.name == "mono.wav") != (pair.kiln.name.find("mono") != std::string::npos))
        continue;
      const Result r = Measure(pair.kiln, set.data, !pair.kiln.audioOnly);
      allOk = allOk && r.ok;
      const Result &p = peerResults[static_cast<size_t>(pair.peer)];
      const std::string peerName = peers[static_cast<size_t>(pair.peer)].name;
      // One stored block on either side is enough to keep the row out of the ratios and the mean.
      if (r.storedBlocks || p.storedBlocks) {
        // Stored blocks are copied, not coded: their speed says nothing of the method.
        const char *label = r.Stored() || p.Stored() ? "stored" : "partly stored";
        printf("| %s | %s%s | %.1f | %.1f | %s | %s | %.1f | %.1f | %s | %s | %s |\n", set.name.c_str(),
               pair.kiln.name.c_str(), r.ok ? "" : " (MISMATCH)", r.packMBs, r.unpackMBs, size(r).c_str(),
               peerName.c_str(), p.packMBs, p.unpackMBs, size(p).c_str(), label, label);
      } else {
        printf("| %s | %s%s | %.1f | %.1f | %s | %s | %.1f | %.1f | %s | %.2f | %.2f |\n", set.name.c_str(),
               pair.kiln.name.c_str(), r.ok ? "" : " (MISMATCH)", r.packMBs, r.unpackMBs, size(r).c_str(),
               peerName.c_str(), p.packMBs, p.unpackMBs, size(p).c_str(), r.packMBs / p.packMBs,
               r.unpackMBs / p.unpackMBs);
        // Summed logarithms weigh a gain and an equal loss alike: ratios of 2.00 and 0.50 add up
        // to 0, a mean of 1.00, where a plain average would say 1.25.
        packLog += std::log(r.packMBs / p.packMBs);
        unpackLog += std::log(r.unpackMBs / p.unpackMBs);
        ++compared;
      }
      if (set.name == "text" && pair.kiln.name == "huffman type 0") {
        huffman0Pack = r.packMBs;
        huffman0Unpack = r.unpackMBs;
      }
      if (set.name == "text" && pair.kiln.name == "huffman type 2") huffman2Unpack = r.unpackMBs;
      // Shows each row as soon as it is measured, even when stdout is a pipe or a file.
      fflush(stdout);
    }
  }
  // With no row compared, the divisor of 1 avoids 0/0 and both means print as 1.00.
  printf("\nKiln/peer speed, geometric mean of the %d rows with no stored block: compress %.2f, decompress %.2f; "
         "huffman on text: type 0 compress %.1f MB/s, decompress %.1f MB/s, type 2 decompress %.1f MB/s\n",
         compared, std::exp(packLog / std::max(compared, 1)), std::exp(unpackLog / std::max(compared, 1)),
         huffman0Pack, huffman0Unpack, huffman2Unpack);
  // A mismatch does not stop the run: the table is completed and the exit status reports it.
  return allOk ? 0 : 1;
}
