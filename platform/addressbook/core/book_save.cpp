// Saving the address book: writing the unsaved changes to the store.
#include "book_internal.h"

#include "codec.h"
#include "pending.h"
#include "search_index.h"
#include "watcher.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace ab {

// ---------------------------------------------------------------- saving

AddressBook::SaveResult AddressBook::save() { return save(SaveExtra()); }

AddressBook::SaveResult AddressBook::save(const SaveExtra& extra) {
  Lock l(mu_);
  SaveResult result;
  if (dirtyCount_ == 0 && !meLocal_ && !orderingLocal_ && schemaOps_.empty() && !extra) return result;

  // Nothing is inserted into slots_ until the end, so its iterators stay
  // valid and no id is looked up twice.
  using SlotIt = decltype(slots_)::iterator;
  detail::WriteBatch batch;
  batch.writer = writer_;
  std::vector<std::string> mergedIds;
  if (extra) batch.extra = [&](sql::Db& db) { extra(db, mergedIds); };
  // (The ids of new records are views while the save runs; the strings
  // of the result are made from the id list once the blobs are freed.)
  std::vector<std::string_view> inserted;
  std::vector<std::string> updated, deleted;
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
  // A write of a record held as a slot (new or changed).
  auto fill = [&](std::string_view uid, Slot& s, detail::RecordWrite& w) {
    Content& c = *s.content;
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
  };
  // The picture is read only when it is written (a new record, or one
  // whose picture changed); an update leaves the stored one alone.
  auto prepare = [&](std::string_view uid, Slot& s) {
    Content& c = *s.content;
    if (s.kind == RecordKind::Person && (c.imageChanged || !s.rowid)) imageLocked(uid, c);
  };
  // New records: a slot made for one held in its stored form is found by
  // id; the others are written from their blobs.
  constexpr uint32_t kSlotted = UINT32_MAX;
  std::vector<uint32_t> pendingAt(newOrder_.size(), kSlotted);
  std::vector<Slot*> writeSlots;  // of batch.writes
  batch.writes.reserve(changed.size());
  inserted.reserve(newOrder_.size());
  try {
    for (size_t i = 0; i < newOrder_.size(); ++i) {
      auto& entry = newOrder_[i];
      if (!entry.second) {
        if (auto it = slots_.find(entry.first); it != slots_.end()) {
          entry = {it->first, it->second.get()};
        } else {
          size_t at = pending_->find(entry.first);
          if (at == detail::PendingRecords::npos) {
            result.status = {kStorageError, path_ + ": save failed: record " + std::string(entry.first) +
                                                " was lost from memory"};
            return result;
          }
          pendingAt[i] = static_cast<uint32_t>(at);
        }
      }
      if (entry.second) prepare(entry.first, *entry.second);
      inserted.emplace_back(entry.first);
    }
    for (const auto& [rowid, it] : changed) {
      prepare(it->first, *it->second);
      detail::RecordWrite w;
      fill(it->first, *it->second, w);
      batch.writes.push_back(w);
      writeSlots.push_back(it->second.get());
      updated.push_back(it->first);
    }
  } catch (const sql::SqlError& e) {
    result.status = {kStorageError, path_ + ": save failed: " + e.what()};
    return result;
  }
  batch.newCount = newOrder_.size();
  batch.newRecord = [&](size_t i, detail::RecordWrite& w) {
    const auto& [uid, slot] = newOrder_[i];
    if (slot) {
      fill(uid, *slot, w);
      return;
    }
    size_t at = pendingAt[i];
    w.uid = uid;
    w.kind = recordKindFromId(uid) == RecordKind::Group ? RecordKind::Group : RecordKind::Person;
    w.created = pending_->created(at);
    w.modified = pending_->modified(at);
    w.encoded = true;
    w.propsBlob = pending_->props(at);
    w.extrasBlob = pending_->extras(at);
    w.writeContent = true;
    w.image = &pending_->image(at);
    w.writeImage = true;
  };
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
  // A person's base is compared as blobs first: bytes the same, nobody
  // changed it and nothing is decoded.
  std::vector<std::pair<std::string, std::string>> baseBlobs(batch.writes.size());
  for (size_t i = 0; i < batch.writes.size(); ++i) {
    detail::RecordWrite& w = batch.writes[i];
    const Content& c = *writeSlots[i]->content;
    w.checkStored = writeSlots[i]->state == detail::kModified && c.base;
    if (!w.checkStored || w.kind != RecordKind::Person) continue;
    codec::encodeProperties(c.base->props, baseBlobs[i].first);
    if (!c.base->extras.empty()) baseBlobs[i].second = codec::encodeExtras(c.base->extras);
    w.baseEncoded = true;
    w.baseProps = baseBlobs[i].first;
    w.baseExtras = baseBlobs[i].second;
  }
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
    mergedIds.emplace_back(w.uid);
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
    forgetStoredLocked(rowid);
    gone[kindIndex(s.kind)].push_back(rowid);
    --dirtyCount_;
    --deletedCount_[kindIndex(s.kind)];
    dirtyIds_.erase(it->first);
    slots_.erase(it);
  }
  // Records written from slots: the new ones, then the changed ones.
  struct Written {
    std::string_view uid;
    Slot* slot;
    int64_t rowid;
  };
  std::vector<Written> written;
  written.reserve(batch.writes.size());
  Properties decoded;  // the values of a record written from its blobs, for the index
  added[0].reserve(newOrder_.size());
  for (size_t i = 0; i < newOrder_.size(); ++i) {
    const auto& [uid, slot] = newOrder_[i];
    if (slot) {
      written.push_back({uid, slot, rowids[i]});
      continue;
    }
    // Written from its stored form: it leaves memory (read from the file
    // when used again).
    int k = recordKindFromId(uid) == RecordKind::Group ? 1 : 0;
    if (auto& ix = index_[k]) {
      decoded.clear();
      if (codec::decodeProperties(pending_->props(pendingAt[i]), decoded)) {
        filterBySchema(decoded, schema(k ? RecordKind::Group : RecordKind::Person));
        ix->replace(rowids[i], &decoded);
      }
    }
    added[k].emplace_back(rowids[i], uid);
    --dirtyCount_;
  }
  for (size_t i = 0; i < batch.writes.size(); ++i)
    written.push_back({batch.writes[i].uid, writeSlots[i], rowids[batch.newCount + i]});
  std::vector<unsigned char> newKinds(newOrder_.size());
  for (size_t i = 0; i < newOrder_.size(); ++i)
    newKinds[i] = recordKindFromId(newOrder_[i].first) == RecordKind::Group ? 1 : 0;
  size_t keep = std::min(written.size(), options_.cacheCapacity);
  size_t dropUntil = written.size() - keep;
  while (!lru_.empty() && lru_.size() + keep > options_.cacheCapacity) {
    auto it = slots_.find(lru_.back());
    lru_.pop_back();
    cachedBytes_ -= it->second->bytes;
    slots_.erase(it);
  }
  bool dropping = false;
  for (size_t i = 0; i < written.size(); ++i) {
    auto [uid, slot, rowid] = written[i];
    Slot& s = *slot;
    int k = kindIndex(s.kind);
    // The search index takes the text as saved, so it stays current.
    // (An old row the record left is dropped with `gone` below.)
    if (auto& ix = index_[k]) ix->replace(rowid, &s.content->props);
    // Stored contents read before this save are outdated.
    forgetStoredLocked(rowid);
    if (s.rowid) forgetStoredLocked(s.rowid);
    if (s.rowid != rowid) {
      if (s.rowid) gone[k].push_back(s.rowid);
      added[k].emplace_back(rowid, uid);
      s.rowid = rowid;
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
  // (The ids in `added` and in newOrder_ are views of slot keys and of
  // pending_: used before the sweep and before pending_ is cleared.)
  for (int k = 0; k < 2; ++k) {
    dirs_[k]->eraseMany(gone[k]);
    dirs_[k]->insertMany(std::move(added[k]));
    if (index_[k])
      for (int64_t r : gone[k]) index_[k]->replace(r, nullptr);
  }
  newOrder_.clear();
  pending_->clear();
  // The inserted ids of the result, from the id list (the slots of some
  // of them go in the sweep below).
  std::vector<std::string> insertedIds;
  insertedIds.reserve(inserted.size());
  std::vector<std::string_view>().swap(inserted);
  for (size_t i = 0; i < newKinds.size(); ++i) {
    const Directory& d = *dirs_[newKinds[i]];
    if (size_t at = d.find(rowids[i]); at != Directory::npos) insertedIds.emplace_back(d.uid(at));
  }
  if (dropping)
    std::erase_if(slots_, [](const auto& kv) { return !kv.second->content && kv.second->state == detail::kClean; });
  evictLocked();  // the records written count against the cache's budget
  if (meLocal_) meStored_ = meLocal_->empty() ? std::nullopt : std::optional<std::string>(*meLocal_);
  if (orderingLocal_) orderingStored_ = orderingLocal_;
  meLocal_.reset();
  orderingLocal_.reset();
  schemaOps_.clear();
  if (!watcher_ && options_.watch) startWatcherLocked();

  result.changes.inserted = std::move(insertedIds);
  result.changes.updated = std::move(updated);
  result.changes.deleted = std::move(deleted);
  result.changes.settingsChanged = settings != 0;
  return result;
}

}  // namespace ab
