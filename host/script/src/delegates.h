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
// Calls the delegate with n arguments (converted to the chosen overload's
// parameters); a weak delegate whose object has gone answers Nil.
Value callDelegate(Interp& in, const Value& d, Value* args, int n);
bool sameDelegate(const Value& a, const Value& b);
bool delegateAlive(const Value& d);
// A script object is ending: weak delegates to it are cleared.
void objectEnded(const Obj* o);

}  // namespace xkt::script
