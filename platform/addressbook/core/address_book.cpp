// The address book: opening, the records in memory and their lists,
// settings, the schema, and the testing hooks.
#include "book_internal.h"

#include "codec.h"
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

void AddressBook::reloadSettingsLocked(int bits) {
  if (bits & detail::kSchemaChanged) {
    Schema person(RecordKind::Person), group(RecordKind::Group);
    for (const auto& p : storage_->customProperties())
      (p.kind == RecordKind::Group ? group : person).addCustom(p.name, p.type);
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
  size_t slash = file.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  std::weak_ptr<AddressBook> weak = weak_from_this();
  auto w = std::make_unique<detail::FolderWatcher>(folder, std::vector<std::string>{name, name + "-wal"},
                                                   [weak] {
                                                     if (auto b = weak.lock()) b->onFolderEvent();
                                                   });
  if (w->running()) watcher_ = std::move(w);
}

bool AddressBook::isWatching() {
  Lock l(mu_);
  return watcher_ != nullptr;
}

double AddressBook::now() const { return clock_(); }

Directory& AddressBook::dir(RecordKind k) { return *dirs_[kindIndex(k)]; }

// ---------------------------------------------------------------- records

RecordPtr AddressBook::handleLocked(std::string_view uid, RecordKind kind) {
  return std::make_shared<Record>(PrivateTag{}, uid, kind, shared_from_this(), nullptr);
}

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
  if (s.inLru && state != detail::kClean) lruRemoveLocked(s);
  if (!s.inLru && state == detail::kClean) lruAddLocked(s, std::string(uid));
  s.state = state;
}

namespace {

size_t valueBytes(const Value& v);

size_t entriesBytes(const MultiValue& m) {
  size_t n = sizeof(MultiValue) + m.primaryIdentifier.capacity();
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

size_t detail::contentBytes(const Content& c) {
  size_t n = kRecordOverhead + c.raw.capacity();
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
  s.bytes = s.content ? detail::contentBytes(*s.content) : kRecordOverhead;
  cachedBytes_ += s.bytes;
}

void AddressBook::lruRemoveLocked(Slot& s) {
  lru_.erase(s.lru);
  s.inLru = false;
  cachedBytes_ -= s.bytes;
  s.bytes = 0;
}

void AddressBook::lruResizeLocked(Slot& s) {
  if (!s.inLru) return;
  cachedBytes_ -= s.bytes;
  s.bytes = s.content ? detail::contentBytes(*s.content) : kRecordOverhead;
  cachedBytes_ += s.bytes;
}

void AddressBook::evictLocked() {
  // Least recently used first; the most recent record stays.
  while (lru_.size() > options_.cacheCapacity || (cachedBytes_ > options_.cacheBytes && lru_.size() > 1)) {
    auto it = slots_.find(lru_.back());
    lru_.pop_back();
    cachedBytes_ -= it->second->bytes;
    slots_.erase(it);
  }
}

AddressBook::ContentPtr AddressBook::loadLocked(std::string_view uid, RecordKind* kind, bool raw) {
  auto it = slots_.find(uid);
  if (it != slots_.end()) {
    Slot& s = *it->second;
    if (s.state == detail::kDeleted) return nullptr;
    if (s.inLru && s.lru != lru_.begin()) lru_.splice(lru_.begin(), lru_, s.lru);
    if (kind) *kind = s.kind;
    if (!raw && s.content->rawOnly) {
      decodeContent(*s.content, schema(s.kind));
      lruResizeLocked(s);
    }
    evictLocked();  // it may have grown (decoded, a picture read)
    if (s.content->damaged) reportDamagedLocked(uid);
    return s.content;
  }
  if (Slot* s = takePendingLocked(uid, raw)) {
    if (kind) *kind = s->kind;
    return s->content;
  }
  if (ContentPtr c = loadRunLocked(uid, kind)) {
    if (!raw && c->rawOnly) {
      decodeContent(*c, schema(RecordKind::Person));
      if (auto it = slots_.find(uid); it != slots_.end()) lruResizeLocked(*it->second);
      evictLocked();
    }
    if (c->damaged) reportDamagedLocked(uid);
    return c;
  }
  auto stored = storage_->load(uid, raw);
  if (!stored) return nullptr;
  // Saved by another process but not yet seen by this book.
  size_t at = dir(stored->kind).find(stored->rowid);
  if (at == Directory::npos) return nullptr;
  if (stored->kind == RecordKind::Person) runEnd_ = at + 1;
  if (stored->damaged) reportDamagedLocked(uid);
  auto slot = std::make_unique<Slot>();
  slot->kind = stored->kind;
  slot->rowid = stored->rowid;
  bool undecoded = stored->rawOnly;
  std::string blob = std::move(stored->rawProps);
  slot->content = contentFromStored(std::move(*stored), schema(slot->kind));
  if (undecoded) {
    slot->content->raw = std::move(blob);
    slot->content->rawOnly = true;
  }
  ContentPtr c = slot->content;
  if (kind) *kind = slot->kind;
  Slot& s = *slots_.emplace(uid, std::move(slot)).first->second;
  lruAddLocked(s, std::string(uid));
  evictLocked();
  return c;
}

void AddressBook::reportDamagedLocked(std::string_view uid) {
  if (!damagedReported_.emplace(uid).second) return;
  std::string line = path_ + ": record " + std::string(uid) +
                     " is damaged (its stored values cannot be read); it is left as it is in the file";
  if (options_.report)
    options_.report(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

AddressBook::ContentPtr AddressBook::loadRunLocked(std::string_view uid, RecordKind* kind) {
  // Two patterns read records in runs, one statement each:
  // - the hits of the last search read in their order: the next
  //   kPersonsById hits;
  // - the persons of the book read in order (a loop over people()): after
  //   kStreak misses each following the previous one in the person list,
  //   the next kRun persons.
  // Other access (random, or sparse reads without a search) reads one
  // record at a time, so runs do not push what is used out of the cache.
  constexpr size_t kRun = 128, kStreak = 16;
  if (recordKindFromId(uid) != RecordKind::Person) return nullptr;
  Directory& d = dir(RecordKind::Person);
  ContentPtr c;
  if (hitNext_ < lastHits_.size()) {
    size_t at = d.find(lastHits_[hitNext_]);
    if (at != Directory::npos && d.uid(at) == uid) {
      size_t end = std::min(lastHits_.size(), hitNext_ + detail::Storage::kPersonsById);
      std::vector<int64_t> ids(lastHits_.begin() + static_cast<std::ptrdiff_t>(hitNext_),
                               lastHits_.begin() + static_cast<std::ptrdiff_t>(end));
      hitNext_ = end;
      c = placeRunLocked(uid, [&](const detail::Storage::PersonFn& fn) { storage_->loadPersonsById(ids, fn); });
    }
  }
  if (!c) {
    size_t i = Directory::npos;
    for (size_t k : {runEnd_, runEnd_ + 1})
      if (k < d.size() && d.uid(k) == uid) {
        i = k;
        break;
      }
    if (i == Directory::npos) {
      streak_ = 0;
      return nullptr;
    }
    if (++streak_ < kStreak) return nullptr;
    size_t end = std::min(d.size(), i + kRun);
    int64_t from = d.at(i).rowid, to = d.at(end - 1).rowid;
    c = placeRunLocked(uid, [&](const detail::Storage::PersonFn& fn) { storage_->loadPersons(from, to, fn); });
    if (c) runEnd_ = end;
  }
  if (c && kind) *kind = RecordKind::Person;
  return c;
}

AddressBook::ContentPtr AddressBook::placeRunLocked(
    std::string_view uid, const std::function<void(const detail::Storage::PersonFn&)>& read) {
  Directory& d = dir(RecordKind::Person);
  const Schema& sc = schema(RecordKind::Person);
  ContentPtr wanted;
  read([&](detail::StoredRecord&& r, std::string_view u) {
    size_t at = d.find(r.rowid);
    if (at == Directory::npos || d.uid(at) != u) return;  // not seen by this book yet
    if (slots_.find(u) != slots_.end()) return;          // in memory already
    auto slot = std::make_unique<Slot>();
    slot->kind = RecordKind::Person;
    slot->rowid = r.rowid;
    std::string blob = std::move(r.rawProps);
    slot->content = contentFromStored(std::move(r), sc);
    slot->content->raw = std::move(blob);
    slot->content->rawOnly = true;
    if (u == uid) wanted = slot->content;
    auto placed = slots_.emplace(std::string(u), std::move(slot)).first;
    lruAddLocked(*placed->second, placed->first);
  });
  if (!wanted) {
    evictLocked();
    return nullptr;
  }
  // The one asked for first in the cache.
  Slot& s = *slots_.find(uid)->second;
  lru_.splice(lru_.begin(), lru_, s.lru);
  evictLocked();
  return wanted;
}

detail::Slot* AddressBook::takePendingLocked(std::string_view uid, bool raw) {
  size_t i = pending_->find(uid);
  if (i == detail::PendingRecords::npos) return nullptr;
  RecordKind kind = recordKindFromId(uid) == RecordKind::Group ? RecordKind::Group : RecordKind::Person;
  auto c = std::make_shared<Content>();
  c->raw.assign(pending_->props(i));
  c->rawOnly = true;
  if (!pending_->extras(i).empty()) codec::decodeExtras(pending_->extras(i), c->extras);
  c->created = pending_->created(i);
  c->modified = pending_->modified(i);
  c->image = pending_->takeImage(i);
  c->imageLoaded = true;
  c->markAllChanged();
  if (!raw) decodeContent(*c, schema(kind));
  auto slot = std::make_unique<Slot>();
  slot->kind = kind;
  slot->state = detail::kNew;  // counted in dirtyCount_ since it was added
  slot->content = std::move(c);
  auto placed = slots_.emplace(std::string(uid), std::move(slot)).first;
  dirtyIds_.insert(placed->first);
  pending_->kill(i);
  return placed->second.get();
}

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

bool AddressBook::containsLocked(std::string_view uid) {
  auto it = slots_.find(uid);
  if (it != slots_.end()) return it->second->state != detail::kDeleted;
  if (pending_->find(uid) != detail::PendingRecords::npos) return true;
  auto found = storage_->lookup(uid);
  return found && dir(found->second).find(found->first) != Directory::npos;
}

void AddressBook::markModifiedLocked(std::string_view uid) {
  auto it = slots_.find(uid);
  if (it == slots_.end()) return;
  Slot& s = *it->second;
  if (s.state != detail::kClean) return;
  if (s.content) s.content->base = std::make_shared<const merge::Contents>(mergeContents(*s.content));
  setStateLocked(s, uid, detail::kModified);
  if (auto& ix = index_[kindIndex(s.kind)]) ix->markStale(s.rowid);
}

std::vector<RecordPtr> AddressBook::people() {
  Lock l(mu_);
  std::vector<RecordPtr> out;
  const Directory& d = dir(RecordKind::Person);
  out.reserve(d.size() + newOrder_.size());
  bool checkDeleted = deletedCount_[0] != 0;
  BookPtr self = shared_from_this();
  for (size_t i = 0; i < d.size(); ++i) {
    std::string_view uid = d.uid(i);
    if (checkDeleted) {
      auto it = slots_.find(uid);
      if (it != slots_.end() && it->second->state == detail::kDeleted) continue;
    }
    out.push_back(std::make_shared<Record>(PrivateTag{}, uid, RecordKind::Person, self, nullptr));
  }
  for (const auto& entry : newOrder_)
    if (newKind(entry) == RecordKind::Person) out.push_back(handleLocked(entry.first, RecordKind::Person));
  return out;
}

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
  try {
    auto found = storage_->lookup(uid);
    if (!found || dir(found->second).find(found->first) == Directory::npos) return nullptr;
    return handleLocked(uid, found->second);
  } catch (const sql::SqlError&) {
    return nullptr;
  }
}

RecordKind AddressBook::recordKind(std::string_view uid) {
  RecordKind k = recordKindFromId(uid);
  if (k != RecordKind::Unknown) return k;
  RecordPtr r = record(uid);
  return r ? r->kind() : RecordKind::Unknown;
}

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
    if (c.members.empty() && c.distribution.empty() && !c.damaged && !c.rawOnly &&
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
      s.state = detail::kClean;
      setStateLocked(s, r->uniqueIdView(), detail::kNew);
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
    imageLocked(r->uniqueIdView(), *c);
  } catch (const sql::SqlError& e) {
    return {kStorageError, path_ + ": " + e.what()};
  }
  std::string meUid = meLocal_ ? *meLocal_ : meStored_.value_or("");
  if (meUid == r->uniqueIdView()) meLocal_ = "";

  auto sit = slots_.find(r->uniqueIdView());
  Slot& s = *sit->second;
  if (s.state == detail::kNew) {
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

bool AddressBook::hasUnsavedChanges() {
  Lock l(mu_);
  return dirtyCount_ != 0 || meLocal_ || orderingLocal_ || !schemaOps_.empty();
}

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
  std::string uid = meLocal_ ? *meLocal_ : meStored_.value_or("");
  if (uid.empty()) return nullptr;
  RecordKind kind = RecordKind::Unknown;
  try {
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
  for (const auto& uid : holders) takePendingLocked(uid, false);
  for (auto& [uid, s] : slots_)
    if (s->kind == kind && s->content) {
      decodeContent(*s->content, schema(kind));
      s->content->props.erase(name);
      lruResizeLocked(*s);
    }
  evictLocked();
}

size_t AddressBook::removeProperties(RecordKind kind, const std::vector<std::string>& names) {
  Lock l(mu_);
  size_t n = 0;
  for (const auto& name : names) {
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

AddressBook::Stats AddressBook::stats() {
  Lock l(mu_);
  Stats s;
  s.cachedRecords = lru_.size();
  s.cachedBytes = cachedBytes_;
  s.pinnedRecords = dirtyCount_;
  for (const auto& ix : index_)
    if (ix) s.indexBytes += ix->memoryBytes();
  return s;
}

}  // namespace ab
