// KDir.h - lists the entries of one folder, one name per call.
//
// Names are 8-bit: passed to the platform unchanged, or UTF-8 when library
// option 11 (KOPT_UTF8) is set, in which case the platform's wide calls are
// used and names are converted both ways.
#pragma once

#include <cstdint>

struct KDirSearch;

// Starts listing the folder. Trailing separators ('\' or '/') are ignored,
// except a path's first character. Returns null when the path does not name
// an existing folder, or is longer than 257 characters (last error 206);
// nothing stays allocated then.
KDirSearch *KDirOpen(const char *path);
// The next entry's name, "." and ".." included, in the platform's order.
// The text lives inside the search until the next call. Null when there are
// no more entries or the platform's search failed; every later call is null
// too.
const char *KDirNext(KDirSearch *search);
// Ends the platform's search and frees the search. A null search is ignored.
void KDirClose(KDirSearch *search);
