/*
 * Holds the property definitions of a record kind and decides which values may be stored under
 * them. Validation looks up the definition, has valueHasType check the value, then builds a
 * separate normalized copy, which for multi-values also goes through settleIdentifiers. props_
 * keeps the order and index_ maps a name to its position there, so the two must change together. A
 * change of definitions also draws a fresh number from a process-wide counter, so that a holder of
 * a found definition can tell it may be stale.
 */
#include "schema.h"

#include <atomic>

namespace ab {

bool isValidPropertyType(int32_t type) {
  int32_t base = baseType(type);
  if (base < kStringProperty || base > kDateComponentsProperty) return false;
  // Even with a base in range, a bit set above the low nine makes the code invalid; this also
  // refuses negative codes.
  return (type & ~0x1ff) == 0;
}

Value cloneValue(const Value& v) {
  if (auto* m = v.get<MultiValuePtr>()) {
    if (!*m) return Value();
    auto copy = std::make_shared<MultiValue>(**m);
    // Copying the MultiValue alone would leave nested multi-values shared through their pointers,
    // so the entry values are cloned as well.
    for (auto& e : copy->entries) e.value = cloneValue(e.value);
    return Value(std::move(copy));
  }
  if (auto* a = v.get<Array>()) {
    Array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(cloneValue(e));
    return Value(std::move(out));
  }
  if (auto* d = v.get<Dictionary>()) {
    Dictionary out;
    out.reserve(d->size());
    for (const auto& [k, e] : *d) out.emplace_back(k, cloneValue(e));
    return Value(std::move(out));
  }
  return v;
}

namespace {

bool baseValueHasType(const Value& v, int32_t base) {
  switch (base) {
    case kStringProperty: return v.is<std::string>();
    case kIntegerProperty: return v.is<int64_t>();
    case kRealProperty: return v.is<double>() || v.is<int64_t>();
    case kDateProperty: return v.is<Date>();
    case kArrayProperty: return v.is<Array>();
    case kDictionaryProperty: return v.is<Dictionary>();
    case kDataProperty: return v.is<Data>();
    case kDateComponentsProperty: {
      auto* c = v.get<DateComponents>();
      return c && c->month >= 1 && c->month <= 12 && c->day >= 1 && c->day <= 31 && c->year >= 0;
    }
    default: return false;
  }
}

// Brings a value that passed baseValueHasType into its stored form: integer 3 under a real
// property becomes 3.0, and anything else is cloned so that it shares nothing with the caller.
Value normalizeBase(const Value& v, int32_t base) {
  if (base == kRealProperty)
    if (auto* i = v.get<int64_t>()) return Value(static_cast<double>(*i));
  return cloneValue(v);
}

// Schema versions, unique in the process.
uint64_t nextSchemaVersion() {
  static std::atomic<uint64_t> counter{0};
  // Relaxed order is enough because only the uniqueness of the number matters, not its order
  // against other memory. The first version is 1.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

bool valueHasType(const Value& v, int32_t type) {
  if (!isMulti(type)) return baseValueHasType(v, baseType(type));
  auto* m = v.get<MultiValuePtr>();
  if (!m || !*m) return false;
  // A multi-value still typed kErrorInProperty passes if its entries fit; validate gives the
  // stored copy the property's type.
  if ((*m)->type != type && (*m)->type != kErrorInProperty) return false;
  for (const auto& e : (*m)->entries)
    if (!baseValueHasType(e.value, baseType(type))) return false;
  return true;
}

Schema::Schema(RecordKind kind) : kind_(kind), version_(nextSchemaVersion()) {
  auto add = [&](const SchemaEntry& e) {
    // The size is read before the push_back, so it is the position the new definition is about to
    // take.
    index_.emplace(std::string(e.name), props_.size());
    props_.push_back(PropertyDef{std::string(e.name), e.type, e.readOnly, false});
  };
  if (kind == RecordKind::Group) {
    for (const auto& e : kGroupSchema) add(e);
  } else {
    for (const auto& e : kPersonSchema) add(e);
  }
}

Schema::Schema(const Schema& o)
    : kind_(o.kind_), version_(nextSchemaVersion()), props_(o.props_), index_(o.index_) {}

Schema::Schema(Schema&& o) noexcept
    : kind_(o.kind_), version_(nextSchemaVersion()), props_(std::move(o.props_)), index_(std::move(o.index_)) {
  // The source has lost its definitions, so it needs a new version too; otherwise a pointer found
  // in it earlier would still look current.
  o.version_ = nextSchemaVersion();
}

Schema& Schema::operator=(const Schema& o) {
  if (this != &o) {
    kind_ = o.kind_;
    props_ = o.props_;
    index_ = o.index_;
    version_ = nextSchemaVersion();
  }
  return *this;
}

Schema& Schema::operator=(Schema&& o) noexcept {
  if (this != &o) {
    kind_ = o.kind_;
    props_ = std::move(o.props_);
    index_ = std::move(o.index_);
    version_ = nextSchemaVersion();
    o.version_ = nextSchemaVersion();
  }
  return *this;
}

const PropertyDef* Schema::find(std::string_view name) const {
  auto it = index_.find(name);
  // The pointer leads into props_, so adding or removing a property can leave it dangling; compare
  // version() before using a kept one.
  return it == index_.end() ? nullptr : &props_[it->second];
}

int32_t Schema::typeOf(std::string_view name) const {
  const PropertyDef* d = find(name);
  return d ? d->type : kErrorInProperty;
}

bool Schema::addCustom(const std::string& name, int32_t type) {
  if (name.empty() || !isValidPropertyType(type) || index_.count(name)) return false;
  index_.emplace(name, props_.size());
  props_.push_back(PropertyDef{name, type, false, true});
  version_ = nextSchemaVersion();
  return true;
}

bool Schema::removeCustom(std::string_view name) {
  auto it = index_.find(name);
  if (it == index_.end() || !props_[it->second].custom) return false;
  // The erase needs it->second, so it comes before the clear. Later definitions move down by one
  // (removing position 5 of 8 shifts 6 and 7), which is why the index is rebuilt.
  props_.erase(props_.begin() + static_cast<std::ptrdiff_t>(it->second));
  index_.clear();
  for (size_t i = 0; i < props_.size(); ++i) index_.emplace(props_[i].name, i);
  version_ = nextSchemaVersion();
  return true;
}

void settleIdentifiers(MultiValue& mv) {
  // Identifiers are unique within a multi-value; make one where missing,
  // provisional or repeated. (Multi-values are short: a linear look-up is
  // the fast one.)
  auto takenBefore = [&](size_t i, const std::string& id) {
    for (size_t j = 0; j < i; ++j)
      if (mv.entries[j].identifier == id) return true;
    return false;
  };
  for (size_t i = 0; i < mv.entries.size(); ++i) {
    std::string& id = mv.entries[i].identifier;
    // Only earlier entries count as taken, so with identifiers "A", "A", "" the first keeps "A"
    // and the other two get new ones.
    if (!id.empty() && !isProvisionalIdentifier(id) && !takenBefore(i, id)) continue;
    // A read card's primary entry keeps being the primary one.
    bool primary = isProvisionalIdentifier(id) && id == mv.primaryIdentifier;
    id = makeIdentifier();
    // A repeated ordinary identifier needs no such step, because its first holder keeps it and the
    // primary still names that entry.
    if (primary) mv.primaryIdentifier = id;
  }
  if (!mv.primaryIdentifier.empty() && !takenBefore(mv.entries.size(), mv.primaryIdentifier))
    mv.primaryIdentifier.clear();
}

Status Schema::validate(std::string_view name, const Value& v, Value& stored) const {
  const PropertyDef* d = find(name);
  if (!d) {
    return {kPropertyUnsupportedBySourceError,
            "property \"" + std::string(name) + "\" is not in the schema"};
  }
  return validate(*d, v, stored);
}

// `stored` is written only on success; a refused value leaves it as it was.
Status Schema::validate(const PropertyDef& def, const Value& v, Value& stored) const {
  const PropertyDef* d = &def;
  if (d->readOnly) return {kPropertyReadOnlyError, "property \"" + d->name + "\" is read-only"};
  if (v.isNull()) return {kPropertyValueValidationError, "no value for \"" + d->name + "\""};
  if (!valueHasType(v, d->type)) {
    return {kPropertyValueValidationError,
            "value does not match the type of \"" + d->name + "\" (" + std::to_string(d->type) + ")"};
  }
  if (!isMulti(d->type)) {
    stored = normalizeBase(v, baseType(d->type));
    return {};
  }
  // valueHasType has already ruled out a null pointer here.
  const MultiValue& src = *v.as<MultiValuePtr>();
  auto mv = std::make_shared<MultiValue>();
  mv->type = d->type;
  mv->primaryIdentifier = src.primaryIdentifier;
  mv->entries.reserve(src.entries.size());
  for (const auto& e : src.entries)
    mv->entries.push_back({e.identifier, e.label, normalizeBase(e.value, baseType(d->type))});
  // Runs once all entries are in place, since it compares them with each other and clears a
  // primary identifier that names none of them.
  settleIdentifiers(*mv);
  stored = Value(std::move(mv));
  return {};
}

}  // namespace ab
