// Turns the content lines of one card into a VCard. Private to the vcard
// library.
#pragma once

#include "card.h"
#include "lexer.h"

namespace ab::vcard_detail {

class CardMaker {
 public:
  // Builds `out` (all it held replaced) from one scanned card; false when
  // the card holds nothing usable (no line besides VERSION and PRODID).
  static bool build(const RawCard& raw, VCard& out);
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
