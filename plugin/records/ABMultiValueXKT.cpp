// ABMultiValueXKT: a labelled multi-value; its data block holds the handle,
// the native multi-value. Entries are read by index, identifier or label;
// values convert by the multi-value's base type.
#include "../addressbook/addressbook.h"

#include <AddressBook/ABMultiValue.h>
#include <Foundation/NSString.h>

using namespace xkt::plugin;

namespace {

// Gives host code read access to a native multi-value, along with a plain copy and an editable
// one; nothing here changes the entries in place. Methods fetch the native object from the
// instance's handle and answer 0 or null when there is none. Entries are addressed by position:
// identifier lookups first ask the platform for the index, while the label lookup scans the
// entries. Values leave through GetValue, which is given the multi-value's data type. The class
// constructor runs the Cocoa set-up, which the methods themselves do not request.
ABMultiValue* multiValueOf(REALobjectStruct* instance) {
  return GetHandle<ABMultiValue>(instance);
}

REALobjectStruct* mutableCopy(REALobjectStruct* instance) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    ABMultiValue* h = multiValueOf(instance);
    if (h == nil) return nullptr;
    auto* copy = static_cast<ABMutableMultiValue*>(h->mutableCopy());
    // mutableCopy returns a reference that this function owns. Autorelease hands it to the pool,
    // so it does not leak and the object stays alive while the wrapper is built; it must not be
    // released again here.
    copy->autorelease();
    return NewABMutableMultiValueXKT(copy);
  });
}

REALobjectStruct* copy(REALobjectStruct* instance) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    ABMultiValue* h = multiValueOf(instance);
    if (h == nil) return nullptr;
    // adopt takes over the reference that copy returns without adding another. Ref gives it up
    // when the lambda ends, after the wrapper has been made from it.
    Ref<ABMultiValue> copied = Ref<ABMultiValue>::adopt(h->copy());
    return NewABMultiValueXKT(copied.get());
  });
}

long count(REALobjectStruct* instance) {
  return guarded<long>(0, SetUp::none, [&]() -> long {
    ABMultiValue* h = multiValueOf(instance);
    // 0 stands for an empty multi-value as well as for an instance with no native object.
    return h != nil ? static_cast<long>(h->count()) : 0;
  });
}

long propertyType(REALobjectStruct* instance) {
  return guarded<long>(0, SetUp::none, [&]() -> long {
    ABMultiValue* h = multiValueOf(instance);
    return h != nil ? static_cast<long>(h->propertyType()) : 0;
  });
}

REALstringStruct* primaryIdentifier(REALobjectStruct* instance) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    ABMultiValue* h = multiValueOf(instance);
    return h != nil ? NSStringRB(h->primaryIdentifier()) : nullptr;
  });
}

unsigned long indexForIdentifier(REALobjectStruct* instance, REALstringStruct* identifier) {
  return guarded<unsigned long>(0, SetUp::none, [&]() -> unsigned long {
    NSString* wanted = NewNSString(identifier);
    ABMultiValue* h = multiValueOf(instance);
    // The 0 given without a native object is also the index of the first entry, so the result
    // alone does not prove a match.
    return h != nil ? h->indexForIdentifier(wanted) : 0;
  });
}

// The index is zero-based and goes to the platform unchecked, as it does in labelAtIndex and
// valueAtIndex. Callers keep it below count: with three entries, 0 to 2 are valid.
REALstringStruct* identifierAtIndex(REALobjectStruct* instance, unsigned long index) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    ABMultiValue* h = multiValueOf(instance);
    return h != nil ? NSStringRB(h->identifierAtIndex(index)) : nullptr;
  });
}

REALstringStruct* labelAtIndex(REALobjectStruct* instance, unsigned long index) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    ABMultiValue* h = multiValueOf(instance);
    return h != nil ? NSStringRB(h->labelAtIndex(index)) : nullptr;
  });
}

REALobjectStruct* valueAtIndex(REALobjectStruct* instance, unsigned long index) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    ABMultiValue* h = multiValueOf(instance);
    return h != nil ? GetValue(h->valueAtIndex(index), GetDataPropertyType(h)) : nullptr;
  });
}

REALstringStruct* labelForIdentifier(REALobjectStruct* instance, REALstringStruct* identifier) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    NSString* wanted = NewNSString(identifier);
    ABMultiValue* h = multiValueOf(instance);
    if (h == nil) return nullptr;
    // Works in two steps, identifier to index and index to label. If the identifier belongs to the
    // third entry, the index is 2 and the label read is the one at 2.
    return NSStringRB(h->labelAtIndex(h->indexForIdentifier(wanted)));
  });
}

REALobjectStruct* valueForIdentifier(REALobjectStruct* instance, REALstringStruct* identifier) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    NSString* wanted = NewNSString(identifier);
    ABMultiValue* h = multiValueOf(instance);
    if (h == nil) return nullptr;
    // Uses the same two steps as labelForIdentifier, then converts the native value for the host
    // as valueAtIndex does.
    return GetValue(h->valueAtIndex(h->indexForIdentifier(wanted)), GetDataPropertyType(h));
  });
}

// The value of the last entry whose label compares the same as the wanted
// one (case-sensitive).
REALobjectStruct* valueForLabel(REALobjectStruct* instance, REALstringStruct* label) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    NSString* wanted = NewNSString(label);
    ABMultiValue* h = multiValueOf(instance);
    // The wanted label is tested too, because compare is called on it below.
    if (wanted == nil || h == nil) return nullptr;
    xkt::frame::HostObject last;
    const NSUInteger n = h->count();
    for (NSUInteger i = 0; i < n; ++i) {
      NSString* entryLabel = h->labelAtIndex(i);
      // An entry without a label is skipped before the comparison, so compare never receives nil.
      if (entryLabel == nil || wanted->compare(entryLabel) != NSOrderedSame) continue;
      // The loop does not stop at a match; each later match replaces the object held so far. With
      // the labels home, work, home and a search for home, index 0 is stored, 1 is skipped and 2
      // replaces it, so the value at 2 is returned.
      last.reset(GetValue(h->valueAtIndex(i), GetDataPropertyType(h)));
    }
    // Passes the held object to the caller; otherwise last would drop it on leaving the scope.
    // With no matching label the result is null.
    return last.release();
  });
}

REALstringStruct* description(REALobjectStruct* instance) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    ABMultiValue* h = multiValueOf(instance);
    return h != nil ? NSStringRB(h->description()) : nullptr;
  });
}

REALproperty ABMultiValueProperties[] = {HandleProperty()};
XKT_CHECK_TABLE(ABMultiValueProperties, kABMultiValueShape, properties);

// Host names can differ from the function names: edit is bound to mutableCopy, so searching for
// the host name alone will not find the code.
REALmethodDefinition ABMultiValueMethods[] = {
    Method(&dummy, "_ABMultiValueClass"),
    Method(&mutableCopy, "edit as ABMutableMultiValueXKT"),
    Method(&copy, "copy as ABMultiValueXKT"),
    Method(&count, "count as integer"),
    Method(&propertyType, "propertyType as integer"),
    Method(&primaryIdentifier, "primaryIdentifier as string"),
    Method(&indexForIdentifier, "indexForIdentifier(identifier as string) as UInt32"),
    Method(&identifierAtIndex, "identifierAtIndex(index as UInt32) as string"),
    Method(&labelAtIndex, "labelAtIndex(index as UInt32) as string"),
    Method(&valueAtIndex, "valueAtIndex(index as UInt32) as variant"),
    Method(&labelForIdentifier, "labelForIdentifier(identifier as string) as string"),
    Method(&valueForIdentifier, "valueForIdentifier(identifier as string) as variant"),
    Method(&valueForLabel, "valueForLabel(label as string) as variant"),
    Method(&description, "Description as string"),
};
XKT_CHECK_TABLE(ABMultiValueMethods, kABMultiValueShape, methods);

}  // namespace

// Stores no handle, so an instance can exist without a native multi-value; this is why the methods
// test for nil.
void ABMultiValueConstructor(REALobjectStruct*) { CocoaInit(); }

void ABMultiValueDestructor(REALobjectStruct* instance) { DestroyWrapperHandle(instance); }

// Unlike the group's record, this one names its own constructor, destructor and properties. The
// destructor disposes of the handle through DestroyWrapperHandle.
REALclassDefinition ABMultiValueClass = MakeClassRecord(
    kABMultiValueShape, {.constructor = &ABMultiValueConstructor,
                         .destructor = &ABMultiValueDestructor,
                         .properties = ABMultiValueProperties,
                         .propertyCount = std::size(ABMultiValueProperties),
                         .methods = ABMultiValueMethods,
                         .methodCount = std::size(ABMultiValueMethods)});
