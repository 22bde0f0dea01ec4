// The contacts part of the value bridge: the factories and array fillers of
// the contacts classes, the record class tests and the property values
// between scripts and the contacts framework. Built on the family's kit
// (frame/frame.h, bridge/bridge.h); same ownership rules as the kit's bridge.
#pragma once

#include "frame/frame.h"

class ABGroup;
class ABMultiValue;
class ABMutableMultiValue;
class ABPerson;
class ABRecord;
class ABSearchElement;
class NSArray;

// ---- Wrappers of the contacts classes -----------------------------------

// Factories: the registered wrapper (locked once more) or a new registered
// one holding a retain; null for nil or a class the host does not have.
REALobjectStruct* NewABPersonXKT(ABPerson* person);
REALobjectStruct* NewABGroupXKT(ABGroup* group);
REALobjectStruct* NewABMultiValueXKT(ABMultiValue* multiValue);
REALobjectStruct* NewABMutableMultiValueXKT(ABMutableMultiValue* multiValue);
REALobjectStruct* NewABSearchElementXKT(ABSearchElement* element);
// A person or group wrapper by the record's class; null for anything else.
REALobjectStruct* NewABRecordXKT(ABRecord* record);

// Append one wrapper per element to a host object array.
void FillABPersonArray(REALarrayStruct* array, NSArray* list);
void FillABGroupArray(REALarrayStruct* array, NSArray* list);
void FillABRecordArray(REALarrayStruct* array, NSArray* list);

bool IsABPerson(ABRecord* record);
bool IsABGroup(ABRecord* record);

// ---- Property values ----------------------------------------------------

constexpr long kABRealPropertyType = 3;

// Script value to native property value (the type is not used), autoreleased.
id NewValue(REALobjectStruct* variant, long propertyType);
// As NewValue, but a string made for the value is held by `holder` (released
// when the caller's holder goes) instead of the autorelease pool.
id NewValueHeld(REALobjectStruct* variant, long propertyType, xkt::frame::CFOwned<CFTypeRef>& holder);
// Native property value to script value; numbers are doubles only for type 3.
REALobjectStruct* GetValue(id value, long propertyType);
// The base type (low 8 bits) of the multi-value's property type.
long GetDataPropertyType(ABMultiValue* multiValue);
