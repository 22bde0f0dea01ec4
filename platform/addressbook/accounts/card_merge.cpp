/*
 * Combines a local and a remote card into one and puts into words what the local side lost.
 * mergeCards first gives its copies of the base and remote cards the local entry identifiers,
 * reduces all three cards to the parts that are merged, and lays the result of merge::mergeRecord
 * over the remote card. The helper same() decides both which entries match and whether the result
 * still differs from the remote card. The conflicts returned by mergeCards are the input of
 * addConflictNote.
 */
#include "card_merge.h"

#include "core/constants.h"
#include "core/ids.h"
#include "core/merge.h"

#include <cstdio>
#include <ctime>
#include <set>

namespace ab::accounts {

namespace {

// Equality without the store's multi-value identifiers.
bool same(const Value& a, const Value& b) {
  // A null multi-value pointer on either side skips this branch and falls through to the plain
  // comparison at the end.
  auto* ma = a.get<MultiValuePtr>();
  auto* mb = b.get<MultiValuePtr>();
  if (ma && mb && *ma && *mb) {
    const MultiValue& x = **ma;
    const MultiValue& y = **mb;
    if (x.entries.size() != y.entries.size()) return false;
    // The primary entry is compared by position, since the identifiers may differ on the two
    // sides. A primary identifier that matches no entry counts as index 0.
    auto primary = [](const MultiValue& m) {
      for (size_t i = 0; i < m.entries.size(); ++i)
        if (m.entries[i].identifier == m.primaryIdentifier) return i;
      return size_t{0};
    };
    if (primary(x) != primary(y)) return false;
    for (size_t i = 0; i < x.entries.size(); ++i)
      if (x.entries[i].label != y.entries[i].label || !same(x.entries[i].value, y.entries[i].value)) return false;
    return true;
  }
  // Containers are walked element by element instead of with ==, so that a multi-value nested in
  // them is still compared without its identifiers.
  if (auto* da = a.get<Array>(); da && b.is<Array>()) {
    const Array& db = b.as<Array>();
    if (da->size() != db.size()) return false;
    for (size_t i = 0; i < da->size(); ++i)
      if (!same((*da)[i], db[i])) return false;
    return true;
  }
  if (auto* da = a.get<Dictionary>(); da && b.is<Dictionary>()) {
    const Dictionary& db = b.as<Dictionary>();
    if (da->size() != db.size()) return false;
    for (size_t i = 0; i < da->size(); ++i)
      if ((*da)[i].first != db[i].first || !same((*da)[i].second, db[i].second)) return false;
    return true;
  }
  return a == b;
}

// These properties stay out of the merge and the comparison; the merged card takes them from the
// remote card.
bool skipped(const std::string& name) {
  return name == prop::UID || name == prop::Creation || name == prop::Modification;
}

const Value* find(const Properties& p, const std::string& name) {
  auto it = p.find(name);
  return it == p.end() || it->second.isNull() ? nullptr : &it->second;
}


}  // namespace

std::string valueText(const Value& v) {
  if (auto* s = v.get<std::string>()) return *s;
  if (auto* i = v.get<int64_t>()) return std::to_string(*i);
  if (auto* d = v.get<double>()) return std::to_string(*d);
  if (auto* d = v.get<Date>()) {
    // The sum moves the zero point from 2001-01-01 to the Unix one, so a Date of 0 seconds prints
    // as 2001-01-01, in UTC.
    std::time_t t = static_cast<std::time_t>(d->seconds + 978307200.0);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
  }
  if (auto* c = v.get<DateComponents>()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c->year, c->month, c->day);
    return buf;
  }
  if (v.is<Data>()) return "(" + std::to_string(v.as<Data>().size()) + " bytes)";
  if (auto* a = v.get<Array>()) {
    std::string out;
    for (const auto& e : *a) out += (out.empty() ? "" : ", ") + valueText(e);
    return out;
  }
  if (auto* d = v.get<Dictionary>()) {
    std::string out;
    for (const auto& [k, e] : *d) out += (out.empty() ? "" : ", ") + k + " " + valueText(e);
    return out;
  }
  if (auto* m = v.get<MultiValuePtr>(); m && *m) {
    std::string out;
    for (const auto& e : (*m)->entries) {
      std::string label = e.label;
      // Cuts four characters off each end: "_$!<Home>!$_" has 12 characters, so substr(4, 4)
      // leaves "Home". The size test keeps a label with nothing in between as it is.
      if (label.rfind("_$!<", 0) == 0 && label.size() > 8) label = label.substr(4, label.size() - 8);
      out += (out.empty() ? "" : "; ") + label + ": " + valueText(e.value);
    }
    return out;
  }
  return "(none)";
}

namespace {

// The store's multi-value identifiers do not travel in cards: entries of
// `other` get the identifier of the entry of `local` with the same label
// and value (else the same value), else a fresh one, so that the merge can
// match them entry by entry.
void alignIdentifiers(const Properties& local, Properties& other) {
  for (auto& [name, v] : other) {
    auto* mp = v.get<MultiValuePtr>();
    if (!mp || !*mp) continue;
    auto lit = local.find(name);
    const MultiValue* lm = nullptr;
    if (lit != local.end())
      if (auto* p = lit->second.get<MultiValuePtr>(); p && *p) lm = p->get();
    // The entries are edited in a fresh copy, because a change through the pointer would show in
    // every Value that shares it.
    auto copy = std::make_shared<MultiValue>(**mp);
    std::string oldPrimary = copy->primaryIdentifier;
    // Each local entry gives its identifier away once. With local Home 555 (A) and Work 555 (B),
    // incoming Work 555 takes B in pass 0 and Mobile 555 then takes A in pass 1, by value alone.
    std::vector<bool> used(lm ? lm->entries.size() : 0, false);
    for (auto& e : copy->entries) {
      std::string was = e.identifier;
      std::string id;
      for (int pass = 0; pass < 2 && id.empty() && lm; ++pass)
        for (size_t i = 0; i < lm->entries.size(); ++i)
          if (!used[i] && same(lm->entries[i].value, e.value) && (pass == 1 || lm->entries[i].label == e.label)) {
            used[i] = true;
            id = lm->entries[i].identifier;
            break;
          }
      e.identifier = id.empty() ? makeIdentifier() : id;
      // The primary mark follows its entry to the new identifier; the old one had to be saved
      // before it was overwritten.
      if (was == oldPrimary) copy->primaryIdentifier = e.identifier;
    }
    v = Value(MultiValuePtr(copy));
  }
}

// Null values are dropped, so the merge sees a null property and an absent one alike.
merge::Contents contentsOf(const VCardPerson& c) {
  merge::Contents out;
  for (const auto& [name, v] : c.props)
    if (!skipped(name) && !v.isNull()) out.props.emplace(name, v);
  out.extras = c.extras;
  out.members = c.memberUIDs;
  return out;
}

std::string extrasText(const std::vector<ExtraLine>& v) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : " | ") + e.line;
  return s;
}

// Walks both maps in step, passing over skipped and null properties on each side. This relies on
// both maps iterating in the same key order; a property left over on one side makes them differ.
bool sameProps(const Properties& a, const Properties& b) {
  auto next = [](const Properties& p, Properties::const_iterator it) {
    while (it != p.end() && (skipped(it->first) || it->second.isNull())) ++it;
    return it;
  };
  auto i = next(a, a.begin()), j = next(b, b.begin());
  for (; i != a.end() && j != b.end(); i = next(a, ++i), j = next(b, ++j))
    if (i->first != j->first || !same(i->second, j->second)) return false;
  return i == a.end() && j == b.end();
}

}  // namespace

MergeResult mergeCards(const VCardPerson* base, const VCardPerson& local, const VCardPerson& remote) {
  MergeResult m;
  // Without a base an empty card stands in, so whatever either side holds counts as added.
  VCardPerson b = base ? *base : VCardPerson{};
  VCardPerson r = remote;
  alignIdentifiers(local.props, b.props);
  alignIdentifiers(local.props, r.props);
  // The store's merge keeps "ours" where both sides changed a part
  // differently: the source's card is "ours" here, so the source wins.
  merge::Result res = merge::mergeRecord(contentsOf(b), contentsOf(r), contentsOf(local));
  m.merged = remote;
  // Only the skipped properties of the remote card survive this loop. Clearing the rest first
  // matters: a property the merge removed would otherwise stay, since the next loop only adds or
  // overwrites.
  for (auto it = m.merged.props.begin(); it != m.merged.props.end();)
    it = skipped(it->first) ? std::next(it) : m.merged.props.erase(it);
  for (auto& [name, v] : res.merged.props) m.merged.props[name] = v;
  m.merged.extras = res.merged.extras;
  m.merged.memberUIDs = res.merged.members;
  for (const auto& name : res.conflicts) {
    MergeConflict c;
    c.property = name;
    if (name == "extras") {
      c.property = "other vCard lines";
      c.localText = extrasText(local.extras);
      c.message = "conflict on other vCard lines: the server's version was kept; the local lines were: " + c.localText;
    } else {
      const Value* l = find(local.props, name);
      const Value* rv = find(remote.props, name);
      c.localText = l ? valueText(*l) : "(removed)";
      c.message = "conflict on " + name + ": the server's value " + (rv ? "\"" + valueText(*rv) + "\"" : "(removed)") +
                  " was kept; the local value was \"" + c.localText + "\"";
    }
    m.conflicts.push_back(std::move(c));
  }
  // The picture as a whole.
  if (!(local.image == remote.image)) {
    // Without a base, having a picture counts as a change. If just the local side changed, its
    // state is taken even when that is no picture; if just the remote side did, merged already
    // holds the right one.
    bool localChanged = base ? !(local.image == base->image) : local.image.has_value();
    bool remoteChanged = base ? !(remote.image == base->image) : remote.image.has_value();
    if (localChanged && !remoteChanged) {
      m.merged.image = local.image;
    } else if (localChanged && remoteChanged) {
      m.conflicts.push_back({"picture", local.image ? "(a picture of " + std::to_string(local.image->size()) + " bytes)" : "(none)",
                             "conflict on picture: the server's version was kept"});
    }
  }
  // The properties need sameProps here, as the merged entries carry local identifiers that the
  // remote card does not have.
  m.sameAsRemote = sameProps(m.merged.props, remote.props) && m.merged.extras == remote.extras &&
                   m.merged.memberUIDs == remote.memberUIDs && m.merged.image == remote.image;
  return m;
}

void addConflictNote(const RecordPtr& record, const std::vector<MergeConflict>& conflicts, const std::string& when) {
  if (conflicts.empty() || record->kind() != RecordKind::Person) return;
  std::string note;
  Value old = record->value(prop::Note);
  // The existing text is kept and each conflict goes on a line of its own below it. A second call
  // with the same conflicts adds them again.
  if (const auto* s = old.get<std::string>()) note = *s;
  for (const auto& c : conflicts) {
    if (!note.empty()) note += "\n";
    note += "Sync conflict (" + when + "): " + c.property + " was changed here and on the server; the server's value was kept. The value here was: " + c.localText;
  }
  record->setValue(prop::Note, Value(note));
}

}  // namespace ab::accounts
