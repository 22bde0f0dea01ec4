// Evaluation of expressions and execution of statements.
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <typeinfo>
#include <vector>

#include <xkt/host/runtime.h>

#include "host_binding.h"
#include "interp.h"

namespace xkt::script {

namespace types {
// Code compares types by address (want == have, m.ret == &types::Void), so a basic type must be
// referred to through these objects and not through copies of them.
const Type Void(TK::Void, "Void"), Variant(TK::Variant, "Variant"), Nil(TK::Nil, "Nil"),
    Boolean(TK::Boolean, "Boolean"), Integer(TK::Integer, "Integer"), Int32(TK::Int32, "Int32"),
    Int64(TK::Int64, "Int64"), UInt32(TK::UInt32, "UInt32"), Single(TK::Single, "Single"),
    Double(TK::Double, "Double"), String(TK::String, "String"), Object(TK::Object, "Object");
}

// The array type is made on first use and then kept by its element type. Repeated calls therefore
// return the same pointer, which the comparisons by address need. Asked twice in a row, Integer
// gives "Integer()" and then "Integer()()".
const Type* Type::arrayOf() const {
  if (!arr) {
    arr = std::make_unique<Type>(TK::Array, name + "()");
    arr->elem = this;
  }
  return arr.get();
}

std::string Function::displayName() const {
  if (!owner) return name;
  return owner->name + "." + name;
}
// Counts the arguments a caller must write. The Assigns parameter is left out because its value
// comes from the right side of an assignment, and a ParamArray may be empty.
int Function::minArgs() const {
  int n = 0;
  for (const Param& p : params)
    if (!p.def && !p.assigns && !p.paramArray) ++n;
  return n;
}
int Function::maxArgs() const {
  // Stands for "no practical limit", so that range checks on the argument count need no special
  // case.
  if (hasParamArray()) return 1 << 20;
  return int(params.size()) - (hasAssigns() ? 1 : 0);
}

// Lines count from 1; 0 or a number past the end gives an empty view. The view points into text,
// so it is valid only while this SourceFile's text is unchanged.
std::string_view SourceFile::line(uint32_t n) const {
  if (n == 0 || n > lineStarts.size()) return {};
  size_t st = lineStarts[n - 1];
  size_t en = text.find('\n', st);
  if (en == std::string::npos) en = text.size();
  // Drops the carriage return of a CRLF ending; the test en > st keeps an empty line from reading
  // the character before it.
  if (en > st && text[en - 1] == '\r') --en;
  return std::string_view(text).substr(st, en - st);
}

// ---- conversions ----------------------------------------------------------

const char* tkName(TK k) {
  switch (k) {
    case TK::Void: return "nothing";
    case TK::Variant: return "Variant";
    case TK::Nil: return "Nil";
    case TK::Boolean: return "Boolean";
    case TK::Integer: return "Integer";
    case TK::Int32: return "Int32";
    case TK::Int64: return "Int64";
    case TK::UInt32: return "UInt32";
    case TK::Single: return "Single";
    case TK::Double: return "Double";
    case TK::String: return "String";
    case TK::Array: return "array";
    case TK::Class:
    case TK::Host:
    case TK::Native:
    case TK::Object: return "Object";
  }
  return "?";
}

// Works together with typeName: plain values are handed to it and it hands objects back here. The
// two tests exclude each other, so the calls cannot go round in a circle.
std::string className(const Value& v) {
  if (!v.isObj()) return typeName(v);
  switch (v.kind()) {
    case ObjKind::Script: return static_cast<ScriptObj*>(v.o())->cls->name;
    case ObjKind::Native: return static_cast<NativeObj*>(v.o())->ncls->name;
    case ObjKind::Array: return static_cast<ArrayObj*>(v.o())->elem->name + "()";
    case ObjKind::Host: return HostBinding::hostClassName(v);
    case ObjKind::String: return "String";
  }
  return "Object";
}

std::string typeName(const Value& v) {
  switch (v.tag()) {
    case Tag::Nil: return "Nil";
    case Tag::Bool: return "Boolean";
    case Tag::Int: return "Integer";
    case Tag::Dbl: return "Double";
    case Tag::Str: return "String";
    case Tag::Obj: return className(v);
  }
  return "?";
}

double parseVal(std::string_view s) {
  // Val reads a leading number and ignores the rest; "&h" prefixes read hex.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // "&hFF" is read digit by digit, 15 and then 15 * 16 + 15 = 255. "&h" with no digits gives 0,
  // and beyond 16 digits only the low 64 bits remain because the arithmetic is unsigned.
  if (i + 1 < s.size() && s[i] == '&' && (s[i + 1] == 'h' || s[i + 1] == 'H')) {
    uint64_t v = 0;
    for (i += 2; i < s.size() && std::isxdigit((unsigned char)s[i]); ++i)
      v = v * 16 + uint64_t(std::isdigit((unsigned char)s[i]) ? s[i] - '0' : std::tolower(s[i]) - 'a' + 10);
    return double(v);
  }
  // strtod needs a terminating zero, which a string_view does not promise, so the rest is copied
  // first.
  std::string t(s.substr(i));
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Nothing numeric was found, as with "abc" or an empty text.
  if (end == t.c_str()) return 0;
  // strtod also reads "inf", "nan" and hex floats; Val does not.
  for (const char* p = t.c_str(); p < end; ++p)
    if (std::isalpha((unsigned char)*p) && *p != 'e' && *p != 'E') return 0;
  return d;
}

// Gives the text form used wherever a String is wanted. Among objects only a Date and a
// MemoryBlock have one; the others leave the switch and raise.
std::string toText(Interp& in, const Value& v) {
  switch (v.tag()) {
    case Tag::Nil: return "";
    case Tag::Bool: return v.b() ? "True" : "False";
    case Tag::Int: return std::to_string(v.i());
    case Tag::Dbl: return formatDouble(v.d());
    case Tag::Str: return v.s();
    case Tag::Obj:
      if (v.kind() == ObjKind::Native) {
        auto* n = static_cast<NativeObj*>(v.o());
        if (n->ncls == &dateClass()) {
          // A Date's text comes from its own sqldatetime member, so both read the same.
          const NativeMethod* m = n->ncls->find("sqldatetime");
          Value self = v;
          return m->call(in, self, nullptr, 0).s();
        }
        // A MemoryBlock reads as a String of its bytes, wherever a String is
        // wanted (assignment, Print, &, +, comparison).
        if (isMemoryBlockValue(v)) return std::string(memoryBlockBytes(v));
      }
      break;
  }
  in.raise("TypeMismatchException", "cannot convert " + typeName(v) + " to String");
}

static bool hostIsA(const Value& v, HostClassInfo* cls) { return HostBinding::isA(v, cls); }

// Nil is an instance of nothing here, so callers that accept Nil, such as convertTo, must test for
// it first. Basic types such as Integer also answer False, even for a value of that type.
bool valueIsA(const Value& v, const Type* t) {
  if (!v.isObj()) return false;
  Obj* o = v.o();
  switch (t->k) {
    case TK::Object: return true;
    // Accepts an array whatever its elements are; convertTo compares the element types itself.
    case TK::Array: return o->kind == ObjKind::Array;
    case TK::Class:
      // A plug-in object has no ScriptClass, so against a built-in class it is matched by name
      // instead of by the class chain.
      if (o->kind == ObjKind::Host && t->cls->builtin) return HostBinding::hostIsNamed(v, t->cls->name);
      return o->kind == ObjKind::Script && static_cast<ScriptObj*>(o)->cls->isA(t->cls);
    case TK::Native: return o->kind == ObjKind::Native && static_cast<NativeObj*>(o)->ncls == t->native;
    case TK::Host: return hostIsA(v, t->host);
    default: return false;
  }
}

// Tells whether an array may stand where an array of another element type is wanted. The array is
// passed on as it is, with no element converted, so Integer() is refused for Double() although a
// single Integer would convert.
static bool arrayElemsCompatible(const Type* have, const Type* want) {
  if (have == want || want->k == TK::Variant) return true;
  if (have->isReference() && want->isReference()) {
    if (want->k == TK::Object) return true;
    if (have->k == TK::Class && want->k == TK::Class) return have->cls->isA(want->cls);
    if (have->k == TK::Host && want->k == TK::Host) return HostBinding::classIsA(have->host, want->host);
    // A script class built on a plug-in class counts as that plug-in class or one of its bases.
    if (have->k == TK::Class && want->k == TK::Host) return have->cls->hostBase && HostBinding::classIsA(have->cls->hostBase, want->host);
    if (have->k == TK::Array && want->k == TK::Array) return arrayElemsCompatible(have->elem, want->elem);
  }
  return false;
}

[[noreturn]] static void mismatch(Interp& in, const Value& v, const Type* t) {
  in.raise("TypeMismatchException", "expected " + t->name + ", found " + typeName(v));
}

static int64_t dblToInt(Interp& in, double d) {
  // The test comes before the cast because casting a double outside the range of int64_t is
  // undefined in C++. Written with a negation, it also catches NaN, for which both comparisons are
  // false. The cast then cuts toward zero: -2.7 gives -2.
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) {
    if (std::isnan(d)) in.raise("TypeMismatchException", "NaN cannot be converted to Integer");
    in.raise("OutOfBoundsException", formatDouble(d) + " is out of the range of Integer");
  }
  return int64_t(d);
}

// An empty (Nil) Variant reads as 0, as False and as "" (toText).
int64_t toInt(Interp& in, const Value& v) {
  switch (v.tag()) {
    case Tag::Nil: return 0;
    case Tag::Int: return v.i();
    case Tag::Dbl: return dblToInt(in, v.d());
    // Text never fails for lack of digits: "3.9" gives 3 and "abc" gives 0. Only a number out of
    // range raises.
    case Tag::Str: return dblToInt(in, std::trunc(parseVal(v.s())));
    // Booleans and objects are not numbers and raise.
    default: mismatch(in, v, &types::Integer);
  }
}

double toDouble(Interp& in, const Value& v) {
  switch (v.tag()) {
    case Tag::Nil: return 0;
    case Tag::Int: return double(v.i());
    case Tag::Dbl: return v.d();
    case Tag::Str: return parseVal(v.s());
    default: mismatch(in, v, &types::Double);
  }
}

// Returns the value in the form that type t requires, or raises. Where the value already fits it
// is returned unchanged, so objects and arrays keep their identity.
Value convertTo(Interp& in, const Value& v, const Type* t) {
  switch (t->k) {
    case TK::Void:
    case TK::Variant: return v;
    case TK::Boolean:
      if (v.isBool()) return v;
      if (v.isNil()) return Value::boolean(false);
      mismatch(in, v, t);
    case TK::Integer:
    case TK::Int64:
      if (v.isInt()) return v;
      return Value::integer(toInt(in, v));
    case TK::Int32:
      // Keeps the low 32 bits and extends their sign: 2147483648 becomes -2147483648 and
      // 4294967295 becomes -1. Only a value outside 64 bits raises, in toInt.
      return Value::integer(int64_t(int32_t(uint32_t(uint64_t(toInt(in, v))))));
    case TK::UInt32:
      // Keeps the low 32 bits without a sign, so -1 becomes 4294967295. The result is still held
      // as a 64-bit integer value.
      return Value::integer(int64_t(uint32_t(uint64_t(toInt(in, v)))));
    // The trip through float rounds to single precision; the value itself is still stored as a
    // double.
    case TK::Single: return Value::real(double(float(toDouble(in, v))));
    case TK::Double:
      if (v.isDbl()) return v;
      return Value::real(toDouble(in, v));
    case TK::String:
      if (v.isStr()) return v;
      return Value::str(toText(in, v));
    case TK::Nil:
      return Value();
    case TK::Array:
      if (v.isNil()) return v;
      // Judged by the declared element type and not by the elements present, so an empty array of
      // the wrong type is refused too.
      if (v.isObj() && v.kind() == ObjKind::Array &&
          arrayElemsCompatible(static_cast<ArrayObj*>(v.o())->elem, t->elem))
        return v;
      mismatch(in, v, t);
    case TK::Class:
    case TK::Host:
    case TK::Native:
    case TK::Object:
      if (v.isNil() || valueIsA(v, t)) return v;
      // A String assigned to a MemoryBlock fills a new block with its bytes.
      if (v.isStr() && t->k == TK::Native && t->native == &memoryBlockClass()) {
        Value arg = v;
        // The count is -1 and not 1. A New expression passes its real argument count, so construct
        // can tell this conversion from New with one argument.
        return memoryBlockClass().construct(in, &arg, -1);
      }
      mismatch(in, v, t);
  }
  mismatch(in, v, t);
}

// The starting value of variables, fields and function results. Types without a case here, such as
// Variant and the classes, start as Nil.
Value defaultValue(const Type* t) {
  switch (t->k) {
    case TK::Boolean: return Value::boolean(false);
    case TK::Integer:
    case TK::Int32:
    case TK::Int64:
    case TK::UInt32: return Value::integer(0);
    case TK::Single:
    case TK::Double: return Value::real(0);
    case TK::String: return Value::str(std::string());
    // A new array on each call, so two variables or two objects do not share one.
    case TK::Array: return makeArray(t->elem);
    default: return Value();
  }
}

// The items are taken as they stand; a caller must have converted them to elem already.
Value makeArray(const Type* elem, std::vector<Value> items) {
  auto* a = new ArrayObj(elem);
  a->v = std::move(items);
  return Value::object(a);
}

// The pointer returned is borrowed: the caller must keep the Value alive as long as it uses the
// array, as IndexExpr does with its local variable.
ArrayObj* needArray(Interp& in, const Value& v) {
  if (v.isObj() && v.kind() == ObjKind::Array) return static_cast<ArrayObj*>(v.o());
  if (v.isNil()) in.raise("NilObjectException", "the array is Nil");
  in.raise("TypeMismatchException", "expected an array, found " + typeName(v));
}

// The result refers either to the text inside v or to tmp, so both must outlive its use. This
// saves a copy when v is a String already.
const std::string& needString(Interp& in, const Value& v, std::string& tmp) {
  if (v.isStr()) return v.s();
  tmp = toText(in, v);
  return tmp;
}

// Stricter than convertTo for Boolean: Nil raises here instead of reading as False, and so does a
// number.
bool truth(Interp& in, const Value& v) {
  if (v.isBool()) return v.b();
  in.raise("TypeMismatchException", "expected Boolean, found " + typeName(v));
}

// ---- operators ------------------------------------------------------------

static const char* opText(Op op) {
  switch (op) {
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::IDiv: return "\\";
    case Op::Mod: return "Mod";
    case Op::Pow: return "^";
    case Op::Cat: return "&";
    case Op::Eq: return "=";
    case Op::Ne: return "<>";
    case Op::Lt: return "<";
    case Op::Gt: return ">";
    case Op::Le: return "<=";
    case Op::Ge: return ">=";
    case Op::And: return "And";
    case Op::Or: return "Or";
    case Op::Xor: return "Xor";
    case Op::Is: return "Is";
    case Op::Neg: return "-";
    case Op::Not: return "Not";
  }
  return "?";
}

// Does not return, which is why the cases of binaryOp can end with it and need no break.
[[noreturn]] static void badOperands(Interp& in, Op op, const Value& a, const Value& b) {
  in.raise("TypeMismatchException", std::string("operator '") + opText(op) + "' cannot combine " +
                                        typeName(a) + " and " + typeName(b));
}

bool isMemoryBlockValue(const Value& v) {
  return v.isObj() && v.kind() == ObjKind::Native && static_cast<NativeObj*>(v.o())->ncls == &memoryBlockClass();
}

static bool isDate(const Value& v) {
  return v.isObj() && v.kind() == ObjKind::Native && static_cast<NativeObj*>(v.o())->ncls == &dateClass();
}
double dateSeconds(const Value& v);  // natives.cpp

// A number compared with a String compares as numbers, the String read as
// by Val; a MemoryBlock compared with a String compares as a String.
static bool mixedOperands(Interp& in, const Value& a, const Value& b, Value& x, Value& y) {
  // Fills x and y only when it returns true. The Integer side decides how the text is read: 3
  // against "3.7" compares 3 with 3, while 3.0 against "3.7" compares 3.0 with 3.7.
  if (a.isNum() && b.isStr()) {
    x = a;
    y = a.isInt() ? Value::integer(toInt(in, b)) : Value::real(parseVal(b.s()));
    return true;
  }
  if (a.isStr() && b.isNum()) {
    x = b.isInt() ? Value::integer(toInt(in, a)) : Value::real(parseVal(a.s()));
    y = b;
    return true;
  }
  if ((a.isStr() && isMemoryBlockValue(b)) || (isMemoryBlockValue(a) && b.isStr())) {
    x = Value::str(toText(in, a));
    y = Value::str(toText(in, b));
    return true;
  }
  return false;
}

int compareValues(Interp& in, const Value& a, const Value& b) {
  // The converted pair is of one kind, so this calls itself only once.
  if (Value x, y; mixedOperands(in, a, b, x, y)) return compareValues(in, x, y);
  // Integers are compared as integers, because a double cannot tell neighbours above 2^53 apart:
  // 9007199254740993 would turn into 9007199254740992.
  if (a.isInt() && b.isInt()) return a.i() < b.i() ? -1 : a.i() > b.i() ? 1 : 0;
  if (a.isNum() && b.isNum()) {
    double x = a.num(), y = b.num();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.isStr() && b.isStr()) return compareFold(a.s(), b.s());
  if (isDate(a) && isDate(b)) {
    double x = dateSeconds(a), y = dateSeconds(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  badOperands(in, Op::Lt, a, b);
}

bool valuesEqual(Interp& in, const Value& a, const Value& b) {
  if (a.isInt() && b.isInt()) return a.i() == b.i();
  if (Value x, y; mixedOperands(in, a, b, x, y)) return valuesEqual(in, x, y);
  if (a.isNum() && b.isNum()) return a.num() == b.num();
  if (a.isStr() && b.isStr()) return equalFold(a.s(), b.s());
  if (a.isBool() && b.isBool()) return a.b() == b.b();
  if (isDate(a) && isDate(b)) return dateSeconds(a) == dateSeconds(b);
  // Must come after the tests for MemoryBlock against String and for two Dates; otherwise two
  // Dates would be sent to sameObject and not compared by their seconds.
  if ((a.isObj() || a.isNil()) && (b.isObj() || b.isNil())) return HostBinding::sameObject(a, b);
  // A Variant that holds a value is not Nil.
  if (a.isNil() || b.isNil()) return false;
  // Reached by pairs such as a Boolean and a number, which raise instead of being merely unequal.
  badOperands(in, Op::Eq, a, b);
}

// Applies an operator to two values already computed. Each case returns or raises, so none runs on
// into the next. And and Or do not short-circuit here; evalWithLeft sees to that.
Value binaryOp(Interp& in, Op op, const Value& a, const Value& b) {
  switch (op) {
    case Op::Add:
      // Integers wrap round: the largest plus 1 gives the smallest. The sum is formed unsigned
      // because signed overflow is undefined in C++; Sub and Mul do the same.
      if (a.isInt() && b.isInt()) return Value::integer(int64_t(uint64_t(a.i()) + uint64_t(b.i())));
      if (a.isNum() && b.isNum()) return Value::real(a.num() + b.num());
      if (a.isStr() && b.isStr()) return Value::str(a.s() + b.s());
      // An empty Variant adds as nothing: 0 to a number, "" to a String.
      if (a.isNil() && (b.isNum() || b.isStr() || b.isNil())) return b;
      if (b.isNil() && (a.isNum() || a.isStr())) return a;
      if ((a.isStr() && isMemoryBlockValue(b)) || (isMemoryBlockValue(a) && b.isStr()))
        return Value::str(toText(in, a) + toText(in, b));
      badOperands(in, op, a, b);
    case Op::Sub:
      if (a.isInt() && b.isInt()) return Value::integer(int64_t(uint64_t(a.i()) - uint64_t(b.i())));
      if (a.isNum() && b.isNum()) return Value::real(a.num() - b.num());
      badOperands(in, op, a, b);
    case Op::Mul:
      if (a.isInt() && b.isInt()) return Value::integer(int64_t(uint64_t(a.i()) * uint64_t(b.i())));
      if (a.isNum() && b.isNum()) return Value::real(a.num() * b.num());
      badOperands(in, op, a, b);
    case Op::Div:
      // The result is real even for two Integers: 7 / 2 is 3.5. Division by zero raises nothing
      // and follows floating point rules, unlike the integer division and Mod below.
      if (a.isNum() && b.isNum()) return Value::real(a.num() / b.num());
      badOperands(in, op, a, b);
    case Op::IDiv:
    case Op::Mod: {
      if (!a.isNum() || !b.isNum()) badOperands(in, op, a, b);
      // With a real operand Mod keeps the fraction and takes the sign of the left side: 5.5 Mod 2
      // is 1.5 and -7.5 Mod 2 is -1.5.
      if (op == Op::Mod && (a.isDbl() || b.isDbl())) {
        if (b.num() == 0) in.raise("DivisionByZeroException", "Mod by zero");
        return Value::real(std::fmod(a.num(), b.num()));
      }
      int64_t x = toInt(in, a), y = toInt(in, b);
      if (y == 0) in.raise("DivisionByZeroException", op == Op::Mod ? "Mod by zero" : "integer division by zero");
      // The smallest Integer divided by -1 does not fit in 64 bits, and the processor may trap on
      // it. Negating it unsigned wraps back to the smallest Integer instead, and the remainder is
      // 0.
      if (y == -1) return Value::integer(op == Op::Mod ? 0 : int64_t(0 - uint64_t(x)));
      return Value::integer(op == Op::Mod ? x % y : x / y);
    }
    case Op::Pow:
      if (a.isNum() && b.isNum()) return Value::real(std::pow(a.num(), b.num()));
      badOperands(in, op, a, b);
    case Op::Cat: {
      // Two buffers are needed because both references are in use at once; 1 & 2 gives "12", and
      // Nil adds nothing.
      std::string t1, t2;
      const std::string& x = needString(in, a, t1);
      const std::string& y = needString(in, b, t2);
      std::string r;
      r.reserve(x.size() + y.size());
      r += x;
      r += y;
      return Value::str(std::move(r));
    }
    case Op::Eq: return Value::boolean(valuesEqual(in, a, b));
    case Op::Ne: return Value::boolean(!valuesEqual(in, a, b));
    case Op::Lt: return Value::boolean(compareValues(in, a, b) < 0);
    case Op::Gt: return Value::boolean(compareValues(in, a, b) > 0);
    case Op::Le: return Value::boolean(compareValues(in, a, b) <= 0);
    case Op::Ge: return Value::boolean(compareValues(in, a, b) >= 0);
    case Op::And:
    case Op::Or:
    case Op::Xor:
      // Two Booleans combine logically and two Integers bit by bit (6 And 3 is 2). A mixture of
      // the two raises.
      if (a.isBool() && b.isBool()) {
        bool r = op == Op::And ? (a.b() && b.b()) : op == Op::Or ? (a.b() || b.b()) : (a.b() != b.b());
        return Value::boolean(r);
      }
      if (a.isInt() && b.isInt()) {
        int64_t r = op == Op::And ? (a.i() & b.i()) : op == Op::Or ? (a.i() | b.i()) : (a.i() ^ b.i());
        return Value::integer(r);
      }
      badOperands(in, op, a, b);
    case Op::Is:
      if ((a.isObj() || a.isNil()) && (b.isObj() || b.isNil())) return Value::boolean(HostBinding::sameObject(a, b));
      badOperands(in, op, a, b);
    default: break;
  }
  // Neg and Not belong to UnaryExpr, so only a wrongly built tree gets here.
  throw InternalError{"bad binary operator"};
}

// Takes a long left-leaning chain apart in a loop. Plain destruction would nest one destructor
// call for each operator and could use up the C++ stack. Each node's left side is moved out before
// the node is destroyed, so its own destructor finds nothing to walk.
BinaryExpr::~BinaryExpr() {
  while (l && typeid(*l) == typeid(BinaryExpr)) {
    ExprP inner = std::move(static_cast<BinaryExpr&>(*l).l);
    l = std::move(inner);  // the old left node goes, its own left taken
  }
}

Value BinaryExpr::eval(Interp& in, Frame& f) {
  // A long left-leaning chain (a + b + c ...) is evaluated in a loop from
  // its innermost node, not by recursion; short ones recurse as usual.
  constexpr int kShort = 32;
  Expr* x = l.get();
  int depth = 0;
  // Looks at most 32 levels down the left side. The limit keeps this probe cheap, since it is
  // repeated at each level when a short chain recurses.
  while (depth < kShort && typeid(*x) == typeid(BinaryExpr)) {
    x = static_cast<BinaryExpr*>(x)->l.get();
    ++depth;
  }
  if (depth < kShort) return evalWithLeft(in, f, l->eval(in, f));
  // The chain runs from this node, the outermost, to the innermost. Walking it backwards takes a +
  // b + c as (a + b) and then + c, the same left-to-right order that recursion gives.
  std::vector<BinaryExpr*> chain{this};
  for (Expr* y = l.get(); typeid(*y) == typeid(BinaryExpr); y = static_cast<BinaryExpr*>(y)->l.get())
    chain.push_back(static_cast<BinaryExpr*>(y));
  Value a = chain.back()->l->eval(in, f);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) a = (*it)->evalWithLeft(in, f, std::move(a));
  return a;
}

// Finishes the node once its left value is known. eval uses it for both the short and the long
// path, so short-circuiting and operator rules are the same in both.
Value BinaryExpr::evalWithLeft(Interp& in, Frame& f, Value a) {
  if (op == Op::And || op == Op::Or) {
    if (a.isBool()) {
      // The left side has decided the result, so the right side is not evaluated and its calls do
      // not happen.
      if (op == Op::And && !a.b()) return a;
      if (op == Op::Or && a.b()) return a;
      Value b = r->eval(in, f);
      // Even when the left side leaves the result open, the right side must be a Boolean: True And
      // 5 raises.
      if (b.isBool()) return b;
      badOperands(in, op, a, b);
    }
    return binaryOp(in, op, a, r->eval(in, f));
  }
  Value b = r->eval(in, f);
  // Fast paths for the common integer cases.
  if (a.isInt() && b.isInt()) {
    int64_t x = a.i(), y = b.i();
    // These must give the same results as binaryOp, which handles the remaining operators,
    // including the divisions with their checks for zero.
    switch (op) {
      case Op::Add: return Value::integer(int64_t(uint64_t(x) + uint64_t(y)));
      case Op::Sub: return Value::integer(int64_t(uint64_t(x) - uint64_t(y)));
      case Op::Lt: return Value::boolean(x < y);
      case Op::Le: return Value::boolean(x <= y);
      case Op::Gt: return Value::boolean(x > y);
      case Op::Ge: return Value::boolean(x >= y);
      case Op::Eq: return Value::boolean(x == y);
      case Op::Ne: return Value::boolean(x != y);
      default: break;
    }
  }
  return binaryOp(in, op, a, b);
}

Value UnaryExpr::eval(Interp& in, Frame& f) {
  Value v = e->eval(in, f);
  if (op == Op::Neg) {
    // Negated unsigned, so the smallest Integer gives itself instead of undefined behaviour.
    if (v.isInt()) return Value::integer(int64_t(0 - uint64_t(v.i())));
    if (v.isDbl()) return Value::real(-v.d());
    in.raise("TypeMismatchException", "operator '-' cannot apply to " + typeName(v));
  }
  if (v.isBool()) return Value::boolean(!v.b());
  // On an Integer, Not flips all the bits: Not 0 is -1 and Not 5 is -6.
  if (v.isInt()) return Value::integer(~v.i());
  in.raise("TypeMismatchException", "operator 'Not' cannot apply to " + typeName(v));
}

Value IsAExpr::eval(Interp& in, Frame& f) {
  Value v = e->eval(in, f);
  return Value::boolean(valueIsA(v, target));
}

Value ConvertExpr::eval(Interp& in, Frame& f) { return convertTo(in, e->eval(in, f), type); }

// ---- unresolved nodes (never executed) -------------------------------------

void Expr::store(Interp&, Frame&, Value) { throw InternalError{"store into a value"}; }
Value NameExpr::eval(Interp&, Frame&) { throw InternalError{"unresolved name " + name}; }
Value MemberExpr::eval(Interp&, Frame&) { throw InternalError{"unresolved member " + name}; }
Value CallExpr::eval(Interp&, Frame&) { throw InternalError{"unresolved call"}; }
Value NewExpr::eval(Interp&, Frame&) { throw InternalError{"unresolved New"}; }
Value MeExpr::eval(Interp&, Frame& f) { return f.self; }

// ---- variables --------------------------------------------------------------

Value LocalExpr::eval(Interp&, Frame& f) { return f.slots[slot]; }
// The slot takes the value as it comes. A conversion to the variable's type must be done before,
// as ForEachStmt does with convertTo.
void LocalExpr::store(Interp&, Frame& f, Value v) { f.slots[slot] = std::move(v); }
Value GlobalExpr::eval(Interp& in, Frame&) { return in.globals[size_t(slot)]; }
void GlobalExpr::store(Interp& in, Frame&, Value v) { in.globals[size_t(slot)] = std::move(v); }

// The member name serves only the error text. The pointer is borrowed from v, which the caller
// must keep alive.
static ScriptObj* needScriptObj(Interp& in, const Value& v, const std::string& member) {
  if (v.isObj() && v.kind() == ObjKind::Script) return static_cast<ScriptObj*>(v.o());
  if (v.isNil()) in.raise("NilObjectException", "the object is Nil (reading '" + member + "')");
  in.raise("TypeMismatchException", typeName(v) + " has no member '" + member + "'");
}

Value FieldExpr::eval(Interp& in, Frame& f) {
  // Without an object expression the field belongs to the running method's own object. The cast is
  // not checked, so such a node may run only in a frame whose self is a script object.
  if (!obj) return static_cast<ScriptObj*>(f.self.o())->fields[size_t(index)];
  Value o = obj->eval(in, f);
  return needScriptObj(in, o, name)->fields[size_t(index)];
}
void FieldExpr::store(Interp& in, Frame& f, Value v) {
  if (!obj) {
    static_cast<ScriptObj*>(f.self.o())->fields[size_t(index)] = std::move(v);
    return;
  }
  Value o = obj->eval(in, f);
  needScriptObj(in, o, name)->fields[size_t(index)] = std::move(v);
}

// Turns an index value into a position. An empty dims list means one dimension, so a single index
// on an array with several raises. An empty array has UBound -1 and refuses each index.
static size_t checkIndex(Interp& in, ArrayObj* a, const Value& iv) {
  if (!a->dims.empty())
    in.raise("OutOfBoundsException", "the array has " + std::to_string(a->dims.size()) + " dimensions, found 1 index");
  int64_t i = iv.isInt() ? iv.i() : toInt(in, iv);
  if (i < 0 || uint64_t(i) >= a->v.size())
    in.raise("OutOfBoundsException", "index " + std::to_string(i) + " is out of bounds (UBound is " +
                                         std::to_string(int64_t(a->v.size()) - 1) + ")");
  return size_t(i);
}

Value IndexExpr::eval(Interp& in, Frame& f) {
  Value a = arr->eval(in, f);
  ArrayObj* ao = needArray(in, a);
  // The index may call script code that resizes the array or drops other references to it. The
  // local Value keeps the array alive, and the bounds are checked only after this evaluation.
  Value i = idx->eval(in, f);
  return ao->v[checkIndex(in, ao, i)];
}
void IndexExpr::store(Interp& in, Frame& f, Value v) {
  Value a = arr->eval(in, f);
  ArrayObj* ao = needArray(in, a);
  Value i = idx->eval(in, f);
  size_t k = checkIndex(in, ao, i);
  // Converts to the element type of the array actually found, which can differ from the declared
  // one: an Integer() array may be reached through a Variant() variable.
  ao->v[k] = convertTo(in, v, ao->elem);
}

// ---- calls ------------------------------------------------------------------

namespace {

// Reserves argument slots on the value stack; releases them on every exit.
struct ArgWindow {
  Interp& in;
  Value* base;
  size_t n = 0;
  // Checks the whole need at once, so push does no check of its own and must not be called more
  // than need times.
  ArgWindow(Interp& i, size_t need) : in(i), base(i.sp) {
    if (base + need + 1 > in.stackEnd) in.raise("StackOverflowException", "the script's call stack is full");
  }
  void push(Value v) {
    base[n++] = std::move(v);
    // The stack pointer moves with each argument, so a call made while the next argument is
    // evaluated takes its slots above those already filled.
    in.sp = base + n;
  }
  ~ArgWindow() {
    // Clears the slots so that the arguments' objects are released now and not when the slots are
    // next overwritten.
    for (size_t k = 0; k < n; ++k) base[k] = Value();
    in.sp = base;
  }
};

}  // namespace

// Calls a function with arguments held in an array, for callers that have no argument expressions.
// Arguments not given are filled with Nil, and n must not exceed the number of parameters. Without
// a caller frame the current top frame is taken.
Value Interp::call(Function* fn, const Value& self, Value* argv, int n, Frame* caller) {
  ArgWindow w(*this, fn->params.size());
  for (int k = 0; k < n; ++k) w.push(argv[k]);
  while (w.n < fn->params.size()) w.push(Value());
  // Run the body in a frame over the window.
  if (static_cast<char*>(__builtin_frame_address(0)) < cstackLimit) raise("StackOverflowException", "the script's call stack is full");
  if (w.base + fn->nslots + 1 > stackEnd) raise("StackOverflowException", "the script's call stack is full");
  Frame fr;
  fr.fn = fn;
  fr.slots = w.base;
  fr.self = self;
  fr.caller = caller ? caller : top;
  // What a function returns when its body ends without Return: 0, an empty String, an empty array
  // or Nil, by its type.
  fr.ret = defaultValue(fn->ret);
  Frame* saved = top;
  top = &fr;
  // Reserves the slots of all locals before the body runs, so calls made by the body start above
  // them.
  sp = w.base + fn->nslots;
  // The destructor undoes the frame on a script exception too; otherwise top would be left
  // pointing at a frame that no longer exists.
  struct Restore {
    Interp& in;
    Frame* saved;
    Value* base;
    size_t np;
    int nslots;
    ~Restore() {
      for (int k = int(np); k < nslots; ++k) base[k] = Value();
      in.top = saved;
      in.sp = base + np;
    }
  } restore{*this, saved, w.base, fn->params.size(), fn->nslots};
  for (const StmtP& s : fn->body) {
    Flow fl = s->exec(*this, fr);
    if (fl != Flow::Next) break;
  }
  // Parameters passed by reference go back into the caller's array only when the body ends
  // normally; an exception skips this step.
  for (int k = 0; k < n; ++k)
    if (fn->params[size_t(k)].byref) argv[k] = w.base[k];
  return std::move(fr.ret);
}

// Runs a function over a window the caller has already filled. It does the same work as
// Interp::call but pads no missing arguments and writes back no parameters passed by reference;
// the caller does that from the window afterwards.
static Value callWindow(Interp& in, Frame& f, Function* fn, const Value& self, ArgWindow& w) {
  // A script call also nests C++ calls, so the C++ stack needs a limit besides the one for values.
  // It grows downward, so an address below the limit means it is nearly used up.
  if (static_cast<char*>(__builtin_frame_address(0)) < in.cstackLimit) in.raise("StackOverflowException", "the script's call stack is full");
  if (w.base + fn->nslots + 1 > in.stackEnd) in.raise("StackOverflowException", "the script's call stack is full");
  Frame fr;
  fr.fn = fn;
  fr.slots = w.base;
  fr.self = self;
  fr.caller = &f;
  fr.ret = defaultValue(fn->ret);
  struct Restore {
    Interp& in;
    Frame* saved;
    Value* base;
    size_t np;
    int nslots;
    ~Restore() {
      // Starts after the parameters, whose slots must keep their final values: the caller still
      // reads those passed by reference, and the ArgWindow clears them.
      for (int k = int(np); k < nslots; ++k) base[k] = Value();
      in.top = saved;
      in.sp = base + np;
    }
  } restore{in, in.top, w.base, fn->params.size(), fn->nslots};
  in.top = &fr;
  in.sp = w.base + fn->nslots;
  for (const StmtP& s : fn->body) {
    Flow fl = s->exec(in, fr);
    if (fl != Flow::Next) break;
  }
  return std::move(fr.ret);
}

// The method of the object's class that implements an interface's method.
static Function* implementationOf(Interp& in, ScriptClass* cls, Function* abstract) {
  // Matches by name and number of parameters only, not by their types; the first method that is
  // not abstract wins.
  if (auto it = cls->methodsByName.find(abstract->lname); it != cls->methodsByName.end())
    for (Function* f : it->second)
      if (!f->abstract && f->params.size() == abstract->params.size()) return f;
  in.raise("UnsupportedOperationException", cls->name + " does not implement " + abstract->displayName());
}

// Finds the object, chooses the function, fills the window, calls, and stores back what was passed
// by reference. With assignValue set, the call is the left side of an assignment.
static Value doScriptCall(Interp& in, Frame& f, ScriptCallExpr& c, Value* assignValue) {
  Value self;
  Function* fn = c.fn;
  if (c.useMe) {
    self = f.self;
  } else if (c.self) {
    self = c.self->eval(in, f);
    if (!self.isObj() || self.kind() != ObjKind::Script) {
      if (self.isNil()) in.raise("NilObjectException", "the object is Nil (calling '" + fn->name + "')");
      in.raise("TypeMismatchException", typeName(self) + " has no method '" + fn->name + "'");
    }
  }
  // An abstract method has no body of its own, so the object's class is searched. Otherwise a
  // virtual call takes the entry from the vtable of the object's actual class, which may be an
  // override.
  if (fn->abstract) fn = implementationOf(in, static_cast<ScriptObj*>(self.o())->cls, fn);
  else if (c.virt) fn = static_cast<ScriptObj*>(self.o())->cls->vtable[size_t(fn->vslot)];
  ArgWindow w(in, fn->params.size());
  for (const ExprP& a : c.args) w.push(a->eval(in, f));
  // The assigned value becomes the last argument, so p(1) = 5 calls the function with 1 and 5.
  if (assignValue) w.push(convertTo(in, *assignValue, fn->params.back().type));
  Value r = callWindow(in, f, fn, self, w);
  // Must run while the window exists, because its destructor empties the slots. If the call
  // raised, this is not reached and the caller's variables keep their values.
  for (auto& [k, target] : c.byref) target->store(in, f, w.base[k]);
  return r;
}

Value ScriptCallExpr::eval(Interp& in, Frame& f) { return doScriptCall(in, f, *this, nullptr); }
void ScriptCallExpr::store(Interp& in, Frame& f, Value v) { doScriptCall(in, f, *this, &v); }

Value BuiltinCallExpr::eval(Interp& in, Frame& f) {
  // Room for eight arguments and no check here, so the tree must not hold a call with more.
  std::array<Value, 8> argv;
  int n = int(args.size());
  for (int k = 0; k < n; ++k) argv[size_t(k)] = args[size_t(k)]->eval(in, f);
  return fn(in, f, argv.data(), n);
}

Value NativeCallExpr::eval(Interp& in, Frame& f) {
  Value self;
  // A node without an object expression, such as a shared or module member, passes Nil as self.
  // With one, Nil raises here, before the arguments are evaluated.
  if (this->self) {
    self = this->self->eval(in, f);
    if (self.isNil()) in.raise("NilObjectException", std::string("the object is Nil (reading '") + m->name + "')");
  }
  std::array<Value, 8> argv;
  int n = int(args.size());
  for (int k = 0; k < n; ++k) argv[size_t(k)] = args[size_t(k)]->eval(in, f);
  return m->call(in, self, argv.data(), n);
}
void NativeCallExpr::store(Interp& in, Frame& f, Value v) {
  Value self;
  if (this->self) {
    self = this->self->eval(in, f);
    if (self.isNil()) in.raise("NilObjectException", std::string("the object is Nil (setting '") + m->name + "')");
  }
  std::array<Value, 8> argv;
  int n = int(args.size());
  for (int k = 0; k < n; ++k) argv[size_t(k)] = args[size_t(k)]->eval(in, f);
  // The assign function may be null, so isStorable must have been asked before a store is made
  // through this node.
  m->assign(in, self, argv.data(), n, std::move(v));
}
bool NativeCallExpr::isStorable() const { return m->assign != nullptr; }

Value IfExpr::eval(Interp& in, Frame& f) { return truth(in, cond->eval(in, f)) ? a->eval(in, f) : b->eval(in, f); }

Value ArrayLitExpr::eval(Interp& in, Frame& f) {
  auto* a = new ArrayObj(type->elem);
  // The array is put in a Value before its items are evaluated, so it is freed if one of them
  // raises.
  Value v = Value::object(a);
  a->v.reserve(items.size());
  for (const ExprP& e : items) a->v.push_back(e->eval(in, f));
  return v;
}

Value NewNativeExpr::eval(Interp& in, Frame& f) {
  std::array<Value, 8> argv;
  int n = int(args.size());
  for (int k = 0; k < n; ++k) argv[size_t(k)] = args[size_t(k)]->eval(in, f);
  return cls->construct(in, argv.data(), n);
}

Value newScriptObject(Interp& in, ScriptClass* cls) {
  auto* o = new ScriptObj(cls);
  Value v = Value::object(o);
  // Fields are added in the order of the class's list, because FieldExpr reaches them by index
  // alone.
  o->fields.reserve(cls->fields.size());
  for (const FieldDecl* d : cls->fields) {
    // The cast is not checked: a field's initial value must be a literal by now. Fields without
    // one get their own default, so each object has its own arrays.
    if (d->init) o->fields.push_back(convertTo(in, static_cast<LiteralExpr*>(d->init.get())->v, d->type));
    else o->fields.push_back(defaultValue(d->type));
  }
  return v;
}

// The order matters: fields get their initial values, then the plug-in part is attached, then the
// script constructor runs and can use both. The arguments are evaluated once, for the constructor
// or else for the plug-in.
Value NewScriptExpr::eval(Interp& in, Frame& f) {
  Value obj = newScriptObject(in, cls);
  if (cls->hostBase) {
    // The plug-in part: an instance of the host subclass made for this
    // class. Without a script constructor the arguments go to the plug-in's.
    std::vector<Value> hargs;
    if (!ctor)
      for (const ExprP& a : args) hargs.push_back(a->eval(in, f));
    in.host->attachInstance(in, obj, hargs, ctor == nullptr);
  }
  if (ctor) {
    ArgWindow w(in, ctor->params.size());
    for (const ExprP& a : args) w.push(a->eval(in, f));
    callWindow(in, f, ctor, obj, w);
    for (auto& [k, target] : byref) target->store(in, f, w.base[k]);
  }
  return obj;
}

// ---- statements ---------------------------------------------------------------

Flow runBlock(Interp& in, Frame& f, const Block& b) {
  // A flow other than Next ends the block at once and is handed up unchanged, until a loop or the
  // call itself deals with it.
  for (const StmtP& s : b) {
    Flow fl = s->exec(in, f);
    if (fl != Flow::Next) return fl;
  }
  return Flow::Next;
}

// The sizes of the dimensions from their upper bounds (-1: empty).
static std::vector<size_t> arrayDims(Interp& in, Frame& f, const ExprP& first, const ExprList& more) {
  std::vector<size_t> dims;
  auto one = [&](const ExprP& e) {
    int64_t ub = toInt(in, e->eval(in, f));
    // An upper bound of -1 is allowed and gives size 0; bounds (3, 4) give the sizes 4 and 5, so
    // 20 elements.
    if (ub < -1) in.raise("OutOfBoundsException", "array size " + std::to_string(ub) + " is negative");
    dims.push_back(size_t(ub + 1));
  };
  one(first);
  for (const ExprP& e : more) one(e);
  // The limit is tested by division before multiplying, so the product cannot overflow; at most
  // 2^31 elements are allowed. The test on d avoids dividing by zero, and a size of 0 makes the
  // total 0.
  size_t total = 1;
  for (size_t d : dims)
    if (d && total > (size_t(1) << 31) / d) in.raise("OutOfBoundsException", "the array would be too large");
    else total *= d;
  return dims;
}

Flow DimStmt::exec(Interp& in, Frame& f) {
  // Marks the statement now running in this frame. Loops set it again after their body, since the
  // statements inside have changed it.
  f.cur = this;
  if (isConst) return Flow::Next;
  for (DimItem& it : items) {
    if (!it.target) continue;
    if (it.isStatic) {
      if (it.staticDone) continue;
      // Set before the value is computed, so a call that comes back to this Dim meanwhile does not
      // start over. The mark sits on the statement and is shared by all calls of the method.
      it.staticDone = true;
    }
    Value v;
    if (it.value) {
      v = it.value->eval(in, f);
    } else if (it.sized) {
      std::vector<size_t> dims = arrayDims(in, f, it.size, it.moreSizes);
      auto* a = new ArrayObj(it.type->elem);
      v = Value::object(a);
      size_t total = 1;
      for (size_t d : dims) total *= d;
      a->v.resize(total, defaultValue(it.type->elem));
      // The sizes are kept only for two or more dimensions. The index checks rely on this: empty
      // dims means one dimension, whose size is that of the element list.
      if (dims.size() > 1) a->dims = std::move(dims);
    } else {
      // Done each time the statement runs, so a Dim inside a loop resets its variable on each
      // pass.
      v = defaultValue(it.type);
    }
    it.target->store(in, f, std::move(v));
  }
  return Flow::Next;
}

Flow AssignStmt::exec(Interp& in, Frame& f) {
  f.cur = this;
  // The right side is evaluated first; the object and indexes of the target are evaluated
  // afterwards, inside store.
  target->store(in, f, value->eval(in, f));
  in.checkPending();
  return Flow::Next;
}

Flow ExprStmt::exec(Interp& in, Frame& f) {
  f.cur = this;
  e->eval(in, f);
  in.checkPending();
  return Flow::Next;
}

Flow PrintStmt::exec(Interp& in, Frame& f) {
  f.cur = this;
  // The line is gathered completely before it is printed, so an item that raises leaves no partial
  // output.
  std::string line;
  char last = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    Value v = items[k]->eval(in, f);
    // Refuses objects other than Date and MemoryBlock here to give a more helpful message than
    // toText would.
    if (v.isObj() && !(v.kind() == ObjKind::Native && static_cast<NativeObj*>(v.o())->ncls == &dateClass()) &&
        !isMemoryBlockValue(v))
      in.raise("TypeMismatchException", "Print cannot show " + typeName(v) + "; use one of its properties");
    line += toText(in, v);
    last = seps[k];
    if (last == ',') line.push_back('\t');
  }
  // The newline depends on what follows the last item: nothing ends the line, a separator leaves
  // it open. Print without items writes only a newline.
  if (last == 0) line.push_back('\n');
  in.print(line);
  return Flow::Next;
}

Flow IfStmt::exec(Interp& in, Frame& f) {
  f.cur = this;
  for (auto& [cond, body] : arms) {
    Value c = cond->eval(in, f);
    // Conditions after the first true one are not evaluated.
    if (truth(in, c)) return runBlock(in, f, body);
  }
  return runBlock(in, f, otherwise);
}

namespace {
// What a loop does with the flow its body returned.
enum class LoopAct { Go, Break, Out };
// Decides whether an Exit or Continue is meant for this loop; out is set only together with Out.
// With Exit For inside a Do inside a For, the Do sees a kind that is not its own and passes the
// flow up, and the For then breaks.
LoopAct loopFlow(Interp& in, Flow fl, LoopKind mine, Flow& out) {
  if (fl == Flow::Next) return LoopAct::Go;
  if (fl == Flow::Return) {
    out = fl;
    return LoopAct::Out;
  }
  bool match = in.flowLoop == LoopKind::Any || in.flowLoop == mine;
  if (!match) {
    out = fl;
    return LoopAct::Out;
  }
  return fl == Flow::Exit ? LoopAct::Break : LoopAct::Go;
}
}  // namespace

namespace {
// What plug-in calls autorelease during a loop is drained every kBatch
// iterations, so a loop of any length keeps its memory flat. The pool is
// the loop's own (made at the first batch, drained when the loop ends), so
// objects made before the loop, by the script or by a plug-in that called
// into it, are left alone.
class LoopPool {
 public:
  void turn() {
    // The first 63 passes do nothing, the 64th makes the pool, and the 128th, 192nd and so on
    // empty it. Short loops thus pay nothing for a pool.
    if (++n_ < kBatch) return;
    n_ = 0;
    if (pool_) pool_->cycle();
    else pool_.emplace();
  }

 private:
  static constexpr int kBatch = 64;
  int n_ = 0;
  std::optional<xkt::host::Runtime::AutoreleaseScope> pool_;
};
}  // namespace

Flow ForStmt::exec(Interp& in, Frame& f) {
  LoopPool pool;
  f.cur = this;
  // Start, end and step are evaluated once, so changes the body makes to them do not alter the
  // loop.
  Value a = from->eval(in, f);
  Value b = to->eval(in, f);
  Value s = step ? step->eval(in, f) : Value::integer(down ? -1 : 1);
  Flow out = Flow::Next;
  if (integral) {
    int64_t i = toInt(in, a), end = toInt(in, b), st = toInt(in, s);
    // DownTo with a positive step counts down all the same: 10 DownTo 1 Step 2 uses -2.
    if (down && st > 0) st = -st;
    // A local variable is written and read straight in its slot, which saves a virtual call on
    // each pass.
    auto* local = dynamic_cast<LocalExpr*>(target.get());
    for (;;) {
      // The sign of the step chooses the test, so a negative step also counts down in a loop
      // written with To. The test comes first, so the body may run no times.
      if (st >= 0 ? i > end : i < end) break;
      if (local) f.slots[local->slot] = Value::integer(i);
      else target->store(in, f, Value::integer(i));
      Flow fl = runBlock(in, f, body);
      pool.turn();
      LoopAct act = loopFlow(in, fl, LoopKind::For, out);
      if (act == LoopAct::Out) return out;
      if (act == LoopAct::Break) return Flow::Next;
      f.cur = this;
      // The variable is read back because the body may have changed it, and counting goes on from
      // there: in 1 To 5, a body that sets it to 4 is followed by a pass with 5.
      Value cur = local ? f.slots[local->slot] : target->eval(in, f);
      int64_t ci = toInt(in, cur);
      // Ends the loop when the next value does not fit in 64 bits. Without this, a loop up to the
      // largest Integer would wrap round and not stop.
      if (__builtin_add_overflow(ci, st, &i)) break;
    }
    // After a full run the variable holds the first value past the end: 1 To 3 leaves 4. Exit For
    // returned earlier and leaves the value of its last pass.
    Value fin = Value::integer(i);
    target->store(in, f, convertTo(in, fin, target->type));
    return Flow::Next;
  }
  // The same loop for real numbers. The step is added again each time, so rounding builds up: from
  // 0 with Step 0.1, the eleventh pass has 0.9999999999999999 and not 1.
  double d = toDouble(in, a), end = toDouble(in, b), st = toDouble(in, s);
  if (down && st > 0) st = -st;
  for (;;) {
    if (st >= 0 ? d > end : d < end) break;
    target->store(in, f, convertTo(in, Value::real(d), target->type));
    Flow fl = runBlock(in, f, body);
    pool.turn();
    LoopAct act = loopFlow(in, fl, LoopKind::For, out);
    if (act == LoopAct::Out) return out;
    if (act == LoopAct::Break) return Flow::Next;
    f.cur = this;
    // Reads back the converted value, so a Single variable carries its own rounding into the next
    // pass.
    d = toDouble(in, target->eval(in, f)) + st;
  }
  target->store(in, f, convertTo(in, Value::real(d), target->type));
  return Flow::Next;
}

Flow ForEachStmt::exec(Interp& in, Frame& f) {
  LoopPool pool;
  f.cur = this;
  // This Value keeps the array alive even if the body assigns something else to the variable it
  // came from.
  Value c = coll->eval(in, f);
  ArrayObj* a = needArray(in, c);
  Flow out = Flow::Next;
  // Elements known to be of the loop variable's type need no conversion.
  bool conv = varType && varType->k != TK::Variant && !(a->conforming && varType == a->elem);
  // The size is read anew on each pass and elements are reached by index, so the body may add or
  // remove elements; those appended are visited too.
  for (size_t k = 0; k < a->v.size(); ++k) {
    if (conv) target->store(in, f, convertTo(in, a->v[k], varType));
    else target->store(in, f, a->v[k]);
    Flow fl = runBlock(in, f, body);
    pool.turn();
    // For Each answers to the same kind as For, so Exit For and Continue For work on it.
    LoopAct act = loopFlow(in, fl, LoopKind::For, out);
    if (act == LoopAct::Out) return out;
    if (act == LoopAct::Break) break;
    f.cur = this;
  }
  return Flow::Next;
}

Flow WhileStmt::exec(Interp& in, Frame& f) {
  LoopPool pool;
  Flow out = Flow::Next;
  for (;;) {
    f.cur = this;
    Value c = cond->eval(in, f);
    if (!truth(in, c)) return Flow::Next;
    Flow fl = runBlock(in, f, body);
    pool.turn();
    LoopAct act = loopFlow(in, fl, LoopKind::While, out);
    if (act == LoopAct::Out) return out;
    if (act == LoopAct::Break) return Flow::Next;
  }
}

Flow DoStmt::exec(Interp& in, Frame& f) {
  LoopPool pool;
  Flow out = Flow::Next;
  for (;;) {
    f.cur = this;
    if (preCond) {
      Value c = preCond->eval(in, f);
      // One test serves both forms: Until stops when the condition is True, While when it is
      // False.
      if (truth(in, c) == preUntil) return Flow::Next;
    }
    Flow fl = runBlock(in, f, body);
    pool.turn();
    LoopAct act = loopFlow(in, fl, LoopKind::Do, out);
    if (act == LoopAct::Out) return out;
    if (act == LoopAct::Break) return Flow::Next;
    // Continue also arrives here, so the condition after the body is tested before another pass.
    // With neither condition the loop ends only by Exit, Return or an exception.
    if (postCond) {
      f.cur = this;
      Value c = postCond->eval(in, f);
      if (truth(in, c) == postUntil) return Flow::Next;
    }
  }
}

Flow SelectStmt::exec(Interp& in, Frame& f) {
  f.cur = this;
  // The subject is evaluated once. Clauses are tried in order, the first hit runs its body, and no
  // later case is looked at.
  Value v = subject->eval(in, f);
  for (auto& [clauses, body] : cases) {
    for (CaseClause& c : clauses) {
      bool hit;
      if (c.kind == CaseClause::Value) {
        hit = valuesEqual(in, v, c.a->eval(in, f));
      } else if (c.kind == CaseClause::Range) {
        // Both ends belong to the range: 1 To 5 hits 1 and 5. The upper bound is not evaluated if
        // the value is below the lower.
        hit = compareValues(in, v, c.a->eval(in, f)) >= 0 && compareValues(in, v, c.b->eval(in, f)) <= 0;
      } else {
        // The subject is the left operand, so Case Is > 5 asks whether it is greater than 5.
        // Reading the result with b() requires the operator to be a comparison.
        hit = binaryOp(in, c.op, v, c.a->eval(in, f)).b();
      }
      if (hit) return runBlock(in, f, body);
    }
  }
  return runBlock(in, f, otherwise);
}

Flow TryStmt::exec(Interp& in, Frame& f) {
  f.cur = this;
  // Holds an exception that still has to leave this statement. It is empty once a Catch has taken
  // the exception, and may be filled again by the Catch body.
  std::optional<ScriptThrow> th;
  Flow fl = Flow::Next;
  try {
    fl = runBlock(in, f, body);
  } catch (ScriptThrow& t) {
    th = std::move(t);
  }
  if (th) {
    for (CatchClause& c : catches) {
      // A Catch without a type takes all script exceptions. The first that fits wins, so the order
      // of the clauses counts.
      if (c.type && !valueIsA(th->exc, c.type)) continue;
      if (c.slot >= 0) f.slots[c.slot] = th->exc;
      th.reset();
      // With a Finally, an exception from the Catch body is held back until the Finally has run;
      // without one it leaves directly.
      if (hasFinally) {
        try {
          fl = runBlock(in, f, c.body);
        } catch (ScriptThrow& t2) {
          th = std::move(t2);
        }
      } else {
        fl = runBlock(in, f, c.body);
      }
      break;
    }
  }
  if (hasFinally) {
    // The body may have ended with an Exit still on its way to a loop. Loops inside the Finally
    // can overwrite flowLoop, so it is put back for the loop that waits for it.
    LoopKind savedLoop = in.flowLoop;
    Flow ff = runBlock(in, f, finally);
    // A Return or Exit in the Finally replaces whatever was pending, including an exception.
    if (ff != Flow::Next) return ff;
    in.flowLoop = savedLoop;
  }
  if (th) throw std::move(*th);
  return fl;
}

Flow RaiseStmt::exec(Interp& in, Frame& f) {
  f.cur = this;
  Value v = e->eval(in, f);
  in.raiseValue(std::move(v));
}

Flow ReturnStmt::exec(Interp& in, Frame& f) {
  f.cur = this;
  // Without an expression the frame keeps the default result set when the call began.
  if (e) f.ret = e->eval(in, f);
  return Flow::Return;
}

Flow ExitStmt::exec(Interp& in, Frame& f) {
  f.cur = this;
  if (fromMethod) return Flow::Return;
  // Names the kind of loop meant; loopFlow reads it as the flow passes up through the enclosing
  // loops.
  in.flowLoop = loop;
  return cont ? Flow::Continue : Flow::Exit;
}

Flow ReDimStmt::exec(Interp& in, Frame& f) {
  f.cur = this;
  Value a = arr->eval(in, f);
  ArrayObj* ao = needArray(in, a);
  // One dimension is resized in place: the elements kept stay where they are, new ones get the
  // default, and a bound of -1 empties the array.
  if (moreSizes.empty() && ao->dims.empty()) {
    int64_t ub = toInt(in, size->eval(in, f));
    if (ub < -1) in.raise("OutOfBoundsException", "ReDim to a negative size (" + std::to_string(ub) + ")");
    ao->v.resize(size_t(ub + 1), defaultValue(ao->elem));
    return Flow::Next;
  }
  // More dimensions: the elements whose indexes remain keep their places.
  std::vector<size_t> dims = arrayDims(in, f, size, moreSizes);
  // An array of one dimension has no dims, so its length stands in as the only size.
  std::vector<size_t> old = ao->dims.empty() ? std::vector<size_t>{ao->v.size()} : ao->dims;
  size_t total = 1;
  for (size_t d : dims) total *= d;
  std::vector<Value> nv(total, defaultValue(ao->elem));
  // If the number of dimensions changes, no old index has a matching place, and the array is left
  // with default values.
  if (old.size() == dims.size()) {
    std::vector<size_t> ix(dims.size(), 0);
    for (size_t k = 0; k < ao->v.size(); ++k) {
      size_t rest = k, flat = 0;
      bool fits = true;
      // Turns position k back into indexes, the last dimension first, and then into the new
      // position. From sizes 2 by 3 to 3 by 4, k = 4 gives the indexes (1, 1) and the new position
      // 1 * 4 + 1 = 5.
      for (size_t d = dims.size(); d-- > 0;) {
        ix[d] = rest % old[d];
        rest /= old[d];
      }
      for (size_t d = 0; d < dims.size(); ++d) {
        if (ix[d] >= dims[d]) fits = false;
        flat = flat * dims[d] + ix[d];
      }
      // Elements whose index lies outside the new sizes are dropped with the old list.
      if (fits) nv[flat] = std::move(ao->v[k]);
    }
  }
  ao->v = std::move(nv);
  ao->dims = dims.size() > 1 ? std::move(dims) : std::vector<size_t>{};
  return Flow::Next;
}

// The place of a(i, j, ...) in the elements, checked dimension by dimension.
static size_t flatIndex(Interp& in, Frame& f, ArrayObj* a, const ExprList& idx) {
  // A one-dimensional array has empty dims and so fails this test against two or more indexes; the
  // message then counts it as 1 dimension.
  if (a->dims.size() != idx.size())
    in.raise("OutOfBoundsException", "the array has " + std::to_string(a->dims.empty() ? 1 : a->dims.size()) +
                                         " dimension" + (a->dims.size() > 1 ? "s" : "") + ", found " +
                                         std::to_string(idx.size()) + " indexes");
  size_t flat = 0;
  for (size_t d = 0; d < idx.size(); ++d) {
    int64_t i = toInt(in, idx[d]->eval(in, f));
    if (i < 0 || uint64_t(i) >= a->dims[d])
      in.raise("OutOfBoundsException", "index " + std::to_string(i) + " of dimension " + std::to_string(d + 1) +
                                           " is out of bounds (UBound is " + std::to_string(int64_t(a->dims[d]) - 1) + ")");
    // The last index varies fastest: with sizes 4 and 5, a(2, 3) is at 2 * 5 + 3 = 13. ReDimStmt
    // uses the same layout and must stay in step with it.
    flat = flat * a->dims[d] + size_t(i);
  }
  return flat;
}

Value MultiIndexExpr::eval(Interp& in, Frame& f) {
  Value av = arr->eval(in, f);
  ArrayObj* a = needArray(in, av);
  return a->v[flatIndex(in, f, a, idx)];
}

void MultiIndexExpr::store(Interp& in, Frame& f, Value v) {
  Value av = arr->eval(in, f);
  ArrayObj* a = needArray(in, av);
  size_t k = flatIndex(in, f, a, idx);
  a->v[k] = convertTo(in, v, a->elem);
}

}  // namespace xkt::script

namespace xkt::script {

// ---- members looked up at run time ------------------------------------------------

struct DynMemberExpr::Cache {};
DynMemberExpr::DynMemberExpr() = default;
DynMemberExpr::~DynMemberExpr() = default;

// Reads, calls or sets a member of a built-in class when the class is known only at run time, so
// the argument count is checked and the arguments converted here. name is the key for the search,
// and shown is used in messages.
static Value nativeDyn(Interp& in, NativeClass& nc, Value& self, const std::string& name, const std::string& shown,
                       std::vector<Value>& args, bool store, Value* assigned) {
  const NativeMethod* m = nc.find(name);
  // A shared member cannot be reached through an object and is reported as missing.
  if (!m || m->shared) in.raise("TypeMismatchException", typeName(self) + " has no member '" + shown + "'");
  int n = int(args.size());
  if (n < sigMin(m->sig) || n > sigMax(m->sig))
    in.raise("TypeMismatchException", "'" + shown + "' takes " + std::to_string(sigMin(m->sig)) + " to " +
                                          std::to_string(sigMax(m->sig)) + " arguments, found " + std::to_string(n));
  for (int k = 0; k < n; ++k) {
    // The other signature letters pass their argument on unconverted.
    switch (sigAt(m->sig, k)) {
      case 'S': args[size_t(k)] = convertTo(in, args[size_t(k)], &types::String); break;
      case 'I': args[size_t(k)] = convertTo(in, args[size_t(k)], &types::Integer); break;
      case 'D': args[size_t(k)] = convertTo(in, args[size_t(k)], &types::Double); break;
      case 'B': args[size_t(k)] = convertTo(in, args[size_t(k)], &types::Boolean); break;
      default: break;
    }
  }
  if (store) {
    if (!m->assign) in.raise("TypeMismatchException", "cannot assign to '" + shown + "'");
    m->assign(in, self, args.data(), n, *assigned);
    return Value();
  }
  return m->call(in, self, args.data(), n);
}

// Finds the member by name in the object's actual class. For a script object the order is field,
// method, shared field and then the plug-in part, so an earlier kind hides a later one of the same
// name.
static Value dynAccess(Interp& in, Frame& f, DynMemberExpr& d, bool store, Value* assigned) {
  Value o = d.obj->eval(in, f);
  std::vector<Value> args;
  // Arguments are evaluated before the object is tested for Nil, so their effects happen even when
  // the access then raises.
  for (const ExprP& a : d.args) args.push_back(a->eval(in, f));
  if (o.isNil()) in.raise("NilObjectException", "the object is Nil (using '" + d.shown + "')");
  if (!o.isObj()) in.raise("TypeMismatchException", typeName(o) + " has no member '" + d.shown + "'");
  switch (o.kind()) {
    case ObjKind::Script: {
      auto* so = static_cast<ScriptObj*>(o.o());
      ScriptClass* c = so->cls;
      if (auto it = c->fieldIndex.find(d.name); it != c->fieldIndex.end()) {
        Value& fld = so->fields[size_t(it->second)];
        const Type* ft = c->fields[size_t(it->second)]->type;
        if (args.empty()) {
          if (store) fld = convertTo(in, *assigned, ft);
          return store ? Value() : fld;
        }
        // A field followed by arguments means an element of the array it holds, and exactly one
        // index is accepted.
        ArrayObj* a = needArray(in, fld);
        int64_t i = toInt(in, args[0]);
        if (args.size() != 1 || i < 0 || uint64_t(i) >= a->v.size())
          in.raise("OutOfBoundsException", "index " + std::to_string(i) + " is out of bounds");
        if (store) a->v[size_t(i)] = convertTo(in, *assigned, a->elem);
        return store ? Value() : a->v[size_t(i)];
      }
      if (auto it = c->methodsByName.find(d.name); it != c->methodsByName.end()) {
        int n = int(args.size());
        for (Function* fn : it->second) {
          // Chooses by argument count and by whether a value is being assigned, not by argument
          // types. The first method that fits is called, so the order in the list decides between
          // equals.
          if (fn->hasAssigns() != store || n < fn->minArgs() || n > fn->maxArgs()) continue;
          std::vector<Value> argv;
          for (int k = 0; k < n; ++k) argv.push_back(convertTo(in, args[size_t(k)], fn->params[size_t(k)].type));
          for (size_t k = size_t(n); k < fn->params.size(); ++k) {
            const Param& p = fn->params[k];
            if (p.assigns) argv.push_back(assigned ? convertTo(in, *assigned, p.type) : Value());
            else argv.push_back(static_cast<LiteralExpr*>(p.def.get())->v);
          }
          // The method found by name may be overridden, so a virtual one is replaced by the entry
          // in the class's vtable.
          Function* target = fn->vslot >= 0 ? c->vtable[size_t(fn->vslot)] : fn;
          return in.call(target, fn->shared ? Value() : o, argv.data(), int(argv.size()), &f);
        }
        in.raise("TypeMismatchException", "no version of '" + d.shown + "' of " + c->name + " takes " +
                                              std::to_string(n) + " arguments");
      }
      // Shared fields can only be read this way. A constant has no slot and gives its literal; the
      // others live among the globals.
      if (c->sharedFields.count(d.name) && !store && args.empty()) {
        const FieldDecl* fd = c->sharedFields.at(d.name);
        if (fd->isConst) return static_cast<LiteralExpr*>(fd->init.get())->v;
        return in.globals[size_t(fd->slot)];
      }
      Value r;
      // The last resort for a script object is its plug-in part; r counts only if dynamicMember
      // returns true.
      if (in.host && in.host->dynamicMember(in, o, d.name, args.data(), int(args.size()), d.parens, store, assigned, r))
        return r;
      in.raise("TypeMismatchException", c->name + " has no member '" + d.shown + "'");
    }
    case ObjKind::Native:
      return nativeDyn(in, *static_cast<NativeObj*>(o.o())->ncls, o, d.name, d.shown, args, store, assigned);
    // An array object carries no class pointer of its own, so the class that holds the array
    // members is named here.
    case ObjKind::Array: return nativeDyn(in, arrayClass(), o, d.name, d.shown, args, store, assigned);
    case ObjKind::Host: {
      Value r;
      if (in.host && in.host->dynamicMember(in, o, d.name, args.data(), int(args.size()), d.parens, store, assigned, r))
        return r;
      in.raise("TypeMismatchException", className(o) + " has no member '" + d.shown + "'");
    }
    case ObjKind::String: break;
  }
  in.raise("TypeMismatchException", typeName(o) + " has no member '" + d.shown + "'");
}

Value DynMemberExpr::eval(Interp& in, Frame& f) { return dynAccess(in, f, *this, false, nullptr); }
void DynMemberExpr::store(Interp& in, Frame& f, Value v) { dynAccess(in, f, *this, true, &v); }

}  // namespace xkt::script
