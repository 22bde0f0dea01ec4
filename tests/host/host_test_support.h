// Shared set-up of the host's tests: the test plug-in loaded once into the
// process's one runtime, and a fixture that checks that every test leaves
// no host object or string behind.
#pragma once

#include <xkt/host/runtime.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace xkt::host {
// Readable values in test failures.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.describe(); }
}  // namespace xkt::host

namespace xkt::host::testing {

inline Runtime& loadedRuntime() {
  Runtime& rt = Runtime::shared();
  rt.loadPlugin(XKT_TEST_PLUGIN);
  return rt;
}

// The test plug-in's own exports (beside REALPluginMain).
template <class F>
F pluginExport(const char* name) {
  void* h = dlopen(XKT_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

inline REALclassDefinition* pluginRecord(const char* name) {
  return pluginExport<REALclassDefinition* (*)(const char*)>("XKTTestPluginRecord")(name);
}

inline void forgetPluginEntries() { pluginExport<void (*)()>("XKTTestPluginForgetEntries")(); }

class HostTest : public ::testing::Test {
 protected:
  HostTest() : rt(loadedRuntime()) {}
  void SetUp() override {
    objects_ = Runtime::liveObjectCount();
    strings_ = Runtime::liveStringCount();
  }
  void TearDown() override {
    EXPECT_EQ(Runtime::liveObjectCount(), objects_) << "host objects left alive";
    EXPECT_EQ(Runtime::liveStringCount(), strings_) << "host strings left alive";
  }
  Object newBase() { return rt.newInstance("HostTestBase"); }

  Runtime& rt;

 private:
  size_t objects_ = 0;
  size_t strings_ = 0;
};

// Arguments for calls: a mutable list of values.
inline std::vector<Value> args(std::initializer_list<Value> v) { return std::vector<Value>(v); }

}  // namespace xkt::host::testing
