// Record handles made by the thousand (people(), search results) in a few
// allocations: each handle (with its shared count) takes the next place of
// a chunk of up to kChunk places, and a chunk is freed when its last handle
// goes. Making and dropping the handles of a whole book then costs a few
// allocations instead of one per record, whatever state the heap is in.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace ab::detail {

struct HandleChunk {
  std::atomic<size_t> live{1};  // handles placed here, plus one while places are handed out
  size_t used = 0, cap = 0;
  unsigned char* data = nullptr;  // made with the first place, when its size is known
  size_t slot = 0;

  void release() {
    if (live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (data) ::operator delete(data, std::align_val_t{alignof(std::max_align_t)});
      delete this;
    }
  }
};

// The allocator of one handle (rebound by std::allocate_shared to its
// control block): one place of the chunk.
template <class T>
struct ChunkAllocator {
  using value_type = T;
  HandleChunk* chunk;
  explicit ChunkAllocator(HandleChunk* c) : chunk(c) {}
  template <class U>
  ChunkAllocator(const ChunkAllocator<U>& o) : chunk(o.chunk) {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    size_t need = (n * sizeof(T) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                  alignof(std::max_align_t);
    if (!chunk->data) {
      chunk->slot = need;
      chunk->data = static_cast<unsigned char*>(
          ::operator new(chunk->cap * need, std::align_val_t{alignof(std::max_align_t)}));
    }
    if (need != chunk->slot || chunk->used == chunk->cap) throw std::bad_alloc();
    chunk->live.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<T*>(chunk->data + chunk->slot * chunk->used++);
  }
  void deallocate(T*, size_t) { chunk->release(); }
  template <class U>
  bool operator==(const ChunkAllocator<U>& o) const { return chunk == o.chunk; }
};

// Makes `n` handles, one make() each.
class HandleBatch {
 public:
  static constexpr size_t kChunk = 4096;
  explicit HandleBatch(size_t n) : left_(n) {}
  ~HandleBatch() {
    if (chunk_) chunk_->release();
  }
  HandleBatch(const HandleBatch&) = delete;
  HandleBatch& operator=(const HandleBatch&) = delete;

  template <class T, class... Args>
  std::shared_ptr<T> make(Args&&... args) {
    if (!chunk_ || chunk_->used == chunk_->cap) {
      if (chunk_) chunk_->release();
      chunk_ = new HandleChunk;
      chunk_->cap = left_ ? std::min(left_, kChunk) : 1;
    }
    if (left_) --left_;
    return std::allocate_shared<T>(ChunkAllocator<T>(chunk_), std::forward<Args>(args)...);
  }

 private:
  size_t left_;
  HandleChunk* chunk_ = nullptr;
};

}  // namespace ab::detail
