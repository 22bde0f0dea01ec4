// The Carbon Event Manager: events, targets with their handler chains,
// dispatch, and window objects (see Carbon/CarbonEvents.h for the contract).
#include <Carbon/Carbon.h>
#include <Foundation/NSString.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Removes every handler of a target (its object or the target itself goes).
void removeAllHandlers(EventTargetRef target);

// Events, targets and windows are reference-counted objects behind the opaque Carbon references,
// while installed handlers live in a registry keyed by target. A send copies the target's chain
// under the registry lock, then calls the matching handlers without it, so a handler may install,
// remove or send again from inside its callback. A handler removed meanwhile stays in copies
// already taken, where its removed flag makes the walk skip it. Destroying an object or its target
// clears the chain.
class XKTEvent : public __Event {
  XKT_OBJC_CLASS(XKTEvent)
 public:
  UInt32 eventClass = 0;
  UInt32 eventKind = 0;
  EventTime when = 0;
  EventAttributes attributes = kEventAttributeNone;

  NSString* description() const override {
    char text[64];
    // Splits the class code into its four bytes, high byte first, so 0x77696E64 prints as 'wind'.
    // The fifth byte ends the string for %s.
    const char code[5] = {static_cast<char>(eventClass >> 24), static_cast<char>(eventClass >> 16),
                          static_cast<char>(eventClass >> 8), static_cast<char>(eventClass), 0};
    std::snprintf(text, sizeof text, "<EventRef '%s' %u>", code, eventKind);
    return NSString::stringWithUTF8String(text);
  }

 protected:
  XKTEvent() = default;
  ~XKTEvent() override = default;
};

class XKTEventTarget : public __EventTarget {
  XKT_OBJC_CLASS(XKTEventTarget)
 public:
  NSString* description() const override {
    return NSString::stringWithUTF8String("<EventTargetRef>");
  }

 protected:
  XKTEventTarget() = default;
  // The registry holds only the bare pointer, so the chain must go before another target can be
  // allocated at the same address.
  ~XKTEventTarget() override { removeAllHandlers(this); }
};

class XKTWindow : public __Window {
  XKT_OBJC_CLASS(XKTWindow)
 public:
  std::mutex lock;
  Ref<NSString> title;
  bool visible = false;

  NSString* description() const override { return NSString::stringWithUTF8String("<WindowRef>"); }

 protected:
  XKTWindow() = default;
  ~XKTWindow() override = default;
};

}  // namespace

XKT_OBJC_CLASS_IMPL(XKTEvent, NSObject, {"description", objc::imp<&XKTEvent::description>()})
XKT_OBJC_CLASS_IMPL(XKTEventTarget, NSObject,
                    {"description", objc::imp<&XKTEventTarget::description>()})
XKT_OBJC_CLASS_IMPL(XKTWindow, NSObject, {"description", objc::imp<&XKTWindow::description>()})

namespace {

// One installed handler. Its EventHandlerRef is its serial number, so a
// reference is never reused once the handler is gone.
struct Handler {
  uintptr_t serial = 0;
  EventTargetRef target = nullptr;
  EventHandlerUPP proc = nullptr;
  // Handed back to proc as given; the registry neither copies nor frees it.
  void* userData = nullptr;
  std::vector<EventTypeSpec> types;
  // Atomic because runChain reads it without the registry lock while another thread may be setting
  // it.
  std::atomic<bool> removed{false};

  // An empty type list matches nothing, so a handler installed with a count of 0 is never called.
  bool takes(UInt32 eventClass, UInt32 eventKind) const {
    for (const EventTypeSpec& t : types) {
      if (t.eventClass == eventClass && t.eventKind == eventKind) return true;
    }
    return false;
  }
};

using Chain = std::vector<std::shared_ptr<Handler>>;

// Every target's chain (front: the most recent handler) and every installed
// handler by reference, under one lock.
struct Registry {
  std::mutex lock;
  uintptr_t nextSerial = 1;
  std::unordered_map<EventTargetRef, Chain> chains;
  std::unordered_map<uintptr_t, std::shared_ptr<Handler>> handlers;
};

// Allocated once and not destroyed, so targets released during static destruction can still
// unregister.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Marks and unlinks the handlers under the lock, but gone drops its references only after the
// inner scope has released it. A second call for the same target finds no chain and does nothing,
// as when the target's own destructor runs after that of __HIObject.
void removeAllHandlers(EventTargetRef target) {
  Registry& r = registry();
  Chain gone;
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.chains.find(target);
    if (it == r.chains.end()) return;
    gone.swap(it->second);
    r.chains.erase(it);
    for (const auto& h : gone) {
      h->removed.store(true);
      r.handlers.erase(h->serial);
    }
  }
}

XKTEvent* asEvent(EventRef e) { return static_cast<XKTEvent*>(e); }
XKTWindow* asWindow(WindowRef w) { return static_cast<XKTWindow*>(w); }

}  // namespace

// The state of one handler's call: the chain the send started with and the
// handler's place in it.
struct __EventHandlerCall {
  // Points at the chain copy of the running send, and the record itself lives on runChain's stack,
  // so it is valid only until the handler returns.
  const Chain* chain;
  size_t index;
  bool nextCalled;
};

namespace {

// Calls, in order from `from`, the handlers of the chain that take the
// event, until one answers something other than eventNotHandledErr or has
// passed the event on itself.
OSStatus runChain(const Chain& chain, size_t from, EventRef event) {
  const UInt32 eventClass = GetEventClass(event);
  const UInt32 eventKind = GetEventKind(event);
  for (size_t i = from; i < chain.size(); ++i) {
    const Handler& h = *chain[i];
    // Skips a handler removed after the chain was copied; one whose proc is already running still
    // finishes.
    if (h.removed.load() || !h.takes(eventClass, eventKind)) continue;
    __EventHandlerCall call{&chain, i, false};
    const OSStatus result = h.proc(&call, event, h.userData);
    // Without the nextCalled test, a handler that passed the event on and then returned
    // eventNotHandledErr would make this loop call the later handlers a second time.
    if (call.nextCalled || result != eventNotHandledErr) return result;
  }
  return eventNotHandledErr;
}

}  // namespace

__HIObject::__HIObject() : target_(XKTEventTarget::alloc()) {}

__HIObject::~__HIObject() {
  // The target can outlive the object if it has been retained elsewhere, so its handlers are
  // removed here rather than left to its destructor.
  removeAllHandlers(target_);
  target_->release();
}

extern "C" {

// ---- Events ----

OSStatus CreateEvent(CFAllocatorRef, UInt32 eventClass, UInt32 eventKind, EventTime when,
                     EventAttributes flags, EventRef* outEvent) {
  if (outEvent == nullptr) return paramErr;
  // The new event starts with one reference that belongs to the caller, who gives it up with
  // ReleaseEvent.
  XKTEvent* e = XKTEvent::alloc();
  e->eventClass = eventClass;
  e->eventKind = eventKind;
  e->when = when;
  e->attributes = flags;
  *outEvent = e;
  return noErr;
}

EventRef RetainEvent(EventRef event) {
  if (event != nullptr) event->retain();
  return event;
}

void ReleaseEvent(EventRef event) {
  if (event != nullptr) event->release();
}

ItemCount GetEventRetainCount(EventRef event) {
  return event != nullptr ? static_cast<ItemCount>(event->retainCount()) : 0;
}

UInt32 GetEventClass(EventRef event) { return event != nullptr ? asEvent(event)->eventClass : 0; }
UInt32 GetEventKind(EventRef event) { return event != nullptr ? asEvent(event)->eventKind : 0; }
EventTime GetEventTime(EventRef event) { return event != nullptr ? asEvent(event)->when : 0; }
EventAttributes GetEventAttributes(EventRef event) {
  return event != nullptr ? asEvent(event)->attributes : kEventAttributeNone;
}

EventTime GetCurrentEventTime(void) {
  using namespace std::chrono;
  // Seconds since the steady clock's epoch: differences are meaningful, but the value is not a
  // calendar time.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- Handlers ----

EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr proc) { return proc; }
void DisposeEventHandlerUPP(EventHandlerUPP) {}
OSStatus InvokeEventHandlerUPP(EventHandlerCallRef callRef, EventRef event, void* userData,
                               EventHandlerUPP upp) {
  if (upp == nullptr) return paramErr;
  return upp(callRef, event, userData);
}

OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, ItemCount count,
                             const EventTypeSpec* list, void* userData, EventHandlerRef* outRef) {
  if (outRef != nullptr) *outRef = nullptr;
  // A null list is accepted only with a count of 0.
  if (target == nullptr || handler == nullptr || (list == nullptr && count > 0)) return paramErr;
  auto h = std::make_shared<Handler>();
  h->target = target;
  h->proc = handler;
  h->userData = userData;
  // Copied, so the caller's array need not outlive the call.
  h->types.assign(list, list + count);
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> g(r.lock);
    h->serial = r.nextSerial++;
    Chain& chain = r.chains[target];
    // The newest handler goes first, so it sees an event before the older ones and can hand it on
    // to them.
    chain.insert(chain.begin(), h);
    r.handlers.emplace(h->serial, h);
  }
  if (outRef != nullptr) *outRef = reinterpret_cast<EventHandlerRef>(h->serial);
  return noErr;
}

OSStatus RemoveEventHandler(EventHandlerRef handlerRef) {
  const auto serial = reinterpret_cast<uintptr_t>(handlerRef);
  Registry& r = registry();
  std::shared_ptr<Handler> h;
  {
    std::lock_guard<std::mutex> g(r.lock);
    // Looking the serial up, rather than using the reference as a pointer, makes a stale or
    // repeated removal end in eventHandlerNotInstalledErr.
    auto it = r.handlers.find(serial);
    if (it == r.handlers.end()) return eventHandlerNotInstalledErr;
    h = it->second;
    r.handlers.erase(it);
    h->removed.store(true);
    auto chain = r.chains.find(h->target);
    if (chain != r.chains.end()) {
      std::erase(chain->second, h);
      if (chain->second.empty()) r.chains.erase(chain);
    }
  }
  return noErr;
}

ItemCount XKTGetEventHandlerCount(EventTargetRef target) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.chains.find(target);
  return it != r.chains.end() ? it->second.size() : 0;
}

// ---- Dispatch ----

OSStatus SendEventToEventTarget(EventRef event, EventTargetRef target) {
  if (event == nullptr || target == nullptr) return paramErr;
  // The copy shares ownership of the handlers, which keeps each one alive during the walk even if
  // it is removed meanwhile. A target with no chain leaves it empty, and the result is
  // eventNotHandledErr.
  Chain chain;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.chains.find(target);
    if (it != r.chains.end()) chain = it->second;
  }
  return runChain(chain, 0, event);
}

OSStatus CallNextEventHandler(EventHandlerCallRef callRef, EventRef event) {
  if (callRef == nullptr || event == nullptr) return paramErr;
  // Set even if no later handler takes the event, so the calling handler's own result becomes the
  // final one.
  callRef->nextCalled = true;
  return runChain(*callRef->chain, callRef->index + 1, event);
}

// ---- Objects and windows ----

EventTargetRef HIObjectGetEventTarget(HIObjectRef object) {
  return object != nullptr ? object->eventTarget_() : nullptr;
}

EventTargetRef GetWindowEventTarget(WindowRef window) { return HIObjectGetEventTarget(window); }

WindowRef XKTCreateWindow(void) { return XKTWindow::alloc(); }

CFStringRef XKTCopyWindowTitle(WindowRef window) {
  if (window == nullptr) return nullptr;
  XKTWindow* w = asWindow(window);
  std::lock_guard<std::mutex> g(w->lock);
  // A window without a title gets a temporary string. The retain gives the caller its own
  // reference in both cases, and doing it under the lock stops a concurrent title change from
  // freeing the string first.
  NSString* title = w->title ? w->title.get() : NSString::stringWithUTF8String("");
  return title->retain();
}

void XKTSetWindowTitle(WindowRef window, CFStringRef title) {
  if (window == nullptr) return;
  XKTWindow* w = asWindow(window);
  Ref<NSString> copy;
  // The copy is made before locking and shields the window from later changes to a mutable string.
  // A null title clears the stored one.
  if (title != nullptr) {
    copy = Ref<NSString>::adopt(
        static_cast<NSString*>(static_cast<const NSString*>(title)->copy()));
  }
  std::lock_guard<std::mutex> g(w->lock);
  w->title = copy;
}

// Only records the flag that IsWindowVisible reports.
void ShowWindow(WindowRef window) {
  if (window == nullptr) return;
  XKTWindow* w = asWindow(window);
  std::lock_guard<std::mutex> g(w->lock);
  w->visible = true;
}

void HideWindow(WindowRef window) {
  if (window == nullptr) return;
  XKTWindow* w = asWindow(window);
  std::lock_guard<std::mutex> g(w->lock);
  w->visible = false;
}

Boolean IsWindowVisible(WindowRef window) {
  if (window == nullptr) return false;
  XKTWindow* w = asWindow(window);
  std::lock_guard<std::mutex> g(w->lock);
  return w->visible;
}

}  // extern "C"
