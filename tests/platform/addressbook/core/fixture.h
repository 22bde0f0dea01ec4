// Shared helpers of the store tests: a scratch folder per test and short
// ways to make records and values.
#pragma once

#include "core/address_book.h"
#include "core/constants.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace abtest {

// Gives the store tests scratch folders, short ways to open books and build records, and direct
// access to the files. A TempDir owns its folder for as long as the object lives, and paths made
// with file() go to the other helpers. execSql and sqlInt open their own SQLite connection, so
// tests can change or check stored data without going through AddressBook.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "abcore-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer. p points into tmpl and is
    // copied before tmpl goes away.
    char* p = mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    // The error_code form keeps remove_all from throwing file system errors out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline ab::BookPtr openBook(const std::string& path, ab::OpenOptions o = {}) {
  ab::Status st;
  auto b = ab::AddressBook::open(path, &st, o);
  EXPECT_TRUE(b) << st.message;
  return b;
}

inline ab::OpenOptions noWatch() {
  ab::OpenOptions o;
  o.watch = false;
  return o;
}

inline ab::MultiValuePtr multi(int32_t type, std::vector<std::pair<std::string, ab::Value>> entries) {
  auto m = std::make_shared<ab::MultiValue>();
  m->type = type;
  for (auto& [label, v] : entries) m->entries.push_back({"", label, v});
  return m;
}

inline ab::RecordPtr person(const ab::BookPtr& book, const std::string& first, const std::string& last) {
  auto p = ab::Record::create(ab::RecordKind::Person, book);
  EXPECT_TRUE(p->setValue(ab::prop::First, first).isOk());
  EXPECT_TRUE(p->setValue(ab::prop::Last, last).isOk());
  return p;
}

inline std::string id(const ab::RecordPtr& r) { return std::string(r->uniqueId()); }

inline std::string str(const ab::Value& v) {
  // A value of another kind or null gives a marker text, so a comparison fails with a readable
  // message and no null pointer is followed.
  auto* s = v.get<std::string>();
  return s ? *s : std::string("<not a string>");
}

// Runs statements on the file as another program would.
inline void execSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The integer a one-row query answers on the file (-1 without a row).
inline int64_t sqlInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  // An SQL error gives -1 too, not only an empty result.
  int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace abtest
