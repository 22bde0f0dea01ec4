// Script values: a small tagged value with intrusive reference counting.
#pragma once

#include <xkt/host/value.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xkt::script {

struct Type;
struct ScriptClass;
struct NativeClass;
class HostClassInfo;

enum class ObjKind : uint8_t { String, Array, Script, Host, Native };

// Every heap value derives from Obj. A Value owns one reference.
struct Obj {
  uint32_t refs = 0;
  ObjKind kind;
  explicit Obj(ObjKind k) : kind(k) {}
  virtual ~Obj() = default;
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
};

// Runs the script destructor of script objects, then deletes.
void destroyObj(Obj* o);
inline void incRef(Obj* o) { ++o->refs; }
inline void decRef(Obj* o) {
  if (--o->refs == 0) destroyObj(o);
}

struct StrObj final : Obj {
  std::string s;
  // The host's string of the same text, once one was received from the host
  // or made for it: a script string crosses to the host and back once, and
  // is passed as that same host string afterwards (script strings never
  // change).
  mutable xkt::host::String host;
  // That host string boxed as a variant, once one was passed where a
  // variant is taken (variants never change either).
  mutable xkt::host::Object variant;
  explicit StrObj(std::string v) : Obj(ObjKind::String), s(std::move(v)) {}
};

enum class Tag : uint8_t { Nil, Bool, Int, Dbl, Str, Obj };

class Value {
 public:
  Value() { u_.i = 0; }
  ~Value() {
    if (tag_ >= Tag::Str) decRef(u_.o);
  }
  Value(const Value& v) : tag_(v.tag_), u_(v.u_) {
    if (tag_ >= Tag::Str) incRef(u_.o);
  }
  Value(Value&& v) noexcept : tag_(v.tag_), u_(v.u_) { v.tag_ = Tag::Nil; }
  Value& operator=(const Value& v) {
    if (v.tag_ >= Tag::Str) incRef(v.u_.o);
    Tag ot = tag_;
    U ou = u_;
    tag_ = v.tag_;
    u_ = v.u_;
    if (ot >= Tag::Str) decRef(ou.o);
    return *this;
  }
  Value& operator=(Value&& v) noexcept {
    if (this != &v) {
      Tag ot = tag_;
      U ou = u_;
      tag_ = v.tag_;
      u_ = v.u_;
      v.tag_ = Tag::Nil;
      if (ot >= Tag::Str) decRef(ou.o);
    }
    return *this;
  }

  static Value boolean(bool b) {
    Value v;
    v.tag_ = Tag::Bool;
    v.u_.b = b;
    return v;
  }
  static Value integer(int64_t i) {
    Value v;
    v.tag_ = Tag::Int;
    v.u_.i = i;
    return v;
  }
  static Value real(double d) {
    Value v;
    v.tag_ = Tag::Dbl;
    v.u_.d = d;
    return v;
  }
  static Value str(std::string s);
  static Value str(std::string_view s) { return str(std::string(s)); }
  static Value str(const char* s) { return str(std::string(s)); }
  // Takes a new reference on o (o may be freshly allocated with refs == 0).
  static Value object(Obj* o) {
    Value v;
    if (!o) return v;
    v.tag_ = o->kind == ObjKind::String ? Tag::Str : Tag::Obj;
    v.u_.o = o;
    incRef(o);
    return v;
  }

  // Gives up the reference without releasing it.
  Obj* detach() {
    Obj* p = o();
    tag_ = Tag::Nil;
    return p;
  }

  Tag tag() const { return tag_; }
  bool isNil() const { return tag_ == Tag::Nil; }
  bool isBool() const { return tag_ == Tag::Bool; }
  bool isInt() const { return tag_ == Tag::Int; }
  bool isDbl() const { return tag_ == Tag::Dbl; }
  bool isNum() const { return tag_ == Tag::Int || tag_ == Tag::Dbl; }
  bool isStr() const { return tag_ == Tag::Str; }
  bool isObj() const { return tag_ == Tag::Obj; }
  bool b() const { return u_.b; }
  int64_t i() const { return u_.i; }
  double d() const { return u_.d; }
  double num() const { return tag_ == Tag::Int ? double(u_.i) : u_.d; }
  const std::string& s() const { return static_cast<StrObj*>(u_.o)->s; }
  StrObj* strObj() const { return static_cast<StrObj*>(u_.o); }
  Obj* o() const { return tag_ >= Tag::Str ? u_.o : nullptr; }
  ObjKind kind() const { return u_.o->kind; }

 private:
  union U {
    bool b;
    int64_t i;
    double d;
    Obj* o;
  };
  Tag tag_ = Tag::Nil;
  U u_;
};

// A script array: a reference object with an element type.
struct ArrayObj final : Obj {
  const Type* elem;
  std::vector<Value> v;
  // Multi-dimensional arrays: the size of each dimension (v holds the
  // elements row by row); empty for an array of one dimension.
  std::vector<size_t> dims;
  // Every element is known to be nil or of the plug-in class `elem`: set
  // when an array from a plug-in was checked element by element as it was
  // made. It stays true, since every store converts to `elem`.
  bool conforming = false;
  explicit ArrayObj(const Type* e) : Obj(ObjKind::Array), elem(e) {}
};

// An instance of a class written in the script. When the class derives from
// a plug-in class, `host` holds the host object of the run-time subclass.
struct ScriptObj final : Obj {
  ScriptClass* cls;
  std::vector<Value> fields;
  Value host;
  // AddHandler: per event (lower-case name), the delegates attached.
  std::vector<std::pair<std::string, Value>> handlers;
  explicit ScriptObj(ScriptClass* c) : Obj(ObjKind::Script), cls(c) {}
};

// Objects of the interpreter's own classes (Dictionary, Date, ...).
struct NativeObj : Obj {
  NativeClass* ncls;
  explicit NativeObj(NativeClass* c) : Obj(ObjKind::Native), ncls(c) {}
};

// Case-insensitive comparison as the dialect compares strings.
int compareFold(std::string_view a, std::string_view b);
bool equalFold(std::string_view a, std::string_view b);
std::string lower(std::string_view s);  // ASCII lower case, for names
std::string upperUnicode(std::string_view s);
std::string lowerUnicode(std::string_view s);
std::string foldKey(std::string_view s);  // case-folded form for hashing
// The folded form with, for each of its bytes (and one past the end), the
// offset in `s` of the character it came from.
std::string foldKeyMapped(std::string_view s, std::vector<size_t>& origin);

// UTF-8 helpers: lengths and offsets in code points.
size_t utf8Length(std::string_view s);
size_t utf8Offset(std::string_view s, size_t cp);  // byte offset of code point cp
void appendUtf8(std::string& out, uint32_t cp);
uint32_t firstCodePoint(std::string_view s);

std::string formatDouble(double d);
std::string formatNumber(double d, std::string_view typeRef);

}  // namespace xkt::script
