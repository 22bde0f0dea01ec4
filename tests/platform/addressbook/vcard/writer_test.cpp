// vCard 3.0 output: line format, escaping, label spellings, and the round
// trip of every schema property.
#include "support.h"

#include "core/ids.h"

#include <gtest/gtest.h>

using vcard_test::field;

namespace {

// An entry as the tests write it, without an identifier; mv() adds one.
struct E {
  std::string label;
  ab::Value value;
};

// Builds a multi-value from entries in the given order. primary is a 0-based index that must lie
// within entries, as it is not checked; a negative one leaves primaryIdentifier unset.
ab::Value mv(int32_t type, std::vector<E> entries, int primary = -1) {
  auto m = std::make_shared<ab::MultiValue>();
  m->type = type;
  // Identifiers are new on every call, so values built here must be compared with sameMulti() and
  // not by identifier.
  for (auto& e : entries) m->entries.push_back({ab::makeIdentifier(), e.label, e.value});
  // The primary entry is referred to by identifier, so this can only run once the entries have
  // theirs.
  if (primary >= 0) m->primaryIdentifier = m->entries[size_t(primary)].identifier;
  return ab::Value(m);
}

// The common case of mv(): entries that normally hold strings. WrongValueTypesAreSkipped puts an
// integer in one on purpose.
ab::Value strings(std::vector<E> entries, int primary = -1) {
  return mv(ab::kMultiStringProperty, std::move(entries), primary);
}

// Gives 12:00 UTC of a day as seconds from the start of 2001, the epoch utcText() also assumes.
// noon(2001, 1, 2) is 86400 + 43200 = 129600, and noon(2000, 12, 31) is -43200.
ab::Date noon(int y, unsigned m, unsigned d) {
  // Days from 2001-01-01 by the civil calendar.
  auto days = [](int64_t yy, unsigned mm, unsigned dd) {
    // Counts January and February to the year before, so a year starts in March and a leap day
    // falls at its end.
    yy -= mm <= 2;
    // Division rounds toward zero, so negative years are shifted by 399 first to round down; yoe
    // then stays within 0 to 399.
    const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    // Day of the year from 1 March, starting at 0. For 21 May the month term is (153 * 2 + 2) / 5
    // = 61, the days of March and April, and 61 + 21 - 1 = 81. Adding -3 to the unsigned month
    // wraps round to the right result.
    const unsigned doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years. The 719468 moves day 0 to 1970-01-01, and cancels
    // out below, where two results are subtracted.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
  };
  return ab::Date{double((days(y, m, d) - days(2001, 1, 1)) * 86400 + 43200)};
}

// Pairs are appended as given: the order is kept and a repeated key would stay twice.
ab::Dictionary dict(std::vector<std::pair<std::string, std::string>> kv) {
  ab::Dictionary d;
  for (auto& [k, v] : kv) d.emplace_back(k, ab::Value(v));
  return d;
}

// Writes a card of one property with the writer's default version, which HeaderAndOrder expects to
// be 3.0. No uid, image or kept lines are set, so they cannot add lines to the output.
std::string put(const std::string& prop, ab::Value v) {
  ab::VCardPerson p;
  p.props[prop] = std::move(v);
  return ab::writeVCard(p);
}

// Physical lines of a written card (without their CRLF).
std::vector<std::string> physicalLines(const std::string& text) {
  // Folds are left in place: "NOTE:a\r\n b\r\n" gives "NOTE:a" and " b". A final CRLF adds no
  // empty line at the end.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find("\r\n", pos);
    // Text that does not end in CRLF still yields its last piece.
    if (e == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, e - pos));
    pos = e + 2;
  }
  return out;
}

// Looks at the lead byte and the continuation bytes that must follow, which is enough to notice a
// character cut in two. If "ü" (C3 BC) were split, C3 would lack its second byte and BC would
// stand where a lead byte belongs.
bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: C3 >> 5 is 6, so two bytes; E6 >> 4 is 14, so
    // three. A continuation byte such as BC matches none and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test comes before the loop below, so s[i + k] never reads past the end.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Checks the raw bytes first, then undoes the folding by hand, and last lets the reader do the
// same. The hand-made unfolding keeps a fault shared by writer and reader from going unnoticed.
TEST(WriterFormat, CrlfFoldedAt75OctetsOnCharacterBoundaries) {
  ab::VCardPerson p;
  std::string note;
  for (int i = 0; i < 40; ++i) note += "Grüße 日本語 ";  // 1-, 2- and 3-byte characters
  p.props["Note"] = note;
  p.props["First"] = std::string(200, 'x');
  // 3000 bytes become 4000 base64 characters, so the photo needs many folds. The first two bytes
  // are then set to a JPEG start.
  p.image = ab::Data(3000, 0xAB);
  (*p.image)[0] = 0xFF;
  (*p.image)[1] = 0xD8;
  std::string out = ab::writeVCard(p);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
  // Two line ends in a row contain "\n\r", so this rules out empty lines within the card.
  EXPECT_EQ(out.find("\n\r"), std::string::npos);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      EXPECT_TRUE(i > 0 && out[i - 1] == '\r') << "bare LF at " << i;
    }
    if (out[i] == '\r') {
      EXPECT_TRUE(i + 1 < out.size() && out[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  std::string unfolded;
  for (const auto& l : physicalLines(out)) {
    // Sizes are in bytes, without the CRLF but with the space that opens a continuation line.
    EXPECT_LE(l.size(), 75u) << l;
    EXPECT_TRUE(validUtf8(l)) << "a fold cut a character: " << l;
    // Only one space is dropped: a second one belongs to the text, as the note has spaces of its
    // own where a fold may fall.
    if (!l.empty() && l[0] == ' ')
      unfolded += l.substr(1);
    else
      unfolded += (unfolded.empty() ? "" : "\n") + l;
  }
  // Shows that the unfolding above kept separate properties on separate lines.
  EXPECT_NE(unfolded.find("BEGIN:VCARD\nVERSION:3.0\n"), std::string::npos);
  auto back = ab::readVCard(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(field(*back, "Note"), note);
  EXPECT_EQ(back->image, p.image);
}

// One property written alone, and the exact text it must produce.
struct OutCase {
  const char* name;
  std::string prop;
  ab::Value value;
  std::string expected;  // must appear in the output
};

// Each expected text starts and ends with CRLF, so it has to match whole lines:
// "\r\nTEL;type=MAIN:1\r\n" would not match a line with a group prefix or a further parameter.
// This also means long values that get folded do not fit in this table.
std::vector<OutCase> outCases() {
  using namespace ab;
  // Labels with no type of their own, such as Other or "Gym, pool", need a group: itemN ties the
  // value to its X-ABLabel line. A birthday with year 0 is written with 1604, a leap year, so that
  // 29 February stays a valid day.
  return {
      {"escaping", "Note", Value("a\\b,c;d\ne"), "\r\nNOTE:a\\\\b\\,c\\;d\\ne\r\n"},
      {"cr lf newline", "Note", Value("a\r\nb\rc"), "\r\nNOTE:a\\nb\\nc\r\n"},
      {"colon not escaped", "Note", Value("http://x"), "\r\nNOTE:http://x\r\n"},
      {"name", "First", Value("John"), "\r\nN:;John;;;\r\nFN:John\r\n"},
      {"structured escaping", "Last", Value("Doe;Jr"), "\r\nN:Doe\\;Jr;;;;\r\n"},
      {"department", "ABDepartment", Value("Sales"), "\r\nORG:;Sales\r\n"},
      {"tel work", "Phone", strings({{std::string(label::Work), Value("1")}}),
       "\r\nTEL;type=WORK;type=VOICE:1\r\n"},
      {"tel home", "Phone", strings({{std::string(label::Home), Value("1")}}),
       "\r\nTEL;type=HOME;type=VOICE:1\r\n"},
      {"tel mobile", "Phone", strings({{std::string(label::Mobile), Value("1")}}),
       "\r\nTEL;type=CELL;type=VOICE:1\r\n"},
      {"tel iphone", "Phone", strings({{std::string(label::iPhone), Value("1")}}),
       "\r\nTEL;type=IPHONE;type=CELL;type=VOICE:1\r\n"},
      {"tel main", "Phone", strings({{std::string(label::Main), Value("1")}}),
       "\r\nTEL;type=MAIN:1\r\n"},
      {"tel home fax", "Phone", strings({{std::string(label::HomeFAX), Value("1")}}),
       "\r\nTEL;type=HOME;type=FAX:1\r\n"},
      {"tel work fax", "Phone", strings({{std::string(label::WorkFAX), Value("1")}}),
       "\r\nTEL;type=WORK;type=FAX:1\r\n"},
      {"tel other fax", "Phone", strings({{"_$!<OtherFAX>!$_", Value("1")}}),
       "\r\nTEL;type=FAX:1\r\n"},
      {"tel pager", "Phone", strings({{std::string(label::Pager), Value("1")}}),
       "\r\nTEL;type=PAGER:1\r\n"},
      {"tel other in group", "Phone", strings({{std::string(label::Other), Value("1")}}),
       "\r\nitem1.TEL:1\r\nitem1.X-ABLabel:_$!<Other>!$_\r\n"},
      {"tel custom in group", "Phone", strings({{"Gym, pool", Value("1")}}),
       "\r\nitem1.TEL:1\r\nitem1.X-ABLabel:Gym\\, pool\r\n"},
      {"tel primary", "Phone",
       strings({{std::string(label::Work), Value("1")}, {std::string(label::Mobile), Value("2")}},
               1),
       "\r\nTEL;type=WORK;type=VOICE:1\r\nTEL;type=CELL;type=VOICE;type=pref:2\r\n"},
      {"email", "Email", strings({{std::string(label::Work), Value("a@x")}}),
       "\r\nEMAIL;type=INTERNET;type=WORK:a@x\r\n"},
      {"email custom", "Email", strings({{"School", Value("a@x")}}),
       "\r\nitem1.EMAIL;type=INTERNET:a@x\r\nitem1.X-ABLabel:School\r\n"},
      {"items numbered", "Email", strings({{"A", Value("a@x")}, {"B", Value("b@x")}}),
       "\r\nitem2.EMAIL;type=INTERNET:b@x\r\nitem2.X-ABLabel:B\r\n"},
      {"address", "Address",
       mv(kMultiDictionaryProperty,
          {{std::string(label::Home),
            Value(
                dict({{"Street", "1 Main\nApt 2"}, {"City", "Springfield"}, {"ZIP", "62701"}}))}}),
       "\r\nADR;type=HOME:;;1 Main\\nApt 2;Springfield;;62701;\r\n"},
      {"address country code", "Address",
       mv(kMultiDictionaryProperty,
          {{std::string(label::Work), Value(dict({{"City", "Köln"}, {"CountryCode", "de"}}))}}),
       "\r\nitem1.ADR;type=WORK:;;;Köln;;;\r\nitem1.X-ABADR:de\r\n"},
      {"url homepage", "URLs", strings({{std::string(label::HomePage), Value("http://h.example")}}),
       "\r\nitem1.URL:http://h.example\r\nitem1.X-ABLabel:_$!<HomePage>!$_\r\n"},
      {"related", "ABRelatedNames", strings({{std::string(label::Spouse), Value("Jenny")}}),
       "\r\nitem1.X-ABRELATEDNAMES:Jenny\r\nitem1.X-ABLabel:_$!<Spouse>!$_\r\n"},
      {"other date", "ABDate",
       mv(kMultiDateProperty, {{std::string(label::Anniversary), Value(noon(1995, 5, 21))}}),
       "\r\nitem1.X-ABDATE:1995-05-21\r\nitem1.X-ABLabel:_$!<Anniversary>!$_\r\n"},
      {"aim", "AIMInstant", strings({{std::string(label::Work), Value("h")}}),
       "\r\nX-AIM;type=WORK:h\r\n"},
      {"impp", "InstantMessage",
       mv(kMultiDictionaryProperty,
          {{std::string(label::Home),
            Value(dict({{"username", "echo"}, {"service", "SkypeInstant"}}))}}),
       "\r\nIMPP;type=HOME;X-SERVICE-TYPE=Skype:skype:echo\r\n"},
      {"impp custom service", "InstantMessage",
       mv(kMultiDictionaryProperty,
          {{std::string(label::Home), Value(dict({{"username", "me"}, {"service", "Mastodon"}}))}}),
       "\r\nIMPP;type=HOME;X-SERVICE-TYPE=Mastodon:x-apple:me\r\n"},
      {"social", "socialProfile",
       mv(kMultiDictionaryProperty,
          {{std::string(label::Home),
            Value(dict(
                {{"url", "http://t.example/u"}, {"username", "u"}, {"service", "twitter"}}))}}),
       "\r\nX-SOCIALPROFILE;type=twitter;type=HOME;x-user=u:http://t.example/u\r\n"},
      {"birthday", "Birthday", Value(noon(1980, 5, 21)), "\r\nBDAY:1980-05-21\r\n"},
      {"year-less birthday", "BirthdayComponents", Value(DateComponents{0, 4, 15}),
       "\r\nBDAY;X-APPLE-OMIT-YEAR=1604:1604-04-15\r\n"},
      {"company", "ABPersonFlags", Value(int64_t(1)), "\r\nX-ABShowAs:COMPANY\r\n"},
      {"flags beyond show-as", "ABPersonFlags", Value(int64_t(16)), "\r\nX-ABPERSONFLAGS:16\r\n"},
      {"modification", "Modification", Value(Date{3600.0}), "\r\nREV:2001-01-01T01:00:00Z\r\n"},
      {"record id", "UID", Value("6B29A774-D124-4822-B8D0-2780EC117F60:ABPerson"),
       "\r\nUID:6B29A774-D124-4822-B8D0-2780EC117F60:ABPerson\r\n"
       "X-ABUID:6B29A774-D124-4822-B8D0-2780EC117F60:ABPerson\r\n"},
  };
}

// Searches the whole output, so the header and the name lines around the expected text do not
// matter here.
TEST(WriterOutput, Spellings) {
  for (const auto& c : outCases()) {
    std::string out = put(c.prop, c.value);
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.name << "\n" << out;
  }
}

TEST(WriterOutput, HeaderAndOrder) {
  std::string out = put("First", ab::Value("A"));
  // rfind with position 0 tests for a prefix. The text stops at "PRODID:", so the product's own
  // value is free to change.
  EXPECT_EQ(out.rfind("BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:", 0), 0u) << out;
  // 11 is the length of "END:VCARD" plus CRLF, so nothing may follow the end line.
  EXPECT_EQ(out.substr(out.size() - 11), "END:VCARD\r\n");
}

// FN is made from other properties, so each case checks both the text written and that reading it
// back adds no property.
TEST(WriterOutput, FormattedName) {
  struct Case {
    std::vector<std::pair<std::string, ab::Value>> props;
    std::string fn;
  };
  // The cases follow the order of choice: the name parts, last name first with flag 16, the
  // organization when flag 1 marks a company, the organization when there is no name, then an
  // email address. With nothing to use, FN is still written, but empty.
  const Case cases[] = {
      {{{"Title", ab::Value("Mr.")},
        {"First", ab::Value("John")},
        {"Middle", ab::Value("Q")},
        {"Last", ab::Value("Doe")},
        {"Suffix", ab::Value("Jr.")}},
       "FN:Mr. John Q Doe Jr.\r\n"},
      {{{"First", ab::Value("John")}, {"Last", ab::Value("Doe")}, {"ABPersonFlags", ab::Value(16)}},
       "FN:Doe John\r\n"},
      {{{"First", ab::Value("John")},
        {"Organization", ab::Value("Acme")},
        {"ABPersonFlags", ab::Value(1)}},
       "FN:Acme\r\n"},
      {{{"Organization", ab::Value("Acme")}}, "FN:Acme\r\n"},
      {{{"Email", strings({{std::string(ab::label::Work), ab::Value("a@x")}})}}, "FN:a@x\r\n"},
      {{}, "FN:\r\n"},
  };
  for (const auto& c : cases) {
    ab::VCardPerson p;
    for (const auto& [k, v] : c.props) p.props[k] = v;
    std::string out = ab::writeVCard(p);
    EXPECT_NE(out.find("\r\n" + c.fn), std::string::npos) << out;
    // What the formatted name falls back to is not read back as a name.
    auto back = ab::readVCard(out);
    ASSERT_TRUE(back);
    // For the card with only an email, a reader that took "FN:a@x" as a first name would fail here
    // with an extra property.
    EXPECT_TRUE(vcard_test::sameProps(p.props, back->props, nullptr)) << vcard_test::dump(*back);
  }
}

// The person holds only bytes and no image type, so the writer has to find TYPE from how the data
// begins.
TEST(WriterOutput, PhotoTypeFromBytes) {
  struct Case {
    ab::Data head;
    std::string expected;
  };
  // TIFF appears twice because it has two byte orders, "II" and "MM". The last head matches no
  // format, and the line then goes out without TYPE instead of with a guess.
  const Case cases[] = {
      {{0xFF, 0xD8, 0xFF, 0xE0}, "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4A==\r\n"},
      {{0x89, 'P', 'N', 'G'}, "PHOTO;ENCODING=b;TYPE=PNG:iVBORw==\r\n"},
      {{'I', 'I', 0x2A, 0x00}, "PHOTO;ENCODING=b;TYPE=TIFF:SUkqAA==\r\n"},
      {{'M', 'M', 0x00, 0x2A}, "PHOTO;ENCODING=b;TYPE=TIFF:TU0AKg==\r\n"},
      {{'G', 'I', 'F', '8'}, "PHOTO;ENCODING=b;TYPE=GIF:R0lGOA==\r\n"},
      {{1, 2, 3}, "PHOTO;ENCODING=b:AQID\r\n"},
  };
  for (const auto& c : cases) {
    ab::VCardPerson p;
    p.image = c.head;
    std::string out = ab::writeVCard(p);
    EXPECT_NE(out.find("\r\n" + c.expected), std::string::npos) << out;
    auto back = ab::readVCard(out);
    ASSERT_TRUE(back);
    // The bytes come back whole whether or not a type was recognized.
    EXPECT_EQ(back->image, p.image);
  }
}

// An image that is set but has no bytes counts as no image; a PHOTO line with an empty value must
// not appear.
TEST(WriterOutput, NoPhotoLineWithoutImage) {
  ab::VCardPerson p;
  p.props["First"] = ab::Value("A");
  p.image = ab::Data{};
  EXPECT_EQ(ab::writeVCard(p).find("PHOTO"), std::string::npos);
}

// Kept lines go out as they are, so it is the writer's own groups that must give way.
TEST(WriterOutput, ExtrasWrittenBackWithoutGroupClashes) {
  ab::VCardPerson p;
  p.props["Email"] = strings({{"Gym", ab::Value("a@x")}});
  // item1 is taken by the first two lines, which pushes the email to item2. The last four must not
  // be written: BEGIN, END and VERSION would break the card's frame, and a line without a colon is
  // no property.
  p.extras = {{"item1.X-Unknown:v"}, {"item1.X-ABLabel:L"}, {"CATEGORIES:A,B"}, {"BEGIN:VCARD"},
              {"END:VCARD"},         {"VERSION:2.1"},       {"no colon here"}};
  std::string out = ab::writeVCard(p);
  EXPECT_NE(out.find("\r\nitem1.X-Unknown:v\r\nitem1.X-ABLabel:L\r\nCATEGORIES:A,B\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\r\nitem2.EMAIL;type=INTERNET:a@x\r\nitem2.X-ABLabel:Gym\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("VERSION:2.1"), std::string::npos);
  EXPECT_EQ(out.find("no colon"), std::string::npos);
  auto all = ab::readAllVCards(out);
  // A BEGIN or END that slipped through would change the number of cards or make the text
  // unreadable.
  ASSERT_EQ(all.size(), 1u);
  // "L" here would mean that the kept label of item1 had been attached to the email.
  EXPECT_EQ(field(all[0], "Email.0.label"), "Gym");
  // The three are the two item1 lines and CATEGORIES.
  EXPECT_EQ(field(all[0], "extra.count"), "3");
}

// A group's name fills both N and FN, yet has to come back as GroupName alone, which the last
// comparison checks.
TEST(WriterOutput, GroupCard) {
  ab::VCardPerson g;
  g.isGroup = true;
  g.props["GroupName"] = ab::Value("Friends, close");
  // One member of each kind: the UUID is written with "urn:uuid:" in front and loses it again on
  // reading, while the other id passes through unchanged.
  g.memberUIDs = {"ED7A5AEC-AB19-4CE0-AD6A-2923A3E5C4E1", "user1@example.com"};
  g.uid = "78b64b6b";
  std::string out = ab::writeVCard(g);
  EXPECT_NE(out.find("\r\nN:Friends\\, close;;;;\r\nFN:Friends\\, close\r\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
                     "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:ED7A5AEC-AB19-4CE0-AD6A-2923A3E5C4E1\r\n"
                     "X-ADDRESSBOOKSERVER-MEMBER:user1@example.com\r\n"),
            std::string::npos)
      << out;
  auto back = ab::readVCard(out);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isGroup);
  EXPECT_EQ(back->memberUIDs, g.memberUIDs);
  EXPECT_EQ(back->uid, g.uid);
  EXPECT_TRUE(vcard_test::sameProps(g.props, back->props, nullptr)) << vcard_test::dump(*back);
}

// A person with every property of the default schema.
ab::VCardPerson everything() {
  using namespace ab;
  // Values that describe the same fact must agree in this function, since the reader may fill both
  // from one line and the round trip compares them all.
  VCardPerson p;
  auto& x = p.props;
  x["UID"] = Value("0F2C2E3A-1111-4222-8333-444455556666:ABPerson");
  x["Creation"] = Value(Date{700000000.0});
  x["Modification"] = Value(Date{710000001.0});
  x["First"] = Value("Zoë");
  x["Last"] = Value("Ó Briain; Jr");
  x["FirstPhonetic"] = Value("Zo-ee");
  x["LastPhonetic"] = Value("Oh Bree-an");
  x["Middle"] = Value("Anne,Marie");
  x["MiddlePhonetic"] = Value("An");
  x["Nickname"] = Value("Z, the great");
  x["MaidenName"] = Value("Müller");
  x["Title"] = Value("Dr.");
  x["Suffix"] = Value("PhD");
  // This pair is one birthday: year 0 in the components stands for 1604 in the date, and the date
  // is at noon because that is the time reading gives.
  x["Birthday"] = Value(noon(1604, 2, 29));
  x["BirthdayComponents"] = Value(DateComponents{0, 2, 29});
  x["Organization"] = Value("Acme, Inc.");
  x["ABDepartment"] = Value("R&D\\Labs");
  x["JobTitle"] = Value("VP, Marketing");
  x["HomePage"] = Value("http://home.example/z");
  x["URLs"] = strings({{std::string(label::HomePage), Value("http://home.example/z")},
                       {std::string(label::Work), Value("http://work.example/a,b;c")},
                       {"blog", Value("http://blog.example")}},
                      2);
  x["calendarURIs"] = strings({{std::string(label::Home), Value("http://cal.example/z")}});
  // Covers a label with a type, one that needs a group, a custom one with a comma and an empty
  // one. Entry 1 is primary, so a reader that falls back to the first entry is noticed.
  x["Email"] = strings({{std::string(label::Work), Value("z@work.example")},
                        {std::string(label::Home), Value("z@home.example")},
                        {std::string(label::Other), Value("z@other.example")},
                        {"Volunteer, Red Cross", Value("z@rc.example")},
                        {"", Value("z@nolabel.example")}},
                       1);
  // Only the first address has a country code, so the code must not spread to the second one.
  x["Address"] = mv(kMultiDictionaryProperty,
                    {{std::string(label::Home), Value(dict({{"Street", "12 Elm St\nApt 4"},
                                                            {"City", "Springfield"},
                                                            {"State", "IL"},
                                                            {"ZIP", "62701"},
                                                            {"Country", "USA"},
                                                            {"CountryCode", "us"}}))},
                     {"Summer; house", Value(dict({{"City", "Kraków"}, {"Country", "Polska"}}))}});
  x["Phone"] = strings({{std::string(label::Work), Value("+1 555 0100")},
                        {std::string(label::Home), Value("+1 555 0101")},
                        {std::string(label::Mobile), Value("+1 555 0102")},
                        {std::string(label::Main), Value("+1 555 0103")},
                        {std::string(label::HomeFAX), Value("+1 555 0104")},
                        {std::string(label::WorkFAX), Value("+1 555 0105")},
                        {std::string(label::Pager), Value("+1 555 0106")},
                        {std::string(label::iPhone), Value("+1 555 0107")},
                        {std::string(label::Other), Value("+1 555 0108")},
                        {"Gym", Value("+1 555 0109")}},
                       2);
  // ABDate and ABDateComponents are the same two entries in two forms; labels, order and days have
  // to match, with 1604 again paired with year 0.
  x["ABDate"] = mv(kMultiDateProperty, {{std::string(label::Anniversary), Value(noon(1995, 5, 21))},
                                        {"Met", Value(noon(1604, 12, 24))}});
  x["ABDateComponents"] = mv(kMultiDateComponentsProperty,
                             {{std::string(label::Anniversary), Value(DateComponents{1995, 5, 21})},
                              {"Met", Value(DateComponents{0, 12, 24})}});
  x["ABRelatedNames"] = strings({{std::string(label::Spouse), Value("Jenny")},
                                 {std::string(label::Manager), Value("Big Blue")},
                                 {"Godmother", Value("Ann")}});
  // 17 is 16 + 1, the two flags that outCases() writes one at a time.
  x["ABPersonFlags"] = Value(int64_t(17));
  x["AIMInstant"] = strings({{std::string(label::Work), Value("zaim")}});
  x["JabberInstant"] = strings({{std::string(label::Home), Value("z@jabber.example")}});
  x["MSNInstant"] = strings({{std::string(label::Other), Value("z@msn.example")}});
  x["YahooInstant"] = strings({{"Old", Value("zyahoo")}});
  x["ICQInstant"] = strings({{std::string(label::Home), Value("12345")}});
  // Besides a known service, this has a service in a labelled group, a username with a colon in it
  // ("zz:1") and an entry with no service at all.
  x["InstantMessage"] =
      mv(kMultiDictionaryProperty,
         {{std::string(label::Home),
           Value(dict({{"username", "zskype"}, {"service", "SkypeInstant"}}))},
          {"Chat", Value(dict({{"username", "z@x"}, {"service", "GoogleTalkInstant"}}))},
          {std::string(label::Work), Value(dict({{"username", "zz:1"}, {"service", "Mastodon"}}))},
          {std::string(label::Other), Value(dict({{"username", "nobody"}}))}},
         0);
  x["socialProfile"] =
      mv(kMultiDictionaryProperty,
         {{std::string(label::Other),
           Value(dict(
               {{"url", "http://twitter.example/z"}, {"username", "z"}, {"service", "twitter"}}))},
          {std::string(label::Home),
           Value(dict({{"username", "zl"}, {"identifier", "42"}, {"service", "linkedin"}}))},
          {"Fun", Value(dict({{"url", "https://m.example/@z"}, {"service", "Mastodon"}}))}});
  // Has each character that needs escaping, an empty line in the middle, and quotes, which must
  // come back unchanged.
  x["Note"] = Value("Line 1\nLine 2, with; punctuation \\ and \"quotes\"\n\nend");
  // Differs from the UID property on purpose, to show that the card's uid and the record id are
  // kept apart.
  p.uid = "card-uid-1";
  // The bytes include CR, LF and zeros, which would be damaged if they were handled as text.
  p.image = Data{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0};
  // The colon inside the quoted parameter does not start the value. The item1 lines take that
  // number, so the many groups above have to be numbered around it.
  p.extras = {{"CATEGORIES:Friends,Work"},
              {"X-CUSTOM;X-P=\"a:b\":value"},
              {"item1.X-Thing:t"},
              {"item1.X-ABLabel:Thing"}};
  return p;
}

// The strictest test here: one full card must come back equal in properties, kept lines, image and
// uid, and then be written again as the same text.
TEST(RoundTrip, EverySchemaProperty) {
  ab::VCardPerson p = everything();
  // A property added to the schema fails here until everything() gives it a value, so the round
  // trip cannot silently miss it.
  for (const auto& e : ab::kPersonSchema)
    EXPECT_TRUE(p.props.count(std::string(e.name))) << "test person lacks " << e.name;
  std::string out = ab::writeVCard(p);
  auto back = ab::readVCard(out);
  ASSERT_TRUE(back) << out;
  std::string why;
  EXPECT_TRUE(vcard_test::sameProps(p.props, back->props, &why)) << why << "\n"
                                                                 << out << "\n"
                                                                 << vcard_test::dump(*back);
  // Kept lines are compared in order and with their group names, so renumbering them on the way
  // would fail.
  EXPECT_EQ(back->extras, p.extras);
  EXPECT_EQ(back->image, p.image);
  EXPECT_EQ(back->uid, p.uid);
  // Writing what was read gives the same text again.
  EXPECT_EQ(ab::writeVCard(*back), out);
}

TEST(RoundTrip, PersonFlagValues) {
  for (int64_t flags : {0, 1, 2, 3, 16, 17, 32, 33, 0x100}) {
    auto p = ab::readVCard(put("ABPersonFlags", ab::Value(flags)));
    ASSERT_TRUE(p);
    EXPECT_EQ(field(*p, "ABPersonFlags"), std::to_string(flags));
  }
}

// The days lie on both sides of 1970 and 2001, so negative second counts are covered, as is the
// leap day of 2000. Comparing utcText() also checks that the time is still noon.
TEST(RoundTrip, DatesKeepTheirDay) {
  for (auto d : {noon(1900, 1, 1), noon(1970, 1, 1), noon(2000, 2, 29), noon(2038, 12, 31),
                 noon(1604, 7, 4)}) {
    auto p = ab::readVCard(put("Birthday", ab::Value(d)));
    ASSERT_TRUE(p);
    EXPECT_EQ(field(*p, "Birthday"), vcard_test::utcText(d));
  }
}

// Only the components are set, yet the reader is expected to supply ABDate as well.
TEST(RoundTrip, OtherDateComponentsAlone) {
  auto p =
      ab::readVCard(put("ABDateComponents", mv(ab::kMultiDateComponentsProperty,
                                               {{"A", ab::Value(ab::DateComponents{2001, 2, 3})},
                                                {"B", ab::Value(ab::DateComponents{0, 3, 4})}})));
  ASSERT_TRUE(p);
  // valueText() does not pad the parts, hence "2001-2-3"; year 0 remains 0 here.
  EXPECT_EQ(field(*p, "ABDateComponents.0"), "2001-2-3");
  EXPECT_EQ(field(*p, "ABDateComponents.1"), "0-3-4");
  // The date made from year 0 gets 1604 and noon, the same pairing that everything() relies on.
  EXPECT_EQ(field(*p, "ABDate.1"), "1604-03-04 12:00:00");
}

// A value of the wrong type is left out without spoiling the rest, and the card stays readable.
TEST(RoundTrip, WrongValueTypesAreSkipped) {
  ab::VCardPerson p;
  p.props["First"] = ab::Value(int64_t(3));
  p.props["Email"] = ab::Value("not a multi-value");
  // The bad entry comes first, so a writer that gave up at it would also lose the good one.
  p.props["Phone"] = strings({{"x", ab::Value(int64_t(5))}, {"y", ab::Value("2")}});
  p.props["Birthday"] = ab::Value("tomorrow");
  auto back = ab::readVCard(ab::writeVCard(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(field(*back, "First"), "<none>");
  // field() answers "0" for the count of a property that does not exist, so this also holds when
  // Email is missing altogether.
  EXPECT_EQ(field(*back, "Email.count"), "0");
  EXPECT_EQ(field(*back, "Phone.count"), "1");
  EXPECT_EQ(field(*back, "Birthday"), "<none>");
}

}  // namespace
