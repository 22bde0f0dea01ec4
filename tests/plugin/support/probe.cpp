// The probe's classes: "FrameProbe" with shared methods that run guarded
// bodies, and host classes standing in for absent sibling classes.
#include "probe.h"

#include <xkt/host/runtime.h>

#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

#include <iterator>
#include <stdexcept>

namespace xkt::test {
namespace {

// Raises a platform exception with that name and reason inside the guard;
// the operation's default, -1, is what the host gets.
long RaiseCocoa(REALstringStruct* name, REALstringStruct* reason) {
  return guarded<long>(-1, SetUp::none, [&]() -> long {
    NSException::exceptionWithNameReasonUserInfo(NewNSString(name), NewNSString(reason), nil)
        ->raise();
  });
}

// A thrown object that is not a platform exception passes through the guard.
long ThrowForeign() {
  return guarded<long>(-1, SetUp::none, []() -> long { throw std::runtime_error("foreign"); });
}

// An array result keeps what was appended before the exception.
REALarrayStruct* AppendThenRaise(long count) {
  REALarrayStruct* result = REALCreateArray(kREALArrayTypeString, -1);
  guarded(SetUp::none, [&] {
    for (long i = 0; i < count; ++i) {
      xkt::frame::HostString s(NSStringRB(NSString::stringWithFormat(NSSTR("item %ld"), i)));
      REALInsertArrayValue(result, i, s.get());
    }
    NSException::raise(NSRangeException, NSSTR("stopped after %ld"), count);
  });
  return result;
}

REALmethodDefinition ProbeSharedMethods[] = {
    {reinterpret_cast<void*>(&RaiseCocoa), nullptr,
     "RaiseCocoa(name as String, reason as String) as Integer", 4},
    {reinterpret_cast<void*>(&ThrowForeign), nullptr, "ThrowForeign as Integer", 4},
    {reinterpret_cast<void*>(&AppendThenRaise), nullptr,
     "AppendThenRaise(count as Integer) as String()", 4},
};

REALclassDefinition ProbeClass = xkt::frame::MakeClassRecord(
    "FrameProbe", nullptr, 0, 4,
    {.sharedMethods = ProbeSharedMethods, .sharedMethodCount = std::size(ProbeSharedMethods)});

// The stand-in classes own one retain on their handle, as the family's
// wrappers do (they keep no registry entry).
void ReleaseHandle(REALobjectStruct* instance) {
  if (NSObject* handle = GetHandle(instance)) handle->release();
  SetHandle(instance, nil);
}

REALproperty HandleProperties[] = {
    {0, "Handle", "Integer", 6, REALstandardAccessor, REALstandardAccessor, 0, 0, 0, 0}};

std::vector<REALclassDefinition>& handleClassRecords() {
  static std::vector<REALclassDefinition> records;
  return records;
}

std::vector<std::string>& handleClassNames() {
  static std::vector<std::string> names = [] {
    std::vector<std::string> n = {"QuartzFilterXKT",         "NSFontXKT",
                                  "NSViewXKT",               "NSIndexSetXKT",
                                  "NSColorXKT",              "WebUIDelegateXKT",
                                  "WebResourceLoadDelegateXKT", "WebFrameLoadDelegateXKT",
                                  "WebDownloadDelegateXKT",  "DRBurnXKT"};
    n.push_back(LongClassName(196) + "XKT");
    n.push_back(LongClassName(197) + "XKT");
    return n;
  }();
  return names;
}

}  // namespace

const std::vector<std::string>& ProbeHandleClassNames() {
  static const std::vector<std::string> names(handleClassNames().begin(),
                                              handleClassNames().begin() + 10);
  return names;
}

std::string LongClassName(size_t length) {
  std::string name = "ProbeLong";
  while (name.size() < length) name.push_back(static_cast<char>('a' + name.size() % 26));
  return name;
}

void EnterProbe() {
  static bool entered = false;
  if (entered) return;
  entered = true;
  REALPluginMain(xkt::host::Runtime::resolver());
}

}  // namespace xkt::test

void PluginEntry() {
  using namespace xkt::test;
  MyREALRegisterClass(&ProbeClass);
  auto& records = handleClassRecords();
  records.reserve(handleClassNames().size());
  for (const std::string& name : handleClassNames()) {
    records.push_back(xkt::frame::MakeClassRecord(
        name.c_str(), nullptr, 8, 4,
        {.destructor = &ReleaseHandle, .properties = HandleProperties, .propertyCount = 1}));
    MyREALRegisterClass(&records.back());
  }
}
