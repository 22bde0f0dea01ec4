// Turns the content lines of one card into a VCard. Private to the vcard
// library.
#pragma once

#include "card.h"
#include "lexer.h"

namespace ab::vcard_detail {

// The chunks the cards read in one call are built in, one after another.
// A card is built straight into the free end of the current chunk; a
// chunk holds one share for each card in it and one for the slab while it
// is current, and is freed when the last goes. Chunks grow from the size
// the input suggests to 2 MiB; the first 16 of those are mapped as huge
// pages where the system allows (a cold process then takes one page fault
// per 2 MiB, not 512), the later ones faulted in at once.
class CardSlab {
 public:
  // `expected`: about how many bytes all cards will take.
  explicit CardSlab(size_t expected);
  ~CardSlab();
  CardSlab(const CardSlab&) = delete;
  CardSlab& operator=(const CardSlab&) = delete;

  // Cards that may need more than this are built in blocks of their own.
  static constexpr size_t kLargestShared = 256 * 1024;
  // An arena for the next card, expected to take about `need` bytes: the
  // free end of the current chunk (a fresh chunk when less is left). What
  // does not fit takes blocks of the arena's own.
  CardArena arenaFor(size_t need);
  // The card built in `arena` (from arenaFor) keeps what it took: its part
  // of the chunk (with a share of it) and its own blocks. `head` is where
  // the card's head lies.
  CardArena::Blocks keep(CardArena& arena, const void* head);
  // When `card` is still the card kept last (it was not moved away), it is
  // emptied and its memory is taken back for the next one.
  void reclaim(VCard& card);

 private:
  void newChunk(size_t need);
  CardChunk* chunk_ = nullptr;
  char* top_ = nullptr;  // the free part of the chunk: [top_, end_)
  char* end_ = nullptr;
  size_t next_ = 0;  // the size of the next chunk
  int hugeChunks_ = 0;  // chunks mapped for huge pages so far
  const void* lastHead_ = nullptr;
  char* lastStart_ = nullptr;
};

class CardMaker {
 public:
  // Builds `out` (all it held replaced) from one scanned card, in memory
  // of `slab`; false when the card holds nothing usable (no line besides
  // VERSION and PRODID).
  static bool build(const RawCard& raw, CardSlab& slab, VCard& out);
};

// Parsed date or date-time value. Text forms: YYYY-MM-DD, YYYYMMDD,
// --MMDD, --MM-DD, each optionally followed by T and a time (HH[:MM[:SS]]
// with fractions and a zone Z, +HH[:MM], -HHMM); a space also starts the
// time. `hasYear` is false for the --MMDD forms.
struct DateParts {
  int64_t year = 0;
  unsigned month = 0, day = 0;
  bool hasYear = false;
  bool hasTime = false;
  int hour = 0, minute = 0, second = 0;
  int zoneOffset = 0;  // seconds east of UTC
};
bool parseDate(std::string_view text, DateParts& out);

}  // namespace ab::vcard_detail
