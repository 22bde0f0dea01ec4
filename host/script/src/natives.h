// Objects of the interpreter's own classes, for the built-ins and the host
// binding (which converts them to and from host values).
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "interp.h"

namespace xkt::script {

struct DictObj final : NativeObj {
  std::vector<std::pair<Value, Value>> entries;  // insertion order
  std::unordered_map<std::string, size_t> index;
  using NativeObj::NativeObj;
  static std::string keyOf(const Value& k);
};

struct DateObj final : NativeObj {
  double secs = 0;  // since 1970-01-01 UTC
  using NativeObj::NativeObj;
};

struct MemObj final : NativeObj {
  std::string bytes;
  using NativeObj::NativeObj;
};

struct FileObj final : NativeObj {
  std::string path;  // absolute
  using NativeObj::NativeObj;
};

Value newDictionary();
void dictionaryPut(Value& d, const Value& k, Value v);
Value newDate(double secs);
double dateSeconds(const Value& v);
Value dateFromParts(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s);
void dateParts(const Value& v, int64_t out[6]);
Value newMemoryBlock(std::string bytes);
Value newFolderItem(std::string path);
double nowSecondsExported();

inline bool isNative(const Value& v, NativeClass& c) {
  return v.isObj() && v.kind() == ObjKind::Native && static_cast<NativeObj*>(v.o())->ncls == &c;
}

}  // namespace xkt::script
