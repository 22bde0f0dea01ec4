// The Window class: a native window and its title.
#include "builtins.h"

#include "platform_glue.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xkt::host::detail {

namespace {

// ---- Window --------------------------------------------------------------------------------

struct WindowData {
  // Must stay the first field: the Handle property below reads it at offset 0.
  long handle;  // the native window reference
  REALstringStruct* title;
};

void windowConstructor(REALobjectStruct* o) {
  auto* w = static_cast<WindowData*>(dataBlock(o, gBuiltins[static_cast<int>(Builtin::Window)]));
  // The native window is made together with the object, and the object is passed along to the
  // glue.
  w->handle = static_cast<long>(glue::createNativeWindow(o));
}
void windowDestructor(REALobjectStruct* o) {
  auto* w = static_cast<WindowData*>(dataBlock(o, gBuiltins[static_cast<int>(Builtin::Window)]));
  glue::releaseNativeWindow(static_cast<intptr_t>(w->handle));
  // Cleared so that the block no longer names a window that has been released.
  w->handle = 0;
}

// For the standard accessors the number after them is a byte offset into WindowData. Handle has no
// setter and is read-only; Title is read and written straight in the block by readProperty and
// writeProperty.
REALproperty gWindowProps[] = {
    {0, "Handle", "Integer", 0, REALstandardAccessor, nullptr, 0, 0, 0, 0},
    {0, "Title", "String", 0, REALstandardAccessor, REALstandardAccessor, offsetof(WindowData, title), 0, 0, 0},
};
REALclassDefinition gWindowClass = classRecord({
    .name = "Window",
    .dataSize = sizeof(WindowData),
    .constructor = windowConstructor,
    .destructor = windowDestructor,
    .properties = gWindowProps,
});

}  // namespace

REALclassDefinition& windowRecord() { return gWindowClass; }

}  // namespace xkt::host::detail
