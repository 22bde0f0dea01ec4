// ABAddressBook: the user's contacts database.
//
// There is one shared book per process (sharedAddressBook). It opens the
// database file named by the setting XKT_ADDRESSBOOK, or by default
// $XDG_DATA_HOME (or ~/.local/share) /xkt-addressbook/AddressBook.sqlite,
// creating it on first use. When the file cannot be opened (not a database
// of ours, corrupt, no permission) sharedAddressBook answers nil, writes one
// line naming the file and the reason to standard error, leaves the file as
// it is, and tries again on the next call.
//
// Changes (records added, changed or removed, group membership, the own
// card, schema additions) are held in memory until save; hasUnsavedChanges
// tells whether there are any. save writes exactly the changed records in
// one transaction; a failed save leaves the file as it was and keeps the
// changes.
//
// Notifications (through -[NSNotificationCenter defaultCenter], object: the
// shared book), user info {kABInsertedRecords, kABUpdatedRecords,
// kABDeletedRecords: NSArray of unique ids}, a key with no ids left out:
// - kABDatabaseChangedNotification after a save of this process, posted on
//   the saving thread before save returns;
// - kABDatabaseChangedExternallyNotification after another process saved to
//   the same file (one notification per save): the book refreshes the
//   records concerned and posts on the
//   main thread, through the main run loop's queue (it arrives when the main
//   thread runs its run loop). Records with unsaved changes of this process
//   keep those changes: the next save merges them property by property
//   with what the other process stored (a property changed by both: this
//   process's value wins); a record the other process deleted is dropped
//   unless this process changed it.
//
// Order: people and groups are listed in the order they were first saved
// (oldest first), then records added since the last save, in the order they
// were added. recordsMatchingSearchElement: answers records in the same
// order, persons before groups.
//
// Caching: opening reads only the list of ids; a record's values are read
// when it is first touched and kept in a bounded cache of unchanged records
// (records with unsaved changes stay in memory until save). The objects the
// book hands out are kept by the book, one per record.
//
// All methods are thread-safe.
#pragma once

#include <AddressBook/ABTypedefs.h>
#include <Foundation/NSObject.h>

#include <memory>
#include <string>

class ABPerson;
class ABRecord;
class ABSearchElement;
class NSArray;
class NSAttributedString;
class NSData;
class NSDictionary;
class NSError;
class NSString;
struct ABAddressBookImpl;

class XKT_EXPORT ABAddressBook : public NSObject {
  XKT_OBJC_CLASS(ABAddressBook)
 public:
  // The process's book (borrowed; it lives for the process), or nil when the
  // database cannot be opened.
  static ABAddressBook* sharedAddressBook();

  // Autoreleased NSArrays, in the book's order (see above).
  NSArray* people();
  NSArray* groups();
  // The user's own card (kept in the database), nil when none is set.
  ABPerson* me();
  // nil clears it. A person not in the book is ignored.
  void setMe(ABPerson* person);

  // The person or group with that unique id (nil when none or nil).
  ABRecord* recordForUniqueId(NSString* uniqueId);
  // "ABPerson" or "ABGroup" for an id of a record in the book; nil
  // otherwise. May be withdrawn by the platform profile.
  NSString* recordClassFromUniqueId(NSString* uniqueId);
  // The records the element matches, in the book's order. Searches that the
  // database can answer (string comparisons on names, e-mail addresses,
  // phone numbers and other indexed text) run there; the rest are tested
  // record by record. Autoreleased. When the database cannot be read
  // meanwhile, raises NSGenericException with the reason ("<path>: search
  // failed: ...") rather than answering part of the results.
  NSArray* recordsMatchingSearchElement(ABSearchElement* search);

  // Adds a record made with init (or read from a vCard). NO for nil, a
  // record already in a book, or a record of unknown kind.
  BOOL addRecord(ABRecord* record);
  // Reads every card of vCard data (a whole .vcf file: 2.1, 3.0 or 4.0,
  // any line ends, UTF-8 or UTF-16, in linear time) and adds a new record
  // for each to this book, unsaved: a person per person card (as
  // ABPerson's initWithVCardRepresentation: makes it) and a group per
  // group card (KIND:group or X-ADDRESSBOOKSERVER-KIND:group) with its
  // name, whose members (MEMBER / X-ADDRESSBOOKSERVER-MEMBER, "urn:uuid:"
  // optional) are the cards of the same data with that UID or X-ABUID,
  // else the book's records with that unique id; members that are groups
  // become subgroups, members found nowhere are left out. Answers the
  // added records in the order of the cards (autoreleased; empty when the
  // data holds no card), nil for nil data. The caller saves.
  NSArray* addRecordsFromVCardRepresentation(NSData* vCardData);
  // As addRecord:, with *error an NSError in ABAddressBookErrorDomain with
  // code ABAddRecordsError (1001) on failure. May be withdrawn.
  BOOL addRecordError(ABRecord* record, NSError** error);
  // Removes a record of this book (also from every group it is in). NO for
  // nil or a record not in the book.
  BOOL removeRecord(ABRecord* record);
  // As removeRecord:, with ABRemoveRecordsError (1002). May be withdrawn.
  BOOL removeRecordError(ABRecord* record, NSError** error);

  // Writes the unsaved changes. YES when there were none.
  BOOL save();
  // As save, with *error (ABAddressBookErrorDomain, the store's code and a
  // description naming the reason) on failure. May be withdrawn.
  BOOL saveAndReturnError(NSError** error);
  BOOL hasUnsavedChanges();

  // The lower-case two-letter country code of the user's locale (the first
  // set of LC_ALL, LC_MESSAGES, LANG: "de_DE.UTF-8" gives "de"); "us" when
  // the locale names no country. Borrowed. May be withdrawn.
  NSString* defaultCountryCode();
  // The user's name ordering, kABFirstNameFirst or kABLastNameFirst, kept in
  // the database (first name first unless set). May be withdrawn.
  NSInteger defaultNameOrdering();
  // Sets the ordering (kABFirstNameFirst or kABLastNameFirst; other values
  // are ignored). Written with the next save.
  void setDefaultNameOrdering(NSInteger ordering);

  // The address (a dictionary with the kABAddress...Key keys) as lines laid
  // out by the conventions of its country (kABAddressCountryCodeKey, else
  // the default country code): street, city, state and postcode in that
  // country's order, the country name last. Each part carries the attribute
  // "ABAddressComponent" whose value is the key it came from. nil for nil.
  // Autoreleased.
  NSAttributedString* formattedAddressFromDictionary(NSDictionary* address);

  // Releases under the book's notification lock (see the implementation).
  void release() override;

  // ---- C++ (framework internals and tests)
  ABAddressBookImpl* impl_() const noexcept { return impl_ptr_.get(); }
  // Opens a book on a database file (owned by the caller); nil with *reason
  // set when it cannot be opened.
  static ABAddressBook* openBook_(const char* path, std::string* reason);

 protected:
  ABAddressBook();
  ~ABAddressBook() override;

 private:
  std::unique_ptr<ABAddressBookImpl> impl_ptr_;
};
