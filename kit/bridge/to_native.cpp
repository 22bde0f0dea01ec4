// Host variants, dictionaries and arrays to platform objects.
#include "bridge.h"

#include <Foundation/NSArray.h>
#include <Foundation/NSCalendarDate.h>
#include <Foundation/NSData.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSString.h>
#include <Foundation/NSURL.h>
#include <Foundation/NSValue.h>

#include <algorithm>

using xkt::frame::HostObject;
using xkt::frame::HostString;

namespace {

// Sibling classes whose wrappers stand for their native object itself, in
// the order they are tested.
constexpr const char* kHandleClasses[] = {
    "QuartzFilterXKT",           "NSImageXKT",
    "NSFontXKT",                 "NSViewXKT",
    "NSAttributedStringXKT",     "NSIndexSetXKT",
    "NSColorXKT",                "WebUIDelegateXKT",
    "WebResourceLoadDelegateXKT", "WebFrameLoadDelegateXKT",
    "WebDownloadDelegateXKT",    "DRBurnXKT",
};

// The variant's string: the absent string becomes the empty native string.
NSString* variantString(REALobjectStruct* variant) {
  HostString s(GetVariantString(variant));
  NSString* native = NewNSString(s.get());
  // Foundation collections cannot hold nil, so the empty string lets the result serve as an
  // element or a key.
  return native != nil ? native : NSSTR("");
}

// Picks the native form by the first test that matches: containers of bytes, files and
// dictionaries are converted, handle wrappers give up their native object, geometry is boxed in an
// NSValue. An object that matches none of these is turned into its string value.
id objectChain(REALobjectStruct* object) {
  if (IsMemoryBlock(object)) return NewNSData(reinterpret_cast<REALmemoryBlockStruct*>(object));
  if (IsFolderItem(object)) return NewNSURLfile(reinterpret_cast<REALfolderItemStruct*>(object));
  if (IsDictionary(object)) return NewNSDictionary(object);
  for (const char* className : kHandleClasses) {
    // GetHandle is used with its default class NSObject, so it raises for a handle that is not a
    // live object but does not compare the object with className. The result is the wrapped object
    // itself, with no retain added.
    if (REALObjectIsA(object, className)) return GetHandle(object);
  }
  // The geometry wrappers store the value in the data block. They must not go through GetHandle,
  // which would take the first bytes of the coordinates for a pointer.
  if (REALObjectIsA(object, "NSSizeXKT")) return NSValue::valueWithSize(GetNSSize(object));
  if (REALObjectIsA(object, "NSRectXKT")) return NSValue::valueWithRect(GetNSRect(object));
  if (REALObjectIsA(object, "NSRangeXKT")) return NSValue::valueWithRange(GetNSRange(object));
  if (REALObjectIsA(object, "NSPointXKT")) return NSValue::valueWithPoint(GetNSPoint(object));
  return variantString(object);
}

// The type is the array code plus the element code, so a string array arrives as 4096 + 8 = 4104.
// Each case reads into a variable of exactly the element's type, because REALGetArrayValue writes
// through an untyped address.
id arrayElements(REALobjectStruct* variant, int32_t type) {
  auto* array = reinterpret_cast<REALarrayStruct*>(variant);
  NSMutableArray* list = NSMutableArray::array();
  long upperBound = REALGetArrayUBound(array);
  // An empty array has no last index, and the answer is an empty list rather than nil.
  if (upperBound < 0) return list;
  // The bound is the last index, not the count: a bound of 2 means three elements, 0 to 2.
  for (long i = 0; i <= upperBound; ++i) {
    switch (type) {
      case kVariantArray + kVariantInteger: {
        long value = 0;
        REALGetArrayValue(array, i, &value);
        list->addObject(NSNumber::numberWithLong(value));
        break;
      }
      case kVariantArray + kVariantInt64: {
        long long value = 0;
        REALGetArrayValue(array, i, &value);
        list->addObject(NSNumber::numberWithLongLong(value));
        break;
      }
      case kVariantArray + kVariantSingle: {
        float value = 0.0f;
        REALGetArrayValue(array, i, &value);
        list->addObject(NSNumber::numberWithFloat(value));
        break;
      }
      case kVariantArray + kVariantDouble: {
        double value = 0.0;
        REALGetArrayValue(array, i, &value);
        list->addObject(NSNumber::numberWithDouble(value));
        break;
      }
      case kVariantArray + kVariantDate: {
        HostObject date;
        REALGetArrayValue(array, i, date.out());
        list->addObject(NewNSDate(date.get()));
        break;
      }
      case kVariantArray + kVariantString: {
        HostString s;
        REALGetArrayValue(array, i, s.out());
        NSString* native = NewNSString(s.get());
        // An absent string is added as an empty one, so the strings after it keep their index.
        list->addObject(native != nil ? native : NSSTR(""));
        break;
      }
      case kVariantArray + kVariantObject: {
        HostObject element;
        REALGetArrayValue(array, i, element.out());
        list->addObject(GetVariantAsNSObject(element.get()));
        break;
      }
      case kVariantArray + kVariantBoolean: {
        unsigned char value = 0;
        REALGetArrayValue(array, i, &value);
        list->addObject(NSNumber::numberWithBool(static_cast<BOOL>(value)));
        break;
      }
      default:
        return nil;
    }
  }
  return list;
}

}  // namespace

// The entry point for a single value, also used for the elements of object arrays and for
// dictionary keys and values, so nested containers are converted recursively. Nil stands for a
// null variant and for a type without a case here.
id GetVariantAsNSObject(REALobjectStruct* variant) {
  if (variant == nullptr) return nil;
  int32_t type = GetVariantType(variant);
  switch (type) {
    case kVariantInteger:
    // A color is passed on as its integer value, not as an NSColor, so the receiver cannot tell it
    // from a plain integer.
    case kVariantColor:
      return NSNumber::numberWithLong(GetVariantInteger(variant));
    case kVariantInt64:
      return NSNumber::numberWithLongLong(GetVariantLong(variant));
    case kVariantSingle:
      return NSNumber::numberWithFloat(GetVariantSingle(variant));
    case kVariantDouble:
      return NSNumber::numberWithDouble(GetVariantDouble(variant));
    case kVariantBoolean:
      // Only the low byte counts as the Boolean: 0x0001 gives true, while 0x0100 gives false.
      return NSNumber::numberWithBool(static_cast<BOOL>(GetVariantInteger(variant) & 0xFF));
    case kVariantDate: {
      HostObject date;
      // The date is read through the variant's DateValue property into a host object, which
      // NewNSDate then takes apart.
      if (!REALGetPropValue(variant, "DateValue", date.out())) return nil;
      return NewNSDate(date.get());
    }
    case kVariantString:
      return variantString(variant);
    case kVariantObject:
      return objectChain(variant);
    // The array types listed here must match the cases in arrayElements; a new element type has to
    // be added in both places.
    case kVariantArray + kVariantInteger:
    case kVariantArray + kVariantInt64:
    case kVariantArray + kVariantSingle:
    case kVariantArray + kVariantDouble:
    case kVariantArray + kVariantDate:
    case kVariantArray + kVariantString:
    case kVariantArray + kVariantObject:
    case kVariantArray + kVariantBoolean:
      return arrayElements(variant, type);
    default:
      return nil;
  }
}

NSDictionary* NewNSDictionary(REALobjectStruct* hostDictionary) {
  if (hostDictionary == nullptr) return nil;
  long count = 0;
  if (!REALGetPropValue(hostDictionary, "Count", &count)) return nil;
  // A dictionary without entries gives an empty NSDictionary; nil is kept for a null argument or
  // an object whose Count cannot be read.
  if (count < 1) return NSDictionary::dictionary();
  // The capacity is only a hint, and the result can end up smaller than count. Host keys that
  // convert to equal native objects share one entry, and the last one wins: an Integer 1 and a
  // Double 1.0 both become an NSNumber equal to 1.
  NSMutableDictionary* result =
      NSMutableDictionary::dictionaryWithCapacity(static_cast<NSUInteger>(count));
  if (result == nil) return nil;
  for (long i = 0; i < count; ++i) {
    // Entries are reached by position: the key at index i is fetched first and then used to look
    // up its value.
    HostObject key(GetDictionaryKey(hostDictionary, i));
    HostObject value(GetDictionaryValue(hostDictionary, key.get()));
    if (!key) continue;
    id nativeKey = GetVariantAsNSObject(key.get());
    id nativeValue = GetVariantAsNSObject(value.get());
    if (nativeKey != nil) result->setObjectForKey(nativeValue, nativeKey);
  }
  return result;
}

NSArray* CreateNSStringArray(REALstringStruct* string) {
  NSString* native = NewNSString(string);
  // An absent string gives nil here, not an array holding an empty string.
  if (native == nil) return nil;
  return NSArray::arrayWithObject(native);
}

namespace {

// The shared frame of the two host-array functions: nil for a null array
// (and for an empty one when asked), else a list of what `element` appends.
template <class ArrayT, class AppendElement>
NSMutableArray* hostArrayToList(ArrayT* array, unsigned char nilWhenEmpty, AppendElement element) {
  if (array == nullptr) return nil;
  long upperBound = REALGetArrayUBound(array);
  // An empty host array has the upper bound -1. With the flag set it gives nil, otherwise the loop
  // below does not run and the list stays empty.
  if (nilWhenEmpty && upperBound == -1) return nil;
  // An upper bound of 4 gives a capacity of 5. The max keeps a negative count from becoming a huge
  // unsigned number.
  NSMutableArray* list =
      NSMutableArray::arrayWithCapacity(static_cast<NSUInteger>(std::max(0L, upperBound + 1)));
  if (list == nil) return nil;
  for (long i = 0; i <= upperBound; ++i) element(list, static_cast<int>(i));
  return list;
}

}  // namespace

NSMutableArray* CreateNSStringArray(REALstringArrayStruct* array, unsigned char nilWhenEmpty) {
  return hostArrayToList(array, nilWhenEmpty, [array](NSMutableArray* list, int index) {
    HostString s(REALGetArrayString(array, index));
    // Absent strings are left out and the list closes up: "a", absent, "b" gives two elements.
    // This differs from arrayElements, which puts an empty string in the gap.
    if (!s) return;
    if (NSString* native = NewNSString(s.get())) list->addObject(native);
  });
}

NSMutableArray* CreateNSObjectArray(REALobjectArrayStruct* array, unsigned char nilWhenEmpty) {
  return hostArrayToList(array, nilWhenEmpty, [array](NSMutableArray* list, int index) {
    HostObject o(REALGetArrayObject(array, index));
    if (!o) return;
    // The elements have to be wrappers, since the handle is read straight from the data block and
    // no other host object is converted. A nil handle is skipped, a handle that is not a live
    // object raises, and the list retains what it takes.
    if (NSObject* handle = GetHandle(o.get())) list->addObject(handle);
  });
}
