// kar_loose.h - writers of the file layer's loose forms: ".bz" compressed
// loose files and per-file ".KAR" wrappers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The ".bz" image of the contents at the zlib level; false when zlib fails.
bool KarBuildBzImage(const std::vector<uint8_t> &contents, int level, std::vector<uint8_t> *image);
// Writes INPUT.bz (or output when not empty). 0 on success, 1 for an
// unusable input, 2 when the output cannot be written; *error says why.
int KarPackBz(const std::string &input, std::string output, std::string *error);
// Writes INPUT.KAR (or output), a KAR archive holding the input under its
// base name, zlib-compressed. The same results.
int KarWrapFile(const std::string &input, std::string output, std::string *error);
