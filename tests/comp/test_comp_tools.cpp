// Cross-checks with independent tools: Python's zlib and the bzip2 command
// read what the compressor writes, and what they write expands through the
// dispatcher.
#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "KComp.h"
#include "KCompInternal.h"
#include "comp_data.h"

namespace {

namespace fs = std::filesystem;

// Passes data between the library and outside programs through files in a temporary folder made
// for one test. A compressed block is a method byte followed by that method's own stream, so a
// test drops the first byte before a tool reads the stream, and puts the byte in front of a stream
// a tool wrote. The fixture creates and removes the folder and names its files for C++ and for the
// shell, while Compress and Decompress wrap the library calls and check their results.
class CompTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ktest::HostShell()) GTEST_SKIP() << "python3 and bzip2 are run by a POSIX shell";
    dir_ = fs::temp_directory_path() / ("kiln-comp-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  // GoogleTest calls this even when SetUp skipped the test. The folder name is still empty then,
  // and the check keeps remove_all from being called without a folder.
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Path(const char *name) const { return (dir_ / name).string(); }
  // The same file as the shell's programs name it.
  std::string Host(const char *name) const { return ktest::ShellQuote(ktest::HostPath(Path(name))); }
  static void Write(const std::string &path, const uint8_t *data, size_t size) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a shell command opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data), static_cast<long>(size));
  }
  static Bytes Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static int Run(const std::string &command) { return ktest::Shell(command); }

  fs::path dir_;
};

const char kPythonInflate[] =
    "python3 -c \"import sys, zlib; d = open(sys.argv[1], 'rb').read(); "
    "open(sys.argv[2], 'wb').write(zlib.decompress(d))\" ";
const char kPythonDeflate[] =
    "python3 -c \"import sys, zlib; d = open(sys.argv[1], 'rb').read(); "
    "open(sys.argv[2], 'wb').write(zlib.compress(d, int(sys.argv[3])))\" ";

Bytes Compress(const Bytes &in, uint32_t mask, int level) {
  // The buffer is only as large as the input, so the method byte and the stream must fit in that
  // space. The size goes in as the capacity and comes back as the length used.
  Bytes out(in.size());
  uint32_t size = static_cast<uint32_t>(out.size());
  EXPECT_EQ(KCompCompress(out.data(), &size, in.data(), static_cast<uint32_t>(in.size()), mask, 0, level), 1);
  out.resize(size);
  return out;
}

Bytes Decompress(const Bytes &block, size_t uncompressed) {
  Bytes out(uncompressed);
  uint32_t size = static_cast<uint32_t>(uncompressed);
  EXPECT_EQ(KCompDecompress(out.data(), &size, block.data(), static_cast<uint32_t>(block.size())), 1);
  out.resize(size);
  return out;
}

TEST_F(CompTools, PythonInflatesTheZlibMethod) {
  const Bytes data = TextBytes(60000, 31);
  for (int level : {0, 1, 2, 3}) {
    const Bytes block = Compress(data, KCOMP_ZLIB, level);
    ASSERT_EQ(block[0], KCOMP_ZLIB);
    Write(Path("z"), block.data() + 1, block.size() - 1);
    // zlib.decompress raises an exception on a damaged or cut stream, which makes python3 exit
    // with a nonzero status, so a bad stream already stops the test here.
    ASSERT_EQ(Run(kPythonInflate + Host("z") + " " + Host("out")), 0);
    EXPECT_EQ(Read(Path("out")), data) << level;
  }
}

TEST_F(CompTools, PythonDeflateExpandsThroughTheDispatcher) {
  const Bytes data = SparseBytes(50000, 32);
  Write(Path("in"), data.data(), data.size());
  for (int level : {1, 6, 9}) {
    ASSERT_EQ(Run(kPythonDeflate + Host("in") + " " + Host("z") + " " + std::to_string(level)), 0);
    Bytes block = {KCOMP_ZLIB};
    const Bytes stream = Read(Path("z"));
    block.insert(block.end(), stream.begin(), stream.end());
    EXPECT_EQ(Decompress(block, data.size()), data) << level;
  }
}

TEST_F(CompTools, Bzip2CommandReadsAndWritesTheBzip2Method) {
  if (!KILN_HAVE_BZIP2) GTEST_SKIP() << "this build has no libbz2, so no bzip2 method";
  const Bytes data = TextBytes(120000, 33);
  const Bytes block = Compress(data, KCOMP_BZIP2, 0);
  ASSERT_EQ(block[0], KCOMP_BZIP2);
  Write(Path("a.bz2"), block.data() + 1, block.size() - 1);
  // With -c the tool writes to standard output, so the redirection chooses the result's name and
  // the input file stays in place.
  ASSERT_EQ(Run("bzip2 -d -c " + Host("a.bz2") + " > " + Host("a")), 0);
  EXPECT_EQ(Read(Path("a")), data);

  const Bytes other = SparseBytes(90000, 34);
  Write(Path("b"), other.data(), other.size());
  ASSERT_EQ(Run("bzip2 -9 -c " + Host("b") + " > " + Host("b.bz2")), 0);
  Bytes theirs = {KCOMP_BZIP2};
  const Bytes stream = Read(Path("b.bz2"));
  theirs.insert(theirs.end(), stream.begin(), stream.end());
  EXPECT_EQ(Decompress(theirs, other.size()), other);
}

}  // namespace
