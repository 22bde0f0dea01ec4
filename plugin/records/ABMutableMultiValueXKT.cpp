// ABMutableMultiValueXKT: a changeable multi-value; uses the multi-value's
// data block, constructor and destructor. Indexes go to the platform as the
// script gave them.
#include "../addressbook/addressbook.h"

#include <AddressBook/ABMultiValue.h>
#include <Foundation/NSString.h>

using namespace xkt::plugin;

namespace {

// Lets a script edit a native multi-value through its wrapper. Every editing call fetches the
// native object from the wrapper's handle, turns script strings and values into native ones, and
// stops before the platform call if the handle or a converted argument is nil. What comes back is
// the platform's answer, as a flag or as a string. The method table at the end ties these
// functions to the script's declarations, and the class record carries that table to registration.
ABMutableMultiValue* multiValueOf(REALobjectStruct* instance) {
  return GetHandle<ABMutableMultiValue>(instance);
}

void ABMutableMultiValueCreate(REALobjectStruct* instance) {
  guarded(SetUp::none, [&] {
    ABMutableMultiValue* created = ABMutableMultiValue::alloc()->init();
    // The reference from alloc and init is not given back here; it stays with the wrapper. Handle
    // and registration must name the same object, because later calls find it through the handle.
    SetHandle(instance, created);
    RegisterInstance(instance, created);
  });
}

unsigned char removeValueAndLabelAtIndex(REALobjectStruct* instance, unsigned long index) {
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    ABMutableMultiValue* h = multiValueOf(instance);
    // An empty wrapper answers 0, just as a refused removal does. Later entries move down by one:
    // after removing index 1 of three entries, the former index 2 is index 1, so a loop that
    // removes several should run from the highest index.
    return h != nil ? Flag(h->removeValueAndLabelAtIndex(index)) : 0;
  });
}

unsigned char replaceLabelAtIndex(REALobjectStruct* instance, unsigned long index,
                                  REALstringStruct* label) {
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    NSString* native = NewNSString(label);
    ABMutableMultiValue* h = multiValueOf(instance);
    // A label that converts to nil is refused here, so it cannot replace the existing one.
    if (h == nil || native == nil) return 0;
    return Flag(h->replaceLabelAtIndexWithLabel(index, native));
  });
}

unsigned char setPrimaryIdentifier(REALobjectStruct* instance, REALstringStruct* identifier) {
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    NSString* native = NewNSString(identifier);
    ABMutableMultiValue* h = multiValueOf(instance);
    if (h == nil || native == nil) return 0;
    return Flag(h->setPrimaryIdentifier(native));
  });
}

REALstringStruct* addValue(REALobjectStruct* instance, REALobjectStruct* value,
                           REALstringStruct* label) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    NSString* native = NewNSString(label);
    ABMutableMultiValue* h = multiValueOf(instance);
    if (h == nil || native == nil) return nullptr;
    id entry = NewValue(value, 0);
    if (entry == nil) return nullptr;
    // The string is the identifier the platform gave the new entry, the same kind
    // setPrimaryIdentifier takes. Unlike an index, it still names the entry after others are
    // inserted or removed.
    return NSStringRB(h->addValueWithLabel(entry, native));
  });
}

REALstringStruct* insertValue(REALobjectStruct* instance, REALobjectStruct* value,
                              REALstringStruct* label, unsigned long index) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    NSString* native = NewNSString(label);
    ABMutableMultiValue* h = multiValueOf(instance);
    if (h == nil || native == nil) return nullptr;
    id entry = NewValue(value, 0);
    if (entry == nil) return nullptr;
    // Entries from this index on move up by one: inserting at 1 into three entries turns the old
    // indexes 1 and 2 into 2 and 3.
    return NSStringRB(h->insertValueWithLabelAtIndex(entry, native, index));
  });
}

unsigned char replaceValueAtIndex(REALobjectStruct* instance, unsigned long index,
                                  REALobjectStruct* value) {
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    ABMutableMultiValue* h = multiValueOf(instance);
    if (h == nil) return 0;
    id entry = NewValue(value, 0);
    if (entry == nil) return 0;
    // Only the value changes; the entry keeps its label, which replaceLabelAtIndex handles.
    return Flag(h->replaceValueAtIndexWithValue(index, entry));
  });
}

// Each declaration lists the script's parameters in the order of the C++ function, without the
// leading instance. Change both together, since the text is what the script's calls are built
// from.
REALmethodDefinition ABMutableMultiValueMethods[] = {
    Method(&dummy, "_ABMutableMultiValueClass"),
    Method(&ABMutableMultiValueCreate, "Constructor"),
    Method(&removeValueAndLabelAtIndex, "removeValueAndLabelAtIndex(index as UInt32) as boolean"),
    Method(&replaceLabelAtIndex, "replaceLabelAtIndex(index as UInt32, label as string) as boolean"),
    Method(&setPrimaryIdentifier, "setPrimaryIdentifier(identifier as string) as boolean"),
    Method(&addValue, "addValue(value as Variant, label as string) as string"),
    Method(&insertValue, "insertValue(value as Variant, label as string, index as UInt32) as string"),
    Method(&replaceValueAtIndex, "replaceValueAtIndex(index as UInt32, value as Variant) as boolean"),
};
XKT_CHECK_TABLE(ABMutableMultiValueMethods, kABMutableMultiValueShape, methods);

}  // namespace

// No constructor or destructor is given here, as both come from the superclass. std::size takes
// the count from the table, so a new row needs no change here.
REALclassDefinition ABMutableMultiValueClass = MakeClassRecord(
    kABMutableMultiValueShape, {.methods = ABMutableMultiValueMethods,
                                .methodCount = std::size(ABMutableMultiValueMethods)});
