// Points, sizes and rectangles with 32-bit floats, as on the original 32-bit
// platform.
#pragma once

#include <Foundation/NSRange.h>

// Every struct below is built from this type, so widening it to double would break the size
// assertions and change the layout callers rely on.
typedef float CGFloat;

typedef struct _NSPoint {
  CGFloat x;
  CGFloat y;
} NSPoint;
typedef struct _NSSize {
  CGFloat width;
  CGFloat height;
} NSSize;
typedef struct _NSRect {
  NSPoint origin;
  NSSize size;
} NSRect;
typedef NSPoint* NSPointPointer;
typedef NSSize* NSSizePointer;
typedef NSRect* NSRectPointer;

// Two 4-byte floats make 8 bytes and a rectangle is two such pairs, 16; an added field or wider
// type stops the build here.
static_assert(sizeof(NSPoint) == 8, "NSPoint keeps the 32-bit layout");
static_assert(sizeof(NSSize) == 8, "NSSize keeps the 32-bit layout");
static_assert(sizeof(NSRect) == 16, "NSRect keeps the 32-bit layout");

inline NSPoint NSMakePoint(CGFloat x, CGFloat y) { return NSPoint{x, y}; }
inline NSSize NSMakeSize(CGFloat w, CGFloat h) { return NSSize{w, h}; }
inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  return NSRect{NSPoint{x, y}, NSSize{w, h}};
}

inline constexpr NSPoint NSZeroPoint{0.0f, 0.0f};
inline constexpr NSSize NSZeroSize{0.0f, 0.0f};
inline constexpr NSRect NSZeroRect{{0.0f, 0.0f}, {0.0f, 0.0f}};

inline CGFloat NSMinX(NSRect r) { return r.origin.x; }
inline CGFloat NSMinY(NSRect r) { return r.origin.y; }
// The far edge is computed, not stored, and sizes are not normalised: x 10 with width -4 gives 6,
// less than NSMinX.
inline CGFloat NSMaxX(NSRect r) { return r.origin.x + r.size.width; }
inline CGFloat NSMaxY(NSRect r) { return r.origin.y + r.size.height; }
inline CGFloat NSMidX(NSRect r) { return r.origin.x + r.size.width * 0.5f; }
inline CGFloat NSMidY(NSRect r) { return r.origin.y + r.size.height * 0.5f; }
inline CGFloat NSWidth(NSRect r) { return r.size.width; }
inline CGFloat NSHeight(NSRect r) { return r.size.height; }
// Exact float comparison with no tolerance, so values that differ only by rounding are unequal,
// and a NaN coordinate equals nothing.
inline BOOL NSEqualPoints(NSPoint a, NSPoint b) { return (a.x == b.x && a.y == b.y) ? YES : NO; }
inline BOOL NSEqualSizes(NSSize a, NSSize b) {
  return (a.width == b.width && a.height == b.height) ? YES : NO;
}
inline BOOL NSEqualRects(NSRect a, NSRect b) {
  return (NSEqualPoints(a.origin, b.origin) && NSEqualSizes(a.size, b.size)) ? YES : NO;
}
inline BOOL NSIsEmptyRect(NSRect r) { return (r.size.width <= 0 || r.size.height <= 0) ? YES : NO; }
// Half-open test: in {0, 0, 10, 10} the point (0, 0) is inside but (10, 5) is not, so rectangles
// sharing an edge don't both claim it. A zero or negative size contains no point.
inline BOOL NSPointInRect(NSPoint p, NSRect r) {
  return (p.x >= NSMinX(r) && p.x < NSMaxX(r) && p.y >= NSMinY(r) && p.y < NSMaxY(r)) ? YES : NO;
}
// Each side moves in, so the size loses twice the inset: {0, 0, 10, 10} by (2, 3) gives {2, 3, 6,
// 4}. Negative insets grow it; nothing clamps, so dx 6 leaves width -2, which NSIsEmptyRect
// reports as empty.
inline NSRect NSInsetRect(NSRect r, CGFloat dx, CGFloat dy) {
  return NSMakeRect(r.origin.x + dx, r.origin.y + dy, r.size.width - 2 * dx,
                    r.size.height - 2 * dy);
}
inline NSRect NSOffsetRect(NSRect r, CGFloat dx, CGFloat dy) {
  return NSMakeRect(r.origin.x + dx, r.origin.y + dy, r.size.width, r.size.height);
}

// "{x, y}", "{w, h}", "{{x, y}, {w, h}}" (shortest %g form), autoreleased.
XKT_EXPORT NSString* NSStringFromPoint(NSPoint p);
XKT_EXPORT NSString* NSStringFromSize(NSSize s);
XKT_EXPORT NSString* NSStringFromRect(NSRect r);
