// The store's blob decoder on any bytes: decoding must answer false for
// damaged data, never read past it; what decodes encodes and decodes again
// to the same encoding (values compared by encoding, as a NaN is not equal
// to itself). The same bytes as the searchable text the file keeps (record
// and column forms) are read without reading past them, and the text made
// of a properties blob reads back.
#include "core/codec.h"
#include "core/search_index.h"
#include "core/search_text.h"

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

  namespace st = ab::detail::searchtext;
  std::string text;
  if (st::appendRecordText(blob, text) && !st::forEachRecordProperty(text, [](std::string_view, bool, std::string_view) {}))
    std::abort();
  ab::detail::StringColumn single(false), multi(true);
  auto add = [&](bool m, std::string_view entries) {
    ab::detail::StringColumn& col = m ? multi : single;
    col.beginPosition();
    st::addEntries(col, entries);
    (void)st::sizeOfEntries(entries, m);
  };
  st::forEachRecordProperty(blob, [&](std::string_view, bool m, std::string_view entries) { add(m, entries); });
  bool columnMulti = size > 0 && data[0] != 0;
  st::forEachColumnRecord(blob, [&](int64_t, std::string_view entries) { add(columnMulti, entries); });
  single.finish();
  multi.finish();
  return 0;
}
