// CoreFoundation basics: the scalar types, ranges, allocators and the
// functions that work on any CF object (CFRetain, CFRelease, CFEqual, ...).
//
// CF objects are platform objects: every CFTypeRef points at an NSObject, so
// CFRetain/CFRelease/CFGetRetainCount act on the object's reference count
// and CFEqual/CFHash/CFCopyDescription send isEqual:/hash/description.
// Allocators are accepted everywhere and ignored.
#pragma once

#include <Foundation/NSObject.h>

#include <cstdint>

typedef unsigned char Boolean;
typedef unsigned char UInt8;
typedef signed char SInt8;
typedef unsigned short UInt16;
typedef signed short SInt16;
typedef unsigned int UInt32;
typedef signed int SInt32;
typedef unsigned long long UInt64;
typedef signed long long SInt64;
typedef float Float32;
typedef double Float64;
typedef uint16_t UniChar;
typedef UInt32 UTF32Char;

typedef long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef unsigned long CFTypeID;
typedef const void* CFTypeRef;

struct __CFAllocator;
typedef const struct __CFAllocator* CFAllocatorRef;
static constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
static constexpr CFAllocatorRef kCFAllocatorSystemDefault = nullptr;
static constexpr CFAllocatorRef kCFAllocatorMalloc = nullptr;
static constexpr CFAllocatorRef kCFAllocatorNull = nullptr;

static constexpr CFIndex kCFNotFound = -1;

typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

inline CFRange CFRangeMake(CFIndex location, CFIndex length) { return CFRange{location, length}; }

typedef enum : CFIndex {
  kCFCompareLessThan = -1,
  kCFCompareEqualTo = 0,
  kCFCompareGreaterThan = 1
} CFComparisonResult;

typedef CFComparisonResult (*CFComparatorFunction)(const void* val1, const void* val2,
                                                   void* context);

// The CF families. Each is a class derived from NSObject that its NS
// counterpart derives from, so NSString* converts to CFStringRef and
// static_cast<NSString*>(const_cast<__CFString*>(ref)) goes back.
class __CFString;
typedef const __CFString* CFStringRef;
typedef __CFString* CFMutableStringRef;
class __CFArray;
typedef const __CFArray* CFArrayRef;
typedef __CFArray* CFMutableArrayRef;
class __CFDictionary;
typedef const __CFDictionary* CFDictionaryRef;
typedef __CFDictionary* CFMutableDictionaryRef;
class __CFData;
typedef const __CFData* CFDataRef;
typedef __CFData* CFMutableDataRef;
class __CFNumber;
typedef const __CFNumber* CFNumberRef;
class __CFBoolean;
typedef const __CFBoolean* CFBooleanRef;
struct __CFLocale;
typedef const struct __CFLocale* CFLocaleRef;

extern "C" {

// CFRetain answers its argument. CFRelease(NULL) does nothing.
XKT_EXPORT CFTypeRef CFRetain(CFTypeRef cf);
XKT_EXPORT void CFRelease(CFTypeRef cf);
// Gives an owned reference to the autorelease pool and answers cf.
XKT_EXPORT CFTypeRef CFAutorelease(CFTypeRef cf);
XKT_EXPORT CFIndex CFGetRetainCount(CFTypeRef cf);
XKT_EXPORT Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
XKT_EXPORT CFHashCode CFHash(CFTypeRef cf);
// Owned by the caller.
XKT_EXPORT CFStringRef CFCopyDescription(CFTypeRef cf);

// Writes the description of cf to standard error.
XKT_EXPORT void CFShow(CFTypeRef cf);

// Type identifiers of the CF families (the same object answers the type of
// its family: an NSString gives CFStringGetTypeID(), and so on).
XKT_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf);
XKT_EXPORT CFTypeID CFStringGetTypeID(void);
XKT_EXPORT CFTypeID CFNumberGetTypeID(void);
XKT_EXPORT CFTypeID CFBooleanGetTypeID(void);
XKT_EXPORT CFTypeID CFDataGetTypeID(void);
XKT_EXPORT CFTypeID CFArrayGetTypeID(void);
XKT_EXPORT CFTypeID CFDictionaryGetTypeID(void);
// Any other object answers this one.
XKT_EXPORT CFTypeID CFObjectGetTypeID(void);

}  // extern "C"
