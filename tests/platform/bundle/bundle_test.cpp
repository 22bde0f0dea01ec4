// CFBundle / NSBundle on bundles built for the test.
#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Loads real bundles built next to the tests, and broken ones made in temporary folders, through
// both the CFBundle functions and the NSBundle class. The fixture keeps an autorelease pool open
// around each test, since the Foundation-style calls may leave references in it. Tests get a
// bundle from create, look up or load its executable, then release what they own. Bundle objects
// are shared per folder, so a reference left behind in one test would show up in the retain counts
// of another. The last test uses two loaded bundles to show that they see the same Gestalt table.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = NSAutoreleasePool::alloc()->init(); }
  void TearDown() override { pool_->drain(); }

  // Returns a bundle reference that the caller must release, or null when no bundle can be made
  // for the path. The URL is needed just for the call and is released here.
  static CFBundleRef create(const std::string& path) {
    CFURLRef url = NSURL::createFileURL_(path, true);
    CFBundleRef b = CFBundleCreate(kCFAllocatorDefault, url);
    CFRelease(url);
    return b;
  }
  // A null string becomes "(nil)", so a failed lookup shows as a readable mismatch instead of a
  // null dereference.
  static std::string text(CFStringRef s) {
    return s ? static_cast<NSString*>(const_cast<__CFString*>(s))->stdString() : "(nil)";
  }
  // A temporary folder holding one bundle folder (and removes them).
  struct TempBundle {
    std::string root, path;
    explicit TempBundle(const std::string& name) {
      // mkdtemp writes the generated name over the X characters, so the template has to be a
      // writable array and not a string literal.
      char templ[] = "/tmp/xkt-bundle-XXXXXX";
      root = mkdtemp(templ);
      path = root + "/" + name;
      mkdir(path.c_str(), 0700);
    }
    void writeFile(const std::string& rel, const std::string& contents) const {
      FILE* f = std::fopen((path + "/" + rel).c_str(), "w");
      std::fputs(contents.c_str(), f);
      std::fclose(f);
    }
    // Removes root and not just path, because the bundle folder sits one level inside the
    // generated folder.
    ~TempBundle() {
      std::string cmd = "rm -rf '" + root + "'";
      if (std::system(cmd.c_str()) != 0) std::perror("rm");
    }
  };
  NSAutoreleasePool* pool_ = nullptr;
};

TEST_F(BundleTest, LoadsTheExecutableAndFindsSymbols) {
  CFBundleRef b = create(XKT_TEST_BUNDLE_DIR);
  ASSERT_NE(b, nullptr);
  CFURLRef exe = CFBundleCopyExecutableURL(b);
  ASSERT_NE(exe, nullptr);
  EXPECT_EQ(static_cast<const NSURL*>(exe)->decodedPath(), std::string(XKT_TEST_BUNDLE_DIR) + "/TestBundle");
  CFRelease(exe);
  EXPECT_TRUE(CFBundleLoadExecutable(b));
  EXPECT_TRUE(CFBundleIsExecutableLoaded(b));
  EXPECT_TRUE(CFBundleLoadExecutable(b));  // again: still fine
  auto* value = static_cast<int*>(CFBundleGetDataPointerForName(b, CFSTR("XKTTestBundleValue")));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 42);
  auto add = reinterpret_cast<int (*)(int, int)>(CFBundleGetFunctionPointerForName(b, CFSTR("XKTTestBundleAdd")));
  ASSERT_NE(add, nullptr);
  // 45 is 42 + 1 + 2: the exported value read above plus the two arguments, so a plain sum of 3
  // would fail.
  EXPECT_EQ(add(1, 2), 45);
  // A hidden symbol must look the same to the caller as one that does not exist: both lookups give
  // null.
  EXPECT_EQ(CFBundleGetDataPointerForName(b, CFSTR("XKTTestBundleHidden")), nullptr);
  EXPECT_EQ(CFBundleGetDataPointerForName(b, CFSTR("NoSuchSymbol")), nullptr);
  EXPECT_EQ(CFBundleGetIdentifier(b), nullptr);  // no Info.plist
  CFRelease(b);
}

TEST_F(BundleTest, OneObjectPerFolderWhileItLives) {
  CFBundleRef a = create(XKT_TEST_BUNDLE_DIR);
  // A trailing slash and a detour through ".." name the same folder, so they must lead to the same
  // object and not to a second one.
  CFBundleRef b = create(std::string(XKT_TEST_BUNDLE_DIR) + "/");
  CFBundleRef c = create(std::string(XKT_TEST_BUNDLE_DIR) + "/../TestBundle.framework");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // One reference for each of the three create calls. This is checked before bundleWithPath, which
  // could add an autoreleased reference to the count.
  EXPECT_EQ(CFGetRetainCount(a), 3);
  NSBundle* n = NSBundle::bundleWithPath(NSSTR(XKT_TEST_BUNDLE_DIR));
  EXPECT_EQ(static_cast<CFBundleRef>(n), a);
  CFRelease(c);
  CFRelease(b);
  CFRelease(a);
  // The three releases do not cover a reference that bundleWithPath left in the pool, so the pool
  // is drained as well. A new one must follow at once, because TearDown drains pool_ again.
  pool_->drain();
  pool_ = NSAutoreleasePool::alloc()->init();
  // All references gone: a new bundle object starts with one reference.
  CFBundleRef d = create(XKT_TEST_BUNDLE_DIR);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(CFGetRetainCount(d), 1);
  CFRelease(d);
}

TEST_F(BundleTest, FoldersThatDoNotExistGiveNoBundle) {
  EXPECT_EQ(create("/nonexistent/Nothing.framework"), nullptr);
  EXPECT_EQ(create(std::string(XKT_TEST_BUNDLE_DIR) + "/TestBundle"), nullptr);  // a file
  EXPECT_EQ(CFBundleCreate(kCFAllocatorDefault, nullptr), nullptr);
  CFURLRef web = CFURLCreateWithString(kCFAllocatorDefault, CFSTR("http://example.com/B.framework"), nullptr);
  EXPECT_EQ(CFBundleCreate(kCFAllocatorDefault, web), nullptr);
  CFRelease(web);
  EXPECT_EQ(NSBundle::bundleWithPath(NSSTR("/nonexistent")), nullptr);
}

TEST_F(BundleTest, MissingExecutableIsReported) {
  // The folder exists but is empty: that is enough for a bundle object, and the failure comes when
  // the executable is wanted.
  TempBundle t("Empty.bundle");
  CFBundleRef b = create(t.path);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(CFBundleCopyExecutableURL(b), nullptr);
  EXPECT_FALSE(CFBundleLoadExecutable(b));
  EXPECT_FALSE(CFBundleIsExecutableLoaded(b));
  EXPECT_EQ(CFBundleGetDataPointerForName(b, CFSTR("XKTTestBundleValue")), nullptr);
  CFErrorRef error = nullptr;
  EXPECT_FALSE(CFBundleLoadExecutableAndReturnError(b, &error));
  ASSERT_NE(error, nullptr);
  // The code tells the two failures apart: 4 when there is no executable to find, 3587 in the next
  // test when one is found but cannot be loaded.
  EXPECT_EQ(error->code(), 4);
  const std::string message = error->localizedDescription()->stdString();
  EXPECT_NE(message.find("Empty.bundle"), std::string::npos) << message;
  // The three escaped bytes are the UTF-8 form of U+2019, the curly apostrophe, so a plain ' in
  // the message would not match.
  EXPECT_NE(message.find("executable couldn\xE2\x80\x99t be located"), std::string::npos) << message;
  CFRelease(error);
  CFRelease(b);
}

TEST_F(BundleTest, UnloadableExecutableIsReported) {
  TempBundle t("Broken.framework");
  // Without an Info.plist the executable goes by the folder's name minus its extension, so the
  // file in Broken.framework is called Broken.
  t.writeFile("Broken", "this is not a shared library\n");
  CFBundleRef b = create(t.path);
  ASSERT_NE(b, nullptr);
  CFURLRef exe = CFBundleCopyExecutableURL(b);
  // Finding the executable does not check its contents; the text file gets a URL and fails later,
  // on loading.
  EXPECT_NE(exe, nullptr);
  if (exe) CFRelease(exe);
  EXPECT_FALSE(CFBundleLoadExecutable(b));
  CFErrorRef error = nullptr;
  EXPECT_FALSE(CFBundleLoadExecutableAndReturnError(b, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 3587);
  const std::string message = error->localizedDescription()->stdString();
  EXPECT_NE(message.find("Broken.framework"), std::string::npos) << message;
  EXPECT_NE(message.find(t.path + "/Broken"), std::string::npos) << message;  // the loader's words
  CFRelease(error);
  CFRelease(b);
}

TEST_F(BundleTest, ContentsLayoutAndInfoPlist) {
  CFBundleRef b = create(XKT_OTHER_BUNDLE_DIR);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(text(CFBundleGetIdentifier(b)), "com.example.xkt.other&test");
  EXPECT_FALSE(CFBundleIsExecutableLoaded(b));
  // Looking a symbol up loads the executable.
  auto* value = static_cast<int*>(CFBundleGetDataPointerForName(b, CFSTR("XKTOtherBundleValue")));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 7);
  EXPECT_TRUE(CFBundleIsExecutableLoaded(b));
  // Unloading must leave the bundle usable: the flag goes back to false and the next load succeeds
  // again.
  CFBundleUnloadExecutable(b);
  EXPECT_FALSE(CFBundleIsExecutableLoaded(b));
  EXPECT_TRUE(CFBundleLoadExecutable(b));
  CFRelease(b);
}

TEST_F(BundleTest, NSBundleFace) {
  NSBundle* b = NSBundle::bundleWithPath(NSSTR(XKT_OTHER_BUNDLE_DIR));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bundlePath()->stdString(), XKT_OTHER_BUNDLE_DIR);
  EXPECT_EQ(b->executablePath()->stdString(), std::string(XKT_OTHER_BUNDLE_DIR) + "/Contents/MacOS/Other");
  EXPECT_TRUE(b->bundleURL()->hasDirectoryPath());
  EXPECT_EQ(b->bundleIdentifier()->stdString(), "com.example.xkt.other&test");
  EXPECT_TRUE(b->load());
  EXPECT_TRUE(b->isLoaded());
  EXPECT_TRUE(b->unload());
  EXPECT_FALSE(b->isLoaded());
  NSError* error = nullptr;
  EXPECT_TRUE(b->loadAndReturnError(&error));
  EXPECT_EQ(error, nullptr);
  EXPECT_NE(b->description()->stdString().find("(loaded)"), std::string::npos);
  // alloc and initWithPath would normally give a new object; here the initializer has to hand back
  // the existing one for the folder. adopt takes over the reference that the call returns, so Ref
  // releases it at the end of the test.
  Ref<NSBundle> same = Ref<NSBundle>::adopt(NSBundle::alloc()->initWithPath(NSSTR(XKT_OTHER_BUNDLE_DIR)));
  EXPECT_EQ(same.get(), b);
}

}  // namespace

// One Gestalt table for the whole process: a value one library publishes is
// seen by another library and by the program.
TEST_F(BundleTest, GestaltIsSharedAcrossLibraries) {
  CFBundleRef first = create(XKT_TEST_BUNDLE_DIR);
  CFBundleRef second = create(XKT_OTHER_BUNDLE_DIR);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(CFBundleLoadExecutable(first));
  ASSERT_TRUE(CFBundleLoadExecutable(second));
  using Publish = OSErr (*)(OSType, long);
  using Read = long (*)(OSType);
  auto publish =
      reinterpret_cast<Publish>(CFBundleGetFunctionPointerForName(first, CFSTR("XKTTestBundlePublish")));
  auto readOther =
      reinterpret_cast<Read>(CFBundleGetFunctionPointerForName(second, CFSTR("XKTOtherBundleRead")));
  ASSERT_NE(publish, nullptr);
  ASSERT_NE(readOther, nullptr);

  const OSType selector = XKTFourCharCode("XKts");
  EXPECT_EQ(readOther(selector), -1);  // not published yet
  // Static, because the test never deletes the selector: the address stays in the process-wide
  // table after the test returns.
  static int marker;
  const long address = reinterpret_cast<long>(&marker);
  EXPECT_EQ(publish(selector, address), noErr);
  EXPECT_EQ(readOther(selector), address);
  long seen = 0;
  // The third reader is the test program itself, which calls Gestalt directly and not through a
  // bundle.
  EXPECT_EQ(Gestalt(selector, &seen), noErr);
  EXPECT_EQ(seen, address);
  CFRelease(second);
  CFRelease(first);
}
