// The store's blob decoder on any bytes: decoding must answer false for
// damaged data, never read past it; what decodes encodes and decodes again
// to the same encoding (values compared by encoding, as a NaN is not equal
// to itself).
#include "core/codec.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view blob(reinterpret_cast<const char*>(data), size);
  ab::Properties props;
  if (ab::codec::decodeProperties(blob, props)) {
    std::string once = ab::codec::encodeProperties(props);
    ab::Properties again;
    if (!ab::codec::decodeProperties(once, again) || ab::codec::encodeProperties(again) != once) std::abort();
  }
  ab::codec::forEachProperty(blob, [&](std::string_view name, std::string_view encoded) {
    std::string_view found;
    ab::codec::findProperty(blob, name, found);
    ab::Value v;
    (void)ab::codec::decodeValue(encoded, v);
    return true;
  });
  std::vector<ab::ExtraLine> extras;
  (void)ab::codec::decodeExtras(blob, extras);
  return 0;
}
