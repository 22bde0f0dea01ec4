// Support of the contacts class tests: a fresh database per test, the
// objects a script would make, and fresh processes playing a role.
#pragma once

// The host's headers go first: the platform defines Nil as a macro.
#include "fixtures.h"

#include <xkt/host/runtime.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace xkt::test {

using xkt::host::Array;
using xkt::host::Object;
using xkt::host::ScriptException;
using xkt::host::String;
using xkt::host::Value;

// Each test runs on a database file of its own, empty at the start.
class ClassesTest : public BridgeTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& databasePath() const { return path_; }

  // `New ABAddressBookXKT`.
  Object NewBook();
  // `New ABPersonXKT` with the given first and last name (empty: not set).
  Object NewPerson(const std::string& first, const std::string& last = "");
  // `New ABGroupXKT` named so (empty: no name).
  Object NewGroup(const std::string& name = "");
  // New persons added to the book and saved.
  Object AddPerson(const Object& book, const std::string& first, const std::string& last = "");

  // The value of a string-constant shared method, such as "kABEmailProperty".
  Value K(const char* name);
  // An integer constant of the address book class.
  int64_t IntK(const char* name);

 private:
  std::string path_;
};

// A host string value; "" gives the absent string, as the host passes it.
inline Value S(const std::string& text) { return Value::string(text); }
// The text of a string result (the absent string reads as "").
std::string Text(const Value& value);
// The elements of an array result.
std::vector<Value> Elements(const Value& array);

// The plug-ins, loaded into a process that has not loaded them yet (for the
// role processes; the test program's environment loads them through
// FamilyEnvironment).
void LoadPlugins();

// ---- Role processes --------------------------------------------------------

// A role: a function run in a fresh process of this program (--role NAME),
// reporting "key=value" lines on standard output. Answers the exit status.
using Role = std::function<int()>;
void RegisterRole(const std::string& name, Role role);
// Runs the role if the program was started as one (--role NAME); answers
// -1 when it was not.
int RunRoleFromCommandLine(int argc, char** argv);
// Reports one value of a role.
void Report(const std::string& key, const std::string& value);

struct RoleResult {
  int exitCode = -1;
  std::map<std::string, std::string> values;
  std::string output;  // everything the process wrote (both streams)
};
// Starts this program as the role, with the extra environment settings.
RoleResult RunRole(const std::string& role,
                   const std::vector<std::pair<std::string, std::string>>& environment = {});

// Registers a role at static initialization.
struct RoleRegistrar {
  RoleRegistrar(const std::string& name, Role role) { RegisterRole(name, std::move(role)); }
};

// How many times the plug-ins asked the bundle for a symbol of that name.
size_t BundleLookups(const std::string& symbol);

}  // namespace xkt::test
