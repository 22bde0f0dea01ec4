// The card model readCards gives: its values, the memory it owns, entry
// identifiers made when asked for, and the parts that take the reader's
// less usual paths (joined parameter values, cards larger than one block).
#include "vcard/card.h"
#include "core/ids.h"
#include "support.h"

#include <gtest/gtest.h>

using vcard_test::card;

namespace {

using ab::CardValueKind;

std::string_view textOf(const ab::VCard& c, std::string_view prop) {
  const ab::CardProperty* p = c.property(prop);
  return p ? p->value.text() : std::string_view();
}

TEST(Card, ValuesOfEachKind) {
  std::vector<ab::VCard> cards =
      ab::readCards(card("N:Doe;Jo\\,hn;;;\r\n"
                         "ORG:Acme;R&D\r\n"
                         "BDAY:--0704\r\n"
                         "X-ABPERSONFLAGS:1\r\n"
                         "item1.EMAIL;TYPE=INTERNET:jo@example.org\r\n"
                         "item1.X-ABLabel:custom\r\n"
                         "TEL;TYPE=CELL:1\r\n"
                         "TEL;TYPE=WORK,PREF:2\r\n"
                         "ADR;TYPE=HOME:;;1 Main St;Town;;12345;Land\r\n"
                         "UID:card-1\r\n"));
  ASSERT_EQ(cards.size(), 1u);
  const ab::VCard& c = cards[0];
  EXPECT_EQ(textOf(c, "Last"), "Doe");
  EXPECT_EQ(textOf(c, "First"), "Jo,hn");  // unescaped
  EXPECT_EQ(textOf(c, "Organization"), "Acme");
  EXPECT_EQ(textOf(c, "ABDepartment"), "R&D");
  EXPECT_EQ(c.uid(), "card-1");
  EXPECT_EQ(c.property("Nickname"), nullptr);

  const ab::CardProperty* bday = c.property("Birthday");
  ASSERT_NE(bday, nullptr);
  EXPECT_EQ(bday->value.kind(), CardValueKind::Date);
  const ab::CardProperty* comps = c.property("BirthdayComponents");
  ASSERT_NE(comps, nullptr);
  EXPECT_EQ(comps->value.components(), (ab::DateComponents{0, 7, 4}));
  const ab::CardProperty* flags = c.property("ABPersonFlags");
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(flags->value.integer(), 1);

  const ab::CardProperty* email = c.property("Email");
  ASSERT_NE(email, nullptr);
  ASSERT_EQ(email->entries().size(), 1u);
  EXPECT_EQ(email->entries()[0].label, "custom");
  EXPECT_EQ(email->entries()[0].value.text(), "jo@example.org");
  EXPECT_EQ(email->primary, -1);  // no preference given

  const ab::CardProperty* phone = c.property("Phone");
  ASSERT_NE(phone, nullptr);
  ASSERT_EQ(phone->entries().size(), 2u);
  EXPECT_EQ(phone->entries()[0].label, "_$!<Mobile>!$_");
  EXPECT_EQ(phone->entries()[1].label, "_$!<Work>!$_");
  EXPECT_EQ(phone->primary, 1);  // TYPE=PREF

  const ab::CardProperty* adr = c.property("Address");
  ASSERT_NE(adr, nullptr);
  ASSERT_EQ(adr->entries().size(), 1u);
  auto pairs = adr->entries()[0].value.pairs();
  std::vector<std::pair<std::string, std::string>> got;
  for (const ab::CardPair& p : pairs) got.emplace_back(p.key(), p.value());
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{
                {"Street", "1 Main St"}, {"City", "Town"}, {"ZIP", "12345"}, {"Country", "Land"}}));

  // Properties come in name order, so that a lookup can halve the list.
  auto props = c.properties();
  for (size_t i = 1; i < props.size(); ++i) EXPECT_LT(props[i - 1].name(), props[i].name());
}

TEST(Card, IdentifiersAreMadeWhenAskedFor) {
  // The provisional identifiers the store settles into UUIDs.
  for (size_t i : {size_t(0), size_t(7), size_t(12345)})
    EXPECT_EQ(ab::VCard::identifier(i).view(), ab::makeProvisionalIdentifier(i));
  std::vector<ab::VCard> cards =
      ab::readCards(card("N:D;J;;;\r\nEMAIL:a@x\r\nEMAIL;PREF=1:b@x\r\n"));
  ASSERT_EQ(cards.size(), 1u);
  ab::VCardPerson p = cards[0].toPerson();
  const auto& mv = *p.props.at("Email").as<ab::MultiValuePtr>();
  ASSERT_EQ(mv.entries.size(), 2u);
  EXPECT_EQ(mv.entries[0].identifier, ab::VCard::identifier(0).view());
  EXPECT_EQ(mv.entries[1].identifier, ab::VCard::identifier(1).view());
  EXPECT_EQ(mv.primaryIdentifier, ab::VCard::identifier(1).view());
}

TEST(Card, OwnsItsTextAfterTheInputIsGone) {
  std::vector<ab::VCard> cards;
  {
    std::string input = card("N:Doe;Jane;;;\r\nNOTE:plain note\r\nX-CUSTOM:kept\r\n") +
                        card("N:Roe;Rick;;;\r\nEMAIL:rick@example.org\r\n");
    cards = ab::readCards(input);
    // Overwrite the input before it goes, so that a view into it would show.
    std::fill(input.begin(), input.end(), '#');
  }
  ASSERT_EQ(cards.size(), 2u);
  // Moving cards (and the vector) keeps their views valid.
  std::vector<ab::VCard> moved;
  for (auto& c : cards) moved.push_back(std::move(c));
  EXPECT_EQ(textOf(moved[0], "First"), "Jane");
  EXPECT_EQ(textOf(moved[0], "Note"), "plain note");
  ASSERT_EQ(moved[0].extras().size(), 1u);
  EXPECT_EQ(moved[0].extras()[0], "X-CUSTOM:kept");
  EXPECT_EQ(moved[1].property("Email")->entries()[0].value.text(), "rick@example.org");
  // A moved-from card is empty.
  EXPECT_TRUE(cards[0].properties().empty());
}

TEST(Card, UsualCardTakesOneBlockAndLargeOnesStayWhole) {
  std::vector<ab::VCard> small = ab::readCards(card("N:Doe;Jo;;;\r\nTEL:1\r\n"));
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].arenaBlocks(), 1u);
  EXPECT_GT(small[0].arenaBytes(), 0u);

  // A picture of 300 000 bytes and a long note: more than the block a card
  // is built in.
  std::vector<uint8_t> bytes(300000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 7) & 0xff);
  std::string b64;
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) b64.push_back(kAlphabet[(v >> (6 * k)) & 63]);
  }
  std::string note(100000, 'n');
  std::vector<ab::VCard> large = ab::readCards(
      card("N:Doe;Jo;;;\r\nPHOTO;ENCODING=b;TYPE=JPEG:" + b64 + "\r\nNOTE:" + note + "\r\n") +
      card("N:Next;Card;;;\r\n"));
  ASSERT_EQ(large.size(), 2u);
  auto image = large[0].image();
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->size(), bytes.size());
  EXPECT_TRUE(std::equal(image->begin(), image->end(), bytes.begin(), bytes.end()));
  EXPECT_EQ(textOf(large[0], "Note"), note);
  EXPECT_EQ(textOf(large[0], "First"), "Jo");
  // The card after a large one is read as usual.
  EXPECT_EQ(textOf(large[1], "Last"), "Next");
  EXPECT_EQ(large[1].arenaBlocks(), 1u);
}

TEST(Card, CardsReadTogetherOutliveEachOther) {
  // Enough cards to fill several of the chunks cards are read into.
  std::string input;
  const size_t n = 6000;
  auto note = [](size_t i) { return std::string(100 + i % 400, char('a' + i % 26)); };
  for (size_t i = 0; i < n; ++i)
    input += card("N:Last" + std::to_string(i) + ";First;;;\r\nNOTE:" + note(i) + "\r\n");

  // A few cards kept from all those read; the others go first.
  std::vector<ab::VCard> kept;
  {
    std::vector<ab::VCard> all = ab::readCards(input);
    ASSERT_EQ(all.size(), n);
    for (size_t i : {size_t(0), n / 2, n - 1}) kept.push_back(std::move(all[i]));
  }
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(textOf(kept[0], "Last"), "Last0");
  EXPECT_EQ(textOf(kept[1], "Last"), "Last" + std::to_string(n / 2));
  EXPECT_EQ(textOf(kept[1], "Note"), note(n / 2));
  EXPECT_EQ(textOf(kept[2], "Note"), note(n - 1));

  // One card at a time: the memory of a card left where it was handed over
  // is taken for the next, that of a card moved away is not.
  std::vector<ab::VCard> odd;
  size_t seen = 0;
  ab::forEachCard(input, [&](ab::VCard& c) {
    if (seen++ % 2) odd.push_back(std::move(c));
    return true;
  });
  ASSERT_EQ(seen, n);
  ASSERT_EQ(odd.size(), n / 2);
  for (size_t k = 0; k < odd.size(); ++k) {
    size_t i = 2 * k + 1;
    ASSERT_EQ(textOf(odd[k], "Last"), "Last" + std::to_string(i)) << i;
    ASSERT_EQ(textOf(odd[k], "Note"), note(i)) << i;
    ASSERT_EQ(odd[k].arenaBlocks(), 1u);
  }
}

TEST(Card, QuotedParameterValuesAreJoined) {
  // Segments of a parameter value, some quoted, make one value; a kept
  // line writes it quoted as it holds separators.
  ab::VCardPerson p =
      ab::readCards(card("N:D;J;;;\r\n"
                         "EMAIL;X-A=x,\"a:b\",y;TYPE=WORK:x@y\r\n"))[0]
          .toPerson();
  ASSERT_EQ(p.extras.size(), 1u);
  std::string_view line = p.extras[0].line;
  EXPECT_EQ(line.substr(0, 16), "EMAIL;X-XKT-FOR=");
  EXPECT_EQ(line.substr(16 + 16), ";X-A=\"x,a:b,y\";TYPE=WORK:x@y");
}

TEST(Card, EightBitTextOnAFoldedLine) {
  // The byte that is no UTF-8 is on the continuation line only: the
  // unfolded value is still read as windows-1252.
  std::vector<ab::VCard> cards = ab::readCards(card("N:D;J;;;\r\nNOTE:caf\r\n \xE9 au lait\r\n"));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(textOf(cards[0], "Note"), "caf\xC3\xA9 au lait");
}

TEST(Card, FirstUsableCard) {
  // A card with nothing besides VERSION is no card; the next one is taken.
  std::optional<ab::VCard> c =
      ab::readCard("BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD\r\n" + card("N:Doe;Jo;;;\r\n"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(textOf(*c, "Last"), "Doe");
  EXPECT_FALSE(ab::readCard("BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD\r\n").has_value());
  EXPECT_TRUE(ab::readCards("no card here").empty());
}

}  // namespace
