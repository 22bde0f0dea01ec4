// The script runner: runs programs written in the run time's BASIC dialect
// against the plug-ins loaded into the host.
#pragma once

#include <string>
#include <vector>

namespace xkt::host {
class Runtime;
}

namespace xkt::script {

// Compiles and runs `source` (shown in messages as `path`) with the classes
// of the plug-ins already loaded into `runtime` (null: none). Script output
// goes to standard output, errors to standard error. Answers the exit code:
// Quit's code or 0; 1 after an uncaught run-time error; 2 after compile
// errors, when nothing runs.
int runScript(xkt::host::Runtime* runtime, const std::string& path, std::string source,
              const std::vector<std::string>& args);

// Reads and compiles `source` without plug-ins and without running it;
// answers the number of compile errors (each "LINE:COL: message" added to
// *messages when given). Used by the front end's fuzz target.
size_t checkScript(const std::string& path, std::string source, std::vector<std::string>* messages = nullptr);

// `xkt run [--plugin PATH]... [--no-default-plugins] FILE [ARGS...]` and
// `xkt run [options] -e CODE [ARGS...]`. argv[0] is "run". The default
// plug-ins are FoundationXKT and AddressBookXKT, each from the first folder
// that has it: those of XKT_PLUGIN_PATH, then PlugIns beside the
// executable's folder, beside the executable, and lib/xkt/PlugIns under the
// executable's parent; --plugin adds one or replaces the default of the
// same file name.
int runCommand(int argc, char** argv);

// The interpreter's own classes and modules (Dictionary, Date, MemoryBlock,
// FolderItem, arrays, Delegate, System, StdOut, StdErr, StdIn) as JSON: per
// class its name, whether it is a module, its constructor and its members'
// declarations. `xkt describe --builtins` prints it.
std::string describeBuiltinsJson();

}  // namespace xkt::script
