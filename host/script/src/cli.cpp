// `xkt run`: loads the plug-ins and runs a script file or a one-liner.
#include <xkt/host/runtime.h>
#include <xkt/script/run.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_binding.h"
#include "runner.h"

namespace fs = std::filesystem;

namespace xkt::script {

// Turns the command line of `xkt run` into a running script. runCommand reads the options, gets
// the source from an argument, a file or standard input, picks the plug-ins and loads them into
// the shared runtime. runScript is the way in for a caller that already has the source; both meet
// in runWithNote, which builds the HostBinding and calls runProgram. Wrong usage, an unreadable
// script or a HostError from a plug-in gives 2 before the script starts.
HostBinding::Impl* makeHostBindingImpl(xkt::host::Runtime* rt);

// `noPluginNote`: what an unknown class name adds to its error when the
// default plug-ins were wanted and none was found.
static int runWithNote(xkt::host::Runtime* runtime, const std::string& path, std::string source,
                       const std::vector<std::string>& args, const std::string& noPluginNote) {
  HostBinding binding(runtime ? makeHostBindingImpl(runtime) : nullptr);
  binding.noPluginNote = noPluginNote;
  return runProgram(path, std::move(source), args, binding);
}

int runScript(xkt::host::Runtime* runtime, const std::string& path, std::string source,
              const std::vector<std::string>& args) {
  return runWithNote(runtime, path, std::move(source), args, std::string());
}

namespace {

// Returns 2 so that callers can end with `return usage()`; --help ignores that and returns 0.
int usage() {
  std::fprintf(stderr,
               "usage: xkt run [--plugin PATH]... [--no-default-plugins] FILE [ARGS...]\n"
               "       xkt run [--plugin PATH]... [--no-default-plugins] -e CODE [ARGS...]\n");
  return 2;
}

fs::path executableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link can't be read, the current folder stands in for the executable's.
  return ec ? fs::current_path() : exe.parent_path();
}

// The folders searched for the default plug-ins, in order: those of
// XKT_PLUGIN_PATH (separated by ':'), then PlugIns beside the executable's
// folder (the build tree), beside the executable, and lib/xkt/PlugIns
// under the executable's parent (an installed tree).
std::vector<fs::path> pluginSearchPath() {
  std::vector<fs::path> dirs;
  if (const char* env = std::getenv("XKT_PLUGIN_PATH")) {
    std::string_view rest(env);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      if (!part.empty()) dirs.emplace_back(part);
      // After the last part colon is npos, and npos + 1 wraps to 0, which would repeat the same
      // text for ever. "/a::/b" yields /a and /b.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // exe is a folder, not the program file: for /opt/x/bin/xkt the entries are /opt/x/PlugIns,
  // /opt/x/bin/PlugIns and /opt/x/lib/xkt/PlugIns.
  fs::path exe = executableDir();
  dirs.push_back(exe.parent_path() / "PlugIns");
  dirs.push_back(exe / "PlugIns");
  dirs.push_back(exe.parent_path() / "lib" / "xkt" / "PlugIns");
  return dirs;
}

}  // namespace

int runCommand(int argc, char** argv) {
  std::vector<fs::path> extra;
  bool defaults = true;
  std::string code, file;
  bool inline_ = false;
  int i = 1;
  // The first plain word or -e ends the loop, so what follows goes to the script even if it starts
  // with a dash.
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plugin") {
      if (++i >= argc) return usage();
      extra.emplace_back(argv[i]);
    } else if (a.rfind("--plugin=", 0) == 0) {
      extra.emplace_back(a.substr(9));
    } else if (a == "--no-default-plugins") {
      defaults = false;
    } else if (a == "-e") {
      if (++i >= argc) return usage();
      code = argv[i];
      inline_ = true;
      // break skips the loop's own ++i, so i is moved here to the first script argument.
      ++i;
      break;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      std::fprintf(stderr, "xkt run: unknown option '%s'\n", a.c_str());
      return usage();
    } else {
      file = a;
      ++i;
      break;
    }
  }
  if (!inline_ && file.empty()) return usage();
  std::vector<std::string> args(argv + i, argv + argc);

  std::string source;
  if (inline_) {
    source = code + "\n";
    file = "-e";
  } else {
    std::error_code ec;
    // On Linux opening a folder can succeed and fail only at the read, so the stream test below
    // can't be relied on to catch it.
    if (file != "-" && fs::is_directory(file, ec)) {
      std::fprintf(stderr, "xkt run: '%s' is a folder, not a script\n", file.c_str());
      return 2;
    }
    std::ifstream in(file == "-" ? "/dev/stdin" : file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "xkt run: cannot read '%s'\n", file.c_str());
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    source = ss.str();
  }

  // Each default plug-in comes from the first folder of the search path
  // that has it; the framework bundles from Frameworks beside that folder.
  std::vector<fs::path> plugins;
  std::vector<fs::path> searched = pluginSearchPath();
  std::error_code ec;
  if (defaults)
    for (const char* name : {"FoundationXKT.so", "AddressBookXKT.so"})
      for (const fs::path& dir : searched)
        if (fs::is_regular_file(dir / name, ec)) {
          plugins.push_back(dir / name);
          fs::path frameworks = dir.parent_path() / "Frameworks";
          // The final 0 keeps a value that is already set, be it from the environment or from the
          // plug-in found before.
          if (fs::is_directory(frameworks, ec)) setenv("XKT_FRAMEWORKS_DIR", frameworks.c_str(), 0);
          // Ends the search for this name only, so the two plug-ins may come from different
          // folders.
          break;
        }
  std::string noPluginNote;
  if (defaults && plugins.empty() && extra.empty()) {
    noPluginNote = "no plug-in was found (looked in";
    for (size_t k = 0; k < searched.size(); ++k) noPluginNote += (k ? ", " : " ") + searched[k].string();
    noPluginNote += "; set XKT_PLUGIN_PATH to the folder of the plug-ins)";
  }
  // An extra plug-in replaces one with the same file name and keeps its place in the load order;
  // others go to the end. Of two extras with the same name the later wins.
  for (const fs::path& p : extra) {
    bool replaced = false;
    for (fs::path& d : plugins)
      if (d.filename() == p.filename()) {
        d = p;
        replaced = true;
      }
    if (!replaced) plugins.push_back(p);
  }
  xkt::host::Runtime& rt = xkt::host::Runtime::shared();
  for (const fs::path& p : plugins) {
    try {
      rt.loadPlugin(p);
    } catch (const xkt::host::HostError& e) {
      std::fprintf(stderr, "xkt run: %s\n", e.what());
      return 2;
    }
  }
  return runWithNote(&rt, file, std::move(source), args, noPluginNote);
}

}  // namespace xkt::script
