// Drives a unit stack (alignment over an optional stream cipher over a file,
// or over an unbuffered file, reached through an optional reference unit)
// with random reads, writes, size changes and flushes, and checks every read
// and the file left behind against a plain byte model.
//
// The stream cipher restarts its keystream per transfer, so with it the
// stack is used the way archives use it: one block per transfer, no gaps.
#include "IOUnit.h"
#include "KMem.h"
#include "KPlatFile.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string g_path;

struct Input {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint32_t Byte() { return at < size ? data[at++] : 0; }
  uint32_t Word() { return Byte() | Byte() << 8; }
  bool Done() const { return at >= size; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  KMemInitialize();
  // Memory-backed where there is such a folder: flushes cost nothing there.
  const char *folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  g_path = std::string(folder) + "/kiln-fuzz-iounit-" + std::to_string(getpid());
  atexit([] { unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  const uint32_t config = in.Byte();
  // Archives put the cipher under exact-size blocks: padding written raw
  // under a cipher would read back as noise.
  const bool cipher = config & 1, ref = config & 2, exact = cipher || (config & 4),
             unbuffered = (config & 0x18) == 0x18;
  const bool runs = !cipher && (config & 0x20);
  uint32_t blockSize = unbuffered ? 4096 : 1 + in.Word() % 5000;
  const uint32_t blockCount = 1 + in.Byte() % 6;
  const uint64_t base = unbuffered ? 0 : in.Word();
  const uint64_t phase = base % blockSize;

  std::vector<uint8_t> model(in.Word() % 20000);
  for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<uint8_t>(i * 131 + 7);
  {
    std::ofstream(g_path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(model.data()), static_cast<std::streamsize>(model.size()));
  }
  IOFILEUNIT_OPEN open = {g_path.c_str(), KPLAT_GENERIC_READ | KPLAT_GENERIC_WRITE, 0, KPLAT_OPEN_EXISTING,
                          unbuffered ? KPLAT_FILE_FLAG_NO_BUFFERING : 0u};
  IOUnit *unit = IOFileUnitCreate(&open, 0);
  if (!unit) __builtin_trap();
  if (cipher) {
    // The cipher deciphers what is on disk: start from an enciphered copy.
    static const char kKey[] = "fuzz key";
    IOARC4UNIT_CREATE create = {kKey, 8, blockSize};
    unit = IOARC4UnitCreate(&create, unit);
    for (uint64_t at = 0; at < model.size(); at += blockSize) {
      uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(blockSize, model.size() - at));
      if (!unit->Write(model.data() + at, at, piece)) __builtin_trap();
    }
    // The cipher's grid starts at 0.
  }
  IOALIGNUNIT_CREATE align = {cipher ? 0 : base, blockSize, blockCount, runs, exact, unbuffered ? 4096u : 1u};
  const uint64_t start = cipher ? 0 : phase;
  IOUnit *top = IOAlignUnitCreate(&align, unit);
  if (!top) __builtin_trap();
  if (ref) {
    IOREFUNIT_CREATE create = {top};
    IOUnit *second = IORefUnitCreate(&create, 0);
    IOUnitRelease(top);
    top = second;
  }
  uint64_t logical = 0;
  if (!top->GetSize(&logical)) __builtin_trap();
  if (logical < model.size() || (exact && logical != model.size())) __builtin_trap();
  model.resize(logical);

  std::vector<uint8_t> buffer;
  for (int steps = 0; steps < 64 && !in.Done(); ++steps) {
    const uint32_t op = in.Byte() % 8;
    uint64_t offset = start + in.Word() % (model.size() + 2 * blockSize + 1);
    const uint32_t count = in.Word() % (3 * blockSize + 1);
    if (op < 4) {
      buffer.assign(count, 0xEE);
      uint32_t got = 0;
      const bool ok = top->Read(buffer.data(), offset, count, op & 1 ? &got : nullptr);
      const bool inside = op & 1 ? offset < model.size() : offset < model.size() && offset + count <= model.size();
      if (ok != inside) __builtin_trap();
      if (!ok) continue;
      if (!(op & 1)) got = count;
      if (got != std::min<uint64_t>(count, model.size() - offset)) __builtin_trap();
      if (got && memcmp(buffer.data(), model.data() + offset, got) != 0) __builtin_trap();
    } else if (op < 7) {
      if (cipher && offset > model.size()) offset = model.size() > start ? model.size() : start;
      buffer.resize(count);
      for (uint32_t i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>(in.Byte() + i);
      if (!top->Write(buffer.data(), offset, count)) __builtin_trap();
      if (count && offset + count > model.size()) model.resize(offset + count);
      if (count) memcpy(model.data() + offset, buffer.data(), count);
    } else if (in.Byte() & 1) {
      uint64_t newSize = start + in.Word() % (model.size() + blockSize);
      if (cipher && newSize > model.size()) newSize = model.size();
      if (!top->SetSize(newSize)) __builtin_trap();
      model.resize(newSize);
    } else if (!top->Flush()) {
      __builtin_trap();
    }
  }
  IOUnitRelease(top);

  // What the stack left on disk reads back as the model, through a fresh
  // stack of the same kind.
  std::ifstream file(g_path, std::ios::binary);
  std::vector<uint8_t> disk((std::istreambuf_iterator<char>(file)), {});
  if (exact && disk.size() != model.size()) __builtin_trap();
  if (!cipher) {
    // Without exact size the model's last block counts whole while the file
    // may end inside it: what the file lacks must be zeros in the model.
    for (size_t i = start; i < model.size(); ++i) {
      if (model[i] != (i < disk.size() ? disk[i] : 0)) __builtin_trap();
    }
  } else {
    open.flagsAndAttributes = 0;
    IOARC4UNIT_CREATE create = {"fuzz key", 8, blockSize};
    IOUnit *check = IOAlignUnitCreate(&align, IOARC4UnitCreate(&create, IOFileUnitCreate(&open, 0)));
    buffer.resize(model.size());
    if (!check || (!model.empty() && !check->Read(buffer.data(), 0, static_cast<uint32_t>(model.size()), nullptr)) ||
        buffer != model)
      __builtin_trap();
    IOUnitRelease(check);
  }
  return 0;
}
