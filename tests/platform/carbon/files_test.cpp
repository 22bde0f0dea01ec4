// FSRef / FSSpec, catalog information, names and special folders.
#include <Carbon/Carbon.h>
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exercises file references, file specs, catalog information and special folders against real
// files in a fresh temporary folder. The usual path is to create an item with make, turn its path
// into an FSRef with ref, pass that to the call under test, and turn the result back into a path
// with pathOf for comparison. A failed conversion yields "(error)", which cannot equal an absolute
// path. FindFolderTest adds saving and restoring of the environment variables that steer the
// folder search, since those belong to the whole process.
std::string pathOf(const FSRef& ref) {
  UInt8 buf[4096];
  if (FSRefMakePath(&ref, buf, sizeof buf) != noErr) return "(error)";
  return reinterpret_cast<const char*>(buf);
}

// The name carries its own length, so the string is built from that count and not from a
// terminator.
std::u16string nameOf(const HFSUniStr255& n) { return std::u16string(reinterpret_cast<const char16_t*>(n.unicode), n.length); }

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/xkt-files-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    char resolved[4096];
    // The tests compare path strings that come back from references. Resolving the folder first
    // keeps a symbolic link in the temporary path from making equal items look different.
    ASSERT_NE(realpath(templ, resolved), nullptr);
    root_ = resolved;
    pool_ = NSAutoreleasePool::alloc()->init();
  }
  void TearDown() override {
    pool_->drain();
    std::string cmd = "rm -rf '" + root_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
  }
  // Creates a folder or a four-byte file and returns its full path. The temporary stream closes at
  // the end of its statement, so the contents are written before the path is used. Parent folders
  // are not created, so they have to be made first.
  std::string make(const std::string& rel, bool folder = false) {
    const std::string p = root_ + "/" + rel;
    if (folder) mkdir(p.c_str(), 0700);
    else std::ofstream(p) << "data";
    return p;
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT; on failure the test
  // goes on with whatever the reference then holds.
  FSRef ref(const std::string& path) {
    FSRef r{};
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &r, nullptr), noErr) << path;
    return r;
  }
  std::string root_;
  NSAutoreleasePool* pool_ = nullptr;
};

TEST_F(FilesTest, PathsRoundTrip) {
  const std::string file = make("file.txt");
  const std::string folder = make("folder", true);
  FSRef r{};
  // Starts as the wrong answer, so the check below proves that the call wrote it. The folder case
  // then needs it to change back from false to true.
  Boolean isDir = true;
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(file.c_str()), &r, &isDir), noErr);
  EXPECT_FALSE(isDir);
  EXPECT_EQ(pathOf(r), file);
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &r, &isDir), noErr);
  EXPECT_TRUE(isDir);
  EXPECT_EQ(pathOf(r), folder);
  // Equivalent spellings give byte-identical references.
  FSRef a = ref(folder), b = ref(folder + "/./"), c = ref(root_ + "/folder/../folder");
  // Comparing raw bytes is stricter than FSCompareFSRefs: it also requires that no unset or
  // varying bytes are left in the reference.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(std::memcmp(&a, &c, sizeof a), 0);
  EXPECT_EQ(FSCompareFSRefs(&a, &c), noErr);
  FSRef f = ref(file);
  EXPECT_EQ(FSCompareFSRefs(&a, &f), errFSRefsDifferent);
}

TEST_F(FilesTest, Errors) {
  FSRef r{};
  const std::string missing = root_ + "/missing";
  EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(missing.c_str()), &r, nullptr), fnfErr);
  EXPECT_EQ(FSPathMakeRef(nullptr, &r, nullptr), paramErr);
  FSRef garbage;
  // A pattern that no call produced stands in for a corrupt reference; it must be refused as such
  // and not reported as a missing file.
  std::memset(&garbage, 0xAB, sizeof garbage);
  UInt8 buf[256];
  EXPECT_EQ(FSRefMakePath(&garbage, buf, sizeof buf), errFSBadFSRef);
  const std::string file = make("short");
  FSRef f = ref(file);
  EXPECT_NE(FSRefMakePath(&f, buf, 4), noErr);  // does not fit
  // A different file at the same path is not the same item. The original is
  // moved away first and kept, so the file system cannot hand its node
  // number to the newcomer.
  ASSERT_EQ(rename(file.c_str(), (root_ + "/moved").c_str()), 0);
  make("other");
  ASSERT_EQ(rename((root_ + "/other").c_str(), file.c_str()), 0);
  EXPECT_EQ(FSRefMakePath(&f, buf, sizeof buf), fnfErr);
  // The item goes away: its reference no longer resolves.
  const std::string gone = make("gone");
  FSRef g = ref(gone);
  ASSERT_EQ(unlink(gone.c_str()), 0);
  EXPECT_EQ(FSRefMakePath(&g, buf, sizeof buf), fnfErr);
}

TEST_F(FilesTest, CatalogInfoOfAFile) {
  const std::string folder = make("Folder", true);
  const std::string file = make("Folder/Report.txt");
  FSRef r = ref(file);
  FSCatalogInfo info{};
  HFSUniStr255 name{};
  FSSpec fss{};
  FSRef parent{};
  ASSERT_EQ(FSGetCatalogInfo(&r, kFSCatInfoGettableInfo, &info, &name, &fss, &parent), noErr);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(info.nodeFlags & kFSNodeIsDirectoryMask, 0);
  // make writes the four bytes "data".
  EXPECT_EQ(info.dataLogicalSize, 4u);
  EXPECT_NE(info.nodeID, 0u);
  EXPECT_GT(info.nodeID, 2u);
  EXPECT_EQ(nameOf(name), u"Report.txt");
  EXPECT_EQ(pathOf(parent), folder);
  // The spec's name is a Pascal string: byte 0 holds the length, 10 for "Report.txt", and the
  // characters start at byte 1 with no terminator to rely on.
  EXPECT_EQ(fss.name[0], 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fss.name + 1), fss.name[0]), "Report.txt");
  EXPECT_LT(fss.vRefNum, 0);
  EXPECT_EQ(fss.vRefNum, info.volume);
  FSPermissionInfo perms;
  // Copies the bytes into the struct, which avoids reading the field through a pointer of another
  // type.
  std::memcpy(&perms, info.permissions, sizeof perms);
  EXPECT_EQ(perms.userID, st.st_uid);
  EXPECT_EQ(perms.mode, static_cast<UInt16>(st.st_mode));
  // Modification date: seconds since 1904.
  const UInt64 mod = (static_cast<UInt64>(info.contentModDate.highSeconds) << 32) | info.contentModDate.lowSeconds;
  // 2082844800 is the 24107 days from 1904-01-01 to 1970-01-01 times 86400 seconds. It exceeds
  // what a signed 32-bit number holds, and the sum needs both halves of the date.
  EXPECT_EQ(mod, static_cast<UInt64>(st.st_mtim.tv_sec) + 2082844800ULL);

  // The parent's node id is what the file's catalog gives as its parent.
  FSCatalogInfo pinfo{};
  ASSERT_EQ(FSGetCatalogInfo(&parent, kFSCatInfoNodeID | kFSCatInfoValence | kFSCatInfoNodeFlags, &pinfo, nullptr,
                             nullptr, nullptr),
            noErr);
  // Three views of the same folder must agree: its own node id, the parent id in the file's
  // catalog information, and the parID in the file's spec.
  EXPECT_EQ(pinfo.nodeID, info.parentDirID);
  EXPECT_EQ(static_cast<UInt32>(fss.parID), pinfo.nodeID);
  // Valence counts the items in the folder, here just Report.txt.
  EXPECT_EQ(pinfo.valence, 1u);
  EXPECT_NE(pinfo.nodeFlags & kFSNodeIsDirectoryMask, 0);
  // Node ids are stable.
  FSCatalogInfo again{};
  ASSERT_EQ(FSGetCatalogInfo(&r, kFSCatInfoNodeID, &again, nullptr, nullptr, nullptr), noErr);
  EXPECT_EQ(again.nodeID, info.nodeID);
}

TEST_F(FilesTest, VolumeRootHasNodeIdTwo) {
  FSRef root = ref("/");
  FSCatalogInfo info{};
  FSRef parent;
  // Filled with a nonzero pattern so that the all-zero check below proves the call cleared the
  // parent, and did not merely leave it alone.
  std::memset(&parent, 0x55, sizeof parent);
  ASSERT_EQ(FSGetCatalogInfo(&root, kFSCatInfoNodeID | kFSCatInfoParentDirID, &info, nullptr, nullptr, &parent), noErr);
  EXPECT_EQ(info.nodeID, 2u);
  EXPECT_EQ(info.parentDirID, 1u);
  const FSRef zero{};
  EXPECT_EQ(std::memcmp(&parent, &zero, sizeof parent), 0);
  // Walking up from any folder ends at a volume root.
  FSRef r = ref(make("deep", true));
  // The bound turns a parent chain that never reaches a root into a failure instead of an endless
  // loop.
  for (int i = 0; i < 64; ++i) {
    FSCatalogInfo ci{};
    FSRef up{};
    ASSERT_EQ(FSGetCatalogInfo(&r, kFSCatInfoNodeID, &ci, nullptr, nullptr, &up), noErr);
    // Must be tested before moving up, because the parent reference of a volume root is all zeros
    // and could not be queried in the next round.
    if (ci.nodeID == 2) return;
    r = up;
  }
  ADD_FAILURE() << "no volume root above " << root_;
}

TEST_F(FilesTest, MakeRefFromUnicodeNames) {
  const std::string folder = make("Dir", true);
  make("Dir/caf\xC3\xA9 a:b.txt");  // POSIX ':' is a Carbon '/'
  FSRef parent = ref(folder);
  const std::u16string carbonName = u"caf\u00e9 a/b.txt";
  FSRef child{};
  // The length counts UTF-16 units, not bytes: this name has 12 units, while its UTF-8 form on
  // disk takes 13 bytes.
  ASSERT_EQ(FSMakeFSRefUnicode(&parent, carbonName.size(), reinterpret_cast<const UniChar*>(carbonName.data()),
                               kTextEncodingUnknown, &child),
            noErr);
  EXPECT_EQ(pathOf(child), folder + "/caf\xC3\xA9 a:b.txt");
  HFSUniStr255 name{};
  ASSERT_EQ(FSGetCatalogInfo(&child, kFSCatInfoNone, nullptr, &name, nullptr, nullptr), noErr);
  EXPECT_EQ(nameOf(name), carbonName);

  const std::u16string missing = u"nothing";
  EXPECT_EQ(FSMakeFSRefUnicode(&parent, missing.size(), reinterpret_cast<const UniChar*>(missing.data()), 0, &child),
            fnfErr);
  const std::u16string bad = u"a:b";  // a Carbon ':' has no POSIX spelling
  EXPECT_EQ(FSMakeFSRefUnicode(&parent, bad.size(), reinterpret_cast<const UniChar*>(bad.data()), 0, &child), bdNamErr);
  const std::u16string dots = u"..";
  // ".." does exist on disk, but as a child name it would lead out of the given parent, so it
  // counts as a bad name and not as a missing file.
  EXPECT_EQ(FSMakeFSRefUnicode(&parent, dots.size(), reinterpret_cast<const UniChar*>(dots.data()), 0, &child), bdNamErr);
  FSRef file = ref(folder + "/caf\xC3\xA9 a:b.txt");
  // The parent given here is a file. That is reported as a missing directory, before the name
  // inside it matters.
  EXPECT_EQ(FSMakeFSRefUnicode(&file, missing.size(), reinterpret_cast<const UniChar*>(missing.data()), 0, &child),
            dirNFErr);
}

TEST_F(FilesTest, FSSpecRoundTrip) {
  make("Specs", true);
  const std::string shortName = make("Specs/short.txt");
  // 80 letters plus ".txt" make 84 characters, over the 63 that a spec's name may hold, so this
  // file can be represented just by a shortened name.
  const std::string longName = make("Specs/" + std::string(80, 'L') + ".txt");
  for (const std::string& p : {shortName, longName, root_ + "/Specs"}) {
    FSRef r = ref(p);
    FSSpec fss{};
    ASSERT_EQ(FSGetCatalogInfo(&r, kFSCatInfoNone, nullptr, nullptr, &fss, nullptr), noErr);
    EXPECT_LE(fss.name[0], 63);
    FSRef back{};
    // For the long file this is the hard direction: the shortened name has to lead back to the one
    // file it came from.
    ASSERT_EQ(FSpMakeFSRef(&fss, &back), noErr) << p;
    EXPECT_EQ(pathOf(back), p);
  }
  FSRef r = ref(longName);
  FSSpec fss{};
  ASSERT_EQ(FSGetCatalogInfo(&r, kFSCatInfoNone, nullptr, nullptr, &fss, nullptr), noErr);
  const std::string shortened(reinterpret_cast<const char*>(fss.name + 1), fss.name[0]);
  // The '#' marks a name that was cut to fit.
  EXPECT_NE(shortened.find('#'), std::string::npos) << shortened;
  // An empty name names the folder itself.
  FSSpec folderFss = fss;
  folderFss.name[0] = 0;
  FSRef folder{};
  ASSERT_EQ(FSpMakeFSRef(&folderFss, &folder), noErr);
  EXPECT_EQ(pathOf(folder), root_ + "/Specs");
  // Unknown parents and volumes.
  FSSpec unknown = fss;
  unknown.parID = 0x7ffffff0;
  EXPECT_EQ(FSpMakeFSRef(&unknown, &folder), dirNFErr);
  unknown = fss;
  unknown.vRefNum = 12345;
  EXPECT_EQ(FSpMakeFSRef(&unknown, &folder), nsvErr);
  FSSpec gone = fss;
  gone.name[0] = 4;
  std::memcpy(gone.name + 1, "gone", 4);
  EXPECT_EQ(FSpMakeFSRef(&gone, &folder), fnfErr);
}

TEST_F(FilesTest, CFURLBridge) {
  const std::string file = make("bridge file.txt");
  FSRef r = ref(file);
  CFURLRef url = CFURLCreateFromFSRef(kCFAllocatorDefault, &r);
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(static_cast<const NSURL*>(url)->decodedPath(), file);
  EXPECT_FALSE(CFURLHasDirectoryPath(url));
  FSRef back{};
  // Returns a truth value and not an error code, so success is true here, unlike noErr, which is
  // zero.
  EXPECT_TRUE(CFURLGetFSRef(url, &back));
  EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
  CFRelease(url);
  FSRef folder = ref(root_);
  CFURLRef furl = CFURLCreateFromFSRef(kCFAllocatorDefault, &folder);
  // No path with a trailing slash was given, so the URL has to learn from the item itself that it
  // is a folder.
  EXPECT_TRUE(CFURLHasDirectoryPath(furl));
  CFRelease(furl);
  CFURLRef missing = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, CFSTR("/nonexistent/x"), kCFURLPOSIXPathStyle, false);
  EXPECT_FALSE(CFURLGetFSRef(missing, &back));
  CFRelease(missing);
}

// Records the environment variables that affect folder lookup before a test changes them, and puts
// them back afterwards, so that later tests in the process see the original settings.
class FindFolderTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    for (const char* name : {"XKT_FRAMEWORKS_DIR", "TMPDIR", "XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // nullopt records that a variable was unset, which is not the same as set to an empty
      // string; TearDown needs the difference to choose between setenv and unsetenv.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    FilesTest::TearDown();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FindFolderTest, FrameworksFolderFromTheSetting) {
  const std::string frameworks = make("Frameworks", true);
  setenv("XKT_FRAMEWORKS_DIR", frameworks.c_str(), 1);
  // The setting overrides the domain: each of these must lead to the same folder.
  for (SInt16 domain : {kOnSystemDisk, kUserDomain, kLocalDomain, kSystemDomain, kOnAppropriateDisk}) {
    FSRef r{};
    ASSERT_EQ(FSFindFolder(domain, kFrameworksFolderType, kDontCreateFolder, &r), noErr) << domain;
    EXPECT_EQ(pathOf(r), frameworks);
  }
  // Neither Later nor the folder inside it exists, so the create flag has to make both levels.
  const std::string later = root_ + "/Later/Frameworks";
  setenv("XKT_FRAMEWORKS_DIR", later.c_str(), 1);
  FSRef r{};
  EXPECT_EQ(FSFindFolder(kUserDomain, kFrameworksFolderType, kDontCreateFolder, &r), fnfErr);
  ASSERT_EQ(FSFindFolder(kUserDomain, kFrameworksFolderType, kCreateFolder, &r), noErr);
  EXPECT_EQ(pathOf(r), later);
  struct stat st{};
  EXPECT_EQ(stat(later.c_str(), &st), 0);
}

TEST_F(FindFolderTest, FrameworksFolderDefaultsToTheBuild) {
  unsetenv("XKT_FRAMEWORKS_DIR");
  FSRef r{};
  const OSErr err = FSFindFolder(kOnSystemDisk, kFrameworksFolderType, kCreateFolder, &r);
  ASSERT_EQ(err, noErr);
  const std::string expected = std::string(XKT_BUILD_DIR) + "/Frameworks";
  char resolved[4096];
  // Resolved after the call, because realpath needs an existing folder and the call may be what
  // creates it.
  ASSERT_NE(realpath(expected.c_str(), resolved), nullptr);
  EXPECT_EQ(pathOf(r), resolved);
}

TEST_F(FindFolderTest, OtherFolders) {
  const std::string tmp = make("tmp", true);
  setenv("TMPDIR", tmp.c_str(), 1);
  FSRef r{};
  ASSERT_EQ(FSFindFolder(kUserDomain, kTemporaryFolderType, kDontCreateFolder, &r), noErr);
  EXPECT_EQ(pathOf(r), tmp);
  // With this unset, preferences fall back to .config under HOME, which the next line points at
  // the test's own folder.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(FSFindFolder(kUserDomain, kPreferencesFolderType, kDontCreateFolder, &r), fnfErr);
  ASSERT_EQ(FSFindFolder(kUserDomain, kPreferencesFolderType, kCreateFolder, &r), noErr);
  EXPECT_EQ(pathOf(r), root_ + "/.config");
  // The create flag does not help with an unknown folder type: there is no path to create.
  EXPECT_EQ(FSFindFolder(kUserDomain, XKTFourCharCode("zzzz"), kCreateFolder, &r), fnfErr);
  EXPECT_EQ(FSFindFolder(kUserDomain, kTemporaryFolderType, kDontCreateFolder, nullptr), paramErr);
}

}  // namespace
