// Persons' stored contents as read from the file, undecoded: the
// properties blob and the extra lines of each, kept in runs (the records one
// statement read) with one arena per run. A record's value is decoded from
// here one property at a time; a record that is changed, matched or read
// whole is decoded into the book's cache of records instead.
//
// Entries are found by rowid (an open-addressing table); runs leave whole,
// least recently used first, or lose their tail right after they were read
// (to fit the book's budget). Not thread-safe (the book's mutex guards it).
#pragma once

#include "value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ab::detail {

class StoredCache {
 public:
  struct Entry {
    int64_t rowid = 0;  // 0: dropped (its slot is reused when its run goes)
    uint32_t run = 0;
    uint32_t off = 0, propsLen = 0, extrasLen = 0;
    Date created, modified;
    bool dated = false;        // created and modified were read
    bool propsIntact = true;   // the properties' directory reads whole
    bool extrasIntact = true;  // the extra lines read whole
  };
  static constexpr uint32_t kNoRun = UINT32_MAX;

  // The entry of a rowid, or null. Pointers stay valid until the next
  // change of the cache.
  Entry* find(int64_t rowid);
  bool contains(int64_t rowid) const { return slotOf(rowid) != kNoSlot; }
  std::string_view props(const Entry& e) const;
  std::string_view extras(const Entry& e) const;
  // Makes the entry's run the most recently used, at `tick`.
  void touch(const Entry& e, uint64_t tick);

  // Filling a run: begin (the most recent run, at `tick`, room made for
  // about `expected` records), add each record (a rowid held already is
  // skipped), end. Runs of a scan (reads in order, one run after the other)
  // are kept only while their bytes stay within the scan window (see
  // endScanRun), so a pass over a large book does not push out what is
  // used, and its memory is reused from one run to the next.
  uint32_t begin(uint64_t tick, size_t expected, bool scan = false);
  void add(uint32_t run, int64_t rowid, std::string_view props, std::string_view extras);
  void end(uint32_t run);
  // After end() of a scan run: the oldest scan runs go until the scan runs
  // take at most `window` bytes (the newest one stays).
  void limitScan(size_t window);
  // The rowids a run holds, in the order they were added.
  std::vector<int64_t> rowidsOf(uint32_t run) const;
  // Keeps the first `keep` entries of a run (at least one), dropping the rest.
  void trim(uint32_t run, size_t keep);

  void erase(int64_t rowid);
  void clear();

  size_t size() const { return live_; }  // entries held
  // About what n records would take here (from the records read so far).
  size_t expectedBytes(size_t n) const {
    return static_cast<size_t>((perRecord_ + static_cast<double>(sizeof(Entry) + 12)) * static_cast<double>(n));
  }
  size_t bytes() const { return bytes_; }
  size_t runs() const { return runCount_; }
  size_t runSize(uint32_t run) const { return runs_[run].live; }
  size_t runBytes(uint32_t run) const { return runs_[run].bytes; }
  // The least recently used run and its tick (kNoRun / UINT64_MAX when none).
  uint32_t oldest() const { return tail_; }
  uint64_t oldestTick() const { return tail_ == kNoRun ? UINT64_MAX : runs_[tail_].tick; }
  void evict(uint32_t run);

 private:
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  struct Run {
    std::string arena;
    std::vector<uint32_t> entries;  // indices into entries_
    size_t live = 0, bytes = 0;
    uint64_t tick = 0;
    uint32_t prev = kNoRun, next = kNoRun;  // LRU list: prev is more recent
    bool used = false;
    bool scan = false;
    uint64_t serial = 0;  // tells a run from a later one in the same place
  };
  static size_t hashOf(int64_t rowid, size_t mask) {
    return static_cast<size_t>((static_cast<uint64_t>(rowid) * 0x9E3779B97F4A7C15ull) >> 20) & mask;
  }
  uint32_t slotOf(int64_t rowid) const;  // table slot holding rowid, or kNoSlot
  void tableInsert(uint32_t entry);
  void tableErase(uint32_t slot);
  void grow();
  void unlink(uint32_t run);
  void linkFront(uint32_t run);
  void recount(Run& r);
  void drop(uint32_t entry);  // out of the table, counted as gone

  std::vector<Entry> entries_;
  std::vector<uint32_t> freeEntries_;
  std::vector<uint32_t> table_;  // entry index + 1; 0 empty
  size_t used_ = 0;              // table slots in use
  std::vector<Run> runs_;
  std::vector<uint32_t> freeRuns_;
  uint32_t head_ = kNoRun, tail_ = kNoRun;
  size_t runCount_ = 0, live_ = 0, bytes_ = 0;
  double perRecord_ = 512;  // bytes a record's contents took, on average lately
  // Scan runs in the order they were read (run, serial), and their bytes.
  std::vector<std::pair<uint32_t, uint64_t>> scanOrder_;
  size_t scanHead_ = 0;
  size_t scanBytes_ = 0;
  uint64_t serial_ = 0;
  // The memory of the last scan run that went, for the next one.
  std::string spareArena_;
  std::vector<uint32_t> spareEntries_;
};

}  // namespace ab::detail
