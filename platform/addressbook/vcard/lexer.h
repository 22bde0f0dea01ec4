// The lexical layer of the vCard reader: input normalisation (byte order
// marks, UTF-16), physical lines, unfolding into logical lines, and the
// split of a logical line into group, name, parameters and value.
// Private to the vcard library.
#pragma once

#include "card.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ab::vcard_detail {

// The parameters the reader looks at on most lines, told apart once.
enum class ParamKind : uint8_t { Other, Type, Encoding, Charset, Pref, Value, KeptFor };

struct Param {
  std::string_view name;   // as written; "TYPE" / "ENCODING" for bare 2.1 tokens
  std::string_view value;  // quotes removed, RFC 6868 carets decoded
  ParamKind kind = ParamKind::Other;
};

// Where parameter values that are not views of their line (quoted ones,
// and those with carets) are kept while their card is read.
struct ParamText {
  CardArena arena{1024};
  std::string part, scratch;
  void clear() {
    if (arena.taken() == 0) return;
    if (arena.blocks() == 1)
      arena.rewind();
    else
      arena = CardArena(1024);
  }
};

struct ContentLine {
  std::string_view raw;  // the whole logical line, unfolded
  std::string_view group;
  std::string_view name;
  std::string_view value;                 // everything after the first unquoted ':'
  uint32_t paramBegin = 0, paramEnd = 0;  // range in RawCard::params
  uint32_t flags = 0;                     // kHas... bits: which parameters appear
};

// ContentLine::flags.
inline constexpr uint32_t kHasEncoding = 1;  // ENCODING or a bare encoding word
inline constexpr uint32_t kHasCharset = 2;
inline constexpr uint32_t kHasType = 4;
inline constexpr uint32_t kHasOther = 8;  // any other parameter
// A byte of the line is no ASCII (else the line is valid UTF-8 as it is).
inline constexpr uint32_t kHighBytes = 16;

// One BEGIN:VCARD ... END:VCARD block, split into content lines. The views
// point into `buf` (or into the input), so a card is used before the
// next one is read into the same object.
struct RawCard {
  std::string buf;
  std::vector<ContentLine> lines;
  std::vector<Param> params;
  ParamText paramText;
  void clear() {
    buf.clear();
    lines.clear();
    params.clear();
    paramText.clear();
  }
};

// Strips a UTF-8 byte order mark and turns UTF-16 (marked, or sniffed by
// the zero bytes around ASCII letters) into UTF-8. Answers a view of
// either the input or `storage`.
std::string_view normalizeInput(std::string_view bytes, std::string& storage);

// Reads the cards of normalised input one after another. A block that
// has no END:VCARD (cut off, or followed by the next BEGIN:VCARD) is
// skipped; lines outside blocks are ignored; a 2.1 card nested in an
// AGENT property is skipped with its parent's content.
class CardScanner {
 public:
  explicit CardScanner(std::string_view data) : data_(data) {}
  // Fills `card` with the next complete block; false when there is none.
  bool next(RawCard& card);

 private:
  // One physical line at pos_: its text and where the next one starts.
  bool physical(size_t at, std::string_view& line, size_t& next) const;
  // Joins the continuation lines that follow `first` into `out`; false
  // (and `out` untouched) when nothing follows.
  bool assembleLogical(std::string_view first, std::string& out);

  // A joined line: its place in RawCard::lines, its text in RawCard::buf,
  // and whether a byte of it is no ASCII.
  struct Pending {
    size_t line, off, len;
    bool high;
  };
  std::string_view data_;
  size_t pos_ = 0;
  // The last physical line found.
  mutable size_t memoAt_ = size_t(-1), memoNext_ = 0;
  mutable std::string_view memoLine_;
  // A byte of the last physical line found, or of the lines joined to the
  // logical line being assembled, is no ASCII.
  mutable bool memoHigh_ = false;
  bool joinedHigh_ = false;
  std::vector<Pending> pending_;
  std::string scratch_;
};

// Splits one logical line (a view that stays valid) into `line`, appending
// its parameters to `params`. False for a line that is not a content line.
bool parseContentLine(std::string_view logical, ContentLine& line, std::vector<Param>& params,
                      ParamText& store);

// True when `s` starts like a content line: [group.]name followed by ';'
// or ':', with a name of letters, digits and '-'.
bool looksLikeContentLine(std::string_view s);

}  // namespace ab::vcard_detail
