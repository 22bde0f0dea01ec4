// CardDAV against a real server (the Radicale fixture) and, for 507 and a
// forgotten sync token, against the scripted responder.
#include "support.h"

#include "accounts/carddav.h"
#include "accounts/http.h"
#include "accounts/service.h"
#include "vcard/vcard.h"

#include <atomic>
#include <random>

using namespace ab::accounts;
using namespace acctest;

namespace {

std::string fixture(const char* name) {
  std::string v = slurp(std::string(XKT_RADICALE_DIR) + "/" + name);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

std::string uniqueName() {
  static std::atomic<int> n{0};
  std::random_device rd;
  return "t" + std::to_string(getpid()) + "-" + std::to_string(rd() % 100000) + "-" + std::to_string(++n);
}

// A new, empty address book of the user ann on the server at `server`.
std::string makeBook(const std::string& server) {
  HttpClient http("ann", "secret", false);
  std::string url = server + "ann/" + uniqueName() + "/";
  HttpResponse r;
  std::string err;
  EXPECT_TRUE(http.send("MKCOL", url,
                        "<?xml version=\"1.0\"?><D:mkcol xmlns:D=\"DAV:\" "
                        "xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:set><D:prop><D:resourcetype>"
                        "<D:collection/><C:addressbook/></D:resourcetype></D:prop></D:set></D:mkcol>",
                        {"Content-Type: application/xml"}, r, err))
      << err;
  EXPECT_EQ(r.status, 201) << r.body;
  return url;
}

// A collection that runs a hook before each write: another client acting
// between our pull and our push.
class Hooked : public Collection {
 public:
  Hooked(std::unique_ptr<Collection> inner, std::function<void(const std::string&)> beforePut)
      : inner_(std::move(inner)), hook_(std::move(beforePut)) {}
  Outcome changes(const std::optional<std::string>& t, Delta& d, std::string& e) override {
    return inner_->changes(t, d, e);
  }
  Outcome everything(Delta& d, std::string& e) override { return inner_->everything(d, e); }
  bool fetch(const std::vector<std::string>& h, std::vector<FetchedCard>& o, std::string& e) override {
    return inner_->fetch(h, o, e);
  }
  WriteResult put(const std::string& href, const std::string& data, const std::string& m) override {
    if (hook_) hook_(href);
    return inner_->put(href, data, m);
  }
  WriteResult remove(const std::string& h, const std::string& m) override { return inner_->remove(h, m); }
  std::string hrefFor(const std::string& u) override { return inner_->hrefFor(u); }
  long requests() const override { return inner_->requests(); }
  double waitedSeconds() const override { return inner_->waitedSeconds(); }
  std::string location() const override { return inner_->location(); }

 private:
  std::unique_ptr<Collection> inner_;
  std::function<void(const std::string&)> hook_;
};

struct Dav : ::testing::Test {
  TempDir dir;
  std::string server = fixture("url");
  std::string passwordFile = std::string(XKT_RADICALE_DIR) + "/password";
  Settings settings;
  AccountSettings account;
  void SetUp() override {
    ASSERT_FALSE(server.empty()) << "the Radicale fixture is not running";
    account = davAccount("work", makeBook(server), "ann", passwordFile);
    settings.accounts.push_back(account);
    settings.defaultSource = "work";
  }
  SyncReport sync(SyncEngine& e) {
    SyncReport r = e.sync(account, settings);
    EXPECT_TRUE(r.ok) << r.error;
    return r;
  }
  // The card on the server at that href, changed by `edit` and put back.
  void editOnServer(const std::string& href, const std::function<void(std::string&)>& edit) {
    HttpClient http("ann", "secret", false);
    HttpResponse r;
    std::string err;
    std::string url = HttpClient::resolve(server, href);
    ASSERT_TRUE(http.send("GET", url, "", {}, r, err)) << err;
    ASSERT_EQ(r.status, 200);
    std::string card = r.body;
    edit(card);
    HttpResponse w;
    ASSERT_TRUE(http.send("PUT", url, card, {"Content-Type: text/vcard", "If-Match: " + r.header("etag")}, w, err));
    ASSERT_TRUE(w.status == 201 || w.status == 204) << w.status;
  }
  std::vector<std::string> hrefsOnServer() {
    HttpClient http("ann", "secret", false);
    CardDavCollection c(http, account.url);
    Delta d;
    std::string err;
    EXPECT_EQ(c.changes(std::nullopt, d, err), Outcome::Ok) << err;
    std::vector<std::string> out;
    for (const auto& i : d.changed) out.push_back(i.href);
    return out;
  }
};

TEST_F(Dav, DiscoveryFromTheServerOrTheBook) {
  HttpClient http("ann", "secret", false);
  std::vector<AddressBookInfo> books;
  std::string err;
  ASSERT_TRUE(discoverAddressBooks(http, server, books, err)) << err;
  bool found = false;
  for (const auto& b : books) found = found || b.url == server + "ann/contacts/";
  EXPECT_TRUE(found);
  ASSERT_TRUE(discoverAddressBooks(http, account.url, books, err)) << err;
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0].url, account.url);
}

TEST_F(Dav, BothWaysFullThenIncremental) {
  std::string pathA = dir.file("a.sqlite"), pathB = dir.file("b.sqlite");
  auto a = openBook(pathA);
  SyncEngine ea(pathA);
  sync(ea);
  addPerson(a, "Ann", "Lee", "ann@example.org", "+1 555 0101");
  auto bob = addPerson(a, "Bob", "Ray", "bob@example.org", "+1 555 0102");
  auto cy = addPerson(a, "Cy", "Dunn", "cy@example.org");
  auto g = ab::Record::create(ab::RecordKind::Group, a);
  ASSERT_TRUE(g->setValue(ab::prop::GroupName, ab::Value(std::string("Team"))).isOk());
  ASSERT_TRUE(a->add(g).isOk());
  ASSERT_TRUE(g->addMember(bob).isOk());
  ASSERT_TRUE(g->addMember(cy).isOk());
  ASSERT_TRUE(a->save().status.isOk());
  EXPECT_EQ(sync(ea).sent, 4u);
  EXPECT_EQ(hrefsOnServer().size(), 4u);

  // A second device: its first sync finds the book and asks one query
  // for every card; the token sync follows, and lists the same ETags.
  SyncEngine eb(pathB);
  SyncReport r = sync(eb);
  EXPECT_EQ(r.received, 4u);
  EXPECT_EQ(r.requests, 2);  // the book's PROPFIND, then one addressbook-query that brings the cards
  EXPECT_TRUE(r.tokenDue);
  r = sync(eb);
  EXPECT_EQ(r.requests, 1);  // sync-collection, empty token
  EXPECT_EQ(r.received, 0u);
  EXPECT_FALSE(r.tokenDue);
  auto b = openBook(pathB);
  ASSERT_EQ(b->peopleCount(), 3u);
  auto bob2 = byLast(b, "Ray");
  ASSERT_TRUE(bob2);
  EXPECT_EQ(bob2->uniqueId(), bob->uniqueId());
  EXPECT_EQ(firstEntry(bob2, "Email"), "bob@example.org");
  EXPECT_EQ(firstEntry(bob2, "Phone"), "+1 555 0102");
  ASSERT_EQ(b->groupsCount(), 1u);
  EXPECT_EQ(b->groups()[0]->members().size(), 2u);

  // Changes there reach here with a handful of requests.
  ASSERT_TRUE(bob2->setValue(ab::prop::JobTitle, ab::Value(std::string("Diver"))).isOk());
  ASSERT_TRUE(b->remove(byLast(b, "Dunn")).isOk());
  ASSERT_TRUE(b->save().status.isOk());
  sync(eb);
  r = sync(ea);
  EXPECT_EQ(r.received, 2u);  // Bob and the group, which lost Cy
  EXPECT_EQ(r.removedHere, 1u);
  EXPECT_LE(r.requests, 3);  // sync-collection, multiget (and nothing to send)
  a->refreshNow();
  EXPECT_EQ(text(bob, ab::prop::JobTitle), "Diver");
  EXPECT_FALSE(cy->isInBook());
  EXPECT_EQ(g->members().size(), 1u);
  // Nothing changed: one request.
  r = sync(ea);
  EXPECT_EQ(r.requests, 1);
  EXPECT_EQ(r.received, 0u);
}

// Another client writes between our pull and our push: the 412 is merged.
TEST_F(Dav, PreconditionFailedIsMergedAndNothingIsLost) {
  std::string path = dir.file("a.sqlite");
  auto a = openBook(path);
  SyncEngine e(path);
  sync(e);
  auto p = addPerson(a, "Dee", "Vance", "dee@example.org");
  ASSERT_TRUE(a->save().status.isOk());
  sync(e);
  ASSERT_EQ(hrefsOnServer().size(), 1u);
  std::string href = hrefsOnServer()[0];

  // Different properties: both survive.
  ASSERT_TRUE(p->setValue(ab::prop::Nickname, ab::Value(std::string("Dede"))).isOk());
  ASSERT_TRUE(p->setValue(ab::prop::JobTitle, ab::Value(std::string("Mine"))).isOk());
  ASSERT_TRUE(a->save().status.isOk());
  bool once = false;
  e.makeCollection = [&](const AccountSettings& acc, const std::string& known, std::string& err) {
    auto inner = SyncEngine::defaultCollection(acc, known, err);
    return std::unique_ptr<Collection>(std::make_unique<Hooked>(std::move(inner), [&](const std::string&) {
      if (once) return;
      once = true;
      editOnServer(href, [](std::string& card) {
        card.insert(card.find("END:VCARD"), "TITLE:Theirs\r\nROLE:Captain\r\n");
      });
    }));
  };
  SyncReport r = sync(e);
  EXPECT_TRUE(once);
  EXPECT_EQ(r.conflicts, 1u);  // JobTitle: changed on both sides
  HttpClient http("ann", "secret", false);
  HttpResponse got;
  std::string err;
  ASSERT_TRUE(http.send("GET", HttpClient::resolve(server, href), "", {}, got, err));
  auto card = ab::readVCard(got.body);
  ASSERT_TRUE(card);
  EXPECT_EQ(std::get<std::string>(card->props["Nickname"].v), "Dede");     // ours
  EXPECT_EQ(std::get<std::string>(card->props["JobTitle"].v), "Theirs");   // theirs won the conflict
  EXPECT_NE(got.body.find("ROLE:Captain"), std::string::npos);             // theirs
  a->refreshNow();
  EXPECT_EQ(text(p, ab::prop::JobTitle), "Theirs");
  EXPECT_NE(text(p, ab::prop::Note).find("Mine"), std::string::npos);  // our value, kept visible
  bool logged = false;
  for (const auto& l : e.log("work")) logged = logged || l.find("\"Mine\"") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(Dav, WrongPasswordIsAClearErrorAndTheBookStaysUsable) {
  std::string path = dir.file("a.sqlite");
  spit(dir.file("pw"), "not-the-password\n", 0600);
  account.passwordFile = dir.file("pw");
  settings.accounts[0] = account;
  auto a = openBook(path);
  addPerson(a, "Eli", "Wong");
  ASSERT_TRUE(a->save().status.isOk());
  SyncEngine e(path);
  SyncReport r = e.sync(account, settings);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("refused the user name or password"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find("not-the-password"), std::string::npos);
  auto st = e.status(settings);
  EXPECT_NE(st[1].lastError.find("refused the user name or password"), std::string::npos);
  addPerson(a, "Fay", "Wong");
  EXPECT_TRUE(a->save().status.isOk());
  EXPECT_EQ(openBook(path)->peopleCount(), 2u);
}

// The server goes away between two batches of a sync: nothing of it
// is applied; once the server is back, the next sync completes.
TEST_F(Dav, ServerStoppedMidSyncLeavesNothingHalfApplied) {
  std::string own = dir.file("radicale");
  std::string script = std::string(XKT_TEST_DIR) + "/radicale.py";
  ASSERT_EQ(run({XKT_PYTHON, script, "start", own}), 0);
  std::string url = slurp(own + "/book");
  std::string port = url.substr(url.rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  account.url = url;
  account.passwordFile = own + "/password";
  settings.accounts[0] = account;
  std::string path = dir.file("a.sqlite");
  SyncEngine e(path);
  // A first sync of the empty book, so that the cards below come with the
  // token sync, fetched in batches (a first sync takes them with its query).
  ASSERT_TRUE(e.sync(account, settings).ok);
  // Cards put straight into the server's storage.
  const int n = 450;
  for (int i = 0; i < n; ++i) {
    char uid[40];
    std::snprintf(uid, sizeof uid, "%08d-0000-4000-8000-000000000000", i);
    spit(own + "/store/collection-root/ann/contacts/" + uid + ".vcf",
         std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:") + uid + "\r\nN:Person" + std::to_string(i) +
             ";Test;;;\r\nFN:Test Person\r\nEMAIL:p" + std::to_string(i) + "@example.org\r\nEND:VCARD\r\n");
  }
  bool stopped = false;
  SyncReport r = e.sync(account, settings, [&](size_t done, size_t total) {
    if (done < total && !stopped) {
      EXPECT_EQ(total, static_cast<size_t>(n));
      stopped = true;
      EXPECT_EQ(run({XKT_PYTHON, script, "stop", own}), 0);
    }
    (void)done;
  });
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("127.0.0.1"), std::string::npos) << r.error;
  EXPECT_EQ(openBook(path)->peopleCount(), 0u);
  ASSERT_EQ(run({XKT_PYTHON, script, "restart", own, port}), 0);
  r = e.sync(account, settings);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.received, static_cast<size_t>(n));
  auto b = openBook(path);
  EXPECT_EQ(b->peopleCount(), static_cast<size_t>(n));
  EXPECT_TRUE(b->record("00000007-0000-4000-8000-000000000000:ABPerson"));
  run({XKT_PYTHON, script, "stop", own});
}

// ---- the scripted responder

struct Responder : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Background> proc;
  std::string url;
  Settings settings;
  AccountSettings account;
  void SetUp() override {
    proc = std::make_unique<Background>(std::vector<std::string>{
        XKT_PYTHON, std::string(XKT_TEST_DIR) + "/responder.py", dir.file("port"), dir.file("log")});
    ASSERT_TRUE(waitForFile(dir.file("port")));
    url = "http://127.0.0.1:" + slurp(dir.file("port")) + "/book/";
    account = davAccount("r", url, "u", "");
    account.passwordFile.clear();
    account.passwordCommand = "echo pw";
    settings.accounts.push_back(account);
  }
  void control(const std::string& json) {
    HttpClient http("", "", false);
    HttpResponse r;
    std::string err;
    ASSERT_TRUE(http.send("PUT", "http://127.0.0.1:" + slurp(dir.file("port")) + "/_control", json, {}, r, err)) << err;
    ASSERT_EQ(r.status, 204);
  }
  static std::string cardJson(const std::string& name) {
    return "\"" + name + ".vcf\": \"BEGIN:VCARD\\r\\nVERSION:3.0\\r\\nUID:" + name + "\\r\\nN:" + name +
           ";Someone;;;\\r\\nEND:VCARD\\r\\n\"";
  }
  // The cards c0 .. c(n-1) as the control's "cards" member.
  static std::string cardsJson(size_t n) {
    std::string j = "\"cards\": {";
    for (size_t i = 0; i < n; ++i) j += (i ? "," : "") + cardJson("c" + std::to_string(i));
    return j + "}";
  }
  // The requests the responder saw, one line each ("METHOD PATH DETAIL").
  std::vector<std::string> requestLines() {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir.file("log")));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("REPORT", 0) == 0 || line.rfind("PROPFIND", 0) == 0) out.push_back(line);
    return out;
  }
  std::vector<std::string> syncTokensSent() {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir.file("log")));
    std::string line;
    while (std::getline(in, line))
      if (auto at = line.find("token="); at != std::string::npos) out.push_back(line.substr(at + 6));
    return out;
  }
};

TEST_F(Responder, TruncatedAnswersAreFollowedToTheEnd) {
  control("{\"cards\": {" + cardJson("c1") + "," + cardJson("c2") + "," + cardJson("c3") + "," + cardJson("c4") +
          "," + cardJson("c5") + "}, \"truncate\": 2}");
  std::string path = dir.file("a.sqlite");
  SyncEngine e(path);
  SyncReport r = e.sync(account, settings);  // the first sync: the query, which the limit leaves whole
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.received, 5u);
  EXPECT_EQ(openBook(path)->peopleCount(), 5u);
  r = e.sync(account, settings);  // the token sync: three rounds of the listing
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.received, 0u);
  EXPECT_EQ(syncTokensSent(), (std::vector<std::string>{"", "tok-1", "tok-2"}));
  for (const auto& l : requestLines()) EXPECT_EQ(l.find("multiget"), std::string::npos) << l;
  EXPECT_EQ(openBook(path)->peopleCount(), 5u);
}

TEST_F(Responder, ForgottenTokenGivesExactlyOneFullReconciliation) {
  control("{\"cards\": {" + cardJson("a") + "," + cardJson("b") + "}}");
  std::string path = dir.file("a.sqlite");
  SyncEngine e(path);
  ASSERT_TRUE(e.sync(account, settings).ok);  // the cards
  ASSERT_TRUE(e.sync(account, settings).ok);  // the token
  EXPECT_EQ(openBook(path)->peopleCount(), 2u);
  control("{\"cards\": {" + cardJson("a") + "," + cardJson("c") + "}, \"forget\": true}");
  SyncReport r = e.sync(account, settings);
  ASSERT_TRUE(r.ok) << r.error;
  auto tokens = syncTokensSent();
  // The token sync "", then the stored token (refused), then one empty token.
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "tok-1", ""}));
  auto b = openBook(path);
  EXPECT_EQ(b->peopleCount(), 2u);
  EXPECT_TRUE(byLast(b, "a"));
  EXPECT_TRUE(byLast(b, "c"));
  EXPECT_FALSE(byLast(b, "b"));
  // And the token it got then works.
  r = e.sync(account, settings);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(syncTokensSent().back(), "tok-2");
}

// A server without sync-collection: PROPFIND Depth 1 and ETag comparison.
TEST_F(Responder, WithoutSyncCollectionETagsAreCompared) {
  control("{\"nosync\": true, \"cards\": {" + cardJson("a") + "," + cardJson("b") + "}}");
  std::string path = dir.file("a.sqlite");
  SyncEngine e(path);
  SyncReport r = e.sync(account, settings);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.received, 2u);
  // b changed, c new: only those two are fetched.
  std::string b2 = "\"b.vcf\": \"BEGIN:VCARD\\r\\nVERSION:3.0\\r\\nUID:b\\r\\nN:b;Changed;;;\\r\\nEND:VCARD\\r\\n\"";
  control("{\"cards\": {" + cardJson("a") + "," + b2 + "," + cardJson("c") + "}}");
  r = e.sync(account, settings);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.received, 2u);
  auto book = openBook(path);
  EXPECT_EQ(book->peopleCount(), 3u);
  ASSERT_TRUE(byLast(book, "b"));
  EXPECT_EQ(text(byLast(book, "b"), ab::prop::First), "Changed");
  control("{\"cards\": {" + cardJson("a") + "}}");
  r = e.sync(account, settings);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.removedHere, 2u);
  EXPECT_EQ(openBook(path)->peopleCount(), 1u);
  std::string log = slurp(dir.file("log"));
  EXPECT_NE(log.find("PROPFIND /book/ depth=1"), std::string::npos) << log;
}

// The first sync is one addressbook-query with every card and stores no
// token; the next sync lists the ETags with sync-collection (empty token)
// and stores the token. A server that limits the query's answer (507) is
// listed in the same sync, and the cards the query left out fetched; one
// without the query is listed and every card fetched; one without
// sync-collection gets PROPFIND Depth 1 for the second sync.
TEST_F(Responder, FirstSyncThenTokenSync) {
  struct Case {
    const char* name;
    const char* flags;
    bool tokenDue;                     // the first sync left the token to the next
    std::vector<std::string> first;    // after discovery (PROPFIND Depth 0 on the book)
    std::vector<std::string> second;
  };
  const Case cases[] = {
      {"the query answers every card", "", true, {"REPORT /book/ query"}, {"REPORT /book/ token="}},
      {"the query limited to 300 cards",
       "\"querylimit\": 300",
       false,
       {"REPORT /book/ query", "REPORT /book/ token=", "REPORT /book/ multiget n=150"},
       {"REPORT /book/ token=T"}},
      {"no addressbook-query",
       "\"noquery\": true",
       false,
       {"REPORT /book/ refused", "REPORT /book/ token=", "REPORT /book/ multiget n=200",
        "REPORT /book/ multiget n=200", "REPORT /book/ multiget n=50"},
       {"REPORT /book/ token=T"}},
      {"no sync-collection",
       "\"nosync\": true",
       true,
       {"REPORT /book/ query"},
       {"REPORT /book/ refused", "PROPFIND /book/ depth=1"}},
  };
  // The REPORT and PROPFIND lines logged since the last call, tokens the
  // server gave written "T".
  auto take = [&] {
    std::vector<std::string> lines = requestLines();
    std::filesystem::remove(dir.file("log"));
    for (auto& l : lines) {
      l.erase(l.find_last_not_of(' ') + 1);
      if (auto at = l.find("token=tok-"); at != std::string::npos) l = l.substr(0, at) + "token=T";
    }
    return lines;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control(std::string("{\"nosync\": false, \"noquery\": false, \"querylimit\": 0") + (*c.flags ? ", " : "") +
            c.flags + ", " + cardsJson(450) + "}");
    std::filesystem::remove(dir.file("log"));
    std::string path = dir.file(std::string("first-") + std::to_string(&c - cases) + ".sqlite");
    SyncEngine e(path);
    SyncReport r = e.sync(account, settings);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.received, 450u);
    EXPECT_EQ(r.tokenDue, c.tokenDue);
    auto book = openBook(path);
    EXPECT_EQ(book->peopleCount(), 450u);
    EXPECT_TRUE(byLast(book, "c449"));
    std::vector<std::string> first = take();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "PROPFIND /book/ depth=0");
    first.erase(first.begin());
    EXPECT_EQ(first, c.first);
    SyncReport again = e.sync(account, settings);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.received, 0u);
    EXPECT_EQ(again.removedHere, 0u);
    EXPECT_FALSE(again.tokenDue);
    EXPECT_EQ(take(), c.second);
    EXPECT_EQ(openBook(path)->peopleCount(), 450u);
  }
}

// Cards changed, removed and added on the server between the first sync's
// query and the token sync are caught by the ETag comparison: the changed
// and new ones fetched in one multiget, the removed one removed here.
TEST_F(Responder, ChangeBetweenQueryAndTokenSyncIsCaught) {
  control("{" + cardsJson(3) + "}");
  std::string path = dir.file("a.sqlite");
  SyncEngine e(path);
  SyncReport r = e.sync(account, settings);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.tokenDue);
  ASSERT_EQ(openBook(path)->peopleCount(), 3u);
  std::string c1 = "\"c1.vcf\": \"BEGIN:VCARD\\r\\nVERSION:3.0\\r\\nUID:c1\\r\\nN:c1;Changed;;;\\r\\nEND:VCARD\\r\\n\"";
  control("{\"cards\": {" + cardJson("c0") + "," + c1 + "," + cardJson("c3") + "}}");
  std::filesystem::remove(dir.file("log"));
  r = e.sync(account, settings);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.received, 2u);
  EXPECT_EQ(r.removedHere, 1u);
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"REPORT /book/ token=", "REPORT /book/ multiget n=2"}));
  auto book = openBook(path);
  EXPECT_EQ(book->peopleCount(), 3u);
  ASSERT_TRUE(byLast(book, "c1"));
  EXPECT_EQ(text(byLast(book, "c1"), ab::prop::First), "Changed");
  EXPECT_TRUE(byLast(book, "c3"));
  EXPECT_FALSE(byLast(book, "c2"));
  // The token is stored: the next sync asks for what changed since.
  r = e.sync(account, settings);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.received, 0u);
  EXPECT_EQ(syncTokensSent(), (std::vector<std::string>{"", "tok-1"}));
}

// An answer cut off in the middle of its XML is read as it arrives, but
// nothing of it is applied; the next sync, with a whole answer, is. Cut:
// the first sync's query, the listing that replaces it, and the token
// sync's PROPFIND listing on a server without sync-collection (after a
// whole first sync, with a card changed on the server).
TEST_F(Responder, AnswerCutOffAppliesNothing) {
  struct Form {
    const char* flags;
    bool firstWhole;  // the first sync gets a whole answer; the next is cut
  };
  const Form forms[] = {{"", false}, {"\"noquery\": true", false}, {"\"nosync\": true", true}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.flags);
    std::string flags = std::string("{\"nosync\": false, \"noquery\": false") + (*f.flags ? ", " : "") + f.flags;
    control(flags + ", \"broken\": " + (f.firstWhole ? "false" : "true") + ", " + cardsJson(30) + "}");
    std::string path = dir.file("cut-" + std::to_string(&f - forms) + ".sqlite");
    SyncEngine e(path);
    size_t before = 0;
    if (f.firstWhole) {
      ASSERT_TRUE(e.sync(account, settings).ok);
      before = 30;
      control("{\"broken\": true, " + cardsJson(31) + "}");
    }
    SyncReport r = e.sync(account, settings);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("not a WebDAV multistatus"), std::string::npos) << r.error;
    EXPECT_EQ(openBook(path)->peopleCount(), before);
    control("{\"broken\": false}");
    r = e.sync(account, settings);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(openBook(path)->peopleCount(), f.firstWhole ? 31u : 30u);
  }
}

// The background service runs the token sync at once after a first sync,
// with nothing else to wake it.
TEST_F(Responder, ServiceGetsTheTokenRightAfterTheFirstSync) {
  control("{" + cardsJson(3) + "}");
  std::string path = dir.file("a.sqlite");
  settings.interval = 0;
  SyncService service(path, settings);
  for (int i = 0; i < 500 && syncTokensSent().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  service.stop();  // after the sync under way
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"PROPFIND /book/ depth=0", "REPORT /book/ query",
                                                      "REPORT /book/ token="}));
  // The token is stored: the next sync of the book asks what changed since.
  SyncEngine e(path);
  ASSERT_TRUE(e.sync(account, settings).ok);
  EXPECT_EQ(syncTokensSent(), (std::vector<std::string>{"", "tok-1"}));
  EXPECT_EQ(openBook(path)->peopleCount(), 3u);
}

}  // namespace
