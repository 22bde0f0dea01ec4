/*
 * Keeps undecoded record bytes in runs, which begin, add and end fill in that order: begin puts
 * the run at the front of the recency list, add copies bytes into its arena and end settles its
 * byte count. A lookup goes from rowid through the hash table to an entry, then by the entry's run
 * and offset into the arena. These parts refer to each other by index, so their vectors may
 * reallocate, but a pointer or view into them may not be held across that. Dropping a record only
 * marks its entry; the slot comes back when its run is evicted or its tail trimmed.
 */
#include "stored_cache.h"

#include "codec.h"

#include <algorithm>

namespace ab::detail {

namespace {
// What an entry costs beside its bytes: the entry, its table slot (at most
// half full) and its place in the run's list.
constexpr size_t kEntryOverhead = sizeof(StoredCache::Entry) + 2 * sizeof(uint32_t) + sizeof(uint32_t);
constexpr size_t kRunOverhead = 128;

// The index of a slot of `items` to use: one given back earlier, else a new
// one at the end.
template <class T>
uint32_t takeSlot(std::vector<T>& items, std::vector<uint32_t>& freed) {
  if (!freed.empty()) {
    uint32_t i = freed.back();
    freed.pop_back();
    return i;
  }
  items.emplace_back();
  return static_cast<uint32_t>(items.size() - 1);
}
}  // namespace

// The table size is a power of two (1024, then doubled), so the mask stands for a modulo. The
// probe ends because tableInsert keeps at least half the slots empty.
uint32_t StoredCache::slotOf(int64_t rowid) const {
  if (table_.empty()) return kNoSlot;
  size_t mask = table_.size() - 1;
  for (size_t h = hashOf(rowid, mask);; h = (h + 1) & mask) {
    uint32_t v = table_[h];
    if (v == 0) return kNoSlot;
    if (entries_[v - 1].rowid == rowid) return static_cast<uint32_t>(h);
  }
}

StoredCache::Entry* StoredCache::find(int64_t rowid) {
  uint32_t s = slotOf(rowid);
  return s == kNoSlot ? nullptr : &entries_[table_[s] - 1];
}

std::string_view StoredCache::props(const Entry& e) const {
  return std::string_view(runs_[e.run].arena).substr(e.off, e.propsLen);
}

std::string_view StoredCache::extras(const Entry& e) const {
  return std::string_view(runs_[e.run].arena).substr(e.off + e.propsLen, e.extrasLen);
}

// The run must be in the list: for one that is not, both links are kNoRun and this would reset
// head_ and tail_.
void StoredCache::unlink(uint32_t run) {
  Run& r = runs_[run];
  (r.prev == kNoRun ? head_ : runs_[r.prev].next) = r.next;
  (r.next == kNoRun ? tail_ : runs_[r.next].prev) = r.prev;
  r.prev = r.next = kNoRun;
}

void StoredCache::linkFront(uint32_t run) {
  Run& r = runs_[run];
  r.prev = kNoRun;
  r.next = head_;
  if (head_ != kNoRun) runs_[head_].prev = run;
  head_ = run;
  if (tail_ == kNoRun) tail_ = run;
}

void StoredCache::touch(const Entry& e, uint64_t tick) {
  Run& r = runs_[e.run];
  r.tick = tick;
  if (head_ != e.run) {
    unlink(e.run);
    linkFront(e.run);
  }
}

uint32_t StoredCache::begin(uint64_t tick, size_t expected, bool scan) {
  const uint32_t run = takeSlot(runs_, freeRuns_);
  Run& r = runs_[run];
  r.used = true;
  r.tick = tick;
  r.live = r.bytes = 0;
  r.scan = scan;
  r.serial = ++serial_;
  if (scan) {
    r.arena.swap(spareArena_);
    r.entries.swap(spareEntries_);
    scanOrder_.emplace_back(run, r.serial);
  }
  // Room for the records expected, so the arena is not copied as it grows.
  r.arena.reserve(static_cast<size_t>(perRecord_ * 1.25 * static_cast<double>(expected)));
  r.entries.reserve(expected);
  // Reserving twice the need makes growth geometric; reserving just the sum could copy all entries
  // at every begin.
  if (entries_.capacity() < entries_.size() + expected) entries_.reserve(2 * (entries_.size() + expected));
  linkFront(run);
  ++runCount_;
  return run;
}

// Reinserting cannot come back here: at most half of the old table was in use, which is a quarter
// of the new one.
void StoredCache::grow() {
  std::vector<uint32_t> old;
  old.swap(table_);
  table_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  used_ = 0;
  for (uint32_t v : old)
    if (v) tableInsert(v - 1);
}

void StoredCache::tableInsert(uint32_t entry) {
  // With 1024 slots the 513th insert grows the table first, as 513 * 2 = 1026 exceeds 1024.
  if ((used_ + 1) * 2 > table_.size()) grow();
  size_t mask = table_.size() - 1;
  size_t h = hashOf(entries_[entry].rowid, mask);
  while (table_[h]) h = (h + 1) & mask;
  table_[h] = entry + 1;
  ++used_;
}

void StoredCache::tableErase(uint32_t slot) {
  // Backward-shift deletion keeps every probe sequence unbroken.
  size_t mask = table_.size() - 1;
  size_t hole = slot;
  for (size_t h = (hole + 1) & mask; table_[h]; h = (h + 1) & mask) {
    // With the hole at 5, an entry at 6 whose home is 6 stays (0 < 1), while one at 7 whose home
    // is 5 moves (2 >= 2) and 7 becomes the hole.
    size_t home = hashOf(entries_[table_[h] - 1].rowid, mask);
    // The entry at h may fill the hole when its home is not in (hole, h].
    if (((h - home) & mask) >= ((h - hole) & mask)) {
      table_[hole] = table_[h];
      hole = h;
    }
  }
  table_[hole] = 0;
  --used_;
}

void StoredCache::add(uint32_t run, int64_t rowid, std::string_view props, std::string_view extras) {
  if (contains(rowid)) return;
  Run& r = runs_[run];
  const uint32_t idx = takeSlot(entries_, freeEntries_);
  Entry& e = entries_[idx];
  // A reused slot still holds its former record's fields, such as the dates and dated.
  e = Entry{};
  e.rowid = rowid;
  e.run = run;
  e.off = static_cast<uint32_t>(r.arena.size());
  e.propsLen = static_cast<uint32_t>(props.size());
  e.extrasLen = static_cast<uint32_t>(extras.size());
  e.propsIntact = codec::directoryIntact(props);
  e.extrasIntact = codec::extrasIntact(extras);
  r.arena.append(props);
  r.arena.append(extras);
  r.entries.push_back(idx);
  ++r.live;
  ++live_;
  tableInsert(idx);
}

// Takes the run's old share out of the totals before adding the new one. Capacity is counted, not
// size, since reserved memory is held too.
void StoredCache::recount(Run& r) {
  bytes_ -= r.bytes;
  if (r.scan) scanBytes_ -= r.bytes;
  r.bytes = kRunOverhead + r.arena.capacity() + r.entries.size() * kEntryOverhead;
  bytes_ += r.bytes;
  if (r.scan) scanBytes_ += r.bytes;
}

void StoredCache::limitScan(size_t window) {
  while (scanBytes_ > window && scanOrder_.size() - scanHead_ > 1) {
    auto [run, serial] = scanOrder_[scanHead_++];
    // The run may have been evicted by another path and its slot taken by a newer run; the serial
    // then differs and the pair is skipped.
    if (runs_[run].used && runs_[run].serial == serial) evict(run);
  }
  if (scanHead_ > 64 && scanHead_ * 2 > scanOrder_.size()) {
    scanOrder_.erase(scanOrder_.begin(), scanOrder_.begin() + static_cast<std::ptrdiff_t>(scanHead_));
    scanHead_ = 0;
  }
}

void StoredCache::end(uint32_t run) {
  Run& r = runs_[run];
  // A run whose records were all held already ends up empty; its index is void after this, and the
  // division below never sees zero.
  if (r.live == 0) {
    evict(run);
    return;
  }
  perRecord_ = 0.75 * perRecord_ + 0.25 * static_cast<double>(r.arena.size()) / static_cast<double>(r.live);
  // Kept runs give back what the estimate reserved beyond their needs.
  if (!r.scan && r.arena.capacity() - r.arena.size() > r.arena.size() / 8) r.arena.shrink_to_fit();
  recount(r);
}

std::vector<int64_t> StoredCache::rowidsOf(uint32_t run) const {
  std::vector<int64_t> out;
  for (uint32_t i : runs_[run].entries)
    if (entries_[i].rowid) out.push_back(entries_[i].rowid);
  return out;
}

void StoredCache::drop(uint32_t entry) {
  Entry& e = entries_[entry];
  // The table is probed by rowid, so the slot must be found before the rowid is cleared.
  uint32_t s = slotOf(e.rowid);
  if (s != kNoSlot) tableErase(s);
  e.rowid = 0;
  --runs_[e.run].live;
  --live_;
}

void StoredCache::trim(uint32_t run, size_t keep) {
  Run& r = runs_[run];
  keep = std::max<size_t>(keep, 1);
  if (r.entries.size() <= keep) return;
  for (size_t k = keep; k < r.entries.size(); ++k) {
    uint32_t i = r.entries[k];
    if (entries_[i].rowid) drop(i);
    freeEntries_.push_back(i);
  }
  // A dropped entry keeps its offset and lengths, so this marks the right cut even when the last
  // kept record is gone.
  const Entry& last = entries_[r.entries[keep - 1]];
  r.arena.resize(last.off + last.propsLen + last.extrasLen);
  r.arena.shrink_to_fit();
  r.entries.resize(keep);
  r.entries.shrink_to_fit();
  if (r.live == 0)
    evict(run);
  else
    recount(r);
}

void StoredCache::erase(int64_t rowid) {
  Entry* e = find(rowid);
  if (!e) return;
  uint32_t run = e->run;
  // The entry stays listed in its run, so its slot is not freed here; evict does that, and freeing
  // it twice would give one slot to two records.
  drop(static_cast<uint32_t>(e - entries_.data()));
  if (runs_[run].live == 0) evict(run);
}

void StoredCache::evict(uint32_t run) {
  Run& r = runs_[run];
  for (uint32_t i : r.entries) {
    if (entries_[i].rowid) drop(i);
    freeEntries_.push_back(i);
  }
  unlink(run);
  bytes_ -= r.bytes;
  if (r.scan) {
    scanBytes_ -= r.bytes;
    if (r.arena.capacity() > spareArena_.capacity()) {
      // Kept for the next scan run: memory already in use, not fresh pages.
      r.arena.clear();
      r.entries.clear();
      // The run now holds the former, smaller spare, which is freed below.
      r.arena.swap(spareArena_);
      r.entries.swap(spareEntries_);
    }
  }
  std::string().swap(r.arena);
  std::vector<uint32_t>().swap(r.entries);
  r.live = r.bytes = 0;
  r.used = false;
  r.scan = false;
  freeRuns_.push_back(run);
  --runCount_;
}

// Evicting run by run brings the counts and byte totals down; the size estimate, the serial and
// the spare memory stay.
void StoredCache::clear() {
  while (tail_ != kNoRun) evict(tail_);
  entries_.clear();
  freeEntries_.clear();
  table_.clear();
  used_ = 0;
  runs_.clear();
  freeRuns_.clear();
  scanOrder_.clear();
  scanHead_ = 0;
}

}  // namespace ab::detail
