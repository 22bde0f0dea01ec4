/*
 * Prepares the conditions the plug-in tests run under: a loaded family, a balance of live host
 * objects and strings around each test, and child processes for process-wide state. The balance is
 * taken at set-up and compared after the pool has drained. A check that fails in a child is
 * printed there, and the parent shows that output with the exit code.
 */
#include "fixtures.h"

#include <cstdio>

namespace xkt::test {

void FamilyEnvironment::SetUp() {
  EnterProbe();
  CocoaInit();
  auto& rt = xkt::host::Runtime::shared();
  rt.loadPlugin(kFoundationPlugin);
  rt.loadPlugin(kAddressBookPlugin);
}

void BridgeTest::SetUp() {
  pool_ = NSAutoreleasePool::alloc()->init();
  objects_ = xkt::host::Runtime::liveObjectCount();
  strings_ = xkt::host::Runtime::liveStringCount();
}

void BridgeTest::TearDown() {
  // Drained before counting, so references that only the pool still held are not reported as
  // leaks.
  pool_->drain();
  pool_ = nullptr;
  EXPECT_EQ(xkt::host::Runtime::liveObjectCount(), objects_) << "host objects left behind";
  EXPECT_EQ(xkt::host::Runtime::liveStringCount(), strings_) << "host strings left behind";
}

std::string Text(REALstringStruct* s) { return xkt::host::String::retain(s).utf8(); }

xkt::host::String AdoptString(REALstringStruct* s) { return xkt::host::String::adopt(s); }

xkt::host::Object AdoptObject(REALobjectStruct* o) { return xkt::host::Object::adopt(o); }

NSString* NS(const char* utf8) { return NSString::stringWithUTF8String(utf8); }

NSString* NS16(std::u16string units) { return NSString::stringWithUnits(std::move(units)); }

void ExpectInChild(const std::function<void()>& body) {
  auto result = xkt::host::Runtime::runInChildProcess([&] {
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      // Rethrown so that the failed child does not finish as if body had succeeded.
      throw;
    }
  });
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
}

}  // namespace xkt::test
