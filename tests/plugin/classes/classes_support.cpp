/*
 * Gives contacts tests a database file per test and lets them run code in a fresh process of the
 * same program. SetUp points the shared book at a new file in a temporary folder that is deleted
 * at exit, and the helpers then build records through the script interface. For roles, functions
 * are stored by name in one map; RunRole starts the program again with --role,
 * RunRoleFromCommandLine in that process runs the stored function, and the key=value lines it
 * prints are parsed back into a RoleResult. Roles must be registered before the command line is
 * handled.
 */
#include "classes_support.h"

#include <AddressBook/AddressBook.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace xkt::test {

namespace {

// Outlives the exit handler that removes it.
std::string gFolderToRemove;

std::string& testFolder() {
  static std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "xkt-classes-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own buffer.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    // The databases go with the process.
    gFolderToRemove = pattern;
    // The handler is registered before the initializer ends, so the static folder string is
    // destroyed before the handler runs. That is why it reads the global copy.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(gFolderToRemove, ignored);
    });
    return pattern;
  }();
  return folder;
}

std::map<std::string, Role>& roles() {
  // A function-local static is built on first use, so registrars in other source files can use the
  // map whatever the order of static initialization.
  static std::map<std::string, Role> r;
  return r;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

void ClassesTest::SetUp() {
  BridgeTest::SetUp();
  static int serial = 0;
  // The counter runs for the whole process, so no two tests share a file: book-1.sqlite,
  // book-2.sqlite and so on.
  path_ = testFolder() + "/book-" + std::to_string(++serial) + ".sqlite";
  ABTestResetSharedAddressBook(path_.c_str());
}

void ClassesTest::TearDown() {
  // Undoes objc_withdrawSelector calls, which would otherwise reach into the next test.
  objc_restoreAllSelectors();
  BridgeTest::TearDown();
}

Object ClassesTest::NewBook() { return rt().newInstance("ABAddressBookXKT"); }

Object ClassesTest::NewPerson(const std::string& first, const std::string& last) {
  Object person = rt().newInstance("ABPersonXKT");
  if (!first.empty()) person.call("setValue", {S(first), K("kABFirstNameProperty")});
  if (!last.empty()) person.call("setValue", {S(last), K("kABLastNameProperty")});
  return person;
}

Object ClassesTest::NewGroup(const std::string& name) {
  Object group = rt().newInstance("ABGroupXKT");
  if (!name.empty()) group.call("setValue", {S(name), K("kABGroupNameProperty")});
  return group;
}

Object ClassesTest::AddPerson(const Object& book, const std::string& first,
                              const std::string& last) {
  Object person = NewPerson(first, last);
  // GoogleTest's ASSERT macros work only in functions returning void, so a failed step is thrown
  // to stop the test.
  if (!book.call("addRecord", {Value(person)}).toBoolean()) throw std::runtime_error("addRecord");
  if (!book.call("save").toBoolean()) throw std::runtime_error("save");
  return person;
}

Value ClassesTest::K(const char* name) { return rt().callShared("ABAddressBookXKT", name); }

int64_t ClassesTest::IntK(const char* name) {
  return rt().constant("ABAddressBookXKT", name).toInteger();
}

std::string Text(const Value& value) {
  if (value.isNil()) return "";
  return value.toString();
}

std::vector<Value> Elements(const Value& array) {
  std::vector<Value> out;
  Array a = array.array();
  for (size_t i = 0; i < a.size(); ++i) out.push_back(a.at(i));
  return out;
}

void LoadPlugins() {
  auto& rt = xkt::host::Runtime::shared();
  rt.loadPlugin(kFoundationPlugin);
  rt.loadPlugin(kAddressBookPlugin);
}

void RegisterRole(const std::string& name, Role role) { roles()[name] = std::move(role); }

int RunRoleFromCommandLine(int argc, char** argv) {
  // -1 tells the caller to go on as a normal test run. Otherwise the result is an exit status: 2
  // for an unknown role, 1 for an exception, else the role's own.
  if (argc < 3 || std::string(argv[1]) != "--role") return -1;
  auto it = roles().find(argv[2]);
  if (it == roles().end()) {
    std::fprintf(stderr, "no role %s\n", argv[2]);
    return 2;
  }
  try {
    const int status = it->second();
    std::cout.flush();
    return status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::fprintf(stderr, "role %s failed: %s\n", argv[2], e.what());
    return 1;
  }
}

void Report(const std::string& key, const std::string& value) {
  std::cout << key << "=" << value << "\n";
}

RoleResult RunRole(const std::string& role,
                   const std::vector<std::pair<std::string, std::string>>& environment) {
  std::string command = "env";
  // Values are quoted but keys are not, so a key must be a plain variable name.
  for (const auto& [key, value] : environment) command += " " + key + "=" + shellQuote(value);
  // The link is resolved in this process, because in the shell /proc/self/exe would name another
  // program.
  command += " " + shellQuote(std::filesystem::read_symlink("/proc/self/exe").string()) +
             " --role " + shellQuote(role) + " 2>&1";
  RoleResult result;
  FILE* pipe = popen(command.c_str(), "r");
  // If the process cannot be started, exitCode keeps its initial -1.
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t start = 0;
  while (start < result.output.size()) {
    size_t end = result.output.find('\n', start);
    if (end == std::string::npos) end = result.output.size();
    const std::string line = result.output.substr(start, end - start);
    const size_t eq = line.find('=');
    // The split is at the first equals sign, so "a=b=c" gives key a and value b=c. Lines without
    // one remain in output only, and a repeated key keeps its last value.
    if (eq != std::string::npos) result.values[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return result;
}

}  // namespace xkt::test
