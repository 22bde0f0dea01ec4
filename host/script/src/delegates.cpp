// Delegates (AddressOf, WeakAddressOf), events of script classes (Event
// declarations, RaiseEvent) and handlers attached at run time (AddHandler,
// RemoveHandler), for script objects and for plug-in objects alike.
#include "delegates.h"

#include <unordered_map>

#include "host_binding.h"
#include "natives.h"

namespace xkt::script {

namespace {

// Weak delegates by the object they point at, so that the object's end can
// clear them.
std::unordered_multimap<const Obj*, DelegateObj*>& weakTargets() {
  // Allocated once and never freed, so a delegate or object destroyed during program exit still
  // finds a live map.
  static auto* m = new std::unordered_multimap<const Obj*, DelegateObj*>();
  return *m;
}

// Several delegates can point at one object, so the loop erases only the entry that holds this
// delegate. A null weakTarget means there is no entry: the delegate is strong, or objectEnded has
// already cleared it.
void forgetWeak(DelegateObj* d) {
  if (!d->weakTarget) return;
  auto range = weakTargets().equal_range(d->weakTarget);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == d) {
      weakTargets().erase(it);
      break;
    }
  d->weakTarget = nullptr;
}

}  // namespace

// Without this, the map would keep a pointer to a dead delegate, and objectEnded would later write
// through it.
DelegateObj::~DelegateObj() { forgetWeak(this); }

NativeClass& delegateClass() {
  static NativeClass c = [] {
    NativeClass n;
    n.name = "Delegate";
    n.members = {
        {"Invoke", "|VVVVVVVV", &types::Variant,
         [](Interp& in, Value& s, Value* a, int k) { return callDelegate(in, s, a, k); }},
    };
    return n;
  }();
  static bool typed = (giveType(c), true);
  (void)typed;
  return c;
}

// ---- Timer ----------------------------------------------------------------------

static void stopTimer(TimerObj* t) {
  if (t->id && t->in && t->in->host) t->in->host->removeTimer(t->id);
  t->id = 0;
}

// Runs from the host's timer callback. Script exceptions stop here instead of unwinding into the
// host: the first is parked in in->pending, later ones are dropped, and the remaining handlers
// still run.
static void fireTimer(TimerObj* t) {
  Interp* in = t->in;
  if (!in) return;
  // Cleared before the handlers run, so a handler that sets RunMode or Enabled starts a new timer
  // whose mode and id are not overwritten afterwards.
  if (t->mode == 1) {
    t->mode = 0;
    t->id = 0;  // a one-shot host timer is gone once it has fired
  }
  Value self = Value::object(t);  // alive while its handlers run
  // A copy, because a handler may add or remove handlers of this timer while the loop runs.
  std::vector<Value> handlers = t->handlers;
  for (const Value& d : handlers) {
    if (!delegateAlive(d)) continue;
    // A fresh copy for each handler, since callDelegate writes ByRef parameters back into its
    // argument array.
    Value arg = self;
    try {
      callDelegate(*in, d, &arg, 1);
    } catch (ScriptThrow& e) {
      if (!in->pending) in->pending = std::move(e);
    } catch (QuitSignal& q) {
      in->quitCode = q.code;
    }
  }
}

// Cancels any running host timer first, so a TimerObj has at most one. With mode 0 that is all it
// does, which is how the property setters switch a timer off.
static void startTimer(Interp& in, TimerObj* t) {
  stopTimer(t);
  if (t->mode == 0) return;
  if (!in.host) in.raise("UnsupportedOperationException", "a Timer needs the host's event loop");
  t->in = &in;
  // The callback holds a bare pointer to the timer, which is why the destructor must remove the
  // host timer.
  t->id = in.host->addTimer(double(t->period), [t] { fireTimer(t); }, t->mode == 2);
}

TimerObj::~TimerObj() { stopTimer(this); }

static TimerObj* timer(Value& v) { return static_cast<TimerObj*>(v.o()); }

NativeClass& timerClass() {
  static NativeClass c = [] {
    NativeClass n;
    n.name = "Timer";
    n.construct = [](Interp& in, Value*, int) -> Value {
      auto* t = new TimerObj(&timerClass());
      t->in = &in;
      return Value::object(t);
    };
    n.members = {
        {"Period", "", &types::Integer, [](Interp&, Value& s, Value*, int) { return Value::integer(timer(s)->period); },
         [](Interp& in, Value& s, Value*, int, Value v) {
           int64_t p = toInt(in, v);
           if (p < 0) in.raise("OutOfBoundsException", "a Timer's Period is not negative");
           timer(s)->period = p;
           // A running timer starts its wait again with the new period; a stopped one only stores
           // it.
           if (timer(s)->mode != 0) startTimer(in, timer(s));
         },
         false, true},
        {"RunMode", "", &types::Integer, [](Interp&, Value& s, Value*, int) { return Value::integer(timer(s)->mode); },
         [](Interp& in, Value& s, Value*, int, Value v) {
           int64_t m = toInt(in, v);
           if (m < 0 || m > 2) in.raise("OutOfBoundsException", "RunMode is 0 (off), 1 (once) or 2 (repeating)");
           timer(s)->mode = m;
           startTimer(in, timer(s));
         },
         false, true},
        {"Enabled", "", &types::Boolean,
         [](Interp&, Value& s, Value*, int) { return Value::boolean(timer(s)->mode != 0); },
         [](Interp& in, Value& s, Value*, int, Value v) {
           // Switching on an off timer (0) makes it repeating (2), while a timer in mode 1 or 2
           // keeps its mode. False always gives 0.
           timer(s)->mode = truth(in, v) ? (timer(s)->mode == 0 ? 2 : timer(s)->mode) : 0;
           startTimer(in, timer(s));
         },
         false, true},
        {"Reset", "", &types::Void,
         [](Interp& in, Value& s, Value*, int) {
           startTimer(in, timer(s));
           return Value();
         }},
    };
    return n;
  }();
  static bool typed = (giveType(c), true);
  (void)typed;
  return c;
}

// Returns false only for an unknown event name, which the caller reports. The name must already be
// in lower case. Removing a delegate that is not attached does nothing and still returns true; one
// attached twice is called twice, and each removal takes off one.
bool timerHandler(TimerObj* t, const std::string& event, const Value& delegate, bool remove) {
  if (event != "action") return false;
  auto& hs = t->handlers;
  if (remove) {
    for (auto it = hs.begin(); it != hs.end(); ++it)
      if (sameDelegate(*it, delegate)) {
        hs.erase(it);
        break;
      }
  } else {
    hs.push_back(delegate);
  }
  return true;
}

// Must run before the object's memory can be reused, or callDelegate would follow a stale pointer.
// Once weakTarget is null, forgetWeak returns early for these delegates, so erasing their entries
// here is final.
void objectEnded(const Obj* o) {
  auto range = weakTargets().equal_range(o);
  for (auto it = range.first; it != range.second; ++it) it->second->weakTarget = nullptr;
  weakTargets().erase(o);
}

// Compares function lists, weakness and target rather than identity, so RemoveHandler can match a
// delegate made by a second AddressOf on the same method. A weak delegate never equals a strong
// one.
bool sameDelegate(const Value& a, const Value& b) {
  if (!isNative(a, delegateClass()) || !isNative(b, delegateClass())) return false;
  auto* x = static_cast<DelegateObj*>(a.o());
  auto* y = static_cast<DelegateObj*>(b.o());
  if (x->fns != y->fns || x->weak != y->weak) return false;
  return x->weak ? x->weakTarget == y->weakTarget : HostBinding::sameObject(x->target, y->target);
}

// The cast is unchecked: the caller must pass a delegate, not Nil.
bool delegateAlive(const Value& d) {
  auto* o = static_cast<DelegateObj*>(d.o());
  return !o->weak || o->weakTarget != nullptr;
}

// Calls the delegate with n arguments. A weak delegate whose object has ended returns an empty
// Value without raising. `args` is written to when the method has ByRef parameters, so callers
// that reuse their arguments pass a copy.
Value callDelegate(Interp& in, const Value& d, Value* args, int n) {
  if (!isNative(d, delegateClass())) in.raise("NilObjectException", "the delegate is Nil");
  auto* o = static_cast<DelegateObj*>(d.o());
  Value self = o->target;
  if (o->weak) {
    if (!o->weakTarget) return Value();  // the object has gone: nothing to call
    self = Value::object(const_cast<Obj*>(o->weakTarget));
  }
  // The first overload that accepts n arguments wins; argument types play no part. One with a
  // required and an optional parameter takes n = 1 or 2, and n = 3 raises if no other fits.
  Function* fn = nullptr;
  for (Function* f : o->fns)
    if (n >= f->minArgs() && n <= f->maxArgs() && !f->hasParamArray()) {
      fn = f;
      break;
    }
  if (!fn) in.raise("TypeMismatchException", "'" + o->fns[0]->displayName() + "' cannot be called with " + std::to_string(n) +
                                                 " argument" + (n == 1 ? "" : "s"));
  // Methods are chosen by the object's class, as calls are.
  if (fn->vslot >= 0 && self.isObj() && self.kind() == ObjKind::Script) {
    ScriptClass* c = static_cast<ScriptObj*>(self.o())->cls;
    if (size_t(fn->vslot) < c->vtable.size()) fn = c->vtable[size_t(fn->vslot)];
  }
  // Sized by the method actually called, after the vtable lookup. With three parameters and n = 1,
  // argv[0] is the converted argument and the other two get their declared or type defaults.
  std::vector<Value> argv(fn->params.size());
  for (size_t k = 0; k < fn->params.size(); ++k) {
    const Param& p = fn->params[k];
    if (int(k) < n) argv[k] = convertTo(in, args[k], p.type);
    else if (p.def) argv[k] = p.def->eval(in, *in.top);
    else argv[k] = defaultValue(p.type);
  }
  Value r = in.call(fn, self, argv.data(), int(argv.size()), in.top);
  // Only arguments the caller supplied are copied back; defaulted parameters have no slot in args.
  for (size_t k = 0; k < fn->params.size() && int(k) < n; ++k)
    if (fn->params[k].byref) args[k] = argv[k];
  return r;
}

Value AddressOfExpr::eval(Interp& in, Frame& f) {
  auto* d = new DelegateObj(&delegateClass());
  Value v = Value::object(d);
  d->fns = fns;
  d->weak = weak;
  if (self) {
    Value t = self->eval(in, f);
    if (t.isNil()) in.raise("NilObjectException", "AddressOf: the object is Nil");
    if (weak) {
      // The pointer alone does not keep the object alive; the map entry lets objectEnded find and
      // clear it.
      d->weakTarget = t.o();
      weakTargets().emplace(t.o(), d);
    } else {
      d->target = std::move(t);
    }
  }
  return v;
}

// The handler a subclass declares for the event: the one closest to the
// declaring class.
static Function* subclassHandler(ScriptClass* cls, const ScriptClass* declarer, const std::string& lname) {
  // The walk goes from the object's class up towards the declarer and later matches overwrite
  // earlier ones. With C under B under declarer A, B's handler wins over C's, and A itself is not
  // searched.
  Function* found = nullptr;
  for (ScriptClass* c = cls; c && c != declarer; c = c->super)
    for (auto& e : c->events)
      if (e->lname == lname) found = e.get();
  return found;
}

// Attached handlers receive the sender as an extra first argument, a subclass handler does not: an
// event with two arguments calls the former with three and the latter with two.
Value RaiseEventExpr::eval(Interp& in, Frame& f) {
  std::vector<Value> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(f.self);
  for (const ExprP& a : args) argv.push_back(a->eval(in, f));
  auto* so = static_cast<ScriptObj*>(f.self.o());
  // Handlers added with AddHandler take the event; else the subclass's.
  std::vector<Value> attached;
  // Collected before any call, because a handler may change so->handlers while it runs.
  for (auto& [name, d] : so->handlers)
    if (name == decl->lname) attached.push_back(d);
  Value r = defaultValue(decl->ret);
  // The last live handler supplies the result. If every attached delegate is dead the default
  // value is returned, and the subclass's handler is still not tried.
  if (!attached.empty()) {
    for (const Value& d : attached) {
      if (!delegateAlive(d)) continue;
      std::vector<Value> a = argv;  // each handler sees the arguments as raised
      r = callDelegate(in, d, a.data(), int(a.size()));
    }
    return decl->ret->k == TK::Void ? Value() : convertTo(in, r, decl->ret);
  }
  if (Function* h = subclassHandler(so->cls, declarer, decl->lname)) {
    r = in.call(h, f.self, argv.data() + 1, int(argv.size()) - 1, &f);
  }
  return r;
}

Flow HandlerStmt::exec(Interp& in, Frame& f) {
  f.cur = this;
  Value o = obj->eval(in, f);
  if (o.isNil()) in.raise("NilObjectException", std::string(remove ? "RemoveHandler" : "AddHandler") + ": the object is Nil");
  Value d = delegate->eval(in, f);
  if (!isNative(d, delegateClass())) in.raise("NilObjectException", "the handler is Nil");
  bool scriptEvent = false;
  if (o.isObj() && o.kind() == ObjKind::Script) {
    auto* so = static_cast<ScriptObj*>(o.o());
    // An event may be declared by any ancestor. When no script class declares it, control falls
    // through to the host, which gets to attach the handler.
    for (ScriptClass* c = so->cls; c && !scriptEvent; c = c->super)
      for (auto& e : c->declaredEvents)
        if (e->lname == event) scriptEvent = true;
    if (scriptEvent) {
      auto& hs = so->handlers;
      if (remove) {
        for (auto it = hs.begin(); it != hs.end(); ++it)
          if (it->first == event && sameDelegate(it->second, d)) {
            hs.erase(it);
            break;
          }
      } else {
        hs.emplace_back(event, d);
      }
      return Flow::Next;
    }
  }
  if (isNative(o, timerClass())) {
    if (!timerHandler(static_cast<TimerObj*>(o.o()), event, d, remove))
      in.raise("UnsupportedOperationException", "a Timer has no event '" + event + "'");
    return Flow::Next;
  }
  if (!in.host || !in.host->attachHandler(in, o, event, d, remove))
    in.raise("UnsupportedOperationException", "'" + className(o) + "' has no event '" + event + "'");
  in.checkPending();
  return Flow::Next;
}

}  // namespace xkt::script
