// NSWorkspace URL handlers and the application object.
#include <AppKit/AppKit.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Handlers are registered on the shared workspace and would outlast the test, so the fixture
// records each token and unregisters them all at the end. Many handlers capture locals of the test
// body by reference, and those are gone by TearDown; no URL may be opened there before the
// handlers are removed.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = NSAutoreleasePool::alloc()->init(); }
  void TearDown() override {
    // A token the test has already unregistered is harmless here, because the second attempt just
    // answers false.
    for (NSUInteger t : tokens_) NSWorkspace::sharedWorkspace()->unregisterURLHandler(t);
    pool_->drain();
  }
  NSUInteger add(const char* scheme, std::function<BOOL(NSURL*)> fn) {
    const NSUInteger t = NSWorkspace::sharedWorkspace()->registerURLHandlerForScheme(NSString::stringWithStdString(scheme),
                                                                                     std::move(fn));
    tokens_.push_back(t);
    return t;
  }
  static NSURL* url(const char* s) { return NSURL::URLWithString(NSString::stringWithStdString(s)); }
  NSAutoreleasePool* pool_ = nullptr;
  std::vector<NSUInteger> tokens_;
};

TEST_F(WorkspaceTest, DispatchesByScheme) {
  std::vector<std::string> log;
  add("xkt-mail", [&](NSURL* u) {
    log.push_back("mail " + u->absoluteString()->stdString());
    return YES;
  });
  // Registered in mixed case but opened in lower case below. The log shows that handlers receive
  // the URL with its scheme spelled as the caller wrote it.
  add("XKT-Web", [&](NSURL* u) {
    log.push_back("web " + u->absoluteString()->stdString());
    return YES;
  });
  NSWorkspace* ws = NSWorkspace::sharedWorkspace();
  EXPECT_TRUE(ws->openURL(url("xkt-mail:someone@example.com")));
  EXPECT_TRUE(ws->openURL(url("xkt-web://example.com/")));
  EXPECT_TRUE(ws->openURL(url("XKT-MAIL:x@y")));  // schemes compare without case
  EXPECT_FALSE(ws->openURL(url("xkt-unknown://x")));
  EXPECT_FALSE(ws->openURL(nullptr));
  EXPECT_EQ(log, (std::vector<std::string>{"mail xkt-mail:someone@example.com", "web xkt-web://example.com/",
                                           "mail XKT-MAIL:x@y"}));
}

TEST_F(WorkspaceTest, NewestHandlerFirstAndDecliningPassesOn) {
  std::vector<std::string> log;
  add("xkt-chain", [&](NSURL*) {
    log.push_back("old");
    return YES;
  });
  // Registered last, so it is asked first. Its NO passes the URL to the older handler, whose YES
  // becomes the result of openURL.
  const NSUInteger declining = add("xkt-chain", [&](NSURL*) {
    log.push_back("new declines");
    return NO;
  });
  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->openURL(url("xkt-chain:1")));
  EXPECT_EQ(log, (std::vector<std::string>{"new declines", "old"}));
  log.clear();
  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->unregisterURLHandler(declining));
  // A token works once; using it again reports false and leaves the older handler in place.
  EXPECT_FALSE(NSWorkspace::sharedWorkspace()->unregisterURLHandler(declining));
  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->openURL(url("xkt-chain:2")));
  EXPECT_EQ(log, std::vector<std::string>{"old"});
}

TEST_F(WorkspaceTest, NoHandlerTakesIt) {
  add("xkt-never", [](NSURL*) { return NO; });
  EXPECT_FALSE(NSWorkspace::sharedWorkspace()->openURL(url("xkt-never:x")));
}

// The context is the vector given at registration, which must live until the handler is
// unregistered. The cast works because a CFURLRef and an NSURL pointer refer to the same object.
BOOL cHandler(CFURLRef url, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(static_cast<const NSURL*>(url)->string_());
  return YES;
}

TEST_F(WorkspaceTest, CForm) {
  std::vector<std::string> seen;
  // This token bypasses add, so TearDown does not know it and the test must unregister it before
  // seen goes away.
  const NSUInteger t = NSWorkspaceRegisterURLHandler("xkt-c", cHandler, &seen);
  ASSERT_NE(t, 0u);
  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->openURL(url("xkt-c://there")));
  EXPECT_TRUE(NSWorkspaceUnregisterURLHandler(t));
  EXPECT_FALSE(NSWorkspace::sharedWorkspace()->openURL(url("xkt-c://again")));
  EXPECT_EQ(seen, std::vector<std::string>{"xkt-c://there"});
  // A missing scheme or callback gives 0, which is why the test above treats 0 as a failed
  // registration.
  EXPECT_EQ(NSWorkspaceRegisterURLHandler(nullptr, cHandler, nullptr), 0u);
  EXPECT_EQ(NSWorkspaceRegisterURLHandler("x", nullptr, nullptr), 0u);
}

TEST_F(WorkspaceTest, OpenFileUsesTheFileScheme) {
  std::string opened;
  add("file", [&](NSURL* u) {
    opened = u->path()->stdString();
    return YES;
  });
  // The space must survive the way through the URL and come back unescaped from path.
  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->openFile(NSSTR("/tmp/some file.txt")));
  EXPECT_EQ(opened, "/tmp/some file.txt");
}

TEST_F(WorkspaceTest, HandlersMayUseTheWorkspace) {
  add("xkt-outer", [&](NSURL*) {
    // Registers and opens while the outer openURL is still running, so the workspace must tolerate
    // a changing handler list and nested calls. Going through add also gets the inner handler
    // removed in TearDown.
    add("xkt-inner", [](NSURL*) { return YES; });
    return NSWorkspace::sharedWorkspace()->openURL(url("xkt-inner:x"));
  });
  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->openURL(url("xkt-outer:x")));
}

TEST(ApplicationTest, LoadIsIdempotentAndMakesTheSharedApplication) {
  EXPECT_EQ(NSApplicationLoad(), YES);
  EXPECT_EQ(NSApplicationLoad(), YES);
  NSApplication* app = NSApplication::sharedApplication();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app, NSApp);
  EXPECT_TRUE(NSApplication::applicationExists());
  NSApplication* fromThread = nullptr;
  // The join comes before fromThread is read, so no other synchronisation is needed. A second
  // thread must get the same object, not one of its own.
  std::thread([&] { fromThread = NSApplication::sharedApplication(); }).join();
  EXPECT_EQ(fromThread, app);
  EXPECT_EQ(NSWorkspace::sharedWorkspace(), NSWorkspace::sharedWorkspace());
}

}  // namespace
