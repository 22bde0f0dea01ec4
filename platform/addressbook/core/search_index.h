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
// Saves keep it current: a record written by this book is given a new
// position at the end (its old one is marked dead and skipped), with its
// text added to every column, so positions past the snapshot are not in
// rowid order (reordered()). Records refreshed from other processes' saves,
// and records changed but not yet saved, are marked stale and evaluated one
// by one by the book; records saved elsewhere since have rowids above
// maxRowid() and no position. The book rebuilds the snapshot when too much
// of it is stale or dead.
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
  // Grows (or shrinks) to n bits, new ones cleared.
  void resize(size_t n);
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
  // The same for text already in canonical composition (NFC), as the file
  // keeps it.
  void addExactEntry(std::string_view label, std::string_view text);
  // Room for what is about to be added (the text with a NUL per entry).
  void reserve(size_t positions, size_t entries, size_t textBytes);
  void finish();

  // Sets the bits of the positions where the positive form of `e` (a string
  // needle, a string code) matches an entry.
  void search(const SearchElement& e, Hits out);
  bool multi() const { return multi_; }
  size_t positions() const { return first_.size() - 1; }
  // Whether position p holds the same entries (labels and text) as
  // position q of `other`.
  bool samePosition(size_t p, const StringColumn& other, size_t q) const;
  size_t entries() const { return pos_.size(); }
  size_t memoryBytes() const;

 private:
  struct Text {
    std::string bytes;
    std::vector<uint32_t> off;     // entries + 1
    std::vector<uint32_t> sorted;  // entry numbers by text, made on demand; entries
                                   // added after it are merged in when many
    std::vector<uint32_t> tail;    // until then, those entries by text
    std::vector<uint32_t> hash;    // open addressing, entry + 1, made on demand
    size_t hashed = 0;             // entries in the hash table
    std::string_view at(size_t e) const {
      return {bytes.data() + off[e], static_cast<size_t>(off[e + 1] - off[e] - 1)};
    }
  };
  Text& folded();
  void buildFolded();
  void ensureSorted(Text& t);
  void ensureHash(Text& t);
  void hashInsert(Text& t, uint32_t entry);
  bool labelOk(size_t entry, uint32_t want) const { return want == kAnyLabel || label_[entry] == want; }
  uint32_t labelId(std::string_view label);
  // Appends the entry whose text `appendText` appends to the exact arena.
  template <class F>
  void add(std::string_view label, F appendText);

  static constexpr uint32_t kAnyLabel = 0xffffffff;
  static constexpr uint32_t kNoSuchLabel = 0xfffffffe;

  bool multi_;
  std::vector<uint32_t> first_;  // positions + 1: first entry of each position
  std::vector<uint32_t> pos_;    // entry -> position
  std::vector<uint32_t> label_;  // entry -> label id
  std::vector<std::string> labels_;
  struct LabelHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, LabelHash, std::equal_to<>> labelIds_;
  uint32_t lastLabelId_ = kNoSuchLabel;  // entries come in runs of one label
  Text exact_, folded_;
  bool foldedBuilt_ = false;
  bool foldedSame_ = false;  // the exact text is its own caseless form
};

class KindIndex {
 public:
  explicit KindIndex(std::vector<int64_t> rowids);
  // Every position, the snapshot's and those added by saves.
  size_t size() const { return rowids_.size(); }
  // Position -> rowid.
  const std::vector<int64_t>& rowids() const { return rowids_; }
  // The highest rowid of the snapshot.
  int64_t maxRowid() const { return maxRowid_; }
  // Positions were added by saves (so they are not all in rowid order).
  bool reordered() const { return rowids_.size() != base_; }
  // Positions of the snapshot (those before are in rowid order).
  size_t snapshotSize() const { return base_; }
  static constexpr size_t npos = static_cast<size_t>(-1);
  // The live position of a rowid, or npos.
  size_t positionOf(int64_t rowid) const;

  // The record will be evaluated one by one until replaced.
  void markStale(int64_t rowid);
  const Bitset& stale() const { return stale_; }
  size_t staleCount() const { return staleCount_; }
  // Stale positions in the order they were marked (may repeat, and hold
  // positions no longer stale: test stale()).
  const std::vector<uint32_t>& stalePositions() const { return stalePositions_; }

  // The record as just saved: its old position (if any) dies, and unless
  // `props` is null (deleted) it gets a new position with the text of
  // `props` in every column.
  void replace(int64_t rowid, const Properties* props);
  // The same with the record's text in the record form the file keeps
  // (search_text.h).
  void replaceText(int64_t rowid, std::string_view recordText);
  // Positions replaced or deleted, kept until the next rebuild.
  const Bitset& dead() const { return dead_; }
  size_t deadCount() const { return deadCount_; }
  // Live positions added for rowids above maxRowid().
  size_t addedAbove() const { return addedAbove_; }

  StringColumn* column(const std::string& name);
  StringColumn& addColumn(const std::string& name, bool multi);
  size_t memoryBytes() const;

 private:
  void kill(size_t p);
  // replace(): fill(column, name) adds the record's entries of the
  // column's property; `gone`: the record has none (deleted).
  template <class Fill>
  void replaceWith(int64_t rowid, bool gone, Fill fill);

  std::vector<int64_t> rowids_;
  size_t base_ = 0;
  int64_t maxRowid_ = 0;
  Bitset stale_, dead_;
  size_t staleCount_ = 0, deadCount_ = 0, addedAbove_ = 0;
  std::vector<uint32_t> stalePositions_;
  std::unordered_map<int64_t, uint32_t> moved_;  // rowid -> position added by a save
  std::unordered_map<std::string, std::unique_ptr<StringColumn>> columns_;
};

// Adds to `col` the entries of one property's encoded value (codec.h): a
// string for a single column, the string entries of a multi-value for a
// multi column; anything else adds nothing.
void addEncodedValue(StringColumn& col, bool multi, std::string_view encoded);

}  // namespace ab::detail
