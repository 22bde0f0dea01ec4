// Searching the address book: the search indexes and record matching.
#include "book_internal.h"

#include "codec.h"
#include "search_index.h"
#include "watcher.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace ab {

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

}  // namespace ab
