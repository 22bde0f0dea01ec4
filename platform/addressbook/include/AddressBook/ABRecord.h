// ABRecord: one record of the contacts database, a person (ABPerson) or a
// group (ABGroup). Properties are read and written by property name; the
// schema of the record's class (ABPerson/ABGroup typeOfProperty:) gives each
// property its type.
//
// Values cross as platform objects (see AddressBook.h for the full value
// model): NSString, NSNumber, NSDate, NSData, NSArray, NSDictionary, a
// date-components dictionary, and ABMultiValue for multi-value properties.
// Values read back are immutable copies: changing an object after setting it,
// or a mutable copy of a value read, does not change the record until it is
// set again.
//
// A record made with init is not in any address book until it is added with
// -[ABAddressBook addRecord:]; nothing reaches the database before save.
// Records that the book hands out (people, groups, recordForUniqueId:, ...)
// are kept by the book for the life of the process, so the same record comes
// back as the same object.
//
// Thread safety: records of a book may be used from any thread (the book
// locks its state); a record in no book belongs to the thread that uses it.
#pragma once

#include <AddressBook/ABTypedefs.h>
#include <Foundation/NSObject.h>

class ABAddressBook;
class NSError;
class NSString;
struct ABRecordImpl;

class XKT_EXPORT ABRecord : public NSObject {
  XKT_OBJC_CLASS(ABRecord)
 public:
  // A new record of the receiver's class (person or group), with a new
  // unique id and its creation and modification dates set to now; in no book.
  ABRecord* init();
  // As init; the record is then added to the book (an unsaved insertion).
  // A nil book gives the same as init.
  ABRecord* initWithAddressBook(ABAddressBook* addressBook);

  // The property's value (an autoreleased immutable copy), nil when it has
  // none or the name is not in the schema (or is nil).
  id valueForProperty(NSString* property) const;
  // Sets the value after checking it against the property's type. NO for a
  // nil name, a name not in the schema, a value of the wrong kind and a
  // read-only property (kABUIDProperty, kABCreationDateProperty,
  // kABModificationDateProperty). A nil value is refused like a value of
  // the wrong kind and leaves the record unchanged (a caller's conversion
  // gives nil for what it cannot convert); removeValueForProperty: removes.
  // The modification date is updated on success.
  BOOL setValueForProperty(id value, NSString* property);
  // As setValue:forProperty:; on failure *error (when error is not NULL)
  // receives an autoreleased NSError in ABAddressBookErrorDomain with code
  // ABPropertyValueValidationError (1012: a value of the wrong kind, or nil),
  // ABPropertyReadOnlyError (1014) or ABPropertyUnsupportedBySourceError
  // (1013: a nil name or one not in the schema), and a description. On
  // success *error is set to nil. May be withdrawn by the platform profile.
  BOOL setValueForPropertyError(id value, NSString* property, NSError** error);
  // Removes the property's value (YES also when it had none); NO for a nil
  // or unknown name and a read-only property.
  BOOL removeValueForProperty(NSString* property);

  // "<UUID>:ABPerson" or "<UUID>:ABGroup" (UUID in upper-case hexadecimal,
  // 8-4-4-4-12): fixed for the life of the record. Borrowed.
  NSString* uniqueId() const;
  // NO for every record of this store (kept for the API); may be withdrawn
  // by the platform profile.
  BOOL isReadOnly() const;
  // "<ABPerson 0x…> UID (First Last)" or "<ABGroup 0x…> UID (Name)".
  NSString* description() const override;

  // ---- C++ (framework internals and tests)
  ABRecordImpl* impl_() const noexcept { return impl_ptr_; }

 protected:
  ABRecord();
  ~ABRecord() override;

 private:
  ABRecordImpl* impl_ptr_ = nullptr;  // owned
};
