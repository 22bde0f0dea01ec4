// ABSearchElementXKT: a search element; its data block holds the handle,
// the native element. The property and conjunction factories (declared on
// this class, the address book, person and group classes) convert the
// script's arguments and wrap the platform's element.
#include "../addressbook/addressbook.h"

#include <AddressBook/ABGroup.h>
#include <AddressBook/ABPerson.h>
#include <AddressBook/ABRecord.h>
#include <AddressBook/ABSearchElement.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSString.h>

using namespace xkt::plugin;

namespace {

// Builds native search elements from script arguments and tests records against them. A leaf
// element compares one property of a person or group; a conjunction joins a list of elements into
// a new one, so searches can be nested. Both factories answer nullptr when a required argument
// converts to nil, and otherwise wrap the platform's element. The wrapper then serves
// matchesRecord, goes into another conjunction, or is handed on by the script. Factories run
// without an instance and therefore ask for the Cocoa set-up themselves.
template <class RecordClass>
REALobjectStruct* propertySearchElement(REALstringStruct* propertyName, REALstringStruct* label,
                                        REALstringStruct* key, REALobjectStruct* value,
                                        long comparison) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::cocoa, [&]() -> REALobjectStruct* {
    NSString* name = NewNSString(propertyName);
    NSString* nativeLabel = NewNSString(label);
    NSString* nativeKey = NewNSString(key);
    // Only the name is required among the three strings. A nil label or key goes on to the
    // platform, where it means that the search is not narrowed by label or key.
    if (name == nil) return nullptr;
    id nativeValue = NewValue(value, 0);
    // A value that cannot be converted ends the call, so no element is built that would compare
    // with nil.
    if (nativeValue == nil) return nullptr;
    return NewABSearchElementXKT(RecordClass::searchElementForPropertyLabelKeyValueComparison(
        name, nativeLabel, nativeKey, nativeValue, comparison));
  });
}

}  // namespace

// Fixes the record class to ABPerson, so the property name is looked up among the person's
// properties. ABPersonSharedMethods puts this function in its table, hence its place outside the
// unnamed namespace.
REALobjectStruct* PersonSearchElementForProperty(REALstringStruct* propertyName,
                                                 REALstringStruct* label, REALstringStruct* key,
                                                 REALobjectStruct* value, long comparison) {
  return propertySearchElement<ABPerson>(propertyName, label, key, value, comparison);
}

// The same steps for ABGroup; an element made here is meant for groups, even where both classes
// have a property of the same name.
REALobjectStruct* GroupSearchElementForProperty(REALstringStruct* propertyName,
                                                REALstringStruct* label, REALstringStruct* key,
                                                REALobjectStruct* value, long comparison) {
  return propertySearchElement<ABGroup>(propertyName, label, key, value, comparison);
}

REALobjectStruct* searchElementForConjunction(long conjunction, REALobjectArrayStruct* children) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::cocoa, [&]() -> REALobjectStruct* {
    NSArray* list = CreateNSObjectArray(children, false);
    if (list == nil) return nullptr;
    // The conjunction number goes on unchanged. With children A and B, 0 builds an element that
    // needs both to match, and 1 one that needs either.
    return NewABSearchElementXKT(
        ABSearchElement::searchElementForConjunctionChildren(conjunction, list));
  });
}

namespace {

unsigned char matchesRecord(REALobjectStruct* instance, REALobjectStruct* record) {
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    auto* element = GetHandle<ABSearchElement>(instance);
    auto* native = GetHandle<ABRecord>(record);
    // A missing record or an empty wrapper on either side answers 0, which the script cannot tell
    // from a record that does not match. The handle is read as ABRecord, so persons and groups
    // both fit.
    if (record == nullptr || element == nil || native == nil) return 0;
    return Flag(element->matchesRecord(native));
  });
}

REALstringStruct* description(REALobjectStruct* instance) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    auto* element = GetHandle<ABSearchElement>(instance);
    return element != nil ? NSStringRB(element->description()) : nullptr;
  });
}

// Exposes the native element to the script; the destructor allows for a handle the script has
// replaced.
REALproperty ABSearchElementProperties[] = {HandleProperty()};
XKT_CHECK_TABLE(ABSearchElementProperties, kABSearchElementShape, properties);

REALmethodDefinition ABSearchElementMethods[] = {
    Method(&matchesRecord, "matchesRecord(record as ABRecordXKT) as boolean"),
    Method(&description, "Description as string"),
};
XKT_CHECK_TABLE(ABSearchElementMethods, kABSearchElementShape, methods);

// Name and value stand together in the declaration text. The values must equal the platform's
// conjunction codes, because searchElementForConjunction does not translate them.
REALconstant ABSearchElementConstants[] = {
    {"kABSearchAnd = 0", 0, 0},
    {"kABSearchOr = 1", 0, 0},
};
XKT_CHECK_TABLE(ABSearchElementConstants, kABSearchElementShape, constants);

// A shared method has no instance, so its C++ function starts with the first script argument,
// unlike matchesRecord above.
REALmethodDefinition ABSearchElementSharedMethods[] = {
    Method(&searchElementForConjunction,
           "searchElementForConjunction(conjunction as integer, children() as "
           "ABSearchElementXKT) as ABSearchElementXKT"),
};
XKT_CHECK_TABLE(ABSearchElementSharedMethods, kABSearchElementShape, sharedMethods);

}  // namespace

// Leaves the handle nil. An element the script creates with New therefore matches nothing and has
// no description until it is given a handle; usable elements come from the factories.
void ABSearchElementConstructor(REALobjectStruct*) { CocoaInit(); }

// Balances the registration of a wrapped element through the same routine as the records, so
// ownership rules changed there apply here too.
void ABSearchElementDestructor(REALobjectStruct* instance) { DestroyWrapperHandle(instance); }

// Registered ahead of the person class, whose searchElementForProperty declaration names this
// class as its result.
REALclassDefinition ABSearchElementClass = MakeClassRecord(
    kABSearchElementShape, {.constructor = &ABSearchElementConstructor,
                            .destructor = &ABSearchElementDestructor,
                            .properties = ABSearchElementProperties,
                            .propertyCount = std::size(ABSearchElementProperties),
                            .methods = ABSearchElementMethods,
                            .methodCount = std::size(ABSearchElementMethods),
                            .constants = ABSearchElementConstants,
                            .constantCount = std::size(ABSearchElementConstants),
                            .sharedMethods = ABSearchElementSharedMethods,
                            .sharedMethodCount = std::size(ABSearchElementSharedMethods)});
