// The contacts store: an address book kept in one SQLite file, with records
// (persons and groups) held in memory until save, lazy loading, search and
// notification of other processes' saves. Pure C++; the framework classes
// (ABAddressBook, ABPerson, ABGroup, ...) wrap it.
//
// Ownership: AddressBook::open answers a shared book; a Record is a small
// shared handle (unique id, kind, book). Handles of records in a book hold no
// values themselves: values live in the book (see "Loading and caching"),
// so any number of handles for one id see the same record. A record made
// with Record::create is detached and carries its own values until it is
// added to a book; a record removed from a book becomes detached again,
// with the values it had.
//
// Loading and caching: opening reads only the id list (rowid, unique id,
// kind) of every record; property values, extras, membership and images are
// read when a record is first touched. Persons are read in runs by rowid and
// kept as stored (value() decodes the one property asked for) until they
// are needed whole; read records, in either form, are kept in an LRU cache
// of clean records within OpenOptions::cacheBytes (and at most
// OpenOptions::cacheCapacity of them); records with unsaved changes
// (added, changed, removed) are pinned in memory until save. Images are read
// on request and kept with their record. The search index (search_index.h)
// is built on the first search that needs it and holds only the text of the
// properties searched.
//
// Order: people() and groups() answer saved records in the order they were
// first saved (database rowid), then records added since the last save in
// the order they were added. Search results follow the same order, persons
// before groups.
//
// Unsaved changes: nothing is written before save(). save() writes exactly
// the records added, changed or removed since the last save (and the
// settings and schema changes) in one transaction; on failure nothing is
// written and every change stays in memory.
//
// Other processes: every save appends a row to the change log with the ids
// it inserted, updated and deleted. A watcher thread (inotify on the
// database's folder, no polling) reads the rows other writers appended,
// drops the cached copies of the records they name and calls the external
// change listener on the watcher thread. Records with unsaved local changes
// keep them: the local version stays in memory, and the next save merges it
// property by property with what the other process stored (merge.h; the
// same property changed on both sides: the saving side wins); a record the
// other process deleted while this one has unsaved changes to it is written
// back as a new record.
//
// Thread safety: a book may be used from any threads; one mutex guards its
// state. A detached record belongs to the thread that uses it.
#pragma once

#include "ids.h"
#include "schema.h"
#include "search.h"
#include "search_index.h"
#include "status.h"
#include "storage.h"
#include "stored_cache.h"
#include "value.h"

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ab {

class AddressBook;
class Record;
using RecordPtr = std::shared_ptr<Record>;
using BookPtr = std::shared_ptr<AddressBook>;

// Name orderings (bits of the person flags and the default setting).
inline constexpr int kLastNameFirst = 0x10;
inline constexpr int kFirstNameFirst = 0x20;

// Unique ids of the records a save wrote, in the book's order, and whether
// it changed `me`, the name ordering or the schema.
struct ChangeSet {
  std::vector<std::string> inserted, updated, deleted;
  bool settingsChanged = false;
  bool empty() const { return inserted.empty() && updated.empty() && deleted.empty() && !settingsChanged; }
};

struct OpenOptions {
  // Start the watcher thread that notices other processes' saves.
  bool watch = true;
  // The memory budget of the clean records kept in memory, in bytes as
  // estimated from their contents (decoded: strings, multi-value entries,
  // extra lines, members, a picture read; as stored: the blobs of a run),
  // plus a fixed cost per record; records with unsaved changes come on
  // top. What was read most recently always stays, whatever its size.
  size_t cacheBytes = size_t{64} << 20;
  // At most this many clean records, whatever their size (no limit unless set).
  size_t cacheCapacity = SIZE_MAX;
  // Where a damaged record is reported, once per record and book (one line
  // naming the record and the file); standard error when not set.
  std::function<void(const std::string&)> report;
};

namespace detail {
struct Content;
class FolderWatcher;
class Directory;
class PendingRecords;
struct Slot;
}  // namespace detail

class AddressBook : public std::enable_shared_from_this<AddressBook> {
 public:
  // The database path: XKT_ADDRESSBOOK when set, else $XDG_DATA_HOME (or
  // ~/.local/share) + "/xkt-addressbook/AddressBook.sqlite".
  static std::string defaultPath();

  // Opens the book in `path`. A missing file is an empty book; the file is
  // made at the first save. Answers null and sets *error (kOpenError, one
  // line "<path>: <reason>") when the file is not an address book, is
  // damaged, is from a newer version or cannot be opened; such a file is
  // left untouched.
  static BookPtr open(const std::string& path, Status* error, OpenOptions options = {});
  ~AddressBook();
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  const std::string& path() const { return path_; }

  // ---- Records
  // All persons / groups of the book, in the book's order (see above).
  std::vector<RecordPtr> people();
  std::vector<RecordPtr> groups();
  // How many people() / groups() would answer, without making handles.
  size_t peopleCount();
  size_t groupsCount();
  // The record with that unique id in this book (unsaved additions
  // included, removed records excluded); null when none.
  RecordPtr record(std::string_view uid);
  // Person or Group for a unique id of this book; Unknown when none. Ids of
  // the store's own form are told apart without a look-up.
  RecordKind recordKind(std::string_view uid);
  // Adds a detached record. kAddRecordsError when the record is already in
  // a book (this or another) or its id is taken.
  Status add(const RecordPtr& record);
  // Removes a record of this book (it also leaves every group it was in, and
  // stops being `me`); the handle becomes detached with its values.
  // kRemoveRecordsError when the record is not in this book.
  Status remove(const RecordPtr& record);
  // True when records, settings or the schema changed since the last save.
  bool hasUnsavedChanges();

  struct SaveResult {
    Status status;      // kStorageError with the reason on failure
    ChangeSet changes;  // what was written; empty on failure
  };
  // Writes every unsaved change in one transaction (see above). Saving
  // with nothing changed writes nothing and succeeds.
  SaveResult save();
  // The same, running `extra` inside the save's transaction after the
  // records are written (a failure it throws as sql::SqlError rolls the
  // whole save back). With no record changed, the transaction runs for
  // `extra` alone and the change log gets no row. `merged` names the
  // records this save merged with another writer's changes (merge.h): what
  // it wrote for them is neither this book's version nor the other's alone.
  using SaveExtra = std::function<void(sql::Db&, const std::vector<std::string>& merged)>;
  SaveResult save(const SaveExtra& extra);

  // ---- Settings (kept in the database, written by save)
  // The person the user marked as themselves; null when none.
  RecordPtr me();
  // Marks a person of this book as the user (null clears).
  // kInvalidOperation for a group or a record not in this book.
  Status setMe(const RecordPtr& person);
  // kFirstNameFirst unless set to kLastNameFirst.
  int defaultNameOrdering();
  // kInvalidArgument for a value other than kFirstNameFirst/kLastNameFirst.
  Status setDefaultNameOrdering(int ordering);

  // ---- Schema of persons / groups (custom properties written by save)
  std::vector<PropertyDef> properties(RecordKind kind);
  // 0 for a name not in the schema.
  int32_t typeOfProperty(RecordKind kind, std::string_view name);
  // Adds custom properties; answers how many were added (names already in
  // the schema and invalid type codes are skipped).
  size_t addProperties(RecordKind kind, const std::vector<std::pair<std::string, int32_t>>& props);
  // Removes custom properties; answers how many were removed (default
  // properties and unknown names are skipped). Values of a removed property
  // are no longer answered and are dropped when their record is saved.
  size_t removeProperties(RecordKind kind, const std::vector<std::string>& names);

  // ---- Search
  // The records (persons, then groups) that `e` matches, in the book's
  // order, unsaved changes included. See search.h for the semantics.
  // All the results or, when reading the file fails, none and *error
  // (kStorageError "<path>: search failed: <reason>").
  std::vector<RecordPtr> recordsMatching(const SearchElement& e, Status* error = nullptr);

  // ---- Other processes
  using Listener = std::function<void(const ChangeSet&)>;
  // Called on the watcher thread with the ids another process's save
  // inserted, updated and deleted, after this book has been refreshed: once
  // per save, in the order of the saves, even when one refresh reads several.
  // The listener may call into the book.
  void setExternalChangeListener(Listener listener);
  // Reads other processes' saves now (what the watcher does when woken) and
  // answers their ids; the listener is called too, on this thread.
  ChangeSet refreshNow();
  // Whether the watcher thread is running (it starts once the database's
  // folder exists).
  bool isWatching();

  // ---- Tests and diagnostics
  // Makes save fail at a stage (see storage.h FaultHook).
  void setFaultHookForTesting(detail::FaultHook hook);
  // The clock of modification dates and interval searches: seconds since
  // 2001-01-01 UTC.
  void setClockForTesting(std::function<double()> now);
  struct Stats {
    size_t cachedRecords = 0;  // clean records in memory (decoded, or as stored)
    size_t cachedBytes = 0;    // their estimated memory (within OpenOptions::cacheBytes)
    size_t pinnedRecords = 0;  // records with unsaved changes
    size_t indexBytes = 0;     // memory of the search index
  };
  Stats stats();

 private:
  friend class Record;
  struct PrivateTag {};

 public:
  AddressBook(PrivateTag, std::string path, std::unique_ptr<detail::Storage> storage,
              OpenOptions options);

 private:
  using Lock = std::unique_lock<std::mutex>;
  using ContentPtr = std::shared_ptr<detail::Content>;

  void loadAllLocked();
  void startWatcherLocked();
  void onFolderEvent();
  // Reads other writers' saves; *perSave (when given) gets the same ids as
  // one change list per save.
  ChangeSet refreshLocked(std::vector<ChangeSet>* perSave = nullptr);
  // refreshLocked's reading of the change log, in one snapshot.
  ChangeSet refreshChangesLocked(std::vector<ChangeSet>* perSave, bool attached);
  ChangeSet fullResyncLocked();
  void reloadSettingsLocked(int bits);
  double now() const;

  detail::Directory& dir(RecordKind k);
  RecordPtr handleLocked(std::string_view uid, RecordKind kind, int64_t rowid = 0);
  // The values of a record of this book, decoded; null when it is not (or
  // no longer) in the book. Loads and caches clean records. `rowid` is
  // where the record was last seen (0: unknown), which spares a look-up.
  ContentPtr loadLocked(std::string_view uid, RecordKind* kind = nullptr, int64_t rowid = 0);
  // One property of a record of this book (what Record::value answers):
  // from the decoded record when it is in memory, else decoded alone from
  // the stored contents (read in a run when not held).
  Value valueLocked(std::string_view uid, RecordKind kind, int64_t rowid, size_t at, std::string_view property);
  // The index of a saved record in its kind's id list, found by where it
  // was last seen (rowid, index) or by its unique id; npos when not there.
  size_t savedIndexLocked(std::string_view uid, RecordKind kind, int64_t rowid, size_t at = 0);
  // The stored contents of the person at index `at` of the person list,
  // read (with the records around it, see readRunLocked) when not held;
  // null when the file no longer has it.
  detail::StoredCache::Entry* storedLocked(size_t at);
  // Reads a run of persons holding the one at index `at`: the next hits of
  // the last search when it is one of them, else the persons that follow
  // it in the list (more of them while misses follow each other).
  void readRunLocked(size_t at);
  void readDatesLocked(const detail::StoredCache::Entry& e);
  bool containsLocked(std::string_view uid);
  // A record added since the last save and still in its stored form
  // (pending_) becomes a slot (kNew) with its content, decoded; null when
  // uid is not such a record.
  detail::Slot* takePendingLocked(std::string_view uid);
  // The slot of a record added since the last save (newOrder_ entry),
  // null while it is in its stored form.
  detail::Slot* newSlotLocked(const std::pair<std::string_view, detail::Slot*>& entry);
  void reportDamagedLocked(std::string_view uid);
  // Turns a clean record into a changed one (pinned until save).
  void markModifiedLocked(std::string_view uid);
  // The LRU list of clean records and its byte count: every entry and exit
  // goes through these, so cachedBytes_ is the sum of the slots' bytes.
  void lruAddLocked(detail::Slot& slot, const std::string& uid);
  void lruRemoveLocked(detail::Slot& slot);
  void lruResizeLocked(detail::Slot& slot);  // after its contents grew or shrank
  void evictLocked();
  uint64_t touchTick() { return ++tick_; }
  void setStateLocked(detail::Slot& slot, std::string_view uid, int state);
  std::vector<std::string> parentGroupsLocked(std::string_view uid);
  std::vector<std::string> groupUidsLocked();
  bool reachableLocked(const std::string& from, const std::string& target);
  std::optional<Data> imageLocked(std::string_view uid, detail::Content& c);
  const Schema& schema(RecordKind k) const { return schemas_[k == RecordKind::Group ? 1 : 0]; }
  void purgePropertyLocked(RecordKind kind, const std::string& name);

  // Search.
  void searchKindLocked(const SearchElement& e, RecordKind kind, const MatchContext& ctx,
                        std::vector<RecordPtr>& out);
  detail::KindIndex& indexLocked(RecordKind kind);
  // The kind's index with the columns `e` needs.
  detail::KindIndex& searchIndexLocked(const SearchElement& e, RecordKind kind);
  std::vector<std::pair<std::string, bool>> missingColumnsLocked(const SearchElement& e, RecordKind kind,
                                                                 detail::KindIndex& ix);
  void buildColumnsLocked(const std::vector<std::pair<std::string, bool>>& missing, detail::KindIndex& ix);
  bool indexCapable(const SearchElement& e, RecordKind kind) const;
  void evalLocked(const SearchElement& e, RecordKind kind, detail::KindIndex& ix,
                  const MatchContext& ctx, detail::Bitset& bits);
  void scanLeafLocked(const SearchElement& e, RecordKind kind, detail::KindIndex& ix,
                      const MatchContext& ctx, detail::Bitset& bits);
  bool matchesContentLocked(const SearchElement& e, std::string_view uid, RecordKind kind,
                            const detail::Content& c, const MatchContext& ctx);

  std::mutex mu_;
  std::string path_;
  std::unique_ptr<detail::Storage> storage_;
  OpenOptions options_;
  std::string writer_;  // this book's token in the change log
  int64_t lastSeq_ = 0;
  int64_t seenDataVersion_ = -1;  // the data version of the last change-log read
  size_t runEnd_ = static_cast<size_t>(-2);  // person list index after the last run read in order
  size_t runLength_ = 0;                      // how many that run read
  std::vector<int64_t> lastHits_;             // rowids of the last search's saved person hits, sorted
  detail::StoredCache stored_;                // persons' stored contents read in runs
  uint64_t tick_ = 0;                         // the clock of the caches' recency

  std::unique_ptr<detail::Directory> dirs_[2];
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<detail::Slot>, IdHash, std::equal_to<>> slots_;
  std::list<std::string> lru_;  // clean slots, most recent first
  size_t cachedBytes_ = 0;      // their estimated memory
  // Records added since the last save, in the order added. The ids are
  // views of the slots' keys, or of pending_ for those added in their
  // stored form (slot null; a slot made for one later is found by id).
  std::vector<std::pair<std::string_view, detail::Slot*>> newOrder_;
  std::unique_ptr<detail::PendingRecords> pending_;
  std::string encodeBuffer_;  // add() encodes each record into it
  size_t dirtyCount_ = 0;
  // The ids of those records (views of slots_ keys), so a save visits the
  // changed records only, however many clean ones the cache holds.
  std::unordered_set<std::string_view> dirtyIds_;
  size_t deletedCount_[2] = {0, 0};
  std::unique_ptr<detail::KindIndex> index_[2];

  Schema schemas_[2] = {Schema(RecordKind::Person), Schema(RecordKind::Group)};
  // Unsaved schema changes: (kind, name) -> type added, or nullopt removed.
  std::vector<std::pair<std::pair<RecordKind, std::string>, std::optional<int32_t>>> schemaOps_;
  std::optional<std::string> meStored_;
  std::optional<std::string> meLocal_;  // set: unsaved ("" clears)
  std::optional<int> orderingStored_;
  std::optional<int> orderingLocal_;

  std::unordered_set<std::string> damagedReported_;
  detail::FaultHook faultHook_;
  std::function<double()> clock_;
  Listener listener_;
  std::unique_ptr<detail::FolderWatcher> watcher_;
};

class Record {
 public:
  // A new detached record with a fresh unique id (ids.h form) and creation
  // and modification dates of now. Its values are checked against the
  // schema of `schemaBook` (custom properties included), or the default
  // schema when null.
  static RecordPtr create(RecordKind kind, const BookPtr& schemaBook = nullptr);
  // The same with a given unique id of the store's form for `kind` (a
  // record synced from elsewhere keeps the id its card names); null when
  // `uid` is not of that form.
  static RecordPtr createWithId(RecordKind kind, std::string_view uid,
                                const BookPtr& schemaBook = nullptr);

  // The id without a copy.
  std::string_view uniqueIdView() const { return {uidHeap_ ? uidHeap_.get() : uidInline_, uidLen_}; }
  // The same as a string, made on first request (handles that are never
  // asked for it, like most of those people() makes, carry none).
  const std::string& uniqueId() const {
    std::call_once(uidOnce_, [this] { uidString_.assign(uniqueIdView()); });
    return uidString_;
  }
  RecordKind kind() const { return kind_; }
  // The book the record is in; null when detached.
  BookPtr book() const { return book_; }
  // False for a detached record and for a handle whose record was removed
  // from the book (by another handle or another process).
  bool isInBook() const;

  // A copy of the property's value (UID, Creation and Modification
  // included); null when the record has none, the property is not in the
  // schema or the record is gone.
  Value value(std::string_view property) const;
  // Every value the record has (copies), without UID/Creation/Modification.
  Properties values() const;
  Date creationDate() const;
  Date modificationDate() const;
  // Takes the dates a record carried elsewhere (a vCard's REV and creation
  // lines) before it joins a book; kInvalidOperation for a record in a
  // book, whose dates only the store sets.
  Status setImportedDates(std::optional<Date> created, std::optional<Date> modified);
  // Sets a value (stored as a copy; a multi-value gets identifiers for
  // entries without one). Errors: kPropertyUnsupportedBySourceError (not in
  // the schema), kPropertyReadOnlyError (UID, Creation, Modification),
  // kPropertyValueValidationError (no value or wrong type),
  // kInvalidOperation (record no longer in its book).
  Status setValue(std::string_view property, const Value& value);

  // ---- One property for one call, looked up once. A caller that needs the
  // property's type before it reads or stores (the framework converts by
  // type) resolves the name once and passes the result on; a result that
  // the schema has outlived (a property added or removed since, or the
  // record moved to another book) is looked up again, so it is never wrong.
  struct ResolvedProperty {
    // What the caller may read: copied under the book's lock.
    int32_t type = kErrorInProperty;  // 0: not in the schema
    bool readOnly = false;
    // For the store alone, which reads `def` under the lock and only while
    // `schema` has `version` still.
    const PropertyDef* def = nullptr;
    const Schema* schema = nullptr;
    uint64_t version = 0;
  };
  // The property in the schema that applies to this record.
  ResolvedProperty resolve(std::string_view property) const;
  // value(property) with its type (0 when not in the schema) from the same
  // look-up.
  Value value(std::string_view property, int32_t& type) const;
  // setValue and removeValue of a resolved property (`property` is its
  // name).
  Status setValue(const ResolvedProperty& resolved, std::string_view property, const Value& value);
  Status removeValue(const ResolvedProperty& resolved, std::string_view property);

  // Sets several values: all of them, or none when one fails (its error).
  Status setValues(const Properties& values);
  // Removes a value; removing a value the record does not have succeeds.
  // kPropertyReadOnlyError for UID/Creation/Modification.
  Status removeValue(std::string_view property);

  // vCard lines the schema has no place for (persons).
  std::vector<ExtraLine> extras() const;
  Status setExtras(std::vector<ExtraLine> extras);
  // The person's picture; nullopt when none. Read from the database on
  // first request.
  std::optional<Data> imageData() const;
  // Sets (or with nullopt removes) the picture; kInvalidOperation for a
  // group.
  Status setImageData(std::optional<Data> data);

  // ---- Groups (the group and the members must be in the same book)
  // Member persons / subgroups, in the order they were added.
  std::vector<RecordPtr> members() const;
  std::vector<RecordPtr> subgroups() const;
  // kInvalidOperation when this is not a group in a book, the person is not
  // a person of the same book, or is a member already.
  Status addMember(const RecordPtr& person);
  Status removeMember(const RecordPtr& person);
  // Also kInvalidOperation when the group would come to contain itself,
  // directly or through subgroups.
  Status addSubgroup(const RecordPtr& group);
  Status removeSubgroup(const RecordPtr& group);
  // The groups of the book that hold this record directly, in the book's
  // order.
  std::vector<RecordPtr> parentGroups() const;
  // The multi-value identifier of `property` used when the group is a
  // distribution list for `person`: the one set, else the primary
  // identifier of the person's value (the first entry's when none is
  // marked); nullopt when the person has no such value.
  std::optional<std::string> distributionIdentifier(std::string_view property,
                                                     const RecordPtr& person) const;
  // Sets (nullopt: clears) it. kInvalidOperation when this is not a group
  // of a book, the person is not a direct member, the property is not a
  // multi-value property or the person's value has no such identifier.
  Status setDistributionIdentifier(std::string_view property, const RecordPtr& person,
                                   std::optional<std::string> identifier);

  // Whether the element matches this record (see search.h).
  bool matches(const SearchElement& e) const;

  struct Detached;  // the values and schema of a record in no book
  Record(AddressBook::PrivateTag, std::string_view uid, RecordKind kind, BookPtr book,
         std::unique_ptr<Detached> detached, int64_t rowid = 0, size_t at = 0);
  ~Record();

 private:
  friend class AddressBook;
  struct Access;
  // Locks the book (or the schema book) and answers the record's content
  // (loaded when `load`), schema and clock.
  Access access(bool load = true) const;
  // Book locked; a storage error goes to *error.
  std::shared_ptr<detail::Content> loadContent(Status* error = nullptr) const;
  Status damagedError() const;
  // The definition of `resolved` in the schema `a` holds (found again when
  // the schema changed since it was resolved).
  static const PropertyDef* definition(const Access& a, const ResolvedProperty& resolved,
                                       std::string_view property);
  Status setValueLocked(Access& a, const PropertyDef* d, std::string_view property, const Value& v);
  Status removeValueLocked(Access& a, const PropertyDef* d, std::string_view property);
  Value valueLocked(const Access& a, const PropertyDef* d, std::string_view property) const;

  // Handles are made by the hundred thousand (people()), so they stay small
  // and take one allocation: a record in a book is its id (inline when it
  // has the store's form), kind and book.
  static constexpr size_t kInlineId = 46;
  char uidInline_[kInlineId];
  uint16_t uidLen_ = 0;
  std::unique_ptr<char[]> uidHeap_;  // longer ids
  mutable std::once_flag uidOnce_;
  mutable std::string uidString_;
  RecordKind kind_;
  uint32_t at_ = 0;                     // and its index in the id list then
  int64_t rowid_ = 0;                   // where the book last saw it saved (0: unknown)
  BookPtr book_;                        // the book it is in
  std::unique_ptr<Detached> detached_;  // set while in no book
};

}  // namespace ab
