// The user's actions on a picker window, for tests and demonstrations:
// shared methods of ABPickerXKT that click groups, names and values,
// double-click, type into the search field, choose the displayed property,
// and read what the window's columns show. Each action goes through the
// framework's picker functions for user actions, so it sends the picker's
// events as the real window would.
//
// They are not part of the class as applications see it: the plug-in
// registers them only when the setting XKT_PICKER_USER_ACTIONS is "1"
// (the script tests and the picker example set it).
#include "../classes.h"

#include "../bridge/ab_bridge.h"

#include <AddressBook/ABGroup.h>
#include <AddressBook/ABPeoplePickerC.h>
#include <AddressBook/ABPerson.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSString.h>

#include <cstdlib>
#include <cstring>
#include <string>

using xkt::frame::CFOwned;
using xkt::frame::HostObject;
using xkt::frame::HostString;

namespace {

// Raises the host's exception of that class with the message
// "ACTION: TEXT".
void RaiseHost(const char* className, const char* action, const char* text) {
  HostObject exception(REALnewInstance(className));
  if (!exception) return;
  const std::string message = std::string(action) + ": " + text;
  HostString hostMessage(
      REALBuildUnicodeString(message.data(), static_cast<int>(message.size()), kUTF8Encoding));
  if (hostMessage) REALSetPropValue(exception.get(), "Message", hostMessage.get());
  REALRaiseException(exception.get());
}

// The picker of a picker object; raises NilObjectException (and answers
// null) for a missing object or one whose Create has not run.
ABPickerRef PickerOf(REALobjectStruct* picker, const char* action) {
  if (picker == nullptr) {
    RaiseHost("NilObjectException", action, "the picker is Nil");
    return nullptr;
  }
  auto picked = *static_cast<ABPickerRef*>(InstanceData(picker, ABPickerClass));
  if (picked == nullptr)
    RaiseHost("NilObjectException", action, "the picker has not been created (call Create first)");
  return picked;
}

// The native record of a required argument; raises NilObjectException for
// a missing one.
template <class T>
T* Required(REALobjectStruct* object, const char* action, const char* what) {
  T* native = GetHandle<T>(object);
  if (native == nil) RaiseHost("NilObjectException", action, what);
  return native;
}

// A new host array of the unique identifiers of a copied list of records,
// which it releases.
REALarrayStruct* UniqueIds(CFArrayRef copied) {
  REALarrayStruct* result = REALCreateArray(kREALArrayTypeString, -1);
  CFOwned<CFArrayRef> list(copied);
  if (result == nullptr || !list) return result;
  const CFIndex count = CFArrayGetCount(list.get());
  for (CFIndex i = 0; i < count; ++i) {
    auto* record = static_cast<ABRecord*>(
        const_cast<NSObject*>(static_cast<const NSObject*>(CFArrayGetValueAtIndex(list.get(), i))));
    HostString id(NSStringRB(record->uniqueId()));
    REALInsertArrayValue(result, static_cast<long>(i), id.get());
  }
  return result;
}

void UserChooseGroup(REALobjectStruct* picker, REALobjectStruct* group, unsigned char extend) {
  guarded(SetUp::cocoa, [&] {
    if (ABPickerRef p = PickerOf(picker, "UserChooseGroup"))
      ABPickerUserChooseGroup(p, GetHandle<ABGroup>(group), extend != 0);
  });
}

void UserChooseNames(REALobjectStruct* picker, REALobjectArrayStruct* people, unsigned char extend) {
  guarded(SetUp::cocoa, [&] {
    ABPickerRef p = PickerOf(picker, "UserChooseNames");
    if (p == nullptr) return;
    NSArray* list = people != nullptr ? CreateNSObjectArray(people, false) : NSArray::array();
    ABPickerUserChooseNames(p, list, extend != 0);
  });
}

void UserChooseValue(REALobjectStruct* picker, REALobjectStruct* person, REALstringStruct* identifier,
                     unsigned char extend) {
  guarded(SetUp::cocoa, [&] {
    ABPickerRef p = PickerOf(picker, "UserChooseValue");
    if (p == nullptr) return;
    auto* native = Required<ABPerson>(person, "UserChooseValue", "the ABPersonXKT is Nil");
    if (native == nil) return;
    ABPickerUserChooseValue(p, native, NewNSString(identifier), extend != 0);
  });
}

void UserDoubleClickGroup(REALobjectStruct* picker, REALobjectStruct* group) {
  guarded(SetUp::cocoa, [&] {
    ABPickerRef p = PickerOf(picker, "UserDoubleClickGroup");
    if (p == nullptr) return;
    auto* native = Required<ABGroup>(group, "UserDoubleClickGroup", "the ABGroupXKT is Nil");
    if (native != nil) ABPickerUserDoubleClickGroup(p, native);
  });
}

void UserDoubleClickName(REALobjectStruct* picker, REALobjectStruct* person) {
  guarded(SetUp::cocoa, [&] {
    ABPickerRef p = PickerOf(picker, "UserDoubleClickName");
    if (p == nullptr) return;
    auto* native = Required<ABPerson>(person, "UserDoubleClickName", "the ABPersonXKT is Nil");
    if (native != nil) ABPickerUserDoubleClickName(p, native);
  });
}

void UserTypeSearch(REALobjectStruct* picker, REALstringStruct* text) {
  guarded(SetUp::cocoa, [&] {
    if (ABPickerRef p = PickerOf(picker, "UserTypeSearch")) ABPickerUserTypeSearch(p, NewNSString(text));
  });
}

void UserSetDisplayedProperty(REALobjectStruct* picker, REALstringStruct* property) {
  guarded(SetUp::cocoa, [&] {
    if (ABPickerRef p = PickerOf(picker, "UserSetDisplayedProperty"))
      ABPickerUserSetDisplayedProperty(p, NewNSString(property));
  });
}

REALarrayStruct* GroupColumn(REALobjectStruct* picker) {
  return guarded<REALarrayStruct*>(nullptr, SetUp::cocoa, [&]() -> REALarrayStruct* {
    ABPickerRef p = PickerOf(picker, "GroupColumn");
    return p != nullptr ? UniqueIds(ABPickerCopyGroupColumn(p)) : nullptr;
  });
}

REALarrayStruct* NameColumn(REALobjectStruct* picker) {
  return guarded<REALarrayStruct*>(nullptr, SetUp::cocoa, [&]() -> REALarrayStruct* {
    ABPickerRef p = PickerOf(picker, "NameColumn");
    return p != nullptr ? UniqueIds(ABPickerCopyNameColumn(p)) : nullptr;
  });
}

REALstringStruct* SearchText(REALobjectStruct* picker) {
  return guarded<REALstringStruct*>(nullptr, SetUp::cocoa, [&]() -> REALstringStruct* {
    ABPickerRef p = PickerOf(picker, "SearchText");
    if (p == nullptr) return nullptr;
    CFOwned<CFStringRef> text(ABPickerCopySearchText(p));
    return text ? CFString2RBString(text.get()) : nullptr;
  });
}

template <class F>
REALmethodDefinition Action(F* function, const char* declaration) {
  return REALmethodDefinition{reinterpret_cast<void*>(function), nullptr, declaration,
                              xkt::plugin::kPickerClassFlags};
}

REALmethodDefinition PickerUserActions[] = {
    Action(&UserChooseGroup, "UserChooseGroup(picker as ABPickerXKT, group as ABGroupXKT, extend as boolean)"),
    Action(&UserChooseNames, "UserChooseNames(picker as ABPickerXKT, people() as ABPersonXKT, extend as boolean)"),
    Action(&UserChooseValue,
           "UserChooseValue(picker as ABPickerXKT, person as ABPersonXKT, identifier as String, extend as boolean)"),
    Action(&UserDoubleClickGroup, "UserDoubleClickGroup(picker as ABPickerXKT, group as ABGroupXKT)"),
    Action(&UserDoubleClickName, "UserDoubleClickName(picker as ABPickerXKT, person as ABPersonXKT)"),
    Action(&UserTypeSearch, "UserTypeSearch(picker as ABPickerXKT, text as String)"),
    Action(&UserSetDisplayedProperty, "UserSetDisplayedProperty(picker as ABPickerXKT, property as String)"),
    Action(&GroupColumn, "GroupColumn(picker as ABPickerXKT) as String()"),
    Action(&NameColumn, "NameColumn(picker as ABPickerXKT) as String()"),
    Action(&SearchText, "SearchText(picker as ABPickerXKT) as String"),
};

}  // namespace

namespace xkt::plugin {

void AddPickerUserActions(REALclassDefinition& pickerClass) {
  const char* setting = std::getenv("XKT_PICKER_USER_ACTIONS");
  if (setting == nullptr || std::strcmp(setting, "1") != 0) return;
  pickerClass.sharedMethods = PickerUserActions;
  pickerClass.sharedMethodCount = std::size(PickerUserActions);
}

}  // namespace xkt::plugin
