// The read path: persons' stored contents held undecoded in runs, and what
// a book answers while runs, decoded records, its own saves and other
// books' saves come and go.
#include "fixture.h"

#include "core/stored_cache.h"

#include <map>
#include <random>

using namespace ab;
using abtest::TempDir;
using detail::StoredCache;

namespace {

std::string propsOf(int64_t rowid) { return "props-" + std::to_string(rowid); }
std::string extrasOf(int64_t rowid) { return rowid % 3 ? "" : "extras-" + std::to_string(rowid); }

// A run of the given rowids, each with its own bytes.
uint32_t fill(StoredCache& c, uint64_t tick, const std::vector<int64_t>& rowids, bool scan = false) {
  uint32_t run = c.begin(tick, rowids.size(), scan);
  for (int64_t r : rowids) c.add(run, r, propsOf(r), extrasOf(r));
  c.end(run);
  return run;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t r = from; r <= to; ++r) out.push_back(r);
  return out;
}

void expectHeld(StoredCache& c, int64_t rowid, bool held) {
  StoredCache::Entry* e = c.find(rowid);
  ASSERT_EQ(e != nullptr, held) << rowid;
  if (!e) return;
  EXPECT_EQ(c.props(*e), propsOf(rowid)) << rowid;
  EXPECT_EQ(c.extras(*e), extrasOf(rowid)) << rowid;
}

}  // namespace

// Entries are found by rowid through growth of the table, erasures (which
// must not break other entries' probe sequences), trims and evictions;
// runs leave least recently used first, and the counts follow.
TEST(StoredCache, FindsWhatItHoldsAcrossGrowthErasureTrimAndEviction) {
  StoredCache c;
  // Rowids that collide in a small table (multiples of a power of two) and
  // plain ones, 6,000 in all: the table grows several times.
  std::vector<int64_t> a = range(1, 3000), b;
  for (int64_t i = 1; i <= 3000; ++i) b.push_back(i << 12);
  uint32_t ra = fill(c, 1, a), rb = fill(c, 2, b);
  EXPECT_EQ(c.size(), 6000u);
  EXPECT_EQ(c.runs(), 2u);
  for (int64_t r : {int64_t{1}, int64_t{1500}, int64_t{3000}, int64_t{1} << 12, int64_t{3000} << 12})
    expectHeld(c, r, true);
  expectHeld(c, 3001, false);

  // A rowid held already is not added twice.
  uint32_t dup = c.begin(3, 1);
  c.add(dup, 10, "other", "");
  c.end(dup);
  EXPECT_EQ(c.runs(), 2u);  // the empty run went
  expectHeld(c, 10, true);

  // Erasing every other entry of both runs keeps the rest findable.
  for (int64_t i = 1; i <= 3000; i += 2) {
    c.erase(i);
    c.erase(i << 12);
  }
  EXPECT_EQ(c.size(), 3000u);
  for (int64_t i = 1; i <= 3000; ++i) {
    expectHeld(c, i, i % 2 == 0);
    expectHeld(c, i << 12, i % 2 == 0);
  }

  // Touching run a makes b the least recently used: it is evicted first.
  c.touch(*c.find(2), 4);
  EXPECT_EQ(c.oldest(), rb);
  EXPECT_EQ(c.oldestTick(), 2u);
  c.evict(c.oldest());
  expectHeld(c, 2 << 12, false);
  expectHeld(c, 2, true);
  EXPECT_EQ(c.oldest(), ra);

  // A trimmed run keeps its first entries only.
  uint32_t rc = fill(c, 5, range(10001, 10100));
  size_t before = c.bytes();
  c.trim(rc, 10);
  EXPECT_LT(c.bytes(), before);
  for (int64_t r = 10001; r <= 10100; ++r) expectHeld(c, r, r <= 10010);
  c.trim(rc, 0);  // at least one stays
  expectHeld(c, 10001, true);
  expectHeld(c, 10002, false);

  // Erasing a run's last entry takes the run.
  size_t runs = c.runs();
  c.erase(10001);
  EXPECT_EQ(c.runs(), runs - 1);

  c.clear();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.bytes(), 0u);
  EXPECT_EQ(c.runs(), 0u);
  expectHeld(c, 4, false);
  fill(c, 6, range(1, 5));  // usable after clear
  expectHeld(c, 5, true);
}

// Scan runs keep only a window of bytes: the oldest go, the newest stays
// however small the window, and other runs are left alone.
TEST(StoredCache, ScanRunsKeepAWindow) {
  StoredCache c;
  fill(c, 1, range(1, 100));  // not part of the scan
  uint64_t tick = 2;
  for (int64_t first = 1001; first < 1001 + 20 * 100; first += 100) {
    fill(c, tick++, range(first, first + 99), true);
    c.limitScan(1000);
  }
  // The window holds less than one run: the last one alone is left.
  for (int64_t r = 1001; r < 2901; r += 37) expectHeld(c, r, false);
  for (int64_t r = 2901; r <= 3000; ++r) expectHeld(c, r, true);
  for (int64_t r = 1; r <= 100; ++r) expectHeld(c, r, true);
  EXPECT_EQ(c.runs(), 2u);
  // A larger window keeps several.
  for (int64_t first = 5001; first < 5001 + 5 * 100; first += 100) {
    fill(c, tick++, range(first, first + 99), true);
    c.limitScan(size_t{1} << 30);
  }
  EXPECT_EQ(c.runs(), 7u);
}

// Whatever the cache holds and however it is sized, every value read is
// the one last saved by this book or (after a refresh) by another one:
// random reads, passes in order, whole-record reads, changes and saves on
// both sides, against a model of what each record's Last name must be.
TEST(ReadPath, ValuesFollowSavesOfBothBooksWhateverTheCacheHolds) {
  struct Sizing {
    const char* what;
    size_t capacity, bytes;
  } sizings[] = {
      {"a few records", 8, size_t{64} << 20},
      {"a few runs", 100, size_t{64} << 20},
      {"a small byte budget", SIZE_MAX, 12 << 10},
      {"everything", SIZE_MAX, size_t{64} << 20},
  };
  constexpr int kPeople = 300;
  for (const auto& sizing : sizings) {
    SCOPED_TRACE(sizing.what);
    TempDir dir;
    std::string path = dir.file("a.sqlite");
    auto writer = abtest::openBook(path, abtest::noWatch());
    for (int i = 0; i < kPeople; ++i) writer->add(abtest::person(writer, "F" + std::to_string(i), "L" + std::to_string(i)));
    ASSERT_TRUE(writer->save().status.isOk());
    OpenOptions o = abtest::noWatch();
    o.cacheCapacity = sizing.capacity;
    o.cacheBytes = sizing.bytes;
    auto reader = abtest::openBook(path, o);
    auto mine = reader->people(), theirs = writer->people();
    ASSERT_EQ(mine.size(), static_cast<size_t>(kPeople));
    std::vector<std::string> last(kPeople);
    for (int i = 0; i < kPeople; ++i) last[i] = "L" + std::to_string(i);
    std::mt19937 rng(17);
    size_t cursor = 0;
    for (int step = 0; step < 3000; ++step) {
      int i = static_cast<int>(rng() % kPeople);
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:  // a random read
          ASSERT_EQ(abtest::str(mine[i]->value(prop::Last)), last[i]) << "step " << step << " person " << i;
          break;
        case 3:
        case 4:  // reads in order, from where the last ones stopped
          for (int k = 0; k < 40; ++k, cursor = (cursor + 1) % kPeople)
            ASSERT_EQ(abtest::str(mine[cursor]->value(prop::Last)), last[cursor]) << "step " << step;
          break;
        case 5:  // the whole record
          ASSERT_EQ(abtest::str(mine[i]->values()[std::string(prop::Last)]), last[i]) << "step " << step;
          break;
        case 6:  // a change here (even persons only: the two books do not collide)
          i &= ~1;
          last[i] = "R" + std::to_string(step);
          ASSERT_TRUE(mine[i]->setValue(prop::Last, last[i]).isOk());
          if (rng() % 2) {
            ASSERT_TRUE(reader->save().status.isOk());
          }
          break;
        case 7:  // a change there (odd persons), saved, then seen here
          i |= 1;
          last[i] = "W" + std::to_string(step);
          ASSERT_TRUE(theirs[i]->setValue(prop::Last, last[i]).isOk());
          ASSERT_TRUE(writer->save().status.isOk());
          reader->refreshNow();
          break;
        case 8:  // a search, whose hits are then read
          for (const auto& h : reader->recordsMatching(*SearchElement::forProperty(
                   RecordKind::Person, std::string(prop::First), {}, {}, Value("F1"), kPrefixMatch))) {
            int k = std::stoi(abtest::str(h->value(prop::First)).substr(1));
            ASSERT_EQ(abtest::str(h->value(prop::Last)), last[k]) << "step " << step;
          }
          break;
        case 9:
          ASSERT_TRUE(reader->save().status.isOk());
          writer->refreshNow();
          break;
      }
      auto s = reader->stats();
      ASSERT_LE(s.cachedRecords, sizing.capacity);
    }
    ASSERT_TRUE(reader->save().status.isOk());
    writer->refreshNow();
    for (int i = 0; i < kPeople; ++i) {
      EXPECT_EQ(abtest::str(mine[i]->value(prop::Last)), last[i]) << i;
      EXPECT_EQ(abtest::str(theirs[i]->value(prop::Last)), last[i]) << i;
    }
  }
}

// Handles made together (people(), search results) share their memory in
// chunks: each stays usable however the others come and go, also after
// the list, the search and the book are gone (the sanitizer build checks
// that every chunk is freed once, with its last handle).
TEST(ReadPath, HandlesMadeTogetherLiveApart) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  constexpr int kPeople = 9000;  // more than two chunks
  std::vector<std::string> ids;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    for (int i = 0; i < kPeople; ++i) {
      auto p = abtest::person(book, "F" + std::to_string(i), "L" + std::to_string(i));
      ids.push_back(abtest::id(p));
      book->add(p);
    }
    ASSERT_TRUE(book->save().status.isOk());
  }
  std::vector<RecordPtr> kept;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    auto people = book->people();
    ASSERT_EQ(people.size(), static_cast<size_t>(kPeople));
    for (int i : {0, 4095, 4096, 8999}) kept.push_back(people[i]);
    auto copy = people[5000];
    people.clear();
    EXPECT_EQ(abtest::str(copy->value(prop::Last)), "L5000");
    auto hits = book->recordsMatching(
        *SearchElement::forProperty(RecordKind::Person, std::string(prop::Last), {}, {}, Value("L8"), kPrefixMatch));
    ASSERT_FALSE(hits.empty());
    kept.push_back(hits.back());
  }
  // The list, the search and this reference to the book are gone; the
  // handles kept still say who they are and read their values.
  EXPECT_EQ(kept[0]->uniqueId(), ids[0]);
  EXPECT_EQ(kept[1]->uniqueId(), ids[4095]);
  EXPECT_EQ(kept[2]->uniqueId(), ids[4096]);
  EXPECT_EQ(kept[3]->uniqueId(), ids[8999]);
  EXPECT_EQ(abtest::str(kept[0]->value(prop::First)), "F0");
  EXPECT_EQ(abtest::str(kept[4]->value(prop::Last)).substr(0, 2), "L8");
  kept.erase(kept.begin() + 1);
  EXPECT_EQ(kept[1]->uniqueId(), ids[4096]);
}

// The listed properties (names, organisation, flags, ...) are read for a
// book's list from a blob of their own that every save writes with the
// record: a value set, changed or removed and saved reads back the same in
// a book opened afterwards, as does a property that is not listed, and a
// custom property is never taken for a listed one.
TEST(ReadPath, ListedPropertiesFollowEverySave) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  std::string uid;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    ASSERT_EQ(book->addProperties(RecordKind::Person, {{"Lastname", kStringProperty}}), 1u);
    auto p = abtest::person(book, "Ada", "Lovelace");
    ASSERT_TRUE(p->setValue(prop::Organization, "Engines").isOk());
    ASSERT_TRUE(p->setValue(prop::PersonFlags, Value(int64_t{1})).isOk());
    ASSERT_TRUE(p->setValue("Lastname", "custom").isOk());
    book->add(p);
    ASSERT_TRUE(book->save().status.isOk());
    uid = abtest::id(p);
  }
  struct Step {
    const char* what;
    std::string_view property;
    Value value;  // null: removed
  } steps[] = {
      {"a listed value changed", prop::Last, Value("Byron")},
      {"a listed value removed", prop::Organization, Value()},
      {"a listed value added", prop::Nickname, Value("Enchantress")},
      {"a number changed", prop::PersonFlags, Value(int64_t{0})},
      {"a value that is not listed", prop::Note, Value("note")},
      {"a custom value", "Lastname", Value("changed")},
  };
  std::map<std::string, Value, std::less<>> expected{{std::string(prop::First), Value("Ada")},
                                                      {std::string(prop::Last), Value("Lovelace")},
                                                      {std::string(prop::Organization), Value("Engines")},
                                                      {std::string(prop::PersonFlags), Value(int64_t{1})},
                                                      {"Lastname", Value("custom")}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    {
      auto book = abtest::openBook(path, abtest::noWatch());
      auto p = book->record(uid);
      ASSERT_TRUE(p);
      if (s.value.isNull())
        ASSERT_TRUE(p->removeValue(s.property).isOk());
      else
        ASSERT_TRUE(p->setValue(s.property, s.value).isOk());
      ASSERT_TRUE(book->save().status.isOk());
    }
    EXPECT_EQ(abtest::sqlInt(path, "SELECT count(*) FROM listed"), 1);  // the save wrote the person's listed blob
    if (s.value.isNull())
      expected.erase(std::string(s.property));
    else
      expected[std::string(s.property)] = s.value;
    // Each property read alone first (from the listed blob where it is
    // listed), then the record whole.
    for (std::string_view name : {prop::First, prop::Last, prop::Organization, prop::PersonFlags, prop::Nickname,
                                  prop::Note, std::string_view("Lastname")}) {
      auto book = abtest::openBook(path, abtest::noWatch());
      auto it = expected.find(name);
      EXPECT_EQ(book->people()[0]->value(name), it == expected.end() ? Value() : it->second) << name;
    }
    auto book = abtest::openBook(path, abtest::noWatch());
    auto values = book->people()[0]->values();
    EXPECT_EQ(values.size(), expected.size());
    for (const auto& [k, v] : expected) EXPECT_EQ(values[k], v) << k;
  }
}
