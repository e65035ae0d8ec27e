// KPlatFileQuery.h - what a program asks about a file by name before it
// reads it whole: whether the name is a regular file, and its size.
//
// A named pipe, a device or a socket is no file to read whole: opening one
// can wait for ever for a writer, and its size says nothing about its bytes.
#pragma once

#include <cstdint>

// Non-zero when the path (links followed) names a regular file, with its
// size stored; 0 otherwise, with the last error: 2 or 3 when nothing is
// there, 5 for a folder or a file the caller may not look at, 50 for any
// other kind of file.
int KPlatGetRegularFileSize(const char *path, uint64_t *size);
