// The schema shared methods of the person and group classes: list, type,
// add and remove the properties of every record of the class.
#pragma once

#include "../addressbook/addressbook.h"

#include <Foundation/NSArray.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSString.h>
#include <Foundation/NSValue.h>

namespace xkt::plugin {

// What removeProperty does with a name that converts to nil.
enum class SchemaNilName {
  sendNilList,  // the person's: the platform gets a nil list
  answerZero,   // the group's: 0, without a platform call
};

// RecordClass is ABPerson or ABGroup, whose class methods carry the schema.
template <class RecordClass, SetUp kSetUp, SchemaNilName kNilName>
struct Schema {
  static REALarrayStruct* properties() {
    REALarrayStruct* result = REALCreateArray(kREALArrayTypeString, -1);
    guarded(kSetUp, [&] { FillStringArray(result, RecordClass::properties()); });
    return result;
  }

  static long typeOfProperty(REALstringStruct* propertyName) {
    return guarded<long>(0, kSetUp, [&]() -> long {
      NSString* name = NewNSString(propertyName);
      if (name == nil) return 0;
      return static_cast<long>(RecordClass::typeOfProperty(name));
    });
  }

  // Adds one property of the given type; answers the platform's count of
  // properties added.
  static long addPropertiesAndTypes(REALstringStruct* propertyName, long type) {
    return guarded<long>(0, kSetUp, [&]() -> long {
      NSString* name = NewNSString(propertyName);
      if (name == nil) return 0;
      NSNumber* code = NSNumber::numberWithUnsignedInt(static_cast<unsigned int>(type));
      return static_cast<long>(
          RecordClass::addPropertiesAndTypes(NSDictionary::dictionaryWithObjectForKey(code, name)));
    });
  }

  static long removeProperty(REALstringStruct* propertyName) {
    return guarded<long>(0, kSetUp, [&]() -> long {
      NSArray* names = CreateNSStringArray(propertyName);
      if (names == nil && kNilName == SchemaNilName::answerZero) return 0;
      return static_cast<long>(RecordClass::removeProperties(names));
    });
  }

  static long removeProperties(REALstringArrayStruct* propertyNames) {
    return guarded<long>(0, kSetUp, [&]() -> long {
      NSArray* names = CreateNSStringArray(propertyNames, false);
      if (names == nil) return 0;
      return static_cast<long>(RecordClass::removeProperties(names));
    });
  }
};

}  // namespace xkt::plugin
