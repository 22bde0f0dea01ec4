// Scripts against the plug-ins: plug-in classes as types, members resolved
// at compile time from their declarations, calls prepared once per call site
// (the host's Method kept per receiver class and argument kinds), values
// converted at the boundary, run-time subclasses with event handlers.
#include "host_binding.h"

#include "delegates.h"

#include <xkt/host/runtime.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "interp.h"
#include "natives.h"

namespace h = xkt::host;

namespace xkt::script {

// ---- declarations ---------------------------------------------------------------

namespace {

// One parameter as parseDecl reads it. The three flags come from prefix words in the declaration
// and may be set together. A default value also sets optional.
struct DParam {
  std::string name;
  std::string type;  // with "()" for arrays
  bool byref = false;
  bool assigns = false;
  bool optional = false;
};

struct Decl {
  std::string name, lname;
  std::vector<DParam> params;
  std::string ret;  // empty: none
  bool hasSetter = false;
  bool ok = false;
  // The smallest number of arguments a call may pass. An optional parameter may be left out, and
  // an assigns parameter gets its value from the right side of an assignment. For "item(key as
  // String, optional n as Integer, assigns v as String)" the answer is 1, although params holds 3.
  size_t required() const {
    size_t n = 0;
    for (const DParam& p : params)
      if (!p.optional && !p.assigns) ++n;
    return n;
  }
  size_t callable() const { return params.size() - (assignsLast() ? 1 : 0); }
  bool assignsLast() const { return !params.empty() && params.back().assigns; }
};

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace((unsigned char)s[b])) ++b;
  while (e > b && std::isspace((unsigned char)s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// "name(p as T, byref e as C, children() as C) as R"
Decl parseDecl(std::string_view text) {
  Decl d;
  std::string t = trim(text);
  size_t open = t.find('(');
  // "people as ABPersonXKT()": the parentheses belong to the result type.
  size_t firstAs = lower(t).find(" as ");
  if (firstAs != std::string::npos && open != std::string::npos && firstAs < open) open = std::string::npos;
  size_t close = std::string::npos;
  if (open != std::string::npos) {
    int depth = 0;
    // Finds the bracket that closes the parameter list, not the first one. In "f(children() as C)
    // as R" the inner pair takes depth to 2 and back to 1, and only the last bracket brings it to
    // 0. If none does, close stays npos and no parameters are read.
    for (size_t i = open; i < t.size(); ++i) {
      if (t[i] == '(') ++depth;
      if (t[i] == ')' && --depth == 0) {
        close = i;
        break;
      }
    }
  }
  std::string head = open == std::string::npos ? t : t.substr(0, open);
  std::string tail = close == std::string::npos ? "" : t.substr(close + 1);
  if (open == std::string::npos) {
    // "name as R" or "name"
    std::string lt = lower(t);
    // The position is found in the lowered copy but cuts the original, so lowering has to keep the
    // text's length.
    size_t as = lt.find(" as ");
    head = as == std::string::npos ? t : t.substr(0, as);
    tail = as == std::string::npos ? "" : t.substr(as);
  }
  d.name = trim(head);
  d.lname = lower(d.name);
  std::string lt = lower(trim(tail));
  // The result type keeps its original case and its parentheses: " as ABPersonXKT()" gives
  // "ABPersonXKT()", which marks an array result.
  if (lt.rfind("as ", 0) == 0) d.ret = trim(trim(tail).substr(3));
  if (open != std::string::npos && close != std::string::npos && close > open) {
    std::string inner = t.substr(open + 1, close - open - 1);
    size_t st = 0;
    int depth = 0;
    // Runs one step past the last character so that the final parameter is stored although no
    // comma follows it. Commas inside brackets do not split, because depth is above 0 there. An
    // empty list yields one empty piece, which is skipped, so "name()" has no parameters.
    for (size_t i = 0; i <= inner.size(); ++i) {
      if (i < inner.size() && inner[i] == '(') ++depth;
      if (i < inner.size() && inner[i] == ')') --depth;
      if (i == inner.size() || (inner[i] == ',' && depth == 0)) {
        std::string p = trim(inner.substr(st, i - st));
        st = i + 1;
        if (p.empty()) continue;
        DParam dp;
        // Takes off prefix words until none is left, so they may come in different orders: "byref
        // optional n as Integer" sets both flags and leaves "n as Integer".
        for (;;) {
          std::string lp = lower(p);
          if (lp.rfind("byref ", 0) == 0) { dp.byref = true; p = trim(p.substr(6)); }
          else if (lp.rfind("byval ", 0) == 0) { p = trim(p.substr(6)); }
          else if (lp.rfind("assigns ", 0) == 0) { dp.assigns = true; p = trim(p.substr(8)); }
          else if (lp.rfind("optional ", 0) == 0) { dp.optional = true; p = trim(p.substr(9)); }
          else break;
        }
        // "n as Integer = 5" becomes an optional "n as Integer". The default itself is not kept: a
        // call that leaves the argument out simply passes fewer arguments to the host.
        if (size_t eq = p.find('='); eq != std::string::npos) {
          dp.optional = true;
          p = trim(p.substr(0, eq));
        }
        std::string lp = lower(p);
        size_t as = lp.find(" as ");
        std::string nm = trim(as == std::string::npos ? p : p.substr(0, as));
        std::string ty = as == std::string::npos ? "Variant" : trim(p.substr(as + 4));
        // Moves the array mark from the name to the type, so that "children() as C" is stored as
        // name "children" with type "C()". The size test leaves a bare "()" as it is.
        if (nm.size() > 2 && nm.compare(nm.size() - 2, 2, "()") == 0) {
          nm.resize(nm.size() - 2);
          ty += "()";
        }
        dp.name = trim(nm);
        dp.type = ty;
        d.params.push_back(std::move(dp));
      }
    }
  }
  d.ok = !d.name.empty();
  return d;
}

}  // namespace

// ---- classes ------------------------------------------------------------------

class HostClassInfo {
 public:
  h::Class cls;
  std::string name;
  // Made once per host class and never replaced, so code here can compare types by pointer.
  std::unique_ptr<Type> type;
  // Next class up, null at the root. Lookups of methods, events and constants walk this chain, so
  // each info lists only what its own class reports.
  HostClassInfo* super = nullptr;
  std::vector<Decl> methods, sharedMethods, events;
  // Held in lower case, since shared() compares them with a lowered name.
  std::vector<std::string> constantNames;
};

// A script's reference to a host object. A list of records makes one per
// element and drops them together, so their memory is kept per thread once
// freed (up to kKeptHostObjs) and handed out again before the heap is asked.
// Sanitizer builds use the heap directly, so that a use after free stays
// visible.
struct HostObj final : Obj {
  // Other code hands out pointers to this field (see hostPart), so they last only as long as the
  // HostObj does.
  h::Object obj;
  explicit HostObj(h::Object o) : Obj(ObjKind::Host), obj(std::move(o)) {}

  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;
};

#if defined(__SANITIZE_ADDRESS__)
#define XKT_KEEP_HOST_OBJS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XKT_KEEP_HOST_OBJS 0
#endif
#endif
#ifndef XKT_KEEP_HOST_OBJS
#define XKT_KEEP_HOST_OBJS 1
#endif

#if XKT_KEEP_HOST_OBJS
namespace {
// The link is written into the memory of the freed HostObj itself, so the list needs no memory of
// its own.
struct KeptBlock {
  KeptBlock* next;
};
// 65536 blocks per thread. Beyond that, freed objects go straight back to the heap.
constexpr size_t kKeptHostObjs = size_t{1} << 16;
thread_local KeptBlock* tKeptFirst = nullptr;
thread_local size_t tKeptCount = 0;
// A plain bool without a destructor, so it can still be read after KeptReaper has run. Without it,
// a HostObj freed late in the thread's end would be put on a list that nobody empties any more.
thread_local bool tKeptGone = false;  // the thread is ending

// Gives the kept memory back when the thread ends; what is freed after that
// goes to the heap.
struct KeptReaper {
  ~KeptReaper() {
    while (tKeptFirst != nullptr) {
      // The link lies inside the block about to be freed, so it has to be read first.
      KeptBlock* next = tKeptFirst->next;
      ::operator delete(tKeptFirst);
      tKeptFirst = next;
    }
    tKeptCount = 0;
    tKeptGone = true;
  }
};
}  // namespace

void* HostObj::operator new(size_t size) {
  // Blocks on the list all have the size of a HostObj, hence the size test. The block still holds
  // old bytes, including the link, and the constructor that follows fills it anew.
  if (size == sizeof(HostObj) && tKeptFirst != nullptr) {
    KeptBlock* b = tKeptFirst;
    tKeptFirst = b->next;
    --tKeptCount;
    return b;
  }
  return ::operator new(size);
}

void HostObj::operator delete(void* p, size_t size) noexcept {
  // A block joins the list of the thread that frees it, whichever thread asked for it. That is why
  // the list needs no lock.
  if (size == sizeof(HostObj) && !tKeptGone && tKeptCount < kKeptHostObjs) {
    // Made when the first block is kept, so its destructor is registered just for threads that
    // have something to give back.
    static thread_local KeptReaper reaper;
    (void)reaper;
    auto* b = static_cast<KeptBlock*>(p);
    b->next = tKeptFirst;
    tKeptFirst = b;
    ++tKeptCount;
    return;
  }
  ::operator delete(p);
}
#else
void* HostObj::operator new(size_t size) { return ::operator new(size); }
void HostObj::operator delete(void* p, size_t) noexcept { ::operator delete(p); }
#endif

struct HostBinding::Impl {
  h::Runtime* rt = nullptr;
  Interp* in = nullptr;
  // The thread that made the binding. Event handlers compare their own thread with it, and queue
  // the event when they differ instead of entering the interpreter.
  std::thread::id thread;
  std::unordered_map<const void*, std::unique_ptr<HostClassInfo>> infos;  // never erased
  // A one-entry cache in front of infos. It can hold plain pointers because entries of infos are
  // not erased.
  const void* lastInfoClass = nullptr;  // the class last found in infos
  HostClassInfo* lastInfo = nullptr;
  // Host object to the script object whose plug-in part it is. The pointers hold no reference,
  // which avoids a cycle with ScriptObj::host, so detach has to remove the entry before the script
  // object ends.
  std::unordered_map<REALobjectStruct*, ScriptObj*> owners;
  // Filled by prepareSubclass. The host class made for a script class is looked up here when an
  // instance is constructed.
  std::unordered_map<ScriptClass*, h::Class> subclasses;
  // Guards queue and nothing else. The other maps belong to the script's thread.
  std::mutex queueMutex;
  struct Queued {
    h::Object self;
    Function* fn;  // null: the handlers attached with AddHandler for `event`
    std::vector<h::Value> args;
    std::string event;
  };
  // AddHandler on plug-in objects: by object and event, the delegates.
  struct Attached {
    h::Object obj;
    std::string name;  // as the plug-in declares it
    std::vector<Value> delegates;
  };
  // The key is the host object's address and the event name in lower case. The entry also holds
  // the object, so the address cannot pass to another object while handlers are attached.
  std::map<std::pair<const void*, std::string>, Attached> attached;
  std::vector<Queued> queue;

  HostClassInfo* info(h::Class c) {
    if (!c) return nullptr;
    // A list of records asks for the same class once per element.
    if (c.impl() == lastInfoClass) return lastInfo;
    auto it = infos.find(c.impl());
    if (it != infos.end()) {
      lastInfoClass = c.impl();
      lastInfo = it->second.get();
      return lastInfo;
    }
    auto i = std::make_unique<HostClassInfo>();
    HostClassInfo* p = i.get();
    // Stored before the superclass is asked for, because that call inserts into infos as well. The
    // map may rearrange itself then, but p points to the HostClassInfo on the heap and stays
    // valid.
    infos[c.impl()] = std::move(i);
    p->cls = c;
    p->name = std::string(c.name());
    p->type = std::make_unique<Type>(TK::Host, p->name);
    p->type->host = p;
    p->super = info(c.superclass());
    for (const h::MethodDescription& m : c.methods()) {
      Decl d = parseDecl(m.declaration);
      // The setter flag comes from the host's description, not from the declaration text, so it
      // has to be copied by hand.
      d.hasSetter = m.hasSetter;
      if (d.ok) p->methods.push_back(std::move(d));
    }
    // hasSetter is not taken over here, so a shared method can be assigned to only through a last
    // parameter marked assigns.
    for (const h::MethodDescription& m : c.sharedMethods()) {
      Decl d = parseDecl(m.declaration);
      if (d.ok) p->sharedMethods.push_back(std::move(d));
    }
    for (const h::EventDescription& e : c.events()) {
      Decl d = parseDecl(e.declaration);
      if (d.ok) p->events.push_back(std::move(d));
    }
    for (const h::ConstantDescription& k : c.constants()) p->constantNames.push_back(lower(k.name));
    return p;
  }
};

// Lets functions without a binding at hand, such as identity, detach and itemImpl, reach the
// current one. The binding made last is the one they see.
static HostBinding::Impl* g_impl = nullptr;

HostBinding::HostBinding(Impl* impl) : impl_(impl) { g_impl = impl; }
HostBinding::~HostBinding() {
  // Cleared only if it still points here, so that ending an older binding does not cut off a newer
  // one.
  if (g_impl == impl_) g_impl = nullptr;
  delete impl_;
}

HostBinding::Impl* makeHostBindingImpl(h::Runtime* rt) {
  auto* i = new HostBinding::Impl;
  i->rt = rt;
  i->thread = std::this_thread::get_id();
  return i;
}

void HostBinding::setInterp(Interp* in) {
  if (!impl_) return;
  if (!in) {
    // The script is over: its handlers go while it can still end objects.
    auto attached = std::move(impl_->attached);
    // A moved-from map is valid but its content is unspecified, so it is emptied explicitly. The
    // delegates themselves are released with the local map at the end of this block, while in
    // still points to the old interpreter.
    impl_->attached.clear();
    for (auto& [key, a] : attached) a.obj.clearEventHandler(a.name);
  }
  // Once this is null, deliverEvent and deliverAttached answer an empty value without running
  // script code.
  impl_->in = in;
}

// ---- values -------------------------------------------------------------------

static const h::Object* hostPart(const Value& v) {
  // Answers the host object behind a value, or null. A script object has one only after its
  // plug-in part is constructed. The pointer leads into the object that v refers to, so the caller
  // must keep v while using it.
  if (!v.isObj()) return nullptr;
  if (v.kind() == ObjKind::Host) return &static_cast<HostObj*>(v.o())->obj;
  if (v.kind() == ObjKind::Script) {
    const Value& hp = static_cast<ScriptObj*>(v.o())->host;
    if (hp.isObj()) return &static_cast<HostObj*>(hp.o())->obj;
  }
  return nullptr;
}

std::string HostBinding::hostClassName(const Value& v) {
  if (const h::Object* o = hostPart(v)) return std::string(o->className());
  return "Object";
}

// Compares infos by pointer, which works because Impl::info makes one per host class. A class
// counts as its own kind, and a null a gives false.
bool HostBinding::classIsA(HostClassInfo* a, HostClassInfo* b) {
  for (HostClassInfo* c = a; c; c = c->super)
    if (c == b) return true;
  return false;
}

bool HostBinding::isA(const Value& v, HostClassInfo* cls) {
  if (!v.isObj()) return false;
  if (v.kind() == ObjKind::Script) {
    ScriptClass* sc = static_cast<ScriptObj*>(v.o())->cls;
    // Decided from the script class alone, so the answer is already right before the plug-in part
    // has been constructed.
    return sc->hostBase && classIsA(sc->hostBase, cls);
  }
  if (v.kind() != ObjKind::Host) return false;
  const h::Object& o = static_cast<HostObj*>(v.o())->obj;
  return o.cls().isSubclassOf(cls->cls);
}

const void* HostBinding::identity(const Value& v) {
  if (!v.isObj()) return v.o();
  if (v.kind() == ObjKind::Host && g_impl) {
    // A plug-in object can be seen both as a ScriptObj and as a HostObj around its plug-in part.
    // Mapping the second to its owner gives both the same identity. Without an owner the host
    // object's address is used, so two HostObj around one host object are equal too.
    auto it = g_impl->owners.find(static_cast<HostObj*>(v.o())->obj.get());
    if (it != g_impl->owners.end()) return it->second;
    return static_cast<HostObj*>(v.o())->obj.get();
  }
  return v.o();
}

bool HostBinding::sameObject(const Value& a, const Value& b) {
  // Nil is settled first: two Nil values are the same, and Nil never equals an object.
  if (a.isNil() || b.isNil()) return a.isNil() && b.isNil();
  return identity(a) == identity(b);
}

bool HostBinding::isHostException(const Value& v) {
  const h::Object* o = hostPart(v);
  return o && o->isA("RuntimeException");
}

bool HostBinding::hostIsNamed(const Value& v, const std::string& cls) {
  const h::Object* o = hostPart(v);
  return o && o->isA(cls);
}

void HostBinding::detach(ScriptObj* o) {
  if (!g_impl || !o->host.isObj()) return;
  // Has to run while o->host is still set, since the key is taken from it.
  g_impl->owners.erase(static_cast<HostObj*>(o->host.o())->obj.get());
}

static const Type* typeForElement(h::ElementType t) {
  switch (t) {
    case h::ElementType::Integer:
    case h::ElementType::Int64: return &types::Integer;
    case h::ElementType::Int32: return &types::Int32;
    case h::ElementType::Double: return &types::Double;
    case h::ElementType::Single: return &types::Single;
    case h::ElementType::Boolean: return &types::Boolean;
    case h::ElementType::String: return &types::String;
    case h::ElementType::Object: return &types::Object;
  }
  return &types::Variant;
}

Value toScript(HostBinding::Impl& I, const h::Value& v, const Type* hint);

static Value objectToScript(HostBinding::Impl& I, h::Object o) {
  if (!o) return Value();
  h::Class c = o.cls();
  if (c.isBuiltIn()) {
    // The same object, not a copy: a script's own object carried by an
    // Opaque, or the wrapper of a Dictionary, Date, MemoryBlock, FolderItem.
    if (void* carried = I.rt->opaqueData(o)) return Value::object(static_cast<Obj*>(carried));
    Value w = wrapHostBuiltin(o);
    if (!w.isNil()) return w;
  }
  // If the host object is the plug-in part of a script object, the script gets that object back,
  // with its own fields and its script class. Otherwise a new HostObj is made for each crossing,
  // and identity makes them compare equal.
  auto it = I.owners.find(o.get());
  if (it != I.owners.end()) return Value::object(it->second);
  I.info(c);
  return Value::object(new HostObj(std::move(o)));
}

Value toScript(HostBinding::Impl& I, const h::Value& v, const Type* hint) {
  using K = h::Value::Kind;
  switch (v.kind()) {
    case K::Nil:
      // The type the script expects decides what an empty host value becomes: "" for a String, an
      // empty array for an array type, and Nil for anything else.
      if (hint && hint->k == TK::String) return Value::str(std::string());
      if (hint && hint->k == TK::Array) return makeArray(hint->elem);
      return Value();
    case K::Boolean: return Value::boolean(v.toBoolean());
    case K::Integer:
    case K::Int32:
    case K::UInt32:
    case K::Int64:
    case K::UInt64: return Value::integer(v.toInteger());
    case K::Single:
    case K::Double: return Value::real(v.toDouble());
    case K::String: {
      Value r = Value::str(v.toString());
      // Keeps the host's string next to the script's text, so that toHost can pass the same string
      // back without building it again.
      if (v.rawString() != nullptr) r.strObj()->host = v.stringHandle();
      return r;
    }
    case K::Array: {
      h::Array a = v.array();
      // The declared element type wins. Without one the host array's run-time element type is
      // used, which cannot name a plug-in class, so such elements count as Object.
      const Type* elem = hint && hint->k == TK::Array ? hint->elem : typeForElement(a.elementType());
      auto* arr = new ArrayObj(elem);
      Value r = Value::object(arr);
      size_t n = a.size();
      arr->v.reserve(n);
      // Objects of a plug-in class are checked against it here, while each
      // is at hand, so that a loop over the array need not check them again.
      const bool hostClass = elem->k == TK::Host && elem->host != nullptr;
      bool conforming = hostClass;
      for (size_t k = 0; k < n; ++k) {
        arr->v.push_back(toScript(I, a.at(k), elem));
        // Stops asking after the first element that does not fit. Nil fits every class, and an
        // empty array of a plug-in class counts as conforming.
        if (conforming) {
          const Value& e = arr->v.back();
          conforming = e.isNil() || HostBinding::isA(e, elem->host);
        }
      }
      arr->conforming = conforming;
      return r;
    }
    case K::Object: return objectToScript(I, v.object());
    // The hint goes along, so a variant that holds nothing still becomes "" where a String is
    // expected.
    case K::Variant: return toScript(I, I.rt->unbox(v.object()), hint);
  }
  return Value();
}

static h::ElementType elementFor(const Type* t) {
  switch (t->k) {
    case TK::Integer:
    case TK::Int64:
    case TK::UInt32: return h::ElementType::Integer;
    case TK::Int32: return h::ElementType::Int32;
    case TK::Single: return h::ElementType::Single;
    case TK::Double: return h::ElementType::Double;
    case TK::Boolean: return h::ElementType::Boolean;
    case TK::String: return h::ElementType::String;
    default: return h::ElementType::Object;
  }
}

h::Value toHost(HostBinding::Impl& I, Interp& in, const Value& v, const Type* want) {
  switch (v.tag()) {
    case Tag::Nil: return h::Value();
    case Tag::Bool: return h::Value::boolean(v.b());
    case Tag::Int:
      // The host picks an overload by the kinds of the values, so a whole number meant for a
      // Double has to arrive as one: 3 is passed as 3.0.
      if (want && (want->k == TK::Single || want->k == TK::Double)) return h::Value::real(double(v.i()));
      return h::Value::integer(v.i());
    case Tag::Dbl:
      if (want && want->isIntegral()) return h::Value::integer(toInt(in, v));
      return h::Value::real(v.d());
    case Tag::Str: {
      StrObj* so = v.strObj();
      if (so->s.empty()) return h::Value::string(so->s);
      // The host form is made at the first crossing and kept in the StrObj, so passing the same
      // string again costs no conversion.
      if (!so->host.get()) so->host = h::String::fromUtf8(so->s);
      if (want && want->k == TK::Variant) {
        // The boxed form is kept as well. If boxing gives nothing, the plain string below is
        // passed instead.
        if (!so->variant) so->variant = I.rt->box(h::Value(so->host));
        if (so->variant) return h::Value::variant(so->variant);
      }
      return h::Value(so->host);
    }
    case Tag::Obj: break;
  }
  Obj* o = v.o();
  switch (o->kind) {
    case ObjKind::Host: return h::Value(static_cast<HostObj*>(o)->obj);
    case ObjKind::Script: {
      const Value& hp = static_cast<ScriptObj*>(o)->host;
      if (hp.isObj()) return h::Value(static_cast<HostObj*>(hp.o())->obj);
      // Tells two cases apart: a class with a plug-in base whose Super.Constructor has not run
      // yet, and a class that has no plug-in base at all.
      if (static_cast<ScriptObj*>(o)->cls->hostBase)
        in.raise("NilObjectException", "the plug-in part of this " + static_cast<ScriptObj*>(o)->cls->name +
                                           " is not constructed yet");
      in.raise("TypeMismatchException", "a " + static_cast<ScriptObj*>(o)->cls->name +
                                            " cannot be passed to a plug-in: it is a class of the script");
    }
    case ObjKind::Array: {
      auto* a = static_cast<ArrayObj*>(o);
      // The parameter's element type is used if it is specific. For Variant or Object the array's
      // own type is taken, so that an Integer array passed to a Variant() parameter becomes a host
      // array of Integer, not of Object.
      const Type* elem = want && want->k == TK::Array ? want->elem : a->elem;
      if (elem->k == TK::Variant || elem->k == TK::Object) elem = a->elem;
      std::string cls = elem->k == TK::Host ? elem->name : std::string();
      h::Array ha = h::Array::create(elementFor(elem), -1, cls);
      // The host receives a new array with converted elements. What it adds or replaces there does
      // not show in the script's array, unless the argument is ByRef and is stored back after the
      // call.
      for (const Value& e : a->v) ha.append(toHost(I, in, convertTo(in, e, elem), elem));
      return h::Value(static_cast<h::Object>(ha));
    }
    case ObjKind::Native: {
      if (HostBuiltinObj* b = asHostBuiltin(o)) return h::Value(b->obj);
      break;
    }
    case ObjKind::String: break;
  }
  in.raise("TypeMismatchException", typeName(v) + " cannot be passed to a plug-in");
}

// The argument of one call: like toHost, but a string, variant or host
// object is lent from `v` (its kept host forms) without a reference of its
// own; the caller holds `v` until the call returns.
static h::Value toHostArg(HostBinding::Impl& I, Interp& in, const Value& v, const Type* want) {
  if (v.tag() == Tag::Str) {
    StrObj* so = v.strObj();
    // toHost does not keep a host form for an empty string, so there is nothing in the StrObj to
    // lend.
    if (so->s.empty()) return toHost(I, in, v, want);
    if (!so->host.get()) so->host = h::String::fromUtf8(so->s);
    if (want && want->k == TK::Variant) {
      if (!so->variant) so->variant = I.rt->box(h::Value(so->host));
      if (so->variant) return h::Value::borrowedVariant(so->variant);
    }
    return h::Value::borrowed(so->host);
  }
  if (v.tag() == Tag::Obj) {
    if (const h::Object* o = hostPart(v)) return h::Value::borrowed(*o);
    if (HostBuiltinObj* b = asHostBuiltin(v.o())) return h::Value::borrowed(b->obj);
  }
  // Reached by numbers, booleans, Nil and arrays, whose host form is made on the spot and owned by
  // the result, and by objects that toHost refuses with an exception.
  return toHost(I, in, v, want);
}

// ---- Dictionary items ----

// The binding used without plug-ins: it only reaches the host's own objects.
static HostBinding::Impl& itemImpl() {
  // The fallback has no interpreter and no owners. It is enough for converting values and for
  // items of the host's own objects.
  if (g_impl) return *g_impl;
  static HostBinding::Impl* fallback = [] {
    auto* i = new HostBinding::Impl;  // lives as long as the host
    i->rt = &h::Runtime::shared();
    return i;
  }();
  return *fallback;
}

// Script object -> the Opaque host object that carries it, while it lives
// (the Opaque holds a reference on it; the interpreter runs on one thread).
static std::unordered_map<Obj*, REALobjectStruct*>& carriers() {
  static std::unordered_map<Obj*, REALobjectStruct*> m;
  return m;
}

static void releaseCarried(void* p) {
  auto* o = static_cast<Obj*>(p);
  // The entry goes first: decRef may end the object, and its address could then be given to a new
  // one, which would find a stale carrier.
  carriers().erase(o);
  decRef(o);
}

static h::Object carrierOf(Obj* o) {
  auto it = carriers().find(o);
  // The map holds a bare pointer, so a reference is taken for the caller. Reusing the carrier
  // means the host sees one object however often the same script object is stored.
  if (it != carriers().end()) return h::Object::retain(it->second);
  // Pairs with the decRef in releaseCarried, and keeps the script object alive as long as the host
  // holds its carrier.
  incRef(o);
  h::Object c = itemImpl().rt->newOpaque(o, releaseCarried);
  carriers()[o] = c.get();
  return c;
}

h::Value HostBinding::itemToHost(Interp& in, const Value& v) {
  if (v.isObj()) {
    Obj* o = v.o();
    // Objects without a host form, such as arrays or instances of pure script classes, travel
    // inside a carrier. An array stored as an item therefore comes back as the very same array,
    // while toHost would have copied it.
    bool hostForm = o->kind == ObjKind::Host || asHostBuiltin(o) != nullptr ||
                    (o->kind == ObjKind::Script && static_cast<ScriptObj*>(o)->host.isObj());
    if (!hostForm) return h::Value(carrierOf(o));
  }
  return toHost(itemImpl(), in, v, nullptr);
}

Value HostBinding::itemToScript(const h::Value& v) { return toScript(itemImpl(), v, &types::Variant); }

// Runs a host call, turning host exceptions into script exceptions.
template <class F>
static auto guarded(HostBinding::Impl& I, Interp& in, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const h::ScriptException& e) {
    // The exception object itself is handed on, and if it belongs to a script object, the script
    // catches that object. A HostError has only a text, so it becomes a new RuntimeException.
    // Other C++ exceptions pass through unchanged.
    Value exc = objectToScript(I, e.exception());
    throw ScriptThrow{std::move(exc), in.trace()};
  } catch (const h::HostError& e) {
    in.raise("RuntimeException", e.what());
  }
}

// The host object of a script value, borrowed from it: valid while the
// caller holds `v` (a call takes no reference of its own on its receiver).
h::Value HostBinding::builtinCall(Interp& in, const h::Object& o, std::string_view method,
                                  std::initializer_list<h::Value> args) {
  // The elements of an initializer list are const, while the host call takes a span it may write
  // to, hence the copy.
  std::vector<h::Value> a(args);
  return guarded(itemImpl(), in, [&] { return o.call(method, std::span<h::Value>(a)); });
}

h::Value HostBinding::builtinGet(Interp& in, const h::Object& o, std::string_view property) {
  return guarded(itemImpl(), in, [&] { return o.get(property); });
}

void HostBinding::builtinSet(Interp& in, const h::Object& o, std::string_view property, const h::Value& v) {
  guarded(itemImpl(), in, [&] { o.set(property, v); });
}

void HostBinding::builtinAssign(Interp& in, const h::Object& o, std::string_view method,
                                std::initializer_list<h::Value> args, const h::Value& v) {
  std::vector<h::Value> a(args);
  guarded(itemImpl(), in, [&] { o.assign(method, std::span<h::Value>(a), v); });
}

static const h::Object& needHost(Interp& in, const Value& v, const std::string& member) {
  // The reference leads into the object v refers to. Callers therefore keep the receiver in a
  // local until the host call has returned.
  if (const h::Object* o = hostPart(v)) return *o;
  if (v.isNil()) in.raise("NilObjectException", "the object is Nil (using '" + member + "')");
  if (v.isObj() && v.kind() == ObjKind::Script)
    in.raise("NilObjectException", "the plug-in part of this " + static_cast<ScriptObj*>(v.o())->cls->name +
                                       " is not constructed yet (using '" + member + "')");
  in.raise("TypeMismatchException", typeName(v) + " has no member '" + member + "'");
}

// ---- executable nodes -------------------------------------------------------------

namespace {

// The host's Method for the receiver class and the kinds of the arguments.
struct CallCache {
  // Holds the last lookup of one call site and counts only while m is set. A site that alternates
  // between classes or kinds looks up again at each change.
  const void* cls = nullptr;
  uint64_t kinds = ~uint64_t(0);
  h::Method m;
};

uint64_t kindsOf(std::span<const h::Value> args) {
  // Packs the call's shape into one number: the argument count in the lowest 4 bits, then 4 bits
  // per argument. Two arguments whose kinds are numbered 2 and 5 give 2 + (2 << 4) + (5 << 8) =
  // 0x522. Kind numbers must stay below 16, or they would spill into the next argument's bits.
  uint64_t k = args.size();
  for (size_t i = 0; i < args.size() && i < 14; ++i) k |= uint64_t(args[i].kind()) << (4 * (i + 1));
  return k;
}

// Shared by HostArgs and HeldValues. HostCallExpr::eval relies on it to keep HeldValues within its
// space.
constexpr size_t kInline = 8;

// The arguments of one host call: up to kInline in place, only as many made
// (and ended) as the call has: a host value's destructor is a call into the
// host library, which a call with few arguments should not pay for the rest.
struct HostArgs {
  alignas(h::Value) unsigned char inl[kInline * sizeof(h::Value)];
  std::vector<h::Value> heap;
  std::span<h::Value> span;
  explicit HostArgs(size_t n) {
    if (n > kInline) {
      heap.resize(n);
      span = std::span<h::Value>(heap);
    } else {
      auto* first = reinterpret_cast<h::Value*>(inl);
      // The buffer is raw bytes, so the values have to be constructed in place before anything is
      // assigned to them.
      for (size_t k = 0; k < n; ++k) new (first + k) h::Value();
      span = std::span<h::Value>(first, n);
    }
  }
  ~HostArgs() {
    // An empty heap means the values lie in inl and must be ended by hand. Otherwise the vector
    // ends them.
    if (heap.empty())
      for (h::Value& v : span) v.~Value();
  }
  // span points into the object's own storage, so a copy would refer to the arguments of the
  // original.
  HostArgs(const HostArgs&) = delete;
  HostArgs& operator=(const HostArgs&) = delete;
};

// Script values held for the length of a call, up to kInline, only as many
// made and ended as were added.
struct HeldValues {
  alignas(Value) unsigned char inl[kInline * sizeof(Value)];
  size_t n = 0;
  // At most kInline values may be added, and the caller has to see to that. The values do not
  // move, so the reference stays valid until the HeldValues ends.
  const Value& add(Value v) { return *new (reinterpret_cast<Value*>(inl) + n++) Value(std::move(v)); }
  ~HeldValues() {
    for (size_t k = 0; k < n; ++k) reinterpret_cast<Value*>(inl)[k].~Value();
  }
};

struct HostPropExpr final : HostExprBase {
  ExprP self;  // null: Me
  h::Property prop;
  std::string name;
  Value eval(Interp& in, Frame& f) override {
    HostBinding::Impl& I = *in.host->impl();
    // Keeps the receiver alive for the access, because o below refers into it.
    Value sv = self ? self->eval(in, f) : f.self;
    const h::Object& o = needHost(in, sv, name);
    h::Value r = guarded(I, in, [&] { return prop.get(o); });
    // The host may have run script event handlers during the call. Their exceptions cannot travel
    // through the host, so deliverEvent leaves them in pending, and they are raised here, back in
    // script code.
    in.checkPending();
    return toScript(I, r, type);
  }
  void store(Interp& in, Frame& f, Value v) override {
    HostBinding::Impl& I = *in.host->impl();
    Value sv = self ? self->eval(in, f) : f.self;
    const h::Object& o = needHost(in, sv, name);
    h::Value hv = toHost(I, in, v, type);
    guarded(I, in, [&] { prop.set(o, hv); });
    in.checkPending();
  }
  bool isStorable() const override { return !prop.readOnly(); }
};

struct HostCallExpr final : HostExprBase {
  ExprP self;  // null: Me
  bool shared = false;
  h::Class cls;  // for shared methods
  std::string name;
  ExprList args;
  std::vector<const Type*> argTypes;  // declared types when one overload fits
  // Argument position and the expression to store back into. The pointers refer to nodes owned by
  // args.
  std::vector<std::pair<int, Expr*>> byref;
  bool assignable = false;
  const Type* assignType = &types::Variant;
  CallCache cache;
  // The last string result and its script value: a call that answers the
  // same text again (a constant) gives the same script string, which keeps
  // the host string, and through it the native string, made the first time.
  h::String lastString;
  Value lastResult;

  h::Method lookup(Interp& in, const h::Class& c, std::span<const h::Value> hv) {
    uint64_t k = kindsOf(hv);
    // The method depends on the receiver's run-time class and on the actual kinds of the values,
    // so both must match before the kept one is used.
    if (cache.m && cache.cls == c.impl() && cache.kinds == k) return cache.m;
    h::Method m = shared ? c.sharedMethod(name, hv) : c.method(name, hv);
    if (!m) {
      std::string kinds;
      // Lists the kinds actually passed, so the message ends in something like "accepts (String,
      // Integer)" with the host's names for them.
      for (const h::Value& a : hv) kinds += (kinds.empty() ? "" : ", ") + std::string(h::Value::kindName(a.kind()));
      in.raise("TypeMismatchException", "no version of '" + name + "' of " + std::string(c.name()) +
                                            " accepts (" + kinds + ")");
    }
    cache = {c.impl(), k, m};
    return m;
  }

  Value eval(Interp& in, Frame& f) override {
    HostBinding::Impl& I = *in.host->impl();
    // A shared method has no receiver, and invoke gets this empty object instead.
    static const h::Object kNone;
    const h::Object* receiver = &kNone;
    Value sv;  // holds the receiver for the call
    if (!shared) {
      sv = self ? self->eval(in, f) : f.self;
      receiver = &needHost(in, sv, name);
    }
    const h::Object& o = *receiver;
    HostArgs ha(args.size());
    // The script values of the arguments, held for the call so that their
    // host forms can be lent to it.
    HeldValues held;
    for (size_t k = 0; k < args.size(); ++k) {
      const Type* want = k < argTypes.size() ? argTypes[k] : nullptr;
      // The first eight arguments are held here and lent. A ninth has no place in held, and its
      // script value ends with the statement, so toHost makes a host value that owns what it
      // needs.
      if (k < kInline) {
        ha.span[k] = toHostArg(I, in, held.add(args[k]->eval(in, f)), want);
      } else {
        ha.span[k] = toHost(I, in, args[k]->eval(in, f), want);
      }
    }
    // The class is taken from the object, not from the static type, so a method redefined in a
    // subclass is the one that is called.
    h::Class c = shared ? cls : o.cls();
    h::Method m = lookup(in, c, ha.span);
    h::Value r = guarded(I, in, [&] { return m.invoke(o, ha.span); });
    // The host has written the new values into its argument slots, and they are converted to each
    // variable's type and stored. This comes before checkPending, so the variables are updated
    // even if an event handler left an exception. If the call itself failed, guarded has already
    // thrown.
    for (auto& [k, target] : byref) target->store(in, f, toScript(I, ha.span[size_t(k)], target->type));
    in.checkPending();
    if (REALstringStruct* s = r.rawString()) {
      // Compared in place (the string's public words), without taking a
      // reference on it.
      const REALstringStruct* last = lastString.get();
      // The same host string is recognised by its pointer. Otherwise encoding, length and bytes
      // must all agree, and a length of 0 skips the byte comparison.
      if (last != nullptr &&
          (s == last || (s->encoding == last->encoding && s->length == last->length &&
                         (s->length == 0 || std::memcmp(s->buffer, last->buffer, s->length) == 0))))
        return lastResult;
      lastResult = toScript(I, r, type);
      lastString = r.stringHandle();
      return lastResult;
    }
    return toScript(I, r, type);
  }

  void store(Interp& in, Frame& f, Value v) override {
    HostBinding::Impl& I = *in.host->impl();
    Value sv = self ? self->eval(in, f) : f.self;
    const h::Object& o = needHost(in, sv, name);
    HostArgs ha(args.size());
    for (size_t k = 0; k < args.size(); ++k)
      ha.span[k] = toHost(I, in, args[k]->eval(in, f), k < argTypes.size() ? argTypes[k] : nullptr);
    // The receiver and the arguments are evaluated before the assigned value is converted, so an
    // error in them is reported first.
    h::Value hv = toHost(I, in, v, assignType);
    // Goes by name, so the host chooses the assignment form. The call cache is not used here.
    guarded(I, in, [&] { o.assign(name, ha.span, hv); });
    in.checkPending();
  }
  bool isStorable() const override { return assignable; }
};

struct HostConstructExpr final : HostExprBase {
  h::Class cls;          // New T(args)
  bool super = false;    // Super.Constructor(args): the script object's plug-in part
  ExprList args;
  std::vector<const Type*> argTypes;  // declared types the constructors agree on
  Value eval(Interp& in, Frame& f) override {
    HostBinding::Impl& I = *in.host->impl();
    HostArgs ha(args.size());
    for (size_t k = 0; k < args.size(); ++k)
      ha.span[k] = toHost(I, in, args[k]->eval(in, f), k < argTypes.size() ? argTypes[k] : nullptr);
    if (!super) {
      h::Object o = guarded(I, in, [&] { return cls.newInstance(ha.span); });
      in.checkPending();
      return objectToScript(I, o);
    }
    auto* so = static_cast<ScriptObj*>(f.self.o());
    // Each script object gets one plug-in part. A second Super.Constructor would leave the first
    // host object without its owner.
    if (so->host.isObj()) in.raise("UnsupportedOperationException", "the plug-in part of this " + so->cls->name + " is already constructed");
    std::vector<Value> none;
    in.host->attachInstance(in, f.self, none, false);
    std::vector<h::Value> hv(ha.span.begin(), ha.span.end());
    // prepareSubclass must have registered the script class before an instance reaches this point.
    auto it = I.subclasses.find(so->cls);
    h::Object o = guarded(I, in, [&] { return it->second.newInstance(hv); });
    // Entered once the host constructor has returned. Events raised while it runs find no owner
    // yet, and deliverEvent answers them with an empty value.
    I.owners[o.get()] = so;
    so->host = Value::object(new HostObj(o));
    in.checkPending();
    return Value();
  }
};

}  // namespace

// ---- compile time -------------------------------------------------------------------

HostClassInfo* HostBinding::findClass(const std::string& lname) const {
  if (!impl_) return nullptr;
  h::Class c = impl_->rt->findClass(lname);
  if (!c) return nullptr;
  return impl_->info(c);
}

const Type* HostBinding::typeOf(HostClassInfo* cls) const { return cls->type.get(); }
const std::string& HostBinding::nameOf(HostClassInfo* cls) const { return cls->name; }

// Answers the class's own declarations first, then those of its superclasses, so the first entry
// is the nearest one. The pointers stay valid because the lists do not change after Impl::info has
// built them.
static std::vector<const Decl*> declsNamed(HostClassInfo* cls, const std::string& ln, bool shared) {
  std::vector<const Decl*> r;
  for (HostClassInfo* c = cls; c; c = c->super)
    for (const Decl& d : shared ? c->sharedMethods : c->methods)
      if (d.lname == ln) r.push_back(&d);
  return r;
}

static ExprP placeholder(const SrcLoc& loc) {
  // Stands in for an expression after an error was reported, so that compiling can go on. Null is
  // kept for another meaning: the class has no such member.
  auto l = std::make_unique<LiteralExpr>();
  l->loc = loc;
  return l;
}

// Of the overloads that take this many arguments, those whose parameters
// accept the arguments' static types (all of them when none does: the host
// then reports the mismatch when it runs).
static std::vector<const Decl*> narrowByTypes(CompilerServices& cs, const std::vector<const Decl*>& fit,
                                              const ExprList* args) {
  if (!args || fit.size() < 2) return fit;
  std::vector<const Decl*> typed;
  for (const Decl* d : fit) {
    bool ok = true;
    // Just the arguments present are checked; optional parameters beyond them do not matter. With
    // f(s as String) and f(n as Integer), an Integer argument leaves the second, as long as
    // accepts refuses Integer for String.
    for (size_t k = 0; k < args->size() && k < d->params.size() && ok; ++k)
      ok = cs.accepts((*args)[k]->type, cs.declType(d->params[k].type));
    if (ok) typed.push_back(d);
  }
  return typed.empty() ? fit : typed;
}

// The declared type of each argument position that the overloads agree on
// (Variant where they differ), and the arguments converted to it.
static std::vector<const Type*> coerceArgs(CompilerServices& cs, const std::vector<const Decl*>& fit, ExprList& args,
                                           const std::string& name) {
  std::vector<const Type*> want(args.size(), nullptr);
  for (size_t k = 0; k < args.size(); ++k) {
    for (const Decl* d : fit)
      if (k < d->params.size()) {
        const Type* t = cs.declType(d->params[k].type);
        // For overloads (Integer, String) and (Integer, Double) the wanted types are Integer and
        // Variant. The first argument is converted while compiling, and the second keeps its own
        // type so that the host can choose by it. Once a position is Variant it stays so.
        want[k] = !want[k] ? t : (want[k] == t ? t : &types::Variant);
      }
    if (want[k] && want[k] != &types::Variant && want[k]->k != TK::Object)
      args[k] = cs.coerce(std::move(args[k]), want[k], "argument " + std::to_string(k + 1) + " of '" + name + "'");
  }
  return want;
}

// Answers null only when no method has this name, so the caller can look elsewhere. In the other
// cases it answers a node, if need be a placeholder after reporting the error.
static ExprP buildCall(CompilerServices& cs, HostBinding::Impl& I, ExprP self, HostClassInfo* cls, bool shared,
                       const std::string& name, ExprList* args, bool store, const SrcLoc& loc) {
  std::string ln = lower(name);
  std::vector<const Decl*> all = declsNamed(cls, ln, shared);
  if (all.empty()) return nullptr;
  size_t n = args ? args->size() : 0;
  std::vector<const Decl*> fit;
  for (const Decl* d : all) {
    if (store) {
      // Two assignment forms count. A method with a setter takes exactly the written arguments.
      // One with an assigns parameter has one more: for "cell(r as Integer, c as Integer, assigns
      // v as String)", t.cell(1, 2) = "x" gives n = 2 and 3 - 1 = 2 fits.
      if ((d->hasSetter && d->params.size() == n) || (d->assignsLast() && d->params.size() - 1 == n)) fit.push_back(d);
    } else if (!d->assignsLast() && n >= d->required() && n <= d->params.size()) {
      fit.push_back(d);
    }
  }
  if (fit.empty() && !store && n == 1) {
    // book.people(0): an element of the array a method without parameters answers.
    for (const Decl* d : all)
      if (d->params.empty() && !d->ret.empty() && cs.declType(d->ret)->k == TK::Array) {
        // Calls itself without arguments, which the parameterless method just found fits, and then
        // applies the written argument as the index.
        ExprP whole = buildCall(cs, I, std::move(self), cls, shared, name, nullptr, false, loc);
        auto ix = std::make_unique<IndexExpr>();
        ix->loc = loc;
        ix->type = whole->type->elem;
        ix->arr = std::move(whole);
        ix->idx = cs.coerce(std::move((*args)[0]), &types::Integer, "an array index");
        return ix;
      }
  }
  if (fit.empty()) {
    if (store) cs.error(loc, "cannot assign to '" + name + "': no version of it has an assignment form with " + std::to_string(n) + " argument" + (n == 1 ? "" : "s"));
    else if (all.size() == 1) {
      const Decl* d = all[0];
      size_t mn = d->required(), mx = d->params.size();
      std::string cnt = mn == mx ? std::to_string(mn) : std::to_string(mn) + " to " + std::to_string(mx);
      cs.error(loc, "'" + name + "' takes " + cnt + " argument" + (mx == 1 && mn == mx ? "" : "s") + ", found " + std::to_string(n));
    } else {
      cs.error(loc, "no version of '" + name + "' takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s"));
    }
    return placeholder(loc);
  }
  if (!store) fit = narrowByTypes(cs, fit, args);
  auto call = std::make_unique<HostCallExpr>();
  call->loc = loc;
  call->self = std::move(self);
  call->shared = shared;
  call->cls = cls->cls;
  call->name = name;
  const Type* ret = fit[0]->ret.empty() ? &types::Void : cs.declType(fit[0]->ret);
  for (const Decl* d : fit) {
    const Type* r = d->ret.empty() ? &types::Void : cs.declType(d->ret);
    // The overload is chosen at run time, so a static result type is possible only if all the
    // candidates agree on it.
    if (r != ret) ret = &types::Variant;
  }
  call->type = store ? &types::Variant : ret;
  if (store) {
    const Decl* d = fit[0];
    // The type of the value on the right side: that of the assigns parameter, or for a setter the
    // type the method returns.
    call->assignType = d->assignsLast() ? cs.declType(d->params.back().type) : cs.declType(d->ret);
    call->type = call->assignType;
    call->assignable = true;
  }
  for (size_t k = 0; k < n; ++k) {
    ExprP a = std::move((*args)[k]);
    bool anyByref = false;
    const Type* want = nullptr;
    for (const Decl* d : fit) {
      if (k < d->params.size()) {
        anyByref = anyByref || d->params[k].byref;
        const Type* t = cs.declType(d->params[k].type);
        want = !want ? t : (want == t ? want : &types::Variant);
      }
    }
    // A ByRef argument is checked but not converted. A conversion would put a new expression in
    // place of the variable, and there would be nothing to store the result into. One ByRef
    // overload among the candidates is enough to demand a variable.
    if (anyByref) {
      if (!a->isStorable()) cs.error(a->loc, "the ByRef argument " + std::to_string(k + 1) + " of '" + name + "' must be a variable");
      else if (want && want != &types::Variant && !a->type->isDynamic() && a->type != want)
        cs.error(a->loc, "the ByRef argument " + std::to_string(k + 1) + " of '" + name + "' must be a variable of type " +
                             want->name + ", found " + a->type->name);
      // Taken before the move below. Moving hands over ownership of the node but leaves it where
      // it is, so the pointer stays valid.
      call->byref.emplace_back(int(k), a.get());
      call->argTypes.push_back(want);
      call->args.push_back(std::move(a));
      continue;
    }
    if (want && want != &types::Variant && want->k != TK::Object) a = cs.coerce(std::move(a), want, "argument " + std::to_string(k + 1) + " of '" + name + "'");
    call->argTypes.push_back(want);
    call->args.push_back(std::move(a));
  }
  (void)I;
  return call;
}

ExprP HostBinding::member(CompilerServices& cs, ExprP self, HostClassInfo* cls, const std::string& name,
                          ExprList* args, bool store, const SrcLoc& loc) {
  if (!impl_) return nullptr;
  // Properties come first, so one hides a method of the same name.
  h::Property prop = cls->cls.property(name);
  if (prop) {
    auto p = std::make_unique<HostPropExpr>();
    p->loc = loc;
    p->self = std::move(self);
    p->prop = prop;
    p->name = name;
    p->type = cs.declType(std::string(prop.type()));
    // Arguments after a property can only be an index into its array. Empty brackets are accepted
    // and mean the property itself.
    if (args && !args->empty()) {
      if (p->type->k != TK::Array) {
        cs.error(loc, "'" + name + "' is a property and takes no arguments");
        return placeholder(loc);
      }
      if (args->size() != 1) {
        cs.error(loc, "an array takes one index");
        return placeholder(loc);
      }
      auto ix = std::make_unique<IndexExpr>();
      ix->loc = loc;
      ix->type = p->type->elem;
      ix->arr = std::move(p);
      ix->idx = cs.coerce(std::move((*args)[0]), &types::Integer, "an array index");
      return ix;
    }
    if (store && prop.readOnly()) cs.error(loc, "property '" + name + "' is read-only");
    return p;
  }
  return buildCall(cs, *impl_, std::move(self), cls, false, name, args, store, loc);
}

// Covers properties and instance methods, inherited ones included, but not shared methods or
// constants.
bool HostBinding::hasMember(HostClassInfo* cls, const std::string& name) const {
  if (!impl_) return false;
  return bool(cls->cls.property(name)) || !declsNamed(cls, lower(name), false).empty();
}

ExprP HostBinding::shared(CompilerServices& cs, HostClassInfo* cls, const std::string& name, ExprList* args,
                          bool store, const SrcLoc& loc) {
  if (!impl_) return nullptr;
  std::string ln = lower(name);
  for (HostClassInfo* c = cls; c; c = c->super) {
    for (const std::string& k : c->constantNames) {
      if (k != ln) continue;
      if (store) {
        cs.error(loc, "cannot assign to constant '" + name + "'");
        return placeholder(loc);
      }
      // The value is read while compiling and placed in the program as a literal, so using a
      // constant costs no host call at run time.
      h::Value v = cls->cls.constant(name);
      auto l = std::make_unique<LiteralExpr>();
      l->loc = loc;
      l->v = toScript(*impl_, v, nullptr);
      l->type = l->v.isInt() ? &types::Integer : l->v.isDbl() ? &types::Double : l->v.isStr() ? &types::String : &types::Variant;
      // Even empty brackets are reported, because args is then set although it holds nothing.
      if (args) cs.error(loc, "constant '" + name + "' takes no arguments");
      return l;
    }
  }
  return buildCall(cs, *impl_, nullptr, cls, true, name, args, store, loc);
}

// Checks the number of arguments against the constructors and converts the
// arguments to the parameter types of those that fit (a String for a
// MemoryBlock parameter, numbers); answers the types wanted per argument.
static std::vector<const Type*> checkConstructorArgs(CompilerServices& cs, HostClassInfo* cls, ExprList& args,
                                                     const SrcLoc& loc) {
  // Includes the constructors of the superclasses, since declsNamed walks up the chain.
  std::vector<const Decl*> ctors = declsNamed(cls, "constructor", false);
  size_t n = args.size();
  if (ctors.empty()) {
    if (n) cs.error(loc, "'" + cls->name + "' has no constructor that takes arguments");
    // With an empty list, the run-time conversion finds no wanted type and passes each value by
    // its own kind.
    return {};
  }
  std::vector<const Decl*> fit;
  for (const Decl* d : ctors)
    if (n >= d->required() && n <= d->params.size()) fit.push_back(d);
  if (fit.empty()) {
    cs.error(loc, "no constructor of '" + cls->name + "' takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s"));
    return {};
  }
  return coerceArgs(cs, narrowByTypes(cs, fit, &args), args, "Constructor");
}

ExprP HostBinding::newInstance(CompilerServices& cs, HostClassInfo* cls, ExprList& args, const SrcLoc& loc) {
  if (!impl_) return nullptr;
  std::vector<const Type*> want = checkConstructorArgs(cs, cls, args, loc);
  auto n = std::make_unique<HostConstructExpr>();
  n->argTypes = std::move(want);
  n->loc = loc;
  n->type = cls->type.get();
  n->cls = cls->cls;
  // Moved only now, after checkConstructorArgs has replaced arguments with their converted forms
  // in place.
  n->args = std::move(args);
  return n;
}

ExprP HostBinding::superConstructor(CompilerServices& cs, HostClassInfo* cls, ExprList& args, const SrcLoc& loc) {
  if (!impl_) return nullptr;
  std::vector<const Type*> want = checkConstructorArgs(cs, cls, args, loc);
  auto n = std::make_unique<HostConstructExpr>();
  n->argTypes = std::move(want);
  n->loc = loc;
  n->type = &types::Void;
  // The node's cls stays empty. At run time the class comes from the script object, through
  // Impl::subclasses, because the instance must belong to the host subclass and not to the
  // plug-in's own class.
  n->super = true;
  n->args = std::move(args);
  return n;
}

bool HostBinding::event(CompilerServices& cs, HostClassInfo* cls, const std::string& lname,
                        std::vector<const Type*>& params, const Type*& ret) const {
  for (HostClassInfo* c = cls; c; c = c->super)
    for (const Decl& d : c->events)
      if (d.lname == lname) {
        // The nearest declaration wins. When the event is not found, params and ret are left
        // untouched.
        params.clear();
        for (const DParam& p : d.params) params.push_back(cs.declType(p.type));
        ret = d.ret.empty() ? &types::Void : cs.declType(d.ret);
        return true;
      }
  return false;
}

// ---- run-time subclasses and events -------------------------------------------------

static h::Value deliverEvent(HostBinding::Impl& I, const h::Object& self, Function* fn, std::span<h::Value> args) {
  Interp* in = I.in;
  if (!in) return h::Value();
  auto it = I.owners.find(self.get());
  if (it == I.owners.end()) return h::Value();
  // Holds the script object, so it outlives the handler even if the handler drops the last other
  // reference.
  Value sv = Value::object(it->second);
  std::vector<Value> argv;
  // The handler's own parameter list sets the count. With three parameters and two arguments from
  // the host, the third gets its type's default, and surplus arguments are ignored.
  for (size_t k = 0; k < fn->params.size(); ++k)
    argv.push_back(k < args.size() ? toScript(I, args[k], fn->params[k].type) : defaultValue(fn->params[k].type));
  try {
    // Inside the try, because a conversion can raise a script exception, and the host called this
    // function and must not see one.
    for (size_t k = 0; k < argv.size(); ++k) argv[k] = convertTo(*in, argv[k], fn->params[k].type);
    Value r = in->call(fn, sv, argv.data(), int(argv.size()), nullptr);
    if (fn->ret->k != TK::Void) return toHost(I, *in, r, fn->ret);
  } catch (ScriptThrow& t) {
    // The first exception is kept for the next checkPending. A later one that arrives before then
    // is dropped.
    if (!in->pending) in->pending = std::move(t);
  } catch (QuitSignal& q) {
    in->quitCode = q.code;
  } catch (InternalError& e) {
    std::fprintf(stderr, "xkt: internal error in event %s: %s\n", fn->name.c_str(), e.msg.c_str());
  }
  return h::Value();
}

// The delegates attached to the object's event get the object (its script
// object when it has one), then the event's arguments.
static h::Value deliverAttached(HostBinding::Impl& I, const h::Object& self, const std::string& event,
                                std::span<h::Value> args) {
  Interp* in = I.in;
  if (!in) return h::Value();
  auto it = I.attached.find({self.get(), event});
  if (it == I.attached.end()) return h::Value();
  // A copy, since a handler may add or remove handlers and so change or erase the entry while this
  // loop runs.
  std::vector<Value> delegates = it->second.delegates;
  Value sender;
  if (auto o = I.owners.find(self.get()); o != I.owners.end()) sender = Value::object(o->second);
  else sender = Value::object(new HostObj(self));
  h::Value result;
  for (const Value& d : delegates) {
    if (!delegateAlive(d)) continue;
    const Function* fn = static_cast<DelegateObj*>(d.o())->fns[0];
    std::vector<Value> argv{sender};
    // Argument k belongs to parameter k + 1, because the sender comes first.
    for (size_t k = 0; k < args.size(); ++k)
      argv.push_back(toScript(I, args[k], k + 1 < fn->params.size() ? fn->params[k + 1].type : nullptr));
    try {
      Value r = callDelegate(*in, d, argv.data(), int(argv.size()));
      // Each handler runs, and the host gets the answer of the last one that returns a value.
      if (fn->ret->k != TK::Void) result = toHost(I, *in, r, fn->ret);
    } catch (ScriptThrow& t) {
      if (!in->pending) in->pending = std::move(t);
    } catch (QuitSignal& q) {
      in->quitCode = q.code;
    } catch (InternalError& e) {
      std::fprintf(stderr, "xkt: internal error in a handler of %s: %s\n", event.c_str(), e.msg.c_str());
    }
  }
  return result;
}

bool HostBinding::attachHandler(Interp& in, const Value& obj, const std::string& lname, const Value& delegate,
                                bool remove) {
  (void)in;
  if (!impl_) return false;
  const h::Object* op = hostPart(obj);
  if (!op) return false;
  h::Object o = *op;
  Impl* I = impl_;
  // The event's name as the plug-in declares it.
  std::string name;
  for (HostClassInfo* c = I->info(o.cls()); c && name.empty(); c = c->super)
    for (const Decl& d : c->events)
      if (d.lname == lname) name = d.name;
  if (name.empty()) return false;
  auto key = std::make_pair(static_cast<const void*>(o.get()), lname);
  // Makes an entry if there is none, even for a removal. The empty list check below then takes it
  // away again.
  auto& entry = I->attached[key];
  entry.obj = o;
  entry.name = name;
  auto& list = entry.delegates;
  if (remove) {
    for (auto it = list.begin(); it != list.end(); ++it)
      if (sameDelegate(*it, delegate)) {
        // Takes out one match at a time, so a delegate added twice has to be removed twice.
        list.erase(it);
        break;
      }
    if (list.empty()) {
      I->attached.erase(key);
      o.clearEventHandler(name);
    }
    return true;
  }
  // The host holds one handler per object and event. Further delegates only join the list, which
  // deliverAttached reads afresh for each event.
  bool first = list.empty();
  list.push_back(delegate);
  if (first) {
    o.setEventHandler(name, [I, lname](const h::Object& self, std::span<h::Value> args) -> h::Value {
      if (std::this_thread::get_id() != I->thread) {
        std::lock_guard lock(I->queueMutex);
        // The span ends with the host's call, so the arguments are copied. The host gets its empty
        // answer at once, and what the handlers return later from doEvents is not used.
        I->queue.push_back({self, nullptr, std::vector<h::Value>(args.begin(), args.end()), lname});
        return h::Value();
      }
      return deliverAttached(*I, self, lname, args);
    });
  }
  return true;
}

bool HostBinding::prepareSubclass(CompilerServices& cs, ScriptClass* cls) {
  if (!impl_ || !cls->hostBase) return false;
  // A class is defined in the host once, so repeated requests, such as those from several
  // subclasses, end here.
  if (impl_->subclasses.count(cls)) return true;
  std::string superName;
  if (cls->super && cls->super->hostBase) {
    if (!prepareSubclass(cs, cls->super)) return false;
    // The name is asked of the host class made for the superclass, so the new class derives from
    // that one and inherits its event handlers' class, not the plug-in's base directly.
    superName = std::string(impl_->subclasses[cls->super].name());
  } else {
    superName = cls->hostBase->name;
  }
  h::Class sub;
  try {
    sub = impl_->rt->defineSubclass(cls->name, superName, 0);
  } catch (const h::HostError& e) {
    cs.error(cls->loc, std::string("cannot define class '") + cls->name + "' in the host: " + e.what());
    return false;
  }
  impl_->subclasses[cls] = sub;
  Impl* I = impl_;
  for (auto& e : cls->events) {
    Function* fn = e.get();
    // Events marked scriptEvent are not handed to the host; only the remaining handlers are
    // registered there.
    if (fn->scriptEvent) continue;
    sub.setEventHandler(fn->name, [I, fn](const h::Object& self, std::span<h::Value> args) -> h::Value {
      if (std::this_thread::get_id() != I->thread) {
        // Events raised on another thread wait for the script's next DoEvents.
        std::lock_guard lock(I->queueMutex);
        I->queue.push_back({self, fn, std::vector<h::Value>(args.begin(), args.end()), std::string()});
        return h::Value();
      }
      return deliverEvent(*I, self, fn, args);
    });
  }
  return true;
}

void HostBinding::attachInstance(Interp& in, Value& obj, std::vector<Value>& args, bool runConstructor) {
  if (!runConstructor) return;  // the script's constructor makes the plug-in part
  auto* so = static_cast<ScriptObj*>(obj.o());
  auto it = impl_->subclasses.find(so->cls);
  if (it == impl_->subclasses.end()) in.raise("UnsupportedOperationException", "class " + so->cls->name + " has no plug-in part");
  std::vector<h::Value> hv;
  // No wanted types are known here, so each value goes over by its own kind.
  for (const Value& a : args) hv.push_back(toHost(*impl_, in, a, nullptr));
  h::Object o = guarded(*impl_, in, [&] { return it->second.newInstance(hv); });
  impl_->owners[o.get()] = so;
  so->host = Value::object(new HostObj(o));
  in.checkPending();
}

uint64_t HostBinding::addTimer(double milliseconds, std::function<void()> action, bool repeating) {
  if (!impl_) return 0;
  // Negative times become 0 and fractions are cut off: 1.9 waits 1 millisecond.
  auto ms = std::chrono::milliseconds(int64_t(milliseconds < 0 ? 0 : milliseconds));
  return impl_->rt->addTimer(ms, std::move(action), repeating);
}

void HostBinding::removeTimer(uint64_t id) {
  // An id of 0 is what addTimer answers without a binding, and it is ignored here.
  if (impl_ && id) impl_->rt->removeTimer(id);
}

void HostBinding::doEvents(Interp& in, double milliseconds) {
  if (!impl_) return;
  auto drain = [&] {
    std::vector<Impl::Queued> q;
    {
      std::lock_guard lock(impl_->queueMutex);
      // The queue is taken whole under the lock and worked through after it is released. Handlers
      // run script code, which may take long or call doEvents again, and that would wait forever
      // on a lock still held. Events that arrive meanwhile go into the next round.
      q.swap(impl_->queue);
    }
    for (auto& e : q) {
      if (e.fn) deliverEvent(*impl_, e.self, e.fn, e.args);
      else deliverAttached(*impl_, e.self, e.event, e.args);
    }
  };
  // Events already waiting are delivered before the host's loop runs, and the second drain picks
  // up those that other threads queued during it.
  drain();
  guarded(*impl_, in, [&] {
    if (milliseconds <= 0) impl_->rt->yield();
    else impl_->rt->runEventLoop(std::chrono::milliseconds(int64_t(milliseconds)));
  });
  drain();
}

// ---- dynamic members and messages ----------------------------------------------------

bool HostBinding::dynamicMember(Interp& in, const Value& obj, const std::string& lname, Value* args, int n,
                                bool parens, bool store, Value* assigned, Value& result) {
  if (!impl_) return false;
  const h::Object* op = hostPart(obj);
  if (!op) return false;
  h::Object o = *op;
  Impl& I = *impl_;
  h::Property prop = o.cls().property(lname);
  // A property answers only without arguments. With arguments the name is looked up among the
  // methods below. False tells the caller that the object has no such member here, and result is
  // then unchanged.
  if (prop && n == 0) {
    if (store) {
      // With store set, assigned must point to a value, and result is left alone.
      h::Value hv = toHost(I, in, *assigned, nullptr);
      guarded(I, in, [&] { prop.set(o, hv); });
    } else {
      result = toScript(I, guarded(I, in, [&] { return prop.get(o); }), nullptr);
    }
    in.checkPending();
    return true;
  }
  HostClassInfo* info = I.info(o.cls());
  if (declsNamed(info, lname, false).empty()) return false;
  (void)parens;
  std::vector<h::Value> hv;
  for (int k = 0; k < n; ++k) hv.push_back(toHost(I, in, args[k], nullptr));
  if (store) {
    h::Value val = toHost(I, in, *assigned, nullptr);
    guarded(I, in, [&] { o.assign(lname, hv, val); });
  } else {
    h::Value r = guarded(I, in, [&] { return o.call(lname, hv); });
    result = toScript(I, r, nullptr);
  }
  in.checkPending();
  return true;
}

std::string HostBinding::exceptionMessage(Interp& in, const Value& exc) {
  (void)in;
  const h::Object* o = hostPart(exc);
  if (!o || !impl_) return "";
  try {
    // The message may be a property or a method, so both are tried in turn. A HostError here just
    // means that this way did not work, and if neither gives a string the answer is empty.
    h::Value m = o->get("Message");
    if (m.isString()) return m.toString();
  } catch (const h::HostError&) {
  }
  try {
    h::Value m = o->call("Message");
    if (m.isString()) return m.toString();
  } catch (const h::HostError&) {
  }
  return "";
}

}  // namespace xkt::script
