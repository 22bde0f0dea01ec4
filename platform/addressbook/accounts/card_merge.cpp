#include "card_merge.h"

#include "core/constants.h"

#include <cstdio>
#include <ctime>
#include <set>

namespace ab::accounts {

namespace {

// Equality without the store's multi-value identifiers.
bool same(const Value& a, const Value& b) {
  auto* ma = a.get<MultiValuePtr>();
  auto* mb = b.get<MultiValuePtr>();
  if (ma && mb && *ma && *mb) {
    const MultiValue& x = **ma;
    const MultiValue& y = **mb;
    if (x.entries.size() != y.entries.size()) return false;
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

bool skipped(const std::string& name) {
  return name == prop::UID || name == prop::Creation || name == prop::Modification;
}

const Value* find(const Properties& p, const std::string& name) {
  auto it = p.find(name);
  return it == p.end() || it->second.isNull() ? nullptr : &it->second;
}

bool sameOpt(const Value* a, const Value* b) {
  if (!a || !b) return a == b;
  return same(*a, *b);
}

}  // namespace

std::string valueText(const Value& v) {
  if (auto* s = v.get<std::string>()) return *s;
  if (auto* i = v.get<int64_t>()) return std::to_string(*i);
  if (auto* d = v.get<double>()) return std::to_string(*d);
  if (auto* d = v.get<Date>()) {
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
      if (label.rfind("_$!<", 0) == 0 && label.size() > 8) label = label.substr(4, label.size() - 8);
      out += (out.empty() ? "" : "; ") + label + ": " + valueText(e.value);
    }
    return out;
  }
  return "(none)";
}

MergeResult mergeCards(const VCardPerson* base, const VCardPerson& local, const VCardPerson& remote) {
  MergeResult m;
  m.merged = remote;
  bool localSurvives = false;
  std::set<std::string> names;
  for (const auto* p : {&local.props, &remote.props}) for (const auto& [n, v] : *p) names.insert(n);
  if (base) for (const auto& [n, v] : base->props) names.insert(n);
  for (const auto& name : names) {
    if (skipped(name)) continue;
    const Value* l = find(local.props, name);
    const Value* r = find(remote.props, name);
    const Value* b = base ? find(base->props, name) : nullptr;
    if (sameOpt(l, r)) continue;
    bool localChanged = base ? !sameOpt(l, b) : l != nullptr;
    bool remoteChanged = base ? !sameOpt(r, b) : r != nullptr;
    if (localChanged && !remoteChanged) {
      if (l) m.merged.props[name] = *l;
      else m.merged.props.erase(name);
      localSurvives = true;
    } else if (localChanged && remoteChanged) {
      MergeConflict c;
      c.property = name;
      c.localText = l ? valueText(*l) : "(removed)";
      c.message = "conflict on " + name + ": the server's value " + (r ? "\"" + valueText(*r) + "\"" : "(removed)") +
                  " was kept; the local value was \"" + c.localText + "\"";
      m.conflicts.push_back(std::move(c));
    }
  }
  // Extra lines, picture and members as wholes.
  auto pick = [&](auto getter, auto setter, const char* what, auto text) {
    const auto& l = getter(local);
    const auto& r = getter(remote);
    if (l == r) return;
    bool localChanged = base ? !(l == getter(*base)) : true;
    bool remoteChanged = base ? !(r == getter(*base)) : false;
    if (localChanged && !remoteChanged) {
      setter(m.merged, l);
      localSurvives = true;
    } else if (localChanged && remoteChanged) {
      m.conflicts.push_back({what, text(l), std::string("conflict on ") + what + ": the server's version was kept"});
    }
  };
  pick([](const VCardPerson& c) -> const std::vector<ExtraLine>& { return c.extras; },
       [](VCardPerson& c, const std::vector<ExtraLine>& v) { c.extras = v; }, "other vCard lines",
       [](const std::vector<ExtraLine>& v) {
         std::string s;
         for (const auto& e : v) s += (s.empty() ? "" : " | ") + e.line;
         return s;
       });
  pick([](const VCardPerson& c) -> const std::optional<Data>& { return c.image; },
       [](VCardPerson& c, const std::optional<Data>& v) { c.image = v; }, "picture",
       [](const std::optional<Data>& v) { return v ? "(a picture of " + std::to_string(v->size()) + " bytes)" : "(none)"; });
  if (remote.isGroup) {
    // Members: additions and removals of both sides.
    std::set<std::string> b, l(local.memberUIDs.begin(), local.memberUIDs.end());
    if (base) b.insert(base->memberUIDs.begin(), base->memberUIDs.end());
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& u : remote.memberUIDs)
      if (!(b.count(u) && !l.count(u)) && seen.insert(u).second) out.push_back(u);
    for (const auto& u : local.memberUIDs)
      if (!b.count(u) && seen.insert(u).second) out.push_back(u), localSurvives = true;
    if (out.size() != remote.memberUIDs.size()) localSurvives = true;
    m.merged.memberUIDs = out;
  }
  m.sameAsRemote = !localSurvives;
  return m;
}

void addConflictNote(const RecordPtr& record, const std::vector<MergeConflict>& conflicts, const std::string& when) {
  if (conflicts.empty() || record->kind() != RecordKind::Person) return;
  std::string note;
  Value old = record->value(prop::Note);
  if (const auto* s = old.get<std::string>()) note = *s;
  for (const auto& c : conflicts) {
    if (!note.empty()) note += "\n";
    note += "Sync conflict (" + when + "): " + c.property + " was changed here and on the server; the server's value was kept. The value here was: " + c.localText;
  }
  record->setValue(prop::Note, Value(note));
}

}  // namespace ab::accounts
