// The contacts plug-in's registration sequence and the life of its wrappers.
#include "classes.h"

#include "bridge/ab_bridge.h"

#include <Foundation/NSObject.h>

CFBundleRef AddressbookFramework = nullptr;

void PluginEntry() {
  AddressbookFramework = LoadFrameworkBundle(CFSTR("AddressBook.framework"));
  // Superclasses before their subclasses; the address book, whose
  // declarations name the record, person, group and search element classes,
  // comes last.
  MyREALRegisterClass(&ABSearchElementClass);
  MyREALRegisterClass(&ABRecordClass);
  MyREALRegisterClass(&ABPersonClass);
  MyREALRegisterClass(&ABMultiValueClass);
  MyREALRegisterClass(&ABMutableMultiValueClass);
  MyREALRegisterClass(&ABGroupClass);
  xkt::plugin::AddPickerUserActions(ABPickerClass);
  MyREALRegisterClass(&ABPickerClass);
  MyREALRegisterClass(&ABAddressBookClass);
}

namespace xkt::plugin {

void DestroyWrapperHandle(REALobjectStruct* instance) {
  guarded(SetUp::cocoa, [&] {
    NSObject* handle = RawHandle(instance);
    SetHandle(instance, nil);
    if (handle == nil) return;
    if (FindInstance(handle) == instance) {
      UnregisterInstance(handle);
      handle->release();
      return;
    }
    // The program wrote the Handle: give back what this wrapper registered
    // and leave the written value alone.
    if (NSObject* own = ForgetWrapper(instance)) own->release();
  });
}

}  // namespace xkt::plugin
