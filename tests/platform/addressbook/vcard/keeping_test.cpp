// What a card says survives reading and writing: one small card per fault
// or loss, read, checked, written, checked in the output, read again and
// checked again. Also the calendar days of dates in every time zone.
#include "support.h"

#include "core/search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

using vcard_test::card;
using vcard_test::field;

namespace {

// One row of the table. The input is read, written and read again; facts are looked up with
// field() after both reads, except paths starting with "extra", which are looked up after the
// first read only. An entry of written must equal a complete output line once folds are undone and
// the item group is dropped, while an entry of notWritten is searched as plain text through the
// raw output, so it can be any fragment, such as "Roe".
struct KeepCase {
  const char* name;
  std::string input;  // content lines of a 3.0 card, or a whole card starting with BEGIN
  std::vector<std::pair<const char*, std::string>> facts;  // path -> value, after each read
  std::vector<std::string> written;                        // lines the output holds
  std::vector<std::string> notWritten;                     // texts the output lacks
};

// Only a body that begins with "BEGIN:" at position 0 passes through unchanged, which is how rows
// supply 2.1 and 4.0 cards; the rest are wrapped by card().
std::string whole(const std::string& body) {
  return body.rfind("BEGIN:", 0) == 0 ? body : card(body);
}

// The body must end with its own CRLF, because END:VCARD is appended directly after it.
std::string v21(const std::string& body) {
  return "BEGIN:VCARD\r\nVERSION:2.1\r\n" + body + "END:VCARD\r\n";
}

// Some literals are split after a hex escape, as in "\x9F" "e", because the escape would otherwise
// swallow a following letter that is also a hex digit. A row containing a NUL must be built by
// appending the character to a std::string; inside a plain literal the NUL would cut the text
// short. Row names must stay distinct after caseName() has replaced their punctuation, since the
// test framework rejects duplicate names.
const KeepCase kCases[] = {
    {"FN that is not the name's",
     "N:Doe;John;;;\r\nFN:Johnny D.\r\n",
     {{"First", "John"}, {"Last", "Doe"}},
     {"FN:Johnny D."},
     {"FN:John Doe"}},
    {"FN that is the name's is not kept",
     "N:Doe;John;;;\r\nFN:John Doe\r\n",
     {{"extra.count", "0"}},
     {"FN:John Doe"},
     {}},
    {"extra TYPE values of a phone",
     "TEL;TYPE=WORK,CELL:+1 555 0100\r\n",
     {{"Phone.0", "+1 555 0100"}, {"Phone.0.label", "_$!<Mobile>!$_"}},
     {"TEL;TYPE=WORK,CELL:+1 555 0100"},
     {}},
    {"extra TYPE value of an e-mail, primary kept",
     "EMAIL;TYPE=INTERNET,WORK,X400,PREF:a@x.org\r\nEMAIL:b@x.org\r\n",
     {{"Email.0.label", "_$!<Work>!$_"}, {"Email.primary", "0"}},
     {"EMAIL;type=pref;TYPE=INTERNET,WORK,X400:a@x.org"},
     {}},
    {"post office box and extended address",
     "ADR;TYPE=HOME:PO Box 7;Suite 5;1 Main St;Town;;12345;Land\r\n",
     {{"Address.0.Street", "1 Main St\nSuite 5\nPO Box 7"}, {"Address.0.City", "Town"}},
     {"ADR;TYPE=HOME:PO Box 7;Suite 5;1 Main St;Town;;12345;Land"},
     {}},
    {"LABEL lines",
     "ADR;TYPE=WORK:;;1 Main St;Town;;;\r\nLABEL;TYPE=WORK:1 Main St\\nTown\r\n",
     {{"extra.0", "LABEL;TYPE=WORK:1 Main St\\nTown"}},
     {"LABEL;TYPE=WORK:1 Main St\\nTown"},
     {}},
    {"2.1 LABEL in quoted-printable becomes 3.0",
     v21("N:Doe;Jo\r\nLABEL;HOME;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:1 Stra=DFe=0D=0ATown\r\n"),
     {{"extra.0", "LABEL;TYPE=HOME:1 Stra\xC3\x9F" "e\\nTown"}},
     {"LABEL;TYPE=HOME:1 Stra\xC3\x9F" "e\\nTown"},
     {"QUOTED-PRINTABLE", "CHARSET"}},
    {"2.1 unknown line with bare parameters",
     v21("N:Doe;Jo\r\nX-FOO;WORK;HOME:a, b\r\n"),
     {{"extra.0", "X-FOO;TYPE=WORK,HOME:a\\, b"}},
     {"X-FOO;TYPE=WORK,HOME:a\\, b"},
     {}},
    {"URL labelled as home page",
     "item1.URL:http://example.org/\r\nitem1.X-ABLabel:_$!<HomePage>!$_\r\n",
     {{"HomePage", "http://example.org/"}, {"URLs.0.label", "_$!<HomePage>!$_"}},
     {},
     {}},
    {"Yahoo id",
     "X-YAHOO-ID:jdoe\r\n",
     {{"YahooInstant.0", "jdoe"}},
     {"X-YAHOO:jdoe"},
     {}},
    {"instant-message address without service",
     "X-MS-IMADDRESS:jd@im.example\r\n",
     {{"InstantMessage.0.username", "jd@im.example"}},
     {},
     {}},
    {"nickname list",
     "NICKNAME:Jim,Jimmie\r\n",
     {{"Nickname", "Jim, Jimmie"}},
     {"NICKNAME:Jim,Jimmie"},
     {"Jim\\, Jimmie"}},
    {"nickname with an escaped comma is one",
     "NICKNAME:Smith\\, Jr\r\n",
     {{"Nickname", "Smith, Jr"}},
     {"NICKNAME:Smith\\, Jr"},
     {}},
    {"comma list in N",
     "N:Doe;John;Paul,George;;\r\n",
     {{"Middle", "Paul George"}},
     {"N:Doe;John;Paul,George;;"},
     {}},
    {"UTF-8 value with one bad byte",
     "NOTE;CHARSET=UTF-8:caf\xC3\xA9 \xFF ok\r\n",
     {{"Note", "caf\xC3\xA9 \xEF\xBF\xBD ok"}},
     {"NOTE:caf\xC3\xA9 \xEF\xBF\xBD ok"},
     {}},
    {"4.0 value with one bad byte",
     "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:x\r\nNOTE:\xC3\xA9t\xE9\r\nEND:VCARD\r\n",
     {{"Note", "\xC3\xA9t\xEF\xBF\xBD"}},
     {},
     {}},
    {"NUL in a value",
     std::string("NOTE:before") + '\0' + "after\r\n",
     {{"Note", "before\xEF\xBF\xBD" "after"}},
     {"NOTE:before\xEF\xBF\xBD" "after"},
     {}},
    {"quoted-printable NUL in a value",
     v21("N:Doe;Jo\r\nNOTE;ENCODING=QUOTED-PRINTABLE:before=00after\r\n"),
     {{"Note", "before\xEF\xBF\xBD" "after"}},
     {},
     {}},
    {"photo that is not base64",
     "N:Doe;Jo;;;\r\nPHOTO;ENCODING=b;TYPE=JPEG:this is not base64!\r\n",
     {{"image", "<none>"}, {"extra.count", "0"}},
     {},
     {"PHOTO"}},
    {"data URI photo that is not base64",
     "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:x\r\nPHOTO:data:image/png;base64,%%%\r\nEND:VCARD\r\n",
     {{"image", "<none>"}},
     {},
     {"PHOTO"}},
    {"group card",
     "FN:Friends\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
     "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:A1\r\nX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:B2\r\n",
     {{"group", "yes"}, {"GroupName", "Friends"}, {"members.count", "2"}, {"members.1", "B2"}},
     {"X-ADDRESSBOOKSERVER-KIND:group", "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:A1"},
     {}},
    {"vCard 4 group card",
     "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Team\r\nMEMBER:urn:uuid:C3\r\nEND:VCARD\r\n",
     {{"group", "yes"}, {"GroupName", "Team"}, {"members.0", "C3"}},
     {},
     {}},
    {"only an organization",
     "ORG:Acme Inc.;\r\n",
     {{"Organization", "Acme Inc."}, {"First", "<none>"}},
     {"FN:Acme Inc."},
     {}},
    {"second N is not written",
     "N:Doe;John;;;\r\nN:Roe;Jane;;;\r\n",
     {{"Last", "Doe"}},
     {"N:Doe;John;;;"},
     {"Roe"}},
};

class Keeping : public ::testing::TestWithParam<KeepCase> {};

// Test names may hold only letters, digits and underscores, so each other byte becomes an
// underscore: "2.1 LABEL lines" would turn into "2_1_LABEL_lines".
std::string caseName(const ::testing::TestParamInfo<KeepCase>& info) {
  std::string n;
  for (const char* c = info.param.name; *c; ++c)
    n.push_back((std::isalnum(static_cast<unsigned char>(*c)) != 0) ? *c : '_');
  return n;
}

// The output's logical lines (folds undone).
std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  size_t i = 0;
  while (i < out.size()) {
    size_t e = out.find("\r\n", i);
    // A last line without CRLF runs to the end of the text; i then lands beyond the size and the
    // loop stops.
    if (e == std::string::npos) e = out.size();
    std::string l = out.substr(i, e - i);
    // A line starting with a space continues the previous one, and just that one space is dropped.
    // A leading space on the very first line has nothing to join, so the line is kept as it is.
    if (!l.empty() && l[0] == ' ' && !v.empty())
      v.back() += l.substr(1);
    else
      v.push_back(l);
    i = e + 2;
  }
  return v;
}

// A line without its item group.
std::string ungrouped(const std::string& l) {
  size_t stop = l.find_first_of(";:");
  size_t dot = l.substr(0, stop).find('.');
  return dot == std::string::npos ? l : l.substr(dot + 1);
}

// Runs each row through read, write, read and write. The first read is held against the facts, the
// first output against the expected texts, and the second read against both the facts and the
// first read, so a loss shows up at the step that caused it.
TEST_P(Keeping, ReadWriteReread) {
  const KeepCase& c = GetParam();
  auto first = ab::readVCard(whole(c.input));
  // Has to be fatal, as the lines below dereference the result.
  ASSERT_TRUE(first);
  for (const auto& [path, value] : c.facts)
    EXPECT_EQ(field(*first, path), value) << path << "\n" << vcard_test::dump(*first);
  std::string out = ab::writeVCard(*first);
  auto outLines = lines(out);
  for (const auto& want : c.written) {
    bool found = false;
    for (const auto& l : outLines) found = found || ungrouped(l) == want;
    EXPECT_TRUE(found) << "no line " << want << " in\n" << out;
  }
  for (const auto& not_ : c.notWritten)
    EXPECT_EQ(out.find(not_), std::string::npos) << not_ << " in\n" << out;
  auto again = ab::readVCard(out);
  ASSERT_TRUE(again) << out;
  for (const auto& [path, value] : c.facts)
    if (std::string_view(path).rfind("extra", 0) != 0) {
      // Extras are left out here because the line after the props check compares the complete list
      // with what writtenExtras() expects from the first read.
      EXPECT_EQ(field(*again, path), value) << path << " after writing\n" << out;
    }
  std::string why;
  // Covers the properties no fact mentions; sameProps() fills why for the failure message.
  EXPECT_TRUE(vcard_test::sameProps(first->props, again->props, &why)) << why << "\n" << out;
  EXPECT_EQ(again->extras, vcard_test::writtenExtras(*first)) << out;
  // Writing must settle after one pass: the card read back yields the same bytes again, so
  // repeated saving does not change it.
  EXPECT_EQ(ab::writeVCard(*again), out);
}

INSTANTIATE_TEST_SUITE_P(Cards, Keeping, ::testing::ValuesIn(kCases), caseName);

// A kept line only stands while the value it stood for is unchanged.
TEST(KeptLines, GiveWayToEditedValues) {
  // Three lines here carry something the plain values do not: an FN that differs from the name, a
  // second TYPE on the phone and an unescaped comma list in NICKNAME. Each is expected to vanish
  // once its value is edited.
  auto p = ab::readVCard(card("N:Doe;John;;;\r\nFN:Johnny D.\r\nTEL;TYPE=WORK,CELL:123\r\n"
                              "NICKNAME:Jim,Jimmie\r\n"));
  ASSERT_TRUE(p);
  p->props["First"] = ab::Value(std::string("Jim"));
  p->props["Nickname"] = ab::Value(std::string("Jo"));
  // The reference reaches the entry inside the person, so changing it below is enough and the
  // property need not be stored again.
  auto& phone = *p->props["Phone"].as<ab::MultiValuePtr>();
  phone.entries[0].value = ab::Value(std::string("456"));
  std::string out = ab::writeVCard(*p);
  auto outLines = lines(out);
  auto has = [&](const std::string& l) {
    for (const auto& o : outLines)
      if (ungrouped(o) == l) return true;
    return false;
  };
  EXPECT_TRUE(has("FN:Jim Doe")) << out;
  EXPECT_TRUE(has("NICKNAME:Jo")) << out;
  // WORK existed only in the original line. With the number changed, the types are spelled from
  // the label alone, giving CELL and VOICE.
  EXPECT_TRUE(has("TEL;type=CELL;type=VOICE:456")) << out;
  EXPECT_EQ(out.find("Johnny"), std::string::npos) << out;
  EXPECT_EQ(out.find("WORK,CELL"), std::string::npos) << out;
  EXPECT_EQ(out.find("X-XKT"), std::string::npos) << out;
}

// Cards of one file: every card the reader finds, whatever the line ends
// and the encoding, and an embedded 2.1 AGENT card is part of its parent.
TEST(AllCards, LineEndsEncodingsAndAgents) {
  // Lines end in a bare CR here, with no LF at all, and two cards must still be found.
  std::string cr = "BEGIN:VCARD\rVERSION:3.0\rFN:A\rEND:VCARD\rBEGIN:VCARD\rVERSION:3.0\rFN:B\r"
                   "END:VCARD\r";
  auto crCards = ab::readAllVCards(cr);
  ASSERT_EQ(crCards.size(), 2u);
  // With no N line, the text of FN is expected as the first name.
  EXPECT_EQ(field(crCards[1], "First"), "B");

  std::string utf8 = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:J\xC3\xBCrgen\r\nEND:VCARD\r\n"
                     "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Zo\xC3\xAB\r\nEND:VCARD\r\n";
  // The two bytes FF FE are the byte order mark; the loop below then adds each character as two
  // bytes, low byte first.
  std::string utf16 = "\xFF\xFE";  // little endian with a mark
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned cp = c;
    if (c >= 0xC0) {  // the two-byte sequences above
      // Joins five bits of the lead byte with six of the next, and the increment consumes that
      // second byte. For C3 BC this is (3 << 6) | 3C = FC, stored as FC 00. Longer UTF-8 sequences
      // are not handled, so the sample text must stay within two-byte characters.
      cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F);
    }
    utf16.push_back(char(cp & 0xFF));
    utf16.push_back(char(cp >> 8));
  }
  auto u16Cards = ab::readAllVCards(utf16);
  ASSERT_EQ(u16Cards.size(), 2u);
  EXPECT_EQ(field(u16Cards[0], "First"), "J\xC3\xBCrgen");
  EXPECT_EQ(field(u16Cards[1], "First"), "Zo\xC3\xAB");

  // The inner END:VCARD must close only the helper's card: the TEL after it still lies within the
  // boss's card. Two cards are expected, not three, and the helper is not one of them.
  std::string agent = v21("N:Boss;Big\r\nAGENT:\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:Helper;Hal\r\n"
                          "END:VCARD\r\nTEL:123\r\n") +
                      v21("N:Next;Ned\r\n");
  auto agentCards = ab::readAllVCards(agent);
  ASSERT_EQ(agentCards.size(), 2u);
  EXPECT_EQ(field(agentCards[0], "Last"), "Boss");
  EXPECT_EQ(field(agentCards[1], "Last"), "Next");
}

// Dates without a time are calendar days: the same day is read, written
// and read again in every zone from UTC-12 to UTC+14, cycle after cycle.
class ZoneGuard {
 public:
  // Switches the whole process to the zone until the guard is destroyed. TZ is shared by all
  // threads, so no other thread may use local time meanwhile.
  explicit ZoneGuard(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ value before local times are computed.
    tzset();
  }
  // A TZ that was not set is removed again rather than set to an empty string, which is a
  // different setting.
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // A copy would restore the old zone a second time, possibly while another guard is active.
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// In both the Etc names and the POSIX rules the sign counts westward: "XMT+12" is UTC-12 and
// "XKI-14" is UTC+14. The XNZ rule is 12 hours east, with summer time from the last Sunday of
// September to the first Sunday of April.
const char* const kZones[] = {
    "UTC",           "Etc/GMT+12",       "Pacific/Pago_Pago", "America/Los_Angeles",
    "America/Sao_Paulo", "Europe/Berlin", "Asia/Kolkata",     "Asia/Tokyo",
    "Pacific/Auckland", "Pacific/Chatham", "Pacific/Tongatapu", "Pacific/Kiritimati",
    "Etc/GMT-14",
    // The same offsets as POSIX rules, which hold without the zone database.
    "XMT+12", "XNZ-12XDT,M9.5.0,M4.1.0/3", "XCH-12:45", "XTO-13", "XKI-14",
};

TEST(CalendarDays, SameDayInEveryZone) {
  // Covers three forms: the birthday, a labelled date in an item group and a date without a label.
  const std::string input = card(
      "N:Doe;John;;;\r\nBDAY:1980-05-17\r\nitem1.X-ABDATE:2001-01-01\r\n"
      "item1.X-ABLabel:_$!<Anniversary>!$_\r\nX-ABDATE:1999-12-31\r\n");
  for (const char* zone : kZones) {
    ZoneGuard tz(zone);
    auto p = ab::readVCard(input);
    ASSERT_TRUE(p) << zone;
    // Each cycle starts from the previous output, so a shift of even one day per pass would add up
    // and be seen.
    for (int cycle = 0; cycle < 3; ++cycle) {
      EXPECT_EQ(field(*p, "Birthday"), "1980-05-17 12:00:00") << zone << " cycle " << cycle;
      EXPECT_EQ(field(*p, "ABDate.0"), "2001-01-01 12:00:00") << zone << " cycle " << cycle;
      std::string out = ab::writeVCard(*p);
      // The leading CRLF pins BDAY to the start of a line. The X-ABDATE searches omit it, since an
      // item group may stand before the name.
      EXPECT_NE(out.find("\r\nBDAY:1980-05-17\r\n"), std::string::npos) << zone << "\n" << out;
      EXPECT_NE(out.find("X-ABDATE:2001-01-01\r\n"), std::string::npos) << zone << "\n" << out;
      EXPECT_NE(out.find("X-ABDATE:1999-12-31\r\n"), std::string::npos) << zone << "\n" << out;
      p = ab::readVCard(out);
      ASSERT_TRUE(p) << zone;
    }
  }
}

// The same days compare as that day: a birthday read from a card equals
// the day's components and falls on its day in a yearless interval from
// that day, in every zone.
TEST(CalendarDays, ComparedAsTheSameDay) {
  // Read once, before any guard changes the zone, so the same stored value is examined under all
  // zones below.
  auto card17 = ab::readVCard(card("N:Doe;John;;;\r\nBDAY:1980-05-17\r\n"));
  ASSERT_TRUE(card17);
  const ab::Value& birthday = card17->props.at("Birthday");
  auto equal = ab::SearchElement::forProperty(ab::RecordKind::Person, std::string("Birthday"), {},
                                              {}, ab::Value(ab::DateComponents{1980, 5, 17}),
                                              ab::kEqual);
  ASSERT_TRUE(equal);
  // The length 0.0 leaves no room beyond today, and the year is ignored, so 1980-05-17 must match
  // on 2024-05-17.
  auto nextDays = ab::SearchElement::forProperty(ab::RecordKind::Person, std::string("Birthday"), {},
                                                 {}, ab::Value(0.0),
                                                 ab::kWithinIntervalFromTodayYearless);
  ASSERT_TRUE(nextDays);
  for (const char* zone : kZones) {
    ZoneGuard tz(zone);
    ab::CalendarDay d = ab::calendarDayOf(birthday.as<ab::Date>());
    EXPECT_EQ(d.year, 1980) << zone;
    EXPECT_EQ(d.month, 5u) << zone;
    EXPECT_EQ(d.day, 17u) << zone;
    EXPECT_TRUE(ab::valueMatchesPositive(*equal, birthday, ab::MatchContext{})) << zone;
    // "Today" is 2024-05-17 at local noon: the birthday is today.
    struct tm tm {};
    // tm_year counts from 1900 and tm_mon from 0, so 4 is May. The -1 in tm_isdst lets mktime
    // decide whether summer time applies.
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 17;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    // mktime counts seconds from 1970 while these dates count from 2001-01-01 UTC; the difference
    // is 11323 days of 86400 seconds, or 978307200.
    ab::MatchContext today{double(mktime(&tm)) - 978307200.0};
    EXPECT_TRUE(ab::valueMatchesPositive(*nextDays, birthday, today)) << zone;
  }
}

// A date a program made at local midnight of a day is written as that day,
// except where that midnight is the noon UTC of the day before (zones at
// exactly UTC+12), which stands for the day before.
TEST(CalendarDays, LocalMidnightIsThatDay) {
  for (const char* zone : kZones) {
    ZoneGuard tz(zone);
    // Zeroed fields leave the hour at 0, so mktime gives local midnight.
    struct tm tm {};
    tm.tm_year = 1980 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 17;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // A remainder of 43200 means 12:00 UTC. At UTC+12, midnight of the 17th is noon UTC on the
    // 16th and can't be told from that day's own value. Midnight at UTC-12 also falls on noon UTC,
    // of the 17th itself, and is skipped as well.
    if (t % 86400 == 43200) continue;
    ab::VCardPerson p;
    p.props["Last"] = ab::Value(std::string("Doe"));
    p.props["Birthday"] = ab::Value(ab::Date{double(t) - 978307200.0});
    std::string out = ab::writeVCard(p);
    EXPECT_NE(out.find("\r\nBDAY:1980-05-17\r\n"), std::string::npos) << zone << "\n" << out;
  }
}

}  // namespace

namespace {

// A NUL a program stored is written as U+FFFD, never as a raw zero byte
// that would end the text for the reader.
TEST(Writer, NulInAValueIsNotWritten) {
  ab::VCardPerson p;
  // Appending the NUL as a character keeps it inside the string, with "after" behind it.
  p.props["Note"] = ab::Value(std::string("before") + '\0' + "after");
  std::string out = ab::writeVCard(p);
  // Searches by the string's length, so a NUL anywhere in the output is found.
  EXPECT_EQ(out.find('\0'), std::string::npos);
  EXPECT_NE(out.find("NOTE:before\xEF\xBF\xBD" "after\r\n"), std::string::npos) << out;
}

}  // namespace

namespace {

// The 4.0 writer: one KIND, the primary entry as PREF=1, days in the basic
// format and year-less as --MMDD, the group's members as MEMBER.
TEST(Writer40, SpellsTheCardAs40) {
  // The input holds two kinds: the group marker and a stray KIND:location. Only the first may
  // reach the output, as a single KIND line.
  auto group = ab::readVCard(card("FN:Team\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nKIND:location\r\n"
                                  "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:A1\r\n"));
  ASSERT_TRUE(group);
  std::string g = ab::writeVCard(*group, ab::VCardVersion::v4_0);
  EXPECT_NE(g.find("\r\nVERSION:4.0\r\n"), std::string::npos) << g;
  EXPECT_NE(g.find("\r\nKIND:group\r\n"), std::string::npos) << g;
  EXPECT_EQ(g.find("KIND:location"), std::string::npos) << g;
  EXPECT_NE(g.find("\r\nMEMBER:urn:uuid:A1\r\n"), std::string::npos) << g;
  EXPECT_EQ(g.find("X-ADDRESSBOOKSERVER"), std::string::npos) << g;

  // The birthday's year equals the 1604 named in its parameter, which marks the year as absent.
  // LABEL comes before its ADR, so the two must be paired by type and not by position.
  auto person = ab::readVCard(
      card("N:Doe;John;;;\r\nBDAY;X-APPLE-OMIT-YEAR=1604:1604-03-15\r\nX-ABDATE:2001-02-03\r\n"
           "EMAIL;TYPE=INTERNET,pref:a@x.org\r\nEMAIL:b@x.org\r\n"
           "LABEL;TYPE=HOME:1 Main St\\nTown\r\nADR;TYPE=HOME:;;1 Main St;Town;;;\r\n"
           "CLASS:PUBLIC\r\n"));
  ASSERT_TRUE(person);
  std::string p = ab::writeVCard(*person, ab::VCardVersion::v4_0);
  EXPECT_NE(p.find("\r\nBDAY:--0315\r\n"), std::string::npos) << p;
  EXPECT_NE(p.find("X-ABDATE:20010203\r\n"), std::string::npos) << p;
  EXPECT_NE(p.find("EMAIL;PREF=1:a@x.org\r\n"), std::string::npos) << p;
  // The address label moves into a parameter of ADR, where a line break is spelled ^n; a separate
  // LABEL line must therefore be gone.
  EXPECT_NE(p.find("LABEL=1 Main St^nTown"), std::string::npos) << p;
  EXPECT_EQ(p.find("\r\nLABEL"), std::string::npos) << p;
  EXPECT_EQ(p.find("CLASS"), std::string::npos) << p;
  EXPECT_EQ(p.find("type=pref"), std::string::npos) << p;
  auto back = ab::readVCard(p);
  ASSERT_TRUE(back);
  // The year-less form survives a 4.0 round trip: --0315 comes back with 0 for the year, month 3
  // and day 15.
  EXPECT_EQ(field(*back, "BirthdayComponents"), "0-3-15");
  // PREF=1 must be read back as the primary mark on the first e-mail entry.
  EXPECT_EQ(field(*back, "Email.primary"), "0");
}

}  // namespace
