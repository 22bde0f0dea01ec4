/*
 * Makes identifiers as text and reads a record's kind back from the suffix that makeRecordId
 * appends to a UUID. Provisional identifiers are written backwards into the caller's buffer, and
 * only the std::string form copies them.
 */
#include "ids.h"

#include <random>

namespace ab {

std::string makeUUID() {
  // One generator per thread, seeded on first use, so calls need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  uint64_t a = gen(), b = gen();
  // Version 4, variant 1.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  // 8-4-4-4-12 upper-case hex digits, written by hand: this runs for every
  // multi-value entry a vCard or the database yields, and snprintf is slow.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(36, '-');
  char* p = out.data();
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) p[i] = kHex[v & 0xF], v >>= 4;
    p += digits + 1;
  };
  put(a >> 32, 8);
  put((a >> 16) & 0xffff, 4);
  put(a & 0xffff, 4);
  put(b >> 48, 4);
  put(b & 0xffffffffffffULL, 12);
  return out;
}

std::string_view writeProvisionalIdentifier(size_t index, char (&buf)[24]) {
  char* e = buf + sizeof buf;
  char* p = e;
  // A do loop, so index 0 still gives one digit. A 64-bit index has at most 20 digits, which with
  // the prefix take 21 of the 24 bytes.
  do {
    *--p = char('0' + index % 10);
    index /= 10;
  } while (index);
  *--p = '\x1f';
  return std::string_view(p, size_t(e - p));
}

std::string makeProvisionalIdentifier(size_t index) {
  char buf[24];
  return std::string(writeProvisionalIdentifier(index, buf));
}

std::string makeRecordId(RecordKind kind) {
  return makeUUID() + (kind == RecordKind::Group ? ":ABGroup" : ":ABPerson");
}

RecordKind recordKindFromId(std::string_view uid) {
  auto ends = [&](std::string_view suffix) {
    // Strictly longer: a bare suffix with no id before it is Unknown.
    return uid.size() > suffix.size() && uid.substr(uid.size() - suffix.size()) == suffix;
  };
  if (ends(":ABPerson")) return RecordKind::Person;
  if (ends(":ABGroup")) return RecordKind::Group;
  return RecordKind::Unknown;
}

}  // namespace ab
