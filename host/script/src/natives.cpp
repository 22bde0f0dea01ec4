// Classes of the interpreter itself: Dictionary, Date, MemoryBlock,
// FolderItem, the members of arrays and the System module.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <unordered_map>

#include "host_binding.h"
#include "interp.h"
#include "natives.h"
#include "delegates.h"
#include "streams.h"

namespace xkt::script {

int sigMin(const char* sig) {
  int n = 0;
  for (const char* p = sig; *p && *p != '|'; ++p) ++n;
  return n;
}
int sigMax(const char* sig) {
  int n = 0;
  for (const char* p = sig; *p; ++p)
    if (*p != '|') ++n;
  return n;
}
char sigAt(const char* sig, int k) {
  for (const char* p = sig; *p; ++p) {
    if (*p == '|') continue;
    if (k-- == 0) return *p;
  }
  return 'V';
}

const NativeMethod* NativeClass::find(std::string_view lname) const {
  for (const NativeMethod& m : members)
    if (lower(m.name) == lname) return &m;
  return nullptr;
}

static std::unique_ptr<Type> nativeType(NativeClass* c) {
  auto t = std::make_unique<Type>(TK::Native, c->name);
  t->native = c;
  return t;
}

// ---- Dictionary ---------------------------------------------------------------

std::string DictObj::keyOf(const Value& k) {
  switch (k.tag()) {
    case Tag::Nil: return "n";
    case Tag::Bool: return k.b() ? "b1" : "b0";
    case Tag::Int: return "i" + std::to_string(k.i());
    case Tag::Dbl: {
      double d = k.d();
      if (d == std::trunc(d) && std::fabs(d) < 9e18) return "i" + std::to_string(int64_t(d));
      char buf[40];
      std::snprintf(buf, sizeof buf, "d%a", d);
      return buf;
    }
    case Tag::Str: return "s" + foldKey(k.s());
    case Tag::Obj: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "o%p", HostBinding::identity(k));
      return buf;
    }
  }
  return "?";
}

static DictObj* dict(Value& v) { return static_cast<DictObj*>(v.o()); }

static std::string keyText(Interp& in, const Value& k) {
  if (k.isStr()) return "\"" + k.s() + "\"";
  if (k.isObj()) return typeName(k);
  return toText(in, k);
}

static const Value* dictFind(DictObj* d, const Value& k) {
  auto it = d->index.find(DictObj::keyOf(k));
  return it == d->index.end() ? nullptr : &d->entries[it->second].second;
}

static void dictSet(DictObj* d, const Value& k, Value v) {
  std::string key = DictObj::keyOf(k);
  auto it = d->index.find(key);
  if (it != d->index.end()) {
    d->entries[it->second].second = std::move(v);
    return;
  }
  d->index.emplace(std::move(key), d->entries.size());
  d->entries.emplace_back(k, std::move(v));
}

Value newDictionary() { return Value::object(new DictObj(&dictionaryClass())); }
void dictionaryPut(Value& d, const Value& k, Value v) { dictSet(dict(d), k, std::move(v)); }

NativeClass& dictionaryClass() {
  static NativeClass c = [] {
    NativeClass n;
    n.name = "Dictionary";
    n.construct = [](Interp&, Value*, int) { return newDictionary(); };
    n.ctorSig = "";
    n.members = {
        {"Value", "V", &types::Variant,
         [](Interp& in, Value& s, Value* a, int) -> Value {
           if (const Value* v = dictFind(dict(s), a[0])) return *v;
           in.raise("KeyNotFoundException", "the Dictionary has no key " + keyText(in, a[0]));
         },
         [](Interp&, Value& s, Value* a, int, Value v) { dictSet(dict(s), a[0], std::move(v)); }},
        {"HasKey", "V", &types::Boolean,
         [](Interp&, Value& s, Value* a, int) { return Value::boolean(dictFind(dict(s), a[0]) != nullptr); }},
        {"Lookup", "VV", &types::Variant,
         [](Interp&, Value& s, Value* a, int) -> Value {
           if (const Value* v = dictFind(dict(s), a[0])) return *v;
           return a[1];
         }},
        {"Remove", "V", &types::Void,
         [](Interp& in, Value& s, Value* a, int) -> Value {
           DictObj* d = dict(s);
           auto it = d->index.find(DictObj::keyOf(a[0]));
           if (it == d->index.end()) in.raise("KeyNotFoundException", "the Dictionary has no key " + keyText(in, a[0]));
           size_t at = it->second;
           d->entries.erase(d->entries.begin() + long(at));
           d->index.erase(it);
           for (auto& [k, i] : d->index)
             if (i > at) --i;
           return Value();
         }},
        {"Count", "", &types::Integer,
         [](Interp&, Value& s, Value*, int) { return Value::integer(int64_t(dict(s)->entries.size())); }, nullptr,
         false, true},
        {"Keys", "", types::Variant.arrayOf(),
         [](Interp&, Value& s, Value*, int) {
           std::vector<Value> r;
           for (auto& e : dict(s)->entries) r.push_back(e.first);
           return makeArray(&types::Variant, std::move(r));
         },
         nullptr, false, true},
        {"Values", "", types::Variant.arrayOf(),
         [](Interp&, Value& s, Value*, int) {
           std::vector<Value> r;
           for (auto& e : dict(s)->entries) r.push_back(e.second);
           return makeArray(&types::Variant, std::move(r));
         },
         nullptr, false, true},
        {"Key", "I", &types::Variant,
         [](Interp& in, Value& s, Value* a, int) -> Value {
           DictObj* d = dict(s);
           int64_t i = a[0].i();
           if (i < 0 || uint64_t(i) >= d->entries.size())
             in.raise("OutOfBoundsException", "key index " + std::to_string(i) + " is out of bounds (Count is " +
                                                  std::to_string(d->entries.size()) + ")");
           return d->entries[size_t(i)].first;
         }},
        {"Clear", "", &types::Void,
         [](Interp&, Value& s, Value*, int) {
           dict(s)->entries.clear();
           dict(s)->index.clear();
           return Value();
         }},
    };
    return n;
  }();
  static bool typed = [] {
    c.type = nativeType(&c);
    return true;
  }();
  (void)typed;
  return c;
}

// ---- Date -------------------------------------------------------------------

// A Date holds a moment (seconds since 1970-01-01 UTC, with fractions) and
// shows it in local time.
static DateObj* date(Value& v) { return static_cast<DateObj*>(v.o()); }

static std::tm localParts(double secs) {
  std::time_t t = std::time_t(std::floor(secs));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

static double fromLocal(std::tm tm, double frac) {
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return double(t) + frac;
}

Value newDate(double secs) {
  auto* d = new DateObj(&dateClass());
  d->secs = secs;
  return Value::object(d);
}

double dateSeconds(const Value& v) { return static_cast<DateObj*>(v.o())->secs; }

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

void dateParts(const Value& v, int64_t out[6]) {
  std::tm tm = localParts(dateSeconds(v));
  out[0] = tm.tm_year + 1900;
  out[1] = tm.tm_mon + 1;
  out[2] = tm.tm_mday;
  out[3] = tm.tm_hour;
  out[4] = tm.tm_min;
  out[5] = tm.tm_sec;
}

static double nowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

template <int Field>
static Value dateGet(Interp&, Value& s, Value*, int) {
  std::tm tm = localParts(date(s)->secs);
  int v = Field == 0 ? tm.tm_year + 1900 : Field == 1 ? tm.tm_mon + 1 : Field == 2 ? tm.tm_mday
        : Field == 3 ? tm.tm_hour : Field == 4 ? tm.tm_min : tm.tm_sec;
  return Value::integer(v);
}
template <int Field>
static void dateSet(Interp& in, Value& s, Value*, int, Value v) {
  DateObj* d = date(s);
  std::tm tm = localParts(d->secs);
  int x = int(toInt(in, v));
  switch (Field) {
    case 0: tm.tm_year = x - 1900; break;
    case 1: tm.tm_mon = x - 1; break;
    case 2: tm.tm_mday = x; break;
    case 3: tm.tm_hour = x; break;
    case 4: tm.tm_min = x; break;
    default: tm.tm_sec = x; break;
  }
  d->secs = fromLocal(tm, 0);
}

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
      if (k == 0) return newDate(std::floor(nowSeconds()));
      if (k < 3) in.raise("InvalidArgumentException", "New Date takes no arguments, or year, month and day");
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
         [](Interp&, Value& s, Value*, int) { return Value::integer(localParts(date(s)->secs).tm_wday + 1); }, nullptr,
         false, true},
        {"DayOfYear", "", &types::Integer,
         [](Interp&, Value& s, Value*, int) { return Value::integer(localParts(date(s)->secs).tm_yday + 1); }, nullptr,
         false, true},
        {"TotalSeconds", "", &types::Double,
         [](Interp&, Value& s, Value*, int) {
           std::tm tm = localParts(date(s)->secs);
           return Value::real(double(timegm(&tm)) + kEpoch1904 + (date(s)->secs - std::floor(date(s)->secs)));
         },
         [](Interp& in, Value& s, Value*, int, Value v) {
           double t = toDouble(in, v) - kEpoch1904;
           std::time_t whole = std::time_t(std::floor(t));
           std::tm tm{};
           gmtime_r(&whole, &tm);
           date(s)->secs = fromLocal(tm, t - std::floor(t));
         },
         false, true},
        {"SQLDate", "", &types::String,
         [](Interp&, Value& s, Value*, int) { return Value::str(strftimeOf(date(s)->secs, "%Y-%m-%d")); }, nullptr,
         false, true},
        {"SQLDateTime", "", &types::String,
         [](Interp&, Value& s, Value*, int) { return Value::str(strftimeOf(date(s)->secs, "%Y-%m-%d %H:%M:%S")); },
         nullptr, false, true},
    };
    return n;
  }();
  static bool typed = [] {
    c.type = nativeType(&c);
    return true;
  }();
  (void)typed;
  return c;
}

// ---- MemoryBlock --------------------------------------------------------------

static MemObj* mem(Value& v) { return static_cast<MemObj*>(v.o()); }
const std::string& memoryBlockBytes(const Value& v) { return static_cast<MemObj*>(v.o())->bytes; }

Value newMemoryBlock(std::string bytes) {
  auto* m = new MemObj(&memoryBlockClass());
  m->bytes = std::move(bytes);
  return Value::object(m);
}

static size_t memRange(Interp& in, MemObj* m, int64_t off, int64_t len) {
  if (off < 0 || len < 0 || uint64_t(off) + uint64_t(len) > m->bytes.size())
    in.raise("OutOfBoundsException", "offset " + std::to_string(off) + " and length " + std::to_string(len) +
                                         " are outside the MemoryBlock of " + std::to_string(m->bytes.size()) +
                                         " bytes");
  return size_t(off);
}

NativeClass& memoryBlockClass() {
  static NativeClass c = [] {
    NativeClass n;
    n.name = "MemoryBlock";
    n.ctorSig = "|V";
    n.construct = [](Interp& in, Value* a, int k) -> Value {
      if (k == 0) return newMemoryBlock(std::string());
      // From a String (conversion) or a size.
      if (a[0].isStr()) return newMemoryBlock(a[0].s());
      int64_t size = toInt(in, a[0]);
      if (size < 0) in.raise("OutOfBoundsException", "a MemoryBlock cannot have " + std::to_string(size) + " bytes");
      return newMemoryBlock(std::string(size_t(size), '\0'));
    };
    n.members = {
        {"Size", "", &types::Integer,
         [](Interp&, Value& s, Value*, int) { return Value::integer(int64_t(mem(s)->bytes.size())); },
         [](Interp& in, Value& s, Value*, int, Value v) {
           int64_t size = toInt(in, v);
           if (size < 0) in.raise("OutOfBoundsException", "a MemoryBlock cannot have " + std::to_string(size) + " bytes");
           mem(s)->bytes.resize(size_t(size), '\0');
         },
         false, true},
        {"Byte", "I", &types::Integer,
         [](Interp& in, Value& s, Value* a, int) {
           size_t at = memRange(in, mem(s), a[0].i(), 1);
           return Value::integer((unsigned char)mem(s)->bytes[at]);
         },
         [](Interp& in, Value& s, Value* a, int, Value v) {
           size_t at = memRange(in, mem(s), a[0].i(), 1);
           mem(s)->bytes[at] = char(uint8_t(toInt(in, v)));
         }},
        {"StringValue", "II", &types::String,
         [](Interp& in, Value& s, Value* a, int) {
           size_t at = memRange(in, mem(s), a[0].i(), a[1].i());
           return Value::str(mem(s)->bytes.substr(at, size_t(a[1].i())));
         },
         [](Interp& in, Value& s, Value* a, int, Value v) {
           std::string tmp;
           const std::string& src = needString(in, v, tmp);
           int64_t len = std::min<int64_t>(a[1].i(), int64_t(src.size()));
           size_t at = memRange(in, mem(s), a[0].i(), a[1].i());
           mem(s)->bytes.replace(at, size_t(len), src.substr(0, size_t(len)));
         }},
    };
    return n;
  }();
  static bool typed = [] {
    c.type = nativeType(&c);
    return true;
  }();
  (void)typed;
  return c;
}

// ---- FolderItem ---------------------------------------------------------------

static FileObj* file(Value& v) { return static_cast<FileObj*>(v.o()); }

Value newFolderItem(std::string path) {
  // Paths are kept absolute and without a trailing slash.
  if (path.empty() || path[0] != '/') {
    char buf[4096];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : ".";
    path = path.empty() || path == "." ? cwd : cwd + "/" + path;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto* f = new FileObj(&folderItemClass());
  f->path = std::move(path);
  return Value::object(f);
}

static std::string baseName(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

static std::vector<std::string> listDir(Interp& in, const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) in.raise("IOException", "cannot list '" + path + "': " + std::strerror(errno));
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

static std::string readFile(Interp& in, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) in.raise("IOException", "cannot read '" + path + "': " + std::strerror(errno));
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) in.raise("IOException", "cannot read '" + path + "'");
  return data;
}

static void writeFile(Interp& in, const std::string& path, const std::string& data, bool append) {
  FILE* f = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (!f) in.raise("IOException", "cannot write '" + path + "': " + std::strerror(errno));
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) in.raise("IOException", "cannot write '" + path + "'");
}

static std::string bytesOf(Interp& in, const Value& v) {
  if (isMemoryBlockValue(v)) return memoryBlockBytes(v);
  if (v.isNil()) in.raise("NilObjectException", "the data to write is Nil");
  std::string tmp;
  return needString(in, v, tmp);
}

NativeClass& folderItemClass() {
  static NativeClass c = [] {
    NativeClass n;
    n.name = "FolderItem";
    n.ctorSig = "S";
    n.construct = [](Interp&, Value* a, int) { return newFolderItem(a[0].s()); };
    auto path = [](Interp&, Value& s, Value*, int) { return Value::str(file(s)->path); };
    auto isDir = [](Interp&, Value& s, Value*, int) {
      struct stat st;
      return Value::boolean(stat(file(s)->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    };
    n.members = {
        {"Name", "", &types::String,
         [](Interp&, Value& s, Value*, int) { return Value::str(baseName(file(s)->path)); }, nullptr, false, true},
        {"Path", "", &types::String, path, nullptr, false, true},
        {"NativePath", "", &types::String, path, nullptr, false, true},
        {"Exists", "", &types::Boolean,
         [](Interp&, Value& s, Value*, int) {
           struct stat st;
           return Value::boolean(stat(file(s)->path.c_str(), &st) == 0);
         },
         nullptr, false, true},
        {"IsFolder", "", &types::Boolean, isDir, nullptr, false, true},
        {"Directory", "", &types::Boolean, isDir, nullptr, false, true},
        {"Length", "", &types::Integer,
         [](Interp&, Value& s, Value*, int) {
           struct stat st;
           return Value::integer(stat(file(s)->path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0);
         },
         nullptr, false, true},
        {"Parent", "", nullptr,
         [](Interp&, Value& s, Value*, int) -> Value {
           const std::string& p = file(s)->path;
           if (p == "/") return Value();
           size_t sl = p.rfind('/');
           return newFolderItem(sl == 0 ? "/" : p.substr(0, sl));
         },
         nullptr, false, true},
        {"Child", "S", nullptr,
         [](Interp& in, Value& s, Value* a, int) -> Value {
           const std::string& name = a[0].s();
           if (name.empty() || name.find('/') != std::string::npos)
             in.raise("InvalidArgumentException", "'" + name + "' is not a file name");
           const std::string& p = file(s)->path;
           return newFolderItem(p == "/" ? "/" + name : p + "/" + name);
         }},
        {"Count", "", &types::Integer,
         [](Interp& in, Value& s, Value*, int) { return Value::integer(int64_t(listDir(in, file(s)->path).size())); },
         nullptr, false, true},
        {"Item", "I", nullptr,
         [](Interp& in, Value& s, Value* a, int) -> Value {
           std::vector<std::string> names = listDir(in, file(s)->path);
           int64_t i = a[0].i();
           if (i < 1 || uint64_t(i) > names.size())
             in.raise("OutOfBoundsException", "item " + std::to_string(i) + " is out of bounds (the folder has " +
                                                  std::to_string(names.size()) + " items, counted from 1)");
           return newFolderItem(file(s)->path + "/" + names[size_t(i - 1)]);
         }},
        {"Delete", "", &types::Void,
         [](Interp& in, Value& s, Value*, int) -> Value {
           if (std::remove(file(s)->path.c_str()) != 0)
             in.raise("IOException", "cannot delete '" + file(s)->path + "': " + std::strerror(errno));
           return Value();
         }},
        {"CreateAsFolder", "", &types::Void,
         [](Interp& in, Value& s, Value*, int) -> Value {
           if (mkdir(file(s)->path.c_str(), 0777) != 0 && errno != EEXIST)
             in.raise("IOException", "cannot create folder '" + file(s)->path + "': " + std::strerror(errno));
           return Value();
         }},
        {"ReadAll", "", nullptr,
         [](Interp& in, Value& s, Value*, int) { return newMemoryBlock(readFile(in, file(s)->path)); }},
        {"Write", "V", &types::Void,
         [](Interp& in, Value& s, Value* a, int) {
           writeFile(in, file(s)->path, bytesOf(in, a[0]), false);
           return Value();
         }},
        {"Append", "V", &types::Void,
         [](Interp& in, Value& s, Value* a, int) {
           writeFile(in, file(s)->path, bytesOf(in, a[0]), true);
           return Value();
         }},
        {"OpenAsTextFile", "", textInputStreamClass().type.get(),
         [](Interp& in, Value& s, Value*, int) { return openStream(in, file(s)->path, "r"); }},
        {"CreateTextFile", "", textOutputStreamClass().type.get(),
         [](Interp& in, Value& s, Value*, int) { return openStream(in, file(s)->path, "w"); }},
        {"AppendToTextFile", "", textOutputStreamClass().type.get(),
         [](Interp& in, Value& s, Value*, int) { return openStream(in, file(s)->path, "a"); }},
        {"OpenAsBinaryFile", "|B", binaryStreamClass().type.get(),
         [](Interp& in, Value& s, Value* a, int k) {
           return openStream(in, file(s)->path, k > 0 && a[0].b() ? "r+b" : "rb");
         }},
        {"CreateBinaryFile", "", binaryStreamClass().type.get(),
         [](Interp& in, Value& s, Value*, int) { return openStream(in, file(s)->path, "w+b"); }},
    };
    return n;
  }();
  static bool typed = [] {
    c.type = nativeType(&c);
    for (NativeMethod& m : c.members) {
      std::string ln = lower(m.name);
      if (ln == "parent" || ln == "child" || ln == "item") m.ret = c.type.get();
      if (ln == "readall") m.ret = memoryBlockClass().type.get();
    }
    return true;
  }();
  (void)typed;
  return c;
}

// ---- arrays -------------------------------------------------------------------

static ArrayObj* arr(Value& v) { return static_cast<ArrayObj*>(v.o()); }

static size_t insertIndex(Interp& in, ArrayObj* a, int64_t i) {
  if (i < 0 || uint64_t(i) > a->v.size())
    in.raise("OutOfBoundsException", "index " + std::to_string(i) + " is out of bounds for an insertion (UBound is " +
                                         std::to_string(int64_t(a->v.size()) - 1) + ")");
  return size_t(i);
}

// The methods that add, remove or reorder elements are for arrays of one
// dimension.
static ArrayObj* flatArr(Interp& in, Value& s) {
  ArrayObj* o = arr(s);
  if (!o->dims.empty()) in.raise("UnsupportedOperationException", "this works on arrays of one dimension");
  return o;
}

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
static Value arrRemove(Interp& in, Value& s, Value* a, int) {
  ArrayObj* o = flatArr(in, s);
  int64_t i = a[0].i();
  if (i < 0 || uint64_t(i) >= o->v.size())
    in.raise("OutOfBoundsException", "index " + std::to_string(i) + " is out of bounds (UBound is " +
                                         std::to_string(int64_t(o->v.size()) - 1) + ")");
  o->v.erase(o->v.begin() + long(i));
  return Value();
}
static Value arrUbound(Interp&, Value& s, Value*, int) { return Value::integer(int64_t(arr(s)->v.size()) - 1); }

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
           arr(s)->v.clear();
           arr(s)->dims.clear();
           return Value();
         }},
        {"Pop", "", nullptr,
         [](Interp& in, Value& s, Value*, int) {
           ArrayObj* o = flatArr(in, s);
           if (o->v.empty()) in.raise("OutOfBoundsException", "Pop on an empty array");
           Value v = std::move(o->v.back());
           o->v.pop_back();
           return v;
         }},
        {"IndexOf", "E", &types::Integer,
         [](Interp& in, Value& s, Value* a, int) {
           ArrayObj* o = arr(s);
           for (size_t k = 0; k < o->v.size(); ++k) {
             const Value& x = o->v[k];
             bool same = (x.isNum() && a[0].isNum()) || (x.isStr() && a[0].isStr()) || (x.isBool() && a[0].isBool()) ||
                         ((x.isObj() || x.isNil()) && (a[0].isObj() || a[0].isNil()));
             if (same && valuesEqual(in, x, a[0])) return Value::integer(int64_t(k));
           }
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
               Value args[2] = {x, y};
               return toInt(in, callDelegate(in, cmp, args, 2)) < 0;
             });
           } else {
             std::stable_sort(items.begin(), items.end(),
                              [&](const Value& x, const Value& y) { return compareValues(in, x, y) < 0; });
           }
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
             ArrayObj* other = needArray(in, a[j]);
             if (other->v.size() != o->v.size())
               in.raise("OutOfBoundsException", "SortWith needs arrays of the same size (" + std::to_string(o->v.size()) +
                                                    " and " + std::to_string(other->v.size()) + ")");
             others.push_back(other);
           }
           std::vector<size_t> order(o->v.size());
           for (size_t j = 0; j < order.size(); ++j) order[j] = j;
           std::stable_sort(order.begin(), order.end(),
                            [&](size_t x, size_t y) { return compareValues(in, o->v[x], o->v[y]) < 0; });
           auto permute = [&](ArrayObj* t) {
             std::vector<Value> sorted;
             sorted.reserve(order.size());
             for (size_t j : order) sorted.push_back(t->v[j]);
             t->v = std::move(sorted);
           };
           permute(o);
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
           const char* v = std::getenv(a[0].s().c_str());
           return Value::str(v ? v : "");
         },
         nullptr, true},
        {"Ticks", "", &types::Integer,
         [](Interp&, Value&, Value*, int) {
           struct timespec ts;
           clock_gettime(CLOCK_MONOTONIC, &ts);
           return Value::integer(int64_t(ts.tv_sec) * 60 + int64_t(ts.tv_nsec) * 60 / 1000000000);
         },
         nullptr, true, true},
        {"Microseconds", "", &types::Double,
         [](Interp&, Value&, Value*, int) {
           struct timespec ts;
           clock_gettime(CLOCK_MONOTONIC, &ts);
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
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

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
  in.flush();
  line.clear();
  int ch;
  bool any = false;
  while ((ch = std::fgetc(stdin)) != EOF) {
    any = true;
    if (ch == '\n') break;
    line.push_back(char(ch));
  }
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

NativeClass* nativeModuleNamed(std::string_view lname) {
  if (lname == "system") return &systemModule();
  if (lname == "stdout") return &stdOutModule();
  if (lname == "stderr") return &stdErrModule();
  if (lname == "stdin") return &stdInModule();
  return nullptr;
}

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
