#include "ids.h"

#include <cstdio>
#include <random>

namespace ab {

std::string makeUUID() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  uint64_t a = gen(), b = gen();
  // Version 4, variant 1.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

std::string makeRecordId(RecordKind kind) {
  return makeUUID() + (kind == RecordKind::Group ? ":ABGroup" : ":ABPerson");
}

RecordKind recordKindFromId(std::string_view uid) {
  auto ends = [&](std::string_view suffix) {
    return uid.size() > suffix.size() && uid.substr(uid.size() - suffix.size()) == suffix;
  };
  if (ends(":ABPerson")) return RecordKind::Person;
  if (ends(":ABGroup")) return RecordKind::Group;
  return RecordKind::Unknown;
}

}  // namespace ab
