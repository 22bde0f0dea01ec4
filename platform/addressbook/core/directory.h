// The id list of the store: the saved records of one kind by rowid, with
// their unique ids in one arena.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ab::detail {

// The saved records of one kind: rowid and unique id, in rowid order. The
// ids live in one arena; erased ones are reclaimed by compaction. Finding a
// record by unique id (rowidOf) uses a hash table of rowids made on the
// first such look-up and kept current from then on.
class Directory {
 public:
  struct Entry {
    int64_t rowid;
    uint32_t off, len;
  };
  static constexpr size_t npos = static_cast<size_t>(-1);

  size_t size() const { return e_.size(); }
  const Entry& at(size_t i) const { return e_[i]; }
  std::string_view uid(size_t i) const { return {arena_.data() + e_[i].off, e_[i].len}; }
  size_t find(int64_t rowid) const {
    auto it = std::lower_bound(e_.begin(), e_.end(), rowid,
                               [](const Entry& e, int64_t r) { return e.rowid < r; });
    return it != e_.end() && it->rowid == rowid ? static_cast<size_t>(it - e_.begin()) : npos;
  }
  // Index of the first entry with a rowid above `rowid`.
  size_t upperBound(int64_t rowid) const {
    return static_cast<size_t>(std::upper_bound(e_.begin(), e_.end(), rowid,
                                                [](int64_t r, const Entry& e) { return r < e.rowid; }) -
                               e_.begin());
  }
  std::vector<int64_t> rowids() const {
    std::vector<int64_t> out(e_.size());
    for (size_t i = 0; i < e_.size(); ++i) out[i] = e_[i].rowid;
    return out;
  }
  // The rowid of a unique id held here, or 0.
  int64_t rowidOf(std::string_view uid) {
    if (e_.empty()) return 0;
    if (table_.empty()) buildTable();
    size_t mask = table_.size() - 1;
    for (size_t h = hashOf(uid) & mask; table_[h] != kEmpty; h = (h + 1) & mask) {
      if (table_[h] == kErased) continue;
      size_t i = find(table_[h]);
      if (i != npos && this->uid(i) == uid) return table_[h];
    }
    return 0;
  }
  void reserve(size_t n) {
    e_.reserve(n);
    arena_.reserve(n * 46);
  }
  void append(int64_t rowid, std::string_view uid) {
    Entry e{rowid, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(uid.size())};
    arena_.append(uid);
    if (!table_.empty()) tableInsert(uid, rowid);
    if (e_.empty() || e_.back().rowid < rowid) {
      e_.push_back(e);
    } else {
      auto it = std::lower_bound(e_.begin(), e_.end(), rowid,
                                 [](const Entry& x, int64_t r) { return x.rowid < r; });
      if (it != e_.end() && it->rowid == rowid) {
        garbage_ += it->len;
        *it = e;
      } else {
        e_.insert(it, e);
      }
    }
  }
  template <class S>
  void insertMany(std::vector<std::pair<int64_t, S>> items) {
    std::sort(items.begin(), items.end());
    if (items.size() < 16 || e_.empty() || items.front().first > e_.back().rowid) {
      if (items.size() >= 16) {  // (many at the end: room made once)
        size_t bytes = 0;
        for (const auto& [r, u] : items) bytes += std::string_view(u).size();
        e_.reserve(e_.size() + items.size());
        arena_.reserve(arena_.size() + bytes);
      }
      for (const auto& [r, u] : items) append(r, u);
      return;
    }
    std::vector<Entry> add;
    for (const auto& [r, u] : items) {
      add.push_back({r, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(u.size())});
      arena_.append(u);
    }
    std::vector<Entry> merged;
    merged.reserve(e_.size() + add.size());
    std::merge(e_.begin(), e_.end(), add.begin(), add.end(), std::back_inserter(merged),
               [](const Entry& a, const Entry& b) { return a.rowid < b.rowid; });
    e_ = std::move(merged);
    if (!table_.empty())
      for (const auto& [r, u] : items) tableInsert(u, r);
  }
  void eraseMany(std::vector<int64_t> rowids) {
    if (rowids.empty()) return;
    std::sort(rowids.begin(), rowids.end());
    if (!table_.empty())
      for (int64_t r : rowids)
        if (size_t i = find(r); i != npos) tableErase(uid(i), r);
    if (rowids.size() < 16) {
      // A few: each found and moved out (no pass over every entry).
      for (auto r = rowids.rbegin(); r != rowids.rend(); ++r)
        if (size_t i = find(*r); i != npos) {
          garbage_ += e_[i].len;
          e_.erase(e_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    } else {
      auto out = e_.begin();
      for (auto it = e_.begin(); it != e_.end(); ++it) {
        if (std::binary_search(rowids.begin(), rowids.end(), it->rowid)) {
          garbage_ += it->len;
          continue;
        }
        *out++ = *it;
      }
      e_.erase(out, e_.end());
    }
    if (garbage_ > 4096 && garbage_ * 2 > arena_.size()) compact();
  }

 private:
  void compact() {
    std::string fresh;
    fresh.reserve(arena_.size() - garbage_);
    for (auto& e : e_) {
      uint32_t off = static_cast<uint32_t>(fresh.size());
      fresh.append(arena_, e.off, e.len);
      e.off = off;
    }
    arena_ = std::move(fresh);
    garbage_ = 0;
  }

  static constexpr int64_t kEmpty = 0, kErased = -1;  // rowids are positive
  static size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }
  void buildTable() {
    size_t cap = 16;
    while (cap < e_.size() * 2) cap <<= 1;
    table_.assign(cap, kEmpty);
    used_ = 0;
    for (size_t i = 0; i < e_.size(); ++i) tableInsert(uid(i), e_[i].rowid);
  }
  void tableInsert(std::string_view u, int64_t rowid) {
    if ((used_ + 1) * 2 > table_.size()) {
      // Over half full (erased slots count): made anew, larger when needed.
      std::vector<int64_t> old;
      old.swap(table_);
      size_t cap = 16;
      while (cap < (e_.size() + 1) * 2) cap <<= 1;
      table_.assign(cap, kEmpty);
      used_ = 0;
      for (int64_t r : old)
        if (r != kEmpty && r != kErased)
          if (size_t i = find(r); i != npos) placeInTable(uid(i), r);
    }
    placeInTable(u, rowid);
  }
  void placeInTable(std::string_view u, int64_t rowid) {
    size_t mask = table_.size() - 1;
    size_t h = hashOf(u) & mask;
    while (table_[h] != kEmpty) h = (h + 1) & mask;
    table_[h] = rowid;
    ++used_;
  }
  void tableErase(std::string_view u, int64_t rowid) {
    size_t mask = table_.size() - 1;
    for (size_t h = hashOf(u) & mask; table_[h] != kEmpty; h = (h + 1) & mask)
      if (table_[h] == rowid) {
        table_[h] = kErased;
        return;
      }
  }

  std::vector<Entry> e_;
  std::string arena_;
  size_t garbage_ = 0;
  std::vector<int64_t> table_;  // rowids by hash of their unique id; empty until needed
  size_t used_ = 0;             // slots not empty (erased ones included)
};

}  // namespace ab::detail
