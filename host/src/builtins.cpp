// The host's own classes, defined with the same records plug-ins use:
// Variant boxes, Date, Dictionary, MemoryBlock, FolderItem, Window,
// RuntimeException and its subclasses, and arrays.
#include "host_internal.h"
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

#define FN(f) reinterpret_cast<void*>(&(f))

HostClass* gBuiltins[10] = {};

HostClass* registerBuiltin(REALclassDefinition& rec, Builtin kind) {
  std::string problem;
  HostClass* c = registerClass(&rec, "", true, kind, &problem);
  if (c == nullptr) std::abort();  // the host's own tables are wrong
  return c;
}

// ---- Variant boxes ------------------------------------------------------------

enum class VKind : int32_t { Boolean, Integer, Int32, UInt32, Int64, UInt64, Single, Double, String };

struct VariantData {
  VKind kind;
  int32_t pad;
  union {
    int64_t i;
    uint64_t u;
    double d;
    float f;
    REALstringStruct* s;
  };
};
static_assert(sizeof(VariantData) == 16);

VariantData* boxData(REALobjectStruct* o) noexcept {
  if (o == nullptr || !classOf(o)->is(Builtin::Variant)) return nullptr;
  return static_cast<VariantData*>(dataBlock(o, gBuiltins[static_cast<int>(Builtin::Variant)]));
}

void variantDestructor(REALobjectStruct* o) {
  VariantData* d = boxData(o);
  if (d && d->kind == VKind::String) unlockString(d->s);
}

double parseNumber(const REALstringStruct* s) {
  const std::string t = utf8OrEmpty(s);
  const char* p = t.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (p[0] == '&' && (p[1] == 'h' || p[1] == 'H')) {
    return static_cast<double>(std::strtoull(p + 2, nullptr, 16));
  }
  return std::strtod(p, nullptr);
}

int64_t parseInteger(const REALstringStruct* s) {
  const std::string t = utf8OrEmpty(s);
  const char* p = t.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (p[0] == '&' && (p[1] == 'h' || p[1] == 'H')) {
    return static_cast<int64_t>(std::strtoull(p + 2, nullptr, 16));
  }
  char* end = nullptr;
  const long long v = std::strtoll(p, &end, 10);
  if (end != nullptr && (*end == '.' || *end == 'e' || *end == 'E')) {
    return static_cast<int64_t>(std::strtod(p, nullptr));
  }
  return v;
}

}  // namespace

int64_t variantInt64(REALobjectStruct* o) {
  VariantData* d = boxData(o);
  if (d == nullptr) return 0;
  switch (d->kind) {
    case VKind::Boolean: return d->i != 0 ? 1 : 0;
    case VKind::Integer: case VKind::Int32: case VKind::Int64: return d->i;
    case VKind::UInt32: case VKind::UInt64: return static_cast<int64_t>(d->u);
    case VKind::Single: return std::isfinite(d->f) ? static_cast<int64_t>(d->f) : 0;
    case VKind::Double: return std::isfinite(d->d) ? static_cast<int64_t>(d->d) : 0;
    case VKind::String: return parseInteger(d->s);
  }
  return 0;
}

double variantDouble(REALobjectStruct* o) {
  VariantData* d = boxData(o);
  if (d == nullptr) return 0.0;
  switch (d->kind) {
    case VKind::Boolean: return d->i != 0 ? 1.0 : 0.0;
    case VKind::Integer: case VKind::Int32: case VKind::Int64: return static_cast<double>(d->i);
    case VKind::UInt32: case VKind::UInt64: return static_cast<double>(d->u);
    case VKind::Single: return d->f;
    case VKind::Double: return d->d;
    case VKind::String: return parseNumber(d->s);
  }
  return 0.0;
}

namespace {

std::string formatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

}  // namespace

// A new string with the variant's text, or null (the absent string).
REALstringStruct* variantString(REALobjectStruct* o) {
  if (o == nullptr) return nullptr;
  if (DateFields* f = dateFields(o)) return newUtf8String(dateText(*f));
  VariantData* d = boxData(o);
  if (d == nullptr) return nullptr;
  switch (d->kind) {
    case VKind::String: lockString(d->s); return d->s;
    case VKind::Boolean: return newUtf8String(d->i != 0 ? "True" : "False");
    case VKind::Integer: case VKind::Int32: case VKind::Int64:
      return newUtf8String(std::to_string(d->i));
    case VKind::UInt32: case VKind::UInt64: return newUtf8String(std::to_string(d->u));
    case VKind::Single: return newUtf8String(formatDouble(d->f));
    case VKind::Double: return newUtf8String(formatDouble(d->d));
  }
  return nullptr;
}

namespace {

// Property getters every object answers (the variant view).
int32_t vTypeGet(REALobjectStruct* o, long) { return varTypeOf(o); }
int32_t vIntegerGet(REALobjectStruct* o, long) { return static_cast<int32_t>(variantInt64(o)); }
long long vInt64Get(REALobjectStruct* o, long) { return variantInt64(o); }
double vDoubleGet(REALobjectStruct* o, long) { return variantDouble(o); }
float vSingleGet(REALobjectStruct* o, long) { return static_cast<float>(variantDouble(o)); }
unsigned char vBooleanGet(REALobjectStruct* o, long) {
  VariantData* d = boxData(o);
  if (d == nullptr) return 0;
  if (d->kind == VKind::String) {
    return text::equalsIgnoringCase(utf8OrEmpty(d->s), "true") ? 1 : 0;
  }
  return variantDouble(o) != 0.0 ? 1 : 0;
}
REALstringStruct* vStringGet(REALobjectStruct* o, long) { return variantString(o); }
REALobjectStruct* vDateGet(REALobjectStruct* o, long) {
  if (o != nullptr && dateFields(o) != nullptr) {
    lockObject(o);
    return o;
  }
  return nullptr;
}
REALobjectStruct* vObjectGet(REALobjectStruct* o, long) {
  if (o == nullptr || boxData(o) != nullptr) return nullptr;
  lockObject(o);
  return o;
}
unsigned char vIsNumericGet(REALobjectStruct* o, long) {
  VariantData* d = boxData(o);
  return d != nullptr && d->kind != VKind::String && d->kind != VKind::Boolean ? 1 : 0;
}

REALproperty gVariantProps[] = {
    {0, "Type", "Int32", 0, FN(vTypeGet), nullptr, 0, 0, 0, 0},
    {0, "IntegerValue", "Int32", 0, FN(vIntegerGet), nullptr, 0, 0, 0, 0},
    {0, "LongValue", "Int64", 0, FN(vInt64Get), nullptr, 0, 0, 0, 0},
    {0, "Int64Value", "Int64", 0, FN(vInt64Get), nullptr, 0, 0, 0, 0},
    {0, "DoubleValue", "Double", 0, FN(vDoubleGet), nullptr, 0, 0, 0, 0},
    {0, "SingleValue", "Single", 0, FN(vSingleGet), nullptr, 0, 0, 0, 0},
    {0, "BooleanValue", "Boolean", 0, FN(vBooleanGet), nullptr, 0, 0, 0, 0},
    {0, "StringValue", "String", 0, FN(vStringGet), nullptr, 0, 0, 0, 0},
    {0, "DateValue", "Date", 0, FN(vDateGet), nullptr, 0, 0, 0, 0},
    {0, "ObjectValue", "Object", 0, FN(vObjectGet), nullptr, 0, 0, 0, 0},
    {0, "IsNumeric", "Boolean", 0, FN(vIsNumericGet), nullptr, 0, 0, 0, 0},
};

REALclassDefinition gVariantClass = {
    9, "Variant", nullptr, sizeof(VariantData), 0, nullptr, variantDestructor,
    gVariantProps, std::size(gVariantProps), nullptr, 0, nullptr, 0, {}, nullptr, 0, 0, {}, nullptr, 0};

// ---- Date -----------------------------------------------------------------------

long daysFromCivil(long y, long m, long d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(long z, long& y, long& m, long& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

const long kDays1904 = daysFromCivil(1904, 1, 1);

// Wall-clock seconds since 1904-01-01 00:00:00 (components normalised).
double wallSeconds(const DateFields& f) {
  // Months outside 1...12 carry into the year.
  long y = f.year, m = f.month - 1;
  y += m >= 0 ? m / 12 : -((11 - m) / 12);
  m = ((m % 12) + 12) % 12 + 1;
  const long days = daysFromCivil(y, m, 1) + (f.day - 1) - kDays1904;
  return static_cast<double>(days) * 86400.0 + static_cast<double>(f.hour) * 3600.0 +
         static_cast<double>(f.minute) * 60.0 + static_cast<double>(f.second);
}

DateFields fromWallSeconds(double total) {
  const double whole = std::floor(total);
  long days = static_cast<long>(std::floor(whole / 86400.0));
  long rest = static_cast<long>(whole - static_cast<double>(days) * 86400.0);
  DateFields f{};
  civilFromDays(days + kDays1904, f.year, f.month, f.day);
  f.hour = rest / 3600;
  f.minute = (rest / 60) % 60;
  f.second = rest % 60;
  return f;
}

void dateConstructor(REALobjectStruct* o) {
  if (DateFields* f = dateFields(o)) *f = dateFromUnix(static_cast<double>(std::time(nullptr)));
}

void dateConstruct3(REALobjectStruct* o, long y, long m, long d) {
  if (DateFields* f = dateFields(o)) *f = DateFields{y, m, d, 0, 0, 0};
}
void dateConstruct6(REALobjectStruct* o, long y, long m, long d, long h, long mi, long s) {
  if (DateFields* f = dateFields(o)) *f = DateFields{y, m, d, h, mi, s};
}
double dateTotalGet(REALobjectStruct* o, long) {
  DateFields* f = dateFields(o);
  return f ? wallSeconds(*f) : 0.0;
}
void dateTotalSet(REALobjectStruct* o, long, double v) {
  if (DateFields* f = dateFields(o)) *f = fromWallSeconds(v);
}
REALstringStruct* dateSqlGet(REALobjectStruct* o, long) {
  DateFields* f = dateFields(o);
  return f ? newUtf8String(dateText(fromWallSeconds(wallSeconds(*f)))) : nullptr;
}
long dateDayOfWeekGet(REALobjectStruct* o, long) {
  DateFields* f = dateFields(o);
  if (f == nullptr) return 0;
  const DateFields n = fromWallSeconds(wallSeconds(*f));
  const long days = daysFromCivil(n.year, n.month, n.day);  // 1970-01-01 was a Thursday
  return ((days % 7) + 7 + 4) % 7 + 1;                       // 1 Sunday ... 7 Saturday
}

REALproperty gDateProps[] = {
    {0, "Year", "Integer", 0, REALstandardAccessor, REALstandardAccessor, 0, 0, 0, 0},
    {0, "Month", "Integer", 0, REALstandardAccessor, REALstandardAccessor, 8, 0, 0, 0},
    {0, "Day", "Integer", 0, REALstandardAccessor, REALstandardAccessor, 16, 0, 0, 0},
    {0, "Hour", "Integer", 0, REALstandardAccessor, REALstandardAccessor, 24, 0, 0, 0},
    {0, "Minute", "Integer", 0, REALstandardAccessor, REALstandardAccessor, 32, 0, 0, 0},
    {0, "Second", "Integer", 0, REALstandardAccessor, REALstandardAccessor, 40, 0, 0, 0},
    {0, "TotalSeconds", "Double", 0, FN(dateTotalGet), FN(dateTotalSet), 0, 0, 0, 0},
    {0, "SQLDateTime", "String", 0, FN(dateSqlGet), nullptr, 0, 0, 0, 0},
    {0, "DayOfWeek", "Integer", 0, FN(dateDayOfWeekGet), nullptr, 0, 0, 0, 0},
};
REALmethodDefinition gDateMethods[] = {
    {FN(dateConstruct3), nullptr,
     "Constructor(year As Integer, month As Integer, day As Integer)", 0},
    {FN(dateConstruct6), nullptr,
     "Constructor(year As Integer, month As Integer, day As Integer, hour As Integer, minute As "
     "Integer, second As Integer)",
     0},
};
REALclassDefinition gDateClass = {
    9, "Date", nullptr, sizeof(DateFields), 0, dateConstructor, nullptr,
    gDateProps, std::size(gDateProps), gDateMethods, std::size(gDateMethods), nullptr, 0, {},
    nullptr, 0, 0, {}, nullptr, 0};

// ---- Dictionary -------------------------------------------------------------------

struct DictEntry {
  REALobjectStruct* keyObject;  // variant box or object, one reference; null for nil
  Value key;                    // the key's contents, for comparison
  REALobjectStruct* value;      // one reference; null for nil
};

struct DictData {
  std::mutex mutex;
  std::vector<DictEntry> entries;  // insertion order
  std::unordered_multimap<size_t, size_t> index;

  long find(const Value& key, size_t hash) const {
    auto [b, e] = index.equal_range(hash);
    for (auto it = b; it != e; ++it) {
      if (variantKeysEqual(entries[it->second].key, key)) return static_cast<long>(it->second);
    }
    return -1;
  }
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
  const Value k = unboxObject(key);
  std::lock_guard lock(d->mutex);
  const long i = d->find(k, variantKeyHash(k));
  if (i < 0) {
    raiseBuiltin("KeyNotFoundException", "the Dictionary has no key " + keyText(k));
    return nullptr;
  }
  REALobjectStruct* v = d->entries[static_cast<size_t>(i)].value;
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
  lockObject(value);
  if (i >= 0) {
    DictEntry& e = d->entries[static_cast<size_t>(i)];
    unlockObject(e.value);
    e.value = value;
    return;
  }
  lockObject(key);
  d->entries.push_back(DictEntry{key, std::move(k), value});
  d->index.emplace(h, d->entries.size() - 1);
}

REALobjectStruct* dictKey(REALobjectStruct* o, long index) {
  DictData* d = dict(o);
  if (d == nullptr) return nullptr;
  std::lock_guard lock(d->mutex);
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
  lockObject(v);
  return v;
}

REALobjectStruct* dictList(REALobjectStruct* o, bool keys) {
  REALobjectStruct* a = newArray(kREALArrayTypeObject, -1, gBuiltins[static_cast<int>(Builtin::Variant)]);
  DictData* d = dict(o);
  if (d == nullptr || a == nullptr) return a;
  std::lock_guard lock(d->mutex);
  ArrayData* ad = arrayData(a);
  auto** storage = static_cast<REALobjectStruct**>(
      std::calloc(std::max<size_t>(d->entries.size(), 1), sizeof(REALobjectStruct*)));
  if (storage == nullptr) return a;
  for (size_t i = 0; i < d->entries.size(); ++i) {
    REALobjectStruct* x = keys ? d->entries[i].keyObject : d->entries[i].value;
    lockObject(x);
    storage[i] = x;
  }
  std::free(a->hostWord2);
  a->hostWord2 = storage;
  ad->count = d->entries.size();
  ad->capacity = std::max<size_t>(d->entries.size(), 1);
  return a;
}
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
REALclassDefinition gDictClass = {
    9, "Dictionary", nullptr, sizeof(DictData*), 0, dictConstructor, dictDestructor,
    gDictProps, std::size(gDictProps), gDictMethods, std::size(gDictMethods), nullptr, 0, {},
    nullptr, 0, 0, {}, nullptr, 0};

// ---- MemoryBlock --------------------------------------------------------------------

bool resizeBlock(MemoryBlockData* m, long size) {
  if (size < 0) return false;
  if (size == m->size) return true;
  auto* bytes = static_cast<unsigned char*>(std::realloc(m->bytes, size > 0 ? size : 1));
  if (bytes == nullptr) return false;
  if (size > m->size) std::memset(bytes + m->size, 0, static_cast<size_t>(size - m->size));
  m->bytes = bytes;
  m->size = size;
  return true;
}

void mbDestructor(REALobjectStruct* o) {
  if (MemoryBlockData* m = memoryBlockData(o)) {
    std::free(m->bytes);
    m->bytes = nullptr;
    m->size = 0;
  }
}

void mbConstruct(REALobjectStruct* o, long size) {
  MemoryBlockData* m = memoryBlockData(o);
  if (m == nullptr) return;
  if (size < 0) {
    raiseBuiltin("InvalidArgumentException", "a MemoryBlock cannot have a negative size");
    return;
  }
  if (!resizeBlock(m, size)) raiseBuiltin("OutOfMemoryException", "no memory for the MemoryBlock");
}

long mbSizeGet(REALobjectStruct* o, long) {
  MemoryBlockData* m = memoryBlockData(o);
  return m ? m->size : 0;
}
void mbSizeSet(REALobjectStruct* o, long, long size) { mbConstruct(o, size); }

bool mbRange(MemoryBlockData* m, long offset, long length) {
  if (m == nullptr) return false;
  if (offset < 0 || length < 0 || offset > m->size || length > m->size - offset) {
    raiseBuiltin("OutOfBoundsException", "MemoryBlock bytes " + std::to_string(offset) + "+" +
                                             std::to_string(length) + " lie outside its " +
                                             std::to_string(m->size) + " bytes");
    return false;
  }
  return true;
}

long mbByteGet(REALobjectStruct* o, long offset) {
  MemoryBlockData* m = memoryBlockData(o);
  return mbRange(m, offset, 1) ? m->bytes[offset] : 0;
}
void mbByteSet(REALobjectStruct* o, long offset, long value) {
  MemoryBlockData* m = memoryBlockData(o);
  if (mbRange(m, offset, 1)) m->bytes[offset] = static_cast<unsigned char>(value);
}
REALstringStruct* mbStringGet(REALobjectStruct* o, long offset, long length) {
  MemoryBlockData* m = memoryBlockData(o);
  if (!mbRange(m, offset, length) || length == 0) return nullptr;
  return newString(m->bytes + offset, static_cast<size_t>(length), kREALEncodingNone);
}
void mbStringSet(REALobjectStruct* o, long offset, long length, REALstringStruct* s) {
  MemoryBlockData* m = memoryBlockData(o);
  if (!mbRange(m, offset, length)) return;
  const std::string_view b = stringBytes(s);
  const size_t n = std::min(b.size(), static_cast<size_t>(length));
  std::memcpy(m->bytes + offset, b.data(), n);
  std::memset(m->bytes + offset + n, 0, static_cast<size_t>(length) - n);
}

REALproperty gMbProps[] = {
    {0, "Size", "Integer", 0, FN(mbSizeGet), FN(mbSizeSet), 0, 0, 0, 0},
};
REALmethodDefinition gMbMethods[] = {
    {FN(mbConstruct), nullptr, "Constructor(bytes As Integer)", 0},
    {FN(mbByteGet), nullptr, "Byte(offset As Integer) As Integer", 0},
    {FN(mbByteSet), nullptr, "Byte(offset As Integer, Assigns value As Integer)", 0},
    {FN(mbStringGet), nullptr, "StringValue(offset As Integer, length As Integer) As String", 0},
    {FN(mbStringSet), nullptr,
     "StringValue(offset As Integer, length As Integer, Assigns value As String)", 0},
};
REALclassDefinition gMbClass = {
    9, "MemoryBlock", nullptr, sizeof(MemoryBlockData), 0, nullptr, mbDestructor,
    gMbProps, std::size(gMbProps), gMbMethods, std::size(gMbMethods), nullptr, 0, {},
    nullptr, 0, 0, {}, nullptr, 0};

// ---- FolderItem -----------------------------------------------------------------------

struct FolderData {
  std::string* path;
};

FolderData* folderData(REALobjectStruct* o) {
  if (o == nullptr || !classOf(o)->is(Builtin::FolderItem)) return nullptr;
  return static_cast<FolderData*>(dataBlock(o, gBuiltins[static_cast<int>(Builtin::FolderItem)]));
}

void fiConstructor(REALobjectStruct* o) { folderData(o)->path = new std::string; }
void fiDestructor(REALobjectStruct* o) {
  FolderData* f = folderData(o);
  delete f->path;
  f->path = nullptr;
}
void fiConstruct(REALobjectStruct* o, REALstringStruct* path) {
  *folderData(o)->path = normalizedPath(utf8OrEmpty(path));
}

std::string fiPath(REALobjectStruct* o) {
  FolderData* f = folderData(o);
  return f && f->path ? *f->path : std::string();
}

std::string lastComponent(const std::string& p) {
  if (p == "/") return "/";
  const size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

std::string parentOf(const std::string& p) {
  if (p.empty() || p == "/") return std::string();
  const size_t s = p.find_last_of('/');
  if (s == std::string::npos) return std::string();
  return s == 0 ? std::string("/") : p.substr(0, s);
}

std::vector<std::string> children(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string childPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

REALstringStruct* fiPathGet(REALobjectStruct* o, long) { return newUtf8String(fiPath(o)); }
REALstringStruct* fiNameGet(REALobjectStruct* o, long) { return newUtf8String(lastComponent(fiPath(o))); }
unsigned char fiExistsGet(REALobjectStruct* o, long) {
  struct stat st;
  return ::lstat(fiPath(o).c_str(), &st) == 0 ? 1 : 0;
}
unsigned char fiDirectoryGet(REALobjectStruct* o, long) {
  struct stat st;
  return ::stat(fiPath(o).c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}
long fiLengthGet(REALobjectStruct* o, long) {
  struct stat st;
  return ::stat(fiPath(o).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}
long fiCountGet(REALobjectStruct* o, long) { return static_cast<long>(children(fiPath(o)).size()); }
REALobjectStruct* fiParentGet(REALobjectStruct* o, long) {
  const std::string p = parentOf(fiPath(o));
  return p.empty() ? nullptr : newFolderItemObject(p);
}
REALobjectStruct* fiChild(REALobjectStruct* o, REALstringStruct* name) {
  const std::string n = utf8OrEmpty(name);
  if (n.empty() || n.find('/') != std::string::npos) return nullptr;
  return newFolderItemObject(childPath(fiPath(o), n));
}
REALobjectStruct* fiItem(REALobjectStruct* o, long index) {
  const std::string dir = fiPath(o);
  const std::vector<std::string> names = children(dir);
  if (index < 1 || static_cast<size_t>(index) > names.size()) return nullptr;
  return newFolderItemObject(childPath(dir, names[static_cast<size_t>(index - 1)]));
}
unsigned char fiCreateAsFolder(REALobjectStruct* o) {
  return ::mkdir(fiPath(o).c_str(), 0777) == 0 ? 1 : 0;
}
unsigned char fiDelete(REALobjectStruct* o) {
  const std::string p = fiPath(o);
  return (::unlink(p.c_str()) == 0 || ::rmdir(p.c_str()) == 0) ? 1 : 0;
}

REALproperty gFiProps[] = {
    {0, "NativePath", "String", 0, FN(fiPathGet), nullptr, 0, 0, 0, 0},
    {0, "Name", "String", 0, FN(fiNameGet), nullptr, 0, 0, 0, 0},
    {0, "Exists", "Boolean", 0, FN(fiExistsGet), nullptr, 0, 0, 0, 0},
    {0, "Directory", "Boolean", 0, FN(fiDirectoryGet), nullptr, 0, 0, 0, 0},
    {0, "Length", "Integer", 0, FN(fiLengthGet), nullptr, 0, 0, 0, 0},
    {0, "Count", "Integer", 0, FN(fiCountGet), nullptr, 0, 0, 0, 0},
    {0, "Parent", "FolderItem", 0, FN(fiParentGet), nullptr, 0, 0, 0, 0},
};
REALmethodDefinition gFiMethods[] = {
    {FN(fiConstruct), nullptr, "Constructor(path As String)", 0},
    {FN(fiChild), nullptr, "Child(name As String) As FolderItem", 0},
    {FN(fiItem), nullptr, "Item(index As Integer) As FolderItem", 0},
    {FN(fiItem), nullptr, "TrueItem(Index As Integer) As FolderItem", 0},
    {FN(fiCreateAsFolder), nullptr, "CreateAsFolder As Boolean", 0},
    {FN(fiDelete), nullptr, "Delete As Boolean", 0},
};
REALclassDefinition gFiClass = {
    9, "FolderItem", nullptr, sizeof(FolderData), 0, fiConstructor, fiDestructor,
    gFiProps, std::size(gFiProps), gFiMethods, std::size(gFiMethods), nullptr, 0, {},
    nullptr, 0, 0, {}, nullptr, 0};

// ---- Window --------------------------------------------------------------------------------

struct WindowData {
  long handle;  // the native window reference
  REALstringStruct* title;
};

void windowConstructor(REALobjectStruct* o) {
  auto* w = static_cast<WindowData*>(dataBlock(o, gBuiltins[static_cast<int>(Builtin::Window)]));
  w->handle = static_cast<long>(glue::createNativeWindow(o));
}
void windowDestructor(REALobjectStruct* o) {
  auto* w = static_cast<WindowData*>(dataBlock(o, gBuiltins[static_cast<int>(Builtin::Window)]));
  glue::releaseNativeWindow(static_cast<intptr_t>(w->handle));
  w->handle = 0;
}

REALproperty gWindowProps[] = {
    {0, "Handle", "Integer", 0, REALstandardAccessor, nullptr, 0, 0, 0, 0},
    {0, "Title", "String", 0, REALstandardAccessor, REALstandardAccessor, 8, 0, 0, 0},
};
REALclassDefinition gWindowClass = {
    9, "Window", nullptr, sizeof(WindowData), 0, windowConstructor, windowDestructor,
    gWindowProps, std::size(gWindowProps), nullptr, 0, nullptr, 0, {}, nullptr, 0, 0, {},
    nullptr, 0};

// ---- Exceptions -----------------------------------------------------------------------------

REALstringStruct* excMessageGet(REALobjectStruct* o, long) {
  ObjectExtras* x = extras(o, false);
  if (x == nullptr) return nullptr;
  std::lock_guard lock(x->mutex);
  lockString(x->message);
  return x->message;
}
void excMessageSet(REALobjectStruct* o, long, REALstringStruct* s) {
  ObjectExtras* x = extras(o, true);
  std::lock_guard lock(x->mutex);
  lockString(s);
  unlockString(x->message);
  x->message = s;
}
long excNumberGet(REALobjectStruct* o, long) {
  ObjectExtras* x = extras(o, false);
  return x ? x->errorNumber : 0;
}
void excNumberSet(REALobjectStruct* o, long, long n) { extras(o, true)->errorNumber = n; }

REALproperty gExcProps[] = {
    {0, "Message", "String", 0, FN(excMessageGet), FN(excMessageSet), 0, 0, 0, 0},
    {0, "ErrorNumber", "Integer", 0, FN(excNumberGet), FN(excNumberSet), 0, 0, 0, 0},
};
REALclassDefinition gExcClass = {
    9, "RuntimeException", nullptr, 0, 0, nullptr, nullptr,
    gExcProps, std::size(gExcProps), nullptr, 0, nullptr, 0, {}, nullptr, 0, 0, {}, nullptr, 0};

const char* const kExceptionSubclasses[] = {
    "NilObjectException",       "OutOfBoundsException",   "TypeMismatchException",
    "KeyNotFoundException",     "InvalidArgumentException", "UnsupportedOperationException",
    "OutOfMemoryException",     "IOException",
};
REALclassDefinition gExcSubclasses[std::size(kExceptionSubclasses)];

// ---- Arrays --------------------------------------------------------------------------------

void arrayDestructor(REALobjectStruct* o) {
  ArrayData* d = arrayData(o);
  if (d == nullptr) return;
  if (d->elementType == kREALArrayTypeString) {
    auto** e = static_cast<REALstringStruct**>(o->hostWord2);
    for (size_t i = 0; i < d->count; ++i) unlockString(e[i]);
  } else if (d->elementType == kREALArrayTypeObject) {
    auto** e = static_cast<REALobjectStruct**>(o->hostWord2);
    for (size_t i = 0; i < d->count; ++i) unlockObject(e[i]);
  }
  std::free(o->hostWord2);
  o->hostWord2 = nullptr;
  d->count = d->capacity = 0;
}

REALclassDefinition gArrayClass = {
    9, "Array", nullptr, sizeof(ArrayData), 0, nullptr, arrayDestructor,
    nullptr, 0, nullptr, 0, nullptr, 0, {}, nullptr, 0, 0, {}, nullptr, 0};

bool growArray(REALobjectStruct* a, ArrayData* d, size_t wanted) {
  if (wanted <= d->capacity) return true;
  size_t cap = std::max<size_t>(d->capacity * 2, 4);
  while (cap < wanted) cap *= 2;
  const size_t es = elementSize(d->elementType);
  void* mem = std::realloc(a->hostWord2, cap * es);
  if (mem == nullptr) return false;
  std::memset(static_cast<char*>(mem) + d->capacity * es, 0, (cap - d->capacity) * es);
  a->hostWord2 = mem;
  d->capacity = cap;
  return true;
}

TypeRef elementTypeRef(const ArrayData* d) {
  TypeRef t;
  switch (d->elementType) {
    case kREALArrayTypeInteger: t.prim = Prim::Integer; break;
    case kREALArrayTypeDouble: t.prim = Prim::Double; break;
    case kREALArrayTypeBoolean: t.prim = Prim::Boolean; break;
    case kREALArrayTypeString: t.prim = Prim::String; break;
    case kREALArrayTypeSingle: t.prim = Prim::Single; break;
    case kREALArrayTypeInt32: t.prim = Prim::Int32; break;
    case kREALArrayTypeInt64: t.prim = Prim::Int64; break;
    default:
      if (d->elementClass != nullptr && d->elementClass->kind == Builtin::Variant) {
        t.prim = Prim::Variant;
      } else {
        t.prim = Prim::Object;
        t.name = d->elementClass ? d->elementClass->name : "Object";
        if (d->elementClass) t.cls_.store(d->elementClass);
      }
  }
  return t;
}

// ---- Global methods ----

int32_t globalVarType(REALobjectStruct* v) { return varTypeOf(v); }

// ---- Variant keys ----

std::u16string foldedUtf16(const REALstringStruct* s) {
  const std::u16string u = text::utf16FromUtf8(utf8OrEmpty(s));
  if (u.empty()) return u;
  std::u16string out(u.size() * 3 + 4, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_strFoldCase(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                  reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()),
                                  U_FOLD_CASE_DEFAULT, &err);
  if (U_FAILURE(err)) return u;
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// ---- Shared entry points ----------------------------------------------------------------

HostClass* builtinClass(Builtin kind) {
  ensureBuiltins();
  return gBuiltins[static_cast<int>(kind)];
}

void ensureBuiltins() {
  static std::once_flag once;
  std::call_once(once, registerBuiltins);
}

HostClass* exceptionClass(std::string_view name) {
  HostClass* c = findClass(name);
  if (c == nullptr || !c->is(Builtin::Exception)) return builtinClass(Builtin::Exception);
  return c;
}

void registerBuiltins() {
  gBuiltins[static_cast<int>(Builtin::Variant)] = registerBuiltin(gVariantClass, Builtin::Variant);
  gBuiltins[static_cast<int>(Builtin::Date)] = registerBuiltin(gDateClass, Builtin::Date);
  gBuiltins[static_cast<int>(Builtin::Dictionary)] = registerBuiltin(gDictClass, Builtin::Dictionary);
  gBuiltins[static_cast<int>(Builtin::MemoryBlock)] = registerBuiltin(gMbClass, Builtin::MemoryBlock);
  gBuiltins[static_cast<int>(Builtin::FolderItem)] = registerBuiltin(gFiClass, Builtin::FolderItem);
  gBuiltins[static_cast<int>(Builtin::Window)] = registerBuiltin(gWindowClass, Builtin::Window);
  gBuiltins[static_cast<int>(Builtin::Exception)] = registerBuiltin(gExcClass, Builtin::Exception);
  for (size_t i = 0; i < std::size(kExceptionSubclasses); ++i) {
    REALclassDefinition& r = gExcSubclasses[i];
    r = REALclassDefinition{};
    r.version = 9;
    r.name = kExceptionSubclasses[i];
    r.superName = "RuntimeException";
    registerBuiltin(r, Builtin::None);
  }
  gBuiltins[static_cast<int>(Builtin::Array)] = registerBuiltin(gArrayClass, Builtin::Array);
  registerGlobalMethod("VarType(value As Variant) As Int32", FN(globalVarType));
}

REALobjectStruct* boxValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil:
      return nullptr;
    case Value::Kind::Object:
    case Value::Kind::Array:
    case Value::Kind::Variant: {
      REALobjectStruct* o = v.rawObject();
      lockObject(o);
      return o;
    }
    default:
      break;
  }
  REALobjectStruct* o = newObject(builtinClass(Builtin::Variant));
  if (o == nullptr) return nullptr;
  VariantData* d = boxData(o);
  switch (v.kind()) {
    case Value::Kind::Boolean: d->kind = VKind::Boolean; d->i = v.toBoolean() ? 1 : 0; break;
    case Value::Kind::Integer: d->kind = VKind::Integer; d->i = v.toInteger(); break;
    case Value::Kind::Int32: d->kind = VKind::Int32; d->i = v.toInteger(); break;
    case Value::Kind::Int64: d->kind = VKind::Int64; d->i = v.toInteger(); break;
    case Value::Kind::UInt32: d->kind = VKind::UInt32; d->u = static_cast<uint64_t>(v.toInteger()); break;
    case Value::Kind::UInt64: d->kind = VKind::UInt64; d->u = static_cast<uint64_t>(v.toInteger()); break;
    case Value::Kind::Single: d->kind = VKind::Single; d->f = static_cast<float>(v.toDouble()); break;
    case Value::Kind::Double: d->kind = VKind::Double; d->d = v.toDouble(); break;
    case Value::Kind::String:
      d->kind = VKind::String;
      d->s = v.rawString();
      lockString(d->s);
      break;
    default:
      break;
  }
  return o;
}

// Boxes for the variant constructors of the resolver.
REALobjectStruct* newBox(int32_t kind, int64_t i, double dv, REALstringStruct* s) {
  REALobjectStruct* o = newObject(builtinClass(Builtin::Variant));
  if (o == nullptr) return nullptr;
  VariantData* d = boxData(o);
  d->kind = static_cast<VKind>(kind);
  switch (d->kind) {
    case VKind::Single: d->f = static_cast<float>(dv); break;
    case VKind::Double: d->d = dv; break;
    case VKind::String: d->s = s; lockString(s); break;
    default: d->i = i; break;
  }
  return o;
}

Value unboxObject(REALobjectStruct* o) {
  if (o == nullptr) return Value();
  VariantData* d = boxData(o);
  if (d == nullptr) return Value(Object::retain(o));
  switch (d->kind) {
    case VKind::Boolean: return Value::boolean(d->i != 0);
    case VKind::Integer: return Value::integer(d->i);
    case VKind::Int32: return Value::int32(static_cast<int32_t>(d->i));
    case VKind::Int64: return Value::int64(d->i);
    case VKind::UInt32: return Value::uint32(static_cast<uint32_t>(d->u));
    case VKind::UInt64: return Value::uint64(d->u);
    case VKind::Single: return Value::single(d->f);
    case VKind::Double: return Value::real(d->d);
    case VKind::String: return Value(String::retain(d->s));
  }
  return Value();
}

int32_t varTypeOf(REALobjectStruct* o) noexcept {
  if (o == nullptr) return kREALVarTypeNil;
  if (VariantData* d = boxData(o)) {
    switch (d->kind) {
      case VKind::Boolean: return kREALVarTypeBoolean;
      case VKind::Int32: return kREALVarTypeInt32;
      case VKind::Single: return kREALVarTypeSingle;
      case VKind::Double: return kREALVarTypeDouble;
      case VKind::String: return kREALVarTypeString;
      default: return kREALVarTypeInt64;
    }
  }
  if (ArrayData* a = arrayData(o)) {
    switch (a->elementType) {
      case kREALArrayTypeInteger: case kREALArrayTypeInt64: return kREALVarTypeArray + kREALVarTypeInt64;
      case kREALArrayTypeInt32: return kREALVarTypeArray + kREALVarTypeInt32;
      case kREALArrayTypeSingle: return kREALVarTypeArray + kREALVarTypeSingle;
      case kREALArrayTypeDouble: return kREALVarTypeArray + kREALVarTypeDouble;
      case kREALArrayTypeBoolean: return kREALVarTypeArray + kREALVarTypeBoolean;
      case kREALArrayTypeString: return kREALVarTypeArray + kREALVarTypeString;
      default:
        if (a->elementClass != nullptr && a->elementClass->is(Builtin::Date)) {
          return kREALVarTypeArray + kREALVarTypeDate;
        }
        return kREALVarTypeArray + kREALVarTypeObject;
    }
  }
  if (classOf(o)->is(Builtin::Date)) return kREALVarTypeDate;
  return kREALVarTypeObject;
}

int32_t varTypeOfValue(const Value& v) noexcept {
  switch (v.kind()) {
    case Value::Kind::Nil: return kREALVarTypeNil;
    case Value::Kind::Boolean: return kREALVarTypeBoolean;
    case Value::Kind::Int32: return kREALVarTypeInt32;
    case Value::Kind::Integer: case Value::Kind::UInt32: case Value::Kind::Int64:
    case Value::Kind::UInt64: return kREALVarTypeInt64;
    case Value::Kind::Single: return kREALVarTypeSingle;
    case Value::Kind::Double: return kREALVarTypeDouble;
    case Value::Kind::String: return kREALVarTypeString;
    default: return varTypeOf(v.rawObject());
  }
}

bool variantKeysEqual(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    const bool ar = a.kind() == Value::Kind::Single || a.kind() == Value::Kind::Double;
    const bool br = b.kind() == Value::Kind::Single || b.kind() == Value::Kind::Double;
    if (!ar && !br) {
      const bool au = a.kind() == Value::Kind::UInt64, bu = b.kind() == Value::Kind::UInt64;
      if (au != bu && (a.toInteger() < 0 || b.toInteger() < 0)) return false;
      return a.toInteger() == b.toInteger();
    }
    return a.toDouble() == b.toDouble();
  }
  if (a.kind() == Value::Kind::String && b.kind() == Value::Kind::String) {
    const std::u16string x = foldedUtf16(a.rawString());
    const std::u16string y = foldedUtf16(b.rawString());
    return x == y;
  }
  if (a.kind() == Value::Kind::Boolean && b.kind() == Value::Kind::Boolean) {
    return a.toBoolean() == b.toBoolean();
  }
  if (a.isNil() || b.isNil()) return a.isNil() && b.isNil();
  const bool ao = a.rawObject() != nullptr, bo = b.rawObject() != nullptr;
  return ao && bo && a.rawObject() == b.rawObject();
}

size_t variantKeyHash(const Value& v) {
  if (v.isNumber()) {
    const bool real = v.kind() == Value::Kind::Single || v.kind() == Value::Kind::Double;
    double d = real ? v.toDouble() : static_cast<double>(v.toInteger());
    if (d == 0.0) d = 0.0;  // -0 and 0 are the same key
    return std::hash<double>{}(d);
  }
  switch (v.kind()) {
    case Value::Kind::String: {
      const std::u16string f = foldedUtf16(v.rawString());
      return std::hash<std::u16string>{}(f);
    }
    case Value::Kind::Boolean: return v.toBoolean() ? 0x5151 : 0x5150;
    case Value::Kind::Nil: return 0;
    default: return std::hash<const void*>{}(v.rawObject());
  }
}

// ---- Arrays ----

ArrayData* arrayData(REALobjectStruct* a) noexcept {
  if (a == nullptr || classOf(a)->kind != Builtin::Array) return nullptr;
  return static_cast<ArrayData*>(dataBlock(a, classOf(a)));
}

size_t elementSize(int32_t t) noexcept {
  switch (t) {
    case kREALArrayTypeBoolean: return 1;
    case kREALArrayTypeSingle: case kREALArrayTypeInt32: return 4;
    default: return 8;
  }
}

Prim elementPrim(int32_t t) noexcept {
  switch (t) {
    case kREALArrayTypeInteger: return Prim::Integer;
    case kREALArrayTypeDouble: return Prim::Double;
    case kREALArrayTypeBoolean: return Prim::Boolean;
    case kREALArrayTypeString: return Prim::String;
    case kREALArrayTypeSingle: return Prim::Single;
    case kREALArrayTypeInt32: return Prim::Int32;
    case kREALArrayTypeInt64: return Prim::Int64;
    default: return Prim::Object;
  }
}

int32_t elementTypeFor(const TypeRef& t) noexcept {
  switch (t.prim) {
    case Prim::Integer: return kREALArrayTypeInteger;
    case Prim::Double: return kREALArrayTypeDouble;
    case Prim::Boolean: return kREALArrayTypeBoolean;
    case Prim::String: return kREALArrayTypeString;
    case Prim::Single: return kREALArrayTypeSingle;
    case Prim::Int32: return kREALArrayTypeInt32;
    case Prim::Int64: return kREALArrayTypeInt64;
    case Prim::Object: case Prim::Variant: return kREALArrayTypeObject;
    default: return -1;
  }
}

REALobjectStruct* newArray(int32_t type, long upperBound, HostClass* elementClass) {
  if (type < kREALArrayTypeInteger || type > kREALArrayTypeInt64 || upperBound < -1) return nullptr;
  REALobjectStruct* a = newObject(builtinClass(Builtin::Array));
  if (a == nullptr) return nullptr;
  ArrayData* d = arrayData(a);
  d->elementType = type;
  d->elementClass = type == kREALArrayTypeObject ? elementClass : nullptr;
  const size_t count = static_cast<size_t>(upperBound + 1);
  if (!growArray(a, d, std::max<size_t>(count, 1))) {
    unlockObject(a);
    return nullptr;
  }
  d->count = count;
  return a;
}

Value arrayElement(REALobjectStruct* a, size_t index) {
  ArrayData* d = arrayData(a);
  if (d == nullptr || index >= d->count) return Value();
  const TypeRef t = elementTypeRef(d);
  return readC(t, static_cast<char*>(a->hostWord2) + index * elementSize(d->elementType), false);
}

namespace {
bool storeElement(REALobjectStruct* a, ArrayData* d, size_t index, const Value& v, bool fresh) {
  const TypeRef t = elementTypeRef(d);
  auto c = coerce(v, t);
  if (!c) return false;
  void* at = static_cast<char*>(a->hostWord2) + index * elementSize(d->elementType);
  void* old = nullptr;
  if (!fresh && t.isReference()) std::memcpy(&old, at, sizeof old);
  if (!writeC(*c, t, at, true, false, nullptr, nullptr)) return false;
  if (old != nullptr) {
    if (t.prim == Prim::String) {
      unlockString(static_cast<REALstringStruct*>(old));
    } else {
      unlockObject(static_cast<REALobjectStruct*>(old));
    }
  }
  return true;
}
}  // namespace

bool setArrayElement(REALobjectStruct* a, size_t index, const Value& v) {
  ArrayData* d = arrayData(a);
  if (d == nullptr || index >= d->count) return false;
  return storeElement(a, d, index, v, false);
}

bool insertArrayElement(REALobjectStruct* a, size_t index, const Value& v) {
  ArrayData* d = arrayData(a);
  if (d == nullptr || index > d->count) return false;
  if (!coerce(v, elementTypeRef(d))) return false;
  if (!growArray(a, d, d->count + 1)) return false;
  const size_t es = elementSize(d->elementType);
  char* base = static_cast<char*>(a->hostWord2);
  std::memmove(base + (index + 1) * es, base + index * es, (d->count - index) * es);
  std::memset(base + index * es, 0, es);
  ++d->count;
  return storeElement(a, d, index, v, true);
}

bool removeArrayElement(REALobjectStruct* a, size_t index) {
  ArrayData* d = arrayData(a);
  if (d == nullptr || index >= d->count) return false;
  const size_t es = elementSize(d->elementType);
  char* base = static_cast<char*>(a->hostWord2);
  void* old = nullptr;
  if (d->elementType == kREALArrayTypeString || d->elementType == kREALArrayTypeObject) {
    std::memcpy(&old, base + index * es, sizeof old);
  }
  std::memmove(base + index * es, base + (index + 1) * es, (d->count - index - 1) * es);
  --d->count;
  std::memset(base + d->count * es, 0, es);
  if (d->elementType == kREALArrayTypeString) unlockString(static_cast<REALstringStruct*>(old));
  if (d->elementType == kREALArrayTypeObject) unlockObject(static_cast<REALobjectStruct*>(old));
  return true;
}

// ---- Dates ----

DateFields* dateFields(REALobjectStruct* o) noexcept {
  if (o == nullptr || !classOf(o)->is(Builtin::Date)) return nullptr;
  return static_cast<DateFields*>(dataBlock(o, builtinClass(Builtin::Date)));
}

REALobjectStruct* newDateObject(const DateFields& f) {
  REALobjectStruct* o = allocateObject(builtinClass(Builtin::Date));
  if (o != nullptr) *dateFields(o) = f;
  return o;
}

double dateToUnix(const DateFields& f) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(f.year - 1900);
  tm.tm_mon = static_cast<int>(f.month - 1);
  tm.tm_mday = static_cast<int>(f.day);
  tm.tm_hour = static_cast<int>(f.hour);
  tm.tm_min = static_cast<int>(f.minute);
  tm.tm_sec = static_cast<int>(f.second);
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

DateFields dateFromUnix(double seconds) {
  const auto t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  return DateFields{tm.tm_year + 1900L, tm.tm_mon + 1L, static_cast<long>(tm.tm_mday),
                    static_cast<long>(tm.tm_hour), static_cast<long>(tm.tm_min),
                    static_cast<long>(tm.tm_sec)};
}

std::string dateText(const DateFields& f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld", f.year, f.month, f.day,
                f.hour, f.minute, f.second);
  return buf;
}

// ---- Memory blocks and folder items ----

MemoryBlockData* memoryBlockData(REALobjectStruct* o) noexcept {
  if (o == nullptr || !classOf(o)->is(Builtin::MemoryBlock)) return nullptr;
  return static_cast<MemoryBlockData*>(dataBlock(o, builtinClass(Builtin::MemoryBlock)));
}

REALobjectStruct* newMemoryBlockObject(long size) {
  if (size < 0) return nullptr;
  REALobjectStruct* o = newObject(builtinClass(Builtin::MemoryBlock));
  if (o == nullptr) return nullptr;
  if (!resizeBlock(memoryBlockData(o), size)) {
    unlockObject(o);
    return nullptr;
  }
  return o;
}

REALobjectStruct* newFolderItemObject(const std::string& path) {
  REALobjectStruct* o = newObject(builtinClass(Builtin::FolderItem));
  if (o != nullptr) *folderData(o)->path = normalizedPath(path);
  return o;
}

const std::string* folderItemPath(REALobjectStruct* o) noexcept {
  FolderData* f = folderData(o);
  return f ? f->path : nullptr;
}

std::string normalizedPath(std::string_view in) {
  std::string path(in);
  if (path.empty()) return path;
  if (path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    const size_t j = path.find('/', i);
    const std::string part = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace xkt::host::detail
