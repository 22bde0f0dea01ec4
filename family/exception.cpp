// NSExceptionXKT: the host exception that stands for a platform exception.
// A subclass of the host's base exception class, so it can be raised and
// caught; "Message" is the base class's, "Name" and "Reason" are kept in the
// data block as host strings the instance holds a reference to.
#include "family.h"

using namespace xkt::family;

namespace {

struct ExceptionData {
  REALstringStruct* name;
  REALstringStruct* reason;
};

ExceptionData& dataOf(REALobjectStruct* instance) {
  return *static_cast<ExceptionData*>(InstanceData(instance, NSExceptionXKTClass));
}

REALstringStruct* getString(REALstringStruct* stored) {
  if (stored != nullptr) REALLockString(stored);
  return stored;
}

void setString(REALstringStruct*& stored, REALstringStruct* value) {
  if (value != nullptr) REALLockString(value);
  xkt::frame::HostString old(stored);
  stored = value;
}

REALstringStruct* GetName(REALobjectStruct* instance, long) {
  return getString(dataOf(instance).name);
}
void SetName(REALobjectStruct* instance, long, REALstringStruct* value) {
  setString(dataOf(instance).name, value);
}
REALstringStruct* GetReason(REALobjectStruct* instance, long) {
  return getString(dataOf(instance).reason);
}
void SetReason(REALobjectStruct* instance, long, REALstringStruct* value) {
  setString(dataOf(instance).reason, value);
}

void ExceptionDestructor(REALobjectStruct* instance) {
  ExceptionData& data = dataOf(instance);
  setString(data.name, nullptr);
  setString(data.reason, nullptr);
}

REALproperty ExceptionProperties[] = {
    FunctionProperty("Name", "String", reinterpret_cast<void*>(&GetName),
                     reinterpret_cast<void*>(&SetName)),
    FunctionProperty("Reason", "String", reinterpret_cast<void*>(&GetReason),
                     reinterpret_cast<void*>(&SetReason)),
};

}  // namespace

REALclassDefinition NSExceptionXKTClass = xkt::frame::MakeClassRecord(
    "NSExceptionXKT", "RuntimeException", sizeof(ExceptionData), kClassFlags,
    {.destructor = &ExceptionDestructor,
     .properties = ExceptionProperties,
     .propertyCount = std::size(ExceptionProperties)});
