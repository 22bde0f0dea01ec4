// The lexical rules of the reader: line ends, folding, escapes, parameter
// spellings, encodings and charsets, seen through the values they produce.
#include "support.h"

#include <gtest/gtest.h>

using vcard_test::card;
using vcard_test::field;

namespace {

// Feeds short vCard texts to the reader and checks the decoded values that come out. A table row
// goes in as raw bytes, is parsed by ab::readVCard, and one value, picked by a dotted path, is
// compared as text. The table covers how bytes become text within a card, while the CardBlocks
// tests cover where a card starts and ends and which blocks are dropped. Those use
// ab::readAllVCards where the number of cards matters. The tests share just the constant table and
// the small input builders, so they can run in any order.
struct LexCase {
  const char* name;
  // Held as std::string rather than a C string because the UTF-16 rows contain zero bytes, which
  // would cut a C string short at the first one.
  std::string input;
  const char* path;
  std::string expected;
};

std::string v21(const std::string& body) { return card(body, "2.1"); }

// Widens each byte to a two-byte unit, so it is right for ASCII input only. The letter J (4A)
// becomes 00 4A in big-endian order and 4A 00 in little-endian order. A multi-byte UTF-8 character
// would come out as several wrong units.
std::string utf16(const std::string& utf8Ascii, bool bigEndian, bool bom) {
  std::string out;
  if (bom) out += bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : utf8Ascii) {
    if (bigEndian) {
      out.push_back('\0');
      out.push_back(c);
    } else {
      out.push_back(c);
      out.push_back('\0');
    }
  }
  return out;
}

// Rows differ in small ways that matter. In "Main\r\n  Street" the fold takes one space and the
// second stays as text, but after a quoted-printable soft break, "come=\r\n to", the space is
// content. A fold may cut a UTF-8 character in two, so bytes must be joined before they are
// decoded. In "2.1 version last" the VERSION line follows the NOTE it governs, so the version has
// to be known before values are unescaped. The groups g\xC5 and g\xE5 differ only in bit 0x20, yet
// must stay distinct.
const LexCase kCases[] = {
    // Line ends.
    {"crlf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jo;;;\r\nEND:VCARD\r\n", "First", "Jo"},
    {"lf", "BEGIN:VCARD\nVERSION:3.0\nN:Doe;Jo;;;\nEND:VCARD\n", "First", "Jo"},
    {"lone cr", "BEGIN:VCARD\rVERSION:3.0\rN:Doe;Jo;;;\rEND:VCARD\r", "Last", "Doe"},
    {"cr cr lf", "BEGIN:VCARD\r\r\nVERSION:3.0\r\r\nNOTE:a\r\r\n b\r\r\nEND:VCARD\r\r\n", "Note",
     "ab"},
    {"mixed ends", "BEGIN:VCARD\r\nVERSION:3.0\nNOTE:x\r\n y\n z\r\nEND:VCARD", "Note", "xyz"},
    {"no final break", "BEGIN:VCARD\r\nN:Doe;Jo;;;\r\nEND:VCARD", "First", "Jo"},
    // Folding.
    {"fold space", card("NOTE:abc\r\n def\r\n"), "Note", "abcdef"},
    {"fold tab", card("NOTE:abc\r\n\tdef\r\n"), "Note", "abcdef"},
    {"second space is content", card("NOTE:123 Main\r\n  Street\r\n"), "Note", "123 Main Street"},
    {"fold in parameter list", card("TEL;TYPE=HO\r\n ME:1\r\n"), "Phone.0.label", "_$!<Home>!$_"},
    {"tab fold in type list", card("TEL;TYPE=VOICE,M\r\n\tSG,WORK:1\r\n"), "Phone.0.label",
     "_$!<Work>!$_"},
    {"fold in quoted value", card("ADR;LABEL=\"a\r\n b\";TYPE=work:;;S;C;;;\r\n"),
     "Address.0.Street", "S"},
    {"fold splits utf8", card("NOTE:caf\xC3\r\n \xA9!\r\n"), "Note", "caf\xC3\xA9!"},
    {"blank lines inside", card("\r\nN:Doe;Jo;;;\r\n\r\n  \r\n"), "First", "Jo"},
    // Names match in any case.
    {"lower case", "begin:vcard\r\nversion:3.0\r\nn:doe;jo;;;\r\nend:vcard\r\n", "Last", "doe"},
    {"mixed case", "BEGIN:vCard\r\nNote:hi\r\nEnd:VCard\r\n", "Note", "hi"},
    {"long name in any case", card("x-Phonetic-FIRST-name:Jo\r\n"), "FirstPhonetic", "Jo"},
    {"name of eight bytes", card("nickName:Jo\r\n"), "Nickname", "Jo"},
    // Only letters match in either case: a byte that differs from a letter
    // of the name by the case bit alone is no match.
    {"non-ascii byte for a letter", card("X-PHONETIC-FIRST-NAM\xC5:Jo\r\n"), "FirstPhonetic", "<none>"},
    {"punctuation for a letter", card("NOT%:hi\r\n"), "Note", "<none>"},
    // Item groups match in ASCII case only: bytes that are no ASCII differ.
    {"group names in any case", card("ITEM1.EMAIL:a@x\r\nitem1.X-ABLabel:mine\r\n"),
     "Email.0.label", "mine"},
    {"group names beyond ascii", card("g\xC5.EMAIL:a@x\r\ng\xE5.X-ABLabel:mine\r\n"),
     "Email.0.label", "_$!<Other>!$_"},
    // 3.0 escapes.
    {"escapes", card("NOTE:a\\\\b\\,c\\;d\\ne\\Nf\\:g\\\"h\r\n"), "Note", "a\\b,c;d\ne\nf:g\"h"},
    {"trailing backslash", card("NOTE:end\\\r\n"), "Note", "end\\"},
    {"escaped separator", card("N:Do\\;e;Jo\\,hn;;;\r\n"), "Last", "Do;e"},
    {"escaped comma kept", card("N:Do\\;e;Jo\\,hn;;;\r\n"), "First", "Jo,hn"},
    {"missing components", card("N:Doe\r\n"), "Last", "Doe"},
    // 2.1: only the separators are escaped; commas are text.
    {"2.1 backslash is text", v21("NOTE:C:\\Users\\new\r\n"), "Note", "C:\\Users\\new"},
    {"2.1 escaped semicolon", v21("N:;A\\;B\\\\;C;;\r\n"), "First", "A;B\\"},
    {"2.1 comma is text", v21("ORG:Company, The;Dept\r\n"), "Organization", "Company, The"},
    {"2.1 version last", "BEGIN:VCARD\r\nNOTE:C:\\new\r\nVERSION:2.1\r\nEND:VCARD\r\n", "Note",
     "C:\\new"},
    {"2.1 backslash continuation",
     v21("ADR;HOME:;;Hermann\\\r\n9999\\\r\nPackstation 9;Hamburg;;99;DE\r\n"), "Address.0.Street",
     "Hermann\n9999\nPackstation 9"},
    // Quoted-printable.
    {"qp", v21("NOTE;ENCODING=QUOTED-PRINTABLE:caf=C3=A9\r\n"), "Note", "caf\xC3\xA9"},
    {"qp bare token", v21("NOTE;QUOTED-PRINTABLE;CHARSET=UTF-8:caf=C3=A9\r\n"), "Note",
     "caf\xC3\xA9"},
    {"qp soft break", v21("NOTE;ENCODING=QUOTED-PRINTABLE:Now's the time =\r\nfor all\r\n"), "Note",
     "Now's the time for all"},
    {"qp soft break then indent", v21("NOTE;ENCODING=QUOTED-PRINTABLE:come=\r\n to the aid\r\n"),
     "Note", "come to the aid"},
    {"qp break splits utf8",
     v21("NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=E5=8D=81=E5=\r\n=9F=8E\r\n"), "Note",
     "\xE5\x8D\x81\xE5\x9F\x8E"},
    {"qp value on next line",
     v21("N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=\r\nBr=C3=BCning;=\r\nMichael\r\n"), "Last",
     "Br\xC3\xBCning"},
    {"qp crlf is newline", v21("NOTE;ENCODING=QUOTED-PRINTABLE:one=0D=0Atwo=0Athree\r\n"), "Note",
     "one\ntwo\nthree"},
    {"qp soft break before end", v21("NOTE;ENCODING=QUOTED-PRINTABLE:x=\r\n"), "Note", "x"},
    {"qp malformed kept", v21("NOTE;ENCODING=QUOTED-PRINTABLE:a=ZZb=4\r\n"), "Note", "a=ZZb=4"},
    // Charsets.
    {"iso-8859-1", v21("N;CHARSET=ISO-8859-1:M\xFCller;Hans;;;\r\n"), "Last", "M\xC3\xBCller"},
    {"windows-1252", v21("NOTE;CHARSET=windows-1252:\x80 5\r\n"), "Note", "\xE2\x82\xAC 5"},
    {"shift_jis raw", v21("N;CHARSET=SHIFT_JIS:\x88\xC0\x93\xA1;;;;\r\n"), "Last",
     "\xE5\xAE\x89\xE8\x97\xA4"},
    {"shift_jis qp", v21("NOTE;CHARSET=SHIFT_JIS;ENCODING=QUOTED-PRINTABLE:=83=81=83=82\r\n"),
     "Note", "\xE3\x83\xA1\xE3\x83\xA2"},
    {"shift_jis 0x5c trail byte", v21("NOTE;CHARSET=SHIFT_JIS:\x83\x5C\r\n"), "Note",
     "\xE3\x82\xBD"},
    {"iso-8859-2 via icu", v21("NOTE;CHARSET=ISO-8859-2:\xB1\r\n"), "Note", "\xC4\x85"},
    {"8-bit without charset", v21("N;ENCODING=QUOTED-PRINTABLE:Iksi=F1ski;Piotr\r\n"), "Last",
     "Iksi\xC3\xB1ski"},
    {"utf-8 without charset", v21("NOTE:\xC3\xA9t\xC3\xA9\r\n"), "Note", "\xC3\xA9t\xC3\xA9"},
    {"unknown charset", v21("NOTE;CHARSET=X-NOPE:\xC3\xA9\r\n"), "Note", "\xC3\xA9"},
    {"charset in 3.0", card("N;CHARSET=ISO-8859-1:M\xFCller;;;;\r\n"), "Last", "M\xC3\xBCller"},
    {"invalid utf-8 in 3.0", card("NOTE:\xE9t\xE9\r\n"), "Note", "\xC3\xA9t\xC3\xA9"},
    // Byte order marks and UTF-16.
    {"utf-8 bom", "\xEF\xBB\xBF" + card("N:Doe;Jo;;;\r\n"), "First", "Jo"},
    {"utf-16be no bom", utf16(card("N:Doe;Jo;;;\r\n"), true, false), "First", "Jo"},
    {"utf-16le bom", utf16(card("N:Doe;Jo;;;\r\n"), false, true), "Last", "Doe"},
    {"utf-16be bom", utf16(card("N:Doe;Jo;;;\r\n"), true, true), "Last", "Doe"},
    // Parameters.
    {"type list", card("TEL;TYPE=WORK,FAX:1\r\n"), "Phone.0.label", "_$!<WorkFAX>!$_"},
    {"repeated lower type", card("TEL;type=home;type=fax:1\r\n"), "Phone.0.label",
     "_$!<HomeFAX>!$_"},
    {"bare 2.1 tokens", v21("TEL;HOME;FAX:1\r\n"), "Phone.0.label", "_$!<HomeFAX>!$_"},
    {"quoted type list", card("TEL;TYPE=\"WORK,FAX\":1\r\n"), "Phone.0.label", "_$!<WorkFAX>!$_"},
    {"quoted value with colon", card("EMAIL;X-A=\"a:b;c,d\";TYPE=WORK:x@y\r\n"), "Email.0", "x@y"},
    {"empty list items", card("TEL;TYPE=,,CELL,;;:1\r\n"), "Phone.0.label", "_$!<Mobile>!$_"},
    {"unknown parameters", card("TEL;X-EVOLUTION-UI-SLOT=1;X-COUCHDB-UUID=\"u\";TYPE=CELL:1\r\n"),
     "Phone.0.label", "_$!<Mobile>!$_"},
    {"caret escapes", card("X-SOCIALPROFILE;TYPE=twitter;X-USER=a^'b^nc^^:http://t.example/a\r\n"),
     "socialProfile.0.username", "a\"b\nc^"},
    {"pref type", card("EMAIL:a@x\r\nEMAIL;TYPE=pref:b@x\r\n"), "Email.primary", "1"},
    {"pref parameter", card("EMAIL;PREF=2:a@x\r\nEMAIL;PREF=1:b@x\r\n"), "Email.primary", "1"},
    {"2.1 bare pref", v21("EMAIL;INTERNET:a@x\r\nEMAIL;PREF;INTERNET:b@x\r\n"), "Email.primary",
     "1"},
    // Base64.
    {"base64 3.0", card("PHOTO;ENCODING=b;TYPE=JPEG:/9j/\r\n 4A==\r\n"), "image.head", "ffd8ffe0"},
    {"base64 bare token on next lines", card("PHOTO;BASE64:\r\n  /9j/\r\n  4A==\r\n"), "image.head",
     "ffd8ffe0"},
    {"2.1 block to blank line",
     v21("PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n/9j/\r\n4A==\r\n\r\nNOTE:after\r\n"), "image.size",
     "4"},
    {"2.1 block then property", v21("PHOTO;ENCODING=BASE64:/9j/\r\n4A==\r\n\r\nNOTE:after\r\n"),
     "Note", "after"},
    {"data uri", card("PHOTO:data:image/png;base64,iVBORw==\r\n"), "image.head", "89504e47"},
    {"data uri escaped comma", card("PHOTO:data:image/png;base64\\,iVBO\r\n Rw==\r\n"),
     "image.head", "89504e47"},
};

class Lexical : public ::testing::TestWithParam<LexCase> {};

// The assertion on p ends the test before the dereference below when the reader finds no card. The
// dump is built only when the comparison fails, since GoogleTest evaluates streamed text on
// failure alone.
TEST_P(Lexical, GivesValue) {
  const LexCase& c = GetParam();
  auto p = ab::readVCard(c.input);
  ASSERT_TRUE(p) << c.name;
  EXPECT_EQ(field(*p, c.path), c.expected) << c.name << "\n" << vcard_test::dump(*p);
}

// GoogleTest accepts just letters, digits and underscores in these names and aborts on duplicates,
// so other characters become underscores: "utf-8 bom" turns into utf_8_bom. Two row names that
// differ only in punctuation or spaces would therefore collide.
INSTANTIATE_TEST_SUITE_P(Rules, Lexical, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LexCase>& info) {
                           std::string n;
                           for (const char* s = info.param.name; *s; ++s)
                             n.push_back(std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_');
                           return n;
                         });

// Blocks: what counts as a card and what is skipped.
TEST(CardBlocks, FindsEveryCompleteBlock) {
  // Two complete blocks stand between stray lines, and a third block has no END. The count of two
  // shows that neither the junk nor the unfinished block yields a card, and that the junk does not
  // spoil its neighbours.
  std::string data = "garbage line\r\n" + card("N:One;;;;\r\n") + "\r\nmore junk\r\n" +
                     card("N:Two;;;;\r\n") + "BEGIN:VCARD\r\nN:Cut;;;;\r\n";
  auto all = ab::readAllVCards(data);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(field(all[0], "Last"), "One");
  EXPECT_EQ(field(all[1], "Last"), "Two");
  // The single-card reader has to agree with the list about which card comes first.
  EXPECT_EQ(field(*ab::readVCard(data), "Last"), "One");
}

// Two BEGIN lines share one END here. The END belongs to the later BEGIN, so the cut block is
// given up and its name, Cut, does not leak into the card that follows.
TEST(CardBlocks, CutBlockFollowedByNextCard) {
  std::string data = "BEGIN:VCARD\r\nN:Cut;;;;\r\n" + card("N:Whole;;;;\r\n");
  auto all = ab::readAllVCards(data);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(field(all[0], "Last"), "Whole");
}

// Here BEGIN and END are balanced, and the inner pair follows an empty AGENT value. The inner END
// must not close the outer card: Last stays Outer, and the NOTE after the inner block is still
// read as part of the outer one. The inner card is not reported as a card of its own.
TEST(CardBlocks, NestedAgentCardIsSkipped) {
  std::string data =
      v21("N:Outer;;;;\r\nAGENT:\r\nBEGIN:VCARD\r\nN:Inner;;;;\r\nEND:VCARD\r\n"
          "NOTE:after\r\n");
  auto all = ab::readAllVCards(data);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(field(all[0], "Last"), "Outer");
  EXPECT_EQ(field(all[0], "Note"), "after");
}

// A block needs both its markers and some content. The inputs cover empty text, text without
// markers, a missing END, a missing BEGIN, an empty block, a block with just VERSION and PRODID,
// and a BEGIN value that merely starts with VCARD. Both readers must agree on each input.
TEST(CardBlocks, NoValidCard) {
  for (const char* data :
       {"", "hello", "BEGIN:VCARD\r\nN:x;;;;\r\n", "END:VCARD\r\n", "BEGIN:VCARD\r\nEND:VCARD\r\n",
        "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:x\r\nEND:VCARD\r\n",
        "BEGIN:VCARDS\r\nN:x\r\nEND:VCARD\r\n"}) {
    EXPECT_FALSE(ab::readVCard(data)) << data;
    EXPECT_TRUE(ab::readAllVCards(data).empty()) << data;
  }
}

// There is no line feed in this data, so a reader that split at line feeds alone would see one
// huge line. The last card is checked because an error in position would add up over 3000 cards,
// and its folded NOTE shows that a lone CR can also carry a fold.
TEST(CardBlocks, ManyCardsWithLoneCrLineEnds) {
  std::string data;
  for (int i = 0; i < 3000; ++i)
    data +=
        "BEGIN:VCARD\rVERSION:3.0\rN:Card" + std::to_string(i) + ";;;;\rNOTE:a\r b\rEND:VCARD\r";
  auto all = ab::readAllVCards(data);
  ASSERT_EQ(all.size(), 3000u);
  EXPECT_EQ(field(all[2999], "Last"), "Card2999");
  EXPECT_EQ(field(all[2999], "Note"), "ab");
}

// Labels must be found by group name, not by position. They are written in reverse order, so
// pairing by position would give entry 0 the label L199 and entry 150 the label L49. The names
// also differ in case, Item against item, and some begin with others, such as item1 and item150,
// so the whole name has to match.
TEST(CardBlocks, ManyItemGroups) {
  std::string body;
  for (int i = 0; i < 200; ++i) {
    std::string g = "Item" + std::to_string(i);
    body += g + ".EMAIL:e" + std::to_string(i) + "@x\r\n";
  }
  for (int i = 199; i >= 0; --i)
    body += "item" + std::to_string(i) + ".X-ABLabel:L" + std::to_string(i) + "\r\n";
  auto p = ab::readVCard(card(body));
  ASSERT_TRUE(p);
  EXPECT_EQ(field(*p, "Email.count"), "200");
  EXPECT_EQ(field(*p, "Email.0.label"), "L0");
  EXPECT_EQ(field(*p, "Email.150.label"), "L150");
  // Labels that were matched to an e-mail must not also be left behind as unknown properties.
  EXPECT_EQ(field(*p, "extra.count"), "0");
}

// The first card is well formed but has no content lines. It is passed over instead of making the
// whole read fail.
TEST(CardBlocks, FirstUsableCardIsTaken) {
  std::string data = card("") + card("N:Second;;;;\r\n");
  auto p = ab::readVCard(data);
  ASSERT_TRUE(p);
  EXPECT_EQ(field(*p, "Last"), "Second");
}

}  // namespace
