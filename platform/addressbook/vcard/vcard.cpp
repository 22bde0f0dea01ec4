#include "vcard.h"

#include "lexer.h"
#include "reader.h"

#include <cstring>

namespace ab {

std::optional<VCardPerson> readVCard(std::string_view bytes) {
  std::string storage;
  vcard_detail::CardScanner scanner(vcard_detail::normalizeInput(bytes, storage));
  vcard_detail::RawCard card;
  while (scanner.next(card))
    if (auto person = vcard_detail::buildPerson(card)) return person;
  return std::nullopt;
}

std::vector<VCardPerson> readAllVCards(std::string_view bytes) {
  std::string storage;
  std::string_view data = vcard_detail::normalizeInput(bytes, storage);
  vcard_detail::CardScanner scanner(data);
  vcard_detail::RawCard card;
  std::vector<VCardPerson> out;
  // Room for as many cards as there are block starts in the usual spelling.
  size_t blocks = 0;
  for (const char* p = data.data(); p;) {
    p = static_cast<const char*>(
        memmem(p, size_t(data.data() + data.size() - p), "BEGIN:VCARD", 11));
    if (p) {
      ++blocks;
      p += 11;
    }
  }
  out.reserve(blocks);
  while (scanner.next(card))
    if (auto person = vcard_detail::buildPerson(card)) out.push_back(std::move(*person));
  return out;
}

}  // namespace ab
