// The in-memory search structure over the searchable text of one record
// kind.
//
// A KindIndex is a snapshot of the kind's stored records (their rowids in
// the book's order); record i of the snapshot is "position i". For every
// string or multi-string property that a search has asked about, a
// StringColumn holds the text of all positions column-wise: one byte arena
// with every entry's text (NUL-terminated, so a substring scan over the
// whole arena with memmem cannot match across entries), an offset per
// entry, the entry's position and interned label. The canonical (NFC)
// arena is made when the column is built (one pass over the stored blobs);
// the caseless arena, the hash table for equality and the sorted order for
// prefix and range tests are made from it on first use. Memory is a small
// constant per entry plus the text itself.
//
// The snapshot does not follow later changes: records saved or refreshed
// since it was taken are marked stale (and evaluated one by one by the
// book), records added since have rowids above maxRowid(). The book drops
// and rebuilds the snapshot when too much of it is stale.
#pragma once

#include "search.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ab::detail {

class Bitset {
 public:
  explicit Bitset(size_t n = 0, bool value = false);
  size_t size() const { return n_; }
  void set(size_t i) { w_[i >> 6] |= uint64_t{1} << (i & 63); }
  void reset(size_t i) { w_[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
  bool test(size_t i) const { return (w_[i >> 6] >> (i & 63)) & 1; }
  void andWith(const Bitset& o);
  void orWith(const Bitset& o);
  void andNot(const Bitset& o);
  void flip();
  size_t count() const;
  template <class F>
  void forEach(F f) const {
    for (size_t k = 0; k < w_.size(); ++k) {
      uint64_t w = w_[k];
      while (w) {
        f(k * 64 + static_cast<size_t>(__builtin_ctzll(w)));
        w &= w - 1;
      }
    }
  }

 private:
  void trim();
  std::vector<uint64_t> w_;
  size_t n_ = 0;
};

// Where a column search puts the positions it finds: a bit set, or a list
// (unsorted, possibly with repeats) for searches expected to find few.
struct Hits {
  Bitset* bits = nullptr;
  std::vector<uint32_t>* list = nullptr;
  void add(uint32_t p) {
    if (bits)
      bits->set(p);
    else
      list->push_back(p);
  }
};

class StringColumn {
 public:
  explicit StringColumn(bool multi) : multi_(multi) { first_.push_back(0); }

  // Building, position by position: beginPosition() once per position, then
  // addEntry() for each of its values (label ignored for single values).
  void beginPosition();
  void addEntry(std::string_view label, std::string_view text);
  void finish();

  // Sets the bits of the positions where the positive form of `e` (a string
  // needle, a string code) matches an entry.
  void search(const SearchElement& e, Hits out);
  size_t positions() const { return first_.size() - 1; }
  size_t entries() const { return pos_.size(); }
  size_t memoryBytes() const;

 private:
  struct Text {
    std::string bytes;
    std::vector<uint32_t> off;     // entries + 1
    std::vector<uint32_t> sorted;  // entry numbers by text, made on demand
    std::vector<uint32_t> hash;    // open addressing, entry + 1, made on demand
    std::string_view at(size_t e) const {
      return {bytes.data() + off[e], static_cast<size_t>(off[e + 1] - off[e] - 1)};
    }
  };
  Text& folded();
  void ensureSorted(Text& t);
  void ensureHash(Text& t);
  bool labelOk(size_t entry, uint32_t want) const { return want == kAnyLabel || label_[entry] == want; }

  static constexpr uint32_t kAnyLabel = 0xffffffff;
  static constexpr uint32_t kNoSuchLabel = 0xfffffffe;

  bool multi_;
  std::vector<uint32_t> first_;  // positions + 1: first entry of each position
  std::vector<uint32_t> pos_;    // entry -> position
  std::vector<uint32_t> label_;  // entry -> label id
  std::vector<std::string> labels_;
  std::unordered_map<std::string, uint32_t> labelIds_;
  Text exact_, folded_;
  bool foldedBuilt_ = false;
};

class KindIndex {
 public:
  explicit KindIndex(std::vector<int64_t> rowids);
  size_t size() const { return rowids_.size(); }
  const std::vector<int64_t>& rowids() const { return rowids_; }
  int64_t maxRowid() const { return rowids_.empty() ? 0 : rowids_.back(); }
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t positionOf(int64_t rowid) const;

  void markStale(int64_t rowid);
  const Bitset& stale() const { return stale_; }
  size_t staleCount() const { return stalePositions_.size(); }
  // Stale positions in the order they were marked.
  const std::vector<uint32_t>& stalePositions() const { return stalePositions_; }

  StringColumn* column(const std::string& name);
  StringColumn& addColumn(const std::string& name, bool multi);
  size_t memoryBytes() const;

 private:
  std::vector<int64_t> rowids_;
  Bitset stale_;
  std::vector<uint32_t> stalePositions_;
  std::unordered_map<std::string, std::unique_ptr<StringColumn>> columns_;
};

// Adds to `col` the entries of one property's encoded value (codec.h): a
// string for a single column, the string entries of a multi-value for a
// multi column; anything else adds nothing.
void addEncodedValue(StringColumn& col, bool multi, std::string_view encoded);

}  // namespace ab::detail
