// vCard 3.0 output.
#include "core/constants.h"
#include "tables.h"
#include "text.h"
#include "vcard.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ab {

namespace {

using namespace vcard_detail;

// The schema properties the writer reads, found in one pass over the map.
enum Slot {
  sUID,
  sCreation,
  sModification,
  sFirst,
  sLast,
  sFirstPhonetic,
  sLastPhonetic,
  sMiddle,
  sMiddlePhonetic,
  sNickname,
  sMaidenName,
  sTitle,
  sSuffix,
  sBirthday,
  sBirthdayComponents,
  sOrganization,
  sDepartment,
  sJobTitle,
  sHomePage,
  sURLs,
  sCalendarURIs,
  sEmail,
  sAddress,
  sPhone,
  sOtherDates,
  sOtherDateComponents,
  sRelatedNames,
  sPersonFlags,
  sAIM,
  sJabber,
  sMSN,
  sYahoo,
  sICQ,
  sInstantMessage,
  sSocialProfile,
  sNote,
  sGroupName,
  // The number of slots, which sizes Slots::v, so it has to stay last.
  kSlots
};

// Pointers into the person's property map, null where the map lacks the name. The map must outlive
// this object and stay unchanged while it is used. The typed accessors also answer null for a
// value of another type, so callers handle a missing and a mistyped property with one test.
struct Slots {
  const Value* v[kSlots] = {};

  explicit Slots(const Properties& props) {
    // The names in the map's order, so that one walk over both finds them.
    static const std::vector<std::pair<std::string_view, Slot>> kSlotOf = [] {
      // A new slot needs a row here besides its enumerator; without the row its pointer stays null
      // and the property is silently left out.
      std::vector<std::pair<std::string_view, Slot>> t = {
          {prop::UID, sUID},
          {prop::Creation, sCreation},
          {prop::Modification, sModification},
          {prop::First, sFirst},
          {prop::Last, sLast},
          {prop::FirstPhonetic, sFirstPhonetic},
          {prop::LastPhonetic, sLastPhonetic},
          {prop::Middle, sMiddle},
          {prop::MiddlePhonetic, sMiddlePhonetic},
          {prop::Nickname, sNickname},
          {prop::MaidenName, sMaidenName},
          {prop::Title, sTitle},
          {prop::Suffix, sSuffix},
          {prop::Birthday, sBirthday},
          {prop::BirthdayComponents, sBirthdayComponents},
          {prop::Organization, sOrganization},
          {prop::Department, sDepartment},
          {prop::JobTitle, sJobTitle},
          {prop::HomePage, sHomePage},
          {prop::URLs, sURLs},
          {prop::CalendarURIs, sCalendarURIs},
          {prop::Email, sEmail},
          {prop::Address, sAddress},
          {prop::Phone, sPhone},
          {prop::OtherDates, sOtherDates},
          {prop::OtherDateComponents, sOtherDateComponents},
          {prop::RelatedNames, sRelatedNames},
          {prop::PersonFlags, sPersonFlags},
          {prop::AIMInstant, sAIM},
          {prop::JabberInstant, sJabber},
          {prop::MSNInstant, sMSN},
          {prop::YahooInstant, sYahoo},
          {prop::ICQInstant, sICQ},
          {prop::InstantMessage, sInstantMessage},
          {prop::SocialProfile, sSocialProfile},
          {prop::Note, sNote},
          {prop::GroupName, sGroupName},
      };
      // The rows may be listed in any order, but the merge below needs them ascending by name, the
      // order in which it expects the map to be walked.
      std::sort(t.begin(), t.end());
      return t;
    }();
    auto it = props.begin();
    size_t k = 0;
    while (it != props.end() && k < kSlotOf.size()) {
      // Most names differ in their first byte (no name is empty).
      std::string_view a = it->first, b = kSlotOf[k].first;
      // The bytes are compared as unsigned because string comparison orders them that way; signed
      // values would send the merge past names with bytes above 0x7F. An empty key sorts before
      // each name, hence -1.
      int c = a.empty() ? -1 : int(uint8_t(a[0])) - int(uint8_t(b[0]));
      if (c == 0) c = a.compare(b);
      if (c == 0) {
        // On a match both sides move on; otherwise only the side with the smaller name does, so
        // map keys without a slot and slots without a key are both passed over.
        v[kSlotOf[k].second] = &it->second;
        ++it;
        ++k;
      } else if (c < 0) {
        ++it;
      } else {
        ++k;
      }
    }
  }

  const std::string* str(Slot s) const { return v[s] ? v[s]->get<std::string>() : nullptr; }
  // A missing property reads as empty text, which is what the N fields and the fingerprints need.
  std::string_view view(Slot s) const {
    const std::string* p = str(s);
    return p ? std::string_view(*p) : std::string_view();
  }
  // Two things can be null here: the slot itself and the shared list that its value points to.
  const MultiValue* multi(Slot s) const {
    if (!v[s]) return nullptr;
    auto* p = v[s]->get<MultiValuePtr>();
    return p && *p ? p->get() : nullptr;
  }
  // Infinite, NaN and huge values count as no date at all. The bound of 1e14 seconds keeps the
  // conversion to int64_t in appendTimestamp in range.
  const Date* date(Slot s) const {
    const Date* d = v[s] ? v[s]->get<Date>() : nullptr;
    return d && std::isfinite(d->seconds) && std::fabs(d->seconds) < 1e14 ? d : nullptr;
  }
  const int64_t* integer(Slot s) const { return v[s] ? v[s]->get<int64_t>() : nullptr; }
  const DateComponents* comps(Slot s) const { return v[s] ? v[s]->get<DateComponents>() : nullptr; }
};

// Answers the first entry with the key, and null both when the key is missing and when its value
// is not a string.
const std::string* dictString(const Dictionary& d, std::string_view k) {
  for (const auto& [key, value] : d)
    if (key == k) return value.get<std::string>();
  return nullptr;
}

// The calendar day a Date stands for (calendarDayOf of the store).
bool calendarDay(const Date& d, int64_t& y, unsigned& m, unsigned& day) {
  // On false the output arguments stay untouched. The callers in this file set defaults and have
  // already filtered the date through Slots::date or entryUsable.
  if (!std::isfinite(d.seconds) || std::fabs(d.seconds) > 1e14) return false;
  CalendarDay c = calendarDayOf(d);
  y = c.year;
  m = c.month;
  day = c.day;
  return true;
}

// The width is a minimum, not a limit: 7 with width 2 gives "07", while 12024 with width 4 keeps
// its five digits.
void appendDigits(std::string& out, uint64_t v, int width) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = char('0' + v % 10);
    // Dividing before the test makes the loop write "0" for zero. The buffer leaves room for 20
    // digits, as many as the largest uint64_t has.
    v /= 10;
  } while (v && p > buf + 4);
  while (end - p < width && p > buf) *--p = '0';
  out.append(p, size_t(end - p));
}

void appendDay(std::string& out, int64_t y, unsigned m, unsigned d) {
  // The sign goes out first and the digits are those of the absolute value, since appendDigits
  // takes unsigned numbers.
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  appendDigits(out, uint64_t(y), 4);
  out.push_back('-');
  appendDigits(out, m, 2);
  out.push_back('-');
  appendDigits(out, d, 2);
}

void appendTimestamp(std::string& out, const Date& date) {
  // Rounding down rather than toward zero keeps times before the reference date in their own
  // second: -0.5 becomes 2000-12-31T23:59:59Z. The date must have passed Slots::date, or the cast
  // could overflow.
  int64_t s = int64_t(std::floor(date.seconds)) + kUnixToReference;
  // Division rounds toward zero, so negative seconds need rounding down by hand. For s = -1 days
  // is -(86400 / 86400) = -1 and rem is 86399, the last second of 1969-12-31.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  const auto c = xkt::civil::civilFromDays(days);
  appendDay(out, c.year, unsigned(c.month), unsigned(c.day));
  out.push_back('T');
  appendDigits(out, uint64_t(rem / 3600), 2);
  out.push_back(':');
  appendDigits(out, uint64_t(rem / 60 % 60), 2);
  out.push_back(':');
  appendDigits(out, uint64_t(rem % 60), 2);
  out.push_back('Z');
}

// Recognises a picture by its leading bytes. The names serve as 3.0 TYPE values and, in lower
// case, as the subtype after "image/" in 4.0. An empty answer means unknown: photo() then leaves
// out TYPE or writes application/octet-stream.
std::string_view imageType(const Data& img) {
  auto has = [&](std::initializer_list<uint8_t> sig) {
    if (img.size() < sig.size()) return false;
    size_t i = 0;
    for (uint8_t b : sig)
      if (img[i++] != b) return false;
    return true;
  };
  if (has({0xFF, 0xD8})) return "JPEG";
  if (has({0x89, 'P', 'N', 'G'})) return "PNG";
  if (has({'I', 'I', 0x2A, 0x00}) || has({'M', 'M', 0x00, 0x2A})) return "TIFF";
  if (has({'G', 'I', 'F', '8'})) return "GIF";
  if (has({'B', 'M'})) return "BMP";
  return {};
}

// Decides which value type entryUsable accepts and which form entryValue writes. Url also stands
// for plain text lists: CALURI, X-AIM and the other lines named after one chat service pass it.
enum class Kind { Email, Phone, Address, Url, Date, Related, IM, Social };

// Only the yes or no answer matters to run(); plain is work space that the caller passes in to
// reuse its room.
bool isConditional(std::string_view line, std::string& plain) {
  std::string_view name, fp;
  return splitKeptLine(line, name, fp, plain);
}

// Kept lines that are never written: the block and the writer's own
// header, name and formatted name, and PROFILE.
bool keptAllowed(std::string_view name) {
  // A stored BEGIN or END would open or close a block inside the card. An FN or N can still come
  // back through writeKept, in place of the line names() would build.
  static constexpr std::string_view kNot[] = {
      "BEGIN", "END", "VERSION", "PRODID", "N", "FN", "PROFILE",
  };
  for (auto n : kNot)
    if (iequals(n, name)) return false;
  return true;
}

// Properties a card has at most once besides those above: a kept line of
// one is written only when the card has none yet.
bool once(std::string_view name) {
  // run() enters BDAY, UID, REV and KIND in onceWritten_ when the card supplies them. For a name
  // not entered there, the first kept line is written and later ones are dropped.
  return iequals(name, "BDAY") || iequals(name, "UID") || iequals(name, "REV") ||
         iequals(name, "KIND") || iequals(name, "GENDER") || iequals(name, "ANNIVERSARY");
}

// Properties 4.0 no longer has (LABEL becomes the ADR's parameter).
bool removedIn40(std::string_view name) {
  static constexpr std::string_view kGone[] = {"AGENT", "CLASS", "LABEL",  "MAILER",
                                               "NAME",  "SORT-STRING"};
  for (auto n : kGone)
    if (iequals(n, name)) return true;
  return false;
}

// A conditional kept line of the card (see tables.h).
struct Kept {
  std::string_view name, fp;
  std::string plain;
  // Set by findKept, so that one kept line serves one entry, even where two entries have the same
  // fingerprint.
  bool used = false;
};

// Work space of the writer, kept from card to card by each thread so that
// a card costs no allocation besides the text it answers.
struct WriterScratch {
  std::string out, line, plain;
  std::vector<std::string_view> usedGroups, onceWritten;
  std::vector<Kept> kept;
  // True while a Writer works on this space; writeVCard tests it before handing the space out.
  bool busy = false;
};
thread_local WriterScratch tWriterScratch;

// Builds the card one logical line at a time. begin() starts the line, type() and param() add
// parameters, startValue() puts the colon, text() adds the escaped value, and end() folds the line
// into the output; another order gives a malformed line. The person and the work space are held by
// reference and must outlive the writer, which is made for a single run().
class Writer {
 public:
  Writer(const VCardPerson& p, VCardVersion version, WriterScratch& w)
      : p_(p),
        s_(p.props),
        v4_(version == VCardVersion::v4_0),
        out_(w.out),
        line_(w.line),
        plain_(w.plain),
        usedGroups_(w.usedGroups),
        kept_(w.kept),
        onceWritten_(w.onceWritten) {
    // Clearing drops the text of the previous card but leaves the capacity to be used again.
    out_.clear();
    line_.clear();
    usedGroups_.clear();
    kept_.clear();
    onceWritten_.clear();
  }
  // Writes the card into the work space's text.
  void run();

 private:
  // Content line assembly.
  void begin(std::string_view group, std::string_view name) {
    // Whatever an unfinished line held is discarded, so each line has to reach end() before the
    // next begin().
    line_.clear();
    if (!group.empty()) {
      line_.append(group);
      line_.push_back('.');
    }
    line_.append(name);
  }
  void type(std::string_view v) {
    line_.append(";type=");
    paramValue(v);
  }
  // Only the value is quoted and escaped; the name goes out as given and must be a valid parameter
  // name.
  void param(std::string_view name, std::string_view v) {
    line_.push_back(';');
    line_.append(name);
    line_.push_back('=');
    paramValue(v);
  }
  void paramValue(std::string_view v);
  void text(std::string_view v);  // escaped TEXT
  void startValue() { line_.push_back(':'); }
  void end();

  std::string itemName();
  // The label shares the group prefix of its property line, which is what ties the two together.
  // It is written for an empty label too, as that differs from having none.
  void labelLine(const std::string& group, std::string_view lab) {
    begin(group, "X-ABLabel");
    startValue();
    text(lab);
    end();
  }

  void names();
  // Conditional kept lines.
  const Kept* findKept(std::string_view name, std::string_view fp);
  bool anyKept(std::string_view name) const;
  // Writes the kept line for `name` with fingerprint `fp`; false if none.
  bool writeKept(std::string_view name, std::string_view fp);
  void multi(std::string_view vname, Kind kind, const MultiValue* mv, bool homePageToo = false);
  void entryValue(Kind kind, const Value& v, size_t index);
  bool entryUsable(Kind kind, const Value& v) const;
  void dates();
  void urls();
  void flags();
  void photo();

  // The primary entry: type=pref in 3.0, PREF=1 in 4.0.
  void pref() {
    if (v4_)
      line_.append(";PREF=1");
    else
      type("pref");
  }
  // A day: YYYY-MM-DD in 3.0, YYYYMMDD in 4.0; --MMDD for a 4.0 day
  // without a year.
  void day(int64_t y, unsigned m, unsigned d);
  // A kept line as 4.0: base64 as a data: URI, no CHARSET or ENCODING.
  void keptLine40(std::string_view l);
  // The ADR's LABEL parameter (4.0) from a kept LABEL line of the same
  // TYPE values.
  void addressLabel40(std::string_view lab);

  const VCardPerson& p_;
  Slots s_;
  bool v4_;
  std::string& out_;
  std::string& line_;
  std::string& plain_;
  // Views of the card's kept lines.
  std::vector<std::string_view>& usedGroups_;
  std::vector<Kept>& kept_;
  // The properties of once() written so far (literals and views of the
  // card's kept lines).
  std::vector<std::string_view>& onceWritten_;
  // Numbers only rise within a card, so two entries cannot get the same item group.
  int nextItem_ = 1;
  // Other dates: the components entries, to tell year-less dates.
  const MultiValue* dateComps_ = nullptr;
};

void Writer::paramValue(std::string_view v) {
  // The usual value holds nothing to quote or escape: it goes as it is.
  bool plain = true;
  for (char c : v)
    if (c == ';' || c == ':' || c == ',' || c == '"' || c == '^' || c == '\n' || c == '\r') {
      plain = false;
      break;
    }
  if (plain) {
    line_.append(v);
    return;
  }
  // Quotes are needed only around separators and quote characters; a caret or a line break alone
  // is just escaped. The value Bob "B", Jr becomes "Bob ^'B^', Jr" with the outer quotes included.
  // A CR is dropped, so CR LF gives one ^n.
  bool quote = false;
  for (char c : v)
    if (c == ';' || c == ':' || c == ',' || c == '"') quote = true;
  if (quote) line_.push_back('"');
  for (char c : v) {
    if (c == '^')
      line_.append("^^");
    else if (c == '"')
      line_.append("^'");
    else if (c == '\n')
      line_.append("^n");
    else if (c != '\r')
      line_.push_back(c);
  }
  if (quote) line_.push_back('"');
}

// Copies stretches without special characters whole and stops only at a byte that needs escaping.
// The text a;b followed by CR LF and c comes out as a\;b\nc on one line.
void Writer::text(std::string_view v) {
  size_t i = 0, n = v.size();
  while (i < n) {
    // The bytes TEXT escapes, looked up rather than compared one by one.
    static constexpr auto kEscaped = [] {
      std::array<bool, 256> t{};
      for (unsigned char c : {'\\', ',', ';', '\n', '\r', '\0'}) t[c] = true;
      return t;
    }();
    // i marks the start of the stretch not yet copied, and run moves ahead to its end.
    size_t run = i;
#if defined(__SSE2__)
    // Sixteen bytes at a time while none of them is escaped.
    const __m128i bs = _mm_set1_epi8('\\'), comma = _mm_set1_epi8(','),
                  semi = _mm_set1_epi8(';'), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                  nul = _mm_setzero_si128();
    // The loop needs a full sixteen bytes, so it does not read past the end; the byte loop below
    // takes the rest.
    while (n - run >= 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + run));
      __m128i hit = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, bs), _mm_cmpeq_epi8(b, comma)),
                       _mm_or_si128(_mm_cmpeq_epi8(b, semi), _mm_cmpeq_epi8(b, lf))),
          _mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, nul)));
      // Bit k of the mask stands for byte k, so the count of trailing zeros is the offset of the
      // first hit. The byte loop must then stop on that same byte, so kEscaped and the comparisons
      // above have to name the same characters.
      if (int m = _mm_movemask_epi8(hit)) {
        run += size_t(__builtin_ctz(unsigned(m)));
        break;
      }
      run += 16;
    }
#endif
    while (run < n && !kEscaped[static_cast<unsigned char>(v[run])]) ++run;
    line_.append(v.data() + i, run - i);
    if (run == n) break;
    char c = v[run];
    switch (c) {
      case '\\':
        line_.append("\\\\");
        break;
      case ',':
        line_.append("\\,");
        break;
      case ';':
        line_.append("\\;");
        break;
      case '\0':  // no vCard text holds U+0000
        line_.append("\xEF\xBF\xBD");
        break;
      default:  // a line break: CR LF, CR or LF
        line_.append("\\n");
        // Steps over the LF of a CR LF pair, so that it counts as one line break and not two.
        if (c == '\r' && run + 1 < n && v[run + 1] == '\n') ++run;
    }
    i = run + 1;
  }
}

void Writer::end() {
  const std::string& l = line_;
  if (l.size() <= 75) {
    out_.append(l);
    out_.append("\r\n");
    return;
  }
  // The first piece holds 75 bytes and the later ones 74, as the blank that marks a continuation
  // counts too. A line of 200 ASCII bytes without '=' is cut into 75, 74 and 51.
  size_t pos = 0, limit = 75;
  while (pos < l.size()) {
    size_t take = std::min(limit, l.size() - pos);
    // The last piece needs no adjusting, since nothing is cut after it; base64 padding at the very
    // end therefore stays where it is.
    if (pos + take < l.size()) {
      // Never cut a UTF-8 sequence: end the piece before its lead byte.
      size_t t = take;
      while (t > 0 && (static_cast<unsigned char>(l[pos + t]) & 0xC0) == 0x80) --t;
      // Nor end a piece with '=': in a quoted-printable line kept from a
      // 2.1 card that would read as a soft line break.
      while (t > 1 && l[pos + t - 1] == '=') --t;
      // When the whole piece is continuation bytes, t reaches 0 and the full piece is taken.
      // Without that the loop would not advance on malformed text.
      if (t > 0) take = t;
    }
    if (pos) out_.push_back(' ');
    out_.append(l, pos, take);
    out_.append("\r\n");
    pos += take;
    limit = 74;
  }
}

// Passes over numbers whose group name a kept line already uses: if the extras hold item1, the
// first name given out is item2. Sharing a group would attach the label of one property to
// another.
std::string Writer::itemName() {
  for (;;) {
    std::string name = "item";
    appendDigits(name, uint64_t(nextItem_++), 1);
    bool used = false;
    for (const auto& g : usedGroups_)
      if (iequals(g, name)) used = true;
    if (!used) return name;
  }
}

void Writer::names() {
  if (p_.isGroup) {
    std::string_view name = s_.view(sGroupName);
    begin({}, "N");
    startValue();
    text(name);
    // A group has only a name, which fills the first of the five N fields; the four semicolons
    // keep the others present and empty.
    line_.append(";;;;");
    end();
    begin({}, "FN");
    startValue();
    text(name);
    end();
    return;
  }
  std::string_view last = s_.view(sLast), first = s_.view(sFirst), middle = s_.view(sMiddle),
                   title = s_.view(sTitle), suffix = s_.view(sSuffix);
  // A kept N line is used only while its fingerprint equals that of the current five parts. After
  // an edit of the name nothing matches and the line is built anew from the properties. The parts
  // must be given in the same order as when the kept line was made.
  if (!(anyKept("N") && writeKept("N", fingerprint({"N", last, first, middle, title, suffix})))) {
    begin({}, "N");
    startValue();
    text(last);
    line_.push_back(';');
    text(first);
    line_.push_back(';');
    text(middle);
    line_.push_back(';');
    text(title);
    line_.push_back(';');
    text(suffix);
    end();
  }

  // The formatted name, as the person is shown, unless the card said
  // otherwise for the same name.
  NameParts np{title, first, middle, last, suffix, s_.view(sOrganization), {}, 0};
  // The flags, the organization and the first e-mail address also go into the shown name, so a
  // change to one of them can alter FN too.
  if (const int64_t* f = s_.integer(sPersonFlags)) np.flags = *f;
  if (const MultiValue* em = s_.multi(sEmail))
    for (const auto& e : em->entries)
      if (auto* s = e.value.get<std::string>(); s && !s->empty()) {
        // Empty strings and values of another type are passed over, so the address used need not
        // be the first entry.
        np.firstEmail = *s;
        break;
      }
  std::string fn = formattedName(np);
  // The fingerprint covers the computed name, not the one the card spelled. As long as the
  // properties still give that name the card's own FN returns; once they give another, the
  // computed one is written.
  if (anyKept("FN") && writeKept("FN", fingerprint({"FN", fn}))) return;
  begin({}, "FN");
  startValue();
  text(fn);
  end();
}

// A cheap test that callers make first, so that no fingerprint is worked out for a card without an
// unused kept line of that property.
bool Writer::anyKept(std::string_view name) const {
  for (const auto& k : kept_)
    if (!k.used && iequals(k.name, name)) return true;
  return false;
}

const Kept* Writer::findKept(std::string_view name, std::string_view fp) {
  for (auto& k : kept_)
    if (!k.used && k.fp == fp && iequals(k.name, name)) {
      // The line is now spent. The returned pointer leads into kept_, which run() fills before the
      // first lookup and does not extend afterwards.
      k.used = true;
      return &k;
    }
  return nullptr;
}

bool Writer::writeKept(std::string_view name, std::string_view fp) {
  const Kept* k = findKept(name, fp);
  if (!k) return false;
  // The stored text is a whole line with its name and parameters, already escaped, so it replaces
  // line_ and needs only folding.
  line_.assign(k->plain);
  end();
  return true;
}

// The gate in front of entryValue, whose as<> calls rely on the type checked here. An entry that
// fails is left out of the card.
bool Writer::entryUsable(Kind kind, const Value& v) const {
  switch (kind) {
    case Kind::Address:
    case Kind::IM:
    case Kind::Social:
      return v.is<Dictionary>();
    case Kind::Date:
      // The same limits as in Slots::date, so calendarDay accepts each date that gets past this
      // point.
      if (auto* d = v.get<Date>()) return std::isfinite(d->seconds) && std::fabs(d->seconds) < 1e14;
      return v.is<DateComponents>();
    default:
      return v.is<std::string>();
  }
}

// Adds the parameters that depend on the value, then the colon and the value itself. It therefore
// has to come after begin() and the other parameters, and before end(). Only dates use the index,
// to find their components entry.
void Writer::entryValue(Kind kind, const Value& v, size_t index) {
  switch (kind) {
    case Kind::Address: {
      const Dictionary& d = v.as<Dictionary>();
      auto part = [&](std::string_view k) {
        const std::string* s = dictString(d, k);
        if (s) text(*s);
      };
      startValue();
      // The first two fields, post office box and extended address, stay empty, since the
      // dictionary holds them within the street. A street and a city alone give ";;1 Main
      // St;Springfield;;;".
      line_.append(";;");
      part(key::Street);
      line_.push_back(';');
      part(key::City);
      line_.push_back(';');
      part(key::State);
      line_.push_back(';');
      part(key::ZIP);
      line_.push_back(';');
      part(key::Country);
      return;
    }
    case Kind::Date: {
      // A date whose components entry says "no year" is written in the
      // year 1604 with X-APPLE-OMIT-YEAR, as other programs read it.
      const DateComponents* comps = v.get<DateComponents>();
      // An entry that is a Date has no components of its own. dates() sets dateComps_ only when
      // the two lists line up, so the same index means the same date.
      if (!comps && dateComps_ && index < dateComps_->entries.size())
        comps = dateComps_->entries[index].value.get<DateComponents>();
      // Year 0 is the mark for "no year". The ranges are checked because the numbers go straight
      // into the line.
      if (comps && comps->year == 0 && comps->month >= 1 && comps->month <= 12 && comps->day >= 1 &&
          comps->day <= 31) {
        if (v4_) {
          startValue();
          line_.append("--");
          appendDigits(line_, unsigned(comps->month), 2);
          appendDigits(line_, unsigned(comps->day), 2);
          return;
        }
        // 1604 is a leap year, so 29 February without a year is still a real day:
        // X-APPLE-OMIT-YEAR=1604:1604-02-29.
        param("X-APPLE-OMIT-YEAR", "1604");
        startValue();
        appendDay(line_, 1604, unsigned(comps->month), unsigned(comps->day));
        return;
      }
      int64_t y = 0;
      unsigned m = 1, d = 1;
      if (const Date* date = v.get<Date>()) {
        calendarDay(*date, y, m, d);
      } else {
        // Without a Date the entry itself is DateComponents, as entryUsable lets nothing else
        // through, so comps is not null here.
        y = comps->year;
        m = unsigned(comps->month);
        d = unsigned(comps->day);
      }
      startValue();
      day(y, m, d);
      return;
    }
    case Kind::IM: {
      const Dictionary& d = v.as<Dictionary>();
      const std::string* user = dictString(d, key::IMUsername);
      const std::string* service = dictString(d, key::IMService);
      ImppSpelling sp = imppSpelling(service ? std::string_view(*service) : std::string_view());
      // The service parameter appears only when a service is named; the scheme in front of the
      // user name is written in both cases.
      if (service && !service->empty()) param("X-SERVICE-TYPE", sp.serviceType);
      startValue();
      line_.append(sp.scheme);
      line_.push_back(':');
      if (user) text(*user);
      return;
    }
    case Kind::Social: {
      const Dictionary& d = v.as<Dictionary>();
      const std::string* url = dictString(d, key::SocialURL);
      const std::string* user = dictString(d, key::SocialUsername);
      const std::string* id = dictString(d, key::SocialUserIdentifier);
      if (user && !user->empty()) param("x-user", *user);
      if (id && !id->empty()) param("x-userid", *id);
      startValue();
      if (url && !url->empty()) {
        text(*url);
      } else {
        // Without a URL the user name takes its place behind a scheme of its own, so the value is
        // not blank.
        line_.append("x-apple:");
        if (user) text(*user);
      }
      return;
    }
    default:
      startValue();
      text(v.as<std::string>());
      return;
  }
}

// Writes one property line per usable entry and, in the same item group, the X-ABLabel and X-ABADR
// lines that belong to it. With homePageToo it also makes sure that the HomePage value ends up on
// exactly one marked URL line, unless it is empty and matches no entry.
void Writer::multi(std::string_view vname, Kind kind, const MultiValue* mv, bool homePageToo) {
  if (!mv) return;
  // SIZE_MAX stands for "no primary", as no index reaches it. An empty primary identifier is not
  // searched for, since it would match entries that have no identifier.
  size_t primary = SIZE_MAX;
  if (!mv->primaryIdentifier.empty())
    for (size_t i = 0; i < mv->entries.size(); ++i)
      if (mv->entries[i].identifier == mv->primaryIdentifier) primary = i;
  const std::string* homePage = homePageToo ? s_.str(sHomePage) : nullptr;
  bool homePageDone = false;
  for (size_t i = 0; i < mv->entries.size(); ++i) {
    const MultiEntry& e = mv->entries[i];
    // Skipped entries still count in i, which keeps the index passed to entryValue in step with
    // the components list.
    if (!entryUsable(kind, e.value)) continue;
    LabelTypes sp = labelTypes(vname, e.label);
    const std::string* countryCode = nullptr;
    if (kind == Kind::Address) countryCode = dictString(e.value.as<Dictionary>(), key::CountryCode);
    // A label without TYPE values needs an X-ABLabel line and a country code needs an X-ABADR
    // line. Both are tied to the entry by a group, so a number is drawn only in these cases.
    bool needGroup = sp.n == 0 || (countryCode && !countryCode->empty());
    std::string group = needGroup ? itemName() : std::string();
    // The fingerprint is worked out only when a kept line of the property
    // is left to match.
    const Kept* kept =
        (kind == Kind::Email || kind == Kind::Phone || kind == Kind::Address) && anyKept(vname)
            ? findKept(vname, entryFingerprint(vname, e.label, e.value))
            : nullptr;
    if (kept) {
      // The card's own line for this entry, in the group of this entry.
      line_.clear();
      if (!group.empty()) {
        line_.append(group);
        line_.push_back('.');
      }
      std::string_view plain = kept->plain;
      // The kept line is split after its name to let the primary mark in: TEL;TYPE=car:555 becomes
      // TEL;type=pref;TYPE=car:555 in 3.0. The primary entry may have changed since the line was
      // read, so the mark comes from the list.
      size_t nameEnd = plain.find_first_of(";:");
      line_.append(plain.substr(0, nameEnd));
      if (i == primary) pref();
      line_.append(plain.substr(nameEnd));
      end();
    } else {
    begin(group, vname);
    if (kind == Kind::Email && !v4_) type("INTERNET");
    if (kind == Kind::Social) {
      const std::string* service = dictString(e.value.as<Dictionary>(), key::SocialService);
      if (service && !service->empty()) type(*service);
    }
    for (size_t k = 0; k < sp.n; ++k) type(sp.t[k]);
    if (i == primary) pref();
    if (v4_ && kind == Kind::Address) addressLabel40(e.label);
    // Only the first equal entry is marked, even when the same address is listed twice. The value
    // is a string here because only the URL list is written with homePageToo.
    if (homePage && !homePageDone && e.value.as<std::string>() == *homePage) {
      param(kHomePageParam, "1");
      homePageDone = true;
    }
    entryValue(kind, e.value, i);
    end();
    }
    // Reached for kept lines as well, so they get their label and country code in the group chosen
    // above.
    if (sp.n == 0) labelLine(group, e.label);
    if (countryCode && !countryCode->empty()) {
      begin(group, "X-ABADR");
      startValue();
      text(*countryCode);
      end();
    }
  }
  // No entry carried the home page, so it gets a line marked ONLY, which tells the reader not to
  // add it to the URLs list.
  if (homePage && !homePageDone && !homePage->empty()) {
    begin({}, "URL");
    param(kHomePageParam, "ONLY");
    startValue();
    text(*homePage);
    end();
  }
}

void Writer::urls() {
  const MultiValue* mv = s_.multi(sURLs);
  if (mv) {
    // multi() takes care of HomePage too; the branch below is for a person with a home page but no
    // URLs list.
    multi("URL", Kind::Url, mv, true);
  } else if (const std::string* hp = s_.str(sHomePage); hp && !hp->empty()) {
    begin({}, "URL");
    param(kHomePageParam, "ONLY");
    startValue();
    text(*hp);
    end();
  }
}

void Writer::dates() {
  const MultiValue* d = s_.multi(sOtherDates);
  const MultiValue* c = s_.multi(sOtherDateComponents);
  if (d) {
    // Components count for a date only where they line up with it.
    bool aligned = c && c->entries.size() == d->entries.size();
    // A single differing label gives up the whole match, because a shifted list would take the
    // year from the wrong dates.
    for (size_t i = 0; aligned && i < d->entries.size(); ++i)
      if (c->entries[i].label != d->entries[i].label) aligned = false;
    dateComps_ = aligned ? c : nullptr;
    multi("X-ABDATE", Kind::Date, d);
    // Set only for the duration of the call above; entryValue reads it through the member.
    dateComps_ = nullptr;
  } else if (c) {
    // With components alone, the list supplies the entries itself, and entryValue formats them
    // with or without a year.
    multi("X-ABDATE", Kind::Date, c);
  }
}

void Writer::flags() {
  const int64_t* f = s_.integer(sPersonFlags);
  if (!f) return;
  if ((*f & 7) == 1 && v4_) {
    out_.append("KIND:org\r\n");
  } else if ((*f & 7) == 1) {
    begin({}, "X-ABShowAs");
    startValue();
    line_.append("COMPANY");
    end();
  }
  // The value 1 is told in full by the company line, so the number is written for other values
  // only. 0 gives X-ABPERSONFLAGS:0, and 17, whose low three bits are 1, gives both lines.
  if (*f != 1) {
    begin({}, "X-ABPERSONFLAGS");
    startValue();
    line_.append(std::to_string(*f));
    end();
  }
}

void Writer::photo() {
  if (!p_.image || p_.image->empty()) return;
  begin({}, "PHOTO");
  if (v4_) {
    std::string_view t = imageType(*p_.image);
    startValue();
    line_.append("data:");
    if (!t.empty()) {
      line_.append("image/");
      for (char c : t) line_.push_back(asciiLower(c));
    } else {
      line_.append("application/octet-stream");
    }
    line_.append(";base64,");
    // Encoded straight into line_ without text(): base64 has nothing to escape, and the ';' and
    // ',' of the data: URI must stay bare.
    base64Encode(p_.image->data(), p_.image->size(), line_);
    end();
    return;
  }
  line_.append(";ENCODING=b");
  std::string_view t = imageType(*p_.image);
  if (!t.empty()) {
    line_.append(";TYPE=");
    line_.append(t);
  }
  startValue();
  base64Encode(p_.image->data(), p_.image->size(), line_);
  end();
}

void Writer::day(int64_t y, unsigned m, unsigned d) {
  if (!v4_) {
    appendDay(line_, y, m, d);
    return;
  }
  // Same day as appendDay writes, without the hyphens between the parts: 2024-03-05 becomes
  // 20240305. The minus sign of a negative year stays.
  if (y < 0) {
    line_.push_back('-');
    y = -y;
  }
  appendDigits(line_, uint64_t(y), 4);
  appendDigits(line_, m, 2);
  appendDigits(line_, d, 2);
}

void Writer::keptLine40(std::string_view l) {
  // Kept lines are valid 3.0 (the reader made them so): name, parameters
  // as NAME=value, ':' and the value. 4.0 has no ENCODING: base64 becomes
  // a data: URI whose media type the TYPE value gave.
  size_t colon = std::string_view::npos;
  // A colon inside a quoted parameter value does not end the parameters, so quotes are tracked
  // until the first colon outside them.
  bool quoted = false;
  for (size_t i = 0; i < l.size(); ++i) {
    if (l[i] == '"') quoted = !quoted;
    if (l[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  // Without a colon there is no value, and nothing is written.
  if (colon == std::string_view::npos) return;
  std::string_view head = l.substr(0, colon), value = l.substr(colon + 1);
  size_t semi = head.find(';');
  std::string_view name = head.substr(0, semi);
  std::string params;
  bool b64 = false;
  std::string_view format;
  // Each round starts with semi at the ';' in front of a parameter and moves it to the next one
  // outside quotes, or to npos after the last.
  while (semi != std::string_view::npos) {
    size_t next = semi + 1;
    quoted = false;
    while (next < head.size() && (head[next] != ';' || quoted)) {
      if (head[next] == '"') quoted = !quoted;
      ++next;
    }
    std::string_view p = head.substr(semi + 1, next - semi - 1);
    semi = next < head.size() ? next : std::string_view::npos;
    size_t eq = p.find('=');
    std::string_view pname = p.substr(0, eq);
    std::string_view pvalue = eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1);
    if (iequals(pname, "ENCODING")) {
      // The parameter is dropped either way; only the two base64 spellings lead to a data: URI.
      b64 = iequals(pvalue, "b") || iequals(pvalue, "BASE64");
      continue;
    }
    if (iequals(pname, "CHARSET")) continue;
    // The first TYPE is remembered as a possible media format but stays in params for now, since
    // an ENCODING that makes it one may come later.
    if (iequals(pname, "TYPE") && format.empty()) format = pvalue;
    params.push_back(';');
    params.append(p);
  }
  line_.clear();
  line_.append(name);
  if (b64) {
    // The TYPE value was the data's format.
    std::string rest;
    size_t at = params.find(";TYPE=");
    if (at == std::string::npos) at = params.find(";type=");
    if (!format.empty() && at != std::string::npos) {
      // Removes just that one parameter, up to the next ';' or the end.
      // PHOTO;ENCODING=b;TYPE=JPEG:/9j/ thus becomes PHOTO:data:image/jpeg;base64,/9j/ with no
      // TYPE left.
      size_t e = params.find(';', at + 1);
      params.erase(at, e == std::string::npos ? std::string::npos : e - at);
    }
    line_.append(params);
    line_.append(":data:");
    std::string_view major = istartsWith(name, "SOUND") ? "audio/"
                             : (iequals(name, "PHOTO") || iequals(name, "LOGO")) ? "image/"
                                                                               : "";
    // The format names a subtype only when the property tells the main type; a base64 KEY, for
    // one, is written as application/octet-stream.
    if (!format.empty() && !major.empty()) {
      line_.append(major);
      for (char c : format) line_.push_back(asciiLower(c));
    } else {
      line_.append("application/octet-stream");
    }
    line_.append(";base64,");
    line_.append(value);
  } else {
    line_.append(params);
    line_.push_back(':');
    line_.append(value);
  }
  end();
}

void Writer::addressLabel40(std::string_view lab) {
  // The first kept LABEL line with the TYPE values of the address's label.
  LabelTypes want = labelTypes("ADR", lab);
  for (const auto& x : p_.extras) {
    std::string_view l = x.line;
    size_t stop = l.find_first_of(";:");
    std::string_view name = l.substr(0, stop);
    // Cuts an item group prefix, so that item2.LABEL is found as LABEL.
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    if (!iequals(name, "LABEL")) continue;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view head = l.substr(0, colon);
    // An address label without TYPE values takes the first LABEL line there is; otherwise the part
    // before the colon must mention the first TYPE value, in either case.
    bool match = want.n == 0 || ifind(head, want.t[0]) != std::string_view::npos;
    if (!match) continue;
    std::string text;
    std::string_view v = l.substr(colon + 1);
    for (size_t i = 0; i < v.size(); ++i) {
      // Undoes the TEXT escapes, because a parameter value has escapes of its own: a stored \n
      // becomes a real line break here and ^n in paramValue.
      if (v[i] == '\\' && i + 1 < v.size()) {
        char c = v[++i];
        text.push_back(c == 'n' || c == 'N' ? '\n' : c);
      } else {
        text.push_back(v[i]);
      }
    }
    param("LABEL", text);
    return;
  }
}

void Writer::run() {
  for (const auto& x : p_.extras) {
    Kept k;
    // Collected before anything is written, since names(), NICKNAME and multi() look for their
    // kept lines here.
    if (splitKeptLine(x.line, k.name, k.fp, k.plain)) kept_.push_back(std::move(k));
  }
  // Item groups that extra lines use are not handed out again.
  for (const auto& x : p_.extras) {
    std::string_view l = x.line;
    size_t stop = l.find_first_of(";:");
    // Only a dot within the name part marks a group; one in a parameter or the value, as in a web
    // address, does not count.
    size_t dot = l.substr(0, stop).find('.');
    if (dot != std::string_view::npos) usedGroups_.emplace_back(l.substr(0, dot));
  }
  // Only an estimate of base64 growth and folding, to avoid repeated copying of a large picture;
  // the string still grows when it falls short.
  out_.reserve(1024 + (p_.image ? p_.image->size() * 4 / 3 + p_.image->size() / 40 : 0));
  line_.reserve(256);  // one logical line at a time; most are short
  out_.append(v4_ ? "BEGIN:VCARD\r\nVERSION:4.0\r\n" : "BEGIN:VCARD\r\nVERSION:3.0\r\n");
  out_.append("PRODID:-//xkt//AddressBook vCard 1.0//EN\r\n");
  if (v4_ && p_.isGroup) out_.append("KIND:group\r\n");
  names();
  auto simple = [&](std::string_view vname, Slot slot) {
    const std::string* s = s_.str(slot);
    // A missing property and an empty one are treated alike: no line.
    if (!s || s->empty()) return;
    begin({}, vname);
    startValue();
    text(*s);
    end();
  };
  if (!p_.isGroup) {
    simple("X-MAIDENNAME", sMaidenName);
    simple("X-PHONETIC-FIRST-NAME", sFirstPhonetic);
    simple("X-PHONETIC-MIDDLE-NAME", sMiddlePhonetic);
    simple("X-PHONETIC-LAST-NAME", sLastPhonetic);
  }
  if (const std::string* nick = s_.str(sNickname);
      nick && !nick->empty() &&
      !(anyKept("NICKNAME") && writeKept("NICKNAME", fingerprint({"NICKNAME", *nick}))))
    simple("NICKNAME", sNickname);
  const std::string* org = s_.str(sOrganization);
  const std::string* dept = s_.str(sDepartment);
  if ((org && !org->empty()) || (dept && !dept->empty())) {
    begin({}, "ORG");
    startValue();
    if (org) text(*org);
    // The separator is written even without an organization, so a department alone stays in the
    // second field: ORG:;Sales.
    line_.push_back(';');
    if (dept) text(*dept);
    end();
  }
  simple("TITLE", sJobTitle);
  multi("EMAIL", Kind::Email, s_.multi(sEmail));
  multi("TEL", Kind::Phone, s_.multi(sPhone));
  multi("ADR", Kind::Address, s_.multi(sAddress));
  urls();
  multi("CALURI", Kind::Url, s_.multi(sCalendarURIs));
  dates();
  multi("X-ABRELATEDNAMES", Kind::Related, s_.multi(sRelatedNames));
  multi("X-AIM", Kind::Url, s_.multi(sAIM));
  multi("X-JABBER", Kind::Url, s_.multi(sJabber));
  multi("X-MSN", Kind::Url, s_.multi(sMSN));
  multi("X-YAHOO", Kind::Url, s_.multi(sYahoo));
  multi("X-ICQ", Kind::Url, s_.multi(sICQ));
  multi("IMPP", Kind::IM, s_.multi(sInstantMessage));
  multi("X-SOCIALPROFILE", Kind::Social, s_.multi(sSocialProfile));
  simple("NOTE", sNote);

  // Birthday: a year-less day in 1604 with X-APPLE-OMIT-YEAR.
  const Date* bday = s_.date(sBirthday);
  const DateComponents* bcomps = s_.comps(sBirthdayComponents);
  bool bcompsValid =
      bcomps && bcomps->month >= 1 && bcomps->month <= 12 && bcomps->day >= 1 && bcomps->day <= 31;
  // Entered before the extras are walked, so that a kept BDAY line does not add a second birthday.
  if (bday || bcompsValid) onceWritten_.emplace_back("BDAY");
  if (bcompsValid && bcomps->year == 0 && v4_) {
    begin({}, "BDAY");
    startValue();
    line_.append("--");
    appendDigits(line_, unsigned(bcomps->month), 2);
    appendDigits(line_, unsigned(bcomps->day), 2);
    end();
  } else if (bcompsValid && bcomps->year == 0) {
    begin({}, "BDAY");
    param("X-APPLE-OMIT-YEAR", "1604");
    startValue();
    appendDay(line_, 1604, unsigned(bcomps->month), unsigned(bcomps->day));
    end();
  } else if (bday || bcompsValid) {
    int64_t y = 0;
    unsigned m = 1, d = 1;
    // When both forms exist and the components have a year, the Date decides; the components serve
    // only in its absence.
    if (bday) {
      calendarDay(*bday, y, m, d);
    } else {
      y = bcomps->year;
      m = unsigned(bcomps->month);
      d = unsigned(bcomps->day);
    }
    begin({}, "BDAY");
    startValue();
    day(y, m, d);
    end();
  }
  flags();
  photo();
  const std::string* recordId = s_.str(sUID);
  // The card's own UID wins and the record id fills in for it. In that second case the UID and
  // X-ABUID lines carry the same value.
  std::string_view uid = !p_.uid.empty() ? std::string_view(p_.uid)
                         : recordId      ? std::string_view(*recordId)
                                         : std::string_view();
  // UID and REV are written after the extras, yet have to be entered now, or a kept line of the
  // same name would get in first.
  if (!uid.empty()) onceWritten_.emplace_back("UID");
  if (s_.date(sModification)) onceWritten_.emplace_back("REV");
  if (const int64_t* f = s_.integer(sPersonFlags); v4_ && (p_.isGroup || (f && (*f & 7) == 1)))
    onceWritten_.emplace_back("KIND");
  for (const auto& x : p_.extras) {
    std::string_view l = x.line;
    size_t stop = l.find_first_of(";:");
    std::string_view name = l.substr(0, stop);
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    name = trimSpaces(name);
    // Leaves out lines without a separator or a name. Conditional lines are left out too: either
    // they were already written in place of a mapped line, or their condition no longer holds.
    if (stop == std::string_view::npos || name.empty() || isConditional(l, plain_) ||
        !keptAllowed(name))
      continue;
    if (once(name)) {
      bool seen = false;
      for (const auto& w : onceWritten_) seen = seen || iequals(w, name);
      if (seen) continue;
      onceWritten_.emplace_back(name);
    }
    if (v4_) {
      if (removedIn40(name)) continue;
      keptLine40(l);
      continue;
    }
    // The line without its line breaks, run by run.
    line_.clear();
    // A raw line break inside a stored line would start a new content line in the output, so
    // breaks are cut out: NOTE:a, CR LF, b becomes NOTE:ab. end() then folds the line afresh.
    for (size_t at = 0; at < l.size();) {
      size_t stop = l.find_first_of("\r\n", at);
      if (stop == std::string_view::npos) stop = l.size();
      line_.append(l, at, stop - at);
      at = stop + 1;
    }
    end();
  }
  if (p_.isGroup) {
    if (!v4_) out_.append("X-ADDRESSBOOKSERVER-KIND:group\r\n");
    for (const auto& m : p_.memberUIDs) {
      if (m.empty()) continue;
      begin({}, v4_ ? "MEMBER" : "X-ADDRESSBOOKSERVER-MEMBER");
      startValue();
      // A member holding ':' or '@' is taken for a full URI or address and left alone; a bare
      // identifier gets the urn:uuid: prefix.
      bool hasScheme = m.find(':') != std::string::npos || m.find('@') != std::string::npos;
      if (!hasScheme) line_.append("urn:uuid:");
      text(m);
      end();
    }
  }
  if (!uid.empty()) {
    begin({}, "UID");
    startValue();
    text(uid);
    end();
  }
  if (recordId && !recordId->empty()) {
    begin({}, "X-ABUID");
    startValue();
    text(*recordId);
    end();
  }
  if (const Date* c = s_.date(sCreation)) {
    begin({}, "X-ABCREATED");
    startValue();
    appendTimestamp(line_, *c);
    end();
  }
  if (const Date* m = s_.date(sModification)) {
    begin({}, "REV");
    startValue();
    if (v4_) {
      // 4.0 timestamps are in the basic format.
      std::string t;
      appendTimestamp(t, *m);
      // 2024-03-05T10:20:30Z becomes 20240305T102030Z.
      for (char c : t)
        if (c != '-' && c != ':') line_.push_back(c);
    } else {
      appendTimestamp(line_, *m);
    }
    end();
  }
  out_.append("END:VCARD\r\n");
}

}  // namespace

std::string writeVCard(const VCardPerson& person, VCardVersion version) {
  WriterScratch& shared = tWriterScratch;
  if (shared.busy) {
    // Not expected (the writer calls nothing that writes a card), but a
    // nested call gets work space of its own.
    WriterScratch own;
    Writer(person, version, own).run();
    return std::move(own.out);
  }
  // A guard object, so the flag is cleared and the room trimmed even when writing throws.
  // Otherwise the thread would treat its work space as taken from then on.
  struct Busy {
    WriterScratch& w;
    explicit Busy(WriterScratch& s) : w(s) { w.busy = true; }
    ~Busy() {
      w.busy = false;
      // The room of a large card (a picture) is not kept.
      constexpr size_t kKept = 256 * 1024;
      // Swapping with an empty string gives the memory back, which clear() would not do. It
      // happens after the result has been copied, since the guard is destroyed only once the
      // return value exists.
      if (w.out.capacity() > kKept) std::string().swap(w.out);
      if (w.line.capacity() > kKept) std::string().swap(w.line);
    }
  } busy(shared);
  Writer(person, version, shared).run();
  // The text in a string of its own size; the work space keeps its room.
  return std::string(shared.out);
}

}  // namespace ab
