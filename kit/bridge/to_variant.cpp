// Platform objects to host variants, and the host's "Dictionary" class.
#include "bridge.h"

#include <Foundation/NSArray.h>
#include <Foundation/NSData.h>
#include <Foundation/NSDate.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSEnumerator.h>
#include <Foundation/NSString.h>
#include <Foundation/NSURL.h>
#include <Foundation/NSValue.h>

#include <cstring>

using xkt::frame::HostObject;
using xkt::frame::HostString;

namespace {

// The string passed in is handed over: HostString holds that reference and gives it back on
// return, once the variant has been made. Callers can therefore pass a freshly converted string
// straight in.
REALobjectStruct* stringVariant(REALstringStruct* s) {
  HostString text(s);
  return REALNewVariantString(text.get());
}

// The number's Objective-C type code picks the variant, so width and sign survive: an unsigned
// short 65535 ("S") becomes the integer 65535, not -1. Codes without a test here, "d" among them,
// end as a double.
REALobjectStruct* numberVariant(NSNumber* n) {
  const char* type = n->objCType();
  // BOOL is a signed char here and so carries the code "c". A number made from a plain char has
  // the same code and also becomes a boolean: 5 turns into 1.
  if (std::strcmp(type, "c") == 0) return REALNewVariantBoolean(n->boolValue() ? 1 : 0);
  if (std::strcmp(type, "C") == 0) return REALNewVariantInteger(n->unsignedCharValue());
  if (std::strcmp(type, "s") == 0) return REALNewVariantInteger(n->shortValue());
  if (std::strcmp(type, "S") == 0) return REALNewVariantInteger(n->unsignedShortValue());
  if (std::strcmp(type, "i") == 0) return REALNewVariantInteger(n->intValue());
  if (std::strcmp(type, "I") == 0) return REALNewVariantUInt32(n->unsignedIntValue());
  if (std::strcmp(type, "l") == 0) return REALNewVariantInteger(n->longValue());
  if (std::strcmp(type, "L") == 0) return REALNewVariantUInt32(n->unsignedLongValue());
  if (std::strcmp(type, "q") == 0) return REALNewVariantInt64(n->longLongValue());
  if (std::strcmp(type, "Q") == 0) return REALNewVariantUInt64(n->unsignedLongLongValue());
  if (std::strcmp(type, "f") == 0) return REALNewVariantSingle(n->floatValue());
  return REALNewVariantDouble(n->doubleValue());
}

// The codes must match exactly, with float ("f") coordinates and unsigned int ("I") range fields.
// Any other boxed value gives null, which NewVariantFromNSObject returns without trying a general
// wrapper.
REALobjectStruct* boxedValueVariant(NSValue* v) {
  const char* type = v->objCType();
  if (std::strcmp(type, "{_NSRect={_NSPoint=ff}{_NSSize=ff}}") == 0)
    return NewNSRectXKT(v->rectValue());
  if (std::strcmp(type, "{_NSSize=ff}") == 0) return NewNSSizeXKT(v->sizeValue());
  if (std::strcmp(type, "{_NSRange=II}") == 0) return NewNSRangeXKT(v->rangeValue());
  if (std::strcmp(type, "{_NSPoint=ff}") == 0) return NewNSPointXKT(v->pointValue());
  return nullptr;
}

}  // namespace

// The first matching class decides the form. Containers come back through here for their elements,
// so an array of dictionaries is converted to its full depth. The result is a reference the caller
// gives back, as FillVariantArray does through HostObject.
REALobjectStruct* NewVariantFromNSObject(NSObject* o) {
  if (o == nil) return nullptr;
  if (o->isKindOfClass(NSArray::class_())) {
    // An upper bound of -1 makes an empty array, so the first insertion goes to index 0.
    REALarrayStruct* array = REALCreateArray(kREALArrayTypeObject, -1);
    if (array == nullptr) return nullptr;
    FillVariantArray(array, static_cast<NSArray*>(o));
    return reinterpret_cast<REALobjectStruct*>(array);
  }
  if (o->isKindOfClass(NSString::class_())) return stringVariant(NSStringRB(static_cast<NSString*>(o)));
  if (o->isKindOfClass(NSData::class_()))
    return reinterpret_cast<REALobjectStruct*>(NSDataRB(static_cast<NSData*>(o)));
  // NSNumber is a subclass of NSValue, so this test must come before the NSValue one. The other
  // way round, numbers would reach boxedValueVariant and come out as null.
  if (o->isKindOfClass(NSNumber::class_())) return numberVariant(static_cast<NSNumber*>(o));
  if (o->isKindOfClass(NSDate::class_())) return NSDateRB(static_cast<NSDate*>(o));
  if (o->isKindOfClass(NSDictionary::class_())) return NSDictionaryRB(static_cast<NSDictionary*>(o));
  if (o->isKindOfClass(NSURL::class_())) {
    auto* url = static_cast<NSURL*>(o);
    // A URL that yields a folder item is returned as that item; otherwise its text is returned.
    if (REALfolderItemStruct* item = NSURLRBFile(url)) return reinterpret_cast<REALobjectStruct*>(item);
    return stringVariant(NSURLRB(url));
  }
  if (o->isKindOfClass(NSValue::class_())) return boxedValueVariant(static_cast<NSValue*>(o));
  return NewNSObjectXKT(o);
}

// The index advances even when an element converts to null, so host positions match native ones:
// the third element is inserted at 2.
void FillVariantArray(REALarrayStruct* array, NSArray* list) {
  if (list == nil) return;
  NSEnumerator* elements = list->objectEnumerator();
  long index = 0;
  while (id element = elements->nextObject()) {
    HostObject value(NewVariantFromNSObject(element));
    REALInsertArrayValue(array, index, value.get());
    ++index;
  }
}

// The cast is unchecked, so the list must hold nothing but NSString objects.
void FillStringArray(REALarrayStruct* array, NSArray* list) {
  if (list == nil) return;
  NSEnumerator* elements = list->objectEnumerator();
  long index = 0;
  while (id element = elements->nextObject()) {
    HostString value(NSStringRB(static_cast<NSString*>(element)));
    REALInsertArrayValue(array, index, value.get());
    ++index;
  }
}

// A nil dictionary gives null, while an empty one gives an empty host dictionary. HostObject owns
// the new instance until release() passes it to the caller.
REALobjectStruct* NSDictionaryRB(NSDictionary* d) {
  if (d == nil) return nullptr;
  HostObject result(NewDictionary());
  if (!result) return nullptr;
  NSArray* keys = d->allKeys();
  if (keys == nil || keys->count() == 0) return result.release();
  NSUInteger count = keys->count();
  for (NSUInteger i = 0; i < count; ++i) {
    id key = keys->objectAtIndex(i);
    id value = d->objectForKey(key);
    HostObject hostKey(NewVariantFromNSObject(key));
    HostObject hostValue(NewVariantFromNSObject(value));
    // Converting a nested dictionary just above moves the method cache to the inner one. This call
    // switches it back to the outer one before storing the pair.
    SetDictionaryValue(result.get(), hostKey.get(), hostValue.get());
  }
  return result.release();
}

bool IsDictionary(REALobjectStruct* object) { return REALObjectIsA(object, "Dictionary"); }

REALobjectStruct* NewDictionary() { return REALnewInstance("Dictionary"); }

// ---- The dictionary method cache ----------------------------------------

REALobjectStruct* LastDictionary = nullptr;
// These three pointers belong to LastDictionary and are replaced together by useDictionary. Null
// means that no method has been loaded or that the lookup failed.
void* LastDictionarySetter = nullptr;
void* LastDictionaryGetter = nullptr;
void* LastDictionaryKeyGetter = nullptr;

namespace {

// Looks the methods up again only when the dictionary differs from the last one, so a loop over
// one dictionary pays for the lookup once. The comparison is by address.
void useDictionary(REALobjectStruct* dictionary) {
  if (dictionary == LastDictionary) return;
  LastDictionary = dictionary;
  // These declarations must agree with the Fn types in the callers below, whose casts are
  // unchecked. The "Assigns" parameter is passed as the last argument.
  LastDictionarySetter =
      REALLoadObjectMethod(dictionary, "Value(key As Variant, Assigns _value As Variant)");
  LastDictionaryGetter = REALLoadObjectMethod(dictionary, "Value(key As Variant) As Variant");
  LastDictionaryKeyGetter = REALLoadObjectMethod(dictionary, "Key(index As Integer) As Variant");
}

}  // namespace

REALobjectStruct* GetDictionaryKey(REALobjectStruct* dictionary, long index) {
  useDictionary(dictionary);
  if (LastDictionaryKeyGetter == nullptr) return nullptr;
  using Fn = REALobjectStruct* (*)(REALobjectStruct*, long);
  return reinterpret_cast<Fn>(LastDictionaryKeyGetter)(dictionary, index);
}

REALobjectStruct* GetDictionaryValue(REALobjectStruct* dictionary, REALobjectStruct* key) {
  useDictionary(dictionary);
  if (LastDictionaryGetter == nullptr) return nullptr;
  using Fn = REALobjectStruct* (*)(REALobjectStruct*, REALobjectStruct*);
  return reinterpret_cast<Fn>(LastDictionaryGetter)(dictionary, key);
}

void SetDictionaryValue(REALobjectStruct* dictionary, REALobjectStruct* key,
                        REALobjectStruct* value) {
  useDictionary(dictionary);
  // Without a setter the pair is dropped and the caller is not told.
  if (LastDictionarySetter == nullptr) return;
  using Fn = void (*)(REALobjectStruct*, REALobjectStruct*, REALobjectStruct*);
  reinterpret_cast<Fn>(LastDictionarySetter)(dictionary, key, value);
}
