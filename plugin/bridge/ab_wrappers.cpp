// The factories and array fillers of the contacts classes, and the record
// class tests.
#include "ab_bridge.h"

#include <AddressBook/ABGroup.h>
#include <AddressBook/ABMultiValue.h>
#include <AddressBook/ABPerson.h>
#include <AddressBook/ABSearchElement.h>
#include <Foundation/NSArray.h>

using xkt::frame::HostObject;

REALobjectStruct* NewABPersonXKT(ABPerson* person) {
  return NewRegisteredWrapper(person, "ABPersonXKT");
}

REALobjectStruct* NewABGroupXKT(ABGroup* group) {
  return NewRegisteredWrapper(group, "ABGroupXKT");
}

REALobjectStruct* NewABMultiValueXKT(ABMultiValue* multiValue) {
  return NewRegisteredWrapper(multiValue, "ABMultiValueXKT");
}

REALobjectStruct* NewABMutableMultiValueXKT(ABMutableMultiValue* multiValue) {
  return NewRegisteredWrapper(multiValue, "ABMutableMultiValueXKT");
}

REALobjectStruct* NewABSearchElementXKT(ABSearchElement* element) {
  return NewRegisteredWrapper(element, "ABSearchElementXKT");
}

namespace {

// A person or group wrapper by the object's class; null for anything else.
REALobjectStruct* newRecordWrapper(NSObject* record) {
  if (record == nil) return nullptr;
  if (record->isKindOfClass(ABPerson::class_())) return NewRegisteredWrapper(record, "ABPersonXKT");
  if (record->isKindOfClass(ABGroup::class_())) return NewRegisteredWrapper(record, "ABGroupXKT");
  return nullptr;
}

// Appends one entry per element of the list, in the list's order, at the
// indexes 0, 1, ...: the wrapper `wrap` gives for the element (null, an entry
// of its own, when it gives none). The host array takes its own reference.
// The host's insert procedure is asked for once per array.
template <class Wrap>
void fillWrapperArray(REALarrayStruct* array, NSArray* list, Wrap&& wrap) {
  if (list == nil) return;
  const ObjectInsertProc insert = ObjectInsertProcFor(array);
  if (insert == nullptr) return;
  const NSUInteger count = list->count();
  for (NSUInteger i = 0; i < count; ++i) {
    HostObject wrapper(wrap(list->objectAtIndex(i)));
    insert(array, static_cast<long>(i), wrapper.get());
  }
}

}  // namespace

REALobjectStruct* NewABRecordXKT(ABRecord* record) { return newRecordWrapper(record); }

void FillABPersonArray(REALarrayStruct* array, NSArray* list) {
  fillWrapperArray(array, list, [](id element) { return NewRegisteredWrapper(element, "ABPersonXKT"); });
}

void FillABGroupArray(REALarrayStruct* array, NSArray* list) {
  fillWrapperArray(array, list, [](id element) { return NewRegisteredWrapper(element, "ABGroupXKT"); });
}

void FillABRecordArray(REALarrayStruct* array, NSArray* list) {
  fillWrapperArray(array, list, &newRecordWrapper);
}

bool IsABPerson(ABRecord* record) {
  return record != nil && record->isKindOfClass(ABPerson::class_());
}

bool IsABGroup(ABRecord* record) {
  return record != nil && record->isKindOfClass(ABGroup::class_());
}
