#include "tables.h"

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

std::string imServiceFromName(std::string_view name) {
  for (const auto& n : kImNames)
    if (iequals(n.name, name)) return std::string(n.service);
  return std::string(name);
}

ImppSpelling imppSpelling(std::string_view service) {
  for (const auto& s : kImSpellings)
    if (s.service == service) return {std::string(s.serviceType), s.scheme};
  return {std::string(service), "x-apple"};
}

std::string socialServiceFromName(std::string_view name) {
  for (auto s : kSocialServices)
    if (iequals(s, name)) return std::string(s);
  return std::string(name);
}

}  // namespace ab::vcard_detail
