// Searching the address book: the search indexes and record matching.
#include "book_internal.h"

#include "codec.h"
#include "handle_batch.h"
#include "pending.h"
#include "search_index.h"
#include "search_text.h"
#include "watcher.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace ab {

// ---------------------------------------------------------------- search

bool AddressBook::indexCapable(const SearchElement& e, RecordKind kind) const {
  // Says whether a leaf can be answered from a string column alone. It looks at the positive
  // comparison, so a negated leaf qualifies too: evalLocked searches the positive form and flips
  // the bits afterwards.
  if (e.isConjunction() || !e.property() || !e.value().is<std::string>()) return false;
  if (!isStringCode(e.positiveComparison()) || isSpecial(*e.property())) return false;
  int32_t t = schema(kind).typeOf(*e.property());
  return t == kStringProperty || t == kMultiStringProperty;
}

// Returns the kind's snapshot, or a new one without columns when the old one has drifted too far.
// A new one destroys the old, so references to an index or its columns must not be kept across
// this call.
detail::KindIndex& AddressBook::indexLocked(RecordKind kind) {
  auto& ix = index_[kindIndex(kind)];
  const Directory& d = dir(kind);
  if (ix) {
    // Records saved elsewhere since the snapshot and stale ones are tested
    // one by one; dead positions cost memory and scan time.
    size_t over = d.size() - d.upperBound(ix->maxRowid()) - ix->addedAbove();
    // Both limits have a floor, so small books do not rebuild at every few changes. With 8000
    // positions, up to 1000 stale or unindexed records are tolerated (8000 / 8), and 4096 dead
    // ones, since 8000 / 2 is less than the floor.
    if (ix->staleCount() + over <= std::max<size_t>(256, ix->size() / 8) &&
        ix->deadCount() <= std::max<size_t>(4096, ix->size() / 2))
      return *ix;
  }
  ix = std::make_unique<detail::KindIndex>(d.rowids());
  // Unsaved edits and deletions live in the slots, while columns are read from the file, so a new
  // snapshot must mark these records stale at once. A slot without a rowid has no position to
  // mark; new records are tested from newOrder_.
  for (const auto& [uid, s] : slots_)
    if (s->kind == kind && s->rowid && (s->state == detail::kModified || s->state == detail::kDeleted))
      ix->markStale(s->rowid);
  return *ix;
}

// Walks the expression with its own stack and lists each string column it needs and the index
// lacks, with whether the property is multi-valued. Leaves that evalLocked would answer without a
// search are passed over, so no column is built for them.
std::vector<std::pair<std::string, bool>> AddressBook::missingColumnsLocked(const SearchElement& e,
                                                                           RecordKind kind,
                                                                           detail::KindIndex& ix) {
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
  return missing;
}

// Returns an index holding each column the expression needs. evalLocked and searchKindLocked use
// column() without a null check, so this has to run before them under the same lock.
detail::KindIndex& AddressBook::searchIndexLocked(const SearchElement& e, RecordKind kind) {
  detail::KindIndex* ix = &indexLocked(kind);
  auto missing = missingColumnsLocked(e, kind, *ix);
  if (missing.empty()) return *ix;
  if (ix->reordered()) {
    // Columns are built in rowid order from one scan: a snapshot that
    // saves have added positions to is taken anew first.
    index_[kindIndex(kind)].reset();
    ix = &indexLocked(kind);
    // The new snapshot has no columns, so the list is made again: it now also names those the old
    // snapshot already had.
    missing = missingColumnsLocked(e, kind, *ix);
  }
  buildColumnsLocked(missing, *ix);
  return *ix;
}

void AddressBook::buildColumnsLocked(const std::vector<std::pair<std::string, bool>>& missing,
                                     detail::KindIndex& ix) {
  // Each column is read from the text the file keeps per property
  // (search_text.h), in rowid order, so the positions (the snapshot's
  // rowids, in order) are filled in one pass.
  const auto& rowids = ix.rowids();
  for (const auto& [name, multi] : missing) {
    detail::StringColumn& col = ix.addColumn(name, multi);
    size_t p = 0;
    // Gives an empty position to each snapshot rowid below the given one. With rowids 3, 5 and 9
    // and text for 5 only, 3 is opened empty, 5 gets its entries, and the last call opens 9 empty.
    // Without this, later entries would land on the wrong record.
    auto skipTo = [&](int64_t rowid) {
      for (; p < rowids.size() && rowids[p] < rowid; ++p) col.beginPosition();
    };
    auto size = [&](size_t, size_t entries, size_t textBytes) { col.reserve(rowids.size(), entries, textBytes); };
    storage_->readSearchColumn(name, multi, size, [&](int64_t rowid, std::string_view entries) {
      skipTo(rowid);
      // A row of the file that the snapshot does not hold has no position; it is tested one by one
      // in searchKindLocked instead.
      if (p >= rowids.size() || rowids[p] != rowid) return;
      col.beginPosition();
      detail::searchtext::addEntries(col, entries);
      ++p;
    });
    skipTo(INT64_MAX);
    col.finish();
  }
}

// Answers a leaf that has no column by reading the stored records of the kind and setting the bit
// of each match. It tests the positive form only; evalLocked applies the negation.
void AddressBook::scanLeafLocked(const SearchElement& e, RecordKind kind, detail::KindIndex& ix,
                                 const MatchContext& ctx, detail::Bitset& bits) {
  const Schema& sc = schema(kind);
  const PropertyDef* def = e.property() ? sc.find(*e.property()) : nullptr;
  const auto& rowids = ix.rowids();
  // While positions are in rowid order, p moves forward beside the scan like a merge, which relies
  // on scanRecords giving ascending rowids. Once saves have added positions out of order, each
  // rowid has to be looked up.
  bool inOrder = !ix.reordered();
  size_t p = 0;
  storage_->scanRecords(kind, [&](int64_t rowid, std::string_view uid, Date created, Date modified,
                                  std::string_view blob) {
    if (inOrder) {
      while (p < rowids.size() && rowids[p] < rowid) ++p;
      if (p >= rowids.size() || rowids[p] != rowid) return;
    } else {
      p = ix.positionOf(rowid);
      if (p == detail::KindIndex::npos) return;
    }
    bool hit = false;
    // For a single ordinary property only that value is decoded, not the whole record. An absent
    // value, or one of a type the schema does not give it, is no hit, and so becomes a match when
    // the leaf is negated.
    if (def && !isSpecial(def->name)) {
      std::string_view enc;
      Value v;
      if (codec::findProperty(blob, def->name, enc) && codec::decodeValue(enc, v) &&
          valueHasType(v, def->type))
        hit = valueMatchesPositive(e, v, ctx);
    } else {
      // A special property is tested with props left empty, from the id, kind and dates in the
      // view. Only a leaf without a property needs the whole blob decoded.
      Properties props;
      if (!def) {
        codec::decodeProperties(blob, props);
        filterBySchema(props, sc);
      }
      RecordView view{kind, uid, created, modified, &props};
      hit = matchesPositive(e, view, ctx);
    }
    if (hit) bits.set(p);
    if (inOrder) ++p;
  });
}

// Computes one bit per index position, recursing through conjunctions. Bits of stale and dead
// positions mean nothing here, so the caller has to clear them from the final result.
void AddressBook::evalLocked(const SearchElement& e, RecordKind kind, detail::KindIndex& ix,
                             const MatchContext& ctx, detail::Bitset& bits) {
  size_t n = ix.size();
  if (e.isConjunction()) {
    bool isAnd = e.conjunction() == kSearchAnd;
    // An AND starts with every bit set and an OR with none, so an AND without children matches
    // everything and an OR without children nothing.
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
  // This returns before the flip below: a leaf meant for the other kind matches nothing even when
  // negated.
  if (e.kind() != kind || !e.applicable()) return;
  // A property the schema does not know gives no hits, so its negation matches each position.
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

// Appends the matches of one kind to out: first saved records in rowid order, then unsaved new
// ones in newOrder_ order. Saved records come either from the index or from single tests of those
// it cannot describe, and no record takes both ways.
void AddressBook::searchKindLocked(const SearchElement& e, RecordKind kind, const MatchContext& ctx,
                                   std::vector<RecordPtr>& out) {
  Directory& d = dir(kind);
  detail::KindIndex& ix = searchIndexLocked(e, kind);
  const auto& rowids = ix.rowids();

  struct Hit {
    int64_t rowid;
    size_t di;  // directory index
  };
  // Hits at snapshot positions come in rowid order; those at positions
  // added by saves are sorted apart and merged in.
  std::vector<Hit> saved, savedLater;
  const size_t snapshot = ix.snapshotSize();
  auto addSaved = [&](size_t p) {
    int64_t r = rowids[p];
    // Position and directory index agree until a record before them is added or removed, so that
    // guess is tried before the search. A rowid that has left the directory gives no hit.
    size_t di = p < d.size() && d.at(p).rowid == r ? p : d.find(r);
    if (di != Directory::npos) (p < snapshot ? saved : savedLater).push_back({r, di});
  };
  const detail::Bitset& stale = ix.stale();
  const detail::Bitset& dead = ix.dead();
  if (indexCapable(e, kind) && !e.negated() && e.kind() == kind && e.applicable()) {
    // One indexed test: collect positions without a full bit set.
    std::vector<uint32_t> list;
    if (schema(kind).find(*e.property()))
      ix.column(*e.property())->search(e, detail::Hits{nullptr, &list});
    // Sorting gives the rowid order the merges below need, and dropping repeats keeps a record
    // from being returned twice when several of its entries match.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (uint32_t p : list)
      if (!stale.test(p) && !dead.test(p)) addSaved(p);
  } else {
    detail::Bitset hits(ix.size());
    evalLocked(e, kind, ix, ctx, hits);
    // These must be cleared after the whole expression is evaluated, because a negation inside it
    // sets the bits of stale and dead positions as well.
    hits.andNot(stale);
    hits.andNot(dead);
    hits.forEach(addSaved);
  }
  if (!savedLater.empty()) {
    auto byRowid = [](const Hit& a, const Hit& b) { return a.rowid < b.rowid; };
    std::sort(savedLater.begin(), savedLater.end(), byRowid);
    size_t mid = saved.size();
    saved.insert(saved.end(), savedLater.begin(), savedLater.end());
    std::inplace_merge(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(mid), saved.end(), byRowid);
  }

  // Records the snapshot does not describe: stale ones and those saved
  // after it was taken are tested one by one.
  std::vector<Hit> extra;
  // Tests the whole expression, negation included, against the record's loaded content. A record
  // whose content cannot be had is left out.
  auto consider = [&](size_t di) {
    std::string uid(d.uid(di));
    ContentPtr c = loadLocked(uid, nullptr, d.at(di).rowid);
    if (c && matchesContentLocked(e, uid, kind, *c, ctx)) extra.push_back({d.at(di).rowid, di});
  };
  if (ix.staleCount()) {
    std::vector<int64_t> st;
    // The bit decides whether a position is still stale; the list only says where to look. It may
    // repeat a position, hence the unique step below.
    for (uint32_t p : ix.stalePositions())
      if (stale.test(p)) st.push_back(rowids[p]);
    std::sort(st.begin(), st.end());
    st.erase(std::unique(st.begin(), st.end()), st.end());
    for (int64_t r : st) {
      size_t di = d.find(r);
      if (di != Directory::npos) consider(di);
    }
  }
  // Rows above the snapshot's highest rowid that already have a position were covered by the index
  // or the stale pass, so only those without one are tested.
  for (size_t di = d.upperBound(ix.maxRowid()); di < d.size(); ++di)
    if (ix.positionOf(d.at(di).rowid) == detail::KindIndex::npos) consider(di);
  if (!extra.empty())
    std::sort(extra.begin(), extra.end(), [](const Hit& a, const Hit& b) { return a.rowid < b.rowid; });

  std::vector<Hit> all;
  all.reserve(saved.size() + extra.size());
  std::merge(saved.begin(), saved.end(), extra.begin(), extra.end(), std::back_inserter(all),
             [](const Hit& a, const Hit& b) { return a.rowid < b.rowid; });
  if (kind == RecordKind::Person) {
    // Reading these hits reads them in runs (readRunLocked).
    lastHits_.clear();
    for (const Hit& h : all) lastHits_.push_back(h.rowid);
  }
  BookPtr self = shared_from_this();
  out.reserve(out.size() + all.size());
  detail::HandleBatch handles(all.size());
  for (const Hit& h : all)
    out.push_back(handles.make<Record>(PrivateTag{}, d.uid(h.di), kind, self, nullptr, h.rowid, h.di));

  // Records added since the last save: a slot's content, or the stored
  // form with the properties the element tests decoded (all of them when
  // a leaf tests any property).
  bool anyProperty = false;
  std::vector<std::string> tested;
  // Collects the properties named anywhere in the expression, so that a pending record needs only
  // those decoded.
  for (std::vector<const SearchElement*> stack{&e}; !stack.empty();) {
    const SearchElement* x = stack.back();
    stack.pop_back();
    if (x->isConjunction()) {
      for (const auto& c : x->children()) stack.push_back(c.get());
    } else if (!x->property()) {
      anyProperty = true;
    } else if (std::find(tested.begin(), tested.end(), *x->property()) == tested.end()) {
      tested.push_back(*x->property());
    }
  }
  Content decoded;
  for (const auto& entry : newOrder_) {
    std::string_view uid = entry.first;
    if (Slot* s = newSlotLocked(entry)) {
      if (s->kind != kind) continue;
      if (matchesContentLocked(e, uid, kind, *s->content, ctx)) out.push_back(handleLocked(uid, kind));
      continue;
    }
    size_t i = pending_->find(uid);
    if (i == detail::PendingRecords::npos || recordKindFromId(uid) != kind) continue;
    // The same Content serves each pending record, so values of the one before must go first, or
    // they could match in its place.
    decoded.props.clear();
    if (anyProperty) {
      if (!codec::decodeProperties(pending_->props(i), decoded.props)) continue;
    } else {
      for (const auto& name : tested) {
        std::string_view encoded;
        Value v;
        // A value that cannot be decoded is left out, and the record is tested as if it lacked
        // that property.
        if (codec::findProperty(pending_->props(i), name, encoded) && codec::decodeValue(encoded, v))
          decoded.props.emplace(name, std::move(v));
      }
    }
    decoded.created = pending_->created(i);
    decoded.modified = pending_->modified(i);
    if (matchesContentLocked(e, uid, kind, decoded, ctx)) out.push_back(handleLocked(uid, kind));
  }
}

// Runs the search for each kind the expression can match, persons before groups. The time is read
// once, so both kinds are tested against the same moment. Only storage errors are caught; the
// caller may pass null for error, and then sees such a failure as an empty result.
std::vector<RecordPtr> AddressBook::recordsMatching(const SearchElement& e, Status* error) {
  Lock l(mu_);
  MatchContext ctx{now()};
  std::vector<RecordPtr> out;
  int mask = kindMask(e);
  if (error) *error = Status::ok();
  try {
    if (mask & 1) searchKindLocked(e, RecordKind::Person, ctx, out);
    if (mask & 2) searchKindLocked(e, RecordKind::Group, ctx, out);
  } catch (const sql::SqlError& x) {
    // All the results or none: part of them would look like an answer.
    out.clear();
    if (error) *error = {kStorageError, path_ + ": search failed: " + x.what()};
  }
  return out;
}

}  // namespace ab
