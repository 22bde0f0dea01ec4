/*
 * Converts between the spellings vCard lines use and the names the address book holds,
 * fingerprints values for kept lines, and joins name parts into one display name. Service lookups
 * scan small constant tables: imServiceFromName yields the constant by which imppSpelling then
 * finds the outgoing spelling. All fingerprints run through one hash type, and its fixed-width
 * digits are what appendKeptLine is given and parseKeptLine cuts out again. No function keeps
 * state between calls, but several return views into their arguments, so the caller's text must
 * outlive them.
 */
#include "tables.h"

#include "core/constants.h"
#include "text.h"

namespace ab::vcard_detail {

namespace {

struct ServiceName {
  std::string_view name;
  std::string_view service;
};

// Spellings seen in X-SERVICE-TYPE values and IMPP schemes.
constexpr ServiceName kImNames[] = {
    {"AIMInstant", "AIMInstant"},
    {"aim", "AIMInstant"},
    {"JabberInstant", "JabberInstant"},
    {"jabber", "JabberInstant"},
    {"xmpp", "JabberInstant"},
    {"MSNInstant", "MSNInstant"},
    {"msn", "MSNInstant"},
    {"msnim", "MSNInstant"},
    {"YahooInstant", "YahooInstant"},
    {"yahoo", "YahooInstant"},
    {"ymsgr", "YahooInstant"},
    {"ICQInstant", "ICQInstant"},
    {"icq", "ICQInstant"},
    {"SkypeInstant", "SkypeInstant"},
    {"skype", "SkypeInstant"},
    {"callto", "SkypeInstant"},
    {"QQInstant", "QQInstant"},
    {"qq", "QQInstant"},
    {"GoogleTalkInstant", "GoogleTalkInstant"},
    {"googletalk", "GoogleTalkInstant"},
    {"google talk", "GoogleTalkInstant"},
    {"gtalk", "GoogleTalkInstant"},
    {"FacebookInstant", "FacebookInstant"},
    {"facebook", "FacebookInstant"},
    {"GaduGaduInstant", "GaduGaduInstant"},
    {"gadugadu", "GaduGaduInstant"},
    {"gadu-gadu", "GaduGaduInstant"},
    {"gg", "GaduGaduInstant"},
};

struct Spelling {
  std::string_view service, serviceType, scheme;
};
// Several services share a scheme, so the scheme alone does not identify one: "xmpp" reads back as
// JabberInstant even when written for GoogleTalkInstant. The serviceType column carries the
// difference, so each of its spellings needs a match in kImNames.
constexpr Spelling kImSpellings[] = {
    {"AIMInstant", "AIM", "aim"},
    {"JabberInstant", "Jabber", "xmpp"},
    {"MSNInstant", "MSN", "msnim"},
    {"YahooInstant", "Yahoo", "ymsgr"},
    {"ICQInstant", "ICQ", "icq"},
    {"SkypeInstant", "Skype", "skype"},
    {"QQInstant", "QQ", "x-apple"},
    {"GoogleTalkInstant", "GoogleTalk", "xmpp"},
    {"FacebookInstant", "Facebook", "xmpp"},
    {"GaduGaduInstant", "GaduGadu", "x-apple"},
};

constexpr std::string_view kSocialServices[] = {"twitter", "facebook", "linkedin",
                                                "flickr",  "myspace",  "sinaweibo"};

}  // namespace

std::string_view imServiceFromName(std::string_view name) {
  for (const auto& n : kImNames)
    if (iequals(n.name, name)) return n.service;
  // The fallback is the caller's own view, valid only as long as the text behind `name`; a table
  // hit lasts for the whole program.
  return name;
}

ImppSpelling imppSpelling(std::string_view service) {
  // Compares exactly, so the service must already be in its constant spelling: "aim" misses the
  // table and comes back as {"aim", "x-apple"}.
  for (const auto& s : kImSpellings)
    if (s.service == service) return {std::string(s.serviceType), s.scheme};
  return {std::string(service), "x-apple"};
}

std::string_view socialServiceFromName(std::string_view name) {
  for (auto s : kSocialServices)
    if (iequals(s, name)) return s;
  return name;
}

namespace {

struct Fnv {
  uint64_t h = 1469598103934665603ULL;
  void add(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    // The xor with 0 changes nothing; it stands for the closing zero byte, and the multiplication
    // does the mixing. Without this step {"ab", "c"} and {"a", "bc"} would hash alike.
    h ^= 0;
    h *= 1099511628211ULL;
  }
  std::string_view hex(char (&out)[kKeptForDigits]) const {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Highest four bits first: i = 0 shifts by 60, i = 15 by 0. Leading zeros are kept, so the
    // width is always the 16 that parseKeptLine cuts off.
    for (size_t i = 0; i < kKeptForDigits; ++i) out[i] = kDigits[(h >> (60 - 4 * i)) & 15];
    return {out, kKeptForDigits};
  }
  std::string hex() const {
    char out[kKeptForDigits];
    return std::string(hex(out));
  }
};

}  // namespace

std::string fingerprint(std::initializer_list<std::string_view> parts) {
  char buf[kKeptForDigits];
  return std::string(fingerprintInto({parts.begin(), parts.size()}, buf));
}

std::string_view fingerprintInto(std::span<const std::string_view> parts,
                                 char (&buf)[kKeptForDigits]) {
  Fnv f;
  for (auto p : parts) f.add(p);
  return f.hex(buf);
}

std::string entryFingerprint(std::string_view name, std::string_view label, const Value& value) {
  Fnv f;
  f.add(name);
  f.add(label);
  if (const auto* s = value.get<std::string>()) {
    f.add(*s);
  } else if (const auto* d = value.get<Dictionary>()) {
    // Keys are hashed in iteration order, so the order matters. A value that is not a string adds
    // only its key.
    for (const auto& [k, v] : *d) {
      f.add(k);
      if (const auto* vs = v.get<std::string>()) f.add(*vs);
    }
  }
  return f.hex();
}

void appendKeptLine(std::string& out, std::string_view name, std::string_view fp,
                    std::string_view rest) {
  // The 12 covers the parameter name (9 characters) plus ';' and '='.
  out.reserve(out.size() + name.size() + fp.size() + rest.size() + 12);
  out.append(name);
  out.push_back(';');
  out.append(kKeptForParam);
  out.push_back('=');
  out.append(fp);
  out.append(rest);
}

bool parseKeptLine(std::string_view line, std::string_view& name, std::string_view& fp,
                   std::string_view& rest) {
  // A ':' found first means the line has no parameters, so a ';' inside the value, as in "FN:a;b",
  // is not mistaken for one.
  size_t semi = line.find_first_of(";:");
  if (semi == std::string_view::npos || line[semi] != ';') return false;
  std::string_view r = line.substr(semi + 1);
  if (!istartsWith(r, kKeptForParam) || r.size() < kKeptForParam.size() + 1 ||
      r[kKeptForParam.size()] != '=')
    return false;
  r.remove_prefix(kKeptForParam.size() + 1);
  if (r.size() < kKeptForDigits) return false;
  // The outputs are set only once every check has passed. "FN;X-XKT-FOR=0123456789abcdef:Ann"
  // gives "FN", the 16 digits and ":Ann".
  name = line.substr(0, semi);
  fp = r.substr(0, kKeptForDigits);
  rest = r.substr(kKeptForDigits);
  return true;
}

bool splitKeptLine(std::string_view line, std::string_view& name, std::string_view& fp,
                   std::string& plain) {
  std::string_view rest;
  if (!parseKeptLine(line, name, fp, rest)) return false;
  // `name` and `rest` still point into `line`, so `plain` must not be the string that `line`
  // views.
  plain.assign(name);
  plain.append(rest);
  return true;
}

bool LabelTypes::has(std::string_view v) const {
  // Stops at n because the unused slots are empty views, which an empty `v` would otherwise match.
  for (size_t i = 0; i < n; ++i)
    if (iequals(t[i], v)) return true;
  return false;
}

LabelTypes labelTypes(std::string_view vname, std::string_view lab) {
  if (iequals(vname, "X-ABDATE") || iequals(vname, "X-ABRELATEDNAMES")) return {};
  if (iequals(vname, "TEL")) {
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

std::string formattedName(const NameParts& n) {
  std::string fn;
  appendFormattedName(n, fn);
  return fn;
}

void appendFormattedName(const NameParts& n, std::string& out) {
  // A company without an organization falls through and is named from its parts like a person.
  if ((n.flags & 7) != 0 && !n.organization.empty()) {
    out.append(n.organization);
    return;
  }
  bool lastFirst = (n.flags & 0x38) == 0x10;
  std::string_view parts[5] = {n.title, lastFirst ? n.last : n.first, lastFirst ? n.first : n.middle,
                               lastFirst ? n.middle : n.last, n.suffix};
  // `out` may already hold text, so blanks and the check for an empty result count only what this
  // call appends.
  size_t start = out.size();
  for (auto part : parts) {
    if (part.empty()) continue;
    if (out.size() > start) out.push_back(' ');
    out.append(part);
  }
  if (out.size() > start) return;
  out.append(!n.organization.empty() ? n.organization : n.firstEmail);
}

}  // namespace ab::vcard_detail
