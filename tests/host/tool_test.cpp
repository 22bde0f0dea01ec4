// The xkt tool: describe in text and JSON, and its errors.
#include "host_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace xkt::host::testing {
namespace {

// Runs the xkt command-line tool as a child process and checks its exit status, standard output
// and standard error; the last two tests call the runtime's plug-in loader in this process
// instead. Every tool test goes through runTool, which hands the command to a shell and returns
// one ToolRun. Scripts reach the tool either inline with -e or as a temporary file that must be
// closed before the run. The loader tests work on the runtime that loadedRuntime returns, so they
// compare against its state at their start.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `environment`: assignments put before the command; `tool`: another copy.
ToolRun runTool(const std::string& arguments, const std::string& environment = "",
                const std::string& tool = XKT_TOOL) {
  // The counter separates calls within one process and the process id separates test processes
  // running at once, so no two runs share an error file.
  static int runs = 0;
  const std::string errFile = ::testing::TempDir() + "xkt-tool-stderr-" + std::to_string(getpid()) + "-" +
                              std::to_string(++runs) + ".txt";
  // A shell splits this string, so callers must quote whatever has to stay one argument, as the -e
  // script below does. popen delivers only standard output, hence the detour through a file for
  // standard error.
  const std::string command = environment + " " + tool + " " + arguments + " 2>" + errFile;
  ToolRun r;
  FILE* p = popen(command.c_str(), "r");
  // A shell that could not be started leaves the status at -1, which none of the expected statuses
  // equals.
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // The pipe has been read to its end by now, so the child cannot be stuck on a full one. pclose
  // waits for it to finish, which is why the error file is read only afterwards.
  const int status = pclose(p);
  // pclose gives a wait status, not the exit code; a shell ended by a signal has no exit code and
  // yields -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errFile);
  std::stringstream ss;
  ss << in.rdbuf();
  r.err = ss.str();
  std::remove(errFile.c_str());
  return r;
}

// A file that cannot be opened reads as an empty string, so a missing expectation file shows up as
// a mismatch in the comparison.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(XktTool, DescribeJsonOfTheTestPlugin) {
  const ToolRun r = runTool(std::string("describe --json ") + XKT_TEST_PLUGIN);
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so a change to the JSON layout or to the test plug-in's classes
  // needs the data file changed with it. It also proves that the warning stays out of standard
  // output.
  EXPECT_EQ(r.out, fileText(std::string(XKT_TEST_DATA) + "/describe_test_plugin.json"));
  // The refused record is reported, as a warning.
  EXPECT_NE(r.err.find("warning: class HostTestOrphan"), std::string::npos) << r.err;
}

TEST(XktTool, DescribeText) {
  const ToolRun r = runTool(std::string("describe ") + XKT_TEST_PLUGIN);
  EXPECT_EQ(r.status, 0);
  // The fragments include indentation and line ends, so they pin the layout as well as the values,
  // while the rest of the listing may change freely.
  EXPECT_NE(r.out.find("HostTestDerived\n  superclass: HostTestBase\n  data size: 0, data offset: 24, flags: 0x4\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    Label(index As Integer) As String  (flags 0x4, setter)\n"), std::string::npos);
  EXPECT_NE(r.out.find("    kMask = &h100\n"), std::string::npos);
}

TEST(XktTool, FilesThatAreNoPluginGiveOneLineAndStatusTwo) {
  const std::string text = ::testing::TempDir() + "xkt-not-a-plugin-" + std::to_string(getpid()) + ".txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(text) << "just text\n";
  struct Case {
    std::string file;
    const char* mentions;
  };
  const Case cases[] = {
      {text, "not a plug-in"},
      {XKT_TEST_NO_ENTRY, "no REALPluginMain"},
      {"/nonexistent/plugin.so", "not a plug-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Both forms must fail alike: --json does not turn the error into JSON or put anything on
    // standard output.
    for (const char* form : {"describe ", "describe --json "}) {
      const ToolRun r = runTool(form + c.file);
      EXPECT_EQ(r.status, 2);
      EXPECT_TRUE(r.out.empty());
      // This has to stop the test: for an empty string, find returns npos and size() - 1 wraps
      // round to npos too, so the one-line check below would pass.
      ASSERT_FALSE(r.err.empty());
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // exactly one line
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(r.err.rfind("xkt: error: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    }
  }
}

TEST(XktTool, UsageErrors) {
  EXPECT_EQ(runTool("").status, 2);
  EXPECT_EQ(runTool("describe").status, 2);
  EXPECT_EQ(runTool("frobnicate x").status, 2);
  // The plug-in is a valid one, so only the unknown option can cause the failure.
  EXPECT_EQ(runTool(std::string("describe --bogus ") + XKT_TEST_PLUGIN).status, 2);
}

TEST(XktTool, UsageNamesBothCommands) {
  // The two runs may write the usage to different streams, so the texts are joined before
  // searching.
  for (const ToolRun& r : {runTool(""), runTool("--help")}) {
    const std::string text = r.out + r.err;
    EXPECT_NE(text.find("usage: xkt run "), std::string::npos) << text;
    EXPECT_NE(text.find("xkt describe "), std::string::npos) << text;
  }
  EXPECT_EQ(runTool("--help").status, 0);
  EXPECT_TRUE(runTool("").out.empty());  // usage after a mistake goes to standard error
}

TEST(XktTool, RunRefusesAFolder) {
  const ToolRun r = runTool("run " + ::testing::TempDir());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is a folder, not a script"), std::string::npos) << r.err;
}

// A copy of the tool elsewhere finds no plug-ins beside it and says where it
// looked; XKT_PLUGIN_PATH points it at them.
TEST(XktTool, CopiedToolFindsPluginsThroughTheSearchPath) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("xkt-copy-" + std::to_string(getpid()));
  // Leftovers under a reused process id would make copy_file throw, since it refuses an existing
  // target.
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::copy_file(XKT_TOOL, dir / "bin" / "xkt");
  // Home folder and address book both point into the scratch folder, keeping the user's own out of
  // the run.
  const std::string book = "XKT_ADDRESSBOOK=" + (dir / "book.sqlite").string() + " HOME=" + dir.string();
  const std::string script = "run -e 'Print ABAddressBookXKT.kABEmailProperty'";
  const ToolRun lost = runTool(script, book, (dir / "bin" / "xkt").string());
  EXPECT_EQ(lost.status, 2);
  EXPECT_NE(lost.err.find("undeclared identifier 'ABAddressBookXKT'; no plug-in was found (looked in"),
            std::string::npos)
      << lost.err;
  // The tool sits in bin, and the folder it reports is PlugIns beside bin, not inside it.
  EXPECT_NE(lost.err.find((dir / "PlugIns").string()), std::string::npos) << lost.err;
  EXPECT_NE(lost.err.find("XKT_PLUGIN_PATH"), std::string::npos) << lost.err;
  // The first entry does not exist, so this also shows that the search goes on to the next one
  // after the colon.
  const ToolRun found =
      runTool(script, book + " XKT_PLUGIN_PATH=/nonexistent:" + std::string(XKT_PLUGINS_DIR),
              (dir / "bin" / "xkt").string());
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "Email\n");
  fs::remove_all(dir);
}

// A loop over a plug-in's typed list checks each element against the loop
// variable's type: nil passes, an object of a wider class than the list
// declares stops the loop with a TypeMismatchException at that element,
// also when the variable is of the list's own class.
TEST(XktTool, LoopsOverPluginListsCheckTheirElements) {
  const std::string file = ::testing::TempDir() + "xkt-typed-lists-" + std::to_string(getpid()) + ".xkt";
  {
    // The enclosing block closes the stream, so the script is complete on disk before the tool
    // reads it.
    std::ofstream out(file);
    out << "Dim t As New HostTestBase\n"
           "Dim n As Integer\n"
           "For Each b As HostTestBase In t.Family(6)\n"
           "  If b Is Nil Then\n"
           "    Print \"nil\"\n"
           "  ElseIf b IsA HostTestDerived Then\n"
           "    Print \"derived\"\n"
           "  Else\n"
           "    Print \"base\"\n"
           "  End If\n"
           "Next\n"
           "Try\n"
           "  For Each d As HostTestDerived In t.Family(3)\n"
           "    n = n + 1\n"
           "  Next\n"
           "Catch e As TypeMismatchException\n"
           "  Print \"mismatch after\", n\n"
           "End Try\n"
           "n = 0\n"
           "For Each d As HostTestDerived In t.Children(3)\n"
           "  n = n + 1\n"
           "Next\n"
           "Dim kept() As HostTestDerived = t.Family(1)\n"
           "kept.Append New HostTestDerived\n"
           "For Each d As HostTestDerived In kept\n"
           "  n = n + 1\n"
           "Next\n"
           "Print n\n";
  }
  const ToolRun r = runTool("run --no-default-plugins --plugin " + std::string(XKT_TEST_PLUGIN) + " " + file);
  std::remove(file.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  // Family repeats derived, base, nil. In the second loop the first element raises n to 1 and the
  // base object then stops it, hence 1. After the reset, Children(3) adds three and kept adds two,
  // its one original element and the appended one, giving 5.
  EXPECT_EQ(r.out,
            "derived\nbase\nnil\nderived\nbase\nnil\n"
            "mismatch after\t1\n"
            "5\n");
}

// A script's MemoryBlock, FolderItem, Dictionary and Date are the host's own
// objects: one handed to a plug-in is the object the script sees (what the
// plug-in changes, the script reads; what comes back is the same object).
TEST(XktTool, BuiltInObjectsCrossToPluginsByReference) {
  const std::string file = ::testing::TempDir() + "xkt-by-reference-" + std::to_string(getpid()) + ".xkt";
  {
    std::ofstream out(file);
    // Changes are made on one side and read on the other, in both directions, because a copy
    // passed across would still look right if it were only read.
    out << "Dim t As New HostTestBase\n"
           "Dim mb As New MemoryBlock(3)\n"
           "t.FillBlock(mb, 7)\n"
           "Print mb.Byte(0), mb.Byte(2), t.Same(mb) Is mb\n"
           "Dim made As MemoryBlock = t.NewBlock(4)\n"
           "made.Byte(3) = 9\n"
           "Print t.BlockInfo(made)\n"
           "Dim f As FolderItem = GetFolderItem(\"/tmp\")\n"
           "Print t.Same(f) Is f, f.Path\n"
           "Dim dt As New Date(2024, 2, 29, 13, 5, 9)\n"
           "Print t.DateParts(dt), t.Same(dt) Is dt\n"
           "Dim n As Date = t.NewDate(2024, 3, 1, 0, 0, 0)\n"
           "n.Day = 2\n"
           "n.TotalSeconds = n.TotalSeconds + 0.25\n"
           "Print t.DateParts(n), n.TotalSeconds - t.NewDate(2024, 3, 2, 0, 0, 0).TotalSeconds\n"
           "Dim d As New Dictionary\n"
           "d.Value(\"a\") = 1\n"
           "t.DictSet(d, \"b\", 2)\n"
           "Print d.Count, d.Value(\"B\"), t.Same(d) Is d, t.DictDescribe(d)\n"
           "Dim list() As Integer\n"
           "d.Value(list) = \"keyed by the array\"\n"
           "d.Value(\"list\") = list\n"
           "list.Append 5\n"
           "Dim back() As Integer = t.Same(d).Value(\"list\")\n"
           "Print back.Ubound, back(0), d.Value(list), d.Count\n";
  }
  const ToolRun r = runTool("run --no-default-plugins --plugin " + std::string(XKT_TEST_PLUGIN) + " " + file);
  std::remove(file.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  // 4:9 shows the script's write to a block the plug-in made. The array is appended to after being
  // stored, yet Ubound is 0 with element 5, and it still finds its entry as a key. The final count
  // of 4 is a, b, the array and "list".
  EXPECT_EQ(r.out,
            "7\t7\tTrue\n"
            "4:9\n"
            "True\t/tmp\n"
            "2024 2 29 13 5 9\tTrue\n"
            "2024 3 2 0 0 0\t0.25\n"
            "2\t2\tTrue\ta=1;b=2;\n"
            "0\t5\tkeyed by the array\t4\n");
}

TEST(LoadPlugin, ErrorsAreLoadErrorsAndLoadingTwiceIsHarmless) {
  Runtime& rt = loadedRuntime();
  // The count is taken from the runtime as it stands, so the test does not depend on how many
  // classes are registered.
  const size_t classes = rt.classes().size();
  rt.loadPlugin(XKT_TEST_PLUGIN);
  EXPECT_EQ(rt.classes().size(), classes);
  EXPECT_THROW(rt.loadPlugin(XKT_TEST_NO_ENTRY), LoadError);
  EXPECT_THROW(rt.loadPlugin("/nonexistent/plugin.so"), LoadError);
}

TEST(LoadPlugin, BundleFoldersAreSearchedForTheirLibrary) {
  namespace fs = std::filesystem;
  Runtime& rt = loadedRuntime();
  const fs::path root = fs::path(::testing::TempDir()) / ("xkt-bundles-" + std::to_string(getpid()));
  const fs::path bundle = root / "NoEntry.bundle";
  // The folders exist but are empty, so the first failure is about the absent library and not
  // about the bundle's layout.
  fs::create_directories(bundle / "Contents" / "MacOS");
  try {
    rt.loadPlugin(bundle);
    FAIL() << "loaded an empty bundle";
  } catch (const LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("holds no library"), std::string::npos) << e.what();
  }
  // The library takes the bundle's name without its extension. The error changing from "holds no
  // library" to "no REALPluginMain" is the proof that it was found and opened.
  fs::copy_file(XKT_TEST_NO_ENTRY, bundle / "Contents" / "MacOS" / "NoEntry");
  try {
    rt.loadPlugin(bundle);  // the library inside is found, and is no plug-in
    FAIL() << "loaded a library without REALPluginMain";
  } catch (const LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("no REALPluginMain"), std::string::npos) << e.what();
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace xkt::host::testing
