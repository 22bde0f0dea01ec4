// The spy's picker functions (see platform_spy.h).
#include "platform_spy.h"

#include <Foundation/Foundation.h>

#include <dlfcn.h>

namespace spy {

// Built on first use, so a picker call made during static initialisation already finds a
// constructed State.
State& state() {
  static State s;
  return s;
}

// Replaces the whole State at once: recorded changes, both counters, the canned selection with its
// references, and the raise flag. The function pointers cached in the picker functions below are
// separate statics and stay bound.
void reset() { state() = State{}; }

namespace {

// The framework's own definition of the function.
template <class F>
F next(const char* name) {
  // RTLD_NEXT starts the search after the object holding this code. A default search could find
  // the spy's own definition and recurse without end.
  void* f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) std::abort();
  return reinterpret_cast<F>(f);
}

// The selection copies call this first, so raiseInCopies wins even when selectedValues is set.
void raiseIfAsked(const char* function) {
  if (state().raiseInCopies) {
    NSException::raise(NSSTR("SpyException"), NSSTR("raised in %s"), function);
  }
}

}  // namespace
}  // namespace spy

extern "C" {

XKT_EXPORT void ABPickerChangeAttributes(ABPickerRef picker, ABPickerAttributes set,
                                         ABPickerAttributes clear) {
  spy::state().attributeChanges.push_back({picker, set, clear});
  // Looked up on the first call only and kept for the life of the process.
  static auto f = spy::next<void (*)(ABPickerRef, ABPickerAttributes, ABPickerAttributes)>(
      "ABPickerChangeAttributes");
  f(picker, set, clear);
}

XKT_EXPORT void ABPickerGetFrame(ABPickerRef picker, HIRect* frame) {
  ++spy::state().frameReads;
  static auto f = spy::next<void (*)(ABPickerRef, HIRect*)>("ABPickerGetFrame");
  f(picker, frame);
}

XKT_EXPORT void ABPickerSetFrame(ABPickerRef picker, const HIRect* frame) {
  ++spy::state().frameWrites;
  static auto f = spy::next<void (*)(ABPickerRef, const HIRect*)>("ABPickerSetFrame");
  f(picker, frame);
}

XKT_EXPORT CFArrayRef ABPickerCopySelectedValues(ABPickerRef picker) {
  spy::raiseIfAsked("ABPickerCopySelectedValues");
  // Tests whether the optional is engaged, not whether it has elements: an empty vector answers
  // with an empty array and does not fall through to the framework.
  if (const auto& values = spy::state().selectedValues) {
    // Returned without autorelease, since the caller of a Copy function owns the result.
    NSMutableArray* copy = NSMutableArray::alloc()->init();
    for (const Ref<NSObject>& v : *values) copy->addObject(v.get());
    return copy;
  }
  static auto f = spy::next<CFArrayRef (*)(ABPickerRef)>("ABPickerCopySelectedValues");
  return f(picker);
}

XKT_EXPORT CFArrayRef ABPickerCopySelectedGroups(ABPickerRef picker) {
  spy::raiseIfAsked("ABPickerCopySelectedGroups");
  static auto f = spy::next<CFArrayRef (*)(ABPickerRef)>("ABPickerCopySelectedGroups");
  return f(picker);
}

XKT_EXPORT CFArrayRef ABPickerCopySelectedRecords(ABPickerRef picker) {
  spy::raiseIfAsked("ABPickerCopySelectedRecords");
  static auto f = spy::next<CFArrayRef (*)(ABPickerRef)>("ABPickerCopySelectedRecords");
  return f(picker);
}

XKT_EXPORT CFArrayRef ABPickerCopySelectedIdentifiers(ABPickerRef picker, ABPerson* person) {
  spy::raiseIfAsked("ABPickerCopySelectedIdentifiers");
  static auto f =
      spy::next<CFArrayRef (*)(ABPickerRef, ABPerson*)>("ABPickerCopySelectedIdentifiers");
  return f(picker, person);
}

}  // extern "C"
