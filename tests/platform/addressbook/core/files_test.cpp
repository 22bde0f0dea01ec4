// The book's files as the operating system sees them: modes, links,
// devices, read-only files and folders, a full disk.
#include "fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace ab;
using abtest::TempDir;

namespace {

namespace fs = std::filesystem;

// Opens and saves books on real files and checks what the system then shows: permission bits,
// refused devices, links, read-only paths and a full disk. Work that would change the whole
// process, such as giving up root or mounting a file system, runs in a forked child through
// inChild(). The child reports with one string, because a gtest failure recorded there would not
// reach the parent. CHECK_IN_CHILD returns that string early, and the parent skips on a "skip: "
// text or else expects it to be empty.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  // The mask drops the file type and keeps the permission bits, so 0100600 gives 0600. A path that
  // stat cannot read gives 0, which matches none of the modes expected below.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs `fn` in a forked child (after `setup` there) and answers what it
// answered: empty for success, else what went wrong. "skip: ..." when the
// setup could not be made.
std::string inChild(const std::function<std::string()>& setup, const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = setup ? setup() : "";
    // fn runs only after a setup that returned nothing; otherwise the setup's own text is sent.
    if (out.empty()) out = fn();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    // _exit leaves without unwinding the stack, so the child's copy of the test's TempDir does not
    // delete the folder the parent still uses, and stdio output buffered before the fork is not
    // written twice.
    _exit(0);
  }
  // The parent must close its own write end, or read would not report the end of the data once the
  // child is gone.
  close(fds[1]);
  std::string out;
  char buf[512];
  // Read to the end before waiting: a child whose text overfills the pipe blocks in write, and a
  // parent already in waitpid would then never return.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The added text makes even an empty answer count as a failure, so a crashed child cannot pass
  // for success.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child ended abnormally)";
  return out;
}

// The return leaves the enclosing function or lambda, which must therefore return std::string.
// what is evaluated only when cond is false.
#define CHECK_IN_CHILD(cond, what) \
  do {                               \
    if (!(cond)) return std::string(what); \
  } while (0)

// Returns r only when it begins with "skip: ". Success and failure both give an empty string, so
// the caller still has to compare r itself.
std::string skipOrFail(const std::string& r) {
  if (r.rfind("skip: ", 0) == 0) return r;
  return {};
}

}  // namespace

TEST(Files, BookAndLogFilesAreForTheOwnerOnly) {
  TempDir dir;
  // With this mask a file created as 0666 would end up 0644, so finding 0600 shows that the store
  // narrows the mode itself.
  mode_t old = umask(022);
  std::string path = dir.file("AddressBook.sqlite");  // the folder exists already
  auto book = abtest::openBook(path, abtest::noWatch());
  book->add(abtest::person(book, "A", "B"));
  ASSERT_TRUE(book->save().status.isOk());
  umask(old);
  EXPECT_EQ(modeOf(path), 0600u);
  // The book must still be open here: SQLite normally removes the -wal and -shm files when the
  // last connection closes.
  EXPECT_EQ(modeOf(path + "-wal"), 0600u);
  EXPECT_EQ(modeOf(path + "-shm"), 0600u);
  // A folder the first save makes is the owner's only too.
  std::string deep = dir.file("made/by/save/AddressBook.sqlite");
  auto other = abtest::openBook(deep, abtest::noWatch());
  other->add(abtest::person(other, "C", "D"));
  ASSERT_TRUE(other->save().status.isOk());
  EXPECT_EQ(modeOf(dir.file("made/by/save")), 0700u);
  EXPECT_EQ(modeOf(deep), 0600u);
}

TEST(Files, DevicesAndOtherNonFilesAreRefusedWithoutFilesBeside) {
  TempDir dir;
  std::string fifo = dir.file("fifo");
  // Opening a FIFO can block until its other end is opened, so the store has to refuse it without
  // waiting there.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir.file("null-link"));
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {"/dev/null", "is a device"},
      {"/dev/zero", "is a device"},
      {dir.file("null-link"), "is a device"},
      {fifo, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Status st;
    auto book = AddressBook::open(c.path, &st);
    EXPECT_FALSE(book);
    EXPECT_EQ(st.code, kOpenError);
    EXPECT_NE(st.message.find(c.reason), std::string::npos) << st.message;
    // The message starts with the path as the caller gave it, so for the link it names the link
    // and not /dev/null.
    EXPECT_EQ(st.message.rfind(c.path + ": ", 0), 0u) << st.message;
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(std::string("/dev/null") + suffix)) << suffix;
    EXPECT_FALSE(fs::exists(dir.file("null-link") + suffix)) << suffix;
  }
}

// The book named through a link (as XKT_ADDRESSBOOK may be): SQLite's files
// sit beside the real file, and the watcher must watch that folder.
TEST(Files, LinkedBookSeesOtherWritersSaves) {
  TempDir dir;
  fs::create_directory(dir.file("real"));
  fs::create_directory(dir.file("links"));
  std::string real = dir.file("real/AddressBook.sqlite");
  {
    auto b = abtest::openBook(real, abtest::noWatch());
    b->add(abtest::person(b, "First", "One"));
    ASSERT_TRUE(b->save().status.isOk());
  }
  fs::create_symlink(real, dir.file("links/book.sqlite"));
  // A link to a link, relative, as users make them.
  fs::create_symlink("book.sqlite", dir.file("links/again.sqlite"));

  // Opened with the default options, not noWatch(), because this book has to notice the writer's
  // saves.
  auto linked = abtest::openBook(dir.file("links/again.sqlite"));
  ASSERT_TRUE(linked->isWatching());
  std::mutex mu;
  std::condition_variable cv;
  size_t seen = 0;
  linked->setExternalChangeListener([&](const ChangeSet& c) {
    std::lock_guard<std::mutex> l(mu);
    // Counts records, not calls, so the total holds even if one change set covers several saves.
    seen += c.inserted.size();
    cv.notify_all();
  });
  auto writer = abtest::openBook(real, abtest::noWatch());
  const size_t saves = 20;
  for (size_t i = 0; i < saves; ++i) {
    writer->add(abtest::person(writer, "N" + std::to_string(i), "W"));
    ASSERT_TRUE(writer->save().status.isOk());
  }
  {
    std::unique_lock<std::mutex> l(mu);
    // The condition is tested under the lock before any wait, so saves already reported are not
    // missed. On a timeout the check below fails with the count reached.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return seen >= saves; });
    EXPECT_EQ(seen, saves);
  }
  // The extra one is the person saved before this book was opened, which the listener does not
  // count.
  EXPECT_EQ(linked->peopleCount(), saves + 1);
  // Saving through the link writes the real file and keeps the link.
  linked->add(abtest::person(linked, "Via", "Link"));
  ASSERT_TRUE(linked->save().status.isOk());
  EXPECT_TRUE(fs::is_symlink(dir.file("links/book.sqlite")));
  EXPECT_FALSE(fs::exists(dir.file("links/book.sqlite-wal")));
  EXPECT_EQ(abtest::openBook(real, abtest::noWatch())->peopleCount(), saves + 2);
}

TEST(Files, LinkToABookNotMadeYet) {
  TempDir dir;
  fs::create_directory(dir.file("real"));
  std::string real = dir.file("real/AddressBook.sqlite");
  // The target does not exist yet, so the link dangles until the save. The save has to create the
  // target and not put a file in the link's place.
  fs::create_symlink(real, dir.file("link.sqlite"));
  auto book = abtest::openBook(dir.file("link.sqlite"), abtest::noWatch());
  book->add(abtest::person(book, "A", "B"));
  ASSERT_TRUE(book->save().status.isOk());
  EXPECT_TRUE(fs::is_symlink(dir.file("link.sqlite")));
  EXPECT_TRUE(fs::is_regular_file(real));
  EXPECT_EQ(abtest::openBook(real, abtest::noWatch())->peopleCount(), 1u);
}

// Read-only books are checked as an ordinary user: the super-user may
// write any file, so a test run as root drops to "nobody" in a child.
class ReadOnly : public ::testing::TestWithParam<const char*> {};

TEST_P(ReadOnly, ReadsWorkAndSaveFailsKeepingTheChanges) {
  TempDir dir;
  std::string what = GetParam();
  if (geteuid() == 0) {
    // The folder is handed over while still root, so that the child can create the book in it
    // after dropping to that user.
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
  }
  auto dropPrivileges = []() -> std::string {
    if (geteuid() != 0) return "";
    // The group has to change first, since after setuid the process no longer has the right to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) return "skip: cannot become nobody";
    return "";
  };
  std::string path = dir.file("AddressBook.sqlite");
  std::string r = inChild(dropPrivileges, [&]() -> std::string {
    std::string uid;
    {
      Status st;
      auto b = AddressBook::open(path, &st, abtest::noWatch());
      CHECK_IN_CHILD(b, "open for making: " + st.message);
      auto p = abtest::person(b, "Ann", "Lee");
      b->add(p);
      uid = abtest::id(p);
      CHECK_IN_CHILD(b->save().status.isOk(), "first save");
    }
    // In the "file" case the folder stays writable. In the "folder" case the file keeps its mode,
    // but SQLite cannot create its journal or log beside it.
    if (what == "file") chmod(path.c_str(), 0444);
    if (what == "folder") chmod(dir.path().c_str(), 0555);
    std::string before = abtest::readFile(path);
    Status st;
    auto b = AddressBook::open(path, &st, abtest::noWatch());
    CHECK_IN_CHILD(b, "open read-only: " + st.message);
    auto p = b->record(uid);
    CHECK_IN_CHILD(p && abtest::str(p->value(prop::First)) == "Ann", "read");
    auto e = SearchElement::forProperty(RecordKind::Person, std::string(prop::Last), {}, {}, Value("Lee"), kEqual);
    CHECK_IN_CHILD(e && b->recordsMatching(*e).size() == 1, "search");
    p->setValue(prop::Nickname, "Annie");
    auto saved = b->save();
    CHECK_IN_CHILD(!saved.status.isOk(), "save succeeded");
    CHECK_IN_CHILD(saved.status.code == kStorageError, "code");
    CHECK_IN_CHILD(saved.status.message.find("read-only") != std::string::npos, saved.status.message);
    CHECK_IN_CHILD(saved.status.message.rfind(path + ": ", 0) == 0, saved.status.message);
    CHECK_IN_CHILD(b->hasUnsavedChanges(), "changes lost");
    CHECK_IN_CHILD(abtest::str(p->value(prop::Nickname)) == "Annie", "value lost");
    CHECK_IN_CHILD(abtest::readFile(path) == before, "file changed");
    chmod(path.c_str(), 0600);
    chmod(dir.path().c_str(), 0700);
    return "";
  });
  // A failed check returns before the child restores the modes. Without this the folder could stay
  // 0555 and TempDir could not empty it.
  chmod(dir.path().c_str(), 0700);
  if (!skipOrFail(r).empty()) GTEST_SKIP() << r;
  EXPECT_EQ(r, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadOnly, ::testing::Values("file", "folder"));

// A full disk: a small file system of its own in a private mount
// namespace (as root, or in a user namespace where the system allows it).
TEST(Files, FullDiskSaysSoAndAFailedFirstSaveLeavesNothingInTheWay) {
  TempDir dir;
  std::string mnt = dir.file("small");
  fs::create_directory(mnt);
  auto smallDisk = [&]() -> std::string {
    if (geteuid() != 0) {
      // Both ids are read before unshare, because in the new user namespace they show as the
      // overflow id until they are mapped.
      uid_t uid = geteuid();
      gid_t gid = getegid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "skip: no user namespaces here";
      // Without privileges, the kernel accepts a gid_map only after setgroups is denied, so this
      // write comes first. User 1000 then writes "0 1000 1", which makes it root inside the
      // namespace.
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    } else if (unshare(CLONE_NEWNS) != 0) {
      return "skip: no mount namespace";
    }
    // Private propagation keeps the small disk inside the child's namespace, so the parent sees
    // only an empty folder that TempDir can remove.
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=192k") != 0) return "skip: cannot mount a small file system";
    return "";
  };
  std::string r = inChild(smallDisk, [&]() -> std::string {
    std::string path = mnt + "/AddressBook.sqlite";
    // 600 KiB cannot fit on the 192 KiB disk, whatever else the book stores.
    Data big(600 * 1024, 0x5a);
    {
      Status st;
      auto b = AddressBook::open(path, &st, abtest::noWatch());
      CHECK_IN_CHILD(b, st.message);
      auto p = abtest::person(b, "Big", "Picture");
      p->setImageData(big);
      b->add(p);
      auto saved = b->save();
      CHECK_IN_CHILD(!saved.status.isOk(), "first save on a full disk succeeded");
      CHECK_IN_CHILD(saved.status.message.find("disk full") != std::string::npos, saved.status.message);
      CHECK_IN_CHILD(b->hasUnsavedChanges(), "changes lost");
    }
    // Nothing left keeps the book from opening, empty, and a smaller first
    // save then works.
    Status st;
    auto b = AddressBook::open(path, &st, abtest::noWatch());
    CHECK_IN_CHILD(b, "reopen after a failed first save: " + st.message);
    CHECK_IN_CHILD(b->peopleCount() == 0, "not empty");
    auto small = abtest::person(b, "Small", "One");
    b->add(small);
    auto saved = b->save();
    CHECK_IN_CHILD(saved.status.isOk(), "small first save: " + saved.status.message);
    // A later save that does not fit: disk full, nothing lost.
    small->setImageData(big);
    saved = b->save();
    CHECK_IN_CHILD(!saved.status.isOk(), "big save succeeded");
    CHECK_IN_CHILD(saved.status.message.find("disk full") != std::string::npos, saved.status.message);
    CHECK_IN_CHILD(b->hasUnsavedChanges(), "changes lost");
    // b is still open with its unsaved picture, so a second book shows what is really on disk: the
    // small person alone.
    auto again = AddressBook::open(path, &st, abtest::noWatch());
    CHECK_IN_CHILD(again && again->peopleCount() == 1, "reopen: " + st.message);
    return "";
  });
  if (!skipOrFail(r).empty()) GTEST_SKIP() << r;
  EXPECT_EQ(r, "");
}
