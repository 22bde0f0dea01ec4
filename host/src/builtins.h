// What the files of the host's own classes (builtin_*.cpp) share: the
// registered classes, the records each file defines, and the record maker.
#pragma once

#include "host_internal.h"

#include <span>

namespace xkt::host::detail {

#define FN(f) reinterpret_cast<void*>(&(f))

// The parts of a class record the host's classes fill in, by name; every
// other word is zero, and the host fills the data offset when registering.
struct ClassRecordParts {
  const char* name = nullptr;
  const char* superName = nullptr;
  uintptr_t dataSize = 0;
  REALobjectProc constructor = nullptr;
  REALobjectProc destructor = nullptr;
  std::span<REALproperty> properties = {};
  std::span<REALmethodDefinition> methods = {};
};

inline REALclassDefinition classRecord(const ClassRecordParts& p) {
  REALclassDefinition d{};
  d.version = kREALPluginInterfaceVersion;
  d.name = p.name;
  d.superName = p.superName;
  d.dataSize = p.dataSize;
  d.constructor = p.constructor;
  d.destructor = p.destructor;
  d.properties = p.properties.data();
  d.propertyCount = p.properties.size();
  d.methods = p.methods.data();
  d.methodCount = p.methods.size();
  return d;
}

// The registered built-in classes by kind; filled by registerBuiltins.
constexpr size_t kBuiltinCount = 10;
extern HostClass* gBuiltins[kBuiltinCount];

// The class records, one per file.
REALclassDefinition& variantRecord();
REALclassDefinition& dateRecord();
REALclassDefinition& dictionaryRecord();
REALclassDefinition& memoryBlockRecord();
REALclassDefinition& folderItemRecord();
REALclassDefinition& windowRecord();
REALclassDefinition& exceptionRecord();
// The subclasses of RuntimeException, registered after it.
std::span<REALclassDefinition> exceptionSubclassRecords();
REALclassDefinition& arrayRecord();

}  // namespace xkt::host::detail
