// NSAttributedStringXKT: a platform attributed string; its data block holds
// the handle.
#include "family.h"

#include <Foundation/NSAttributedString.h>
#include <Foundation/NSString.h>

using namespace xkt::family;

namespace {

// Wraps a native attributed string so that a script can make one from text and read the text back.
// The constructor converts the host string, builds the native object and hands its ownership to
// AdoptHandle; the getter goes the other way from the stored handle. WrapperDestructor gives the
// handle up at the end.
void AttributedStringFromText(REALobjectStruct* instance, REALstringStruct* text) {
  guarded(SetUp::cocoa, [&] {
    NSString* native = NewNSString(text);
    AdoptHandle(instance, NSAttributedString::alloc()->initWithString(native ? native : NSSTR("")));
  });
}

REALstringStruct* AttributedStringText(REALobjectStruct* instance) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    auto* string = GetHandle<NSAttributedString>(instance);
    // An instance without a handle answers null instead of calling through nil.
    return string ? NSStringRB(string->string()) : nullptr;
  });
}

REALproperty AttributedStringProperties[] = {HandleProperty()};

REALmethodDefinition AttributedStringMethods[] = {
    Method(reinterpret_cast<void*>(&AttributedStringFromText), "Constructor(text as String)"),
    Method(reinterpret_cast<void*>(&AttributedStringText), "string as String"),
};

}  // namespace

// The data block is one pointer wide: just the handle.
REALclassDefinition NSAttributedStringXKTClass = xkt::frame::MakeClassRecord(
    "NSAttributedStringXKT", nullptr, sizeof(NSObject*), kClassFlags,
    {.constructor = &WrapperConstructor,
     .destructor = &WrapperDestructor,
     .properties = AttributedStringProperties,
     .propertyCount = std::size(AttributedStringProperties),
     .methods = AttributedStringMethods,
     .methodCount = std::size(AttributedStringMethods)});
