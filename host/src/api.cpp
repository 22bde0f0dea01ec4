// The public C++ API over the host's inner workings.
#include "host_internal.h"
#include "platform_glue.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace xkt::host {

using namespace detail;

namespace {

// The built-in classes are set up first, so their names are found even if nothing else has touched
// the host yet. An unknown name throws, so callers need no null test.
HostClass* needClass(std::string_view name) {
  ensureBuiltins();
  HostClass* c = detail::findClass(name);
  if (c == nullptr) throw HostError("no class " + std::string(name) + " is registered");
  return c;
}

// Gives the argument kinds for error messages, such as "(Integer, String)", or "()" for no
// arguments.
std::string kinds(std::span<const Value> args) {
  std::string s = "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ", ";
    s += Value::kindName(args[i].kind());
  }
  return s + ")";
}

// Finds the overload for a call and never returns null: an unknown name and arguments that fit no
// overload both throw. With CallForm::Assign, assigned must not be null, since its kind goes into
// the message.
MethodInfo* pickMethod(HostClass* c, std::string_view name, std::span<const Value> args,
                       CallForm form, const Value* assigned, bool shared) {
  const auto& table = shared ? c->allShared : c->allMethods;
  auto it = table.find(name);
  if (it == table.end() || it->second.empty()) {
    // A call on an object may also reach a shared method, but only when no instance method has
    // that name. If instance methods exist and none takes the arguments, the shared ones are not
    // tried. A shared call does not fall back to instance methods.
    if (!shared) {
      auto s = c->allShared.find(name);
      if (s != c->allShared.end() && !s->second.empty()) {
        if (MethodInfo* m = chooseOverload(s->second, args, form, assigned)) return m;
      }
    }
    throw HostError("class " + c->name + " has no " + (shared ? "shared method " : "method ") +
                    std::string(name));
  }
  MethodInfo* m = chooseOverload(it->second, args, form, assigned);
  if (m == nullptr) {
    std::string what = "no overload of " + c->name + "." + std::string(name) + " takes " + kinds(args);
    if (form == CallForm::Assign) what += " with an assigned " + std::string(Value::kindName(assigned->kind()));
    throw HostError(what);
  }
  return m;
}

// Runs a chosen method inside an ApiScope. finish is called once the result is held, and an
// exception from callMethod skips it. self is dropped for a shared method, because pickMethod may
// return one for a call made on an object.
Value callOn(MethodInfo* m, REALobjectStruct* self, std::span<Value> args) {
  ApiScope scope;
  Value r = callMethod(m, m->shared ? nullptr : self, args);
  scope.finish();
  return r;
}

// ---- Timers ----

struct Timer {
  std::chrono::steady_clock::time_point due;
  std::chrono::milliseconds period;
  std::function<void()> action;
  bool repeating;
};

// mutex guards both the map and the id counter. Ids count up from 1, and the map is ordered by id,
// not by due time.
struct Timers {
  std::mutex mutex;
  std::map<uint64_t, Timer> all;
  uint64_t next = 1;
};

// Allocated once and not deleted, so timers can still be used while static objects are destroyed
// at exit.
Timers& timers() {
  static Timers* t = new Timers;
  return *t;
}

// Looks through all timers, since the map is not sorted by due time. Returns nothing when there
// are no timers, and a time in the past when one is overdue.
std::optional<std::chrono::steady_clock::time_point> nextTimerDue() {
  Timers& t = timers();
  std::lock_guard lock(t.mutex);
  std::optional<std::chrono::steady_clock::time_point> due;
  for (const auto& [id, timer] : t.all) {
    if (!due || timer.due < *due) due = timer.due;
  }
  return due;
}

// Works in two steps: it collects the due actions under the lock, then runs them without it. An
// action may therefore call addTimer or removeTimer, which take the same mutex. A timer removed by
// an earlier action of the same pass still runs once, because its action was already copied.
void fireDueTimers() {
  Timers& t = timers();
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<uint64_t, std::function<void()>>> due;
  {
    std::lock_guard lock(t.mutex);
    for (auto it = t.all.begin(); it != t.all.end();) {
      if (it->second.due <= now) {
        due.emplace_back(it->first, it->second.action);
        if (it->second.repeating) {
          // Counts from now and not from the missed due time, so lost periods are not made up: a
          // 10 ms timer noticed 35 ms late fires once and is next due 10 ms from now. The minimum
          // of 1 ms keeps a period of zero from being due again at once.
          it->second.due = now + std::max(it->second.period, std::chrono::milliseconds(1));
          ++it;
        } else {
          it = t.all.erase(it);
        }
      } else {
        ++it;
      }
    }
  }
  // Each action has its own try block. A ScriptException is raised again with its own exception
  // object, so it has to be caught before the catch-all, which can only report a description.
  for (auto& [id, action] : due) {
    try {
      action();
    } catch (const ScriptException& e) {
      raiseException(e.exception().get());
    } catch (...) {
      raiseHostError("a timer's action let " + describeCurrentException() + " escape");
    }
  }
}

// Accepts null, which dlerror returns when it has no error to report, and keeps the message on one
// line.
std::string firstLine(const char* s) {
  std::string t = s ? s : "unknown reason";
  const size_t nl = t.find('\n');
  if (nl != std::string::npos) t.resize(nl);
  return t;
}

// Turns a bundle directory into the library inside it. A path that is no directory comes back
// unchanged, even if it does not exist, and dlopen then reports the failure. For a directory
// "Tools.bundle" the stem is "Tools", so "Contents/MacOS/Tools" is tried first, then
// "Contents/Linux/Tools.so".
std::filesystem::path pluginFile(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return path;
  const std::string stem = path.stem().string();
  const fs::path candidates[] = {
      path / "Contents" / "MacOS" / stem, path / "Contents" / "Linux" / (stem + ".so"),
      path / (stem + ".so"), path / ("lib" + stem + ".so"), path / stem,
  };
  // The first regular file wins, so the order of the candidates matters when a bundle holds
  // libraries for several platforms.
  for (const fs::path& c : candidates) {
    if (fs::is_regular_file(c, ec)) return c;
  }
  throw LoadError(path.string() + ": not a plug-in: the bundle holds no library");
}

// Canonical paths of the libraries opened so far, guarded by mutex. loadPlugin uses them to make a
// second load of the same file do nothing.
struct Loaded {
  std::mutex mutex;
  std::set<std::string> files;
};

Loaded& loaded() {
  static Loaded* l = new Loaded;
  return *l;
}

}  // namespace

namespace detail {

// Runs what is pending in the run loop without waiting, then the timers that are due. Both
// Runtime::yield and runEventLoop go through here, and timer actions run on the calling thread.
void yieldToHost() {
  // One pass, one pool: what the run loop's work and the timers autorelease
  // goes when the pass ends.
  Runtime::AutoreleaseScope pool;
  glue::runRunLoop(0);
  fireDueTimers();
}

}  // namespace detail

// ---- String ----

String::String(const String& other) noexcept : s_(other.s_) { lockString(s_); }
// The new string is locked before the old one is unlocked. Two handles may share one string, and
// the other order could drop its last reference in between.
String& String::operator=(const String& other) noexcept {
  if (this != &other) {
    lockString(other.s_);
    unlockString(s_);
    s_ = other.s_;
  }
  return *this;
}
// Takes over the reference of other, so the count of the moved string does not change. other is
// left nil, and its destructor then has nothing to give up.
String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    unlockString(s_);
    s_ = other.s_;
    other.s_ = nullptr;
  }
  return *this;
}
String::~String() { unlockString(s_); }

// Takes over a reference the caller already owns, without locking. Use retain for a pointer that
// is only borrowed; adopting such a pointer would release a reference that belongs to someone
// else.
String String::adopt(REALstringStruct* s) noexcept {
  String r;
  r.s_ = s;
  return r;
}
String String::retain(REALstringStruct* s) noexcept {
  lockString(s);
  return adopt(s);
}
String String::fromUtf8(std::string_view t) { return adopt(newUtf8String(t)); }
// A failed allocation comes back as null and becomes a HostError here, so callers do not get a nil
// string by surprise. The new string arrives with one reference, which adopt takes over.
String String::fromBytes(const void* bytes, size_t length, uint32_t encoding) {
  REALstringStruct* s = newString(bytes, length, encoding);
  if (s == nullptr) throw HostError("out of memory for a string");
  return adopt(s);
}
std::string_view String::bytes() const noexcept { return stringBytes(s_); }
// A nil string reports UTF-8, so callers need no special case for empty text.
uint32_t String::encoding() const noexcept {
  return s_ ? static_cast<uint32_t>(s_->encoding) : kREALEncodingUTF8;
}
std::string String::utf8() const { return utf8OrEmpty(s_); }
// Loaded atomically because other threads may lock or unlock the string meanwhile. The number is a
// snapshot and may be out of date as soon as it is returned.
intptr_t String::refCount() const noexcept {
  return s_ ? static_cast<intptr_t>(std::atomic_ref<uintptr_t>(s_->hostWord0).load()) : 0;
}

// ---- Object ----

Object::Object(const Object& other) noexcept : o_(other.o_) { lockObject(o_); }
// Locks before it unlocks for the same reason as String: both handles may hold the last references
// to one object.
Object& Object::operator=(const Object& other) noexcept {
  if (this != &other) {
    lockObject(other.o_);
    unlockObject(o_);
    o_ = other.o_;
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    unlockObject(o_);
    o_ = other.o_;
    other.o_ = nullptr;
  }
  return *this;
}
Object::~Object() { unlockObject(o_); }

// Takes over an existing reference, while retain below adds one. Results of functions that return
// a new object belong here.
Object Object::adopt(REALobjectStruct* o) noexcept {
  Object r;
  r.o_ = o;
  return r;
}
Object Object::retain(REALobjectStruct* o) noexcept {
  lockObject(o);
  return adopt(o);
}

// A nil object gives an empty Class, whose queries answer with empty or zero values instead of
// failing.
Class Object::cls() const noexcept { return Class(o_ ? classOf(o_) : nullptr); }
std::string_view Object::className() const noexcept {
  return o_ ? std::string_view(classOf(o_)->name) : std::string_view();
}
// An unknown class name is simply false, not an error, and so is a nil object.
bool Object::isA(std::string_view name) const noexcept {
  if (o_ == nullptr) return false;
  HostClass* c = detail::findClass(name);
  return c != nullptr && classOf(o_)->isA(c);
}
bool Object::isArray() const noexcept { return arrayData(o_) != nullptr; }
intptr_t Object::refCount() const noexcept {
  return o_ ? static_cast<intptr_t>(objectRefs(o_).load()) : 0;
}
void* Object::dataBlock() const noexcept { return o_ ? detail::dataBlock(o_, classOf(o_)) : nullptr; }

// Looks the property up by name on the object's class, then reads it inside an ApiScope. Nil
// objects and unknown names throw before the scope is opened.
Value Object::get(std::string_view property) const {
  if (o_ == nullptr) throw HostError("nil object: cannot read " + std::string(property));
  PropertyInfo* p = findProperty(o_, property);
  if (p == nullptr) {
    throw HostError("class " + classOf(o_)->name + " has no property " + std::string(property));
  }
  ApiScope scope;
  Value v = readProperty(o_, p);
  scope.finish();
  return v;
}

// Only finds the property; the checks for read-only properties and for the type of the value are
// made in Property::set.
void Object::set(std::string_view property, const Value& value) const {
  if (o_ == nullptr) throw HostError("nil object: cannot set " + std::string(property));
  PropertyInfo* p = findProperty(o_, property);
  if (p == nullptr) {
    throw HostError("class " + classOf(o_)->name + " has no property " + std::string(property));
  }
  Property(p).set(*this, value);
}

Value Object::call(std::string_view method, std::span<Value> args) const {
  if (o_ == nullptr) throw HostError("nil object: cannot call " + std::string(method));
  MethodInfo* m = pickMethod(classOf(o_), method, args, CallForm::Call, nullptr, false);
  return callOn(m, o_, args);
}

// The elements of an initializer list are const, while a call needs arguments it may write to.
// They are copied into a vector, and whatever the method writes back stays in that copy.
Value Object::call(std::string_view method, std::initializer_list<Value> args) const {
  std::vector<Value> list(args);
  return call(method, std::span<Value>(list));
}

// The assigned value is kept apart from args but takes part in choosing the overload, so a method
// without an assignment form is rejected by pickMethod.
void Object::assign(std::string_view method, std::span<Value> args, const Value& value) const {
  if (o_ == nullptr) throw HostError("nil object: cannot assign to " + std::string(method));
  MethodInfo* m = pickMethod(classOf(o_), method, args, CallForm::Assign, &value, false);
  ApiScope scope;
  callAssign(m, m->shared ? nullptr : o_, args, value);
  scope.finish();
}

// Attaches a handler to this one object, whereas Class::setEventHandler sets it for the class. An
// object has at most one handler for an event, and a second call replaces the first.
void Object::setEventHandler(std::string_view event,
                             std::function<Value(const Object&, std::span<Value>)> handler) const {
  if (o_ == nullptr || isArray()) throw HostError("event handlers need an object");
  EventInfo* e = findEvent(classOf(o_), event);
  if (e == nullptr) {
    throw HostError("class " + classOf(o_)->name + " has no event " + std::string(event));
  }
  auto h = std::make_shared<EventHandler>(std::move(handler));
  // The extras are created on first use here. clearEventHandler passes false instead, so that
  // clearing does not create them just to find nothing.
  ObjectExtras* x = extras(o_, true);
  std::lock_guard lock(x->mutex);
  for (auto& [ev, existing] : x->handlers) {
    if (ev == e) {
      existing = std::move(h);
      return;
    }
  }
  x->handlers.emplace_back(e, std::move(h));
}

// Forgiving where setEventHandler is strict: a nil object, an array, an unknown event or an object
// without handlers is left alone without an error.
void Object::clearEventHandler(std::string_view event) const {
  if (o_ == nullptr || isArray()) return;
  EventInfo* e = findEvent(classOf(o_), event);
  ObjectExtras* x = extras(o_, false);
  if (e == nullptr || x == nullptr) return;
  std::lock_guard lock(x->mutex);
  std::erase_if(x->handlers, [&](const auto& p) { return p.first == e; });
}

// ---- Array ----

Array::Array(Object o) {
  // A nil object is allowed and makes a nil array. If the check throws, o still owns its reference
  // and releases it; otherwise release hands that reference to this array.
  if (o && arrayData(o.get()) == nullptr) {
    throw HostError("an object of class " + std::string(o.className()) + " is no array");
  }
  o_ = o.release();
}

// An empty elementClass means no class for the elements, while a name that is not registered
// throws in needClass before anything is allocated.
Array Array::create(ElementType type, long upperBound, std::string_view elementClass) {
  ensureBuiltins();
  HostClass* c = nullptr;
  if (!elementClass.empty()) c = needClass(elementClass);
  REALobjectStruct* a = newArray(static_cast<int32_t>(type), upperBound, c);
  if (a == nullptr) throw HostError("cannot make an array with upper bound " + std::to_string(upperBound));
  return Array(Object::adopt(a));
}

ElementType Array::elementType() const {
  ArrayData* d = arrayData(o_);
  if (d == nullptr) throw HostError("nil array");
  return static_cast<ElementType>(d->elementType);
}

// Gives -1 for an empty array and for a nil one. The cast comes before the subtraction, since an
// unsigned count of 0 minus 1 would wrap.
long Array::ubound() const {
  ArrayData* d = arrayData(o_);
  return d ? static_cast<long>(d->count) - 1 : -1;
}

Value Array::at(size_t index) const {
  ArrayData* d = arrayData(o_);
  if (d == nullptr || index >= d->count) {
    throw HostError("array index " + std::to_string(index) + " is out of bounds");
  }
  return arrayElement(o_, index);
}

// Replaces an existing element only; the index has to be below the count. A value the element type
// cannot take throws instead of being stored as something else.
void Array::setAt(size_t index, const Value& value) const {
  ArrayData* d = arrayData(o_);
  if (d == nullptr || index >= d->count) {
    throw HostError("array index " + std::to_string(index) + " is out of bounds");
  }
  if (!setArrayElement(o_, index, value)) {
    throw HostError(std::string(Value::kindName(value.kind())) + " does not fit the array");
  }
}

// Unlike setAt, this accepts an index equal to the count, which adds at the end. append relies on
// that: with three elements it inserts at index 3.
void Array::insert(size_t index, const Value& value) const {
  ArrayData* d = arrayData(o_);
  if (d == nullptr || index > d->count) {
    throw HostError("array index " + std::to_string(index) + " is out of bounds");
  }
  if (!insertArrayElement(o_, index, value)) {
    throw HostError(std::string(Value::kindName(value.kind())) + " does not fit the array");
  }
}

void Array::append(const Value& value) const { insert(size(), value); }

// Leaves the bounds check to removeArrayElement, whose only reported failure is taken to be a bad
// index.
void Array::remove(size_t index) const {
  if (!removeArrayElement(o_, index)) {
    throw HostError("array index " + std::to_string(index) + " is out of bounds");
  }
}

// ---- Value ----

Value::Value(String s) noexcept : kind_(Kind::String) { v_.s = s.release(); }

// The kind is settled once, here: a nil object leaves the value Nil, and arrays are told from
// other objects by their array data. A variant's box passed this way has kind Object;
// Value::variant makes the Variant kind.
Value::Value(Object o) noexcept {
  REALobjectStruct* p = o.release();
  if (p == nullptr) return;
  kind_ = arrayData(p) ? Kind::Array : Kind::Object;
  v_.o = p;
}

// The copy takes its own reference even when other is borrowed, since the borrowed mark is not
// copied. Copying is therefore the way to keep a borrowed value longer than its source.
Value::Value(const Value& other) noexcept : kind_(other.kind_), v_(other.v_) {
  if (kind_ == Kind::String) lockString(v_.s);
  if (kind_ == Kind::Object || kind_ == Kind::Array || kind_ == Kind::Variant) lockObject(v_.o);
}

// Copies first and then moves the copy in, so the new reference is taken before the old content is
// given up.
Value& Value::operator=(const Value& other) noexcept {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// A borrowed value never took a reference and so must not release one. Resetting the kind and the
// mark makes a second call harmless.
void Value::clear() noexcept {
  if (!borrowed_) {
    if (kind_ == Kind::String) unlockString(v_.s);
    if (kind_ == Kind::Object || kind_ == Kind::Array || kind_ == Kind::Variant) unlockObject(v_.o);
  }
  kind_ = Kind::Nil;
  borrowed_ = false;
  v_.i = 0;
}

// The whole word is zeroed first because storing b sets only one byte of it; single does the same
// for its four bytes.
Value Value::boolean(bool b) noexcept { Value v; v.kind_ = Kind::Boolean; v.v_.i = 0; v.v_.b = b; return v; }
Value Value::integer(int64_t i) noexcept { Value v; v.kind_ = Kind::Integer; v.v_.i = i; return v; }
Value Value::int32(int32_t i) noexcept { Value v; v.kind_ = Kind::Int32; v.v_.i = i; return v; }
Value Value::uint32(uint32_t i) noexcept { Value v; v.kind_ = Kind::UInt32; v.v_.i = i; return v; }
Value Value::int64(int64_t i) noexcept { Value v; v.kind_ = Kind::Int64; v.v_.i = i; return v; }
Value Value::uint64(uint64_t i) noexcept { Value v; v.kind_ = Kind::UInt64; v.v_.u = i; return v; }
Value Value::single(float f) noexcept { Value v; v.kind_ = Kind::Single; v.v_.i = 0; v.v_.f = f; return v; }
Value Value::real(double d) noexcept { Value v; v.kind_ = Kind::Double; v.v_.d = d; return v; }
Value Value::string(std::string_view utf8) { return Value(String::fromUtf8(utf8)); }

// Falls back by content: a nil box gives Nil, and an object that is not of the Variant class
// becomes an ordinary Object or Array value.
Value Value::variant(Object box) {
  REALobjectStruct* p = box.get();
  if (p == nullptr) return Value();
  if (!classOf(p)->is(Builtin::Variant)) return Value(std::move(box));
  Value v;
  v.kind_ = Kind::Variant;
  v.v_.o = box.release();
  return v;
}

// Stores the pointer without locking it, which saves a lock and an unlock per call. The value must
// not outlive s, nor be used after s has been given another string.
Value Value::borrowed(const String& s) noexcept {
  Value v;
  v.kind_ = Kind::String;
  v.borrowed_ = true;
  v.v_.s = s.get();
  return v;
}

Value Value::borrowed(const Object& o) noexcept {
  Value v;
  REALobjectStruct* p = o.get();
  if (p == nullptr) return v;
  v.kind_ = arrayData(p) ? Kind::Array : Kind::Object;
  v.borrowed_ = true;
  v.v_.o = p;
  return v;
}

// The borrowed counterpart of variant, with the same fallback for objects that are not variants.
// box has to stay alive as long as the value is used.
Value Value::borrowedVariant(const Object& box) noexcept {
  REALobjectStruct* p = box.get();
  if (p == nullptr || !classOf(p)->is(Builtin::Variant)) return borrowed(box);
  Value v;
  v.kind_ = Kind::Variant;
  v.borrowed_ = true;
  v.v_.o = p;
  return v;
}

bool Value::isNumber() const noexcept {
  switch (kind_) {
    case Kind::Integer: case Kind::Int32: case Kind::UInt32: case Kind::Int64:
    case Kind::UInt64: case Kind::Single: case Kind::Double:
      return true;
    default:
      return false;
  }
}

bool Value::toBoolean() const {
  if (kind_ != Kind::Boolean) throw HostError(describe() + " is no Boolean");
  return v_.b;
}

// Floating-point values are cut toward zero, so -2.7 gives -2; NaN and the infinities give 0. A
// UInt64 above the signed range wraps: 18446744073709551615 becomes -1.
int64_t Value::toInteger() const {
  switch (kind_) {
    case Kind::Integer: case Kind::Int32: case Kind::UInt32: case Kind::Int64:
      return v_.i;
    case Kind::UInt64:
      return static_cast<int64_t>(v_.u);
    case Kind::Single:
      return std::isfinite(v_.f) ? static_cast<int64_t>(v_.f) : 0;
    case Kind::Double:
      return std::isfinite(v_.d) ? static_cast<int64_t>(v_.d) : 0;
    default:
      throw HostError(describe() + " is no number");
  }
}

// Integers beyond 2 to the power of 53 may be rounded, since a double cannot hold them all.
double Value::toDouble() const {
  switch (kind_) {
    case Kind::Integer: case Kind::Int32: case Kind::UInt32: case Kind::Int64:
      return static_cast<double>(v_.i);
    case Kind::UInt64:
      return static_cast<double>(v_.u);
    case Kind::Single:
      return v_.f;
    case Kind::Double:
      return v_.d;
    default:
      throw HostError(describe() + " is no number");
  }
}

std::string Value::toString() const {
  if (kind_ != Kind::String) throw HostError(describe() + " is no String");
  return utf8OrEmpty(v_.s);
}

// Nil counts as a nil string here, while toString throws for it. The handle gets a reference of
// its own, so it stays valid after the value is gone.
String Value::stringHandle() const {
  if (kind_ == Kind::Nil) return String();
  if (kind_ != Kind::String) throw HostError(describe() + " is no String");
  return String::retain(v_.s);
}

// For a variant this returns the box, not the object inside; Runtime::unbox gets at the content.
// Nil gives a nil object.
Object Value::object() const {
  switch (kind_) {
    case Kind::Nil: return Object();
    case Kind::Object: case Kind::Array: case Kind::Variant: return Object::retain(v_.o);
    default: throw HostError(describe() + " is no object");
  }
}

Array Value::array() const {
  if (kind_ == Kind::Nil) return Array();
  if (kind_ != Kind::Array) throw HostError(describe() + " is no array");
  return Array(Object::retain(v_.o));
}

// The pointer comes without a reference and is good only as long as this value holds the object.
// Other kinds give null rather than an error.
REALobjectStruct* Value::rawObject() const noexcept {
  return (kind_ == Kind::Object || kind_ == Kind::Array || kind_ == Kind::Variant) ? v_.o : nullptr;
}

std::string_view Value::kindName(Kind k) noexcept {
  switch (k) {
    case Kind::Nil: return "Nil";
    case Kind::Boolean: return "Boolean";
    case Kind::Integer: return "Integer";
    case Kind::Int32: return "Int32";
    case Kind::UInt32: return "UInt32";
    case Kind::Int64: return "Int64";
    case Kind::UInt64: return "UInt64";
    case Kind::Single: return "Single";
    case Kind::Double: return "Double";
    case Kind::String: return "String";
    case Kind::Object: return "Object";
    case Kind::Array: return "Array";
    case Kind::Variant: return "Variant";
  }
  return "?";
}

// Text for error messages, with the kind and the content, such as Boolean(True). A variant
// describes its content inside its own brackets, as in Variant(Boolean(True)).
std::string Value::describe() const {
  const std::string name(kindName(kind_));
  switch (kind_) {
    case Kind::Nil: return name;
    case Kind::Boolean: return name + (v_.b ? "(True)" : "(False)");
    case Kind::Integer: case Kind::Int32: case Kind::UInt32: case Kind::Int64:
      return name + "(" + std::to_string(v_.i) + ")";
    case Kind::UInt64: return name + "(" + std::to_string(v_.u) + ")";
    case Kind::Single: case Kind::Double: {
      char buf[64];
      // 17 significant digits identify a double exactly, so 0.1 shows as 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", toDouble());
      return name + "(" + buf + ")";
    }
    case Kind::String: return name + "(\"" + utf8OrEmpty(v_.s) + "\")";
    case Kind::Array: {
      ArrayData* d = arrayData(v_.o);
      return name + "(" + std::to_string(d ? d->count : 0) + " elements)";
    }
    case Kind::Object: return name + "(" + classOf(v_.o)->name + ")";
    case Kind::Variant: return name + "(" + unboxObject(v_.o).describe() + ")";
  }
  return name;
}

// The kinds must match, so Integer 1 and Int64 1 are not equal. Objects, arrays and variants are
// compared by identity, which makes two boxes with the same content different.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Nil: return true;
    case Value::Kind::Boolean: return a.v_.b == b.v_.b;
    case Value::Kind::Single: return a.v_.f == b.v_.f;
    case Value::Kind::Double: return a.v_.d == b.v_.d;
    // Equal bytes are the quick test. The second one compares the text as UTF-8, so the same text
    // in two encodings is still equal.
    case Value::Kind::String: return stringBytes(a.v_.s) == stringBytes(b.v_.s) ||
                                     utf8OrEmpty(a.v_.s) == utf8OrEmpty(b.v_.s);
    case Value::Kind::Object: case Value::Kind::Array: case Value::Kind::Variant:
      return a.v_.o == b.v_.o;
    default: return a.v_.i == b.v_.i;
  }
}

// ---- ScriptException ----

namespace {
// Builds the what() text from the class name and, if there is one, the message. Reading the
// property can throw, and that must not replace the exception being reported, so the class name
// alone is used then.
std::string exceptionText(const Object& e) {
  if (!e) return "nil exception";
  std::string text(e.className());
  try {
    PropertyInfo* p = findProperty(e.get(), "Message");
    if (p != nullptr) {
      const Value m = readProperty(e.get(), p);
      if (m.isString() && !m.toString().empty()) text += ": " + m.toString();
    }
  } catch (...) {
  }
  return text;
}
}  // namespace

ScriptException::ScriptException(Object exception)
    : HostError(exceptionText(exception)), exception_(std::move(exception)) {}

std::string ScriptException::className() const { return std::string(exception_.className()); }

// Reads the property anew on each call. A missing property, a message that is no string and a
// failing read all give an empty string.
std::string ScriptException::message() const {
  try {
    PropertyInfo* p = findProperty(exception_.get(), "Message");
    if (p == nullptr) return std::string();
    const Value m = readProperty(exception_.get(), p);
    return m.isString() ? m.toString() : std::string();
  } catch (...) {
    return std::string();
  }
}

// ---- Property and Method ----

std::string_view Property::name() const noexcept { return p_ ? std::string_view(p_->name) : ""; }
std::string_view Property::type() const noexcept { return p_ ? std::string_view(p_->type.name) : ""; }
// An empty Property counts as read-only, so a caller that tests this first will not try to write
// to it.
bool Property::readOnly() const noexcept { return p_ == nullptr || p_->readOnly(); }

Value Property::get(const Object& obj) const {
  if (!p_) throw HostError("no such property");
  if (!obj) throw HostError("nil object: cannot read " + p_->name);
  // The object's class must be or derive from the owner of the property. Properties owned by the
  // Variant class are exempt and can be read on any object; set has no such exemption.
  if (!classOf(obj.get())->isA(p_->owner) && p_->owner->kind != Builtin::Variant) {
    throw HostError("an object of class " + std::string(obj.className()) + " has no property " + p_->name);
  }
  ApiScope scope;
  Value v = readProperty(obj.get(), p_);
  scope.finish();
  return v;
}

void Property::set(const Object& obj, const Value& value) const {
  if (!p_) throw HostError("no such property");
  if (!obj) throw HostError("nil object: cannot set " + p_->name);
  if (!classOf(obj.get())->isA(p_->owner)) {
    throw HostError("an object of class " + std::string(obj.className()) + " has no property " + p_->name);
  }
  if (p_->readOnly()) throw HostError("property " + p_->name + " is read-only");
  // coerce serves only as a test here, and writeProperty gets the value as it was given. Testing
  // first lets the message name both the expected type and the value.
  if (!coerce(value, p_->type)) {
    throw HostError("property " + p_->name + " is " + p_->type.name + ", " + value.describe() + " given");
  }
  ApiScope scope;
  writeProperty(obj.get(), p_, value);
  scope.finish();
}

std::string_view Method::declaration() const noexcept { return m_ ? std::string_view(m_->declaration) : ""; }
bool Method::isShared() const noexcept { return m_ && m_->shared; }
bool Method::hasSetter() const noexcept { return m_ && m_->setter != nullptr; }
size_t Method::parameterCount() const noexcept { return m_ ? m_->decl.params.size() : 0; }
void* Method::function() const noexcept { return m_ ? m_->function : nullptr; }

// For a shared method self is ignored and may be nil. Otherwise its class is checked against the
// owner, because a Method is found on a class and could be used with an object of an unrelated
// one.
Value Method::invoke(const Object& self, std::span<Value> args) const {
  if (!m_) throw HostError("no such method");
  if (!m_->shared) {
    if (!self) throw HostError("nil object: cannot call " + m_->decl.name);
    if (!classOf(self.get())->isA(m_->owner)) {
      throw HostError("an object of class " + std::string(self.className()) + " has no method " + m_->decl.name);
    }
  }
  return callOn(m_, self.get(), args);
}

void Method::invokeAssign(const Object& self, std::span<Value> args, const Value& value) const {
  if (!m_) throw HostError("no such method");
  if (!m_->shared && !self) throw HostError("nil object: cannot assign to " + m_->decl.name);
  // A method can be assigned to in two ways: its last parameter takes the assigned value, or it
  // has a separate setter function. One of them is enough.
  if (!m_->assignsLast && m_->setter == nullptr) {
    throw HostError(m_->declaration + " has no assignment form");
  }
  ApiScope scope;
  callAssign(m_, m_->shared ? nullptr : self.get(), args, value);
  scope.finish();
}

// ---- Class ----

std::string_view Class::name() const noexcept { return c_ ? std::string_view(c_->name) : ""; }
Class Class::superclass() const noexcept { return Class(c_ ? c_->super : nullptr); }
bool Class::isSubclassOf(Class other) const noexcept { return c_ && other.c_ && c_->isA(other.c_); }
// The size in the plug-in's own record takes precedence; the field in HostClass counts only for
// classes without a record.
size_t Class::dataSize() const noexcept { return c_ ? (c_->record ? c_->record->dataSize : c_->dataSize) : 0; }
size_t Class::dataOffset() const noexcept { return c_ ? c_->dataOffset : 0; }
uintptr_t Class::flags() const noexcept { return c_ ? c_->flags : 0; }
REALclassDefinition* Class::record() const noexcept { return c_ ? c_->record : nullptr; }
bool Class::isBuiltIn() const noexcept { return c_ && c_->builtIn; }
bool Class::isRuntimeDefined() const noexcept { return c_ && c_->runtimeDefined; }

// Describes the entries of the class's own property list, while property() searches the
// allProperties table. The type is the text from the plug-in's entry where there is one, otherwise
// the name of the parsed type.
std::vector<PropertyDescription> Class::properties() const {
  std::vector<PropertyDescription> out;
  if (!c_) return out;
  for (const auto& p : c_->properties) {
    out.push_back({p->name, p->entry && p->entry->type ? p->entry->type : p->type.name, p->flags,
                   p->standardGet, p->readOnly()});
  }
  return out;
}

static std::vector<MethodDescription> describeMethods(const std::vector<std::unique_ptr<MethodInfo>>& list) {
  std::vector<MethodDescription> out;
  for (const auto& m : list) out.push_back({m->declaration, m->flags, m->setter != nullptr});
  return out;
}

std::vector<MethodDescription> Class::methods() const {
  return c_ ? describeMethods(c_->methods) : std::vector<MethodDescription>{};
}
std::vector<MethodDescription> Class::sharedMethods() const {
  return c_ ? describeMethods(c_->sharedMethods) : std::vector<MethodDescription>{};
}
std::vector<EventDescription> Class::events() const {
  std::vector<EventDescription> out;
  if (c_) {
    for (const auto& e : c_->events) out.push_back({e->declaration, e->slot});
  }
  return out;
}
std::vector<ConstantDescription> Class::constants() const {
  std::vector<ConstantDescription> out;
  if (c_) {
    for (const auto& k : c_->constants) out.push_back({k->declaration, k->name, k->value});
  }
  return out;
}

// Variants are refused because they are made from a value, not by a constructor. The new instance
// is adopted before finish, so its reference is released should finish throw.
Object Class::newInstance(std::span<Value> args) const {
  if (!c_) throw HostError("no class");
  if (c_->kind == Builtin::Variant) throw HostError("variants are made with Runtime::box");
  ApiScope scope;
  REALobjectStruct* o = constructInstance(c_, args);
  Object obj = Object::adopt(o);
  scope.finish();
  return obj;
}

Value Class::callShared(std::string_view method, std::span<Value> args) const {
  if (!c_) throw HostError("no class");
  MethodInfo* m = pickMethod(c_, method, args, CallForm::Call, nullptr, true);
  return callOn(m, nullptr, args);
}

// Unlike property() and method(), which return an empty result for an unknown name, this throws,
// since a Nil value could be mistaken for the constant.
Value Class::constant(std::string_view name) const {
  if (!c_) throw HostError("no class");
  auto it = c_->allConstants.find(name);
  if (it == c_->allConstants.end()) {
    throw HostError("class " + c_->name + " has no constant " + std::string(name));
  }
  return it->second->value;
}

Property Class::property(std::string_view name) const {
  if (!c_) return Property();
  auto it = c_->allProperties.find(name);
  return it == c_->allProperties.end() ? Property() : Property(it->second);
}

// Gives an empty Method both for an unknown name and for arguments that fit no overload; invoke
// then throws "no such method". Shared methods are not searched here, unlike in Object::call.
Method Class::method(std::string_view name, std::span<const Value> args) const {
  if (!c_) return Method();
  auto it = c_->allMethods.find(name);
  if (it == c_->allMethods.end()) return Method();
  return Method(chooseOverload(it->second, args, CallForm::Call, nullptr));
}

Method Class::sharedMethod(std::string_view name, std::span<const Value> args) const {
  if (!c_) return Method();
  auto it = c_->allShared.find(name);
  if (it == c_->allShared.end()) return Method();
  return Method(chooseOverload(it->second, args, CallForm::Call, nullptr));
}

// Sets the one handler of this event for the class, replacing an earlier one. The map is keyed by
// the EventInfo that findEvent returns, so clearEventHandler has to find the same entry.
void Class::setEventHandler(std::string_view event, EventHandler handler) const {
  if (!c_) throw HostError("no class");
  EventInfo* e = findEvent(c_, event);
  if (e == nullptr) throw HostError("class " + c_->name + " has no event " + std::string(event));
  std::lock_guard lock(c_->handlersMutex);
  c_->handlers[e] = std::make_shared<EventHandler>(std::move(handler));
}

void Class::clearEventHandler(std::string_view event) const {
  if (!c_) return;
  EventInfo* e = findEvent(c_, event);
  if (e == nullptr) return;
  std::lock_guard lock(c_->handlersMutex);
  c_->handlers.erase(e);
}

// ---- Runtime ----

Runtime::Runtime() {
  ensureBuiltins();
  registerEntries();
  if (const char* v = std::getenv("XKT_RB_VERSION")) {
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    // The version is taken only when the whole text is a number: "2019.5" is used, while "2019r1"
    // and an empty value leave the setting as it was.
    if (end != v && end != nullptr && *end == '\0') settings().hostVersion.store(d);
  }
}

Runtime::~Runtime() = default;

Runtime& Runtime::shared() {
  static Runtime* r = new Runtime;  // plug-ins keep its entries for the life of the process
  return *r;
}

// Opens the library, finds its REALPluginMain and runs it with the resolver, through which the
// plug-in asks for the host's functions. Failures before that call throw LoadError.
void Runtime::loadPlugin(const std::filesystem::path& path) {
  const std::filesystem::path file = pluginFile(path);
  std::error_code ec;
  // The key is the canonical path, so a relative path or a symbolic link to a library that is
  // already loaded is recognised and REALPluginMain does not run twice.
  const std::string key = std::filesystem::weakly_canonical(file, ec).string();
  Loaded& l = loaded();
  {
    std::lock_guard lock(l.mutex);
    if (l.files.count(key) != 0) return;
  }
  // Drops an error left by an earlier call, so that the message read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes a missing symbol fail here, with a message, instead of at the first call.
  // RTLD_LOCAL keeps the symbols of one plug-in from being used to resolve those of another.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::string why = firstLine(dlerror());
    const std::string prefix = file.string() + ": ";
    // The loader often begins its message with the file name. It is cut off because the LoadError
    // already starts with the path.
    if (why.compare(0, prefix.size(), prefix) == 0) why.erase(0, prefix.size());
    throw LoadError(path.string() + ": not a plug-in (" + why + ")");
  }
  auto entry = reinterpret_cast<REALPluginMainProc>(dlsym(handle, "REALPluginMain"));
  if (entry == nullptr) {
    dlclose(handle);
    throw LoadError(path.string() + ": not a plug-in (it has no REALPluginMain)");
  }
  {
    // Recorded before the entry point runs, so a plug-in whose REALPluginMain fails still counts
    // as loaded and a later call returns at once.
    std::lock_guard lock(l.mutex);
    l.files.insert(key);
  }
  ApiScope scope;
  // setLoadingPlugin receives a pointer to this string, so it has to live until the pointer is set
  // back to null below.
  const std::string source = file.string();
  setLoadingPlugin(&source);
  guardedPluginCall("REALPluginMain", [&] { entry(&resolveEntry); });
  setLoadingPlugin(nullptr);
  scope.finish();
}

std::vector<Class> Runtime::classes() const {
  std::vector<Class> out;
  for (HostClass* c : pluginClassList()) out.emplace_back(c);
  return out;
}

std::vector<Class> Runtime::builtInClasses() const {
  std::vector<Class> out;
  for (HostClass* c : builtinClassList()) out.emplace_back(c);
  return out;
}

Class Runtime::findClass(std::string_view name) const { return Class(detail::findClass(name)); }

std::vector<std::string> Runtime::problems() const { return registrationProblems(); }

// needClass throws for an unknown name, so the Class made here is not empty and the work can go to
// the method of Class.
Object Runtime::newInstance(std::string_view className, std::span<Value> args) {
  return Class(needClass(className)).newInstance(args);
}

Value Runtime::callShared(std::string_view className, std::string_view method, std::span<Value> args) {
  return Class(needClass(className)).callShared(method, args);
}

Object Runtime::newInstance(std::string_view className, std::initializer_list<Value> args) {
  std::vector<Value> list(args);
  return newInstance(className, std::span<Value>(list));
}

Value Runtime::callShared(std::string_view className, std::string_view method,
                          std::initializer_list<Value> args) {
  std::vector<Value> list(args);
  return callShared(className, method, std::span<Value>(list));
}

Value Runtime::constant(std::string_view className, std::string_view name) {
  return Class(needClass(className)).constant(name);
}

Class Runtime::defineSubclass(std::string_view name, std::string_view superclass, size_t dataSize) {
  HostClass* super = needClass(superclass);
  // These two are refused by kind before anything is defined. For other failures
  // defineRuntimeClass puts the reason into problem, which becomes the text of the HostError.
  if (super->is(Builtin::Array) || super->kind == Builtin::Variant) {
    throw HostError("class " + super->name + " cannot be subclassed");
  }
  std::string problem;
  HostClass* c = defineRuntimeClass(name, super, dataSize, &problem);
  if (c == nullptr) throw HostError(problem);
  return Class(c);
}

Object Runtime::newDate(int year, int month, int day, int hour, int minute, int second) {
  REALobjectStruct* o = newDateObject(DateFields{year, month, day, hour, minute, second, 0});
  if (o == nullptr) throw HostError("out of memory for a Date");
  return Object::adopt(o);
}

Object Runtime::newDate(double unixSeconds) {
  REALobjectStruct* o = newDateObject(dateFromUnix(unixSeconds));
  if (o == nullptr) throw HostError("out of memory for a Date");
  return Object::adopt(o);
}

// dateFields returns null for anything but a Date, which is how the type is checked here and in
// setDateUnixSeconds.
double Runtime::dateUnixSeconds(const Object& date) const {
  DateFields* f = dateFields(date.get());
  if (f == nullptr) throw HostError("not a Date");
  return dateToUnix(*f);
}

void Runtime::setDateUnixSeconds(const Object& date, double unixSeconds) const {
  DateFields* f = dateFields(date.get());
  if (f == nullptr) throw HostError("not a Date");
  *f = dateFromUnix(unixSeconds);
}

Object Runtime::newOpaque(void* data, void (*release)(void*)) {
  REALobjectStruct* o = newOpaqueObject(data, release);
  if (o == nullptr) throw HostError("out of memory for an Opaque");
  return Object::adopt(o);
}

void* Runtime::opaqueData(const Object& object) const noexcept { return opaqueObjectData(object.get()); }

Object Runtime::newDictionary() {
  REALobjectStruct* o = newObject(builtinClass(Builtin::Dictionary));
  if (o == nullptr) throw HostError("out of memory for a Dictionary");
  return Object::adopt(o);
}

Object Runtime::newMemoryBlock(size_t size) {
  REALobjectStruct* o = newMemoryBlockObject(static_cast<long>(size));
  if (o == nullptr) throw HostError("out of memory for a MemoryBlock of " + std::to_string(size) + " bytes");
  return Object::adopt(o);
}

// The span points into the block itself, so writes through it change the block. It holds no
// reference: the block must stay alive while the span is in use.
std::span<std::byte> Runtime::memoryBlockBytes(const Object& block) const {
  MemoryBlockData* m = memoryBlockData(block.get());
  if (m == nullptr) throw HostError("not a MemoryBlock");
  return std::span<std::byte>(reinterpret_cast<std::byte*>(m->bytes), static_cast<size_t>(m->size));
}

Object Runtime::newFolderItem(std::string_view path) {
  REALobjectStruct* o = newFolderItemObject(std::string(path));
  if (o == nullptr) throw HostError("out of memory for a FolderItem");
  return Object::adopt(o);
}

// Returns a copy, so the text stays valid after the item is gone.
std::string Runtime::folderItemPath(const Object& item) const {
  const std::string* p = detail::folderItemPath(item.get());
  if (p == nullptr) throw HostError("not a FolderItem");
  return *p;
}

// boxValue returns a reference that the caller owns, hence adopt and not retain.
Object Runtime::box(const Value& value) { return Object::adopt(boxValue(value)); }
Value Runtime::unbox(const Object& object) const { return unboxObject(object.get()); }
int32_t Runtime::varType(const Value& value) const { return varTypeOfValue(value); }

// Opens a pool for the life of the scope, and the destructor pops it. Scopes have to end in the
// reverse order of their creation, which block scope ensures.
Runtime::AutoreleaseScope::AutoreleaseScope() : pool_(glue::pushAutoreleasePool()) {}

Runtime::AutoreleaseScope::~AutoreleaseScope() { glue::popAutoreleasePool(pool_); }

void Runtime::AutoreleaseScope::cycle() { glue::emptyAutoreleasePool(pool_); }

void Runtime::yield() {
  ApiScope scope;
  yieldToHost();
  scope.finish();
}

// Makes passes until the condition holds or the time is up. The pass and the test come before the
// look at the clock, so even a timeout of zero handles pending work once and tests until once.
bool Runtime::runEventLoop(const std::function<bool()>& until, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  ApiScope scope;
  for (;;) {
    yieldToHost();
    if (until && until()) {
      scope.finish();
      return true;
    }
    const auto now = clock::now();
    if (now >= deadline) {
      scope.finish();
      return false;
    }
    // Sleeps 10 ms at most, because until may become true through something that does not wake the
    // run loop.
    auto wait = std::min<clock::duration>(deadline - now, std::chrono::milliseconds(10));
    // Shortens the sleep to the next timer. With 50 ms to go and a timer due in 4 ms the wait is
    // 10 and then 4 ms; an overdue timer makes it 0, not negative.
    if (auto due = nextTimerDue()) wait = std::min<clock::duration>(wait, std::max<clock::duration>(*due - now, clock::duration::zero()));
    // The run loop can also do work during this wait, outside the pool of yieldToHost, so each
    // round has its own.
    Runtime::AutoreleaseScope pool;
    glue::runRunLoop(std::chrono::duration<double>(wait).count());
  }
}

// Without a condition the test is skipped, so this runs for the full duration.
void Runtime::runEventLoop(std::chrono::milliseconds duration) { runEventLoop(nullptr, duration); }

// delay is the time to the first firing and, for a repeating timer, also the period. Timers fire
// only while the host is in yield or an event loop, so an action can come later than its due time.
uint64_t Runtime::addTimer(std::chrono::milliseconds delay, std::function<void()> action, bool repeating) {
  Timers& t = timers();
  std::lock_guard lock(t.mutex);
  const uint64_t id = t.next++;
  t.all.emplace(id, Timer{std::chrono::steady_clock::now() + delay, delay, std::move(action), repeating});
  return id;
}

// An id that is unknown or has already fired is ignored, so a one-shot timer can be removed
// without checking.
void Runtime::removeTimer(uint64_t id) {
  Timers& t = timers();
  std::lock_guard lock(t.mutex);
  t.all.erase(id);
}

void Runtime::hideEntry(std::string_view name) {
  std::lock_guard lock(settings().mutex);
  settings().hidden[std::string(name)] = true;
}
void Runtime::unhideEntry(std::string_view name) {
  std::lock_guard lock(settings().mutex);
  auto& h = settings().hidden;
  // Searches with the string_view itself and erases by iterator, so no std::string is built. A
  // name that is not hidden is ignored.
  auto it = h.find(name);
  if (it != h.end()) h.erase(it);
}
void Runtime::unhideAllEntries() {
  std::lock_guard lock(settings().mutex);
  settings().hidden.clear();
}
// A name that was not looked up since the last reset gives 0, and asking does not add it to the
// table.
size_t Runtime::lookupCount(std::string_view name) const {
  std::lock_guard lock(settings().mutex);
  auto it = settings().lookups.find(name);
  return it == settings().lookups.end() ? 0 : it->second;
}
void Runtime::resetLookupCounts() {
  std::lock_guard lock(settings().mutex);
  settings().lookups.clear();
}
// This setting and the flags below are atomics and need no lock; the maps and the list of messages
// are guarded by the settings mutex.
void Runtime::setHostVersion(double version) { settings().hostVersion.store(version); }
double Runtime::hostVersion() const { return settings().hostVersion.load(); }
void Runtime::setInRuntime(bool inRuntime) { settings().inRuntime.store(inRuntime); }
bool Runtime::inRuntime() const { return settings().inRuntime.load(); }
void Runtime::captureMessageBoxes(bool capture) { settings().captureMessageBoxes.store(capture); }
// Returns a copy made under the lock, so the caller can go through it while more messages are
// captured.
std::vector<std::string> Runtime::capturedMessageBoxes() const {
  std::lock_guard lock(settings().mutex);
  return settings().messageBoxes;
}
void Runtime::clearCapturedMessageBoxes() {
  std::lock_guard lock(settings().mutex);
  settings().messageBoxes.clear();
}

// Runs body in a forked copy of this process and collects its two output streams and the way it
// ended. Changes body makes in memory stay in the child; only the output and the exit state come
// back.
Runtime::ChildResult Runtime::runInChildProcess(const std::function<void()>& body) {
  int out[2], err[2];
  if (::pipe(out) != 0) throw HostError("cannot make a pipe");
  if (::pipe(err) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw HostError("cannot make a pipe");
  }
  // Empties the stdio buffers before the fork. Text still in them would be copied to the child and
  // written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw HostError("cannot fork");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    // The exit code tells only whether body returned (0) or threw (1). The text of a standard
    // exception reaches the caller through the standard error stream.
    int code = 0;
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      code = 1;
    } catch (...) {
      code = 1;
    }
    // _exit does not flush stdio, so it is done by hand. _exit is used so that the child does not
    // run the exit handlers and static destructors that belong to the parent.
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildResult r;
  // The parent has closed its write ends by now. If it kept them open, the pipes would never
  // report their end and the loop below would not finish.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  // Both pipes are read as data comes in. Reading one to its end first could hang, with the child
  // blocked on the other pipe once that is full.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed entry has fd -1, which poll ignores. POLLHUP and POLLERR lead to a read as well,
      // since that read delivers remaining data or the end of the stream.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.standardOutput : r.standardError).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // Reached at the end of the stream or on a read error; either way this pipe is finished,
        // and the loop ends when both are.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // A signal can interrupt the wait, so it is repeated. Without a successful wait the child would
  // remain as a zombie and status would say nothing.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Just one of the two fields is set: exitCode for a child that ended by itself, signal for one
  // that was killed, for instance by a crash in body.
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

REALResolver Runtime::resolver() noexcept { return &resolveEntry; }
// Copied into a std::string because resolveEntry takes a C string and a string_view need not end
// in a zero byte.
void* Runtime::resolve(std::string_view name) { return resolveEntry(std::string(name).c_str()); }
size_t Runtime::liveObjectCount() noexcept { return liveObjects(); }
size_t Runtime::liveStringCount() noexcept { return liveStrings(); }

}  // namespace xkt::host
