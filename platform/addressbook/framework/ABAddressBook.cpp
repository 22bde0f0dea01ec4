// ABAddressBook: the shared book, record wrappers, save and change
// notifications, the user's defaults and address formatting.
#include "internal.h"

#include "../accounts/service.h"
#include "../core/constants.h"
#include "address_format.h"
#include "locale.h"

#include <CoreFoundation/CFRunLoop.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSAttributedString.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSException.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSString.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

XKT_OBJC_CLASS_IMPL(ABAddressBook, NSObject,
                    {"people", objc::imp<&ABAddressBook::people>()},
                    {"groups", objc::imp<&ABAddressBook::groups>()},
                    {"me", objc::imp<&ABAddressBook::me>()},
                    {"setMe:", objc::imp<&ABAddressBook::setMe>()},
                    {"recordForUniqueId:", objc::imp<&ABAddressBook::recordForUniqueId>()},
                    {"recordClassFromUniqueId:", objc::imp<&ABAddressBook::recordClassFromUniqueId>()},
                    {"recordsMatchingSearchElement:",
                     objc::imp<&ABAddressBook::recordsMatchingSearchElement>()},
                    {"addRecord:", objc::imp<&ABAddressBook::addRecord>()},
                    {"addRecordsFromVCardRepresentation:",
                     objc::imp<&ABAddressBook::addRecordsFromVCardRepresentation>()},
                    {"addRecord:error:", objc::imp<&ABAddressBook::addRecordError>()},
                    {"removeRecord:", objc::imp<&ABAddressBook::removeRecord>()},
                    {"removeRecord:error:", objc::imp<&ABAddressBook::removeRecordError>()},
                    {"save", objc::imp<&ABAddressBook::save>()},
                    {"saveAndReturnError:", objc::imp<&ABAddressBook::saveAndReturnError>()},
                    {"hasUnsavedChanges", objc::imp<&ABAddressBook::hasUnsavedChanges>()},
                    {"defaultCountryCode", objc::imp<&ABAddressBook::defaultCountryCode>()},
                    {"defaultNameOrdering", objc::imp<&ABAddressBook::defaultNameOrdering>()},
                    {"setDefaultNameOrdering:", objc::imp<&ABAddressBook::setDefaultNameOrdering>()},
                    {"formattedAddressFromDictionary:",
                     objc::imp<&ABAddressBook::formattedAddressFromDictionary>()},
                    {"release", objc::imp<&ABAddressBook::release>()})

namespace {
// The initialiser runs for its side effect at static initialisation: the table above binds
// instance methods, and sharedAddressBook is a class method.
const bool gBookClassMethods [[maybe_unused]] = [] {
  objc::addClassMethods(ABAddressBook::class_(),
                        {{"sharedAddressBook", objc::classImp<&ABAddressBook::sharedAddressBook>()}});
  return true;
}();
}  // namespace

using namespace abfw;

namespace {

// ------------------------------------------------------------ shared book

struct Shared {
  Ref<ABAddressBook> book;
  std::optional<std::string> pathOverride;  // set by the test hook
  bool schemaTried = false;  // the schema asked for the shared book once
  std::string reported;      // the last open failure printed (each once)
  // Framework books by store book, for wrapping records of a store book.
  std::vector<ABAddressBookImpl*> open;
};

// The functions here hold frameworkLock() whenever they read or change the result.
Shared& shared() {
  static Shared* s = new Shared();  // lives for the process
  return *s;
}

NSArray* idArray(const std::vector<std::string>& ids) {
  std::vector<id> items;
  items.reserve(ids.size());
  for (const auto& s : ids) items.push_back(str(s));
  return NSArray::arrayWithVector(items);
}

// {inserted, updated, deleted}, keys with no ids left out.
NSDictionary* changeInfo(const ab::ChangeSet& c) {
  NSMutableDictionary* info = NSMutableDictionary::dictionary();
  if (!c.inserted.empty()) info->setObjectForKey(idArray(c.inserted), kABInsertedRecords);
  if (!c.updated.empty()) info->setObjectForKey(idArray(c.updated), kABUpdatedRecords);
  if (!c.deleted.empty()) info->setObjectForKey(idArray(c.deleted), kABDeletedRecords);
  return info;
}

// Another process saved (called on the store's watcher thread, after the
// store refreshed itself): post on the main thread.
void externalChange(const std::shared_ptr<ABBookToken>& token, const ab::ChangeSet& change) {
  // This pool takes the objects made on the watcher's thread; info is retained separately, so the
  // dictionary survives the pool's release and reaches the main thread.
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  Ref<NSDictionary> info = Ref<NSDictionary>::retain(changeInfo(change));
  // The block carries the token and not the book, as the book may be gone by the time the main run
  // loop gets to it.
  CFRunLoopPerformFunction(CFRunLoopGetMain(), [token, info]() {
    NSAutoreleasePool* p = NSAutoreleasePool::alloc()->init();
    Ref<ABAddressBook> book;
    {
      // release() and the destructor hold this mutex too, so owner is either null or a book not
      // yet on its way out, and the retain keeps it alive while observers run. The mutex is let go
      // before posting, so observers do not run under it.
      std::lock_guard<std::recursive_mutex> g(token->mutex);
      book = Ref<ABAddressBook>::retain(token->owner);
    }
    if (book)
      NSNotificationCenter::defaultCenter()->postNotificationNameObjectUserInfo(
          kABDatabaseChangedExternallyNotification, book.get(), info.get());
    p->release();
  });
  pool->release();
}

// The cast is valid only for a record of person kind; null and groups give null.
ABPerson* asPerson(ABRecord* r) {
  return r != nullptr && r->impl_()->kind == ab::RecordKind::Person ? static_cast<ABPerson*>(r) : nullptr;
}

}  // namespace

namespace abfw {

ab::BookPtr schemaBook() {
  // sharedAddressBook takes this lock again while it is held here, so frameworkLock() has to be
  // re-entrant.
  Lock lock(frameworkLock());
  Shared& s = shared();
  if (!s.book && !s.schemaTried) {
    // Set before the attempt, so a call that comes back here during the open returns null and does
    // not start another. After a failure it stays set, and the schema gets null until someone else
    // opens the shared book or the test hook resets it.
    s.schemaTried = true;
    ABAddressBook::sharedAddressBook();
  }
  return s.book ? s.book->impl_()->book : nullptr;
}

// Finds books made by openBook_ from the moment they are listed until their destructor takes them
// out. The pointer is not owning and is good only while that book lives.
ABAddressBookImpl* bookImplFor(const ab::BookPtr& book) {
  if (!book) return nullptr;
  Lock lock(frameworkLock());
  for (ABAddressBookImpl* b : shared().open)
    if (b->book == book) return b;
  return nullptr;
}

// Gives one wrapper per unique id, so looking a record up again yields the same object. The result
// is borrowed: the map owns the reference, and a caller that must keep the object past its removal
// from the map has to retain it.
ABRecord* wrapperFor(ABAddressBookImpl* b, const ab::RecordPtr& rec) {
  if (!rec) return nullptr;
  Lock lock(frameworkLock());
  auto it = b->wrappers.find(rec->uniqueId());
  // Handles of one id all see the same record, so the wrapper keeps the
  // handle it was made with.
  if (it != b->wrappers.end()) return it->second.get();
  Ref<ABRecord> w;
  // alloc hands over a reference, so it is adopted; retaining it would leave one too many. No init
  // is sent: the fields are filled in below from the record that already exists.
  if (rec->kind() == ab::RecordKind::Group) w = Ref<ABRecord>::adopt(ABGroup::alloc());
  else w = Ref<ABRecord>::adopt(ABPerson::alloc());
  ABRecordImpl* impl = w->impl_();
  impl->kind = rec->kind();
  impl->rec = rec;
  impl->uidString = Ref<NSString>::retain(str(rec->uniqueId()));
  // Taken now because the move into the map leaves w empty.
  ABRecord* raw = w.get();
  b->wrappers.emplace(rec->uniqueId(), std::move(w));
  return raw;
}

NSArray* wrapAll(const ab::BookPtr& book, const std::vector<ab::RecordPtr>& records) {
  ABAddressBookImpl* b = bookImplFor(book);
  std::vector<id> out;
  if (b != nullptr) {
    out.reserve(records.size());
    // Held over the whole loop, so the wrappers are looked up and made in one step; wrapperFor
    // takes the lock again inside.
    Lock lock(frameworkLock());
    for (const auto& r : records) out.push_back(wrapperFor(b, r));
  }
  return NSArray::arrayWithVector(out);
}

}  // namespace abfw

// ------------------------------------------------------------ the class

ABAddressBook::ABAddressBook() : impl_ptr_(std::make_unique<ABAddressBookImpl>()) {
  impl_ptr_->owner = this;
  // The token can outlive the book in queued notifications and in the store's listener, so it has
  // its own pointer back, which the destructor clears.
  impl_ptr_->token->owner = this;
}

ABAddressBook::~ABAddressBook() {
  {
    std::lock_guard<std::recursive_mutex> g(impl_ptr_->token->mutex);
    // Cleared first, so a notification still waiting on the main run loop finds no owner and posts
    // nothing.
    impl_ptr_->token->owner = nullptr;
  }
  ab::BookPtr book;
  {
    Lock lock(frameworkLock());
    auto& open = shared().open;
    open.erase(std::remove(open.begin(), open.end(), impl_ptr_.get()), open.end());
    // The store is moved to a local so that the reference is dropped after the lock is released.
    // With the impl out of the open list, bookImplFor no longer finds it.
    book = std::move(impl_ptr_->book);
    impl_ptr_->wrappers.clear();
  }
  impl_ptr_->sync.reset();  // stops the sync thread, outside the lock
  // If another holder keeps the store alive, it must not go on reporting changes for this book.
  if (book) book->setExternalChangeListener(nullptr);
  book.reset();  // stops the store's watcher, outside the lock
}

// Serialised with the main-thread notifications that look the book up, so
// that they never revive a book being destroyed.
void ABAddressBook::release() {
  // The local pointer keeps the mutex alive: the last release destroys the book with its own token
  // reference while this frame still holds the lock.
  std::shared_ptr<ABBookToken> token = impl_ptr_->token;
  // The mutex is recursive because the destructor, run from the release below, locks it again on
  // the same thread.
  std::lock_guard<std::recursive_mutex> g(token->mutex);
  NSObject::release();
}

// Returns a book with one reference that belongs to the caller, or null with the store's message
// in reason. The book object is made only once the store is open, so a failure leaves nothing to
// undo.
ABAddressBook* ABAddressBook::openBook_(const char* path, std::string* reason) {
  ab::Status st;
  ab::BookPtr store = ab::AddressBook::open(path, &st);
  if (!store) {
    if (reason != nullptr) *reason = st.message;
    return nullptr;
  }
  ABAddressBook* book = new ABAddressBook();
  ABAddressBookImpl* impl = book->impl_ptr_.get();
  impl->book = std::move(store);
  // The listener captures the token, since it is called on the store's watcher thread and may run
  // while the book is being destroyed.
  std::shared_ptr<ABBookToken> token = impl->token;
  impl->book->setExternalChangeListener(
      [token](const ab::ChangeSet& change) { externalChange(token, change); });
  // The accounts sync in the background; what they bring arrives as
  // external changes through the store's change log.
  impl->sync = ab::accounts::SyncService::start(path);
  Lock lock(frameworkLock());
  // Listed last, so that bookImplFor finds only a book whose store, listener and sync are set up.
  shared().open.push_back(impl);
  return book;
}

ABAddressBook* ABAddressBook::sharedAddressBook() {
  // Held through the open, so two threads asking at once cannot open the store twice.
  Lock lock(frameworkLock());
  Shared& s = shared();
  // The pointer is borrowed from Shared. A failed open is not remembered, so each later call tries
  // again.
  if (s.book) return s.book.get();
  std::string path = s.pathOverride ? *s.pathOverride : ab::AddressBook::defaultPath();
  std::string reason;
  Ref<ABAddressBook> book = Ref<ABAddressBook>::adopt(openBook_(path.c_str(), &reason));
  if (!book) {
    // Every caller asking again would print the same line again.
    std::string line = "AddressBook: cannot open the address book database " + (reason.empty() ? path : reason);
    // Only a line that differs from the last one is printed, so a path that keeps failing for the
    // same reason is reported once.
    if (line != s.reported) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
      s.reported = std::move(line);
    }
    return nullptr;
  }
  s.reported.clear();
  s.book = std::move(book);
  return s.book.get();
}

extern "C" void ABTestResetSharedAddressBook(const char* path) {
  Ref<ABAddressBook> old;
  {
    Lock lock(frameworkLock());
    Shared& s = shared();
    // Only moved out under the lock: the book's destructor stops the sync thread and the store's
    // watcher, which has to happen outside it.
    old = std::move(s.book);
    s.schemaTried = false;
    s.reported.clear();
    // A null path takes the override away, and the next open uses the default path.
    if (path != nullptr) s.pathOverride = std::string(path);
    else s.pathOverride.reset();
  }
  old.reset();  // the last reference closes the store outside the lock
}

extern "C" void ABTestFailSharedBookSaves(const char* stage) {
  ABAddressBook* b = ABAddressBook::sharedAddressBook();
  if (b == nullptr || !b->impl_()->book) return;
  if (stage == nullptr) {
    b->impl_()->book->setFaultHookForTesting(nullptr);
    return;
  }
  // Copied, because the hook stays installed after this call and the caller's string may not last.
  // A null stage, handled above, removes the hook.
  std::string want = stage;
  b->impl_()->book->setFaultHookForTesting([want](std::string_view s) { return s == want; });
}

NSArray* ABAddressBook::people() {
  // Without a store the answer is an empty array and not null.
  if (!impl_ptr_->book) return NSArray::array();
  return wrapAll(impl_ptr_->book, impl_ptr_->book->people());
}

NSArray* ABAddressBook::groups() {
  if (!impl_ptr_->book) return NSArray::array();
  return wrapAll(impl_ptr_->book, impl_ptr_->book->groups());
}

ABPerson* ABAddressBook::me() {
  if (!impl_ptr_->book) return nullptr;
  // Null passes through both calls, so a book without such a record answers null.
  return asPerson(wrapperFor(impl_ptr_.get(), impl_ptr_->book->me()));
}

void ABAddressBook::setMe(ABPerson* person) {
  if (!impl_ptr_->book) return;
  impl_ptr_->book->setMe(person != nullptr ? person->impl_()->rec : nullptr);
}

ABRecord* ABAddressBook::recordForUniqueId(NSString* uniqueId) {
  if (uniqueId == nullptr || !impl_ptr_->book) return nullptr;
  return wrapperFor(impl_ptr_.get(), impl_ptr_->book->record(uniqueId->stdString()));
}

NSString* ABAddressBook::recordClassFromUniqueId(NSString* uniqueId) {
  objc::checkAvailable(this, "recordClassFromUniqueId:");
  if (uniqueId == nullptr || !impl_ptr_->book) return nullptr;
  // Asks the store for the kind alone, so no wrapper is made for the id.
  switch (impl_ptr_->book->recordKind(uniqueId->stdString())) {
    case ab::RecordKind::Person: return NSSTR("ABPerson");
    case ab::RecordKind::Group: return NSSTR("ABGroup");
    default: return nullptr;
  }
}

namespace {

ab::Status addImpl(ABAddressBookImpl* b, ABRecord* record) {
  if (record == nullptr) return {ab::kAddRecordsError, "No record was given."};
  if (!record->impl_()->rec) return {ab::kAddRecordsError, "The record is neither a person nor a group."};
  if (!b->book) return {ab::kAddRecordsError, "The address book is closed."};
  // Covers both the store's add and the map entry; in between, another thread could look the new
  // id up and get a second wrapper for the same record.
  Lock lock(frameworkLock());
  const ab::RecordPtr& rec = record->impl_()->rec;
  ab::Status st = b->book->add(rec);
  // Assigned and not emplaced, so the caller's own object replaces any wrapper held for the id and
  // later lookups return it.
  if (st.isOk()) b->wrappers[rec->uniqueId()] = Ref<ABRecord>::retain(record);
  return st;
}

ab::Status removeImpl(ABAddressBookImpl* b, ABRecord* record) {
  if (record == nullptr) return {ab::kRemoveRecordsError, "No record was given."};
  if (!record->impl_()->rec || !b->book) return {ab::kRemoveRecordsError, "The record is not in this address book."};
  Lock lock(frameworkLock());
  // The map may hold the last reference; this one keeps the record, and rec which refers into it,
  // alive through the erase.
  Ref<ABRecord> keep = Ref<ABRecord>::retain(record);
  const ab::RecordPtr& rec = record->impl_()->rec;
  ab::Status st = b->book->remove(rec);
  if (st.isOk()) {
    auto it = b->wrappers.find(rec->uniqueId());
    // Only the wrapper that was passed in is dropped; a different object held for the same id
    // stays in the map.
    if (it != b->wrappers.end() && it->second.get() == record) b->wrappers.erase(it);
  }
  return st;
}

// Turns a status into the framework's answer: success clears the caller's error if there is one,
// and failure fills it through setError.
BOOL answer(const ab::Status& st, NSError** error) {
  if (st.isOk()) {
    if (error != nullptr) *error = nullptr;
    return YES;
  }
  setError(error, st);
  return NO;
}

}  // namespace

BOOL ABAddressBook::addRecord(ABRecord* record) { return addImpl(impl_ptr_.get(), record).isOk() ? YES : NO; }

BOOL ABAddressBook::addRecordError(ABRecord* record, NSError** error) {
  objc::checkAvailable(this, "addRecord:error:");
  return answer(addImpl(impl_ptr_.get(), record), error);
}

BOOL ABAddressBook::removeRecord(ABRecord* record) {
  return removeImpl(impl_ptr_.get(), record).isOk() ? YES : NO;
}

BOOL ABAddressBook::removeRecordError(ABRecord* record, NSError** error) {
  objc::checkAvailable(this, "removeRecord:error:");
  return answer(removeImpl(impl_ptr_.get(), record), error);
}

namespace {

BOOL saveImpl(ABAddressBook* self, const ab::BookPtr& book, NSError** error) {
  if (!book) return answer({ab::kStorageError, "The address book is closed."}, error);
  // Nothing to save counts as success, with no notification and no sync.
  if (!book->hasUnsavedChanges()) return answer({}, error);
  ab::AddressBook::SaveResult result = book->save();
  if (!result.status.isOk()) return answer(result.status, error);
  // Reached only after a successful save, so the accounts are not woken for changes that did not
  // get stored.
  if (self->impl_()->sync) self->impl_()->sync->kick();  // send it to the accounts
  // Posted on the calling thread, so observers run before save returns; changes by other processes
  // are posted on the main thread instead.
  NSNotificationCenter::defaultCenter()->postNotificationNameObjectUserInfo(
      kABDatabaseChangedNotification, self, changeInfo(result.changes));
  return answer({}, error);
}

}  // namespace

BOOL ABAddressBook::save() { return saveImpl(this, impl_ptr_->book, nullptr); }

BOOL ABAddressBook::saveAndReturnError(NSError** error) {
  objc::checkAvailable(this, "saveAndReturnError:");
  return saveImpl(this, impl_ptr_->book, error);
}

BOOL ABAddressBook::hasUnsavedChanges() {
  return impl_ptr_->book && impl_ptr_->book->hasUnsavedChanges() ? YES : NO;
}

NSString* ABAddressBook::defaultCountryCode() {
  objc::checkAvailable(this, "defaultCountryCode");
  std::string c = localeCountry();
  return str(c.empty() ? "us" : c);
}

NSInteger ABAddressBook::defaultNameOrdering() {
  objc::checkAvailable(this, "defaultNameOrdering");
  if (!impl_ptr_->book) return kABFirstNameFirst;
  // Any stored value other than last name first reads as first name first, which is also the
  // answer without a store.
  return impl_ptr_->book->defaultNameOrdering() == ab::kLastNameFirst ? kABLastNameFirst
                                                                      : kABFirstNameFirst;
}

void ABAddressBook::setDefaultNameOrdering(NSInteger ordering) {
  // An unknown ordering is ignored and the earlier setting stays.
  if (!impl_ptr_->book || (ordering != kABFirstNameFirst && ordering != kABLastNameFirst)) return;
  // The number is passed on as it is, whereas the getter translates, so the framework's and the
  // store's constants have to agree in value.
  impl_ptr_->book->setDefaultNameOrdering(static_cast<int>(ordering));
}

NSAttributedString* ABAddressBook::formattedAddressFromDictionary(NSDictionary* address) {
  if (address == nullptr) return nullptr;
  // A missing key and a value that is not a string both read as empty text, so a malformed
  // dictionary still gives a layout.
  auto text = [&](NSString* key) -> std::string {
    id v = address->objectForKey(key);
    return v != nullptr && v->isKindOfClass(NSString::class_()) ? static_cast<NSString*>(v)->stdString()
                                                                : std::string();
  };
  AddressParts parts{text(kABAddressStreetKey), text(kABAddressCityKey), text(kABAddressStateKey),
                     text(kABAddressZIPKey), text(kABAddressCountryKey)};
  std::string code = text(kABAddressCountryCodeKey);
  // The address's own country code comes first, then the locale's country, then "us".
  if (code.empty()) code = localeCountry().empty() ? "us" : localeCountry();
  NSMutableAttributedString* out = NSMutableAttributedString::alloc()->init();
  // Each piece with a key carries it as the ABAddressComponent attribute, so a reader of the
  // string can tell which part of the address a range came from; pieces without a key get no
  // attributes.
  for (const auto& piece : layoutAddress(parts, code)) {
    NSDictionary* attrs =
        piece.key.empty() ? nullptr
                          : NSDictionary::dictionaryWithObjectForKey(str(piece.key), NSSTR("ABAddressComponent"));
    NSAttributedString* part = NSAttributedString::alloc()->initWithStringAttributes(str(piece.text), attrs);
    out->appendAttributedString(part);
    // The append copies the text and attributes, so the reference from alloc is given back here;
    // without this each piece would leak.
    part->release();
  }
  return out->autorelease();
}

NSArray* ABAddressBook::recordsMatchingSearchElement(ABSearchElement* search) {
  // A missing search, element or store matches nothing and gives an empty array; only a search
  // that the store reports as failed raises.
  if (search == nullptr || !search->node_() || !search->node_()->element || !impl_ptr_->book)
    return NSArray::array();
  ab::Status st;
  auto found = impl_ptr_->book->recordsMatching(*search->node_()->element, &st);
  if (!st.isOk()) {
    // Not an empty or partial answer: the caller must see that it failed.
    NSException::exceptionWithNameReasonUserInfo(NSGenericException, str(st.message), nullptr)->raise();
  }
  // raise does not return, so this line sees only the results of a search that succeeded.
  return wrapAll(impl_ptr_->book, std::move(found));
}
