// The people picker: its model (columns, properties, the selection kept
// consistent with the attributes and the columns), the C interface, and the
// user's actions with the events they send (see AddressBook/ABPeoplePickerC.h).
#include <AddressBook/ABPeoplePickerC.h>
#include <AddressBook/AddressBook.h>
#include <AppKit/NSWorkspace.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The selection is held by strong references and compared by object identity, so a group or person
// stays valid here even after leaving the book, until normalize drops it. The helpers below that
// take an ABPicker* expect the lock to be held already and do not take it themselves.
class ABPicker : public __ABPicker {
  XKT_OBJC_CLASS(ABPicker)
 public:
  // A choice names an entry by person and identifier and does not store the value. The identifier
  // has a meaning only within the displayed property, which is why setDisplayed empties the list
  // when that property changes.
  struct ValueChoice {
    Ref<ABPerson> person;
    Ref<NSString> identifier;
  };

  // This mutex is not recursive. Code running under it must not call the C functions on the same
  // picker, or it would deadlock. That is why viewChanged and the events run after it is released.
  std::mutex lock;
  HIRect frame{{0, 0}, {600, 400}};
  bool visible = false;
  ABPickerAttributes attributes = kABPickerSingleValueSelection;
  // Names of multi-value properties in the order they were added, without duplicates by text.
  // While displayed is set it equals one of these; the functions that add, remove or display a
  // property keep it so.
  std::vector<Ref<NSString>> properties;
  Ref<NSString> displayed;
  std::vector<std::pair<Ref<NSString>, Ref<NSString>>> titles;  // property, title
  // Null means no filter. An empty typed text is stored as null too, so there is one state for an
  // empty field.
  Ref<NSString> search;
  // These groups filter the name column whatever the attributes say; kABPickerAllowGroupSelection
  // only decides whether they are reported as selected.
  std::vector<Ref<ABGroup>> groups;  // chosen in the group column
  std::vector<Ref<ABPerson>> people;  // selected in the name column
  std::vector<ValueChoice> values;    // selected in the value column
  Ref<__EventTarget> delegate;

  NSString* description() const override {
    return NSString::stringWithUTF8String("<ABPickerRef>");
  }

 protected:
  ABPicker() = default;
  ~ABPicker() override = default;
};

}  // namespace

XKT_OBJC_CLASS_IMPL(ABPicker, NSObject, {"description", objc::imp<&ABPicker::description>()})

namespace {

// ---- The window ---------------------------------------------------------

// The window is drawn by a library of the bundle, PickerWindow.so (GTK),
// loaded on the main thread the first time a picker is shown while a
// display is there (DISPLAY or WAYLAND_DISPLAY set). Its entry
// XKTPickerWindowOpen answers the function to call after every change of a
// picker (the window refreshes itself on the main thread), or NULL when the
// display cannot be opened. Without it the picker is the model alone.
using ViewChanged = void (*)(ABPickerRef);
// One hook shared by all pickers. It is atomic because the main thread stores it while other
// threads may be changing pickers.
std::atomic<ViewChanged> gViewChanged{nullptr};

// The pointer is loaded once, so the one tested is the one called. Callers have released the
// picker's lock by now, which lets the hook read the picker back through the C functions.
void viewChanged(ABPickerRef picker) {
  if (ViewChanged changed = gViewChanged.load()) changed(picker);
}

bool displayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset, and either of the two is enough.
    if (v != nullptr && *v != 0) return true;
  }
  return false;
}

// On Linux the thread id of a process's first thread equals the process id; other threads have
// different ids.
bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// The window library's path: beside this bundle's executable.
std::string windowLibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ABPickerCreate), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  // The slash is kept, so "/x/y/Book" gives "/x/y/" and then "/x/y/PickerWindow.so". A name
  // without a slash gives the bare file name, which dlopen looks up on its own search path.
  path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return path + "PickerWindow.so";
}

// Loads the window library once (on the main thread); later calls answer
// at once.
void loadWindow() {
  // A plain flag is enough because loadWindow runs on the main thread alone: called directly
  // there, or from a block queued on the main run loop.
  static bool tried = false;
  if (tried) return;
  tried = true;
  if (!displayAvailable()) return;
  const std::string path = windowLibraryPath();
  if (path.empty()) return;
  // RTLD_NOW makes unresolved symbols fail here, not in the middle of a later call. The library is
  // never closed, since gViewChanged goes on pointing into it.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return;  // the picker stays the model alone
  using Open = ViewChanged (*)();
  auto open = reinterpret_cast<Open>(dlsym(lib, "XKTPickerWindowOpen"));
  // A null answer leaves the hook empty, and viewChanged then does nothing.
  if (open != nullptr) gViewChanged.store(open());
}

// ---- Small helpers ------------------------------------------------------

// A pool for the autoreleased objects the book hands out during one call.
class Pool {
 public:
  // Whatever must outlive the scope has to be retained or copied before the destructor drains the
  // pool. Where a function also takes the picker's lock, the pool is declared first, so it drains
  // after the unlock and releases made by it do not run under the lock.
  Pool() : pool_(NSAutoreleasePool::alloc()->init()) {}
  ~Pool() { pool_->release(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  NSAutoreleasePool* pool_;
};

// These casts rely on CF and Foundation objects being the same objects here. They change no
// ownership, and null stays null.
NSString* ns(CFStringRef s) { return static_cast<NSString*>(const_cast<__CFString*>(s)); }
NSArray* ns(CFArrayRef a) { return static_cast<NSArray*>(const_cast<__CFArray*>(a)); }
ABPicker* impl(ABPickerRef p) { return static_cast<ABPicker*>(p); }

// An immutable copy of a string, owned.
Ref<NSString> copyOf(NSString* s) {
  // copy answers an owned reference, so adopt takes it over without another retain. The argument
  // must not be null; callers check first. Copying also keeps a caller's mutable string from
  // changing the picker's state later.
  return Ref<NSString>::adopt(static_cast<NSString*>(s->copy()));
}

bool same(NSString* a, NSString* b) {
  // Null equals only null, so an unset displayed property compares as different from a named one.
  if (a == nullptr || b == nullptr) return a == b;
  return a->isEqualToString(b);
}

// Compares addresses, not isEqual:, so two distinct objects for the same contact would count as
// different.
template <class T>
bool holds(const std::vector<Ref<T>>& list, const NSObject* item) {
  return std::any_of(list.begin(), list.end(), [&](const Ref<T>& r) { return r.get() == item; });
}

bool holds(NSArray* list, const NSObject* item) {
  // A null list holds nothing; with no book, normalize therefore drops every chosen group.
  if (list == nullptr) return false;
  for (id o : *list) {
    if (o == item) return true;
  }
  return false;
}

// An owned CFArray of the objects.
template <class T>
CFArrayRef copyArray(const std::vector<T*>& objects) {
  // The array is returned with the reference from alloc, which the caller must release. It retains
  // its elements, so they outlive the pool of the call. No objects gives an empty array, not null.
  NSMutableArray* a = NSMutableArray::alloc()->initWithCapacity(objects.size());
  for (T* o : objects) a->addObject(o);
  return a;
}

bool isPickerProperty(NSString* property) {
  // The test is on the multi-value bit: kABMultiStringProperty is 0x101, and 0x101 & 0x100 is
  // non-zero, so it passes; kABStringProperty is 1 and gives 0, so it is refused, as is
  // kABErrorInProperty.
  return property != nullptr && (ABPerson::typeOfProperty(property) & kABMultiValueMask) != 0;
}

// ---- Columns ------------------------------------------------------------

ABAddressBook* book() { return ABAddressBook::sharedAddressBook(); }

NSArray* bookGroups() {
  ABAddressBook* b = book();
  return b != nullptr ? b->groups() : nullptr;
}

// A person matches when the text occurs, ignoring case, inside one of the four name fields or one
// e-mail address. Each field is tested alone, so a text spanning first and last name matches
// neither of them.
bool matchesSearch(ABPerson* person, NSString* text) {
  if (text == nullptr || text->length() == 0) return true;
  auto contains = [&](id value) {
    return value != nullptr && value->isKindOfClass(NSString::class_()) &&
           static_cast<NSString*>(value)->rangeOfString(text, NSCaseInsensitiveSearch).location !=
               NSNotFound;
  };
  for (NSString* property : {kABFirstNameProperty, kABLastNameProperty, kABNicknameProperty,
                             kABOrganizationProperty}) {
    if (contains(person->valueForProperty(property))) return true;
  }
  id emails = person->valueForProperty(kABEmailProperty);
  if (emails != nullptr && emails->isKindOfClass(ABMultiValue::class_())) {
    auto* mv = static_cast<ABMultiValue*>(emails);
    for (NSUInteger i = 0; i < mv->count(); ++i) {
      if (contains(mv->valueAtIndex(i))) return true;
    }
  }
  return false;
}

// The name column: the book's people that belong to a chosen group (all of
// them when none is chosen) and match the search field.
std::vector<ABPerson*> nameColumn(const ABPicker* p) {
  std::vector<ABPerson*> listed;
  ABAddressBook* b = book();
  if (b == nullptr) return listed;
  // Member lists are fetched once per call, before the loop over people. Walking the book's people
  // on the outside keeps the book's order and lists someone who is in two chosen groups once.
  std::vector<NSArray*> memberLists;
  for (const Ref<ABGroup>& g : p->groups) memberLists.push_back(g->members());
  for (id o : *b->people()) {
    auto* person = static_cast<ABPerson*>(o);
    // The test is on the number of chosen groups, not of members: one chosen group without members
    // leaves the column empty, while no chosen group lists everybody.
    if (!memberLists.empty() &&
        std::none_of(memberLists.begin(), memberLists.end(),
                     [&](NSArray* members) { return holds(members, person); })) {
      continue;
    }
    if (matchesSearch(person, p->search.get())) listed.push_back(person);
  }
  return listed;
}

// The person's value of the displayed property, when it is a multi-value.
ABMultiValue* displayedValue(const ABPicker* p, ABPerson* person) {
  if (!p->displayed) return nullptr;
  id v = person->valueForProperty(p->displayed.get());
  return v != nullptr && v->isKindOfClass(ABMultiValue::class_()) ? static_cast<ABMultiValue*>(v)
                                                                   : nullptr;
}

// False also when the identifier is null, no property is displayed, or the person has no
// multi-value for it.
bool hasEntry(const ABPicker* p, ABPerson* person, NSString* identifier) {
  ABMultiValue* mv = identifier != nullptr ? displayedValue(p, person) : nullptr;
  return mv != nullptr && mv->indexForIdentifier(identifier) != NSNotFound;
}

bool valuesAllowed(const ABPicker* p) {
  return (p->attributes & (kABPickerSingleValueSelection | kABPickerMultipleValueSelection)) != 0;
}
bool multipleValues(const ABPicker* p) {
  // This flag wins when both value flags are set. A client can therefore add it to the default
  // single-value attribute without clearing that one.
  return (p->attributes & kABPickerMultipleValueSelection) != 0;
}
bool multipleRecords(const ABPicker* p) {
  return (p->attributes & kABPickerAllowMultipleSelection) != 0;
}

// ---- Keeping the selection consistent -----------------------------------

void normalize(ABPicker* p) {
  // The order matters: the name column depends on the groups, the people on the name column, and
  // the values on the people. Done in another order, a value could survive for a person who is
  // dropped a step later.
  NSArray* inBook = bookGroups();
  std::erase_if(p->groups, [&](const Ref<ABGroup>& g) { return !holds(inBook, g.get()); });
  // Trimming keeps the entry that was chosen first.
  if (!multipleRecords(p) && p->groups.size() > 1) p->groups.resize(1);

  const std::vector<ABPerson*> listed = nameColumn(p);
  // People hidden by the search text or the group filter lose their selection here. Clearing the
  // filter later lists them again but does not select them again.
  std::erase_if(p->people, [&](const Ref<ABPerson>& person) {
    return std::find(listed.begin(), listed.end(), person.get()) == listed.end();
  });
  if (!multipleRecords(p) && p->people.size() > 1) p->people.resize(1);

  if (!valuesAllowed(p)) {
    p->values.clear();
    return;
  }
  std::vector<ABPicker::ValueChoice> kept;
  for (ABPicker::ValueChoice& v : p->values) {
    if (!holds(p->people, v.person.get())) continue;
    if (!hasEntry(p, v.person.get(), v.identifier.get())) continue;
    // Single-value selection means one value for each person, not one in all, and the earliest
    // stays. Choices (A,1), (A,2), (B,3) become (A,1), (B,3).
    if (!multipleValues(p) &&
        std::any_of(kept.begin(), kept.end(),
                    [&](const ABPicker::ValueChoice& k) { return k.person.get() == v.person.get(); })) {
      continue;
    }
    kept.push_back(std::move(v));
  }
  p->values = std::move(kept);
}

// What the events report on: the selection in each column and the
// displayed property.
struct Snapshot {
  // Groups and people are kept as bare addresses because they are only compared, never
  // dereferenced. Identifiers are compared by text, so they are retained: the action may drop the
  // choice that owned them.
  std::vector<const NSObject*> groups;
  std::vector<const NSObject*> people;
  std::vector<std::pair<const NSObject*, Ref<NSString>>> values;
  Ref<NSString> displayed;

  explicit Snapshot(const ABPicker* p) : displayed(p->displayed) {
    for (const auto& g : p->groups) groups.push_back(g.get());
    for (const auto& person : p->people) people.push_back(person.get());
    for (const auto& v : p->values) values.emplace_back(v.person.get(), v.identifier);
  }
  static bool sameValues(const Snapshot& a, const Snapshot& b) {
    if (a.values.size() != b.values.size()) return false;
    // The comparison is by position, as it is for the group and people vectors, so the same items
    // in another order count as a change.
    for (size_t i = 0; i < a.values.size(); ++i) {
      if (a.values[i].first != b.values[i].first ||
          !same(a.values[i].second.get(), b.values[i].second.get())) {
        return false;
      }
    }
    return true;
  }
};

// ---- Selection changes (shared by the programmatic calls and the user) --

// extend adds the item; otherwise (or without multiple selection) it
// becomes the only one.
template <class T>
void choose(std::vector<Ref<T>>& list, T* item, bool extend, bool multiple) {
  // An item that is already selected is left alone when extending. The toggling a user sees is
  // done in userChooseGroup and userChooseNames instead.
  if (extend && multiple) {
    if (!holds(list, item)) list.push_back(Ref<T>::retain(item));
    return;
  }
  list.clear();
  list.push_back(Ref<T>::retain(item));
}

// Takes any object, so a record can be tried against both the group list and the people list; an
// item that is not in the list changes nothing.
template <class T>
void removeItem(std::vector<Ref<T>>& list, const NSObject* item) {
  std::erase_if(list, [&](const Ref<T>& r) { return r.get() == item; });
}

bool groupInBook(ABGroup* group) { return group != nullptr && holds(bookGroups(), group); }

bool listed(const ABPicker* p, ABPerson* person) {
  const std::vector<ABPerson*> names = nameColumn(p);
  return person != nullptr && std::find(names.begin(), names.end(), person) != names.end();
}

bool isGroup(const NSObject* record) { return record->isKindOfClass(ABGroup::class_()); }
bool isPerson(const NSObject* record) { return record->isKindOfClass(ABPerson::class_()); }

void selectGroup(ABPicker* p, ABGroup* group, bool extend) {
  if (!groupInBook(group)) return;
  choose(p->groups, group, extend, multipleRecords(p));
}

void selectPerson(ABPicker* p, ABPerson* person, bool extend) {
  // A person outside the current name column is ignored and the existing selection stays, even
  // when extend is false.
  if (!listed(p, person)) return;
  choose(p->people, person, extend, multipleRecords(p));
}

void removeValuesOf(ABPicker* p, const ABPerson* person) {
  std::erase_if(p->values,
                [&](const ABPicker::ValueChoice& v) { return v.person.get() == person; });
}

bool valueSelected(const ABPicker* p, const ABPerson* person, NSString* identifier) {
  return std::any_of(p->values.begin(), p->values.end(), [&](const ABPicker::ValueChoice& v) {
    return v.person.get() == person && same(v.identifier.get(), identifier);
  });
}

// Whether the value can be selected now: value selection allowed, the
// person selected, the identifier an entry of the displayed property.
bool valueSelectable(const ABPicker* p, ABPerson* person, NSString* identifier) {
  return valuesAllowed(p) && person != nullptr && holds(p->people, person) &&
         hasEntry(p, person, identifier);
}

void addValue(ABPicker* p, ABPerson* person, NSString* identifier) {
  p->values.push_back({Ref<ABPerson>::retain(person), copyOf(identifier)});
}

void selectValue(ABPicker* p, ABPerson* person, NSString* identifier, bool extend) {
  if (!valueSelectable(p, person, identifier)) return;
  // With (A,1) and (B,2) selected, choosing (A,3) without extend leaves just (A,3). With extend in
  // single-value mode it replaces A's value only, giving (B,2), (A,3); in multiple-value mode all
  // three remain.
  if (!extend) {
    p->values.clear();
  } else if (!multipleValues(p)) {
    removeValuesOf(p, person);
  } else if (valueSelected(p, person, identifier)) {
    return;
  }
  addValue(p, person, identifier);
}

void setDisplayed(ABPicker* p, NSString* property) {
  // Setting the same property again returns before the values are cleared, so the value selection
  // survives.
  if (same(p->displayed.get(), property)) return;
  p->displayed = property != nullptr ? copyOf(property) : Ref<NSString>();
  p->values.clear();  // the value column shows another property now
}

// ---- Running a change ---------------------------------------------------

// Runs a programmatic change under the lock and makes the selection
// consistent again; nothing is sent.
template <class Change>
void change(ABPickerRef picker, Change&& body) {
  // A body that ignores its arguments returns from the lambda only: the selection is still made
  // consistent and the window is still told. The inner block ends before viewChanged so that the
  // lock is free by then.
  if (picker == nullptr) return;
  {
    Pool pool;
    ABPicker* p = impl(picker);
    std::lock_guard<std::mutex> g(p->lock);
    body(p);
    normalize(p);
  }
  viewChanged(picker);
}

// Reads under the lock, after making the selection consistent with the
// book as it is now.
template <class R, class Read>
R read(ABPickerRef picker, R empty, Read&& body) {
  if (picker == nullptr) return empty;
  Pool pool;
  ABPicker* p = impl(picker);
  std::lock_guard<std::mutex> g(p->lock);
  // A read can therefore drop entries that have left the book, without any event or window call.
  // The body must answer something owned, because the pool drains before the caller sees the
  // result.
  normalize(p);
  return body(p);
}

void sendEvent(EventTargetRef target, UInt32 kind) {
  EventRef event = nullptr;
  // The event carries no parameters, so the delegate asks the picker for the new state. If no
  // event can be created, this notification is dropped and the caller goes on with the next one.
  if (CreateEvent(nullptr, kEventClassABPeoplePicker, kind, GetCurrentEventTime(),
                  kEventAttributeUserEvent, &event) != noErr) {
    return;
  }
  SendEventToEventTarget(event, target);
  ReleaseEvent(event);
}

// Runs a user action: the change under the lock, then, with the lock
// released, the events of what changed (and `after`, the action's own
// event, when the body answers true) to the delegate.
template <class Action>
void userAction(ABPickerRef picker, UInt32 after, Action&& body) {
  if (picker == nullptr) return;
  std::vector<UInt32> kinds;
  Ref<__EventTarget> target;
  {
    Pool pool;
    ABPicker* p = impl(picker);
    std::lock_guard<std::mutex> g(p->lock);
    // Brings the selection up to date with the book before the first snapshot, so that changes in
    // the book since the last call are not reported as the user's doing.
    normalize(p);
    const Snapshot before(p);
    const bool acted = body(p);
    // The second pass applies the consequences, so they are reported as well: choosing a group
    // that excludes the selected person, who also had a value selected, sends the group, name and
    // value events in that order.
    normalize(p);
    const Snapshot now(p);
    if (!same(before.displayed.get(), now.displayed.get())) {
      kinds.push_back(kEventABPeoplePickerDisplayedPropertyChanged);
    }
    if (before.groups != now.groups) kinds.push_back(kEventABPeoplePickerGroupSelectionChanged);
    if (before.people != now.people) kinds.push_back(kEventABPeoplePickerNameSelectionChanged);
    if (!Snapshot::sameValues(before, now)) {
      kinds.push_back(kEventABPeoplePickerValueSelectionChanged);
    }
    // The action's own event goes last, so a double-click handler runs after the selection events.
    // A false answer suppresses only this event, not those for actual changes.
    if (acted && after != 0) kinds.push_back(after);
    // The strong reference keeps the target alive while the events are sent, even if a handler
    // replaces the delegate.
    target = p->delegate;
  }
  viewChanged(picker);
  if (!target) return;
  for (UInt32 kind : kinds) sendEvent(target.get(), kind);
}

void userChooseGroup(ABPicker* p, ABGroup* group, bool extend) {
  // No group stands for the whole book: the filter is emptied whatever extend says.
  if (group == nullptr) {
    p->groups.clear();
    return;
  }
  if (!groupInBook(group)) return;
  // An extending click toggles the group when multiple selection is allowed; otherwise it falls
  // through and replaces the selection like a plain click.
  if (extend && multipleRecords(p)) {
    if (holds(p->groups, group)) {
      removeItem(p->groups, group);
    } else {
      p->groups.push_back(Ref<ABGroup>::retain(group));
    }
    return;
  }
  p->groups.clear();
  p->groups.push_back(Ref<ABGroup>::retain(group));
}

void userChooseNames(ABPicker* p, NSArray* people, bool extend) {
  const std::vector<ABPerson*> names = nameColumn(p);
  std::vector<ABPerson*> clicked;
  if (people != nullptr) {
    for (id o : *people) {
      auto* person = static_cast<ABPerson*>(o);
      // The address is looked up in the name column before the object is used as a person, so
      // entries that are not listed are skipped without being touched.
      if (std::find(names.begin(), names.end(), person) != names.end()) clicked.push_back(person);
    }
  }
  if (extend && multipleRecords(p)) {
    for (ABPerson* person : clicked) {
      if (holds(p->people, person)) {
        removeItem(p->people, person);
      } else {
        p->people.push_back(Ref<ABPerson>::retain(person));
      }
    }
    return;
  }
  // Reached with extend only when multiple selection is off. An extending click that hits nobody
  // keeps the selection, while a plain one clears it.
  if (extend && clicked.empty()) return;
  p->people.clear();
  for (ABPerson* person : clicked) {
    p->people.push_back(Ref<ABPerson>::retain(person));
    // Without multiple selection the first listed person of the click is kept.
    if (!multipleRecords(p)) break;
  }
}

void openInAddressBook(ABPickerRef picker, bool edit) {
  Ref<ABRecord> record;
  {
    if (picker == nullptr) return;
    Pool pool;
    ABPicker* p = impl(picker);
    std::lock_guard<std::mutex> g(p->lock);
    normalize(p);
    // A selected person takes precedence over a chosen group, and a group counts only if group
    // selection is allowed. The record is retained because it is used after the lock and the first
    // pool are gone.
    if (!p->people.empty()) {
      record = Ref<ABRecord>::retain(p->people.front().get());
    } else if ((p->attributes & kABPickerAllowGroupSelection) && !p->groups.empty()) {
      record = Ref<ABRecord>::retain(p->groups.front().get());
    }
  }
  if (!record) return;
  Pool pool;
  // The unique id's ':' would read as a port separator: it travels escaped.
  std::string uid = record->uniqueId()->stdString();
  std::string escaped;
  for (char c : uid) escaped += c == ':' ? std::string("%3A") : std::string(1, c);
  NSString* text = NSString::stringWithStdString("addressbook://" + escaped + (edit ? "?edit" : ""));
  if (NSURL* url = NSURL::URLWithString(text)) NSWorkspace::sharedWorkspace()->openURL(url);
}

}  // namespace

extern "C" {

// The caller owns the new picker. Its starting state comes from the member initialisers: hidden,
// no properties, nothing selected, single-value selection.
ABPickerRef ABPickerCreate(void) { return ABPicker::alloc(); }

// ---- Window ----

void ABPickerSetFrame(ABPickerRef picker, const HIRect* frame) {
  if (frame == nullptr) return;
  change(picker, [&](ABPicker* p) { p->frame = *frame; });
}

void ABPickerGetFrame(ABPickerRef picker, HIRect* frame) {
  if (frame == nullptr) return;
  *frame = HIRect{{0, 0}, {0, 0}};
  // With a null picker the caller still gets the zero rectangle written above.
  if (picker == nullptr) return;
  ABPicker* p = impl(picker);
  std::lock_guard<std::mutex> g(p->lock);
  *frame = p->frame;
}

void ABPickerSetVisibility(ABPickerRef picker, bool visible) {
  if (picker == nullptr) return;
  {
    ABPicker* p = impl(picker);
    std::lock_guard<std::mutex> g(p->lock);
    p->visible = visible;
  }
  // Loading is tried only when a picker is being shown and no hook is there yet. The lock is
  // already released, since the window may read the picker at once.
  if (visible && gViewChanged.load() == nullptr) {
    if (onMainThread()) {
      loadWindow();
    } else {
      // GTK belongs to the main thread: the window comes up there.
      picker->retain();
      // The retain above keeps the picker alive until this block has run, and the block releases
      // it. Several queued blocks do no harm, because loadWindow acts once.
      CFRunLoopPerformFunction(CFRunLoopGetMain(), [picker] {
        loadWindow();
        viewChanged(picker);
        picker->release();
      });
      // The queued block calls viewChanged itself, after loading.
      return;
    }
  }
  viewChanged(picker);
}

bool ABPickerIsVisible(ABPickerRef picker) {
  if (picker == nullptr) return false;
  ABPicker* p = impl(picker);
  std::lock_guard<std::mutex> g(p->lock);
  return p->visible;
}

// ---- Attributes ----

ABPickerAttributes ABPickerGetAttributes(ABPickerRef picker) {
  if (picker == nullptr) return 0;
  ABPicker* p = impl(picker);
  std::lock_guard<std::mutex> g(p->lock);
  return p->attributes;
}

void ABPickerChangeAttributes(ABPickerRef picker, ABPickerAttributes attributesToSet,
                              ABPickerAttributes attributesToClear) {
  change(picker, [&](ABPicker* p) {
    // Clearing comes before setting, so a bit given in both ends up set. The normalize that
    // follows trims the selection to the new rules; without either value flag, for instance, the
    // values are emptied.
    p->attributes = (p->attributes & ~attributesToClear) | attributesToSet;
  });
}

// ---- Properties ----

void ABPickerAddProperty(ABPickerRef picker, CFStringRef property) {
  NSString* name = ns(property);
  change(picker, [&](ABPicker* p) {
    if (!isPickerProperty(name)) return;
    if (std::none_of(p->properties.begin(), p->properties.end(),
                     [&](const Ref<NSString>& s) { return same(s.get(), name); })) {
      p->properties.push_back(copyOf(name));
    }
    // The first property added becomes the displayed one; later ones leave it alone.
    if (!p->displayed) setDisplayed(p, name);
  });
}

void ABPickerRemoveProperty(ABPickerRef picker, CFStringRef property) {
  NSString* name = ns(property);
  change(picker, [&](ABPicker* p) {
    if (name == nullptr) return;
    std::erase_if(p->properties, [&](const Ref<NSString>& s) { return same(s.get(), name); });
    if (same(p->displayed.get(), name)) {
      // The property is already gone from the list, so the first remaining one takes over, or none
      // if the list is empty. Its column title is kept and applies again if the property is added
      // back.
      setDisplayed(p, p->properties.empty() ? nullptr : p->properties.front().get());
    }
  });
}

CFArrayRef ABPickerCopyProperties(ABPickerRef picker) {
  return read(picker, CFArrayRef(nullptr), [](ABPicker* p) {
    std::vector<NSString*> names;
    for (const auto& s : p->properties) names.push_back(s.get());
    return copyArray(names);
  });
}

void ABPickerSetColumnTitle(ABPickerRef picker, CFStringRef title, CFStringRef property) {
  NSString* name = ns(property);
  NSString* text = ns(title);
  change(picker, [&](ABPicker* p) {
    if (name == nullptr) return;
    // Removing the old entry first keeps one title per property. A null title just removes it,
    // which brings back the localised name.
    std::erase_if(p->titles, [&](const auto& t) { return same(t.first.get(), name); });
    if (text != nullptr) p->titles.emplace_back(copyOf(name), copyOf(text));
  });
}

CFStringRef ABPickerCopyColumnTitle(ABPickerRef picker, CFStringRef property) {
  NSString* name = ns(property);
  if (name == nullptr) return nullptr;
  return read(picker, CFStringRef(nullptr), [&](ABPicker* p) -> CFStringRef {
    // A title set by the client is looked up first, even for a property that is not in the list.
    // The localised name is answered only for listed properties, and anything else gives null.
    for (const auto& t : p->titles) {
      if (same(t.first.get(), name)) return t.second.get()->retain();
    }
    for (const auto& s : p->properties) {
      if (same(s.get(), name)) return copyOf(ABLocalizedPropertyOrLabel(name)).detach();
    }
    return nullptr;
  });
}

void ABPickerSetDisplayedProperty(ABPickerRef picker, CFStringRef property) {
  NSString* name = ns(property);
  change(picker, [&](ABPicker* p) {
    if (!isPickerProperty(name)) return;
    // A property not yet in the list is appended first, so the displayed property stays one of the
    // picker's own.
    if (std::none_of(p->properties.begin(), p->properties.end(),
                     [&](const Ref<NSString>& s) { return same(s.get(), name); })) {
      p->properties.push_back(copyOf(name));
    }
    setDisplayed(p, name);
  });
}

CFStringRef ABPickerCopyDisplayedProperty(ABPickerRef picker) {
  return read(picker, CFStringRef(nullptr), [](ABPicker* p) -> CFStringRef {
    return p->displayed ? p->displayed.get()->retain() : nullptr;
  });
}

// ---- Selection ----

CFArrayRef ABPickerCopySelectedGroups(ABPickerRef picker) {
  return read(picker, CFArrayRef(nullptr), [](ABPicker* p) {
    std::vector<ABGroup*> out;
    // Without the attribute the answer is an empty array even while groups are chosen;
    // ABPickerCopyChosenGroups answers them regardless.
    if (p->attributes & kABPickerAllowGroupSelection) {
      for (const auto& g : p->groups) out.push_back(g.get());
    }
    return copyArray(out);
  });
}

CFArrayRef ABPickerCopySelectedRecords(ABPickerRef picker) {
  return read(picker, CFArrayRef(nullptr), [](ABPicker* p) {
    std::vector<ABRecord*> out;
    if (p->attributes & kABPickerAllowGroupSelection) {
      for (const auto& g : p->groups) out.push_back(g.get());
    }
    for (const auto& person : p->people) out.push_back(person.get());
    return copyArray(out);
  });
}

CFArrayRef ABPickerCopySelectedIdentifiers(ABPickerRef picker, ABPerson* person) {
  if (person == nullptr) return nullptr;
  return read(picker, CFArrayRef(nullptr), [&](ABPicker* p) {
    std::vector<NSString*> out;
    if (ABMultiValue* mv = displayedValue(p, person)) {
      // Walking the person's entries gives the identifiers in the order of the multi-value, not in
      // the order they were selected.
      for (NSUInteger i = 0; i < mv->count(); ++i) {
        NSString* identifier = mv->identifierAtIndex(i);
        if (valueSelected(p, person, identifier)) out.push_back(identifier);
      }
    }
    return copyArray(out);
  });
}

CFArrayRef ABPickerCopySelectedValues(ABPickerRef picker) {
  return read(picker, CFArrayRef(nullptr), [](ABPicker* p) {
    std::vector<NSObject*> out;
    // Values come grouped by person, in the order the people were selected, and within a person in
    // entry order. People without the displayed property add nothing, so positions do not line up
    // with the selected people.
    for (const auto& person : p->people) {
      ABMultiValue* mv = displayedValue(p, person.get());
      if (mv == nullptr) continue;
      for (NSUInteger i = 0; i < mv->count(); ++i) {
        if (valueSelected(p, person.get(), mv->identifierAtIndex(i))) {
          out.push_back(mv->valueAtIndex(i));
        }
      }
    }
    return copyArray(out);
  });
}

void ABPickerSelectGroup(ABPickerRef picker, ABGroup* group, bool extendSelection) {
  change(picker, [&](ABPicker* p) { selectGroup(p, group, extendSelection); });
}

void ABPickerSelectRecord(ABPickerRef picker, ABRecord* record, bool extendSelection) {
  if (record == nullptr) return;
  change(picker, [&](ABPicker* p) {
    if (isGroup(record)) {
      selectGroup(p, static_cast<ABGroup*>(record), extendSelection);
    } else if (isPerson(record)) {
      selectPerson(p, static_cast<ABPerson*>(record), extendSelection);
    }
  });
}

void ABPickerSelectIdentifier(ABPickerRef picker, ABPerson* person, CFStringRef identifier,
                              bool extendSelection) {
  change(picker, [&](ABPicker* p) { selectValue(p, person, ns(identifier), extendSelection); });
}

void ABPickerDeselectGroup(ABPickerRef picker, ABGroup* group) {
  if (group == nullptr) return;
  // Removing the last chosen group widens the name column to the whole book, so selected people
  // stay selected unless the search hides them.
  change(picker, [&](ABPicker* p) { removeItem(p->groups, group); });
}

void ABPickerDeselectRecord(ABPickerRef picker, ABRecord* record) {
  if (record == nullptr) return;
  change(picker, [&](ABPicker* p) {
    // The record's kind need not be checked: it is in one list at most, and the other call finds
    // nothing.
    removeItem(p->groups, record);
    removeItem(p->people, record);
  });
}

void ABPickerDeselectIdentifier(ABPickerRef picker, ABPerson* person, CFStringRef identifier) {
  NSString* id_ = ns(identifier);
  if (person == nullptr || id_ == nullptr) return;
  change(picker, [&](ABPicker* p) {
    std::erase_if(p->values, [&](const ABPicker::ValueChoice& v) {
      return v.person.get() == person && same(v.identifier.get(), id_);
    });
  });
}

void ABPickerDeselectAll(ABPickerRef picker) {
  change(picker, [](ABPicker* p) {
    p->groups.clear();
    p->people.clear();
    p->values.clear();
  });
}

// ---- Search field and the address book application ----

void ABPickerClearSearchField(ABPickerRef picker) {
  change(picker, [](ABPicker* p) { p->search.reset(); });
}

void ABPickerEditInAddressBook(ABPickerRef picker) { openInAddressBook(picker, true); }
void ABPickerSelectInAddressBook(ABPickerRef picker) { openInAddressBook(picker, false); }

// ---- Delegate ----

void ABPickerSetDelegate(ABPickerRef picker, EventTargetRef delegate) {
  if (picker == nullptr) return;
  ABPicker* p = impl(picker);
  // Declared before the guard so that it is destroyed after the unlock: releasing the previous
  // target may free it, and that should not happen under the lock.
  Ref<__EventTarget> old;
  std::lock_guard<std::mutex> g(p->lock);
  old = std::move(p->delegate);
  p->delegate = Ref<__EventTarget>::retain(delegate);
}

EventTargetRef ABPickerGetDelegate(ABPickerRef picker) {
  if (picker == nullptr) return nullptr;
  ABPicker* p = impl(picker);
  std::lock_guard<std::mutex> g(p->lock);
  // Borrowed, not retained: the pointer is sure to be valid only while the picker keeps this
  // delegate.
  return p->delegate.get();
}

// ---- What the window shows ----

CFArrayRef ABPickerCopyGroupColumn(ABPickerRef picker) {
  return read(picker, CFArrayRef(nullptr), [](ABPicker*) -> CFArrayRef {
    NSArray* groups = bookGroups();
    // Both branches answer an owned array; without a book it is an empty one.
    return groups != nullptr ? groups->retain() : NSArray::alloc()->init();
  });
}

CFArrayRef ABPickerCopyChosenGroups(ABPickerRef picker) {
  return read(picker, CFArrayRef(nullptr), [](ABPicker* p) {
    std::vector<ABGroup*> out;
    for (const auto& g : p->groups) out.push_back(g.get());
    return copyArray(out);
  });
}

CFArrayRef ABPickerCopyNameColumn(ABPickerRef picker) {
  return read(picker, CFArrayRef(nullptr), [](ABPicker* p) { return copyArray(nameColumn(p)); });
}

CFStringRef ABPickerCopySearchText(ABPickerRef picker) {
  return read(picker, CFStringRef(nullptr), [](ABPicker* p) -> CFStringRef {
    // No search text is answered as an empty string; null comes back only for a null picker.
    return p->search ? p->search.get()->retain() : NSString::string()->retain();
  });
}

// ---- The user's actions ----

void ABPickerUserChooseGroup(ABPickerRef picker, ABGroup* group, bool extend) {
  userAction(picker, 0, [&](ABPicker* p) {
    userChooseGroup(p, group, extend);
    return true;
  });
}

void ABPickerUserChooseNames(ABPickerRef picker, CFArrayRef people, bool extend) {
  userAction(picker, 0, [&](ABPicker* p) {
    userChooseNames(p, ns(people), extend);
    return true;
  });
}

void ABPickerUserChooseValue(ABPickerRef picker, ABPerson* person, CFStringRef identifier,
                             bool extend) {
  NSString* id_ = ns(identifier);
  userAction(picker, 0, [&](ABPicker* p) {
    if (!valueSelectable(p, person, id_)) return false;
    // An extending click on a selected value takes it out again when multiple values are allowed.
    // The remaining cases follow the rules of selectValue.
    if (extend && multipleValues(p) && valueSelected(p, person, id_)) {
      std::erase_if(p->values, [&](const ABPicker::ValueChoice& v) {
        return v.person.get() == person && same(v.identifier.get(), id_);
      });
    } else {
      selectValue(p, person, id_, extend);
    }
    return true;
  });
}

void ABPickerUserDoubleClickGroup(ABPickerRef picker, ABGroup* group) {
  userAction(picker, kEventABPeoplePickerGroupDoubleClicked, [&](ABPicker* p) {
    // A group outside the book, or null, changes nothing and sends no double-click event.
    // Otherwise the group becomes the only chosen one first, so the handler finds it selected.
    if (!groupInBook(group)) return false;
    userChooseGroup(p, group, false);
    return true;
  });
}

void ABPickerUserDoubleClickName(ABPickerRef picker, ABPerson* person) {
  userAction(picker, kEventABPeoplePickerNameDoubleClicked, [&](ABPicker* p) {
    if (!listed(p, person)) return false;
    // The person becomes the only selected one. If that was already so, no name event is sent and
    // the double-click event goes out alone.
    p->people.clear();
    p->people.push_back(Ref<ABPerson>::retain(person));
    return true;
  });
}

void ABPickerUserTypeSearch(ABPickerRef picker, CFStringRef text) {
  NSString* typed = ns(text);
  userAction(picker, 0, [&](ABPicker* p) {
    // The text has no event of its own, but names it hides are deselected by the following
    // normalize, which can send the name and value events.
    p->search = typed != nullptr && typed->length() > 0 ? copyOf(typed) : Ref<NSString>();
    return true;
  });
}

void ABPickerUserSetDisplayedProperty(ABPickerRef picker, CFStringRef property) {
  NSString* name = ns(property);
  userAction(picker, 0, [&](ABPicker* p) {
    // Unlike ABPickerSetDisplayedProperty, this does not add a missing property: the user can
    // switch only among those already in the picker.
    if (name == nullptr ||
        std::none_of(p->properties.begin(), p->properties.end(),
                     [&](const Ref<NSString>& s) { return same(s.get(), name); })) {
      return false;
    }
    setDisplayed(p, name);
    return true;
  });
}

}  // extern "C"
