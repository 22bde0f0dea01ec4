// Objects of the interpreter's own classes, for the built-ins and the host
// binding (which converts them to and from host values).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "interp.h"

namespace xkt::script {

// A Dictionary, Date, MemoryBlock and FolderItem are the host's own objects: the script
// holds the host object, so one handed to a plug-in (and changed there) is
// the object the script sees. A host object has at most one script wrapper
// at a time (wrapHostObject finds it), so identity survives the crossing.
struct HostBuiltinObj : NativeObj {
  xkt::host::Object obj;
  HostBuiltinObj(NativeClass* c, xkt::host::Object o);
  ~HostBuiltinObj() override;
};

// Keys and values are host values: what has a host form crosses as such,
// a script's own object (an array, a script class's instance, a delegate)
// as an Opaque host object that carries it (HostBinding::itemToHost).
struct DictObj final : HostBuiltinObj {
  using HostBuiltinObj::HostBuiltinObj;
};

struct DateObj final : HostBuiltinObj {
  using HostBuiltinObj::HostBuiltinObj;
  // The moment, in seconds since 1970-01-01 UTC (with fractions).
  double secs() const;
  void setSecs(double s) const;
};

struct MemObj final : HostBuiltinObj {
  using HostBuiltinObj::HostBuiltinObj;
  std::span<std::byte> bytes() const;
  std::string_view view() const;
};

struct FileObj final : HostBuiltinObj {
  using HostBuiltinObj::HostBuiltinObj;
  std::string path() const;  // absolute
};

Value newDictionary();
// The host object of a script Dictionary, Date, MemoryBlock or FolderItem;
// null for any other object.
HostBuiltinObj* asHostBuiltin(Obj* o);
Value newDate(double secs);
double dateSeconds(const Value& v);
Value dateFromParts(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s);
void dateParts(const Value& v, int64_t out[6]);
Value newMemoryBlock(std::string_view bytes);
Value newFolderItem(std::string path);
// The script value of a host Dictionary, Date, MemoryBlock or FolderItem (its one wrapper);
// nil for another object.
Value wrapHostBuiltin(const xkt::host::Object& o);
double nowSecondsExported();

inline bool isNative(const Value& v, NativeClass& c) {
  return v.isObj() && v.kind() == ObjKind::Native && static_cast<NativeObj*>(v.o())->ncls == &c;
}

}  // namespace xkt::script
