// Contacts property values between scripts and the platform.
#include "ab_bridge.h"

#include <AddressBook/ABMultiValue.h>
#include <Foundation/NSCalendarDate.h>
#include <Foundation/NSData.h>
#include <Foundation/NSDate.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSString.h>
#include <Foundation/NSValue.h>

using xkt::frame::HostObject;
using xkt::frame::HostString;

namespace {

// The object rule: memory blocks, host dictionaries and multi-value wrappers.
id objectValue(REALobjectStruct* object) {
  if (IsMemoryBlock(object)) return NewNSData(reinterpret_cast<REALmemoryBlockStruct*>(object));
  if (IsDictionary(object)) return NewNSDictionary(object);
  if (REALObjectIsA(object, "ABMultiValueXKT")) {
    // The wrapper's class alone does not settle it: the handle may still be nil, and only a real
    // multi-value may be passed on as one.
    NSObject* handle = GetHandle(object);
    if (handle != nil && handle->isKindOfClass(ABMultiValue::class_())) return handle;
  }
  return nil;
}

}  // namespace

// Converts through NewValueHeld. The holder is filled only for strings; its reference is then
// handed to the autorelease pool, so the result outlives this frame.
id NewValue(REALobjectStruct* variant, long propertyType) {
  xkt::frame::CFOwned<CFTypeRef> holder;
  id value = NewValueHeld(variant, propertyType, holder);
  if (holder) static_cast<NSObject*>(const_cast<void*>(holder.release()))->autorelease();
  return value;
}

id NewValueHeld(REALobjectStruct* variant, long /*propertyType*/, xkt::frame::CFOwned<CFTypeRef>& holder) {
  switch (GetVariantType(variant)) {
    // Booleans and colors have no native form of their own here and travel as plain integers.
    case kVariantInteger:
    case kVariantBoolean:
    case kVariantColor:
      return NSNumber::numberWithLong(GetVariantInteger(variant));
    case kVariantInt64:
      return NSNumber::numberWithLongLong(GetVariantLong(variant));
    case kVariantSingle:
      return NSNumber::numberWithFloat(GetVariantSingle(variant));
    case kVariantDouble:
      return NSNumber::numberWithDouble(GetVariantDouble(variant));
    case kVariantDate: {
      HostObject date;
      if (!REALGetPropValue(variant, "DateValue", date.out())) return nil;
      return NewNSDate(date.get());
    }
    case kVariantString: {
      HostString s(GetVariantString(variant));
      CFStringRef native = RBString2CFString(s.get());
      // The holder takes over the string's reference, and the returned pointer only borrows it: it
      // is valid no longer than the holder.
      holder = xkt::frame::CFOwned<CFTypeRef>(native);
      return static_cast<NSString*>(const_cast<__CFString*>(native));
    }
    case kVariantObject: {
      HostObject object;
      if (!REALGetPropValue(variant, "ObjectValue", object.out())) return nil;
      return objectValue(object.get());
    }
    default:
      return nil;
  }
}

// Picks the conversion by the value's class, with kind tests so that the private subclasses behind
// strings, numbers and dates match too. A class outside the list gives null.
REALobjectStruct* GetValue(id value, long propertyType) {
  if (value == nil) return nullptr;
  if (value->isKindOfClass(ABMultiValue::class_()))
    return NewRegisteredWrapper(value, "ABMultiValueXKT");
  if (value->isKindOfClass(NSString::class_())) {
    HostString s(NSStringRB(static_cast<NSString*>(value)));
    if (!s) return nullptr;
    return REALNewVariantString(s.get());
  }
  if (value->isKindOfClass(NSNumber::class_())) {
    auto* number = static_cast<NSNumber*>(value);
    // A number 2.5 comes back as the double 2.5 for type 3, and as the integer 2 for any other
    // type.
    if (propertyType == kABRealPropertyType) return REALNewVariantDouble(number->doubleValue());
    return REALNewVariantInteger(static_cast<int32_t>(number->longValue()));
  }
  if (value->isKindOfClass(NSDate::class_())) return NSDateRB(static_cast<NSDate*>(value));
  if (value->isKindOfClass(NSDictionary::class_()))
    return NSDictionaryRB(static_cast<NSDictionary*>(value));
  if (value->isKindOfClass(NSData::class_()))
    return reinterpret_cast<REALobjectStruct*>(NSDataRB(static_cast<NSData*>(value)));
  return nullptr;
}

long GetDataPropertyType(ABMultiValue* multiValue) {
  if (multiValue == nil) return 0;
  // The mask drops the flag bits above the base type: 0x101 gives 1.
  return static_cast<long>(multiValue->propertyType()) & 0xFF;
}
