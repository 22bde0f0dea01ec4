// How vCard properties, TYPE values and item groups become schema
// properties, labels and values.
#include "support.h"

#include <gtest/gtest.h>

using vcard_test::card;
using vcard_test::field;

namespace {

// Checks which schema property, label and value each vCard property ends up as. A row's body is
// completed to a full card by whole, parsed by ab::readVCard, and one value of the resulting
// person is compared as text through field. The tests after the table cover what a single path
// cannot express: distinct identifiers, the order of entries and the order of dictionary keys.
// Nothing is changed between tests, so rows can be added or moved freely as long as their names
// stay distinct.
struct MapCase {
  // Used twice, in failure messages and as the generated test name. It has to stay unique after
  // punctuation and spaces are turned into underscores.
  const char* name;
  std::string body;  // content lines of a 3.0 card (or a whole card when it starts with BEGIN)
  // Dotted path into the person. A bare name such as Middle reads a single value, and Email.0
  // reads the first entry of a multi-value, counting from zero. A further part selects its label
  // or a dictionary key, as in Address.0.City. The words count and type ask about the multi-value
  // itself. Paths under extra reach the properties that were kept as lines of text because they
  // have no place in the schema.
  const char* path;
  std::string expected;
};

// Lets one table hold both kinds of row. Most rows give only content lines and get the default
// version from card, while rows that depend on another version, such as the 2.1 comma case or the
// 4.0 KIND cases, bring their own BEGIN, VERSION and END.
std::string whole(const std::string& body) {
  // Searching backwards from position 0 can match at index 0 only, so this is a test for a prefix
  // that does not scan the rest of the body. It is case-sensitive: a body starting with begin: in
  // lower case would be wrapped a second time.
  return body.rfind("BEGIN:", 0) == 0 ? body : card(body);
}

// Several rows often share one body and look at different sides of it. For example, BDAY:--0415
// must give the components 0-4-15 and also a full date in 1604, a leap year, which leaves room for
// --0229. Birthdays keep their written day at 12:00:00 whatever the zone, whereas REV is a moment
// in time and is converted: 09:28:38+0100 becomes 08:28:38. When types compete, CELL beats WORK,
// and an X-ABLabel beats both. An ADR with box, extended part and street puts the street first and
// the box last.
const MapCase kCases[] = {
    // Names.
    {"N parts", "N:Doe;John;Quinlan;Mr.;Jr.\r\n", "Middle", "Quinlan"},
    {"N prefix is Title", "N:Doe;John;Quinlan;Mr.;Jr.\r\n", "Title", "Mr."},
    {"N suffix", "N:Doe;John;Quinlan;Mr.;Jr.\r\n", "Suffix", "Jr."},
    {"N comma list is a list", "N:Doe;John;Richter,James;;\r\n", "Middle", "Richter James"},
    {"N escaped comma is text", "N:Doe;John;Richter\\,James;;\r\n", "Middle", "Richter,James"},
    {"N comma in 2.1 is text",
     "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;John;Richter,James;;\r\nEND:VCARD\r\n", "Middle",
     "Richter,James"},
    {"second N is dropped", "N:A;B;;;\r\nN:C;D;;;\r\n", "extra.count", "0"},
    {"FN alone names the person", "FN:Madonna\r\n", "First", "Madonna"},
    {"FN ignored when N names", "N:Doe;John;;;\r\nFN:Johnny D\r\n", "First", "John"},
    {"FN repeating ORG", "N:;;;;\r\nFN:Acme\r\nORG:Acme;\r\n", "First", "<none>"},
    {"FN repeating e-mail", "FN:a@x.org\r\nEMAIL:a@x.org\r\n", "First", "<none>"},
    {"nickname", "NICKNAME:Johny\r\n", "Nickname", "Johny"},
    {"two nicknames", "NICKNAME:Robbie\r\nNICKNAME:Jim\r\n", "Nickname", "Robbie, Jim"},
    {"maiden name", "X-MAIDENNAME:Smith\r\n", "MaidenName", "Smith"},
    {"phonetic first", "X-PHONETIC-FIRST-NAME:Jon\r\n", "FirstPhonetic", "Jon"},
    {"phonetic middle", "X-PHONETIC-MIDDLE-NAME:Q\r\n", "MiddlePhonetic", "Q"},
    {"phonetic last", "X-PHONETIC-LAST-NAME:Dow\r\n", "LastPhonetic", "Dow"},
    {"irmc phonetic", "BEGIN:VCARD\r\nVERSION:2.1\r\nSOUND;X-IRMC-N:Ando;Roido;;;\r\nEND:VCARD\r\n",
     "LastPhonetic", "Ando"},
    {"plain sound is extra", "SOUND;TYPE=BASIC;VALUE=uri:http://s\r\n", "extra.0",
     "SOUND;TYPE=BASIC;VALUE=uri:http://s"},
    // Organisation.
    {"org", "ORG:IBM;Accounting\r\n", "Organization", "IBM"},
    {"department", "ORG:IBM;Accounting\r\n", "ABDepartment", "Accounting"},
    {"units joined", "ORG:ABC\\, Inc.;North;Marketing\r\n", "ABDepartment", "North, Marketing"},
    {"empty unit", "ORG:Snow Leopard;\r\n", "ABDepartment", "<none>"},
    {"job title", "TITLE:Money Counter\r\n", "JobTitle", "Money Counter"},
    {"role is extra", "ROLE:Programmer\r\n", "extra.0", "ROLE:Programmer"},
    // Note.
    {"note escapes", "NOTE:line 1\\nline 2\\, more\\; end\r\n", "Note",
     "line 1\nline 2, more; end"},
    {"notes joined", "NOTE:one\r\nNOTE:two\r\n", "Note", "one\ntwo"},
    {"leading space kept", "NOTE: indented\r\n", "Note", " indented"},
    // Birthday.
    {"bday", "BDAY:1980-05-21\r\n", "Birthday", "1980-05-21 12:00:00"},
    {"bday basic", "BDAY:19800521\r\n", "Birthday", "1980-05-21 12:00:00"},
    {"bday value=date", "BDAY;value=date:2012-06-06\r\n", "Birthday", "2012-06-06 12:00:00"},
    {"bday date-time keeps day", "BDAY:1953-10-15T23:10:00Z\r\n", "Birthday",
     "1953-10-15 12:00:00"},
    {"bday with zone keeps day", "BDAY:1996-04-15T201243+04:00\r\n", "Birthday",
     "1996-04-15 12:00:00"},
    {"bday has no components", "BDAY:1980-05-21\r\n", "BirthdayComponents", "<none>"},
    {"bday --MMDD", "BDAY:--0415\r\n", "BirthdayComponents", "0-4-15"},
    {"bday --MMDD date", "BDAY:--0415\r\n", "Birthday", "1604-04-15 12:00:00"},
    {"bday --MM-DD", "BDAY:--04-15\r\n", "BirthdayComponents", "0-4-15"},
    {"bday 1604", "BDAY:16040101\r\n", "BirthdayComponents", "0-1-1"},
    {"bday omit year", "BDAY;X-APPLE-OMIT-YEAR=1604:1604-03-15\r\n", "BirthdayComponents",
     "0-3-15"},
    {"bday feb 29 without year", "BDAY:--0229\r\n", "BirthdayComponents", "0-2-29"},
    {"bday text is extra", "BDAY;VALUE=text:circa 1800\r\n", "extra.0",
     "BDAY;VALUE=text:circa 1800"},
    {"bday invalid day is extra", "BDAY:2001-02-30\r\n", "Birthday", "<none>"},
    {"second bday is extra", "BDAY:2000-01-01\r\nBDAY:2001-01-01\r\n", "extra.0",
     "BDAY:2001-01-01"},
    // E-mail labels.
    {"email work", "EMAIL;type=INTERNET;type=WORK;type=pref:a@x\r\n", "Email.0.label",
     "_$!<Work>!$_"},
    {"email home", "EMAIL;TYPE=INTERNET,HOME:a@x\r\n", "Email.0.label", "_$!<Home>!$_"},
    {"email no label", "EMAIL;TYPE=INTERNET:a@x\r\n", "Email.0.label", "_$!<Other>!$_"},
    {"email other", "EMAIL;TYPE=other:a@x\r\n", "Email.0.label", "_$!<Other>!$_"},
    {"email custom type", "EMAIL;TYPE=school:a@x\r\n", "Email.0.label", "school"},
    {"email mailto", "EMAIL:mailto:a@x\r\n", "Email.0", "a@x"},
    {"email empty skipped", "EMAIL:\r\nEMAIL:b@x\r\n", "Email.count", "1"},
    {"email type", "EMAIL:a@x\r\n", "Email.type", "257"},
    // Phone labels.
    {"tel work", "TEL;TYPE=WORK,VOICE:1\r\n", "Phone.0.label", "_$!<Work>!$_"},
    {"tel home", "TEL;TYPE=HOME:1\r\n", "Phone.0.label", "_$!<Home>!$_"},
    {"tel cell", "TEL;type=CELL;type=VOICE;type=pref:1\r\n", "Phone.0.label", "_$!<Mobile>!$_"},
    {"tel cell wins over work", "TEL;TYPE=CELL,WORK:1\r\n", "Phone.0.label", "_$!<Mobile>!$_"},
    {"tel home fax", "TEL;type=HOME;type=FAX:1\r\n", "Phone.0.label", "_$!<HomeFAX>!$_"},
    {"tel work fax", "TEL;type=WORK;type=FAX:1\r\n", "Phone.0.label", "_$!<WorkFAX>!$_"},
    {"tel fax alone", "TEL;TYPE=FAX:1\r\n", "Phone.0.label", "_$!<OtherFAX>!$_"},
    {"tel pager", "TEL;type=PAGER:1\r\n", "Phone.0.label", "_$!<Pager>!$_"},
    {"tel main", "TEL;TYPE=MAIN:1\r\n", "Phone.0.label", "_$!<Main>!$_"},
    {"tel iphone", "TEL;type=IPHONE;type=CELL;type=VOICE:1\r\n", "Phone.0.label", "iPhone"},
    {"tel other", "TEL;TYPE=OTHER:1\r\n", "Phone.0.label", "_$!<Other>!$_"},
    {"tel voice only", "TEL;TYPE=VOICE:1\r\n", "Phone.0.label", "_$!<Other>!$_"},
    {"tel no type", "TEL:1\r\n", "Phone.0.label", "_$!<Other>!$_"},
    {"tel custom type", "TEL;TYPE=car:1\r\n", "Phone.0.label", "car"},
    {"tel uri", "TEL;VALUE=uri;TYPE=\"work,voice\":tel:+1-418-656-9254;ext=102\r\n", "Phone.0",
     "+1-418-656-9254;ext=102"},
    {"tel escaped", "TEL;TYPE=\"WORK,FAX\":205246\\;\\;\\,\\;\r\n", "Phone.0", "205246;;,;"},
    // Item groups and X-ABLabel.
    {"item label custom", "item1.EMAIL:a@x\r\nitem1.X-ABLabel:Gym\r\n", "Email.0.label", "Gym"},
    {"item label marker", "item1.EMAIL:a@x\r\nitem1.X-ABLabel:_$!<Other>!$_\r\n", "Email.0.label",
     "_$!<Other>!$_"},
    {"item label wins over type", "item1.TEL;TYPE=HOME:1\r\nitem1.X-ABLabel:Useless\r\n",
     "Phone.0.label", "Useless"},
    {"item label before property", "item2.X-ABLabel:Gym\r\nitem2.EMAIL:a@x\r\n", "Email.0.label",
     "Gym"},
    {"item group any case", "ITEM1.EMAIL:a@x\r\nitem1.x-ablabel:Gym\r\n", "Email.0.label", "Gym"},
    {"named group", "workEmail.EMAIL;TYPE=work:a@x\r\nworkEmail.X-ABLabel:@work\r\n",
     "Email.0.label", "@work"},
    {"item label escaped", "item1.EMAIL:a@x\r\nitem1.X-ABLabel:Club\\; tennis\\, red\r\n",
     "Email.0.label", "Club; tennis, red"},
    {"item label empty", "item1.EMAIL:a@x\r\nitem1.X-ABLabel:\r\n", "Email.0.label", ""},
    {"group without label uses type", "item1.ADR;TYPE=WORK,pref:;;S;C;;;\r\n", "Address.0.label",
     "_$!<Work>!$_"},
    {"labels consumed", "item1.EMAIL:a@x\r\nitem1.X-ABLabel:Gym\r\n", "extra.count", "0"},
    {"label of unknown property kept", "item1.X-Unknown:v\r\nitem1.X-ABLabel:L\r\n", "extra.1",
     "item1.X-ABLabel:L"},
    {"lone grouped unknown loses prefix", "item9.X-FOO:bar\r\n", "extra.0", "X-FOO:bar"},
    // Addresses.
    {"adr parts", "ADR;TYPE=HOME:;;1 Main St;Springfield;IL;62701;USA\r\n", "Address.0.City",
     "Springfield"},
    {"adr state", "ADR:;;1 Main St;Springfield;IL;62701;USA\r\n", "Address.0.State", "IL"},
    {"adr zip", "ADR:;;1 Main St;Springfield;IL;62701;USA\r\n", "Address.0.ZIP", "62701"},
    {"adr country", "ADR:;;1 Main St;Springfield;IL;62701;USA\r\n", "Address.0.Country", "USA"},
    {"adr multi-line street", "ADR:;;Street4\\nBuilding 6;NY;;;\r\n", "Address.0.Street",
     "Street4\nBuilding 6"},
    {"adr extended and box", "ADR:PO 9;Suite 100;2875 Laurier;Q;;;\r\n", "Address.0.Street",
     "2875 Laurier\nSuite 100\nPO 9"},
    {"adr missing parts", "ADR:;;Only street\r\n", "Address.0.Street", "Only street"},
    {"adr no empty keys", "ADR:;;S;;;;\r\n", "Address.0.City", "<none>"},
    {"adr all empty skipped", "ADR;TYPE=home:;;;;;;\r\n", "Address.count", "0"},
    {"adr country code", "item1.ADR;type=WORK:;;S;C;;;\r\nitem1.X-ABADR:us\r\n",
     "Address.0.CountryCode", "us"},
    {"adr country code not a code",
     "item1.ADR;type=WORK:;;S;C;;;\r\nitem1.X-ABADR:Silicon Alley\r\n", "Address.0.CountryCode",
     "<none>"},
    {"adr escaped semicolon", "ADR;TYPE=WORK:;;Evil city\\;;Semicolon\\;way;NC;;\r\n",
     "Address.0.City", "Semicolon;way"},
    {"adr type", "ADR:;;S;;;;\r\n", "Address.type", "262"},
    {"adr label kept", "LABEL;TYPE=HOME:1 Main St\r\nNOTE:x\r\n", "extra.0",
     "LABEL;TYPE=HOME:1 Main St"},
    // URLs.
    {"url homepage label", "item2.URL:http\\://a.example\r\nitem2.X-ABLabel:_$!<HomePage>!$_\r\n",
     "URLs.0.label", "_$!<HomePage>!$_"},
    {"url unescaped", "URL:http\\://a.example/x\\,y\r\n", "URLs.0", "http://a.example/x,y"},
    {"url work", "URL;TYPE=WORK:http://a.example\r\n", "URLs.0.label", "_$!<Work>!$_"},
    {"url plain", "URL:http://a.example\r\n", "URLs.0.label", "_$!<Other>!$_"},
    {"homepage marker", "URL;X-ABHOMEPAGE=1:http://h.example\r\n", "HomePage", "http://h.example"},
    {"homepage marker also entry", "URL;X-ABHOMEPAGE=1:http://h.example\r\n", "URLs.count", "1"},
    {"homepage only", "URL;X-ABHOMEPAGE=ONLY:http://h.example\r\n", "URLs.count", "0"},
    {"caluri", "CALURI;TYPE=WORK:http://cal.example\r\n", "calendarURIs.0.label", "_$!<Work>!$_"},
    // Other dates.
    {"x-abdate", "item3.X-ABDATE;type=pref:1995-05-21\r\nitem3.X-ABLabel:_$!<Anniversary>!$_\r\n",
     "ABDate.0", "1995-05-21 12:00:00"},
    {"x-abdate label", "item3.X-ABDATE:1995-05-21\r\nitem3.X-ABLabel:_$!<Anniversary>!$_\r\n",
     "ABDate.0.label", "_$!<Anniversary>!$_"},
    {"x-abdate any case", "item2.X-ABDate:20210729\r\nitem2.X-ABLabel:Custom\r\n", "ABDate.0",
     "2021-07-29 12:00:00"},
    {"x-abdate date-time", "ITEM1.X-ABDATE;VALUE=DATE-AND-OR-TIME:20190220T000035\r\n", "ABDate.0",
     "2019-02-20 12:00:00"},
    {"anniversary", "ANNIVERSARY:20090808T1430-0500\r\n", "ABDate.0.label", "_$!<Anniversary>!$_"},
    {"x-ms-anniversary", "X-MS-ANNIVERSARY:20110113\r\n", "ABDate.0", "2011-01-13 12:00:00"},
    {"x-evolution-anniversary", "X-EVOLUTION-ANNIVERSARY:1980-03-22\r\n", "ABDate.0.label",
     "_$!<Anniversary>!$_"},
    {"x-abdate without label", "X-ABDATE:1776-07-04\r\n", "ABDate.0.label", "_$!<Other>!$_"},
    {"dates without components", "X-ABDATE:1776-07-04\r\n", "ABDateComponents.count", "0"},
    {"year-less date components",
     "X-ABDATE:2001-01-01\r\nX-ABDATE;X-APPLE-OMIT-YEAR=1604:1604-12-24\r\n", "ABDateComponents.1",
     "0-12-24"},
    {"year-less date mirror keeps dated", "X-ABDATE:2001-01-01\r\nX-ABDATE:--1224\r\n",
     "ABDateComponents.0", "2001-1-1"},
    {"bad date is extra", "X-ABDATE:soon\r\n", "extra.0", "X-ABDATE:soon"},
    // Related names.
    {"related spouse",
     "item5.X-ABRELATEDNAMES;type=pref:Jenny\r\nitem5.X-ABLabel:_$!<Spouse>!$_\r\n",
     "ABRelatedNames.0.label", "_$!<Spouse>!$_"},
    {"related plain label kept", "item5.X-ABRELATEDNAMES:Jenny\r\nitem5.X-ABLabel:Spouse\r\n",
     "ABRelatedNames.0.label", "Spouse"},
    {"related no label", "X-ABRELATEDNAMES:Name1\r\n", "ABRelatedNames.0.label", "_$!<Other>!$_"},
    {"related 4.0 type", "RELATED;TYPE=parent;VALUE=text:Mum\r\n", "ABRelatedNames.0.label",
     "_$!<Parent>!$_"},
    {"related 4.0 unknown type", "RELATED;TYPE=co-worker,crush:Ed\r\n", "ABRelatedNames.0.label",
     "co-worker"},
    {"x-spouse", "X-SPOUSE:TheSpouse\r\n", "ABRelatedNames.0.label", "_$!<Spouse>!$_"},
    {"x-evolution-manager", "X-EVOLUTION-MANAGER:Big Blue\r\n", "ABRelatedNames.0.label",
     "_$!<Manager>!$_"},
    {"x-ms-assistant", "X-MS-ASSISTANT:Jenny\r\n", "ABRelatedNames.0.label", "_$!<Assistant>!$_"},
    // Instant messaging.
    {"x-aim", "X-AIM;type=WORK;type=pref:handle\r\n", "AIMInstant.0", "handle"},
    {"x-aim label", "X-AIM;type=WORK;type=pref:handle\r\n", "AIMInstant.0.label", "_$!<Work>!$_"},
    {"x-jabber", "X-JABBER;TYPE=HOME:j@x\r\n", "JabberInstant.0.label", "_$!<Home>!$_"},
    {"x-msn", "X-MSN:m@x\r\n", "MSNInstant.0", "m@x"},
    {"x-yahoo", "X-YAHOO:y\r\n", "YahooInstant.0", "y"},
    {"x-icq", "X-ICQ:123456789\r\n", "ICQInstant.0", "123456789"},
    {"impp service type", "IMPP;X-SERVICE-TYPE=Skype:skype:echo\r\n", "InstantMessage.0.service",
     "SkypeInstant"},
    {"impp username", "IMPP;X-SERVICE-TYPE=Skype:skype:echo\r\n", "InstantMessage.0.username",
     "echo"},
    {"impp scheme only", "IMPP:xmpp:j@x.org\r\n", "InstantMessage.0.service", "JabberInstant"},
    {"impp ymsgr", "IMPP;TYPE=home:ymsgr:y\r\n", "InstantMessage.0.service", "YahooInstant"},
    {"impp label", "IMPP;TYPE=home:ymsgr:y\r\n", "InstantMessage.0.label", "_$!<Home>!$_"},
    {"impp personal is home", "IMPP;TYPE=personal:aim:a\r\n", "InstantMessage.0.label",
     "_$!<Home>!$_"},
    {"impp unknown scheme", "IMPP:myIM:anon@x\r\n", "InstantMessage.0.service", "myIM"},
    {"impp custom service", "IMPP;X-SERVICE-TYPE=Mastodon:x-apple:me@social\r\n",
     "InstantMessage.0.service", "Mastodon"},
    {"impp custom service user", "IMPP;X-SERVICE-TYPE=Mastodon:x-apple:me@social\r\n",
     "InstantMessage.0.username", "me@social"},
    {"impp no scheme", "IMPP:justname\r\n", "InstantMessage.0.service", "<none>"},
    {"x-gtalk", "X-GTALK:g@x\r\n", "InstantMessage.0.service", "GoogleTalkInstant"},
    {"x-skype", "X-SKYPE:s\r\n", "InstantMessage.0.service", "SkypeInstant"},
    {"x-qq", "X-QQ:12\r\n", "InstantMessage.0.service", "QQInstant"},
    {"im type", "X-QQ:12\r\n", "InstantMessage.type", "262"},
    // Social profiles.
    {"social url", "X-SOCIALPROFILE;type=twitter:http://twitter.example/user\r\n",
     "socialProfile.0.url", "http://twitter.example/user"},
    {"social service", "X-SOCIALPROFILE;type=Twitter:http://twitter.example/user\r\n",
     "socialProfile.0.service", "twitter"},
    {"social user param", "X-SOCIALPROFILE;type=twitter;x-user=user:http://t.example/user\r\n",
     "socialProfile.0.username", "user"},
    {"social user id", "X-SOCIALPROFILE;type=facebook;x-userid=1234:http://f.example/1234\r\n",
     "socialProfile.0.identifier", "1234"},
    {"social x-apple value", "X-SOCIALPROFILE;type=linkedin:x-apple:jdoe\r\n",
     "socialProfile.0.username", "jdoe"},
    {"social x-apple no url", "X-SOCIALPROFILE;type=linkedin:x-apple:jdoe\r\n",
     "socialProfile.0.url", "<none>"},
    {"social custom service", "X-SOCIALPROFILE;type=Mastodon:https://m.example/@me\r\n",
     "socialProfile.0.service", "Mastodon"},
    {"social label not service", "X-SOCIALPROFILE;type=twitter:http://t.example/u\r\n",
     "socialProfile.0.label", "_$!<Other>!$_"},
    {"social 4.0", "SOCIALPROFILE;SERVICE-TYPE=Flickr:https://flickr.example/u\r\n",
     "socialProfile.0.service", "flickr"},
    // Flags.
    {"show as company", "X-ABShowAs:COMPANY\r\n", "ABPersonFlags", "1"},
    {"kind org", "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:org\r\nFN:Acme\r\nEND:VCARD\r\n",
     "ABPersonFlags", "1"},
    {"kind individual", "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:individual\r\nFN:A\r\nEND:VCARD\r\n",
     "ABPersonFlags", "<none>"},
    {"exact flags", "X-ABShowAs:COMPANY\r\nX-ABPERSONFLAGS:17\r\n", "ABPersonFlags", "17"},
    {"mangled show-as kept", "X-ABShowAs-ABShowAs:COMPANY\r\n", "extra.0",
     "X-ABShowAs-ABShowAs:COMPANY"},
    {"mangled show-as no flags", "X-ABShowAs-ABShowAs:COMPANY\r\n", "ABPersonFlags", "<none>"},
    // Groups.
    {"server group", "FN:Top Group\r\nN:top group;;;;\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n",
     "GroupName", "Top Group"},
    {"group has no person name", "FN:Top\r\nN:top;;;;\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n",
     "Last", "<none>"},
    {"group flag", "FN:Top\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n", "group", "yes"},
    {"group name from N", "N:Team;;;;\r\nKIND:group\r\n", "GroupName", "Team"},
    {"member urn", "KIND:group\r\nFN:G\r\nMEMBER:urn:uuid:ED7A5AEC\r\n", "members.0", "ED7A5AEC"},
    {"member email",
     "X-ADDRESSBOOKSERVER-KIND:group\r\nFN:G\r\n"
     "X-ADDRESSBOOKSERVER-MEMBER:user1@example.com\r\n",
     "members.0", "user1@example.com"},
    {"person is no group", "N:A;;;;\r\n", "group", "no"},
    // Photo.
    {"photo jpeg", "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4A==\r\n", "image.size", "4"},
    {"photo url is extra", "PHOTO;VALUE=uri:http://p.example/a.jpg\r\n", "extra.0",
     "PHOTO;VALUE=uri:http://p.example/a.jpg"},
    {"photo url no image", "PHOTO;VALUE=uri:http://p.example/a.jpg\r\n", "image.size", "<none>"},
    {"empty photo", "PHOTO;TYPE=JPEG;ENCODING=BASE64:\r\nNOTE:x\r\n", "extra.count", "0"},
    {"png labelled jpeg", "PHOTO;TYPE=\"jpeg\";ENCODING=b:iVBORw0KGgo=\r\n", "image.head",
     "89504e47"},
    {"second photo is extra", "PHOTO;ENCODING=b:/9j/4A==\r\nPHOTO;ENCODING=b:iVBORw==\r\n",
     "extra.0", "PHOTO;ENCODING=b:iVBORw=="},
    // Identity and dates of the record.
    {"uid", "UID:abc-123\r\n", "uid", "abc-123"},
    {"foreign uid not a record id", "UID:abc-123\r\n", "UID", "<none>"},
    {"x-abuid", "X-ABUID:6B29A774-D124-4822-B8D0-2780EC117F60\\:ABPerson\r\n", "UID",
     "6B29A774-D124-4822-B8D0-2780EC117F60:ABPerson"},
    {"record id uid", "UID:6B29A774-D124-4822-B8D0-2780EC117F60:ABPerson\r\n", "UID",
     "6B29A774-D124-4822-B8D0-2780EC117F60:ABPerson"},
    {"foreign x-abuid is extra", "X-ABUID:whatever\r\n", "extra.0", "X-ABUID:whatever"},
    {"rev", "REV:2024-04-28T12:17:00Z\r\n", "Modification", "2024-04-28 12:17:00"},
    {"rev with zone", "REV:20210314T092838+0100\r\n", "Modification", "2021-03-14 08:28:38"},
    {"rev date only", "REV:1997-11-15\r\n", "Modification", "1997-11-15 00:00:00"},
    {"created", "X-ABCREATED:2020-01-02T03:04:05Z\r\n", "Creation", "2020-01-02 03:04:05"},
    // Unknown properties are kept as read, unfolded.
    {"categories extra", "CATEGORIES:INTERNET,IETF\r\n", "extra.0", "CATEGORIES:INTERNET,IETF"},
    {"extra unfolded", "X-LONG:abc\r\n def\r\n", "extra.0", "X-LONG:abcdef"},
    {"extra 8-bit made utf-8",
     "BEGIN:VCARD\r\nVERSION:2.1\r\nX-CITY;CHARSET=ISO-8859-1:K\xF6ln\r\nEND:VCARD\r\n", "extra.0",
     "X-CITY:K\xC3\xB6ln"},
    {"version and prodid dropped", "PRODID:-//x//y//EN\r\nNOTE:a\r\n", "extra.count", "0"},
};

// Binds the row type to the suite and holds no state. The parameterised tests are registered as
// Properties/Mapping, so the plain tests below can use the suite name Mapping without this
// fixture; GoogleTest would otherwise reject two fixture classes under one suite name.
class Mapping : public ::testing::TestWithParam<MapCase> {};

// One body runs for all rows, and each row becomes a test of its own, so a failing row does not
// hide the ones after it.
TEST_P(Mapping, GivesValue) {
  const MapCase& c = GetParam();
  // The card is rebuilt and parsed anew for each row. Rows with the same body therefore cannot
  // influence one another, at the cost of parsing it again.
  auto p = ab::readVCard(whole(c.body));
  ASSERT_TRUE(p) << c.name;
  // Numbers, dates and flags are compared in their text form, so a row must spell them exactly as
  // field prints them: components without leading zeros, as in 0-4-15, but dates with them, as in
  // 1604-04-15 12:00:00. The dump shows the whole person, which helps when a value landed under
  // another property.
  EXPECT_EQ(field(*p, c.path), c.expected) << c.name << "\n" << vcard_test::dump(*p);
}

// The rows are turned into tests named after their name field. A row called "bday --MM-DD" is
// listed as bday___MM_DD, with one underscore for each replaced character, which is the form to
// use in a test filter.
INSTANTIATE_TEST_SUITE_P(Properties, Mapping, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MapCase>& info) {
                           std::string n;
                           // The cast to unsigned char matters because isalnum is undefined for
                           // negative values, which a plain char can hold for bytes above 7F.
                           for (const char* s = info.param.name; *s; ++s)
                             n.push_back(std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_');
                           return n;
                         });

// Identifiers are checked for being present and different, not for a particular form, so the way
// they are generated can change without breaking this test. They must be unique within a
// multi-value because the primary entry is named by its identifier.
TEST(Mapping, MultiValuesGetDistinctIdentifiers) {
  auto p = ab::readVCard(card("EMAIL:a@x\r\nEMAIL:b@x\r\nEMAIL:c@x\r\n"));
  ASSERT_TRUE(p);
  // Goes to the multi-value itself instead of through field, since the identifiers have to be
  // compared with one another and not with fixed text.
  const ab::MultiValue* m = vcard_test::multi(*p, ab::prop::Email);
  ASSERT_TRUE(m);
  // Must be fatal, as the loops below index three entries directly.
  ASSERT_EQ(m->entries.size(), 3u);
  // None of the three lines is marked as preferred, so no primary is recorded. The first entry is
  // not chosen as a default, which lets a caller tell a stated preference from none.
  EXPECT_EQ(m->primaryIdentifier, "");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(m->entries[i].identifier.empty());
    // Starting at i + 1 compares each pair once, (0,1), (0,2) and (1,2), and avoids comparing an
    // entry with itself.
    for (size_t j = i + 1; j < 3; ++j)
      EXPECT_NE(m->entries[i].identifier, m->entries[j].identifier);
  }
}

// Mixes three ways of writing a phone: a plain TEL, a grouped one with a separate label line, and
// one with repeated lower-case type parameters. Collecting grouped properties in a separate pass
// could move the second number to the front or the end, and this test would catch that.
TEST(Mapping, EntriesKeepFileOrderAcrossSpellings) {
  auto p =
      ab::readVCard(card("TEL;TYPE=CELL:1\r\nitem1.TEL:2\r\nitem1.X-ABLabel:Gym\r\n"
                         "TEL;type=HOME;type=FAX:3\r\n"));
  ASSERT_TRUE(p);
  // Four content lines give three entries, because the X-ABLabel line names an existing phone and
  // adds none of its own.
  EXPECT_EQ(field(*p, "Phone.count"), "3");
  EXPECT_EQ(field(*p, "Phone.0"), "1");
  EXPECT_EQ(field(*p, "Phone.1"), "2");
  // The label has to stay with its own entry. If labels were applied by position, Gym could land
  // on the first phone, which has no group.
  EXPECT_EQ(field(*p, "Phone.1.label"), "Gym");
  EXPECT_EQ(field(*p, "Phone.2.label"), "_$!<HomeFAX>!$_");
}

// Comparing single keys by path would not notice a change in their order, so the keys are joined
// into one string here. The order is part of the expected result, and neither order is
// alphabetical, so a dictionary that sorted its keys would fail.
TEST(Mapping, DictionaryKeyOrder) {
  auto p =
      ab::readVCard(card("item1.ADR:;;S;C;St;Z;Co\r\nitem1.X-ABADR:de\r\n"
                         "X-SOCIALPROFILE;type=twitter;x-user=u;x-userid=9:http://t/u\r\n"));
  ASSERT_TRUE(p);
  // Lists the keys of the first entry in stored order, with a comma after each, including the
  // last. That is why the expected strings below end in a comma.
  auto keys = [&](std::string_view prop) {
    std::string out;
    const ab::MultiValue* m = vcard_test::multi(*p, prop);
    // A missing property gives an empty string, so the comparison fails with a readable message
    // instead of following a null pointer.
    if (!m) return out;
    // Relies on the multi-value having at least one entry and on that entry holding a dictionary,
    // which is the case for the two properties asked for below.
    for (const auto& [k, v] : m->entries[0].value.as<ab::Dictionary>()) out += k + ",";
    return out;
  };
  // The two leading empty ADR parts, box and extended, add no key. CountryCode comes from the
  // separate X-ABADR line and is placed after the parts of the address.
  EXPECT_EQ(keys(ab::prop::Address), "Street,City,State,ZIP,Country,CountryCode,");
  // The key order does not follow the input line, where the service type comes first, then the
  // user name and id, and the URL last. The result starts with url and ends with service.
  EXPECT_EQ(keys(ab::prop::SocialProfile), "url,username,identifier,service,");
}

}  // namespace
