// NSDictionary / NSMutableDictionary / CFDictionary: one insertion-ordered
// hash table (open addressing over an entry vector) whose keys and values
// are handled by the dictionary's callbacks.
#include "foundation/foundation_private.h"

#include <algorithm>
#include <vector>

using xkt::fnd::obj;

// Lookups hash the key, probe the slot vector for an index and read the pair from the entry
// vector, so iteration follows insertion order whatever the hashes are. Public methods reach the
// table through a small core, chiefly getValue_, setValue_, removeValue_ and removeAll_, which
// pairs retains with releases through the callbacks stored beside the data. Object-style insertion
// passes through setObjectCopyingKey first, while copyFrom_ takes over the source's callbacks and
// retains its keys as they are. Callbacks must be in place before the first entry, because
// hashing, comparing and releasing all depend on them.
struct XktDictionaryTable {
  struct Entry {
    const void* key;
    const void* value;
    // Kept so that rebuild can re-slot entries without calling the hash callback, and so that find
    // can skip most unequal keys cheaply.
    CFHashCode hash;
    // A separate flag is needed because a null key or value is a legal entry when the callbacks
    // are null.
    bool live;
  };
  CFDictionaryKeyCallBacks kcb{};
  CFDictionaryValueCallBacks vcb{};
  std::vector<Entry> entries;   // insertion order, with dead entries
  std::vector<int32_t> slots;   // kEmpty, kDeleted or an index into entries
  size_t live = 0;
  // Deleted slots count because they lengthen probes just as live ones do; this sum is what
  // insertNew checks against the table size.
  size_t usedSlots = 0;         // live + deleted slots
  static constexpr int32_t kEmpty = -1;
  static constexpr int32_t kDeleted = -2;

  // Without a hash callback the pointer's own bits are the hash, which matches equal() falling
  // back to pointer identity.
  CFHashCode hashOf(const void* key) const {
    return kcb.hash != nullptr ? kcb.hash(key) : reinterpret_cast<CFHashCode>(key);
  }
  // Identical pointers match without asking the callback, so a key is found by its own address
  // whatever the callback would say.
  bool equal(const void* a, const void* b) const {
    if (a == b) return true;
    return kcb.equal != nullptr && kcb.equal(a, b) != 0;
  }
  // Works as a modulo because the slot count is a power of two. It must not be used while slots is
  // empty, where size() - 1 wraps around.
  size_t mask() const { return slots.size() - 1; }

  // Slot holding key, or -1.
  long find(const void* key, CFHashCode h) const {
    // A new table, or one just emptied by removeAll_, has no slots at all, and mask() would be
    // meaningless.
    if (slots.empty()) return -1;
    size_t i = xkt::fnd::mix(h) & mask();
    for (;;) {
      int32_t s = slots[i];
      // An empty slot ends the probe run. The loop terminates because insertNew keeps at least
      // half of the slots empty.
      if (s == kEmpty) return -1;
      // Deleted slots are negative too, but they are stepped over, since the key may sit further
      // along the run.
      if (s >= 0) {
        const Entry& e = entries[static_cast<size_t>(s)];
        if (e.hash == h && equal(e.key, key)) return static_cast<long>(i);
      }
      i = (i + 1) & mask();
    }
  }

  // Slot numbers and references to entries obtained before this call are invalid after it.
  void rebuild(size_t minCapacity) {
    // Drops dead entries in place (keeping the order of the others) and
    // re-slots the live ones. Shrinking keeps the vectors' memory (as a
    // vector does), so that a table emptied and filled again by turns
    // allocates and frees nothing; it goes with the dictionary.
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.live; }),
                  entries.end());
    // The slot count becomes the smallest power of two, from 8 up, that is at least 2 * wanted +
    // 2. For wanted = 5 that is 12, so 16 slots; for wanted = 3 it is 8.
    const size_t wanted = std::max(live, minCapacity);
    entries.reserve(wanted);
    size_t n = 8;
    while (n < 2 * wanted + 2) n <<= 1;
    slots.assign(n, kEmpty);
    // The stored keys are already distinct, so placing them needs no comparison, just the next
    // empty slot. Indices are taken after the compaction above, which moved the entries.
    for (size_t k = 0; k < entries.size(); ++k) {
      size_t i = xkt::fnd::mix(entries[k].hash) & mask();
      while (slots[i] != kEmpty) i = (i + 1) & mask();
      slots[i] = static_cast<int32_t>(k);
    }
    // The new slots hold no deleted marks, and the entries left are the live ones.
    usedSlots = entries.size();
  }

  // The caller must have checked with find that the key is absent, and must pass key and value
  // already retained; nothing here looks for duplicates.
  void insertNew(const void* key, const void* value, CFHashCode h) {
    // Keeps the load at one half or less. With 8 slots, the fourth entry gives 4 * 2 = 8 and fits;
    // the fifth gives 10 and rebuilds to 16. A table without slots gets its first 8 here.
    if ((usedSlots + 1) * 2 > slots.size()) rebuild(live + 1);
    size_t i = xkt::fnd::mix(h) & mask();
    while (slots[i] >= 0) i = (i + 1) & mask();
    // Reusing a deleted slot leaves the count alone, because that slot was already included in it.
    if (slots[i] == kEmpty) ++usedSlots;
    slots[i] = static_cast<int32_t>(entries.size());
    entries.push_back(Entry{key, value, h, true});
    ++live;
  }

  // The callback's return value is what gets stored, so a retain callback may substitute another
  // pointer.
  const void* retainKey(const void* k) const { return kcb.retain != nullptr ? kcb.retain(nullptr, k) : k; }
  const void* retainValue(const void* v) const {
    return vcb.retain != nullptr ? vcb.retain(nullptr, v) : v;
  }
  void releaseKey(const void* k) const {
    if (kcb.release != nullptr) kcb.release(nullptr, k);
  }
  void releaseValue(const void* v) const {
    if (vcb.release != nullptr) vcb.release(nullptr, v);
  }
};

namespace {

// Compares the five function pointers and leaves the version field out.
bool sameKeyCallBacks(const CFDictionaryKeyCallBacks& a, const CFDictionaryKeyCallBacks& b) {
  return a.retain == b.retain && a.release == b.release && a.copyDescription == b.copyDescription &&
         a.equal == b.equal && a.hash == b.hash;
}

// Builds, for example, "attempt to insert nil key from keys[2]". It does not return, so callers
// must give up what they own first.
[[noreturn]] void raiseNilEntry(const char* what, NSUInteger index) {
  xkt::fnd::raise(NSInvalidArgumentException,
                  "*** -[NSDictionary initWithObjects:forKeys:count:]: attempt to insert nil %s from "
                  "%s[%lu]",
                  what, std::string_view(what) == "key" ? "keys" : "objects",
                  static_cast<unsigned long>(index));
}

// Keys go in as the NS dictionaries store them: copied (when the dictionary
// retains its keys at all).
void setObjectCopyingKey(NSDictionary* d, id object, id key) {
  // Without a retain callback the table would not hold a copy alive, so the caller's pointer is
  // stored as it is.
  if (d->keyCallBacks_().retain == nullptr) {
    d->setValue_(key, object, NSDictionary::SetMode::set);
    return;
  }
  // The Ref owns the copy for the length of this call. A new entry takes its own retain in
  // setValue_; if an equal key is already present, the stored key stays and this copy is dropped.
  Ref<NSObject> copied = Ref<NSObject>::adopt(key->copy());
  d->setValue_(copied.get(), object, NSDictionary::SetMode::set);
}

// Reads the nil-terminated object, key, object, key ... list that follows
// `first`; a pair whose key is nil is kept, so the caller raises for it.
void collectObjectsAndKeys(id first, va_list ap, std::vector<id>& objects, std::vector<id>& keys) {
  // Objects sit at the odd positions, so the terminating nil is recognised there: "v1, k1, v2, k2,
  // nil" gives two pairs.
  for (id o = first; o != nil; o = va_arg(ap, id)) {
    id k = va_arg(ap, id);
    objects.push_back(o);
    keys.push_back(k);
    // In "v1, k1, v2, nil" the terminator is read as the key of v2. Reading on would run past the
    // end of the argument list.
    if (k == nil) break;
  }
}

// C++ cannot pass "..." on to another variadic function, so the message entry point gathers the
// pairs itself and calls the counted initializer.
id initWithObjectsAndKeysImp(id self, SEL, id first, ...) {
  std::vector<id> objects, keys;
  va_list ap;
  va_start(ap, first);
  collectObjectsAndKeys(first, ap, objects, keys);
  va_end(ap);
  return static_cast<NSDictionary*>(self)->initWithObjectsForKeysCount(objects.data(), keys.data(),
                                                                       objects.size());
}

}  // namespace

// ---------------------------------------------------------- NSDictionary

XKT_OBJC_CLASS_IMPL(NSDictionary, NSObject,
                    {"init", objc::imp<&NSDictionary::init>()},
                    {"initWithDictionary:", objc::imp<&NSDictionary::initWithDictionary>()},
                    {"initWithObjects:forKeys:count:",
                     objc::imp<&NSDictionary::initWithObjectsForKeysCount>()},
                    {"initWithObjectsAndKeys:", reinterpret_cast<IMP>(&initWithObjectsAndKeysImp)},
                    {"count", objc::imp<&NSDictionary::count>()},
                    {"objectForKey:", objc::imp<&NSDictionary::objectForKey>()},
                    {"allKeys", objc::imp<&NSDictionary::allKeys>()},
                    {"allValues", objc::imp<&NSDictionary::allValues>()},
                    {"allKeysForObject:", objc::imp<&NSDictionary::allKeysForObject>()},
                    {"keyEnumerator", objc::imp<&NSDictionary::keyEnumerator>()},
                    {"objectEnumerator", objc::imp<&NSDictionary::objectEnumerator>()},
                    {"isEqualToDictionary:", objc::imp<&NSDictionary::isEqualToDictionary>()},
                    {"description", objc::imp<&NSDictionary::description>()},
                    {"isEqual:", objc::imp<&NSDictionary::isEqual>()},
                    {"hash", objc::imp<&NSDictionary::hash>()},
                    {"copy", objc::imp<&NSDictionary::copy>()},
                    {"mutableCopy", objc::imp<&NSDictionary::mutableCopy>()})

namespace {
NSDictionary* dictionaryImp() { return NSDictionary::dictionary(); }
NSDictionary* dictionaryWithObjectForKeyImp(id o, id k) {
  return NSDictionary::dictionaryWithObjectForKey(o, k);
}
NSMutableDictionary* mutableDictionaryImp() { return NSMutableDictionary::dictionary(); }
NSMutableDictionary* mutableDictionaryWithCapacityImp(NSUInteger n) {
  return NSMutableDictionary::dictionaryWithCapacity(n);
}
// Constructing the file-scope object below registers the class methods during static
// initialization. NSMutableDictionary gets its own "dictionary" entry, so that the message sent to
// it creates a mutable instance.
struct NSDictionaryClassMethods {
  NSDictionaryClassMethods() {
    objc::addClassMethods(NSDictionary::class_(),
                          {{"dictionary", objc::classImp<&dictionaryImp>()},
                           {"dictionaryWithObject:forKey:",
                            objc::classImp<&dictionaryWithObjectForKeyImp>()}});
    objc::addClassMethods(NSMutableDictionary::class_(),
                          {{"dictionary", objc::classImp<&mutableDictionaryImp>()},
                           {"dictionaryWithCapacity:",
                            objc::classImp<&mutableDictionaryWithCapacityImp>()}});
  }
} gNSDictionaryClassMethods;
}  // namespace

NSDictionary::NSDictionary() : table_(new XktDictionaryTable()) {
  table_->kcb = kCFTypeDictionaryKeyCallBacks;
  table_->vcb = kCFTypeDictionaryValueCallBacks;
}

// The table stores raw pointers and has no destructor that releases them, so the entries must go
// through the callbacks before the table is deleted.
NSDictionary::~NSDictionary() {
  removeAll_();
  delete table_;
}

const CFDictionaryKeyCallBacks& NSDictionary::keyCallBacks_() const noexcept { return table_->kcb; }
const CFDictionaryValueCallBacks& NSDictionary::valueCallBacks_() const noexcept { return table_->vcb; }

// A null pointer selects callbacks that are all null: keys and values are then plain pointers,
// compared by identity and neither retained nor released. Nothing already stored is converted, so
// call this on an empty dictionary.
void NSDictionary::setCallBacks_(const CFDictionaryKeyCallBacks* k, const CFDictionaryValueCallBacks* v) {
  table_->kcb = k != nullptr ? *k : CFDictionaryKeyCallBacks{0, nullptr, nullptr, nullptr, nullptr, nullptr};
  table_->vcb = v != nullptr ? *v : CFDictionaryValueCallBacks{0, nullptr, nullptr, nullptr, nullptr};
}

// The result tells a missing key from a stored null value. On a miss *value is left untouched, and
// value may be null when just presence matters.
bool NSDictionary::getValue_(const void* key, const void** value) const {
  long s = table_->find(key, table_->hashOf(key));
  if (s < 0) return false;
  if (value != nullptr) *value = table_->entries[static_cast<size_t>(table_->slots[s])].value;
  return true;
}

// The mode decides what happens on a hit or a miss: add leaves an existing entry alone, replace
// ignores an absent key, and set handles both.
void NSDictionary::setValue_(const void* key, const void* value, SetMode mode) {
  XktDictionaryTable& t = *table_;
  CFHashCode h = t.hashOf(key);
  long s = t.find(key, h);
  if (s >= 0) {
    if (mode == SetMode::add) return;
    auto& e = t.entries[static_cast<size_t>(t.slots[s])];
    // The new value is retained before the old one is released, because they may be the same
    // object with no other owner. The stored key and its place in the order do not change.
    const void* nv = t.retainValue(value);
    const void* old = e.value;
    e.value = nv;
    t.releaseValue(old);
    return;
  }
  if (mode == SetMode::replace) return;
  const void* k = t.retainKey(key);
  const void* v = t.retainValue(value);
  t.insertNew(k, v, h);
}

// An absent key is ignored.
void NSDictionary::removeValue_(const void* key) {
  XktDictionaryTable& t = *table_;
  long s = t.find(key, t.hashOf(key));
  if (s < 0) return;
  auto& e = t.entries[static_cast<size_t>(t.slots[s])];
  // Saved now because the entry is cleared below and a rebuild may move or erase it.
  const void* k = e.key;
  const void* v = e.value;
  e.live = false;
  e.key = e.value = nullptr;
  // Marking the slot empty would cut the probe run. If A and B both start at slot 3 and B was
  // pushed to slot 4, a lookup of B would stop at A's freed slot.
  t.slots[s] = XktDictionaryTable::kDeleted;
  --t.live;
  // With no live entries left, resetting the slots also clears the deleted marks without a
  // rebuild. Otherwise compaction waits for the limit below: with 10 live entries, the vector must
  // hold more than 144.
  if (t.live == 0) {
    t.entries.clear();
    std::fill(t.slots.begin(), t.slots.end(), XktDictionaryTable::kEmpty);
    t.usedSlots = 0;
  } else if (t.entries.size() > 8 * t.live + 64) {
    // Shrunk only once it is mostly dead entries: a table emptied and filled
    // again by turns (the instance registry over a list of records) keeps
    // its room instead of rebuilding at every halving. Probes stay short
    // either way: deleted slots count towards the load that triggers a
    // rebuild on insertion.
    t.rebuild(t.live);
  }
  // Released last, when the table is consistent again, since a release can destroy an object whose
  // cleanup calls back into this dictionary.
  t.releaseKey(k);
  t.releaseValue(v);
}

void NSDictionary::removeAll_() {
  XktDictionaryTable& t = *table_;
  std::vector<XktDictionaryTable::Entry> gone;
  // The entries move to a local vector and the table is empty before the first release, so code
  // run by a release callback sees an empty dictionary and cannot disturb this loop.
  gone.swap(t.entries);
  t.slots.clear();
  t.live = 0;
  t.usedSlots = 0;
  for (const auto& e : gone) {
    if (!e.live) continue;
    t.releaseKey(e.key);
    t.releaseValue(e.value);
  }
}

// The capacity is a hint. Values not above the live count, or from 16777216 up, are ignored, and
// the table then grows as entries arrive.
void NSDictionary::reserve_(NSUInteger capacity) {
  if (capacity > table_->live && capacity < (1u << 24)) table_->rebuild(capacity);
}

void NSDictionary::applyFunction_(CFDictionaryApplierFunction applier, void* context) const {
  // The applier runs over a copy of the live entries, so adding or removing entries in it does not
  // invalidate the loop.
  std::vector<XktDictionaryTable::Entry> snapshot;
  for (const auto& e : table_->entries)
    if (e.live) snapshot.push_back(e);
  for (const auto& e : snapshot) applier(e.key, e.value, context);
}

bool NSDictionary::containsValue_(const void* value) const {
  for (const auto& e : table_->entries) {
    if (!e.live) continue;
    // Pointer identity is tried first and suffices when there is no equal callback. There is no
    // index on values, so this scans the entries.
    if (e.value == value) return true;
    if (table_->vcb.equal != nullptr && table_->vcb.equal(e.value, value)) return true;
  }
  return false;
}

// Meant for an empty receiver: the callbacks are replaced first, and entries already present would
// later be released through the wrong functions. Insertion in source order keeps that order.
void NSDictionary::copyFrom_(const NSDictionary* other) {
  setCallBacks_(&other->table_->kcb, &other->table_->vcb);
  reserve_(other->table_->live);
  for (const auto& e : other->table_->entries)
    if (e.live) setValue_(e.key, e.value, SetMode::set);
}

// ---- factories

NSDictionary* NSDictionary::dictionary() { return (new NSDictionary())->autorelease(); }

NSDictionary* NSDictionary::dictionaryWithObjectForKey(id object, id key) {
  return alloc()->initWithObjectsForKeysCount(&object, &key, 1)->autorelease();
}

NSDictionary* NSDictionary::dictionaryWithObjectsForKeysCount(const id* objects, const id* keys,
                                                              NSUInteger count) {
  return alloc()->initWithObjectsForKeysCount(objects, keys, count)->autorelease();
}

NSDictionary* NSDictionary::dictionaryWithObjectsAndKeys(id first, ...) {
  std::vector<id> objects, keys;
  va_list ap;
  va_start(ap, first);
  collectObjectsAndKeys(first, ap, objects, keys);
  va_end(ap);
  return dictionaryWithObjectsForKeysCount(objects.data(), keys.data(), objects.size());
}

// A nil array counts as empty, so two nil arrays give an empty dictionary, while nil with a
// non-empty array raises.
NSDictionary* NSDictionary::dictionaryWithObjectsForKeys(NSArray* objects, NSArray* keys) {
  NSUInteger no = objects != nil ? objects->count() : 0, nk = keys != nil ? keys->count() : 0;
  if (no != nk)
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[NSDictionary initWithObjects:forKeys:]: count of objects (%lu) differs "
                    "from count of keys (%lu)",
                    static_cast<unsigned long>(no), static_cast<unsigned long>(nk));
  // A nil array must not be dereferenced; with a count of zero the null pointers are never read.
  return dictionaryWithObjectsForKeysCount(no ? objects->objects().data() : nullptr,
                                           nk ? keys->objects().data() : nullptr, no);
}

NSDictionary* NSDictionary::dictionaryWithDictionary(NSDictionary* other) {
  return alloc()->initWithDictionary(other)->autorelease();
}

NSDictionary* NSDictionary::init() { return this; }

NSDictionary* NSDictionary::initWithDictionary(NSDictionary* other) {
  if (other == nil || other == this) return this;
  // Keys with the standard callbacks are objects and can be sent copy. Other keys may be plain
  // pointers, so that branch takes over the source's callbacks and lets them handle the keys.
  if (sameKeyCallBacks(other->table_->kcb, kCFTypeDictionaryKeyCallBacks)) {
    // An NS-style copy: keys copied again.
    reserve_(other->count());
    for (const auto& e : other->table_->entries)
      if (e.live) setObjectCopyingKey(this, obj(e.value), obj(e.key));
  } else {
    copyFrom_(other);
  }
  return this;
}

NSDictionary* NSDictionary::initWithObjectsForKeysCount(const id* objects, const id* keys,
                                                        NSUInteger count) {
  // The whole input is checked before anything is stored. The receiver is released before raising
  // because the caller never gets it back.
  for (NSUInteger i = 0; i < count; ++i) {
    if (objects[i] == nil) {
      release();
      raiseNilEntry("object", i);
    }
    if (keys[i] == nil) {
      release();
      raiseNilEntry("key", i);
    }
  }
  reserve_(count);
  // With duplicate keys the last value wins but the first position stays: keys a, b, a with values
  // 1, 2, 3 give a = 3, b = 2.
  for (NSUInteger i = 0; i < count; ++i) setObjectCopyingKey(this, objects[i], keys[i]);
  return this;
}

NSDictionary* NSDictionary::initWithObjectsAndKeys(id first, ...) {
  std::vector<id> objects, keys;
  va_list ap;
  va_start(ap, first);
  collectObjectsAndKeys(first, ap, objects, keys);
  va_end(ap);
  return initWithObjectsForKeysCount(objects.data(), keys.data(), objects.size());
}

// ---- queries

NSUInteger NSDictionary::count() const noexcept { return table_->live; }

// Returns nil for a nil key without consulting the table, so nil never reaches the hash callback
// from here.
id NSDictionary::objectForKey(id key) const {
  if (key == nil) return nil;
  const void* v = nullptr;
  return getValue_(key, &v) ? obj(v) : nil;
}

NSArray* NSDictionary::allKeys() const {
  std::vector<id> v;
  v.reserve(table_->live);
  for (const auto& e : table_->entries)
    if (e.live) v.push_back(obj(e.key));
  return NSArray::arrayWithVector(v);
}

NSArray* NSDictionary::allValues() const {
  std::vector<id> v;
  v.reserve(table_->live);
  for (const auto& e : table_->entries)
    if (e.live) v.push_back(obj(e.value));
  return NSArray::arrayWithVector(v);
}

// Matches with isEqual rather than the value callback, so the values must be objects. A nil
// argument gives an empty array.
NSArray* NSDictionary::allKeysForObject(id anObject) const {
  std::vector<id> v;
  for (const auto& e : table_->entries)
    if (e.live && anObject != nil && obj(e.value) != nil && obj(e.value)->isEqual(anObject))
      v.push_back(obj(e.key));
  return NSArray::arrayWithVector(v);
}

// The enumerator walks an array built at this moment, so later changes to the dictionary do not
// show up in it.
NSEnumerator* NSDictionary::keyEnumerator() const {
  return NSEnumerator::enumeratorWithArray_(allKeys(), false);
}

NSEnumerator* NSDictionary::objectEnumerator() const {
  return NSEnumerator::enumeratorWithArray_(allValues(), false);
}

BOOL NSDictionary::isEqualToDictionary(NSDictionary* other) const {
  if (other == this) return YES;
  // With equal counts and distinct keys, finding every key of this dictionary in the other one is
  // enough; no reverse pass is needed. Order plays no part.
  if (other == nil || other->count() != count()) return NO;
  for (const auto& e : table_->entries) {
    if (!e.live) continue;
    const void* ov = nullptr;
    // The key lookup uses the other dictionary's callbacks, whereas the values below are compared
    // with this one's.
    if (!other->getValue_(e.key, &ov)) return NO;
    if (ov == e.value) continue;
    if (table_->vcb.equal == nullptr || !table_->vcb.equal(e.value, ov)) return NO;
  }
  return YES;
}

void NSDictionary::forEach(const std::function<void(id key, id value)>& fn) const {
  // Indexing, with the size reread on each turn, survives fn adding entries and thereby
  // reallocating the vector, which would invalidate iterators.
  for (size_t i = 0; i < table_->entries.size(); ++i) {
    const auto& e = table_->entries[i];
    if (e.live) fn(obj(e.key), obj(e.value));
  }
}

NSString* NSDictionary::description() const { return descriptionWithIndent_(0); }

NSString* NSDictionary::descriptionWithIndent_(unsigned level) const {
  // The description callback shows whether the pointers can be treated as objects; with any other
  // callback they are formatted through it and never sent messages.
  const bool objectKeys = table_->kcb.copyDescription == kCFTypeDictionaryKeyCallBacks.copyDescription;
  const bool objectValues =
      table_->vcb.copyDescription == kCFTypeDictionaryValueCallBacks.copyDescription;
  std::u16string out = u"{\n";
  for (const auto& e : table_->entries) {
    if (!e.live) continue;
    xkt::fnd::appendIndent(out, level + 1);
    if (objectKeys) xkt::fnd::appendElementDescription(out, obj(e.key), level + 1);
    else xkt::fnd::appendCallbackDescription(out, e.key, table_->kcb.copyDescription, level + 1);
    out += u" = ";
    if (objectValues) xkt::fnd::appendElementDescription(out, obj(e.value), level + 1);
    else xkt::fnd::appendCallbackDescription(out, e.value, table_->vcb.copyDescription, level + 1);
    out += u";\n";
  }
  // The closing brace sits at the caller's level and the pairs one deeper, so nested dictionaries
  // line up.
  xkt::fnd::appendIndent(out, level);
  out += u"}";
  return xkt::fnd::autoString(std::move(out));
}

BOOL NSDictionary::isEqual(const NSObject* other) const {
  if (other == this) return YES;
  const NSDictionary* d = dynamic_cast<const NSDictionary*>(other);
  return d != nullptr ? isEqualToDictionary(const_cast<NSDictionary*>(d)) : NO;
}

// Equal dictionaries have equal counts, so this agrees with isEqual at constant cost; dictionaries
// of the same size do collide.
NSUInteger NSDictionary::hash() const { return count(); }

NSDictionary* NSDictionary::copy() const {
  // An immutable dictionary can stand for its own copy with one more reference. A mutable one
  // needs a separate immutable object; either way the caller owns the result.
  if (dynamic_cast<const NSMutableDictionary*>(this) == nullptr)
    return const_cast<NSDictionary*>(this)->retain();
  NSDictionary* d = new NSDictionary();
  d->copyFrom_(this);
  return d;
}

NSObject* NSDictionary::mutableCopy() const {
  NSMutableDictionary* d = NSMutableDictionary::alloc()->init();
  d->copyFrom_(this);
  return d;
}

// --------------------------------------------------- NSMutableDictionary

XKT_OBJC_CLASS_IMPL(NSMutableDictionary, NSDictionary,
                    {"init", objc::imp<&NSMutableDictionary::init>()},
                    {"initWithCapacity:", objc::imp<&NSMutableDictionary::initWithCapacity>()},
                    {"initWithDictionary:", objc::imp<&NSMutableDictionary::initWithDictionary>()},
                    {"setObject:forKey:", objc::imp<&NSMutableDictionary::setObjectForKey>()},
                    {"removeObjectForKey:", objc::imp<&NSMutableDictionary::removeObjectForKey>()},
                    {"removeAllObjects", objc::imp<&NSMutableDictionary::removeAllObjects>()},
                    {"removeObjectsForKeys:", objc::imp<&NSMutableDictionary::removeObjectsForKeys>()},
                    {"addEntriesFromDictionary:",
                     objc::imp<&NSMutableDictionary::addEntriesFromDictionary>()},
                    {"setDictionary:", objc::imp<&NSMutableDictionary::setDictionary>()})

NSMutableDictionary::~NSMutableDictionary() = default;

NSMutableDictionary* NSMutableDictionary::dictionary() { return (new NSMutableDictionary())->autorelease(); }

NSMutableDictionary* NSMutableDictionary::dictionaryWithCapacity(NSUInteger numItems) {
  return alloc()->initWithCapacity(numItems)->autorelease();
}

NSMutableDictionary* NSMutableDictionary::dictionaryWithObjectForKey(id object, id key) {
  NSMutableDictionary* d = dictionary();
  d->setObjectForKey(object, key);
  return d;
}

NSMutableDictionary* NSMutableDictionary::dictionaryWithObjectsAndKeys(id first, ...) {
  NSMutableDictionary* d = dictionary();
  va_list ap;
  va_start(ap, first);
  // Pairs are stored as they are read, so here a later duplicate key replaces the value set by an
  // earlier one.
  for (id o = first; o != nil; o = va_arg(ap, id)) {
    id k = va_arg(ap, id);
    if (k == nil) {
      // raise does not return, so va_end has to come first. The dictionary is already autoreleased
      // and needs no cleanup.
      va_end(ap);
      xkt::fnd::raise(NSInvalidArgumentException,
                      "*** +[NSMutableDictionary dictionaryWithObjectsAndKeys:]: second object of "
                      "each pair must be non-nil");
    }
    d->setObjectForKey(o, k);
  }
  va_end(ap);
  return d;
}

NSMutableDictionary* NSMutableDictionary::dictionaryWithDictionary(NSDictionary* other) {
  return alloc()->initWithDictionary(other)->autorelease();
}

NSMutableDictionary* NSMutableDictionary::init() { return this; }

NSMutableDictionary* NSMutableDictionary::initWithCapacity(NSUInteger numItems) {
  reserve_(numItems);
  return this;
}

NSMutableDictionary* NSMutableDictionary::initWithDictionary(NSDictionary* other) {
  // The downcast holds because the base method returns this on each of its paths.
  return static_cast<NSMutableDictionary*>(NSDictionary::initWithDictionary(other));
}

void NSMutableDictionary::setObjectForKey(id anObject, id aKey) {
  // The key is checked first because the message for a nil object asks the key for its
  // description.
  if (aKey == nil)
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[__NSDictionaryM setObject:forKey:]: key cannot be nil");
  if (anObject == nil) {
    NSString* d = aKey->description();
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[__NSDictionaryM setObject:forKey:]: object cannot be nil (key: %s)",
                    d != nil ? d->UTF8String() : "(null)");
  }
  setObjectCopyingKey(this, anObject, aKey);
}

void NSMutableDictionary::removeObjectForKey(id aKey) {
  if (aKey == nil)
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[__NSDictionaryM removeObjectForKey:]: key cannot be nil");
  removeValue_(aKey);
}

void NSMutableDictionary::removeAllObjects() { removeAll_(); }

void NSMutableDictionary::removeObjectsForKeys(NSArray* keyArray) {
  if (keyArray == nil) return;
  // Keys that are absent are skipped, unlike nil arguments to removeObjectForKey, which raise.
  for (id k : *keyArray) removeValue_(k);
}

void NSMutableDictionary::addEntriesFromDictionary(NSDictionary* other) {
  if (other == nil || other == this) return;
  // Keys already present take the other dictionary's value but keep their stored key and position;
  // new ones are appended in the other's order.
  other->forEach([this](id k, id v) { setObjectCopyingKey(this, v, k); });
}

void NSMutableDictionary::setDictionary(NSDictionary* other) {
  // Without this check the removal below would empty the source as well.
  if (other == this) return;
  // Emptying this dictionary may drop the last other reference to the source, for instance when it
  // is stored here as a value, so it is held until the entries are copied.
  Ref<NSDictionary> keep = Ref<NSDictionary>::retain(other);
  removeAll_();
  if (other != nil) addEntriesFromDictionary(other);
}
