// The contacts framework (AddressBook.framework): the user's contacts
// database with persons, groups, multi-value properties, search, vCard and
// change notifications.
//
// Value model (what valueForProperty: answers and setValue:forProperty:
// accepts, by property type):
//   kABStringProperty          NSString
//   kABIntegerProperty         NSNumber; read back made with numberWithLongLong
//                              (64-bit). Any NSNumber of integral value is
//                              accepted (booleans as 0 and 1).
//   kABRealProperty            NSNumber; read back made with numberWithDouble.
//                              Any NSNumber is accepted.
//   kABDateProperty            NSDate (read back as a plain NSDate)
//   kABArrayProperty           NSArray of values of these kinds
//   kABDictionaryProperty      NSDictionary, NSString keys, values of these kinds
//   kABDataProperty            NSData
//   kABDateComponentsProperty  NSDictionary {"year", "month", "day": NSNumber},
//                              "year" absent for a date without a year. An
//                              NSDate is accepted too and stored as its
//                              calendar day in the default time zone.
//   multi types (kABMultiValueMask set): ABMultiValue whose entries hold
//                              values of the base type (an empty one fits any
//                              multi type).
// Everything read back is immutable and owned by nobody but the autorelease
// pool (or the record, for multi-value entries).
//
// Like the platform's umbrella header, this one brings in Foundation; the
// per-class headers only declare the Foundation classes they name.
#pragma once

#include <AddressBook/ABAddressBook.h>
#include <AddressBook/ABGlobals.h>
#include <AddressBook/ABGroup.h>
#include <AddressBook/ABMultiValue.h>
#include <AddressBook/ABPeoplePickerC.h>
#include <AddressBook/ABPerson.h>
#include <AddressBook/ABRecord.h>
#include <AddressBook/ABSearchElement.h>
#include <AddressBook/ABTypedefs.h>
#include <Foundation/Foundation.h>

extern "C" {
// The localised name of a property or label constant (kABEmailProperty ->
// "Email", kABPhoneMobileLabel -> "mobile"), in English, German or French by
// the user's locale (LC_ALL, LC_MESSAGES, LANG; English otherwise). Any
// other text, and nil, is answered unchanged. Borrowed (immortal or the
// argument).
XKT_EXPORT NSString* ABLocalizedPropertyOrLabel(NSString* propertyOrLabel);

// For tests: closes the shared book (the object stays valid for those who
// hold it, detached from the store's watcher) and makes the next
// sharedAddressBook open `path` (NULL: the setting XKT_ADDRESSBOOK or the
// default file again). Also resets the schema's custom properties to those
// of the new file. Not for use while other threads use the book.
XKT_EXPORT void ABTestResetSharedAddressBook(const char* path);

// For tests: makes every save of the shared book fail at a stage of the
// store's write ("begin", "delete", "records", "members", "settings",
// "changes" or "commit"), as a full disk would; NULL lets saves succeed
// again. The failed save answers NO (saveAndReturnError: gives an NSError
// naming the reason), writes nothing and keeps every change.
XKT_EXPORT void ABTestFailSharedBookSaves(const char* stage);
}  // extern "C"
