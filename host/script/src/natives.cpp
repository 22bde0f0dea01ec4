// Classes of the interpreter itself: Dictionary, Date, MemoryBlock,
// FolderItem, the members of arrays and the System module.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include <xkt/host/runtime.h>

#include "host_binding.h"
#include "interp.h"
#include "natives.h"
#include "delegates.h"
#include "streams.h"

namespace xkt::script {

// Counts the parameters a call has to supply: the letters in front of the bar, or all of them when
// there is no bar. "V|S" gives 1, "|IIIIII" gives 0 and "II" gives 2.
int sigMin(const char* sig) {
  int n = 0;
  for (const char* p = sig; *p && *p != '|'; ++p) ++n;
  return n;
}
// Counts required and optional parameters together by leaving out just the bar itself, so
// "A|AAAAAAA" allows 8 arguments where sigMin asks for 1.
int sigMax(const char* sig) {
  int n = 0;
  for (const char* p = sig; *p; ++p)
    if (*p != '|') ++n;
  return n;
}
// Gives the letter of parameter k, counted from 0 with the bar skipped: for "|IIIIII" k = 0 is the
// first I. A k past the end answers 'V' instead of reading beyond the text.
char sigAt(const char* sig, int k) {
  for (const char* p = sig; *p; ++p) {
    if (*p == '|') continue;
    if (k-- == 0) return *p;
  }
  return 'V';
}

// The name has to arrive in lower case already, since only the member's own name is lowered here.
// The first match wins. The pointer refers into the members vector, so it stays good only while
// that vector isn't changed.
const NativeMethod* NativeClass::find(std::string_view lname) const {
  for (const NativeMethod& m : members)
    if (lower(m.name) == lname) return &m;
  return nullptr;
}

// The new Type keeps the address of c, so c must already be at its final place. That is why the
// class functions below call this from a second static, after the class object itself is finished,
// and not while the table is still being filled in a local variable.
void giveType(NativeClass& c) {
  auto t = std::make_unique<Type>(TK::Native, c.name);
  t->native = &c;
  c.type = std::move(t);
}

// ---- Dictionary ---------------------------------------------------------------

static DictObj* dict(Value& v) { return static_cast<DictObj*>(v.o()); }

// Makes the key readable in an error message: a String is put in quotes, so the key "5" can be
// told from the number 5, and an object is shown by the name of its type.
static std::string keyText(Interp& in, const Value& k) {
  if (k.isStr()) return "\"" + k.s() + "\"";
  if (k.isObj()) return typeName(k);
  return toText(in, k);
}

// The Dictionary's members call the host's; the checks before them give the
// dialect's own messages.
static bool dictHas(Interp& in, DictObj* d, const Value& k) {
  // The host takes its arguments as a span of host values, so the converted key sits in an array
  // of one that lives until the call is over.
  std::array<xkt::host::Value, 1> key{HostBinding::itemToHost(in, k)};
  return d->obj.call("HasKey", key).toBoolean();
}
// Asks HasKey before Value so that a missing key raises KeyNotFoundException with the key in its
// text. The key is converted once and serves both calls.
static Value dictGet(Interp& in, DictObj* d, const Value& k) {
  std::array<xkt::host::Value, 1> key{HostBinding::itemToHost(in, k)};
  if (!d->obj.call("HasKey", key).toBoolean())
    in.raise("KeyNotFoundException", "the Dictionary has no key " + keyText(in, k));
  return HostBinding::itemToScript(d->obj.call("Value", key));
}
static int64_t dictCount(DictObj* d) { return d->obj.get("Count").toInteger(); }
// Calls the host method named by which and copies its array into a new script array of Variants,
// so changing the result doesn't change the Dictionary. A null host array gives an empty script
// array.
static Value dictList(DictObj* d, const char* which) {
  xkt::host::Array a = d->obj.call(which, {}).array();
  std::vector<Value> r;
  size_t n = a ? a.size() : 0;
  r.reserve(n);
  for (size_t k = 0; k < n; ++k) r.push_back(HostBinding::itemToScript(a.at(k)));
  return makeArray(&types::Variant, std::move(r));
}

Value newDictionary() {
  return Value::object(new DictObj(&dictionaryClass(), xkt::host::Runtime::shared().newDictionary()));
}

// Builds the class on the first call and returns the same object from then on; asHostBuiltin
// relies on this, as it compares addresses. The two statics must stay in this order: giveType
// needs the finished c.
NativeClass& dictionaryClass() {
  static NativeClass c = [] {
    NativeClass n;
    n.name = "Dictionary";
    n.construct = [](Interp&, Value*, int) { return newDictionary(); };
    n.ctorSig = "";
    n.members = {
        {"Value", "V", &types::Variant,
         [](Interp& in, Value& s, Value* a, int) { return dictGet(in, dict(s), a[0]); },
         [](Interp& in, Value& s, Value* a, int, Value v) {
           // Unlike reading, assigning makes no HasKey check first, so a key that isn't there yet
           // raises no KeyNotFoundException from this code.
           std::array<xkt::host::Value, 1> key{HostBinding::itemToHost(in, a[0])};
           dict(s)->obj.assign("Value", key, HostBinding::itemToHost(in, v));
         }},
        {"HasKey", "V", &types::Boolean,
         [](Interp& in, Value& s, Value* a, int) { return Value::boolean(dictHas(in, dict(s), a[0])); }},
        {"Lookup", "VV", &types::Variant,
         [](Interp& in, Value& s, Value* a, int) -> Value {
           // A missing key isn't an error here: the second argument is handed back as it came, and
           // the Dictionary isn't changed.
           if (dictHas(in, dict(s), a[0])) return dictGet(in, dict(s), a[0]);
           return a[1];
         }},
        {"Remove", "V", &types::Void,
         [](Interp& in, Value& s, Value* a, int) -> Value {
           // The same check as in dictGet, made before Remove so that a missing key gives the
           // dialect's message and nothing is removed.
           std::array<xkt::host::Value, 1> key{HostBinding::itemToHost(in, a[0])};
           if (!dict(s)->obj.call("HasKey", key).toBoolean())
             in.raise("KeyNotFoundException", "the Dictionary has no key " + keyText(in, a[0]));
           dict(s)->obj.call("Remove", key);
           return Value();
         }},
        {"Count", "", &types::Integer,
         [](Interp&, Value& s, Value*, int) { return Value::integer(dictCount(dict(s))); }, nullptr, false, true},
        {"Keys", "", types::Variant.arrayOf(),
         [](Interp&, Value& s, Value*, int) { return dictList(dict(s), "Keys"); }, nullptr, false, true},
        {"Values", "", types::Variant.arrayOf(),
         [](Interp&, Value& s, Value*, int) { return dictList(dict(s), "Values"); }, nullptr, false, true},
        {"Key", "I", &types::Variant,
         [](Interp& in, Value& s, Value* a, int) -> Value {
           // Indexes run from 0 to Count - 1: with three keys 0, 1 and 2 pass and 3 raises. An
           // empty Dictionary refuses every index, 0 included.
           int64_t i = a[0].i(), count = dictCount(dict(s));
           if (i < 0 || i >= count)
             in.raise("OutOfBoundsException", "key index " + std::to_string(i) + " is out of bounds (Count is " +
                                                  std::to_string(count) + ")");
           return HostBinding::itemToScript(dict(s)->obj.call("Key", {xkt::host::Value::integer(i)}));
         }},
        {"Clear", "", &types::Void,
         [](Interp&, Value& s, Value*, int) {
           dict(s)->obj.call("Clear", {});
           return Value();
         }},
    };
    return n;
  }();
  static bool typed = (giveType(c), true);
  (void)typed;
  return c;
}

// ---- Date -------------------------------------------------------------------

// A Date holds a moment (seconds since 1970-01-01 UTC, with fractions) and
// shows it in local time.
static DateObj* date(Value& v) { return static_cast<DateObj*>(v.o()); }

// Rounds down and not towards zero, so moments before 1970 land in the right second: -0.5 becomes
// -1, the last second of 1969 in UTC, where a plain cast would give 0.
static std::tm localParts(double secs) {
  std::time_t t = std::time_t(std::floor(secs));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Turns local calendar fields back into a moment. With tm_isdst at -1 mktime decides itself
// whether daylight saving applies on that day; a flag left over from another date could shift the
// result by an hour. mktime also carries fields that are out of range, and it works on a copy, so
// the caller's tm stays as it was.
static double fromLocal(std::tm tm, double frac) {
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return double(t) + frac;
}

Value newDate(double secs) {
  return Value::object(new DateObj(&dateClass(), xkt::host::Runtime::shared().newDate(secs)));
}

double dateSeconds(const Value& v) { return static_cast<DateObj*>(v.o())->secs(); }

// Months come in as 1 to 12 and years in full, while tm counts months from 0 and years from 1900.
// Too large values carry over through mktime: year 2023, month 13, day 1 becomes tm_mon 12 and so
// 1 January 2024.
Value dateFromParts(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  std::tm tm{};
  tm.tm_year = int(y - 1900);
  tm.tm_mon = int(mo - 1);
  tm.tm_mday = int(d);
  tm.tm_hour = int(h);
  tm.tm_min = int(mi);
  tm.tm_sec = int(s);
  return newDate(fromLocal(tm, 0));
}

// The reverse of dateFromParts: fills out with year, month, day, hour, minute and second in local
// time. The fraction of the second is lost, and v must hold a Date because the cast behind
// dateSeconds isn't checked.
void dateParts(const Value& v, int64_t out[6]) {
  std::tm tm = localParts(dateSeconds(v));
  out[0] = tm.tm_year + 1900;
  out[1] = tm.tm_mon + 1;
  out[2] = tm.tm_mday;
  out[3] = tm.tm_hour;
  out[4] = tm.tm_min;
  out[5] = tm.tm_sec;
}

// Reads the wall clock, which can be set back or forward; the System members that measure time use
// the monotonic clock instead.
static double nowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Field is 0 to 5 for year, month, day, hour, minute and second, the order dateParts uses. As a
// template argument it gives each property its own plain function, with nothing to capture.
template <int Field>
static Value dateGet(Interp&, Value& s, Value*, int) {
  std::tm tm = localParts(date(s)->secs());
  int v = Field == 0 ? tm.tm_year + 1900 : Field == 1 ? tm.tm_mon + 1 : Field == 2 ? tm.tm_mday
        : Field == 3 ? tm.tm_hour : Field == 4 ? tm.tm_min : tm.tm_sec;
  return Value::integer(v);
}
// Takes the date apart, replaces one field and puts it together again, so the other fields can
// move too: setting Month to 2 on 31 January 2023 makes 31 February, which mktime turns into 3
// March. The fraction of the second is dropped.
template <int Field>
static void dateSet(Interp& in, Value& s, Value*, int, Value v) {
  DateObj* d = date(s);
  std::tm tm = localParts(d->secs());
  int x = int(toInt(in, v));
  switch (Field) {
    case 0: tm.tm_year = x - 1900; break;
    case 1: tm.tm_mon = x - 1; break;
    case 2: tm.tm_mday = x; break;
    case 3: tm.tm_hour = x; break;
    case 4: tm.tm_min = x; break;
    default: tm.tm_sec = x; break;
  }
  d->setSecs(fromLocal(tm, 0));
}

// The text and its ending zero have to fit into 64 bytes. The longer of the two formats used below
// takes 19 characters for a year of four digits.
static std::string strftimeOf(double secs, const char* fmt) {
  std::tm tm = localParts(secs);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// Seconds between 1904-01-01 and 1970-01-01, the dialect's epoch for
// TotalSeconds (counted in local time).
constexpr double kEpoch1904 = 2082844800.0;

NativeClass& dateClass() {
  static NativeClass c = [] {
    NativeClass n;
    n.name = "Date";
    n.ctorSig = "|IIIIII";
    n.construct = [](Interp& in, Value* a, int k) -> Value {
      // The current time is cut to whole seconds, so a new Date starts without a fraction.
      if (k == 0) return newDate(std::floor(nowSeconds()));
      // The signature can only say "none to six", so one or two arguments are refused here.
      if (k < 3) in.raise("InvalidArgumentException", "New Date takes no arguments, or year, month and day");
      // Parts that aren't given keep these defaults. New Date(2024, 5, 17) fills the first three
      // and leaves the time at 0:00:00.
      int64_t p[6] = {0, 1, 1, 0, 0, 0};
      for (int i = 0; i < k; ++i) p[i] = a[i].i();
      return dateFromParts(p[0], p[1], p[2], p[3], p[4], p[5]);
    };
    n.members = {
        {"Year", "", &types::Integer, dateGet<0>, dateSet<0>, false, true},
        {"Month", "", &types::Integer, dateGet<1>, dateSet<1>, false, true},
        {"Day", "", &types::Integer, dateGet<2>, dateSet<2>, false, true},
        {"Hour", "", &types::Integer, dateGet<3>, dateSet<3>, false, true},
        {"Minute", "", &types::Integer, dateGet<4>, dateSet<4>, false, true},
        {"Second", "", &types::Integer, dateGet<5>, dateSet<5>, false, true},
        {"DayOfWeek", "", &types::Integer,
         [](Interp&, Value& s, Value*, int) { return Value::integer(localParts(date(s)->secs()).tm_wday + 1); }, nullptr,
         false, true},
        {"DayOfYear", "", &types::Integer,
         [](Interp&, Value& s, Value*, int) { return Value::integer(localParts(date(s)->secs()).tm_yday + 1); }, nullptr,
         false, true},
        {"TotalSeconds", "", &types::Double,
         [](Interp&, Value& s, Value*, int) {
           // timegm reads the local fields as if they were UTC, which counts seconds on the local
           // clock whatever the time zone. Midnight on 2 January 1970 local time gives 86400 +
           // 2082844800 = 2082931200. The constant is 66 years with 17 leap days: 24107 days of
           // 86400 seconds. The fraction is added last, as tm can't hold it.
           std::tm tm = localParts(date(s)->secs());
           return Value::real(double(timegm(&tm)) + kEpoch1904 + (date(s)->secs() - std::floor(date(s)->secs())));
         },
         [](Interp& in, Value& s, Value*, int, Value v) {
           // Goes the way of the getter backwards: gmtime_r only splits the count into calendar
           // fields, and fromLocal then takes those fields as local time. Using the count directly
           // as UTC would be off by the zone's offset. The fraction is kept, unlike in dateSet.
           double t = toDouble(in, v) - kEpoch1904;
           std::time_t whole = std::time_t(std::floor(t));
           std::tm tm{};
           gmtime_r(&whole, &tm);
           date(s)->setSecs(fromLocal(tm, t - std::floor(t)));
         },
         false, true},
        {"SQLDate", "", &types::String,
         [](Interp&, Value& s, Value*, int) { return Value::str(strftimeOf(date(s)->secs(), "%Y-%m-%d")); }, nullptr,
         false, true},
        {"SQLDateTime", "", &types::String,
         [](Interp&, Value& s, Value*, int) { return Value::str(strftimeOf(date(s)->secs(), "%Y-%m-%d %H:%M:%S")); },
         nullptr, false, true},
    };
    return n;
  }();
  static bool typed = (giveType(c), true);
  (void)typed;
  return c;
}

// ---- The host's MemoryBlock and FolderItem ----------------------------------------

namespace h = xkt::host;

// Host object -> its script wrapper alive now (the interpreter runs on one
// thread).
static std::unordered_map<REALobjectStruct*, HostBuiltinObj*>& wrappers() {
  // The map doesn't own the wrappers. An entry is made by the HostBuiltinObj constructor and
  // removed by its destructor, so a pointer found here belongs to an object that still exists.
  static std::unordered_map<REALobjectStruct*, HostBuiltinObj*> w;
  return w;
}

// A second wrapper for the same host object would overwrite the first one's entry. Code that
// receives an object from the host therefore has to go through wrapHostBuiltin, which looks in the
// map first; the constructor is used directly for newly made host objects.
HostBuiltinObj::HostBuiltinObj(NativeClass* c, h::Object o) : NativeObj(c), obj(std::move(o)) {
  wrappers()[obj.get()] = this;
}
// Members are destroyed after the destructor's body, so obj still gives the key of the entry here.
HostBuiltinObj::~HostBuiltinObj() { wrappers().erase(obj.get()); }

std::span<std::byte> MemObj::bytes() const { return h::Runtime::shared().memoryBlockBytes(obj); }
// Shows the block's bytes as text without copying them. Zero bytes are kept because the length
// comes from the span.
std::string_view MemObj::view() const {
  std::span<std::byte> b = bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
double DateObj::secs() const { return h::Runtime::shared().dateUnixSeconds(obj); }
void DateObj::setSecs(double s) const { h::Runtime::shared().setDateUnixSeconds(obj, s); }
std::string FileObj::path() const { return h::Runtime::shared().folderItemPath(obj); }

// The kind is tested before the cast to NativeObj, since other kinds of Obj have no ncls to read.
// Each class exists once, so comparing addresses is enough. A new wrapper class must be added here
// and in wrapHostBuiltin. The argument must not be null.
HostBuiltinObj* asHostBuiltin(Obj* o) {
  if (o->kind != ObjKind::Native) return nullptr;
  NativeClass* c = static_cast<NativeObj*>(o)->ncls;
  bool host = c == &dictionaryClass() || c == &dateClass() || c == &memoryBlockClass() || c == &folderItemClass();
  return host ? static_cast<HostBuiltinObj*>(o) : nullptr;
}

// Gives a host object its script side. An object that already has a wrapper gets that same one
// back, so the script sees one identity however often the host returns it. A null object, a class
// that isn't built in, or a built-in one without a wrapper here gives an empty Value.
Value wrapHostBuiltin(const h::Object& o) {
  if (!o) return Value();
  auto it = wrappers().find(o.get());
  if (it != wrappers().end()) return Value::object(it->second);
  h::Class c = o.cls();
  if (!c.isBuiltIn()) return Value();
  // The name decides which C++ wrapper is made, and the pairing matters: the dict, date, mem and
  // file helpers cast to these types without a check.
  std::string n = lower(c.name());
  if (n == "dictionary") return Value::object(new DictObj(&dictionaryClass(), o));
  if (n == "date") return Value::object(new DateObj(&dateClass(), o));
  if (n == "memoryblock") return Value::object(new MemObj(&memoryBlockClass(), o));
  if (n == "folderitem") return Value::object(new FileObj(&folderItemClass(), o));
  return Value();
}

// ---- MemoryBlock --------------------------------------------------------------

static MemObj* mem(Value& v) { return static_cast<MemObj*>(v.o()); }
std::string_view memoryBlockBytes(const Value& v) { return static_cast<MemObj*>(v.o())->view(); }

// Makes the host block at its full size first and then fills it through the span. The bytes are
// copied, so the view need not outlive the call.
Value newMemoryBlock(std::string_view bytes) {
  h::Object block = h::Runtime::shared().newMemoryBlock(bytes.size());
  Value v = Value::object(new MemObj(&memoryBlockClass(), std::move(block)));
  // An empty view or block may have a null data pointer, which memcpy must not be given even for a
  // length of 0.
  if (!bytes.empty()) std::memcpy(mem(v)->bytes().data(), bytes.data(), bytes.size());
  return v;
}

// The members the host's MemoryBlock has are its, called on the host
// object (one implementation: sizes, offsets and their errors are the
// host's); a String made into a MemoryBlock is the dialect's own.
static const h::Object& blockOf(Value& v) { return mem(v)->obj; }

NativeClass& memoryBlockClass() {
  static NativeClass c = [] {
    NativeClass n;
    n.name = "MemoryBlock";
    n.ctorSig = "|V";
    n.construct = [](Interp& in, Value* a, int k) -> Value {
      if (k == 0) return newMemoryBlock(std::string_view());
      // From a String (conversion) or a size.
      if (a[0].isStr()) return newMemoryBlock(a[0].s());
      // The size is set through the host's Size property on an empty block, so a size given to the
      // constructor meets the same rules and errors as one assigned later.
      Value v = newMemoryBlock(std::string_view());
      HostBinding::builtinSet(in, blockOf(v), "Size", h::Value::integer(toInt(in, a[0])));
      return v;
    };
    n.members = {
        {"Size", "", &types::Integer,
         [](Interp& in, Value& s, Value*, int) {
           return Value::integer(HostBinding::builtinGet(in, blockOf(s), "Size").toInteger());
         },
         [](Interp& in, Value& s, Value*, int, Value v) {
           HostBinding::builtinSet(in, blockOf(s), "Size", h::Value::integer(toInt(in, v)));
         },
         false, true},
        {"Byte", "I", &types::Integer,
         [](Interp& in, Value& s, Value* a, int) {
           return Value::integer(
               HostBinding::builtinCall(in, blockOf(s), "Byte", {h::Value::integer(a[0].i())}).toInteger());
         },
         [](Interp& in, Value& s, Value* a, int, Value v) {
           HostBinding::builtinAssign(in, blockOf(s), "Byte", {h::Value::integer(a[0].i())},
                                      h::Value::integer(toInt(in, v)));
         }},
        // The bytes as they are, both ways (a String of the script holds
        // bytes; the host's string of them has no encoding).
        {"StringValue", "II", &types::String,
         [](Interp& in, Value& s, Value* a, int) {
           h::Value r = HostBinding::builtinCall(in, blockOf(s), "StringValue",
                                                 {h::Value::integer(a[0].i()), h::Value::integer(a[1].i())});
           return Value::str(std::string(r.stringHandle().bytes()));
         },
         [](Interp& in, Value& s, Value* a, int, Value v) {
           // tmp gives needString a place for text it has to make, so it must live as long as src
           // is used.
           std::string tmp;
           const std::string& src = needString(in, v, tmp);
           h::String bytes = h::String::fromBytes(src.data(), src.size(), kREALEncodingNone);
           HostBinding::builtinAssign(in, blockOf(s), "StringValue",
                                      {h::Value::integer(a[0].i()), h::Value::integer(a[1].i())},
                                      h::Value(std::move(bytes)));
         }},
    };
    return n;
  }();
  static bool typed = (giveType(c), true);
  (void)typed;
  return c;
}

// ---- FolderItem ---------------------------------------------------------------

static FileObj* file(Value& v) { return static_cast<FileObj*>(v.o()); }

// A relative path is joined to the working directory of this moment, so the item doesn't change
// its meaning if the directory changes later. In /home/data "a.txt" becomes /home/data/a.txt,
// while "" and "." both become /home/data.
Value newFolderItem(std::string path) {
  // Paths are kept absolute and without a trailing slash.
  if (path.empty() || path[0] != '/') {
    char buf[4096];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : ".";
    path = path.empty() || path == "." ? cwd : cwd + "/" + path;
  }
  return Value::object(new FileObj(&folderItemClass(), h::Runtime::shared().newFolderItem(path)));
}

// Reads the whole file into memory in pieces of 64 KB, in binary mode so that no byte is
// translated. An empty file gives an empty string and no error.
static std::string readFile(Interp& in, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) in.raise("IOException", "cannot read '" + path + "': " + std::strerror(errno));
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 at the end and on an error alike, so the error flag tells them apart. It must
  // be read before fclose, and the file is closed before the error is raised so that the handle
  // isn't lost.
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) in.raise("IOException", "cannot read '" + path + "'");
  return data;
}

// Without append an existing file is emptied as soon as it is opened, even when data is empty;
// with it the data goes after what is there.
static void writeFile(Interp& in, const std::string& path, const std::string& data, bool append) {
  FILE* f = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (!f) in.raise("IOException", "cannot write '" + path + "': " + std::strerror(errno));
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // Buffered data may reach the disk only at the close, so a full disk can show up here first.
  // fclose stands on the left of && so that the file is closed even after a short write.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) in.raise("IOException", "cannot write '" + path + "'");
}

// A MemoryBlock gives its raw bytes and must be tested first; other values go through needString
// as text. The result is a copy because needString may answer with a reference to the local tmp.
static std::string bytesOf(Interp& in, const Value& v) {
  if (isMemoryBlockValue(v)) return std::string(memoryBlockBytes(v));
  if (v.isNil()) in.raise("NilObjectException", "the data to write is Nil");
  std::string tmp;
  return needString(in, v, tmp);
}

// The members the host's FolderItem has are its, called on the host object
// (one implementation: what exists, names, listings and their errors are
// the host's); Path and IsFolder are the dialect's names of NativePath and
// Directory. Reading, writing and the streams are the dialect's own, on the
// item's path.
static const h::Object& itemOf(Value& v) { return file(v)->obj; }

// The property's name is a template argument, so one body serves several table entries as plain
// functions without captures.
template <const char* Property>
static Value itemText(Interp& in, Value& s, Value*, int) {
  return Value::str(HostBinding::builtinGet(in, itemOf(s), Property).stringHandle().utf8());
}
template <const char* Property>
static Value itemFlag(Interp& in, Value& s, Value*, int) {
  return Value::boolean(HostBinding::builtinGet(in, itemOf(s), Property).toBoolean());
}
template <const char* Property>
static Value itemCount(Interp& in, Value& s, Value*, int) {
  return Value::integer(HostBinding::builtinGet(in, itemOf(s), Property).toInteger());
}
// The index goes to the host as it is; its range is the host's matter. The item that comes back
// goes through wrapHostBuiltin, so an item that already has a wrapper keeps it.
template <const char* Method>
static Value itemAt(Interp& in, Value& s, Value* a, int) {
  return wrapHostBuiltin(HostBinding::builtinCall(in, itemOf(s), Method, {h::Value::integer(a[0].i())}).object());
}
template <const char* Method>
static Value itemDo(Interp& in, Value& s, Value*, int) {
  HostBinding::builtinCall(in, itemOf(s), Method);
  return Value();
}

// These are named arrays because a string literal can't be a template argument of pointer type,
// while the address of a static array can.
static constexpr char kName[] = "Name", kNativePath[] = "NativePath", kExists[] = "Exists",
                      kDirectory[] = "Directory", kLength[] = "Length", kCount[] = "Count", kItem[] = "Item",
                      kTrueItem[] = "TrueItem", kDelete[] = "Delete", kCreateAsFolder[] = "CreateAsFolder";

// Members that return a FolderItem have nullptr as their type in the table, since this class has
// no Type yet while the table is built, and asking for it there would enter the static's own
// initialization again. The second static fills them in once giveType has run.
NativeClass& folderItemClass() {
  static NativeClass c = [] {
    NativeClass n;
    n.name = "FolderItem";
    n.ctorSig = "S";
    n.construct = [](Interp&, Value* a, int) { return newFolderItem(a[0].s()); };
    n.members = {
        {"Name", "", &types::String, itemText<kName>, nullptr, false, true},
        {"Path", "", &types::String, itemText<kNativePath>, nullptr, false, true},
        {"NativePath", "", &types::String, itemText<kNativePath>, nullptr, false, true},
        {"Exists", "", &types::Boolean, itemFlag<kExists>, nullptr, false, true},
        {"IsFolder", "", &types::Boolean, itemFlag<kDirectory>, nullptr, false, true},
        {"Directory", "", &types::Boolean, itemFlag<kDirectory>, nullptr, false, true},
        {"Length", "", &types::Integer, itemCount<kLength>, nullptr, false, true},
        {"Parent", "", nullptr,
         [](Interp& in, Value& s, Value*, int) {
           return wrapHostBuiltin(HostBinding::builtinGet(in, itemOf(s), "Parent").object());
         },
         nullptr, false, true},
        {"Child", "S", nullptr,
         [](Interp& in, Value& s, Value* a, int) {
           return wrapHostBuiltin(
               HostBinding::builtinCall(in, itemOf(s), "Child", {h::Value::string(a[0].s())}).object());
         }},
        {"Count", "", &types::Integer, itemCount<kCount>, nullptr, false, true},
        {"Item", "I", nullptr, itemAt<kItem>},
        {"TrueItem", "I", nullptr, itemAt<kTrueItem>},
        {"Delete", "", &types::Void, itemDo<kDelete>},
        {"CreateAsFolder", "", &types::Void, itemDo<kCreateAsFolder>},
        {"ReadAll", "", nullptr,
         [](Interp& in, Value& s, Value*, int) { return newMemoryBlock(readFile(in, file(s)->path())); }},
        {"Write", "V", &types::Void,
         [](Interp& in, Value& s, Value* a, int) {
           // bytesOf runs before writeFile opens the file, so data that is Nil or can't be
           // converted raises an error while the old contents are still there.
           writeFile(in, file(s)->path(), bytesOf(in, a[0]), false);
           return Value();
         }},
        {"Append", "V", &types::Void,
         [](Interp& in, Value& s, Value* a, int) {
           writeFile(in, file(s)->path(), bytesOf(in, a[0]), true);
           return Value();
         }},
        {"OpenAsTextFile", "", textInputStreamClass().type.get(),
         [](Interp& in, Value& s, Value*, int) { return openStream(in, file(s)->path(), "r"); }},
        {"CreateTextFile", "", textOutputStreamClass().type.get(),
         [](Interp& in, Value& s, Value*, int) { return openStream(in, file(s)->path(), "w"); }},
        {"AppendToTextFile", "", textOutputStreamClass().type.get(),
         [](Interp& in, Value& s, Value*, int) { return openStream(in, file(s)->path(), "a"); }},
        {"OpenAsBinaryFile", "|B", binaryStreamClass().type.get(),
         [](Interp& in, Value& s, Value* a, int k) {
           // The argument is optional, so k is tested before a[0] is read. True asks for reading
           // and writing; false or no argument asks for reading only.
           return openStream(in, file(s)->path(), k > 0 && a[0].b() ? "r+b" : "rb");
         }},
        {"CreateBinaryFile", "", binaryStreamClass().type.get(),
         [](Interp& in, Value& s, Value*, int) { return openStream(in, file(s)->path(), "w+b"); }},
    };
    return n;
  }();
  static bool typed = [] {
    giveType(c);
    for (NativeMethod& m : c.members) {
      std::string ln = lower(m.name);
      // The names are compared in lower case. A new member that returns a FolderItem has to be
      // added to this list, or its type stays null.
      if (ln == "parent" || ln == "child" || ln == "item" || ln == "trueitem") m.ret = c.type.get();
      if (ln == "readall") m.ret = memoryBlockClass().type.get();
    }
    return true;
  }();
  (void)typed;
  return c;
}

// ---- arrays -------------------------------------------------------------------

static ArrayObj* arr(Value& v) { return static_cast<ArrayObj*>(v.o()); }

// An insertion may also go right behind the last element, so i equal to the size passes: three
// elements allow 0 to 3. The negative case is tested first because the cast to unsigned would turn
// it into a huge number.
static size_t insertIndex(Interp& in, ArrayObj* a, int64_t i) {
  if (i < 0 || uint64_t(i) > a->v.size())
    in.raise("OutOfBoundsException", "index " + std::to_string(i) + " is out of bounds for an insertion (UBound is " +
                                         std::to_string(int64_t(a->v.size()) - 1) + ")");
  return size_t(i);
}

// The methods that add, remove or reorder elements are for arrays of one
// dimension.
static ArrayObj* flatArr(Interp& in, Value& s) {
  // An empty dims marks an array of one dimension. The elements of the others lie in v as well, so
  // changing the length of v alone would no longer fit their dims.
  ArrayObj* o = arr(s);
  if (!o->dims.empty()) in.raise("UnsupportedOperationException", "this works on arrays of one dimension");
  return o;
}

// The value is converted to the array's element type before it is stored, so v holds only values
// of that type from here.
static Value arrAppend(Interp& in, Value& s, Value* a, int) {
  ArrayObj* o = flatArr(in, s);
  o->v.push_back(convertTo(in, a[0], o->elem));
  return Value();
}
static Value arrInsert(Interp& in, Value& s, Value* a, int) {
  ArrayObj* o = flatArr(in, s);
  size_t at = insertIndex(in, o, a[0].i());
  o->v.insert(o->v.begin() + long(at), convertTo(in, a[1], o->elem));
  return Value();
}
// Here i must be an existing element, so the size itself is refused, unlike in insertIndex: three
// elements allow 0 to 2. The elements behind it move down by one.
static Value arrRemove(Interp& in, Value& s, Value* a, int) {
  ArrayObj* o = flatArr(in, s);
  int64_t i = a[0].i();
  if (i < 0 || uint64_t(i) >= o->v.size())
    in.raise("OutOfBoundsException", "index " + std::to_string(i) + " is out of bounds (UBound is " +
                                         std::to_string(int64_t(o->v.size()) - 1) + ")");
  o->v.erase(o->v.begin() + long(i));
  return Value();
}
// The size is made signed before 1 is taken off, so an empty array answers -1 and not a huge
// unsigned number.
static Value arrUbound(Interp&, Value& s, Value*, int) { return Value::integer(int64_t(arr(s)->v.size()) - 1); }

// One table serves arrays of every element type; the functions look at the array's elem when they
// run. Old and new names such as Append and AddRow share one function, so a change to it shows
// under both.
NativeClass& arrayClass() {
  static NativeClass c = [] {
    NativeClass n;
    n.name = "array";
    n.members = {
        {"Append", "E", &types::Void, arrAppend},
        {"AddRow", "E", &types::Void, arrAppend},
        {"Insert", "IE", &types::Void, arrInsert},
        {"AddRowAt", "IE", &types::Void, arrInsert},
        {"Remove", "I", &types::Void, arrRemove},
        {"RemoveRowAt", "I", &types::Void, arrRemove},
        {"RemoveAll", "", &types::Void,
         [](Interp&, Value& s, Value*, int) {
           // Clearing dims as well turns an array of several dimensions into an empty one of one
           // dimension, which Append and the other methods behind flatArr then accept.
           arr(s)->v.clear();
           arr(s)->dims.clear();
           return Value();
         }},
        {"Pop", "", nullptr,
         [](Interp& in, Value& s, Value*, int) {
           ArrayObj* o = flatArr(in, s);
           if (o->v.empty()) in.raise("OutOfBoundsException", "Pop on an empty array");
           // The value is moved out before pop_back destroys its place in the vector.
           Value v = std::move(o->v.back());
           o->v.pop_back();
           return v;
         }},
        {"IndexOf", "E", &types::Integer,
         [](Interp& in, Value& s, Value* a, int) {
           ArrayObj* o = arr(s);
           for (size_t k = 0; k < o->v.size(); ++k) {
             const Value& x = o->v[k];
             // Only values of the same kind are compared, so the number 1 doesn't match the String
             // "1". Objects and Nil count as one kind, which lets a search for Nil find empty
             // elements.
             bool same = (x.isNum() && a[0].isNum()) || (x.isStr() && a[0].isStr()) || (x.isBool() && a[0].isBool()) ||
                         ((x.isObj() || x.isNil()) && (a[0].isObj() || a[0].isNil()));
             if (same && valuesEqual(in, x, a[0])) return Value::integer(int64_t(k));
           }
           // No match, or an empty array, gives -1; otherwise the index of the first match was
           // returned above.
           return Value::integer(-1);
         }},
        {"Ubound", "", &types::Integer, arrUbound, nullptr, false, true},
        {"LastIndex", "", &types::Integer, arrUbound, nullptr, false, true},
        {"Count", "", &types::Integer,
         [](Interp&, Value& s, Value*, int) { return Value::integer(int64_t(arr(s)->v.size())); }, nullptr, false,
         true},
        // Sort, or Sort(AddressOf compare): compare(a, b) answers < 0, 0 or
        // > 0. Equal elements keep their order.
        {"Sort", "|V", &types::Void,
         [](Interp& in, Value& s, Value* a, int k) {
           ArrayObj* o = flatArr(in, s);
           std::vector<Value> items = o->v;  // a comparator may change the array
           if (k > 0) {
             Value cmp = a[0];
             if (!isNative(cmp, delegateClass())) in.raise("TypeMismatchException", "Sort needs AddressOf a comparison function");
             std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
               // Each comparison calls back into the script. Only an answer below 0 means "x goes
               // first"; 0 has to count as not less, or equal elements would lose their order.
               Value args[2] = {x, y};
               return toInt(in, callDelegate(in, cmp, args, 2)) < 0;
             });
           } else {
             std::stable_sort(items.begin(), items.end(),
                              [&](const Value& x, const Value& y) { return compareValues(in, x, y) < 0; });
           }
           // The array gets its new contents only now, so an error raised by the comparator leaves
           // it unsorted but whole. Changes the comparator made to the array meanwhile are
           // replaced by the sorted snapshot.
           o->v = std::move(items);
           return Value();
         }},
        // SortWith(others...): sorts the array and puts the elements of the
        // others (of the same size) in the same new order.
        {"SortWith", "A|AAAAAAA", &types::Void,
         [](Interp& in, Value& s, Value* a, int k) {
           ArrayObj* o = flatArr(in, s);
           std::vector<ArrayObj*> others;
           for (int j = 0; j < k; ++j) {
             // Every size is checked before anything is moved, so a mismatch in the last array
             // leaves them all as they were.
             ArrayObj* other = needArray(in, a[j]);
             if (other->v.size() != o->v.size())
               in.raise("OutOfBoundsException", "SortWith needs arrays of the same size (" + std::to_string(o->v.size()) +
                                                    " and " + std::to_string(other->v.size()) + ")");
             others.push_back(other);
           }
           // Sorts positions instead of values, so the same order can be applied to each array.
           // For 3, 1, 2 the order becomes 1, 2, 0, and an array "c", "a", "b" beside it turns
           // into "a", "b", "c".
           std::vector<size_t> order(o->v.size());
           for (size_t j = 0; j < order.size(); ++j) order[j] = j;
           std::stable_sort(order.begin(), order.end(),
                            [&](size_t x, size_t y) { return compareValues(in, o->v[x], o->v[y]) < 0; });
           auto permute = [&](ArrayObj* t) {
             // Builds the new contents in a second vector, because writing in place would
             // overwrite elements that a later position still has to read.
             std::vector<Value> sorted;
             sorted.reserve(order.size());
             for (size_t j : order) sorted.push_back(t->v[j]);
             t->v = std::move(sorted);
           };
           permute(o);
           // The array itself may be among the arguments. It has been reordered already, and a
           // second pass would spoil it: 1, 2, 3 with the order 1, 2, 0 would become 2, 3, 1.
           for (ArrayObj* other : others)
             if (other != o) permute(other);
           return Value();
         }},
    };
    return n;
  }();
  return c;
}

// ---- System -------------------------------------------------------------------

NativeClass& systemModule() {
  static NativeClass c = [] {
    NativeClass n;
    n.name = "System";
    n.members = {
        {"DebugLog", "S", &types::Void,
         [](Interp& in, Value&, Value* a, int) {
           writeStderr(in, a[0].s() + "\n");
           return Value();
         },
         nullptr, true},
        {"EnvironmentVariable", "S", &types::String,
         [](Interp&, Value&, Value* a, int) {
           // getenv answers null for a variable that isn't set, which can't go into a string. The
           // script gets "" then, the same as for a variable that is set but empty.
           const char* v = std::getenv(a[0].s().c_str());
           return Value::str(v ? v : "");
         },
         nullptr, true},
        {"Ticks", "", &types::Integer,
         [](Interp&, Value&, Value*, int) {
           struct timespec ts;
           clock_gettime(CLOCK_MONOTONIC, &ts);
           // Counts sixtieths of a second: 2 s and 500000000 ns give 120 + 30 = 150. Multiplying
           // before dividing keeps the part below a second, and the cast to 64 bits gives the
           // product, up to about 6e10, enough room. The monotonic clock has no fixed date as its
           // start, so only differences between two readings mean something.
           return Value::integer(int64_t(ts.tv_sec) * 60 + int64_t(ts.tv_nsec) * 60 / 1000000000);
         },
         nullptr, true, true},
        {"Microseconds", "", &types::Double,
         [](Interp&, Value&, Value*, int) {
           struct timespec ts;
           clock_gettime(CLOCK_MONOTONIC, &ts);
           // The same clock as Ticks, with fractions: 2 s and 500000 ns give 2000000 + 500 =
           // 2000500.
           return Value::real(double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3);
         },
         nullptr, true, true},
    };
    return n;
  }();
  return c;
}

// ---- Standard streams -----------------------------------------------------------
//
// StdOut writes where Print writes; StdErr writes to standard error after
// what the script printed so far (both streams of a terminal stay in order).
// StdIn reads standard input as UTF-8 text lines.

void writeStderr(Interp& in, std::string_view text) {
  in.flush();
  // Writes by length and not up to a zero byte, so text with zeros in it comes out whole.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Builds the module for one standard stream. Both calls share the static writers array, where
// StdOut has slot 0 and StdErr slot 1, and each branch makes lambdas with their slot number fixed
// in the code. A third stream would need its own slot and branch, since any other name lands in
// slot 0.
static NativeClass makeWriter(const char* name, void (*write)(Interp&, std::string_view)) {
  NativeClass n;
  n.name = name;
  // One function per stream: the members below cannot capture.
  static void (*writers[2])(Interp&, std::string_view);
  int w = std::string_view(name) == "StdErr" ? 1 : 0;
  writers[w] = write;
  if (w == 1) {
    n.members = {
        {"Write", "S", &types::Void, [](Interp& in, Value&, Value* a, int) { writers[1](in, a[0].s()); return Value(); },
         nullptr, true},
        {"WriteLine", "|S", &types::Void,
         [](Interp& in, Value&, Value* a, int k) {
           // Without an argument only the line end is written. k must be tested first, as a[0]
           // isn't there then.
           writers[1](in, (k > 0 ? a[0].s() : std::string()) + "\n");
           return Value();
         },
         nullptr, true},
    };
  } else {
    n.members = {
        {"Write", "S", &types::Void, [](Interp& in, Value&, Value* a, int) { writers[0](in, a[0].s()); return Value(); },
         nullptr, true},
        {"WriteLine", "|S", &types::Void,
         [](Interp& in, Value&, Value* a, int k) {
           writers[0](in, (k > 0 ? a[0].s() : std::string()) + "\n");
           return Value();
         },
         nullptr, true},
    };
  }
  // Flush is the same for both streams: it empties the interpreter's own output, as writeStderr
  // already flushes after each write.
  n.members.push_back({"Flush", "", &types::Void,
                       [](Interp& in, Value&, Value*, int) {
                         in.flush();
                         return Value();
                       },
                       nullptr, true});
  return n;
}

NativeClass& stdOutModule() {
  static NativeClass c = makeWriter("StdOut", [](Interp& in, std::string_view t) { in.print(t); });
  return c;
}

NativeClass& stdErrModule() {
  static NativeClass c = makeWriter("StdErr", writeStderr);
  return c;
}

// One line of standard input without its line end; false at the end.
bool readStdinLine(Interp& in, std::string& line) {
  // Output still waiting is shown first, so a prompt printed without a line end is visible before
  // the program waits for input.
  in.flush();
  line.clear();
  int ch;
  bool any = false;
  // ch is an int because EOF must differ from every byte; in a char the byte 0xFF could look like
  // the end.
  while ((ch = std::fgetc(stdin)) != EOF) {
    // Set before the line end is tested, so an empty line answers true with "" while the real end
    // answers false. A last line without a line end also answers true.
    any = true;
    if (ch == '\n') break;
    line.push_back(char(ch));
  }
  // Input with CR LF line ends leaves one CR at the end: "abc\r\n" gives "abc". Just that one is
  // taken off, and a CR inside the line stays.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

NativeClass& stdInModule() {
  static NativeClass c = [] {
    NativeClass n;
    n.name = "StdIn";
    n.members = {
        {"ReadLine", "", &types::String,
         [](Interp& in, Value&, Value*, int) {
           std::string line;
           // The answer is ignored, so at the end of input ReadLine gives "", just as for an empty
           // line. A script tells the two apart by asking EOF first.
           readStdinLine(in, line);
           return Value::str(std::move(line));
         },
         nullptr, true},
        {"ReadAll", "", &types::String,
         [](Interp& in, Value&, Value*, int) {
           in.flush();
           std::string all;
           char buf[4096];
           size_t got;
           while ((got = std::fread(buf, 1, sizeof buf, stdin)) > 0) all.append(buf, got);
           return Value::str(std::move(all));
         },
         nullptr, true},
        {"EOF", "", &types::Boolean,
         [](Interp&, Value&, Value*, int) {
           // The end is known only after trying to read, so one byte is taken and put back for the
           // next read. On a terminal this waits until something is typed. One byte is all that
           // ungetc promises to take back.
           int ch = std::fgetc(stdin);
           if (ch == EOF) return Value::boolean(true);
           std::ungetc(ch, stdin);
           return Value::boolean(false);
         },
         nullptr, true, true},
    };
    return n;
  }();
  return c;
}

// Expects the name in lower case and gives null for an unknown one. A module is built when it is
// first asked for.
NativeClass* nativeModuleNamed(std::string_view lname) {
  if (lname == "system") return &systemModule();
  if (lname == "stdout") return &stdOutModule();
  if (lname == "stderr") return &stdErrModule();
  if (lname == "stdin") return &stdInModule();
  return nullptr;
}

// Also answers for the modules, so one lookup covers both kinds. The array class can't be found by
// name here. A new class has to be listed here to be found by this lookup.
NativeClass* nativeClassNamed(std::string_view lname) {
  if (lname == "dictionary") return &dictionaryClass();
  if (lname == "date") return &dateClass();
  if (lname == "memoryblock") return &memoryBlockClass();
  if (lname == "folderitem") return &folderItemClass();
  if (lname == "delegate") return &delegateClass();
  if (lname == "timer") return &timerClass();
  if (lname == "textinputstream") return &textInputStreamClass();
  if (lname == "textoutputstream") return &textOutputStreamClass();
  if (lname == "binarystream") return &binaryStreamClass();
  if (NativeClass* m = nativeModuleNamed(lname)) return m;
  return nullptr;
}

double nowSecondsExported() { return nowSeconds(); }

}  // namespace xkt::script
