// Shared set-up of the framework tests: a fresh database file per test, an
// autorelease pool, and small helpers.
#pragma once

#include <AddressBook/AddressBook.h>
#include <Foundation/Foundation.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace abtest {

inline NSString* S(const char* utf8) { return NSString::stringWithUTF8String(utf8); }

inline bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Every test gets its own database path (not created) and its own pool.
class BookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = NSAutoreleasePool::alloc()->init();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::string(XKT_AB_TEST_TMP) + "/" + info->test_suite_name() + "." + info->name() +
            "." + std::to_string(::getpid()) + ".sqlite";
    for (char& c : path_)
      if (c == '*') c = '_';
    removeFiles(path_);
    ::setenv("XKT_ADDRESSBOOK", path_.c_str(), 1);
    ABTestResetSharedAddressBook(nullptr);
  }
  void TearDown() override {
    ABTestResetSharedAddressBook(nullptr);
    objc_restoreAllSelectors();
    pool_->release();
    removeFiles(path_);
  }
  static void removeFiles(const std::string& p) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((p + suffix).c_str());
  }
  // Closes the shared book and opens the same file again, as a new run of
  // the program would.
  ABAddressBook* reopen() {
    ABTestResetSharedAddressBook(nullptr);
    return ABAddressBook::sharedAddressBook();
  }
  ABAddressBook* book() { return ABAddressBook::sharedAddressBook(); }

  ABPerson* newPerson(const char* first, const char* last) {
    ABPerson* p = ABPerson::alloc()->init()->autorelease();
    if (first != nullptr) p->setValueForProperty(S(first), kABFirstNameProperty);
    if (last != nullptr) p->setValueForProperty(S(last), kABLastNameProperty);
    return p;
  }
  ABGroup* newGroup(const char* name) {
    ABGroup* g = ABGroup::alloc()->init()->autorelease();
    g->setValueForProperty(S(name), kABGroupNameProperty);
    return g;
  }
  static std::string text(id value) {
    return value != nullptr && value->isKindOfClass(NSString::class_())
               ? static_cast<NSString*>(value)->stdString()
               : std::string("<not a string>");
  }

  NSAutoreleasePool* pool_ = nullptr;
  std::string path_;
};

}  // namespace abtest
