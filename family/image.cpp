// NSImageXKT: a platform image, made from the bytes of a memory block or
// from a file; its data block holds the handle.
#include "family.h"

#include <AppKit/NSImage.h>
#include <Foundation/NSString.h>
#include <Foundation/NSURL.h>

using namespace xkt::family;

namespace {

// Makes native images from memory or a file and reports their size. Both constructors convert the
// host argument first and pass a newly allocated image to AdoptHandle, which owns it from then on.
// The size methods read it back through imageOf and answer 0 when there is no handle.
NSImage* imageOf(REALobjectStruct* instance) { return GetHandle<NSImage>(instance); }

void ImageFromData(REALobjectStruct* instance, REALmemoryBlockStruct* block) {
  guarded(SetUp::cocoa, [&] {
    NSData* data = NewNSData(block);
    // Without data the instance is left as it was, with no image adopted.
    if (data == nil) return;
    // The initialiser gives nil for bytes it can't read as an image; width and height are then 0.
    AdoptHandle(instance, NSImage::alloc()->initWithData(data));
  });
}

void ImageFromFile(REALobjectStruct* instance, REALfolderItemStruct* item) {
  guarded(SetUp::cocoa, [&] {
    NSURL* url = NewNSURLfile(item);
    // Only a file URL has a path that can be loaded here; other items leave the instance
    // unchanged.
    if (url == nil || !url->isFileURL()) return;
    AdoptHandle(instance, NSImage::alloc()->initWithContentsOfFile(url->path()));
  });
}

float ImageWidth(REALobjectStruct* instance) {
  return guarded<float>(0.0f, SetUp::none, [&] {
    NSImage* image = imageOf(instance);
    return image ? image->size().width : 0.0f;
  });
}

float ImageHeight(REALobjectStruct* instance) {
  return guarded<float>(0.0f, SetUp::none, [&] {
    NSImage* image = imageOf(instance);
    return image ? image->size().height : 0.0f;
  });
}

REALproperty ImageProperties[] = {HandleProperty()};

REALmethodDefinition ImageMethods[] = {
    Method(reinterpret_cast<void*>(&ImageFromData), "Constructor(data as MemoryBlock)"),
    Method(reinterpret_cast<void*>(&ImageFromFile), "Constructor(file as FolderItem)"),
    Method(reinterpret_cast<void*>(&ImageWidth), "width as Single"),
    Method(reinterpret_cast<void*>(&ImageHeight), "height as Single"),
};

}  // namespace

REALclassDefinition NSImageXKTClass = xkt::frame::MakeClassRecord(
    "NSImageXKT", nullptr, sizeof(NSObject*), kClassFlags,
    {.constructor = &WrapperConstructor,
     .destructor = &WrapperDestructor,
     .properties = ImageProperties,
     .propertyCount = std::size(ImageProperties),
     .methods = ImageMethods,
     .methodCount = std::size(ImageMethods)});
