// A read vCard in one block of memory.
//
// readCards gives every card of a file as a VCard: the same properties,
// kept lines, members, UID and picture that readAllVCards gives as
// VCardPerson values, held in an arena of the card's own. The card's text
// (values, labels, kept lines) is copied into the arena once, unescaped and
// decoded where the card escapes or encodes it, and every field is a view
// into it; multi-value entries carry no identifier (identifier() makes the
// provisional one when asked for). The arena of a card of the usual size
// is one contiguous part of a chunk of memory that the cards read in one
// call share (up to 2 MiB, freed with the last card in it): no allocation
// per card, none per field. A card too large for a chunk has blocks of its
// own.
//
// A VCard can be moved (its views stay valid: the arena's memory does not
// move) but not copied. toPerson() makes the store's value model of it,
// with the provisional entry identifiers readAllVCards gives.
#pragma once

#include "core/value.h"
#include "names.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ab {

struct VCardPerson;

namespace vcard_detail {
class CardMaker;
class CardSlab;
struct CardChunk;
}

// Memory handed out front to back from blocks that are freed together.
// Holds trivially destructible objects only.
class CardArena {
  struct Block {
    Block* next;
  };

 public:
  // The blocks of an arena, owned without the means to add to them, and
  // a share of the chunk the arena began in (cards read together share
  // chunks; a chunk is freed with the last card in it).
  class Blocks {
   public:
    Blocks() = default;
    Blocks(Blocks&& o) noexcept : head_(o.head_), chunk_(o.chunk_) {
      o.head_ = nullptr;
      o.chunk_ = nullptr;
    }
    Blocks& operator=(Blocks&& o) noexcept;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() { free(); }
    // The blocks, the share of a chunk counted as one.
    size_t count() const;

   private:
    friend class CardArena;
    friend class vcard_detail::CardSlab;
    void free();
    Block* head_ = nullptr;
    vcard_detail::CardChunk* chunk_ = nullptr;
  };

  CardArena() = default;
  // `firstBlock` bytes are taken at once; later requests that do not fit
  // take a further block.
  explicit CardArena(size_t firstBlock) : firstSize_(firstBlock) {}
  CardArena(CardArena&& o) noexcept { *this = std::move(o); }
  CardArena& operator=(CardArena&& o) noexcept;
  CardArena(const CardArena&) = delete;
  CardArena& operator=(const CardArena&) = delete;
  ~CardArena() { freeAll(); }

  void* allocate(size_t size, size_t align);
  template <class T>
  T* make(size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
  }
  // Room for `n` bytes of text.
  char* text(size_t n) { return static_cast<char*>(allocate(n, 1)); }
  // Hands back the unused end of the last allocation: `used` bytes of the
  // text room at `start` stay taken.
  void shrinkLast(char* start, size_t used);
  std::string_view copy(std::string_view s);
  // The blocks taken so far, and the bytes handed out of them (with what
  // alignment skipped).
  size_t blocks() const;
  size_t taken() const { return taken_; }

  // For an arena of one block: hands all of it back (the block is kept
  // for reuse).
  void rewind();
  // Hands the blocks over; the arena is empty after.
  Blocks release();

 private:
  friend class vcard_detail::CardSlab;
  void freeAll();
  Block* head_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  char* last_ = nullptr;
  // For an arena that began in memory it does not own (a chunk): where its
  // use of that memory ended when it took a block of its own.
  char* outerEnd_ = nullptr;
  size_t taken_ = 0;
  size_t firstSize_ = 0;
};

// A key and its text, of a dictionary value.
class CardPair {
 public:
  CardPair() = default;
  // `key` numbers one of the keys cards hold (vcard_detail::kCardKeyNames).
  CardPair(uint8_t key, std::string_view value)
      : value_(value.data()), size_(uint32_t(value.size())), key_(key) {}
  std::string_view key() const { return vcard_detail::kCardKeyNames[key_]; }
  std::string_view value() const { return {value_, size_}; }
  uint8_t keyIndex() const { return key_; }

 private:
  const char* value_ = nullptr;
  uint32_t size_ = 0;
  uint8_t key_ = 0;
};

enum class CardValueKind : uint8_t {
  None,
  Text,
  Integer,
  Date,
  DateComponents,
  Dictionary,
  Entries  // the entries of a multi-value (CardProperty::entries)
};

struct CardEntry;

// One value of the card: text, an integer, a date, date components, or a
// dictionary of texts (an address, an instant message, a social profile).
// Sixteen bytes: texts are no longer than 4 GiB (the reader reads no card
// of more than 1 GiB).
class CardValue {
 public:
  CardValue() = default;
  static CardValue ofText(std::string_view t) {
    return span(CardValueKind::Text, t.data(), t.size());
  }
  static CardValue ofInteger(int64_t i) {
    CardValue v;
    v.kind_ = CardValueKind::Integer;
    v.u_.integer = i;
    return v;
  }
  static CardValue ofDate(Date d) {
    CardValue v;
    v.kind_ = CardValueKind::Date;
    v.u_.seconds = d.seconds;
    return v;
  }
  static CardValue ofComponents(DateComponents c) {
    CardValue v;
    v.kind_ = CardValueKind::DateComponents;
    v.size_ = uint32_t(c.year);
    v.u_.monthDay[0] = c.month;
    v.u_.monthDay[1] = c.day;
    return v;
  }
  static CardValue ofPairs(std::span<const CardPair> p) {
    return span(CardValueKind::Dictionary, p.data(), p.size());
  }
  static CardValue ofEntries(std::span<const CardEntry> e) {
    return span(CardValueKind::Entries, e.data(), e.size());
  }

  CardValueKind kind() const { return kind_; }
  std::string_view text() const {
    if (kind_ != CardValueKind::Text) return {};
    return {static_cast<const char*>(u_.ptr), size_};
  }
  int64_t integer() const { return kind_ == CardValueKind::Integer ? u_.integer : 0; }
  Date date() const { return kind_ == CardValueKind::Date ? Date{u_.seconds} : Date{}; }
  DateComponents components() const {
    if (kind_ != CardValueKind::DateComponents) return {};
    return {int32_t(size_), u_.monthDay[0], u_.monthDay[1]};
  }
  std::span<const CardPair> pairs() const {
    if (kind_ != CardValueKind::Dictionary) return {};
    return {static_cast<const CardPair*>(u_.ptr), size_};
  }
  inline std::span<const CardEntry> entries() const;
  // The value in the store's model (texts copied out of the card); not for
  // Entries.
  Value toValue() const;

 private:
  friend class vcard_detail::CardMaker;
  static CardValue span(CardValueKind k, const void* p, size_t n) {
    CardValue v;
    v.kind_ = k;
    v.size_ = uint32_t(n);
    v.u_.ptr = p;
    return v;
  }
  CardValueKind kind_ = CardValueKind::None;
  uint32_t size_ = 0;  // bytes, pairs or entries; the year of DateComponents
  union {
    const void* ptr = nullptr;  // text bytes, pairs or entries
    int64_t integer;
    double seconds;  // a Date
    int32_t monthDay[2];
  } u_;
};

struct CardEntry {
  std::string_view label;
  CardValue value;
};

inline std::span<const CardEntry> CardValue::entries() const {
  if (kind_ != CardValueKind::Entries) return {};
  return {static_cast<const CardEntry*>(u_.ptr), size_};
}

// A property of kPersonSchema: a single value, or (kind Entries) the
// entries of a multi-value.
struct CardProperty {
  CardValue value;
  // The entry the card marked preferred; -1 when none was (the first entry
  // is then the primary one).
  int32_t primary = -1;
  int16_t type = kErrorInProperty;
  uint16_t nameIndex = 0;  // in vcard_detail::kCardPropertyNames

  // The property name (constants.h).
  std::string_view name() const { return vcard_detail::kCardPropertyNames[nameIndex]; }
  bool multi() const { return isMulti(type); }
  std::span<const CardEntry> entries() const { return value.entries(); }
};

// The provisional identifier of a multi-value entry (see
// makeProvisionalIdentifier in core/ids.h), made on the stack.
class EntryIdentifier {
 public:
  explicit EntryIdentifier(size_t index);
  std::string_view view() const { return {buf_ + off_, sizeof buf_ - off_}; }
  operator std::string_view() const { return view(); }

 private:
  char buf_[24];
  uint8_t off_ = 0;
};

class VCard {
 public:
  VCard() = default;
  // A moved-from card is empty.
  VCard(VCard&& o) noexcept : blocks_(std::move(o.blocks_)), head_(o.head_) { o.head_ = nullptr; }
  VCard& operator=(VCard&& o) noexcept {
    if (this != &o) {
      blocks_ = std::move(o.blocks_);
      head_ = o.head_;
      o.head_ = nullptr;
    }
    return *this;
  }
  VCard(const VCard&) = delete;
  VCard& operator=(const VCard&) = delete;

  // The properties in name order.
  std::span<const CardProperty> properties() const { return head().props; }
  // The property called `name`, or nullptr.
  const CardProperty* property(std::string_view name) const;
  // The kept lines, in the order VCardPerson::extras holds them.
  std::span<const std::string_view> extras() const { return head().extras; }
  bool isGroup() const { return head().isGroup; }
  std::span<const std::string_view> memberUIDs() const { return head().members; }
  std::string_view uid() const { return head().uid; }
  // The bytes of the first embedded picture; nullopt when there is none.
  std::optional<std::span<const uint8_t>> image() const {
    if (!head().hasImage) return std::nullopt;
    return head().image;
  }
  // The identifier of entry `index` of any of the card's multi-values.
  static EntryIdentifier identifier(size_t index) { return EntryIdentifier(index); }
  // The card in the store's value model, as readAllVCards answers it.
  VCardPerson toPerson() const;
  // The memory blocks the card holds (one for a card of the usual size: its
  // part of a chunk shared with the cards read with it), and the bytes
  // taken in them.
  size_t arenaBlocks() const { return blocks_.count(); }
  size_t arenaBytes() const { return head().bytes; }

 private:
  friend class vcard_detail::CardMaker;
  friend class vcard_detail::CardSlab;
  // What the card holds; it lies in the card's own memory.
  struct Head {
    std::span<const CardProperty> props;
    std::span<const std::string_view> extras, members;
    std::string_view uid;
    std::span<const uint8_t> image;
    size_t bytes = 0;
    bool hasImage = false, isGroup = false;
  };
  static const Head kEmpty;
  const Head& head() const { return head_ ? *head_ : kEmpty; }
  CardArena::Blocks blocks_;
  const Head* head_ = nullptr;
};

// The first card of `bytes` (nullopt when there is none), and every card,
// by the rules of readVCard and readAllVCards (vcard.h).
std::optional<VCard> readCard(std::string_view bytes);
std::vector<VCard> readCards(std::string_view bytes);
// Reads the cards of `bytes` one at a time into one VCard and hands each to
// `each` (which may move it away), until `each` answers false. A card left
// where it was handed is emptied after `each` answers, and its memory
// taken for the next card.
void forEachCard(std::string_view bytes, const std::function<bool(VCard&)>& each);

}  // namespace ab
