// Variant boxes: the boxes of the Variant class, the variant view every object
// answers, boxing and unboxing values, and variants as dictionary keys.
#include "builtins.h"

#include "platform_glue.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xkt::host::detail {

namespace {

// ---- Variant boxes ------------------------------------------------------------

enum class VKind : int32_t { Boolean, Integer, Int32, UInt32, Int64, UInt64, Single, Double, String };

// The kind field says which union member is live: Boolean and the signed kinds use i, the unsigned
// kinds u, Single f, Double d and String s. Readers must switch on kind first. A String box owns
// one reference to s, taken in boxValue or newBox and given back in variantDestructor.
struct VariantData {
  VKind kind;
  int32_t pad;
  union {
    int64_t i;
    uint64_t u;
    double d;
    float f;
    REALstringStruct* s;
  };
};
// Four bytes of kind, four of pad and the eight-byte union make 16; the explicit pad puts the
// union on its eight-byte boundary.
static_assert(sizeof(VariantData) == 16);

// Doubles as the type test: it answers null for a null object and for one that is not a box, and
// the callers use that null to tell boxes from ordinary objects.
VariantData* boxData(REALobjectStruct* o) noexcept {
  if (o == nullptr || !classOf(o)->is(Builtin::Variant)) return nullptr;
  return static_cast<VariantData*>(dataBlock(o, gBuiltins[static_cast<int>(Builtin::Variant)]));
}

// Of the union members only s is counted, so the other kinds have nothing to give back.
void variantDestructor(REALobjectStruct* o) {
  VariantData* d = boxData(o);
  if (d && d->kind == VKind::String) unlockString(d->s);
}

// Leading spaces and tabs are skipped and "&h" selects base 16, so "&hFF" gives 255. Reading stops
// at the first character that does not fit: "12abc" gives 12, and text without a number gives 0.
double parseNumber(const REALstringStruct* s) {
  const std::string t = utf8OrEmpty(s);
  const char* p = t.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (p[0] == '&' && (p[1] == 'h' || p[1] == 'H')) {
    return static_cast<double>(std::strtoull(p + 2, nullptr, 16));
  }
  return std::strtod(p, nullptr);
}

// Digits are read as an integer first, because a detour through double would round large values:
// 9007199254740993 would come back as 9007199254740992.
int64_t parseInteger(const REALstringStruct* s) {
  const std::string t = utf8OrEmpty(s);
  const char* p = t.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (p[0] == '&' && (p[1] == 'h' || p[1] == 'H')) {
    // The 64 bits are kept as they are, so "&hFFFFFFFFFFFFFFFF" gives -1.
    return static_cast<int64_t>(std::strtoull(p + 2, nullptr, 16));
  }
  char* end = nullptr;
  const long long v = std::strtoll(p, &end, 10);
  // strtoll stops at a decimal point or exponent, so such text is read again as a real and cut
  // toward zero. "1.5e3" first stops after the 1 and then gives 1500; "12.7" gives 12.
  if (end != nullptr && (*end == '.' || *end == 'e' || *end == 'E')) {
    return static_cast<int64_t>(std::strtod(p, nullptr));
  }
  return v;
}

}  // namespace

// Anything that is not a box, nil included, reads as 0. Reals lose their fraction toward zero, so
// -2.7 gives -2.
int64_t variantInt64(REALobjectStruct* o) {
  VariantData* d = boxData(o);
  if (d == nullptr) return 0;
  switch (d->kind) {
    case VKind::Boolean: return d->i != 0 ? 1 : 0;
    case VKind::Integer: case VKind::Int32: case VKind::Int64: return d->i;
    // An unsigned value above INT64_MAX keeps its bits and comes out negative: 2^64-1 gives -1.
    case VKind::UInt32: case VKind::UInt64: return static_cast<int64_t>(d->u);
    // C++ leaves the conversion of NaN or an infinity to an integer undefined, so both are turned
    // into 0 beforehand.
    case VKind::Single: return std::isfinite(d->f) ? static_cast<int64_t>(d->f) : 0;
    case VKind::Double: return std::isfinite(d->d) ? static_cast<int64_t>(d->d) : 0;
    case VKind::String: return parseInteger(d->s);
  }
  return 0;
}

// Integers beyond 2^53 in size may round here, which is why variantInt64 does not go through this
// function.
double variantDouble(REALobjectStruct* o) {
  VariantData* d = boxData(o);
  if (d == nullptr) return 0.0;
  switch (d->kind) {
    case VKind::Boolean: return d->i != 0 ? 1.0 : 0.0;
    case VKind::Integer: case VKind::Int32: case VKind::Int64: return static_cast<double>(d->i);
    case VKind::UInt32: case VKind::UInt64: return static_cast<double>(d->u);
    case VKind::Single: return d->f;
    case VKind::Double: return d->d;
    case VKind::String: return parseNumber(d->s);
  }
  return 0.0;
}

namespace {

// Fifteen significant digits hide the binary rounding of a Double: 0.1 + 0.2 prints as "0.3". A
// Single is widened first and shows its own error, so 0.1 held as a Single prints as
// "0.100000001490116".
std::string formatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

}  // namespace

// A new string with the variant's text, or null (the absent string).
REALstringStruct* variantString(REALobjectStruct* o) {
  if (o == nullptr) return nullptr;
  // A date is an object of its own class and not a box, so it has to be handled before the boxData
  // test, which would answer null for it.
  if (DateFields* f = dateFields(o)) return newUtf8String(dateText(*f));
  VariantData* d = boxData(o);
  if (d == nullptr) return nullptr;
  switch (d->kind) {
    // The box's own string is handed out with one more reference, so the caller releases it just
    // as it would a newly made one.
    case VKind::String: lockString(d->s); return d->s;
    case VKind::Boolean: return newUtf8String(d->i != 0 ? "True" : "False");
    case VKind::Integer: case VKind::Int32: case VKind::Int64:
      return newUtf8String(std::to_string(d->i));
    case VKind::UInt32: case VKind::UInt64: return newUtf8String(std::to_string(d->u));
    case VKind::Single: return newUtf8String(formatDouble(d->f));
    case VKind::Double: return newUtf8String(formatDouble(d->d));
  }
  return nullptr;
}

namespace {

// Property getters every object answers (the variant view).
int32_t vTypeGet(REALobjectStruct* o, long) { return varTypeOf(o); }
// The value is read in 64 bits and then cut to the low 32, so 2^32 + 5 gives 5.
int32_t vIntegerGet(REALobjectStruct* o, long) { return static_cast<int32_t>(variantInt64(o)); }
long long vInt64Get(REALobjectStruct* o, long) { return variantInt64(o); }
double vDoubleGet(REALobjectStruct* o, long) { return variantDouble(o); }
float vSingleGet(REALobjectStruct* o, long) { return static_cast<float>(variantDouble(o)); }
unsigned char vBooleanGet(REALobjectStruct* o, long) {
  VariantData* d = boxData(o);
  if (d == nullptr) return 0;
  // Text is true only when it reads "true" in any letter case; "1" gives false. For the other
  // kinds a value different from zero is true.
  if (d->kind == VKind::String) {
    return text::equalsIgnoringCase(utf8OrEmpty(d->s), "true") ? 1 : 0;
  }
  return variantDouble(o) != 0.0 ? 1 : 0;
}
REALstringStruct* vStringGet(REALobjectStruct* o, long) { return variantString(o); }
REALobjectStruct* vDateGet(REALobjectStruct* o, long) {
  if (o != nullptr && dateFields(o) != nullptr) {
    // The caller receives a reference of its own, as with a newly made object.
    lockObject(o);
    return o;
  }
  return nullptr;
}
REALobjectStruct* vObjectGet(REALobjectStruct* o, long) {
  // A box wraps a plain value and so has no object to give; other objects, dates and arrays among
  // them, answer themselves with an added reference.
  if (o == nullptr || boxData(o) != nullptr) return nullptr;
  lockObject(o);
  return o;
}
unsigned char vIsNumericGet(REALobjectStruct* o, long) {
  VariantData* d = boxData(o);
  // The kind decides, not the text: a box holding the string "12" is not numeric.
  return d != nullptr && d->kind != VKind::String && d->kind != VKind::Boolean ? 1 : 0;
}

// No entry has a setter, so writeProperty refuses them. findProperty turns to this table when an
// object's own class lacks the name, which is why the getters must cope with objects that are not
// boxes.
REALproperty gVariantProps[] = {
    {0, "Type", "Int32", 0, FN(vTypeGet), nullptr, 0, 0, 0, 0},
    {0, "IntegerValue", "Int32", 0, FN(vIntegerGet), nullptr, 0, 0, 0, 0},
    {0, "LongValue", "Int64", 0, FN(vInt64Get), nullptr, 0, 0, 0, 0},
    {0, "Int64Value", "Int64", 0, FN(vInt64Get), nullptr, 0, 0, 0, 0},
    {0, "DoubleValue", "Double", 0, FN(vDoubleGet), nullptr, 0, 0, 0, 0},
    {0, "SingleValue", "Single", 0, FN(vSingleGet), nullptr, 0, 0, 0, 0},
    {0, "BooleanValue", "Boolean", 0, FN(vBooleanGet), nullptr, 0, 0, 0, 0},
    {0, "StringValue", "String", 0, FN(vStringGet), nullptr, 0, 0, 0, 0},
    {0, "DateValue", "Date", 0, FN(vDateGet), nullptr, 0, 0, 0, 0},
    {0, "ObjectValue", "Object", 0, FN(vObjectGet), nullptr, 0, 0, 0, 0},
    {0, "IsNumeric", "Boolean", 0, FN(vIsNumericGet), nullptr, 0, 0, 0, 0},
};

// The record keeps a pointer to gVariantProps, so the table must live as long as the class does.
// The dataSize given here is what makes the cast in boxData valid.
REALclassDefinition gVariantClass = classRecord({
    .name = "Variant",
    .dataSize = sizeof(VariantData),
    .destructor = variantDestructor,
    .properties = gVariantProps,
});

// ---- Variant keys ----

std::u16string foldedUtf16(const REALstringStruct* s) {
  const std::u16string u = text::utf16FromUtf8(utf8OrEmpty(s));
  if (u.empty()) return u;
  // Folding can lengthen text, as when the German sharp s becomes "ss", so there is room for three
  // units per input unit. The result is cut to the length ICU reports.
  std::u16string out(u.size() * 3 + 4, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_strFoldCase(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                  reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()),
                                  U_FOLD_CASE_DEFAULT, &err);
  // If ICU fails, the text is compared as written, so letter case then matters.
  if (U_FAILURE(err)) return u;
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

REALclassDefinition& variantRecord() { return gVariantClass; }

// The caller owns one reference to the result. Null means nil, but also that no box could be made.
REALobjectStruct* boxValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil:
      return nullptr;
    case Value::Kind::Object:
    case Value::Kind::Array:
    case Value::Kind::Variant: {
      // These values already have an object form and are not wrapped again; they only gain the
      // reference the caller will release.
      REALobjectStruct* o = v.rawObject();
      lockObject(o);
      return o;
    }
    default:
      break;
  }
  REALobjectStruct* o = newObject(builtinClass(Builtin::Variant));
  if (o == nullptr) return nullptr;
  VariantData* d = boxData(o);
  switch (v.kind()) {
    case Value::Kind::Boolean: d->kind = VKind::Boolean; d->i = v.toBoolean() ? 1 : 0; break;
    case Value::Kind::Integer: d->kind = VKind::Integer; d->i = v.toInteger(); break;
    case Value::Kind::Int32: d->kind = VKind::Int32; d->i = v.toInteger(); break;
    case Value::Kind::Int64: d->kind = VKind::Int64; d->i = v.toInteger(); break;
    case Value::Kind::UInt32: d->kind = VKind::UInt32; d->u = static_cast<uint64_t>(v.toInteger()); break;
    case Value::Kind::UInt64: d->kind = VKind::UInt64; d->u = static_cast<uint64_t>(v.toInteger()); break;
    case Value::Kind::Single: d->kind = VKind::Single; d->f = static_cast<float>(v.toDouble()); break;
    case Value::Kind::Double: d->kind = VKind::Double; d->d = v.toDouble(); break;
    case Value::Kind::String:
      d->kind = VKind::String;
      d->s = v.rawString();
      // The box needs its own reference, since v may give up its reference while the box lives on.
      lockString(d->s);
      break;
    default:
      break;
  }
  return o;
}

// Boxes for the variant constructors of the resolver.
REALobjectStruct* newBox(int32_t kind, int64_t i, double dv, REALstringStruct* s) {
  REALobjectStruct* o = newObject(builtinClass(Builtin::Variant));
  if (o == nullptr) return nullptr;
  VariantData* d = boxData(o);
  // The number must be one of VKind's, in the enum's order. Only the argument that matches the
  // kind is read: dv for the reals, s for a string, i for the rest.
  d->kind = static_cast<VKind>(kind);
  switch (d->kind) {
    case VKind::Single: d->f = static_cast<float>(dv); break;
    case VKind::Double: d->d = dv; break;
    case VKind::String: d->s = s; lockString(s); break;
    default: d->i = i; break;
  }
  return o;
}

// The reverse of boxValue: a box turns back into a plain value of the same kind, another object is
// wrapped with a reference of its own, and null becomes nil. The caller's reference to o is left
// untouched.
Value unboxObject(REALobjectStruct* o) {
  if (o == nullptr) return Value();
  VariantData* d = boxData(o);
  if (d == nullptr) return Value(Object::retain(o));
  switch (d->kind) {
    case VKind::Boolean: return Value::boolean(d->i != 0);
    case VKind::Integer: return Value::integer(d->i);
    case VKind::Int32: return Value::int32(static_cast<int32_t>(d->i));
    case VKind::Int64: return Value::int64(d->i);
    case VKind::UInt32: return Value::uint32(static_cast<uint32_t>(d->u));
    case VKind::UInt64: return Value::uint64(d->u);
    case VKind::Single: return Value::single(d->f);
    case VKind::Double: return Value::real(d->d);
    case VKind::String: return Value(String::retain(d->s));
  }
  return Value();
}

// The type code comes from the box's kind, then from the array's element type, then from the
// class. Integer, UInt32 and UInt64 boxes report Int64, so the code alone does not tell which kind
// to unbox.
int32_t varTypeOf(REALobjectStruct* o) noexcept {
  if (o == nullptr) return kREALVarTypeNil;
  if (VariantData* d = boxData(o)) {
    switch (d->kind) {
      case VKind::Boolean: return kREALVarTypeBoolean;
      case VKind::Int32: return kREALVarTypeInt32;
      case VKind::Single: return kREALVarTypeSingle;
      case VKind::Double: return kREALVarTypeDouble;
      case VKind::String: return kREALVarTypeString;
      default: return kREALVarTypeInt64;
    }
  }
  if (ArrayData* a = arrayData(o)) {
    switch (a->elementType) {
      // An array's code is the array constant plus the code of its elements.
      case kREALArrayTypeInteger: case kREALArrayTypeInt64: return kREALVarTypeArray + kREALVarTypeInt64;
      case kREALArrayTypeInt32: return kREALVarTypeArray + kREALVarTypeInt32;
      case kREALArrayTypeSingle: return kREALVarTypeArray + kREALVarTypeSingle;
      case kREALArrayTypeDouble: return kREALVarTypeArray + kREALVarTypeDouble;
      case kREALArrayTypeBoolean: return kREALVarTypeArray + kREALVarTypeBoolean;
      case kREALArrayTypeString: return kREALVarTypeArray + kREALVarTypeString;
      default:
        // Dates share the object element type, so only the element class can tell an array of
        // dates from one of other objects.
        if (a->elementClass != nullptr && a->elementClass->is(Builtin::Date)) {
          return kREALVarTypeArray + kREALVarTypeDate;
        }
        return kREALVarTypeArray + kREALVarTypeObject;
    }
  }
  if (classOf(o)->is(Builtin::Date)) return kREALVarTypeDate;
  return kREALVarTypeObject;
}

// Gives the code the value would have once boxed, without making a box; the groupings here must
// stay in step with varTypeOf.
int32_t varTypeOfValue(const Value& v) noexcept {
  switch (v.kind()) {
    case Value::Kind::Nil: return kREALVarTypeNil;
    case Value::Kind::Boolean: return kREALVarTypeBoolean;
    case Value::Kind::Int32: return kREALVarTypeInt32;
    case Value::Kind::Integer: case Value::Kind::UInt32: case Value::Kind::Int64:
    case Value::Kind::UInt64: return kREALVarTypeInt64;
    case Value::Kind::Single: return kREALVarTypeSingle;
    case Value::Kind::Double: return kREALVarTypeDouble;
    case Value::Kind::String: return kREALVarTypeString;
    default: return varTypeOf(v.rawObject());
  }
}

// Equality for dictionary keys: numbers compare by value across kinds, strings without regard to
// case, and objects by identity. A change here needs a matching one in variantKeyHash, since equal
// keys with different hashes would not find each other.
bool variantKeysEqual(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    const bool ar = a.kind() == Value::Kind::Single || a.kind() == Value::Kind::Double;
    const bool br = b.kind() == Value::Kind::Single || b.kind() == Value::Kind::Double;
    if (!ar && !br) {
      const bool au = a.kind() == Value::Kind::UInt64, bu = b.kind() == Value::Kind::UInt64;
      // toInteger shows a UInt64 above INT64_MAX as negative, so 2^64-1 and an Int64 of -1 would
      // look alike. If just one side is UInt64, a negative reading on either side means they
      // differ.
      if (au != bu && (a.toInteger() < 0 || b.toInteger() < 0)) return false;
      return a.toInteger() == b.toInteger();
    }
    // With a real on either side both compare as double: Integer 1 and Double 1.0 are one key,
    // while NaN equals nothing, itself included.
    return a.toDouble() == b.toDouble();
  }
  if (a.kind() == Value::Kind::String && b.kind() == Value::Kind::String) {
    const std::u16string x = foldedUtf16(a.rawString());
    const std::u16string y = foldedUtf16(b.rawString());
    return x == y;
  }
  if (a.kind() == Value::Kind::Boolean && b.kind() == Value::Kind::Boolean) {
    return a.toBoolean() == b.toBoolean();
  }
  if (a.isNil() || b.isNil()) return a.isNil() && b.isNil();
  const bool ao = a.rawObject() != nullptr, bo = b.rawObject() != nullptr;
  return ao && bo && a.rawObject() == b.rawObject();
}

size_t variantKeyHash(const Value& v) {
  if (v.isNumber()) {
    const bool real = v.kind() == Value::Kind::Single || v.kind() == Value::Kind::Double;
    // Integers are hashed as doubles so that Integer 1 and Double 1.0 meet in one bucket. 2^53 and
    // 2^53 + 1 then share a hash, and variantKeysEqual tells them apart.
    double d = real ? v.toDouble() : static_cast<double>(v.toInteger());
    if (d == 0.0) d = 0.0;  // -0 and 0 are the same key
    return std::hash<double>{}(d);
  }
  switch (v.kind()) {
    case Value::Kind::String: {
      // The same folding as in the comparison, so "Key" and "KEY" hash alike.
      const std::u16string f = foldedUtf16(v.rawString());
      return std::hash<std::u16string>{}(f);
    }
    case Value::Kind::Boolean: return v.toBoolean() ? 0x5151 : 0x5150;
    case Value::Kind::Nil: return 0;
    // Objects hash by address, in line with their comparison by identity.
    default: return std::hash<const void*>{}(v.rawObject());
  }
}

}  // namespace xkt::host::detail
