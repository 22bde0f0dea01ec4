// vCard 3.0 output.
#include "core/constants.h"
#include "tables.h"
#include "text.h"
#include "vcard.h"

#include <cmath>
#include <ctime>
#include <unordered_map>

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
  kSlots
};

struct Slots {
  const Value* v[kSlots] = {};

  explicit Slots(const Properties& props) {
    static const std::unordered_map<std::string_view, Slot> kSlotOf = {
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
    for (const auto& [name, value] : props) {
      auto it = kSlotOf.find(name);
      if (it != kSlotOf.end()) v[it->second] = &value;
    }
  }

  const std::string* str(Slot s) const { return v[s] ? v[s]->get<std::string>() : nullptr; }
  std::string_view view(Slot s) const {
    const std::string* p = str(s);
    return p ? std::string_view(*p) : std::string_view();
  }
  const MultiValue* multi(Slot s) const {
    if (!v[s]) return nullptr;
    auto* p = v[s]->get<MultiValuePtr>();
    return p && *p ? p->get() : nullptr;
  }
  const Date* date(Slot s) const {
    const Date* d = v[s] ? v[s]->get<Date>() : nullptr;
    return d && std::isfinite(d->seconds) && std::fabs(d->seconds) < 1e14 ? d : nullptr;
  }
  const int64_t* integer(Slot s) const { return v[s] ? v[s]->get<int64_t>() : nullptr; }
  const DateComponents* comps(Slot s) const { return v[s] ? v[s]->get<DateComponents>() : nullptr; }
};

const std::string* dictString(const Dictionary& d, std::string_view k) {
  for (const auto& [key, value] : d)
    if (key == k) return value.get<std::string>();
  return nullptr;
}

// The calendar day a Date stands for, taken in the local time zone: noon
// UTC (the platform's form) and local midnight both give the intended day.
bool localDay(const Date& d, int64_t& y, unsigned& m, unsigned& day) {
  if (!std::isfinite(d.seconds) || std::fabs(d.seconds) > 1e14) return false;
  time_t t = time_t(std::floor(d.seconds)) + kUnixToReference;
  struct tm tm {};
  if (localtime_r(&t, &tm)) {
    y = int64_t(tm.tm_year) + 1900;
    m = unsigned(tm.tm_mon + 1);
    day = unsigned(tm.tm_mday);
    return true;
  }
  const auto c = xkt::civil::civilFromDays(int64_t(std::floor(double(t) / 86400.0)));
  y = c.year, m = unsigned(c.month), day = unsigned(c.day);
  return true;
}

void appendDigits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v && n < 20);
  while (n < width) buf[n++] = '0';
  while (n) out.push_back(buf[--n]);
}

void appendDay(std::string& out, int64_t y, unsigned m, unsigned d) {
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
  int64_t s = int64_t(std::floor(date.seconds)) + kUnixToReference;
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

enum class Kind { Email, Phone, Address, Url, Date, Related, IM, Social };

// The TYPE values that spell a label for a kind of property; empty for a
// label that goes into an item group.
struct Spelled {
  std::string_view t[3];
  size_t n = 0;
};
Spelled typesFor(Kind kind, std::string_view lab) {
  if (kind == Kind::Date || kind == Kind::Related) return {};
  if (kind == Kind::Phone) {
    if (lab == label::Work) return {{"WORK", "VOICE"}, 2};
    if (lab == label::Home) return {{"HOME", "VOICE"}, 2};
    if (lab == label::Mobile) return {{"CELL", "VOICE"}, 2};
    if (lab == label::Main) return {{"MAIN"}, 1};
    if (lab == label::HomeFAX) return {{"HOME", "FAX"}, 2};
    if (lab == label::WorkFAX) return {{"WORK", "FAX"}, 2};
    if (lab == kOtherFAXLabel) return {{"FAX"}, 1};
    if (lab == label::Pager) return {{"PAGER"}, 1};
    if (lab == label::iPhone) return {{"IPHONE", "CELL", "VOICE"}, 3};
    return {};
  }
  if (lab == label::Work) return {{"WORK"}, 1};
  if (lab == label::Home) return {{"HOME"}, 1};
  return {};
}

class Writer {
 public:
  explicit Writer(const VCardPerson& p) : p_(p), s_(p.props) {}
  std::string run();

 private:
  // Content line assembly.
  void begin(std::string_view group, std::string_view name) {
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
  void labelLine(const std::string& group, std::string_view lab) {
    begin(group, "X-ABLabel");
    startValue();
    text(lab);
    end();
  }

  void names();
  void multi(std::string_view vname, Kind kind, const MultiValue* mv, bool homePageToo = false);
  void entryValue(Kind kind, const Value& v, size_t index);
  bool entryUsable(Kind kind, const Value& v) const;
  void dates();
  void urls();
  void flags();
  void photo();

  const VCardPerson& p_;
  Slots s_;
  std::string out_;
  std::string line_;
  std::vector<std::string> usedGroups_;
  int nextItem_ = 1;
  // Other dates: the components entries, to tell year-less dates.
  const MultiValue* dateComps_ = nullptr;
};

void Writer::paramValue(std::string_view v) {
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

void Writer::text(std::string_view v) {
  size_t i = 0, n = v.size();
  while (i < n) {
    size_t run = i;
    while (run < n) {
      char c = v[run];
      if (c == '\\' || c == ',' || c == ';' || c == '\n' || c == '\r') break;
      ++run;
    }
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
      default:  // a line break: CR LF, CR or LF
        line_.append("\\n");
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
  size_t pos = 0, limit = 75;
  while (pos < l.size()) {
    size_t take = std::min(limit, l.size() - pos);
    if (pos + take < l.size()) {
      // Never cut a UTF-8 sequence: end the piece before its lead byte.
      size_t t = take;
      while (t > 0 && (static_cast<unsigned char>(l[pos + t]) & 0xC0) == 0x80) --t;
      // Nor end a piece with '=': in a quoted-printable line kept from a
      // 2.1 card that would read as a soft line break.
      while (t > 1 && l[pos + t - 1] == '=') --t;
      if (t > 0) take = t;
    }
    if (pos) out_.push_back(' ');
    out_.append(l, pos, take);
    out_.append("\r\n");
    pos += take;
    limit = 74;
  }
}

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

  // The formatted name, as the person is shown.
  int64_t flags = 0;
  if (const int64_t* f = s_.integer(sPersonFlags)) flags = *f;
  std::string fn;
  std::string_view org = s_.view(sOrganization);
  if ((flags & 7) != 0 && !org.empty()) {
    fn = org;
  } else {
    bool lastFirst = (flags & 0x38) == 0x10;
    std::string_view parts[5] = {title, lastFirst ? last : first, middle, lastFirst ? first : last,
                                 suffix};
    if (lastFirst) std::swap(parts[2], parts[3]);
    for (auto part : parts) {
      if (part.empty()) continue;
      if (!fn.empty()) fn.push_back(' ');
      fn.append(part);
    }
    bool named =
        !(last.empty() && first.empty() && middle.empty() && title.empty() && suffix.empty());
    if (!named) {
      if (!org.empty()) {
        fn = org;
      } else if (const MultiValue* em = s_.multi(sEmail)) {
        for (const auto& e : em->entries)
          if (auto* s = e.value.get<std::string>(); s && !s->empty()) {
            fn = *s;
            break;
          }
      }
    }
  }
  begin({}, "FN");
  startValue();
  text(fn);
  end();
}

bool Writer::entryUsable(Kind kind, const Value& v) const {
  switch (kind) {
    case Kind::Address:
    case Kind::IM:
    case Kind::Social:
      return v.is<Dictionary>();
    case Kind::Date:
      if (auto* d = v.get<Date>()) return std::isfinite(d->seconds) && std::fabs(d->seconds) < 1e14;
      return v.is<DateComponents>();
    default:
      return v.is<std::string>();
  }
}

void Writer::entryValue(Kind kind, const Value& v, size_t index) {
  switch (kind) {
    case Kind::Address: {
      const Dictionary& d = v.as<Dictionary>();
      auto part = [&](std::string_view k) {
        const std::string* s = dictString(d, k);
        if (s) text(*s);
      };
      startValue();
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
      if (!comps && dateComps_ && index < dateComps_->entries.size())
        comps = dateComps_->entries[index].value.get<DateComponents>();
      if (comps && comps->year == 0 && comps->month >= 1 && comps->month <= 12 && comps->day >= 1 &&
          comps->day <= 31) {
        param("X-APPLE-OMIT-YEAR", "1604");
        startValue();
        appendDay(line_, 1604, unsigned(comps->month), unsigned(comps->day));
        return;
      }
      int64_t y = 0;
      unsigned m = 1, d = 1;
      if (const Date* date = v.get<Date>()) {
        localDay(*date, y, m, d);
      } else {
        y = comps->year;
        m = unsigned(comps->month);
        d = unsigned(comps->day);
      }
      startValue();
      appendDay(line_, y, m, d);
      return;
    }
    case Kind::IM: {
      const Dictionary& d = v.as<Dictionary>();
      const std::string* user = dictString(d, key::IMUsername);
      const std::string* service = dictString(d, key::IMService);
      ImppSpelling sp = imppSpelling(service ? std::string_view(*service) : std::string_view());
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

void Writer::multi(std::string_view vname, Kind kind, const MultiValue* mv, bool homePageToo) {
  if (!mv) return;
  size_t primary = SIZE_MAX;
  if (!mv->primaryIdentifier.empty())
    for (size_t i = 0; i < mv->entries.size(); ++i)
      if (mv->entries[i].identifier == mv->primaryIdentifier) primary = i;
  const std::string* homePage = homePageToo ? s_.str(sHomePage) : nullptr;
  bool homePageDone = false;
  for (size_t i = 0; i < mv->entries.size(); ++i) {
    const MultiEntry& e = mv->entries[i];
    if (!entryUsable(kind, e.value)) continue;
    Spelled sp = typesFor(kind, e.label);
    const std::string* countryCode = nullptr;
    if (kind == Kind::Address) countryCode = dictString(e.value.as<Dictionary>(), key::CountryCode);
    bool needGroup = sp.n == 0 || (countryCode && !countryCode->empty());
    std::string group = needGroup ? itemName() : std::string();
    begin(group, vname);
    if (kind == Kind::Email) type("INTERNET");
    if (kind == Kind::Social) {
      const std::string* service = dictString(e.value.as<Dictionary>(), key::SocialService);
      if (service && !service->empty()) type(*service);
    }
    for (size_t k = 0; k < sp.n; ++k) type(sp.t[k]);
    if (i == primary) type("pref");
    if (homePage && !homePageDone && e.value.as<std::string>() == *homePage) {
      param(kHomePageParam, "1");
      homePageDone = true;
    }
    entryValue(kind, e.value, i);
    end();
    if (sp.n == 0) labelLine(group, e.label);
    if (countryCode && !countryCode->empty()) {
      begin(group, "X-ABADR");
      startValue();
      text(*countryCode);
      end();
    }
  }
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
    for (size_t i = 0; aligned && i < d->entries.size(); ++i)
      if (c->entries[i].label != d->entries[i].label) aligned = false;
    dateComps_ = aligned ? c : nullptr;
    multi("X-ABDATE", Kind::Date, d);
    dateComps_ = nullptr;
  } else if (c) {
    multi("X-ABDATE", Kind::Date, c);
  }
}

void Writer::flags() {
  const int64_t* f = s_.integer(sPersonFlags);
  if (!f) return;
  if ((*f & 7) == 1) {
    begin({}, "X-ABShowAs");
    startValue();
    line_.append("COMPANY");
    end();
  }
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

std::string Writer::run() {
  // Item groups that extra lines use are not handed out again.
  for (const auto& x : p_.extras) {
    std::string_view l = x.line;
    size_t stop = l.find_first_of(";:");
    size_t dot = l.substr(0, stop).find('.');
    if (dot != std::string_view::npos) usedGroups_.emplace_back(l.substr(0, dot));
  }
  out_.reserve(1024 + (p_.image ? p_.image->size() * 4 / 3 + p_.image->size() / 40 : 0));
  out_.append("BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//xkt//AddressBook vCard 1.0//EN\r\n");
  names();
  auto simple = [&](std::string_view vname, Slot slot) {
    const std::string* s = s_.str(slot);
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
  simple("NICKNAME", sNickname);
  const std::string* org = s_.str(sOrganization);
  const std::string* dept = s_.str(sDepartment);
  if ((org && !org->empty()) || (dept && !dept->empty())) {
    begin({}, "ORG");
    startValue();
    if (org) text(*org);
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
  if (bcompsValid && bcomps->year == 0) {
    begin({}, "BDAY");
    param("X-APPLE-OMIT-YEAR", "1604");
    startValue();
    appendDay(line_, 1604, unsigned(bcomps->month), unsigned(bcomps->day));
    end();
  } else if (bday || bcompsValid) {
    int64_t y = 0;
    unsigned m = 1, d = 1;
    if (bday) {
      localDay(*bday, y, m, d);
    } else {
      y = bcomps->year;
      m = unsigned(bcomps->month);
      d = unsigned(bcomps->day);
    }
    begin({}, "BDAY");
    startValue();
    appendDay(line_, y, m, d);
    end();
  }
  flags();
  photo();
  for (const auto& x : p_.extras) {
    std::string_view l = x.line;
    size_t stop = l.find_first_of(";:");
    std::string_view name = l.substr(0, stop);
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    name = trimSpaces(name);
    if (stop == std::string_view::npos || name.empty() || iequals(name, "BEGIN") ||
        iequals(name, "END") || iequals(name, "VERSION"))
      continue;
    line_.clear();
    for (char c : l)
      if (c != '\r' && c != '\n') line_.push_back(c);
    end();
  }
  if (p_.isGroup) {
    out_.append("X-ADDRESSBOOKSERVER-KIND:group\r\n");
    for (const auto& m : p_.memberUIDs) {
      if (m.empty()) continue;
      begin({}, "X-ADDRESSBOOKSERVER-MEMBER");
      startValue();
      bool hasScheme = m.find(':') != std::string::npos || m.find('@') != std::string::npos;
      if (!hasScheme) line_.append("urn:uuid:");
      text(m);
      end();
    }
  }
  const std::string* recordId = s_.str(sUID);
  std::string_view uid = !p_.uid.empty() ? std::string_view(p_.uid)
                         : recordId      ? std::string_view(*recordId)
                                         : std::string_view();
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
    appendTimestamp(line_, *m);
    end();
  }
  out_.append("END:VCARD\r\n");
  return std::move(out_);
}

}  // namespace

std::string writeVCard(const VCardPerson& person) { return Writer(person).run(); }

}  // namespace ab
