// The sync engine on vdir folders: both directions, foreign files, a file
// changed while we write it, groups and pending changes across restarts.
#include "support.h"

#include "accounts/service.h"
#include "accounts/vdir.h"
#include "vcard/vcard.h"

#include <dirent.h>

using namespace ab::accounts;
using namespace acctest;

namespace {

std::vector<std::string> cardFiles(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".vcf") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct VdirBook : ::testing::Test {
  TempDir dir;
  std::string bookPath = dir.file("book.sqlite");
  std::string folder = dir.file("cards");
  Settings settings;
  AccountSettings account = vdirAccount("notes", folder);
  void SetUp() override {
    settings.accounts.push_back(account);
    settings.defaultSource = "notes";
  }
  // A second vdir account, "other", holding one card.
  AccountSettings addOtherAccount(const std::string& file, const std::string& card) {
    std::string other = dir.file("other");
    AccountSettings second = vdirAccount("other", other);
    settings.accounts.push_back(second);
    spit(other + "/" + file, card);
    return second;
  }
  static constexpr const char* kAnn =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ann@example.org\r\nN:Arden;Ann;;;\r\nFN:Ann Arden\r\nEND:VCARD\r\n";
  SyncReport sync(SyncEngine& e) {
    SyncReport r = e.sync(account, settings);
    EXPECT_TRUE(r.ok) << r.error;
    return r;
  }
};

TEST_F(VdirBook, RecordsAndFilesFollowEachOther) {
  auto book = openBook(bookPath);
  addPerson(book, "Old", "Timer");
  ASSERT_TRUE(book->save().status.isOk());
  SyncEngine engine(bookPath);
  sync(engine);  // the first sync: records made before it stay local
  EXPECT_TRUE(cardFiles(folder).empty());

  auto bob = addPerson(book, "Bob", "Stone", "bob@example.org", "+1 555 0100");
  ASSERT_TRUE(book->save().status.isOk());
  SyncReport r = sync(engine);
  EXPECT_EQ(r.sent, 1u);
  auto files = cardFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  auto card = ab::readVCard(slurp(files[0]));
  ASSERT_TRUE(card);
  EXPECT_EQ(std::get<std::string>(card->props["Last"].v), "Stone");
  EXPECT_NE(slurp(files[0]).find("bob@example.org"), std::string::npos);

  // Another program edits the file, adds one and leaves foreign files.
  std::string text = slurp(files[0]);
  size_t at = text.find("bob@example.org");
  text.replace(at, 15, "bob@stone.example");
  spit(files[0] + ".new", text);
  std::filesystem::rename(files[0] + ".new", files[0]);
  spit(folder + "/cara.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:not-a-uuid@example.org\r\nN:Cole;Cara;;;\r\n"
                             "FN:Cara Cole\r\nEND:VCARD\r\n");
  spit(folder + "/readme.txt", "not a card");
  spit(folder + "/junk.vcf", "hello");
  r = sync(engine);
  EXPECT_EQ(r.received, 2u);
  book->refreshNow();
  EXPECT_EQ(firstEntry(bob, "Email"), "bob@stone.example");
  auto cara = byLast(book, "Cole");
  ASSERT_TRUE(cara);
  EXPECT_EQ(slurp(folder + "/readme.txt"), "not a card");
  EXPECT_EQ(slurp(folder + "/junk.vcf"), "hello");
  // A change here goes back into the same file, keeping its UID.
  ASSERT_TRUE(cara->setValue(ab::prop::JobTitle, ab::Value(std::string("Pilot"))).isOk());
  ASSERT_TRUE(book->save().status.isOk());
  sync(engine);
  std::string caraText = slurp(folder + "/cara.vcf");
  EXPECT_NE(caraText.find("UID:not-a-uuid@example.org"), std::string::npos) << caraText;
  EXPECT_NE(caraText.find("TITLE:Pilot"), std::string::npos) << caraText;

  // Deleted there: gone here; deleted here: gone there.
  std::filesystem::remove(files[0]);
  sync(engine);
  book->refreshNow();
  EXPECT_FALSE(bob->isInBook());
  ASSERT_TRUE(book->remove(cara).isOk());
  ASSERT_TRUE(book->save().status.isOk());
  sync(engine);
  EXPECT_FALSE(std::filesystem::exists(folder + "/cara.vcf"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/junk.vcf"));
  book->refreshNow();
  EXPECT_EQ(book->peopleCount(), 1u);  // the local one
}

// New records go to the default source whichever account syncs first:
// the syncs of another account move past the records they have seen, never
// past the ones waiting for the default, and records made before the first
// account stay local.
TEST_F(VdirBook, NewRecordsWaitForTheDefaultAccount) {
  AccountSettings second = addOtherAccount("ann.vcf", kAnn);
  auto book = openBook(bookPath);
  addPerson(book, "Old", "Timer");
  ASSERT_TRUE(book->save().status.isOk());
  SyncEngine engine(bookPath);
  SyncReport r = engine.sync(second, settings);  // marks the local records, brings Ann
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.received, 1u);

  addPerson(book, "New", "Comer");
  ASSERT_TRUE(book->save().status.isOk());
  for (int i = 0; i < 2; ++i) {  // twice: the second starts from where the first stopped
    r = engine.sync(second, settings);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.sent, 0u);
  }
  EXPECT_EQ(cardFiles(second.path).size(), 1u);
  r = sync(engine);  // the default
  EXPECT_EQ(r.sent, 1u);
  auto files = cardFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(slurp(files[0]).find("Comer"), std::string::npos);

  // Later records too, after syncs of both; the old one stays local.
  addPerson(book, "Late", "Arrival");
  ASSERT_TRUE(book->save().status.isOk());
  ASSERT_TRUE(engine.sync(second, settings).ok);
  r = sync(engine);
  EXPECT_EQ(r.sent, 1u);
  EXPECT_EQ(cardFiles(folder).size(), 2u);
  EXPECT_EQ(cardFiles(second.path).size(), 1u);
  auto status = engine.status(settings);
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0].records, 1u);  // Old Timer
  EXPECT_EQ(status[1].records, 2u);
  EXPECT_EQ(status[1].pending, 0u);
  EXPECT_EQ(status[2].records, 1u);
}

// The first sync of an account sends the records made since the account
// was added, and one that brings cards leaves the next records to the
// next sync, which sends them.
TEST_F(VdirBook, FirstSyncSendsWhatWaitsAndLaterRecordsFollow) {
  spit(folder + "/ann.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ann@example.org\r\nN:Arden;Ann;;;\r\nFN:Ann Arden\r\n"
                            "END:VCARD\r\n");
  auto book = openBook(bookPath);
  addPerson(book, "Old", "Timer");
  ASSERT_TRUE(book->save().status.isOk());
  SyncEngine engine(bookPath);
  std::string err;
  ASSERT_TRUE(engine.markLocalRecords(&err)) << err;  // what `xkt accounts add` does
  addPerson(book, "Made", "Between");
  ASSERT_TRUE(book->save().status.isOk());
  SyncReport r = sync(engine);
  EXPECT_EQ(r.received, 1u);
  EXPECT_EQ(r.sent, 1u);
  EXPECT_EQ(cardFiles(folder).size(), 2u);

  // A second account's first sync brings a card and has nothing to send.
  AccountSettings second =
      addOtherAccount("bo.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:bo@example.org\r\nN:Berg;Bo;;;\r\nFN:Bo Berg\r\nEND:VCARD\r\n");
  r = engine.sync(second, settings);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.received, 1u);
  EXPECT_EQ(r.sent, 0u);
  addPerson(book, "Next", "One");
  ASSERT_TRUE(book->save().status.isOk());
  r = sync(engine);
  EXPECT_EQ(r.sent, 1u);
  EXPECT_EQ(cardFiles(folder).size(), 3u);
  auto status = engine.status(settings);
  EXPECT_EQ(status[0].records, 1u);  // Old Timer
  EXPECT_EQ(status[1].records, 3u);
  EXPECT_EQ(status[1].pending, 0u);
  EXPECT_EQ(status[2].records, 1u);
  EXPECT_GT(status[2].lastSync, 0);
}

// Records from before the first account stay local until they are moved
// to an account; then they are sent like records made later.
TEST_F(VdirBook, LocalRecordsMoveToAnAccount) {
  auto book = openBook(bookPath);
  auto old = addPerson(book, "Old", "Timer", "old@example.org");
  auto group = ab::Record::create(ab::RecordKind::Group, book);
  ASSERT_TRUE(book->add(group).isOk());
  ASSERT_TRUE(group->setValue(ab::prop::GroupName, ab::Value(std::string("Friends"))).isOk());
  ASSERT_TRUE(group->addMember(old).isOk());
  ASSERT_TRUE(book->save().status.isOk());
  SyncEngine engine(bookPath);
  sync(engine);
  EXPECT_TRUE(cardFiles(folder).empty());

  std::string err;
  EXPECT_EQ(engine.moveLocalRecords("notes", &err), 2) << err;
  EXPECT_EQ(engine.status(settings)[1].pending, 2u);
  SyncReport r = sync(engine);
  EXPECT_EQ(r.sent, 2u);
  auto files = cardFiles(folder);
  ASSERT_EQ(files.size(), 2u);
  std::string uid = old->uniqueId().substr(0, old->uniqueId().find(':'));
  std::string all = slurp(files[0]) + slurp(files[1]);
  EXPECT_NE(all.find("old@example.org"), std::string::npos);
  EXPECT_NE(all.find("X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:" + uid), std::string::npos) << all;
  auto status = engine.status(settings);
  EXPECT_EQ(status[0].records, 0u);
  EXPECT_EQ(status[1].records, 2u);
  EXPECT_EQ(status[1].pending, 0u);
  EXPECT_EQ(engine.moveLocalRecords("notes", &err), 0);  // nothing left
}

// Another program rewrites the file between our read and our rename: its
// change is merged, ours is kept, nothing is lost.
TEST_F(VdirBook, FileChangedWhileWeWriteIsMerged) {
  auto book = openBook(bookPath);
  SyncEngine engine(bookPath);
  sync(engine);
  auto dan = addPerson(book, "Dan", "Frost", "dan@example.org");
  ASSERT_TRUE(book->save().status.isOk());
  sync(engine);
  auto files = cardFiles(folder);
  ASSERT_EQ(files.size(), 1u);

  ASSERT_TRUE(dan->setValue(ab::prop::JobTitle, ab::Value(std::string("Baker"))).isOk());
  ASSERT_TRUE(book->save().status.isOk());
  bool interfered = false;
  engine.makeCollection = [&](const AccountSettings& a, const std::string&, std::string&) {
    auto v = std::make_unique<VdirCollection>(a.path);
    v->beforeReplaceForTesting = [&, path = files[0]](const std::string& target) {
      if (interfered || target != path) return;
      interfered = true;
      std::string t = slurp(path);
      t.insert(t.find("END:VCARD"), "NICKNAME:Danny\r\n");
      spit(path + ".other", t);
      std::filesystem::rename(path + ".other", path);
    };
    return std::unique_ptr<Collection>(std::move(v));
  };
  sync(engine);
  EXPECT_TRUE(interfered);
  std::string t = slurp(files[0]);
  EXPECT_NE(t.find("NICKNAME:Danny"), std::string::npos) << t;
  EXPECT_NE(t.find("TITLE:Baker"), std::string::npos) << t;
  book->refreshNow();
  EXPECT_EQ(text(dan, ab::prop::Nickname), "Danny");
  EXPECT_EQ(text(dan, ab::prop::JobTitle), "Baker");
}

// A collection that runs `during` once, right after its first fetch: what
// another program does while a sync waits for the network.
class InterferingCollection : public Collection {
 public:
  InterferingCollection(std::unique_ptr<Collection> inner, std::function<void()> during)
      : inner_(std::move(inner)), during_(std::move(during)) {}
  Outcome changes(const std::optional<std::string>& token, Delta& out, std::string& error) override {
    return inner_->changes(token, out, error);
  }
  Outcome everything(Delta& out, std::string& error) override { return inner_->everything(out, error); }
  bool fetch(const std::vector<std::string>& hrefs, std::vector<FetchedCard>& out, std::string& error) override {
    bool ok = inner_->fetch(hrefs, out, error);
    if (during_) std::exchange(during_, nullptr)();
    return ok;
  }
  WriteResult put(const std::string& href, const std::string& data, const std::string& ifMatch) override {
    return inner_->put(href, data, ifMatch);
  }
  WriteResult remove(const std::string& href, const std::string& ifMatch) override {
    return inner_->remove(href, ifMatch);
  }
  std::string hrefFor(const std::string& cardUid) override { return inner_->hrefFor(cardUid); }
  std::string location() const override { return inner_->location(); }

 private:
  std::unique_ptr<Collection> inner_;
  std::function<void()> during_;
};

// Another program saves an edit while a sync is fetching a change of the
// same card: both reach the folder and the book, whether the engine's book
// had read the record before (the same engine) or reads it during the
// apply (a new engine).
TEST_F(VdirBook, AnEditSavedWhileTheSyncFetchesIsKept) {
  for (bool freshEngine : {false, true}) {
    SCOPED_TRACE(freshEngine ? "new engine" : "same engine");
    TempDir d2;
    std::string path = d2.file("book.sqlite"), cards = d2.file("cards");
    AccountSettings acc = vdirAccount("notes", cards);
    Settings st;
    st.accounts.push_back(acc);
    st.defaultSource = "notes";
    auto book = openBook(path);
    auto first = std::make_unique<SyncEngine>(path);
    ASSERT_TRUE(first->sync(acc, st).ok);
    auto gil = addPerson(book, "Gil", "Moss", "gil@example.org");
    ASSERT_TRUE(book->save().status.isOk());
    ASSERT_TRUE(first->sync(acc, st).ok);
    auto files = cardFiles(cards);
    ASSERT_EQ(files.size(), 1u);

    // The folder's card changes its e-mail (another client).
    std::string t = slurp(files[0]);
    t.replace(t.find("gil@example.org"), 15, "gil@moss.example");
    spit(files[0] + ".new", t);
    std::filesystem::rename(files[0] + ".new", files[0]);

    std::unique_ptr<SyncEngine> second;
    SyncEngine* engine = first.get();
    if (freshEngine) engine = (second = std::make_unique<SyncEngine>(path)).get();
    bool interfered = false;
    engine->makeCollection = [&](const AccountSettings& a, const std::string& known, std::string& err) {
      auto inner = SyncEngine::defaultCollection(a, known, err);
      return std::unique_ptr<Collection>(new InterferingCollection(std::move(inner), [&] {
        interfered = true;
        ASSERT_TRUE(gil->setValue(ab::prop::Note, ab::Value(std::string("Met at the fair"))).isOk());
        ASSERT_TRUE(book->save().status.isOk());
      }));
    };
    SyncReport r = engine->sync(acc, st);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(interfered);
    engine->makeCollection = &SyncEngine::defaultCollection;
    ASSERT_TRUE(engine->sync(acc, st).ok);  // whatever the first left to send

    std::string now = slurp(files[0]);
    EXPECT_NE(now.find("gil@moss.example"), std::string::npos) << now;
    EXPECT_NE(now.find("Met at the fair"), std::string::npos) << now;
    book->refreshNow();
    EXPECT_EQ(firstEntry(gil, "Email"), "gil@moss.example");
    EXPECT_EQ(text(gil, ab::prop::Note), "Met at the fair");
  }
}

TEST_F(VdirBook, GroupsTravelAsMemberLists) {
  auto book = openBook(bookPath);
  SyncEngine engine(bookPath);
  sync(engine);
  auto a = addPerson(book, "Eve", "Hart");
  auto b = addPerson(book, "Finn", "Hart");
  auto g = ab::Record::create(ab::RecordKind::Group, book);
  ASSERT_TRUE(g->setValue(ab::prop::GroupName, ab::Value(std::string("Harts"))).isOk());
  ASSERT_TRUE(book->add(g).isOk());
  ASSERT_TRUE(g->addMember(a).isOk());
  ASSERT_TRUE(g->addMember(b).isOk());
  ASSERT_TRUE(book->save().status.isOk());
  sync(engine);
  std::string groupText;
  for (const auto& f : cardFiles(folder))
    if (slurp(f).find("X-ADDRESSBOOKSERVER-KIND:group") != std::string::npos) groupText = slurp(f);
  ASSERT_FALSE(groupText.empty());
  EXPECT_NE(groupText.find("X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:"), std::string::npos);

  // A second book syncing the same folder sees the group with its members.
  std::string other = dir.file("other.sqlite");
  SyncEngine second(other);
  Settings s2 = settings;
  ASSERT_TRUE(second.sync(account, s2).ok);
  auto book2 = openBook(other);
  ASSERT_EQ(book2->groupsCount(), 1u);
  auto g2 = book2->groups()[0];
  EXPECT_EQ(text(g2, ab::prop::GroupName), "Harts");
  EXPECT_EQ(g2->members().size(), 2u);
  // And the record ids are the same in both books.
  EXPECT_TRUE(book2->record(a->uniqueId()));

  // A member added here while the group is renamed there: both stay.
  auto c = addPerson(book, "Gus", "Hart");
  ASSERT_TRUE(book->save().status.isOk());
  sync(engine);
  ASSERT_TRUE(g->addMember(c).isOk());
  ASSERT_TRUE(book->save().status.isOk());
  for (const auto& f : cardFiles(folder)) {
    std::string t = slurp(f);
    if (t.find("X-ADDRESSBOOKSERVER-KIND:group") == std::string::npos) continue;
    size_t at = t.find("FN:Harts");
    ASSERT_NE(at, std::string::npos) << t;
    t.replace(at, 8, "FN:The Harts");
    spit(f + ".tmp", t);
    std::filesystem::rename(f + ".tmp", f);
  }
  sync(engine);
  book->refreshNow();
  EXPECT_EQ(text(g, ab::prop::GroupName), "The Harts");
  EXPECT_EQ(g->members().size(), 3u);
  for (const auto& f : cardFiles(folder)) {
    std::string t = slurp(f);
    if (t.find("X-ADDRESSBOOKSERVER-KIND:group") == std::string::npos) continue;
    size_t n = 0;
    for (size_t p = t.find("X-ADDRESSBOOKSERVER-MEMBER"); p != std::string::npos; p = t.find("X-ADDRESSBOOKSERVER-MEMBER", p + 1)) ++n;
    EXPECT_EQ(n, 3u) << t;
    EXPECT_NE(t.find("FN:The Harts"), std::string::npos);
  }
}

// A group and its members share a source: a local record put in a group
// of an account goes to that account with it; a member from another
// account stays there and off the card.
TEST_F(VdirBook, LocalMembersFollowTheirGroup) {
  AccountSettings second = addOtherAccount("ann.vcf", kAnn);
  auto book = openBook(bookPath);
  auto old = addPerson(book, "Old", "Timer");
  ASSERT_TRUE(book->save().status.isOk());
  SyncEngine engine(bookPath);
  sync(engine);  // Old Timer stays local
  ASSERT_TRUE(engine.sync(second, settings).ok);
  book->refreshNow();
  auto ann = byLast(book, "Arden");
  ASSERT_TRUE(ann);

  auto g = ab::Record::create(ab::RecordKind::Group, book);
  ASSERT_TRUE(g->setValue(ab::prop::GroupName, ab::Value(std::string("Mixed"))).isOk());
  ASSERT_TRUE(book->add(g).isOk());
  ASSERT_TRUE(g->addMember(old).isOk());
  ASSERT_TRUE(g->addMember(ann).isOk());
  ASSERT_TRUE(book->save().status.isOk());
  SyncReport r = sync(engine);
  EXPECT_EQ(r.sent, 2u);  // the group and Old Timer
  std::string groupText, all;
  for (const auto& f : cardFiles(folder)) {
    all += slurp(f);
    if (slurp(f).find("X-ADDRESSBOOKSERVER-KIND:group") != std::string::npos) groupText = slurp(f);
  }
  std::string oldUid = old->uniqueId().substr(0, old->uniqueId().find(':'));
  EXPECT_NE(groupText.find("X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:" + oldUid), std::string::npos) << groupText;
  EXPECT_EQ(groupText.find("ann@example.org"), std::string::npos) << groupText;
  EXPECT_NE(all.find("N:Timer;Old"), std::string::npos);
  auto status = engine.status(settings);
  EXPECT_EQ(status[0].records, 0u);  // nothing local left
  EXPECT_EQ(status[1].records, 2u);
  EXPECT_EQ(status[2].records, 1u);  // Ann stays with her account
  EXPECT_EQ(cardFiles(second.path).size(), 1u);
  book->refreshNow();
  EXPECT_EQ(g->members().size(), 2u);  // she is still a member in the book
}

// A vCard 4 group from elsewhere: KIND:group and MEMBER lines.
TEST_F(VdirBook, VCard4GroupsAreRead) {
  const char* ids[] = {"0f4e0c3e-6a37-4c6b-9d1e-4b1b7f0a0001", "0f4e0c3e-6a37-4c6b-9d1e-4b1b7f0a0002"};
  for (int i = 0; i < 2; ++i)
    spit(folder + "/p" + std::to_string(i) + ".vcf", std::string("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:") +
                                                          ids[i] + "\r\nFN:P" + std::to_string(i) + "\r\nN:P" +
                                                          std::to_string(i) + ";;;;\r\nEND:VCARD\r\n");
  spit(folder + "/g.vcf", std::string("BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nUID:grp-1\r\nFN:Crew\r\n"
                                      "MEMBER:urn:uuid:") + ids[0] + "\r\nMEMBER:urn:uuid:" + ids[1] +
                                      "\r\nEND:VCARD\r\n");
  SyncEngine engine(bookPath);
  sync(engine);
  auto book = openBook(bookPath);
  ASSERT_EQ(book->groupsCount(), 1u);
  auto g = book->groups()[0];
  EXPECT_EQ(text(g, ab::prop::GroupName), "Crew");
  EXPECT_EQ(g->members().size(), 2u);
  EXPECT_EQ(book->peopleCount(), 2u);
}

// Two programs with the book open sync at the same time (each has its own
// engine): the cards arrive once.
TEST_F(VdirBook, ConcurrentSyncsOfOneBookDoNotDuplicate) {
  for (int i = 0; i < 20; ++i)
    spit(folder + "/c" + std::to_string(i) + ".vcf",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:card-" + std::to_string(i) + "@example.org\r\nN:Card" +
             std::to_string(i) + ";Some;;;\r\nEND:VCARD\r\n");
  SyncEngine one(bookPath), two(bookPath);
  SyncReport r1, r2;
  std::thread t([&] { r1 = one.sync(account, settings); });
  r2 = two.sync(account, settings);
  t.join();
  EXPECT_TRUE(r1.ok) << r1.error;
  EXPECT_TRUE(r2.ok) << r2.error;
  EXPECT_EQ(r1.received + r2.received, 20u);
  EXPECT_EQ(openBook(bookPath)->peopleCount(), 20u);
}

// The background service: the first pass at start, then a pass when
// another program writes the folder (inotify; no interval here), and one
// after a local save (kick).
TEST_F(VdirBook, TheServiceFollowsTheFolderAndLocalSaves) {
  settings.interval = 0;
  std::filesystem::create_directories(folder);
  SyncService service(bookPath, settings);
  auto waitFor = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  };
  ASSERT_TRUE(waitFor([&] { return service.passes() >= 1; }));
  spit(folder + "/.tmp-x", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ext-1\r\nN:Outside;Olga;;;\r\nEND:VCARD\r\n");
  std::filesystem::rename(folder + "/.tmp-x", folder + "/ext-1.vcf");
  auto book = openBook(bookPath);
  EXPECT_TRUE(waitFor([&] {
    book->refreshNow();
    return byLast(book, "Outside") != nullptr;
  }));
  addPerson(book, "Ina", "Side");
  ASSERT_TRUE(book->save().status.isOk());
  service.kick();
  EXPECT_TRUE(waitFor([&] { return cardFiles(folder).size() == 2; }));
}

// A running service reads the settings file again when it changes: an
// account added there syncs, and a new default takes the next records.
TEST_F(VdirBook, TheServiceFollowsTheSettingsFile) {
  settings.interval = 0;
  std::filesystem::create_directories(folder);
  std::string file = dir.file("config/accounts.toml");
  std::filesystem::create_directories(dir.file("config"));
  ASSERT_EQ(saveSettings(file, settings), "");
  SyncService service(bookPath, loadSettings(file), file);
  auto waitFor = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  };
  ASSERT_TRUE(waitFor([&] { return service.passes() >= 1; }));

  std::string more = dir.file("more");
  spit(more + "/dan.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:dan@example.org\r\nN:Doyle;Dan;;;\r\nFN:Dan Doyle\r\n"
                          "END:VCARD\r\n");
  Settings changed = settings;
  changed.accounts.push_back(vdirAccount("more", more));
  ASSERT_EQ(saveSettings(file, changed), "");
  auto book = openBook(bookPath);
  EXPECT_TRUE(waitFor([&] {
    book->refreshNow();
    return byLast(book, "Doyle") != nullptr;
  }));

  changed.defaultSource = "more";
  long before = service.passes();
  ASSERT_EQ(saveSettings(file, changed), "");
  ASSERT_TRUE(waitFor([&] { return service.passes() > before; }));
  addPerson(book, "Eve", "Ennis");
  ASSERT_TRUE(book->save().status.isOk());
  service.kick();
  EXPECT_TRUE(waitFor([&] { return cardFiles(more).size() == 2; }));
  EXPECT_TRUE(cardFiles(folder).empty());
}

TEST_F(VdirBook, PendingChangesOutliveARestart) {
  spit(dir.file("blocker"), "a file where the folder should be");
  account.path = dir.file("blocker") + "/cards";
  settings.accounts[0] = account;
  auto book = openBook(bookPath);
  {
    SyncEngine engine(bookPath);
    EXPECT_FALSE(engine.sync(account, settings).ok);
    addPerson(book, "Gil", "Moss");
    ASSERT_TRUE(book->save().status.isOk());
    SyncReport r = engine.sync(account, settings);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("blocker"), std::string::npos) << r.error;
  }
  SyncEngine restarted(bookPath);
  auto st = restarted.status(settings);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1].pending, 1u);
  EXPECT_NE(st[1].lastError.find("blocker"), std::string::npos);
  std::filesystem::remove(dir.file("blocker"));
  SyncReport r = restarted.sync(account, settings);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.sent, 1u);
  EXPECT_EQ(restarted.status(settings)[1].pending, 0u);
  EXPECT_EQ(restarted.status(settings)[1].lastError, "");
}

}  // namespace
