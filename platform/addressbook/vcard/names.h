// The property names and dictionary keys a read card can hold, so that a
// card keeps a small number for each instead of a view. Private to the
// vcard library.
#pragma once

#include "core/constants.h"

#include <cstdint>
#include <string_view>

namespace ab::vcard_detail {

// A name's position is the number that stands for it. Reader code asks propertyIndex for the
// position by name, and the reader's PropertyList takes its capacity from the length of this
// array.
inline constexpr std::string_view kCardPropertyNames[] = {
    prop::AIMInstant,
    prop::Address,
    prop::Birthday,
    prop::BirthdayComponents,
    prop::CalendarURIs,
    prop::Creation,
    prop::Department,
    prop::Email,
    prop::First,
    prop::FirstPhonetic,
    prop::GroupName,
    prop::HomePage,
    prop::ICQInstant,
    prop::InstantMessage,
    prop::JabberInstant,
    prop::JobTitle,
    prop::Last,
    prop::LastPhonetic,
    prop::MSNInstant,
    prop::MaidenName,
    prop::Middle,
    prop::MiddlePhonetic,
    prop::Modification,
    prop::Nickname,
    prop::Note,
    prop::Organization,
    prop::OtherDateComponents,
    prop::OtherDates,
    prop::PersonFlags,
    prop::Phone,
    prop::RelatedNames,
    prop::SocialProfile,
    prop::Suffix,
    prop::Title,
    prop::UID,
    prop::URLs,
    prop::YahooInstant,
};

inline constexpr std::string_view kCardKeyNames[] = {
    key::Street,
    key::City,
    key::State,
    key::ZIP,
    key::Country,
    key::CountryCode,
    key::IMUsername,
    key::IMService,
    key::SocialURL,
    key::SocialUsername,
    key::SocialUserIdentifier,
    key::SocialService,
};

// Runs in the compiler and answers the position of a name, so propertyIndex(prop::AIMInstant) is 0
// and propertyIndex(prop::Address) is 1.
consteval uint16_t propertyIndex(std::string_view name) {
  for (size_t i = 0; i < std::size(kCardPropertyNames); ++i)
    if (kCardPropertyNames[i] == name) return uint16_t(i);
  // Reaching a throw ends constant evaluation, so a name that is not in the array stops the build
  // instead of giving a wrong number.
  throw "not a property a card holds";
}

// Works as propertyIndex does but answers a single byte, which limits kCardKeyNames to 256
// entries; key::City gives 1.
consteval uint8_t keyIndex(std::string_view name) {
  for (size_t i = 0; i < std::size(kCardKeyNames); ++i)
    if (kCardKeyNames[i] == name) return uint8_t(i);
  throw "not a key a card holds";
}

}  // namespace ab::vcard_detail
