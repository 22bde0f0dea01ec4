// Records added since the last save: those not used since are held in
// their stored form, those used again as ordinary records. Every way of
// reaching a new record must answer the same in both forms, before the
// save, after a failed save and after reopening.
#include "fixture.h"

using namespace ab;
using abtest::TempDir;

namespace {

// What a test expects to read back from one person. An empty image means that none was set, and
// imageData() must then answer an empty optional too.
struct NewPerson {
  std::string first, last, email;
  std::vector<ExtraLine> extras;
  std::optional<Data> image;
};

// The tests refer to these people by position, so keep the order: 0 and 3 have extra lines, 1 and
// 4 an image, 2 neither. The searches rely on the texts as well: every address contains
// "example.org", and only Lovelace contains "love".
const std::vector<NewPerson> kPeople = {
    {"Ada", "Lovelace", "ada@example.org", {{"X-PET:cat"}}, std::nullopt},
    {"Alan", "Turing", "alan@example.org", {}, Data{9, 8, 7}},
    {"Grace", "Hopper", "grace@example.org", {}, std::nullopt},
    {"Edsger", "Dijkstra", "edsger@example.org", {{"X-A:1"}, {"X-B:2"}}, std::nullopt},
    {"Barbara", "Liskov", "barbara@example.org", {}, Data{1}},
};

// Makes the record but does not add it to the book; addPeople does that. Extras and image are set
// only where given, so the others test records on which those setters were never called.
RecordPtr makePerson(const BookPtr& book, const NewPerson& p) {
  auto r = abtest::person(book, p.first, p.last);
  EXPECT_TRUE(r->setValue(prop::Email, Value(abtest::multi(kMultiStringProperty, {{"_$!<Work>!$_", Value(p.email)}})))
                  .isOk());
  if (!p.extras.empty()) {
    EXPECT_TRUE(r->setExtras(p.extras).isOk());
  }
  if (p.image) {
    EXPECT_TRUE(r->setImageData(p.image).isOk());
  }
  return r;
}

// Adds kPeople; answers their ids (and their dates as made). The handles
// are dropped, so the book holds them in their stored form.
std::vector<std::string> addPeople(const BookPtr& book, std::vector<std::pair<double, double>>* dates = nullptr) {
  std::vector<std::string> ids;
  for (const auto& p : kPeople) {
    auto r = makePerson(book, p);
    // The dates are taken before add, so later checks compare with what the record had when it was
    // made.
    if (dates) dates->emplace_back(r->creationDate().seconds, r->modificationDate().seconds);
    EXPECT_TRUE(book->add(r).isOk());
    // The id must be read while the handle is still there: r ends with this pass of the loop, and
    // from then on the id is the only way back to the record.
    ids.push_back(abtest::id(r));
  }
  return ids;
}

// Keeps the order of the records, so comparing two id lists also checks the order in which the
// book answers.
std::vector<std::string> idsOf(const std::vector<RecordPtr>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(abtest::id(r));
  return out;
}

SearchElementPtr lastIs(const std::string& last) {
  return SearchElement::forProperty(RecordKind::Person, std::string(prop::Last), {}, {}, Value(last), kEqual);
}

SearchElementPtr emailContains(const std::string& part) {
  return SearchElement::forProperty(RecordKind::Person, std::string(prop::Email), {}, {}, Value(part),
                                    kContainsSubStringCaseInsensitive);
}

std::string emailOf(const RecordPtr& r) {
  Value v = r->value(prop::Email);
  auto* m = v.get<MultiValuePtr>();
  if (!m || !*m || (*m)->entries.empty()) return "<none>";
  return abtest::str((*m)->entries[0].value);
}

// Every value of kPeople[i] as `r` answers it.
void expectPerson(const RecordPtr& r, const NewPerson& p) {
  // In a helper, ASSERT leaves only the helper. It keeps the lines below from using a null record,
  // while the calling test goes on.
  ASSERT_TRUE(r);
  EXPECT_EQ(abtest::str(r->value(prop::First)), p.first);
  EXPECT_EQ(abtest::str(r->value(prop::Last)), p.last);
  EXPECT_EQ(emailOf(r), p.email);
  EXPECT_EQ(r->extras(), p.extras);
  EXPECT_EQ(r->imageData(), p.image);
}

}  // namespace

// Follows one set of new records through its whole life: queried untouched, then partly read,
// changed and removed, then saved, then read from a reopened book. The record saved at the start
// mixes stored and new records in every listing.
TEST(NewRecords, EveryPathAnswersAlikeBeforeAndAfterTheSave) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto book = abtest::openBook(path, abtest::noWatch());
  auto saved = abtest::person(book, "Saved", "Before");
  ASSERT_TRUE(book->add(saved).isOk());
  ASSERT_TRUE(book->save().status.isOk());
  std::vector<std::pair<double, double>> dates;
  std::vector<std::string> ids = addPeople(book, &dates);
  auto group = Record::create(RecordKind::Group, book);
  ASSERT_TRUE(group->setValue(prop::GroupName, "Pioneers").isOk());
  ASSERT_TRUE(book->add(group).isOk());
  // As with the people, the id is noted before the handle is dropped, so the group is left to the
  // book too.
  std::string groupId = abtest::id(group);
  group.reset();

  // Untouched: counted, listed in the order added, found by id and by search.
  EXPECT_EQ(book->peopleCount(), 1 + kPeople.size());
  EXPECT_EQ(book->groupsCount(), 1u);
  std::vector<std::string> order{abtest::id(saved)};
  order.insert(order.end(), ids.begin(), ids.end());
  EXPECT_EQ(idsOf(book->people()), order);
  EXPECT_EQ(idsOf(book->groups()), std::vector<std::string>{groupId});
  ASSERT_TRUE(book->record(ids[2]));
  EXPECT_EQ(book->record(ids[2])->kind(), RecordKind::Person);
  EXPECT_EQ(book->record(groupId)->kind(), RecordKind::Group);
  EXPECT_EQ(idsOf(book->recordsMatching(*lastIs("Hopper"))), std::vector<std::string>{ids[2]});
  // Upper case in the pattern must still find all five addresses. The saved person has no address
  // and stays out.
  EXPECT_EQ(idsOf(book->recordsMatching(*emailContains("@EXAMPLE.org"))), ids);
  // Each kind of element sees the values of the stored form: any property,
  // a conjunction of two properties, a negation.
  auto anyGrace = SearchElement::forProperty(RecordKind::Person, std::nullopt, {}, {}, Value("GRACE@"),
                                             kContainsSubStringCaseInsensitive);
  // Only the address contains "grace@"; the first name Grace lacks the "@", so the hit must come
  // from inside the multi-value.
  EXPECT_EQ(idsOf(book->recordsMatching(*anyGrace)), std::vector<std::string>{ids[2]});
  auto alan = SearchElement::forConjunction(
      kSearchAnd, {SearchElement::forProperty(RecordKind::Person, std::string(prop::First), {}, {}, Value("Alan"), kEqual),
                   emailContains("alan@")});
  EXPECT_EQ(idsOf(book->recordsMatching(*alan)), std::vector<std::string>{ids[1]});
  auto notHopper =
      SearchElement::forProperty(RecordKind::Person, std::string(prop::Last), {}, {}, Value("Hopper"), kNotEqual);
  EXPECT_EQ(idsOf(book->recordsMatching(*notHopper)),
            (std::vector<std::string>{abtest::id(saved), ids[0], ids[1], ids[3], ids[4]}));
  EXPECT_TRUE(book->hasUnsavedChanges());
  // Five people and the group make six; the save below brings the number to zero.
  EXPECT_EQ(book->stats().pinnedRecords, kPeople.size() + 1);

  // Adding the same id again is refused, whatever the form.
  auto twin = Record::createWithId(RecordKind::Person, ids[1]);
  ASSERT_TRUE(twin);
  EXPECT_EQ(book->add(twin).code, kAddRecordsError);

  // Used again: read, changed, removed, made a member.
  expectPerson(book->record(ids[0]), kPeople[0]);
  // The handle lives only for this statement, so the book itself must hold on to the change. The
  // search for the new name further down and the reopened book both depend on that.
  ASSERT_TRUE(book->record(ids[1])->setValue(prop::Last, "Turing-Changed").isOk());
  ASSERT_TRUE(book->remove(book->record(ids[2])).isOk());
  ASSERT_TRUE(book->record(groupId)->addMember(book->record(ids[3])).isOk());
  // One saved person plus five new ones less the removed one is five again.
  EXPECT_EQ(book->peopleCount(), kPeople.size());
  EXPECT_EQ(idsOf(book->recordsMatching(*lastIs("Turing-Changed"))), std::vector<std::string>{ids[1]});
  EXPECT_TRUE(book->recordsMatching(*lastIs("Hopper")).empty());
  EXPECT_EQ(idsOf(book->recordsMatching(*emailContains("example"))),
            (std::vector<std::string>{ids[0], ids[1], ids[3], ids[4]}));

  auto result = book->save();
  ASSERT_TRUE(result.status.isOk()) << result.status.message;
  // Whatever happened to a new record before the save, it counts as inserted: the changed ids[1]
  // is listed in its old place. The removed ids[2] never reached the file and does not appear, nor
  // does the person saved earlier.
  EXPECT_EQ(result.changes.inserted, (std::vector<std::string>{ids[0], ids[1], ids[3], ids[4], groupId}));
  EXPECT_FALSE(book->hasUnsavedChanges());
  EXPECT_EQ(book->stats().pinnedRecords, 0u);
  EXPECT_EQ(idsOf(book->people()), (std::vector<std::string>{abtest::id(saved), ids[0], ids[1], ids[3], ids[4]}));
  book.reset();

  auto reopened = abtest::openBook(path, abtest::noWatch());
  EXPECT_EQ(idsOf(reopened->people()), (std::vector<std::string>{abtest::id(saved), ids[0], ids[1], ids[3], ids[4]}));
  for (size_t i : {0u, 3u, 4u}) expectPerson(reopened->record(ids[i]), kPeople[i]);
  // The expected values are a copy with the new last name, so this also checks that the change
  // left the address and the image of ids[1] as they were.
  NewPerson changed = kPeople[1];
  changed.last = "Turing-Changed";
  expectPerson(reopened->record(ids[1]), changed);
  EXPECT_FALSE(reopened->record(ids[2]));
  EXPECT_EQ(idsOf(reopened->record(groupId)->members()), std::vector<std::string>{ids[3]});
  EXPECT_EQ(abtest::str(reopened->record(groupId)->value(prop::GroupName)), "Pioneers");
  for (size_t i : {0u, 4u}) {  // read before the save / left alone until it
    // The seconds are compared as exact doubles, so the dates must pass through the save without
    // rounding.
    EXPECT_EQ(reopened->record(ids[i])->creationDate().seconds, dates[i].first);
    EXPECT_EQ(reopened->record(ids[i])->modificationDate().seconds, dates[i].second);
  }
}

TEST(NewRecords, AFailedSaveKeepsThemForTheNext) {
  // Each stage gets its own directory and book, so nothing left by one failure can affect the
  // next.
  for (const char* stage : {"records", "changes", "commit"}) {
    SCOPED_TRACE(stage);
    TempDir dir;
    std::string path = dir.file("AddressBook.sqlite");
    auto book = abtest::openBook(path, abtest::noWatch());
    std::vector<std::string> ids = addPeople(book);
    // The hook makes the save fail at the stage whose name it answers true for. It holds stage by
    // reference and is taken out again within the same pass.
    book->setFaultHookForTesting([&](std::string_view s) { return s == stage; });
    EXPECT_EQ(book->save().status.code, kStorageError);
    // A second book on the same path sees nobody, so even a failure at the commit leaves no part
    // of the save behind.
    EXPECT_EQ(abtest::openBook(path, abtest::noWatch())->peopleCount(), 0u);
    EXPECT_EQ(idsOf(book->people()), ids);
    EXPECT_EQ(idsOf(book->recordsMatching(*lastIs("Liskov"))), std::vector<std::string>{ids[4]});
    book->setFaultHookForTesting(nullptr);
    auto ok = book->save();
    ASSERT_TRUE(ok.status.isOk()) << ok.status.message;
    // The second save must report all five as inserted, which shows that the failed one did not
    // mark any of them as stored.
    EXPECT_EQ(ok.changes.inserted, ids);
    auto reopened = abtest::openBook(path, abtest::noWatch());
    EXPECT_EQ(idsOf(reopened->people()), ids);
    for (size_t i = 0; i < ids.size(); ++i) expectPerson(reopened->record(ids[i]), kPeople[i]);
  }
}

TEST(NewRecords, SavedIntoABookWithASearchIndex) {
  TempDir dir;
  auto book = abtest::openBook(dir.file("AddressBook.sqlite"), abtest::noWatch());
  auto first = abtest::person(book, "Old", "Lovelace");
  ASSERT_TRUE(book->add(first).isOk());
  ASSERT_TRUE(book->save().status.isOk());
  auto lovelaces = SearchElement::forProperty(RecordKind::Person, std::string(prop::Last), {}, {}, Value("love"),
                                              kContainsSubStringCaseInsensitive);
  // This search must come before addPeople, so that the new people are added and saved while the
  // index already covers the last name.
  EXPECT_EQ(book->recordsMatching(*lovelaces).size(), 1u);  // the index has the column now
  std::vector<std::string> ids = addPeople(book);
  std::vector<std::string> both{abtest::id(first), ids[0]};
  // Ada is not saved yet, so the answer has to join a stored record with a new one, the stored one
  // first.
  EXPECT_EQ(idsOf(book->recordsMatching(*lovelaces)), both);
  ASSERT_TRUE(book->save().status.isOk());
  // After the save the same two ids must come back, each once: Ada must be neither missing from
  // the index nor found twice.
  EXPECT_EQ(idsOf(book->recordsMatching(*lovelaces)), both);
  EXPECT_EQ(idsOf(book->recordsMatching(*emailContains("barbara@"))), std::vector<std::string>{ids[4]});
}

TEST(NewRecords, ARemovedCustomPropertyIsNotWrittenWithThem) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto book = abtest::openBook(path, abtest::noWatch());
  book->addProperties(RecordKind::Person, {{"Shoe", kStringProperty}});
  auto r = abtest::person(book, "Ada", "Lovelace");
  ASSERT_TRUE(r->setValue("Shoe", "38").isOk());
  ASSERT_TRUE(book->add(r).isOk());
  std::string id = abtest::id(r);
  // With the handle gone, the removal of the property below has to reach a value that only the
  // book holds.
  r.reset();
  EXPECT_EQ(book->removeProperties(RecordKind::Person, {"Shoe"}), 1u);
  // Defining the property again under the same name and type gives a leftover "38" a place to
  // reappear, so the null checks below prove that the value itself is gone.
  book->addProperties(RecordKind::Person, {{"Shoe", kStringProperty}});
  EXPECT_TRUE(book->record(id)->value("Shoe").isNull());
  ASSERT_TRUE(book->save().status.isOk());
  book.reset();
  auto reopened = abtest::openBook(path, abtest::noWatch());
  EXPECT_TRUE(reopened->record(id)->value("Shoe").isNull());
  // Dropping one value must leave the rest of the record intact.
  EXPECT_EQ(abtest::str(reopened->record(id)->value(prop::First)), "Ada");
}
