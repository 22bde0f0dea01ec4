/*
 * Answers string searches over one record kind from text held in columns, and keeps those columns
 * in step with saves. Text goes in position by position, and an entry's number leads to its text,
 * position and label alike, in the caseless copy too. A search picks the exact or caseless text,
 * builds the hash table or sorted order if the comparison needs one, and reports positions rather
 * than entries. A save compares the record's text with its old position and either leaves it or
 * kills it and appends a position to every column, so position numbers agree everywhere.
 */
#include "search_index.h"

#include "codec.h"
#include "search_text.h"
#include "text.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <functional>

namespace ab::detail {

// ---- Bitset

Bitset::Bitset(size_t n, bool value) : w_((n + 63) / 64, value ? ~uint64_t{0} : 0), n_(n) { trim(); }

// Keeps the unused bits of the last word zero, which count(), forEach() and a later resize() rely
// on. With 70 bits the second word keeps its low 6. A multiple of 64 is left alone, since the mask
// would come out as 0 and clear a full word.
void Bitset::trim() {
  if (n_ % 64 && !w_.empty()) w_.back() &= (uint64_t{1} << (n_ % 64)) - 1;
}
// The other set must have at least as many words as this one, here and in orWith() and andNot():
// the loops run over this set's words without comparing sizes.
void Bitset::andWith(const Bitset& o) {
  for (size_t i = 0; i < w_.size(); ++i) w_[i] &= o.w_[i];
}
void Bitset::orWith(const Bitset& o) {
  for (size_t i = 0; i < w_.size(); ++i) w_[i] |= o.w_[i];
}
void Bitset::andNot(const Bitset& o) {
  for (size_t i = 0; i < w_.size(); ++i) w_[i] &= ~o.w_[i];
}
void Bitset::flip() {
  for (auto& w : w_) w = ~w;
  trim();
}
// Growing within the last word needs no clearing, as its spare bits were already zero; shrinking
// needs the trim so that dropped bits do not return when the set grows again.
void Bitset::resize(size_t n) {
  n_ = n;
  w_.resize((n + 63) / 64, 0);
  trim();
}
size_t Bitset::count() const {
  size_t c = 0;
  for (auto w : w_) c += static_cast<size_t>(__builtin_popcountll(w));
  return c;
}

// ---- StringColumn

namespace {
// ASCII without capitals is its own caseless form.
// Eight bytes at a time: none with the high bit, none in 'A'..'Z' (for
// bytes below 0x80, b + 0x3f has the high bit when b >= 'A', b + 0x25 when
// b > 'Z'; neither carries into the next byte).
bool isOwnFolding(std::string_view s) {
  // NUL bytes pass the test, so folded() can hand over a whole arena, terminators included, in one
  // call.
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // 'A' (0x41) + 0x3f gives 0x80 and sets the high bit; 'Z' (0x5a) + 0x25 gives 0x7f and does
    // not, while '[' (0x5b) + 0x25 gives 0x80. So the high bit is left standing for 'A' to 'Z'
    // alone.
    if ((w & kHigh) || ((w + 0x3f3f3f3f3f3f3f3full) & ~(w + 0x2525252525252525ull) & kHigh)) return false;
  }
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}
}  // namespace

// first_[p] is the first entry of position p and first_[p + 1] its end;
// the last element grows while entries of the newest position are added.
void StringColumn::beginPosition() { first_.push_back(static_cast<uint32_t>(pos_.size())); }

uint32_t StringColumn::labelId(std::string_view label) {
  // Entries of a single column all carry id 0, which no search looks at: search() asks for a label
  // in multi columns only.
  if (!multi_) return 0;
  if (lastLabelId_ != kNoSuchLabel && labels_[lastLabelId_] == label) return lastLabelId_;
  // Labels alternate among a few: look through them before hashing (no
  // string is made for a label seen before).
  if (labels_.size() <= 16)
    for (uint32_t i = 0; i < labels_.size(); ++i)
      if (labels_[i] == label) return lastLabelId_ = i;
  // A label's id is its index in labels_, so the vector and the map must grow together.
  uint32_t id;
  auto it = labelIds_.find(label);
  if (it == labelIds_.end()) {
    id = static_cast<uint32_t>(labels_.size());
    labels_.emplace_back(label);
    labelIds_.emplace(std::string(label), id);
  } else {
    id = it->second;
  }
  lastLabelId_ = id;
  return id;
}

template <class F>
void StringColumn::add(std::string_view label, F appendText) {
  uint32_t id = labelId(label);
  if (exact_.off.empty()) exact_.off.push_back(0);
  // first_ holds one element before any position and one more per beginPosition(). After the third
  // call it has four, so the entry belongs to position 2. Without a beginPosition() first, the
  // subtraction would wrap around.
  pos_.push_back(static_cast<uint32_t>(first_.size() - 2));
  label_.push_back(id);
  appendText(exact_.bytes);
  exact_.bytes.push_back('\0');
  exact_.off.push_back(static_cast<uint32_t>(exact_.bytes.size()));
  first_.back() = static_cast<uint32_t>(pos_.size());
  // Entries added to a column in use keep its derived forms current.
  uint32_t entry = static_cast<uint32_t>(pos_.size() - 1);
  // Runs after the offset is stored, because at() needs it. buildFolded() already covers the new
  // entry, hence the else: appending it again would shift the entry numbers of the two texts
  // apart.
  if (foldedSame_ && !isOwnFolding(exact_.at(entry))) {
    foldedSame_ = false;
    buildFolded();
  } else if (foldedBuilt_) {
    text::appendFolded(exact_.at(entry), folded_.bytes);
    folded_.bytes.push_back('\0');
    folded_.off.push_back(static_cast<uint32_t>(folded_.bytes.size()));
  }
  // Only tables already in use are extended. The sorted orders are not touched here;
  // ensureSorted() sees from the sizes that entries are missing.
  for (Text* t : {&exact_, &folded_})
    if (!t->hash.empty()) hashInsert(*t, entry);
}

void StringColumn::addEntry(std::string_view label, std::string_view textValue) {
  add(label, [&](std::string& out) { text::appendExact(textValue, out); });
}

void StringColumn::addExactEntry(std::string_view label, std::string_view textValue) {
  add(label, [&](std::string& out) { out.append(textValue); });
}

// Entries must agree in number and order. Labels are compared as text because the two columns
// number their labels independently. Both columns must be of the same form, single or multi.
bool StringColumn::samePosition(size_t p, const StringColumn& other, size_t q) const {
  size_t a = first_[p], n = first_[p + 1] - a, b = other.first_[q];
  if (n != other.first_[q + 1] - b) return false;
  for (size_t i = 0; i < n; ++i) {
    if (exact_.at(a + i) != other.exact_.at(b + i)) return false;
    if (multi_ && labels_[label_[a + i]] != other.labels_[other.label_[b + i]]) return false;
  }
  return true;
}

namespace {
// Gives back the unused capacity of a container when it is large (a copy
// of the whole, so not for a few percent).
template <class V>
void trimCapacity(V& v) {
  // With 800 elements in use, more than 164 spare ones (800 / 8 + 64) trigger the copy.
  if (v.capacity() - v.size() > v.size() / 8 + 64) v.shrink_to_fit();
}
}  // namespace

void StringColumn::reserve(size_t positions, size_t entries, size_t textBytes) {
  first_.reserve(positions + 1);
  pos_.reserve(entries);
  label_.reserve(entries);
  exact_.off.reserve(entries + 1);
  exact_.bytes.reserve(textBytes);
}

void StringColumn::finish() {
  // A column that received no entries still gets its leading offset, so off has entries + 1
  // elements in either case.
  if (exact_.off.empty()) exact_.off.push_back(0);
  trimCapacity(exact_.bytes);
  trimCapacity(exact_.off);
  trimCapacity(pos_);
  trimCapacity(label_);
  trimCapacity(first_);
}

// Starts from an empty Text, which also drops any hash table or order, and folds entries in order
// so that entry e means the same in both texts.
void StringColumn::buildFolded() {
  folded_ = Text();
  folded_.bytes.reserve(exact_.bytes.size());
  folded_.off.reserve(exact_.off.size());
  folded_.off.push_back(0);
  for (size_t e = 0; e < pos_.size(); ++e) {
    text::appendFolded(exact_.at(e), folded_.bytes);
    folded_.bytes.push_back('\0');
    folded_.off.push_back(static_cast<uint32_t>(folded_.bytes.size()));
  }
  foldedBuilt_ = true;
}

StringColumn::Text& StringColumn::folded() {
  if (!foldedBuilt_ && !foldedSame_) {
    // A column of lower-case ASCII (e-mail addresses, mostly) serves as
    // its own caseless form, with its hash table and order, until an
    // entry that folds differently is added.
    if (isOwnFolding(exact_.bytes))
      foldedSame_ = true;
    else
      buildFolded();
  }
  return foldedSame_ ? exact_ : folded_;
}

void StringColumn::ensureSorted(Text& t) {
  auto byText = [&](uint32_t a, uint32_t b) { return t.at(a) < t.at(b); };
  size_t had = t.sorted.size();
  if (had == pos_.size()) return;
  // Entries added since are kept in an order of their own until they are
  // a sixteenth of the sorted ones; then they are merged in.
  if (had && pos_.size() - had <= std::max<size_t>(64, had / 16)) {
    if (t.tail.size() == pos_.size() - had) return;
    t.tail.resize(pos_.size() - had);
    for (uint32_t i = 0; i < t.tail.size(); ++i) t.tail[i] = static_cast<uint32_t>(had) + i;
    std::sort(t.tail.begin(), t.tail.end(), byText);
    return;
  }
  t.tail.clear();
  t.sorted.resize(pos_.size());
  // Only the new entries are sorted; the older part is already in order and is merged with them in
  // place.
  for (uint32_t i = static_cast<uint32_t>(had); i < t.sorted.size(); ++i) t.sorted[i] = i;
  auto mid = t.sorted.begin() + static_cast<std::ptrdiff_t>(had);
  std::sort(mid, t.sorted.end(), byText);
  std::inplace_merge(t.sorted.begin(), mid, t.sorted.end(), byText);
}

namespace {

size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

// The first occurrence of needle (k >= 1 bytes) in hay[0, n), or null.
// Sixteen candidate positions at a time: those where both the needle's first
// and last byte are in place, then a comparison of the rest.
const char* findBytes(const char* hay, size_t n, const char* needle, size_t k) {
#if defined(__SSE2__)
  if (k >= 2 && n >= k + 15) {
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[k - 1]);
    size_t i = 0;
    // The second load ends at i + k + 15, so this bound keeps both loads inside the text.
    for (; i + k + 15 <= n; i += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + k - 1));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask) {
        unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
        // The first and last bytes are known to match, so only the k - 2 between them are
        // compared. Bits are taken lowest first, which makes the result the first occurrence.
        if (std::memcmp(hay + i + bit + 1, needle + 1, k - 2) == 0) return hay + i + bit;
        mask &= mask - 1;
      }
    }
    if (i >= n) return nullptr;
    // Start positions from i on were not tried by the loop; the last stretch is too short for a
    // full load.
    const void* r = memmem(hay + i, n - i, needle, k);
    return static_cast<const char*>(r);
  }
#endif
  return static_cast<const char*>(memmem(hay, n, needle, k));
}

}  // namespace

void StringColumn::ensureHash(Text& t) {
  if (!t.hash.empty() || pos_.empty()) return;
  // A power of two lets a mask replace the modulo, and twice the entries leaves at least half the
  // slots free: 9 entries get 32 slots.
  size_t cap = 16;
  while (cap < pos_.size() * 2) cap <<= 1;
  t.hash.assign(cap, 0);
  t.hashed = 0;
  for (uint32_t e = 0; e < pos_.size(); ++e) hashInsert(t, e);
}

// Entries must come in ascending order without gaps, because growing the table puts back exactly
// those numbered below this one. In a table of 16 the ninth entry causes the doubling, since 9 * 2
// is over 16. The nested calls do not grow it again.
void StringColumn::hashInsert(Text& t, uint32_t entry) {
  if ((t.hashed + 1) * 2 > t.hash.size()) {
    // Over half full: twice the size, every entry again.
    t.hash.assign(t.hash.size() * 2, 0);
    t.hashed = 0;
    for (uint32_t e = 0; e < entry; ++e) hashInsert(t, e);
  }
  size_t mask = t.hash.size() - 1;
  size_t h = hashOf(t.at(entry)) & mask;
  while (t.hash[h]) h = (h + 1) & mask;
  // Stored as entry + 1 so that 0 can mean a free slot. Equal texts each take a slot of their own.
  t.hash[h] = entry + 1;
  ++t.hashed;
}

void StringColumn::search(const SearchElement& e, Hits out) {
  int code = e.positiveComparison();
  bool caseless = code == kEqualCaseInsensitive || code == kContainsSubStringCaseInsensitive ||
                  code == kPrefixMatchCaseInsensitive || code == kSuffixMatchCaseInsensitive;
  uint32_t want = kAnyLabel;
  if (multi_ && e.label()) {
    auto it = labelIds_.find(*e.label());
    // A label no entry has ever carried cannot match, so there is nothing to scan.
    if (it == labelIds_.end()) return;
    want = it->second;
  }
  if (pos_.empty()) return;
  Text& t = caseless ? folded() : exact_;
  const std::string& needle = caseless ? e.foldedNeedle() : e.exactNeedle();
  auto hit = [&](size_t entry) {
    if (labelOk(entry, want)) out.add(pos_[entry]);
  };

  switch (code) {
    case kEqual:
    case kEqualCaseInsensitive: {
      ensureHash(t);
      size_t mask = t.hash.size() - 1;
      // Goes on past a match, since entries with equal text lie further along the same run. The
      // free slots kept by hashInsert() guarantee that the probe ends.
      for (size_t h = hashOf(needle) & mask; t.hash[h]; h = (h + 1) & mask) {
        uint32_t entry = t.hash[h] - 1;
        if (t.at(entry) == needle) hit(entry);
      }
      return;
    }
    case kLessThan:
    case kLessThanOrEqual:
    case kGreaterThan:
    case kGreaterThanOrEqual:
    case kPrefixMatch:
    case kPrefixMatchCaseInsensitive: {
      ensureSorted(t);
      // The same range of the sorted entries and of those added since.
      auto inRange = [&](const std::vector<uint32_t>& order) {
        auto less = [&](uint32_t a, std::string_view v) { return t.at(a) < v; };
        // For the texts a, b, b, c and the needle b, lower is 1 and upper is 3: less than takes
        // entry 0, less or equal 0 to 2, greater 3, and greater or equal 1 to 3.
        auto lower = std::lower_bound(order.begin(), order.end(), std::string_view(needle), less);
        auto upper = std::upper_bound(order.begin(), order.end(), std::string_view(needle),
                                      [&](std::string_view v, uint32_t a) { return v < t.at(a); });
        auto from = order.begin(), to = order.end();
        switch (code) {
          case kLessThan: to = lower; break;
          case kLessThanOrEqual: to = upper; break;
          case kGreaterThan: from = upper; break;
          case kGreaterThanOrEqual: from = lower; break;
          default:
            from = lower;
            // Texts that start with the needle sort directly from lower on in one run, so the
            // first that does not ends the walk.
            to = from;
            while (to != order.end() && t.at(*to).substr(0, needle.size()) == needle) ++to;
        }
        for (auto it = from; it != to; ++it) hit(*it);
      };
      inRange(t.sorted);
      inRange(t.tail);
      return;
    }
    case kSuffixMatch:
    case kSuffixMatchCaseInsensitive: {
      size_t k = needle.size();
      for (size_t entry = 0; entry < pos_.size(); ++entry) {
        size_t len = t.off[entry + 1] - t.off[entry] - 1;
        if (len >= k && std::memcmp(t.bytes.data() + t.off[entry] + len - k, needle.data(), k) == 0)
          hit(entry);
      }
      return;
    }
    case kContainsSubString:
    case kContainsSubStringCaseInsensitive: {
      size_t k = needle.size();
      // An empty needle matches every entry, and one holding a NUL could match across a terminator
      // in the arena, so both are tested entry by entry.
      if (k == 0 || needle.find('\0') != std::string::npos) {
        for (size_t entry = 0; entry < pos_.size(); ++entry)
          if (t.at(entry).find(needle) != std::string_view::npos) hit(entry);
        return;
      }
      const char* base = t.bytes.data();
      size_t total = t.bytes.size();
      size_t from = 0, entry = 0;
      while (from < total) {
        const char* found = findBytes(base + from, total - from, needle.data(), k);
        if (!found) break;
        size_t at = static_cast<size_t>(found - base);
        // The entry holding `at`: offsets are ascending, hits come in order.
        entry = static_cast<size_t>(std::upper_bound(t.off.begin() + static_cast<std::ptrdiff_t>(entry),
                                                     t.off.end(), static_cast<uint32_t>(at)) -
                                    t.off.begin()) - 1;
        size_t next;
        if (labelOk(entry, want)) {
          out.add(pos_[entry]);
          next = first_[pos_[entry] + 1];  // skip the rest of this position
        } else {
          // A hit under another label rules out this entry only; later entries of the same
          // position may still qualify.
          next = entry + 1;
        }
        if (next >= pos_.size()) break;
        entry = next;
        from = t.off[next];
      }
      return;
    }
    default:
      return;
  }
}

size_t StringColumn::memoryBytes() const {
  auto vec = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  size_t n = vec(first_) + vec(pos_) + vec(label_) + exact_.bytes.capacity() + vec(exact_.off) +
             vec(exact_.sorted) + vec(exact_.tail) + vec(exact_.hash) + folded_.bytes.capacity() + vec(folded_.off) +
             vec(folded_.sorted) + vec(folded_.tail) + vec(folded_.hash);
  for (const auto& l : labels_) n += l.capacity() + sizeof(l) * 2 + 16;
  return n;
}

// ---- KindIndex

KindIndex::KindIndex(std::vector<int64_t> rowids)
    : rowids_(std::move(rowids)),
      base_(rowids_.size()),
      maxRowid_(rowids_.empty() ? 0 : rowids_.back()),
      stale_(rowids_.size()),
      dead_(rowids_.size()) {}

// moved_ comes first because a rewritten record's rowid is still in the snapshot part, at a dead
// position. The binary search stops at base_, as rowids added after it are in order of saving.
size_t KindIndex::positionOf(int64_t rowid) const {
  if (!moved_.empty())
    if (auto it = moved_.find(rowid); it != moved_.end()) return it->second;
  auto end = rowids_.begin() + static_cast<std::ptrdiff_t>(base_);
  auto it = std::lower_bound(rowids_.begin(), end, rowid);
  if (it == end || *it != rowid) return npos;
  size_t p = static_cast<size_t>(it - rowids_.begin());
  return dead_.test(p) ? npos : p;
}

// A rowid without a live position is ignored, and a position already stale is not counted twice,
// so staleCount_ equals the bits set.
void KindIndex::markStale(int64_t rowid) {
  size_t p = positionOf(rowid);
  if (p == npos || stale_.test(p)) return;
  stale_.set(p);
  ++staleCount_;
  stalePositions_.push_back(static_cast<uint32_t>(p));
}

// A dead position is no longer stale, so the two counts do not overlap. Its number may remain in
// stalePositions_.
void KindIndex::kill(size_t p) {
  if (stale_.test(p)) {
    stale_.reset(p);
    --staleCount_;
  }
  dead_.set(p);
  ++deadCount_;
  if (p >= base_) {
    moved_.erase(rowids_[p]);
    if (rowids_[p] > maxRowid_) --addedAbove_;
  }
}

namespace {

// Adds the entries of one property's value to a column.
void addValue(StringColumn& col, const Properties& props, const std::string& name, std::string& encoded) {
  auto it = props.find(name);
  if (it == props.end()) return;
  encoded.clear();
  codec::encodeValue(it->second, encoded);
  addEncodedValue(col, col.multi(), encoded);
}

}  // namespace

template <class Fill>
void KindIndex::replaceWith(int64_t rowid, bool gone, Fill fill) {
  size_t old = positionOf(rowid);
  if (old != npos && !gone) {
    // Text unchanged (only other properties were edited): the position
    // stays.
    bool same = true;
    // The new text goes through the same fill into a one-position scratch column, so both sides
    // are compared in the form a column stores. With no columns yet, the record keeps its
    // position.
    for (auto& [name, col] : columns_) {
      StringColumn now(col->multi());
      now.beginPosition();
      fill(now, name);
      if (!col->samePosition(old, now, 0)) {
        same = false;
        break;
      }
    }
    if (same) {
      if (stale_.test(old)) {
        stale_.reset(old);
        --staleCount_;
      }
      return;
    }
  }
  // Must come before the new position is entered in moved_: kill() erases the rowid there when the
  // old position was itself added by a save.
  if (old != npos) kill(old);
  if (gone) return;
  size_t p = rowids_.size();
  rowids_.push_back(rowid);
  stale_.resize(p + 1);
  dead_.resize(p + 1);
  moved_[rowid] = static_cast<uint32_t>(p);
  if (rowid > maxRowid_) ++addedAbove_;
  // Every column opens the new position even if the record has no text for it; otherwise later
  // positions would be numbered differently from column to column.
  for (auto& [name, col] : columns_) {
    col->beginPosition();
    fill(*col, name);
  }
}

void KindIndex::replace(int64_t rowid, const Properties* props) {
  std::string encoded;
  // The callback dereferences props, but it does not run for a null one: replaceWith() returns
  // before any fill when the record is gone.
  replaceWith(rowid, !props, [&](StringColumn& col, const std::string& name) { addValue(col, *props, name, encoded); });
}

// The record text is walked once per column, and a property counts only if its form, single or
// multi, is the column's.
void KindIndex::replaceText(int64_t rowid, std::string_view recordText) {
  replaceWith(rowid, false, [&](StringColumn& col, const std::string& name) {
    searchtext::forEachRecordProperty(recordText, [&](std::string_view n, bool multi, std::string_view entries) {
      if (n == name && multi == col.multi()) searchtext::addEntries(col, entries);
    });
  });
}

StringColumn* KindIndex::column(const std::string& name) {
  auto it = columns_.find(name);
  return it == columns_.end() ? nullptr : it->second.get();
}

// An existing column of that name is destroyed, so pointers from column() to it become invalid.
// The new one has no positions; the caller must add one for each position of the index, in order.
StringColumn& KindIndex::addColumn(const std::string& name, bool multi) {
  auto& slot = columns_[name];
  slot = std::make_unique<StringColumn>(multi);
  return *slot;
}

size_t KindIndex::memoryBytes() const {
  // The two bit sets take one bit each per position, together a quarter of a byte; the share of
  // moved_ is an estimate.
  size_t n = rowids_.capacity() * sizeof(int64_t) + stale_.size() / 4 + moved_.size() * 32;
  for (const auto& [name, c] : columns_) n += c->memoryBytes() + name.capacity();
  return n;
}

void addEncodedValue(StringColumn& col, bool multi, std::string_view encoded) {
  // Only a value of the column's form (a string for a single column, a
  // multi-value for a multi one) adds entries.
  bool isMulti = false;
  // Entries are collected first and added only once the walk has succeeded and the form is known
  // to fit, so a rejected value leaves the column untouched. The vector is kept per thread to
  // reuse its memory.
  thread_local std::vector<std::pair<std::string_view, std::string_view>> found;
  found.clear();
  if (!searchtext::forEachEncodedEntry(encoded, isMulti, [&](std::string_view label, std::string_view s) {
        found.emplace_back(label, s);
      }) ||
      isMulti != multi)
    return;
  for (const auto& [label, s] : found) col.addEntry(label, s);
}

}  // namespace ab::detail
