// The change observer: a platform object class defined in the object
// runtime when the plug-in is loaded (subclass of NSObject, one instance
// variable `target`, the host object), registered with the default
// notification center for the book's two change notifications, which it
// turns into the DatabaseChanged event of its address book instance.
#include "addressbook.h"

#include <AddressBook/ABAddressBook.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSString.h>

using namespace xkt::plugin;

namespace {

using DatabaseChangedHandler = void (*)(REALobjectStruct* self, unsigned char externally,
                                        REALarrayStruct* inserted, REALarrayStruct* updated,
                                        REALarrayStruct* deleted);

// The variable starts as null, so an observer whose lookup finds nothing gives a null target,
// which CallEvent drops.
REALobjectStruct* targetOf(id observer) {
  void* target = nullptr;
  object_getInstanceVariable(observer, "target", &target);
  return static_cast<REALobjectStruct*>(target);
}

// The flag passed on is the only difference between the two callbacks: 1 here, 0 in the one for
// changes made by this process.
void DatabaseChangedExternallyNotification(id self, SEL, NSNotification* notification) {
  CallEvent(targetOf(self), 1, notification != nil ? notification->userInfo() : nil);
}

void DatabaseChangedNotification(id self, SEL, NSNotification* notification) {
  CallEvent(targetOf(self), 0, notification != nil ? notification->userInfo() : nil);
}

Class defineObserverClass() {
  Class cls = objc_allocateClassPair(NSObject::class_(), "AddressbookObserverXKT", 0);
  // The runtime gives no new pair when the name is already taken, so the class registered under it
  // is used.
  if (cls == nullptr) return objc_getClass("AddressbookObserverXKT");
  // Instance variables can be added only between allocating and registering the pair. The
  // alignment is given as a power of two, so 3 means 8 bytes.
  class_addIvar(cls, "target", sizeof(void*), 3, "^v");
  // The encoding must match the C function: void result, the object, the selector, then one object
  // argument.
  class_addMethod(cls, sel_registerName("DatabaseChangedExternallyNotification:"),
                  reinterpret_cast<IMP>(&DatabaseChangedExternallyNotification), "v@:@");
  class_addMethod(cls, sel_registerName("DatabaseChangedNotification:"),
                  reinterpret_cast<IMP>(&DatabaseChangedNotification), "v@:@");
  objc_registerClassPair(cls);
  return cls;
}

// Defined when the plug-in is loaded.
const Class gObserverClass = defineObserverClass();

NSArray* listFor(NSDictionary* userInfo, NSString* key) {
  if (userInfo == nil || key == nil) return nil;
  return static_cast<NSArray*>(userInfo->objectForKey(key));
}

}  // namespace

void InstallEvent(REALobjectStruct* instance) {
  ABAddressBookData* data = BookData(instance);
  // A second observer would raise the event twice for each change, and the first one would be lost
  // to RemoveObserver.
  if (data->observer != nil) return;
  id observer = objc::sendClass<id>(gObserverClass, sel_registerName("alloc"));
  observer = objc::send<id>(observer, "init");
  if (observer == nil) return;
  data->observer = observer;
  // Set before registration, so that no notification can reach an observer that has no target yet.
  // No lock is taken on the instance.
  object_setInstanceVariable(observer, "target", instance);
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  center->addObserverSelectorNameObject(observer, sel_registerName("DatabaseChangedNotification:"),
                                        XKT_LINKED(kABDatabaseChangedNotification), SharedBook());
  center->addObserverSelectorNameObject(
      observer, sel_registerName("DatabaseChangedExternallyNotification:"),
      XKT_LINKED(kABDatabaseChangedExternallyNotification), SharedBook());
}

void RemoveObserver(ABAddressBookData* data) {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  center->removeObserverNameObject(data->observer, XKT_LINKED(kABDatabaseChangedNotification),
                                   data->handle);
  center->removeObserverNameObject(data->observer,
                                   XKT_LINKED(kABDatabaseChangedExternallyNotification),
                                   data->handle);
  // The notification center does not retain its observers, so both registrations have to be gone
  // before this reference is dropped.
  data->observer->release();
  // A nil observer lets InstallEvent install a new one later.
  data->observer = nil;
}

void CallEvent(REALobjectStruct* target, unsigned char externally, NSDictionary* userInfo) {
  if (target == nullptr) return;
  auto handler = reinterpret_cast<DatabaseChangedHandler>(REALGetEventInstance(
      static_cast<REALcontrolInstanceStruct*>(target), DatabaseChangedEvent()));
  // Without a handler nothing has been allocated yet, so there is nothing to clean up.
  if (handler == nullptr) return;
  NSArray* insertedIds = listFor(userInfo, XKT_LINKED(kABInsertedRecords));
  NSArray* updatedIds = listFor(userInfo, XKT_LINKED(kABUpdatedRecords));
  NSArray* deletedIds = listFor(userInfo, XKT_LINKED(kABDeletedRecords));
  // An upper bound of -1 makes an empty array; the handler gets three arrays even when userInfo is
  // nil.
  REALarrayStruct* inserted = REALCreateArray(kREALArrayTypeString, -1);
  REALarrayStruct* updated = REALCreateArray(kREALArrayTypeString, -1);
  REALarrayStruct* deleted = REALCreateArray(kREALArrayTypeString, -1);
  FillStringArray(inserted, insertedIds);
  FillStringArray(updated, updatedIds);
  FillStringArray(deleted, deletedIds);
  // The script may drop its last reference to the object inside the handler; this lock keeps it
  // alive until the call is over.
  REALLockObject(target);
  handler(target, externally, inserted, updated, deleted);
  REALUnlockObject(target);
  // Drops the creating reference of each array; a script that kept one holds its own.
  for (REALarrayStruct* list : {inserted, updated, deleted}) {
    if (list != nullptr) REALUnlockObject(reinterpret_cast<REALobjectStruct*>(list));
  }
}
