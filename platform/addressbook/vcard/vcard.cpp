#include "vcard.h"

#include "card.h"

namespace ab {

std::optional<VCardPerson> readVCard(std::string_view bytes) {
  if (auto card = readCard(bytes)) return card->toPerson();
  return std::nullopt;
}

std::vector<VCardPerson> readAllVCards(std::string_view bytes) {
  std::vector<VCardPerson> out;
  // One card at a time, so that one arena is held at a time.
  forEachCard(bytes, [&](VCard& c) {
    out.push_back(c.toPerson());
    return true;
  });
  return out;
}

}  // namespace ab
