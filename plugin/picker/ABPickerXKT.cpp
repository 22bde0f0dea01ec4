// ABPickerXKT: a people-picker window driven through the platform's picker
// functions (ABPicker...). Its data block holds the handle, the picker
// reference, owned by the instance. The picker's Carbon events reach the
// script as the class's six events once InstallEvents has wired them; one
// picker object at a time is wired, through process-wide globals.
//
// Only the five selection methods that return records or values run inside
// the exception guard (without the Cocoa set-up); the rest of the class runs
// unguarded and never runs the Cocoa set-up.
#include "../classes.h"

#include "../bridge/ab_bridge.h"

#include <AddressBook/AddressBook.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSString.h>

using namespace xkt::plugin;
using xkt::frame::CFOwned;
using xkt::frame::HostObject;
using xkt::frame::HostString;

namespace {

// ---- Event wiring (process-wide) ----------------------------------------

// The plug-in's Carbon event handler, set by the first constructor.
EventHandlerUPP MyEventHandlerUPP = nullptr;
// The installed handler, or null.
EventHandlerRef MyEventHandlerRef = nullptr;
// The picker object whose events are wired (no reference held), or null.
REALobjectStruct* globalinstance = nullptr;

// Used both to subscribe in the event list and to recheck each event in MyEventHandler, so the two
// stay in step.
constexpr UInt32 kPickerEventClass = XKTFourCharCode("abpp");

// The kinds run from 1 to 6 and must match the order of ABPickerEvents, because the handler turns
// a kind straight into an index there.
const EventTypeSpec appeventlist[] = {
    {kPickerEventClass, 1}, {kPickerEventClass, 2}, {kPickerEventClass, 3},
    {kPickerEventClass, 4}, {kPickerEventClass, 5}, {kPickerEventClass, 6},
};

// Event kind n raises the n-th entry.
REALevent ABPickerEvents[] = {
    {"GroupSelectionChanged", 0},    {"NameSelectionChanged", 0},
    {"ValueSelectionChanged", 0},    {"DisplayedPropertyChanged", 0},
    {"GroupDoubleClicked", 0},       {"NameDoubleClicked", 0},
};
XKT_CHECK_TABLE(ABPickerEvents, kABPickerShape, events);

// ---- Helpers ------------------------------------------------------------

ABPickerRef Picker(REALobjectStruct* instance) {
  // Null stands for both a missing instance and one on which Create has not yet made a picker, so
  // callers need a single test.
  if (instance == nullptr) return nullptr;
  return *static_cast<ABPickerRef*>(InstanceData(instance, ABPickerClass));
}

// Only stores the reference: it neither retains the new picker nor releases the old one, which is
// up to the caller. Unlike Picker, it does not accept a null instance.
void SetPicker(REALobjectStruct* instance, ABPickerRef picker) {
  *static_cast<ABPickerRef*>(InstanceData(instance, ABPickerClass)) = picker;
}

// The native person or group of an argument (null for a null argument).
ABPerson* PersonOf(REALobjectStruct* person) { return GetHandle<ABPerson>(person); }
ABGroup* GroupOf(REALobjectStruct* group) { return GetHandle<ABGroup>(group); }

// Core Foundation arrays and NSArray are toll-free bridged, so this is a plain cast that leaves
// the ownership as it was.
NSArray* AsNSArray(CFArrayRef array) { return static_cast<NSArray*>(const_cast<__CFArray*>(array)); }

// An upper bound of -1 gives an empty array that the inserts then grow.
REALarrayStruct* NewStringArray() { return REALCreateArray(kREALArrayTypeString, -1); }
REALarrayStruct* NewObjectArray() { return REALCreateArray(kREALArrayTypeObject, -1); }

// Holds the result array of an unguarded method until it is returned, so
// that a platform exception passing through does not leave it behind.
void UnlockArray(REALarrayStruct* array) {
  // Drops one host reference; it is the release step that HostArray runs when it goes out of
  // scope.
  REALUnlockObject(reinterpret_cast<REALobjectStruct*>(array));
}
using HostArray = xkt::frame::HostRef<REALarrayStruct, &UnlockArray>;

// Fills a string array from a copied list of strings and releases the list.
void FillFromCopy(REALarrayStruct* result, CFArrayRef copied) {
  // Takes over the reference that came with the copy, so the list is released on each way out. A
  // null list leaves the result array as it was.
  CFOwned<CFArrayRef> list(copied);
  if (list) FillStringArray(result, AsNSArray(list.get()));
}

// ---- Event wiring -------------------------------------------------------

// Removes the wiring: this picker's delegate, the installed handler
// (whichever object installed it) and the wired object.
void Unwire(REALobjectStruct* instance) {
  // The delegate is cleared through the picker, so this has to run while the instance still holds
  // it.
  if (ABPickerRef picker = Picker(instance)) ABPickerSetDelegate(picker, nullptr);
  // The reference doubles as the installed flag: resetting it keeps a later call from removing the
  // same handler twice.
  if (MyEventHandlerRef != nullptr) {
    RemoveEventHandler(MyEventHandlerRef);
    MyEventHandlerRef = nullptr;
  }
  // With no wired object, MyEventHandler passes on whatever event still arrives.
  globalinstance = nullptr;
}

OSStatus MyEventHandler(EventHandlerCallRef callRef, EventRef event, void* /*userData*/) {
  // Worked on as a local copy, since the script's handler may call RemoveEvents and clear the
  // global while the event is being delivered.
  REALobjectStruct* object = globalinstance;
  // Script code can be called only while the host's runtime is running; otherwise the event goes
  // on to the next handler.
  if (!REALinRuntime() || object == nullptr) return CallNextEventHandler(callRef, event);
  const UInt32 kind = GetEventKind(event);
  // The range test also guards the table index below: kinds 1 to 6 become 0 to 5, and anything
  // else would read outside ABPickerEvents.
  if (GetEventClass(event) != kPickerEventClass || kind < 1 || kind > 6) {
    return CallNextEventHandler(callRef, event);
  }
  using EventProc = void (*)(REALobjectStruct*);
  // Kind 3, for example, looks up entry 2, ValueSelectionChanged.
  auto handler = reinterpret_cast<EventProc>(REALGetEventInstance(
      static_cast<REALcontrolInstanceStruct*>(object), &ABPickerEvents[kind - 1]));
  // An event the script does not implement is left to the other handlers of the window.
  if (handler == nullptr) return CallNextEventHandler(callRef, event);
  // HostObject only gives a reference back, so the lock has to be taken first. It keeps the object
  // alive if the script lets go of it inside the handler.
  REALLockObject(object);
  HostObject locked(object);  // unlocked when the handler returns
  handler(object);
  // Reports the event as handled, which stops it from going further down the handler chain.
  return noErr;
}

void InstallEvents(REALobjectStruct* instance, REALwindowStruct* window) {
  // The old wiring goes first, because the globals have room for one handler and one object. Any
  // early return below therefore leaves nothing wired.
  Unwire(instance);
  ABPickerRef picker = Picker(instance);
  // Create has to come before InstallEvents: without a picker there is nothing to set the delegate
  // on. A null window has the same effect as RemoveEvents.
  if (picker == nullptr || window == nullptr) return;
  // A Carbon window is itself an HIObject, which is what allows the cast and gives access to its
  // event target.
  auto windowRef = reinterpret_cast<HIObjectRef>(REALGetWindowHandleWindowRef(window));
  EventTargetRef target = HIObjectGetEventTarget(windowRef);
  // The callback pointer comes from PickerConstructor, which has run for any instance that gets
  // here.
  if (InstallEventHandler(target, MyEventHandlerUPP, std::size(appeventlist), appeventlist,
                          nullptr, &MyEventHandlerRef) != noErr) {
    // Keeps Unwire from trying to remove a handler that was not installed.
    MyEventHandlerRef = nullptr;
    return;
  }
  // Recorded only once the handler is in place. No lock is taken, so PickerDestructor has to clear
  // it before the object goes away.
  globalinstance = instance;
  // Directs the picker's events to the window's target, where the handler has just been installed.
  ABPickerSetDelegate(picker, target);
}

void RemoveEvents(REALobjectStruct* instance) { Unwire(instance); }

// ---- Constructor and destructor -----------------------------------------

void PickerConstructor(REALobjectStruct*) {
  // One callback pointer serves every picker object, so later constructors find it set and keep
  // it. No picker is made here; that is left to Create.
  if (MyEventHandlerUPP == nullptr) MyEventHandlerUPP = NewEventHandlerUPP(&MyEventHandler);
}

// Undoes the wiring when this object holds it, and releases the instance's
// picker: the handle is the instance's own reference, and nothing else can
// reach the picker once the object is gone.
void PickerDestructor(REALobjectStruct* instance) {
  if (instance == nullptr) return;
  // Comes before the release, since Unwire still needs the picker to clear its delegate. An object
  // that is not the wired one must leave the globals alone, as they belong to another picker.
  if (instance == globalinstance) Unwire(instance);
  if (ABPickerRef picker = Picker(instance)) {
    // The data block is emptied before the release, so it does not hold a dangling reference at
    // any point.
    SetPicker(instance, nullptr);
    CFRelease(picker);
  }
}

// ---- Properties ---------------------------------------------------------

HIRect Frame(ABPickerRef picker) {
  // Starts at zero, so the result is defined even if the call does not fill it in.
  HIRect frame{};
  ABPickerGetFrame(picker, &frame);
  return frame;
}

// Reads the whole frame, replaces one number, writes the frame back.
template <class Replace>
void ChangeFrame(REALobjectStruct* instance, Replace&& replace) {
  // The platform takes only whole frames, so the three other numbers must be read first to survive
  // the write. Setting the width to 500 on a frame at 10, 20 sized 300 by 400 writes 10, 20, 500,
  // 400.
  ABPickerRef picker = Picker(instance);
  if (picker == nullptr) return;
  HIRect frame = Frame(picker);
  replace(frame);
  ABPickerSetFrame(picker, &frame);
}

// The four frame getters answer 0 while there is no picker, which a script cannot tell from a real
// coordinate of 0.
float GetLeft(REALobjectStruct* instance, long) {
  ABPickerRef picker = Picker(instance);
  return picker != nullptr ? Frame(picker).origin.x : 0.0f;
}
float GetTop(REALobjectStruct* instance, long) {
  ABPickerRef picker = Picker(instance);
  return picker != nullptr ? Frame(picker).origin.y : 0.0f;
}
float GetWidth(REALobjectStruct* instance, long) {
  ABPickerRef picker = Picker(instance);
  return picker != nullptr ? Frame(picker).size.width : 0.0f;
}
float GetHeight(REALobjectStruct* instance, long) {
  ABPickerRef picker = Picker(instance);
  return picker != nullptr ? Frame(picker).size.height : 0.0f;
}
void SetLeft(REALobjectStruct* instance, long, float value) {
  ChangeFrame(instance, [&](HIRect& f) { f.origin.x = value; });
}
void SetTop(REALobjectStruct* instance, long, float value) {
  ChangeFrame(instance, [&](HIRect& f) { f.origin.y = value; });
}
void SetWidth(REALobjectStruct* instance, long, float value) {
  ChangeFrame(instance, [&](HIRect& f) { f.size.width = value; });
}
void SetHeight(REALobjectStruct* instance, long, float value) {
  ChangeFrame(instance, [&](HIRect& f) { f.size.height = value; });
}

unsigned char GetVisible(REALobjectStruct* instance, long) {
  ABPickerRef picker = Picker(instance);
  // Reduces the platform's answer to exactly 1 or 0, the form of a host Boolean.
  return picker != nullptr && ABPickerIsVisible(picker) ? 1 : 0;
}
void SetVisible(REALobjectStruct* instance, long, unsigned char value) {
  // Setting Visible before Create has no effect and is not remembered for the picker made later.
  if (ABPickerRef picker = Picker(instance)) ABPickerSetVisibility(picker, value != 0);
}

unsigned char GetAvailable(REALobjectStruct*, long) { return 1; }

// Shared by the four selection properties, each of which passes its own attribute bit. The answer
// is 0 when there is no picker.
unsigned char GetAttribute(REALobjectStruct* instance, ABPickerAttributes bit) {
  ABPickerRef picker = Picker(instance);
  return picker != nullptr && (ABPickerGetAttributes(picker) & bit) != 0 ? 1 : 0;
}
void SetAttribute(REALobjectStruct* instance, ABPickerAttributes bit, unsigned char value) {
  ABPickerRef picker = Picker(instance);
  if (picker == nullptr) return;
  // The call takes a mask of bits to set and a mask of bits to clear. Naming the one bit in either
  // mask leaves the other attributes unchanged, with no need to read them first.
  if (value != 0) {
    ABPickerChangeAttributes(picker, bit, 0);
  } else {
    ABPickerChangeAttributes(picker, 0, bit);
  }
}

unsigned char gAllowSingleValueSelection(REALobjectStruct* instance, long) {
  return GetAttribute(instance, kABPickerSingleValueSelection);
}
void sAllowSingleValueSelection(REALobjectStruct* instance, long, unsigned char value) {
  SetAttribute(instance, kABPickerSingleValueSelection, value);
}
unsigned char gAllowMultipleValueSelection(REALobjectStruct* instance, long) {
  return GetAttribute(instance, kABPickerMultipleValueSelection);
}
void sAllowMultipleValueSelection(REALobjectStruct* instance, long, unsigned char value) {
  SetAttribute(instance, kABPickerMultipleValueSelection, value);
}
unsigned char gAllowGroupSelection(REALobjectStruct* instance, long) {
  return GetAttribute(instance, kABPickerAllowGroupSelection);
}
void sAllowGroupSelection(REALobjectStruct* instance, long, unsigned char value) {
  SetAttribute(instance, kABPickerAllowGroupSelection, value);
}
unsigned char gAllowMultipleSelection(REALobjectStruct* instance, long) {
  return GetAttribute(instance, kABPickerAllowMultipleSelection);
}
void sAllowMultipleSelection(REALobjectStruct* instance, long, unsigned char value) {
  SetAttribute(instance, kABPickerAllowMultipleSelection, value);
}

REALstringStruct* gDisplayedProperty(REALobjectStruct* instance, long) {
  ABPickerRef picker = Picker(instance);
  if (picker == nullptr) return nullptr;
  // The copied name is owned here and released after its conversion into a host string; a picker
  // that gives no name yields a null string.
  CFOwned<CFStringRef> property(ABPickerCopyDisplayedProperty(picker));
  return property ? CFString2RBString(property.get()) : nullptr;
}
void sDisplayedProperty(REALobjectStruct* instance, long, REALstringStruct* value) {
  ABPickerRef picker = Picker(instance);
  NSString* property = NewNSString(value);
  // A name that does not convert leaves the displayed property as it is.
  if (picker == nullptr || property == nil) return;
  ABPickerSetDisplayedProperty(picker, property);
}

// Each accessor pair goes through untyped pointers, so the compiler cannot check it against the
// declared type: Single needs float, Boolean needs unsigned char. Available has no setter, and
// Handle uses the host's standard accessor on the first word of the data block, where the picker
// reference lies.
REALproperty ABPickerProperties[] = {
    {0, "Left", "Single", kPickerPropertyFlags, reinterpret_cast<void*>(&GetLeft),
     reinterpret_cast<void*>(&SetLeft), 0, 0, 0, 0},
    {0, "Top", "Single", kPickerPropertyFlags, reinterpret_cast<void*>(&GetTop),
     reinterpret_cast<void*>(&SetTop), 0, 0, 0, 0},
    {0, "Width", "Single", kPickerPropertyFlags, reinterpret_cast<void*>(&GetWidth),
     reinterpret_cast<void*>(&SetWidth), 0, 0, 0, 0},
    {0, "Height", "Single", kPickerPropertyFlags, reinterpret_cast<void*>(&GetHeight),
     reinterpret_cast<void*>(&SetHeight), 0, 0, 0, 0},
    {0, "Visible", "Boolean", kPickerPropertyFlags, reinterpret_cast<void*>(&GetVisible),
     reinterpret_cast<void*>(&SetVisible), 0, 0, 0, 0},
    {0, "Available", "Boolean", kPickerPropertyFlags, reinterpret_cast<void*>(&GetAvailable),
     nullptr, 0, 0, 0, 0},
    {0, "AllowSingleValueSelection", "Boolean", kPickerPropertyFlags,
     reinterpret_cast<void*>(&gAllowSingleValueSelection),
     reinterpret_cast<void*>(&sAllowSingleValueSelection), 0, 0, 0, 0},
    {0, "AllowMultipleValueSelection", "Boolean", kPickerPropertyFlags,
     reinterpret_cast<void*>(&gAllowMultipleValueSelection),
     reinterpret_cast<void*>(&sAllowMultipleValueSelection), 0, 0, 0, 0},
    {0, "AllowGroupSelection", "Boolean", kPickerPropertyFlags,
     reinterpret_cast<void*>(&gAllowGroupSelection),
     reinterpret_cast<void*>(&sAllowGroupSelection), 0, 0, 0, 0},
    {0, "AllowMultipleSelection", "Boolean", kPickerPropertyFlags,
     reinterpret_cast<void*>(&gAllowMultipleSelection),
     reinterpret_cast<void*>(&sAllowMultipleSelection), 0, 0, 0, 0},
    {0, "DisplayedProperty", "String", kPickerPropertyFlags,
     reinterpret_cast<void*>(&gDisplayedProperty), reinterpret_cast<void*>(&sDisplayedProperty),
     0, 0, 0, 0},
    HandleProperty(kPickerPropertyFlags),
};
XKT_CHECK_TABLE(ABPickerProperties, kABPickerShape, properties);

// ---- Methods ------------------------------------------------------------

void PickerCreate(REALobjectStruct* instance) {
  if (instance == nullptr) return;
  // A repeated Create replaces the picker. The old reference is released and cleared first, so the
  // instance owns one picker at most.
  if (ABPickerRef old = Picker(instance)) {
    CFRelease(old);
    SetPicker(instance, nullptr);
  }
  // The created reference belongs to the instance and is balanced by the CFRelease in
  // PickerDestructor or in the next Create. The delegate belongs to a single picker, so a new one
  // has to be wired with InstallEvents.
  SetPicker(instance, ABPickerCreate());
}

REALarrayStruct* PickerCopyProperties(REALobjectStruct* instance) {
  // Made before the picker is looked at, so a script gets an empty array, not null, when there is
  // no picker.
  HostArray result(NewStringArray());
  if (ABPickerRef picker = Picker(instance)) {
    FillFromCopy(result.get(), ABPickerCopyProperties(picker));
  }
  // Passes the array's reference on to the host; without the release() the holder would drop it on
  // return.
  return result.release();
}

void PickerAddProperty(REALobjectStruct* instance, REALstringStruct* propertyName) {
  ABPickerRef picker = Picker(instance);
  NSString* property = NewNSString(propertyName);
  // Either missing part makes the call do nothing; the script gets no error.
  if (picker == nullptr || property == nil) return;
  ABPickerAddProperty(picker, property);
}

void PickerRemoveProperty(REALobjectStruct* instance, REALstringStruct* propertyName) {
  ABPickerRef picker = Picker(instance);
  NSString* property = NewNSString(propertyName);
  if (picker == nullptr || property == nil) return;
  ABPickerRemoveProperty(picker, property);
}

REALstringStruct* PickerCopyColumnTitle(REALobjectStruct* instance, REALstringStruct* columnTitle) {
  ABPickerRef picker = Picker(instance);
  // Despite its name, the argument is the property whose title is wanted. It acts as the key here
  // and in PickerSetColumnTitle.
  NSString* property = NewNSString(columnTitle);
  if (picker == nullptr || property == nil) return nullptr;
  CFOwned<CFStringRef> title(ABPickerCopyColumnTitle(picker, property));
  return title ? CFString2RBString(title.get()) : nullptr;
}

void PickerSetColumnTitle(REALobjectStruct* instance, REALstringStruct* columnTitle,
                          REALstringStruct* value) {
  ABPickerRef picker = Picker(instance);
  NSString* property = NewNSString(columnTitle);
  NSString* title = NewNSString(value);
  if (picker == nullptr || property == nil || title == nil) return;
  // The platform takes the title first and the property second, the reverse of this method's own
  // parameters.
  ABPickerSetColumnTitle(picker, title, property);
}

REALarrayStruct* PickerCopySelectedGroups(REALobjectStruct* instance) {
  // Created outside the guard so that it can still be returned, with whatever was filled in so
  // far, when an exception cuts the block short.
  REALarrayStruct* result = NewObjectArray();
  guarded(SetUp::none, [&] {
    ABPickerRef picker = Picker(instance);
    // Leaves only the guarded block; the method still returns its empty array.
    if (picker == nullptr) return;
    CFOwned<CFArrayRef> groups(ABPickerCopySelectedGroups(picker));
    if (groups) FillABGroupArray(result, AsNSArray(groups.get()));
  });
  return result;
}

REALarrayStruct* PickerCopySelectedRecords(REALobjectStruct* instance) {
  REALarrayStruct* result = NewObjectArray();
  guarded(SetUp::none, [&] {
    ABPickerRef picker = Picker(instance);
    if (picker == nullptr) return;
    CFOwned<CFArrayRef> records(ABPickerCopySelectedRecords(picker));
    // The selection may mix people and groups, so each element is wrapped by its own class. An
    // element that is neither becomes a null entry, which keeps the indexes in line with the list.
    if (records) FillABRecordArray(result, AsNSArray(records.get()));
  });
  return result;
}

REALarrayStruct* PickerCopySelectedIdentifiers(REALobjectStruct* instance,
                                               REALobjectStruct* person) {
  HostArray result(NewStringArray());
  ABPickerRef picker = Picker(instance);
  ABPerson* native = PersonOf(person);
  // The identifiers are those of one person, so a null person gives an empty array, the same as a
  // missing picker.
  if (picker != nullptr && native != nil) {
    FillFromCopy(result.get(), ABPickerCopySelectedIdentifiers(picker, native));
  }
  return result.release();
}

// Every value converted as a string. A value that is not one (an address
// dictionary) does not understand the string messages: the platform raises
// NSInvalidArgumentException, which the guard turns into a host exception,
// and the array keeps the values before it.
REALarrayStruct* PickerCopySelectedValues(REALobjectStruct* instance) {
  REALarrayStruct* result = NewStringArray();
  guarded(SetUp::none, [&] {
    ABPickerRef picker = Picker(instance);
    if (picker == nullptr) return;
    CFOwned<CFArrayRef> values(ABPickerCopySelectedValues(picker));
    if (!values) return;
    long index = 0;
    for (id value : *AsNSArray(values.get())) {
      // The type is tested up front and the exception raised explicitly, before the cast below
      // could treat a foreign object as a string. For the values "a", a dictionary, "b", the array
      // ends up with "a" alone.
      if (!value->isKindOfClass(NSString::class_())) {
        objc::unrecognizedSelector(value, sel_registerName("length"));
      }
      // The holder drops the converted string after the insert, as the array takes its own
      // reference.
      HostString converted(NSStringRB(static_cast<NSString*>(value)));
      REALInsertArrayValue(result, index++, converted.get());
    }
  });
  return result;
}

// The selected values of one kind, converted, at the indices 0, 1, 2 ... in
// the order of the kept values; the copied list goes to the autorelease pool.
template <class Keep>
void FillSelectedValuesOfKind(REALobjectStruct* instance, Keep&& keep) {
  // Does the walking for SelectedStrings and SelectedDictionaries. The callback tests one value,
  // inserts it at the index offered, and says whether it did.
  guarded(SetUp::none, [&] {
    ABPickerRef picker = Picker(instance);
    if (picker == nullptr) return;
    CFArrayRef copied = ABPickerCopySelectedValues(picker);
    if (copied == nullptr) return;
    NSArray* values = AsNSArray(copied);
    // The copy's reference goes to the pool before the loop, so an exception thrown by a
    // conversion cannot leak the list.
    values->autorelease();
    const NSUInteger count = values->count();
    // Counts the kept values separately from the position in the list, so skipped ones leave no
    // gaps. For "a", a dictionary, "b", the strings land at 0 and 1, and the dictionary, in its
    // own call, at 0.
    long next = 0;
    for (NSUInteger i = 0; i < count; ++i) {
      if (keep(values->objectAtIndex(i), next)) ++next;
    }
  });
}

REALarrayStruct* PickerCopySelectedValuesString(REALobjectStruct* instance) {
  REALarrayStruct* result = NewStringArray();
  FillSelectedValuesOfKind(instance, [&](id value, long index) {
    // Returning false keeps the index free for the next string; unlike in SelectedValues, another
    // kind of value raises nothing.
    if (!value->isKindOfClass(NSString::class_())) return false;
    HostString converted(NSStringRB(static_cast<NSString*>(value)));
    REALInsertArrayValue(result, index, converted.get());
    return true;
  });
  return result;
}

REALarrayStruct* PickerCopySelectedValuesDictionary(REALobjectStruct* instance) {
  REALarrayStruct* result = NewObjectArray();
  FillSelectedValuesOfKind(instance, [&](id value, long index) {
    if (!value->isKindOfClass(NSDictionary::class_())) return false;
    // Holds the new host dictionary only until the array has its own reference.
    HostObject converted(NSDictionaryRB(static_cast<NSDictionary*>(value)));
    REALInsertArrayValue(result, index, converted.get());
    return true;
  });
  return result;
}

void PickerSelectGroup(REALobjectStruct* instance, REALobjectStruct* group, unsigned char extend) {
  ABPickerRef picker = Picker(instance);
  ABGroup* native = GroupOf(group);
  if (picker == nullptr || native == nil) return;
  // The host's Boolean arrives as a byte and is turned into a real bool; true adds the group to
  // the present selection instead of replacing it.
  ABPickerSelectGroup(picker, native, extend != 0);
}

void PickerSelectRecord(REALobjectStruct* instance, REALobjectStruct* person, unsigned char extend) {
  ABPickerRef picker = Picker(instance);
  ABPerson* native = PersonOf(person);
  // A null person, or a wrapper without a native record, leaves the selection untouched.
  if (picker == nullptr || native == nil) return;
  ABPickerSelectRecord(picker, native, extend != 0);
}

void PickerSelectIdentifier(REALobjectStruct* instance, REALobjectStruct* person,
                            REALstringStruct* identifier, unsigned char extend) {
  ABPickerRef picker = Picker(instance);
  ABPerson* native = PersonOf(person);
  NSString* id_ = NewNSString(identifier);
  // An identifier has a meaning only within its person, so both are needed along with the picker.
  if (picker == nullptr || native == nil || id_ == nil) return;
  ABPickerSelectIdentifier(picker, native, id_, extend != 0);
}

void PickerDeselectGroup(REALobjectStruct* instance, REALobjectStruct* group) {
  ABPickerRef picker = Picker(instance);
  ABGroup* native = GroupOf(group);
  // Here, too, a missing picker or group means that nothing is deselected.
  if (picker == nullptr || native == nil) return;
  ABPickerDeselectGroup(picker, native);
}

void PickerDeselectRecord(REALobjectStruct* instance, REALobjectStruct* person) {
  ABPickerRef picker = Picker(instance);
  ABPerson* native = PersonOf(person);
  if (picker == nullptr || native == nil) return;
  ABPickerDeselectRecord(picker, native);
}

void PickerDeselectIdentifier(REALobjectStruct* instance, REALobjectStruct* person,
                              REALstringStruct* identifier) {
  ABPickerRef picker = Picker(instance);
  ABPerson* native = PersonOf(person);
  NSString* id_ = NewNSString(identifier);
  if (picker == nullptr || native == nil || id_ == nil) return;
  // Takes back one value of the person, using the same identifiers that SelectedIdentifiers
  // returns.
  ABPickerDeselectIdentifier(picker, native, id_);
}

void PickerDeselectAll(REALobjectStruct* instance) {
  // This and the three commands below do nothing until Create has made a picker.
  if (ABPickerRef picker = Picker(instance)) ABPickerDeselectAll(picker);
}

void PickerClearSearchField(REALobjectStruct* instance) {
  if (ABPickerRef picker = Picker(instance)) ABPickerClearSearchField(picker);
}

void PickerEditInAddressBook(REALobjectStruct* instance) {
  if (ABPickerRef picker = Picker(instance)) ABPickerEditInAddressBook(picker);
}

void PickerSelectInAddressBook(REALobjectStruct* instance) {
  if (ABPickerRef picker = Picker(instance)) ABPickerSelectInAddressBook(picker);
}

// Builds one method entry. The setter stays null except for ColumnTitle, which is declared as a
// method that can also be assigned to.
template <class F>
REALmethodDefinition Method(F* function, const char* declaration, void* setter = nullptr) {
  // The cast erases the function's type, so nothing checks it against the declaration text. The
  // parameters after the instance have to match that text in order and type, or the host calls the
  // function with the wrong arguments.
  return REALmethodDefinition{reinterpret_cast<void*>(function), setter, declaration,
                              kPickerClassFlags};
}

// The declarations are what scripts compile against, so changing a name or parameter here changes
// the public interface. An added or removed entry must also be counted in kABPickerShape.
REALmethodDefinition ABPickerMethods[] = {
    Method(&PickerCreate, "Create"),
    Method(&PickerCopyProperties, "Properties as string()"),
    Method(&PickerAddProperty, "AddProperty(propertyname as String)"),
    Method(&PickerRemoveProperty, "RemoveProperty(propertyname as String)"),
    Method(&PickerCopyColumnTitle, "ColumnTitle(columntitle as String) as String",
           reinterpret_cast<void*>(&PickerSetColumnTitle)),
    Method(&PickerCopySelectedGroups, "SelectedGroups as ABGroupXKT()"),
    Method(&PickerCopySelectedRecords, "SelectedRecords as ABRecordXKT()"),
    Method(&PickerCopySelectedIdentifiers, "SelectedIdentifiers(person as ABPersonXKT) as string()"),
    Method(&PickerCopySelectedValues, "SelectedValues as string()"),
    Method(&PickerCopySelectedValuesString, "SelectedStrings as String()"),
    Method(&PickerCopySelectedValuesDictionary, "SelectedDictionaries as Dictionary()"),
    Method(&PickerSelectGroup, "SelectGroup(group as ABGroupXKT, ExtendSelection as boolean)"),
    Method(&PickerSelectRecord, "SelectPerson(person as ABPersonXKT, ExtendSelection as boolean)"),
    Method(&PickerSelectIdentifier,
           "SelectIdentifier(person as ABPersonXKT, Identifier as String, ExtendSelection as "
           "boolean)"),
    Method(&PickerDeselectGroup, "DeselectGroup(group as ABGroupXKT)"),
    Method(&PickerDeselectRecord, "DeselectPerson(person as ABPersonXKT)"),
    Method(&PickerDeselectIdentifier, "DeselectIdentifier(person as ABPersonXKT, Identifier as String)"),
    Method(&PickerDeselectAll, "DeselectAll"),
    Method(&PickerClearSearchField, "ClearSearchField"),
    Method(&PickerEditInAddressBook, "EditInAddressBook"),
    Method(&PickerSelectInAddressBook, "SelectInAddressBook"),
    Method(&RemoveEvents, "RemoveEvents"),
    Method(&InstallEvents, "InstallEvents(targetwindow as window)"),
};
XKT_CHECK_TABLE(ABPickerMethods, kABPickerShape, methods);

}  // namespace

// The counts are taken from the arrays themselves, so they follow any change to a table. The name,
// data size and flags come from the shape, whose 8 bytes of data hold the picker reference.
REALclassDefinition ABPickerClass = MakeClassRecord(
    kABPickerShape, {.constructor = &PickerConstructor,
                     .destructor = &PickerDestructor,
                     .properties = ABPickerProperties,
                     .propertyCount = std::size(ABPickerProperties),
                     .methods = ABPickerMethods,
                     .methodCount = std::size(ABPickerMethods),
                     .events = ABPickerEvents,
                     .eventCount = std::size(ABPickerEvents)});
