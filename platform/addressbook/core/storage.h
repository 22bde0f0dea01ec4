// The database file: its location, layout, opening checks, migrations and
// every statement the store runs. Used by AddressBook; not thread-safe on
// its own (the book's mutex guards it).
//
// Layout (user_version 4, application_id 0x58414231 "XAB1"):
//   records(id INTEGER PRIMARY KEY AUTOINCREMENT, uid TEXT UNIQUE, kind
//           0 person / 1 group, created REAL, modified REAL)
//           one small row per record; ids only grow, so id order is the
//           order records were first saved in (the book's order)
//   contents(id -> records, props BLOB (codec.h), extras BLOB)
//   images(id -> records, data BLOB)            person pictures
//   members(group_id, position, member_id)       persons and subgroups
//   distribution(group_id, property, person_id, identifier)
//   custom_properties(kind, name, type, position)
//   settings(key, value)                         'me', 'name_ordering'
//   changes(seq, writer, inserted, updated, deleted, settings)
//           one row per save: the unique ids it wrote (newline-separated)
//           and bits for settings (1 schema, 2 me, 4 name ordering); the
//           last kKeptChanges rows are kept for other processes to read
//   (version 2) sync_sources, sync_records, sync_log: the accounts' state
//   (version 3) search_columns(property, multi, part, records, entries,
//           text_bytes, data)
//           the searchable text of every record, per property, in rowid
//           order (search_text.h), written by the save that rebuilds them
//   search_pending(id -> records, text)
//           the searchable text of each record written since the columns
//           were made
//   (version 4) listed(id -> records, props BLOB)
//           each person's listed properties (codec.h), written with its
//           contents; dropped by triggers when anything else changes them
// Every reference to records cascades on delete.
#pragma once

#include "ids.h"
#include "sqlite.h"
#include "status.h"
#include "value.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ab::detail {

inline constexpr int64_t kApplicationId = 0x58414231;
inline constexpr int kSchemaVersion = 6;
// The id list is kept in parts of 2^kIdPartShift ids (layout 5), rewritten
// when more than kIdPendingLimit records were inserted or removed since.
inline constexpr int kIdPartShift = 10;
inline constexpr int64_t kIdPendingLimit = 1024;
// The listed blobs are kept in parts of the same ids, rewritten when more
// than kListedPendingLimit blobs were written since.
inline constexpr int64_t kListedPendingLimit = 4096;
inline constexpr int64_t kKeptChanges = 1000;

enum SettingsBits : int { kSchemaChanged = 1, kMeChanged = 2, kOrderingChanged = 4 };

// (property, person uid) -> multi-value identifier.
using DistributionMap = std::map<std::pair<std::string, std::string>, std::string>;

// XKT_ADDRESSBOOK when set, else $XDG_DATA_HOME (or ~/.local/share)
// + "/xkt-addressbook/AddressBook.sqlite".
std::string defaultBookPath();

struct StoredRecord {
  int64_t rowid = 0;
  RecordKind kind = RecordKind::Unknown;
  Date created, modified;
  Properties props;
  std::vector<ExtraLine> extras;
  std::vector<std::string> members;  // groups: member uids in order
  DistributionMap distribution;      // groups
  bool damaged = false;              // a blob could not be decoded
};

struct CustomPropertyRow {
  RecordKind kind;
  std::string name;
  int32_t type;
};

struct ChangeRow {
  int64_t seq = 0;
  std::string writer;
  std::vector<std::string> inserted, updated, deleted;
  int settings = 0;
};

// One record to write. Pointers stay valid for the duration of write().
struct RecordWrite {
  std::string_view uid;
  RecordKind kind = RecordKind::Person;
  int64_t rowid = 0;  // 0: insert
  Date created, modified;
  const Properties* props = nullptr;
  const std::vector<ExtraLine>* extras = nullptr;
  // Set: the contents are these blobs as they are (props and extras unused;
  // an empty extras blob is none).
  bool encoded = false;
  std::string_view propsBlob, extrasBlob;
  bool writeContent = false;
  bool writeImage = false;
  const std::optional<Data>* image = nullptr;
  bool writeMembers = false;
  const std::vector<std::string>* members = nullptr;
  bool writeDistribution = false;
  const DistributionMap* distribution = nullptr;
  // Read the stored record inside the write's transaction and hand it to
  // WriteBatch::reconcile before writing (a changed record with a base).
  bool checkStored = false;
  // Set: the base's properties and extras blobs; when the stored ones are
  // these bytes, nobody changed the record and reconcile is not called.
  bool baseEncoded = false;
  std::string_view baseProps, baseExtras;
};

struct WriteBatch {
  std::string writer;
  // The records added since the last save, inserted first, in this order:
  // newRecord(i, w) fills the write of the i-th (rowid 0; it may be called
  // more than once for one record).
  size_t newCount = 0;
  std::function<void(size_t, RecordWrite&)> newRecord;
  std::vector<RecordWrite> writes;  // updates (a record gone meanwhile is inserted again)
  std::vector<std::pair<int64_t, std::string>> deletes;  // rowid, uid
  std::optional<std::string> me;                        // "" clears
  std::optional<int> nameOrdering;
  std::vector<CustomPropertyRow> addedProperties;
  std::vector<CustomPropertyRow> removedProperties;
  // Called, inside the transaction, with each write marked checkStored and
  // the record as stored now (when it still is); it may point the write at
  // other contents and set its write flags.
  std::function<void(RecordWrite& write, size_t index, StoredRecord&& stored)> reconcile;
  // Run inside the write's transaction after the records are written
  // (accounts keep their sync state this way, atomically with the records).
  std::function<void(sql::Db&)> extra;
};

// Called before each stage of a write ("begin", "delete", "records",
// "members", "settings", "changes", "commit"); answering true makes the
// write fail there (tests inject failures this way).
using FaultHook = std::function<bool(std::string_view stage)>;

class Storage {
 public:
  // Opens `path`. A missing or empty file is fine (isCreated() false; the
  // file is made by create() at the first save). A file that is not ours, is
  // damaged, is from a newer version or cannot be opened gives null and
  // *error (kOpenError, "<path>: <reason>"); such a file is not written.
  static std::unique_ptr<Storage> open(const std::string& path, Status* error);

  // The path as given (messages name it) and the file it resolves to
  // (symbolic links resolved at open; SQLite and the watcher use it).
  const std::string& path() const { return path_; }
  const std::string& file() const { return file_; }
  // Why the book cannot be written (the file, its folder or its file system
  // is read-only); empty when it can. A read-only book reads as usual and
  // write() fails with SQLITE_READONLY.
  const std::string& readOnlyReason() const { return readOnly_; }
  bool isCreated() const { return static_cast<bool>(db_); }
  // Makes the file (and its folder) when missing; its tables are made by the
  // first write, in the same transaction. Throws SqlError.
  void create();
  // When not created yet: opens the file if another process made it since.
  // False when there is still no file. Throws SqlError for a file that
  // cannot be used.
  bool attachIfCreated(Status* error);

  // All records in id order, and the last change sequence, read in one
  // snapshot.
  void listRecords(const std::function<void(int64_t, std::string_view, RecordKind)>& fn,
                   int64_t& lastSeq);
  // An upper bound of the number of records (the highest id), for
  // reserving memory.
  size_t recordCountHint();
  // The stored record of a unique id / of a rowid (a group with its members
  // and distribution identifiers); nullopt when there is none.
  std::optional<StoredRecord> load(std::string_view uid);
  std::optional<StoredRecord> loadById(int64_t rowid);
  // Whether the stored properties and extras blobs of `rowid` are these
  // bytes (an empty extras blob: none).
  bool storedContentIs(int64_t rowid, std::string_view props, std::string_view extras);
  // The stored contents of the records with rowids in [from, to] (persons
  // and groups alike), in rowid order, in one statement: fn(rowid, props
  // blob, extras blob), the views valid during the call.
  using ContentsFn = std::function<void(int64_t, std::string_view, std::string_view)>;
  void readContents(int64_t from, int64_t to, const ContentsFn& fn);
  // The same for the given rowids (sorted), kContentsById a statement.
  void readContentsOf(const std::vector<int64_t>& rowids, const ContentsFn& fn);
  static constexpr size_t kContentsById = 32;
  // The listed-properties blobs (codec.h) of the persons with rowids in
  // [from, to] / of the given rowids (sorted), in rowid order: fn(rowid,
  // blob), the view valid during the call. A person without one (its
  // stored values could not all be read when it was made) is left out.
  using ListedFn = std::function<void(int64_t, std::string_view)>;
  void readListed(int64_t from, int64_t to, const ListedFn& fn);
  void readListedOf(const std::vector<int64_t>& rowids, const ListedFn& fn);
  // Creation and modification dates of the records with rowids in
  // [from, to], in rowid order.
  void readDates(int64_t from, int64_t to, const std::function<void(int64_t, Date, Date)>& fn);
  // rowid and kind of a stored uid.
  std::optional<std::pair<int64_t, RecordKind>> lookup(std::string_view uid);
  std::optional<Data> loadImage(int64_t rowid);
  std::vector<CustomPropertyRow> customProperties();
  std::optional<std::string> me();
  std::optional<int> nameOrdering();

  // Writes the batch in one transaction and answers the rowid of each new
  // record, then of each write (a new one for inserts and for updates of
  // records that another process deleted meanwhile). On failure nothing is
  // written and SqlError is thrown.
  std::vector<int64_t> write(WriteBatch& batch, const FaultHook& hook, int64_t& seq,
                             const std::vector<std::string_view>& inserted,
                             const std::vector<std::string>& updated,
                             const std::vector<std::string>& deleted, int settings);

  // Change rows after `seq`, in order; *oldest the smallest seq kept (0 when
  // none).
  std::vector<ChangeRow> changesAfter(int64_t seq, int64_t* oldest);
  // SQLite's data_version: changes when another connection commits.
  int64_t dataVersion();
  // Runs fn with every read in one snapshot (a read transaction; the
  // caller's when one is open).
  void readSnapshot(const std::function<void()>& fn);

  // Streams (rowid, props blob) of every record in id order.
  void scanContents(const std::function<void(int64_t, std::string_view)>& fn);
  // Streams (rowid, entries) (search_text.h) of the records that hold text
  // in property `name` in the form `multi`, in rowid order, as stored now
  // (one snapshot). Records of every kind.
  // The searchable text (record form) kept for a record written since the
  // columns were made; none when the columns hold it.
  std::optional<std::string> pendingSearchText(int64_t rowid);
  // `size`, when given, is told first how many records, entries and text
  // bytes (a NUL each) at most follow.
  using SearchColumnSize = std::function<void(size_t records, size_t entries, size_t textBytes)>;
  void readSearchColumn(std::string_view name, bool multi, const SearchColumnSize& size,
                        const std::function<void(int64_t, std::string_view)>& fn);
  // Streams (rowid, uid, created, modified, props blob) of one kind.
  void scanRecords(RecordKind kind,
                   const std::function<void(int64_t, std::string_view, Date, Date, std::string_view)>& fn);

  sql::Db& db() { return db_; }

 private:
  // readListed and readListedOf: from listed_parts with listed_pending;
  // `only`, sorted, limits the records to those.
  void readListedParts(int64_t from, int64_t to, const std::vector<int64_t>* only, const ListedFn& fn);
  Storage() = default;
  void configure();
  void ensureLayout();
  void discardFailedCreation();
  std::vector<int64_t> writeBatch(WriteBatch& batch, const FaultHook& hook, int64_t& seq,
                                  const std::vector<std::string_view>& inserted,
                                  const std::vector<std::string>& updated,
                                  const std::vector<std::string>& deleted, int settings);
  sql::Stmt& stmt(int id);
  std::optional<StoredRecord> loadRow(sql::Stmt& q);
  // Inside a write: whether this one, of `writes` records, rebuilds the
  // search columns (when the pending text would grow past a sixteenth of
  // the book) instead of adding to the pending text.
  bool searchRebuildDue(size_t writes);
  void writePendingText(int64_t rowid, std::string_view propsBlob);
  // A person's listed blob, made from the properties blob just written.
  void writeListed(int64_t rowid, std::string_view propsBlob, bool fresh);

  std::string path_;
  std::string file_;
  std::string readOnly_;
  bool madeFile_ = false;  // create() made the file
  sql::Db db_;
  std::vector<sql::Stmt> stmts_;
  bool layoutCurrent_ = false;  // ensureLayout found the layout current on this connection
  // Rows of search_pending as of data version pendingVersion_ (-1: count
  // them); the count of this connection's own writes is kept, as they do
  // not change the data version.
  int64_t pending_ = -1, pendingVersion_ = 0, pendingAfterWrite_ = -1;
};

// The search tables (layout 3), and their contents made afresh from every
// record's stored properties (inside the caller's transaction).
void createSearchTables(sql::Db& db);
void rebuildSearchText(sql::Db& db);
// The listed table (layout 4) and its rows made from every person's stored
// values (inside the caller's transaction).
void createListedTable(sql::Db& db);
void rebuildListed(sql::Db& db);
// The id list in parts (layout 5): id_parts holds, per 2^kIdPartShift ids,
// each record's id (as the step from the previous), kind and unique id;
// id_pending the ids inserted or removed since their part was written.
// rewriteIdParts writes the parts of the pending ids (every part when
// `all`) and empties id_pending (inside the caller's transaction).
void createIdParts(sql::Db& db);
void rewriteIdParts(sql::Db& db, bool all);
// The listed blobs in parts (layout 5): listed_parts holds, per
// 2^kIdPartShift ids, each listed blob (id as its step from the previous,
// then the length-prefixed blob); listed_pending the ids whose blob was
// written or removed since.
void createListedParts(sql::Db& db);
void rewriteListedParts(sql::Db& db, bool all);

}  // namespace ab::detail
