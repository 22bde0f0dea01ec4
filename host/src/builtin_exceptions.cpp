// RuntimeException and its subclasses.
#include "builtins.h"

#include "platform_glue.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xkt::host::detail {

namespace {

// ---- Exceptions -----------------------------------------------------------------------------

REALstringStruct* excMessageGet(REALobjectStruct* o, long) {
  ObjectExtras* x = extras(o, false);
  // extras is asked not to create anything, so null means nothing was stored yet and the message
  // is null.
  if (x == nullptr) return nullptr;
  std::lock_guard lock(x->mutex);
  // The caller receives its own reference, taken under the lock so that a setter on another thread
  // cannot release the string first.
  lockString(x->message);
  return x->message;
}
void excMessageSet(REALobjectStruct* o, long, REALstringStruct* s) {
  ObjectExtras* x = extras(o, true);
  std::lock_guard lock(x->mutex);
  // Locked before the old one is unlocked, so setting the same string again does not free it.
  lockString(s);
  unlockString(x->message);
  x->message = s;
}
long excNumberGet(REALobjectStruct* o, long) {
  ObjectExtras* x = extras(o, false);
  return x ? x->errorNumber : 0;
}
void excNumberSet(REALobjectStruct* o, long, long n) { extras(o, true)->errorNumber = n; }

REALproperty gExcProps[] = {
    {0, "Message", "String", 0, FN(excMessageGet), FN(excMessageSet), 0, 0, 0, 0},
    {0, "ErrorNumber", "Integer", 0, FN(excNumberGet), FN(excNumberSet), 0, 0, 0, 0},
};
REALclassDefinition gExcClass = classRecord({
    .name = "RuntimeException",
    .properties = gExcProps,
});

// raiseBuiltin is called with names from this list, such as KeyNotFoundException and IOException,
// so a change of spelling must be made in both places.
const char* const kExceptionSubclasses[] = {
    "NilObjectException",       "OutOfBoundsException",   "TypeMismatchException",
    "KeyNotFoundException",     "InvalidArgumentException", "UnsupportedOperationException",
    "OutOfMemoryException",     "IOException",
};
// Sized from the name list, so a new name needs no other change here.
REALclassDefinition gExcSubclasses[std::size(kExceptionSubclasses)];

}  // namespace

REALclassDefinition& exceptionRecord() { return gExcClass; }

// Each call fills the records again. The span points at static storage, so it stays valid after
// the return.
std::span<REALclassDefinition> exceptionSubclassRecords() {
  for (size_t i = 0; i < std::size(kExceptionSubclasses); ++i) {
    gExcSubclasses[i] = classRecord({.name = kExceptionSubclasses[i], .superName = "RuntimeException"});
  }
  return gExcSubclasses;
}

}  // namespace xkt::host::detail
