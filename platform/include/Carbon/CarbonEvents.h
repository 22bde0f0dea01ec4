// The Carbon Event Manager: events, event targets, handler chains, and the
// window objects whose targets receive them.
//
// Events (EventRef) carry an event class (a four-character code), a kind,
// a time and attributes. CreateEvent hands the caller one reference;
// RetainEvent / ReleaseEvent (or CFRetain / CFRelease) count it.
//
// Event targets (EventTargetRef) belong to an HIObject (a window, say):
// HIObjectGetEventTarget and GetWindowEventTarget answer the object's target,
// borrowed, valid while the object lives. A target keeps a chain of handlers
// installed with InstallEventHandler, each with the list of event types it
// takes; the most recently installed handler comes first.
//
// Dispatch: SendEventToEventTarget calls, in chain order, each handler that
// takes the event's (class, kind). A handler answering eventNotHandledErr
// passes the event to the next one; any other answer ends the dispatch and
// is the send's result. A handler may instead call CallNextEventHandler with
// its call reference: that runs the rest of the chain at once and answers
// what it gave (eventNotHandledErr when no further handler takes the event);
// the dispatch then ends with whatever the handler returns. A target with no
// handler for the event answers eventNotHandledErr. The call reference is
// valid only during the handler's call. Handlers run on the sending thread,
// with no lock held: they may install or remove handlers (the chain in
// progress is the one the send started with, less the handlers removed
// since).
//
// Handlers and targets: an installed handler stays until RemoveEventHandler
// or until its target's object goes, which removes every handler of the
// target. An EventHandlerRef is never reused, so RemoveEventHandler with a
// reference already removed (by either way) answers
// eventHandlerNotInstalledErr and touches nothing. Registration is
// thread-safe.
//
// Windows: XKTCreateWindow makes a window object of this platform (no
// pixels: a window reference with an event target, a title and a visibility
// flag), owned by the caller and given back with CFRelease. The host's
// window objects hold one as their native window reference ("Handle").
//
// Included by Carbon/Carbon.h (which has XKTFourCharCode for event classes).
// Name mapping: the Carbon C names are kept as they are (C linkage).
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

typedef SInt32 OSStatus;
typedef UInt32 OSType;
typedef unsigned long ItemCount;
typedef UInt32 OptionBits;

// Seconds of the monotonic clock.
typedef double EventTime;
typedef UInt32 EventAttributes;
enum : EventAttributes {
  kEventAttributeNone = 0,
  kEventAttributeUserEvent = 1,
};

enum : OSStatus {
  eventClassInvalidErr = -9862,
  eventHandlerNotInstalledErr = -9867,
  eventKindIncorrectErr = -9869,
  eventNotHandledErr = -9874,
};

// ---- Geometry -----------------------------------------------------------

struct HIPoint {
  Float32 x;
  Float32 y;
};
struct HISize {
  Float32 width;
  Float32 height;
};
struct HIRect {
  HIPoint origin;
  HISize size;
};
static_assert(sizeof(HIRect) == 16, "HIRect is four 32-bit floats");

// ---- Objects ------------------------------------------------------------

class XKT_EXPORT __Event : public NSObject {
 protected:
  __Event() = default;
  ~__Event() override = default;
};
typedef __Event* EventRef;

class XKT_EXPORT __EventTarget : public NSObject {
 protected:
  __EventTarget() = default;
  ~__EventTarget() override = default;
};
typedef __EventTarget* EventTargetRef;

// An object that receives events: it owns one event target for its life.
class XKT_EXPORT __HIObject : public NSObject {
 public:
  EventTargetRef eventTarget_() const noexcept { return target_; }

 protected:
  __HIObject();
  // Removes every handler of the target; the target object goes with the
  // last reference to it (a picker may hold it as its delegate).
  ~__HIObject() override;

 private:
  EventTargetRef target_;
};
typedef __HIObject* HIObjectRef;

class XKT_EXPORT __Window : public __HIObject {
 protected:
  __Window() = default;
  ~__Window() override = default;
};
typedef __Window* WindowRef;

struct __EventHandler;
typedef __EventHandler* EventHandlerRef;
struct __EventHandlerCall;
typedef __EventHandlerCall* EventHandlerCallRef;

struct EventTypeSpec {
  UInt32 eventClass;
  UInt32 eventKind;
};

typedef OSStatus (*EventHandlerProcPtr)(EventHandlerCallRef inHandlerCallRef, EventRef inEvent,
                                        void* inUserData);
typedef EventHandlerProcPtr EventHandlerUPP;

extern "C" {

// ---- Events ----

// paramErr for a NULL outEvent. The allocator is ignored.
XKT_EXPORT OSStatus CreateEvent(CFAllocatorRef allocator, UInt32 eventClass, UInt32 eventKind,
                                EventTime when, EventAttributes flags, EventRef* outEvent);
// Answer the event; NULL is ignored.
XKT_EXPORT EventRef RetainEvent(EventRef event);
XKT_EXPORT void ReleaseEvent(EventRef event);
XKT_EXPORT ItemCount GetEventRetainCount(EventRef event);
// 0 for NULL.
XKT_EXPORT UInt32 GetEventClass(EventRef event);
XKT_EXPORT UInt32 GetEventKind(EventRef event);
XKT_EXPORT EventTime GetEventTime(EventRef event);
XKT_EXPORT EventAttributes GetEventAttributes(EventRef event);
XKT_EXPORT EventTime GetCurrentEventTime(void);

// ---- Handlers ----

// The procedure itself; there is nothing to dispose.
XKT_EXPORT EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr proc);
XKT_EXPORT void DisposeEventHandlerUPP(EventHandlerUPP upp);
XKT_EXPORT OSStatus InvokeEventHandlerUPP(EventHandlerCallRef callRef, EventRef event,
                                          void* userData, EventHandlerUPP upp);

// Installs the handler at the front of the target's chain for the listed
// event types (count entries of list; list may be NULL when count is 0).
// paramErr for a NULL target or handler, or a NULL list with count > 0.
// outRef, when not NULL, receives the handler's reference (NULL on error).
XKT_EXPORT OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler,
                                        ItemCount count, const EventTypeSpec* list,
                                        void* userData, EventHandlerRef* outRef);
// eventHandlerNotInstalledErr for a reference that is not installed (NULL
// included).
XKT_EXPORT OSStatus RemoveEventHandler(EventHandlerRef handlerRef);
// The number of handlers installed on the target now (0 for NULL).
XKT_EXPORT ItemCount XKTGetEventHandlerCount(EventTargetRef target);

// ---- Dispatch ----

// See above. paramErr for a NULL event or target.
XKT_EXPORT OSStatus SendEventToEventTarget(EventRef event, EventTargetRef target);
// The rest of the chain after the calling handler; paramErr for a NULL
// call reference or event.
XKT_EXPORT OSStatus CallNextEventHandler(EventHandlerCallRef callRef, EventRef event);

// ---- Objects and windows ----

// The object's target (borrowed); NULL for NULL.
XKT_EXPORT EventTargetRef HIObjectGetEventTarget(HIObjectRef object);
XKT_EXPORT EventTargetRef GetWindowEventTarget(WindowRef window);
// A new window, owned by the caller (CFRelease), hidden, with an empty title.
XKT_EXPORT WindowRef XKTCreateWindow(void);
// The title (owned by the caller; never NULL) and its change (NULL: empty).
XKT_EXPORT CFStringRef XKTCopyWindowTitle(WindowRef window);
XKT_EXPORT void XKTSetWindowTitle(WindowRef window, CFStringRef title);
XKT_EXPORT void ShowWindow(WindowRef window);
XKT_EXPORT void HideWindow(WindowRef window);
XKT_EXPORT Boolean IsWindowVisible(WindowRef window);

}  // extern "C"
