// Saving the address book: writing the unsaved changes to the store.
#include "book_internal.h"

#include "codec.h"
#include "search_index.h"
#include "watcher.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace ab {

// ---------------------------------------------------------------- saving

AddressBook::SaveResult AddressBook::save() { return save(nullptr); }

AddressBook::SaveResult AddressBook::save(const std::function<void(sql::Db&)>& extra) {
  Lock l(mu_);
  SaveResult result;
  if (dirtyCount_ == 0 && !meLocal_ && !orderingLocal_ && schemaOps_.empty() && !extra) return result;

  // Nothing is inserted into slots_ until the end, so its iterators stay
  // valid and no id is looked up twice.
  using SlotIt = decltype(slots_)::iterator;
  detail::WriteBatch batch;
  batch.writer = writer_;
  batch.extra = extra;
  std::vector<std::string> inserted, updated, deleted;
  std::vector<std::pair<int64_t, SlotIt>> changed, removed;
  for (std::string_view id : dirtyIds_) {
    auto it = slots_.find(id);
    Slot& s = *it->second;
    if (s.state == detail::kModified) changed.emplace_back(s.rowid, it);
    if (s.state == detail::kDeleted) removed.emplace_back(s.rowid, it);
  }
  auto byRowid = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(changed.begin(), changed.end(), byRowid);
  std::sort(removed.begin(), removed.end(), byRowid);
  for (const auto& [rowid, it] : removed) {
    batch.deletes.emplace_back(rowid, it->first);
    deleted.push_back(it->first);
  }
  std::vector<Slot*> writeSlots;
  auto addWrite = [&](std::string_view uid, Slot& s) {
    Content& c = *s.content;
    // The picture is read only when it is written (a new record, or one
    // whose picture changed); an update leaves the stored one alone.
    if (s.kind == RecordKind::Person && (c.imageChanged || !s.rowid)) imageLocked(uid, c);
    detail::RecordWrite w;
    w.uid = uid;
    w.kind = s.kind;
    w.rowid = s.rowid;
    w.created = c.created;
    w.modified = c.modified;
    w.props = &c.props;
    w.extras = &c.extras;
    w.writeContent = c.propsChanged && !c.damaged;
    w.image = &c.image;
    w.writeImage = c.imageChanged;
    if (s.kind == RecordKind::Group) {
      w.members = &c.members;
      w.writeMembers = c.membersChanged;
      w.distribution = &c.distribution;
      w.writeDistribution = c.distributionChanged;
    }
    batch.writes.push_back(w);
    writeSlots.push_back(&s);
  };
  batch.writes.reserve(newOrder_.size() + changed.size());
  inserted.reserve(newOrder_.size());
  try {
    for (const auto& [uid, slot] : newOrder_) {
      addWrite(uid, *slot);
      inserted.emplace_back(uid);
    }
    for (const auto& [rowid, it] : changed) {
      addWrite(it->first, *it->second);
      updated.push_back(it->first);
    }
  } catch (const sql::SqlError& e) {
    result.status = {kStorageError, path_ + ": save failed: " + e.what()};
    return result;
  }
  int settings = 0;
  if (meLocal_) {
    batch.me = *meLocal_;
    settings |= detail::kMeChanged;
  }
  if (orderingLocal_) {
    batch.nameOrdering = *orderingLocal_;
    settings |= detail::kOrderingChanged;
  }
  for (const auto& [k, type] : schemaOps_) {
    if (type)
      batch.addedProperties.push_back({k.first, k.second, *type});
    else
      batch.removedProperties.push_back({k.first, k.second, 0});
    settings |= detail::kSchemaChanged;
  }

  // Changed records another writer changed too since this book read them
  // are merged with the stored version inside the write (merge.h).
  for (size_t i = 0; i < batch.writes.size(); ++i)
    batch.writes[i].checkStored = writeSlots[i]->state == detail::kModified && writeSlots[i]->content->base;
  struct Merged {
    Slot* slot;
    merge::Result result;
  };
  std::vector<std::unique_ptr<Merged>> merges;
  batch.reconcile = [&](detail::RecordWrite& w, size_t i, detail::StoredRecord&& stored) {
    Slot& s = *writeSlots[i];
    Content& c = *s.content;
    if (stored.damaged) return;
    auto theirs = contentFromStored(std::move(stored), schema(s.kind));
    const merge::Contents& base = *c.base;
    if (theirs->props == base.props && theirs->extras == base.extras && theirs->members == base.members &&
        theirs->distribution == base.distribution)
      return;
    merge::Contents t;
    t.props = std::move(theirs->props);
    t.extras = std::move(theirs->extras);
    t.members = std::move(theirs->members);
    t.distribution = std::move(theirs->distribution);
    t.created = theirs->created;
    t.modified = theirs->modified;
    auto m = std::make_unique<Merged>(Merged{&s, merge::mergeRecord(base, mergeContents(c), t)});
    merge::Contents& out = m->result.merged;
    w.props = &out.props;
    w.extras = &out.extras;
    w.writeContent = true;
    w.modified = out.modified;
    if (s.kind == RecordKind::Group) {
      w.members = &out.members;
      w.distribution = &out.distribution;
      w.writeMembers = w.writeDistribution = true;
    }
    merges.push_back(std::move(m));
  };

  std::vector<int64_t> rowids;
  int64_t seq = 0;
  try {
    rowids = storage_->write(batch, faultHook_, seq, inserted, updated, deleted, settings);
  } catch (const sql::SqlError& e) {
    result.status = {kStorageError, path_ + ": save failed: " + e.what()};
    return result;
  }

  // Written: the in-memory state follows. Records written become clean,
  // the most recently written first in the cache; those beyond the cache's
  // capacity are dropped right away.
  for (auto& m : merges) {
    Content& c = *m->slot->content;
    merge::Contents& out = m->result.merged;
    c.props = std::move(out.props);
    c.extras = std::move(out.extras);
    c.members = std::move(out.members);
    c.distribution = std::move(out.distribution);
    c.modified = out.modified;
    if (!c.imageChanged) {  // theirs may have a new picture: read it again
      c.imageLoaded = false;
      c.image.reset();
    }
  }
  std::vector<int64_t> gone[2];
  std::vector<std::pair<int64_t, std::string_view>> added[2];
  for (const auto& [rowid, it] : removed) {
    Slot& s = *it->second;
    stored_.erase(rowid);
    gone[kindIndex(s.kind)].push_back(rowid);
    --dirtyCount_;
    --deletedCount_[kindIndex(s.kind)];
    dirtyIds_.erase(it->first);
    slots_.erase(it);
  }
  size_t keep = std::min(batch.writes.size(), options_.cacheCapacity);
  size_t dropUntil = batch.writes.size() - keep;
  while (!lru_.empty() && lru_.size() + keep > options_.cacheCapacity) {
    auto it = slots_.find(lru_.back());
    lru_.pop_back();
    cachedBytes_ -= it->second->bytes;
    slots_.erase(it);
  }
  bool dropping = false;
  for (size_t i = 0; i < batch.writes.size(); ++i) {
    std::string_view uid = batch.writes[i].uid;
    Slot& s = *writeSlots[i];
    int k = kindIndex(s.kind);
    // The search index takes the text as saved, so it stays current.
    // (An old row the record left is dropped with `gone` below.)
    if (auto& ix = index_[k]) ix->replace(rowids[i], &s.content->props);
    // Stored contents read before this save are outdated.
    stored_.erase(rowids[i]);
    if (s.rowid) stored_.erase(s.rowid);
    if (s.rowid != rowids[i]) {
      if (s.rowid) gone[k].push_back(s.rowid);
      added[k].emplace_back(rowids[i], uid);
      s.rowid = rowids[i];
    }
    Content& c = *s.content;
    c.propsChanged = c.imageChanged = c.membersChanged = c.distributionChanged = false;
    c.base.reset();
    --dirtyCount_;
    dirtyIds_.erase(uid);
    s.state = detail::kClean;
    if (i < dropUntil) {
      s.content.reset();  // marks it for the sweep below
      dropping = true;
    } else {
      lruAddLocked(s, std::string(uid));
    }
  }
  // (The ids in `added` and in newOrder_ are views of slot keys: used
  // before the sweep.)
  for (int k = 0; k < 2; ++k) {
    dirs_[k]->eraseMany(gone[k]);
    dirs_[k]->insertMany(std::move(added[k]));
    if (index_[k])
      for (int64_t r : gone[k]) index_[k]->replace(r, nullptr);
  }
  newOrder_.clear();
  if (dropping)
    std::erase_if(slots_, [](const auto& kv) { return !kv.second->content && kv.second->state == detail::kClean; });
  evictLocked();  // the records written count against the cache's budget
  if (meLocal_) meStored_ = meLocal_->empty() ? std::nullopt : std::optional<std::string>(*meLocal_);
  if (orderingLocal_) orderingStored_ = orderingLocal_;
  meLocal_.reset();
  orderingLocal_.reset();
  schemaOps_.clear();
  if (!watcher_ && options_.watch) startWatcherLocked();

  result.changes.inserted = std::move(inserted);
  result.changes.updated = std::move(updated);
  result.changes.deleted = std::move(deleted);
  result.changes.settingsChanged = settings != 0;
  return result;
}

}  // namespace ab
