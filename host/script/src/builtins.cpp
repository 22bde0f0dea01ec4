// Built-in functions.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "host_binding.h"
#include "interp.h"
#include "natives.h"

namespace xkt::script {

namespace {

// Implements the functions a script calls by name, and the table that finds them. findBuiltin maps
// a lower-case name to a handler, an argument signature and a return type; a handler gets the
// interpreter, the frame, the arguments and their count. String positions count characters from 1
// while std::string is cut by bytes, so utf8Offset and utf8Length convert between the two. Split,
// Replace, ReplaceAll, CountFields and NthField find their separator or search text through
// findAllFold.
const std::string& S(Interp& in, const Value& v, std::string& tmp) { return needString(in, v, tmp); }

Value fStr(Interp& in, Frame&, Value* a, int) { return Value::str(toText(in, a[0])); }
Value fVal(Interp& in, Frame&, Value* a, int) {
  std::string t;
  return Value::real(parseVal(S(in, a[0], t)));
}
// Counts characters, where LenB below counts bytes: the single letter "é" has Len 1 and LenB 2 in
// UTF-8.
Value fLen(Interp&, Frame&, Value* a, int) { return Value::integer(int64_t(utf8Length(a[0].s()))); }
Value fLenB(Interp&, Frame&, Value* a, int) { return Value::integer(int64_t(a[0].s().size())); }

Value fLeft(Interp&, Frame&, Value* a, int) {
  const std::string& s = a[0].s();
  int64_t n = std::max<int64_t>(0, a[1].i());
  return Value::str(s.substr(0, utf8Offset(s, size_t(n))));
}
Value fRight(Interp&, Frame&, Value* a, int) {
  const std::string& s = a[0].s();
  int64_t n = std::max<int64_t>(0, a[1].i());
  size_t len = utf8Length(s);
  // Past this test len - n can't wrap below zero. Right("hello", 2) has len 5, cuts at character 3
  // and gives "lo".
  if (size_t(n) >= len) return a[0];
  return Value::str(s.substr(utf8Offset(s, len - size_t(n))));
}
// Mid(s, start [, length]), counted from 1.
Value fMid(Interp& in, Frame&, Value* a, int n) {
  const std::string& s = a[0].s();
  int64_t start = a[1].i();
  if (start < 1) in.raise("OutOfBoundsException", "Mid starts at 1, found " + std::to_string(start));
  size_t b = utf8Offset(s, size_t(start - 1));
  if (n < 3) return Value::str(s.substr(b));
  int64_t len = std::max<int64_t>(0, a[2].i());
  // The length counts from b, so its offset is taken in the tail and added: Mid("hello", 2, 3) has
  // b = 1 and e = 1 + 3 = 4, giving "ell".
  size_t e = b + utf8Offset(std::string_view(s).substr(b), size_t(len));
  return Value::str(s.substr(b, e - b));
}

// InStr([start,] source, find): position counted from 1, 0 when absent;
// letter case does not count, as in every string comparison.
Value fInStr(Interp& in, Frame&, Value* a, int n) {
  int64_t start = 1;
  // Index of the source argument: the three-argument form puts start first and shifts source and
  // find up by one.
  int si = 0;
  if (n == 3) {
    start = toInt(in, a[0]);
    si = 1;
    if (start < 1) in.raise("OutOfBoundsException", "InStr starts at 1, found " + std::to_string(start));
  }
  std::string t1, t2;
  std::string src = foldKey(S(in, a[si], t1));
  std::string find = foldKey(S(in, a[si + 1], t2));
  size_t from = utf8Offset(src, size_t(start - 1));
  if (from > src.size()) return Value::integer(0);
  size_t at = src.find(find, from);
  if (at == std::string::npos) return Value::integer(0);
  // Turns the byte position into a character count, plus 1: InStr("Hello", "L") finds byte 2 and
  // gives 3.
  return Value::integer(int64_t(utf8Length(std::string_view(src).substr(0, at))) + 1);
}

Value fUpper(Interp&, Frame&, Value* a, int) { return Value::str(upperUnicode(a[0].s())); }
Value fLower(Interp&, Frame&, Value* a, int) { return Value::str(lowerUnicode(a[0].s())); }
Value fTitle(Interp&, Frame&, Value* a, int) {
  std::string s = lowerUnicode(a[0].s()), out;
  bool startWord = true;
  size_t i = 0;
  while (i < s.size()) {
    size_t st = i;
    uint32_t cp = firstCodePoint(std::string_view(s).substr(i));
    i += std::max<size_t>(1, utf8Offset(std::string_view(s).substr(i), 1));
    std::string ch = s.substr(st, i - st);
    if (startWord) ch = upperUnicode(ch);
    out += ch;
    // Only a space, a tab or a hyphen opens a new word, so "mARY-ann o'neil" becomes "Mary-Ann
    // O'neil".
    startWord = cp == ' ' || cp == '\t' || cp == '-';
  }
  return Value::str(out);
}

// Testing single bytes is enough on UTF-8, since the bytes of a multi-byte character are 0x80 or
// above and can't match these four.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
Value fTrim(Interp&, Frame&, Value* a, int) {
  const std::string& s = a[0].s();
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return Value::str(s.substr(b, e - b));
}
Value fLTrim(Interp&, Frame&, Value* a, int) {
  const std::string& s = a[0].s();
  size_t b = 0;
  while (b < s.size() && isSpace(s[b])) ++b;
  return Value::str(s.substr(b));
}
Value fRTrim(Interp&, Frame&, Value* a, int) {
  const std::string& s = a[0].s();
  size_t e = s.size();
  while (e > 0 && isSpace(s[e - 1])) --e;
  return Value::str(s.substr(0, e));
}

Value fChr(Interp& in, Frame&, Value* a, int) {
  int64_t cp = a[0].i();
  // 0xD800 to 0xDFFF are the UTF-16 surrogates, which stand for no character by themselves. The
  // check comes before the cast to uint32_t, which would drop the high bits of a larger number.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    in.raise("OutOfBoundsException", std::to_string(cp) + " is not a character code");
  std::string s;
  appendUtf8(s, uint32_t(cp));
  return Value::str(s);
}
Value fAsc(Interp&, Frame&, Value* a, int) { return Value::integer(a[0].s().empty() ? 0 : firstCodePoint(a[0].s())); }

// Case-insensitive occurrences of `sep` in `s`, as byte ranges of `s`
// (folding may change a character's length, so the ranges are mapped back).
std::vector<std::pair<size_t, size_t>> findAllFold(const std::string& s, const std::string& sep) {
  std::vector<std::pair<size_t, size_t>> at;
  // An empty separator would match at p without moving it on, and the loop below would never end.
  if (sep.empty()) return at;
  std::vector<size_t> origin;
  std::string fs = foldKeyMapped(s, origin), fsep = foldKey(sep);
  size_t p = 0;
  while ((p = fs.find(fsep, p)) != std::string::npos) {
    // origin maps a byte of the folded text to its byte in s. It is also read at the end of a
    // match, so it needs an entry for one past the last folded byte.
    at.emplace_back(origin[p], origin[p + fsep.size()]);
    // Jumps past the match, so matches don't overlap: "aa" in "aaaa" gives the ranges 0-2 and 2-4.
    p += fsep.size();
  }
  return at;
}

Value fSplit(Interp&, Frame&, Value* a, int n) {
  const std::string& s = a[0].s();
  std::string sep = n > 1 ? a[1].s() : " ";
  std::vector<Value> parts;
  // An empty text gives an array without elements, not one empty string.
  if (s.empty()) return makeArray(&types::String);
  if (sep.empty()) {
    // Each character on its own.
    size_t i = 0;
    while (i < s.size()) {
      size_t len = std::max<size_t>(1, utf8Offset(std::string_view(s).substr(i), 1));
      parts.push_back(Value::str(s.substr(i, len)));
      i += len;
    }
    return makeArray(&types::String, std::move(parts));
  }
  size_t st = 0;
  // A piece runs from the end of the previous match to the start of this one. "a,,b" split at ","
  // has matches 1-2 and 2-3 and yields "a", "" and "b".
  for (auto [b, e] : findAllFold(s, sep)) {
    parts.push_back(Value::str(s.substr(st, b - st)));
    st = e;
  }
  // The rest is added even when empty, so n matches give n + 1 pieces; CountFields uses the same
  // sum.
  parts.push_back(Value::str(s.substr(st)));
  return makeArray(&types::String, std::move(parts));
}

Value fJoin(Interp& in, Frame&, Value* a, int n) {
  ArrayObj* arr = needArray(in, a[0]);
  std::string sep = n > 1 ? a[1].s() : " ";
  std::string out;
  for (size_t k = 0; k < arr->v.size(); ++k) {
    if (k) out += sep;
    out += toText(in, arr->v[k]);
  }
  return Value::str(out);
}

// UBound(a[, dimension]): the last index of that dimension (from 1).
Value fUBound(Interp& in, Frame&, Value* a, int n) {
  ArrayObj* arr = needArray(in, a[0]);
  int64_t d = n > 1 ? a[1].i() : 1;
  // Empty dims stands for a one-dimensional array whose size is that of v.
  size_t dims = arr->dims.empty() ? 1 : arr->dims.size();
  if (d < 1 || uint64_t(d) > dims)
    in.raise("OutOfBoundsException", "the array has no dimension " + std::to_string(d));
  size_t size = arr->dims.empty() ? arr->v.size() : arr->dims[size_t(d - 1)];
  // dims holds sizes, so the last index is one less, and an empty array gives -1.
  return Value::integer(int64_t(size) - 1);
}

Value fFormat(Interp& in, Frame&, Value* a, int) { return Value::str(formatNumber(toDouble(in, a[0]), a[1].s())); }

Value fNow(Interp&, Frame&, Value*, int) { return newDate(std::floor(nowSecondsExported())); }
Value fTicks(Interp&, Frame&, Value*, int) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Sixtieths of a second: at 2.5 seconds, 2 * 60 + 500000000 * 60 / 1000000000 = 150. Dividing
  // first would lose the fraction.
  return Value::integer(int64_t(ts.tv_sec) * 60 + int64_t(ts.tv_nsec) * 60 / 1000000000);
}
Value fMicroseconds(Interp&, Frame&, Value*, int) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Value::real(double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3);
}

Value fDoEvents(Interp& in, Frame&, Value* a, int n) {
  int64_t ms = n > 0 ? a[0].i() : 0;
  if (ms < 0) ms = 0;
  // What was printed so far shows before the wait (output may be a pipe).
  if (ms > 0) in.flush();
  if (in.host && in.host->loaded()) {
    in.host->doEvents(in, double(ms));
  } else if (ms > 0) {
    // timespec wants the nanoseconds below one second, so 1500 ms is split into 1 s and 500000000
    // ns.
    struct timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }
  in.checkPending();
  return Value();
}

Value fGetFolderItem(Interp&, Frame&, Value* a, int) { return newFolderItem(a[0].s()); }

// Leaves by exception, so the script does not go on after the call; the stack unwinds to whoever
// catches QuitSignal. The number defaults to 0.
Value fQuit(Interp&, Frame&, Value* a, int n) { throw QuitSignal{n > 0 ? int(a[0].i()) : 0}; }

Value fArgs(Interp& in, Frame&, Value*, int) {
  std::vector<Value> v;
  for (const std::string& s : in.args) v.push_back(Value::str(s));
  return makeArray(&types::String, std::move(v));
}

Value fAbs(Interp&, Frame&, Value* a, int) {
  // An integer stays an integer. The negation is unsigned because negating the lowest int64_t
  // directly is undefined in C++.
  if (a[0].isInt()) return Value::integer(a[0].i() < 0 ? int64_t(0 - uint64_t(a[0].i())) : a[0].i());
  return Value::real(std::fabs(a[0].num()));
}
// std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
Value fRound(Interp&, Frame&, Value* a, int) { return Value::real(std::round(a[0].d())); }
Value fFloor(Interp&, Frame&, Value* a, int) { return Value::real(std::floor(a[0].d())); }
Value fCeil(Interp&, Frame&, Value* a, int) { return Value::real(std::ceil(a[0].d())); }
Value fSqrt(Interp&, Frame&, Value* a, int) { return Value::real(std::sqrt(a[0].d())); }
Value fMax(Interp&, Frame&, Value* a, int n) {
  double m = a[0].num();
  for (int k = 1; k < n; ++k) m = std::max(m, a[k].num());
  return Value::real(m);
}
Value fMin(Interp&, Frame&, Value* a, int n) {
  double m = a[0].num();
  for (int k = 1; k < n; ++k) m = std::min(m, a[k].num());
  return Value::real(m);
}
Value fHex(Interp&, Frame&, Value* a, int) {
  char buf[32];
  // Prints the 64-bit pattern, so 255 gives FF and -1 gives sixteen F's.
  std::snprintf(buf, sizeof buf, "%llX", (unsigned long long)a[0].i());
  return Value::str(buf);
}

Value replaceImpl(const std::string& s, const std::string& find, const std::string& with, bool all) {
  if (find.empty()) return Value::str(s);
  auto at = findAllFold(s, find);
  // Has to come before resize(1), which would otherwise add a 0-0 range and put the replacement in
  // front of a text without a match.
  if (at.empty()) return Value::str(s);
  if (!all) at.resize(1);
  std::string out;
  size_t st = 0;
  // The ranges were found in s beforehand, so inserted text isn't searched again. Replacing the
  // first "-" of "a-b-c" with "+" copies "a", adds "+" and ends with "b-c".
  for (auto [b, e] : at) {
    out += s.substr(st, b - st);
    out += with;
    st = e;
  }
  out += s.substr(st);
  return Value::str(out);
}
Value fReplace(Interp&, Frame&, Value* a, int) { return replaceImpl(a[0].s(), a[1].s(), a[2].s(), false); }
Value fReplaceAll(Interp&, Frame&, Value* a, int) { return replaceImpl(a[0].s(), a[1].s(), a[2].s(), true); }

Value fCountFields(Interp&, Frame&, Value* a, int) {
  if (a[1].s().empty()) return Value::integer(1);
  return Value::integer(int64_t(findAllFold(a[0].s(), a[1].s()).size()) + 1);
}
Value fNthField(Interp& in, Frame& f, Value* a, int) {
  // The count 2 makes fSplit read only the text and the separator, not the field number in a[2].
  // parts holds the array that arr points to, so it has to outlive arr.
  Value parts = fSplit(in, f, a, 2);
  ArrayObj* arr = static_cast<ArrayObj*>(parts.o());
  int64_t i = a[2].i();
  // A field number out of range gives an empty text and no error.
  if (i < 1 || uint64_t(i) > arr->v.size()) return Value::str(std::string());
  return arr->v[size_t(i - 1)];
}

// StrComp(a, b, mode): mode 0 compares bytes, 1 ignores letter case.
Value fStrComp(Interp&, Frame&, Value* a, int) {
  // Any mode but 0 ignores case. Only the sign is kept below, since std::string::compare may
  // return any negative or positive number.
  int r = a[2].i() == 0 ? a[0].s().compare(a[1].s()) : compareFold(a[0].s(), a[1].s());
  return Value::integer(r < 0 ? -1 : r > 0 ? 1 : 0);
}

Value fCDbl(Interp& in, Frame&, Value* a, int) { return Value::real(toDouble(in, a[0])); }

Value fIsNumeric(Interp&, Frame&, Value* a, int) {
  if (a[0].isNum()) return Value::boolean(true);
  if (!a[0].isStr()) return Value::boolean(false);
  std::string t = a[0].s();
  size_t b = 0;
  while (b < t.size() && isSpace(t[b])) ++b;
  if (b == t.size()) return Value::boolean(false);
  char* end = nullptr;
  // strtod also reads 0x1F, inf and nan; the letter check below turns them down but lets e through
  // for exponents, so "1e5" passes. "12abc" fails because reading stops at the a.
  std::strtod(t.c_str() + b, &end);
  while (*end && isSpace(*end)) ++end;
  bool alpha = false;
  for (const char* p = t.c_str() + b; p < end; ++p)
    if (std::isalpha((unsigned char)*p) && *p != 'e' && *p != 'E') alpha = true;
  return Value::boolean(end != t.c_str() + b && *end == 0 && !alpha);
}

}  // namespace

// Array(...) compiles to an array literal; this entry only names it.
static Value builtinArray(Interp&, Frame&, Value*, int) { throw InternalError{"Array() is compiled inline"}; }

// VarType: the classic codes. Single values are held as Doubles (5).
static int varTypeCode(const Type* t) {
  switch (t->k) {
    case TK::Nil: return 0;
    case TK::Int32:
    case TK::UInt32: return 2;
    case TK::Integer:
    case TK::Int64: return 3;
    // Reached only for the element type of an array, as a single value has no tag for Single.
    case TK::Single: return 4;
    case TK::Double: return 5;
    case TK::String: return 8;
    case TK::Boolean: return 11;
    case TK::Variant: return 12;
    case TK::Native: return t->native == &dateClass() ? 7 : 9;
    default: return 9;
  }
}

static Value fVarType(Interp&, Frame&, Value* a, int) {
  const Value& v = a[0];
  switch (v.tag()) {
    case Tag::Nil: return Value::integer(0);
    case Tag::Bool: return Value::integer(11);
    case Tag::Int: return Value::integer(3);
    case Tag::Dbl: return Value::integer(5);
    case Tag::Str: return Value::integer(8);
    case Tag::Obj: break;
  }
  // The code comes from the array's element type and not from its contents, so an empty array has
  // one too: for String it is 4096 + 8 = 4104.
  if (v.kind() == ObjKind::Array) return Value::integer(4096 + varTypeCode(static_cast<ArrayObj*>(v.o())->elem));
  if (v.kind() == ObjKind::Native && static_cast<NativeObj*>(v.o())->ncls == &dateClass()) return Value::integer(7);
  return Value::integer(9);
}

// Input: a line of standard input (as StdIn.ReadLine).
static Value fInput(Interp& in, Frame&, Value*, int) {
  std::string line;
  readStdinLine(in, line);
  return Value::str(std::move(line));
}

static std::string trimmedText(const Value& v) {
  std::string s = v.s();
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

Value parseIntegerText(Interp& in, Frame&, Value* a, int) {
  std::string t = trimmedText(a[0]);
  const char* p = t.c_str();
  int base = 10;
  bool neg = false;
  // The sign comes before the base prefix, so "-&h10" is read as -16.
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  if (p[0] == '&' && (p[1] == 'h' || p[1] == 'H')) base = 16, p += 2;
  else if (p[0] == '&' && (p[1] == 'b' || p[1] == 'B')) base = 2, p += 2;
  else if (p[0] == '&' && (p[1] == 'o' || p[1] == 'O')) base = 8, p += 2;
  // strtoull sets errno on overflow but doesn't clear it, so an old ERANGE would be taken for a
  // new one.
  errno = 0;
  char* end = nullptr;
  // strtoull would itself skip spaces and take another sign, so it runs only if a letter or digit
  // comes next. Otherwise end stays null and the check below raises, as for "--5" or a bare "&h".
  unsigned long long u = std::isalnum(static_cast<unsigned char>(*p)) ? std::strtoull(p, &end, base) : 0;
  if (end == nullptr || end == p || *end != '\0')
    in.raise("InvalidArgumentException", "'" + a[0].s() + "' is not an integer");
  // The size is read unsigned because the negative side reaches one further: 9223372036854775808
  // is accepted only after a minus.
  if (errno == ERANGE || u > (neg ? 9223372036854775808ULL : uint64_t(INT64_MAX)))
    in.raise("OutOfBoundsException", "'" + a[0].s() + "' is out of the range of Integer");
  return Value::integer(neg ? int64_t(0 - u) : int64_t(u));
}

Value parseRealText(Interp& in, Frame&, Value* a, int) {
  std::string t = trimmedText(a[0]);
  char* end = nullptr;
  // This set shuts out hexadecimal, inf and nan, which strtod would accept. Mixes such as "1-2"
  // pass here and fail below, where end has not reached the final NUL.
  bool ok = !t.empty() && t.find_first_not_of("0123456789+-.eE") == std::string::npos;
  double d = ok ? std::strtod(t.c_str(), &end) : 0;
  if (!ok || end == t.c_str() || *end != '\0') in.raise("InvalidArgumentException", "'" + a[0].s() + "' is not a number");
  return Value::real(d);
}

// The name has to be in lower case already, as the lookup is exact. The pointer leads into a
// static table and stays valid between calls; an unknown name gives null.
const BuiltinInfo* findBuiltin(std::string_view lname) {
  // A signature has to agree with what its handler reads: "S" and "I" arguments are read with s()
  // and i() without a check. Those after '|' may be left out, so handlers test n first, as Mid
  // does before it reads a[2].
  static const std::unordered_map<std::string, BuiltinInfo> table = {
      {"str", {fStr, "V", &types::String}},
      {"cstr", {fStr, "V", &types::String}},
      {"val", {fVal, "V", &types::Double}},
      {"cdbl", {fCDbl, "V", &types::Double}},
      {"len", {fLen, "S", &types::Integer}},
      {"lenb", {fLenB, "S", &types::Integer}},
      {"left", {fLeft, "SI", &types::String}},
      {"right", {fRight, "SI", &types::String}},
      {"mid", {fMid, "SI|I", &types::String}},
      {"instr", {fInStr, "VV|V", &types::Integer}},
      {"uppercase", {fUpper, "S", &types::String}},
      {"lowercase", {fLower, "S", &types::String}},
      {"titlecase", {fTitle, "S", &types::String}},
      {"trim", {fTrim, "S", &types::String}},
      {"ltrim", {fLTrim, "S", &types::String}},
      {"rtrim", {fRTrim, "S", &types::String}},
      {"chr", {fChr, "I", &types::String}},
      {"asc", {fAsc, "S", &types::Integer}},
      {"split", {fSplit, "S|S", types::String.arrayOf()}},
      {"join", {fJoin, "A|S", &types::String}},
      {"ubound", {fUBound, "A|I", &types::Integer}},
      {"array", {builtinArray, "*", nullptr}},
      {"format", {fFormat, "DS", &types::String}},
      {"now", {fNow, "", nullptr}},
      {"ticks", {fTicks, "", &types::Integer}},
      {"microseconds", {fMicroseconds, "", &types::Double}},
      {"doevents", {fDoEvents, "|I", &types::Void}},
      {"getfolderitem", {fGetFolderItem, "S", nullptr}},
      {"quit", {fQuit, "|I", &types::Void}},
      {"args", {fArgs, "", types::String.arrayOf()}},
      {"abs", {fAbs, "D", &types::Double}},
      {"round", {fRound, "D", &types::Double}},
      {"floor", {fFloor, "D", &types::Double}},
      {"ceiling", {fCeil, "D", &types::Double}},
      {"sqrt", {fSqrt, "D", &types::Double}},
      {"max", {fMax, "*", &types::Double}},
      {"min", {fMin, "*", &types::Double}},
      {"hex", {fHex, "I", &types::String}},
      {"replace", {fReplace, "SSS", &types::String}},
      {"replaceall", {fReplaceAll, "SSS", &types::String}},
      {"countfields", {fCountFields, "SS", &types::Integer}},
      {"nthfield", {fNthField, "SSI", &types::String}},
      {"strcomp", {fStrComp, "SSI", &types::Integer}},
      {"isnumeric", {fIsNumeric, "V", &types::Boolean}},
      {"vartype", {fVarType, "V", &types::Integer}},
      {"input", {fInput, "", &types::String}},
  };
  // Runs once, on the first call, when the table already exists, because these two return types
  // come from class objects. Both keys have to be in the table: operator[] would silently add a
  // missing one.
  static bool typed = [] {
    auto& t = const_cast<std::unordered_map<std::string, BuiltinInfo>&>(table);
    t["now"].ret = dateClass().type.get();
    t["getfolderitem"].ret = folderItemClass().type.get();
    return true;
  }();
  (void)typed;
  auto it = table.find(std::string(lname));
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace xkt::script
