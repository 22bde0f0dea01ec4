#include "vcard.h"

#include "card.h"
#include "lexer.h"
#include "reader.h"

#include <cstring>

namespace ab {

std::optional<VCardPerson> readVCard(std::string_view bytes) {
  if (auto card = readCard(bytes)) return card->toPerson();
  return std::nullopt;
}

std::vector<VCardPerson> readAllVCards(std::string_view bytes) {
  std::string storage;
  std::string_view data = vcard_detail::normalizeInput(bytes, storage);
  vcard_detail::CardScanner scanner(data);
  vcard_detail::RawCard raw;
  std::vector<VCardPerson> out;
  // One card at a time, so that one arena is held at a time.
  VCard card;
  while (scanner.next(raw))
    if (vcard_detail::CardMaker::build(raw, card)) out.push_back(card.toPerson());
  return out;
}

}  // namespace ab
