// Address layouts. Each country's layout is a list of lines; a line is a list
// of fields, each with the separator written before it when an earlier field
// of the line is present.
#include "address_format.h"

#include <cctype>

namespace abfw {

namespace {

enum Field { Street, City, State, Zip, Country };

struct Item {
  const char* sep;
  Field field;
};
using Line = std::vector<Item>;
using Layout = std::vector<Line>;

// Street / ZIP City / Country: most of Western and Northern Europe.
const Layout kEurope = {{{"", Street}}, {{"", Zip}, {" ", City}}, {{"", State}}, {{"", Country}}};
// Italy, Spain: the province follows the city on the same line.
const Layout kSouthEurope = {{{"", Street}}, {{"", Zip}, {" ", City}, {" ", State}}, {{"", Country}}};
// United Kingdom, Ireland: town, county and postcode on lines of their own.
const Layout kBritish = {{{"", Street}}, {{"", City}}, {{"", State}}, {{"", Zip}}, {{"", Country}}};
// United States: City, ST ZIP.
const Layout kUS = {{{"", Street}}, {{"", City}, {", ", State}, {" ", Zip}}, {{"", Country}}};
// Canada, Australia: City ST ZIP.
const Layout kCityStateZip = {{{"", Street}}, {{"", City}, {" ", State}, {" ", Zip}}, {{"", Country}}};
// Mexico: ZIP City, State.
const Layout kMexico = {{{"", Street}}, {{"", Zip}, {" ", City}, {", ", State}}, {{"", Country}}};
// Japan: postcode first, then prefecture and city, then the street.
const Layout kJapan = {{{"", Zip}}, {{"", State}, {" ", City}}, {{"", Street}}, {{"", Country}}};
// China: from the largest unit down, postcode last.
const Layout kChina = {{{"", State}, {" ", City}}, {{"", Street}}, {{"", Zip}}, {{"", Country}}};
// Brazil: City - ST, then the CEP.
const Layout kBrazil = {{{"", Street}}, {{"", City}, {" - ", State}}, {{"", Zip}}, {{"", Country}}};
// Elsewhere: Street / City State ZIP / Country.
const Layout kFallback = kCityStateZip;

const Layout& layoutFor(std::string code) {
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const europe[] = {"de", "at", "ch", "li", "fr", "mc", "be", "nl", "lu",
                                       "pt", "dk", "se", "no", "fi", "is", "gr", "ad", "sm"};
  for (const char* c : europe)
    if (code == c) return kEurope;
  if (code == "it" || code == "es" || code == "va") return kSouthEurope;
  if (code == "gb" || code == "uk" || code == "ie") return kBritish;
  if (code == "us" || code == "pr") return kUS;
  if (code == "ca" || code == "au") return kCityStateZip;
  if (code == "mx") return kMexico;
  if (code == "jp") return kJapan;
  if (code == "cn") return kChina;
  if (code == "br") return kBrazil;
  return kFallback;
}

}  // namespace

std::vector<AddressPiece> layoutAddress(const AddressParts& parts, std::string_view countryCode) {
  auto text = [&](Field f) -> const std::string& {
    switch (f) {
      case Street: return parts.street;
      case City: return parts.city;
      case State: return parts.state;
      case Zip: return parts.zip;
      default: return parts.country;
    }
  };
  static const char* const keys[] = {"Street", "City", "State", "ZIP", "Country"};
  std::vector<AddressPiece> out;
  for (const Line& line : layoutFor(std::string(countryCode))) {
    bool any = false;
    for (const Item& item : line) {
      const std::string& t = text(item.field);
      if (t.empty()) continue;
      if (!any && !out.empty()) out.push_back({"\n", ""});
      if (any && *item.sep != '\0') out.push_back({item.sep, ""});
      out.push_back({t, keys[item.field]});
      any = true;
    }
  }
  return out;
}

}  // namespace abfw
