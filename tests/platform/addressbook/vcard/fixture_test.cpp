// The shared real-world fixtures: key facts of a sample of files from every
// source, a sweep over all files (each reads and survives a round trip),
// and robustness against cut and damaged input.
#include "support.h"

#include <gtest/gtest.h>

#include <random>

using vcard_test::field;

namespace {

// GTEST_SKIP returns from the function it stands in, so the macro has to be a statement of the
// test body itself, ahead of the first fixture read; inside a helper it would leave only the
// helper. The macro ends without a semicolon, so the use site supplies it and could stream more
// text into the message.
#define REQUIRE_FIXTURES()                                                                   \
  if (!vcard_test::haveFixtures())                                                           \
  GTEST_SKIP() << "shared vCard fixtures not found at " << vcard_test::fixtureDir().string() \
               << " (the ../shared folder next to the repository)"

// One expectation, resolved in KeyFacts: the file is read whole, the card is picked by its
// position, and the text that field() gives for the path must equal the expected text.
struct Fact {
  // Path below the fixture folder, with the source's folder first. It also serves as the cache key
  // in KeyFacts, so rows of one file must spell it the same way to share one read.
  const char* file;
  // Counted from 0 in the order readAllVCards returns the cards: card 3 of John_Doe_ANDROID.vcf is
  // the fourth of its six.
  int card;
  // Dotted path that field() resolves: a property name, then an entry index from 0, then a part of
  // that entry, as in Address.1.Street. A property can also be asked for its count or primary. In
  // John_Doe_MAC_ADDRESS_BOOK.vcf Phone.count is 7, so Phone.6.label names the last entry.
  const char* path;
  // Text, also for numbers and dates. Non-ASCII values are spelled as UTF-8 bytes, and a literal
  // is broken off after a hex escape when the next character is itself a hex digit: an escape
  // takes in all hex digits that follow, so \x89 directly before the digit 1 would be read as
  // \x891.
  const char* expected;
};

// What each file carries, one fact per row.
const Fact kFacts[] = {
    // 3.0 with item groups, phonetics, a photo on indented lines.
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "Last", "Doe"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "Middle", "Richter,James"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "Title", "Mr."},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "FirstPhonetic", "Jon"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "Email.0.label", "_$!<Work>!$_"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "Phone.count", "7"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "Phone.3.label", "_$!<HomeFAX>!$_"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "Phone.6.label", "AssistantPhone"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "Address.1.Street",
     "Street4\nBuilding 6\nFloor 8"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "URLs.0", "http://www.ibm.com"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "URLs.0.label", "_$!<HomePage>!$_"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "Birthday", "2012-06-06 12:00:00"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "ABRelatedNames.0.label", "Spouse"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "image.head", "ffd8ffe0"},
    {"ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf", 0, "UID",
     "6B29A774-D124-4822-B8D0-2780EC117F60:ABPerson"},
    // Phone export with CR CR LF and a folded 3.0 photo.
    {"ez-vcard/John_Doe_IPHONE.vcf", 0, "Middle", "Richter James"},
    {"ez-vcard/John_Doe_IPHONE.vcf", 0, "image.head", "ffd8ffe0"},
    {"android-vcard/v30_ios_613_multiline.vcf", 0, "URLs.0.label", "_$!<HomePage>!$_"},
    {"android-vcard/v30_ios_613_multiline.vcf", 0, "Phone.0.label", "_$!<Mobile>!$_"},
    // Web address book exports.
    {"ez-vcard/gmail-single2.vcf", 0, "Phone.count", "11"},
    {"ez-vcard/gmail-single2.vcf", 0, "Phone.8.label", "GRAND_CENTRAL"},
    {"ez-vcard/gmail-single2.vcf", 0, "Phone.5.label", "_$!<Main>!$_"},
    {"ez-vcard/gmail-single2.vcf", 0, "ABRelatedNames.count", "16"},
    {"ez-vcard/gmail-single2.vcf", 0, "ABRelatedNames.2.label", "_$!<Child>!$_"},
    {"ez-vcard/gmail-single2.vcf", 0, "ABDate.0.label", "_$!<Anniversary>!$_"},
    {"ez-vcard/gmail-single2.vcf", 0, "ABDate.0", "1930-03-20 12:00:00"},
    {"ez-vcard/gmail-single2.vcf", 0, "URLs.2.label", "BLOG"},
    {"ez-vcard/gmail-single2.vcf", 0, "InstantMessage.0.service", "GoogleTalkInstant"},
    {"ez-vcard/gmail-single2.vcf", 0, "AIMInstant.0", "IM3"},
    {"ez-vcard/gmail-single2.vcf", 0, "Note", "note line 1\nnote line 2\nCustomField: field value"},
    {"ez-vcard/gmail-single.vcf", 0, "Address.0.Street", "123 Home St\nHome City, HM 12345"},
    {"ez-vcard/gmail-single.vcf", 0, "ICQInstant.0", "123456789"},
    {"ez-vcard/John_Doe_GMAIL.vcf", 0, "ABRelatedNames.0", "Jenny"},
    // 2.1 with quoted-printable, soft breaks and base64 blocks.
    {"ez-vcard/outlook-2003.vcf", 0, "Note",
     "This is the note field!!\nSecond line\n\nThird line is empty\n"},
    {"ez-vcard/outlook-2003.vcf", 0, "Organization", "Company, The"},
    {"ez-vcard/outlook-2003.vcf", 0, "Address.0.Street", "123 Main St\nTheOffice"},
    {"ez-vcard/outlook-2003.vcf", 0, "Birthday", "1980-03-21 12:00:00"},
    {"ez-vcard/outlook-2007.vcf", 0, "Note",
     "This is the NOTE field\t\nI assume it encodes this text inside a NOTE vCard type.\n"
     "But I'm not sure because there's text formatting going on here.\nIt does not preserve the "
     "formatting"},
    {"ez-vcard/outlook-2007.vcf", 0, "ABDate.0", "2012-08-01 12:00:00"},
    {"ez-vcard/outlook-2007.vcf", 0, "image.head", "ffd8ffe0"},
    {"ez-vcard/John_Doe_MS_OUTLOOK.vcf", 0, "ABRelatedNames.0.label", "_$!<Manager>!$_"},
    {"ez-vcard/John_Doe_ANDROID.vcf", 3, "Last",
     "\xC3\x91 \xC3\x91 \xC3\x91 \xC3\x91 \xC3\x91 \xC3\x91 \xC3\x91 \xC3\x91 \xC3\x91 \xC3\x91 "
     "\xC3\x91"},
    {"ez-vcard/John_Doe_ANDROID.vcf", 3, "Phone.count", "4"},
    {"ez-vcard/John_Doe_BLACK_BERRY.vcf", 0, "image.head", "ffd8ffe1"},
    {"ez-vcard/John_Doe_BLACK_BERRY.vcf", 0, "Phone.0.label", "_$!<Mobile>!$_"},
    {"android-vcard/v21_complicated.vcf", 0, "Note",
     "The following note is the example from RFC 2045.\nNow's the time for all folk to come to the "
     "aid of their country."},
    {"android-vcard/v21_complicated.vcf", 0, "ABDepartment", "Sales Dept.;Manager, Fish keeper"},
    {"android-vcard/v21_complicated.vcf", 0, "image.head", "ffd8ffe1"},
    {"android-vcard/v21_japanese_2.vcf", 0, "Last", "\xE5\xAE\x89\xE8\x97\xA4"},
    {"android-vcard/v21_japanese_2.vcf", 0, "First",
     "\xE3\x83\xAD\xE3\x82\xA4\xE3\x83\x89"
     "1"},
    {"android-vcard/v21_japanese_2.vcf", 0, "Note", "\xE3\x83\xA1\xE3\x83\xA2"},
    {"android-vcard/v21_japanese_2.vcf", 0, "Address.0.ZIP", "150-8512"},
    {"android-vcard/v21_japanese_2.vcf", 0, "LastPhonetic",
     "\xEF\xBD\xB1\xEF\xBE\x9D\xEF\xBE\x84\xEF\xBE\x9E\xEF\xBD\xB3"},
    {"android-vcard/v21_backslash.vcf", 0, "First", "A;B\\"},
    {"android-vcard/v21_backslash.vcf", 0, "Suffix", ":E"},
    {"android-vcard/v21_adr_multiple_line.vcf", 0, "Address.1.Street",
     "Hermann v. Brevern\n9999999\nPackstation 999"},
    {"android-vcard/v21_adr_multiple_line.vcf", 0, "Birthday", "2008-12-03 12:00:00"},
    {"android-vcard/v30_comma_separated.vcf", 0, "Phone.count", "1"},
    {"android-vcard/v40_sort_as.vcf", 0, "Last", "\xE5\xAE\x89\xE8\x97\xA4"},
    {"android-vcard/v21_im.vcf", 0, "InstantMessage.0.username", "hhh@gmail.com"},
    {"evolution-data-server/12.vcf", 0, "Last", "Br\xC3\xBCning"},
    {"evolution-data-server/12.vcf", 0, "Address.0.State", "Baden-W\xC3\xBCrttemberg"},
    {"evolution-data-server/13.vcf", 0, "Address.0.City", "Semicolon;way"},
    {"evolution-data-server/13.vcf", 0, "Phone.0.label", "_$!<Work>!$_"},
    {"evolution-data-server/13.vcf", 0, "Email.0", "Frank_Dawson@Lotus.com"},
    {"evolution-data-server/13.vcf", 0, "Address.1.Street", "Evil backslash \\ way"},
    {"evolution-data-server/5.vcf", 0, "First",
     "\xE5\x8D\x81\xE5\x9F\x8E\xE7\x9B\xAE\xE7\xAE\xA1\xE7\x90\x86\xE5\xA4\xA7\xE5\x9E\x8B\xE7\x9F"
     "\xA5\xE5\xBA\xA7"},
    {"evolution-data-server/4.vcf", 0, "Address.primary", "1"},
    {"evolution-data-server/photo-1.vcf", 0, "image.head", "89504e47"},
    {"kcontacts/vcard10.vcf", 3, "Note",
     "Sprechzeiten:\nMo   8\xE2\x80\x93"
     "12, 15\xE2\x80\x93"
     "18\nDi     8\xE2\x80\x93"
     "12\nMi    8\xE2\x80\x93"
     "12, 14\xE2\x80\x93"
     "15\nDo 14\xE2\x80\x93"
     "19\nFr     8\xE2\x80\x93"
     "12"},
    {"kcontacts/vcard10.vcf", 1, "URLs.0", "http://some-webseite.com"},
    {"kcontacts/vcard3.vcf", 0, "Email.0", "geiseri@yahoo.com"},
    {"kcontacts/vcard8.vcf", 0, "Note", "line one\nline two\nline three\n"},
    {"kcontacts/vcard9.vcf", 0, "Last",
     "123\xE3\x84\x93\xE3\x84\x95\xE3\x84\x96"
     "bcde\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4"
     "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB1\xCE\xB2\xCE\xB3\xCE"
     "\xB4\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4"
     "\xCE\xB1\xCE\xB2\xE3\x84\xA4\xE3\x84\x93\xE3\x84\x95\xE3\x84\x96"},
    {"kcontacts/vcardwithitemasapplesupport.vcf", 0, "Address.0.label", "_$!<Work>!$_"},
    {"ical.js/vcard21_encoding.vcf", 0, "Note",
     "This is a test with speci\xC3\xA4l ch\xC3\xA4racters and a line that is quite long and "
     "needs to be wrapped according to the Quoted-Printable encoding rules."},
    {"ical.js/vcard21_type_params.vcf", 0, "Phone.0.label", "_$!<Work>!$_"},
    {"ical.js/escape_semicolon.vcf", 0, "Phone.2", "205246;;,;"},
    {"ical.js/escape_semicolon.vcf", 0, "Phone.2.label", "_$!<WorkFAX>!$_"},
    {"ical.js/vcard3.vcf", 0, "Address.0.Street", "123 Main Street"},
    {"ical.js/vcard3.vcf", 0, "Organization", "ABC, Inc."},
    {"ical.js/vcard3.vcf", 0, "Email.primary", "2"},
    // Calendar-server cards: groups, companies, large photos.
    {"apple-ccs-calendarserver/7.vcf", 0, "group", "yes"},
    {"apple-ccs-calendarserver/7.vcf", 0, "GroupName", "Top Group"},
    {"apple-ccs-calendarserver/7.vcf", 0, "members.count", "4"},
    {"apple-ccs-calendarserver/7.vcf", 1, "members.1", "FCBA0FA3-00B2-4C95-B4EC-4CCC4843F8B1"},
    {"apple-ccs-calendarserver/7.vcf", 4, "ABPersonFlags", "1"},
    {"apple-ccs-calendarserver/F0A6918D-8E09-43FA-9684-226810B8A96F.vcf", 0, "ABPersonFlags", "1"},
    {"apple-ccs-calendarserver/F0A6918D-8E09-43FA-9684-226810B8A96F.vcf", 0, "image.head",
     "ffd8ffe0"},
    {"apple-ccs-calendarserver/AFBB77B8-0438-4825-A1DB-A75D76B6C3A8.vcf", 0,
     "Address.0.CountryCode", "us"},
    {"apple-ccs-calendarserver/AFBB77B8-0438-4825-A1DB-A75D76B6C3A8.vcf", 0, "Note",
     " Many customer fields are added"},
    {"apple-ccs-calendarserver/AFBB77B8-0438-4825-A1DB-A75D76B6C3A8.vcf", 0, "AIMInstant.0.label",
     "_$!<Work>!$_"},
    {"apple-ccs-calendarserver/3765A955-1B96-41EA-994D-335192BEDCCD.vcf", 0, "YahooInstant.0",
     "saeko.where@example.com"},
    {"apple-ccs-calendarserver/44EE78BF-8814-4471-899C-92280CEFB098.vcf", 0, "Last",
     "\xC5\x9Auterry"},
    {"apple-ccs-calendarserver/8424B7F0-C878-4722-B522-EBB07CF48AD7.vcf", 0, "uid",
     "8424B7F0-C878-4722-B522-EBB07CF48AD7"},
    {"roundcube/apple.vcf", 0, "Organization", "Apple Computer AG"},
    {"roundcube/apple.vcf", 0, "Address.0.City", "Wallisellen-Z\xC3\xBCrich"},
    {"roundcube/apple.vcf", 0, "image.head", "ffd8ffe0"},
    {"roundcube/utf-16_sample.vcf", 0, "Last",
     "\xC4\xBD"
     "daMont\xC3\xA9"},
    {"roundcube/utf-16_sample.vcf", 0, "Address.0.Country", "Per\xC3\xBA"},
    {"roundcube/thebat.vcf", 0, "Email.0", "piotr.iksinski@somedomain.com"},
    {"roundcube/johndoe.vcf", 0, "Last", "Do\xC3\xAB"},
    {"roundcube/johndoe.vcf", 0, "Email.primary", "1"},
    // 4.0.
    {"ez-vcard/rfc6350-example.vcf", 0, "BirthdayComponents", "0-2-3"},
    {"ez-vcard/rfc6350-example.vcf", 0, "Phone.1.label", "_$!<Mobile>!$_"},
    {"ez-vcard/rfc6350-example.vcf", 0, "Address.0.Street", "2875 Laurier\nSuite D2-630"},
    {"ez-vcard/fullcontact.vcf", 0, "InstantMessage.1.service", "SkypeInstant"},
    {"ez-vcard/fullcontact.vcf", 0, "Email.2.label", "school"},
    {"ez-vcard/issue114.vcf", 0, "Phone.0.label", "_$!<Mobile>!$_"},
    {"ez-vcard/issue114.vcf", 0, "Phone.primary", "0"},
    {"ez-vcard/issue114.vcf", 0, "Address.0.City", "Bad Homburg"},
    {"khard/photov4.vcf", 0, "image.head", "89504e47"},
    {"khard/text-bday.vcf", 0, "Birthday", "<none>"},
    {"node-vcf/vcard-4.0.vcf", 0, "Address.0.Street", "100 Waters Edge"},
    {"node-vcf/xing.vcf", 0, "Address.0.City", "City Name"},
    {"node-vcf/xing.vcf", 0, "Address.count", "1"},
    {"node-vcf/empty-lines.vcf", 0, "Address.0.Street",
     "Heidestra\xC3\x9F"
     "e 17"},
    {"node-vcf/empty-lines.vcf", 0, "Phone.count", "2"},
    // Sync tools.
    {"vcard4android/allfields-vcard3.vcf", 0, "Email.1.label", "@work"},
    {"vcard4android/allfields-vcard3.vcf", 0, "Address.1.label", "Monkey Tree"},
    {"vcard4android/allfields-vcard3.vcf", 0, "InstantMessage.0.label", "MyIM"},
    {"vcard4android/allfields-vcard3.vcf", 0, "ABDate.1.label", "Custom Date"},
    {"vcard4android/unknown-properties-with-labels.vcf", 0, "extra.0", "item1.X-Unknown:TestValue"},
    {"radicale/contact4-with-bday-no-year.vcf", 0, "BirthdayComponents", "0-1-1"},
    {"radicale/broken-vcards.vcf", 1, "Email.0", "test-misses-N-or-FN@example1.com"},
    {"radicale/vcard-quoted-printable1.vcf", 0, "Last", "\xE9\xBB\x84"},
    {"thunderbird/export.vcf", 1, "Note", "here's some unicode text\xE2\x80\xA6"},
    {"thunderbird/export.vcf", 1, "Last", "two"},
};

// Goes through the table row by row and reads a file only when a row first names it. A wrong value
// is reported and the rows after it still run; a card that is not there ends the test.
TEST(Fixtures, KeyFacts) {
  REQUIRE_FIXTURES();
  // Keyed by std::string, so that rows match by the file's name; a const char* key would compare
  // addresses, and equal literals need not share one.
  std::map<std::string, std::vector<ab::VCardPerson>> cache;
  for (const Fact& f : kFacts) {
    auto it = cache.find(f.file);
    if (it == cache.end())
      it = cache.emplace(f.file, ab::readAllVCards(vcard_test::fixture(f.file))).first;
    // A reference suffices, as the elements of a std::map stay in place when later rows add files.
    const auto& cards = it->second;
    // ASSERT, since the next statement indexes with this number. The cast also catches a negative
    // card: -1 becomes the largest size_t and fails the comparison.
    ASSERT_LT(size_t(f.card), cards.size()) << f.file;
    // The dump of the whole card goes into the failure message, so that a value that landed under
    // another property or entry can be found there.
    EXPECT_EQ(field(cards[size_t(f.card)], f.path), f.expected)
        << f.file << " card " << f.card << " " << f.path << "\n"
        << vcard_test::dump(cards[size_t(f.card)]);
  }
}

// KeyFacts only proves that the cards its rows name exist. The exact totals here also fail when a
// reader splits one card in two or returns an extra one, as for broken-vcards.vcf, where exactly 2
// are expected.
TEST(Fixtures, CardCounts) {
  REQUIRE_FIXTURES();
  const std::pair<const char*, size_t> counts[] = {
      {"apple-ccs-calendarserver/7.vcf", 5}, {"kcontacts/vcard10.vcf", 5},
      {"ez-vcard/John_Doe_ANDROID.vcf", 6},  {"radicale/broken-vcards.vcf", 2},
      {"thunderbird/export.vcf", 2},
  };
  for (const auto& [file, n] : counts)
    EXPECT_EQ(ab::readAllVCards(vcard_test::fixture(file)).size(), n) << file;
}

// Every file reads, and every card survives writing and reading again.
TEST(Fixtures, EveryFileReadsAndRoundTrips) {
  REQUIRE_FIXTURES();
  auto files = vcard_test::allFixtures();
  // Without a lower bound an empty or partly copied folder would let the loop below pass having
  // checked little or nothing. 50 is a floor and not the exact number, so files can be added
  // without touching it.
  ASSERT_GE(files.size(), 50u);
  for (const auto& file : files) {
    std::string data = vcard_test::fixture(file);
    auto cards = ab::readAllVCards(data);
    // Must come before the use of cards[0] below, which an empty result would not have.
    ASSERT_FALSE(cards.empty()) << file;
    // The single-card reader has to agree with the reader of all cards on which card comes first
    // and on its properties.
    auto first = ab::readVCard(data);
    ASSERT_TRUE(first) << file;
    // The null pointer stands where the round-trip checks below pass a string for the reason of a
    // mismatch; here only the verdict is used.
    EXPECT_TRUE(vcard_test::sameProps(first->props, cards[0].props, nullptr)) << file;
    for (size_t i = 0; i < cards.size(); ++i) {
      const ab::VCardPerson& p = cards[i];
      // First round trip, in the writer's default version. The text is kept, as it is both read
      // back and compared with a second writing below.
      std::string out = ab::writeVCard(p);
      auto back = ab::readVCard(out);
      // Guards the dereferences that follow. As an ASSERT it leaves the whole test, so the
      // remaining cards and files go unchecked after such a failure.
      ASSERT_TRUE(back) << file << " card " << i << "\n" << out;
      std::string why;
      EXPECT_TRUE(vcard_test::sameProps(p.props, back->props, &why))
          << file << " card " << i << ": " << why << "\n"
          << out << "\n--- read back:\n"
          << vcard_test::dump(*back);
      // The lines read back are held against what writtenExtras derives from p, not against
      // p.extras directly. Extras are not covered by the comparison of props, and neither are the
      // image, group flag, members and uid checked next.
      EXPECT_EQ(back->extras, vcard_test::writtenExtras(p))
          << file << " card " << i << "\n"
          << out;
      EXPECT_EQ(back->image, p.image) << file << " card " << i;
      EXPECT_EQ(back->isGroup, p.isGroup) << file << " card " << i;
      EXPECT_EQ(back->memberUIDs, p.memberUIDs) << file << " card " << i;
      EXPECT_EQ(back->uid, p.uid) << file << " card " << i;
      // Writing what was read back must give the same text byte for byte. This catches drift that
      // equal values would hide, such as another order of lines or an escape that grows with each
      // pass.
      EXPECT_EQ(ab::writeVCard(*back), out) << file << " card " << i;
      // The same values through the 4.0 writer.
      std::string out4 = ab::writeVCard(p, ab::VCardVersion::v4_0);
      auto back4 = ab::readVCard(out4);
      // The 4.0 pass starts again from p and not from the card read back above, so a loss in one
      // version cannot mask or cause a failure in the other.
      ASSERT_TRUE(back4) << file << " card " << i << "\n" << out4;
      EXPECT_TRUE(vcard_test::sameProps(p.props, back4->props, &why))
          << file << " card " << i << " (4.0): " << why << "\n"
          << out4 << "\n--- read back:\n"
          << vcard_test::dump(*back4);
      // The 4.0 pass compares props, image, group flag and members; extras, uid and the second
      // writing are checked for the default version only.
      EXPECT_EQ(back4->image, p.image) << file << " card " << i << " (4.0)";
      EXPECT_EQ(back4->isGroup, p.isGroup) << file << " card " << i << " (4.0)";
      EXPECT_EQ(back4->memberUIDs, p.memberUIDs) << file << " card " << i << " (4.0)";
    }
  }
}

// Reads must stay within the data whatever it holds: cut every file at
// many points, damage bytes, and feed noise. (The ASan build checks the
// memory side; here every result must at least be a well-formed person.)
void readAnything(const std::string& data) {
  // Damaged input may well give no card at all. That is accepted: the loop then has nothing to do,
  // and the test is that the call returned.
  auto all = ab::readAllVCards(data);
  for (const auto& p : all) {
    std::string out = ab::writeVCard(p);
    // Whatever the reader accepted must be writable as a card the reader takes again; the values
    // are not compared. ASSERT returns from this helper only, so the caller goes on with its next
    // input after recording the failure.
    ASSERT_TRUE(ab::readVCard(out)) << out;
  }
  (void)ab::readVCard(data);
}

// Each cut gives two inputs, the part before it and the part after it, so a card is met both
// without its end and without its beginning.
TEST(Robustness, TruncatedFixtures) {
  REQUIRE_FIXTURES();
  for (const auto& file : vcard_test::allFixtures()) {
    std::string data = vcard_test::fixture(file);
    // Every byte of the smaller files, 150 points of the larger.
    size_t step = data.size() <= 2500 ? 1 : data.size() / 150;
    // The step is never 0: files up to 2500 bytes use 1, and larger ones at least 2501 / 150 = 16.
    // Because of the rounding down, 150 is approximate: 3000 bytes give step 20 and 150 cuts, 2501
    // bytes give step 16 and 157 cuts. Cut 0 feeds the empty string and the whole file.
    for (size_t cut = 0; cut < data.size(); cut += step) {
      readAnything(data.substr(0, cut));
      readAnything(data.substr(cut));
    }
  }
}

TEST(Robustness, DamagedFixtures) {
  REQUIRE_FIXTURES();
  // The fixed seed makes a failure repeatable. The whole test draws from this one generator, so
  // adding a file, or an extra draw anywhere, changes the damage done to everything after it.
  std::mt19937 rng(12345);
  // Characters with a meaning in the format (line ends, separators, escapes, folding blanks), plus
  // a NUL, a byte that never occurs in UTF-8 and the lead byte of a two-byte sequence. The
  // elements are single bytes in a braced list with no terminator, so sizeof specials is their
  // number.
  const char specials[] = {'\r', '\n', ':',  ';',  '=',    '\\',   '"', ',',
                           '^',  ' ',  '\t', '\0', '\xFF', '\xC3', '.'};
  for (const auto& file : vcard_test::allFixtures()) {
    std::string data = vcard_test::fixture(file);
    // An empty string would make the remainder by d.size() below a division by zero.
    if (data.empty()) continue;
    for (int round = 0; round < 20; ++round) {
      // Every round damages a new copy of the intact file; only the 1 to 8 edits of one round add
      // up.
      std::string d = data;
      int edits = 1 + int(rng() % 8);
      for (int k = 0; k < edits; ++k) {
        // Drawn anew for each edit, because erasing and inserting change the length; the position
        // always lies within the current string.
        size_t at = rng() % d.size();
        switch (rng() % 3) {
          case 0:
            d[at] = specials[rng() % sizeof specials];
            break;
          case 1:
            // Removes 1 to 16 bytes. std::string::erase stops at the end of the string, so with 10
            // bytes, position 7 and a length of 16 only the last 3 go.
            d.erase(at, 1 + rng() % 16);
            break;
          default:
            d.insert(at, 1, specials[rng() % sizeof specials]);
        }
        // Erasing can take everything from a short string, for instance 5 bytes at position 0 with
        // a length of 5 or more. One byte is put back so that the next edit has a nonzero size to
        // divide by.
        if (d.empty()) d = "x";
      }
      readAnything(d);
    }
  }
}

// Needs no fixture folder, so this robustness check still runs where the others are skipped.
TEST(Robustness, RandomBytes) {
  std::mt19937 rng(777);
  // Mostly fragments that open something and leave it unfinished: a quote, a quoted-printable
  // value, a base64 block, a group prefix. Plain random bytes would hardly ever spell BEGIN:VCARD
  // and so would seldom get as far as the parsing of properties.
  const std::string pieces[] = {"BEGIN:VCARD\r\n",
                                "END:VCARD\r\n",
                                "VERSION:2.1\r\n",
                                "N;ENCODING=QUOTED-PRINTABLE:=",
                                "=\r\n",
                                "PHOTO;BASE64:\r\n",
                                " ",
                                "\\",
                                ";TYPE=\"",
                                "item1.",
                                "X-ABLabel:",
                                "ADR:;;",
                                "\r",
                                "\n",
                                "=C3",
                                "^",
                                "BDAY:--",
                                "TEL;TYPE=",
                                "data:",
                                ","};
  for (int round = 0; round < 3000; ++round) {
    std::string d;
    // From 0 to 39 parts, so some rounds feed the empty string.
    int n = int(rng() % 40);
    for (int k = 0; k < n; ++k) {
      // About half of the parts are fragments and half single bytes of any value, which puts noise
      // between and inside otherwise plausible lines.
      if (rng() % 2)
        d += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
      else
        d.push_back(char(rng() % 256));
    }
    readAnything(d);
  }
  // UTF-16 sniffing with odd lengths and lone surrogates.
  for (std::string d : {std::string("\xFE\xFF\xD8\x00", 4), std::string("\xFF\xFE\x00\xDC", 4),
                        std::string("\0B\0E\0G\0", 7), std::string("B\0E\0G\0I", 7)})
    readAnything(d);
}

}  // namespace
