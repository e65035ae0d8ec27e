// kar_loose.cpp - kiln-kar's writers of the file layer's loose forms: the
// ".bz" compressed loose file and the per-file ".KAR" wrapper.
//
// A ".bz" file is a 24-byte header {uncompressed size (32-bit little
// endian), "BZ00", MD5 of the contents} followed by one zlib stream of the
// contents. A wrapper is a KAR archive named like the file plus ".KAR" that
// holds the file under its base name.
#include "kar_loose.h"

#include "kar_archive.h"

#include "KComp.h"
#include "KMd5.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// Whether a size passes what a 32-bit field holds (never, where size_t is 32 bits).
bool Over4GiB(uint64_t size) { return size > 0xFFFFFFFFull; }

bool ReadInput(const std::string &path, std::vector<uint8_t> *bytes, std::string *error) {
  std::error_code code;
  if (!fs::is_regular_file(path, code)) {
    *error = path + ": not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    *error = path + ": cannot be read";
    return false;
  }
  if (Over4GiB(bytes->size())) {
    *error = path + ": larger than 4 GiB";
    return false;
  }
  return true;
}

}  // namespace

bool KarBuildBzImage(const std::vector<uint8_t> &contents, int level, std::vector<uint8_t> *image) {
  uLongf packedSize = compressBound(contents.size());
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, contents.data(), contents.size(), level) != Z_OK) return false;
  image->assign(24, 0);
  const uint32_t size = static_cast<uint32_t>(contents.size());
  for (int i = 0; i < 4; ++i) (*image)[i] = static_cast<uint8_t>(size >> (8 * i));
  memcpy(image->data() + 4, "BZ00", 4);
  KMD5_CONTEXT context;
  MD5Init(&context);
  MD5Update(&context, contents.data(), size);
  MD5Final(&context, image->data() + 8);
  image->insert(image->end(), packed.begin(), packed.begin() + packedSize);
  return true;
}

int KarPackBz(const std::string &input, std::string output, std::string *error) {
  std::vector<uint8_t> contents, image;
  if (!ReadInput(input, &contents, error)) return 1;
  if (output.empty()) output = input + ".bz";
  if (!KarBuildBzImage(contents, Z_BEST_COMPRESSION, &image)) {
    *error = input + ": cannot be compressed";
    return 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    *error = output + ": cannot be written";
    return 2;
  }
  printf("%s: %zu bytes, %zu stored\n", output.c_str(), contents.size(), image.size());
  return 0;
}

int KarWrapFile(const std::string &input, std::string output, std::string *error) {
  std::vector<uint8_t> contents;
  if (!ReadInput(input, &contents, error)) return 1;
  if (output.empty()) output = input + ".KAR";
  const size_t size = contents.size();
  KarWriter writer;
  KarFileOptions options;
  options.compressMask = KCOMP_ZLIB;
  if (!writer.AddFile(fs::path(input).filename().string(), std::move(contents), options, 0, error)) return 2;
  if (!writer.Write(output, KarArchiveOptions{}, {}, error)) return 2;
  printf("%s: holds %s, %zu bytes\n", output.c_str(), fs::path(input).filename().string().c_str(), size);
  return 0;
}
