// Record: a person or group, in a book or detached, its values and its
// group membership.
#include "book_internal.h"

#include "codec.h"
#include "search_index.h"
#include "watcher.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace ab {

// ================================================================ Record

Record::Record(AddressBook::PrivateTag, std::string_view uid, RecordKind kind, BookPtr book,
               std::unique_ptr<Detached> detached, int64_t rowid, size_t at)
    : uidLen_(static_cast<uint16_t>(std::min<size_t>(uid.size(), 0xffff))),
      kind_(kind),
      at_(static_cast<uint32_t>(at)),
      rowid_(rowid),
      book_(std::move(book)),
      detached_(std::move(detached)) {
  // Ids of up to kInlineId bytes live in the handle itself, longer ones in a heap block. No
  // terminator is stored, so the bytes can only be read together with uidLen_, which is 16 bits
  // wide.
  char* dst = uidInline_;
  if (uidLen_ > kInlineId) {
    uidHeap_ = std::make_unique<char[]>(uidLen_);
    dst = uidHeap_.get();
  }
  std::memcpy(dst, uid.data(), uidLen_);
}

Record::~Record() = default;

RecordPtr Record::create(RecordKind kind, const BookPtr& schemaBook) {
  // Any kind but Group becomes Person, so the id always carries a suffix that createWithId
  // accepts.
  return createWithId(kind, makeRecordId(kind == RecordKind::Group ? kind : RecordKind::Person), schemaBook);
}

RecordPtr Record::createWithId(RecordKind kind, std::string_view uid, const BookPtr& schemaBook) {
  if (kind != RecordKind::Group) kind = RecordKind::Person;
  // The suffix of the id must agree with the kind: a Group with an id ending in ":ABPerson" gives
  // nullptr, as does an id with no known suffix. Callers passing ids from elsewhere must check the
  // result.
  if (recordKindFromId(uid) != kind) return nullptr;
  auto c = std::make_shared<Content>();
  // The book's clock when there is a book, else that of the current match context. Both dates
  // start out equal.
  double t = schemaBook ? schemaBook->now() : MatchContext::current().now;
  c->created = c->modified = Date{t};
  // A new record has no stored picture to fetch, so its empty one counts as loaded.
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
  // Declared first and so destroyed last: the reference to the content is dropped while the mutex
  // is still held.
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<Content> content;
  const Schema* schema = nullptr;
  double now = 0;
  Status error;  // reading the record failed (kStorageError)
  // Why the record cannot be changed: no content (gone, or unreadable), or
  // damaged values (for changes of its values).
  Status missing(std::string_view uid) const {
    // A failed read is reported as such; only without one does empty content mean that the record
    // is gone.
    if (!error.isOk()) return error;
    return {kInvalidOperation, "record " + std::string(uid) + " is no longer in its address book"};
  }
};

// Each operation holds the result until it returns, and with it the book's mutex. That mutex is
// not recursive, so while an Access lives the same thread must not call another method that locks
// the same book; use the *Locked functions and loadContent instead. With load false, a record in a
// book comes back without content, for callers that must load other records first.
Record::Access Record::access(bool load) const {
  Access a;
  if (book_) {
    a.lock = std::unique_lock<std::mutex>(book_->mu_);
    a.schema = &book_->schema(kind_);
    a.now = book_->now();
    if (load) a.content = loadContent(&a.error);
  } else {
    // A detached record made with a book uses that book's schema, and so needs its mutex too.
    if (const BookPtr& sb = detached_->schemaBook) {
      a.lock = std::unique_lock<std::mutex>(sb->mu_);
      a.schema = &sb->schema(kind_);
      a.now = sb->now();
    } else {
      a.schema = &defaultSchema(kind_);
      a.now = MatchContext::current().now;
    }
    // Set whatever `load` says, since nothing has to be read for a detached record.
    a.content = detached_->content;
  }
  return a;
}

// For a record in a book the caller must hold the book's mutex. Null means either that the record
// is gone or that reading failed; only `error`, if given, tells the two apart.
std::shared_ptr<Content> Record::loadContent(Status* error) const {
  if (!book_) return detached_->content;
  try {
    // The exception stops here, so callers see a null pointer and a status instead.
    return book_->loadLocked(uniqueIdView(), nullptr, rowid_);
  } catch (const sql::SqlError& e) {
    if (error)
      *error = {kStorageError, book_->path_ + ": record " + std::string(uniqueIdView()) +
                                   " cannot be read: " + e.what()};
    return nullptr;
  }
}

Status Record::damagedError() const {
  return {kStorageError, (book_ ? book_->path_ : std::string("address book")) + ": record " +
                             std::string(uniqueIdView()) +
                             " is damaged (its stored values cannot be read); its values cannot be changed"};
}

// Having a book is not enough, because a handle can outlive its record. A record that cannot be
// read also answers false.
bool Record::isInBook() const {
  if (!book_) return false;
  Access a = access();
  return a.content != nullptr;
}

Value Record::value(std::string_view property) const {
  int32_t type = 0;
  return value(property, type);
}

Value Record::value(std::string_view property, int32_t& type) const {
  // A record in a book skips access() and asks the book for this one property.
  if (book_) {
    std::unique_lock<std::mutex> l(book_->mu_);
    const PropertyDef* d = book_->schema(kind_).find(property);
    // Set before the read, so the caller learns the type even when the value comes back null.
    type = d ? d->type : kErrorInProperty;
    try {
      return book_->valueLocked(uniqueIdView(), kind_, rowid_, at_, property);
    } catch (const sql::SqlError&) {
      return {};  // (a change of the record reports the reason)
    }
  }
  Access a = access();
  const PropertyDef* d = a.schema->find(property);
  type = d ? d->type : kErrorInProperty;
  return valueLocked(a, d, property);
}

// A detached record's value.
Value Record::valueLocked(const Access& a, const PropertyDef* d, std::string_view property) const {
  if (!a.content) return {};
  // The id and the two dates are kept outside props, so they are answered before the schema is
  // consulted and work even if it does not define them.
  if (property == prop::UID) return Value(std::string(uniqueIdView()));
  if (property == prop::Creation) return Value(a.content->created);
  if (property == prop::Modification) return Value(a.content->modified);
  if (!d) return {};
  auto it = a.content->props.find(property);
  // A stored value whose type is not the one the schema now gives reads as null; it is not
  // removed.
  if (it == a.content->props.end() || !valueHasType(it->second, d->type)) return {};
  return cloneValue(it->second);
}

// Does the schema lookup once so that a caller can use the result for many records. The definition
// is a pointer into the schema, valid only for the version noted with it; definition() checks this
// before each use.
Record::ResolvedProperty Record::resolve(std::string_view property) const {
  // The schema alone (access() would read the clock as well).
  const BookPtr& b = book_ ? book_ : detached_->schemaBook;
  std::unique_lock<std::mutex> lock;
  // The default schema stands unless there is a book, in its own right or as the schema book of a
  // detached record.
  const Schema* schema = &defaultSchema(kind_);
  if (b) {
    lock = std::unique_lock<std::mutex>(b->mu_);
    schema = &b->schema(kind_);
  }
  const PropertyDef* d = schema->find(property);
  ResolvedProperty r;
  if (d) {
    r.type = d->type;
    r.readOnly = d->readOnly;
  }
  r.def = d;
  r.schema = schema;
  r.version = schema->version();
  return r;
}

const PropertyDef* Record::definition(const Access& a, const ResolvedProperty& r, std::string_view property) {
  // The pointer is reused only for the very same schema at the same version. Otherwise, as with a
  // record of another kind or a schema changed since, the name is looked up again.
  if (r.schema == a.schema && r.version == a.schema->version()) return r.def;
  return a.schema->find(property);
}

Properties Record::values() const {
  Access a = access();
  Properties out;
  if (!a.content) return out;
  for (const auto& [name, v] : a.content->props) {
    const PropertyDef* d = a.schema->find(name);
    // Leaves out what value() would answer as null: properties the schema lacks and values of
    // another type.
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
  // No load is needed: past the test above the record is detached, and access() hands out its
  // content anyway.
  Access a = access(false);
  if (created) a.content->created = *created;
  if (modified) a.content->modified = *modified;
  return {};
}

Status Record::setValue(std::string_view property, const Value& v) {
  Access a = access();
  // The definition is looked up under the lock that `a` holds and used before it is released.
  return setValueLocked(a, a.schema->find(property), property, v);
}

Status Record::setValue(const ResolvedProperty& resolved, std::string_view property, const Value& v) {
  Access a = access();
  return setValueLocked(a, definition(a, resolved, property), property, v);
}

Status Record::setValueLocked(Access& a, const PropertyDef* d, std::string_view property, const Value& v) {
  if (!d)
    return {kPropertyUnsupportedBySourceError, "property \"" + std::string(property) + "\" is not in the schema"};
  Value stored;
  // validate() writes the form to be kept into `stored`; from here on that form is compared and
  // saved, not the caller's `v`.
  Status st = a.schema->validate(*d, v, stored);
  if (!st) return st;
  if (!a.content) return a.missing(uniqueIdView());
  if (a.content->damaged) return damagedError();
  auto it = a.content->props.find(property);
  if (it != a.content->props.end()) {
    // Setting an equal value succeeds but leaves the modification date and the change flags alone,
    // so the record does not count as edited.
    if (it->second == stored) return {};
    if (book_) book_->markModifiedLocked(uniqueIdView());
    it->second = std::move(stored);
  } else {
    if (book_) book_->markModifiedLocked(uniqueIdView());
    a.content->props.emplace(std::string(property), std::move(stored));
  }
  a.content->propsChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

Status Record::setValues(const Properties& values) {
  Access a = access();
  // All values are checked before the first is stored, so if the third of five is refused, none is
  // set. The names are pointers to the keys of `values`, which outlives this list.
  std::vector<std::pair<const std::string*, Value>> checked;
  for (const auto& [name, v] : values) {
    Value stored;
    Status st = a.schema->validate(name, v, stored);
    if (!st) return st;
    checked.emplace_back(&name, std::move(stored));
  }
  if (!a.content) return a.missing(uniqueIdView());
  if (a.content->damaged) return damagedError();
  if (checked.empty()) return {};
  // Unlike setValue, there is no comparison with the old values: any non-empty set counts as a
  // change.
  if (book_) book_->markModifiedLocked(uniqueIdView());
  for (auto& [name, v] : checked) a.content->props[*name] = std::move(v);
  a.content->propsChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

Status Record::removeValue(std::string_view property) {
  Access a = access();
  // The definition may be null here, and removal still goes ahead, so a value can be taken out
  // after its property has left the schema. The overload with a resolved property answers an error
  // in that case.
  return removeValueLocked(a, a.schema->find(property), property);
}

Status Record::removeValue(const ResolvedProperty& resolved, std::string_view property) {
  Access a = access();
  const PropertyDef* d = definition(a, resolved, property);
  if (!d) return {kPropertyUnsupportedBySourceError, "property \"" + std::string(property) + "\" is not in the schema"};
  return removeValueLocked(a, d, property);
}

Status Record::removeValueLocked(Access& a, const PropertyDef* d, std::string_view property) {
  if (d && d->readOnly) return {kPropertyReadOnlyError, "property \"" + d->name + "\" is read-only"};
  if (!a.content) return a.missing(uniqueIdView());
  if (a.content->damaged) return damagedError();
  auto it = a.content->props.find(property);
  // Removing what is not there succeeds and does not mark the record modified.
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
  if (!a.content) return a.missing(uniqueIdView());
  if (a.content->damaged) return damagedError();
  // Equal lines in the same order are no change.
  if (a.content->extras == extras) return {};
  if (book_) book_->markModifiedLocked(uniqueIdView());
  a.content->extras = std::move(extras);
  // Extra lines have no flag of their own; they share the one for properties.
  a.content->propsChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

std::optional<Data> Record::imageData() const {
  Access a = access();
  if (!a.content) return std::nullopt;
  // A detached record keeps its picture in its content, while for a record in a book the book is
  // asked, which may have to read it.
  if (!book_) return a.content->image;
  try {
    return book_->imageLocked(uniqueIdView(), *a.content);
  } catch (const sql::SqlError&) {
    // A failed read looks the same as having no picture.
    return std::nullopt;
  }
}

// Passing nullopt removes the picture. The new data is not compared with the old, so each
// successful call marks the record modified.
Status Record::setImageData(std::optional<Data> data) {
  if (kind_ != RecordKind::Person) return {kInvalidOperation, "groups have no image"};
  Access a = access();
  if (!a.content) return a.missing(uniqueIdView());
  if (book_) book_->markModifiedLocked(uniqueIdView());
  a.content->image = std::move(data);
  // Both flags are set for a removal too, so an empty picture that was chosen differs from one not
  // loaded yet.
  a.content->imageLoaded = true;
  a.content->imageChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

namespace {

// An id with no known suffix counts as a person, so members() can list it while subgroups() and
// the cycle check pass over it.
RecordKind memberKind(const std::string& uid) {
  RecordKind k = recordKindFromId(uid);
  return k == RecordKind::Unknown ? RecordKind::Person : k;
}

}  // namespace

std::vector<RecordPtr> Record::members() const {
  std::vector<RecordPtr> out;
  // A detached group has no book to make handles from, so it answers an empty list.
  if (kind_ != RecordKind::Group || !book_) return out;
  Access a = access();
  if (!a.content) return out;
  for (const auto& m : a.content->members) {
    auto it = book_->slots_.find(m);
    // A deleted record is only skipped here; its id stays in the group's list.
    if (it != book_->slots_.end() && it->second->state == detail::kDeleted) continue;
    // The kind held in the slot wins over the one read from the id, which serves only for records
    // without a slot.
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
  // Same walk as in members(), keeping the groups instead. Only direct subgroups are answered, not
  // those nested deeper.
  for (const auto& m : a.content->members) {
    auto it = book_->slots_.find(m);
    if (it != book_->slots_.end() && it->second->state == detail::kDeleted) continue;
    RecordKind k = it != book_->slots_.end() ? it->second->kind : memberKind(m);
    if (k == RecordKind::Group) out.push_back(book_->handleLocked(m, k));
  }
  return out;
}

// Depth-first search through subgroups with a stack of its own, so deep nesting uses no call
// stack. A group reaches itself, so from == target is true. Reading can throw sql::SqlError, which
// the caller must catch, and the caller must hold the mutex.
bool AddressBook::reachableLocked(const std::string& from, const std::string& target) {
  std::vector<std::string> stack{from};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string g = std::move(stack.back());
    stack.pop_back();
    if (g == target) return true;
    // Each group is expanded once, which ends the search even if the stored groups form a cycle
    // and saves work when two groups share a subgroup.
    if (!visited.insert(g).second) continue;
    RecordKind k = RecordKind::Unknown;
    ContentPtr c = loadLocked(g, &k);
    // An id that cannot be found, or that turns out not to be a group, is a dead end and not an
    // error.
    if (!c || k != RecordKind::Group) continue;
    // `c` keeps this list alive during the loop, and the ids are copied to the stack, so later
    // loads cannot disturb them.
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
  // Compares the book objects, so a person from another instance is refused even if the id exists
  // here as well.
  if (person->book_ != book_) return {kInvalidOperation, "the person is not in the group's address book"};
  Access a = access();
  if (!a.content) return a.error.isOk() ? notInBook() : a.error;
  try {
    // The person's handle may have outlived its record, so the book itself is asked.
    if (!book_->containsLocked(person->uniqueIdView())) return {kInvalidOperation, "the person is not in the address book"};
  } catch (const sql::SqlError& e) {
    return {kStorageError, e.what()};
  }
  auto& m = a.content->members;
  // The list holds no duplicates: a second add is an error, not a silent success.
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
  // Caught before anything is read; longer loops are found by the search below.
  if (group->uniqueIdView() == uniqueIdView()) return {kInvalidOperation, "a group cannot contain itself"};
  // Takes the lock without loading this group, because the search below loads others.
  Access a = access(false);
  try {
    if (!book_->containsLocked(group->uniqueIdView())) return {kInvalidOperation, "the subgroup is not in the address book"};
    // Loads other groups, so before this group's content is taken.
    if (book_->reachableLocked(std::string(group->uniqueIdView()), std::string(uniqueIdView())))
      return {kInvalidOperation, "the group would come to contain itself"};
  } catch (const sql::SqlError& e) {
    return {kStorageError, e.what()};
  }
  // The same lock has been held since access(), so what was checked above still holds when the
  // member is added.
  a.content = loadContent(&a.error);
  if (!a.content) return a.error.isOk() ? notInBook() : a.error;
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
  if (!a.content) return a.error.isOk() ? notInBook() : a.error;
  // Only the id is compared, so a person already deleted from the book can still be taken out of
  // the group.
  auto& m = a.content->members;
  auto it = std::find(m.begin(), m.end(), person->uniqueIdView());
  if (it == m.end()) return {kInvalidOperation, "the person is not a member"};
  book_->markModifiedLocked(uniqueIdView());
  m.erase(it);
  // The person's distribution choices go along with the membership, for all properties. erase()
  // answers the next position, so the loop steps on only when nothing was erased.
  for (auto d = a.content->distribution.begin(); d != a.content->distribution.end();)
    d = d->first.second == person->uniqueIdView() ? a.content->distribution.erase(d) : std::next(d);
  a.content->membersChanged = a.content->distributionChanged = true;
  a.content->modified = Date{a.now};
  return {};
}

// Takes out the link from this group only; the subgroup and its own members stay as they are.
Status Record::removeSubgroup(const RecordPtr& group) {
  if (kind_ != RecordKind::Group) return {kInvalidOperation, "only groups have subgroups"};
  if (!group || group->kind_ != RecordKind::Group) return {kInvalidOperation, "removeSubgroup takes a group"};
  if (!book_) return notInBook();
  Access a = access();
  if (!a.content) return a.error.isOk() ? notInBook() : a.error;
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
  // Locks directly, since the group lookup needs only this record's id and not its content.
  std::unique_lock<std::mutex> l(book_->mu_);
  try {
    // If a read throws, the groups gathered so far are returned and the error is not reported.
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
  // An explicit choice wins. Without one the answer falls back to the person's primary entry, then
  // to the first entry: for entries [h, w] with primary w it is w, and with a primary that matches
  // neither it is h.
  if (it != a.content->distribution.end()) return it->second;
  // The person is read below under this book's lock, which protects only records of this same
  // book.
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
  // The property belongs to the person, so the person schema is asked and not the group's.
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
    // Also the answer when the person is gone or cannot be read, or has no multi-value under this
    // property, since `found` then stays false.
    if (!found) return {kInvalidOperation, "the person's value has no entry " + *identifier};
  }
  // With nullopt the person is not loaded at all, so a choice can be cleared even if the entry it
  // named no longer exists.
  a.content = loadContent(&a.error);
  if (!a.content) return a.error.isOk() ? notInBook() : a.error;
  auto& m = a.content->members;
  if (std::find(m.begin(), m.end(), person->uniqueIdView()) == m.end())
    return {kInvalidOperation, "the person is not a member of the group"};
  std::pair<std::string, std::string> key{std::string(property), person->uniqueIdView()};
  auto it = a.content->distribution.find(key);
  if (identifier) {
    // Choosing the same entry again is no change, and neither is clearing a choice that was never
    // made.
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
  // The view borrows the content's properties and this record's id, so it is used only while `a`
  // holds the lock and the content. Passing a.now makes the match use the book's clock.
  RecordView view{kind_, uniqueIdView(), a.content->created, a.content->modified, &a.content->props};
  return ab::matches(e, view, MatchContext{a.now});
}

}  // namespace ab
