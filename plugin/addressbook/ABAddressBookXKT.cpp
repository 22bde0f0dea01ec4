// ABAddressBookXKT: the shared address book. Its data block holds the
// handle (the native shared book) and the change observer.
//
// Every method but EnableEvent runs inside the exception guard without the
// set-up step: the constructor has done it.
#include "addressbook.h"

#include <AddressBook/ABAddressBook.h>
#include <AddressBook/ABGroup.h>
#include <AddressBook/ABPerson.h>
#include <AddressBook/ABSearchElement.h>
#include <AddressBook/AddressBook.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSAttributedString.h>
#include <Foundation/NSData.h>
#include <Foundation/NSError.h>
#include <Foundation/NSString.h>

using namespace xkt::plugin;
using xkt::frame::HostObject;

namespace {

// Gives the native book of an instance, or nil for a null instance, without touching the data
// block in that case. The class is passed along with the stored pointer because a script can write
// the Handle property, so the pointer need not be what the constructor put there. The methods
// below test the result for nil before they use it.
ABAddressBook* bookOf(REALobjectStruct* instance) {
  return instance != nullptr
             ? static_cast<ABAddressBook*>(CheckedHandle(BookData(instance)->handle, ABAddressBook::class_()))
             : nil;
}

// The default type suits addRecord and removeRecord, which take a person or a group alike. Callers
// test for nil, since the argument comes straight from the script.
template <class T = ABRecord>
T* recordOf(REALobjectStruct* argument) {
  return GetHandle<T>(argument);
}

// ---- Construction ------------------------------------------------------------

}  // namespace

// The data block is found through the class record defined at the end of the file. Constructor,
// destructor and bookOf all reach the handle through here, so they share one view of it.
ABAddressBookData* BookData(REALobjectStruct* instance) {
  return static_cast<ABAddressBookData*>(InstanceData(instance, ABAddressBookClass));
}

void ABAddressBookConstructor(REALobjectStruct* instance) {
  // This is the one place in the file that asks the guard for the set-up step. The other guarded
  // calls pass SetUp::none and rely on this constructor having run first.
  guarded(SetUp::cocoa, [&] {
    ABAddressBook* book = SharedBook();
    // Set before the nil test: the flag records that the platform was asked and answered, not that
    // it gave a book.
    GotSharedAddressbook = true;
    // Without a book the instance stays constructed but has no new handle, is not registered and
    // gets no observer. The methods then give their empty results: nil, 0 or an empty array.
    if (book == nil) return;
    ABAddressBookData* data = BookData(instance);
    // A second run on the same instance (the shared methods run the
    // constructor on an instance the host has constructed already) keeps
    // one retain only.
    ABAddressBook* previous = data->handle;
    // The new retain comes before the old release because both pointers are normally the same
    // shared book. With a retain count of n, a second run goes to n + 1 and back to n; the other
    // order would pass through n - 1 and could free the book while it is still needed.
    data->handle = book->retain();
    if (previous != nil) previous->release();
    RegisterInstance(instance, book);
    // The observer is installed right away only if the script implements DatabaseChanged on this
    // instance. Otherwise nothing is observed until the script calls EnableEvent, which runs the
    // same InstallEvent.
    if (REALGetEventInstance(static_cast<REALcontrolInstanceStruct*>(instance),
                             DatabaseChangedEvent()) != nullptr) {
      InstallEvent(instance);
    }
  });
}

// Undoes the constructor in reverse: first the observer, then the registry entry, then the retain
// on the book.
void ABAddressBookDestructor(REALobjectStruct* instance) {
  guarded(SetUp::none, [&] {
    ABAddressBookData* data = BookData(instance);
    // The observer goes first, while the handle is still in the data block, so that no change
    // notification reaches an instance that is half torn down.
    if (data->observer != nil) RemoveObserver(data);
    ABAddressBook* handle = data->handle;
    // The field is cleared before the release, so the data block does not keep a pointer to a book
    // this instance no longer owns.
    data->handle = nil;
    if (handle == nil) return;
    // Instances share one native book, so the registry entry for it may name another instance. It
    // is removed only if it names this one; otherwise the other instance would lose its entry.
    if (FindInstance(handle) == instance) UnregisterInstance(handle);
    // The pointer is tested for being a live object before it gets a message, because a script may
    // have stored an arbitrary value in Handle. Only a live address book is released here, which
    // balances the constructor's retain.
    if (objc_isLiveObject(handle) && handle->isKindOfClass(ABAddressBook::class_())) {
      handle->release();
    } else if (NSObject* own = ForgetWrapper(instance)) {
      // The program wrote the Handle: give back the book this one registered.
      own->release();
    }
  });
}

namespace {

// ---- Records by identifier and name ---------------------------------------------

ABRecord* lookUpRecord(REALobjectStruct* instance, REALstringStruct* uniqueId) {
  // Shared by the three lookups below, which differ in the class they accept and the wrapper they
  // make. It has no guard of its own, so it must be called from inside one, as they do. Nil stands
  // for both a missing book and an unknown identifier.
  ABAddressBook* book = bookOf(instance);
  if (book == nil) return nil;
  return book->recordForUniqueId(NewNSString(uniqueId));
}

REALobjectStruct* recordForUniqueId(REALobjectStruct* instance, REALstringStruct* uniqueId) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&] {
    // No class test is needed: whatever the book finds is wrapped as a plain record, and a script
    // that wants a person or a group uses the two methods below.
    return NewABRecordXKT(lookUpRecord(instance, uniqueId));
  });
}

REALobjectStruct* personForUniqueId(REALobjectStruct* instance, REALstringStruct* uniqueId) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    ABRecord* record = lookUpRecord(instance, uniqueId);
    // The identifier may belong to a group. The static_cast below checks nothing, so without this
    // test a group would be wrapped as a person.
    if (record == nil || !record->isKindOfClass(ABPerson::class_())) return nullptr;
    return NewABPersonXKT(static_cast<ABPerson*>(record));
  });
}

REALobjectStruct* groupForUniqueId(REALobjectStruct* instance, REALstringStruct* uniqueId) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    ABRecord* record = lookUpRecord(instance, uniqueId);
    // The mirror image of the person lookup: the identifier of a person gives nil here.
    if (record == nil || !record->isKindOfClass(ABGroup::class_())) return nullptr;
    return NewABGroupXKT(static_cast<ABGroup*>(record));
  });
}

REALstringStruct* recordClassFromUniqueId(REALobjectStruct* instance, REALstringStruct* uniqueId) {
  ABAddressBook* book = bookOf(instance);
  // The selector is tested first because a book that lacks the method would raise an exception on
  // the call. The script gets an absent string in that case, the same as for a missing book.
  if (book == nil || !book->respondsToSelector("recordClassFromUniqueId:")) return nullptr;
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&] {
    return NSStringRB(book->recordClassFromUniqueId(NewNSString(uniqueId)));
  });
}

// The first group, in the platform's order, whose name holds exactly the
// same UTF-16 units as the wanted name.
REALobjectStruct* groupForName(REALobjectStruct* instance, REALstringStruct* name) {
  ABAddressBook* book = bookOf(instance);
  if (book == nil) return nullptr;
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    // The wanted name is converted once, before the loop, and compared as a native string, so case
    // and accents count.
    NSString* wanted = NewNSString(name);
    NSArray* groups = book->groups();
    // A nil list counts as zero groups, so the loop is skipped and the result is nil.
    const NSUInteger count = groups != nil ? groups->count() : 0;
    NSString* nameProperty = XKT_LINKED(kABGroupNameProperty);
    for (NSUInteger i = 0; i < count; ++i) {
      auto* group = static_cast<ABGroup*>(groups->objectAtIndex(i));
      id value = group->valueForProperty(nameProperty);
      // A group without a name has a nil value and is passed over. The value is typed as a plain
      // id, hence the comparison by message. If two groups share the name, the loop stops at the
      // first and the second can't be reached through this method.
      if (value != nil && objc::send<BOOL, NSString*>(value, "isEqualToString:", wanted)) {
        return NewABGroupXKT(group);
      }
    }
    return nullptr;
  });
}

REALarrayStruct* peopleForEmail(REALobjectStruct* instance, REALstringStruct* email) {
  // The array is made before the book test and outside the guard, so the script receives an array,
  // not nil, even when there is no book or the search fails. The upper bound of -1 makes it empty.
  REALarrayStruct* result = REALCreateArray(kREALArrayTypeObject, -1);
  ABAddressBook* book = bookOf(instance);
  if (book == nil) return result;
  guarded(SetUp::none, [&] {
    NSString* address = NewNSString(email);
    // Nil for label and key leaves them out of the search, so home, work and other addresses all
    // count. The comparison covers the whole value and ignores case: "ANN" finds "ann" but not
    // "joann".
    ABSearchElement* search = ABPerson::searchElementForPropertyLabelKeyValueComparison(
        XKT_LINKED(kABEmailProperty), nil, nil, address, kABEqualCaseInsensitive);
    NSArray* found = book->recordsMatchingSearchElement(search);
    const NSUInteger count = found != nil ? found->count() : 0;
    // Counted apart from i, because skipped records must not leave holes. If the matches were
    // person, group, person, the two people would go to indexes 0 and 1.
    long appended = 0;
    for (NSUInteger i = 0; i < count; ++i) {
      NSObject* record = found->objectAtIndex(i);
      // Guards the static_cast two lines down, as in personForUniqueId.
      if (!record->isKindOfClass(ABPerson::class_())) continue;
      // The holder owns the wrapper for one pass of the loop, so the reference is given up on each
      // way out of the pass, including an exception from the insertion.
      HostObject wrapper(NewABPersonXKT(static_cast<ABPerson*>(record)));
      REALInsertArrayValue(result, appended, wrapper.get());
      ++appended;
    }
  });
  return result;
}

// ---- Adding, removing, saving ---------------------------------------------------

unsigned char addRecord1(REALobjectStruct* instance, REALobjectStruct* record) {
  // The change is made to the book in memory and reaches the database only with save. A 0 means
  // either that the book or the record was missing or that the book refused; the form with an
  // error variable tells more.
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    ABAddressBook* book = bookOf(instance);
    ABRecord* native = recordOf(record);
    if (book == nil || native == nil) return 0;
    return Flag(book->addRecord(native));
  });
}

unsigned char removeRecord1(REALobjectStruct* instance, REALobjectStruct* record) {
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    ABAddressBook* book = bookOf(instance);
    ABRecord* native = recordOf(record);
    // Both objects must be there: a record wrapper without a native record gives 0 and leaves the
    // book unchanged.
    if (book == nil || native == nil) return 0;
    return Flag(book->removeRecord(native));
  });
}

// The error-variable form shared by addRecord and removeRecord: the newer
// call with an error when the book has it, else the plain one.
template <BOOL (ABAddressBook::*Plain)(ABRecord*),
          BOOL (ABAddressBook::*WithError)(ABRecord*, NSError**)>
unsigned char changeRecordWithError(REALobjectStruct* instance, REALobjectStruct* record,
                                    REALobjectStruct*& error, const char* errorSelector) {
  // Cleared before the early return below, so a script that reuses its variable does not see the
  // error of an earlier call when this one returns 0 for a missing book or record.
  ClearErrorVariable(error);
  ABAddressBook* book = bookOf(instance);
  ABRecord* native = recordOf(record);
  if (book == nil || native == nil) return 0;
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    // On a book without the newer call the result still tells success from failure, but the error
    // variable stays nil even when the change fails.
    if (!book->respondsToSelector(errorSelector)) return Flag((book->*Plain)(native));
    // Starts as nil because the native call need not write to it when it succeeds.
    NSError* nativeError = nil;
    const unsigned char ok = Flag((book->*WithError)(native, &nativeError));
    // Assigned whether the call succeeded or not, so scripts should judge by the boolean result
    // and not by the variable alone.
    error = NewNSErrorXKT(nativeError);
    return ok;
  });
}

unsigned char addRecord2(REALobjectStruct* instance, REALobjectStruct* record,
                         REALobjectStruct*& error) {
  // The selector text must name the same method as the second template argument: the test on the
  // text is what permits the call through the member pointer. Change the two together.
  return changeRecordWithError<&ABAddressBook::addRecord, &ABAddressBook::addRecordError>(
      instance, record, error, "addRecord:error:");
}

unsigned char removeRecord2(REALobjectStruct* instance, REALobjectStruct* record,
                            REALobjectStruct*& error) {
  return changeRecordWithError<&ABAddressBook::removeRecord, &ABAddressBook::removeRecordError>(
      instance, record, error, "removeRecord:error:");
}

unsigned char save(REALobjectStruct* instance) {
  // Writes the pending additions, removals and edits of the shared book. Since instances share
  // that book, changes made through another instance are saved as well.
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    ABAddressBook* book = bookOf(instance);
    return book != nil ? Flag(book->save()) : 0;
  });
}

unsigned char saveAndReturnError(REALobjectStruct* instance, REALobjectStruct** error) {
  // Same order as in changeRecordWithError: the old error goes first, so each early return leaves
  // the variable nil.
  ClearErrorVariable(*error);
  ABAddressBook* book = bookOf(instance);
  if (book == nil) return 0;
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    // Falls back to the plain save when the book lacks the newer call. The script then gets the
    // boolean but no error object.
    if (!book->respondsToSelector("saveAndReturnError:")) return Flag(book->save());
    NSError* nativeError = nil;
    const unsigned char ok = Flag(book->saveAndReturnError(&nativeError));
    *error = NewNSErrorXKT(nativeError);
    return ok;
  });
}

unsigned char hasUnsavedChanges(REALobjectStruct* instance) {
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    ABAddressBook* book = bookOf(instance);
    // A missing book counts as having nothing to save.
    return book != nil ? Flag(book->hasUnsavedChanges()) : 0;
  });
}

// ---- Lists and searches ----------------------------------------------------------

REALarrayStruct* groups(REALobjectStruct* instance) {
  // As in peopleForEmail, the array exists before the guarded part, so the script can loop over
  // the result without a nil test. An exception during the fill returns what the array holds by
  // then.
  REALarrayStruct* result = REALCreateArray(kREALArrayTypeObject, -1);
  guarded(SetUp::none, [&] {
    if (ABAddressBook* book = bookOf(instance)) FillABGroupArray(result, book->groups());
  });
  return result;
}

REALarrayStruct* people(REALobjectStruct* instance) {
  REALarrayStruct* result = REALCreateArray(kREALArrayTypeObject, -1);
  guarded(SetUp::none, [&] {
    // The fill helper is the counterpart of the one in groups; a nil book leaves the array empty.
    if (ABAddressBook* book = bookOf(instance)) FillABPersonArray(result, book->people());
  });
  return result;
}

REALarrayStruct* recordsMatchingSearchElement(REALobjectStruct* instance,
                                              REALobjectStruct* search) {
  REALarrayStruct* result = REALCreateArray(kREALArrayTypeObject, -1);
  guarded(SetUp::none, [&] {
    ABAddressBook* book = bookOf(instance);
    auto* element = GetHandle<ABSearchElement>(search);
    // A missing search element gives an empty array, not the whole book.
    if (book == nil || element == nil) return;
    // The result is filled as plain records because a search can match people as well as groups,
    // depending on the element it was built from.
    FillABRecordArray(result, book->recordsMatchingSearchElement(element));
  });
  return result;
}

// ---- The user's own card and defaults ---------------------------------------------

void setMe(REALobjectStruct* instance, REALobjectStruct* moi) {
  guarded(SetUp::none, [&] {
    // Unlike addRecord1, this does not test the argument: a nil person is passed on to the book,
    // which then has no card marked as the user's own.
    if (ABAddressBook* book = bookOf(instance)) book->setMe(GetHandle<ABPerson>(moi));
  });
}

REALobjectStruct* me(REALobjectStruct* instance) {
  // Scripts know this method as "owner"; see the method table.
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    ABAddressBook* book = bookOf(instance);
    return book != nil ? NewABPersonXKT(book->me()) : nullptr;
  });
}

REALstringStruct* defaultCountryCode(REALobjectStruct* instance) {
  ABAddressBook* book = bookOf(instance);
  // An absent string covers both a missing book and one without this method, so the script can't
  // tell the two apart.
  if (book == nil || !book->respondsToSelector("defaultCountryCode")) return nullptr;
  return guarded<REALstringStruct*>(nullptr, SetUp::none,
                                    [&] { return NSStringRB(book->defaultCountryCode()); });
}

long defaultNameOrdering(REALobjectStruct* instance) {
  ABAddressBook* book = bookOf(instance);
  // The fallback 0 equals kABDefaultNameOrdering. Otherwise the value is meant to be compared with
  // kABFirstNameFirst (&h20, 32) or kABLastNameFirst (&h10, 16) from the constants below.
  if (book == nil || !book->respondsToSelector("defaultNameOrdering")) return 0;
  return guarded<long>(0, SetUp::none,
                       [&] { return static_cast<long>(book->defaultNameOrdering()); });
}

// ---- Other methods -----------------------------------------------------------

REALstringStruct* rbABLocalizedPropertyOrLabel(REALobjectStruct*, REALstringStruct* name) {
  // The instance is ignored because the platform offers this as a plain function, so the call
  // works even when the instance has no book.
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&] {
    return NSStringRB(ABLocalizedPropertyOrLabel(NewNSString(name)));
  });
}

REALobjectStruct* formattedAddressFromDictionary(REALobjectStruct* instance,
                                                 REALobjectStruct* address) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    // The host dictionary is converted first, and the nil test below covers a failed conversion as
    // well as a missing book.
    NSDictionary* native = NewNSDictionary(address);
    ABAddressBook* book = bookOf(instance);
    if (book == nil || native == nil) return nullptr;
    return NewNSAttributedStringXKT(book->formattedAddressFromDictionary(native));
  });
}

REALobjectStruct* NewABPersonWithVCardRepresentation(REALobjectStruct*,
                                                     REALmemoryBlockStruct* data) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    NSData* card = NewNSData(data);
    // Without data there is nothing to parse, so no person is allocated.
    if (card == nil) return nullptr;
    ABPerson* person = ABPerson::alloc()->initWithVCardRepresentation(card);
    // The initializer answers nil when the data is not a usable vCard.
    if (person == nil) return nullptr;
    REALobjectStruct* wrapper = NewABPersonXKT(person);
    // Balances the alloc above. It comes after the wrapper has been made, so the person is held
    // throughout, and the wrapper must keep a reference of its own to outlive the autorelease
    // pool. The new person is not yet in the book; the script has to pass it to addRecord.
    person->autorelease();
    return wrapper;
  });
}

// ---- Tables ----------------------------------------------------------------

REALproperty ABAddressBookProperties[] = {HandleProperty()};
// Each table is checked against its part of the class shape, the same shape the class record at
// the end is made from. A change to a table therefore goes together with a change to the shape.
XKT_CHECK_TABLE(ABAddressBookProperties, kABAddressBookShape, properties);

// Method casts each function to void*, so the compiler does not compare a function with its
// declaration text. Keep them matched by hand: boolean is unsigned char, integer is long, an array
// result is REALarrayStruct*, and a byref object is a reference or pointer to the variable. Two
// entries may share a script name, such as addRecord, if their parameters differ.
REALmethodDefinition ABAddressBookMethods[] = {
    Method(&InstallEvent, "EnableEvent"),
    Method(&formattedAddressFromDictionary,
           "formattedAddressFromDictionary(address as Dictionary) as NSAttributedStringXKT"),
    Method(&NewABPersonWithVCardRepresentation,
           "NewPersonWithVCardRepresentation(data as memoryblock) as ABPersonXKT"),
    Method(&recordsMatchingSearchElement,
           "recordsMatchingSearchElement(search as ABSearchElementXKT) as ABRecordXKT()"),
    Method(&removeRecord1, "removeRecord(record as ABRecordXKT) as boolean"),
    Method(&addRecord1, "addRecord(record as ABRecordXKT) as boolean"),
    Method(&addRecord2, "addRecord(record as ABRecordXKT, byref error as NSErrorXKT) as boolean"),
    Method(&removeRecord2,
           "removeRecord(record as ABRecordXKT, byref error as NSErrorXKT) as boolean"),
    Method(&groups, "groups as ABGroupXKT()"),
    Method(&people, "people as ABPersonXKT()"),
    Method(&setMe, "setMe(moi as ABPersonXKT)"),
    Method(&me, "owner as ABPersonXKT"),
    Method(&save, "save as boolean"),
    Method(&saveAndReturnError, "save(byref error as NSErrorXKT) as boolean"),
    Method(&hasUnsavedChanges, "hasUnsavedChanges as boolean"),
    Method(&defaultCountryCode, "defaultCountryCode as string"),
    Method(&defaultNameOrdering, "defaultNameOrdering as integer"),
    Method(&recordClassFromUniqueId, "recordClassFromUniqueId(uniqueid as string) as string"),
    Method(&rbABLocalizedPropertyOrLabel,
           "LocalizedPropertyOrLabel(propertyOrLabel as string) as string"),
    Method(&recordForUniqueId, "recordForUniqueId(uniqueid as string) as ABRecordXKT"),
    Method(&personForUniqueId, "personForUniqueId(uniqueid as string) as ABPersonXKT"),
    Method(&groupForUniqueId, "groupForUniqueId(uniqueid as string) as ABGroupXKT"),
    Method(&groupForName, "groupForName(name as string) as ABGroupXKT"),
    Method(&peopleForEmail, "peopleForEmail(email as string) as ABPersonXKT()"),
};
XKT_CHECK_TABLE(ABAddressBookMethods, kABAddressBookShape, methods);

// DatabaseChangedEvent hands out entry 0 by position, so DatabaseChanged must stay first if events
// are added. The parameter list has to agree with what CallEvent passes when it fires the event.
REALevent ABAddressBookEvents[] = {
    {"DatabaseChanged(Externally as boolean, InsertedRecords() as string, "
     "UpdatedRecords() as string, DeletedRecords() as string)",
     0},
};
XKT_CHECK_TABLE(ABAddressBookEvents, kABAddressBookShape, events);

// Names and values are given to the host as declaration text. The masks pick fields out of the
// person flags: for &h21, And kABShowAsMask gives 1 (company) and And kABNameOrderingMask gives
// &h20 (first name first). A multi-value type is &h100 plus its base type, so a multi-string is
// 256 + 1 = 257.
REALconstant ABAddressBookConstants[] = {
    // Error codes of the address book error domain.
    {"ABAddRecordsError = 1001", 0, 0},
    {"ABRemoveRecordsError = 1002", 0, 0},
    {"ABPropertyValueValidationError = 1012", 0, 0},
    {"ABPropertyUnsupportedBySourceError = 1013", 0, 0},
    {"ABPropertyReadOnlyError = 1014", 0, 0},
    // How a person is shown (low three bits of the person flags).
    {"kABShowAsMask = 7", 0, 0},
    {"kABShowAsPerson = 0", 0, 0},
    {"kABShowAsCompany = 1", 0, 0},
    {"kABShowAsResource = 2", 0, 0},
    {"kABShowAsRoom = 3", 0, 0},
    // Name ordering (bits 3 to 5 of the person flags).
    {"kABNameOrderingMask = &h38", 0, 0},
    {"kABDefaultNameOrdering = 0", 0, 0},
    {"kABFirstNameFirst = &h20", 0, 0},
    {"kABLastNameFirst = &h10", 0, 0},
    // Search conjunctions.
    {"kABSearchAnd = 0", 0, 0},
    {"kABSearchOr = 1", 0, 0},
    // Search comparisons.
    {"kABEqual = 0", 0, 0},
    {"kABNotEqual = 1", 0, 0},
    {"kABLessThan = 2", 0, 0},
    {"kABLessThanOrEqual = 3", 0, 0},
    {"kABGreaterThan = 4", 0, 0},
    {"kABGreaterThanOrEqual = 5", 0, 0},
    {"kABEqualCaseInsensitive = 6", 0, 0},
    {"kABContainsSubString = 7", 0, 0},
    {"kABContainsSubStringCaseInsensitive = 8", 0, 0},
    {"kABPrefixMatch = 9", 0, 0},
    {"kABPrefixMatchCaseInsensitive = 10", 0, 0},
    {"kABBitsInBitFieldMatch = 11", 0, 0},
    {"kABDoesNotContainSubString = 12", 0, 0},
    {"kABDoesNotContainSubStringCaseInsensitive = 13", 0, 0},
    {"kABNotEqualCaseInsensitive = 14", 0, 0},
    {"kABSuffixMatch = 15", 0, 0},
    {"kABSuffixMatchCaseInsensitive = 16", 0, 0},
    {"kABWithinIntervalAroundToday = 17", 0, 0},
    {"kABWithinIntervalAroundTodayYearless = 18", 0, 0},
    {"kABNotWithinIntervalAroundToday = 19", 0, 0},
    {"kABNotWithinIntervalAroundTodayYearless = 20", 0, 0},
    {"kABWithinIntervalFromToday = 21", 0, 0},
    {"kABWithinIntervalFromTodayYearless = 22", 0, 0},
    {"kABNotWithinIntervalFromToday = 23", 0, 0},
    {"kABNotWithinIntervalFromTodayYearless = 24", 0, 0},
    // Property types: a base type, plus kABMultiValueMask for a multi-value.
    {"kABMultiValueMask = &h100", 0, 0},
    {"kABErrorInProperty = 0", 0, 0},
    {"kABStringProperty = 1", 0, 0},
    {"kABIntegerProperty = 2", 0, 0},
    {"kABRealProperty = 3", 0, 0},
    {"kABDateProperty = 4", 0, 0},
    {"kABArrayProperty = 5", 0, 0},
    {"kABDictionaryProperty = 6", 0, 0},
    {"kABDataProperty = 7", 0, 0},
    {"kABDateComponentsProperty = 8", 0, 0},
    {"kABMultiStringProperty = 257", 0, 0},
    {"kABMultiIntegerProperty = 258", 0, 0},
    {"kABMultiRealProperty = 259", 0, 0},
    {"kABMultiDateProperty = 260", 0, 0},
    {"kABMultiArrayProperty = 261", 0, 0},
    {"kABMultiDictionaryProperty = 262", 0, 0},
    {"kABMultiDataProperty = 263", 0, 0},
    {"kABMultiDateComponentsProperty = 264", 0, 0},
};
XKT_CHECK_TABLE(ABAddressBookConstants, kABAddressBookShape, constants);

// Makes one table entry per string constant: for a name N it gives Method(&getN, "N as string"),
// with the comma included, so the list can expand straight into the table below.
#define XKT_CONSTANT_METHOD(name) Method(&get##name, #name " as string"),

// Shared methods are called on the class, so their functions take no instance. The macro is passed
// twice because the list keeps linked and looked-up constants apart; both kinds have getters of
// the same form, so one entry format serves them.
REALmethodDefinition ABAddressBookSharedMethods[] = {
    Method(&getGotSharedAddressbook, "GotSharedAddressbook as boolean"),
    Method(&sharedAddressbookMT, "sharedAddressbookMT as ABAddressBookXKT"),
    Method(&sharedAddressbook, "sharedAddressbook as ABAddressBookXKT"),
    Method(&PersonSearchElementForProperty,
           "searchElementForPersonProperty(PropertyName as string, Label as string, Key as "
           "string, value as variant, comparison as integer) as ABSearchElementXKT"),
    Method(&searchElementForConjunction,
           "searchElementForConjunction(conjunction as integer, children() as "
           "ABSearchElementXKT) as ABSearchElementXKT"),
    Method(&GroupSearchElementForProperty,
           "searchElementForGroupProperty(PropertyName as string, Label as string, Key as "
           "string, value as variant, comparison as integer) as ABSearchElementXKT"),
    XKT_STRING_CONSTANTS(XKT_CONSTANT_METHOD, XKT_CONSTANT_METHOD)};
XKT_CHECK_TABLE(ABAddressBookSharedMethods, kABAddressBookShape, sharedMethods);

#undef XKT_CONSTANT_METHOD

}  // namespace

// The table is private to this file, so this is how other code gets at the entry. The same pointer
// must be used to ask whether a script handles the event and to fire it, since the host identifies
// an event by its entry.
REALevent* DatabaseChangedEvent() { return &ABAddressBookEvents[0]; }

// Ties the tables and the two life-cycle functions together for the host. The counts come from
// std::size, so they follow the tables when entries are added. The record points into the tables
// rather than copying them, which works because they have static storage.
REALclassDefinition ABAddressBookClass = MakeClassRecord(
    kABAddressBookShape, {.constructor = &ABAddressBookConstructor,
                          .destructor = &ABAddressBookDestructor,
                          .properties = ABAddressBookProperties,
                          .propertyCount = std::size(ABAddressBookProperties),
                          .methods = ABAddressBookMethods,
                          .methodCount = std::size(ABAddressBookMethods),
                          .events = ABAddressBookEvents,
                          .eventCount = std::size(ABAddressBookEvents),
                          .constants = ABAddressBookConstants,
                          .constantCount = std::size(ABAddressBookConstants),
                          .sharedMethods = ABAddressBookSharedMethods,
                          .sharedMethodCount = std::size(ABAddressBookSharedMethods)});
