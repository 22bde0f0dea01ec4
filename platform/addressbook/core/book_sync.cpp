// Syncing with other processes: the folder watch, refreshing from the
// change log and the full resync.
#include "book_internal.h"

#include "codec.h"
#include "search_index.h"
#include "watcher.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace ab {

// ---------------------------------------------------------------- other processes

void AddressBook::setExternalChangeListener(Listener listener) {
  Lock l(mu_);
  listener_ = std::move(listener);
}

void AddressBook::onFolderEvent() {
  std::vector<ChangeSet> saves;
  Listener listener;
  {
    Lock l(mu_);
    try {
      refreshLocked(&saves);
    } catch (const sql::SqlError&) {
      return;  // busy or gone; the next event tries again
    }
    listener = listener_;
  }
  if (listener)
    for (const ChangeSet& c : saves) listener(c);
}

ChangeSet AddressBook::refreshNow() {
  ChangeSet changes;
  std::vector<ChangeSet> saves;
  Listener listener;
  {
    Lock l(mu_);
    try {
      changes = refreshLocked(&saves);
    } catch (const sql::SqlError&) {
      return {};
    }
    listener = listener_;
  }
  if (listener)
    for (const ChangeSet& c : saves) listener(c);
  return changes;
}

ChangeSet AddressBook::fullResyncLocked() {
  ChangeSet out;
  out.settingsChanged = true;
  std::unordered_set<std::string> before[2];
  for (int k = 0; k < 2; ++k)
    for (size_t i = 0; i < dirs_[k]->size(); ++i) before[k].emplace(dirs_[k]->uid(i));
  loadAllLocked();
  std::unordered_set<std::string> after;
  for (int k = 0; k < 2; ++k) {
    for (size_t i = 0; i < dirs_[k]->size(); ++i) {
      std::string uid(dirs_[k]->uid(i));
      (before[k].count(uid) ? out.updated : out.inserted).push_back(uid);
      after.insert(std::move(uid));
    }
    for (const auto& uid : before[k])
      if (!after.count(uid)) out.deleted.push_back(uid);
  }
  // Cached copies go; unsaved changes stay.
  stored_.clear();
  lastHits_.clear();
  runEnd_ = static_cast<size_t>(-2);
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& s = *it->second;
    const std::string& uid = it->first;
    if (s.state == detail::kClean) {
      lruRemoveLocked(s);
      it = slots_.erase(it);
      continue;
    }
    if (s.rowid && !after.count(uid)) {
      if (s.state == detail::kModified) {
        s.rowid = 0;
        setStateLocked(s, uid, detail::kNew);
        newOrder_.emplace_back(it->first, &s);
      } else if (s.state == detail::kDeleted) {
        setStateLocked(s, uid, detail::kClean);
        lruRemoveLocked(s);
        it = slots_.erase(it);
        continue;
      }
    } else if (s.rowid) {
      // Its row may have moved; take the current one.
      if (auto found = storage_->lookup(uid)) s.rowid = found->first;
    }
    ++it;
  }
  index_[0].reset();
  index_[1].reset();
  return out;
}

ChangeSet AddressBook::refreshLocked(std::vector<ChangeSet>* perSave) {
  bool attached = false;
  if (!storage_->isCreated()) {
    // Another process made the file: its saves are read from the log like
    // any others (one change list each), unless the log no longer holds the
    // first of them (then the whole book is read below).
    Status st;
    if (!storage_->attachIfCreated(&st)) return {};
    lastSeq_ = 0;
    attached = true;
  }
  // Every step reads the same snapshot, and the refresh begins one read
  // transaction instead of one per statement.
  ChangeSet out;
  storage_->readSnapshot([&] { out = refreshChangesLocked(perSave, attached); });
  return out;
}

ChangeSet AddressBook::refreshChangesLocked(std::vector<ChangeSet>* perSave, bool attached) {
  auto whole = [&](ChangeSet c) {
    if (perSave && !c.empty()) perSave->push_back(c);
    return c;
  };
  // SQLite's data version changes only with other connections' commits:
  // wake-ups from this book's own saves (and repeated ones) end here
  // without a read of the change log.
  int64_t version = storage_->dataVersion();
  if (!attached && version == seenDataVersion_) return {};
  int64_t oldest = 0;
  auto rows = storage_->changesAfter(lastSeq_, &oldest);
  seenDataVersion_ = version;
  if (rows.empty()) return attached ? whole(fullResyncLocked()) : ChangeSet{};
  if (rows.front().seq > lastSeq_ + 1) return whole(fullResyncLocked());  // we missed pruned rows

  std::vector<std::string> uids;
  std::unordered_map<std::string, size_t> saveOf;  // id -> the first other save naming it
  std::vector<int> saveSettings;
  int settings = 0;
  for (const auto& row : rows) {
    if (row.writer == writer_) continue;
    settings |= row.settings;
    saveSettings.push_back(row.settings);
    for (const auto* list : {&row.inserted, &row.updated, &row.deleted})
      for (const auto& u : *list)
        if (saveOf.emplace(u, saveSettings.size() - 1).second) uids.push_back(u);
  }
  lastSeq_ = rows.back().seq;
  if (settings) reloadSettingsLocked(settings);

  ChangeSet out;
  out.settingsChanged = settings != 0;
  std::vector<std::pair<int64_t, std::string>> added[2];
  std::vector<int64_t> gone[2];
  struct Pending {
    std::string uid;
    std::optional<std::pair<int64_t, RecordKind>> now;
  };
  std::vector<Pending> unknown;  // not in memory and not found by rowid
  // Records whose stored text the search indexes take again: (kind, rowid,
  // uid); rows that are gone leave them at once.
  struct Reindex {
    int kind;
    int64_t rowid;
    std::string uid;
  };
  std::vector<Reindex> reindex;
  auto dropFromIndex = [&](int k, int64_t rowid) {
    if (index_[k]) index_[k]->replace(rowid, nullptr);
  };
  for (const auto& uid : uids) {
    auto found = storage_->lookup(uid);
    auto it = slots_.find(uid);
    Slot* s = it == slots_.end() ? nullptr : it->second.get();
    if (found && dir(found->second).find(found->first) != Directory::npos) {
      // Changed in place.
      out.updated.push_back(uid);
      stored_.erase(found->first);
      reindex.push_back({kindIndex(found->second), found->first, uid});
      if (s && s->state == detail::kClean) {
        lruRemoveLocked(*s);
        slots_.erase(it);
      }
      continue;
    }
    if (!s || s->state == detail::kNew) {
      unknown.push_back({uid, found});
      continue;
    }
    int k = kindIndex(s->kind);
    if (s->rowid) {
      gone[k].push_back(s->rowid);
      dropFromIndex(k, s->rowid);
    }
    if (found) {
      // Written anew by the other process (it had been deleted).
      added[kindIndex(found->second)].emplace_back(found->first, uid);
      reindex.push_back({kindIndex(found->second), found->first, uid});
      out.updated.push_back(uid);
      if (s->state == detail::kClean) {
        lruRemoveLocked(*s);
        slots_.erase(it);
      } else {
        s->rowid = found->first;
      }
      continue;
    }
    // Deleted by the other process.
    if (s->state == detail::kModified) {
      // Our unsaved version stays and is written back by the next save.
      s->rowid = 0;
      setStateLocked(*s, uid, detail::kNew);
      newOrder_.emplace_back(it->first, s);
      out.updated.push_back(uid);
    } else {
      out.deleted.push_back(uid);
      setStateLocked(*s, uid, detail::kClean);
      lruRemoveLocked(*s);
      slots_.erase(it);
    }
  }
  if (!unknown.empty()) {
    // Ids not in memory whose row is new or gone: their old rows, by id
    // (a hash look-up each, so the cost follows the changes, not the book).
    std::unordered_map<std::string_view, std::pair<int, int64_t>> old;
    for (const auto& u : unknown)
      for (int k = 0; k < 2; ++k)
        if (int64_t r = dirs_[k]->rowidOf(u.uid)) old.emplace(u.uid, std::make_pair(k, r));
    for (const auto& u : unknown) {
      auto o = old.find(u.uid);
      if (o != old.end()) {
        gone[o->second.first].push_back(o->second.second);
        dropFromIndex(o->second.first, o->second.second);
      }
      if (u.now) {
        added[kindIndex(u.now->second)].emplace_back(u.now->first, u.uid);
        reindex.push_back({kindIndex(u.now->second), u.now->first, u.uid});
        (o != old.end() ? out.updated : out.inserted).push_back(u.uid);
      } else if (o != old.end()) {
        out.deleted.push_back(u.uid);
      }
    }
  }
  // The indexes take the stored text of the records named, one read each
  // (so the cost follows the changes): the text the other book's save kept
  // for the record, or else its stored properties (when that save made
  // the columns afresh); records changed here and not saved
  // stay stale, tested from their unsaved contents. When more than an
  // eighth of an index is named, reading its columns from the file again
  // at the next search costs less.
  size_t named[2] = {};
  for (const Reindex& r : reindex) ++named[r.kind];
  for (int k = 0; k < 2; ++k)
    if (index_[k] && named[k] > std::max<size_t>(256, index_[k]->size() / 8)) index_[k].reset();
  for (const Reindex& r : reindex) {
    auto& ix = index_[r.kind];
    if (!ix) continue;
    if (auto text = storage_->pendingSearchText(r.rowid)) {
      ix->replaceText(r.rowid, *text);
    } else if (auto stored = storage_->load(r.uid); stored && stored->rowid == r.rowid) {
      if (stored->damaged) stored->props.clear();  // reads as a record without values
      ix->replace(r.rowid, &stored->props);
    } else {
      ix->replace(r.rowid, nullptr);
    }
    auto it = slots_.find(r.uid);
    if (it != slots_.end() && it->second->rowid == r.rowid &&
        (it->second->state == detail::kModified || it->second->state == detail::kDeleted))
      ix->markStale(r.rowid);
  }
  for (int k = 0; k < 2; ++k) {
    for (int64_t r : gone[k]) stored_.erase(r);
    dirs_[k]->eraseMany(std::move(gone[k]));
    dirs_[k]->insertMany(std::move(added[k]));
  }
  evictLocked();
  if (perSave) {
    // The same, one change list per save of the other writers, in the order
    // they saved (each id with the first save that names it).
    std::vector<ChangeSet> sets(saveSettings.size());
    for (size_t i = 0; i < sets.size(); ++i) sets[i].settingsChanged = saveSettings[i] != 0;
    auto place = [&](const std::vector<std::string>& ids, std::vector<std::string> ChangeSet::*list) {
      for (const auto& id : ids) (sets[saveOf.at(id)].*list).push_back(id);
    };
    place(out.inserted, &ChangeSet::inserted);
    place(out.updated, &ChangeSet::updated);
    place(out.deleted, &ChangeSet::deleted);
    for (auto& c : sets)
      if (!c.empty()) perSave->push_back(std::move(c));
  }
  return out;
}

}  // namespace ab
