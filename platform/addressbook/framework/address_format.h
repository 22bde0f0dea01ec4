// Postal address layout by country.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace abfw {

// One piece of a laid-out address: the text and the dictionary key it came
// from (empty for separators and line breaks).
struct AddressPiece {
  std::string text;
  std::string key;
};

struct AddressParts {
  std::string street, city, state, zip, country;
};

// Lays out the parts by the conventions of the country (a two-letter code,
// any case). Empty parts and the separators around them are left out.
std::vector<AddressPiece> layoutAddress(const AddressParts& parts, std::string_view countryCode);

}  // namespace abfw
