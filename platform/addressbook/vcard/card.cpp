#include "card.h"

#include "core/ids.h"
#include "lexer.h"
#include "reader.h"
#include "vcard.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace ab {

// Arena ------------------------------------------------------------------

namespace {
constexpr size_t kBlockHeader = alignof(std::max_align_t);
constexpr size_t kMinBlock = 512;
}  // namespace

CardArena& CardArena::operator=(CardArena&& o) noexcept {
  if (this != &o) {
    freeAll();
    head_ = o.head_;
    cur_ = o.cur_;
    end_ = o.end_;
    firstSize_ = o.firstSize_;
    last_ = o.last_;
    outerEnd_ = o.outerEnd_;
    taken_ = o.taken_;
    o.taken_ = 0;
    o.head_ = nullptr;
    o.cur_ = o.end_ = o.last_ = o.outerEnd_ = nullptr;
  }
  return *this;
}

void CardArena::freeAll() {
  release();  // the blocks are freed with what release answers
}

CardArena::Blocks CardArena::release() {
  Blocks b;
  b.head_ = head_;
  head_ = nullptr;
  cur_ = end_ = last_ = outerEnd_ = nullptr;
  taken_ = 0;
  return b;
}

CardArena::Blocks& CardArena::Blocks::operator=(Blocks&& o) noexcept {
  if (this != &o) {
    free();
    head_ = o.head_;
    chunk_ = o.chunk_;
    o.head_ = nullptr;
    o.chunk_ = nullptr;
  }
  return *this;
}

namespace vcard_detail {

// The head of a chunk; the cards' memory follows it.
struct alignas(std::max_align_t) CardChunk {
  std::atomic<size_t> shares{1};
  size_t size = 0;  // bytes after the head
  bool mapped = false;
  char* begin() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// A chunk of `size` bytes after its head. A chunk of one huge page in all
// is mapped: `huge`, on a boundary of 2 MiB and marked so that the system
// can back it with one huge page; else with its ordinary pages faulted in
// at once (one call, not 512 faults).
CardChunk* newCardChunk(size_t size, bool huge) {
  void* at = nullptr;
  bool mapped = false;
  if (!huge && size + sizeof(CardChunk) == kHugePage) {
    void* m = mmap(nullptr, kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (m != MAP_FAILED) {
      at = m;
      mapped = true;
    }
  } else if (huge && size + sizeof(CardChunk) == kHugePage) {
    size_t span = 2 * kHugePage;
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      auto base = reinterpret_cast<uintptr_t>(m);
      uintptr_t aligned = (base + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
      if (aligned > base) munmap(m, aligned - base);
      if (uintptr_t tail = base + span - (aligned + kHugePage))
        munmap(reinterpret_cast<void*>(aligned + kHugePage), tail);
      at = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
      madvise(at, kHugePage, MADV_HUGEPAGE);
#endif
      mapped = true;
    }
  }
  if (!at) at = ::operator new(sizeof(CardChunk) + size);
  auto* c = new (at) CardChunk;
  c->size = size;
  c->mapped = mapped;
  return c;
}

void dropShare(CardChunk* c) {
  if (c->shares.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  bool mapped = c->mapped;
  c->~CardChunk();
  if (mapped)
    munmap(c, kHugePage);
  else
    ::operator delete(static_cast<void*>(c));
}

}  // namespace
}  // namespace vcard_detail

void CardArena::Blocks::free() {
  while (head_) {
    Block* next = head_->next;
    ::operator delete(static_cast<void*>(head_));
    head_ = next;
  }
  if (chunk_) {
    vcard_detail::dropShare(chunk_);
    chunk_ = nullptr;
  }
}

size_t CardArena::Blocks::count() const {
  size_t n = chunk_ ? 1 : 0;
  for (Block* b = head_; b; b = b->next) ++n;
  return n;
}

void* CardArena::allocate(size_t size, size_t align) {
  if (size == 0) size = 1;
  auto at = [&]() -> char* {
    if (!cur_) return nullptr;
    uintptr_t p = (reinterpret_cast<uintptr_t>(cur_) + (align - 1)) & ~uintptr_t(align - 1);
    char* c = reinterpret_cast<char*>(p);
    return c <= end_ && size_t(end_ - c) >= size ? c : nullptr;
  };
  char* c = at();
  if (!c) {
    // A further block: the first one's size (or what the request needs).
    // An arena that began in a chunk leaves it here.
    if (!head_ && cur_) outerEnd_ = cur_;
    size_t want = std::max({firstSize_, kMinBlock, size + align});
    auto* b = static_cast<Block*>(::operator new(kBlockHeader + want));
    b->next = head_;
    head_ = b;
    cur_ = reinterpret_cast<char*>(b) + kBlockHeader;
    end_ = cur_ + want;
    c = at();
  }
  taken_ += size_t(c + size - cur_);
  cur_ = c + size;
  last_ = c;
  return c;
}

void CardArena::shrinkLast(char* start, size_t used) {
  if (start && start == last_ && used <= size_t(cur_ - start)) {
    taken_ -= size_t(cur_ - start) - used;
    cur_ = start + used;
  }
}

std::string_view CardArena::copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = text(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

void CardArena::rewind() {
  if (head_ && !head_->next) {
    cur_ = reinterpret_cast<char*>(head_) + kBlockHeader;
    taken_ = 0;
  }
  last_ = nullptr;
}

size_t CardArena::blocks() const {
  size_t n = 0;
  for (Block* b = head_; b; b = b->next) ++n;
  return n;
}

// Slab ---------------------------------------------------------------------

namespace vcard_detail {

namespace {
constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = kHugePage - sizeof(CardChunk);
// The chunks of one read that ask for huge pages: 32 MiB, some 37,000
// cards. A huge page saves 511 page faults where the system has one free;
// where it must first find or compact memory for it (a machine short of
// free memory), the fault waits for that: a read of a million cards all in
// huge pages took half as long again as with ordinary pages, and reads of
// 100,000 varied widely. Past the first 32 MiB a read takes ordinary
// pages, faulted in a chunk at a time.
constexpr int kHugeChunks = 16;
// Further blocks of a card that outgrows the chunk part it was given.
constexpr size_t kSpillBlock = 16 * 1024;
}  // namespace

CardSlab::CardSlab(size_t expected) {
  next_ = std::clamp(expected, kFirstChunk, kLargestChunk);
}

CardSlab::~CardSlab() {
  if (chunk_) dropShare(chunk_);
}

void CardSlab::newChunk(size_t need) {
  if (chunk_) dropShare(chunk_);
  size_t size = std::max(next_, need);
  bool huge = hugeChunks_ < kHugeChunks;
  chunk_ = newCardChunk(size, huge);
  if (huge && chunk_->mapped) ++hugeChunks_;
  top_ = chunk_->begin();
  end_ = top_ + size;
  next_ = std::min(2 * next_ + sizeof(CardChunk), kHugePage) - sizeof(CardChunk);
  lastHead_ = nullptr;
}

CardArena CardSlab::arenaFor(size_t need) {
  if (!chunk_ || size_t(end_ - top_) < need) newChunk(need);
  CardArena a(kSpillBlock);
  a.cur_ = top_;
  a.end_ = end_;
  return a;
}

CardArena::Blocks CardSlab::keep(CardArena& arena, const void* head) {
  char* used = arena.head_ ? arena.outerEnd_ : arena.cur_;
  lastStart_ = top_;
  lastHead_ = head;
  top_ = used;
  CardArena::Blocks b = arena.release();
  chunk_->shares.fetch_add(1, std::memory_order_relaxed);
  b.chunk_ = chunk_;
  return b;
}

void CardSlab::reclaim(VCard& card) {
  if (!lastHead_ || card.head_ != lastHead_) return;
  // Only a card that lies wholly in the chunk gives its memory back.
  bool whole = card.blocks_.head_ == nullptr && card.blocks_.chunk_ == chunk_;
  card = VCard();
  if (whole) top_ = lastStart_;
  lastHead_ = nullptr;
}

}  // namespace vcard_detail

// Values -------------------------------------------------------------------

EntryIdentifier::EntryIdentifier(size_t index) {
  std::string_view v = writeProvisionalIdentifier(index, buf_);
  off_ = uint8_t(v.data() - buf_);
}

Value CardValue::toValue() const {
  switch (kind_) {
    case CardValueKind::None:
    case CardValueKind::Entries:
      return Value();
    case CardValueKind::Text:
      return Value(std::string(text()));
    case CardValueKind::Integer:
      return Value(integer());
    case CardValueKind::Date:
      return Value(date());
    case CardValueKind::DateComponents:
      return Value(components());
    case CardValueKind::Dictionary: {
      Dictionary d;
      d.reserve(pairs().size());
      for (const CardPair& p : pairs())
        d.emplace_back(std::string(p.key()), Value(std::string(p.value())));
      return Value(std::move(d));
    }
  }
  return Value();
}

const VCard::Head VCard::kEmpty{};

const CardProperty* VCard::property(std::string_view name) const {
  auto ps = properties();
  auto it =
      std::lower_bound(ps.begin(), ps.end(), name,
                       [](const CardProperty& p, std::string_view n) { return p.name() < n; });
  return it != ps.end() && it->name() == name ? &*it : nullptr;
}

VCardPerson VCard::toPerson() const {
  VCardPerson person;
  Properties& props = person.props;
  // Properties are in name order: every insertion lands at the end.
  for (const CardProperty& p : properties()) {
    if (!p.multi()) {
      props.emplace_hint(props.end(), std::string(p.name()), p.value.toValue());
      continue;
    }
    auto mv = std::make_shared<MultiValue>();
    mv->type = p.type;
    auto entries = p.entries();
    mv->entries.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const CardEntry& e = entries[i];
      mv->entries.push_back(
          {makeProvisionalIdentifier(i), std::string(e.label), e.value.toValue()});
    }
    if (p.primary >= 0) mv->primaryIdentifier = makeProvisionalIdentifier(size_t(p.primary));
    props.emplace_hint(props.end(), std::string(p.name()), Value(MultiValuePtr(std::move(mv))));
  }
  person.extras.reserve(extras().size());
  for (std::string_view x : extras()) person.extras.push_back({std::string(x)});
  person.isGroup = isGroup();
  person.memberUIDs.reserve(memberUIDs().size());
  for (std::string_view m : memberUIDs()) person.memberUIDs.emplace_back(m);
  person.uid = std::string(uid());
  if (auto img = image()) person.image = Data(img->begin(), img->end());
  return person;
}

// Reading ------------------------------------------------------------------

namespace {

// A card's memory is about one and a half times its text.
size_t expectedCardBytes(size_t text) { return text + text / 2; }

template <class Each>
void eachCard(std::string_view bytes, size_t expected, Each&& each) {
  std::string storage;
  vcard_detail::CardScanner scanner(vcard_detail::normalizeInput(bytes, storage));
  vcard_detail::RawCard raw;
  vcard_detail::CardSlab slab(expected);
  VCard card;
  while (scanner.next(raw)) {
    if (!vcard_detail::CardMaker::build(raw, slab, card)) continue;
    bool more = each(card);
    slab.reclaim(card);
    if (!more) return;
  }
}

}  // namespace

void forEachCard(std::string_view bytes, const std::function<bool(VCard&)>& each) {
  eachCard(bytes, expectedCardBytes(bytes.size()), each);
}

std::optional<VCard> readCard(std::string_view bytes) {
  std::optional<VCard> out;
  // One card: the smallest chunk.
  eachCard(bytes, 0, [&](VCard& c) {
    out = std::move(c);
    return false;
  });
  return out;
}

std::vector<VCard> readCards(std::string_view bytes) {
  std::vector<VCard> out;
  eachCard(bytes, expectedCardBytes(bytes.size()), [&](VCard& c) {
    out.push_back(std::move(c));
    return true;
  });
  return out;
}

}  // namespace ab
