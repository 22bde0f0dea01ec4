// Fixtures of the plug-in tests.
#pragma once

// The host's headers go first: the platform defines Nil as a macro.
#include <xkt/host/runtime.h>

#include "probe.h"

#include <xkt/host/runtime.h>

#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSString.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

namespace xkt::test {

inline const char* const kFoundationPlugin = XKT_PLUGINS_DIR "/FoundationXKT.so";
inline const char* const kAddressBookPlugin = XKT_PLUGINS_DIR "/AddressBookXKT.so";

// The family as most tests see it: the probe entered and set up first (so
// it published the registry), then the sibling and the contacts plug-in
// loaded. Add it with ::testing::AddGlobalTestEnvironment.
class FamilyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

// A pool per test, and no host object or string left behind by the test.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  xkt::host::Runtime& rt() { return xkt::host::Runtime::shared(); }

 private:
  NSAutoreleasePool* pool_ = nullptr;
  size_t objects_ = 0;
  size_t strings_ = 0;
};

// UTF-8 text of a host string (the reference stays the caller's).
std::string Text(REALstringStruct* s);
// Takes over a host string or object reference returned by a bridge function.
xkt::host::String AdoptString(REALstringStruct* s);
xkt::host::Object AdoptObject(REALobjectStruct* o);
inline xkt::host::Object AdoptObject(REALfolderItemStruct* o) { return AdoptObject(static_cast<REALobjectStruct*>(o)); }
inline xkt::host::Object AdoptObject(REALmemoryBlockStruct* o) { return AdoptObject(static_cast<REALobjectStruct*>(o)); }
inline xkt::host::Object AdoptObject(REALarrayStruct* o) { return AdoptObject(reinterpret_cast<REALobjectStruct*>(o)); }
// An autoreleased native string of UTF-8 text, or of UTF-16 units.
NSString* NS(const char* utf8);
NSString* NS16(std::u16string units);

// An argument list for host calls, usable as a temporary.
struct Args {
  std::vector<xkt::host::Value> values;
  Args(std::initializer_list<xkt::host::Value> list) : values(list) {}
  operator std::span<xkt::host::Value>() { return values; }
};

// Runs body in a child process and expects it to end normally; body reports
// a failed check by throwing (CHILD_CHECK). For tests of process-wide state
// (the family's set-up, the entry slots) that must start fresh.
void ExpectInChild(const std::function<void()>& body);

}  // namespace xkt::test

#define CHILD_CHECK(cond)                                                              \
  do {                                                                                 \
    if (!(cond))                                                                       \
      throw std::runtime_error(std::string("check failed: " #cond " (line ") +         \
                               std::to_string(__LINE__) + ")");                        \
  } while (0)
