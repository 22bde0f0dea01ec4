#include "address_book.h"

#include "codec.h"
#include "search_index.h"
#include "watcher.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace ab {

namespace detail {

// A record's values in memory.
struct Content {
  Properties props;
  std::vector<ExtraLine> extras;
  Date created, modified;
  std::vector<std::string> members;  // groups: persons and subgroups, in order
  DistributionMap distribution;      // groups
  bool imageLoaded = false;
  std::optional<Data> image;
  // What changed since the last save (for the records' writes).
  bool propsChanged = false, imageChanged = false, membersChanged = false,
       distributionChanged = false;
  void markAllChanged() {
    propsChanged = imageChanged = membersChanged = distributionChanged = true;
  }
};

enum SlotState : int { kClean = 0, kNew = 1, kModified = 2, kDeleted = 3 };

// A record of the book that is in memory: cached (clean), or pinned by an
// unsaved change.
struct Slot {
  int state = kClean;
  RecordKind kind = RecordKind::Person;
  int64_t rowid = 0;  // 0 until first saved
  std::shared_ptr<Content> content;  // null when deleted
  std::list<std::string>::iterator lru;
  bool inLru = false;
};

// The saved records of one kind: rowid and unique id, in rowid order. The
// ids live in one arena; erased ones are reclaimed by compaction.
class Directory {
 public:
  struct Entry {
    int64_t rowid;
    uint32_t off, len;
  };
  static constexpr size_t npos = static_cast<size_t>(-1);

  size_t size() const { return e_.size(); }
  const Entry& at(size_t i) const { return e_[i]; }
  std::string_view uid(size_t i) const { return {arena_.data() + e_[i].off, e_[i].len}; }
  size_t find(int64_t rowid) const {
    auto it = std::lower_bound(e_.begin(), e_.end(), rowid,
                               [](const Entry& e, int64_t r) { return e.rowid < r; });
    return it != e_.end() && it->rowid == rowid ? static_cast<size_t>(it - e_.begin()) : npos;
  }
  // Index of the first entry with a rowid above `rowid`.
  size_t upperBound(int64_t rowid) const {
    return static_cast<size_t>(std::upper_bound(e_.begin(), e_.end(), rowid,
                                                [](int64_t r, const Entry& e) { return r < e.rowid; }) -
                               e_.begin());
  }
  std::vector<int64_t> rowids() const {
    std::vector<int64_t> out(e_.size());
    for (size_t i = 0; i < e_.size(); ++i) out[i] = e_[i].rowid;
    return out;
  }
  void reserve(size_t n) {
    e_.reserve(n);
    arena_.reserve(n * 46);
  }
  void append(int64_t rowid, std::string_view uid) {
    Entry e{rowid, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(uid.size())};
    arena_.append(uid);
    if (e_.empty() || e_.back().rowid < rowid) {
      e_.push_back(e);
    } else {
      auto it = std::lower_bound(e_.begin(), e_.end(), rowid,
                                 [](const Entry& x, int64_t r) { return x.rowid < r; });
      if (it != e_.end() && it->rowid == rowid) {
        garbage_ += it->len;
        *it = e;
      } else {
        e_.insert(it, e);
      }
    }
  }
  template <class S>
  void insertMany(std::vector<std::pair<int64_t, S>> items) {
    std::sort(items.begin(), items.end());
    if (items.size() < 16 || e_.empty() || items.front().first > e_.back().rowid) {
      for (const auto& [r, u] : items) append(r, u);
      return;
    }
    std::vector<Entry> add;
    for (const auto& [r, u] : items) {
      add.push_back({r, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(u.size())});
      arena_.append(u);
    }
    std::vector<Entry> merged;
    merged.reserve(e_.size() + add.size());
    std::merge(e_.begin(), e_.end(), add.begin(), add.end(), std::back_inserter(merged),
               [](const Entry& a, const Entry& b) { return a.rowid < b.rowid; });
    e_ = std::move(merged);
  }
  void eraseMany(std::vector<int64_t> rowids) {
    if (rowids.empty()) return;
    std::sort(rowids.begin(), rowids.end());
    auto out = e_.begin();
    for (auto it = e_.begin(); it != e_.end(); ++it) {
      if (std::binary_search(rowids.begin(), rowids.end(), it->rowid)) {
        garbage_ += it->len;
        continue;
      }
      *out++ = *it;
    }
    e_.erase(out, e_.end());
    if (garbage_ > 4096 && garbage_ * 2 > arena_.size()) compact();
  }

 private:
  void compact() {
    std::string fresh;
    fresh.reserve(arena_.size() - garbage_);
    for (auto& e : e_) {
      uint32_t off = static_cast<uint32_t>(fresh.size());
      fresh.append(arena_, e.off, e.len);
      e.off = off;
    }
    arena_ = std::move(fresh);
    garbage_ = 0;
  }

  std::vector<Entry> e_;
  std::string arena_;
  size_t garbage_ = 0;
};

}  // namespace detail

using detail::Content;
using detail::Directory;
using detail::Slot;

struct Record::Detached {
  std::shared_ptr<Content> content;
  BookPtr schemaBook;
  bool fresh = false;  // made by create(): its id is in no book
};


namespace {

int kindIndex(RecordKind k) { return k == RecordKind::Group ? 1 : 0; }

const Schema& defaultSchema(RecordKind k) {
  static const Schema person(RecordKind::Person), group(RecordKind::Group);
  return k == RecordKind::Group ? group : person;
}

bool isSpecial(std::string_view name) {
  return name == prop::UID || name == prop::Creation || name == prop::Modification;
}

// Values of properties that are not in the schema (or no longer of their
// type) are not answered.
void filterBySchema(Properties& props, const Schema& schema) {
  for (auto it = props.begin(); it != props.end();) {
    const PropertyDef* d = schema.find(it->first);
    if (!d || d->readOnly || !valueHasType(it->second, d->type))
      it = props.erase(it);
    else
      ++it;
  }
}

std::shared_ptr<Content> contentFromStored(detail::StoredRecord&& r, const Schema& schema) {
  auto c = std::make_shared<Content>();
  c->props = std::move(r.props);
  filterBySchema(c->props, schema);
  c->extras = std::move(r.extras);
  c->created = r.created;
  c->modified = r.modified;
  c->members = std::move(r.members);
  c->distribution = std::move(r.distribution);
  return c;
}

std::shared_ptr<Content> copyContent(const Content& c) {
  auto out = std::make_shared<Content>(c);
  for (auto& [k, v] : out->props) v = cloneValue(v);
  return out;
}

Status notInBook() { return {kInvalidOperation, "the record is not in an address book"}; }

int kindMask(const SearchElement& e) {
  if (!e.isConjunction()) return e.kind() == RecordKind::Group ? 2 : 1;
  if (e.children().empty()) return e.conjunction() == kSearchAnd ? 3 : 0;
  int m = 0;
  for (const auto& c : e.children()) m |= kindMask(*c);
  return m;
}

bool isStringCode(int positive) {
  switch (positive) {
    case kEqual:
    case kLessThan:
    case kLessThanOrEqual:
    case kGreaterThan:
    case kGreaterThanOrEqual:
    case kEqualCaseInsensitive:
    case kContainsSubString:
    case kContainsSubStringCaseInsensitive:
    case kPrefixMatch:
    case kPrefixMatchCaseInsensitive:
    case kSuffixMatch:
    case kSuffixMatchCaseInsensitive: return true;
    default: return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- opening

std::string AddressBook::defaultPath() { return detail::defaultBookPath(); }

AddressBook::AddressBook(PrivateTag, std::string path, std::unique_ptr<detail::Storage> storage,
                         OpenOptions options)
    : path_(std::move(path)), storage_(std::move(storage)), options_(options), writer_(makeUUID()) {
  dirs_[0] = std::make_unique<Directory>();
  dirs_[1] = std::make_unique<Directory>();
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
  size_t slash = path_.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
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
  if (dirty(s.state) && !dirty(state)) --dirtyCount_;
  if (!dirty(s.state) && dirty(state)) ++dirtyCount_;
  if (s.state == detail::kDeleted) --deletedCount_[kindIndex(s.kind)];
  if (state == detail::kDeleted) ++deletedCount_[kindIndex(s.kind)];
  if (s.inLru && state != detail::kClean) {
    lru_.erase(s.lru);
    s.inLru = false;
  }
  if (!s.inLru && state == detail::kClean) {
    lru_.emplace_front(uid);
    s.lru = lru_.begin();
    s.inLru = true;
  }
  s.state = state;
}

void AddressBook::evictLocked() {
  while (lru_.size() > options_.cacheCapacity) {
    std::string uid = std::move(lru_.back());
    lru_.pop_back();
    slots_.erase(uid);
  }
}

AddressBook::ContentPtr AddressBook::loadLocked(std::string_view uid, RecordKind* kind) {
  auto it = slots_.find(uid);
  if (it != slots_.end()) {
    Slot& s = *it->second;
    if (s.state == detail::kDeleted) return nullptr;
    if (s.inLru && s.lru != lru_.begin()) lru_.splice(lru_.begin(), lru_, s.lru);
    if (kind) *kind = s.kind;
    return s.content;
  }
  auto stored = storage_->load(uid);
  if (!stored) return nullptr;
  // Saved by another process but not yet seen by this book.
  if (dir(stored->kind).find(stored->rowid) == Directory::npos) return nullptr;
  auto slot = std::make_unique<Slot>();
  slot->kind = stored->kind;
  slot->rowid = stored->rowid;
  slot->content = contentFromStored(std::move(*stored), schema(slot->kind));
  ContentPtr c = slot->content;
  if (kind) *kind = slot->kind;
  Slot& s = *slots_.emplace(uid, std::move(slot)).first->second;
  lru_.emplace_front(uid);
  s.lru = lru_.begin();
  s.inLru = true;
  evictLocked();
  return c;
}

bool AddressBook::containsLocked(std::string_view uid) {
  auto it = slots_.find(uid);
  if (it != slots_.end()) return it->second->state != detail::kDeleted;
  auto found = storage_->lookup(uid);
  return found && dir(found->second).find(found->first) != Directory::npos;
}

void AddressBook::markModifiedLocked(std::string_view uid) {
  auto it = slots_.find(uid);
  if (it == slots_.end()) return;
  Slot& s = *it->second;
  if (s.state != detail::kClean) return;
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
  for (const auto& [uid, slot] : newOrder_)
    if (slot->kind == RecordKind::Person) out.push_back(handleLocked(uid, RecordKind::Person));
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
  for (const auto& [uid, slot] : newOrder_)
    if (slot->kind == RecordKind::Group) out.emplace_back(uid);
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
  for (const auto& [uid, slot] : newOrder_)
    if (slot->kind == RecordKind::Person) ++n;
  return n;
}

size_t AddressBook::groupsCount() {
  Lock l(mu_);
  size_t n = dir(RecordKind::Group).size() - deletedCount_[1];
  for (const auto& [uid, slot] : newOrder_)
    if (slot->kind == RecordKind::Group) ++n;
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
    // A record made by create() has a fresh id; others (removed from a
    // book) may name a saved record.
    try {
      if (!r->detached_->fresh && containsLocked(r->uniqueIdView()))
        return {kAddRecordsError, "record " + std::string(r->uniqueIdView()) + " is already in the address book"};
    } catch (const sql::SqlError& e) {
      return {kStorageError, path_ + ": " + e.what()};
    }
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
    lru_.erase(s.lru);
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
  }
  return c.image;
}

// ---------------------------------------------------------------- saving

AddressBook::SaveResult AddressBook::save() { return save(nullptr); }

AddressBook::SaveResult AddressBook::save(const std::function<void(sql::Db&)>& extra) {
  Lock l(mu_);
  SaveResult result;
  if (dirtyCount_ == 0 && !meLocal_ && !orderingLocal_ && schemaOps_.empty() && !extra) return result;

  // Nothing is inserted into slots_ until the end, so its iterators stay
  // valid and no id is looked up twice.
  using SlotIt = decltype(slots_)::iterator;
  detail::WriteBatch batch;
  batch.writer = writer_;
  batch.extra = extra;
  std::vector<std::string> inserted, updated, deleted;
  std::vector<std::pair<int64_t, SlotIt>> changed, removed;
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    Slot& s = *it->second;
    if (s.state == detail::kModified) changed.emplace_back(s.rowid, it);
    if (s.state == detail::kDeleted) removed.emplace_back(s.rowid, it);
  }
  auto byRowid = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(changed.begin(), changed.end(), byRowid);
  std::sort(removed.begin(), removed.end(), byRowid);
  for (const auto& [rowid, it] : removed) {
    batch.deletes.emplace_back(rowid, it->first);
    deleted.push_back(it->first);
  }
  std::vector<Slot*> writeSlots;
  auto addWrite = [&](std::string_view uid, Slot& s) {
    Content& c = *s.content;
    if (s.kind == RecordKind::Person) imageLocked(uid, c);
    detail::RecordWrite w;
    w.uid = uid;
    w.kind = s.kind;
    w.rowid = s.rowid;
    w.created = c.created;
    w.modified = c.modified;
    w.props = &c.props;
    w.extras = &c.extras;
    w.writeContent = c.propsChanged;
    w.image = &c.image;
    w.writeImage = c.imageChanged;
    if (s.kind == RecordKind::Group) {
      w.members = &c.members;
      w.writeMembers = c.membersChanged;
      w.distribution = &c.distribution;
      w.writeDistribution = c.distributionChanged;
    }
    batch.writes.push_back(w);
    writeSlots.push_back(&s);
  };
  batch.writes.reserve(newOrder_.size() + changed.size());
  inserted.reserve(newOrder_.size());
  try {
    for (const auto& [uid, slot] : newOrder_) {
      addWrite(uid, *slot);
      inserted.emplace_back(uid);
    }
    for (const auto& [rowid, it] : changed) {
      addWrite(it->first, *it->second);
      updated.push_back(it->first);
    }
  } catch (const sql::SqlError& e) {
    result.status = {kStorageError, path_ + ": save failed: " + e.what()};
    return result;
  }
  int settings = 0;
  if (meLocal_) {
    batch.me = *meLocal_;
    settings |= detail::kMeChanged;
  }
  if (orderingLocal_) {
    batch.nameOrdering = *orderingLocal_;
    settings |= detail::kOrderingChanged;
  }
  for (const auto& [k, type] : schemaOps_) {
    if (type)
      batch.addedProperties.push_back({k.first, k.second, *type});
    else
      batch.removedProperties.push_back({k.first, k.second, 0});
    settings |= detail::kSchemaChanged;
  }

  std::vector<int64_t> rowids;
  int64_t seq = 0;
  try {
    rowids = storage_->write(batch, faultHook_, seq, inserted, updated, deleted, settings);
  } catch (const sql::SqlError& e) {
    result.status = {kStorageError, path_ + ": save failed: " + e.what()};
    return result;
  }

  // Written: the in-memory state follows. Records written become clean,
  // the most recently written first in the cache; those beyond the cache's
  // capacity are dropped right away.
  std::vector<int64_t> gone[2];
  std::vector<std::pair<int64_t, std::string_view>> added[2];
  for (const auto& [rowid, it] : removed) {
    Slot& s = *it->second;
    gone[kindIndex(s.kind)].push_back(rowid);
    --dirtyCount_;
    --deletedCount_[kindIndex(s.kind)];
    slots_.erase(it);
  }
  size_t keep = std::min(batch.writes.size(), options_.cacheCapacity);
  size_t dropUntil = batch.writes.size() - keep;
  while (lru_.size() + keep > options_.cacheCapacity) {
    std::string uid = std::move(lru_.back());
    lru_.pop_back();
    slots_.erase(uid);
  }
  bool dropping = false;
  for (size_t i = 0; i < batch.writes.size(); ++i) {
    std::string_view uid = batch.writes[i].uid;
    Slot& s = *writeSlots[i];
    int k = kindIndex(s.kind);
    if (s.rowid != rowids[i]) {
      if (s.rowid) gone[k].push_back(s.rowid);
      added[k].emplace_back(rowids[i], uid);
      s.rowid = rowids[i];
    }
    Content& c = *s.content;
    c.propsChanged = c.imageChanged = c.membersChanged = c.distributionChanged = false;
    --dirtyCount_;
    s.state = detail::kClean;
    if (i < dropUntil) {
      s.content.reset();  // marks it for the sweep below
      dropping = true;
    } else {
      lru_.emplace_front(uid);
      s.lru = lru_.begin();
      s.inLru = true;
    }
  }
  // (The ids in `added` and in newOrder_ are views of slot keys: used
  // before the sweep.)
  for (int k = 0; k < 2; ++k) {
    dirs_[k]->eraseMany(gone[k]);
    dirs_[k]->insertMany(std::move(added[k]));
    if (index_[k])
      for (int64_t r : gone[k]) index_[k]->markStale(r);
  }
  newOrder_.clear();
  if (dropping)
    std::erase_if(slots_, [](const auto& kv) { return !kv.second->content && kv.second->state == detail::kClean; });
  if (meLocal_) meStored_ = meLocal_->empty() ? std::nullopt : std::optional<std::string>(*meLocal_);
  if (orderingLocal_) orderingStored_ = orderingLocal_;
  meLocal_.reset();
  orderingLocal_.reset();
  schemaOps_.clear();
  if (!watcher_ && options_.watch) startWatcherLocked();

  result.changes.inserted = std::move(inserted);
  result.changes.updated = std::move(updated);
  result.changes.deleted = std::move(deleted);
  result.changes.settingsChanged = settings != 0;
  return result;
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
  for (auto& [uid, s] : slots_)
    if (s->kind == kind && s->content) s->content->props.erase(name);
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

// ---------------------------------------------------------------- search

bool AddressBook::indexCapable(const SearchElement& e, RecordKind kind) const {
  if (e.isConjunction() || !e.property() || !e.value().is<std::string>()) return false;
  if (!isStringCode(e.positiveComparison()) || isSpecial(*e.property())) return false;
  int32_t t = schema(kind).typeOf(*e.property());
  return t == kStringProperty || t == kMultiStringProperty;
}

detail::KindIndex& AddressBook::indexLocked(RecordKind kind) {
  auto& ix = index_[kindIndex(kind)];
  const Directory& d = dir(kind);
  if (ix) {
    size_t over = d.size() - d.upperBound(ix->maxRowid());
    if (ix->staleCount() + over <= std::max<size_t>(256, ix->size() / 8)) return *ix;
  }
  ix = std::make_unique<detail::KindIndex>(d.rowids());
  for (const auto& [uid, s] : slots_)
    if (s->kind == kind && s->rowid && (s->state == detail::kModified || s->state == detail::kDeleted))
      ix->markStale(s->rowid);
  return *ix;
}

void AddressBook::ensureColumnsLocked(const SearchElement& e, RecordKind kind, detail::KindIndex& ix) {
  std::vector<std::pair<std::string, bool>> missing;
  std::vector<const SearchElement*> stack{&e};
  while (!stack.empty()) {
    const SearchElement* x = stack.back();
    stack.pop_back();
    if (x->isConjunction()) {
      for (const auto& c : x->children()) stack.push_back(c.get());
      continue;
    }
    if (x->kind() != kind || !x->applicable() || !indexCapable(*x, kind)) continue;
    const std::string& name = *x->property();
    if (ix.column(name)) continue;
    bool seen = false;
    for (const auto& m : missing) seen = seen || m.first == name;
    if (!seen) missing.emplace_back(name, isMulti(schema(kind).typeOf(name)));
  }
  if (missing.empty()) return;
  std::vector<detail::StringColumn*> cols;
  for (const auto& [name, multi] : missing) cols.push_back(&ix.addColumn(name, multi));
  const auto& rowids = ix.rowids();
  size_t p = 0;
  auto skipTo = [&](int64_t rowid) {
    while (p < rowids.size() && rowids[p] < rowid) {
      for (auto* c : cols) c->beginPosition();
      ++p;
    }
  };
  storage_->scanContents([&](int64_t rowid, std::string_view blob) {
    skipTo(rowid);
    if (p >= rowids.size() || rowids[p] != rowid) return;
    for (auto* c : cols) c->beginPosition();
    codec::forEachProperty(blob, [&](std::string_view name, std::string_view value) {
      for (size_t i = 0; i < missing.size(); ++i)
        if (missing[i].first == name) detail::addEncodedValue(*cols[i], missing[i].second, value);
      return true;
    });
    ++p;
  });
  skipTo(INT64_MAX);
  for (auto* c : cols) c->finish();
}

void AddressBook::scanLeafLocked(const SearchElement& e, RecordKind kind, detail::KindIndex& ix,
                                 const MatchContext& ctx, detail::Bitset& bits) {
  const Schema& sc = schema(kind);
  const PropertyDef* def = e.property() ? sc.find(*e.property()) : nullptr;
  const auto& rowids = ix.rowids();
  size_t p = 0;
  storage_->scanRecords(kind, [&](int64_t rowid, std::string_view uid, Date created, Date modified,
                                  std::string_view blob) {
    while (p < rowids.size() && rowids[p] < rowid) ++p;
    if (p >= rowids.size() || rowids[p] != rowid) return;
    bool hit = false;
    if (def && !isSpecial(def->name)) {
      std::string_view enc;
      Value v;
      if (codec::findProperty(blob, def->name, enc) && codec::decodeValue(enc, v) &&
          valueHasType(v, def->type))
        hit = valueMatchesPositive(e, v, ctx);
    } else {
      Properties props;
      if (!def) {
        codec::decodeProperties(blob, props);
        filterBySchema(props, sc);
      }
      RecordView view{kind, uid, created, modified, &props};
      hit = matchesPositive(e, view, ctx);
    }
    if (hit) bits.set(p);
    ++p;
  });
}

void AddressBook::evalLocked(const SearchElement& e, RecordKind kind, detail::KindIndex& ix,
                             const MatchContext& ctx, detail::Bitset& bits) {
  size_t n = ix.size();
  if (e.isConjunction()) {
    bool isAnd = e.conjunction() == kSearchAnd;
    bits = detail::Bitset(n, isAnd);
    for (const auto& c : e.children()) {
      detail::Bitset b(n);
      evalLocked(*c, kind, ix, ctx, b);
      if (isAnd)
        bits.andWith(b);
      else
        bits.orWith(b);
    }
    return;
  }
  bits = detail::Bitset(n);
  if (e.kind() != kind || !e.applicable()) return;
  if (!e.property() || schema(kind).find(*e.property())) {
    if (indexCapable(e, kind))
      ix.column(*e.property())->search(e, detail::Hits{&bits, nullptr});
    else
      scanLeafLocked(e, kind, ix, ctx, bits);
  }
  if (e.negated()) bits.flip();
}

bool AddressBook::matchesContentLocked(const SearchElement& e, std::string_view uid,
                                       RecordKind kind, const Content& c, const MatchContext& ctx) {
  RecordView view{kind, uid, c.created, c.modified, &c.props};
  return matches(e, view, ctx);
}

void AddressBook::searchKindLocked(const SearchElement& e, RecordKind kind, const MatchContext& ctx,
                                   std::vector<RecordPtr>& out) {
  Directory& d = dir(kind);
  detail::KindIndex& ix = indexLocked(kind);
  ensureColumnsLocked(e, kind, ix);
  const auto& rowids = ix.rowids();

  struct Hit {
    int64_t rowid;
    size_t di;  // directory index
  };
  std::vector<Hit> saved;
  auto addSaved = [&](size_t p) {
    int64_t r = rowids[p];
    size_t di = p < d.size() && d.at(p).rowid == r ? p : d.find(r);
    if (di != Directory::npos) saved.push_back({r, di});
  };
  const detail::Bitset& stale = ix.stale();
  if (indexCapable(e, kind) && !e.negated() && e.kind() == kind && e.applicable()) {
    // One indexed test: collect positions without a full bit set.
    std::vector<uint32_t> list;
    if (schema(kind).find(*e.property()))
      ix.column(*e.property())->search(e, detail::Hits{nullptr, &list});
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (uint32_t p : list)
      if (!stale.test(p)) addSaved(p);
  } else {
    detail::Bitset hits(ix.size());
    evalLocked(e, kind, ix, ctx, hits);
    hits.andNot(stale);
    hits.forEach(addSaved);
  }

  // Records the snapshot does not describe: stale ones and those saved
  // after it was taken are tested one by one.
  std::vector<Hit> extra;
  auto consider = [&](size_t di) {
    std::string uid(d.uid(di));
    ContentPtr c = loadLocked(uid);
    if (c && matchesContentLocked(e, uid, kind, *c, ctx)) extra.push_back({d.at(di).rowid, di});
  };
  if (ix.staleCount()) {
    std::vector<uint32_t> st = ix.stalePositions();
    std::sort(st.begin(), st.end());
    for (uint32_t p : st) {
      size_t di = d.find(rowids[p]);
      if (di != Directory::npos) consider(di);
    }
  }
  for (size_t di = d.upperBound(ix.maxRowid()); di < d.size(); ++di) consider(di);

  std::vector<Hit> all;
  all.reserve(saved.size() + extra.size());
  std::merge(saved.begin(), saved.end(), extra.begin(), extra.end(), std::back_inserter(all),
             [](const Hit& a, const Hit& b) { return a.rowid < b.rowid; });
  BookPtr self = shared_from_this();
  out.reserve(out.size() + all.size());
  for (const Hit& h : all)
    out.push_back(std::make_shared<Record>(PrivateTag{}, d.uid(h.di), kind, self, nullptr));

  for (const auto& [uid, s] : newOrder_)
    if (s->kind == kind && matchesContentLocked(e, uid, kind, *s->content, ctx))
      out.push_back(handleLocked(uid, kind));
}

std::vector<RecordPtr> AddressBook::recordsMatching(const SearchElement& e) {
  Lock l(mu_);
  MatchContext ctx{now()};
  std::vector<RecordPtr> out;
  int mask = kindMask(e);
  try {
    if (mask & 1) searchKindLocked(e, RecordKind::Person, ctx, out);
    if (mask & 2) searchKindLocked(e, RecordKind::Group, ctx, out);
  } catch (const sql::SqlError&) {
    // The file went away under us; answer what the book holds in memory.
  }
  return out;
}

// ---------------------------------------------------------------- other processes

void AddressBook::setExternalChangeListener(Listener listener) {
  Lock l(mu_);
  listener_ = std::move(listener);
}

void AddressBook::onFolderEvent() {
  ChangeSet changes;
  Listener listener;
  {
    Lock l(mu_);
    try {
      changes = refreshLocked();
    } catch (const sql::SqlError&) {
      return;  // busy or gone; the next event tries again
    }
    listener = listener_;
  }
  if (listener && !changes.empty()) listener(changes);
}

ChangeSet AddressBook::refreshNow() {
  ChangeSet changes;
  Listener listener;
  {
    Lock l(mu_);
    try {
      changes = refreshLocked();
    } catch (const sql::SqlError&) {
      return {};
    }
    listener = listener_;
  }
  if (listener && !changes.empty()) listener(changes);
  return changes;
}

ChangeSet AddressBook::fullResyncLocked() {
  ChangeSet out;
  out.settingsChanged = true;
  std::unordered_set<std::string> before[2];
  for (int k = 0; k < 2; ++k)
    for (size_t i = 0; i < dirs_[k]->size(); ++i) before[k].emplace(dirs_[k]->uid(i));
  loadAllLocked();
  std::unordered_set<std::string> after;
  for (int k = 0; k < 2; ++k) {
    for (size_t i = 0; i < dirs_[k]->size(); ++i) {
      std::string uid(dirs_[k]->uid(i));
      (before[k].count(uid) ? out.updated : out.inserted).push_back(uid);
      after.insert(std::move(uid));
    }
    for (const auto& uid : before[k])
      if (!after.count(uid)) out.deleted.push_back(uid);
  }
  // Cached copies go; unsaved changes stay.
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& s = *it->second;
    const std::string& uid = it->first;
    if (s.state == detail::kClean) {
      lru_.erase(s.lru);
      it = slots_.erase(it);
      continue;
    }
    if (s.rowid && !after.count(uid)) {
      if (s.state == detail::kModified) {
        s.rowid = 0;
        setStateLocked(s, uid, detail::kNew);
        newOrder_.emplace_back(it->first, &s);
      } else if (s.state == detail::kDeleted) {
        setStateLocked(s, uid, detail::kClean);
        lru_.erase(s.lru);
        it = slots_.erase(it);
        continue;
      }
    } else if (s.rowid) {
      // Its row may have moved; take the current one.
      if (auto found = storage_->lookup(uid)) s.rowid = found->first;
    }
    ++it;
  }
  index_[0].reset();
  index_[1].reset();
  return out;
}

ChangeSet AddressBook::refreshLocked() {
  if (!storage_->isCreated()) {
    Status st;
    if (!storage_->attachIfCreated(&st)) return {};
    return fullResyncLocked();
  }
  int64_t oldest = 0;
  auto rows = storage_->changesAfter(lastSeq_, &oldest);
  if (rows.empty()) return {};
  if (rows.front().seq > lastSeq_ + 1) return fullResyncLocked();  // we missed pruned rows

  std::vector<std::string> uids;
  std::unordered_set<std::string> seen;
  int settings = 0;
  for (const auto& row : rows) {
    if (row.writer == writer_) continue;
    settings |= row.settings;
    for (const auto* list : {&row.inserted, &row.updated, &row.deleted})
      for (const auto& u : *list)
        if (seen.insert(u).second) uids.push_back(u);
  }
  lastSeq_ = rows.back().seq;
  if (settings) reloadSettingsLocked(settings);

  ChangeSet out;
  out.settingsChanged = settings != 0;
  std::vector<std::pair<int64_t, std::string>> added[2];
  std::vector<int64_t> gone[2];
  struct Pending {
    std::string uid;
    std::optional<std::pair<int64_t, RecordKind>> now;
  };
  std::vector<Pending> unknown;  // not in memory and not found by rowid
  for (const auto& uid : uids) {
    auto found = storage_->lookup(uid);
    auto it = slots_.find(uid);
    Slot* s = it == slots_.end() ? nullptr : it->second.get();
    if (found && dir(found->second).find(found->first) != Directory::npos) {
      // Changed in place.
      out.updated.push_back(uid);
      if (auto& ix = index_[kindIndex(found->second)]) ix->markStale(found->first);
      if (s && s->state == detail::kClean) {
        lru_.erase(s->lru);
        slots_.erase(it);
      }
      continue;
    }
    if (!s || s->state == detail::kNew) {
      unknown.push_back({uid, found});
      continue;
    }
    int k = kindIndex(s->kind);
    if (s->rowid) {
      gone[k].push_back(s->rowid);
      if (index_[k]) index_[k]->markStale(s->rowid);
    }
    if (found) {
      // Written anew by the other process (it had been deleted).
      added[kindIndex(found->second)].emplace_back(found->first, uid);
      out.updated.push_back(uid);
      if (s->state == detail::kClean) {
        lru_.erase(s->lru);
        slots_.erase(it);
      } else {
        s->rowid = found->first;
      }
      continue;
    }
    // Deleted by the other process.
    if (s->state == detail::kModified) {
      // Our unsaved version stays and is written back by the next save.
      s->rowid = 0;
      setStateLocked(*s, uid, detail::kNew);
      newOrder_.emplace_back(it->first, s);
      out.updated.push_back(uid);
    } else {
      out.deleted.push_back(uid);
      setStateLocked(*s, uid, detail::kClean);
      lru_.erase(s->lru);
      slots_.erase(it);
    }
  }
  if (!unknown.empty()) {
    // Ids not in memory whose row is new or gone: find their old rows.
    std::unordered_map<std::string_view, std::pair<int, int64_t>> old;
    std::unordered_set<std::string_view> want;
    for (const auto& u : unknown) want.insert(u.uid);
    for (int k = 0; k < 2; ++k)
      for (size_t i = 0; i < dirs_[k]->size(); ++i)
        if (want.count(dirs_[k]->uid(i)))
          old.emplace(*want.find(dirs_[k]->uid(i)), std::make_pair(k, dirs_[k]->at(i).rowid));
    for (const auto& u : unknown) {
      auto o = old.find(u.uid);
      if (o != old.end()) {
        gone[o->second.first].push_back(o->second.second);
        if (index_[o->second.first]) index_[o->second.first]->markStale(o->second.second);
      }
      if (u.now) {
        added[kindIndex(u.now->second)].emplace_back(u.now->first, u.uid);
        (o != old.end() ? out.updated : out.inserted).push_back(u.uid);
      } else if (o != old.end()) {
        out.deleted.push_back(u.uid);
      }
    }
  }
  for (int k = 0; k < 2; ++k) {
    dirs_[k]->eraseMany(std::move(gone[k]));
    dirs_[k]->insertMany(std::move(added[k]));
  }
  evictLocked();
  return out;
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
  s.pinnedRecords = dirtyCount_;
  for (const auto& ix : index_)
    if (ix) s.indexBytes += ix->memoryBytes();
  return s;
}

// ================================================================ Record

Record::Record(AddressBook::PrivateTag, std::string_view uid, RecordKind kind, BookPtr book,
               std::unique_ptr<Detached> detached)
    : uidLen_(static_cast<uint16_t>(std::min<size_t>(uid.size(), 0xffff))),
      kind_(kind),
      book_(std::move(book)),
      detached_(std::move(detached)) {
  char* dst = uidInline_;
  if (uidLen_ > kInlineId) {
    uidHeap_ = std::make_unique<char[]>(uidLen_);
    dst = uidHeap_.get();
  }
  std::memcpy(dst, uid.data(), uidLen_);
}

Record::~Record() = default;

RecordPtr Record::create(RecordKind kind, const BookPtr& schemaBook) {
  return createWithId(kind, makeRecordId(kind == RecordKind::Group ? kind : RecordKind::Person), schemaBook);
}

RecordPtr Record::createWithId(RecordKind kind, std::string_view uid, const BookPtr& schemaBook) {
  if (kind != RecordKind::Group) kind = RecordKind::Person;
  if (recordKindFromId(uid) != kind) return nullptr;
  auto c = std::make_shared<Content>();
  double t = schemaBook ? schemaBook->now() : MatchContext::current().now;
  c->created = c->modified = Date{t};
  c->imageLoaded = true;
  auto d = std::make_unique<Detached>();
  d->content = std::move(c);
  d->schemaBook = schemaBook;
  d->fresh = true;
  return std::make_shared<Record>(AddressBook::PrivateTag{}, uid, kind, nullptr, std::move(d));
}

// The lock, content and schema a record operation works on. For a record
// in a book the content is loaded (and pinned in the cache only as long as
// no other record is loaded: operations that load others do so first).
struct Record::Access {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<Content> content;
  const Schema* schema = nullptr;
  double now = 0;
};

Record::Access Record::access(bool load) const {
  Access a;
  if (book_) {
    a.lock = std::unique_lock<std::mutex>(book_->mu_);
    a.schema = &book_->schema(kind_);
    a.now = book_->now();
    if (load) a.content = loadContent();
  } else {
    if (const BookPtr& sb = detached_->schemaBook) {
      a.lock = std::unique_lock<std::mutex>(sb->mu_);
      a.schema = &sb->schema(kind_);
      a.now = sb->now();
    } else {
      a.schema = &defaultSchema(kind_);
      a.now = MatchContext::current().now;
    }
    a.content = detached_->content;
  }
  return a;
}

std::shared_ptr<Content> Record::loadContent() const {
  if (!book_) return detached_->content;
  try {
    return book_->loadLocked(uniqueIdView());
  } catch (const sql::SqlError&) {
    return nullptr;
  }
}

bool Record::isInBook() const {
  if (!book_) return false;
  Access a = access();
  return a.content != nullptr;
}

Value Record::value(std::string_view property) const {
  Access a = access();
  if (!a.content) return {};
  if (property == prop::UID) return Value(std::string(uniqueIdView()));
  if (property == prop::Creation) return Value(a.content->created);
  if (property == prop::Modification) return Value(a.content->modified);
  const PropertyDef* d = a.schema->find(property);
  if (!d) return {};
  auto it = a.content->props.find(property);
  if (it == a.content->props.end() || !valueHasType(it->second, d->type)) return {};
  return cloneValue(it->second);
}

Properties Record::values() const {
  Access a = access();
  Properties out;
  if (!a.content) return out;
  for (const auto& [name, v] : a.content->props) {
    const PropertyDef* d = a.schema->find(name);
    if (d && valueHasType(v, d->type)) out.emplace(name, cloneValue(v));
  }
  return out;
}

Date Record::creationDate() const {
  Access a = access();
  return a.content ? a.content->created : Date{};
}

Date Record::modificationDate() const {
  Access a = access();
  return a.content ? a.content->modified : Date{};
}

Status Record::setImportedDates(std::optional<Date> created, std::optional<Date> modified) {
  if (book_) return {kInvalidOperation, "the dates of a record in a book are kept by the store"};
  Access a = access(false);
  if (created) a.content->created = *created;
  if (modified) a.content->modified = *modified;
  return {};
}

Status Record::setValue(std::string_view property, const Value& v) {
  Access a = access();
  Value stored;
  Status st = a.schema->validate(property, v, stored);
  if (!st) return st;
  if (!a.content) return {kInvalidOperation, "record " + std::string(uniqueIdView()) + " is no longer in its address book"};
  auto it = a.content->props.find(property);
  if (it != a.content->props.end() && it->second == stored) return {};
  if (book_) book_->markModifiedLocked(uniqueIdView());
  a.content->props[std::string(property)] = std::move(stored);
  a.content->propsChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

Status Record::setValues(const Properties& values) {
  Access a = access();
  std::vector<std::pair<const std::string*, Value>> checked;
  for (const auto& [name, v] : values) {
    Value stored;
    Status st = a.schema->validate(name, v, stored);
    if (!st) return st;
    checked.emplace_back(&name, std::move(stored));
  }
  if (!a.content) return {kInvalidOperation, "record " + std::string(uniqueIdView()) + " is no longer in its address book"};
  if (checked.empty()) return {};
  if (book_) book_->markModifiedLocked(uniqueIdView());
  for (auto& [name, v] : checked) a.content->props[*name] = std::move(v);
  a.content->propsChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

Status Record::removeValue(std::string_view property) {
  Access a = access();
  const PropertyDef* d = a.schema->find(property);
  if (d && d->readOnly) return {kPropertyReadOnlyError, "property \"" + d->name + "\" is read-only"};
  if (!a.content) return {kInvalidOperation, "record " + std::string(uniqueIdView()) + " is no longer in its address book"};
  auto it = a.content->props.find(property);
  if (it == a.content->props.end()) return {};
  if (book_) book_->markModifiedLocked(uniqueIdView());
  a.content->props.erase(it);
  a.content->propsChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

std::vector<ExtraLine> Record::extras() const {
  Access a = access();
  return a.content ? a.content->extras : std::vector<ExtraLine>{};
}

Status Record::setExtras(std::vector<ExtraLine> extras) {
  Access a = access();
  if (!a.content) return {kInvalidOperation, "record " + std::string(uniqueIdView()) + " is no longer in its address book"};
  if (a.content->extras == extras) return {};
  if (book_) book_->markModifiedLocked(uniqueIdView());
  a.content->extras = std::move(extras);
  a.content->propsChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

std::optional<Data> Record::imageData() const {
  Access a = access();
  if (!a.content) return std::nullopt;
  if (!book_) return a.content->image;
  try {
    return book_->imageLocked(uniqueIdView(), *a.content);
  } catch (const sql::SqlError&) {
    return std::nullopt;
  }
}

Status Record::setImageData(std::optional<Data> data) {
  if (kind_ != RecordKind::Person) return {kInvalidOperation, "groups have no image"};
  Access a = access();
  if (!a.content) return {kInvalidOperation, "record " + std::string(uniqueIdView()) + " is no longer in its address book"};
  if (book_) book_->markModifiedLocked(uniqueIdView());
  a.content->image = std::move(data);
  a.content->imageLoaded = true;
  a.content->imageChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

namespace {

RecordKind memberKind(const std::string& uid) {
  RecordKind k = recordKindFromId(uid);
  return k == RecordKind::Unknown ? RecordKind::Person : k;
}

}  // namespace

std::vector<RecordPtr> Record::members() const {
  std::vector<RecordPtr> out;
  if (kind_ != RecordKind::Group || !book_) return out;
  Access a = access();
  if (!a.content) return out;
  for (const auto& m : a.content->members) {
    auto it = book_->slots_.find(m);
    if (it != book_->slots_.end() && it->second->state == detail::kDeleted) continue;
    RecordKind k = it != book_->slots_.end() ? it->second->kind : memberKind(m);
    if (k == RecordKind::Person) out.push_back(book_->handleLocked(m, k));
  }
  return out;
}

std::vector<RecordPtr> Record::subgroups() const {
  std::vector<RecordPtr> out;
  if (kind_ != RecordKind::Group || !book_) return out;
  Access a = access();
  if (!a.content) return out;
  for (const auto& m : a.content->members) {
    auto it = book_->slots_.find(m);
    if (it != book_->slots_.end() && it->second->state == detail::kDeleted) continue;
    RecordKind k = it != book_->slots_.end() ? it->second->kind : memberKind(m);
    if (k == RecordKind::Group) out.push_back(book_->handleLocked(m, k));
  }
  return out;
}

bool AddressBook::reachableLocked(const std::string& from, const std::string& target) {
  std::vector<std::string> stack{from};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string g = std::move(stack.back());
    stack.pop_back();
    if (g == target) return true;
    if (!visited.insert(g).second) continue;
    RecordKind k = RecordKind::Unknown;
    ContentPtr c = loadLocked(g, &k);
    if (!c || k != RecordKind::Group) continue;
    for (const auto& m : c->members)
      if (memberKind(m) == RecordKind::Group) stack.push_back(m);
  }
  return false;
}

Status Record::addMember(const RecordPtr& person) {
  if (kind_ != RecordKind::Group) return {kInvalidOperation, "only groups have members"};
  if (!person || person->kind_ != RecordKind::Person)
    return {kInvalidOperation, "addMember takes a person"};
  if (!book_) return notInBook();
  if (person->book_ != book_) return {kInvalidOperation, "the person is not in the group's address book"};
  Access a = access();
  if (!a.content) return notInBook();
  try {
    if (!book_->containsLocked(person->uniqueIdView())) return {kInvalidOperation, "the person is not in the address book"};
  } catch (const sql::SqlError& e) {
    return {kStorageError, e.what()};
  }
  auto& m = a.content->members;
  if (std::find(m.begin(), m.end(), person->uniqueIdView()) != m.end())
    return {kInvalidOperation, "the person is a member already"};
  book_->markModifiedLocked(uniqueIdView());
  m.emplace_back(person->uniqueIdView());
  a.content->membersChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

Status Record::addSubgroup(const RecordPtr& group) {
  if (kind_ != RecordKind::Group) return {kInvalidOperation, "only groups have subgroups"};
  if (!group || group->kind_ != RecordKind::Group)
    return {kInvalidOperation, "addSubgroup takes a group"};
  if (!book_) return notInBook();
  if (group->book_ != book_) return {kInvalidOperation, "the subgroup is not in the group's address book"};
  if (group->uniqueIdView() == uniqueIdView()) return {kInvalidOperation, "a group cannot contain itself"};
  Access a = access(false);
  try {
    if (!book_->containsLocked(group->uniqueIdView())) return {kInvalidOperation, "the subgroup is not in the address book"};
    // Loads other groups, so before this group's content is taken.
    if (book_->reachableLocked(std::string(group->uniqueIdView()), std::string(uniqueIdView())))
      return {kInvalidOperation, "the group would come to contain itself"};
  } catch (const sql::SqlError& e) {
    return {kStorageError, e.what()};
  }
  a.content = loadContent();
  if (!a.content) return notInBook();
  auto& m = a.content->members;
  if (std::find(m.begin(), m.end(), group->uniqueIdView()) != m.end())
    return {kInvalidOperation, "the group is a subgroup already"};
  book_->markModifiedLocked(uniqueIdView());
  m.emplace_back(group->uniqueIdView());
  a.content->membersChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

Status Record::removeMember(const RecordPtr& person) {
  if (kind_ != RecordKind::Group) return {kInvalidOperation, "only groups have members"};
  if (!person || person->kind_ != RecordKind::Person) return {kInvalidOperation, "removeMember takes a person"};
  if (!book_) return notInBook();
  Access a = access();
  if (!a.content) return notInBook();
  auto& m = a.content->members;
  auto it = std::find(m.begin(), m.end(), person->uniqueIdView());
  if (it == m.end()) return {kInvalidOperation, "the person is not a member"};
  book_->markModifiedLocked(uniqueIdView());
  m.erase(it);
  for (auto d = a.content->distribution.begin(); d != a.content->distribution.end();)
    d = d->first.second == person->uniqueIdView() ? a.content->distribution.erase(d) : std::next(d);
  a.content->membersChanged = a.content->distributionChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

Status Record::removeSubgroup(const RecordPtr& group) {
  if (kind_ != RecordKind::Group) return {kInvalidOperation, "only groups have subgroups"};
  if (!group || group->kind_ != RecordKind::Group) return {kInvalidOperation, "removeSubgroup takes a group"};
  if (!book_) return notInBook();
  Access a = access();
  if (!a.content) return notInBook();
  auto& m = a.content->members;
  auto it = std::find(m.begin(), m.end(), group->uniqueIdView());
  if (it == m.end()) return {kInvalidOperation, "the group is not a subgroup"};
  book_->markModifiedLocked(uniqueIdView());
  m.erase(it);
  a.content->membersChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

std::vector<RecordPtr> Record::parentGroups() const {
  std::vector<RecordPtr> out;
  if (!book_) return out;
  std::unique_lock<std::mutex> l(book_->mu_);
  try {
    for (const auto& g : book_->parentGroupsLocked(uniqueIdView())) out.push_back(book_->handleLocked(g, RecordKind::Group));
  } catch (const sql::SqlError&) {
  }
  return out;
}

std::optional<std::string> Record::distributionIdentifier(std::string_view property,
                                                          const RecordPtr& person) const {
  if (kind_ != RecordKind::Group || !book_ || !person) return std::nullopt;
  Access a = access();
  if (!a.content) return std::nullopt;
  auto it = a.content->distribution.find({std::string(property), std::string(person->uniqueIdView())});
  if (it != a.content->distribution.end()) return it->second;
  if (person->book_ != book_) return std::nullopt;
  std::shared_ptr<Content> pc = person->loadContent();
  if (!pc) return std::nullopt;
  auto v = pc->props.find(property);
  if (v == pc->props.end()) return std::nullopt;
  auto* mv = v->second.get<MultiValuePtr>();
  if (!mv || !*mv || (*mv)->entries.empty()) return std::nullopt;
  const auto& entries = (*mv)->entries;
  for (const auto& e : entries)
    if (e.identifier == (*mv)->primaryIdentifier) return e.identifier;
  return entries.front().identifier;
}

Status Record::setDistributionIdentifier(std::string_view property, const RecordPtr& person,
                                         std::optional<std::string> identifier) {
  if (kind_ != RecordKind::Group) return {kInvalidOperation, "only groups have distribution lists"};
  if (!book_) return notInBook();
  if (!person || person->book_ != book_) return {kInvalidOperation, "the person is not in the group's address book"};
  Access a = access(false);
  int32_t type = book_->schema(RecordKind::Person).typeOf(property);
  if (!isMulti(type)) return {kInvalidOperation, "\"" + std::string(property) + "\" is not a multi-value property"};
  if (identifier) {
    // The person's content first: loading it must not evict the group's.
    std::shared_ptr<Content> pc = person->loadContent();
    bool found = false;
    if (pc) {
      auto v = pc->props.find(property);
      if (v != pc->props.end())
        if (auto* mv = v->second.get<MultiValuePtr>(); mv && *mv)
          for (const auto& e : (*mv)->entries) found = found || e.identifier == *identifier;
    }
    if (!found) return {kInvalidOperation, "the person's value has no entry " + *identifier};
  }
  a.content = loadContent();
  if (!a.content) return notInBook();
  auto& m = a.content->members;
  if (std::find(m.begin(), m.end(), person->uniqueIdView()) == m.end())
    return {kInvalidOperation, "the person is not a member of the group"};
  std::pair<std::string, std::string> key{std::string(property), person->uniqueIdView()};
  auto it = a.content->distribution.find(key);
  if (identifier) {
    if (it != a.content->distribution.end() && it->second == *identifier) return {};
    book_->markModifiedLocked(uniqueIdView());
    a.content->distribution[key] = *identifier;
  } else {
    if (it == a.content->distribution.end()) return {};
    book_->markModifiedLocked(uniqueIdView());
    a.content->distribution.erase(it);
  }
  a.content->distributionChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

bool Record::matches(const SearchElement& e) const {
  Access a = access();
  if (!a.content) return false;
  RecordView view{kind_, uniqueIdView(), a.content->created, a.content->modified, &a.content->props};
  return ab::matches(e, view, MatchContext{a.now});
}

}  // namespace ab
