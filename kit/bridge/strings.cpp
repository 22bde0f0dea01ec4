// Strings, data, dates and file locations in both directions.
#include "bridge.h"

#include <CoreFoundation/CFString.h>
#include <Foundation/NSCalendarDate.h>
#include <Foundation/NSData.h>
#include <Foundation/NSString.h>
#include <Foundation/NSTimeZone.h>
#include <Foundation/NSURL.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using xkt::frame::CFOwned;
using xkt::frame::HostObject;

namespace {

// Strings of at most this many UTF-16 units take the stack buffer; a unit
// needs at most 6 bytes of UTF-8 in the worst case the heap path allows for.
constexpr CFIndex kStackUnits = 99;
// The longest string for this buffer needs 99 * 6 = 594 bytes by that estimate, which leaves room
// for the terminating zero.
constexpr CFIndex kStackBufferSize = 600;

// The heap buffer comes from calloc, so it has to go back through free, not delete.
struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

// The host string record: word 1 the buffer (text from its second byte),
// word 3 the length in bytes.
inline const char* recordText(REALstringStruct* s) { return s->buffer ? s->buffer + 1 : nullptr; }
inline size_t recordLength(REALstringStruct* s) { return static_cast<size_t>(s->length); }

// A mutable copy in canonical decomposition, or the string itself when no
// copy can be made. Owned by the caller either way.
CFStringRef decomposedCopy(CFStringRef s) {
  // The limit of 0 lets the copy grow, which decomposition needs: a precomposed e with acute
  // accent is one unit and becomes two, the letter and U+0301.
  CFMutableStringRef copy = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, s);
  // The extra retain lets the caller release the result in the same way whether or not a copy was
  // made.
  if (copy == nullptr) return static_cast<CFStringRef>(CFRetain(s));
  CFStringNormalize(copy, kCFStringNormalizationFormD);
  return copy;
}

}  // namespace

// Short strings are converted on the stack and longer ones in a heap buffer. Null also stands for
// a failed conversion, so a caller cannot tell that from an empty string.
REALstringStruct* CFString2RBString(CFStringRef string) {
  if (string == nullptr) return nullptr;
  CFIndex length = CFStringGetLength(string);
  if (length < 1) return nullptr;
  if (length <= kStackUnits) {
    char buffer[kStackBufferSize + 1];
    if (!CFStringGetCString(string, buffer, kStackBufferSize, kCFStringEncodingUTF8))
      return nullptr;
    // The host wants the length in bytes, which differs from the unit count: a single accented e
    // is one UTF-16 unit but two bytes of UTF-8.
    return REALBuildUnicodeString(buffer, static_cast<int>(std::strlen(buffer)), kUTF8Encoding);
  }
  long long size = static_cast<long long>(length) * 6;
  // The host takes an int length, so the size must fit 32 bits. The longest string let through has
  // 357913941 units (2147483646 bytes); one more unit gives 2147483652 and answers null.
  if (static_cast<int32_t>(size) < 0 || size != static_cast<int32_t>(size)) return nullptr;
  std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::calloc(size, 1)));
  if (!buffer) return nullptr;
  if (!CFStringGetCString(string, buffer.get(), static_cast<CFIndex>(size), kCFStringEncodingUTF8))
    return nullptr;
  return REALBuildUnicodeString(buffer.get(), static_cast<int>(std::strlen(buffer.get())),
                                kUTF8Encoding);
}

REALstringStruct* NSStringRB(NSString* string) {
  if (string == nil) return nullptr;
  return CFString2RBString(string);
}

// Tries the host's own conversions first and decodes the string record by hand only when they
// answer null. Each path yields a reference the caller must release.
CFStringRef RBString2CFString(REALstringStruct* string) {
  if (string == nullptr) return nullptr;
  // The copying call is used only from host version 2012.0 on; if it answers null, the older call
  // below still gets its turn.
  if (rbversion_rbversion >= 2012.0) {
    if (CFStringRef s = REALCopyStringCFString(string)) return s;
  }
  if (CFStringRef s = REALGetStringCFString(string, 0)) return s;

  CFStringEncoding encoding = static_cast<CFStringEncoding>(REALGetStringEncoding(string));
  // The host's code 0xFFFF is not passed on to Core Foundation; such text is read as MacRoman.
  if (encoding == 0xFFFF) encoding = kCFStringEncodingMacRoman;
  const char* text = recordText(string);
  if (text == nullptr) return nullptr;
  // UTF-16 text can contain zero bytes, so it is taken by length and not as a C string. The
  // halving turns bytes into units and drops an odd last byte: 7 bytes give 3 units.
  if (encoding == kCFStringEncodingUTF16) {
    return CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(text),
                                        static_cast<CFIndex>(recordLength(string) / 2));
  }
  return CFStringCreateWithCString(kCFAllocatorDefault, text, encoding);
}

NSString* NewNSString(REALstringStruct* string) {
  if (string == nullptr) return nil;
  CFStringRef s = RBString2CFString(string);
  if (s == nullptr) return nil;
  // CFString and NSString are toll-free bridged, so the cast is enough. The autorelease gives up
  // the owned reference, so a caller that keeps the string beyond the current pool must retain it.
  return static_cast<NSString*>(const_cast<__CFString*>(s))->autorelease();
}

REALmemoryBlockStruct* NSDataRB(NSData* data) {
  if (data == nil) return nullptr;
  return REALBuildMemoryblock(data->bytes(), static_cast<int>(data->length()));
}

NSData* NewNSData(REALmemoryBlockStruct* block) {
  if (block == nullptr) return nil;
  void* bytes = REALMemoryBlockGetPtr(block);
  long size = REALMemoryBlockGetSize(block);
  // dataWithBytes copies the bytes, so later changes to the memory block do not reach the NSData.
  return NSData::dataWithBytesLength(bytes, static_cast<NSUInteger>(size));
}

REALobjectStruct* NSDateRB(NSDate* date) {
  if (date == nil) return nullptr;
  // A calendar date is used because it splits the instant into components in its time zone, by
  // default the local one. Only whole seconds are carried over; the fraction is lost.
  Ref<NSCalendarDate> calendarDate = Ref<NSCalendarDate>::adopt(
      NSCalendarDate::alloc()->initWithTimeIntervalSinceReferenceDate(
          date->timeIntervalSinceReferenceDate()));
  if (!calendarDate) return nullptr;
  REALobjectStruct* hostDate = REALnewInstance("Date");
  if (hostDate == nullptr) return nullptr;
  long year = calendarDate->yearOfCommonEra();
  long month = calendarDate->monthOfYear();
  long day = calendarDate->dayOfMonth();
  long second = calendarDate->secondOfMinute();
  long minute = calendarDate->minuteOfHour();
  long hour = calendarDate->hourOfDay();
  REALSetPropValue(hostDate, "Year", year);
  REALSetPropValue(hostDate, "Month", month);
  REALSetPropValue(hostDate, "Day", day);
  REALSetPropValue(hostDate, "Hour", hour);
  REALSetPropValue(hostDate, "Minute", minute);
  REALSetPropValue(hostDate, "Second", second);
  return hostDate;
}

NSCalendarDate* NewNSDate(REALobjectStruct* hostDate) {
  if (hostDate == nullptr) return nil;
  long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The chain stops at the first property that cannot be read, so an object without all six date
  // properties gives nil and not a partly filled date.
  if (!REALGetPropValue(hostDate, "Year", &year) || !REALGetPropValue(hostDate, "Month", &month) ||
      !REALGetPropValue(hostDate, "Day", &day) || !REALGetPropValue(hostDate, "Hour", &hour) ||
      !REALGetPropValue(hostDate, "Minute", &minute) ||
      !REALGetPropValue(hostDate, "Second", &second))
    return nil;
  // The components are read in the local time zone, the counterpart of NSDateRB, which writes
  // local wall-clock values.
  return NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(
      year, static_cast<NSUInteger>(month), static_cast<NSUInteger>(day),
      static_cast<NSUInteger>(hour), static_cast<NSUInteger>(minute),
      static_cast<NSUInteger>(second), NSTimeZone::localTimeZone());
}

REALstringStruct* NSURLRB(NSURL* url) {
  if (url == nil) return nullptr;
  NSString* text = url->absoluteString();
  if (text == nil) return nullptr;
  return CFString2RBString(text);
}

REALfolderItemStruct* CFURL2RBFile(CFURLRef url) {
  if (url == nullptr) return nullptr;
  FSRef ref;
  // An FSRef can only refer to an existing item, so this call also serves as the test for
  // existence.
  if (CFURLGetFSRef(url, &ref)) return REALFolderItemFromFSRef(ref);

  // The item does not exist yet: its parent folder and its name.
  CFOwned<CFURLRef> parentURL(CFURLCreateCopyDeletingLastPathComponent(kCFAllocatorDefault, url));
  if (!parentURL) return nullptr;
  FSRef parent;
  // Only the last path component may be missing. For /a/b/c.txt the folder /a/b must exist,
  // otherwise the answer is null.
  if (!CFURLGetFSRef(parentURL.get(), &parent)) return nullptr;
  CFOwned<CFStringRef> component(CFURLCopyLastPathComponent(url));
  if (!component) return nullptr;
  // HFS Plus stores file names in decomposed form, so the name is brought into that form before it
  // goes into the HFS name record.
  CFOwned<CFStringRef> decomposed(decomposedCopy(component.get()));

  HFSUniStr255 name{};
  CFIndex length = CFStringGetLength(decomposed.get());
  if (length < 0) length = 0;
  // The name record has room for 255 units; a longer name is cut there, counted after
  // decomposition.
  if (length > 255) length = 255;
  name.length = static_cast<UInt16>(length);
  CFStringGetCharacters(decomposed.get(), CFRangeMake(0, length), name.unicode);
  return REALFolderItemFromParentFSRef(parent, name);
}

REALfolderItemStruct* NSURLRBFile(NSURL* url) { return CFURL2RBFile(url); }

// Makes up to three attempts: the item's own FSRef, then the parent's URL plus the name, and last
// an FSSpec.
CFURLRef MakeCFURLfromFolderItem(REALfolderItemStruct* item) {
  if (item == nullptr) return nullptr;
  FSRef ref;
  if (REALFSRefFromFolderItem(item, &ref, nullptr)) {
    if (CFURLRef url = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref)) return url;
  }

  // An item that does not exist: the host gives its parent and its name.
  HFSUniStr255 name{};
  FSRef parent;
  if (REALFSRefFromFolderItem(item, &parent, &name)) {
    CFOwned<CFURLRef> parentURL(CFURLCreateFromFSRef(kCFAllocatorDefault, &parent));
    // Without a parent URL or a name there is nothing to append, and control falls through to the
    // FSSpec attempt.
    if (parentURL && name.length != 0) {
      CFOwned<CFStringRef> component(
          CFStringCreateWithCharacters(kCFAllocatorDefault, name.unicode, name.length));
      if (component) {
        CFOwned<CFStringRef> decomposed(decomposedCopy(component.get()));
        // The false marks the item as not a directory, so the URL gets no trailing slash. The
        // result is returned directly, even when it is null.
        return CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, parentURL.get(),
                                                     decomposed.get(), false);
      }
    }
  }

  FSSpec fileSpec;
  if (!REALFSSpecFromFolderItem(&fileSpec, item)) return nullptr;
  // FSpMakeFSRef fails for an item that does not exist, so this last attempt can only yield
  // existing items.
  if (FSpMakeFSRef(&fileSpec, &ref) != noErr) return nullptr;
  return CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
}

NSURL* NewNSURLfile(REALfolderItemStruct* item) {
  if (item == nullptr) return nil;
  CFURLRef url = MakeCFURLfromFolderItem(item);
  if (url == nullptr) return nil;
  return static_cast<NSURL*>(const_cast<__CFURL*>(url))->autorelease();
}
