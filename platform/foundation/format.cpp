// The NSString format engine: printf conversions plus %@ (an object's
// description) and %S / %C (UTF-16), with positional arguments.
//
// The format is parsed first, so that the argument types are known by
// position; the arguments are then read in order and the text produced.
#include "foundation/foundation_private.h"

#include <base/utf8.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace xkt::fnd {
namespace {

// Says which type va_arg must be given for an argument. There is no entry for char or short, since
// both are promoted to int when passed through an ellipsis.
enum class ArgType { none, int_, long_, llong, size, ptrdiff, intmax, dbl, ldbl, ptr, object, cstr, ustr, wstr };

// One step of the output: a stretch of literal text, then at most one conversion. The text is kept
// as offsets into the format, so the same format string must be at hand when the output is
// written.
struct Directive {
  size_t litStart = 0, litEnd = 0;  // literal text before the conversion
  bool isConversion = false;
  std::string flags;
  int width = -1;       // -1 none
  int widthArg = 0;     // position of a * width (1-based), 0 none
  int precision = -1;   // -1 none
  int precisionArg = 0;
  std::string length;  // "", "hh", "h", "l", "ll", "q", "z", "t", "j", "L"
  char16_t conv = 0;
  int valueArg = 0;  // position of the value (1-based), 0 for %%
};

// One argument as it was read. The ArgType of its position decides which member was written, and
// the conversion has to read a matching one.
union ArgValue {
  long long i;
  unsigned long long u;
  double d;
  long double ld;
  const void* p;
};

// Must agree with the conversions in format, which pick the union member from the same conv and
// length. D, U and O mean long whatever the length says; h and hh fall through to int because of
// promotion.
ArgType typeOf(const Directive& s) {
  switch (s.conv) {
    case u'd': case u'i': case u'u': case u'x': case u'X': case u'o': case u'D': case u'U': case u'O':
      if (s.conv == u'D' || s.conv == u'U' || s.conv == u'O') return ArgType::long_;
      if (s.length == "l") return ArgType::long_;
      if (s.length == "ll" || s.length == "q") return ArgType::llong;
      if (s.length == "z") return ArgType::size;
      if (s.length == "t") return ArgType::ptrdiff;
      if (s.length == "j") return ArgType::intmax;
      return ArgType::int_;
    case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': case u'a': case u'A':
      return s.length == "L" ? ArgType::ldbl : ArgType::dbl;
    case u'c': case u'C': return ArgType::int_;
    case u's': return s.length == "l" ? ArgType::wstr : ArgType::cstr;
    case u'S': return ArgType::ustr;
    // n is listed although it prints nothing, so that its pointer is still taken from the list and
    // the arguments after it stay aligned.
    case u'p': case u'n': return ArgType::ptr;
    case u'@': return ArgType::object;
    default: return ArgType::none;
  }
}

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Reads digits at fmt[i]; answers -1 when there are none.
int readNumber(std::u16string_view fmt, size_t& i) {
  if (i >= fmt.size() || !isDigit(fmt[i])) return -1;
  long v = 0;
  while (i < fmt.size() && isDigit(fmt[i])) {
    v = v * 10 + (fmt[i] - u'0');
    // Capping on each digit keeps v from overflowing however long the number is: the next step
    // yields at most 1000000009, which fits even a 32-bit long.
    if (v > 100000000) v = 100000000;
    ++i;
  }
  return static_cast<int>(v);
}

// Reads "m$" after a number at fmt[i]; answers the position or 0.
int readPosition(std::u16string_view fmt, size_t& i) {
  // Scans with a copy, so that i moves only when the "$" is found. In "%12d" the 12 is read here,
  // rejected, and read again as the width.
  size_t j = i;
  int n = readNumber(fmt, j);
  if (n > 0 && j < fmt.size() && fmt[j] == u'$') {
    i = j + 1;
    return n;
  }
  return 0;
}

std::vector<Directive> parse(std::u16string_view fmt) {
  std::vector<Directive> directives;
  size_t i = 0, lit = 0;
  // Next position for conversions that name none. Explicit positions do not advance it.
  int next = 1;
  while (i < fmt.size()) {
    if (fmt[i] != u'%') {
      ++i;
      continue;
    }
    Directive s;
    s.litStart = lit;
    s.litEnd = i;
    size_t start = i;
    ++i;
    if (i >= fmt.size()) {  // a lone % at the end is kept as text
      i = start;
      break;
    }
    int pos = readPosition(fmt, i);
    while (i < fmt.size() && std::u16string_view(u"-+ #0'").find(fmt[i]) != std::u16string_view::npos) {
      // The apostrophe is accepted but not stored, so it never reaches snprintf. A leading 0 is
      // also taken here, as a flag, before the width is read.
      if (fmt[i] != u'\'') s.flags.push_back(static_cast<char>(fmt[i]));
      ++i;
    }
    if (i < fmt.size() && fmt[i] == u'*') {
      ++i;
      int p = readPosition(fmt, i);
      // A star takes its position before the value does, as in C: "%*.*f" uses 1 for the width, 2
      // for the precision and 3 for the number.
      s.widthArg = p > 0 ? p : next++;
    } else {
      s.width = readNumber(fmt, i);
    }
    if (i < fmt.size() && fmt[i] == u'.') {
      ++i;
      if (i < fmt.size() && fmt[i] == u'*') {
        ++i;
        int p = readPosition(fmt, i);
        s.precisionArg = p > 0 ? p : next++;
      } else {
        s.precision = readNumber(fmt, i);
        // A point without digits means precision 0, as in C, and not an absent precision.
        if (s.precision < 0) s.precision = 0;
      }
    }
    while (i < fmt.size() && std::u16string_view(u"hlqLztj").find(fmt[i]) != std::u16string_view::npos) {
      s.length.push_back(static_cast<char>(fmt[i]));
      ++i;
    }
    // The format ended inside a conversion, as in "50%5". Nothing is recorded, and since lit has
    // not moved, the tail below prints the whole piece as text.
    if (i >= fmt.size()) {
      i = start;
      break;
    }
    s.conv = fmt[i++];
    s.isConversion = true;
    if (s.conv != u'%') {
      if (typeOf(s) == ArgType::none) {
        // Unknown conversion: printed as it stands, no argument.
        s.conv = 0;
        s.litEnd = i;
        s.isConversion = false;
      } else {
        s.valueArg = pos > 0 ? pos : next++;
      }
    }
    directives.push_back(s);
    lit = i;
  }
  // Always added, even when empty, so that the text after the last conversion is printed by the
  // same loop as the rest.
  Directive tail;
  tail.litStart = lit;
  tail.litEnd = fmt.size();
  directives.push_back(tail);
  return directives;
}

// Widths count UTF-16 units. Text already as long as the width is appended whole, never cut.
void pad(std::u16string& out, std::u16string_view text, int width, bool left) {
  size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  if (!left && text.size() < w) out.append(w - text.size(), u' ');
  out.append(text);
  if (left && text.size() < w) out.append(w - text.size(), u' ');
}

// Rebuilds a C conversion with the stars already replaced by numbers: flags "-", width 8,
// precision 3, length "ll" and conv 'd' give "%-8.3lld". Negative numbers mean absent and are left
// out.
std::string cDirective(const Directive& s, int width, int precision, const char* length, char conv) {
  std::string f = "%" + s.flags;
  if (width >= 0) f += std::to_string(width);
  if (precision >= 0) f += "." + std::to_string(precision);
  f += length;
  f.push_back(conv);
  return f;
}

template <class T>
std::string cFormat(const std::string& directive, T value) {
  char buf[512];
  // snprintf answers the full length even when the buffer is too small, so a longer result is
  // formatted a second time into a string of the right size. The extra byte there is for the
  // terminator and is removed afterwards.
  int n = std::snprintf(buf, sizeof buf, directive.c_str(), value);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), directive.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace

// Consumes ap, so the caller cannot go on reading from it afterwards.
std::u16string format(std::u16string_view fmt, va_list ap) {
  std::vector<Directive> directives = parse(fmt);
  // Argument types by position.
  std::vector<ArgType> types;
  auto need = [&](int pos, ArgType t) {
    if (pos <= 0) return;
    // A va_list can only be read in order, so positions no conversion names still need a type and
    // are taken as int. "%2$@" alone gives int for position 1 and an object for position 2.
    if (types.size() < static_cast<size_t>(pos)) types.resize(pos, ArgType::int_);
    types[pos - 1] = t;
  };
  for (const Directive& s : directives) {
    if (!s.isConversion) continue;
    need(s.widthArg, ArgType::int_);
    need(s.precisionArg, ArgType::int_);
    if (s.valueArg > 0) need(s.valueArg, typeOf(s));
  }
  std::vector<ArgValue> args(types.size());
  for (size_t k = 0; k < types.size(); ++k) {
    ArgValue& v = args[k];
    v.u = 0;
    switch (types[k]) {
      case ArgType::int_: v.i = va_arg(ap, int); break;
      case ArgType::long_: v.i = va_arg(ap, long); break;
      case ArgType::llong: v.i = va_arg(ap, long long); break;
      case ArgType::size: v.u = va_arg(ap, size_t); break;
      case ArgType::ptrdiff: v.i = va_arg(ap, ptrdiff_t); break;
      case ArgType::intmax: v.i = va_arg(ap, intmax_t); break;
      case ArgType::dbl: v.d = va_arg(ap, double); break;
      case ArgType::ldbl: v.ld = va_arg(ap, long double); break;
      case ArgType::ptr:
      case ArgType::cstr:
      case ArgType::ustr:
      case ArgType::wstr: v.p = va_arg(ap, const void*); break;
      case ArgType::object: v.p = va_arg(ap, NSObject*); break;
      case ArgType::none: break;
    }
  }
  // Positions start at 1, so 0 must not be passed. Every position used below went through need,
  // which made the vector long enough.
  auto arg = [&](int pos) -> const ArgValue& { return args[pos - 1]; };

  std::u16string out;
  out.reserve(fmt.size() + 16);
  for (const Directive& s : directives) {
    out.append(fmt.substr(s.litStart, s.litEnd - s.litStart));
    if (!s.isConversion) continue;
    if (s.conv == u'%') {
      out.push_back(u'%');
      continue;
    }
    int width = s.widthArg > 0 ? static_cast<int>(arg(s.widthArg).i) : s.width;
    int precision = s.precisionArg > 0 ? static_cast<int>(arg(s.precisionArg).i) : s.precision;
    bool left = s.flags.find('-') != std::string::npos;
    // A negative width from a star means left alignment, as in C: -8 becomes width 8 on the left.
    // An argument of -1 is a real width of 1, whereas -1 in s.width means none, hence the test of
    // widthArg.
    if (width < -1 || (s.widthArg > 0 && width < 0)) {
      left = true;
      width = -width;
    }
    if (s.precisionArg > 0 && precision < 0) precision = -1;
    Directive sc = s;  // flags as used for the C conversions
    if (left && sc.flags.find('-') == std::string::npos) sc.flags.push_back('-');
    const ArgValue& v = arg(s.valueArg);
    std::u16string text;
    switch (s.conv) {
      case u'd': case u'i': case u'D': {
        long long x = v.i;
        if (s.conv != u'D') {
          // Narrows the promoted int back to the length asked for, so 300 with %hhd prints 44. All
          // integers can then go to snprintf as long long.
          if (s.length == "hh") x = static_cast<signed char>(x);
          else if (s.length == "h") x = static_cast<short>(x);
          else if (s.length.empty()) x = static_cast<int>(x);
        }
        // snprintf has already applied width, precision and flags, so numbers skip the cutting and
        // padding at the end of the loop.
        out += asciiUnits(cFormat(cDirective(sc, width, precision, "ll", 'd'), x));
        continue;
      }
      case u'u': case u'x': case u'X': case u'o': case u'U': case u'O': {
        unsigned long long x = v.u;
        if (s.conv == u'U' || s.conv == u'O') {
          x = static_cast<unsigned long>(x);
        } else if (s.length == "hh") {
          x = static_cast<unsigned char>(x);
        } else if (s.length == "h") {
          x = static_cast<unsigned short>(x);
        } else if (s.length.empty()) {
          // An int argument was stored sign-extended to 64 bits. Without this cast, -1 with %x
          // would print sixteen f digits instead of eight.
          x = static_cast<unsigned int>(x);
        } else if (s.length == "l" || s.length == "z") {
          x = static_cast<unsigned long>(x);
        }
        char c = s.conv == u'U' ? 'u' : s.conv == u'O' ? 'o' : static_cast<char>(s.conv);
        out += asciiUnits(cFormat(cDirective(sc, width, precision, "ll", c), x));
        continue;
      }
      case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': case u'a': case u'A':
        if (s.length == "L")
          out += asciiUnits(cFormat(cDirective(sc, width, precision, "L", static_cast<char>(s.conv)), v.ld));
        else
          out += asciiUnits(cFormat(cDirective(sc, width, precision, "", static_cast<char>(s.conv)), v.d));
        continue;
      case u'p': {
        char buf[32];
        // Written by hand so that the form does not depend on the C library; a null pointer prints
        // as 0x0.
        std::snprintf(buf, sizeof buf, "0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v.p)));
        text = asciiUnits(buf);
        break;
      }
      case u'n': continue;  // nothing is written back
      case u'c':
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(v.i)));
        break;
      case u'C':
        text.push_back(static_cast<char16_t>(v.i));
        break;
      case u's':
        if (v.p == nullptr) {
          text = u"(null)";
        } else if (s.length == "l") {
          for (const wchar_t* w = static_cast<const wchar_t*>(v.p); *w != 0; ++w)
            xkt::base::appendUtf16(text, static_cast<char32_t>(*w));
        } else {
          // Malformed UTF-8 does not fail the format; the bad sequences show up as U+FFFD.
          text = utf8ToUnitsLenient(static_cast<const char*>(v.p));
        }
        break;
      case u'S':
        if (v.p == nullptr) {
          text = u"(null)";
        } else {
          for (const unichar* u = static_cast<const unichar*>(v.p); *u != 0; ++u) text.push_back(*u);
        }
        break;
      case u'@': {
        const NSObject* o = static_cast<const NSObject*>(v.p);
        if (o == nullptr) {
          text = u"(null)";
        } else {
          NSString* d = o->description();
          text = d != nullptr ? d->units() : std::u16string(u"(null)");
        }
        break;
      }
      default: break;
    }
    // Precision limits text in UTF-16 units, including the replacement for null: "%.3s" with a
    // null pointer prints "(nu". Cutting comes before padding, so "%5.2s" with "abc" gives three
    // spaces and "ab".
    if (precision >= 0 && s.conv != u'p' && text.size() > static_cast<size_t>(precision))
      text.resize(precision);
    pad(out, text, width, left);
  }
  return out;
}

}  // namespace xkt::fnd
