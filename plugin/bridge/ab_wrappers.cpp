// The factories and array fillers of the contacts classes, and the record
// class tests.
#include "ab_bridge.h"

#include <AddressBook/ABGroup.h>
#include <AddressBook/ABMultiValue.h>
#include <AddressBook/ABPerson.h>
#include <AddressBook/ABSearchElement.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSEnumerator.h>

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

// Wraps every element as className (unless already registered), in order;
// an element the host cannot wrap takes its place as a null entry.
void fillWrapperArray(REALarrayStruct* array, NSArray* list, const char* className) {
  if (list == nil) return;
  NSEnumerator* elements = list->objectEnumerator();
  long index = 0;
  while (id element = elements->nextObject()) {
    HostObject wrapper(NewRegisteredWrapper(element, className));
    REALInsertArrayValue(array, index, wrapper.get());
    ++index;
  }
}

}  // namespace

REALobjectStruct* NewABRecordXKT(ABRecord* record) { return newRecordWrapper(record); }

void FillABPersonArray(REALarrayStruct* array, NSArray* list) {
  fillWrapperArray(array, list, "ABPersonXKT");
}

void FillABGroupArray(REALarrayStruct* array, NSArray* list) {
  fillWrapperArray(array, list, "ABGroupXKT");
}

void FillABRecordArray(REALarrayStruct* array, NSArray* list) {
  if (list == nil) return;
  NSEnumerator* elements = list->objectEnumerator();
  long index = 0;
  while (id element = elements->nextObject()) {
    HostObject wrapper(newRecordWrapper(element));
    REALInsertArrayValue(array, index, wrapper.get());
    ++index;
  }
}

bool IsABPerson(ABRecord* record) {
  return record != nil && record->isKindOfClass(ABPerson::class_());
}

bool IsABGroup(ABRecord* record) {
  return record != nil && record->isKindOfClass(ABGroup::class_());
}
