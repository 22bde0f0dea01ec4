// The address book: opening, the records in memory and their lists,
// settings, the schema, and the testing hooks.
#include "book_internal.h"

#include "codec.h"
#include "handle_batch.h"
#include "pending.h"
#include "search_index.h"
#include "watcher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace ab {

// ---------------------------------------------------------------- opening

std::string AddressBook::defaultPath() { return detail::defaultBookPath(); }

// The book starts with empty lists; open() fills them once a shared_ptr owns the object, because
// handles and the watcher need shared_from_this() or weak_from_this(), which do not work inside a
// constructor. Index 0 of the paired arrays is persons and index 1 is groups.
AddressBook::AddressBook(PrivateTag, std::string path, std::unique_ptr<detail::Storage> storage,
                         OpenOptions options)
    : path_(std::move(path)), storage_(std::move(storage)), options_(options), writer_(makeUUID()) {
  dirs_[0] = std::make_unique<Directory>();
  dirs_[1] = std::make_unique<Directory>();
  pending_ = std::make_unique<detail::PendingRecords>();
  clock_ = [] { return MatchContext::current().now; };
}

AddressBook::~AddressBook() {
  // Stop the watcher before the rest goes.
  watcher_.reset();
}

// Opens the storage, loads the id lists and settings, and only then starts the watcher, so a
// folder event cannot meet a half-loaded book. On failure the answer is null and *error, when
// given, holds the reason.
BookPtr AddressBook::open(const std::string& path, Status* error, OpenOptions options) {
  Status st;
  auto storage = detail::Storage::open(path, &st);
  if (!storage) {
    if (error) *error = st;
    return nullptr;
  }
  auto book = std::make_shared<AddressBook>(PrivateTag{}, path, std::move(storage), options);
  {
    Lock l(book->mu_);
    try {
      book->loadAllLocked();
    } catch (const sql::SqlError& e) {
      // SQLite keeps the primary code in the low byte of an extended one: SQLITE_CORRUPT_VTAB is
      // 267, and 267 & 0xff is 11, SQLITE_CORRUPT. Without the mask such errors would be reported
      // as merely unreadable.
      int primary = e.code() & 0xff;
      std::string why = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB
                            ? "is damaged (" + std::string(e.what()) + ")"
                            : "cannot be read (" + std::string(e.what()) + ")";
      if (error) *error = {kOpenError, path + ": " + why};
      return nullptr;
    }
    if (options.watch) book->startWatcherLocked();
  }
  if (error) *error = Status::ok();
  return book;
}

// Reads just the rowid, uid and kind of each record; contents are read on demand by loadLocked()
// and valueLocked(). The lists replace the old ones entirely, so positions taken from the former
// lists are only hints afterwards.
void AddressBook::loadAllLocked() {
  auto& persons = *dirs_[0];
  auto& groups = *dirs_[1];
  persons = Directory();
  groups = Directory();
  persons.reserve(storage_->recordCountHint());
  seenDataVersion_ = -1;
  storage_->listRecords(
      [&](int64_t rowid, std::string_view uid, RecordKind kind) {
        (kind == RecordKind::Group ? groups : persons).append(rowid, uid);
      },
      lastSeq_);
  reloadSettingsLocked(detail::kSchemaChanged | detail::kMeChanged | detail::kOrderingChanged);
}

// Rebuilds what the bits name from the file and leaves local, unsaved choices (meLocal_,
// orderingLocal_) alone, as they are held apart from the stored values.
void AddressBook::reloadSettingsLocked(int bits) {
  if (bits & detail::kSchemaChanged) {
    Schema person(RecordKind::Person), group(RecordKind::Group);
    for (const auto& p : storage_->customProperties())
      (p.kind == RecordKind::Group ? group : person).addCustom(p.name, p.type);
    // Unsaved schema changes are replayed over the stored ones in the order they were made, so the
    // last one wins. Each removes the name first: adding a property as one type, removing it and
    // adding it as another ends with the second type.
    for (const auto& [k, type] : schemaOps_) {
      Schema& s = k.first == RecordKind::Group ? group : person;
      s.removeCustom(k.second);
      if (type) s.addCustom(k.second, *type);
    }
    schemas_[0] = std::move(person);
    schemas_[1] = std::move(group);
  }
  if (bits & detail::kMeChanged) meStored_ = storage_->me();
  if (bits & detail::kOrderingChanged) orderingStored_ = storage_->nameOrdering();
}

void AddressBook::startWatcherLocked() {
  if (watcher_) return;
  // The real file's folder: SQLite writes beside the file a link points to.
  const std::string& file = storage_->file();
  // "/data/book.db" gives folder "/data" and name "book.db"; "/book.db" gives "/", and a bare
  // "book.db" gives ".".
  size_t slash = file.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  // The book owns the watcher, so a strong pointer in the callback would be a cycle that keeps
  // both alive for good. An event that comes while the book is going away finds no book and does
  // nothing.
  std::weak_ptr<AddressBook> weak = weak_from_this();
  // The "-wal" file is watched too, because in WAL mode a commit is written there and may leave
  // the main file untouched until a checkpoint.
  auto w = std::make_unique<detail::FolderWatcher>(folder, std::vector<std::string>{name, name + "-wal"},
                                                   [weak] {
                                                     if (auto b = weak.lock()) b->onFolderEvent();
                                                   });
  // A watcher that did not start is dropped, so isWatching() answers false and a later call may
  // try again.
  if (w->running()) watcher_ = std::move(w);
}

bool AddressBook::isWatching() {
  Lock l(mu_);
  return watcher_ != nullptr;
}

double AddressBook::now() const { return clock_(); }

Directory& AddressBook::dir(RecordKind k) { return *dirs_[kindIndex(k)]; }

// ---------------------------------------------------------------- records

RecordPtr AddressBook::handleLocked(std::string_view uid, RecordKind kind, int64_t rowid) {
  // The handle holds a shared pointer to the book, so a record in use keeps its book open. A rowid
  // of 0 stands for "not known"; lookups then go by uid.
  return std::make_shared<Record>(PrivateTag{}, uid, kind, shared_from_this(), nullptr, rowid);
}

// Every counter that depends on a slot's state is adjusted here: the dirty count and ids, the
// deleted count per kind, and membership of the LRU. Writing s.state directly skips these, which
// is right only where the counts were already made, as in takePendingLocked(). The slot must
// already be in slots_, since the dirty id is taken from the map's own key.
void AddressBook::setStateLocked(Slot& s, std::string_view uid, int state) {
  auto dirty = [](int st) { return st != detail::kClean; };
  if (dirty(s.state) && !dirty(state)) {
    --dirtyCount_;
    dirtyIds_.erase(uid);
  }
  if (!dirty(s.state) && dirty(state)) {
    ++dirtyCount_;
    dirtyIds_.insert(slots_.find(uid)->first);
  }
  if (s.state == detail::kDeleted) --deletedCount_[kindIndex(s.kind)];
  if (state == detail::kDeleted) ++deletedCount_[kindIndex(s.kind)];
  // Only clean slots are in the LRU, and evictLocked() picks decoded records from there, so a
  // record with unsaved changes is never dropped from memory.
  if (s.inLru && state != detail::kClean) lruRemoveLocked(s);
  if (!s.inLru && state == detail::kClean) lruAddLocked(s, std::string(uid));
  s.state = state;
}

namespace {

size_t valueBytes(const Value& v);

size_t entriesBytes(const MultiValue& m) {
  size_t n = sizeof(MultiValue) + m.primaryIdentifier.capacity();
  // MultiEntry already contains its Value, so the sizeof(Value) that valueBytes() counts is taken
  // off again; otherwise each entry would be charged for it twice.
  for (const auto& e : m.entries)
    n += sizeof(MultiEntry) + e.identifier.capacity() + e.label.capacity() + valueBytes(e.value) - sizeof(Value);
  return n;
}

size_t valueBytes(const Value& v) {
  size_t n = sizeof(Value);
  if (auto* s = v.get<std::string>()) n += s->capacity();
  else if (auto* d = v.get<Data>()) n += d->capacity();
  else if (auto* a = v.get<Array>())
    for (const auto& x : *a) n += valueBytes(x);
  else if (auto* d = v.get<Dictionary>())
    for (const auto& [k, x] : *d) n += k.capacity() + valueBytes(x) + sizeof(std::string);
  else if (auto* m = v.get<MultiValuePtr>(); m && *m)
    n += entriesBytes(**m);
  return n;
}

// The slot, its map node and key, its LRU entry, the Content object.
constexpr size_t kRecordOverhead = sizeof(Slot) + sizeof(Content) + 3 * 64;

}  // namespace

// An estimate for the cache budget, not an exact figure: strings count by capacity, map nodes by a
// flat 48 bytes, and a loaded picture by its full buffer. It must be taken again through
// lruResizeLocked() when contents grow or shrink.
size_t detail::contentBytes(const Content& c) {
  size_t n = kRecordOverhead;
  for (const auto& [name, v] : c.props) n += 48 + name.capacity() + valueBytes(v);  // + the map node
  for (const auto& e : c.extras) n += sizeof(ExtraLine) + e.line.capacity();
  for (const auto& m : c.members) n += sizeof(std::string) + m.capacity();
  for (const auto& [k, id] : c.distribution) n += 48 + k.first.capacity() + k.second.capacity() + id.capacity();
  if (c.image) n += c.image->capacity();
  return n;
}

void AddressBook::lruAddLocked(Slot& s, const std::string& uid) {
  lru_.emplace_front(uid);
  s.lru = lru_.begin();
  s.inLru = true;
  // Ticks come from the same counter as those of the stored and listed caches, which is what lets
  // evictLocked() compare the ages of all three.
  s.tick = touchTick();
  s.bytes = s.content ? detail::contentBytes(*s.content) : kRecordOverhead;
  cachedBytes_ += s.bytes;
}

void AddressBook::lruRemoveLocked(Slot& s) {
  lru_.erase(s.lru);
  s.inLru = false;
  // The amount taken off is the one remembered in s.bytes, not a fresh measurement, so
  // cachedBytes_ stays balanced even when the contents have changed since they were counted.
  cachedBytes_ -= s.bytes;
  s.bytes = 0;
}

// Call this after changing the size of a slot's contents. Slots outside the LRU are not counted in
// cachedBytes_, so nothing is done for them; they are measured when they become clean.
void AddressBook::lruResizeLocked(Slot& s) {
  if (!s.inLru) return;
  cachedBytes_ -= s.bytes;
  s.bytes = s.content ? detail::contentBytes(*s.content) : kRecordOverhead;
  cachedBytes_ += s.bytes;
}

// Drops the oldest unit until both the record limit and the byte limit hold. A unit is one decoded
// record or one whole run, so a single step may free many records. Slots may be erased here: keep
// a ContentPtr, not a Slot reference, across a call unless the slot is pinned or the newest.
void AddressBook::evictLocked() {
  // Least recently used first, decoded records and runs of stored contents
  // or listed blobs alike; the most recent one stays.
  auto over = [&] {
    return lru_.size() + stored_.size() + listed_.size() > options_.cacheCapacity ||
           cachedBytes_ + stored_.bytes() + listed_.bytes() > options_.cacheBytes;
  };
  // The loop ends with one unit left even if that one is over the budget, so the record just asked
  // for can still be answered. readRunLocked() trims such a lone run afterwards.
  while (over() && lru_.size() + stored_.runs() + listed_.runs() > 1) {
    auto it = lru_.empty() ? slots_.end() : slots_.find(lru_.back());
    // With no decoded record to drop, the tick is the largest possible value, so the choice falls
    // to one of the two run caches.
    uint64_t decodedTick = it != slots_.end() ? it->second->tick : UINT64_MAX;
    if (it != slots_.end() && decodedTick < stored_.oldestTick() && decodedTick < listed_.oldestTick()) {
      lru_.pop_back();
      cachedBytes_ -= it->second->bytes;
      slots_.erase(it);
    } else if (stored_.oldestTick() < listed_.oldestTick()) {
      stored_.evict(stored_.oldest());
    } else {
      listed_.evict(listed_.oldest());
    }
  }
}

void AddressBook::forgetAllStoredLocked() {
  stored_.clear();
  listed_.clear();
  lastHits_.clear();
  // No list position equals this value, so the next miss counts as random access and begins with a
  // short run instead of carrying on an old scan.
  runEnd_[0] = runEnd_[1] = static_cast<size_t>(-2);
}

// Finds a saved record's position by the cheapest way that works: the hinted position, then the
// rowid, then the uid. The first two count only if the uid found there is the one asked for,
// because a handle may be older than the present list. The answer is npos when the list does not
// hold the uid.
size_t AddressBook::savedIndexLocked(std::string_view uid, RecordKind kind, int64_t rowid, size_t at) {
  Directory& d = dir(kind);
  if (rowid && at < d.size() && d.at(at).rowid == rowid && d.uid(at) == uid) return at;
  if (rowid) {
    size_t at = d.find(rowid);
    if (at != Directory::npos && d.uid(at) == uid) return at;
  }
  int64_t r = d.rowidOf(uid);
  return r ? d.find(r) : Directory::npos;
}

// Fills one of the two caches with a run that starts at the missing record, then brings the total
// back within the budget. The caller must look the record up again, since it may be gone from the
// file and the run may be empty.
void AddressBook::readRunLocked(size_t at, bool listed) {
  // How many records a run reads: a first miss reads a few (random access
  // stays cheap), misses that follow the previous run read twice as many
  // each time, up to kMaxRun; never more than the cache may hold.
  constexpr size_t kFirstRun = 32, kMaxRun = 1024, kHitRun = 256;
  // A scan (runs read one after the other) keeps this much of what it read.
  constexpr size_t kScanWindow = size_t{4} << 20;
  detail::StoredCache& cache = listed ? listed_ : stored_;
  size_t& runEnd = runEnd_[listed];
  size_t& runLength = runLength_[listed];
  const Directory& d = dir(RecordKind::Person);
  const int64_t rowid = d.at(at).rowid;
  const size_t cap = std::max<size_t>(1, std::min(options_.cacheCapacity, kMaxRun));
  uint32_t run = detail::StoredCache::kNoRun;
  auto add = [&](int64_t r, std::string_view props, std::string_view extras) { cache.add(run, r, props, extras); };
  // The binary search needs lastHits_ in ascending rowid order. Runs read this way leave runEnd
  // and runLength alone, so looking at search results does not disturb the tracking of a scan.
  auto hit = std::lower_bound(lastHits_.begin(), lastHits_.end(), rowid);
  if (hit != lastHits_.end() && *hit == rowid) {
    // One of the last search's hits: it and the hits after it not held.
    std::vector<int64_t> ids;
    for (auto h = hit; h != lastHits_.end() && ids.size() < std::min(cap, kHitRun); ++h)
      if (!cache.contains(*h) && d.find(*h) != Directory::npos) ids.push_back(*h);
    run = cache.begin(touchTick(), ids.size());
    if (listed)
      storage_->readListedOf(ids, [&](int64_t r, std::string_view props) { add(r, props, {}); });
    else
      storage_->readContentsOf(ids, add);
  } else {
    const bool inOrder = at == runEnd;
    // Example: a random miss at 500 reads 500 to 531 and sets runEnd to 532. A miss at 532 then
    // reads 64 records, up to 595, and the next one in order 128, until 1024. A run cut short
    // counts with its real length, so after 10 records the next run asks for 20.
    size_t want = inOrder ? std::min(kMaxRun, runLength * 2) : kFirstRun;
    // Runs in order are all kept when the whole person list fits in the
    // budget, with room to spare (a second pass then reads from memory;
    // one that does not fit would evict, run by run, what it reads next);
    // otherwise they are a
    // scan, which keeps only its last few runs and reuses their memory.
    const bool scan = inOrder && cache.expectedBytes(d.size()) > options_.cacheBytes / 10 * 9;
    want = std::min(want, cap);
    // The run ends at the first record already held, so nothing is cached twice in the same cache.
    size_t end = at + 1;
    while (end < d.size() && end - at < want && !cache.contains(d.at(end).rowid)) ++end;
    run = cache.begin(touchTick(), end - at, scan);
    size_t j = at;
    // Rows in the range that are not persons of this book (groups, records
    // saved elsewhere and not seen yet) are skipped.
    auto inRange = [&](int64_t r, std::string_view props, std::string_view extras) {
      while (j < end && d.at(j).rowid < r) ++j;
      // Both sides are walked once, like a merge, which relies on the list and the rows coming in
      // ascending rowid order.
      if (j < end && d.at(j).rowid == r) add(r, props, extras);
    };
    if (listed)
      storage_->readListed(rowid, d.at(end - 1).rowid,
                           [&](int64_t r, std::string_view props) { inRange(r, props, {}); });
    else
      storage_->readContents(rowid, d.at(end - 1).rowid, inRange);
    runEnd = end;
    runLength = end - at;
  }
  // None of the rows asked for is in the file any more. The empty run is removed, or it would stay
  // as a unit that evictLocked() has to deal with.
  if (cache.runSize(run) == 0) {
    cache.evict(run);
    return;
  }
  cache.end(run);
  cache.limitScan(std::min(kScanWindow, options_.cacheBytes / 4));
  evictLocked();
  // Alone and still over the budget: the run keeps as many records as fit
  // (the one asked for first, at least).
  size_t n = cache.runSize(run);
  // Example: with a capacity of 1000, 990 records held elsewhere and a new run of 32, the run is
  // cut to 10. If the others already fill the capacity, one record is kept.
  size_t held = lru_.size() + stored_.size() + listed_.size() - n;
  if (n > 1 && held + n > options_.cacheCapacity)
    cache.trim(run, options_.cacheCapacity > held ? options_.cacheCapacity - held : 1);
  n = cache.runSize(run);
  size_t bytes = cachedBytes_ + stored_.bytes() + listed_.bytes();
  if (n > 1 && bytes > options_.cacheBytes) {
    size_t others = bytes - cache.runBytes(run);
    size_t room = options_.cacheBytes > others ? options_.cacheBytes - others : 0;
    // Sizes are taken as even across the run: with room for 1 MB and a run of 100 records in 4 MB,
    // 25 are kept.
    cache.trim(run, room * n / cache.runBytes(run));
    if (runEnd == at + runLength) {
      // The next run in order starts after what was kept.
      runLength = cache.runSize(run);
      runEnd = at + runLength;
    }
  }
}

// Gives the stored blobs of the person at this position, reading a run when they are not held.
// Null means that the row is gone from the file. The pointer belongs to the cache, so look it up
// again after any call that may evict.
detail::StoredCache::Entry* AddressBook::storedLocked(size_t at) {
  int64_t rowid = dir(RecordKind::Person).at(at).rowid;
  detail::StoredCache::Entry* e = stored_.find(rowid);
  if (!e) {
    readRunLocked(at);
    e = stored_.find(rowid);
  }
  if (e) {
    stored_.touch(*e, touchTick());
    evictLocked();  // what was read last may have grown (a picture read)
  }
  return e;
}

detail::StoredCache::Entry* AddressBook::listedLocked(size_t at) {
  int64_t rowid = dir(RecordKind::Person).at(at).rowid;
  detail::StoredCache::Entry* e = listed_.find(rowid);
  if (!e) {
    readRunLocked(at, true);
    e = listed_.find(rowid);
  }
  if (e) listed_.touch(*e, touchTick());
  return e;
}

// Dates are not read with the blobs but for a whole run at once, when the first one is wanted. The
// range goes from the lowest to the highest rowid of the run; rows in between that are not cached
// are skipped, and cached ones of other runs get their dates as well.
void AddressBook::readDatesLocked(const detail::StoredCache::Entry& e) {
  std::vector<int64_t> run = stored_.rowidsOf(e.run);
  if (run.empty()) return;
  auto [lo, hi] = std::minmax_element(run.begin(), run.end());
  storage_->readDates(*lo, *hi, [&](int64_t r, Date created, Date modified) {
    if (auto* x = stored_.find(r)) {
      x->created = created;
      x->modified = modified;
      x->dated = true;
    }
  });
}

// Gives a record's decoded contents, looking first at the slots, then at records added but still
// in stored form, then at the file. A slot must win over the file because it may hold unsaved
// changes or a deletion. Null means deleted, unknown or gone. The contents returned are the shared
// ones, so call markModifiedLocked() before changing them.
AddressBook::ContentPtr AddressBook::loadLocked(std::string_view uid, RecordKind* kind, int64_t rowid) {
  auto it = slots_.find(uid);
  if (it != slots_.end()) {
    Slot& s = *it->second;
    if (s.state == detail::kDeleted) return nullptr;
    if (s.inLru) {
      if (s.lru != lru_.begin()) lru_.splice(lru_.begin(), lru_, s.lru);
      s.tick = touchTick();
    }
    if (kind) *kind = s.kind;
    evictLocked();  // it may have grown (a picture read)
    if (s.content->damaged) reportDamagedLocked(uid);
    return s.content;
  }
  if (Slot* s = takePendingLocked(uid)) {
    if (kind) *kind = s->kind;
    return s->content;
  }
  RecordKind k = recordKindFromId(uid);
  size_t at = Directory::npos;
  if (k == RecordKind::Unknown) {
    // An id of another form: whichever list holds it.
    at = savedIndexLocked(uid, RecordKind::Person, rowid);
    k = at != Directory::npos ? RecordKind::Person : RecordKind::Group;
  }
  if (at == Directory::npos) at = savedIndexLocked(uid, k, rowid);
  if (at == Directory::npos) return nullptr;
  // From here on the record is a saved one without a slot. The slot is put into the map only after
  // its contents were read, so an SQL error or a vanished row leaves no half-made slot behind.
  auto slot = std::make_unique<Slot>();
  slot->kind = k;
  if (k == RecordKind::Group) {
    // Groups are read one at a time, with their members.
    auto stored = storage_->loadById(dir(k).at(at).rowid);
    if (!stored) return nullptr;
    slot->rowid = stored->rowid;
    slot->content = contentFromStored(std::move(*stored), schema(k));
  } else {
    detail::StoredCache::Entry* e = storedLocked(at);
    if (!e) return nullptr;
    if (!e->dated) readDatesLocked(*e);
    // Looked up again because the dates were filled in by rowid. An entry still without them means
    // that the date query did not find its row.
    e = stored_.find(dir(k).at(at).rowid);
    if (!e || !e->dated) return nullptr;  // gone from the file meanwhile
    detail::StoredRecord r;
    r.rowid = e->rowid;
    r.kind = k;
    r.created = e->created;
    r.modified = e->modified;
    // Damage does not make the load fail: the record comes back without properties and marked
    // damaged, so it can still be listed and reported.
    if (!e->propsIntact || !codec::decodeProperties(stored_.props(*e), r.props)) {
      r.props.clear();
      r.damaged = true;
    }
    if (!codec::decodeExtras(stored_.extras(*e), r.extras)) r.damaged = true;
    // This must run before forgetStoredLocked() below, as both blobs are views into the caches.
    if (!r.damaged)
      if (const detail::StoredCache::Entry* l = listed_.find(r.rowid)) keepListedAsReadLocked(listed_.props(*l), stored_.props(*e), r.props);
    slot->rowid = r.rowid;
    slot->content = contentFromStored(std::move(r), schema(k));
    // Held decoded from now on.
    forgetStoredLocked(slot->rowid);
  }
  ContentPtr c = slot->content;
  if (kind) *kind = k;
  Slot& s = *slots_.emplace(uid, std::move(slot)).first->second;
  lruAddLocked(s, std::string(uid));
  evictLocked();
  if (c->damaged) reportDamagedLocked(uid);
  return c;
}

// Example: the listed blob showed "Ann" and another program has since saved "Anna". The contents
// just read say "Anna", but props gets "Ann" back, the value this book has already shown.
void AddressBook::keepListedAsReadLocked(std::string_view listedBlob, std::string_view propsBlob, Properties& props) {
  // The listed properties this book answered from the listed blob stay as
  // they were read. They differ from the contents only when another writer
  // changed the record since and this book has not read that change yet:
  // the record as last read then holds the values it showed, so a save
  // merges the other writer's change instead of taking it unseen.
  thread_local std::string current;
  if (!codec::listedProperties(propsBlob, current) || current == listedBlob) return;
  Properties shown;
  if (!codec::decodeProperties(listedBlob, shown)) return;
  // All listed properties are erased before the shown ones go in; otherwise one that the other
  // writer added would stay, although this book had not shown it.
  for (auto it = props.begin(); it != props.end();)
    it = codec::isListedProperty(it->first) ? props.erase(it) : std::next(it);
  for (auto& [name, v] : shown) props[name] = std::move(v);
}

// Answers one property without decoding the record when it can. Groups and persons with a slot go
// through loadLocked(); pending persons are answered from their blob; saved persons from the
// listed blob, or else from the stored contents. The hint is a list position that
// savedIndexLocked() checks before using it.
Value AddressBook::valueLocked(std::string_view uid, RecordKind kind, int64_t rowid, size_t hint,
                               std::string_view property) {
  const Schema& sc = schema(kind);
  // One property decoded from a properties blob (the values a full
  // decoding would keep: of the property's type); false when its value
  // cannot be decoded.
  auto decodeOne = [&](std::string_view blob, Value& out) {
    const PropertyDef* d = sc.find(property);
    std::string_view encoded;
    // True with no value is a normal answer: the property is not in the schema, is read-only or is
    // absent. Only an undecodable value answers false, which makes the caller read further or mark
    // the record damaged.
    if (!d || d->readOnly || !codec::findProperty(blob, property, encoded)) return true;
    Value v;
    if (!codec::decodeValue(encoded, v)) return false;
    if (valueHasType(v, d->type)) out = std::move(v);
    return true;
  };
  if (kind != RecordKind::Person || (!slots_.empty() && slots_.count(uid))) {
    ContentPtr c = loadLocked(uid, nullptr, rowid);
    if (!c) return {};
    if (property == prop::UID) return Value(std::string(uid));
    if (property == prop::Creation) return Value(c->created);
    if (property == prop::Modification) return Value(c->modified);
    const PropertyDef* d = sc.find(property);
    if (!d) return {};
    auto it = c->props.find(property);
    if (it == c->props.end() || !valueHasType(it->second, d->type)) return {};
    return cloneValue(it->second);
  }
  if (!pending_->empty()) {
    // Added since the last save and still in its stored form.
    size_t i = pending_->find(uid);
    if (i != detail::PendingRecords::npos) {
      if (property == prop::UID) return Value(std::string(uid));
      if (property == prop::Creation) return Value(pending_->created(i));
      if (property == prop::Modification) return Value(pending_->modified(i));
      Value v;
      decodeOne(pending_->props(i), v);
      return v;
    }
  }
  size_t at = savedIndexLocked(uid, kind, rowid, hint);
  if (at == Directory::npos) return {};
  const int64_t saved = dir(kind).at(at).rowid;
  if (codec::isListedProperty(property) && !stored_.contains(saved)) {
    // A listed property of a person whose contents are not held: from its
    // listed blob, a few bytes instead of the whole record. (A person
    // without one, or whose blob does not decode, is read whole below.)
    if (detail::StoredCache::Entry* l = listedLocked(at)) {
      Value v;
      if (decodeOne(listed_.props(*l), v)) return v;
      // The unusable listed blob is dropped, and the contents read next put this person in
      // stored_, so further questions skip the listed blob while they are held.
      listed_.erase(saved);
    }
  }
  detail::StoredCache::Entry* e = storedLocked(at);
  if (!e) return {};
  if (!e->propsIntact || !e->extrasIntact) reportDamagedLocked(uid);
  if (property == prop::UID) return Value(std::string(uid));
  if (property == prop::Creation || property == prop::Modification) {
    if (!e->dated) readDatesLocked(*e);
    e = stored_.find(dir(kind).at(at).rowid);
    if (!e || !e->dated) return {};
    return Value(property == prop::Creation ? e->created : e->modified);
  }
  Value v;
  // The intact flag is cleared so that later reads of any property agree that the record is
  // damaged, instead of some giving values and others not.
  if (e->propsIntact && !decodeOne(stored_.props(*e), v)) {
    // The record cannot be decoded whole either: it reads as damaged.
    e->propsIntact = false;
    reportDamagedLocked(uid);
  }
  return e->propsIntact ? v : Value();
}

// Each uid is reported once per book; the set remembers it even after the record has left the
// cache, so repeated reads do not fill the log.
void AddressBook::reportDamagedLocked(std::string_view uid) {
  if (!damagedReported_.emplace(uid).second) return;
  std::string line = path_ + ": record " + std::string(uid) +
                     " is damaged (its stored values cannot be read); it is left as it is in the file";
  if (options_.report)
    options_.report(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Moves a record added since the last save from its compact stored form into a slot, where it can
// be changed. Answers null when the uid is not pending. Its newOrder_ entry keeps a null slot
// pointer, and newSlotLocked() finds the slot by uid from then on.
detail::Slot* AddressBook::takePendingLocked(std::string_view uid) {
  size_t i = pending_->find(uid);
  if (i == detail::PendingRecords::npos) return nullptr;
  RecordKind kind = recordKindFromId(uid) == RecordKind::Group ? RecordKind::Group : RecordKind::Person;
  auto c = std::make_shared<Content>();
  // (This book encoded the blobs itself when the record was added.)
  codec::decodeProperties(pending_->props(i), c->props);
  filterBySchema(c->props, schema(kind));
  if (!pending_->extras(i).empty()) codec::decodeExtras(pending_->extras(i), c->extras);
  c->created = pending_->created(i);
  c->modified = pending_->modified(i);
  c->image = pending_->takeImage(i);
  c->imageLoaded = true;
  // A new record has no saved version to compare with, so everything in it counts as changed.
  c->markAllChanged();
  auto slot = std::make_unique<Slot>();
  slot->kind = kind;
  slot->state = detail::kNew;  // counted in dirtyCount_ since it was added
  slot->content = std::move(c);
  auto placed = slots_.emplace(std::string(uid), std::move(slot)).first;
  dirtyIds_.insert(placed->first);
  // Done last, since the blobs, dates and picture above are read from the pending entry. After
  // this the uid is found in slots_ alone.
  pending_->kill(i);
  return placed->second.get();
}

// The pointer is null for records that were added in stored form. They may have been given a slot
// since, so the map is asked; a null answer means that the record is still pending.
detail::Slot* AddressBook::newSlotLocked(const std::pair<std::string_view, detail::Slot*>& entry) {
  if (entry.second) return entry.second;
  auto it = slots_.find(entry.first);
  return it == slots_.end() ? nullptr : it->second.get();
}

namespace {

// The kind of a record added since the last save: the slot's, or the one
// its id tells (records in their stored form have ids of the store's form).
RecordKind newKind(const std::pair<std::string_view, detail::Slot*>& entry) {
  if (entry.second) return entry.second->kind;
  return recordKindFromId(entry.first) == RecordKind::Group ? RecordKind::Group : RecordKind::Person;
}

}  // namespace

// A slot decides alone: a deleted record stays in the id lists until the deletion is saved, so
// asking the lists first would wrongly find it.
bool AddressBook::containsLocked(std::string_view uid) {
  auto it = slots_.find(uid);
  if (it != slots_.end()) return it->second->state != detail::kDeleted;
  if (pending_->find(uid) != detail::PendingRecords::npos) return true;
  return dir(RecordKind::Person).rowidOf(uid) || dir(RecordKind::Group).rowidOf(uid);
}

// Call this before changing the contents, not after: it copies them as the merge base, the state
// against which the save tells local changes from those of other writers. Records already modified
// or new return early, so a second change does not overwrite the first base.
void AddressBook::markModifiedLocked(std::string_view uid) {
  auto it = slots_.find(uid);
  if (it == slots_.end()) return;
  Slot& s = *it->second;
  if (s.state != detail::kClean) return;
  if (s.content) s.content->base = std::make_shared<const merge::Contents>(mergeContents(*s.content));
  setStateLocked(s, uid, detail::kModified);
  if (auto& ix = index_[kindIndex(s.kind)]) ix->markStale(s.rowid);
}

// Saved persons come first in list order, then the unsaved ones in the order they were added. Each
// saved handle carries its rowid and position, so reading a value from it can skip the lookup by
// uid while the list is unchanged.
std::vector<RecordPtr> AddressBook::people() {
  Lock l(mu_);
  std::vector<RecordPtr> out;
  const Directory& d = dir(RecordKind::Person);
  out.reserve(d.size() + newOrder_.size());
  // With no deletions waiting, the hash lookup for each person is skipped, which matters in a
  // large book.
  bool checkDeleted = deletedCount_[0] != 0;
  BookPtr self = shared_from_this();
  detail::HandleBatch handles(d.size());
  for (size_t i = 0; i < d.size(); ++i) {
    std::string_view uid = d.uid(i);
    if (checkDeleted) {
      auto it = slots_.find(uid);
      if (it != slots_.end() && it->second->state == detail::kDeleted) continue;
    }
    out.push_back(handles.make<Record>(PrivateTag{}, uid, RecordKind::Person, self, nullptr, d.at(i).rowid, i));
  }
  for (const auto& entry : newOrder_)
    if (newKind(entry) == RecordKind::Person) out.push_back(handleLocked(entry.first, RecordKind::Person));
  return out;
}

// Returns copies of the uids, not views: callers load groups while they walk the result, and
// loading may evict slots.
std::vector<std::string> AddressBook::groupUidsLocked() {
  std::vector<std::string> out;
  const Directory& d = dir(RecordKind::Group);
  for (size_t i = 0; i < d.size(); ++i) {
    std::string uid(d.uid(i));
    if (deletedCount_[1]) {
      auto it = slots_.find(uid);
      if (it != slots_.end() && it->second->state == detail::kDeleted) continue;
    }
    out.push_back(std::move(uid));
  }
  for (const auto& entry : newOrder_)
    if (newKind(entry) == RecordKind::Group) out.emplace_back(entry.first);
  return out;
}

std::vector<RecordPtr> AddressBook::groups() {
  Lock l(mu_);
  std::vector<RecordPtr> out;
  for (const auto& uid : groupUidsLocked()) out.push_back(handleLocked(uid, RecordKind::Group));
  return out;
}

size_t AddressBook::peopleCount() {
  Lock l(mu_);
  // Example: 100 saved persons, 3 removed but not saved and 2 added give 97 here and 99 after the
  // loop. Removing an unsaved person does not touch deletedCount_, so the subtraction covers saved
  // ones only.
  size_t n = dir(RecordKind::Person).size() - deletedCount_[0];
  for (const auto& entry : newOrder_)
    if (newKind(entry) == RecordKind::Person) ++n;
  return n;
}

size_t AddressBook::groupsCount() {
  Lock l(mu_);
  size_t n = dir(RecordKind::Group).size() - deletedCount_[1];
  for (const auto& entry : newOrder_)
    if (newKind(entry) == RecordKind::Group) ++n;
  return n;
}

RecordPtr AddressBook::record(std::string_view uidView) {
  Lock l(mu_);
  std::string uid(uidView);
  auto it = slots_.find(uid);
  if (it != slots_.end()) {
    if (it->second->state == detail::kDeleted) return nullptr;
    return handleLocked(uid, it->second->kind);
  }
  if (pending_->find(uid) != detail::PendingRecords::npos) return handleLocked(uid, newKind({uid, nullptr}));
  // The id lists know every saved record of the book.
  for (RecordKind k : {RecordKind::Person, RecordKind::Group})
    if (int64_t rowid = dir(k).rowidOf(uid)) return handleLocked(uid, k, rowid);
  return nullptr;
}

// When the id's form tells the kind, the answer comes from the id alone and does not show that the
// record exists. The lock is not taken here because record() takes it.
RecordKind AddressBook::recordKind(std::string_view uid) {
  RecordKind k = recordKindFromId(uid);
  if (k != RecordKind::Unknown) return k;
  RecordPtr r = record(uid);
  return r ? r->kind() : RecordKind::Unknown;
}

// Takes over a detached record in one of three ways: it revives a deleted slot, keeps a plain
// record encoded in pending_, or gives the record a slot. The handle is attached only at the end,
// so a refused record stays detached and usable.
Status AddressBook::add(const RecordPtr& r) {
  if (!r) return {kAddRecordsError, "no record to add"};
  Lock l(mu_);
  if (r->book_ || !r->detached_)
    return {kAddRecordsError, "record " + std::string(r->uniqueIdView()) + " is already in an address book"};
  auto it = slots_.find(r->uniqueIdView());
  if (it != slots_.end()) {
    Slot& s = *it->second;
    if (s.state != detail::kDeleted || s.kind != r->kind_)
      return {kAddRecordsError, "record " + std::string(r->uniqueIdView()) + " is already in the address book"};
    // A removed, saved record comes back.
    s.content = r->detached_->content;
    s.content->markAllChanged();
    // Modified, not new: the slot belongs to a row that was saved before, and the uid is still in
    // the id lists. As a new record it would be counted twice by peopleCount().
    setStateLocked(s, r->uniqueIdView(), detail::kModified);
  } else {
    if (pending_->find(r->uniqueIdView()) != detail::PendingRecords::npos)
      return {kAddRecordsError, "record " + std::string(r->uniqueIdView()) + " is already in the address book"};
    // A record made by create() has a fresh id; others (removed from a
    // book) may name a saved record.
    try {
      if (!r->detached_->fresh && containsLocked(r->uniqueIdView()))
        return {kAddRecordsError, "record " + std::string(r->uniqueIdView()) + " is already in the address book"};
    } catch (const sql::SqlError& e) {
      return {kStorageError, path_ + ": " + e.what()};
    }
    Content& c = *r->detached_->content;
    // The compact form has no place for members, distribution entries or a damage mark, and
    // takePendingLocked() recovers the kind from the id. A record with any of these, or with an id
    // that does not tell its kind, needs a slot.
    if (c.members.empty() && c.distribution.empty() && !c.damaged &&
        recordKindFromId(r->uniqueIdView()) == r->kind_) {
      // Kept in its stored form until it is used again or saved.
      codec::encodeProperties(c.props, encodeBuffer_);
      std::string extras = c.extras.empty() ? std::string() : codec::encodeExtras(c.extras);
      std::string_view key = pending_->add(r->uniqueIdView(), c.created, c.modified, encodeBuffer_, extras,
                                           std::move(c.image));
      newOrder_.emplace_back(key, nullptr);
      ++dirtyCount_;
    } else {
      auto slot = std::make_unique<Slot>();
      slot->kind = r->kind_;
      slot->content = r->detached_->content;
      slot->content->markAllChanged();
      auto placed = slots_.emplace(std::string(r->uniqueIdView()), std::move(slot)).first;
      Slot& s = *placed->second;
      // Starting from clean lets setStateLocked() see the change to new and count it. The slot
      // does not enter the LRU, so it stays pinned.
      s.state = detail::kClean;
      setStateLocked(s, r->uniqueIdView(), detail::kNew);
      // The entry refers to the map's own key and to the slot on the heap, neither of which moves
      // when the map grows. Both must be taken out of newOrder_ before the slot is erased, as
      // remove() does.
      newOrder_.emplace_back(placed->first, &s);
    }
  }
  r->book_ = shared_from_this();
  r->detached_.reset();
  return {};
}

std::vector<std::string> AddressBook::parentGroupsLocked(std::string_view uid) {
  std::vector<std::string> out;
  for (const auto& g : groupUidsLocked()) {
    ContentPtr c = loadLocked(g);
    if (c && std::find(c->members.begin(), c->members.end(), uid) != c->members.end()) out.push_back(g);
  }
  return out;
}

// Takes the record out of its groups, then detaches it: the handle gets its own copy of the
// contents and can be added again. An unsaved record disappears at once, while a saved one leaves
// a deleted slot for the next save to act on.
Status AddressBook::remove(const RecordPtr& r) {
  if (!r) return {kRemoveRecordsError, "no record to remove"};
  Lock l(mu_);
  if (r->book_.get() != this) return {kRemoveRecordsError, "record " + std::string(r->uniqueIdView()) + " is not in this address book"};
  ContentPtr c;
  try {
    if (!containsLocked(r->uniqueIdView()))
      return {kRemoveRecordsError, "record " + std::string(r->uniqueIdView()) + " is not in this address book"};
    // It leaves every group it was in (those groups are pinned as changed).
    for (const auto& g : parentGroupsLocked(r->uniqueIdView())) {
      // Loading makes the group the newest unit, so it is not evicted before markModifiedLocked()
      // pins it. The mark comes before the edits because it takes the merge base from the unedited
      // members.
      ContentPtr gc = loadLocked(g);
      markModifiedLocked(g);
      gc->members.erase(std::remove(gc->members.begin(), gc->members.end(), r->uniqueIdView()), gc->members.end());
      for (auto it = gc->distribution.begin(); it != gc->distribution.end();)
        it = it->first.second == r->uniqueIdView() ? gc->distribution.erase(it) : std::next(it);
      gc->membersChanged = gc->distributionChanged = true;
      gc->modified = Date{now()};
    }
    // Loaded last, so nothing evicts it before it is dealt with below.
    c = loadLocked(r->uniqueIdView());
    if (!c) return {kRemoveRecordsError, "record " + std::string(r->uniqueIdView()) + " is not in this address book"};
    // The picture is read now, while the slot still gives its rowid; the detached copy could not
    // fetch it later.
    imageLocked(r->uniqueIdView(), *c);
  } catch (const sql::SqlError& e) {
    return {kStorageError, path_ + ": " + e.what()};
  }
  std::string meUid = meLocal_ ? *meLocal_ : meStored_.value_or("");
  // The empty string records that "me" was cleared. Resetting meLocal_ instead would let the
  // stored value, this same uid, show through again.
  if (meUid == r->uniqueIdView()) meLocal_ = "";

  auto sit = slots_.find(r->uniqueIdView());
  Slot& s = *sit->second;
  if (s.state == detail::kNew) {
    // Going through clean takes the record off the dirty count and ids, but also puts it in the
    // LRU, so it is removed from there next. The map entry goes last, because newOrder_ may refer
    // to its key.
    setStateLocked(s, r->uniqueIdView(), detail::kClean);
    lruRemoveLocked(s);
    newOrder_.erase(std::find_if(newOrder_.begin(), newOrder_.end(),
                                 [&](const auto& n) { return n.first == r->uniqueIdView(); }));
    slots_.erase(sit);
  } else {
    if (auto& ix = index_[kindIndex(s.kind)]) ix->markStale(s.rowid);
    setStateLocked(s, r->uniqueIdView(), detail::kDeleted);
    s.content.reset();
  }
  r->detached_ = std::make_unique<Record::Detached>();
  r->detached_->content = copyContent(*c);
  r->book_.reset();
  return {};
}

// "me" and the name ordering count as changes as soon as they are set, even to the value already
// stored.
bool AddressBook::hasUnsavedChanges() {
  Lock l(mu_);
  return dirtyCount_ != 0 || meLocal_ || orderingLocal_ || !schemaOps_.empty();
}

// Reads the picture at first use. A record without one is marked as loaded too, so the file is not
// asked again. The larger size is counted here, but eviction waits for the next load, so the
// caller's contents are not dropped meanwhile.
std::optional<Data> AddressBook::imageLocked(std::string_view uid, Content& c) {
  if (!c.imageLoaded) {
    auto it = slots_.find(uid);
    if (it != slots_.end() && it->second->rowid) c.image = storage_->loadImage(it->second->rowid);
    c.imageLoaded = true;
    if (it != slots_.end()) lruResizeLocked(*it->second);
  }
  return c.image;
}

// ---------------------------------------------------------------- settings

RecordPtr AddressBook::me() {
  Lock l(mu_);
  // An unset meLocal_ falls back to the stored uid, while an empty one means cleared and gives
  // null below.
  std::string uid = meLocal_ ? *meLocal_ : meStored_.value_or("");
  if (uid.empty()) return nullptr;
  RecordKind kind = RecordKind::Unknown;
  try {
    // The stored uid may name a record that was deleted or is a group, so it is loaded and its
    // kind checked before a handle is made.
    if (!loadLocked(uid, &kind) || kind != RecordKind::Person) return nullptr;
  } catch (const sql::SqlError&) {
    return nullptr;
  }
  return handleLocked(uid, kind);
}

Status AddressBook::setMe(const RecordPtr& person) {
  Lock l(mu_);
  if (!person) {
    meLocal_ = "";
    return {};
  }
  if (person->kind_ != RecordKind::Person || person->book_.get() != this)
    return {kInvalidOperation, "me must be a person of this address book"};
  meLocal_ = person->uniqueIdView();
  return {};
}

int AddressBook::defaultNameOrdering() {
  Lock l(mu_);
  int v = orderingLocal_ ? *orderingLocal_ : orderingStored_.value_or(kFirstNameFirst);
  // Any other stored value reads as first name first, so callers see one of the two constants.
  return v == kLastNameFirst ? kLastNameFirst : kFirstNameFirst;
}

Status AddressBook::setDefaultNameOrdering(int ordering) {
  if (ordering != kFirstNameFirst && ordering != kLastNameFirst)
    return {kInvalidArgument, "name ordering must be first name first (32) or last name first (16)"};
  Lock l(mu_);
  orderingLocal_ = ordering;
  return {};
}

// ---------------------------------------------------------------- schema

std::vector<PropertyDef> AddressBook::properties(RecordKind kind) {
  Lock l(mu_);
  return schema(kind).properties();
}

int32_t AddressBook::typeOfProperty(RecordKind kind, std::string_view name) {
  Lock l(mu_);
  return schema(kind).typeOf(name);
}

// Changes the schema in memory and notes each accepted addition in schemaOps_, from which
// reloadSettingsLocked() makes it again after a reload. Refused names are skipped and not counted,
// so the answer may be less than props.size().
size_t AddressBook::addProperties(RecordKind kind,
                                  const std::vector<std::pair<std::string, int32_t>>& props) {
  Lock l(mu_);
  size_t n = 0;
  for (const auto& [name, type] : props) {
    if (!schemas_[kindIndex(kind)].addCustom(name, type)) continue;
    ++n;
    schemaOps_.push_back({{kind, name}, type});
  }
  return n;
}

// Clears the property from everything held decoded. Cached blobs keep the old bytes, but the
// schema lookup in valueLocked() no longer finds the name, so they do not show it.
void AddressBook::purgePropertyLocked(RecordKind kind, const std::string& name) {
  // New records holding a value of it take a slot, so it is removed below.
  std::vector<std::string> holders;
  for (const auto& entry : newOrder_) {
    std::string_view encoded;
    if (entry.second || newKind(entry) != kind) continue;
    size_t i = pending_->find(entry.first);
    if (i != detail::PendingRecords::npos && codec::findProperty(pending_->props(i), name, encoded))
      holders.emplace_back(entry.first);
  }
  for (const auto& uid : holders) takePendingLocked(uid);
  for (auto& [uid, s] : slots_)
    if (s->kind == kind && s->content) {
      s->content->props.erase(name);
      lruResizeLocked(*s);
    }
  // Evicting inside the loop above could erase the slot being visited, so it waits until the walk
  // is over.
  evictLocked();
}

size_t AddressBook::removeProperties(RecordKind kind, const std::vector<std::string>& names) {
  Lock l(mu_);
  size_t n = 0;
  for (const auto& name : names) {
    // The schema loses the name before the purge, so a pending record decoded by the purge already
    // has the value filtered out.
    if (!schemas_[kindIndex(kind)].removeCustom(name)) continue;
    ++n;
    schemaOps_.push_back({{kind, name}, std::nullopt});
    purgePropertyLocked(kind, name);
  }
  return n;
}

// ---------------------------------------------------------------- testing

void AddressBook::setFaultHookForTesting(detail::FaultHook hook) {
  Lock l(mu_);
  faultHook_ = std::move(hook);
}

void AddressBook::setClockForTesting(std::function<double()> now) {
  Lock l(mu_);
  clock_ = std::move(now);
}

// A person whose stored contents and listed blob are both held counts twice in cachedRecords, just
// as it does against cacheCapacity. pinnedRecords includes additions still in pending_, which have
// no slot.
AddressBook::Stats AddressBook::stats() {
  Lock l(mu_);
  Stats s;
  s.cachedRecords = lru_.size() + stored_.size() + listed_.size();
  s.cachedBytes = cachedBytes_ + stored_.bytes() + listed_.bytes();
  s.pinnedRecords = dirtyCount_;
  for (const auto& ix : index_)
    if (ix) s.indexBytes += ix->memoryBytes();
  return s;
}

}  // namespace ab
