/*
 * Merges two edited versions of a record against their common base, without changing any of the
 * three inputs. mergeRecord takes the record apart and sends property values through mergeValue,
 * while extras and distribution entries go through pick. Two differing multi-values go on to
 * mergeMulti, which pairs entries by identifier and comes back to mergeValue for the value of each
 * pair. Conflict flags are passed down by reference or pointer and only ever raised, so one flag
 * can gather the outcome of many steps.
 */
#include "merge.h"

#include "schema.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace ab::merge {

namespace {

// The three-way rule for one part; nullopt stands for "absent".
template <class T>
std::optional<T> pick(const std::optional<T>& base, const std::optional<T>& ours,
                      const std::optional<T>& theirs, bool& conflict) {
  // With base "A", ours "A" and theirs absent, this answers absent: a removal by one side wins
  // over an untouched value. When neither side changed, theirs equals base, so either would do.
  if (ours == base) return theirs;
  if (theirs == base || theirs == ours) return ours;
  conflict = true;
  return ours;
}

template <class T>
std::optional<T> opt(const T* p) {
  return p ? std::optional<T>(*p) : std::nullopt;
}

// Null for a value of another type and also for a multi-value pointer that is itself null, so
// callers need one test.
const MultiValue* asMulti(const Value& v) {
  auto* m = v.get<MultiValuePtr>();
  return m && *m ? m->get() : nullptr;
}

using EntryMap = std::unordered_map<std::string, const MultiEntry*>;

// The map points into m's entries, so it must not outlive them or see them change. Of entries with
// the same identifier the first is kept.
EntryMap byIdentifier(const MultiValue* m) {
  EntryMap out;
  if (m)
    for (const auto& e : m->entries) out.emplace(e.identifier, &e);
  return out;
}

const MultiEntry* find(const EntryMap& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}

// Label and value of an entry merge separately, so one side relabelling
// and the other editing the value both stay.
MultiEntry mergeEntry(const MultiEntry* base, const MultiEntry& ours, const MultiEntry& theirs,
                      bool& conflict) {
  MultiEntry out;
  out.identifier = ours.identifier;
  // The dereference always finds a value: ours and theirs are both given, and pick answers one of
  // the two. An entry both sides added has no base, so differing labels are a conflict.
  out.label = *pick(opt(base ? &base->label : nullptr), opt(&ours.label), opt(&theirs.label), conflict);
  static const Value kNone;
  out.value = mergeValue(base ? base->value : kNone, ours.value, theirs.value, &conflict);
  return out;
}

Value mergeMulti(const MultiValue* base, const MultiValue& ours, const MultiValue& theirs,
                 bool& conflict) {
  EntryMap b = byIdentifier(base), o = byIdentifier(&ours), t = byIdentifier(&theirs);
  auto out = std::make_shared<MultiValue>();
  out->type = *pick(opt(base ? &base->type : nullptr), opt(&ours.type), opt(&theirs.type), conflict);

  std::vector<MultiEntry>& entries = out->entries;
  for (const auto& e : ours.entries) {
    const MultiEntry* be = find(b, e.identifier);
    // An entry both sides still have is merged whether or not the base had it. The branches below
    // handle the entries missing on their side.
    if (const MultiEntry* te = find(t, e.identifier)) {
      entries.push_back(mergeEntry(be, e, *te, conflict));
    } else if (!be) {
      entries.push_back(e);  // added here
    } else if (!(e == *be)) {
      conflict = true;  // changed here, removed there: ours
      entries.push_back(e);
    }  // else removed there, unchanged here: gone
  }
  // Entries only they added, each after the entry that precedes it there.
  for (size_t i = 0; i < theirs.entries.size(); ++i) {
    const MultiEntry& e = theirs.entries[i];
    // Entries on both sides were merged in the loop above.
    if (find(o, e.identifier)) continue;
    if (const MultiEntry* be = find(b, e.identifier)) {
      if (!(e == *be)) conflict = true;  // removed here, changed there: removed
      continue;
    }
    // Looks in the result, not in our list, so an entry inserted by an earlier turn can serve as
    // the neighbour of the next one. With ours [a, b] and theirs [a, x, y, b], x goes after a and
    // then y after x, giving [a, x, y, b].
    auto placed = [&](size_t j) {
      const std::string& id = theirs.entries[j].identifier;
      return std::find_if(entries.begin(), entries.end(), [&](const MultiEntry& x) { return x.identifier == id; });
    };
    auto at = entries.end();
    bool found = false;
    // Walks back from i - 1 to 0, so the nearest earlier neighbour wins; for i = 0 the body never
    // runs.
    for (size_t j = i; j-- > 0 && !found;)
      if (auto it = placed(j); it != entries.end()) at = it + 1, found = true;
    for (size_t j = i + 1; j < theirs.entries.size() && !found; ++j)
      if (auto it = placed(j); it != entries.end()) at = it, found = true;
    entries.insert(at, e);
  }
  for (auto& e : entries) e.value = cloneValue(e.value);

  out->primaryIdentifier = *pick(opt(base ? &base->primaryIdentifier : nullptr),
                                 opt(&ours.primaryIdentifier), opt(&theirs.primaryIdentifier), conflict);
  // The picked primary may name an entry the merge dropped: we made b the primary while they
  // removed b, which we had not otherwise changed.
  if (std::none_of(entries.begin(), entries.end(),
                   [&](const MultiEntry& x) { return x.identifier == out->primaryIdentifier; }))
    out->primaryIdentifier.clear();
  return Value(std::move(out));
}

}  // namespace

Value mergeValue(const Value& base, const Value& ours, const Value& theirs, bool* conflict) {
  bool c = false;
  Value out;
  if (ours == base) {
    out = cloneValue(theirs);
  } else if (theirs == base || theirs == ours) {
    out = cloneValue(ours);
  } else if (const MultiValue *o = asMulti(ours), *t = asMulti(theirs); o && t) {
    // The base may be null here (absent, or not a multi-value); each entry then counts as added.
    out = mergeMulti(asMulti(base), *o, *t, c);
  } else {
    c = true;
    out = cloneValue(ours);
  }
  // Only raised, never reset, so a caller may pass the same flag for several values; null is
  // allowed.
  if (c && conflict) *conflict = true;
  return out;
}

Result mergeRecord(const Contents& base, const Contents& ours, const Contents& theirs) {
  Result r;
  Contents& m = r.merged;
  static const Value kNone;

  // Properties: every name any side has, in name order.
  std::vector<std::string_view> names;
  // The names are views into the keys of the three inputs, which stay unchanged throughout.
  for (const Properties* p : {&base.props, &ours.props, &theirs.props})
    for (const auto& [name, v] : *p) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto get = [](const Properties& p, std::string_view name) -> const Value& {
    auto it = p.find(name);
    return it == p.end() ? kNone : it->second;
  };
  for (std::string_view name : names) {
    bool conflict = false;
    Value v = mergeValue(get(base.props, name), get(ours.props, name), get(theirs.props, name), &conflict);
    if (conflict) r.conflicts.emplace_back(name);
    // A null result means the property was removed, so it gets no place in the merged record.
    if (!v.isNull()) m.props.emplace(std::string(name), std::move(v));
  }

  bool conflict = false;
  m.extras = *pick(opt(&base.extras), opt(&ours.extras), opt(&theirs.extras), conflict);
  if (conflict) r.conflicts.emplace_back("extras");

  // Members: our list, less what they removed, plus what they added.
  std::unordered_set<std::string_view> inBase(base.members.begin(), base.members.end());
  std::unordered_set<std::string_view> inTheirs(theirs.members.begin(), theirs.members.end());
  std::unordered_set<std::string_view> inOurs(ours.members.begin(), ours.members.end());
  // With base [a, b, c], ours [a, b, c, d] and theirs [a, c, e] this loop keeps a, c, d and the
  // next adds e. A member we removed is in the base, so their list does not bring it back.
  for (const auto& id : ours.members)
    if (!inBase.count(id) || inTheirs.count(id)) m.members.push_back(id);
  for (const auto& id : theirs.members)
    if (!inBase.count(id) && !inOurs.count(id)) m.members.push_back(id);

  // Distribution identifiers, per (property, person).
  std::vector<Distribution::key_type> keys;
  for (const Distribution* d : {&base.distribution, &ours.distribution, &theirs.distribution})
    for (const auto& [k, v] : *d) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Built from the merged list, so it must come after the member loops.
  std::unordered_set<std::string_view> members(m.members.begin(), m.members.end());
  auto at = [](const Distribution& d, const Distribution::key_type& k) {
    auto it = d.find(k);
    return it == d.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  bool distConflict = false;
  for (const auto& k : keys) {
    auto v = pick(at(base.distribution, k), at(ours.distribution, k), at(theirs.distribution, k), distConflict);
    if (v && members.count(k.second)) m.distribution.emplace(k, *v);
  }
  if (distConflict) r.conflicts.emplace_back("distribution");

  m.created = base.created;
  m.modified = Date{std::max(ours.modified.seconds, theirs.modified.seconds)};
  return r;
}

}  // namespace ab::merge
