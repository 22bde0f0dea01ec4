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
// ids live in one arena; erased ones are reclaimed by compaction.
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
  void reserve(size_t n) {
    e_.reserve(n);
    arena_.reserve(n * 46);
  }
  void append(int64_t rowid, std::string_view uid) {
    Entry e{rowid, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(uid.size())};
    arena_.append(uid);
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
  }
  void eraseMany(std::vector<int64_t> rowids) {
    if (rowids.empty()) return;
    std::sort(rowids.begin(), rowids.end());
    auto out = e_.begin();
    for (auto it = e_.begin(); it != e_.end(); ++it) {
      if (std::binary_search(rowids.begin(), rowids.end(), it->rowid)) {
        garbage_ += it->len;
        continue;
      }
      *out++ = *it;
    }
    e_.erase(out, e_.end());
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

  std::vector<Entry> e_;
  std::string arena_;
  size_t garbage_ = 0;
};

}  // namespace ab::detail
