// Integer vocabulary of the contacts framework: property types, error codes,
// person flags, name orderings, search conjunctions and comparisons.
#pragma once

#include <objc/objc.h>

// Property types: a base type in the low 8 bits; kABMultiValueMask is added
// for a multi-value property (whose value is an ABMultiValue).
typedef NSInteger ABPropertyType;
enum : ABPropertyType {
  kABErrorInProperty = 0,
  kABStringProperty = 1,
  kABIntegerProperty = 2,
  kABRealProperty = 3,
  kABDateProperty = 4,
  kABArrayProperty = 5,
  kABDictionaryProperty = 6,
  kABDataProperty = 7,
  kABDateComponentsProperty = 8,
  kABMultiValueMask = 0x100,
  kABMultiStringProperty = kABMultiValueMask | kABStringProperty,
  kABMultiIntegerProperty = kABMultiValueMask | kABIntegerProperty,
  kABMultiRealProperty = kABMultiValueMask | kABRealProperty,
  kABMultiDateProperty = kABMultiValueMask | kABDateProperty,
  kABMultiArrayProperty = kABMultiValueMask | kABArrayProperty,
  kABMultiDictionaryProperty = kABMultiValueMask | kABDictionaryProperty,
  kABMultiDataProperty = kABMultiValueMask | kABDataProperty,
  kABMultiDateComponentsProperty = kABMultiValueMask | kABDateComponentsProperty,
};

// Codes of NSError objects in ABAddressBookErrorDomain.
enum : NSInteger {
  ABAddRecordsError = 1001,
  ABRemoveRecordsError = 1002,
  ABPropertyValueValidationError = 1012,
  ABPropertyUnsupportedBySourceError = 1013,
  ABPropertyReadOnlyError = 1014,
};

// kABPersonFlags: bits 0-2 say how the person is shown, bits 3-5 the name
// ordering (the same codes defaultNameOrdering answers).
enum : NSInteger {
  kABShowAsMask = 7,
  kABShowAsPerson = 0,
  kABShowAsCompany = 1,
  kABShowAsResource = 2,
  kABShowAsRoom = 3,
  kABNameOrderingMask = 0x38,
  kABDefaultNameOrdering = 0,
  kABFirstNameFirst = 0x20,
  kABLastNameFirst = 0x10,
};

typedef NSInteger ABSearchConjunction;
enum : ABSearchConjunction { kABSearchAnd = 0, kABSearchOr = 1 };

// Search comparisons. Codes outside 0...24 raise NSInvalidArgumentException
// when a search element is made with them. Their meaning for each kind of
// value is documented in ABSearchElement.h.
typedef NSInteger ABSearchComparison;
enum : ABSearchComparison {
  kABEqual = 0,
  kABNotEqual = 1,
  kABLessThan = 2,
  kABLessThanOrEqual = 3,
  kABGreaterThan = 4,
  kABGreaterThanOrEqual = 5,
  kABEqualCaseInsensitive = 6,
  kABContainsSubString = 7,
  kABContainsSubStringCaseInsensitive = 8,
  kABPrefixMatch = 9,
  kABPrefixMatchCaseInsensitive = 10,
  kABBitsInBitFieldMatch = 11,
  kABDoesNotContainSubString = 12,
  kABDoesNotContainSubStringCaseInsensitive = 13,
  kABNotEqualCaseInsensitive = 14,
  kABSuffixMatch = 15,
  kABSuffixMatchCaseInsensitive = 16,
  kABWithinIntervalAroundToday = 17,
  kABWithinIntervalAroundTodayYearless = 18,
  kABNotWithinIntervalAroundToday = 19,
  kABNotWithinIntervalAroundTodayYearless = 20,
  kABWithinIntervalFromToday = 21,
  kABWithinIntervalFromTodayYearless = 22,
  kABNotWithinIntervalFromToday = 23,
  kABNotWithinIntervalFromTodayYearless = 24,
};
