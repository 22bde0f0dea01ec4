// NSURL and CFURL: parsing, parts, file URLs and path editing.
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class URLTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = NSAutoreleasePool::alloc()->init(); }
  void TearDown() override { pool_->drain(); }
  static NSURL* url(const char* text) { return NSURL::URLWithString(NSString::stringWithStdString(text)); }
  static std::string str(NSString* s) { return s ? s->stdString() : std::string("(nil)"); }
  NSAutoreleasePool* pool_ = nullptr;
};

TEST_F(URLTest, AcceptsAbsoluteURLs) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
    NSInteger port;
  } cases[] = {
      {"http://example.com", "http", "example.com", "", "(nil)", "(nil)", -1},
      {"http://example.com/", "http", "example.com", "/", "(nil)", "(nil)", -1},
      {"https://user@www.example.com:8443/a/b%20c/?x=1&y=2#top", "https", "www.example.com", "/a/b c",
       "x=1&y=2", "top", 8443},
      {"HTTP://EXAMPLE.com/A", "HTTP", "EXAMPLE.com", "/A", "(nil)", "(nil)", -1},
      {"ftp://[2001:db8::1]:21/pub", "ftp", "2001:db8::1", "/pub", "(nil)", "(nil)", 21},
      {"file:///tmp/a%20b/", "file", "", "/tmp/a b", "(nil)", "(nil)", -1},
      {"x-addressbook://1234-5678?open", "x-addressbook", "1234-5678", "", "open", "(nil)", -1},
      {"mailto:someone@example.com", "mailto", "(nil)", "(nil)", "(nil)", "(nil)", -1},
      {"urn:isbn:0451450523", "urn", "(nil)", "(nil)", "(nil)", "(nil)", -1},
      {"news:/comp.lang", "news", "(nil)", "/comp.lang", "(nil)", "(nil)", -1},
      {"http://example.com/?", "http", "example.com", "/", "", "(nil)", -1},
      // A "port" that is no number is accepted, as the platform's parser does.
      {"addressbook://1A2B-3C:ABPerson?edit", "addressbook", "1A2B-3C", "", "edit", "(nil)", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NSURL* u = url(c.text);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(str(u->absoluteString()), c.text);
    EXPECT_EQ(str(u->description()), c.text);
    EXPECT_EQ(str(u->scheme()), c.scheme);
    EXPECT_EQ(str(u->host()), c.host);
    EXPECT_EQ(str(u->path()), c.path);
    EXPECT_EQ(str(u->query()), c.query);
    EXPECT_EQ(str(u->fragment()), c.fragment);
    EXPECT_EQ(u->portNumber(), c.port);
  }
  EXPECT_EQ(str(url("https://user:secret@host/")->user()), "user");
  EXPECT_EQ(str(url("mailto:someone@example.com")->resourceSpecifier()), "someone@example.com");
}

TEST_F(URLTest, RejectsTextThatIsNoURL) {
  for (const char* text : {"", "example.com", "/tmp/file", "relative/path", "://missing", "1http://x",
                           "http://exa mple.com/", "http://example.com/a b", "http://example.com/%zz",
                           "http://example.com/%4", "http://[::1/", "http://ex<ample>.com",
                           "http://example.com/\xC3\xA9", "ht tp://x", "http://example.com/#a#b",
                           "http://a\"b/"}) {
    EXPECT_EQ(url(text), nullptr) << text;
  }
  EXPECT_EQ(NSURL::URLWithString(nullptr), nullptr);
  EXPECT_THROW(NSURL::fileURLWithPath(nullptr), NSException*);
  EXPECT_EQ(NSURL::alloc()->initWithString(NSSTR("no url")), nullptr);
}

TEST_F(URLTest, FileURLsEncodeTheirPath) {
  struct Case {
    const char* path;
    bool isDirectory;
    const char* text;
  } cases[] = {
      {"/tmp/plain.txt", false, "file:///tmp/plain.txt"},
      {"/tmp/with space/x", false, "file:///tmp/with%20space/x"},
      {"/tmp/caf\xC3\xA9", false, "file:///tmp/caf%C3%A9"},
      {"/tmp/q?#%", false, "file:///tmp/q%3F%23%25"},
      {"/tmp/folder", true, "file:///tmp/folder/"},
      {"/tmp/folder/", true, "file:///tmp/folder/"},
      {"/", true, "file:///"},
  };
  for (const auto& c : cases) {
    NSURL* u = NSURL::fileURLWithPathIsDirectory(NSString::stringWithStdString(c.path), c.isDirectory);
    EXPECT_EQ(str(u->absoluteString()), c.text);
    EXPECT_TRUE(u->isFileURL());
    EXPECT_EQ(u->hasDirectoryPath() != NO, c.isDirectory);
    std::string expected = c.path;
    if (expected.size() > 1 && expected.back() == '/') expected.pop_back();
    EXPECT_EQ(str(u->path()), expected);
    EXPECT_EQ(std::string(u->fileSystemRepresentation()), expected);
    // The text parses back to an equal URL.
    NSURL* again = NSURL::URLWithString(u->absoluteString());
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->isEqual(u));
  }
}

TEST_F(URLTest, FileURLWithPathAsksTheFileSystem) {
  char templ[] = "/tmp/xkt-url-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string folder = templ;
  NSURL* f = NSURL::fileURLWithPath(NSString::stringWithStdString(folder));
  EXPECT_EQ(str(f->absoluteString()), "file://" + folder + "/");
  NSURL* missing = NSURL::fileURLWithPath(NSString::stringWithStdString(folder + "/none"));
  EXPECT_EQ(str(missing->absoluteString()), "file://" + folder + "/none");
  // Relative paths are taken against the current folder.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  NSURL* rel = NSURL::fileURLWithPathIsDirectory(NSSTR("sub/file.txt"), NO);
  EXPECT_EQ(str(rel->path()), folder + "/sub/file.txt");
  ASSERT_EQ(chdir(cwd), 0);
  // Appending to a file URL marks existing folders.
  ASSERT_EQ(mkdir((folder + "/inner").c_str(), 0700), 0);
  NSURL* base = NSURL::fileURLWithPathIsDirectory(NSString::stringWithStdString(folder), YES);
  EXPECT_TRUE(base->URLByAppendingPathComponent(NSSTR("inner"))->hasDirectoryPath());
  EXPECT_FALSE(base->URLByAppendingPathComponent(NSSTR("other"))->hasDirectoryPath());
  rmdir((folder + "/inner").c_str());
  rmdir(folder.c_str());
}

TEST_F(URLTest, PathComponentsAndExtensions) {
  struct Case {
    const char* text;
    const char* last;
    const char* extension;
  } cases[] = {
      {"file:///a/b/c.txt", "c.txt", "txt"},
      {"file:///a/b/archive.tar.gz", "archive.tar.gz", "gz"},
      {"file:///a/b/folder.bundle/", "folder.bundle", "bundle"},
      {"file:///a/b/.hidden", ".hidden", ""},
      {"file:///a/b/noext", "noext", ""},
      {"file:///", "/", ""},
      {"http://example.com", "", ""},
      {"http://example.com/docs/caf%C3%A9.html?q=1", "caf\xC3\xA9.html", "html"},
  };
  for (const auto& c : cases) {
    NSURL* u = url(c.text);
    ASSERT_NE(u, nullptr) << c.text;
    EXPECT_EQ(str(u->lastPathComponent()), c.last) << c.text;
    EXPECT_EQ(str(u->pathExtension()), c.extension) << c.text;
  }
}

TEST_F(URLTest, EditingPaths) {
  struct Case {
    const char* text;
    const char* appendedX;   // URLByAppendingPathComponentIsDirectory("x y", NO)
    const char* deleted;     // URLByDeletingLastPathComponent
  } cases[] = {
      {"file:///a/b/c", "file:///a/b/c/x%20y", "file:///a/b/"},
      {"file:///a/b/c/", "file:///a/b/c/x%20y", "file:///a/b/"},
      {"file:///a", "file:///a/x%20y", "file:///"},
      {"file:///", "file:///x%20y", "file:///"},
      {"http://h/p?q=1#f", "http://h/p/x%20y?q=1#f", "http://h/?q=1#f"},
      {"http://h", "http://h/x%20y", "http://h/"},
  };
  for (const auto& c : cases) {
    NSURL* u = url(c.text);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(str(u->URLByAppendingPathComponentIsDirectory(NSSTR("x y"), NO)->absoluteString()), c.appendedX);
    EXPECT_EQ(str(u->URLByDeletingLastPathComponent()->absoluteString()), c.deleted);
  }
  NSURL* f = url("file:///a/b");
  EXPECT_EQ(str(f->URLByAppendingPathComponentIsDirectory(NSSTR("dir"), YES)->absoluteString()), "file:///a/b/dir/");
  EXPECT_EQ(str(f->URLByAppendingPathExtension(NSSTR("txt"))->absoluteString()), "file:///a/b.txt");
  EXPECT_EQ(str(url("file:///a/b.tar.gz")->URLByDeletingPathExtension()->absoluteString()), "file:///a/b.tar");
  EXPECT_EQ(str(url("file:///a.d/b")->URLByDeletingPathExtension()->absoluteString()), "file:///a.d/b");
}

TEST_F(URLTest, ResolvesRelativeReferences) {
  NSURL* base = url("http://a/b/c/d;p?q");
  struct Case {
    const char* ref;
    const char* result;
  } cases[] = {
      {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},     {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},          {"//g", "http://g"},           {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},   {"#s", "http://a/b/c/d;p?q#s"}, {"", "http://a/b/c/d;p?q"},
      {"..", "http://a/b/"},         {"../g", "http://a/b/g"},      {"../../../g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"}, {"https://other/x", "https://other/x"},
  };
  for (const auto& c : cases) {
    NSURL* u = NSURL::URLWithStringRelativeToURL(NSString::stringWithStdString(c.ref), base);
    ASSERT_NE(u, nullptr) << c.ref;
    EXPECT_EQ(str(u->absoluteString()), c.result) << c.ref;
  }
}

TEST_F(URLTest, EqualityAndCopies) {
  NSURL* a = url("http://example.com/x");
  NSURL* b = url("http://example.com/x");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->isEqual(b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(url("http://example.com/y")));
  EXPECT_FALSE(a->isEqual(NSSTR("http://example.com/x")));
  Ref<NSObject> c = Ref<NSObject>::adopt(a->copy());
  EXPECT_EQ(c.get(), a);
  EXPECT_TRUE(a->respondsToSelector("URLByAppendingPathComponent:"));
}

TEST_F(URLTest, CFURLFunctions) {
  CFURLRef u = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, CFSTR("/Library/Frame works"), kCFURLPOSIXPathStyle, true);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(static_cast<NSString*>(const_cast<__CFString*>(CFURLGetString(u)))->stdString(),
            "file:///Library/Frame%20works/");
  EXPECT_TRUE(CFURLHasDirectoryPath(u));

  CFStringRef path = CFURLCopyFileSystemPath(u, kCFURLPOSIXPathStyle);
  EXPECT_TRUE(CFEqual(path, CFSTR("/Library/Frame works")));
  CFRelease(path);

  UInt8 buffer[64];
  EXPECT_TRUE(CFURLGetFileSystemRepresentation(u, true, buffer, sizeof buffer));
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "/Library/Frame works");
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(u, true, buffer, 10));  // does not fit

  CFURLRef child = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, u, CFSTR("Kit.framework"), true);
  EXPECT_EQ(static_cast<const NSURL*>(child)->string_(), "file:///Library/Frame%20works/Kit.framework/");
  CFStringRef last = CFURLCopyLastPathComponent(child);
  EXPECT_TRUE(CFEqual(last, CFSTR("Kit.framework")));
  CFStringRef ext = CFURLCopyPathExtension(child);
  EXPECT_TRUE(CFEqual(ext, CFSTR("framework")));
  CFURLRef up = CFURLCreateCopyDeletingLastPathComponent(kCFAllocatorDefault, child);
  EXPECT_TRUE(CFEqual(up, u));
  CFStringRef scheme = CFURLCopyScheme(child);
  EXPECT_TRUE(CFEqual(scheme, CFSTR("file")));
  for (CFTypeRef r : {static_cast<CFTypeRef>(child), static_cast<CFTypeRef>(last), static_cast<CFTypeRef>(ext),
                      static_cast<CFTypeRef>(up), static_cast<CFTypeRef>(scheme)})
    CFRelease(r);
  CFRelease(u);

  EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, CFSTR("/x"), static_cast<CFURLPathStyle>(1), false),
            nullptr);
  EXPECT_EQ(CFURLCreateWithString(kCFAllocatorDefault, CFSTR("not a url"), nullptr), nullptr);
  CFURLRef web = CFURLCreateWithString(kCFAllocatorDefault, CFSTR("http://example.com/a"), nullptr);
  ASSERT_NE(web, nullptr);
  CFStringRef host = CFURLCopyHostName(web);
  EXPECT_TRUE(CFEqual(host, CFSTR("example.com")));
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(web, true, buffer, sizeof buffer));
  CFURLRef rel = CFURLCreateWithString(kCFAllocatorDefault, CFSTR("../b"), web);
  ASSERT_NE(rel, nullptr);
  EXPECT_EQ(static_cast<const NSURL*>(rel)->string_(), "http://example.com/b");
  CFRelease(rel);
  CFRelease(host);
  CFRelease(web);
}

}  // namespace
