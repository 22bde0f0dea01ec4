// The geometry value classes: the value itself in the data block, its
// fields read and written by the host's standard accessors.
#include "family.h"

#include <Foundation/NSGeometry.h>
#include <Foundation/NSRange.h>

#include <cstddef>

using namespace xkt::family;

namespace {

// Describes four plain value classes to the host by layout alone. Each property table gives the
// offset of a field in the native struct, and geometryClass joins a table with the struct's size
// into a class record. No handle or native object is involved, so there is nothing to register or
// release.
REALproperty PointProperties[] = {
    StandardProperty("x", "Single", offsetof(NSPoint, x)),
    StandardProperty("y", "Single", offsetof(NSPoint, y)),
};

REALproperty SizeProperties[] = {
    StandardProperty("width", "Single", offsetof(NSSize, width)),
    StandardProperty("height", "Single", offsetof(NSSize, height)),
};

// Offsets are summed because the fields sit in nested structs. With 4-byte fields, width is 8 + 0
// = 8 and height 8 + 4 = 12.
REALproperty RectProperties[] = {
    StandardProperty("x", "Single", offsetof(NSRect, origin) + offsetof(NSPoint, x)),
    StandardProperty("y", "Single", offsetof(NSRect, origin) + offsetof(NSPoint, y)),
    StandardProperty("width", "Single", offsetof(NSRect, size) + offsetof(NSSize, width)),
    StandardProperty("height", "Single", offsetof(NSRect, size) + offsetof(NSSize, height)),
};

REALproperty RangeProperties[] = {
    StandardProperty("location", "UInt32", offsetof(NSRange, location)),
    StandardProperty("length", "UInt32", offsetof(NSRange, length)),
};

REALclassDefinition geometryClass(const char* name, uintptr_t dataSize, REALproperty* properties,
                                  size_t count) {
  // Zeroed first, so members not set below, such as constructor, destructor and methods, stay
  // empty.
  REALclassDefinition d{};
  d.version = kREALPluginInterfaceVersion;
  d.name = name;
  d.dataSize = dataSize;
  // Only the pointer is kept, so the table must live as long as the record.
  d.properties = properties;
  d.propertyCount = count;
  d.flags = kClassFlags;
  return d;
}

}  // namespace

REALclassDefinition NSPointXKTClass =
    geometryClass("NSPointXKT", sizeof(NSPoint), PointProperties, std::size(PointProperties));
REALclassDefinition NSSizeXKTClass =
    geometryClass("NSSizeXKT", sizeof(NSSize), SizeProperties, std::size(SizeProperties));
REALclassDefinition NSRectXKTClass =
    geometryClass("NSRectXKT", sizeof(NSRect), RectProperties, std::size(RectProperties));
REALclassDefinition NSRangeXKTClass =
    geometryClass("NSRangeXKT", sizeof(NSRange), RangeProperties, std::size(RangeProperties));
