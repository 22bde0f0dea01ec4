// Built-ins that act on a people picker as its user would: click a group,
// click names, click a value, double-click, type into the search field,
// choose the displayed property, and read what the window's columns show.
// They stand in for the mouse and keyboard in demos and tests; each action
// sends the picker's events as the real window would.
//
// The picker window belongs to the contacts framework, which the address-book
// plug-in loads (with its symbols global); its user functions are looked up
// there by name when first used, so the runner does not link the framework.
#include <AddressBook/ABPeoplePickerC.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFString.h>
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>
#include <objc/runtime.h>

#include <dlfcn.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "host_binding.h"
#include "interp.h"

namespace xkt::script {

namespace {

// The framework's functions, typed by their declarations.
template <class F>
F lookup(Interp& in, const char* name) {
  void* p = dlsym(RTLD_DEFAULT, name);
  if (!p)
    in.raise("UnsupportedOperationException",
             std::string("the people picker's user actions are not available (") + name +
                 " not found: is the address-book plug-in loaded?)");
  return reinterpret_cast<F>(p);
}
#define XKT_PICKER_FN(in, fn) lookup<decltype(&fn)>(in, #fn)

// One reference to a platform object, given back when it goes.
struct CFOwned {
  CFTypeRef ref = nullptr;
  explicit CFOwned(CFTypeRef r) : ref(r) {}
  ~CFOwned() {
    if (ref) CFRelease(ref);
  }
  CFOwned(const CFOwned&) = delete;
  CFOwned& operator=(const CFOwned&) = delete;
};

// The native object behind a plug-in object: its Handle. Nil gives null
// when `nilAllowed`, otherwise a NilObjectException.
void* native(Interp& in, const Value& v, const char* cls, const char* fn, bool nilAllowed = false) {
  if (v.isNil()) {
    if (nilAllowed) return nullptr;
    in.raise("NilObjectException", std::string(fn) + ": the " + cls + " is Nil");
  }
  if (!HostBinding::hostIsNamed(v, cls))
    in.raise("TypeMismatchException", std::string(fn) + " expects " + cls + ", found " + typeName(v));
  return reinterpret_cast<void*>(HostBinding::handleOf(v));
}

ABPickerRef pickerOf(Interp& in, const Value& v, const char* fn) {
  auto* p = static_cast<ABPickerRef>(native(in, v, "ABPickerXKT", fn));
  if (!p) in.raise("NilObjectException", std::string(fn) + ": the picker has not been created (call Create first)");
  return p;
}

CFStringRef newCFString(const std::string& s) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()), CFIndex(s.size()),
                                 kCFStringEncodingUTF8, false);
}

std::string utf8(NSString* s) {
  if (!s) return std::string();
  const char* p = s->UTF8String();
  return p ? std::string(p) : std::string();
}

// Runs a framework call; a platform exception becomes a RuntimeException.
template <class F>
void act(Interp& in, const char* fn, F&& f) {
  try {
    f();
  } catch (NSException* e) {
    in.raise("RuntimeException", std::string(fn) + ": the picker raised " + utf8(e->name()) + ": " + utf8(e->reason()));
  }
}

// The unique identifiers of the records in a copied array, which it releases.
Value uniqueIds(CFArrayRef records) {
  CFOwned own(records);
  std::vector<Value> ids;
  CFIndex n = records ? CFArrayGetCount(records) : 0;
  for (CFIndex k = 0; k < n; ++k) {
    id rec = const_cast<id>(static_cast<const NSObject*>(CFArrayGetValueAtIndex(records, k)));
    ids.push_back(Value::str(utf8(objc::send<NSString*>(rec, "uniqueId"))));
  }
  return makeArray(&types::String, std::move(ids));
}

Value fChooseGroup(Interp& in, Frame&, Value* a, int) {
  const char* fn = "PickerDriverChooseGroup";
  ABPickerRef p = pickerOf(in, a[0], fn);
  auto* g = static_cast<ABGroup*>(native(in, a[1], "ABGroupXKT", fn, true));
  auto call = XKT_PICKER_FN(in, ABPickerUserChooseGroup);
  act(in, fn, [&] { call(p, g, a[2].b()); });
  return Value();
}

Value fChooseNames(Interp& in, Frame&, Value* a, int) {
  const char* fn = "PickerDriverChooseNames";
  ABPickerRef p = pickerOf(in, a[0], fn);
  ArrayObj* arr = needArray(in, a[1]);
  std::vector<const void*> people;
  for (const Value& v : arr->v) people.push_back(native(in, v, "ABPersonXKT", fn));
  CFOwned list(CFArrayCreate(nullptr, people.data(), CFIndex(people.size()), &kCFTypeArrayCallBacks));
  auto call = XKT_PICKER_FN(in, ABPickerUserChooseNames);
  act(in, fn, [&] { call(p, static_cast<CFArrayRef>(list.ref), a[2].b()); });
  return Value();
}

Value fChooseValue(Interp& in, Frame&, Value* a, int) {
  const char* fn = "PickerDriverChooseValue";
  ABPickerRef p = pickerOf(in, a[0], fn);
  auto* person = static_cast<ABPerson*>(native(in, a[1], "ABPersonXKT", fn));
  CFOwned ident(newCFString(a[2].s()));
  auto call = XKT_PICKER_FN(in, ABPickerUserChooseValue);
  act(in, fn, [&] { call(p, person, static_cast<CFStringRef>(ident.ref), a[3].b()); });
  return Value();
}

Value fDoubleClickGroup(Interp& in, Frame&, Value* a, int) {
  const char* fn = "PickerDriverDoubleClickGroup";
  ABPickerRef p = pickerOf(in, a[0], fn);
  auto* g = static_cast<ABGroup*>(native(in, a[1], "ABGroupXKT", fn));
  auto call = XKT_PICKER_FN(in, ABPickerUserDoubleClickGroup);
  act(in, fn, [&] { call(p, g); });
  return Value();
}

Value fDoubleClickName(Interp& in, Frame&, Value* a, int) {
  const char* fn = "PickerDriverDoubleClickName";
  ABPickerRef p = pickerOf(in, a[0], fn);
  auto* person = static_cast<ABPerson*>(native(in, a[1], "ABPersonXKT", fn));
  auto call = XKT_PICKER_FN(in, ABPickerUserDoubleClickName);
  act(in, fn, [&] { call(p, person); });
  return Value();
}

Value fTypeSearch(Interp& in, Frame&, Value* a, int) {
  const char* fn = "PickerDriverTypeSearch";
  ABPickerRef p = pickerOf(in, a[0], fn);
  CFOwned text(newCFString(a[1].s()));
  auto call = XKT_PICKER_FN(in, ABPickerUserTypeSearch);
  act(in, fn, [&] { call(p, static_cast<CFStringRef>(text.ref)); });
  return Value();
}

Value fSetDisplayed(Interp& in, Frame&, Value* a, int) {
  const char* fn = "PickerDriverSetDisplayedProperty";
  ABPickerRef p = pickerOf(in, a[0], fn);
  CFOwned prop(newCFString(a[1].s()));
  auto call = XKT_PICKER_FN(in, ABPickerUserSetDisplayedProperty);
  act(in, fn, [&] { call(p, static_cast<CFStringRef>(prop.ref)); });
  return Value();
}

Value fGroupColumn(Interp& in, Frame&, Value* a, int) {
  const char* fn = "PickerDriverGroupColumn";
  ABPickerRef p = pickerOf(in, a[0], fn);
  auto call = XKT_PICKER_FN(in, ABPickerCopyGroupColumn);
  CFArrayRef r = nullptr;
  act(in, fn, [&] { r = call(p); });
  return uniqueIds(r);
}

Value fNameColumn(Interp& in, Frame&, Value* a, int) {
  const char* fn = "PickerDriverNameColumn";
  ABPickerRef p = pickerOf(in, a[0], fn);
  auto call = XKT_PICKER_FN(in, ABPickerCopyNameColumn);
  CFArrayRef r = nullptr;
  act(in, fn, [&] { r = call(p); });
  return uniqueIds(r);
}

Value fSearchText(Interp& in, Frame&, Value* a, int) {
  const char* fn = "PickerDriverSearchText";
  ABPickerRef p = pickerOf(in, a[0], fn);
  auto call = XKT_PICKER_FN(in, ABPickerCopySearchText);
  CFStringRef r = nullptr;
  act(in, fn, [&] { r = call(p); });
  CFOwned own(r);
  return Value::str(utf8(const_cast<NSString*>(static_cast<const NSString*>(r))));
}

}  // namespace

const BuiltinInfo* findPickerDriver(std::string_view lname) {
  static const std::unordered_map<std::string, BuiltinInfo> table = {
      {"pickerdriverchoosegroup", {fChooseGroup, "OVB", &types::Void}},
      {"pickerdriverchoosenames", {fChooseNames, "OAB", &types::Void}},
      {"pickerdriverchoosevalue", {fChooseValue, "OOSB", &types::Void}},
      {"pickerdriverdoubleclickgroup", {fDoubleClickGroup, "OO", &types::Void}},
      {"pickerdriverdoubleclickname", {fDoubleClickName, "OO", &types::Void}},
      {"pickerdrivertypesearch", {fTypeSearch, "OS", &types::Void}},
      {"pickerdriversetdisplayedproperty", {fSetDisplayed, "OS", &types::Void}},
      {"pickerdrivergroupcolumn", {fGroupColumn, "O", types::String.arrayOf()}},
      {"pickerdrivernamecolumn", {fNameColumn, "O", types::String.arrayOf()}},
      {"pickerdriversearchtext", {fSearchText, "O", &types::String}},
  };
  auto it = table.find(std::string(lname));
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace xkt::script
