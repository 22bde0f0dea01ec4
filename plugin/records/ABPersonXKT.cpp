// ABPersonXKT: a person; uses the record's data block, constructor and
// destructor. Adds the constructor methods, vCard and image access, the
// person's groups and linked people, opening the person in the address book
// application, and the person schema.
#include "../addressbook/addressbook.h"
#include "schema.h"

#include <AddressBook/ABAddressBook.h>
#include <AddressBook/ABPerson.h>
#include <AppKit/NSImage.h>
#include <AppKit/NSWorkspace.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSData.h>
#include <Foundation/NSString.h>
#include <Foundation/NSURL.h>

using namespace xkt::plugin;

namespace {

// Gives a script a native person: three constructors create one, and the other methods read or
// change it through the wrapper's handle. All constructors go through adoptPerson, so handle and
// registration agree when the record's destructor runs. Methods that find no person answer 0,
// nullptr or an empty array without calling the platform. Pictures travel either as raw data or as
// an image wrapper, and both forms end in the same native image data. Schema calls belong to the
// class, need no instance, and come from the Schema template.
ABPerson* personOf(REALobjectStruct* instance) { return GetHandle<ABPerson>(instance); }

// The new native person becomes the handle, owned by the wrapper, and is
// registered (nothing is registered for nil).
void adoptPerson(REALobjectStruct* instance, ABPerson* person) {
  // DestroyWrapperHandle releases the handle directly only if FindInstance leads from it back to
  // this instance, so both calls must get the same person. The reference from alloc passes to the
  // wrapper here, and callers must not release it.
  SetHandle(instance, person);
  RegisterInstance(instance, person);
}

void ABPersonCreate(REALobjectStruct* instance) {
  guarded(SetUp::none, [&] { adoptPerson(instance, ABPerson::alloc()->init()); });
}

void ABPersonCreate2(REALobjectStruct* instance, REALobjectStruct* addressBook) {
  guarded(SetUp::none, [&] {
    auto* book = GetHandle<ABAddressBook>(addressBook);
    // The second wrapper only lends its book: the handle is read for this call, and that wrapper's
    // ownership of it is unchanged.
    adoptPerson(instance, ABPerson::alloc()->initWithAddressBook(book));
  });
}

void initWithVCardRepresentation(REALobjectStruct* instance, REALmemoryBlockStruct* vCardData) {
  guarded(SetUp::none, [&] {
    NSData* data = NewNSData(vCardData);
    // If the initialiser answers nil for data it cannot read, the script still gets a wrapper, but
    // one with a nil handle. Its methods then answer their empty results, so vCardRepresentation
    // gives nullptr.
    adoptPerson(instance, ABPerson::alloc()->initWithVCardRepresentation(data));
  });
}

REALmemoryBlockStruct* vCardRepresentation(REALobjectStruct* instance) {
  return guarded<REALmemoryBlockStruct*>(nullptr, SetUp::none, [&]() -> REALmemoryBlockStruct* {
    ABPerson* person = personOf(instance);
    return person != nil ? NSDataRB(person->vCardRepresentation()) : nullptr;
  });
}

REALmemoryBlockStruct* imageData(REALobjectStruct* instance) {
  return guarded<REALmemoryBlockStruct*>(nullptr, SetUp::none, [&]() -> REALmemoryBlockStruct* {
    ABPerson* person = personOf(instance);
    return person != nil ? NSDataRB(person->imageData()) : nullptr;
  });
}

unsigned char setImageData(REALobjectStruct* instance, REALmemoryBlockStruct* data) {
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    ABPerson* person = personOf(instance);
    // The converted data goes on without a nil check, so nil data reaches the platform as a
    // request of its own; only a missing person answers 0 here.
    return person != nil ? Flag(person->setImageData(NewNSData(data))) : 0;
  });
}

// The setter of "imageData as Memoryblock": the flag is not reported.
void setImageDataAssigned(REALobjectStruct* instance, REALmemoryBlockStruct* data) {
  setImageData(instance, data);
}

// Releases the operation's pool however the operation ends.
struct LocalPool {
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  ~LocalPool() { pool->release(); }
};

REALobjectStruct* imageDataAsNSImage(REALobjectStruct* instance) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::cocoa, [&]() -> REALobjectStruct* {
    // Declared first, so it is destroyed last: autoreleased objects made below, such as the image
    // data, stay valid until the wrapper has been built, on the early returns too.
    LocalPool local;
    ABPerson* person = personOf(instance);
    if (person == nil) return nullptr;
    NSData* data = person->imageData();
    if (data == nil) return nullptr;
    NSImage* image = NSImage::alloc()->initWithData(data);
    if (image == nil) return nullptr;
    REALobjectStruct* wrapper = NewNSImageXKT(image);
    // Gives back the reference from alloc, which the pool does not cover. It must follow
    // NewNSImageXKT: released earlier, the image could be gone before the wrapper took hold of it.
    // Left out, each call would leak one image.
    image->release();
    return wrapper;
  });
}

// The setter of "image as NSImageXKT": the image is stored as TIFF data.
void setImageDataAsNSImage(REALobjectStruct* instance, REALobjectStruct* image) {
  guarded(SetUp::none, [&] {
    ABPerson* person = personOf(instance);
    if (person == nil) return;
    auto* native = GetHandle<NSImage>(image);
    // A missing native image is not ignored: the person's image data is set to nil.
    person->setImageData(native != nil ? native->TIFFRepresentation() : nil);
  });
}

REALarrayStruct* parentGroups(REALobjectStruct* instance) {
  // An upper bound of -1 means no elements, where 0 would mean one. The array is made outside
  // guarded, so the script gets an empty array rather than nil when there is no person.
  REALarrayStruct* result = REALCreateArray(kREALArrayTypeObject, -1);
  guarded(SetUp::none, [&] {
    if (ABPerson* person = personOf(instance)) FillABGroupArray(result, person->parentGroups());
  });
  return result;
}

REALarrayStruct* linkedPeople(REALobjectStruct* instance) {
  // Made before the guarded part for the same reason as in parentGroups: a person without a native
  // record yields an empty list that the script can loop over.
  REALarrayStruct* result = REALCreateArray(kREALArrayTypeObject, -1);
  guarded(SetUp::none, [&] {
    ABPerson* person = personOf(instance);
    if (person == nil) return;
    FillABPersonArray(result, objc::send<NSArray*>(person, "linkedPeople"));
  });
  return result;
}

// Opens addressbook://<unique id> (with the suffix for editing) through the
// workspace; the workspace's answer is the result.
unsigned char openInAddressbook(REALobjectStruct* instance, NSString* format) {
  return guarded<unsigned char>(0, SetUp::cocoa, [&]() -> unsigned char {
    ABPerson* person = personOf(instance);
    if (person == nil) return 0;
    NSString* address = NSString::stringWithFormat(format, person->uniqueId());
    NSURL* url = NSURL::URLWithString(address);
    return Flag(NSWorkspace::sharedWorkspace()->openURL(url));
  });
}

unsigned char ShowInAddressbook(REALobjectStruct* instance) {
  return openInAddressbook(instance, NSSTR("addressbook://%@"));
}

unsigned char EditInAddressbook(REALobjectStruct* instance) {
  return openInAddressbook(instance, NSSTR("addressbook://%@?edit"));
}

// ---- The person schema ---------------------------------------------------------

using PersonSchema = Schema<ABPerson, SetUp::cocoa, SchemaNilName::sendNilList>;

// The three Constructor rows differ only in their parameters, and the host picks one by the
// arguments given. Rows with two functions are read through the first and assigned through the
// second; imageData can therefore be assigned without a result, while setImageData does the same
// work and reports the flag.
REALmethodDefinition ABPersonMethods[] = {
    Method(&ABPersonCreate, "Constructor"),
    Method(&ABPersonCreate2, "Constructor(addressBook as ABAddressBookXKT)"),
    Method(&initWithVCardRepresentation, "Constructor(vCardData as Memoryblock)"),
    Method(&vCardRepresentation, "vCardRepresentation as Memoryblock"),
    Method(&parentGroups, "parentGroups as ABGroupXKT()"),
    Method(&imageData, &setImageDataAssigned, "imageData as Memoryblock"),
    Method(&imageDataAsNSImage, &setImageDataAsNSImage, "image as NSImageXKT"),
    Method(&setImageData, "setImageData(data as Memoryblock) as boolean"),
    Method(&ShowInAddressbook, "ShowInAddressbook as boolean"),
    Method(&EditInAddressbook, "EditInAddressbook as boolean"),
    Method(&linkedPeople, "linkedPeople as ABPersonXKT()"),
};
XKT_CHECK_TABLE(ABPersonMethods, kABPersonShape, methods);

// These functions take no instance and may run before a record constructor has called CocoaInit,
// so the schema asks for SetUp::cocoa itself. With sendNilList, removeProperty passes a nil list
// on to the platform, whereas removeProperties answers 0 for one. The addProperty row adds a
// single name and type per call.
REALmethodDefinition ABPersonSharedMethods[] = {
    Method(&PersonSearchElementForProperty,
           "searchElementForProperty(PropertyName as string, Label as string, Key as string, "
           "value as variant, comparison as integer) as ABSearchElementXKT"),
    Method(&PersonSchema::properties, "properties as string()"),
    Method(&PersonSchema::removeProperties, "removeProperties(properties() as string) as integer"),
    Method(&PersonSchema::removeProperty, "removeProperty(propertyName as string) as integer"),
    Method(&PersonSchema::typeOfProperty, "typeOfProperty(propertyName as string) as integer"),
    Method(&PersonSchema::addPropertiesAndTypes,
           "addProperty(propertyName as string, type as integer) as integer"),
};
XKT_CHECK_TABLE(ABPersonSharedMethods, kABPersonShape, sharedMethods);

}  // namespace

// Constructor and destructor are absent because the record class supplies them; PluginEntry
// therefore registers ABRecordClass before this one.
REALclassDefinition ABPersonClass = MakeClassRecord(
    kABPersonShape, {.methods = ABPersonMethods,
                     .methodCount = std::size(ABPersonMethods),
                     .sharedMethods = ABPersonSharedMethods,
                     .sharedMethodCount = std::size(ABPersonSharedMethods)});
