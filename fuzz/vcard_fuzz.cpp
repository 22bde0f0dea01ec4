// The vCard reader on any bytes: every card is read, and what was read is
// written back and read again (the writer must accept whatever the reader
// makes).
#include "vcard/vcard.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& person : ab::readAllVCards(bytes)) {
    std::string text = ab::writeVCard(person);
    (void)ab::readVCard(text);
  }
  (void)ab::readVCard(bytes);
  return 0;
}
