// Declarations of the script dialect, as plug-ins write them in their tables:
//   name
//   name as Type
//   name(p as T, byref e as C, children() as C, Assigns v as T) as R()
#include "host_internal.h"

#include <cctype>

namespace xkt::host::detail {

namespace {

// Turns the text of one declaration into a Declaration and decides when two declarations mean the
// same method. parseDeclaration moves a Lexer over the text once, from left to right, and passes
// type names through parseType to parseTypeName, which sorts them into built-in types and class
// names. Malformed text ends the parse with no value and, if the caller gave a string for it, a
// message. A class name is kept as text and looked up later by resolvedClass, while sameType and
// sameSignature compare parsed results without needing the class.
class Lexer {
 public:
  // The lexer only views the text, so the characters must outlive it and the views it returns; the
  // parser copies what it keeps into std::string.
  explicit Lexer(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool atEnd() {
    skipSpace();
    return pos_ >= s_.size();
  }
  // Moves past spaces but leaves the character itself unread.
  bool peek(char c) {
    skipSpace();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  // An identifier (letters, digits, underscores; dots inside for qualified
  // type names when allowDots).
  std::string_view identifier(bool allowDots = false) {
    skipSpace();
    const size_t start = pos_;
    // A name cannot start with a digit. When no name starts here the result is empty and nothing
    // but space has been passed, which callers use as their error test.
    if (pos_ < s_.size() &&
        (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
      ++pos_;
      // A dot joins the name only if a letter or underscore follows: "A.B" is one name, while "A."
      // stops at "A" and leaves the dot unread.
      while (pos_ < s_.size() &&
             (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' ||
              (allowDots && s_[pos_] == '.' && pos_ + 1 < s_.size() &&
               (std::isalpha(static_cast<unsigned char>(s_[pos_ + 1])) || s_[pos_ + 1] == '_')))) {
        ++pos_;
      }
    }
    return s_.substr(start, pos_ - start);
  }
  // Is the next word this keyword? (does not consume)
  bool peekKeyword(std::string_view kw) {
    skipSpace();
    // A whole word is read before comparing, so "asset" does not match "As".
    const size_t save = pos_;
    const std::string_view id = identifier();
    pos_ = save;
    return text::equalsIgnoringCase(id, kw);
  }
  bool takeKeyword(std::string_view kw) {
    skipSpace();
    const size_t save = pos_;
    if (text::equalsIgnoringCase(identifier(), kw)) return true;
    // A word that does not match is put back, to be read as a name or tried against another
    // keyword.
    pos_ = save;
    return false;
  }
  // The raw text up to the next ',' or ')' at nesting level 0, outside quotes.
  std::string_view restOfParameter() {
    skipSpace();
    const size_t start = pos_;
    int depth = 0;
    bool quoted = false;
    // In a default such as "a,b" written with its quotes, the comma is passed over as text.
    // Brackets are counted, so f(1, 2) stays in one piece too. An unclosed quote runs to the end
    // of the text, and parseDeclaration then finds no ',' or ')'.
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (quoted) {
        if (c == '"') quoted = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        // This bracket closes the parameter list, so it is left for parseDeclaration to take.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++pos_;
    }
    std::string_view v = s_.substr(start, pos_ - start);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct PrimName {
  std::string_view name;
  Prim prim;
};

// Byte and UInt8 share one Prim, so they count as the same type in sameType. A name not listed
// here is taken for a class.
constexpr PrimName kPrimNames[] = {
    {"Integer", Prim::Integer}, {"Int8", Prim::Int8},       {"Int16", Prim::Int16},
    {"Int32", Prim::Int32},     {"Int64", Prim::Int64},     {"UInt8", Prim::UInt8},
    {"Byte", Prim::UInt8},      {"UInt16", Prim::UInt16},   {"UInt32", Prim::UInt32},
    {"UInt64", Prim::UInt64},   {"Single", Prim::Single},   {"Double", Prim::Double},
    {"Boolean", Prim::Boolean}, {"Color", Prim::Color},     {"Ptr", Prim::Ptr},
    {"String", Prim::String},   {"CString", Prim::CString}, {"Variant", Prim::Variant},
    {"Object", Prim::Object},
};

// Leaves out untouched on failure; error may be null.
bool parseType(Lexer& lx, TypeRef& out, std::string* error) {
  const std::string_view name = lx.identifier(true);
  if (name.empty()) {
    if (error) *error = "a type name is missing";
    return false;
  }
  bool array = false;
  if (lx.take('(')) {
    if (!lx.take(')')) {
      if (error) *error = "only one-dimensional arrays, written T(), are supported";
      return false;
    }
    array = true;
  }
  out = parseTypeName(name, array);
  return true;
}

}  // namespace

TypeRef parseTypeName(std::string_view name, bool array) {
  TypeRef t;
  t.name = std::string(name);
  t.array = array;
  // Stays Object for an unlisted name, with the spelling kept in t.name for resolvedClass.
  t.prim = Prim::Object;
  for (const PrimName& p : kPrimNames) {
    if (text::equalsIgnoringCase(p.name, name)) {
      t.prim = p.prim;
      break;
    }
  }
  return t;
}

HostClass* TypeRef::resolvedClass() const {
  if (prim != Prim::Object) return nullptr;
  // The acquire here pairs with the release below, so a thread that sees the pointer also sees
  // what was written to the class before it was stored.
  HostClass* c = cls_.load(std::memory_order_acquire);
  if (c != nullptr) return c;
  if (text::equalsIgnoringCase(name, "Object")) return nullptr;
  c = findClass(name);
  // Only a hit is kept. A miss is looked up again next time, so a class registered later is still
  // found.
  if (c != nullptr) cls_.store(c, std::memory_order_release);
  return c;
}

std::optional<Declaration> parseDeclaration(std::string_view textIn, std::string* error) {
  Lexer lx(textIn);
  Declaration d;
  const std::string_view name = lx.identifier();
  if (name.empty()) {
    if (error) *error = "a declaration begins with a name";
    return std::nullopt;
  }
  d.name = std::string(name);
  // "name" and "name()" both give an empty parameter list.
  if (lx.take('(')) {
    if (!lx.take(')')) {
      for (;;) {
        Param p;
        // Modifiers may come in any order; of ByRef and ByVal, the last one written counts.
        for (;;) {
          if (lx.takeKeyword("ByRef")) {
            p.byRef = true;
          } else if (lx.takeKeyword("ByVal")) {
            p.byRef = false;
          } else if (lx.takeKeyword("Assigns")) {
            p.assigns = true;
          } else if (lx.takeKeyword("Optional")) {
            p.optional = true;
          } else if (lx.takeKeyword("Extends")) {
          } else if (lx.peekKeyword("ParamArray")) {
            if (error) *error = "ParamArray parameters are not supported";
            return std::nullopt;
          } else {
            break;
          }
        }
        const std::string_view pname = lx.identifier();
        if (pname.empty()) {
          if (error) *error = "a parameter name is missing";
          return std::nullopt;
        }
        p.name = std::string(pname);
        // "a() as Integer" and "a as Integer()" give the same type; using both marks is an error.
        bool array = false;
        if (lx.take('(')) {
          if (!lx.take(')')) {
            if (error) *error = "only one-dimensional array parameters, written name(), are supported";
            return std::nullopt;
          }
          array = true;
        }
        if (!lx.takeKeyword("As")) {
          if (error) *error = "parameter " + p.name + " has no type";
          return std::nullopt;
        }
        if (!parseType(lx, p.type, error)) return std::nullopt;
        if (array) {
          if (p.type.array) {
            if (error) *error = "parameter " + p.name + " is declared an array twice";
            return std::nullopt;
          }
          p.type.array = true;
        }
        if (lx.take('=')) {
          p.optional = true;
          // The default is kept as source text and is not evaluated here.
          p.defaultText = std::string(lx.restOfParameter());
        }
        d.params.push_back(std::move(p));
        // After a comma the loop demands another parameter, so "f(a as T,)" fails for want of a
        // name.
        if (lx.take(',')) continue;
        if (lx.take(')')) break;
        if (error) *error = "',' or ')' expected after parameter " + d.params.back().name;
        return std::nullopt;
      }
    }
  }
  if (lx.takeKeyword("As")) {
    if (!parseType(lx, d.result, error)) return std::nullopt;
  }
  if (!lx.atEnd()) {
    if (error) *error = "unexpected text after the declaration";
    return std::nullopt;
  }
  for (size_t i = 0; i < d.params.size(); ++i) {
    // findObjectMethod looks for Assigns only on the last parameter.
    if (d.params[i].assigns && i + 1 != d.params.size()) {
      if (error) *error = "only the last parameter may be declared Assigns";
      return std::nullopt;
    }
  }
  return d;
}

bool sameType(const TypeRef& a, const TypeRef& b) {
  if (a.array != b.array || a.prim != b.prim) return false;
  // Names matter only between classes; for built-in types the Prim has already decided.
  if (a.prim == Prim::Object) return text::equalsIgnoringCase(a.name, b.name);
  return true;
}

// Parameter names, Optional and default texts are left out of the comparison, so a plug-in may
// name its parameters differently.
bool sameSignature(const Declaration& a, const Declaration& b) {
  if (!text::equalsIgnoringCase(a.name, b.name) || a.params.size() != b.params.size()) {
    return false;
  }
  for (size_t i = 0; i < a.params.size(); ++i) {
    const Param& p = a.params[i];
    const Param& q = b.params[i];
    if (p.byRef != q.byRef || p.assigns != q.assigns || !sameType(p.type, q.type)) return false;
  }
  return sameType(a.result, b.result);
}

size_t storageSize(Prim p) {
  switch (p) {
    case Prim::Boolean:
    case Prim::Int8:
    case Prim::UInt8:
      return 1;
    case Prim::Int16:
    case Prim::UInt16:
      return 2;
    case Prim::Int32:
    case Prim::UInt32:
    case Prim::Single:
    case Prim::Color:
      return 4;
    case Prim::Void:
      return 0;
    // Pointer-like types, Integer, the 64-bit integers and Double all take eight bytes. Arrayness
    // is not part of a Prim, so the caller must deal with it.
    default:
      return 8;
  }
}

}  // namespace xkt::host::detail
