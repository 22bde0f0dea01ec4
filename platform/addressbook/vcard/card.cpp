#include "card.h"

#include "core/ids.h"
#include "lexer.h"
#include "reader.h"
#include "vcard.h"

#include <algorithm>
#include <cstring>
#include <new>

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
    taken_ = o.taken_;
    o.taken_ = 0;
    o.head_ = nullptr;
    o.cur_ = o.end_ = o.last_ = nullptr;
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
  cur_ = end_ = last_ = nullptr;
  taken_ = 0;
  return b;
}

CardArena::Blocks& CardArena::Blocks::operator=(Blocks&& o) noexcept {
  if (this != &o) {
    free();
    head_ = o.head_;
    o.head_ = nullptr;
  }
  return *this;
}

void CardArena::Blocks::free() {
  while (head_) {
    Block* next = head_->next;
    ::operator delete(static_cast<void*>(head_));
    head_ = next;
  }
}

size_t CardArena::Blocks::count() const {
  size_t n = 0;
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

const char* CardArena::base() const {
  return head_ ? reinterpret_cast<const char*>(head_) + kBlockHeader : nullptr;
}

void CardArena::rewind() {
  if (head_ && !head_->next) {
    cur_ = reinterpret_cast<char*>(head_) + kBlockHeader;
    taken_ = 0;
  }
  last_ = nullptr;
}

CardArena CardArena::exact(size_t n, char*& start) {
  CardArena a;
  auto* b = static_cast<Block*>(::operator new(kBlockHeader + n));
  b->next = nullptr;
  a.head_ = b;
  start = reinterpret_cast<char*>(b) + kBlockHeader;
  a.cur_ = a.end_ = start + n;
  a.taken_ = n;
  a.firstSize_ = n;
  return a;
}

size_t CardArena::blocks() const {
  size_t n = 0;
  for (Block* b = head_; b; b = b->next) ++n;
  return n;
}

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

void forEachCard(std::string_view bytes, const std::function<bool(VCard&)>& each) {
  std::string storage;
  vcard_detail::CardScanner scanner(vcard_detail::normalizeInput(bytes, storage));
  vcard_detail::RawCard raw;
  VCard card;
  while (scanner.next(raw))
    if (vcard_detail::CardMaker::build(raw, card) && !each(card)) return;
}

std::optional<VCard> readCard(std::string_view bytes) {
  std::optional<VCard> out;
  forEachCard(bytes, [&](VCard& c) {
    out = std::move(c);
    return false;
  });
  return out;
}

std::vector<VCard> readCards(std::string_view bytes) {
  std::vector<VCard> out;
  forEachCard(bytes, [&](VCard& c) {
    out.push_back(std::move(c));
    return true;
  });
  return out;
}

}  // namespace ab
