// Script values and the handles that own host strings and host objects.
//
// Ownership: String, Object and Array each hold one reference (a lock) on
// what they point at and give it back when they go; copying takes another.
// adopt() takes over a reference the caller already owns (a new instance, a
// result a plug-in function handed over); retain() takes one of its own.
//
// Value is what scripts pass around: nil, Boolean, the numbers (Integer is
// 64-bit), String, Object, Array, and Variant (a host variant object kept as
// it is). Values returned by calls declared "As Variant" arrive unboxed: a
// variant holding 5 as Int32 comes back as Value::int32(5).
#pragma once

#include <xkt/plugin_interface.h>

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#define XKT_HOST_API __attribute__((visibility("default")))

namespace xkt::host {

class Class;
class Value;

namespace detail {
struct HostClass;
struct PropertyInfo;
struct MethodInfo;
}  // namespace detail

// ---- Errors ----------------------------------------------------------------

// A call the host cannot make (no such class, method or property, no
// overload for the arguments, a declaration it cannot parse), or a C++
// exception that escaped a plug-in function.
class XKT_HOST_API HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that is no plug-in, or a plug-in without REALPluginMain.
class XKT_HOST_API LoadError : public HostError {
 public:
  using HostError::HostError;
};

// ---- Host strings ----------------------------------------------------------

class XKT_HOST_API String {
 public:
  String() noexcept = default;  // the absent string: how the host passes ""
  String(const String& other) noexcept;
  String(String&& other) noexcept : s_(other.s_) { other.s_ = nullptr; }
  String& operator=(const String& other) noexcept;
  String& operator=(String&& other) noexcept;
  ~String();

  static String adopt(REALstringStruct* s) noexcept;
  static String retain(REALstringStruct* s) noexcept;
  // UTF-8 text; "" gives the absent string.
  static String fromUtf8(std::string_view text);
  // Bytes in the given CoreFoundation encoding, as they are (not checked).
  static String fromBytes(const void* bytes, size_t length, uint32_t encoding);

  REALstringStruct* get() const noexcept { return s_; }
  REALstringStruct* release() noexcept {
    REALstringStruct* s = s_;
    s_ = nullptr;
    return s;
  }
  bool empty() const noexcept { return s_ == nullptr || s_->length == 0; }
  std::string_view bytes() const noexcept;
  uint32_t encoding() const noexcept;
  // The text as UTF-8 (converted from the string's encoding; "" when it does
  // not convert).
  std::string utf8() const;
  intptr_t refCount() const noexcept;

 private:
  REALstringStruct* s_ = nullptr;
};

// ---- Host objects ----------------------------------------------------------

class XKT_HOST_API Object {
 public:
  Object() noexcept = default;
  Object(std::nullptr_t) noexcept {}
  Object(const Object& other) noexcept;
  Object(Object&& other) noexcept : o_(other.o_) { other.o_ = nullptr; }
  Object& operator=(const Object& other) noexcept;
  Object& operator=(Object&& other) noexcept;
  ~Object();

  static Object adopt(REALobjectStruct* o) noexcept;
  static Object retain(REALobjectStruct* o) noexcept;

  REALobjectStruct* get() const noexcept { return o_; }
  REALobjectStruct* release() noexcept {
    REALobjectStruct* o = o_;
    o_ = nullptr;
    return o;
  }
  explicit operator bool() const noexcept { return o_ != nullptr; }
  friend bool operator==(const Object& a, const Object& b) noexcept { return a.o_ == b.o_; }

  Class cls() const noexcept;
  std::string_view className() const noexcept;
  // The object is of the named class or a subclass (case-insensitive).
  bool isA(std::string_view className) const noexcept;
  bool isArray() const noexcept;
  intptr_t refCount() const noexcept;
  // The instance data block of the object's class (of the nearest class in
  // its chain that has one); null for a nil object.
  void* dataBlock() const noexcept;

  // Properties, methods and events by name (case-insensitive), searching the
  // class and its superclasses. args are mutable: ByRef parameters receive
  // what the plug-in stored. Script exceptions raised by the plug-in arrive
  // as ScriptException; host failures as HostError.
  Value get(std::string_view property) const;
  void set(std::string_view property, const Value& value) const;
  Value call(std::string_view method, std::span<Value> args = {}) const;
  Value call(std::string_view method, std::initializer_list<Value> args) const;
  // The assignment form: `obj.method(args) = value`, served by the method's
  // setter or by an overload whose last parameter is declared Assigns.
  void assign(std::string_view method, std::span<Value> args, const Value& value) const;

  // A handler for one of the object's events, used before any its class has.
  // The event is named by its name; the handler gets the object and the
  // event's arguments, and its result goes back to the plug-in.
  void setEventHandler(std::string_view event,
                       std::function<Value(const Object&, std::span<Value>)> handler) const;
  void clearEventHandler(std::string_view event) const;

 protected:
  REALobjectStruct* o_ = nullptr;
};

// Element types of host arrays (the numbers of the plug-in interface).
enum class ElementType : int32_t {
  Integer = kREALArrayTypeInteger,
  Double = kREALArrayTypeDouble,
  Boolean = kREALArrayTypeBoolean,
  String = kREALArrayTypeString,
  Object = kREALArrayTypeObject,
  Single = kREALArrayTypeSingle,
  Int32 = kREALArrayTypeInt32,
  Int64 = kREALArrayTypeInt64,
};

// A one-dimensional host array (a host object). Indexes run from 0 to
// ubound(); out of range throws HostError.
class XKT_HOST_API Array : public Object {
 public:
  Array() noexcept = default;
  // Throws HostError when the object is not an array.
  explicit Array(Object o);
  // A new array of upperBound + 1 cleared elements; elementClass names the
  // class of an object array's elements (for its variant type), or is empty.
  static Array create(ElementType type, long upperBound = -1, std::string_view elementClass = {});

  ElementType elementType() const;
  long ubound() const;
  size_t size() const { return static_cast<size_t>(ubound() + 1); }
  Value at(size_t index) const;
  void setAt(size_t index, const Value& value) const;
  void insert(size_t index, const Value& value) const;
  void append(const Value& value) const;
  void remove(size_t index) const;
};

// ---- Values ----------------------------------------------------------------

class XKT_HOST_API Value {
 public:
  enum class Kind : uint8_t {
    Nil, Boolean, Integer, Int32, UInt32, Int64, UInt64, Single, Double,
    String, Object, Array, Variant,
  };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(String s) noexcept;  // kind String (the absent string too)
  Value(Object o) noexcept;  // kind Object, Array for an array, Nil for null
  Value(const Value& other) noexcept;
  Value(Value&& other) noexcept
      : kind_(other.kind_), borrowed_(other.borrowed_), v_(other.v_) {
    other.kind_ = Kind::Nil;
    other.borrowed_ = false;
    other.v_.i = 0;
  }
  Value& operator=(const Value& other) noexcept;
  // Inline: values are made and ended on every call; only those that hold
  // a reference call into the host to give it back.
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      if (holdsReference()) clear();
      kind_ = other.kind_;
      borrowed_ = other.borrowed_;
      v_ = other.v_;
      other.kind_ = Kind::Nil;
      other.borrowed_ = false;
      other.v_.i = 0;
    }
    return *this;
  }
  ~Value() {
    if (holdsReference()) clear();
  }

  static Value boolean(bool b) noexcept;
  static Value integer(int64_t i) noexcept;
  static Value int32(int32_t i) noexcept;
  static Value uint32(uint32_t i) noexcept;
  static Value int64(int64_t i) noexcept;
  static Value uint64(uint64_t i) noexcept;
  static Value single(float f) noexcept;
  static Value real(double d) noexcept;  // Double
  static Value string(std::string_view utf8);
  // A host variant object kept as such (passed unchanged to Variant
  // parameters). A non-variant object gives an Object value.
  static Value variant(Object box);
  // The same values referring to a string or object without a reference of
  // their own: nothing is locked when they are made nor unlocked when they
  // end. For the arguments of one call made of strings and objects that the
  // caller holds for the whole call (and does not let go of during it). A
  // copy of one takes a reference as any copy does; a value the call stores
  // into it (a ByRef result) is owned as usual.
  static Value borrowed(const String& s) noexcept;
  static Value borrowed(const Object& o) noexcept;
  static Value borrowedVariant(const Object& box) noexcept;

  Kind kind() const noexcept { return kind_; }
  bool isNil() const noexcept { return kind_ == Kind::Nil; }
  bool isNumber() const noexcept;
  bool isString() const noexcept { return kind_ == Kind::String; }
  bool isObject() const noexcept { return kind_ == Kind::Object; }
  bool isArray() const noexcept { return kind_ == Kind::Array; }

  // Reading; each throws HostError for a value of another kind. toInteger
  // and toDouble accept every number (reals are truncated toward zero).
  bool toBoolean() const;
  int64_t toInteger() const;
  double toDouble() const;
  std::string toString() const;  // UTF-8 text of a String value
  String stringHandle() const;
  Object object() const;  // Object, Array or Variant; null for Nil
  Array array() const;

  // Borrowed pointers, null for other kinds.
  REALstringStruct* rawString() const noexcept { return kind_ == Kind::String ? v_.s : nullptr; }
  REALobjectStruct* rawObject() const noexcept;

  // A short text for messages and test output: Int32(5), String("a"), ...
  std::string describe() const;
  static std::string_view kindName(Kind k) noexcept;

  // Same kind and same contents (strings by text, objects by identity).
  friend XKT_HOST_API bool operator==(const Value& a, const Value& b);

 private:
  // Strings, objects, arrays and variants hold a reference unless borrowed.
  bool holdsReference() const noexcept { return kind_ >= Kind::String && !borrowed_; }
  void clear() noexcept;
  Kind kind_ = Kind::Nil;
  bool borrowed_ = false;  // holds no reference of its own
  union {
    bool b;
    int64_t i;
    uint64_t u;
    float f;
    double d;
    REALstringStruct* s;
    REALobjectStruct* o;
  } v_{};
};

// A handler for an event: the object and the event's arguments in; the
// event's result (Nil when it has none) out.
using EventHandler = std::function<Value(const Object& self, std::span<Value> args)>;

// A host exception that a plug-in raised ("RuntimeRaiseException"), or that
// the host raised in a built-in class, on its way to the C++ caller.
class XKT_HOST_API ScriptException : public HostError {
 public:
  explicit ScriptException(Object exception);
  const Object& exception() const noexcept { return exception_; }
  std::string className() const;
  // The exception's "Message" property.
  std::string message() const;

 private:
  Object exception_;
};

}  // namespace xkt::host
