// Delegates made by AddressOf / WeakAddressOf and what calls them.
#pragma once

#include <vector>

#include "interp.h"

namespace xkt::script {

struct DelegateObj final : NativeObj {
  std::vector<Function*> fns;      // the overloads of one name
  Value target;                    // the object of a method (strong)
  bool weak = false;
  const Obj* weakTarget = nullptr; // WeakAddressOf: cleared when the object ends
  using NativeObj::NativeObj;
  ~DelegateObj() override;
};

NativeClass& delegateClass();

// Timer: calls its Action handlers (AddHandler t.Action, AddressOf f; f gets
// the Timer) from the event loop, once (RunMode 1) or every Period
// milliseconds (RunMode 2), on the host's timers.
struct TimerObj final : NativeObj {
  int64_t period = 1000;
  int64_t mode = 0;  // 0 off, 1 once, 2 repeating
  uint64_t id = 0;
  Interp* in = nullptr;
  std::vector<Value> handlers;
  using NativeObj::NativeObj;
  ~TimerObj() override;
};
NativeClass& timerClass();
// AddHandler / RemoveHandler on a Timer's Action; false for another event.
bool timerHandler(TimerObj* t, const std::string& event, const Value& delegate, bool remove);
// Calls the delegate with n arguments (converted to the chosen overload's
// parameters); a weak delegate whose object has gone answers Nil.
Value callDelegate(Interp& in, const Value& d, Value* args, int n);
bool sameDelegate(const Value& a, const Value& b);
bool delegateAlive(const Value& d);
// A script object is ending: weak delegates to it are cleared.
void objectEnded(const Obj* o);

}  // namespace xkt::script
