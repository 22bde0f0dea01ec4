// The stored form of values, the ids, and the text forms of comparisons.
#include "fixture.h"

#include "core/codec.h"
#include "core/text.h"

#include <random>
#include <set>

using namespace ab;

namespace {

// Checks that the stored form of properties decodes back to equal values and refuses cut blobs,
// and that generated ids and the text forms used in comparisons keep their fixed shapes.
// everyKind() feeds both the round-trip and the damage test, so a value added to it is covered by
// both. Its values lean on edge cases: empty strings, integer extremes, a nested array,
// identifiers that are not upper-case UUIDs. The tests of extras, ids and text forms stand alone.
Properties everyKind() {
  auto m = std::make_shared<MultiValue>();
  m->type = kMultiStringProperty;
  m->primaryIdentifier = "0F1E2D3C-4B5A-4968-8776-655443322110";
  // The first and third identifiers have the same digits and differ only in case, and the second
  // is no UUID. All must come back exactly as written, so folding case on the way would fail the
  // round trip.
  m->entries = {{"0F1E2D3C-4B5A-4968-8776-655443322110", std::string(label::Home), Value("a@x")},
                {"not-a-uuid", "Custom label", Value("")},
                {"0f1e2d3c-4b5a-4968-8776-655443322110", "", Value("lower-case id kept as text")}};
  auto dicts = std::make_shared<MultiValue>();
  dicts->type = kMultiDictionaryProperty;
  dicts->entries = {{"ID", std::string(label::Work),
                     Value(Dictionary{{"City", Value("K\xC3\xB6ln")}, {"Odd key", Value(int64_t{3})}})}};
  return {
      {"First", Value("Zo\xC3\xAB")},
      {"Empty", Value("")},
      {"Big", Value(int64_t{INT64_MAX})},
      {"Small", Value(int64_t{INT64_MIN})},
      {"Negative", Value(int64_t{-1})},
      {"Real", Value(-2.5e-300)},
      {"When", Value(Date{-978307200.5})},
      {"Bytes", Value(Data{0, 255, 0, 7})},
      {"List", Value(Array{Value("x"), Value(Array{Value(int64_t{1})}), Value()})},
      {"Day", Value(DateComponents{0, 2, 29})},
      {"Email", Value(m)},
      {"Address", Value(dicts)},
      {"A custom property name that is long", Value("v")},
  };
}

}  // namespace

TEST(Codec, RoundTripOfEveryKindOfValue) {
  Properties in = everyKind();
  std::string blob = codec::encodeProperties(in);
  Properties out;
  ASSERT_TRUE(codec::decodeProperties(blob, out));
  EXPECT_EQ(out, in);
  std::string again;
  // Encoding the decoded values must give the same bytes again, which also catches differences
  // that comparing values could hide.
  codec::encodeProperties(out, again);
  EXPECT_EQ(again, blob);

  std::string_view enc;
  ASSERT_TRUE(codec::findProperty(blob, "Day", enc));
  Value day;
  ASSERT_TRUE(codec::decodeValue(enc, day));
  EXPECT_EQ(day, Value(DateComponents{0, 2, 29}));
  EXPECT_FALSE(codec::findProperty(blob, "Missing", enc));
}

TEST(Codec, DamagedBlobsAreRefused) {
  std::string blob = codec::encodeProperties(everyKind());
  Properties out;
  // Tries prefix lengths 1 to size - 1: a blob of 5 bytes would be cut at 1, 2, 3 and 4. Length 0
  // is left out because an empty blob is valid, as checked below.
  for (size_t n = 0; n + 1 < blob.size(); ++n)
    EXPECT_FALSE(codec::decodeProperties(std::string_view(blob).substr(0, n + 1), out)) << "cut at " << n + 1;
  // The fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string bad = blob;
    bad[rng() % bad.size()] = static_cast<char>(rng());
    codec::decodeProperties(bad, out);  // must not read past the blob (checked under ASan)
  }
  // out is reused from the loops above, so decoding must also drop whatever they left in it.
  EXPECT_TRUE(codec::decodeProperties("", out));
  EXPECT_TRUE(out.empty());
}

TEST(Codec, Extras) {
  std::vector<ExtraLine> in{{"X-FOO:bar"}, {""}, {"CATEGORIES:a,b"}};
  std::vector<ExtraLine> out;
  ASSERT_TRUE(codec::decodeExtras(codec::encodeExtras(in), out));
  EXPECT_EQ(out, in);
  EXPECT_FALSE(codec::decodeExtras("\x05", out));
}

TEST(Ids, FormAndKind) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string u = makeUUID();
    ASSERT_EQ(u.size(), 36u);
    for (size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        EXPECT_EQ(u[k], '-');
      else
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(u[k])) && !std::islower(static_cast<unsigned char>(u[k]))) << u;
    }
    EXPECT_EQ(u[14], '4') << u;  // version 4
    // The digit at index 19 carries the UUID variant: its top two bits are 10, which leaves 8, 9,
    // A or B.
    EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  // A set drops duplicates, so a full count means no id came twice.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(recordKindFromId(makeRecordId(RecordKind::Person)), RecordKind::Person);
  EXPECT_EQ(recordKindFromId(makeRecordId(RecordKind::Group)), RecordKind::Group);
  EXPECT_EQ(recordKindFromId(":ABPerson"), RecordKind::Unknown);
  EXPECT_EQ(recordKindFromId("515c6123-33be-4f4b-9bcf-60c488718c96"), RecordKind::Unknown);
}

TEST(Text, Forms) {
  // Literals such as "\x9F" "E" are split because a hex escape would otherwise take the following
  // E as one more digit.
  struct Case {
    const char* in;
    const char* exact;
    const char* folded;
  } cases[] = {
      {"Plain ASCII", "Plain ASCII", "plain ascii"},
      {"Mu\xCC\x88ller", "M\xC3\xBCller", "m\xC3\xBCller"},         // decomposed -> composed
      {"STRA\xC3\x9F" "E", "STRA\xC3\x9F" "E", "strasse"},           // full folding
      {"\xC3\x89" "COLE", "\xC3\x89" "COLE", "\xC3\xA9" "cole"},
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91",
       "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},                   // Greek
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::exactForm(c.in), c.exact) << c.in;
    EXPECT_EQ(text::foldedForm(c.in), c.folded) << c.in;
  }
}
