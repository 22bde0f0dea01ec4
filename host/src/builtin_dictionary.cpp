// The Dictionary class: keys and values of any type, in insertion order.
#include "builtins.h"

#include "platform_glue.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xkt::host::detail {

namespace {

// ---- Dictionary -------------------------------------------------------------------

struct DictEntry {
  REALobjectStruct* keyObject;  // variant box or object, one reference; null for nil
  Value key;                    // the key's contents, for comparison
  REALobjectStruct* value;      // one reference; null for nil
};

struct DictData {
  // Guards entries and index. The methods below do not take it, so callers lock first;
  // dictDestructor calls clear without it.
  std::mutex mutex;
  std::vector<DictEntry> entries;  // insertion order
  // Key hash to position in entries. Different keys may share a hash, hence the multimap.
  std::unordered_multimap<size_t, size_t> index;

  // hash must be variantKeyHash of the same key. Equal hashes only nominate candidates;
  // variantKeysEqual decides. Returns the position, or -1.
  long find(const Value& key, size_t hash) const {
    auto [b, e] = index.equal_range(hash);
    for (auto it = b; it != e; ++it) {
      if (variantKeysEqual(entries[it->second].key, key)) return static_cast<long>(it->second);
    }
    return -1;
  }
  // Needed when positions shift: erasing entry 1 of 4 moves entries 2 and 3 to 1 and 2, while the
  // index still names the old places.
  void reindex() {
    index.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
      index.emplace(variantKeyHash(entries[i].key), i);
    }
  }
  void clear() {
    for (DictEntry& e : entries) {
      unlockObject(e.keyObject);
      unlockObject(e.value);
    }
    entries.clear();
    index.clear();
  }
};

// The object's data block holds just a pointer, since the mutex and containers need real C++
// construction; dictConstructor makes the DictData and dictDestructor deletes it. Does not check
// o, unlike dict.
DictData*& dictSlot(REALobjectStruct* o) {
  return *static_cast<DictData**>(dataBlock(o, gBuiltins[static_cast<int>(Builtin::Dictionary)]));
}

DictData* dict(REALobjectStruct* o) {
  if (o == nullptr || !classOf(o)->is(Builtin::Dictionary)) return nullptr;
  return dictSlot(o);
}

void dictConstructor(REALobjectStruct* o) { dictSlot(o) = new DictData; }
void dictDestructor(REALobjectStruct* o) {
  DictData*& d = dictSlot(o);
  if (d) {
    d->clear();
    delete d;
    d = nullptr;
  }
}

std::string keyText(const Value& k) { return k.describe(); }

REALobjectStruct* dictValueGet(REALobjectStruct* o, REALobjectStruct* key) {
  DictData* d = dict(o);
  if (d == nullptr) return nullptr;
  // Keys are compared by their unboxed contents, so two different boxes with equal contents find
  // the same entry.
  const Value k = unboxObject(key);
  std::lock_guard lock(d->mutex);
  const long i = d->find(k, variantKeyHash(k));
  if (i < 0) {
    raiseBuiltin("KeyNotFoundException", "the Dictionary has no key " + keyText(k));
    return nullptr;
  }
  REALobjectStruct* v = d->entries[static_cast<size_t>(i)].value;
  // The caller gets its own reference, taken under the lock so that another thread cannot remove
  // the entry and release the value first.
  lockObject(v);
  return v;
}

void dictValueSet(REALobjectStruct* o, REALobjectStruct* key, REALobjectStruct* value) {
  DictData* d = dict(o);
  if (d == nullptr) return;
  Value k = unboxObject(key);
  const size_t h = variantKeyHash(k);
  std::lock_guard lock(d->mutex);
  const long i = d->find(k, h);
  // Locked before the old value is unlocked, so that assigning the value already stored does not
  // destroy it in between.
  lockObject(value);
  if (i >= 0) {
    // An existing key keeps its place in the order and its first key object; only the value
    // changes.
    DictEntry& e = d->entries[static_cast<size_t>(i)];
    unlockObject(e.value);
    e.value = value;
    return;
  }
  lockObject(key);
  d->entries.push_back(DictEntry{key, std::move(k), value});
  // The new entry goes at the end, so the positions already in the index stay right and no reindex
  // is needed.
  d->index.emplace(h, d->entries.size() - 1);
}

REALobjectStruct* dictKey(REALobjectStruct* o, long index) {
  DictData* d = dict(o);
  if (d == nullptr) return nullptr;
  std::lock_guard lock(d->mutex);
  // Positions count from 0 in insertion order, and a removal shifts the later ones down.
  if (index < 0 || static_cast<size_t>(index) >= d->entries.size()) {
    raiseBuiltin("OutOfBoundsException", "Dictionary key index " + std::to_string(index) +
                                             " is out of bounds");
    return nullptr;
  }
  REALobjectStruct* k = d->entries[static_cast<size_t>(index)].keyObject;
  lockObject(k);
  return k;
}

unsigned char dictHasKey(REALobjectStruct* o, REALobjectStruct* key) {
  DictData* d = dict(o);
  if (d == nullptr) return 0;
  const Value k = unboxObject(key);
  std::lock_guard lock(d->mutex);
  return d->find(k, variantKeyHash(k)) >= 0 ? 1 : 0;
}

void dictRemove(REALobjectStruct* o, REALobjectStruct* key) {
  DictData* d = dict(o);
  if (d == nullptr) return;
  const Value k = unboxObject(key);
  std::lock_guard lock(d->mutex);
  const long i = d->find(k, variantKeyHash(k));
  if (i < 0) {
    raiseBuiltin("KeyNotFoundException", "the Dictionary has no key " + keyText(k));
    return;
  }
  DictEntry& e = d->entries[static_cast<size_t>(i)];
  unlockObject(e.keyObject);
  unlockObject(e.value);
  d->entries.erase(d->entries.begin() + i);
  d->reindex();
}

void dictClear(REALobjectStruct* o) {
  if (DictData* d = dict(o)) {
    std::lock_guard lock(d->mutex);
    d->clear();
  }
}

REALobjectStruct* dictLookup(REALobjectStruct* o, REALobjectStruct* key, REALobjectStruct* dflt) {
  DictData* d = dict(o);
  REALobjectStruct* v = dflt;
  if (d != nullptr) {
    const Value k = unboxObject(key);
    std::lock_guard lock(d->mutex);
    const long i = d->find(k, variantKeyHash(k));
    if (i >= 0) v = d->entries[static_cast<size_t>(i)].value;
  }
  // The default and a stored value are both returned with a new reference, so the caller releases
  // the result in either case.
  lockObject(v);
  return v;
}

REALobjectStruct* dictList(REALobjectStruct* o, bool keys) {
  // Upper bound -1 makes an empty array, which is returned as it is when o is no dictionary or the
  // storage below cannot be allocated.
  REALobjectStruct* a = newArray(kREALArrayTypeObject, -1, gBuiltins[static_cast<int>(Builtin::Variant)]);
  DictData* d = dict(o);
  if (d == nullptr || a == nullptr) return a;
  std::lock_guard lock(d->mutex);
  ArrayData* ad = arrayData(a);
  // At least one slot is asked for, because calloc of zero may return null and an empty dictionary
  // would look like a failure.
  auto** storage = static_cast<REALobjectStruct**>(
      std::calloc(std::max<size_t>(d->entries.size(), 1), sizeof(REALobjectStruct*)));
  if (storage == nullptr) return a;
  for (size_t i = 0; i < d->entries.size(); ++i) {
    REALobjectStruct* x = keys ? d->entries[i].keyObject : d->entries[i].value;
    lockObject(x);
    storage[i] = x;
  }
  // newArray already gave the array a buffer, so that one is freed before the swap. count and
  // capacity must then match the new storage, which growArray may resize and arrayDestructor
  // frees.
  std::free(a->hostWord2);
  a->hostWord2 = storage;
  ad->count = d->entries.size();
  ad->capacity = std::max<size_t>(d->entries.size(), 1);
  return a;
}
// Both lists follow insertion order, so Keys and Values match by position while the dictionary is
// unchanged.
REALobjectStruct* dictKeys(REALobjectStruct* o) { return dictList(o, true); }
REALobjectStruct* dictValues(REALobjectStruct* o) { return dictList(o, false); }

long dictCountGet(REALobjectStruct* o, long) {
  DictData* d = dict(o);
  if (d == nullptr) return 0;
  std::lock_guard lock(d->mutex);
  return static_cast<long>(d->entries.size());
}

REALproperty gDictProps[] = {
    {0, "Count", "Integer", 0, FN(dictCountGet), nullptr, 0, 0, 0, 0},
};
REALmethodDefinition gDictMethods[] = {
    {FN(dictValueGet), nullptr, "Value(key As Variant) As Variant", 0},
    {FN(dictValueSet), nullptr, "Value(key As Variant, Assigns _value As Variant)", 0},
    {FN(dictKey), nullptr, "Key(index As Integer) As Variant", 0},
    {FN(dictHasKey), nullptr, "HasKey(key As Variant) As Boolean", 0},
    {FN(dictRemove), nullptr, "Remove(key As Variant)", 0},
    {FN(dictClear), nullptr, "Clear", 0},
    {FN(dictLookup), nullptr, "Lookup(key As Variant, defaultValue As Variant) As Variant", 0},
    {FN(dictKeys), nullptr, "Keys As Variant()", 0},
    {FN(dictValues), nullptr, "Values As Variant()", 0},
};
REALclassDefinition gDictClass = classRecord({
    .name = "Dictionary",
    .dataSize = sizeof(DictData*),
    .constructor = dictConstructor,
    .destructor = dictDestructor,
    .properties = gDictProps,
    .methods = gDictMethods,
});

}  // namespace

REALclassDefinition& dictionaryRecord() { return gDictClass; }

}  // namespace xkt::host::detail
