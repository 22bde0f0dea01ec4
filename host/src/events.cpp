// Events: one libffi closure per event entry stands for every handler of
// that event. "GetEventInstance" answers the closure when the object (or its
// class chain) has a handler; the plug-in calls it with the event's C
// signature, and the closure finds the handler and calls it with Values.
#include "host_internal.h"

#include <cstring>

namespace xkt::host::detail {

namespace {

// Runs inside a C call made by the plug-in, so no C++ exception may leave it: failures become
// pending host errors instead. args[0] points to the object pointer, so declared parameter i is at
// args[i + 1].
void eventTrampoline(ffi_cif* /*cif*/, void* ret, void** args, void* user) {
  auto* e = static_cast<EventInfo*>(user);
  // Zeroed first, so that a missing handler, a nil result or a failure answers 0 or null. Eight
  // bytes also cover a Double or Int64 where ffi_arg is smaller.
  std::memset(ret, 0, sizeof(ffi_arg) > 8 ? sizeof(ffi_arg) : 8);
  REALobjectStruct* self = nullptr;
  std::memcpy(&self, args[0], sizeof self);
  try {
    std::shared_ptr<EventHandler> handler = handlerFor(self, e);
    if (!handler) return;
    const auto& ps = e->desc.params;
    std::vector<Value> values;
    values.reserve(ps.size());
    for (size_t i = 0; i < ps.size(); ++i) {
      const void* at = args[i + 1];
      // A ByRef argument is itself a pointer, hence one more dereference. A null one still adds a
      // nil Value, keeping values[i] in step with ps[i].
      if (ps[i].byRef) {
        void* target = nullptr;
        std::memcpy(&target, at, sizeof target);
        values.push_back(target ? readC(ps[i].type, target, false) : Value());
      } else {
        values.push_back(readC(ps[i].type, at, false));
      }
    }
    Value result;
    // After a failure here result stays nil, but the ByRef write-back below still runs with
    // whatever the handler left in values.
    try {
      result = (*handler)(Object::retain(self), values);
    } catch (const ScriptException& ex) {
      raiseException(ex.exception().get());
    } catch (const std::exception& ex) {
      raiseHostError(std::string("the handler of event ") + e->decl.name + " failed: " + ex.what());
    } catch (...) {
      raiseHostError("the handler of event " + e->decl.name + " let " +
                     describeCurrentException() + " escape");
    }
    for (size_t i = 0; i < ps.size(); ++i) {
      if (!ps[i].byRef) continue;
      void* target = nullptr;
      std::memcpy(&target, args[i + 1], sizeof target);
      if (target == nullptr) continue;
      // Saved before writeC overwrites the slot, and released only once the slot holds its own new
      // reference.
      void* old = nullptr;
      if (ps[i].type.isReference()) std::memcpy(&old, target, sizeof old);
      std::string why;
      if (writeC(values[i], ps[i].type, target, true, false, nullptr, &why) &&
          ps[i].type.isReference()) {
        // An array of String has prim String too but is an object, so it must not go to
        // unlockString.
        if (ps[i].type.prim == Prim::String && !ps[i].type.array) {
          unlockString(static_cast<REALstringStruct*>(old));
        } else {
          unlockObject(static_cast<REALobjectStruct*>(old));
        }
      }
    }
    if (e->desc.result.prim != Prim::Void && !result.isNil()) {
      std::string why;
      if (!writeC(result, e->desc.result, ret, true, true, nullptr, &why)) {
        raiseHostError("the handler of event " + e->decl.name + " answered " + why);
      }
    }
  } catch (...) {
    raiseHostError("event " + e->decl.name + ": " + describeCurrentException());
  }
}

}  // namespace

// The closure keeps e and the address of its cif, so the EventInfo must not move or die while the
// closure can be called.
bool prepareEvent(EventInfo* e) {
  if (!e->desc.prepare(CallShape::Lead::Self, e->decl.params, e->decl.result)) return false;
  // libffi gives two addresses: closure is the one to write to and free, code the one to call.
  void* code = nullptr;
  auto* closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
  if (closure == nullptr) {
    e->desc.error = "libffi gives no closure";
    return false;
  }
  if (ffi_prep_closure_loc(closure, &e->desc.cif, eventTrampoline, e, code) != FFI_OK) {
    ffi_closure_free(closure);
    e->desc.error = "libffi cannot make the closure";
    return false;
  }
  e->closure = closure;
  e->code = code;
  return true;
}

// The object's own handler wins over those of its classes. The returned shared_ptr keeps the
// handler alive after the lock is released.
std::shared_ptr<EventHandler> handlerFor(REALobjectStruct* o, const EventInfo* e) {
  if (o == nullptr || e == nullptr) return nullptr;
  HostClass* c = classOf(o);
  if (!c->isA(e->owner)) return nullptr;
  if (!c->is(Builtin::Array)) {
    if (ObjectExtras* x = extras(o, false)) {
      std::lock_guard lock(x->mutex);
      for (auto& [event, h] : x->handlers) {
        if (event == e) return h;
      }
    }
  }
  for (const HostClass* k = c; k != nullptr; k = k->super) {
    std::lock_guard lock(k->handlersMutex);
    auto it = k->handlers.find(e);
    if (it != k->handlers.end()) return it->second;
    // Handlers count from the object's class up to the event's owner: with C under B under A and
    // an event of B, C and B are searched, A is not.
    if (k == e->owner) break;
  }
  return nullptr;
}

EventInfo* findEvent(HostClass* c, std::string_view name) {
  auto it = c->allEvents.find(name);
  if (it != c->allEvents.end()) return it->second;
  // Also by the full declaration.
  for (const HostClass* k = c; k != nullptr; k = k->super) {
    for (const auto& e : k->events) {
      if (text::equalsIgnoringCase(e->declaration, name)) return e.get();
    }
  }
  return nullptr;
}

}  // namespace xkt::host::detail
