// xkt: the command-line face of the run-time stand-in.
//
//   xkt describe [--json] PLUGIN...
//   xkt run [--plugin PATH]... FILE [ARGS...] | xkt run -e CODE
//   xkt accounts ... | xkt sync [NAME]   (the accounts of the address book,
//                                         run by xkt-accounts beside xkt)
//
// loads the plug-ins and prints every class they registered, in registration
// order. A file that is no plug-in gives a one-line error and exit status 2.
#include <xkt/host/runtime.h>
#include <xkt/script/run.h>

#include <AppKit/NSWorkspace.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFURL.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using xkt::host::Class;
using xkt::host::Runtime;

// Picks a command from the first argument and hands the rest to it. describe loads plug-ins into
// the shared Runtime and prints their classes as text or JSON; run goes to the script library, and
// the account commands replace this process with a helper program. Results go to standard output
// and errors and warnings to standard error, so the output can be piped. main also installs a
// handler for addressbook URLs before any command runs.
const char* const kUsage =
    "usage: xkt run [--plugin PATH]... [--no-default-plugins] FILE [ARGS...]\n"
    "       xkt run [--plugin PATH]... [--no-default-plugins] -e CODE [ARGS...]\n"
    "       xkt describe [--json] PLUGIN...\n"
    "       xkt describe --builtins\n"
    "       xkt accounts (add|list|status|remove|default|move-local) ... | xkt sync [NAME]\n";

// Returns the exit status as well, so a caller can end with "return usage()". A request for help
// prints the same text to standard output with status 0 instead.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Runs xkt-accounts from xkt's own folder with the same arguments.
int accountsTool(char** argv) {
  char self[4096];
  // readlink adds no terminator, so one byte is held back for the one written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "xkt: cannot find its own folder\n");
    return 1;
  }
  self[n] = '\0';
  std::string tool = self;
  // Keeps everything up to and including the last slash: "/opt/bin/xkt" becomes
  // "/opt/bin/xkt-accounts".
  tool = tool.substr(0, tool.rfind('/') + 1) + "xkt-accounts";
  // argv[0] points into tool, which must not change or go away before execv.
  argv[0] = tool.data();
  // On success execv does not return, so the lines after it run only when the helper could not be
  // started.
  execv(tool.c_str(), argv);
  std::fprintf(stderr, "xkt: cannot run %s: %s\n", tool.c_str(), std::strerror(errno));
  return 1;
}

// Uses a stream of its own, because std::hex would stick to std::cout and turn the decimal sizes
// into hexadecimal.
std::string hex(uintptr_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

std::string jsonString(std::string_view v) {
  std::string out = "\"";
  // Read as unsigned char so that bytes from 0x80 up do not look like control characters; UTF-8
  // text passes through unchanged.
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

void printText(const std::vector<Class>& classes) {
  std::ostream& o = std::cout;
  bool first = true;
  for (const Class& c : classes) {
    // The blank line goes before each class but the first, so the listing does not end with one.
    if (!first) o << "\n";
    first = false;
    o << c.name() << "\n";
    o << "  superclass: " << (c.superclass() ? std::string(c.superclass().name()) : "(none)") << "\n";
    o << "  data size: " << c.dataSize() << ", data offset: " << c.dataOffset()
      << ", flags: " << hex(c.flags()) << "\n";
    const auto props = c.properties();
    o << "  properties:" << (props.empty() ? " (none)" : "") << "\n";
    for (const auto& p : props) {
      o << "    " << p.name << " As " << p.type << "  (flags " << hex(p.flags)
        << (p.standard ? ", standard" : "") << (p.readOnly ? ", read-only" : "") << ")\n";
    }
    // Shared by the instance and the shared methods, which differ only in title and list.
    auto methods = [&](const char* title, const std::vector<xkt::host::MethodDescription>& list) {
      o << "  " << title << ":" << (list.empty() ? " (none)" : "") << "\n";
      for (const auto& m : list) {
        o << "    " << m.declaration << "  (flags " << hex(m.flags)
          << (m.hasSetter ? ", setter" : "") << ")\n";
      }
    };
    methods("methods", c.methods());
    const auto events = c.events();
    o << "  events:" << (events.empty() ? " (none)" : "") << "\n";
    for (const auto& e : events) o << "    " << e.declaration << "\n";
    const auto constants = c.constants();
    o << "  constants:" << (constants.empty() ? " (none)" : "") << "\n";
    for (const auto& k : constants) o << "    " << k.declaration << "\n";
    methods("shared methods", c.sharedMethods());
  }
}

// Writes the JSON by hand, passing names, types and declarations through jsonString. Flags are
// decimal numbers here, and the "standard" and "read-only" marks of the text form are left out.
void printJson(const std::vector<Class>& classes) {
  std::ostream& o = std::cout;
  auto methods = [&](const std::vector<xkt::host::MethodDescription>& list) {
    if (list.empty()) {
      o << "[]";
      return;
    }
    o << "[\n";
    for (size_t i = 0; i < list.size(); ++i) {
      o << "      {\"declaration\": " << jsonString(list[i].declaration)
        << ", \"flags\": " << list[i].flags
        << ", \"hasSetter\": " << (list[i].hasSetter ? "true" : "false") << "}"
        << (i + 1 < list.size() ? "," : "") << "\n";
    }
    o << "    ]";
  };
  auto strings = [&](const std::vector<std::string>& list) {
    if (list.empty()) {
      o << "[]";
      return;
    }
    o << "[\n";
    for (size_t i = 0; i < list.size(); ++i) {
      o << "      " << jsonString(list[i]) << (i + 1 < list.size() ? "," : "") << "\n";
    }
    o << "    ]";
  };
  o << "[";
  for (size_t n = 0; n < classes.size(); ++n) {
    const Class& c = classes[n];
    // Here the separator comes before the element: the first class follows the bracket on a new
    // line, and later ones first close the previous entry with a comma.
    o << (n == 0 ? "\n" : ",\n") << "  {\n";
    o << "    \"name\": " << jsonString(c.name()) << ",\n";
    o << "    \"superclass\": "
      << (c.superclass() ? jsonString(c.superclass().name()) : std::string("null")) << ",\n";
    o << "    \"dataSize\": " << c.dataSize() << ",\n";
    o << "    \"dataOffset\": " << c.dataOffset() << ",\n";
    o << "    \"flags\": " << c.flags() << ",\n";
    const auto props = c.properties();
    o << "    \"properties\": ";
    if (props.empty()) {
      o << "[]";
    } else {
      o << "[\n";
      for (size_t i = 0; i < props.size(); ++i) {
        o << "      {\"name\": " << jsonString(props[i].name) << ", \"type\": " << jsonString(props[i].type)
          << ", \"flags\": " << props[i].flags << "}" << (i + 1 < props.size() ? "," : "") << "\n";
      }
      o << "    ]";
    }
    o << ",\n    \"methods\": ";
    methods(c.methods());
    std::vector<std::string> events, constants;
    // Events and constants are reduced to their declarations, so both can go through the same
    // string-list printer.
    for (const auto& e : c.events()) events.push_back(e.declaration);
    for (const auto& k : c.constants()) constants.push_back(k.declaration);
    o << ",\n    \"events\": ";
    strings(events);
    o << ",\n    \"constants\": ";
    strings(constants);
    o << ",\n    \"sharedMethods\": ";
    methods(c.sharedMethods());
    o << "\n  }";
  }
  // With no classes the result is "[]" on one line.
  o << (classes.empty() ? "]\n" : "\n]\n");
}

// Receives only the arguments after the command word. Options and plug-in paths may be mixed, and
// nothing is loaded until all of them have been read.
int describe(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> plugins;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--builtins") {
      // Answers at once, without loading plug-ins, and ignores the arguments that follow.
      std::fputs(xkt::script::describeBuiltinsJson().c_str(), stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "xkt: error: unknown option %s\n", a.c_str());
      return 2;
    } else {
      plugins.push_back(a);
    }
  }
  if (plugins.empty()) return usage();
  Runtime& rt = Runtime::shared();
  try {
    // The first plug-in that fails to load ends the command with status 2, before any class is
    // printed.
    for (const std::string& p : plugins) rt.loadPlugin(p);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xkt: error: %s\n", e.what());
    return 2;
  }
  // Registration problems are warnings only: the classes are still printed and the status stays 0.
  for (const std::string& problem : rt.problems()) {
    std::fprintf(stderr, "xkt: warning: %s\n", problem.c_str());
  }
  const std::vector<Class> classes = rt.classes();
  if (json) {
    printJson(classes);
  } else {
    printText(classes);
  }
  std::cout.flush();
  return 0;
}

// There is no address book application here: an address opened for it
// (addressbook://<unique id>, with "?edit" to edit) is reported on standard
// error, and the opening counts as done.
BOOL reportAddressbookURL(CFURLRef url, void*) {
  std::string text;
  // The string belongs to the URL, so it is not released here.
  if (CFStringRef s = CFURLGetString(url)) {
    char buffer[1024];
    // An address that does not fit in the buffer leaves text empty, and the line is still printed.
    if (CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8)) text = buffer;
  }
  std::fprintf(stderr, "xkt: open %s\n", text.c_str());
  return YES;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Must come before the dispatch, so that a script started by "run" already finds the handler
  // when it opens such an address.
  NSWorkspaceRegisterURLHandler("addressbook", &reportAddressbookURL, nullptr);
  const std::string command = argv[1];
  // describe gets what follows the command, so "xkt describe --json P" passes two arguments.
  // runCommand also gets the word "run" as its first, and accountsTool gets the whole argv,
  // because the helper reads the command itself.
  if (command == "describe") return describe(argc - 2, argv + 2);
  if (command == "run") return xkt::script::runCommand(argc - 1, argv + 1);
  if (command == "accounts" || command == "sync") return accountsTool(argv);
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "xkt: error: unknown command %s\n", command.c_str());
  return usage();
}
