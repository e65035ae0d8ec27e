// KRgn.h - two-dimensional regions: sets of axis-aligned rectangles with
// float coordinates, each carrying a 32-bit parameter of the caller's
// choosing, combined with the set operations of a region API.
//
// Regions are named by numeric handles (never 0). Every call takes the
// module's lock for its whole work. Calls return non-zero on success and 0
// on failure; bad arguments (a null rectangle or output, handle 0, a mode
// outside 1-6, a non-zero reserved word) store last error 87 and change
// nothing. A handle that names no region makes a call do nothing: it
// returns 0 and queries report 0 or an empty result.
#pragma once

#include <cstdint>

// left, top, right, bottom; empty when left >= right or top >= bottom.
struct RECTF {
  float left;
  float top;
  float right;
  float bottom;
};

// The integer form of a rectangle, in the same order.
struct KRGNRECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

typedef uint32_t HKRGN;

// Combine modes (the first five as in the platform's region API).
#ifndef RGN_AND
#define RGN_AND  1u  // the region becomes its intersection with the rectangle
#define RGN_OR   2u  // the rectangle is added
#define RGN_XOR  3u  // the parts covered by exactly one of the two remain
#define RGN_DIFF 4u  // the rectangle's area is removed
#define RGN_COPY 5u  // the area stays (sources may be split at the rectangle's edges)
#endif
#define KRGN_PARAMONLY 6u  // the rectangle is added for parameter queries only

int KRgnCreate(HKRGN *handle, uint32_t reserved);
int KRgnDelete(HKRGN handle);
// The copy has the same sources, disjoint rectangles, query cache, sequence
// counter and dirty state.
int KRgnDuplicate(HKRGN handle, HKRGN *newHandle, uint32_t reserved);
int KRgnClear(HKRGN handle);

int KRgnCombineRectf(HKRGN handle, const RECTF *rect, uint32_t param, uint32_t mode);
int KRgnCombineRect(HKRGN handle, const KRGNRECT *rect, uint32_t param, uint32_t mode);

// Moves every source, parameter-only ones included.
int KRgnOffsetf(HKRGN handle, float dx, float dy);
int KRgnOffset(HKRGN handle, int32_t dx, int32_t dy);

// The smallest rectangle around the area; all zeros when there is none.
int KRgnGetBoundingRectf(HKRGN handle, RECTF *rect);
int KRgnGetBoundingRect(HKRGN handle, KRGNRECT *rect);

// The region's area as disjoint rectangles, sorted by bottom edge and then
// left edge. On input *count is the array's capacity; on return the number
// written, or with a null array the number available.
int KRgnGetRectsf(HKRGN handle, uint32_t *count, RECTF *rects);
// Converts the float rectangles in place, truncating toward zero.
int KRgnGetRects(HKRGN handle, uint32_t *count, KRGNRECT *rects);

// The params of the sources under the rectangle (parameter-only sources
// included), one per combine, oldest first. *count as for KRgnGetRectsf.
int KRgnGetRectParamsf(HKRGN handle, const RECTF *rect, uint32_t *count, uint32_t *params);
int KRgnGetRectParams(HKRGN handle, const KRGNRECT *rect, uint32_t *count, uint32_t *params);

// 1 when the area contains the point (left and top edges inclusive).
int KRgnIsPointInRegionf(HKRGN handle, float x, float y);
int KRgnIsPointInRegion(HKRGN handle, int32_t x, int32_t y);
// 1 when the area overlaps the rectangle.
int KRgnIsRectInRegionf(HKRGN handle, const RECTF *rect);
int KRgnIsRectInRegion(HKRGN handle, const KRGNRECT *rect);

// Frees every region; the library's shutdown calls it.
void KRgnDestroy();
