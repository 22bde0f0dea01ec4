// Records added to a book since its last save and not used since, kept in
// their stored form: the unique id, the properties and extra lines as the
// blobs the save writes (codec.h), the dates and the picture. A bulk
// import of a million people holds little more than the bytes it will
// write, and the save writes the blobs as they are.
#pragma once

#include "value.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ab::detail {

class PendingRecords {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // Appends a record; answers its id as stored here, a view that stays
  // valid until clear().
  std::string_view add(std::string_view uid, Date created, Date modified, std::string_view props,
                       std::string_view extras, std::optional<Data> image) {
    size_t need = uid.size() + props.size() + extras.size();
    if (chunks_.empty() || chunkSize_ - chunkUsed_ < need) {
      // A new chunk; the blobs already placed never move.
      chunkSize_ = std::max(kChunk, need);
      chunks_.push_back(std::make_unique<char[]>(chunkSize_));
      chunkUsed_ = 0;
    }
    char* at = chunks_.back().get() + chunkUsed_;
    std::memcpy(at, uid.data(), uid.size());
    std::memcpy(at + uid.size(), props.data(), props.size());
    std::memcpy(at + uid.size() + props.size(), extras.data(), extras.size());
    chunkUsed_ += need;
    Entry e;
    e.data = at;
    e.uidLen = static_cast<uint32_t>(uid.size());
    e.propsLen = static_cast<uint32_t>(props.size());
    e.extrasLen = static_cast<uint32_t>(extras.size());
    e.created = created.seconds;
    e.modified = modified.seconds;
    if (image) {
      e.image = static_cast<int32_t>(images_.size());
      images_.push_back(std::move(image));
    }
    e_.push_back(e);
    ++live_;
    tableInsert(e_.size() - 1);
    return {at, uid.size()};
  }

  size_t liveCount() const { return live_; }
  bool empty() const { return live_ == 0; }

  // The index of the live record with this id, or npos.
  size_t find(std::string_view uid) const {
    if (live_ == 0) return npos;
    size_t mask = table_.size() - 1;
    for (size_t h = hashOf(uid) & mask; table_[h] != kEmpty; h = (h + 1) & mask) {
      const Entry& e = e_[table_[h]];
      if (e.live && this->uid(table_[h]) == uid) return table_[h];
    }
    return npos;
  }

  std::string_view uid(size_t i) const { return {e_[i].data, e_[i].uidLen}; }
  std::string_view props(size_t i) const { return {e_[i].data + e_[i].uidLen, e_[i].propsLen}; }
  std::string_view extras(size_t i) const {
    return {e_[i].data + e_[i].uidLen + e_[i].propsLen, e_[i].extrasLen};
  }
  Date created(size_t i) const { return Date{e_[i].created}; }
  Date modified(size_t i) const { return Date{e_[i].modified}; }
  // The picture (nullopt: none).
  const std::optional<Data>& image(size_t i) const {
    static const std::optional<Data> kNone;
    return e_[i].image < 0 ? kNone : images_[static_cast<size_t>(e_[i].image)];
  }
  std::optional<Data> takeImage(size_t i) {
    if (e_[i].image < 0) return std::nullopt;
    return std::move(images_[static_cast<size_t>(e_[i].image)]);
  }

  // The record left this form (it is held as a slot now, or was removed);
  // its id stays readable until clear().
  void kill(size_t i) {
    if (!e_[i].live) return;
    e_[i].live = false;
    --live_;
  }

  // Everything goes (after a save wrote the records); ids answered by add()
  // are invalid from then on.
  void clear() {
    // (Swapped with empty ones, so the memory goes too.)
    decltype(e_)().swap(e_);
    decltype(table_)().swap(table_);
    decltype(images_)().swap(images_);
    decltype(chunks_)().swap(chunks_);
    chunkSize_ = chunkUsed_ = 0;
    live_ = 0;
  }

 private:
  struct Entry {
    const char* data = nullptr;  // the id, then the properties blob, then the extras blob
    uint32_t uidLen = 0, propsLen = 0, extrasLen = 0;
    int32_t image = -1;  // index in images_
    double created = 0, modified = 0;
    bool live = true;
  };
  static constexpr size_t kChunk = size_t{1} << 20;
  static constexpr uint32_t kEmpty = UINT32_MAX;

  static size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }
  void tableInsert(size_t i) {
    if ((e_.size()) * 2 > table_.size()) {
      size_t cap = 16;
      while (cap < e_.size() * 2) cap <<= 1;
      table_.assign(cap, kEmpty);
      for (size_t k = 0; k + 1 < e_.size(); ++k) place(k);
    }
    place(i);
  }
  void place(size_t i) {
    size_t mask = table_.size() - 1;
    size_t h = hashOf(uid(i)) & mask;
    while (table_[h] != kEmpty) h = (h + 1) & mask;
    table_[h] = static_cast<uint32_t>(i);
  }

  std::vector<Entry> e_;
  std::vector<uint32_t> table_;  // entry indices by hash of their id
  std::vector<std::optional<Data>> images_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunkSize_ = 0, chunkUsed_ = 0;  // of the last chunk
  size_t live_ = 0;
};

}  // namespace ab::detail
