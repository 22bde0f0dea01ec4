// Crash and concurrency stress of the store (CTest label "stress"):
// - a child saving in a loop is killed (SIGKILL) at random moments, 200
//   rounds; after each the file passes SQLite's integrity check, every save
//   the child was told had succeeded is there, and the save in flight is
//   there whole or not at all;
// - four processes save into one book at once, adding records and editing
//   the same record (each its own properties, all of them one shared
//   property and one multi-value); the merged result is checked.
#include "core/address_book.h"
#include "core/constants.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace ab;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "abstress-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

OpenOptions noWatch() {
  OpenOptions o;
  o.watch = false;
  return o;
}

std::string text(const Value& v) {
  auto* s = v.get<std::string>();
  return s ? *s : std::string();
}

// Runs this program again as a child test, with `task` in its environment
// and fd 3 writing into *ackFd (when given).
pid_t spawnChild(const std::string& test, const std::string& task, int* ackFd = nullptr) {
  std::string filter = "--gtest_filter=Child." + test;
  std::string also = "--gtest_also_run_disabled_tests";
  std::string self = "/proc/self/exe";
  std::vector<std::string> envs{"XKT_ABSTRESS_CHILD=" + task};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("XKT_ABSTRESS_CHILD=", 0) != 0) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int fds[2] = {-1, -1};
  if (ackFd) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    *ackFd = fds[0];
  }
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, devnull, 1);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(devnull);
  if (ackFd) close(fds[1]);
  return pid;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return "cannot open";
  sqlite3_stmt* st = nullptr;
  std::string out;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, sep);) out.push_back(part);
  return out;
}

// The killed child's saves: save k (k = 0, 1, ...) of round r adds person
// "r<r>k<k>", edits the person of save k - 1 (Note "edited <k>") and, when
// k is a multiple of 4 and at least 4, removes the person of save k - 3.
std::string personName(int round, int k) { return "r" + std::to_string(round) + "k" + std::to_string(k); }

}  // namespace

TEST(Stress, KilledWhileSavingLosesNothingAcknowledged) {
  TempDir dir;
  std::mt19937 rng(12345);
  const int rounds = 200;
  int savesSeen = 0;  // over all rounds, so the kills met saves in progress
  std::string path;
  for (int round = 0; round < rounds; ++round) {
    if (round % 20 == 0) {  // now and then a new file, made under the kill
      path = dir.path + "/book" + std::to_string(round) + ".sqlite";
    }
    int ackFd = -1;
    pid_t pid = spawnChild("DISABLED_SaveUntilKilled", path + "|" + std::to_string(round), &ackFd);
    // One round in three is killed counting from its start (often while it
    // opens or makes the file); the others once they are saving (after the
    // first save was reported), however slowly the child starts.
    std::string acks;
    if (round % 3 != 0) {
      pollfd pfd{ackFd, POLLIN, 0};
      if (poll(&pfd, 1, 30000) == 1) {
        char c = 0;
        while (read(ackFd, &c, 1) == 1) {
          acks.push_back(c);
          if (c == '\n') break;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_FALSE(WIFEXITED(status)) << "round " << round << ": the child stopped by itself (a save failed)";
    acks += readAll(ackFd);
    int acked = -1;  // the last save reported done
    for (const auto& line : split(acks, '\n'))
      if (!line.empty()) acked = std::stoi(line);
    if (!std::filesystem::exists(path)) {
      ASSERT_EQ(acked, -1) << "round " << round << ": saves acknowledged, no file";
      continue;
    }
    ASSERT_EQ(integrity(path), "ok") << "round " << round;
    Status st;
    auto book = AddressBook::open(path, &st, noWatch());
    ASSERT_TRUE(book) << "round " << round << ": " << st.message;
    std::map<std::string, std::string> found;  // this round's persons: name -> note
    for (const auto& p : book->people()) {
      std::string name = text(p->value(prop::First));
      if (name.rfind("r" + std::to_string(round) + "k", 0) == 0) found[name] = text(p->value(prop::Note));
    }
    // Saves 0 .. n-1 were written: every acknowledged one, and the one in
    // flight when it is there at all (then whole).
    int n = found.count(personName(round, acked + 1)) ? acked + 2 : acked + 1;
    savesSeen += n;
    std::map<std::string, std::string> expected;
    for (int k = 0; k < n; ++k) {
      bool removed = false;
      for (int j = 4; j < n; j += 4) removed = removed || j - 3 == k;
      if (!removed) expected[personName(round, k)] = k + 1 < n ? "edited " + std::to_string(k + 1) : "";
    }
    ASSERT_EQ(found, expected) << "round " << round << ", " << acked + 1 << " saves acknowledged";
  }
  EXPECT_GT(savesSeen, rounds) << "the children were killed before saving anything";
  std::printf("%d saves written in %d rounds\n", savesSeen, rounds);
}

TEST(Stress, FourWritersOnOneBookMergeTheirEdits) {
  TempDir dir;
  std::string path = dir.path + "/AddressBook.sqlite";
  std::string shared;
  {
    Status st;
    auto book = AddressBook::open(path, &st, noWatch());
    ASSERT_TRUE(book) << st.message;
    auto p = Record::create(RecordKind::Person, book);
    p->setValue(prop::First, "Shared");
    book->add(p);
    ASSERT_TRUE(book->save().status.isOk());
    shared = std::string(p->uniqueId());
  }
  const int writers = 4, saves = 60;
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; ++w)
    pids.push_back(spawnChild("DISABLED_Writer", path + "|" + shared + "|" + std::to_string(w) + "|" + std::to_string(saves)));
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  ASSERT_EQ(integrity(path), "ok");
  Status st;
  auto book = AddressBook::open(path, &st, noWatch());
  ASSERT_TRUE(book) << st.message;
  EXPECT_EQ(book->peopleCount(), size_t(1 + writers * saves));
  auto p = book->record(shared);
  ASSERT_TRUE(p);
  // Each writer's own property: its last value (nobody else changed it).
  const std::string_view own[] = {prop::Nickname, prop::JobTitle, prop::Department, prop::Note};
  std::set<std::string> lastValues;
  for (int w = 0; w < writers; ++w) {
    std::string last = std::to_string(w) + "-" + std::to_string(saves - 1);
    EXPECT_EQ(text(p->value(own[w])), last) << own[w];
    lastValues.insert(last);
  }
  // The property all of them set: one writer's last value (the last saver wins).
  EXPECT_EQ(lastValues.count(text(p->value(prop::Title))), 1u) << text(p->value(prop::Title));
  // The multi-value every writer added entries to: all of them, each once.
  Value email = p->value(prop::Email);
  auto mv = email.get<MultiValuePtr>();
  ASSERT_TRUE(mv && *mv);
  std::multiset<std::string> mails;
  for (const auto& e : (*mv)->entries) mails.insert(text(e.value));
  EXPECT_EQ(mails.size(), size_t(writers * saves));
  for (int w = 0; w < writers; ++w)
    for (int j = 0; j < saves; ++j) EXPECT_EQ(mails.count(std::to_string(w) + "." + std::to_string(j) + "@example.org"), 1u);
}

// ---- children (skipped when run directly)

TEST(Child, DISABLED_SaveUntilKilled) {
  const char* task = getenv("XKT_ABSTRESS_CHILD");
  if (!task) GTEST_SKIP();
  auto parts = split(task, '|');
  int round = std::stoi(parts[1]);
  Status st;
  auto book = AddressBook::open(parts[0], &st, noWatch());
  ASSERT_TRUE(book) << st.message;
  std::vector<RecordPtr> made;
  for (int k = 0;; ++k) {
    auto p = Record::create(RecordKind::Person, book);
    p->setValue(prop::First, personName(round, k));
    p->setValue(prop::Last, std::string(200, 'x'));
    book->add(p);
    if (k >= 1) made[size_t(k - 1)]->setValue(prop::Note, "edited " + std::to_string(k));
    if (k >= 4 && k % 4 == 0) book->remove(made[size_t(k - 3)]);
    made.push_back(p);
    auto r = book->save();
    ASSERT_TRUE(r.status.isOk()) << r.status.message;
    std::string ack = std::to_string(k) + "\n";
    ASSERT_EQ(write(3, ack.data(), ack.size()), ssize_t(ack.size()));
  }
}

TEST(Child, DISABLED_Writer) {
  const char* task = getenv("XKT_ABSTRESS_CHILD");
  if (!task) GTEST_SKIP();
  auto parts = split(task, '|');
  int w = std::stoi(parts[2]), saves = std::stoi(parts[3]);
  Status st;
  auto book = AddressBook::open(parts[0], &st, noWatch());
  ASSERT_TRUE(book) << st.message;
  auto p = book->record(parts[1]);
  ASSERT_TRUE(p);
  const std::string_view own[] = {prop::Nickname, prop::JobTitle, prop::Department, prop::Note};
  for (int j = 0; j < saves; ++j) {
    std::string v = std::to_string(w) + "-" + std::to_string(j);
    auto n = Record::create(RecordKind::Person, book);
    n->setValue(prop::First, "w" + v);
    book->add(n);
    ASSERT_TRUE(p->setValue(own[w], v).isOk());
    ASSERT_TRUE(p->setValue(prop::Title, v).isOk());
    Value current = p->value(prop::Email);
    auto mails = current.get<MultiValuePtr>();
    auto m = mails && *mails ? std::make_shared<MultiValue>(**mails) : std::make_shared<MultiValue>();
    m->type = kMultiStringProperty;
    m->entries.push_back({"", "w" + std::to_string(w), Value(std::to_string(w) + "." + std::to_string(j) + "@example.org")});
    ASSERT_TRUE(p->setValue(prop::Email, Value(m)).isOk());
    auto r = book->save();
    ASSERT_TRUE(r.status.isOk()) << r.status.message;
  }
}
