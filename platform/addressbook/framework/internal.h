// Internals shared by the framework classes. The store core (ab::AddressBook,
// ab::Record) keeps records, changes, the schema, searches and the watcher;
// the framework objects are wrappers: one ABRecord per record id of a book,
// holding the store's record handle.
#pragma once

#include "../accounts/service.h"
#include "../vcard/vcard.h"

#include "../core/address_book.h"
#include "convert.h"

#include <AddressBook/AddressBook.h>
#include <Foundation/NSObject.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct ABRecordImpl {
  ab::RecordKind kind = ab::RecordKind::Unknown;
  ab::RecordPtr rec;  // null only for a bare ABRecord of no kind
  Ref<NSString> uidString;
};

// Lets a notification queued for the main thread find its book, or learn
// that the book is gone.
struct ABBookToken {
  std::recursive_mutex mutex;
  ABAddressBook* owner = nullptr;
};

struct ABSearchNode {
  ab::SearchElementPtr element;
};

struct ABAddressBookImpl {
  ABAddressBook* owner = nullptr;
  ab::BookPtr book;
  // Background sync with the user's accounts; null without accounts.
  std::unique_ptr<ab::accounts::SyncService> sync;
  std::shared_ptr<ABBookToken> token = std::make_shared<ABBookToken>();
  // The wrapper of every record handed out or added, by unique id.
  std::unordered_map<std::string, Ref<ABRecord>> wrappers;
};

namespace abfw {

// Guards the wrapper tables (the store guards its own state).
std::recursive_mutex& frameworkLock();
using Lock = std::lock_guard<std::recursive_mutex>;

// The shared book's store, opening the shared book the first time it is
// asked for; null when it cannot be opened.
ab::BookPtr schemaBook();
// The type of a property in the schema of a kind (custom properties of the
// shared book included); 0 when unknown.
int32_t schemaType(ab::RecordKind kind, std::string_view property);

NSArray* schemaPropertyNames(ab::RecordKind kind);
NSInteger addSchemaProperties(ab::RecordKind kind, NSDictionary* properties);
NSInteger removeSchemaProperties(ab::RecordKind kind, NSArray* properties);

ab::RecordKind kindOfClass(const NSObject* record);
// The wrapper of a store record of a book (made on first use).
ABRecord* wrapperFor(ABAddressBookImpl* book, const ab::RecordPtr& rec);
// The framework book wrapping a store book; null when none is open.
ABAddressBookImpl* bookImplFor(const ab::BookPtr& book);
NSArray* wrapAll(const ab::BookPtr& book, const std::vector<ab::RecordPtr>& records);

// Fills a new person (made with init) from a card that is no group card:
// its values the schema knows, its kept lines and its image; a card naming
// only an organization gets the company flag.
void fillPersonFromCard(ABPerson* person, ab::VCardPerson&& card);

// An NSError in ABAddressBookErrorDomain (autoreleased).
NSError* makeError(NSInteger code, NSString* description);
inline void setError(NSError** out, NSInteger code, NSString* description) {
  if (out != nullptr) *out = makeError(code, description);
}
inline void setError(NSError** out, const ab::Status& st) {
  if (out != nullptr) *out = makeError(st.code, str(st.message));
}

}  // namespace abfw
