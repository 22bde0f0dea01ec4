// Calls into plug-in functions from their declarations, through libffi:
// values to C arguments and back, overload choice, properties.
#include "host_internal.h"

#include <cmath>
#include <cstring>

namespace xkt::host::detail {

namespace {

// The function pointer types in callWithWords and invokeWords spell out this many parameters, so
// the three must change together.
constexpr size_t kWordArgsMax = 6;

// Chooses the machine type an argument travels as. ByRef parameters and arrays are pointers
// whatever their element type, and the types without a case of their own, such as strings and
// objects, are pointers too.
ffi_type* ffiTypeFor(const TypeRef& t, bool byRef) {
  if (byRef || t.array) return &ffi_type_pointer;
  switch (t.prim) {
    case Prim::Void: return &ffi_type_void;
    case Prim::Boolean: return &ffi_type_uint8;
    case Prim::Integer: return &ffi_type_sint64;
    case Prim::Int8: return &ffi_type_sint8;
    case Prim::Int16: return &ffi_type_sint16;
    case Prim::Int32: return &ffi_type_sint32;
    case Prim::Int64: return &ffi_type_sint64;
    case Prim::UInt8: return &ffi_type_uint8;
    case Prim::UInt16: return &ffi_type_uint16;
    case Prim::UInt32: return &ffi_type_uint64;  // unsigned long holding 32 bits
    case Prim::UInt64: return &ffi_type_uint64;
    case Prim::Single: return &ffi_type_float;
    case Prim::Double: return &ffi_type_double;
    case Prim::Color: return &ffi_type_uint32;
    default: return &ffi_type_pointer;
  }
}

// Boolean is left out on purpose here: callers use this to accept an integer as an address.
bool isIntegral(Value::Kind k) {
  switch (k) {
    case Value::Kind::Integer:
    case Value::Kind::Int32:
    case Value::Kind::UInt32:
    case Value::Kind::Int64:
    case Value::Kind::UInt64:
      return true;
    default:
      return false;
  }
}

// The value kind a number of this type is read as.
Value::Kind kindOfPrim(Prim p) {
  switch (p) {
    case Prim::Integer: return Value::Kind::Integer;
    case Prim::Int64: return Value::Kind::Int64;
    case Prim::UInt64: return Value::Kind::UInt64;
    case Prim::UInt32: case Prim::Color: return Value::Kind::UInt32;
    case Prim::Single: return Value::Kind::Single;
    case Prim::Double: return Value::Kind::Double;
    // Int8, Int16, UInt8 and UInt16 are all held as Int32 values, so an Int32 value counts as an
    // exact match for them in fitScore.
    default: return Value::Kind::Int32;
  }
}

// Reals are cut toward zero and held to the range of int64_t, because C++ leaves the conversion
// undefined outside it: 1e30 gives INT64_MAX, -1e30 gives INT64_MIN and NaN gives 0.
int64_t integerOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Single:
    case Value::Kind::Double: {
      const double d = v.toDouble();
      if (!std::isfinite(d)) return 0;
      // The constant is 2^63 as a double, one more than INT64_MAX, hence the >= test.
      if (d >= 9.2233720368547758e18) return INT64_MAX;
      if (d <= -9.2233720368547758e18) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    default:
      return v.toInteger();
  }
}

uint64_t unsignedOf(const Value& v) {
  if (v.kind() == Value::Kind::UInt64) {
    // toInteger carries a UInt64 as signed bits, so copying the bits restores values above
    // INT64_MAX. The other kinds go through integerOf, and -1 becomes 2^64-1.
    uint64_t u;
    const int64_t i = v.toInteger();
    std::memcpy(&u, &i, sizeof u);
    return u;
  }
  return static_cast<uint64_t>(integerOf(v));
}

std::string kindsText(std::span<const Value> args) {
  std::string s = "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ", ";
    s += Value::kindName(args[i].kind());
  }
  return s + ")";
}

// A call of a function taking up to kWordArgsMax words and answering one
// (a shorter one ignores the extra registers; a void one's answer is not
// read).
uintptr_t callWithWords(void* fn, int n, void* const* values) {
  // Unused words stay zero. Each used slot must hold eight readable bytes, which
  // CallShape::prepare assures by allowing only pointer and 64-bit types on this path.
  uintptr_t a[kWordArgsMax] = {};
  for (int i = 0; i < n; ++i) std::memcpy(&a[i], values[i], sizeof a[i]);
  using Fn = uintptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
  return reinterpret_cast<Fn>(fn)(a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // namespace

// Fixes the call's layout once, so that invoke can reuse it. The hidden leading arguments come
// first: the object, then for SelfAndParam the property's parameter word. A false answer leaves
// ready unset, and invoke then throws the stored error.
bool CallShape::prepare(Lead l, std::vector<Param> ps, const TypeRef& r) {
  lead = l;
  params = std::move(ps);
  result = r;
  types.clear();
  if (lead != Lead::None) types.push_back(&ffi_type_pointer);
  if (lead == Lead::SelfAndParam) types.push_back(&ffi_type_sint64);
  for (const Param& p : params) types.push_back(ffiTypeFor(p.type, p.byRef));
  // libffi keeps the pointer to the types array in cif, so the vector must neither change nor move
  // its storage while the shape is in use.
  const ffi_status st = ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(types.size()),
                                     ffiTypeFor(result, false), types.data());
  ready = st == FFI_OK;
  if (!ready) error = "libffi cannot describe this call";
  // -1 means the call has to go through libffi; otherwise this is the number of words, leading
  // arguments included.
  wordArgs = -1;
#if defined(__x86_64__) || defined(__aarch64__)
  // Both calling conventions pass the first six word-sized integer
  // arguments in registers and answer integers in one register, so such a
  // call needs no call frame described at run time.
  bool words = types.size() <= kWordArgsMax;
  // The pointers are compared with libffi's own type objects, so a narrower type such as Int32 or
  // Boolean keeps a call off this path. An object plus five Int64 parameters makes six words and
  // qualifies; a sixth parameter would not.
  for (ffi_type* t : types)
    words = words && (t == &ffi_type_pointer || t == &ffi_type_sint64 || t == &ffi_type_uint64);
  ffi_type* rt = ffiTypeFor(result, false);
  // Floating-point results come back in other registers than integers, so the word call could not
  // pick them up.
  words = words && rt != &ffi_type_float && rt != &ffi_type_double;
  if (ready && words) wordArgs = static_cast<int>(types.size());
#endif
  byRefs = false;
  // Decides in invoke whether the short path will do, since ByRef arguments need cells that are
  // read back after the call.
  for (const Param& p : params) byRefs = byRefs || p.byRef;
  return ready;
}

// Turns the C value at p into a Value. With adopt the reference stored there passes to the result,
// as for a function's return value; without it the result takes its own and the storage keeps its
// reference, as for a property field. The bytes are copied out with memcpy, so p needs no
// particular alignment for the wider types.
Value readC(const TypeRef& t, const void* p, bool adopt) {
  auto ptr = [&] {
    void* v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (t.array || t.prim == Prim::Object) {
    auto* o = static_cast<REALobjectStruct*>(ptr());
    return Value(adopt ? Object::adopt(o) : Object::retain(o));
  }
  switch (t.prim) {
    case Prim::Void: return Value();
    case Prim::Boolean: return Value::boolean(*static_cast<const uint8_t*>(p) != 0);
    case Prim::Integer: { long v; std::memcpy(&v, p, sizeof v); return Value::integer(v); }
    case Prim::Int8: return Value::int32(*static_cast<const int8_t*>(p));
    case Prim::Int16: { int16_t v; std::memcpy(&v, p, sizeof v); return Value::int32(v); }
    case Prim::Int32: { int32_t v; std::memcpy(&v, p, sizeof v); return Value::int32(v); }
    case Prim::Int64: { long long v; std::memcpy(&v, p, sizeof v); return Value::int64(v); }
    case Prim::UInt8: return Value::int32(*static_cast<const uint8_t*>(p));
    case Prim::UInt16: { uint16_t v; std::memcpy(&v, p, sizeof v); return Value::int32(v); }
    case Prim::UInt32: {
      // The plug-in side holds this type in an unsigned long, so the whole word is read and then
      // cut to 32 bits.
      unsigned long v; std::memcpy(&v, p, sizeof v);
      return Value::uint32(static_cast<uint32_t>(v));
    }
    case Prim::UInt64: { uint64_t v; std::memcpy(&v, p, sizeof v); return Value::uint64(v); }
    case Prim::Single: { float v; std::memcpy(&v, p, sizeof v); return Value::single(v); }
    case Prim::Double: { double v; std::memcpy(&v, p, sizeof v); return Value::real(v); }
    case Prim::Color: { uint32_t v; std::memcpy(&v, p, sizeof v); return Value::uint32(v); }
    case Prim::Ptr: return Value::integer(reinterpret_cast<intptr_t>(ptr()));
    case Prim::String: {
      auto* s = static_cast<REALstringStruct*>(ptr());
      return Value(adopt ? String::adopt(s) : String::retain(s));
    }
    case Prim::CString: {
      const char* c = static_cast<const char*>(ptr());
      // A null C string reads as empty text, not as nil.
      return Value::string(c ? std::string_view(c) : std::string_view());
    }
    case Prim::Variant: {
      auto* o = static_cast<REALobjectStruct*>(ptr());
      // Unbox before unlocking: giving up the last reference could destroy the box while its
      // content is still needed.
      Value v = unboxObject(o);
      if (adopt) unlockObject(o);
      return v;
    }
    case Prim::Object: break;
  }
  return Value();
}

// Each object held here has one reference to give back, whether it sits in the inline array or in
// the overflow vector. Resetting both keeps a second call from releasing anything twice.
void TempObjects::releaseHeld() noexcept {
  for (size_t i = 0; i < count_; ++i) unlockObject(inline_[i]);
  for (REALobjectStruct* o : more_) unlockObject(o);
  count_ = 0;
  more_.clear();
}

// Stores v at p in the C form of t, or answers false with the reason in why. With giveRef the
// storage gets a reference of its own; without it the pointer is only borrowed and v must outlive
// its use. A box made on the way goes to temps in the borrowed case, because nobody else would
// release it.
bool writeC(const Value& v, const TypeRef& t, void* p, bool giveRef, bool widen,
            TempObjects* temps, std::string* why) {
  auto fail = [&](const char* expected) {
    if (why) *why = std::string(Value::kindName(v.kind())) + " given where " + expected + " is expected";
    return false;
  };
  auto putPtr = [&](void* x) { std::memcpy(p, &x, sizeof x); };
  auto putInt = [&](auto x) {
    // A widened integer fills a whole ffi_arg; otherwise exactly the bytes of its own type are
    // written.
    if (widen) {
      const ffi_arg a = static_cast<ffi_arg>(x);
      std::memcpy(p, &a, sizeof a);
    } else {
      std::memcpy(p, &x, sizeof x);
    }
  };
  if (t.array) {
    if (v.isNil()) { putPtr(nullptr); return true; }
    if (!v.isArray()) return fail("an array");
    REALobjectStruct* a = v.rawObject();
    ArrayData* d = arrayData(a);
    // An array declared with Variant elements takes arrays of other element types as well;
    // elsewhere the element type must match exactly, since the plug-in reads the elements in their
    // stored form.
    if (t.prim != Prim::Variant && d != nullptr && elementTypeFor(t) != d->elementType) {
      if (why) *why = "an array of another element type given for " + t.name + "()";
      return false;
    }
    if (giveRef) lockObject(a);
    putPtr(a);
    return true;
  }
  switch (t.prim) {
    case Prim::Void:
      return true;
    case Prim::Boolean:
      // Numbers are not taken for a Boolean, and a Boolean is not taken for a number in the cases
      // below.
      if (v.kind() != Value::Kind::Boolean) return fail("a Boolean");
      putInt(static_cast<uint8_t>(v.toBoolean() ? 1 : 0));
      return true;
    case Prim::Integer: case Prim::Int64:
      if (!v.isNumber()) return fail("a number");
      putInt(static_cast<long>(integerOf(v)));
      return true;
    case Prim::Int8:
      if (!v.isNumber()) return fail("a number");
      // The narrow types keep the low bits and do not saturate: 200 becomes -56 as Int8, and 300
      // becomes 44 as UInt8.
      putInt(static_cast<int8_t>(integerOf(v)));
      return true;
    case Prim::Int16:
      if (!v.isNumber()) return fail("a number");
      putInt(static_cast<int16_t>(integerOf(v)));
      return true;
    case Prim::Int32:
      if (!v.isNumber()) return fail("a number");
      putInt(static_cast<int32_t>(integerOf(v)));
      return true;
    case Prim::UInt8:
      if (!v.isNumber()) return fail("a number");
      putInt(static_cast<uint8_t>(integerOf(v)));
      return true;
    case Prim::UInt16:
      if (!v.isNumber()) return fail("a number");
      putInt(static_cast<uint16_t>(integerOf(v)));
      return true;
    case Prim::UInt32:
      if (!v.isNumber()) return fail("a number");
      // Cut to 32 bits first and then widened, so the upper half of the word is zero, as readC and
      // ffiTypeFor expect of this type.
      putInt(static_cast<unsigned long>(static_cast<uint32_t>(unsignedOf(v))));
      return true;
    case Prim::UInt64:
      if (!v.isNumber()) return fail("a number");
      putInt(unsignedOf(v));
      return true;
    case Prim::Color:
      if (!v.isNumber()) return fail("a number");
      putInt(static_cast<uint32_t>(unsignedOf(v)));
      return true;
    case Prim::Single: {
      if (!v.isNumber()) return fail("a number");
      const float f = static_cast<float>(v.toDouble());
      std::memcpy(p, &f, sizeof f);
      return true;
    }
    case Prim::Double: {
      if (!v.isNumber()) return fail("a number");
      const double d = v.toDouble();
      std::memcpy(p, &d, sizeof d);
      return true;
    }
    case Prim::Ptr:
      if (v.isNil()) { putPtr(nullptr); return true; }
      if (isIntegral(v.kind())) { putPtr(reinterpret_cast<void*>(v.toInteger())); return true; }
      if (v.isObject()) {
        // The plug-in gets the address of the block's bytes and no reference, so the block must
        // stay alive as long as the address is in use.
        if (MemoryBlockData* m = memoryBlockData(v.rawObject())) { putPtr(m->bytes); return true; }
      }
      return fail("an address or a MemoryBlock");
    case Prim::String: {
      if (!v.isNil() && !v.isString()) return fail("a String");
      REALstringStruct* s = v.rawString();
      if (giveRef) lockString(s);
      putPtr(s);
      return true;
    }
    case Prim::CString: {
      if (!v.isNil() && !v.isString()) return fail("a String");
      static char empty[1] = {0};
      REALstringStruct* s = v.rawString();
      // The text starts one byte into the buffer. The pointer leads into the string itself,
      // without a copy, and stays good only while the string lives; a missing string becomes empty
      // text instead of a null pointer.
      putPtr(s ? s->buffer + 1 : empty);
      return true;
    }
    case Prim::Variant: {
      switch (v.kind()) {
        case Value::Kind::Nil:
          putPtr(nullptr);
          return true;
        case Value::Kind::Object: case Value::Kind::Array: case Value::Kind::Variant: {
          REALobjectStruct* o = v.rawObject();
          if (giveRef) lockObject(o);
          putPtr(o);
          return true;
        }
        default: {
          REALobjectStruct* box = boxValue(v);
          // With giveRef the box's first reference goes to the storage; otherwise temps keeps the
          // box alive through the call and releases it afterwards.
          if (!giveRef && temps) temps->add(box);
          putPtr(box);
          return true;
        }
      }
    }
    case Prim::Object: {
      if (v.isNil()) { putPtr(nullptr); return true; }
      if (v.kind() != Value::Kind::Object && v.kind() != Value::Kind::Array &&
          v.kind() != Value::Kind::Variant) {
        return fail(("an object of class " + t.name).c_str());
      }
      REALobjectStruct* o = v.rawObject();
      HostClass* want = t.resolvedClass();
      // A subclass instance is accepted too. When the declared class cannot be resolved, want is
      // null and the object goes through without a class test.
      if (want != nullptr && !classOf(o)->isA(want)) {
        if (why) *why = "an object of class " + classOf(o)->name + " given where " + t.name + " is expected";
        return false;
      }
      if (giveRef) lockObject(o);
      putPtr(o);
      return true;
    }
  }
  return false;
}

// Rates how well a value suits a parameter: -1 means not at all, 4 is an exact match, and the
// steps between rank looser fits. chooseOverload adds these up, so only their relative size
// matters. A Double scores 4 for a Double parameter, 3 for a Single and 1 for an Integer.
int fitScore(const Value& v, const TypeRef& t, bool /*byRef*/) {
  const Value::Kind k = v.kind();
  if (t.array) {
    if (k == Value::Kind::Nil) return 2;
    if (k != Value::Kind::Array) return -1;
    ArrayData* d = arrayData(v.rawObject());
    if (d == nullptr) return -1;
    if (t.prim == Prim::Variant) return 2;
    if (elementTypeFor(t) != d->elementType) return -1;
    if (t.prim == Prim::Object) {
      HostClass* want = t.resolvedClass();
      if (want == nullptr || d->elementClass == nullptr) return 3;
      // Another element class lowers the score but does not rule the array out, as writeC tests
      // only the element type.
      return d->elementClass->isA(want) ? 4 : 2;
    }
    return 4;
  }
  switch (t.prim) {
    case Prim::Void:
      return -1;
    case Prim::Boolean:
      return k == Value::Kind::Boolean ? 4 : -1;
    case Prim::Ptr:
      if (k == Value::Kind::Nil) return 2;
      if (isIntegral(k)) return 3;
      if (k == Value::Kind::Object && memoryBlockData(v.rawObject()) != nullptr) return 3;
      return -1;
    case Prim::String:
    case Prim::CString:
      if (k == Value::Kind::String) return 4;
      // Nil passes as a string with the lowest fit, so an overload that takes an object or an
      // address, with a score of 2, is preferred for it.
      return k == Value::Kind::Nil ? 1 : -1;
    case Prim::Variant:
      // A Variant parameter takes anything, but at 1 it loses to a String parameter's 4 when a
      // string is given.
      return k == Value::Kind::Variant ? 4 : 1;
    case Prim::Object: {
      if (k == Value::Kind::Nil) return 2;
      if (k != Value::Kind::Object && k != Value::Kind::Array && k != Value::Kind::Variant) return -1;
      HostClass* want = t.resolvedClass();
      HostClass* have = classOf(v.rawObject());
      // Without a resolved class only the name is left to judge by; "Object" is the general case
      // and ranks above an unknown class name.
      if (want == nullptr) return text::equalsIgnoringCase(t.name, "Object") ? 2 : 1;
      if (have == want) return 4;
      return have->isA(want) ? 3 : -1;
    }
    default:
      break;
  }
  // Numbers.
  if (!v.isNumber()) return -1;
  const Value::Kind want = kindOfPrim(t.prim);
  if (want == k) return 4;
  const bool real = k == Value::Kind::Single || k == Value::Kind::Double;
  const bool wantReal = t.prim == Prim::Single || t.prim == Prim::Double;
  // Same family but another width or signedness, such as Int32 for Int64.
  if (real == wantReal) return 3;
  return real ? 1 : 2;  // a real for an integer loses its fraction
}

// Gives the value in the kind its type is read back as, or nothing if fitScore refuses it. That
// test comes first, so the numeric conversions below see only numbers. Narrowing wraps as in
// writeC: 300 for a UInt8 gives an Int32 value of 44.
std::optional<Value> coerce(const Value& v, const TypeRef& t) {
  if (fitScore(v, t, false) < 0) return std::nullopt;
  if (t.array) return v;
  switch (t.prim) {
    case Prim::Integer: return Value::integer(integerOf(v));
    case Prim::Int64: return Value::int64(integerOf(v));
    case Prim::Int8: return Value::int32(static_cast<int8_t>(integerOf(v)));
    case Prim::Int16: return Value::int32(static_cast<int16_t>(integerOf(v)));
    case Prim::Int32: return Value::int32(static_cast<int32_t>(integerOf(v)));
    case Prim::UInt8: return Value::int32(static_cast<uint8_t>(integerOf(v)));
    case Prim::UInt16: return Value::int32(static_cast<uint16_t>(integerOf(v)));
    case Prim::UInt32:
    case Prim::Color: return Value::uint32(static_cast<uint32_t>(unsignedOf(v)));
    case Prim::UInt64: return Value::uint64(unsignedOf(v));
    case Prim::Single: return Value::single(static_cast<float>(v.toDouble()));
    case Prim::Double: return Value::real(v.toDouble());
    case Prim::String:
    case Prim::CString:
      // Nil for a string type becomes an empty String value, so a getter and a setter both deal in
      // strings.
      return v.isNil() ? Value(String()) : v;
    default:
      return v;
  }
}

namespace {

constexpr size_t kInlineArgs = 12;

// One argument slot or ByRef variable, aligned for the widest C value handled here; writeC fills
// only the bytes its type needs.
struct ByRefCell {
  alignas(16) unsigned char bytes[16];
};

// Default of an optional parameter that the call leaves out.
Value defaultFor(const Param& p) {
  // The declared text is tried as a quoted string, a keyword and then a number. Text that is none
  // of these falls through to the type's zero value.
  std::string_view d = p.defaultText;
  if (!d.empty()) {
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') {
      // Only the outer quotes are removed; the characters between them are taken as they stand.
      return Value::string(d.substr(1, d.size() - 2));
    }
    if (text::equalsIgnoringCase(d, "true")) return Value::boolean(true);
    if (text::equalsIgnoringCase(d, "false")) return Value::boolean(false);
    if (text::equalsIgnoringCase(d, "nil")) return Value();
    const std::string s(d);
    char* end = nullptr;
    // A point or an exponent selects the reading as a real, so "1e3" gives 1000, where strtoll
    // would stop after the 1.
    if (s.find_first_of(".eE") != std::string::npos) {
      const double x = std::strtod(s.c_str(), &end);
      // The end test demands that the whole text was used, so "12px" does not count as a number.
      if (end && *end == '\0') return *coerce(Value::real(x), p.type);
    } else {
      const long long x = std::strtoll(s.c_str(), &end, 10);
      if (end && *end == '\0' && fitScore(Value::integer(x), p.type, false) >= 0) {
        return *coerce(Value::integer(x), p.type);
      }
    }
  }
  if (p.type.array || p.type.isReference()) return p.type.prim == Prim::String ? Value(String()) : Value();
  switch (p.type.prim) {
    case Prim::Boolean: return Value::boolean(false);
    case Prim::Single: return Value::single(0);
    case Prim::Double: return Value::real(0);
    default: return *coerce(Value::integer(0), p.type);
  }
}

// Counts back over optional parameters at the end only: for (a, optional b, c, optional d) the
// answer is 3, because b cannot be left out while c is given. A parameter that takes the assigned
// value ends the count too.
size_t requiredCount(const std::vector<Param>& params) {
  size_t n = params.size();
  while (n > 0 && params[n - 1].optional && !params[n - 1].assigns) --n;
  return n;
}

}  // namespace

namespace {

// A call of machine words without ByRef parameters (most calls): the words
// are written where the registers are loaded from, with nothing to read back
// but the result.
Value invokeWords(const CallShape& desc, void* fn, REALobjectStruct* self, uintptr_t param,
                  std::span<Value> args) {
  // k runs over machine words and i over declared arguments; the two differ by the leading words.
  // Words that are not used stay zero.
  uintptr_t w[kWordArgsMax] = {};
  size_t k = 0;
  if (desc.lead != CallShape::Lead::None) w[k++] = reinterpret_cast<uintptr_t>(self);
  if (desc.lead == CallShape::Lead::SelfAndParam) w[k++] = param;
  TempObjects temps;
  std::string why;
  for (size_t i = 0; i < args.size(); ++i, ++k) {
    if (!writeC(args[i], desc.params[i].type, &w[k], false, false, &temps, &why)) {
      // The boxes made for earlier arguments are released before throwing, since the plug-in will
      // not be called.
      temps.releaseAll();
      throw HostError("argument " + std::to_string(i + 1) + " (" + desc.params[i].name + "): " + why);
    }
  }
  alignas(16) unsigned char ret[16] = {};
  bool escaped = false;
  try {
    PluginCall depth;
    using Fn = uintptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
    const uintptr_t r = reinterpret_cast<Fn>(fn)(w[0], w[1], w[2], w[3], w[4], w[5]);
    // The answer is copied into a buffer so that readC can take it in the declared type, as it
    // does after a libffi call.
    std::memcpy(ret, &r, sizeof r);
  } catch (...) {
    escaped = true;
    // An exception from the plug-in must not pass through as it is; it is turned into a host
    // error, and the call answers nil.
    raiseHostError("a plug-in function let " + describeCurrentException() + " escape");
  }
  // The plug-in only borrowed the boxes, so they go back whether the call returned or threw.
  temps.releaseAll();
  if (escaped) return Value();
  return readC(desc.result, ret, true);
}

}  // namespace

// Runs one prepared call. The tests for readiness, function and count come before any argument is
// converted, so their exceptions leave nothing to clean up. ByRef entries of args are overwritten
// with what the plug-in left in them, so the caller's span must be writable and last through the
// call.
Value invoke(const CallShape& desc, void* fn, REALobjectStruct* self, uintptr_t param,
             std::span<Value> args) {
  if (!desc.ready) throw HostError(desc.error.empty() ? "the call is not prepared" : desc.error);
  if (fn == nullptr) throw HostError("the plug-in gave no function for this call");
  const size_t n = desc.params.size();
  if (args.size() != n) {
    throw HostError("the call takes " + std::to_string(n) + " arguments, " +
                    std::to_string(args.size()) + " given");
  }
  if (desc.wordArgs >= 0 && !desc.byRefs) return invokeWords(desc, fn, self, param, args);
  const size_t total = desc.types.size();
  // Two more slots than arguments, for the object and the parameter word. Calls with up to 12
  // declared arguments need no heap memory for the marshalling arrays.
  ByRefCell slotsInline[kInlineArgs + 2];
  ByRefCell cellsInline[kInlineArgs];
  void* valuesInline[kInlineArgs + 2];
  std::vector<ByRefCell> slotsHeap, cellsHeap;
  std::vector<void*> valuesHeap;
  ByRefCell* slots = slotsInline;
  ByRefCell* cells = cellsInline;
  void** values = valuesInline;
  if (n > kInlineArgs) {
    slotsHeap.resize(total);
    cellsHeap.resize(n);
    valuesHeap.resize(total);
    slots = slotsHeap.data();
    // The vectors get their final size before their addresses are taken, and must not grow
    // afterwards, because values and the ByRef slots point into them.
    cells = cellsHeap.data();
    values = valuesHeap.data();
  }
  TempObjects temps;
  size_t k = 0;
  if (desc.lead != CallShape::Lead::None) {
    std::memcpy(slots[k].bytes, &self, sizeof self);
    values[k] = slots[k].bytes;
    ++k;
  }
  if (desc.lead == CallShape::Lead::SelfAndParam) {
    const long pv = static_cast<long>(param);
    std::memcpy(slots[k].bytes, &pv, sizeof pv);
    values[k] = slots[k].bytes;
    ++k;
  }
  auto releaseTemps = [&] { temps.releaseAll(); };
  size_t marshalled = 0;
  std::string why;
  for (size_t i = 0; i < n; ++i, ++k) {
    const Param& p = desc.params[i];
    std::memset(slots[k].bytes, 0, sizeof slots[k].bytes);
    values[k] = slots[k].bytes;
    bool ok;
    if (p.byRef) {
      std::memset(cells[i].bytes, 0, sizeof cells[i].bytes);
      // The variable's reference moves into the cell for the call.
      ok = writeC(args[i], p.type, cells[i].bytes, true, false, nullptr, &why);
      void* cell = cells[i].bytes;
      // The slot holds the address of the cell, so the plug-in sees a pointer to the variable,
      // while a plain argument sits in the slot itself.
      std::memcpy(slots[k].bytes, &cell, sizeof cell);
    } else {
      ok = writeC(args[i], p.type, slots[k].bytes, false, false, &temps, &why);
    }
    if (!ok) {
      // Give back what the cells of earlier ByRef arguments hold.
      for (size_t j = 0; j < i; ++j) {
        // Reading with adopt and dropping the result releases the reference that writeC put in the
        // cell.
        if (desc.params[j].byRef) readC(desc.params[j].type, cells[j].bytes, true);
      }
      releaseTemps();
      throw HostError("argument " + std::to_string(i + 1) + " (" + p.name + "): " + why);
    }
    marshalled = i + 1;
  }
  (void)marshalled;
  alignas(16) unsigned char ret[16] = {};
  bool escaped = false;
  try {
    PluginCall depth;
    // Only calls with ByRef parameters reach this branch, since invokeWords takes the others.
    // Addresses are machine words too, so libffi can still be avoided.
    if (desc.wordArgs >= 0) {
      const uintptr_t r = callWithWords(fn, desc.wordArgs, values);
      std::memcpy(ret, &r, sizeof r);
    } else {
      ffi_call(const_cast<ffi_cif*>(&desc.cif), FFI_FN(fn), ret, values);
    }
  } catch (...) {
    escaped = true;
    raiseHostError("a plug-in function let " + describeCurrentException() + " escape");
  }
  releaseTemps();
  for (size_t i = 0; i < n; ++i) {
    // The cells are read back even after an exception, because each still owns a reference that
    // must return to a Value.
    if (desc.params[i].byRef) args[i] = readC(desc.params[i].type, cells[i].bytes, true);
  }
  if (escaped) return Value();
  return readC(desc.result, ret, true);
}

// Adds up the fitScore of the arguments and picks the highest total; on a tie the earlier
// candidate stays. Given a Double, a candidate taking Double scores 4 and one taking Int32 scores
// 1. The Call form does not read assigned, but the assignment form dereferences it, so it must not
// be null there.
MethodInfo* chooseOverload(const std::vector<MethodInfo*>& candidates, std::span<const Value> args,
                           CallForm form, const Value* assigned) {
  MethodInfo* best = nullptr;
  int bestScore = -1;
  for (MethodInfo* m : candidates) {
    if (!m->parsed) continue;
    const auto& ps = m->decl.params;
    size_t count = ps.size();
    int score = 0;
    if (form == CallForm::Call) {
      if (m->assignsLast) continue;
      // Too many arguments, or fewer than the parameters that cannot be left out, rule the
      // candidate out.
      if (args.size() > count || args.size() < requiredCount(ps)) continue;
    } else {
      if (m->assignsLast) {
        // The last parameter receives the assigned value and is not among args, so the index count
        // leaves it out.
        --count;
        if (args.size() != count) continue;
        const int s = fitScore(*assigned, ps.back().type, false);
        if (s < 0) continue;
        score += s;
      } else if (m->setter != nullptr) {
        if (args.size() != count) continue;
        // A method with a separate setter takes the assigned value in the type it returns when
        // read.
        const int s = fitScore(*assigned, m->decl.result, false);
        if (s < 0) continue;
        score += s;
      } else {
        continue;
      }
    }
    bool fits = true;
    for (size_t i = 0; i < args.size() && fits; ++i) {
      const int s = fitScore(args[i], ps[i].type, ps[i].byRef);
      if (s < 0) fits = false;
      score += s;
    }
    if (!fits) continue;
    // Arguments left out cost a little, so an exact count wins.
    score -= static_cast<int>(count - args.size());
    if (score > bestScore) {
      best = m;
      bestScore = score;
    }
  }
  return best;
}

Value callMethod(MethodInfo* m, REALobjectStruct* self, std::span<Value> args) {
  const auto& ps = m->decl.params;
  if (args.size() < ps.size()) {
    // invoke wants a value for each parameter, so a copy of the arguments is filled up with
    // defaults.
    std::vector<Value> full(args.begin(), args.end());
    for (size_t i = args.size(); i < ps.size(); ++i) full.push_back(defaultFor(ps[i]));
    Value r = invoke(m->call, m->function, self, 0, full);
    for (size_t i = 0; i < args.size(); ++i) {
      // invoke wrote ByRef results into the copy; they are carried back for the arguments the
      // caller gave, and those for filled-in defaults are dropped.
      if (ps[i].byRef) args[i] = std::move(full[i]);
    }
    return r;
  }
  return invoke(m->call, m->function, self, 0, args);
}

// The assigned value travels as the last argument in both forms; what differs is the function
// called and the shape prepared for it.
void callAssign(MethodInfo* m, REALobjectStruct* self, std::span<Value> args, const Value& value) {
  std::vector<Value> full(args.begin(), args.end());
  full.push_back(value);
  if (m->assignsLast) {
    invoke(m->call, m->function, self, 0, full);
  } else {
    invoke(m->setCall, m->setter, self, 0, full);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // The assigned value is not copied back, as the loop covers only the caller's own arguments.
    if (i < m->decl.params.size() && m->decl.params[i].byRef) args[i] = std::move(full[i]);
  }
}

Value readProperty(REALobjectStruct* o, PropertyInfo* p) {
  if (p->standardGet) {
    // For a standard accessor param is a byte offset into the data block of the class that
    // declared the property, which may be a superclass of the object's class. For a real getter
    // the same word is passed to the function.
    const void* field = static_cast<char*>(dataBlock(o, p->owner)) + p->param;
    return readC(p->type, field, false);
  }
  return invoke(p->getCall, p->getter, o, p->param, {});
}

// Answers false if the property is read-only or the value does not fit its type; errors from a
// setter function arrive as exceptions from invoke.
bool writeProperty(REALobjectStruct* o, PropertyInfo* p, const Value& v) {
  if (p->setter == nullptr) return false;
  auto c = coerce(v, p->type);
  if (!c) return false;
  if (p->standardSet) {
    void* field = static_cast<char*>(dataBlock(o, p->owner)) + p->param;
    if (p->type.isReference()) {
      void* old = nullptr;
      std::memcpy(&old, field, sizeof old);
      // The new reference is taken before the old one is released. Were it the other way round,
      // assigning the object the field already holds could destroy it midway. If the write fails,
      // the field keeps its old content.
      if (!writeC(*c, p->type, field, true, false, nullptr, nullptr)) return false;
      if (p->type.prim == Prim::String && !p->type.array) {
        unlockString(static_cast<REALstringStruct*>(old));
      } else {
        unlockObject(static_cast<REALobjectStruct*>(old));
      }
      return true;
    }
    return writeC(*c, p->type, field, false, false, nullptr, nullptr);
  }
  Value arg = std::move(*c);
  invoke(p->setCall, p->setter, o, p->param, std::span<Value>(&arg, 1));
  return true;
}

// The object's own class is searched first, so a property it declares hides the variant view's
// property of the same name. A null object has no properties, not even the variant ones.
PropertyInfo* findProperty(REALobjectStruct* o, std::string_view name) {
  if (o == nullptr) return nullptr;
  HostClass* c = classOf(o);
  auto it = c->allProperties.find(name);
  if (it != c->allProperties.end()) return it->second;
  HostClass* variant = builtinClass(Builtin::Variant);
  auto v = variant->allProperties.find(name);
  return v == variant->allProperties.end() ? nullptr : v->second;
}

REALobjectStruct* constructInstance(HostClass* c, std::span<Value> args) {
  if (c->is(Builtin::Array)) throw HostError("arrays are made with Array::create");
  MethodInfo* ctor = nullptr;
  auto it = c->allMethods.find("Constructor");
  if (it != c->allMethods.end() && !it->second.empty()) {
    // The overload is settled before the object exists, so a failed match leaves no instance to
    // release.
    ctor = chooseOverload(it->second, args, CallForm::Call, nullptr);
    if (ctor == nullptr && !args.empty()) {
      throw HostError("no Constructor of " + c->name + " takes " + kindsText(args));
    }
  } else if (!args.empty()) {
    throw HostError("class " + c->name + " has no Constructor taking arguments");
  }
  REALobjectStruct* o = newObject(c);
  if (o == nullptr) throw HostError("out of memory for an instance of " + c->name);
  if (ctor != nullptr) {
    try {
      callMethod(ctor, o, args);
    } catch (...) {
      // A Constructor that throws leaves the new object with nobody to own it, so its reference is
      // released before the exception moves on. On success that reference goes to the caller.
      unlockObject(o);
      throw;
    }
  }
  return o;
}

}  // namespace xkt::host::detail
