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

HostBinding::Impl* makeHostBindingImpl(xkt::host::Runtime* rt);

int runScript(xkt::host::Runtime* runtime, const std::string& path, std::string source,
              const std::vector<std::string>& args) {
  HostBinding binding(runtime ? makeHostBindingImpl(runtime) : nullptr);
  return runProgram(path, std::move(source), args, binding);
}

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: xkt run [--plugin PATH]... [--no-default-plugins] FILE [ARGS...]\n"
               "       xkt run [--plugin PATH]... [--no-default-plugins] -e CODE [ARGS...]\n");
  return 2;
}

fs::path executableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

}  // namespace

int runCommand(int argc, char** argv) {
  std::vector<fs::path> extra;
  bool defaults = true;
  std::string code, file;
  bool inline_ = false;
  int i = 1;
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
    std::ifstream in(file == "-" ? "/dev/stdin" : file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "xkt run: cannot read '%s'\n", file.c_str());
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    source = ss.str();
  }

  fs::path base = executableDir().parent_path();
  if (!std::getenv("XKT_FRAMEWORKS_DIR") && fs::exists(base / "Frameworks"))
    setenv("XKT_FRAMEWORKS_DIR", (base / "Frameworks").c_str(), 0);
  std::vector<fs::path> plugins;
  if (defaults)
    for (const char* name : {"FoundationXKT.so", "AddressBookXKT.so"})
      if (fs::exists(base / "PlugIns" / name)) plugins.push_back(base / "PlugIns" / name);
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
  return runScript(&rt, file, std::move(source), args);
}

}  // namespace xkt::script
