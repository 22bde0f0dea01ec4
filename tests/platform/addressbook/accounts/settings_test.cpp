// Settings file, password sources, DAV XML and the HTTP policy: no server.
#include "support.h"

#include "accounts/davxml.h"
#include "accounts/http.h"
#include "accounts/secret.h"

using namespace ab::accounts;
using acctest::TempDir;

namespace {

// A missing file is a normal state, not a problem to report: there are no accounts, no errors, and
// the default source is "local".
TEST(Settings, MissingFileIsTheLocalStoreAlone) {
  TempDir d;
  Settings s = loadSettings(d.file("none.toml"));
  EXPECT_TRUE(s.accounts.empty());
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.defaultSource, "local");
}

TEST(Settings, ReadsBothKindsAndTheDefault) {
  TempDir d;
  // The two top-level keys have to come before the first [accounts...] header, because TOML
  // assigns every key after a header to that table.
  acctest::spit(d.file("a.toml"),
                "default = \"work\"\ninterval = 60\n"
                "[accounts.work]\ntype = \"carddav\"\nurl = \"https://dav.example.org/\"\nuser = \"ann\"\n"
                "password_command = \"pass show dav\"\n"
                "[accounts.notes]\ntype = \"vdir\"\npath = \"/srv/cards\"\n");
  Settings s = loadSettings(d.file("a.toml"));
  // The streamed message is evaluated only when the assertion fails, so front() is never called on
  // an empty list.
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  ASSERT_EQ(s.accounts.size(), 2u);
  EXPECT_EQ(s.defaultSource, "work");
  EXPECT_EQ(s.interval, 60);
  const AccountSettings* w = s.find("work");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->type, SourceType::CardDav);
  EXPECT_EQ(w->url, "https://dav.example.org/");
  EXPECT_EQ(w->passwordCommand, "pass show dav");
  EXPECT_EQ(s.find("notes")->path, "/srv/cards");
}

// One line per problem, naming the file and the line; the valid accounts
// stand.
TEST(Settings, ProblemsNameTheFileAndLineAndKeepTheValidAccounts) {
  struct Case {
    const char* text;
    const char* error;  // after "<file>:"
    // How many accounts remain. A faulty account is dropped whole, even for one unknown key, while
    // a bad top-level "interval" leaves the account beside it in place.
    size_t accounts;
  } cases[] = {
      {"[accounts.a]\ntype = \"vdir\"\npath = \"/x\"\n[accounts.b]\ntype = \"carddav\"\nurl = \"https://h/\"\n",
       "4: account \"b\" needs a \"user\"", 1},
      {"interval = \"soon\"\n[accounts.a]\ntype = \"vdir\"\npath = \"/x\"\n",
       "1: \"interval\" must be a number of seconds (0 to 604800)", 1},
      {"[accounts.a]\ntype = \"vdir\"\npath = \"/x\"\ncolour = \"red\"\n",
       "4: unknown setting \"colour\" in account \"a\"", 0},
      {"[accounts.a]\ntype = \"ftp\"\n", "1: account \"a\" needs \"type\" = \"carddav\" or \"vdir\"", 0},
      {"[accounts.a]\ntype = \"carddav\"\nurl = \"https://h/\"\nuser = \"u\"\npassword_file = \"/p\"\n"
       "password_command = \"c\"\n",
       "1: account \"a\" needs exactly one of \"password_command\" and \"password_file\"", 0},
      {"[accounts.a]\ntype = \"vdir\"\npath = 7\n", "3: \"path\" must be text in quotes", 0},
      {"[accounts.local]\ntype = \"vdir\"\npath = \"/x\"\n", "1: \"local\" is not a usable account name", 0},
  };
  TempDir d;
  for (const auto& c : cases) {
    std::string f = d.file("bad.toml");
    acctest::spit(f, c.text);
    Settings s = loadSettings(f);
    ASSERT_EQ(s.errors.size(), 1u) << c.text;
    // Only the start of the message is compared, so the loader may add text after the expected
    // part.
    EXPECT_EQ(s.errors[0].rfind(f + ":" + c.error, 0), 0u) << s.errors[0];
    EXPECT_EQ(s.accounts.size(), c.accounts) << c.text;
  }
}

TEST(Settings, SyntaxErrorGivesOneLineWithItsPlace) {
  TempDir d;
  std::string f = d.file("broken.toml");
  acctest::spit(f, "interval = 5\n[accounts.a\ntype = \"vdir\"\n");
  Settings s = loadSettings(f);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].rfind(f + ":2: ", 0), 0u) << s.errors[0];
  EXPECT_EQ(s.errors[0].find('\n'), std::string::npos);
  EXPECT_TRUE(s.accounts.empty());
}

// The file names commands to run: a file others may write is not used.
TEST(Settings, FileOthersMayChangeIsRefused) {
  TempDir d;
  std::string f = d.file("a.toml");
  // Mode 0666 grants write permission to group and others, although the content itself is valid.
  acctest::spit(f, "[accounts.a]\ntype = \"vdir\"\npath = \"/x\"\n", 0666);
  Settings s = loadSettings(f);
  EXPECT_TRUE(s.accounts.empty());
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0], f + ": other users may change this file, so its accounts are not used (chmod 600)");
  ::chmod(f.c_str(), 0644);
  // The same content loads once only the owner can write it. Others may still read it at 0644, a
  // mode that the password file is refused for.
  EXPECT_EQ(loadSettings(f).accounts.size(), 1u);
}

// A default naming no configured account is reported, and the source becomes "local", so
// defaultSource does not point at an account that isn't there.
TEST(Settings, UnknownDefaultFallsBackToLocal) {
  TempDir d;
  std::string f = d.file("a.toml");
  acctest::spit(f, "default = \"gone\"\n");
  Settings s = loadSettings(f);
  EXPECT_EQ(s.defaultSource, "local");
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_NE(s.errors[0].find("\"gone\""), std::string::npos);
}

TEST(Settings, SavedSettingsReadBackAndOnlyTheOwnerMayReadThem) {
  TempDir d;
  Settings s;
  s.defaultSource = "work";
  s.interval = 30;
  // The quotes inside the user name check that saving escapes them in a way loading undoes.
  AccountSettings a = acctest::davAccount("work", "https://h/dav/", "ann \"the\" user", "/p/w");
  a.allowHttp = true;
  s.accounts.push_back(a);
  s.accounts.push_back(acctest::vdirAccount("notes", "/srv/c"));
  std::string f = d.file("sub/accounts.toml");
  // saveSettings returns an empty string on success and the error text otherwise. The path lies in
  // a subdirectory that this test does not create beforehand.
  ASSERT_EQ(saveSettings(f, s), "");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Settings r = loadSettings(f);
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  ASSERT_EQ(r.accounts.size(), 2u);
  EXPECT_EQ(r.defaultSource, "work");
  EXPECT_EQ(r.interval, 30);
  EXPECT_EQ(r.find("work")->user, "ann \"the\" user");
  EXPECT_TRUE(r.find("work")->allowHttp);
  EXPECT_EQ(r.find("notes")->path, "/srv/c");
}

// Being readable by others is enough to refuse the file. The reason gives the mode found and the
// remedy but none of the content, and the password stays empty. After chmod 0600 the first line
// alone is the password, without its line break.
TEST(Password, FileMustBeTheOwnersAlone) {
  TempDir d;
  AccountSettings a = acctest::davAccount("work", "https://h/", "ann", d.file("pw"));
  acctest::spit(d.file("pw"), "hunter2\nsecond line\n", 0644);
  std::string pw, reason;
  EXPECT_FALSE(fetchPassword(a, pw, reason));
  EXPECT_NE(reason.find("mode 0644"), std::string::npos) << reason;
  EXPECT_NE(reason.find("chmod 600"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("hunter2"), std::string::npos);
  EXPECT_TRUE(pw.empty());
  ::chmod(d.file("pw").c_str(), 0600);
  EXPECT_TRUE(fetchPassword(a, pw, reason)) << reason;
  EXPECT_EQ(pw, "hunter2");
  a.passwordFile = d.file("missing");
  EXPECT_FALSE(fetchPassword(a, pw, reason));
  EXPECT_NE(reason.find("cannot be read"), std::string::npos);
}

TEST(Password, CommandGivesItsFirstLineAndFailuresHideTheOutput) {
  AccountSettings a = acctest::davAccount("work", "https://h/", "ann", "");
  a.passwordFile.clear();
  // The doubled backslashes leave \n for the shell's printf to turn into line breaks, so the
  // command prints two lines and the second is ignored.
  a.passwordCommand = "printf 'hunter2\\nmore\\n'";
  std::string pw, reason;
  EXPECT_TRUE(fetchPassword(a, pw, reason)) << reason;
  EXPECT_EQ(pw, "hunter2");
  // The password is printed before the command fails, so output was there to leak. The reason must
  // carry the exit status alone.
  a.passwordCommand = "echo hunter2; exit 3";
  EXPECT_FALSE(fetchPassword(a, pw, reason));
  EXPECT_NE(reason.find("exit status 3"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("hunter2"), std::string::npos);
  // The command succeeds with no output, which still counts as a failure, not as an empty
  // password.
  a.passwordCommand = "true";
  EXPECT_FALSE(fetchPassword(a, pw, reason));
  EXPECT_NE(reason.find("printed nothing"), std::string::npos);
}

// The same multistatus whatever prefixes (or default namespace) it uses.
TEST(DavXml, NamespacesNotPrefixesDecide) {
  // The forms use a D prefix, a default namespace with CDATA, and an x prefix with D bound to
  // another namespace. In the last, the "wrong" D:getetag must be ignored, and so must the
  // displayname, which sits in a 404 propstat.
  const char* forms[] = {
      R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">
         <D:response><D:href>/b/a.vcf</D:href><D:propstat><D:prop><D:getetag>"e1"</D:getetag>
         <C:address-data>BEGIN:VCARD&#13;
END:VCARD</C:address-data></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
         <D:response><D:href>/b/gone.vcf</D:href><D:status>HTTP/1.1 404 Not Found</D:status></D:response>
         <D:sync-token>http://x/sync/7</D:sync-token></D:multistatus>)",
      R"(<multistatus xmlns="DAV:"><response><href>/b/a.vcf</href><propstat><prop><getetag>"e1"</getetag>
         <card:address-data xmlns:card="urn:ietf:params:xml:ns:carddav"><![CDATA[BEGIN:VCARD)" "\r\n" R"(END:VCARD]]></card:address-data>
         </prop><status>HTTP/1.1 200 OK</status></propstat></response>
         <response><href>/b/gone.vcf</href><status>HTTP/1.1 404 Not Found</status></response>
         <sync-token>http://x/sync/7</sync-token></multistatus>)",
      R"(<x:multistatus xmlns:x="DAV:" xmlns:D="urn:not-dav"><x:response><x:href>/b/a.vcf</x:href>
         <x:propstat><x:prop><x:getetag>"e1"</x:getetag><D:getetag>"wrong"</D:getetag>
         <y:address-data xmlns:y="urn:ietf:params:xml:ns:carddav">BEGIN:VCARD&#13;
END:VCARD</y:address-data></x:prop><x:status>HTTP/1.1 200 OK</x:status></x:propstat>
         <x:propstat><x:prop><x:displayname>no</x:displayname></x:prop><x:status>HTTP/1.1 404 Not Found</x:status></x:propstat>
         </x:response><x:response><x:href>/b/gone.vcf</x:href><x:status>HTTP/1.1 404 Not Found</x:status></x:response>
         <x:sync-token>http://x/sync/7</x:sync-token></x:multistatus>)",
  };
  for (const char* f : forms) {
    Multistatus ms;
    std::string err;
    ASSERT_TRUE(parseMultistatus(f, ms, err)) << err;
    ASSERT_EQ(ms.responses.size(), 2u);
    EXPECT_EQ(ms.responses[0].href, "/b/a.vcf");
    EXPECT_EQ(ms.responses[0].etag, "\"e1\"");  // quotes kept
    // (XML folds a raw CR LF to LF, in CDATA too; the vCard reader takes both.)
    std::string data = ms.responses[0].addressData;
    // The &#13; reference keeps its CR through XML parsing, whereas the raw one in the CDATA form
    // is folded away. Dropping CR makes all three forms comparable.
    std::erase(data, '\r');
    EXPECT_EQ(data, "BEGIN:VCARD\nEND:VCARD");
    EXPECT_TRUE(ms.responses[0].displayName.empty());
    // This response has a status of its own and no propstat, which is how a sync report lists a
    // removed member.
    EXPECT_EQ(ms.responses[1].status, 404);
    ASSERT_TRUE(ms.syncToken);
    EXPECT_EQ(*ms.syncToken, "http://x/sync/7");
    // Read as it arrives, in pieces of any size: the same responses.
    for (size_t step : {size_t(1), size_t(7)}) {
      // Step 1 splits every tag, reference and text run; step 7 moves the cuts to other places.
      std::vector<DavResponse> got;
      MultistatusReader rd([&](DavResponse&& x) { got.push_back(std::move(x)); });
      std::string_view all(f);
      bool fed = true;
      // The last piece is cut to what remains: 20 bytes at step 7 go in as 7, 7 and 6. Feeding
      // stops at the first refusal, and finish is then not called.
      for (size_t i = 0; i < all.size() && fed; i += step) fed = rd.feed(all.data() + i, std::min(step, all.size() - i));
      ASSERT_TRUE(fed && rd.finish(err)) << err;
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].href, "/b/a.vcf");
      EXPECT_EQ(got[0].etag, "\"e1\"");
      EXPECT_EQ(got[0].addressData, ms.responses[0].addressData);
      EXPECT_EQ(got[1].status, 404);
      // The token follows the responses in these documents, so it is compared only after the whole
      // text has been read.
      EXPECT_EQ(rd.syncToken(), ms.syncToken);
    }
  }
}

// DAV:sync-token as a property of the collection (RFC 6578 section 4), as a
// PROPFIND Depth 0 answers it: taken from the 200 propstat only.
TEST(DavXml, SyncTokenProperty) {
  Multistatus ms;
  std::string err;
  ASSERT_TRUE(parseMultistatus(R"(<?xml version="1.0"?><t:multistatus xmlns:t="DAV:"><t:response><t:href>/b/</t:href>
      <t:propstat><t:prop><t:sync-token> http://x/sync/9 </t:sync-token></t:prop><t:status>HTTP/1.1 200 OK</t:status></t:propstat>
      </t:response><t:response><t:href>/c/</t:href><t:propstat><t:prop><t:sync-token>stale</t:sync-token></t:prop>
      <t:status>HTTP/1.1 404 Not Found</t:status></t:propstat></t:response></t:multistatus>)",
                               ms, err))
      << err;
  ASSERT_EQ(ms.responses.size(), 2u);
  // The blanks around the token in the XML are trimmed.
  EXPECT_EQ(ms.responses[0].syncToken, "http://x/sync/9");
  EXPECT_TRUE(ms.responses[1].syncToken.empty());
  EXPECT_FALSE(ms.syncToken);  // not the report's own token
}

TEST(DavXml, ErrorsAndOtherDocuments) {
  Multistatus ms;
  std::string err;
  // Well-formed XML is not enough; the root element must be a DAV multistatus.
  EXPECT_FALSE(parseMultistatus("<html><body>proxy error</body></html>", ms, err));
  EXPECT_FALSE(parseMultistatus("<multistatus/>", ms, err));  // no namespace: not DAV
  // Prefix and element names are the same in both calls. Only the namespace bound to e differs,
  // and it decides.
  EXPECT_TRUE(hasDavError(R"(<e:error xmlns:e="DAV:"><e:valid-sync-token/></e:error>)", "valid-sync-token"));
  EXPECT_FALSE(hasDavError(R"(<e:error xmlns:e="urn:x"><e:valid-sync-token/></e:error>)", "valid-sync-token"));
  // An answer that declares entities is refused, before anything they
  // stand for is read: a file, text, elements, or gigabytes of text.
  std::string laughs = R"(<!ENTITY l0 "lollollollollollollollollollol">)";
  // Each level refers ten times to the one below, so l1 stands for ten copies of l0 and l9 for a
  // billion.
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  const std::string declared[][2] = {
      {R"(<!ENTITY x SYSTEM "file:///etc/passwd">)", "&x;"},
      {R"(<!ENTITY t "injected">)", "&t;"},
      {R"(<!ENTITY r "<m:response><m:href>/evil</m:href></m:response>">)", "&r;"},
      {laughs, "&l9;"},
  };
  for (const auto& [decl, use] : declared) {
    // The reference is placed twice, inside getetag and directly under multistatus, so that an
    // expansion to text would show in the ETag and one to elements as an extra response.
    std::string doc = R"(<?xml version="1.0"?><!DOCTYPE m:multistatus [)" + decl +
                      R"(]><m:multistatus xmlns:m="DAV:"><m:response><m:href>/a</m:href><m:propstat><m:prop><m:getetag>)" +
                      use + "</m:getetag></m:prop></m:propstat></m:response>" + use + "</m:multistatus>";
    EXPECT_FALSE(parseMultistatus(doc, ms, err)) << decl;
    // Not even the response for /a, which is complete apart from the reference, is handed over.
    EXPECT_TRUE(ms.responses.empty());
  }
  // A document type without entities is no reason to refuse.
  EXPECT_TRUE(parseMultistatus(R"(<?xml version="1.0"?><!DOCTYPE m:multistatus><m:multistatus xmlns:m="DAV:">
      <m:response><m:href>/a</m:href></m:response></m:multistatus>)", ms, err)) << err;
}

TEST(Http, PlainHttpOnlyToLoopbackUnlessAllowed) {
  // The false withholds permission for plain http to hosts other than this machine.
  HttpClient strict("u", "pw", false);
  HttpResponse r;
  std::string err;
  EXPECT_FALSE(strict.send("GET", "http://dav.example.org/", "", {}, r, err));
  EXPECT_NE(err.find("plain http to http://dav.example.org is refused"), std::string::npos) << err;
  EXPECT_EQ(err.find("pw"), std::string::npos);
  EXPECT_EQ(strict.requests(), 0);  // refused before anything is sent
  EXPECT_FALSE(strict.send("GET", "ftp://dav.example.org/", "", {}, r, err));
  // A URL with a user name and password in it is refused even over https, and the error must not
  // repeat them.
  EXPECT_FALSE(strict.send("GET", "https://ann:pw@dav.example.org/", "", {}, r, err));
  EXPECT_EQ(err.find("pw@"), std::string::npos);
  EXPECT_TRUE(HttpClient::isLoopbackUrl("http://127.0.0.1:5232/"));
  EXPECT_TRUE(HttpClient::isLoopbackUrl("http://localhost/"));
  EXPECT_TRUE(HttpClient::isLoopbackUrl("http://[::1]:80/"));
  // The whole host has to match: this one merely begins with the loopback address and is an
  // ordinary DNS name.
  EXPECT_FALSE(HttpClient::isLoopbackUrl("http://127.0.0.1.example.org/"));
  // An absolute path replaces the base's path and keeps scheme, host and port. A relative name
  // goes after the base's last slash, so a collection URL needs its trailing slash to keep "b" in
  // the result.
  EXPECT_EQ(HttpClient::resolve("http://h:1/a/b/", "/c/d.vcf"), "http://h:1/c/d.vcf");
  EXPECT_EQ(HttpClient::resolve("http://h:1/a/b/", "d.vcf"), "http://h:1/a/b/d.vcf");
}

}  // namespace
