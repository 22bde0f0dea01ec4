// The framework's string constants as shared methods of the address book
// class. Linked constants are read through their weak references inside the
// exception guard; looked-up constants are found by name in the bundle that
// was loaded at entry, at most once per process each: the outcome (found or
// missing) is kept in the constant's Loaded and Value globals.
//
// Every call answers a new host string, as scripts expect of these methods.
// A constant is immutable and lives as long as the process, so its UTF-8
// text is converted from the native string once, on the first call, and
// each call builds its host string from that text: one copy, not a
// conversion from UTF-16 every time.
#include "addressbook.h"

#include <CoreFoundation/CFBundle.h>
#include <Foundation/NSString.h>

#include <string>

namespace {

// The text of a constant as NSStringRB gives it (empty for nil or for text
// that does not convert).
std::string constantText(NSString* value) {
  xkt::frame::HostString s(NSStringRB(value));
  if (!s) return {};
  return std::string(s.get()->buffer + 1, s.get()->length);
}

REALstringStruct* hostStringOf(const std::string& text) {
  if (text.empty()) return nullptr;
  return REALBuildUnicodeString(text.data(), static_cast<int>(text.size()), kUTF8Encoding);
}

}  // namespace

#define XKT_LINKED_GETTER(name)                                                   \
  REALstringStruct* get##name() {                                                 \
    return guarded<REALstringStruct*>(nullptr, SetUp::cocoa, [] {                 \
      static const std::string text = constantText(XKT_LINKED(name));             \
      return hostStringOf(text);                                                  \
    });                                                                           \
  }

#define XKT_LOOKED_UP_GETTER(name)                                                \
  bool name##Loaded = false;                                                      \
  NSString* name##Value = nil;                                                    \
  std::string name##Text;                                                         \
  REALstringStruct* get##name() {                                                 \
    if (name##Loaded) return hostStringOf(name##Text);                            \
    if (AddressbookFramework == nullptr) return nullptr;                          \
    name##Loaded = true;                                                          \
    void* found = CFBundleGetDataPointerForName(AddressbookFramework, CFSTR(#name)); \
    if (found == nullptr) return nullptr;                                         \
    name##Value = *static_cast<NSString**>(found);                                \
    name##Text = constantText(name##Value);                                       \
    return hostStringOf(name##Text);                                              \
  }

XKT_STRING_CONSTANTS(XKT_LINKED_GETTER, XKT_LOOKED_UP_GETTER)
