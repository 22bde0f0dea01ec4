/*
 * Turns the content lines of one raw card into the properties, kept lines, members and picture of
 * a VCard. CardMaker::build picks an arena for the card and runs a Builder, which goes over the
 * lines twice: first to settle the version, the kind of each line and the item groups, then to
 * read the values through readLine. After that, finish derives names, adds kept lines and copies
 * the collected arrays into the arena. Multi-values and text buffers live in a Scratch that each
 * thread reuses for card after card, so whatever the card keeps has to be copied out of it. Lines
 * that find no place in the properties are mostly stored as extras, rewritten as 3.0 where needed.
 */
#include "reader.h"

#include "core/constants.h"
#include "core/ids.h"
#include "names.h"
#include "tables.h"
#include "text.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <span>
#include <unordered_map>

namespace ab::vcard_detail {

namespace {

// The properties the reader knows.
enum class P : uint8_t {
  Unknown,
  Version,
  Prodid,
  N,
  FN,
  Nickname,
  Maiden,
  PhoneticFirst,
  PhoneticMiddle,
  PhoneticLast,
  Sound,
  Org,
  Title,
  Note,
  Bday,
  Email,
  Tel,
  Adr,
  Label,
  Url,
  CalUri,
  RelatedNames,
  Related,
  Spouse,
  Manager,
  Assistant,
  ABDate,
  Anniversary,
  Aim,
  Jabber,
  Msn,
  Yahoo,
  Icq,
  Impp,
  GoogleTalk,
  Skype,
  QQ,
  GaduGadu,
  ImAddress,
  SocialProfile,
  Photo,
  ShowAs,
  PersonFlags,
  Kind,
  ServerKind,
  Member,
  Uid,
  ABUid,
  Rev,
  Created,
  ABLabel,
  ABAdr,
};

struct NamedProperty {
  std::string_view name;
  P kind;
};

// Several spellings can lead to one kind. Names must be in upper case, because classify compares
// the first byte with an upper-cased letter, and no longer than kLongestName, because NameBuckets
// uses the length as an array index without a check. The longest ones here have 26 characters.
constexpr NamedProperty kPropertyNames[] = {
      {"VERSION", P::Version},
      {"PRODID", P::Prodid},
      {"N", P::N},
      {"FN", P::FN},
      {"NICKNAME", P::Nickname},
      {"X-MAIDENNAME", P::Maiden},
      {"X-PHONETIC-FIRST-NAME", P::PhoneticFirst},
      {"X-PHONETIC-MIDDLE-NAME", P::PhoneticMiddle},
      {"X-PHONETIC-LAST-NAME", P::PhoneticLast},
      {"SOUND", P::Sound},
      {"ORG", P::Org},
      {"TITLE", P::Title},
      {"NOTE", P::Note},
      {"BDAY", P::Bday},
      {"EMAIL", P::Email},
      {"TEL", P::Tel},
      {"ADR", P::Adr},
      {"LABEL", P::Label},
      {"URL", P::Url},
      {"CALURI", P::CalUri},
      {"X-ABRELATEDNAMES", P::RelatedNames},
      {"RELATED", P::Related},
      {"X-SPOUSE", P::Spouse},
      {"X-EVOLUTION-SPOUSE", P::Spouse},
      {"X-MS-SPOUSE", P::Spouse},
      {"X-MANAGER", P::Manager},
      {"X-EVOLUTION-MANAGER", P::Manager},
      {"X-MS-MANAGER", P::Manager},
      {"X-ASSISTANT", P::Assistant},
      {"X-EVOLUTION-ASSISTANT", P::Assistant},
      {"X-MS-ASSISTANT", P::Assistant},
      {"X-ABDATE", P::ABDate},
      {"ANNIVERSARY", P::Anniversary},
      {"X-ANNIVERSARY", P::Anniversary},
      {"X-EVOLUTION-ANNIVERSARY", P::Anniversary},
      {"X-MS-ANNIVERSARY", P::Anniversary},
      {"X-AIM", P::Aim},
      {"X-JABBER", P::Jabber},
      {"X-MSN", P::Msn},
      {"X-YAHOO", P::Yahoo},
      {"X-YAHOO-ID", P::Yahoo},
      {"X-ICQ", P::Icq},
      {"IMPP", P::Impp},
      {"X-GTALK", P::GoogleTalk},
      {"X-GOOGLE-TALK", P::GoogleTalk},
      {"X-SKYPE", P::Skype},
      {"X-SKYPE-USERNAME", P::Skype},
      {"X-QQ", P::QQ},
      {"X-GADUGADU", P::GaduGadu},
      {"X-MS-IMADDRESS", P::ImAddress},
      {"X-KADDRESSBOOK-X-IMADDRESS", P::ImAddress},
      {"X-SOCIALPROFILE", P::SocialProfile},
      {"SOCIALPROFILE", P::SocialProfile},
      {"PHOTO", P::Photo},
      {"X-ABSHOWAS", P::ShowAs},
      {"X-ABPERSONFLAGS", P::PersonFlags},
      {"KIND", P::Kind},
      {"X-ADDRESSBOOKSERVER-KIND", P::ServerKind},
      {"MEMBER", P::Member},
      {"X-ADDRESSBOOKSERVER-MEMBER", P::Member},
      {"UID", P::Uid},
      {"X-ABUID", P::ABUid},
      {"REV", P::Rev},
      {"X-ABCREATED", P::Created},
      {"X-ABLABEL", P::ABLabel},
      {"X-ABADR", P::ABAdr},
};

// The names above by length, so that a lookup compares a few names of the
// same length.
constexpr size_t kLongestName = 32;
struct NameBuckets {
  std::vector<NamedProperty> bySize[kLongestName + 1];
  NameBuckets() {
    for (const auto& n : kPropertyNames) bySize[n.name.size()].push_back(n);
  }
};

// Finds the kind of a property name in any case. For "tel" the bucket of length 3 holds ORG, TEL,
// ADR, URL, UID and REV, and the first letter leaves just TEL for the full comparison.
P classify(std::string_view name) {
  // Built on the first call and shared from then on; the language makes the initialisation of a
  // local static thread-safe.
  static const NameBuckets buckets;
  // The length check comes before the bucket access, which would otherwise read past the end of
  // bySize for a long name.
  if (name.empty() || name.size() > kLongestName) return P::Unknown;
  char first = asciiUpper(name[0]);
  for (const NamedProperty& n : buckets.bySize[name.size()])
    if (n.name[0] == first && iequals(n.name, name)) return n.kind;
  return P::Unknown;
}

// TYPE values that carry meaning for labels.
enum TypeBit : uint32_t {
  kPref = 1u << 0,
  kWork = 1u << 1,
  kHome = 1u << 2,
  kCell = 1u << 3,
  kFax = 1u << 4,
  kPager = 1u << 5,
  kMain = 1u << 6,
  kIPhone = 1u << 7,
  kOther = 1u << 8,
  kIgnored = 1u << 9,  // voice, internet and other words that are no label
};

// A TYPE value of up to eight characters as one number, each byte with
// the case bit set (letters in lower case; digits and '-' as they are).
constexpr uint64_t foldedWord(std::string_view w) {
  uint64_t v = 0;
  // The first character lands in the lowest byte: "FAX" becomes 0x786166, from 'f' 0x66, 'a' 0x61
  // and 'x' 0x78. A ninth character would shift by 64 bits, which is undefined, so callers must
  // limit the length to eight.
  for (size_t i = 0; i < w.size(); ++i) v |= uint64_t(uint8_t(w[i]) | 0x20) << (8 * i);
  return v;
}

struct TypeWord {
  std::string_view name;
  uint32_t bit;
  // Computed from the name by its initialiser, so a table row gives just name and bit and the two
  // forms can't drift apart.
  uint64_t folded = foldedWord(name);
};
// The index of a word is also its bit number in TypeInfo::words and in the masks of wordMask, so
// the table can hold at most 32 words; there are 20. A word must have three to eight characters,
// or typeWord will not find it.
constexpr TypeWord kTypeWords[] = {
    {"PREF", kPref},      {"WORK", kWork},       {"HOME", kHome},        {"CELL", kCell},
    {"MOBILE", kCell},    {"FAX", kFax},         {"PAGER", kPager},      {"MAIN", kMain},
    {"IPHONE", kIPhone},  {"OTHER", kOther},     {"VOICE", kIgnored},    {"INTERNET", kIgnored},
    {"X400", kIgnored},   {"POSTAL", kIgnored},  {"PARCEL", kIgnored},   {"DOM", kIgnored},
    {"INTL", kIgnored},   {"BUSINESS", kWork},   {"PERSONAL", kHome},    {"X-IRMC-N", kIgnored},
};

// kTypeWords by a hash of their folded form: (folded * multiplier) >> 58
// picks one of 64 slots, and the multiplier is the first (searched when
// compiling) that gives every word a slot of its own.
struct TypeWordSlots {
  uint64_t multiplier = 0;
  int8_t slot[64] = {};
  // Keeps the top six bits of the 64-bit product, hence a slot from 0 to 63. Overflow of the
  // unsigned multiplication is well defined and wanted here.
  static constexpr unsigned of(uint64_t folded, uint64_t m) { return unsigned((folded * m) >> 58); }
  constexpr TypeWordSlots() {
    // There is no end condition: the search stops at the first multiplier without a clash. Since
    // kTypeWordSlots is constexpr, the search costs time in the compiler and none at run time, but
    // a longer word list can make it longer.
    for (uint64_t m = 0x9E3779B97F4A7C15ull;; m += 0x2545F4914F6CDD1Dull) {
      // A trial that clashed has left indexes behind, so the slots are emptied before the next
      // multiplier is tried. The value -1 marks a free slot, as 0 is a valid index.
      for (auto& s : slot) s = -1;
      bool clash = false;
      for (size_t i = 0; i < std::size(kTypeWords) && !clash; ++i) {
        unsigned h = of(kTypeWords[i].folded, m);
        // The slot is tested before it is overwritten; the other way round, every word would seem
        // to clash with itself.
        clash = slot[h] >= 0;
        slot[h] = int8_t(i);
      }
      if (!clash) {
        multiplier = m;
        return;
      }
    }
  }
};
constexpr TypeWordSlots kTypeWordSlots;

// The index in kTypeWords of TYPE value `t` (any case), or -1: found as
// one number first, then (as control characters fold onto digits and '-')
// compared as text.
int typeWord(std::string_view t) {
  // The shortest words have three letters (FAX, DOM) and the longest eight. The upper limit also
  // guards the shifts in foldedWord.
  if (t.size() < 3 || t.size() > 8) return -1;
  uint64_t v = foldedWord(t);
  int i = kTypeWordSlots.slot[TypeWordSlots::of(v, kTypeWordSlots.multiplier)];
  // An arbitrary value always lands in one of the 64 slots, so the slot may be free or belong to a
  // different word. Comparing the folded numbers sorts out nearly all of these without touching
  // the text.
  if (i < 0 || kTypeWords[i].folded != v) return -1;
  // Folding sets bit 0x20, which turns a carriage return (0x0D) into '-' (0x2D). "X\rIRMC-N"
  // therefore has the same number as "X-IRMC-N", and the text comparison is what tells them apart.
  return kTypeWords[i].name.size() == t.size() && iequals(t, kTypeWords[i].name) ? i : -1;
}

// Gives the bit a word has in TypeInfo::words. PREF is at index 0 and gives 1, INTERNET is at
// index 11 and gives 2048. The comparison is exact, so the argument must be in upper case; an
// unlisted word gives 0.
constexpr uint32_t wordMask(std::string_view w) {
  for (size_t i = 0; i < std::size(kTypeWords); ++i)
    if (kTypeWords[i].name == w) return 1u << i;
  return 0;
}

// The word of a label's spelling (labelTypes: upper-case words, told apart
// by their first letter), without a search.
uint32_t spelledMask(std::string_view t) {
  static constexpr uint32_t kWorkWord = wordMask("WORK"), kHomeWord = wordMask("HOME"),
                            kVoiceWord = wordMask("VOICE"), kCellWord = wordMask("CELL"),
                            kMainWord = wordMask("MAIN"), kFaxWord = wordMask("FAX"),
                            kPagerWord = wordMask("PAGER"), kIPhoneWord = wordMask("IPHONE");
  uint32_t m = 0;
  // An empty text has no first letter; the '\0' used for it matches no case, and typeWord then
  // rejects the text by its length, so the answer is 0.
  switch (t.empty() ? '\0' : t[0]) {
    case 'W': m = kWorkWord; break;
    case 'H': m = kHomeWord; break;
    case 'V': m = kVoiceWord; break;
    case 'C': m = kCellWord; break;
    case 'M': m = kMainWord; break;
    case 'F': m = kFaxWord; break;
    case 'P': m = kPagerWord; break;
    case 'I': m = kIPhoneWord; break;
  }
  // The letter only suggests a word, and the whole text must confirm it. "MOBILE" suggests MAIN,
  // fails here, and goes on to typeWord, which finds index 4 and so the mask 16. countr_zero turns
  // the one-bit mask back into the table index.
  if (m && kTypeWords[std::countr_zero(m)].name == t) return m;
  int w = typeWord(t);  // a spelling this table does not know
  return w < 0 ? 0 : 1u << w;
}

// What the parameters of one line say, gathered by typeInfo in a single pass and then used for the
// label, the preference and the decision whether the line itself must be kept.
struct TypeInfo {
  // The merged meaning of the words, while `words` keeps them apart: CELL and MOBILE set the same
  // bit here but different ones there, which keepEntry needs.
  uint32_t bits = 0;
  uint32_t words = 0;             // the kTypeWords seen, by index
  bool unknownType = false;       // a TYPE value that is none of the words
  bool otherParam = false;        // a parameter the reader gives no meaning
  bool workFirst = false;         // WORK came before HOME
  std::string_view firstUnknown;  // the first TYPE value that is none of the words
  int prefRank = INT_MAX;         // lower is preferred; INT_MAX: not preferred
};

// The lines that share an item prefix such as "item1.". labelLine and adrLine are indexes into
// RawCard::lines, with -1 for none.
struct Group {
  std::string_view name;
  // Counts every line with the prefix. addExtra drops the prefix when the count is 1, since it
  // then links the line to nothing.
  int lines = 0;
  int labelLine = -1;
  int adrLine = -1;
  // Set when a line of the group has a known property other than X-ABLabel and X-ABADR. Without
  // one, build detaches the label and address lines so that they survive as extras.
  bool mapped = false;
};

// What a build gives the card: views into its arena.
struct VCardParts {
  std::span<const CardProperty> props;
  std::span<const std::string_view> extras, members;
  std::string_view uid;
  std::span<const uint8_t> image;
  bool hasImage = false, isGroup = false;
};

// A multi-value in the making: the entry with the best preference rank
// becomes the primary one. Entries get no identifier (VCard::identifier
// makes one when asked for).
struct PendingMulti {
  std::vector<CardEntry> entries;  // kept from card to card
  int bestRank = INT_MAX;
  size_t bestIndex = 0;
  void reset() {
    entries.clear();
    bestRank = INT_MAX;
    bestIndex = 0;
  }
  void add(std::string_view label, CardValue value, int prefRank) {
    // A strict comparison, so the first of several entries with equal rank stays primary. Ranks 2,
    // 1, 1 leave bestIndex at 1. INT_MAX is never below bestRank, so entries without a preference
    // do not become primary.
    if (prefRank < bestRank) {
      bestRank = prefRank;
      // Taken before push_back, when the size is still the index the new entry is about to get.
      bestIndex = entries.size();
    }
    entries.push_back({label, value});
  }
};

bool isBlank(std::string_view s) { return trimSpaces(s).empty(); }

// The multi-values a card can hold.
enum Multi : uint8_t {
  mEmail,
  mPhone,
  mAddress,
  mUrls,
  mCalUris,
  mDates,
  mDateComps,
  mRelated,
  mAim,
  mJabber,
  mMsn,
  mYahoo,
  mIcq,
  mIm,
  mSocial,
  kMultiCount
};

// The properties of a card in the making: each name at most once.
struct PropertyList {
  // One slot per property name. push_back has no bounds check, so finish must put each name at
  // most once or it would write past the end.
  CardProperty items[std::size(kCardPropertyNames)];
  size_t n = 0;
  void clear() { n = 0; }
  void push_back(const CardProperty& p) { items[n++] = p; }
  size_t size() const { return n; }
  const CardProperty* begin() const { return items; }
  const CardProperty* end() const { return items + n; }
};

// Work space of the builder, kept from card to card so that a card costs
// no allocation besides its arena.
struct Scratch {
  std::vector<P> kinds;
  std::vector<int> lineGroup;
  std::vector<Group> groups;
  // Shared buffers whose content lasts just until the next user. decoded writes `text` and
  // `bytes`, addKept writes `bytes`, normalLine writes `join`, and several methods build in `line`
  // or `join`. Results are therefore copied into the arena before another method is called. `note`
  // is the exception: it grows over the whole card.
  std::string text, bytes, line, join, note;
  Data data;
  std::vector<std::string_view> comps, nicknames, extras, members;
  // Runs in parallel with the entries of multi[mDates]: element i holds the components of date
  // entry i.
  std::vector<DateComponents> dateComps;
  PropertyList props;
  PendingMulti multi[kMultiCount];
};

// Reads one card and is used once. Views handed to the card must point into the arena or at
// constants, since both the raw card and the Scratch are overwritten by later cards.
class Builder {
 public:
  Builder(const RawCard& card, Scratch& s, CardArena& arena)
      : card_(card),
        s_(s),
        arena_(arena),
        kinds_(s.kinds),
        lineGroup_(s.lineGroup),
        groups_(s.groups),
        scratch_(s.text),
        comps_(s.comps),
        extras_(s.extras) {
    // Empties what the previous card left but keeps the capacity of the vectors and strings.
    // `kinds` and `lineGroup` are missing here because build sizes them, and `text`, `bytes`,
    // `line` and `data` because their users reset them before writing.
    groups_.clear();
    comps_.clear();
    extras_.clear();
    s.nicknames.clear();
    s.members.clear();
    s.dateComps.clear();
    s.props.clear();
    s.join.clear();
    s.note.clear();
    for (auto& m : s.multi) m.reset();
  }
  // False when the card holds nothing usable.
  bool build(VCardParts& out);

 private:
  // Parameters.
  const std::string_view* param(const ContentLine& l, std::string_view name) const {
    for (uint32_t i = l.paramBegin; i < l.paramEnd; ++i)
      if (iequals(card_.params[i].name, name)) return &card_.params[i].value;
    // A null pointer means the parameter is absent, which callers tell apart from one that is
    // present with an empty value. When a parameter is repeated, the first one counts.
    return nullptr;
  }
  const std::string_view* param(const ContentLine& l, ParamKind kind) const {
    for (uint32_t i = l.paramBegin; i < l.paramEnd; ++i)
      if (card_.params[i].kind == kind) return &card_.params[i].value;
    return nullptr;
  }
  // Looks at all TYPE values of the line, not just the first, as one line may carry several.
  bool hasTypeValue(const ContentLine& l, std::string_view value) const {
    for (uint32_t i = l.paramBegin; i < l.paramEnd; ++i)
      if (card_.params[i].kind == ParamKind::Type && iequals(card_.params[i].value, value))
        return true;
    return false;
  }
  TypeInfo typeInfo(const ContentLine& l) const;

  // Values. Every text the card keeps is in the arena.
  std::string_view decoded(const ContentLine& l, std::string& scratch);
  // Copies a text into the card's arena. Needed for anything that still views the scratch buffers
  // or the parameters of the raw line.
  std::string_view keep(std::string_view s) { return arena_.copy(s); }
  // True when `s`, text of line `l`, is valid UTF-8 (an ASCII line needs
  // no look).
  static bool utf8(const ContentLine& l, std::string_view s) {
    return !(l.flags & kHighBytes) || isValidUtf8(s);
  }
  // `s` unescaped, in the arena.
  std::string_view unescape(std::string_view s);
  size_t unescapeTo(std::string_view s, char* out) const;
  // decoded may answer a view of scratch_, which the next decoded line overwrites; unescape copies
  // the text into the arena at once, so the result outlives it.
  std::string_view text(const ContentLine& l) { return unescape(decoded(l, scratch_)); }
  // The text without surrounding spaces and tabs.
  std::string_view trimmedText(const ContentLine& l) { return trimSpaces(text(l)); }
  // Splits on unescaped ';' and unescapes each component. With
  // `listJoin`, a component is a comma list (3.0 and 4.0) whose items are
  // joined by `listJoin`; `lists` tells whether one held several items.
  void components(const ContentLine& l, std::vector<std::string_view>& out, size_t atLeast,
                  std::string_view listJoin = {}, bool* lists = nullptr);

  // Labels.
  std::string_view label(int lineIndex, const TypeInfo& ti, bool phone,
                         std::string_view fallback);
  std::string_view relatedLabel(int lineIndex, const TypeInfo& ti);

  void addExtra(int lineIndex);
  // The line as valid 3.0 without its group, appended to `out`: parameters
  // as NAME=value (bare 2.1 words and all TYPE values in one TYPE=), no
  // CHARSET, quoted-printable decoded, base64 as ENCODING=b, UTF-8 text
  // with 3.0 escapes. `forEntry` also leaves out the preference (the
  // writer marks the primary entry itself).
  void normalLine(const ContentLine& l, bool forEntry, std::string& out);
  // True when the line is already valid 3.0 as it stands.
  bool plain30(const ContentLine& l) const;
  // Keeps the line of a multi-value entry when it says more than the
  // entry's label and value.
  void keepEntry(int index, std::string_view vname, std::string_view lab, CardValue value,
                 bool extraParts, const TypeInfo& ti);
  // A conditional kept line: NAME;X-XKT-FOR=<fingerprint of parts> + rest.
  void addKept(std::string_view name, std::span<const std::string_view> parts,
               std::string_view rest);
  // A dictionary value of the pairs whose value is not empty.
  CardValue pairs(std::initializer_list<CardPair> ps);

  // Item groups match in any case. Cards hold a few; a map takes over for
  // cards with very many.
  static constexpr size_t kLinearGroups = 32;
  static std::string lowerKey(std::string_view name) {
    std::string k(name);
    for (char& c : k) c = asciiLower(c);
    return k;
  }
  // Answers the index in groups_ or -1. The first 32 groups are compared one by one, and later
  // ones are found through groupIndex_ alone, which build fills from the 33rd group on.
  int findGroup(std::string_view name) {
    size_t linear = std::min(groups_.size(), kLinearGroups);
    for (size_t j = 0; j < linear; ++j)
      if (iequals(groups_[j].name, name)) return int(j);
    // With up to 32 groups the scan above has seen all of them, so the lower-case key needs no
    // building.
    if (groups_.size() <= kLinearGroups) return -1;
    auto it = groupIndex_.find(lowerKey(name));
    return it == groupIndex_.end() ? -1 : it->second;
  }

  void readLine(int index);
  void readDateEntry(int index, std::string_view fallbackLabel);
  void readIM(int index, std::string_view service);
  void readImpp(int index);
  void readSocial(int index);
  void readPhoto(int index);
  void readAddress(int index);
  void finish(VCardParts& out);

  const RawCard& card_;
  Scratch& s_;
  CardArena& arena_;
  // Both are false for version 3.0 and for a card without a VERSION line, which is then read by
  // the 3.0 rules.
  bool v21_ = false, v40_ = false;
  std::vector<P>& kinds_;
  std::vector<int>& lineGroup_;
  std::vector<Group>& groups_;
  std::unordered_map<std::string, int> groupIndex_;
  std::string& scratch_;
  std::vector<std::string_view>& comps_;
  std::vector<std::string_view>& extras_;
  // These references are shorthands into the Scratch. Members are initialised in the order of
  // declaration, so s_ must stay declared above them.
  PendingMulti& email_ = s_.multi[mEmail];
  PendingMulti& phone_ = s_.multi[mPhone];
  PendingMulti& address_ = s_.multi[mAddress];
  PendingMulti& urls_ = s_.multi[mUrls];
  PendingMulti& calUris_ = s_.multi[mCalUris];
  PendingMulti& dates_ = s_.multi[mDates];
  PendingMulti& related_ = s_.multi[mRelated];
  PendingMulti& aim_ = s_.multi[mAim];
  PendingMulti& jabber_ = s_.multi[mJabber];
  PendingMulti& msn_ = s_.multi[mMsn];
  PendingMulti& yahoo_ = s_.multi[mYahoo];
  PendingMulti& icq_ = s_.multi[mIcq];
  PendingMulti& im_ = s_.multi[mIm];
  PendingMulti& social_ = s_.multi[mSocial];

  // What the card says.
  bool haveN_ = false, haveOrg_ = false, haveTitle_ = false, haveBday_ = false;
  bool haveMaiden_ = false, havePhFirst_ = false, havePhMiddle_ = false, havePhLast_ = false;
  bool haveUid_ = false, haveRev_ = false, haveCreated_ = false;
  std::string_view first_, last_, middle_, title_, suffix_;
  std::string_view fn_;
  bool haveFn_ = false;
  std::string_view nLine_;  // the N line made valid 3.0, when it holds comma lists
  std::string_view maiden_, phFirst_, phMiddle_, phLast_;
  std::string_view org_, dept_, jobTitle_;
  std::string& note_ = s_.note;  // joined in the scratch, kept at the end
  bool haveNote_ = false;
  std::string_view homePage_;
  // homePageMarked_ tells that the page came from a line with the home page parameter, which
  // replaces a page found by its label alone.
  bool haveHomePage_ = false, homePageMarked_ = false;
  Date birthday_;
  DateComponents birthdayComps_;
  bool birthdayNoYear_ = false;
  // The number from X-ABPERSONFLAGS. When present it is stored as it is, and flags_, which is
  // derived from X-ABSHOWAS and KIND, is not.
  std::optional<int64_t> exactFlags_;
  int64_t flags_ = 0;
  bool haveFlags_ = false;
  bool anyDateNoYear_ = false;
  bool haveImage_ = false;
  std::span<const uint8_t> image_;
  bool isGroup_ = false;
  std::string_view uid_, abuid_;
  Date modification_, creation_;
  bool usable_ = false;
};

TypeInfo Builder::typeInfo(const ContentLine& l) const {
  TypeInfo ti;
  // Lines without a TYPE or other parameter keep the defaults: no bits, no unknown words, no
  // preference.
  if (!(l.flags & (kHasType | kHasOther))) return ti;
  bool sawWH = false;
  for (uint32_t i = l.paramBegin; i < l.paramEnd; ++i) {
    const Param& p = card_.params[i];
    if (p.kind == ParamKind::Type) {
      int w = typeWord(p.value);
      if (w < 0) {
        // The first word outside the table can become the label, or the service of a social
        // profile, so it is kept as a view of the parameter. An empty TYPE value does not count as
        // unknown.
        if (ti.firstUnknown.empty()) ti.firstUnknown = p.value;
        ti.unknownType |= !p.value.empty();
        continue;
      }
      ti.words |= 1u << w;
      uint32_t b = kTypeWords[w].bit;
      // WORK or HOME, whichever comes first, settles workFirst; later ones add their bit but leave
      // the order alone. The label methods use it when a line carries both.
      if ((b & (kWork | kHome)) && !sawWH) {
        sawWH = true;
        ti.workFirst = (b & kWork) != 0;
      }
      ti.bits |= b;
      // The word PREF ranks as 1. Together with a PREF parameter the better, meaning lower, rank
      // counts.
      if (b & kPref) ti.prefRank = std::min(ti.prefRank, 1);
    } else if (p.kind == ParamKind::Other) {
      ti.otherParam = true;
    } else if (p.kind == ParamKind::Pref) {
      int rank = 0;
      // Reads leading digits and stops at anything else, so "2x" gives 2. Digits are no longer
      // added once the rank has reached 1000, which keeps it below 10000 and clear of overflow:
      // "12345" gives 1234.
      for (char c : p.value) {
        if (c < '0' || c > '9') break;
        if (rank < 1000) rank = rank * 10 + (c - '0');
      }
      // A PREF parameter without a usable number, such as an empty one or "0", still marks the
      // line as preferred and ranks as 1.
      ti.prefRank = std::min(ti.prefRank, rank > 0 ? rank : 1);
    }
  }
  return ti;
}

// Undoes the transfer encoding and the charset, but not the backslash escapes. The answer views
// either the line itself or `scratch`, so with scratch_ passed in it lasts until the next call.
// The text is still split and unescaped by the caller.
std::string_view Builder::decoded(const ContentLine& l, std::string& scratch) {
  // The common case costs no copy: without ENCODING and CHARSET, and with valid UTF-8, the value
  // is used where it stands.
  if (!(l.flags & (kHasEncoding | kHasCharset)) && utf8(l, l.value)) return l.value;
  const std::string_view* enc = param(l, ParamKind::Encoding);
  const std::string_view* charset = param(l, ParamKind::Charset);
  bool qp = enc && iequals(*enc, "QUOTED-PRINTABLE");
  bool b64 = enc && (iequals(*enc, "B") || iequals(*enc, "BASE64"));
  // An encoding word the reader does not decode leaves the value as written, as long as no charset
  // is named and the bytes are valid UTF-8.
  if (!qp && !b64 && !charset && utf8(l, l.value)) return l.value;
  std::string& bytes = s_.bytes;
  bytes.clear();
  if (qp) {
    qpDecode(l.value, bytes);
  } else if (b64) {
    Data& d = s_.data;
    d.clear();
    base64Decode(l.value, d);
    bytes.assign(d.begin(), d.end());
  } else {
    bytes.assign(l.value);
  }
  // A CHARSET parameter decides first, then version 4.0 implies UTF-8; for the other versions no
  // charset is named to toUtf8.
  std::string_view cs = charset ? std::string_view(*charset)
                        : v40_   ? std::string_view("UTF-8")
                                 : std::string_view();
  scratch = toUtf8(bytes, cs);
  if (scratch.find('\0') != std::string::npos) {
    // A decoded NUL (=00, or base64 of one) becomes U+FFFD, as in the input.
    std::string out;
    for (char c : scratch) {
      if (c == '\0')
        out.append("\xEF\xBF\xBD");
      else
        out.push_back(c);
    }
    scratch = std::move(out);
  }
  // Applies to quoted-printable alone. "a\r\nb" and "a\rb" both become "a\nb", so a pair of line
  // break bytes yields one newline.
  if (qp && scratch.find('\r') != std::string::npos) {
    // Line breaks encoded as =0D=0A (or a lone =0D) are newlines.
    std::string out;
    out.reserve(scratch.size());
    for (size_t i = 0; i < scratch.size(); ++i) {
      if (scratch[i] == '\r') {
        out.push_back('\n');
        if (i + 1 < scratch.size() && scratch[i + 1] == '\n') ++i;
      } else {
        out.push_back(scratch[i]);
      }
    }
    scratch = std::move(out);
  }
  return scratch;
}

// Writes `s` unescaped to `out` (room for s.size() bytes: unescaping never
// lengthens a text); answers the length written.
size_t Builder::unescapeTo(std::string_view s, char* out) const {
  // Copies whole runs between backslashes and looks closely just at the escapes. In 3.0 the seven
  // characters a\,b\nc become five: a, comma, b, newline, c. In 2.1 the \n stays as two
  // characters, which gives six.
  char* o = out;
  size_t i = 0;
  while (i < s.size()) {
    const char* bs = static_cast<const char*>(std::memchr(s.data() + i, '\\', s.size() - i));
    size_t stop = bs ? size_t(bs - s.data()) : s.size();
    std::memcpy(o, s.data() + i, stop - i);
    o += stop - i;
    i = stop;
    if (i >= s.size()) break;
    // A backslash at the very end has nothing to escape and stays as text; reading the next
    // character would run past the view.
    if (i + 1 == s.size()) {
      *o++ = '\\';
      break;
    }
    char c = s[i + 1];
    if (v21_) {
      // 2.1 escapes only the separators; other backslashes are text.
      if (c == ';' || c == '\\' || c == ':' || c == ',') {
        *o++ = c;
      } else {
        *o++ = '\\';
        *o++ = c;
      }
    } else if (c == 'n' || c == 'N') {
      *o++ = '\n';
    } else {
      *o++ = c;
    }
    // Steps over the backslash and the character after it, so the second half of an escaped
    // backslash does not start a new escape.
    i += 2;
  }
  return size_t(o - out);
}

std::string_view Builder::unescape(std::string_view s) {
  if (s.empty()) return {};
  if (!std::memchr(s.data(), '\\', s.size())) return keep(s);
  // Reserves the full input length, as the final length is known only after unescaping.
  char* out = arena_.text(s.size());
  size_t n = unescapeTo(s, out);
  // Gives the unused tail back to the arena. It works on the arena's last piece, so nothing else
  // may be allocated between the reservation and this line.
  arena_.shrinkLast(out, n);
  return {out, n};
}

void Builder::components(const ContentLine& l, std::vector<std::string_view>& out,
                         size_t atLeast, std::string_view listJoin, bool* lists) {
  std::string_view v = decoded(l, scratch_);
  out.clear();
  size_t start = 0;
  // Comma lists are resolved only when the caller asks for a joiner and the card is not 2.1, where
  // a comma is plain text.
  bool split = !listJoin.empty() && !v21_;
  if (!v.empty() && !std::memchr(v.data(), '\\', v.size()) &&
      (!split || !std::memchr(v.data(), ',', v.size()))) {
    // Nothing to unescape or join: the value is kept once and each
    // component is a view of it.
    std::string_view kept = keep(v);
    // Runs one step past the last character so that the end closes the final component like a ';'
    // does. "Doe;John;;" gives four components, the last two empty, and a caller asking for five
    // gets one more empty view.
    for (size_t i = 0; i <= kept.size(); ++i) {
      if (i < kept.size() && kept[i] != ';') continue;
      out.push_back(kept.substr(start, i - start));
      start = i + 1;
    }
    while (out.size() < atLeast) out.emplace_back();
    return;
  }
  auto emit = [&](std::string_view part) {
    if (!split) {
      out.push_back(unescape(part));
      return;
    }
    // Items of a list lose the blanks around them; a lone item is kept
    // as written.
    size_t commas = 0;
    // Counts separators alone: the character after a backslash is skipped, so an escaped comma
    // does not make the component a list.
    for (size_t i = 0; i < part.size(); ++i) {
      if (part[i] == '\\')
        ++i;
      else if (part[i] == ',')
        ++commas;
    }
    if (commas == 0) {
      out.push_back(unescape(part));
      return;
    }
    // Unescaping never lengthens the text, and each comma can bring in at most one joiner, so this
    // is enough room for the joined list.
    char* room = arena_.text(part.size() + commas * listJoin.size());
    char* o = room;
    size_t from = 0, items = 0;
    for (size_t i = 0; i <= part.size(); ++i) {
      if (i < part.size() && part[i] == '\\') {
        ++i;
        continue;
      }
      if (i < part.size() && part[i] != ',') continue;
      std::string_view item = trimSpaces(part.substr(from, std::min(i, part.size()) - from));
      from = i + 1;
      // Empty items vanish together with their joiner: "Ann, ,Mary" joined by a blank becomes "Ann
      // Mary".
      if (item.empty()) continue;
      if (items++) {
        std::memcpy(o, listJoin.data(), listJoin.size());
        o += listJoin.size();
      }
      // Unescaping happens per item after the split. Done before, an escaped comma would look like
      // a separator.
      o += unescapeTo(item, o);
    }
    arena_.shrinkLast(room, size_t(o - room));
    out.push_back(std::string_view(room, size_t(o - room)));
    // Only ever raised, never lowered, so the caller has to start with false and learns whether a
    // component of the whole value was treated as a list.
    if (lists) *lists = true;
  };
  for (size_t i = 0; i < v.size(); ++i) {
    // Skips the escaped character, so that \; stays inside its component and is resolved later by
    // unescape.
    if (v[i] == '\\') {
      ++i;
      continue;
    }
    if (v[i] == ';') {
      emit(v.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last separator is a component too. An empty value comes here directly and
  // yields one empty component, so callers can count on at least one.
  emit(v.substr(std::min(start, v.size())));
  while (out.size() < atLeast) out.emplace_back();
}

// Chooses in falling order of precision: the X-ABLabel line of the item group, the known TYPE
// words, the first unknown TYPE value as a label of its own, and last the caller's fallback. A
// grouped label wins whatever the TYPE values say.
std::string_view Builder::label(int lineIndex, const TypeInfo& ti, bool phone,
                                std::string_view fallback) {
  int g = lineGroup_[size_t(lineIndex)];
  if (g >= 0 && groups_[size_t(g)].labelLine >= 0)
    return text(card_.lines[size_t(groups_[size_t(g)].labelLine)]);
  uint32_t b = ti.bits;
  if (phone) {
    // The order of these tests matters when a line has several words. IPHONE with CELL is an
    // iPhone number, and FAX with WORK is a work fax and not a plain work number.
    if (b & kIPhone) return label::iPhone;
    if (b & kFax) {
      // HOME wins unless WORK came first: HOME,WORK,FAX is a home fax and WORK,HOME,FAX a work
      // fax. The general rule for WORK and HOME further down gives the same precedence.
      if ((b & kHome) && (!(b & kWork) || !ti.workFirst)) return label::HomeFAX;
      if (b & kWork) return label::WorkFAX;
      return kOtherFAXLabel;
    }
    if (b & kCell) return label::Mobile;
    if (b & kPager) return label::Pager;
    if (b & kMain) return label::Main;
  }
  if ((b & kWork) && (ti.workFirst || !(b & kHome))) return label::Work;
  if (b & kHome) return label::Home;
  if (b & kOther) return label::Other;
  if (b & kCell) return label::Mobile;
  // The word is a view of the raw card's parameter, so it is copied into the arena to outlive the
  // line.
  if (!ti.firstUnknown.empty()) return keep(ti.firstUnknown);
  return fallback;
}

// Labels a related person. After the group's own label it tries the relation words in the order
// the TYPE values stand on the line, and then hands over to label, with Other as the fallback.
// "partner" and "sweetheart" share one label.
std::string_view Builder::relatedLabel(int lineIndex, const TypeInfo& ti) {
  int g = lineGroup_[size_t(lineIndex)];
  if (g >= 0 && groups_[size_t(g)].labelLine >= 0)
    return text(card_.lines[size_t(groups_[size_t(g)].labelLine)]);
  struct Rel {
    std::string_view type, label;
  };
  static constexpr Rel kRelations[] = {
      {"spouse", label::Spouse}, {"child", label::Child},         {"parent", label::Parent},
      {"friend", label::Friend}, {"partner", label::Partner},     {"sweetheart", label::Partner},
      {"mother", label::Mother}, {"father", label::Father},       {"brother", label::Brother},
      {"sister", label::Sister}, {"assistant", label::Assistant}, {"manager", label::Manager},
  };
  const ContentLine& l = card_.lines[size_t(lineIndex)];
  for (uint32_t i = l.paramBegin; i < l.paramEnd; ++i) {
    const Param& p = card_.params[i];
    if (p.kind != ParamKind::Type) continue;
    for (const auto& r : kRelations)
      if (iequals(r.type, p.value)) return r.label;
  }
  return label(lineIndex, ti, false, label::Other);
}

// Stores a whole line among the extras: copied unchanged when it is already valid 3.0, otherwise
// rebuilt by normalLine.
void Builder::addExtra(int index) {
  const ContentLine& l = card_.lines[size_t(index)];
  std::string_view raw = l.raw;
  int g = lineGroup_[size_t(index)];
  if (g >= 0 && groups_[size_t(g)].lines == 1) {
    // The group tied this line to nothing else: drop the prefix.
    size_t skip = size_t(l.name.data() - raw.data());
    if (skip <= raw.size()) raw = raw.substr(skip);
  }
  if (plain30(l)) {
    extras_.push_back(keep(raw));
    return;
  }
  std::string& line = s_.line;
  line.clear();
  // The two pointers differ as long as a group prefix is still in front. normalLine writes none,
  // so a prefix that ties several lines together has to be put back here.
  if (raw.data() != l.name.data()) {
    line.append(l.group);
    line.push_back('.');
  }
  normalLine(l, false, line);
  extras_.push_back(keep(line));
}

bool Builder::plain30(const ContentLine& l) const {
  // A 2.1 line, an encoding, a charset or bytes that are not UTF-8 all mean that the text must be
  // rewritten before it can stand in a 3.0 card.
  if (v21_ || (l.flags & (kHasEncoding | kHasCharset)) || !utf8(l, l.raw)) return false;
  // A bare 2.1 word has a name that is not part of the line.
  const char* b = l.raw.data();
  const char* e = b + l.raw.size();
  for (uint32_t i = l.paramBegin; i < l.paramEnd; ++i) {
    const Param& p = card_.params[i];
    // Compares addresses, not text: the name given to a bare word points outside the line. A
    // KeptFor parameter also sends the line to normalLine, which leaves that parameter out.
    if (p.name.data() < b || p.name.data() >= e || p.kind == ParamKind::KeptFor) return false;
  }
  return true;
}

namespace {

// Quotes a value that holds a separator and keeps it on one line. A double quote can't stand
// inside a quoted value, so it becomes an apostrophe: a"b;c is written as "a'b;c". Newlines become
// blanks and carriage returns are dropped.
void appendParamValue(std::string& out, std::string_view v) {
  bool quote = false;
  for (char c : v)
    if (c == ';' || c == ':' || c == ',') quote = true;
  if (quote) out.push_back('"');
  for (char c : v) {
    if (c == '"')
      out.push_back('\'');
    else if (c == '\n')
      out.push_back(' ');
    else if (c != '\r')
      out.push_back(c);
  }
  if (quote) out.push_back('"');
}

// Escapes text for 3.0: backslash, comma, semicolon and line breaks; with
// `keepSemicolons` the value's ';' stay separators.
void escape30(std::string_view v, std::string& out, bool keepSemicolons) {
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case ',':
        out.append("\\,");
        break;
      case ';':
        out.append(keepSemicolons ? ";" : "\\;");
        break;
      case '\r':
        // A carriage return and the newline after it count as one line break and give a single \n.
        if (i + 1 < v.size() && v[i + 1] == '\n') ++i;
        out.append("\\n");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
}

// Text that keeps its escapes: only line breaks become \n.
void escape30Breaks(std::string_view v, std::string& out) {
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\r' || c == '\n') {
      // Takes the newline of a pair along, so that one line break is not written as two.
      if (c == '\r' && i + 1 < v.size() && v[i + 1] == '\n') ++i;
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

// Appends in a fixed order: name, other parameters, ENCODING, TYPE, value. It uses s_.join for the
// TYPE list and scratch_ for the text, so a caller must not hold live data in either; `out` has to
// be a different buffer, such as s_.line.
void Builder::normalLine(const ContentLine& l, bool forEntry, std::string& out) {
  out.append(l.name);
  const std::string_view* enc = param(l, ParamKind::Encoding);
  bool b64 = enc && (iequals(*enc, "B") || iequals(*enc, "BASE64"));
  std::string& types = s_.join;
  types.clear();
  for (uint32_t i = l.paramBegin; i < l.paramEnd; ++i) {
    const Param& p = card_.params[i];
    // Charset and encoding are dropped because the value is written out decoded, or as base64 with
    // its own ENCODING=b. The fingerprint parameter is dropped because addKept writes a fresh one.
    if (p.kind == ParamKind::Charset || p.kind == ParamKind::Encoding ||
        p.kind == ParamKind::KeptFor || (forEntry && p.kind == ParamKind::Pref))
      continue;
    if (p.kind == ParamKind::Type) {
      if (p.value.empty() || (forEntry && iequals(p.value, "PREF"))) continue;
      if (!types.empty()) types.push_back(',');
      appendParamValue(types, p.value);
      continue;
    }
    out.push_back(';');
    out.append(p.name);
    out.push_back('=');
    appendParamValue(out, p.value);
  }
  if (b64) out.append(";ENCODING=b");
  // All TYPE values end up in one parameter: the 2.1 line TEL;WORK;FAX:1 is written as
  // TEL;TYPE=WORK,FAX:1.
  if (!types.empty()) {
    out.append(";TYPE=");
    out.append(types);
  }
  out.push_back(':');
  if (b64) {
    // Base64 is copied without decoding, leaving out blanks and line breaks that folding may have
    // left in the data.
    for (char c : l.value)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
    return;
  }
  std::string_view v = decoded(l, scratch_);
  if (!v21_) {
    // 3.0 and 4.0 escapes stand; only line breaks decoded from
    // quoted-printable need one.
    escape30Breaks(v, out);
    return;
  }
  // 2.1: only \; \\ \: \, are escapes, commas are text, ';' separates.
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // Resolves a 2.1 escape and writes it anew by the 3.0 rules, while bare commas gain a
    // backslash: a\;b,c;d becomes a\;b\,c;d. The last semicolon stays a separator.
    if (c == '\\' && i + 1 < v.size() &&
        (v[i + 1] == ';' || v[i + 1] == '\\' || v[i + 1] == ':' || v[i + 1] == ',')) {
      char e = v[++i];
      // A colon in the value needs no escape in 3.0, so the backslash goes.
      if (e == ':')
        out.push_back(':');
      else
        escape30(std::string_view(&e, 1), out, false);
      continue;
    }
    // One character at a time, with semicolons kept. A backslash that begins no 2.1 escape is text
    // here and comes out doubled.
    escape30(std::string_view(&c, 1), out, true);
  }
}

// Adds a conditional extra for an entry whose line holds more than the properties can. The
// fingerprint covers the name, label and value as stored, tying the kept line to that state of the
// entry.
void Builder::keepEntry(int index, std::string_view vname, std::string_view lab,
                        CardValue value, bool extraParts, const TypeInfo& ti) {
  const ContentLine& l = card_.lines[size_t(index)];
  // The line says more than label and value when it has a parameter of no
  // meaning, or a TYPE value that neither the label's spelling, PREF, nor
  // (for EMAIL) INTERNET or (for TEL) VOICE accounts for.
  bool more = extraParts || ti.otherParam || ti.unknownType;
  if (!more && ti.words) {
    static constexpr uint32_t kPrefWord = wordMask("PREF"), kInternetWord = wordMask("INTERNET"),
                              kVoiceWord = wordMask("VOICE");
    // Collects the words that need no kept line. INTERNET is expected on EMAIL and VOICE on TEL,
    // but INTERNET on a TEL line is outside the mask and gets the line kept, as does a second kind
    // such as FAX that the label does not spell.
    uint32_t allowed = kPrefWord;
    if (vname == "EMAIL") allowed |= kInternetWord;
    if (vname == "TEL") allowed |= kVoiceWord;
    LabelTypes spelled = labelTypes(vname, lab);
    for (size_t i = 0; i < spelled.n; ++i) allowed |= spelledMask(spelled.t[i]);
    // Works on the word index and not on the meaning, so MOBILE counts as extra information when
    // the label is spelled CELL.
    more = (ti.words & ~allowed) != 0;
  }
  if (!more) return;
  // The fingerprint of entryFingerprint: name, label, then the text or
  // the dictionary's keys and values.
  std::string_view parts[2 + 2 * 8];
  size_t n = 0;
  parts[n++] = vname;
  parts[n++] = lab;
  if (value.kind() == CardValueKind::Text) {
    parts[n++] = value.text();
  } else {
    for (const CardPair& p : value.pairs()) {
      // Leaves out pairs that would overflow the array, which has room for a name, a label and
      // eight pairs. Addresses, the dictionary values passed in here, have at most six.
      if (n + 2 > std::size(parts)) break;
      parts[n++] = p.key();
      parts[n++] = p.value();
    }
  }
  std::string& line = s_.line;
  line.clear();
  normalLine(l, true, line);
  // addKept writes the name itself, so it is cut from the front; the rest starts at the ';' of the
  // parameters or the ':' of the value.
  addKept(l.name, {parts, n}, std::string_view(line).substr(l.name.size()));
}

void Builder::addKept(std::string_view name, std::span<const std::string_view> parts,
                      std::string_view rest) {
  char fp[kKeptForDigits];
  // Builds in s_.bytes and not in s_.line, because `rest` may be a view of s_.line, as it is when
  // keepEntry or finish calls.
  std::string& out = s_.bytes;
  out.clear();
  appendKeptLine(out, name, fingerprintInto(parts, fp), rest);
  extras_.push_back(keep(out));
}

// Counts the pairs with a value first, so that the arena array has exactly the right size, then
// copies them in the order given. When all values are empty the result is an empty CardValue,
// which readAddress takes as a sign to drop the entry.
CardValue Builder::pairs(std::initializer_list<CardPair> ps) {
  size_t n = 0;
  for (const CardPair& p : ps) n += !p.value().empty();
  if (n == 0) return {};
  CardPair* out = arena_.make<CardPair>(n);
  size_t k = 0;
  for (const CardPair& p : ps)
    if (!p.value().empty()) out[k++] = p;
  return CardValue::ofPairs({out, n});
}

// Dates ----------------------------------------------------------------

bool digits(std::string_view s, size_t at, size_t n, int64_t& out) {
  // Reads exactly n ASCII digits starting at `at`. On failure `out` keeps its old value, which
  // parseTime relies on for parts that are missing.
  if (at + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Reads the time from position i, with or without colons: "10:30:00" and "103000" are the same.
// The hour is required; minutes and seconds may be missing and are then 0. Text left over after
// the time is ignored.
bool parseTime(std::string_view s, size_t i, DateParts& out) {
  int64_t h = 0, m = 0, sec = 0;
  if (!digits(s, i, 2, h)) return false;
  i += 2;
  if (i < s.size() && s[i] == ':') ++i;
  if (digits(s, i, 2, m)) {
    i += 2;
    if (i < s.size() && s[i] == ':') ++i;
    if (digits(s, i, 2, sec)) i += 2;
  }
  // Fractions of a second are skipped so that the zone after them is found; they are not stored.
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  // Hour 24 and second 60 are let through, for midnight at the end of a day and for leap seconds.
  if (h > 24 || m > 59 || sec > 60) return false;
  out.hasTime = true;
  out.hour = int(h);
  out.minute = int(m);
  out.second = int(sec);
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return true;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int64_t zh = 0, zm = 0;
    // A sign without two digits after it is no zone; the time read so far still counts.
    if (!digits(s, i, 2, zh)) return true;
    i += 2;
    if (i < s.size() && s[i] == ':') ++i;
    digits(s, i, 2, zm);
    // For "+05:30" the offset is 5 * 3600 + 30 * 60 = 19800 seconds, negative for a '-'. Offsets
    // of 15 hours or more are ignored, and the time stands without one.
    if (zh <= 14 && zm < 60) out.zoneOffset = sign * int(zh * 3600 + zm * 60);
  }
  return true;
}

}  // namespace

// Accepts a full date such as 1985-04-12 or 19850412, and the form without a year, --0412 or
// --04-12, optionally followed by a time. It answers false for anything else, with `out` reset and
// possibly partly filled, so callers use it only on success.
bool parseDate(std::string_view text, DateParts& out) {
  std::string_view s = trimSpaces(text);
  out = DateParts{};
  int64_t y = 0, m = 0, d = 0;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '-' && s[1] == '-') {
    i = 2;
    if (!digits(s, i, 2, m)) return false;
    i += 2;
    if (i < s.size() && s[i] == '-') ++i;
    if (!digits(s, i, 2, d)) return false;
    i += 2;
    out.hasYear = false;
  } else {
    if (!digits(s, 0, 4, y)) return false;
    i = 4;
    if (i < s.size() && s[i] == '-') ++i;
    if (!digits(s, i, 2, m)) return false;
    i += 2;
    if (i < s.size() && s[i] == '-') ++i;
    if (!digits(s, i, 2, d)) return false;
    i += 2;
    out.hasYear = true;
  }
  // A date without a year is checked against 1604, a leap year, so that a birthday on 29 February
  // is valid.
  if (m < 1 || m > 12 || d < 1 || d > xkt::civil::daysInMonth(out.hasYear ? y : 1604, int(m)))
    return false;
  out.year = y;
  out.month = unsigned(m);
  out.day = unsigned(d);
  if (i < s.size()) {
    // The day must be followed by the end, a 'T' or a blank. Other trailing text makes the whole
    // value no date, and the callers that keep such lines store them as extras.
    if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return false;
    if (!parseTime(s, i + 1, out)) return false;
  }
  return true;
}

namespace {

// The platform keeps a calendar day as noon UTC of that day, so that it
// falls on the same day in every time zone.
Date noonOf(int64_t y, unsigned m, unsigned d) {
  // 43200 seconds are twelve hours. Day 1 after 1970-01-01 thus becomes 129600 before the shift to
  // the reference epoch.
  return Date{double(xkt::civil::daysFromCivil(y, int(m), int(d)) * 86400 + 43200 - kUnixToReference)};
}

Date instantOf(const DateParts& p) {
  int64_t secs = xkt::civil::daysFromCivil(p.hasYear ? p.year : 1604, int(p.month), int(p.day)) * 86400;
  // The offset is subtracted to get from local time to UTC: 12:00 at +02:00 is 43200 - 7200 =
  // 36000, or 10:00 UTC. A date without a time means midnight UTC.
  if (p.hasTime) secs += p.hour * 3600 + p.minute * 60 + p.second - p.zoneOffset;
  return Date{double(secs - kUnixToReference)};
}

// A day without a year: the --MMDD forms, the year 1604 that stands in for
// "no year", or the year named by X-APPLE-OMIT-YEAR.
bool yearMissing(const DateParts& p, const std::string_view* omitYear) {
  if (!p.hasYear || p.year == 1604) return true;
  if (omitYear) {
    int64_t oy = 0;
    // Compares the first four digits of the parameter with the year, so a date in 1900 whose
    // parameter says 1900 has no year.
    if (digits(*omitYear, 0, 4, oy) && oy == p.year) return true;
  }
  return false;
}

}  // namespace

void Builder::readDateEntry(int index, std::string_view fallbackLabel) {
  const ContentLine& l = card_.lines[size_t(index)];
  const std::string_view* valueType = param(l, ParamKind::Value);
  DateParts p;
  std::string_view v = decoded(l, scratch_);
  // Free text and unreadable dates are not dropped; the line goes to the extras as it is. The
  // parse must finish before label is called, since v may view scratch_ and label can overwrite
  // it.
  if ((valueType && iequals(*valueType, "text")) || !parseDate(v, p)) {
    addExtra(index);
    return;
  }
  bool noYear = yearMissing(p, param(l, "X-APPLE-OMIT-YEAR"));
  int64_t y = noYear ? 1604 : p.year;
  TypeInfo ti = typeInfo(l);
  dates_.add(label(index, ti, false, fallbackLabel), CardValue::ofDate(noonOf(y, p.month, p.day)),
             ti.prefRank);
  // Added in step with the entry above, since finish pairs both lists by index. A missing year is
  // stored as 0 here, while the date entry itself uses 1604.
  s_.dateComps.push_back(
      DateComponents{noYear ? 0 : int32_t(y), int32_t(p.month), int32_t(p.day)});
  if (noYear) anyDateNoYear_ = true;
}

void Builder::readIM(int index, std::string_view service) {
  const ContentLine& l = card_.lines[size_t(index)];
  std::string_view user = trimmedText(l);
  // An entry needs a user name; a line that has just a service says nothing to store.
  if (user.empty()) return;
  TypeInfo ti = typeInfo(l);
  // An empty service, as X-MS-IMADDRESS lines pass in, is left out of the dictionary by pairs.
  CardValue d = pairs({{keyIndex(key::IMUsername), user}, {keyIndex(key::IMService), service}});
  im_.add(label(index, ti, false, label::Other), d, ti.prefRank);
}

void Builder::readImpp(int index) {
  const ContentLine& l = card_.lines[size_t(index)];
  std::string_view v = trimmedText(l);
  if (v.empty()) return;
  const std::string_view* st = param(l, "X-SERVICE-TYPE");
  if (!st) st = param(l, "SERVICE-TYPE");
  // An explicit service parameter takes precedence over the scheme of the address. The name is
  // copied because it may come from the parameter's text.
  std::string_view service = st ? keep(imServiceFromName(*st)) : std::string_view();
  std::string_view user = v;
  // scheme ":" rest
  size_t colon = v.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    // A scheme is a letter followed by letters, digits, '+', '-' or '.'. "xmpp:ann" splits into
    // the scheme xmpp and the user ann, while "ann b:c" has a blank before the colon and stays
    // whole.
    bool scheme = (v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z');
    for (size_t i = 1; i < colon && scheme; ++i) {
      char c = v[i];
      scheme = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    }
    if (scheme) {
      std::string_view sch = v.substr(0, colon);
      user = v.substr(colon + 1);
      // A known scheme gives the service's constant, any other is kept
      // as written (a view into the card's text).
      if (service.empty() && !iequals(sch, "x-apple")) service = imServiceFromName(sch);
    }
  }
  // Catches a value such as "xmpp:" that has a scheme and no user after it.
  if (user.empty()) return;
  TypeInfo ti = typeInfo(l);
  CardValue d = pairs({{keyIndex(key::IMUsername), user}, {keyIndex(key::IMService), service}});
  im_.add(label(index, ti, false, label::Other), d, ti.prefRank);
}

void Builder::readSocial(int index) {
  const ContentLine& l = card_.lines[size_t(index)];
  std::string_view v = trimmedText(l);
  TypeInfo ti = typeInfo(l);
  const std::string_view* st = param(l, "X-SERVICE-TYPE");
  if (!st) st = param(l, "SERVICE-TYPE");
  // Comes from the service parameter, or else from the first unknown TYPE value, since some
  // writers name the network there; it stays empty when neither is given.
  std::string_view service;
  if (st)
    service = keep(socialServiceFromName(*st));
  else if (!ti.firstUnknown.empty())
    service = keep(socialServiceFromName(ti.firstUnknown));
  const std::string_view* user = param(l, "X-USER");
  const std::string_view* userId = param(l, "X-USERID");
  std::string_view url, username = user ? keep(*user) : std::string_view();
  // Such a value holds a user name and no web address, so url stays empty. An X-USER parameter is
  // preferred to the name in the value; the prefix is eight characters long.
  if (istartsWith(v, "x-apple:")) {
    if (username.empty()) username = v.substr(8);
  } else {
    url = v;
  }
  std::string_view id = userId ? keep(*userId) : std::string_view();
  if (url.empty() && username.empty() && id.empty()) return;
  CardValue d = pairs({{keyIndex(key::SocialURL), url},
                       {keyIndex(key::SocialUsername), username},
                       {keyIndex(key::SocialUserIdentifier), id},
                       {keyIndex(key::SocialService), service}});
  // The first unknown TYPE value names the service, not a label.
  TypeInfo forLabel = ti;
  if (!st) forLabel.firstUnknown = {};
  social_.add(label(index, forLabel, false, label::Other), d, ti.prefRank);
}

// Stores the first picture of the card. It accepts base64 lines and data: URLs, turns links into
// extras, and leaves the card without a picture when the data is empty or malformed.
void Builder::readPhoto(int index) {
  const ContentLine& l = card_.lines[size_t(index)];
  const std::string_view* enc = param(l, ParamKind::Encoding);
  Data& bytes = s_.data;
  bytes.clear();
  if (enc && (iequals(*enc, "B") || iequals(*enc, "BASE64"))) {
    // Text that is no base64 is refused, not turned into a junk picture.
    if (!isBase64Text(l.value)) return;
    base64Decode(l.value, bytes);
  } else {
    std::string_view v = trimSpaces(l.value);
    if (istartsWith(v, "data:")) {
      // In "data:image/png;base64,AAAA" the comma ends the description, which starts after the
      // five characters of "data:". Without a comma nothing is decoded and the empty result is
      // dropped below.
      size_t comma = v.find(',');
      if (comma != std::string_view::npos) {
        std::string_view meta = v.substr(5, comma - 5);
        if (!meta.empty() && meta.back() == '\\') meta.remove_suffix(1);  // "\," escaped
        std::string_view payload = v.substr(comma + 1);
        // The description must end in ";base64", seven characters, for the payload to be base64;
        // otherwise it is percent-encoded text.
        if (meta.size() >= 7 && iequals(meta.substr(meta.size() - 7), ";base64")) {
          if (!isBase64Text(payload)) return;
          base64Decode(payload, bytes);
        } else
          percentDecode(payload, bytes);
      }
    } else if (isBlank(v)) {
      return;  // an empty photo is no photo
    } else {
      addExtra(index);  // a link to a picture elsewhere
      return;
    }
  }
  if (bytes.empty()) return;
  // Tested after decoding, so a second line is kept as an extra only when it really holds a
  // picture.
  if (haveImage_) return addExtra(index);
  // The decoded bytes sit in a buffer that later lines and cards reuse, so the arena gets its own
  // copy.
  auto* p = arena_.make<uint8_t>(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  image_ = {p, bytes.size()};
  haveImage_ = true;
}

void Builder::readAddress(int index) {
  const ContentLine& l = card_.lines[size_t(index)];
  // Padded to the seven parts of ADR, in the order box, extended address, street, city, region,
  // postal code, country, so the indexes below are valid for short values too.
  components(l, comps_, 7);
  for (auto& c : comps_) c = trimSpaces(c);
  // Street, then extended address, then post office box, one per line.
  std::string& street = s_.join;
  street.clear();
  // With the box "Box 1", no extended address and the street "Main 2", the result is "Main 2\nBox
  // 1"; empty parts leave no blank line.
  for (size_t k : {size_t(2), size_t(1), size_t(0)}) {
    if (comps_[k].empty()) continue;
    if (!street.empty()) street.push_back('\n');
    street.append(comps_[k]);
  }
  // One part alone is already in the arena.
  std::string_view streetText = (!comps_[1].empty() || !comps_[0].empty()) ? keep(street)
                                                                           : comps_[2];
  std::string_view countryCode;
  // The code comes from an X-ABADR line in the same item group, wherever in the card that line
  // stands, since the first pass has already recorded its index.
  int g = lineGroup_[size_t(index)];
  if (g >= 0 && groups_[size_t(g)].adrLine >= 0) {
    // A country code is two letters; some writers put a whole formatted
    // address there, which is no code.
    countryCode = trimmedText(card_.lines[size_t(groups_[size_t(g)].adrLine)]);
    bool code = countryCode.size() == 2;
    for (char c : countryCode) code = code && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    if (!code) countryCode = {};
  }
  CardValue value = pairs({{keyIndex(key::Street), streetText},
                           {keyIndex(key::City), comps_[3]},
                           {keyIndex(key::State), comps_[4]},
                           {keyIndex(key::ZIP), comps_[5]},
                           {keyIndex(key::Country), comps_[6]},
                           {keyIndex(key::CountryCode), countryCode}});
  // An address with all parts empty is dropped before a label or a kept line is made for it.
  if (value.kind() == CardValueKind::None) return;
  TypeInfo ti = typeInfo(l);
  std::string_view lab = label(index, ti, false, label::Other);
  // The box and extended address are kept apart in the card's own line.
  keepEntry(index, "ADR", lab, value, !comps_[0].empty() || !comps_[1].empty(), ti);
  address_.add(lab, value, ti.prefRank);
}

// Reads one line by its kind in the second pass. Lines whose property is already filled, or whose
// value does not fit it, mostly go to addExtra; empty values of list-like properties are dropped.
void Builder::readLine(int index) {
  const ContentLine& l = card_.lines[size_t(index)];
  P kind = kinds_[size_t(index)];
  switch (kind) {
    case P::Version:
    case P::Prodid:
      return;
    case P::Label:
      return addExtra(index);
    case P::N: {
      // A card has one name; a second N would make the output invalid.
      if (haveN_) return;
      haveN_ = true;
      // haveN_ is set first, because finish looks for this line again when a group card has no
      // usable FN.
      if (isGroup_) return;
      bool lists = false;
      components(l, comps_, 5, " ", &lists);
      last_ = comps_[0];
      first_ = comps_[1];
      middle_ = comps_[2];
      title_ = comps_[3];
      suffix_ = comps_[4];
      // The joined form loses the limits of the items: "Ann,Mary" is stored as "Ann Mary". The
      // line itself is saved so that finish can add it as a conditional kept line.
      if (lists) {
        std::string& line = s_.line;
        line.clear();
        normalLine(l, false, line);
        nLine_ = keep(line);
      }
      return;
    }
    case P::FN:
      if (!haveFn_) {
        haveFn_ = true;
        fn_ = text(l);
      }
      return;
    case P::Nickname: {
      // 3.0 and 4.0: a comma list of nicknames.
      std::string_view v = decoded(l, scratch_);
      size_t start = 0;
      for (size_t i = 0; i <= v.size(); ++i) {
        if (i < v.size() && v[i] == '\\') {
          ++i;
          continue;
        }
        // In a 2.1 card a comma does not separate, so the whole value makes one nickname.
        if (i < v.size() && (v21_ || v[i] != ',')) continue;
        std::string_view t = trimSpaces(unescape(v.substr(start, std::min(i, v.size()) - start)));
        if (!t.empty()) s_.nicknames.push_back(t);
        start = i + 1;
      }
      return;
    }
    case P::Maiden:
    case P::PhoneticFirst:
    case P::PhoneticMiddle:
    case P::PhoneticLast: {
      bool* have = kind == P::Maiden           ? &haveMaiden_
                   : kind == P::PhoneticFirst  ? &havePhFirst_
                   : kind == P::PhoneticMiddle ? &havePhMiddle_
                                               : &havePhLast_;
      std::string_view* out = kind == P::Maiden           ? &maiden_
                              : kind == P::PhoneticFirst  ? &phFirst_
                              : kind == P::PhoneticMiddle ? &phMiddle_
                                                          : &phLast_;
      // The first line wins, even when its value is empty; a further one is kept as an extra.
      if (*have) return addExtra(index);
      *have = true;
      *out = text(l);
      return;
    }
    case P::Sound: {
      if (!hasTypeValue(l, "X-IRMC-N")) return addExtra(index);
      // Phonetic name of 2.1 handsets: last;first;middle;...
      components(l, comps_, 3);
      // Fills just the parts that no earlier line has set, and marks them as set, so a phonetic
      // name property that follows goes to the extras.
      if (!havePhLast_ && !comps_[0].empty()) {
        havePhLast_ = true;
        phLast_ = comps_[0];
      }
      if (!havePhFirst_ && !comps_[1].empty()) {
        havePhFirst_ = true;
        phFirst_ = comps_[1];
      }
      if (!havePhMiddle_ && !comps_[2].empty()) {
        havePhMiddle_ = true;
        phMiddle_ = comps_[2];
      }
      return;
    }
    case P::Org: {
      if (haveOrg_) return addExtra(index);
      haveOrg_ = true;
      components(l, comps_, 1);
      org_ = comps_[0];
      size_t units = 0;
      std::string& dept = s_.join;
      dept.clear();
      // Everything after the company is a unit. "Acme;Research;;Lab" gives the department
      // "Research, Lab", with the empty unit skipped. dept_ is set to each unit in turn, which is
      // already right when there is just one.
      for (size_t k = 1; k < comps_.size(); ++k) {
        if (comps_[k].empty()) continue;
        if (units++) dept.append(", ");
        dept.append(comps_[k]);
        dept_ = comps_[k];
      }
      // One unit is already in the arena.
      if (units > 1) dept_ = keep(dept);
      return;
    }
    case P::Title:
      if (haveTitle_) return addExtra(index);
      haveTitle_ = true;
      jobTitle_ = text(l);
      return;
    case P::Note: {
      std::string_view t = decoded(l, scratch_);
      // Empty notes before the first real one are ignored. Afterwards each further NOTE line adds
      // a newline and its text, so that all of them end up in the one note property.
      if (t.empty() && !haveNote_) return;
      if (haveNote_) note_.push_back('\n');
      size_t at = note_.size();
      // Makes room for the escaped length, lets unescapeTo write straight into the string, and
      // then cuts it to the length written.
      note_.resize(at + t.size());
      note_.resize(at + unescapeTo(t, note_.data() + at));
      haveNote_ = true;
      return;
    }
    case P::Bday: {
      const std::string_view* valueType = param(l, ParamKind::Value);
      DateParts p;
      // A second birthday, a free text and an unreadable date all remain as extras. haveBday_ is
      // set only after a successful parse, so a readable BDAY line after an unreadable one still
      // counts.
      if (haveBday_ || (valueType && iequals(*valueType, "text")) ||
          !parseDate(decoded(l, scratch_), p))
        return addExtra(index);
      haveBday_ = true;
      birthdayNoYear_ = yearMissing(p, param(l, "X-APPLE-OMIT-YEAR"));
      int64_t y = birthdayNoYear_ ? 1604 : p.year;
      birthday_ = noonOf(y, p.month, p.day);
      // The year is 0 because finish stores these components only when the birthday has no year.
      birthdayComps_ = DateComponents{0, int32_t(p.month), int32_t(p.day)};
      return;
    }
    case P::Email: {
      std::string_view v = trimmedText(l);
      // The scheme is cut before the test for emptiness, so a bare "mailto:" gives no entry.
      if (istartsWith(v, "mailto:")) v.remove_prefix(7);
      if (v.empty()) return;
      TypeInfo ti = typeInfo(l);
      std::string_view lab = label(index, ti, false, label::Other);
      CardValue value = CardValue::ofText(v);
      keepEntry(index, "EMAIL", lab, value, false, ti);
      email_.add(lab, value, ti.prefRank);
      return;
    }
    case P::Tel: {
      std::string_view v = trimmedText(l);
      if (istartsWith(v, "tel:")) v.remove_prefix(4);
      if (v.empty()) return;
      TypeInfo ti = typeInfo(l);
      // Passing true for `phone` turns on the labels for fax, pager, main and iPhone.
      std::string_view lab = label(index, ti, true, label::Other);
      CardValue value = CardValue::ofText(v);
      keepEntry(index, "TEL", lab, value, false, ti);
      phone_.add(lab, value, ti.prefRank);
      return;
    }
    case P::Adr:
      return readAddress(index);
    case P::Url:
    case P::CalUri: {
      std::string_view v = trimmedText(l);
      if (v.empty()) return;
      const std::string_view* hp = kind == P::Url ? param(l, kHomePageParam) : nullptr;
      if (hp && !homePageMarked_) {
        // The marked line wins over one that is only labelled home page.
        haveHomePage_ = homePageMarked_ = true;
        homePage_ = v;
        // With ONLY the address is the home page and no member of the URL list; with other values
        // it becomes both.
        if (iequals(*hp, "ONLY")) return;
      }
      TypeInfo ti = typeInfo(l);
      std::string_view lab = label(index, ti, false, label::Other);
      // Without a marked line, the first URL labelled as home page serves as one, and it stays in
      // the URL list as well.
      if (kind == P::Url && !haveHomePage_ && lab == label::HomePage) {
        haveHomePage_ = true;
        homePage_ = v;
      }
      (kind == P::Url ? urls_ : calUris_).add(lab, CardValue::ofText(v), ti.prefRank);
      return;
    }
    case P::RelatedNames:
    case P::Related:
    case P::Spouse:
    case P::Manager:
    case P::Assistant: {
      std::string_view v = trimmedText(l);
      if (v.empty()) return;
      TypeInfo ti = typeInfo(l);
      std::string_view lab;
      int g = lineGroup_[size_t(index)];
      // A label from the item group says more than the property name, so the fixed labels for
      // spouse, manager and assistant apply only without one.
      bool grouped = g >= 0 && groups_[size_t(g)].labelLine >= 0;
      if (kind == P::Spouse && !grouped)
        lab = label::Spouse;
      else if (kind == P::Manager && !grouped)
        lab = label::Manager;
      else if (kind == P::Assistant && !grouped)
        lab = label::Assistant;
      else
        lab = relatedLabel(index, ti);
      related_.add(lab, CardValue::ofText(v), ti.prefRank);
      return;
    }
    case P::ABDate:
      return readDateEntry(index, label::Other);
    case P::Anniversary:
      return readDateEntry(index, label::Anniversary);
    case P::Aim:
    case P::Jabber:
    case P::Msn:
    case P::Yahoo:
    case P::Icq: {
      std::string_view v = trimmedText(l);
      if (v.empty()) return;
      TypeInfo ti = typeInfo(l);
      PendingMulti& m = kind == P::Aim      ? aim_
                        : kind == P::Jabber ? jabber_
                        : kind == P::Msn    ? msn_
                        : kind == P::Yahoo  ? yahoo_
                                            : icq_;
      m.add(label(index, ti, false, label::Other), CardValue::ofText(v), ti.prefRank);
      return;
    }
    case P::Impp:
      return readImpp(index);
    case P::GoogleTalk:
      return readIM(index, "GoogleTalkInstant");
    case P::Skype:
      return readIM(index, "SkypeInstant");
    case P::QQ:
      return readIM(index, "QQInstant");
    case P::GaduGadu:
      return readIM(index, "GaduGaduInstant");
    case P::ImAddress:
      return readIM(index, {});
    case P::SocialProfile:
      return readSocial(index);
    case P::Photo:
      return readPhoto(index);
    case P::ShowAs: {
      std::string_view v = trimmedText(l);
      if (iequals(v, "COMPANY")) {
        // Clears the low three bits before setting the value 1, leaving the other flags alone.
        flags_ = (flags_ & ~int64_t(7)) | 1;
        haveFlags_ = true;
      } else if (!iequals(v, "PERSON")) {
        addExtra(index);
      }
      return;
    }
    case P::PersonFlags: {
      std::string_view v = trimmedText(l);
      // A decimal integer, optionally signed, and nothing else (too large
      // a number stands for the largest one, as strtoll reads it).
      bool plus = v.size() > 1 && v[0] == '+' && v[1] != '-';
      long long n = 0;
      auto [end, ec] = std::from_chars(v.data() + plus, v.data() + v.size(), n);
      if (ec == std::errc::result_out_of_range)
        n = v[plus] == '-' ? LLONG_MIN : LLONG_MAX;
      else if (ec != std::errc())
        end = nullptr;
      // All characters must have been used. With a number out of range, from_chars still reports
      // the end of the digits, so the test holds for clamped values too.
      if (v.empty() || end != v.data() + v.size()) return addExtra(index);
      exactFlags_ = n;
      return;
    }
    case P::Kind:
    case P::ServerKind: {
      std::string_view v = trimmedText(l);
      if (iequals(v, "group")) return;  // seen in the first pass
      // KIND can mark the card as a company, with the same effect as X-ABSHOWAS. The server's own
      // kind property does so for no value and is kept as an extra unless it says group.
      if (kind == P::Kind && (iequals(v, "org") || iequals(v, "organization"))) {
        flags_ = (flags_ & ~int64_t(7)) | 1;
        haveFlags_ = true;
        return;
      }
      if (kind == P::Kind && iequals(v, "individual")) return;
      return addExtra(index);
    }
    case P::Member: {
      std::string_view v = trimmedText(l);
      // Members are stored as bare identifiers, without the nine characters of the prefix.
      if (istartsWith(v, "urn:uuid:")) v.remove_prefix(9);
      if (!v.empty()) s_.members.push_back(v);
      return;
    }
    case P::Uid:
      if (!haveUid_) {
        haveUid_ = true;
        uid_ = trimmedText(l);
      }
      return;
    case P::ABUid:
      if (abuid_.empty()) abuid_ = trimmedText(l);
      return;
    case P::Rev:
    case P::Created: {
      bool& have = kind == P::Rev ? haveRev_ : haveCreated_;
      DateParts p;
      // A date that can't be read is dropped and does not set the flag, so a later readable line
      // of the same kind still counts.
      if (have || !parseDate(decoded(l, scratch_), p)) return;
      have = true;
      (kind == P::Rev ? modification_ : creation_) = instantOf(p);
      return;
    }
    case P::ABLabel:
    case P::ABAdr: {
      int g = lineGroup_[size_t(index)];
      // The property in the same group has used or will use this line. In a group without a known
      // property it goes to the extras with the lines it belongs to.
      if (g >= 0 && groups_[size_t(g)].mapped) return;  // read with its property
      return addExtra(index);
    }
    case P::Unknown:
      return addExtra(index);
  }
}

// The two passes can't be merged: VERSION decides how values are decoded, KIND decides how names
// are read, and an X-ABLabel may stand after the property it labels. All three must be known
// before the first value is read.
bool Builder::build(VCardParts& out) {
  const size_t n = card_.lines.size();
  kinds_.resize(n);
  // Starts every line at -1, no group; the vector still has the previous card's content otherwise.
  lineGroup_.assign(n, -1);
  // First pass: version, kinds, groups.
  for (size_t i = 0; i < n; ++i) {
    const ContentLine& l = card_.lines[i];
    P k = classify(l.name);
    kinds_[i] = k;
    if (k == P::Version) {
      std::string_view v = trimSpaces(l.value);
      v21_ = !v.empty() && (v[0] == '2' || v[0] == '1');
      v40_ = !v.empty() && v[0] == '4';
    } else if (k == P::Kind || k == P::ServerKind) {
      if (iequals(trimSpaces(l.value), "group")) isGroup_ = true;
    }
    // A card with nothing but VERSION and PRODID is refused. An unknown property is enough to make
    // a card usable, since it is kept as an extra.
    if (k != P::Version && k != P::Prodid) usable_ = true;
    if (l.group.empty()) continue;
    int g = findGroup(l.group);
    if (g < 0) {
      g = int(groups_.size());
      // Only groups after the 32nd go into the map, matching the linear search in findGroup.
      groups_.push_back({l.group});
      if (groups_.size() > kLinearGroups) groupIndex_.emplace(lowerKey(l.group), g);
    }
    lineGroup_[i] = g;
    Group& gr = groups_[size_t(g)];
    ++gr.lines;
    if (k == P::ABLabel) {
      // The first label line of a group counts; later ones do not replace it.
      if (gr.labelLine < 0) gr.labelLine = int(i);
    } else if (k == P::ABAdr) {
      if (gr.adrLine < 0) gr.adrLine = int(i);
    } else if (k != P::Unknown) {
      gr.mapped = true;
    }
  }
  if (!usable_) return false;
  // A group whose only lines are unknown keeps its X-ABLabel and X-ABADR
  // lines with them, as extras.
  for (auto& g : groups_)
    if (!g.mapped) {
      g.labelLine = -1;
      g.adrLine = -1;
    }
  for (size_t i = 0; i < n; ++i) readLine(int(i));
  finish(out);
  return true;
}

namespace {

// Properties go into the card in key order (the order below is that of
// the property names).
void putValue(PropertyList& props, uint16_t name, int32_t type, CardValue v) {
  CardProperty p;
  p.nameIndex = name;
  p.type = int16_t(type);
  p.value = v;
  props.push_back(p);
}

void putString(PropertyList& props, uint16_t name, std::string_view v) {
  // Empty strings make no property at all.
  if (!v.empty()) putValue(props, name, kStringProperty, CardValue::ofText(v));
}

}  // namespace

// Runs after all lines are read. The name fallback must come first, since the kept lines are
// fingerprinted with the final name parts; the properties follow, and the arrays are copied into
// the arena last.
void Builder::finish(VCardParts& out) {
  PropertyList& props = s_.props;
  auto putMulti = [&](uint16_t name, int32_t type, const PendingMulti& m) {
    if (m.entries.empty()) return;
    CardProperty p;
    p.nameIndex = name;
    p.type = int16_t(type);
    // The entries vector belongs to the Scratch and is cleared for the next card, so the card gets
    // a copy of exactly the needed size.
    CardEntry* e = arena_.make<CardEntry>(m.entries.size());
    std::copy(m.entries.begin(), m.entries.end(), e);
    p.value = CardValue::ofEntries({e, m.entries.size()});
    // Without a preference on any entry the primary index keeps its default.
    if (m.bestRank != INT_MAX) p.primary = int32_t(m.bestIndex);
    props.push_back(p);
  };
  bool named =
      !(first_.empty() && last_.empty() && middle_.empty() && title_.empty() && suffix_.empty());
  std::string_view groupName;
  if (isGroup_) {
    groupName = haveFn_ ? fn_ : std::string_view();
    if (groupName.empty() && haveN_) {
      // A group's N holds its name first.
      for (size_t i = 0; i < card_.lines.size(); ++i)
        if (kinds_[i] == P::N) {
          // Reads the N line afresh, because readLine stopped before splitting it for a group.
          components(card_.lines[i], comps_, 1);
          groupName = comps_[0];
          break;
        }
    }
  } else if (!named && haveFn_ && !fn_.empty() && fn_ != org_) {
    // No structured name: the formatted name is all there is, unless it
    // only repeats the company or an e-mail address.
    bool isEmail = false;
    for (const auto& e : email_.entries)
      if (e.value.text() == fn_) isEmail = true;
    // Set before the formatted name is derived below, so that the comparison with FN already sees
    // it as the first name.
    if (!isEmail) first_ = fn_;
  }
  std::string_view nickname;
  if (!s_.nicknames.empty()) {
    std::string& joined = s_.join;
    joined.clear();
    for (size_t k = 0; k < s_.nicknames.size(); ++k) {
      if (k) joined.append(", ");
      joined.append(s_.nicknames[k]);
    }
    nickname = s_.nicknames.size() == 1 ? s_.nicknames[0] : keep(joined);
  }
  // Writes ":" and the items as a 3.0 comma list, with separators inside an item escaped: "Al" and
  // "B,o" give ":Al,B\,o". The result views s_.line and must be used before that buffer is written
  // again.
  auto escapedRest = [&](std::span<const std::string_view> items) {
    std::string& rest = s_.line;
    rest.assign(":");
    for (size_t k = 0; k < items.size(); ++k) {
      if (k) rest.push_back(',');
      for (char c : items[k]) {
        if (c == '\\' || c == ',' || c == ';') rest.push_back('\\');
        if (c == '\n') {
          rest.append("\\n");
          continue;
        }
        rest.push_back(c);
      }
    }
    return std::string_view(rest);
  };
  if (s_.nicknames.size() > 1) {
    // Several nicknames: the list is kept, the schema holds them joined.
    std::string_view parts[] = {"NICKNAME", nickname};
    addKept("NICKNAME", parts, escapedRest(s_.nicknames));
  }
  if (!nLine_.empty() && !isGroup_) {
    std::string_view parts[] = {"N", last_, first_, middle_, title_, suffix_};
    // substr(1) cuts the one-letter name, which addKept writes itself. The fingerprint is made
    // from the parts as the card stores them, not from the line.
    addKept("N", parts, nLine_.substr(1));
  }
  if (!isGroup_ && haveFn_ && !fn_.empty()) {
    // The card's formatted name, when it is not the one the name parts give.
    std::string_view firstEmail =
        email_.entries.empty() ? std::string_view() : email_.entries.front().value.text();
    NameParts np{title_, first_, middle_, last_, suffix_, org_, firstEmail,
                 exactFlags_ ? *exactFlags_ : flags_};
    std::string& derived = s_.join;
    derived.clear();
    // Derives the name a reader of the stored parts would arrive at. The FN line is kept only when
    // it says something else, and its fingerprint covers the derived name.
    appendFormattedName(np, derived);
    if (derived != fn_) {
      std::string_view parts[] = {"FN", derived};
      addKept("FN", parts, escapedRest({&fn_, 1}));
    }
  }
  std::string_view recordId;
  // An X-ABUID of a known record kind is preferred, then a UID of one. An X-ABUID of an unknown
  // kind is written as an extra only when UID gives no record id either.
  if (recordKindFromId(abuid_) != RecordKind::Unknown) {
    recordId = abuid_;
  } else if (recordKindFromId(uid_) != RecordKind::Unknown) {
    recordId = uid_;
  } else if (!abuid_.empty()) {
    std::string& line = s_.line;
    line.assign("X-ABUID:");
    line.append(abuid_);
    extras_.push_back(keep(line));
  }

  putMulti(propertyIndex(prop::OtherDates), kMultiDateProperty, dates_);
  // As soon as one date lacks its year, all dates are also stored as components, so that both
  // lists have the same entries in the same order. The primary date passes rank 1 and the others
  // INT_MAX, which carries the primary mark over.
  if (anyDateNoYear_ && !dates_.entries.empty()) {
    PendingMulti& comps = s_.multi[mDateComps];
    for (size_t i = 0; i < dates_.entries.size(); ++i)
      comps.add(dates_.entries[i].label, CardValue::ofComponents(s_.dateComps[i]),
                dates_.bestRank != INT_MAX && i == dates_.bestIndex ? 1 : INT_MAX);
    putMulti(propertyIndex(prop::OtherDateComponents), kMultiDateComponentsProperty, comps);
  }
  putString(props, propertyIndex(prop::Department), dept_);
  if (exactFlags_)
    putValue(props, propertyIndex(prop::PersonFlags), kIntegerProperty, CardValue::ofInteger(*exactFlags_));
  else if (haveFlags_)
    putValue(props, propertyIndex(prop::PersonFlags), kIntegerProperty, CardValue::ofInteger(flags_));
  putMulti(propertyIndex(prop::RelatedNames), kMultiStringProperty, related_);
  putMulti(propertyIndex(prop::AIMInstant), kMultiStringProperty, aim_);
  putMulti(propertyIndex(prop::Address), kMultiDictionaryProperty, address_);
  if (haveBday_) {
    putValue(props, propertyIndex(prop::Birthday), kDateProperty, CardValue::ofDate(birthday_));
    if (birthdayNoYear_)
      putValue(props, propertyIndex(prop::BirthdayComponents), kDateComponentsProperty,
               CardValue::ofComponents(birthdayComps_));
  }
  if (haveCreated_) putValue(props, propertyIndex(prop::Creation), kDateProperty, CardValue::ofDate(creation_));
  putMulti(propertyIndex(prop::Email), kMultiStringProperty, email_);
  putString(props, propertyIndex(prop::First), first_);
  putString(props, propertyIndex(prop::FirstPhonetic), phFirst_);
  putString(props, propertyIndex(prop::GroupName), groupName);
  putString(props, propertyIndex(prop::HomePage), homePage_);
  putMulti(propertyIndex(prop::ICQInstant), kMultiStringProperty, icq_);
  putMulti(propertyIndex(prop::InstantMessage), kMultiDictionaryProperty, im_);
  putMulti(propertyIndex(prop::JabberInstant), kMultiStringProperty, jabber_);
  putString(props, propertyIndex(prop::JobTitle), jobTitle_);
  putString(props, propertyIndex(prop::Last), last_);
  putString(props, propertyIndex(prop::LastPhonetic), phLast_);
  putMulti(propertyIndex(prop::MSNInstant), kMultiStringProperty, msn_);
  putString(props, propertyIndex(prop::MaidenName), maiden_);
  putString(props, propertyIndex(prop::Middle), middle_);
  putString(props, propertyIndex(prop::MiddlePhonetic), phMiddle_);
  if (haveRev_)
    putValue(props, propertyIndex(prop::Modification), kDateProperty, CardValue::ofDate(modification_));
  putString(props, propertyIndex(prop::Nickname), nickname);
  if (haveNote_) putValue(props, propertyIndex(prop::Note), kStringProperty, CardValue::ofText(keep(note_)));
  putString(props, propertyIndex(prop::Organization), org_);
  putMulti(propertyIndex(prop::Phone), kMultiStringProperty, phone_);
  putString(props, propertyIndex(prop::Suffix), suffix_);
  putString(props, propertyIndex(prop::Title), title_);
  putString(props, propertyIndex(prop::UID), recordId);
  putMulti(propertyIndex(prop::URLs), kMultiStringProperty, urls_);
  putMulti(propertyIndex(prop::YahooInstant), kMultiStringProperty, yahoo_);
  putMulti(propertyIndex(prop::CalendarURIs), kMultiStringProperty, calUris_);
  putMulti(propertyIndex(prop::SocialProfile), kMultiDictionaryProperty, social_);

  // Kept lines in one order whatever the card's: the plain ones as read,
  // then the conditional ones in the order the writer writes them.
  auto rank = [](std::string_view x) {
    std::string_view name, fp, rest;
    // A plain extra gets 0 and sorts before all conditional ones. N gives 1, FN 2 and so on to ADR
    // with 6; a conditional line with another name gets 7.
    if (!parseKeptLine(x, name, fp, rest)) return 0;
    static constexpr std::string_view kOrder[] = {"N", "FN", "NICKNAME", "EMAIL", "TEL", "ADR"};
    for (size_t i = 0; i < std::size(kOrder); ++i)
      if (iequals(name, kOrder[i])) return int(i) + 1;
    return int(std::size(kOrder)) + 1;
  };
  // Must be a stable sort: lines of equal rank, such as several TEL lines, have to keep the order
  // in which they were read.
  std::stable_sort(extras_.begin(), extras_.end(),
                   [&](std::string_view a, std::string_view b) { return rank(a) < rank(b); });

  auto* ps = arena_.make<CardProperty>(props.size());
  std::copy(props.begin(), props.end(), ps);
  out.props = {ps, props.size()};
  auto* xs = arena_.make<std::string_view>(extras_.size());
  std::copy(extras_.begin(), extras_.end(), xs);
  out.extras = {xs, extras_.size()};
  auto* ms = arena_.make<std::string_view>(s_.members.size());
  std::copy(s_.members.begin(), s_.members.end(), ms);
  out.members = {ms, s_.members.size()};
  out.isGroup = isGroup_;
  // A UID that only repeats the record id came from the UID property.
  if (uid_ != abuid_) out.uid = uid_;
  out.hasImage = haveImage_;
  out.image = image_;
}

namespace {

// A card may hold up to this much text (so that every value fits the
// card's sixteen-byte value).
constexpr size_t kLargestCard = size_t(1) << 30;

// One per thread, so cards can be built on several threads at once. Within a thread just one
// Builder may be at work, since it clears and fills this object.
thread_local Scratch tScratch;

}  // namespace

// Builds the card in an arena and hands the memory over at the end. It answers false, with `card`
// untouched, when the text is too large or the lines hold nothing usable.
bool CardMaker::build(const RawCard& raw, CardSlab& slab, VCard& card) {
  size_t text = 0;
  for (const ContentLine& l : raw.lines) text += l.raw.size();
  // Comes before the arena is sized, which also keeps the doubling below far from overflow on a
  // 64-bit platform.
  if (text > kLargestCard) return false;
  // The card's memory: about twice its text at most (decoding shrinks it,
  // the arrays of properties and entries add to it). A card that takes
  // more spills into blocks of its own.
  size_t need = 2 * text + 1024;
  // Small cards share the slab's memory; a card that needs more than the limit gets an arena of
  // its own.
  bool shared = need <= CardSlab::kLargestShared;
  CardArena arena = shared ? slab.arenaFor(need) : CardArena(need);
  VCardParts parts;
  if (!Builder(raw, tScratch, arena).build(parts)) return false;
  // The head lies in the same arena as the arrays it points to, so the card's blocks hold
  // everything together.
  auto* head = arena.make<VCard::Head>(1);
  head->props = parts.props;
  head->extras = parts.extras;
  head->members = parts.members;
  head->uid = parts.uid;
  head->image = parts.image;
  head->hasImage = parts.hasImage;
  head->isGroup = parts.isGroup;
  // Read after the last allocation, the head's own included, so that it covers the whole card.
  head->bytes = arena.taken();
  // The card takes hold of its memory here, through the slab for a shared arena or by taking over
  // the blocks of its own one. head_ points into that memory, so the two are set together.
  card.blocks_ = shared ? slab.keep(arena, head) : arena.release();
  card.head_ = head;
  return true;
}

}  // namespace ab::vcard_detail
