// The vCard reader on any bytes: every card is read, each field of the
// card model is looked at (so that a view into freed or foreign memory
// shows), and what was read is written back and read again (the writer
// must accept whatever the reader makes).
#include "vcard/card.h"
#include "vcard/vcard.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

volatile size_t gSink;

size_t look(std::string_view s) {
  size_t h = s.size();
  for (char c : s) h = h * 31 + static_cast<unsigned char>(c);
  return h;
}

size_t look(const ab::CardValue& v) {
  size_t h = look(v.text()) + size_t(v.integer()) + size_t(v.components().day);
  for (const ab::CardPair& p : v.pairs()) h += look(p.key()) + look(p.value());
  for (const ab::CardEntry& e : v.entries()) h += look(e.label) + look(e.value);
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t h = 0;
  for (const ab::VCard& card : ab::readCards(bytes)) {
    for (const ab::CardProperty& p : card.properties()) h += look(p.name()) + look(p.value);
    for (std::string_view x : card.extras()) h += look(x);
    for (std::string_view m : card.memberUIDs()) h += look(m);
    h += look(card.uid());
    if (auto image = card.image()) h += image->size() + (*image)[0];
  }
  gSink = h;
  for (const auto& person : ab::readAllVCards(bytes)) {
    std::string text = ab::writeVCard(person);
    (void)ab::readVCard(text);
  }
  (void)ab::readVCard(bytes);
  return 0;
}
