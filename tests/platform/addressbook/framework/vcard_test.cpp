// vCard through ABPerson: reading, writing, round trips and the shared
// real-world fixtures.
#include "support.h"

#include "../vcard/support.h"
#include "vcard/vcard.h"

#include <dirent.h>
#include <fstream>
#include <sstream>

using namespace abtest;

namespace {

// Takes the length from the string and not from a terminator, so data with embedded zero bytes,
// such as the UTF-16 card below, arrives complete.
NSData* bytes(const std::string& s) { return NSData::dataWithBytesLength(s.data(), s.size()); }

std::string contents(NSData* d) {
  return std::string(static_cast<const char*>(d->bytes()), d->length());
}

// Values with multi-value identifiers replaced by the entry's index, so that
// two reads of a card compare equal.
ab::Value normalized(const ab::Value& v) {
  // Works on a copy, because the value holds its multi-value through a shared pointer and editing
  // it in place would change the card being compared. With entries u1 and u2 and u2 as the
  // primary, the copy has identifiers "0" and "1" and primary "1".
  if (auto* m = v.get<ab::MultiValuePtr>()) {
    auto copy = std::make_shared<ab::MultiValue>(**m);
    std::string primary;
    for (size_t i = 0; i < copy->entries.size(); ++i) {
      // The primary has to be looked up before the next line overwrites the identifier it is
      // compared with.
      if (copy->entries[i].identifier == copy->primaryIdentifier) primary = std::to_string(i);
      copy->entries[i].identifier = std::to_string(i);
    }
    // A primary that names no entry counts as the first one, so a list without a preference equals
    // one that prefers its first entry. The type is cleared so that it takes no part in the
    // comparison.
    copy->primaryIdentifier = primary.empty() ? "0" : primary;
    copy->type = 0;
    return ab::Value(copy);
  }
  return v;
}

// Leaves out the unique id and the two dates, which belong to the single record and not to what
// the card says, and normalizes the rest.
ab::Properties comparable(const ab::Properties& props) {
  ab::Properties out;
  for (const auto& [k, v] : props)
    if (k != "UID" && k != "Creation" && k != "Modification") out[k] = normalized(v);
  return out;
}

class VCards : public BookTest {};

// Of two cards in the data, the person takes the first. The e-mail has three type parameters but
// gets the work label alone: INTERNET and pref do not turn into labels.
TEST_F(VCards, ReadsTheFirstCard) {
  const std::string two =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann;;;\r\nFN:Ann Lee\r\n"
      "EMAIL;type=INTERNET;type=WORK;type=pref:ann@example.com\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Other;Bo;;;\r\nEND:VCARD\r\n";
  ABPerson* p = ABPerson::alloc()->initWithVCardRepresentation(bytes(two))->autorelease();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(text(p->valueForProperty(kABFirstNameProperty)), "Ann");
  EXPECT_EQ(text(p->valueForProperty(kABLastNameProperty)), "Lee");
  auto* mails = static_cast<ABMultiValue*>(p->valueForProperty(kABEmailProperty));
  ASSERT_NE(mails, nullptr);
  ASSERT_EQ(mails->count(), 1u);
  EXPECT_TRUE(mails->labelAtIndex(0)->isEqualToString(kABEmailWorkLabel));
  EXPECT_EQ(text(mails->valueAtIndex(0)), "ann@example.com");
  EXPECT_EQ(mails->propertyType(), kABMultiStringProperty);
  EXPECT_TRUE(p->uniqueId()->hasSuffix(S(":ABPerson")));
  // Reading a card creates a record with its own unique id, but the book must not know it until
  // addRecord() is called.
  EXPECT_EQ(book()->recordForUniqueId(p->uniqueId()), nullptr) << "not in the book until added";
}

// Entries read from a card get UUIDs in the record, the preferred one as
// the primary entry.
TEST_F(VCards, ReadEntriesGetUUIDsAndKeepThePrimary) {
  const std::string card =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann;;;\r\n"
      "EMAIL;TYPE=WORK:a@example.com\r\nEMAIL;TYPE=HOME,PREF:b@example.com\r\nEND:VCARD\r\n";
  ABPerson* p = ABPerson::alloc()->initWithVCardRepresentation(bytes(card))->autorelease();
  ASSERT_NE(p, nullptr);
  auto* mails = static_cast<ABMultiValue*>(p->valueForProperty(kABEmailProperty));
  ASSERT_NE(mails, nullptr);
  ASSERT_EQ(mails->count(), 2u);
  std::string a = text(mails->identifierAtIndex(0)), b = text(mails->identifierAtIndex(1));
  // A UUID written as text has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(a.size(), 36u) << a;
  EXPECT_EQ(b.size(), 36u) << b;
  EXPECT_NE(a, b);
  // The second address carries PREF, so the primary must be b. A reader that simply took the first
  // entry would fail here.
  EXPECT_EQ(text(mails->primaryIdentifier()), b);
}

TEST_F(VCards, DataWithoutACardGivesNil) {
  // A card with nothing between BEGIN and END counts as no card, just like empty data, plain text
  // or a calendar. Null data gives the same null result.
  for (const char* junk : {"", "hello", "BEGIN:VCARD\r\nEND:VCARD\r\n", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"})
    EXPECT_EQ(ABPerson::alloc()->initWithVCardRepresentation(bytes(junk)), nullptr) << junk;
  EXPECT_EQ(ABPerson::alloc()->initWithVCardRepresentation(nullptr), nullptr);
}

TEST_F(VCards, WritesVersion3WithCRLFAndFolding) {
  ABPerson* p = newPerson("Ann", "Lee");
  // 200 characters do not fit on one line, so the writer is forced to fold the note.
  p->setValueForProperty(S(std::string(200, 'x').c_str()), kABNoteProperty);
  std::string card = contents(p->vCardRepresentation());
  EXPECT_EQ(card.rfind("BEGIN:VCARD\r\n", 0), 0u) << card;
  EXPECT_NE(card.find("VERSION:3.0\r\n"), std::string::npos);
  size_t start = 0;
  // Steps from one CRLF to the next. Folded continuation lines count as lines of their own, and
  // the limit of 75 bytes leaves out the CRLF itself.
  while (start < card.size()) {
    size_t end = card.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "every line ends with CRLF";
    EXPECT_LE(end - start, 75u);
    start = end + 2;
  }
  // The first line feed must belong to the first CRLF. "BEGIN:VCARD" is 11 characters long, so
  // CRLF is found at 11 and the line feed at 12, and 12 - 1 equals 11.
  EXPECT_EQ(card.find('\n', 0) - 1, card.find("\r\n"));
}

// Fills a person, writes it as a card, reads the card into a second person and compares the two
// over the list ABPerson::properties() returns. A property left unset here is only checked for
// staying absent, so a new property needs a value in this test to be covered.
TEST_F(VCards, EveryPropertySurvivesARoundTrip) {
  ABPerson* p = newPerson("Ann", "Lee");
  // Some values hold a semicolon, a comma or a line break. These have a meaning in vCard syntax,
  // so they survive only if the writer escapes them and the reader undoes it.
  struct {
    NSString* property;
    const char* value;
  } strings[] = {{kABMiddleNameProperty, "B"}, {kABTitleProperty, "Dr"}, {kABSuffixProperty, "Jr"},
                 {kABNicknameProperty, "Annie"}, {kABMaidenNameProperty, "Smith"},
                 {kABFirstNamePhoneticProperty, "An"}, {kABLastNamePhoneticProperty, "Li"},
                 {kABOrganizationProperty, "Acme; Inc."}, {kABDepartmentProperty, "R&D"},
                 {kABJobTitleProperty, "Boss"}, {kABNoteProperty, "line 1\nline 2, with comma"},
                 {kABHomePageProperty, "https://example.com/"}};
  for (const auto& s : strings) ASSERT_TRUE(p->setValueForProperty(S(s.value), s.property));
  ASSERT_TRUE(p->setValueForProperty(NSNumber::numberWithInt(kABShowAsCompany), kABPersonFlags));
  // Ten times 365 days before the start of 2001, plus 12 hours, is noon UTC on 4 January 1991. The
  // card keeps just the day, yet the comparison below asks for an equal date, so the time of day
  // chosen here has to be the one that reading gives back.
  ASSERT_TRUE(p->setValueForProperty(NSDate::dateWithTimeIntervalSinceReferenceDate(-31536000.0 * 10 + 43200),
                                     kABBirthdayProperty));
  auto multi = [](std::initializer_list<std::pair<id, NSString*>> entries) {
    ABMutableMultiValue* mv = ABMutableMultiValue::alloc()->init()->autorelease();
    for (const auto& [v, l] : entries) mv->addValueWithLabel(v, l);
    return mv;
  };
  NSMutableDictionary* adr = NSMutableDictionary::dictionary();
  adr->setObjectForKey(S("1 Main St"), kABAddressStreetKey);
  adr->setObjectForKey(S("Berlin"), kABAddressCityKey);
  adr->setObjectForKey(S("10115"), kABAddressZIPKey);
  adr->setObjectForKey(S("Germany"), kABAddressCountryKey);
  adr->setObjectForKey(S("de"), kABAddressCountryCodeKey);
  NSMutableDictionary* im = NSMutableDictionary::dictionary();
  im->setObjectForKey(S("ann.lee"), kABInstantMessageUsernameKey);
  im->setObjectForKey(kABInstantMessageServiceSkype, kABInstantMessageServiceKey);
  NSMutableDictionary* social = NSMutableDictionary::dictionary();
  social->setObjectForKey(S("https://twitter.com/ann"), kABSocialProfileURLKey);
  social->setObjectForKey(S("ann"), kABSocialProfileUsernameKey);
  social->setObjectForKey(kABSocialProfileServiceTwitter, kABSocialProfileServiceKey);
  ABMutableMultiValue* phones = multi({{S("+49 30 1234"), kABPhoneWorkLabel}, {S("+49 170 1"), kABPhoneMobileLabel}});
  // Makes the second number the primary, so that a preference lost on the way does not go
  // unnoticed by falling back to the first entry. It is set before the list is handed to the
  // person.
  phones->setPrimaryIdentifier(phones->identifierAtIndex(1));
  ASSERT_TRUE(p->setValueForProperty(phones, kABPhoneProperty));
  // One label is built in and the other is free text, since both kinds have to come back
  // unchanged.
  ASSERT_TRUE(p->setValueForProperty(multi({{S("ann@home"), kABEmailHomeLabel}, {S("ann@odd"), S("Custom Label")}}),
                                     kABEmailProperty));
  ASSERT_TRUE(p->setValueForProperty(multi({{adr, kABAddressWorkLabel}}), kABAddressProperty));
  ASSERT_TRUE(p->setValueForProperty(multi({{S("Bo"), kABSpouseLabel}}), kABRelatedNamesProperty));
  ASSERT_TRUE(p->setValueForProperty(multi({{im, kABHomeLabel}}), kABInstantMessageProperty));
  ASSERT_TRUE(p->setValueForProperty(multi({{social, kABHomeLabel}}), kABSocialProfileProperty));
  ASSERT_TRUE(p->setValueForProperty(multi({{S("https://example.org"), kABHomePageLabel}}), kABURLsProperty));
  ASSERT_TRUE(p->setValueForProperty(
      multi({{NSDate::dateWithTimeIntervalSinceReferenceDate(43200.0), kABAnniversaryLabel}}),
      kABOtherDatesProperty));
  const unsigned char jpeg[] = {0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4, 0xff, 0xd9};
  // The image has its own setter and getter, so it is compared separately, byte for byte, after
  // the loop over the properties.
  p->setImageData(NSData::dataWithBytesLength(jpeg, sizeof jpeg));

  NSData* card = p->vCardRepresentation();
  ABPerson* back = ABPerson::alloc()->initWithVCardRepresentation(card)->autorelease();
  ASSERT_NE(back, nullptr) << contents(card);
  EXPECT_FALSE(back->uniqueId()->isEqualToString(p->uniqueId())) << "a read card is a new record";
  for (id name : *ABPerson::properties()) {
    auto* prop = static_cast<NSString*>(name);
    // The second person is a new record with its own id and dates, so these three cannot be equal.
    if (prop->isEqualToString(kABUIDProperty) || prop->isEqualToString(kABCreationDateProperty) ||
        prop->isEqualToString(kABModificationDateProperty))
      continue;
    id a = p->valueForProperty(prop);
    id b = back->valueForProperty(prop);
    // A property missing before must be missing afterwards too: reading may not invent values. The
    // continue also keeps the null from being dereferenced below.
    if (a == nullptr) {
      EXPECT_EQ(b, nullptr) << prop->stdString();
      continue;
    }
    ASSERT_NE(b, nullptr) << prop->stdString() << "\n" << contents(card);
    if (a->isKindOfClass(ABMultiValue::class_())) {
      auto* x = static_cast<ABMultiValue*>(a);
      auto* y = static_cast<ABMultiValue*>(b);
      ASSERT_EQ(x->count(), y->count()) << prop->stdString();
      // Entries are compared by position, so the order of a list has to survive as well as its
      // values and labels.
      for (NSUInteger i = 0; i < x->count(); ++i) {
        EXPECT_TRUE(x->valueAtIndex(i)->isEqual(y->valueAtIndex(i)))
            << prop->stdString() << " " << y->valueAtIndex(i)->description()->stdString();
        EXPECT_TRUE(x->labelAtIndex(i)->isEqual(y->labelAtIndex(i))) << prop->stdString();
      }
      // Identifiers are made anew when a card is read, so the primaries are compared by their
      // index and not by the identifier itself.
      EXPECT_EQ(x->indexForIdentifier(x->primaryIdentifier()), y->indexForIdentifier(y->primaryIdentifier()))
          << prop->stdString();
    } else {
      EXPECT_TRUE(a->isEqual(b)) << prop->stdString() << ": " << b->description()->stdString();
    }
  }
  ASSERT_NE(back->imageData(), nullptr);
  EXPECT_TRUE(back->imageData()->isEqualToData(NSData::dataWithBytesLength(jpeg, sizeof jpeg)));
}

// Goes through the database and not just through memory: properties the book has no field for must
// be stored with the person and written out again, including the parameter X-P=1.
TEST_F(VCards, UnknownPropertiesAreKept) {
  const std::string card =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann;;;\r\nCATEGORIES:Friends,Work\r\n"
      "X-CUSTOM-THING;X-P=1:some value\r\nEND:VCARD\r\n";
  ABPerson* p = ABPerson::alloc()->initWithVCardRepresentation(bytes(card))->autorelease();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(book()->addRecord(p));
  ASSERT_TRUE(book()->save());
  // The person read earlier stays usable after reopen() because the test's pool holds it until
  // TearDown(). Its id is used to find the stored record in the newly opened book.
  auto* stored = static_cast<ABPerson*>(reopen()->recordForUniqueId(p->uniqueId()));
  ASSERT_NE(stored, nullptr);
  std::string out = contents(stored->vCardRepresentation());
  EXPECT_NE(out.find("CATEGORIES:Friends,Work"), std::string::npos) << out;
  EXPECT_NE(out.find("X-CUSTOM-THING;X-P=1:some value"), std::string::npos) << out;
}

// Every shared fixture: the person read through ABPerson carries exactly
// what the reader finds in the card, and keeps it through writing and
// reading again.
TEST_F(VCards, SharedFixtures) {
  // Reads each fixture twice, once with ab::readVCard() as the yardstick and once through
  // ABPerson, then writes the person and reads that result again. The test is skipped when the
  // directory is absent or holds no cards.
  const std::string root = std::string(XKT_SHARED_DIR) + "/fixtures/vcards";
  DIR* top = ::opendir(root.c_str());
  if (top == nullptr) GTEST_SKIP() << "no fixtures at " << root;
  std::vector<std::string> files;
  while (dirent* d = ::readdir(top)) {
    std::string sub = root + "/" + d->d_name;
    // Comes before opendir() so that "." and ".." are not entered, which would search the root
    // itself and its parent.
    if (d->d_name[0] == '.') continue;
    if (DIR* in = ::opendir(sub.c_str())) {
      while (dirent* f = ::readdir(in)) {
        std::string name = f->d_name;
        // Requires something before the extension, and the size test also keeps the subtraction
        // from wrapping around on names shorter than four characters.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".vcf") files.push_back(sub + "/" + name);
      }
      ::closedir(in);
    }
  }
  ::closedir(top);
  if (files.empty()) GTEST_SKIP() << "no fixtures at " << root;
  size_t read = 0;
  for (const auto& file : files) {
    // Opened in binary mode so that line ends and encodings reach both readers exactly as they are
    // in the file.
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    auto card = ab::readVCard(data);
    // A pool for each file frees its temporaries before the next one. The person is not
    // autoreleased and needs its own release, except in the branch where it is null.
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    ABPerson* p = ABPerson::alloc()->initWithVCardRepresentation(bytes(data));
    if (!card || card->isGroup) {
      // No card, or a group card, which is no person.
      EXPECT_EQ(p, nullptr) << file;
      pool->release();
      continue;
    }
    ASSERT_NE(p, nullptr) << file;
    ++read;
    // The written card read again holds the same values.
    std::string written = contents(p->vCardRepresentation());
    auto again = ab::readVCard(written);
    ASSERT_TRUE(again) << file;
    ab::Properties expected = comparable(card->props);
    // Drops what the reader found but ABPerson has no type for, since the person cannot hand it
    // back. erase() returns the next iterator, which keeps the loop valid while entries are
    // removed.
    for (auto it = expected.begin(); it != expected.end();)
      it = ABPerson::typeOfProperty(S(it->first.c_str())) == 0 ? expected.erase(it) : std::next(it);
    // A card naming only an organization becomes a company's card.
    bool named = false;
    for (const char* part : {"First", "Last", "Middle", "Title", "Suffix", "ABPersonFlags"})
      named = named || expected.count(part) != 0;
    // Mirrors the rule that OrganizationAloneMakesACompany tests: with none of the name parts and
    // no flags, an organization makes the record a company, whose flag value is 1. Without this
    // the written card would hold one property more than expected.
    if (!named && expected.count("Organization")) expected["ABPersonFlags"] = ab::Value(int64_t(1));
    EXPECT_TRUE(comparable(again->props) == expected) << file << "\n" << written;
    EXPECT_EQ(again->extras.size(), vcard_test::writtenExtras(*card).size()) << file;
    // Compares only whether an image is there, not its bytes; the round-trip test above does that.
    EXPECT_EQ(again->image.has_value(), card->image.has_value()) << file;
    for (const auto& [name, value] : expected)
      EXPECT_NE(p->valueForProperty(S(name.c_str())), nullptr) << file << " " << name;
    p->release();
    pool->release();
  }
  // Keeps the test from passing when most files are turned away as no person. With 5 files, 5 / 2
  // is 2, so at least 3 must have been read as persons.
  EXPECT_GT(read, files.size() / 2);
}

}  // namespace

namespace {

class VCardFiles : public BookTest {};

// A group card is no person: the person path refuses it.
TEST_F(VCardFiles, PersonPathRefusesAGroupCard) {
  // Groups are marked in two ways: version 3.0 cards use the X-ADDRESSBOOKSERVER-KIND extension
  // and version 4.0 cards the standard KIND property. Both must be recognized.
  for (const char* c :
       {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Friends\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
        "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:A\r\nEND:VCARD\r\n",
        "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Team\r\nEND:VCARD\r\n"})
    EXPECT_EQ(ABPerson::alloc()->initWithVCardRepresentation(bytes(c)), nullptr) << c;
}

// A card with neither N nor FN but an organization is a company's card.
TEST_F(VCardFiles, OrganizationAloneMakesACompany) {
  ABPerson* p = ABPerson::alloc()
                    ->initWithVCardRepresentation(bytes(
                        "BEGIN:VCARD\r\nVERSION:3.0\r\nORG:Acme Inc.;\r\nEMAIL:info@acme.example\r\n"
                        "END:VCARD\r\n"))
                    ->autorelease();
  ASSERT_NE(p, nullptr);
  auto* flags = static_cast<NSNumber*>(p->valueForProperty(kABPersonFlags));
  ASSERT_NE(flags, nullptr);
  // Masked, so that the check looks at the person-or-company part and ignores other flags such as
  // the name order.
  EXPECT_EQ(flags->intValue() & kABShowAsMask, kABShowAsCompany);
  // A card with a name stays a person.
  ABPerson* named = ABPerson::alloc()
                        ->initWithVCardRepresentation(bytes(
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann;;;\r\nORG:Acme;\r\nEND:VCARD\r\n"))
                        ->autorelease();
  ASSERT_NE(named, nullptr);
  // The flags stay unset, not zero: reading a named card must not add a property that the card
  // does not have.
  EXPECT_EQ(named->valueForProperty(kABPersonFlags), nullptr);
}

// Every card of a file, groups with their members from the same file and
// from the book.
TEST_F(VCardFiles, AddsEveryCardAndGroupsWithMembers) {
  ABPerson* old = newPerson("Old", "Friend");
  ASSERT_TRUE(book()->addRecord(old));
  std::string oldUuid = text(old->uniqueId());
  // A unique id has the form UUID:ABPerson, while a member line names the UUID alone, so the part
  // from the colon on is cut off.
  oldUuid = oldUuid.substr(0, oldUuid.find(':'));
  // Covers the ways a member can be found: a card with a bare UID, one whose UID has the urn:uuid:
  // prefix, a person already in the book, and for Circle a card that comes later in the file. The
  // member "nobody-here" matches nothing.
  const std::string file =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann;;;\r\nUID:11111111-aaaa\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Roe;Bo;;;\r\nUID:urn:uuid:22222222-bbbb\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Friends\r\nN:Friends;;;;\r\n"
      "X-ADDRESSBOOKSERVER-KIND:group\r\n"
      "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:11111111-aaaa\r\n"
      "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:22222222-bbbb\r\n"
      "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:" +
      oldUuid +
      "\r\n"
      "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:nobody-here\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Circle\r\nMEMBER:urn:uuid:33333333-cccc\r\n"
      "END:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Cy\r\nUID:urn:uuid:33333333-cccc\r\nEND:VCARD\r\n";
  NSArray* added = book()->addRecordsFromVCardRepresentation(bytes(file));
  ASSERT_NE(added, nullptr);
  // The result follows the order of the file: Ann, Bo, Friends, Circle, Cy. The indexes used below
  // depend on it.
  ASSERT_EQ(added->count(), 5u);
  auto* friends = static_cast<ABGroup*>(added->objectAtIndex(2));
  ASSERT_TRUE(friends->isKindOfClass(ABGroup::class_()));
  EXPECT_EQ(text(friends->valueForProperty(kABGroupNameProperty)), "Friends");
  NSArray* members = friends->members();
  // Four members are listed and three are found. The unknown one is left out without failing the
  // import or the group.
  ASSERT_EQ(members->count(), 3u);
  std::vector<std::string> firsts;
  for (NSUInteger i = 0; i < members->count(); ++i)
    firsts.push_back(text(static_cast<ABPerson*>(members->objectAtIndex(i))
                              ->valueForProperty(kABFirstNameProperty)));
  // Sorted because the order of the members is not part of what is tested.
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts, (std::vector<std::string>{"Ann", "Bo", "Old"}));
  // A member that comes later in the file.
  auto* circle = static_cast<ABGroup*>(added->objectAtIndex(3));
  ASSERT_EQ(circle->members()->count(), 1u);
  // Circle comes before Cy in the file, so members can be resolved only once the later cards are
  // known. The pointers are compared: the member must be the very record that was added, not a
  // copy.
  EXPECT_EQ(circle->members()->objectAtIndex(0), added->objectAtIndex(4));
  ASSERT_TRUE(book()->save());
  ABAddressBook* again = reopen();
  // Old, Ann, Bo and Cy make four persons, so the unknown member has not left an empty person
  // behind.
  EXPECT_EQ(again->people()->count(), 4u);
  EXPECT_EQ(again->groups()->count(), 2u);
}

// Line ends, UTF-16 and embedded AGENT cards: as many records as cards.
TEST_F(VCardFiles, AddsEveryCardOfAnyEncoding) {
  // Lines end in a lone carriage return here, with no line feed at all.
  std::string cr = "BEGIN:VCARD\rVERSION:3.0\rN:A;A;;;\rEND:VCARD\rBEGIN:VCARD\rVERSION:3.0\r"
                   "N:B;B;;;\rEND:VCARD\r";
  // Begins with the big-endian byte order mark and then puts a zero byte before each character, so
  // "B" becomes 00 42. This is valid UTF-16 only because the text is plain ASCII.
  std::string utf16be = "\xFE\xFF";
  for (char c : cr) {
    utf16be.push_back('\0');
    utf16be.push_back(c);
  }
  // Three cards begin here but two records are expected: the one inside AGENT belongs to the card
  // around it. Its END:VCARD must not close the outer card.
  std::string agent =
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Boss;Big\r\nAGENT:\r\nBEGIN:VCARD\r\nVERSION:2.1\r\n"
      "N:Helper;Hal\r\nEND:VCARD\r\nEND:VCARD\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:Next;Ned\r\n"
      "END:VCARD\r\n";
  for (const std::string& data : {cr, utf16be, agent}) {
    NSArray* added = book()->addRecordsFromVCardRepresentation(bytes(data));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->count(), 2u);
  }
  // Data without a card gives an empty array, while null data gives null, so a caller has to tell
  // the two apart.
  EXPECT_EQ(book()->addRecordsFromVCardRepresentation(bytes("no card"))->count(), 0u);
  EXPECT_EQ(book()->addRecordsFromVCardRepresentation(nullptr), nullptr);
}

}  // namespace

namespace {

class ZoneDays : public BookTest {};

// A birthday is a day in every zone: read from a card, a program sees that
// day in its local calendar; set as a local date, it is written as that day.
TEST_F(ZoneDays, BirthdaysAreTheirDayInEveryZone) {
  // The zones reach from UTC-12 to UTC+14, a span of 26 hours, so no single instant falls on the
  // same day in all of them: noon UTC is midnight in the first and 2 o'clock the next morning in
  // the last. In the Etc and POSIX forms the sign is reversed, so XMT+12 lies 12 hours behind UTC
  // and XKI-14 14 hours ahead.
  const char* const zones[] = {"UTC",        "Etc/GMT+12",        "America/Los_Angeles",
                               "Asia/Tokyo", "Pacific/Auckland",  "Pacific/Tongatapu",
                               "Pacific/Kiritimati", "XMT+12",     "XNZ-12",
                               "XKI-14"};
  const char* old = std::getenv("TZ");
  // Copied because the text getenv() returned may change once setenv() runs. Afterwards the old
  // pointer only serves to tell whether TZ was set.
  std::string saved = old ? old : "";
  for (const char* zone : zones) {
    setenv("TZ", zone, 1);
    // Needed after each change of TZ, because localtime_r() is not required to look at the
    // variable itself.
    tzset();
    ABPerson* p = ABPerson::alloc()
                      ->initWithVCardRepresentation(bytes(
                          "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jo;;;\r\nBDAY:1980-05-17\r\n"
                          "X-ABDATE:2001-01-01\r\nEND:VCARD\r\n"))
                      ->autorelease();
    ASSERT_NE(p, nullptr) << zone;
    // Turns a date into the day a local calendar shows. Foundation counts seconds from the start
    // of 2001 and time_t from 1970, and 978307200 seconds lie between them. Month and day are not
    // padded, hence "1980-5-17" in the checks.
    auto localDay = [](id value) {
      double s = static_cast<NSDate*>(value)->timeIntervalSinceReferenceDate();
      time_t t = time_t(s + 978307200.0);
      struct tm tm {};
      localtime_r(&t, &tm);
      return std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1) + "-" +
             std::to_string(tm.tm_mday);
    };
    id birthday = p->valueForProperty(kABBirthdayProperty);
    ASSERT_NE(birthday, nullptr) << zone;
    EXPECT_EQ(localDay(birthday), "1980-5-17") << zone;
    auto* dates = static_cast<ABMultiValue*>(p->valueForProperty(kABOtherDatesProperty));
    ASSERT_NE(dates, nullptr) << zone;
    EXPECT_EQ(localDay(dates->valueAtIndex(0)), "2001-1-1") << zone;
    // Set back as the program got it, and as a local midnight.
    ASSERT_TRUE(p->setValueForProperty(birthday, kABBirthdayProperty));
    // The line ends on both sides make this match the whole line, so a birthday written with a
    // time or a parameter would not pass.
    EXPECT_NE(contents(p->vCardRepresentation()).find("\r\nBDAY:1980-05-17\r\n"), std::string::npos)
        << zone;
    struct tm tm {};
    tm.tm_year = 1990 - 1900;
    // Months count from 0, so 6 is July. With tm_isdst at -1, mktime() works out for itself
    // whether daylight saving time applies on that day in the current zone.
    tm.tm_mon = 6;
    tm.tm_mday = 4;
    tm.tm_isdst = -1;
    double midnight = double(mktime(&tm)) - 978307200.0;
    // Local midnight is the hard case: east of UTC it still belongs to the previous day in UTC, so
    // writing the UTC day would give 3 July there.
    ASSERT_TRUE(p->setValueForProperty(NSDate::dateWithTimeIntervalSinceReferenceDate(midnight),
                                       kABBirthdayProperty));
    EXPECT_NE(contents(p->vCardRepresentation()).find("\r\nBDAY:1990-07-04\r\n"), std::string::npos)
        << zone;
    EXPECT_EQ(localDay(p->valueForProperty(kABBirthdayProperty)), "1990-7-4") << zone;
  }
  // Puts the variable back as it was, removing it if it was not set before, so that later tests in
  // the same process run in the original zone.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
