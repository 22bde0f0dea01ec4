// ABRecordXKT: the base class of persons and groups; its data block holds
// the handle, the native record. Property access by name, with the type
// taken from the schema of the record's class.
#include "../addressbook/addressbook.h"

#include <AddressBook/ABGroup.h>
#include <AddressBook/ABPerson.h>
#include <AddressBook/ABRecord.h>
#include <Foundation/NSError.h>
#include <Foundation/NSString.h>
#include <Foundation/NSValue.h>

using namespace xkt::plugin;

namespace {

// Reads and writes the properties of a native record by name, for persons and groups alike. Script
// strings become native names, and values pass through the shared conversion in both directions;
// numbers alone also need the property's type from the schema of the record's class. The
// subclasses fill the handle, and the code here only borrows it until the destructor gives it
// back. Where the platform may lack a selector, the method asks the record first and takes a
// simpler path or answers 0.
ABRecord* recordOf(REALobjectStruct* instance) { return GetHandle<ABRecord>(instance); }

// A property name made of the host's string for one call.
using CFName = xkt::frame::CFOwned<CFStringRef>;
// Works because CFString and NSString are toll-free bridged; the casts make no new object and take
// no reference. The result is valid only while the CFName lives, so keep the owner in a local
// variable for the whole call.
NSString* nameOf(const CFName& name) {
  return static_cast<NSString*>(const_cast<__CFString*>(name.get()));
}

// The property's type in the schema of the record's class (0 when the record
// is neither a person nor a group).
long typeOfPropertyFor(ABRecord* record, NSString* name) {
  // The types are asked of the class, not the record, because each class keeps its own schema: one
  // name may have a type for persons and none for groups.
  if (IsABPerson(record)) return static_cast<long>(ABPerson::typeOfProperty(name));
  if (IsABGroup(record)) return static_cast<long>(ABGroup::typeOfProperty(name));
  return 0;
}

REALobjectStruct* valueForProperty(REALobjectStruct* instance, REALstringStruct* propertyName) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    ABRecord* record = recordOf(instance);
    // Owned here and released on return: the name need not wait in the
    // autorelease pool.
    const CFName owned(RBString2CFString(propertyName));
    NSString* name = nameOf(owned);
    if (record == nil) return nullptr;
    // GetValue needs the property type for numbers only, so it is looked up
    // for those alone: other values cross with the framework's look-up only.
    id value = record->valueForProperty(name);
    // For a text such as a first name, type stays 0 and no schema call is made; for a number such
    // as the person flags, the schema supplies it. The nil test comes first, so an unset property
    // also gives 0.
    const long type = value != nil && value->isKindOfClass(NSNumber::class_()) ? typeOfPropertyFor(record, name) : 0;
    return GetValue(value, type);
  });
}

unsigned char setValue(REALobjectStruct* instance, REALobjectStruct* value,
                       REALstringStruct* propertyName) {
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    ABRecord* record = recordOf(instance);
    const CFName owned(RBString2CFString(propertyName));
    NSString* name = nameOf(owned);
    if (record == nil || name == nil) return 0;
    // Must be declared outside the call below: it keeps the converted value alive until the
    // platform has taken it, and releases it on return.
    xkt::frame::CFOwned<CFTypeRef> held;
    return Flag(record->setValueForProperty(NewValueHeld(value, 0, held), name));
  });
}

unsigned char setValue2(REALobjectStruct* instance, REALobjectStruct* value,
                        REALstringStruct* propertyName, REALobjectStruct*& error) {
  // Comes before every early return, so an error left from a former call cannot be taken for the
  // result of this one.
  ClearErrorVariable(error);
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    ABRecord* record = recordOf(instance);
    NSString* name = NewNSString(propertyName);
    if (record == nil || name == nil) return 0;
    id native = NewValue(value, 0);
    // Without the selector, the plain setter does the work and the error variable stays cleared,
    // so a script must judge success by the returned flag and not by the error.
    if (!record->respondsToSelector("setValue:forProperty:error:")) {
      return Flag(record->setValueForProperty(native, name));
    }
    // Starts as nil because the platform need not write to it when the call succeeds; the wrapper
    // function below would otherwise read an undefined pointer.
    NSError* nativeError = nil;
    const unsigned char ok = Flag(record->setValueForPropertyError(native, name, &nativeError));
    error = NewNSErrorXKT(nativeError);
    return ok;
  });
}

unsigned char removeValueForProperty(REALobjectStruct* instance, REALstringStruct* propertyName) {
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    ABRecord* record = recordOf(instance);
    NSString* name = NewNSString(propertyName);
    if (record == nil) return 0;
    return Flag(record->removeValueForProperty(name));
  });
}

unsigned char isReadOnly(REALobjectStruct* instance) {
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    ABRecord* record = recordOf(instance);
    // The 0 also covers an empty wrapper and a record that does not know the selector, so it does
    // not prove that the record can be changed.
    if (record == nil || !record->respondsToSelector("isReadOnly")) return 0;
    return Flag(record->isReadOnly());
  });
}

REALstringStruct* uniqueId(REALobjectStruct* instance) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    ABRecord* record = recordOf(instance);
    return record != nil ? NSStringRB(record->uniqueId()) : nullptr;
  });
}

REALstringStruct* displayNameXKT(REALobjectStruct* instance) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    // The selector is added to the person and group classes when the plug-in is loaded. No nil
    // check is needed, since a message to nil answers nil. A person without any name parts shows
    // as "?".
    return NSStringRB(objc::send<NSString*>(recordOf(instance), "displayNameXKT"));
  });
}

REALstringStruct* description(REALobjectStruct* instance) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    ABRecord* record = recordOf(instance);
    return record != nil ? NSStringRB(record->description()) : nullptr;
  });
}

// The script can write this property as well as read it, which is why the destructor compares the
// handle with the registered object before releasing it.
REALproperty ABRecordProperties[] = {HandleProperty()};
XKT_CHECK_TABLE(ABRecordProperties, kABRecordShape, properties);

// Both setValue rows share one script name; the byref error argument decides which function is
// called.
REALmethodDefinition ABRecordMethods[] = {
    Method(&setValue2,
           "setValue(value as variant, propertyName as string, byref error as NSErrorXKT) as "
           "boolean"),
    Method(&setValue, "setValue(value as variant, propertyName as string) as boolean"),
    Method(&valueForProperty, "valueForProperty(PropertyName as string) as variant"),
    Method(&uniqueId, "uniqueId as string"),
    Method(&isReadOnly, "isReadOnly as boolean"),
    Method(&displayNameXKT, "DisplayName as string"),
    Method(&description, "Description as string"),
    Method(&removeValueForProperty, "removeValueForProperty(propertyName as string) as boolean"),
};
XKT_CHECK_TABLE(ABRecordMethods, kABRecordShape, methods);

}  // namespace

// Creates no record: the handle is filled later, by a subclass's Constructor method or by code
// that wraps an existing record.
void ABRecordConstructor(REALobjectStruct*) { CocoaInit(); }

// The handle is cleared first. If it is still the registered object, that object is released; if
// the script replaced it, the originally registered object is released and the replacement left
// alone.
void ABRecordDestructor(REALobjectStruct* instance) { DestroyWrapperHandle(instance); }

REALclassDefinition ABRecordClass = MakeClassRecord(
    kABRecordShape, {.constructor = &ABRecordConstructor,
                     .destructor = &ABRecordDestructor,
                     .properties = ABRecordProperties,
                     .propertyCount = std::size(ABRecordProperties),
                     .methods = ABRecordMethods,
                     .methodCount = std::size(ABRecordMethods)});
