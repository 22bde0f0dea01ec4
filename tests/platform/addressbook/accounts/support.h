// Helpers of the accounts tests: scratch folders, books, records, helper
// processes (the Radicale fixture and the scripted responder).
#pragma once

#include "accounts/settings.h"
#include "accounts/sync.h"
#include "core/address_book.h"
#include "core/constants.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; both spawn helpers pass it on, so children inherit
// the test's environment.
extern char** environ;

namespace acctest {

// Owns one scratch folder: made on construction, removed with everything in it on destruction.
// Pass it by reference, since a copy would delete the folder when it goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "abacct-XXXXXX").string();
    // mkdtemp writes the unique name over the six X's in place, so it needs the string's own
    // writable buffer.
    char* p = mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes the stream, so the text is flushed before the mode changes and before
    // the caller reads or renames the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// With watching off, tests call refreshNow() to pick up what a sync wrote. A failed open is
// recorded as a test failure and still returns the null book.
inline ab::BookPtr openBook(const std::string& path) {
  ab::Status st;
  ab::OpenOptions o;
  o.watch = false;
  auto b = ab::AddressBook::open(path, &st, o);
  EXPECT_TRUE(b) << st.message;
  return b;
}

inline ab::MultiValuePtr multi(int32_t type, std::vector<std::pair<std::string, std::string>> entries) {
  auto m = std::make_shared<ab::MultiValue>();
  m->type = type;
  for (auto& [label, v] : entries) m->entries.push_back({"", label, ab::Value(v)});
  return m;
}

// Adds the record without saving: the caller must call book->save() before a sync engine on the
// same path can see it. An empty email or phone leaves that property unset.
inline ab::RecordPtr addPerson(const ab::BookPtr& book, const std::string& first, const std::string& last,
                               const std::string& email = {}, const std::string& phone = {}) {
  auto p = ab::Record::create(ab::RecordKind::Person, book);
  EXPECT_TRUE(p->setValue(ab::prop::First, first).isOk());
  EXPECT_TRUE(p->setValue(ab::prop::Last, last).isOk());
  if (!email.empty()) {
    EXPECT_TRUE(p->setValue("Email", multi(ab::kMultiStringProperty, {{"_$!<Work>!$_", email}})).isOk());
  }
  if (!phone.empty()) {
    EXPECT_TRUE(p->setValue("Phone", multi(ab::kMultiStringProperty, {{"_$!<Mobile>!$_", phone}})).isOk());
  }
  EXPECT_TRUE(book->add(p).isOk());
  return p;
}

// A missing value and one that is not a string both give "".
inline std::string text(const ab::RecordPtr& r, std::string_view prop) {
  ab::Value v = r->value(prop);
  if (auto* s = v.get<std::string>()) return *s;
  return {};
}

inline std::string firstEntry(const ab::RecordPtr& r, std::string_view prop) {
  ab::Value v = r->value(prop);
  if (auto* m = v.get<ab::MultiValuePtr>(); m && *m && !(*m)->entries.empty())
    if (auto* s = (*m)->entries[0].value.get<std::string>()) return *s;
  return {};
}

// The person with that last name; null when none or several.
inline ab::RecordPtr byLast(const ab::BookPtr& book, const std::string& last) {
  // Holds the first match; a second one ends the search with null, so a duplicated card fails a
  // test that expects one person.
  ab::RecordPtr found;
  for (const auto& p : book->people()) {
    if (text(p, ab::prop::Last) != last) continue;
    if (found) return nullptr;
    found = p;
  }
  return found;
}

// A program run to its end; answers its exit status.
inline int run(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  // A child ended by a signal gives -1, like one that could not be started.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A program in the background, killed when the object goes.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), environ) != 0) pid_ = -1;
  }
  ~Background() {
    // After a failed spawn pid_ is -1, and kill(-1, ...) would signal every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, and blocks until it has really exited.
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Looks every 20 ms: the default 10000 gives 500 tries. An ms below 20 gives none and returns
// false even if the file exists.
inline bool waitForFile(const std::string& path, int ms = 10000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline ab::accounts::AccountSettings vdirAccount(const std::string& name, const std::string& folder) {
  ab::accounts::AccountSettings a;
  a.name = name;
  a.type = ab::accounts::SourceType::Vdir;
  a.path = folder;
  return a;
}

inline ab::accounts::AccountSettings davAccount(const std::string& name, const std::string& url,
                                                const std::string& user, const std::string& passwordFile) {
  ab::accounts::AccountSettings a;
  a.name = name;
  a.type = ab::accounts::SourceType::CardDav;
  a.url = url;
  a.user = user;
  a.passwordFile = passwordFile;
  return a;
}

}  // namespace acctest
