// `xkt describe --json` of the family shows every declaration of the
// contacts classes, in registration order, with its flags and setters.
#include "classes_support.h"
#include "string_constant_names.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

using namespace xkt::test;

namespace {

// ---- A small JSON reader (objects, arrays, strings, numbers, literals) ----

struct Json {
  // Tells which of the fields below holds the value; the others keep their defaults. Reading the
  // field of another kind does not fail: n of a string is 0, and s of an array is empty.
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> items;
  std::vector<std::string> keys;  // object members: keys[i] names values[i]
  std::vector<Json> values;

  // Searches in document order, so the first of two equal keys wins. A missing member throws
  // instead of answering a Null value, which keeps an absent "superclass" apart from one that is
  // null.
  const Json& operator[](const std::string& key) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return values[i];
    throw std::runtime_error("no member " + key);
  }
};

// Recursive descent with a single read position: value() looks at the next character and calls
// string() or itself for nested parts, while take() steps over punctuation. Errors leave as
// exceptions, so callers check no results.
class JsonReader {
 public:
  // The text is kept by reference, so it must outlive the reader; the test holds it in a local
  // variable.
  explicit JsonReader(const std::string& text) : t_(text) {}
  // Reads one value and then allows nothing but white space. For "{} x" value() stops at 2,
  // space() moves on to 3, and the error names offset 3.
  Json document() {
    Json j = value();
    space();
    if (p_ != t_.size()) fail("trailing text");
    return j;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(p_));
  }
  // The cast is needed because std::isspace is undefined for negative values, which bytes above
  // 127 have where char is signed.
  void space() {
    while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_]))) ++p_;
  }
  // Skips white space first and keeps that step even without a match, so after false p_ stands on
  // the next token or at the end. This serves both optional marks, such as the comma, and required
  // ones, where the caller then fails.
  bool take(char c) {
    space();
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  std::string string() {
    if (!take('"')) fail("string expected");
    std::string out;
    // Ends at the first quote that is not escaped, since an escaped one is consumed below together
    // with its backslash. The characters a, backslash, quote, b give a, quote, b.
    while (p_ < t_.size() && t_[p_] != '"') {
      char c = t_[p_++];
      if (c == '\\') {
        c = t_[p_++];
        switch (c) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'u': out += static_cast<char>(std::stoi(t_.substr(p_, 4), nullptr, 16)); p_ += 4; break;
          default: out += c;
        }
      } else {
        out += c;
      }
    }
    if (!take('"')) fail("unterminated string");
    return out;
  }
  Json value() {
    space();
    Json j;
    // Must come before t_[p_] is read. Empty tool output ends here, with an exception at offset 0.
    if (p_ >= t_.size()) fail("value expected");
    const char c = t_[p_];
    if (c == '{') {
      ++p_;
      j.kind = Json::Kind::Object;
      // The loop below reads at least one member, so an empty object has to leave before it.
      if (take('}')) return j;
      do {
        std::string key = string();
        if (!take(':')) fail(": expected");
        // Key and value are appended in the same round, which keeps keys[i] and values[i] paired;
        // operator[] depends on it.
        j.keys.push_back(std::move(key));
        j.values.push_back(value());
      } while (take(','));
      if (!take('}')) fail("} expected");
    } else if (c == '[') {
      ++p_;
      j.kind = Json::Kind::Array;
      if (take(']')) return j;
      // After a comma another value must follow. In "[1,]" the nested call finds "]", takes the
      // number branch, and std::stod throws.
      do j.items.push_back(value());
      while (take(','));
      if (!take(']')) fail("] expected");
    } else if (c == '"') {
      j.kind = Json::Kind::String;
      j.s = string();
    } else if (t_.compare(p_, 4, "true") == 0 || t_.compare(p_, 5, "false") == 0) {
      j.kind = Json::Kind::Bool;
      // Has to be read before p_ moves. The condition has already matched a whole word, so its
      // first letter is enough to tell the two apart.
      j.b = t_[p_] == 't';
      p_ += j.b ? 4 : 5;
    } else if (t_.compare(p_, 4, "null") == 0) {
      p_ += 4;
    } else {
      size_t used = 0;
      j.kind = Json::Kind::Number;
      // What is left is taken as a number. std::stod reads the longest numeric prefix and stores
      // its length in used: for "24,", n is 24, used is 2 and p_ ends on the comma. Without a
      // number it throws std::invalid_argument and does not go through fail.
      j.n = std::stod(t_.substr(p_), &used);
      p_ += used;
    }
    return j;
  }
  const std::string& t_;
  size_t p_ = 0;
};

// Returns the standard output of the command; its exit status is not kept. If the pipe cannot be
// opened the result is empty, which the JSON reader turns into an exception.
std::string RunTool(const std::string& command) {
  std::string out;
  // As the deleter, pclose also waits for the command to end. unique_ptr does not call it for a
  // null pointer, so the early return closes nothing.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

// ---- The expected declarations ---------------------------------------------

struct MethodDecl {
  // The whole signature as the tool prints it. The comparison is by exact text, so letter case
  // ("PropertyName" or "propertyName") and spacing count, and overloads differ by their
  // parameters.
  const char* declaration;
  bool hasSetter;
};
struct ClassDecl {
  const char* name;
  const char* superclass;
  int dataSize;
  // True for the classes that declare the Handle property themselves. The classes with a
  // superclass have no property of their own and a data size of 0; what they inherit is not listed
  // again.
  bool hasHandle;
  std::vector<MethodDecl> methods;
  std::vector<const char*> events;
  // Compared as text too, so "&h38" and "56" would differ. The multi-value types are the mask plus
  // a base type: kABMultiRealProperty is &h100 + 3 = 259.
  std::vector<const char*> constants;
  // The address book's 113 string-constant methods follow these.
  std::vector<MethodDecl> sharedMethods;
};

// Built on the first call and handed out by reference. The test pairs these classes by position
// with its rows of counts, so an entry added here needs a row there at the same place. ABPickerXKT
// has no entry: only its place in the list of names is tested.
const std::vector<ClassDecl>& Expected() {
  static const std::vector<ClassDecl> classes = {
    {"ABSearchElementXKT",
      nullptr,
      16,
      true,
      {
          {"matchesRecord(record as ABRecordXKT) as boolean", false},
          {"Description as string", false},
      },
      {},
      {
          "kABSearchAnd = 0",
          "kABSearchOr = 1",
      },
      {
          {"searchElementForConjunction(conjunction as integer, children() as ABSearchElementXKT) as ABSearchElementXKT", false},
      }},
    {"ABRecordXKT",
      nullptr,
      16,
      true,
      {
          {"setValue(value as variant, propertyName as string, byref error as NSErrorXKT) as boolean", false},
          {"setValue(value as variant, propertyName as string) as boolean", false},
          {"valueForProperty(PropertyName as string) as variant", false},
          {"uniqueId as string", false},
          {"isReadOnly as boolean", false},
          {"DisplayName as string", false},
          {"Description as string", false},
          {"removeValueForProperty(propertyName as string) as boolean", false},
      },
      {},
      {},
      {
      }},
    {"ABPersonXKT",
      "ABRecordXKT",
      0,
      false,
      {
          {"Constructor", false},
          {"Constructor(addressBook as ABAddressBookXKT)", false},
          {"Constructor(vCardData as Memoryblock)", false},
          {"vCardRepresentation as Memoryblock", false},
          {"parentGroups as ABGroupXKT()", false},
          {"imageData as Memoryblock", true},
          {"image as NSImageXKT", true},
          {"setImageData(data as Memoryblock) as boolean", false},
          {"ShowInAddressbook as boolean", false},
          {"EditInAddressbook as boolean", false},
          {"linkedPeople as ABPersonXKT()", false},
      },
      {},
      {},
      {
          {"searchElementForProperty(PropertyName as string, Label as string, Key as string, value as variant, comparison as integer) as ABSearchElementXKT", false},
          {"properties as string()", false},
          {"removeProperties(properties() as string) as integer", false},
          {"removeProperty(propertyName as string) as integer", false},
          {"typeOfProperty(propertyName as string) as integer", false},
          {"addProperty(propertyName as string, type as integer) as integer", false},
      }},
    {"ABMultiValueXKT",
      nullptr,
      16,
      true,
      {
          {"_ABMultiValueClass", false},
          {"edit as ABMutableMultiValueXKT", false},
          {"copy as ABMultiValueXKT", false},
          {"count as integer", false},
          {"propertyType as integer", false},
          {"primaryIdentifier as string", false},
          {"indexForIdentifier(identifier as string) as UInt32", false},
          {"identifierAtIndex(index as UInt32) as string", false},
          {"labelAtIndex(index as UInt32) as string", false},
          {"valueAtIndex(index as UInt32) as variant", false},
          {"labelForIdentifier(identifier as string) as string", false},
          {"valueForIdentifier(identifier as string) as variant", false},
          {"valueForLabel(label as string) as variant", false},
          {"Description as string", false},
      },
      {},
      {},
      {
      }},
    {"ABMutableMultiValueXKT",
      "ABMultiValueXKT",
      0,
      false,
      {
          {"_ABMutableMultiValueClass", false},
          {"Constructor", false},
          {"removeValueAndLabelAtIndex(index as UInt32) as boolean", false},
          {"replaceLabelAtIndex(index as UInt32, label as string) as boolean", false},
          {"setPrimaryIdentifier(identifier as string) as boolean", false},
          {"addValue(value as Variant, label as string) as string", false},
          {"insertValue(value as Variant, label as string, index as UInt32) as string", false},
          {"replaceValueAtIndex(index as UInt32, value as Variant) as boolean", false},
      },
      {},
      {},
      {
      }},
    {"ABGroupXKT",
      "ABRecordXKT",
      0,
      false,
      {
          {"Constructor", false},
          {"Constructor(addressBook as ABAddressBookXKT)", false},
          {"members as ABPersonXKT()", false},
          {"addMember(group as ABPersonXKT) as boolean", false},
          {"removeMember(group as ABPersonXKT) as boolean", false},
          {"subgroups as ABGroupXKT()", false},
          {"parentGroups as ABGroupXKT()", false},
          {"addSubgroup(group as ABGroupXKT) as boolean", false},
          {"removeSubgroup(group as ABGroupXKT) as boolean", false},
          {"distributionIdentifierForProperty(propertyName as string, person as ABPersonXKT) as String", true},
      },
      {},
      {},
      {
          {"searchElementForProperty(PropertyName as string, Label as string, Key as string, value as variant, comparison as integer) as ABSearchElementXKT", false},
          {"removeProperties(properties() as string) as integer", false},
          {"removeProperty(propertyName as string) as integer", false},
          {"typeOfProperty(propertyName as string) as integer", false},
          {"addProperty(propertyName as string, type as integer) as integer", false},
          {"properties as string()", false},
      }},
    {"ABAddressBookXKT",
      nullptr,
      16,
      true,
      {
          {"EnableEvent", false},
          {"formattedAddressFromDictionary(address as Dictionary) as NSAttributedStringXKT", false},
          {"NewPersonWithVCardRepresentation(data as memoryblock) as ABPersonXKT", false},
          {"recordsMatchingSearchElement(search as ABSearchElementXKT) as ABRecordXKT()", false},
          {"removeRecord(record as ABRecordXKT) as boolean", false},
          {"addRecord(record as ABRecordXKT) as boolean", false},
          {"addRecord(record as ABRecordXKT, byref error as NSErrorXKT) as boolean", false},
          {"removeRecord(record as ABRecordXKT, byref error as NSErrorXKT) as boolean", false},
          {"groups as ABGroupXKT()", false},
          {"people as ABPersonXKT()", false},
          {"setMe(moi as ABPersonXKT)", false},
          {"owner as ABPersonXKT", false},
          {"save as boolean", false},
          {"save(byref error as NSErrorXKT) as boolean", false},
          {"hasUnsavedChanges as boolean", false},
          {"defaultCountryCode as string", false},
          {"defaultNameOrdering as integer", false},
          {"recordClassFromUniqueId(uniqueid as string) as string", false},
          {"LocalizedPropertyOrLabel(propertyOrLabel as string) as string", false},
          {"recordForUniqueId(uniqueid as string) as ABRecordXKT", false},
          {"personForUniqueId(uniqueid as string) as ABPersonXKT", false},
          {"groupForUniqueId(uniqueid as string) as ABGroupXKT", false},
          {"groupForName(name as string) as ABGroupXKT", false},
          {"peopleForEmail(email as string) as ABPersonXKT()", false},
      },
      {
          "DatabaseChanged(Externally as boolean, InsertedRecords() as string, UpdatedRecords() as string, DeletedRecords() as string)",
      },
      {
          "ABAddRecordsError = 1001",
          "ABRemoveRecordsError = 1002",
          "ABPropertyValueValidationError = 1012",
          "ABPropertyUnsupportedBySourceError = 1013",
          "ABPropertyReadOnlyError = 1014",
          "kABShowAsMask = 7",
          "kABShowAsPerson = 0",
          "kABShowAsCompany = 1",
          "kABShowAsResource = 2",
          "kABShowAsRoom = 3",
          "kABNameOrderingMask = &h38",
          "kABDefaultNameOrdering = 0",
          "kABFirstNameFirst = &h20",
          "kABLastNameFirst = &h10",
          "kABSearchAnd = 0",
          "kABSearchOr = 1",
          "kABEqual = 0",
          "kABNotEqual = 1",
          "kABLessThan = 2",
          "kABLessThanOrEqual = 3",
          "kABGreaterThan = 4",
          "kABGreaterThanOrEqual = 5",
          "kABEqualCaseInsensitive = 6",
          "kABContainsSubString = 7",
          "kABContainsSubStringCaseInsensitive = 8",
          "kABPrefixMatch = 9",
          "kABPrefixMatchCaseInsensitive = 10",
          "kABBitsInBitFieldMatch = 11",
          "kABDoesNotContainSubString = 12",
          "kABDoesNotContainSubStringCaseInsensitive = 13",
          "kABNotEqualCaseInsensitive = 14",
          "kABSuffixMatch = 15",
          "kABSuffixMatchCaseInsensitive = 16",
          "kABWithinIntervalAroundToday = 17",
          "kABWithinIntervalAroundTodayYearless = 18",
          "kABNotWithinIntervalAroundToday = 19",
          "kABNotWithinIntervalAroundTodayYearless = 20",
          "kABWithinIntervalFromToday = 21",
          "kABWithinIntervalFromTodayYearless = 22",
          "kABNotWithinIntervalFromToday = 23",
          "kABNotWithinIntervalFromTodayYearless = 24",
          "kABMultiValueMask = &h100",
          "kABErrorInProperty = 0",
          "kABStringProperty = 1",
          "kABIntegerProperty = 2",
          "kABRealProperty = 3",
          "kABDateProperty = 4",
          "kABArrayProperty = 5",
          "kABDictionaryProperty = 6",
          "kABDataProperty = 7",
          "kABDateComponentsProperty = 8",
          "kABMultiStringProperty = 257",
          "kABMultiIntegerProperty = 258",
          "kABMultiRealProperty = 259",
          "kABMultiDateProperty = 260",
          "kABMultiArrayProperty = 261",
          "kABMultiDictionaryProperty = 262",
          "kABMultiDataProperty = 263",
          "kABMultiDateComponentsProperty = 264",
      },
      {
          {"GotSharedAddressbook as boolean", false},
          {"sharedAddressbookMT as ABAddressBookXKT", false},
          {"sharedAddressbook as ABAddressBookXKT", false},
          {"searchElementForPersonProperty(PropertyName as string, Label as string, Key as string, value as variant, comparison as integer) as ABSearchElementXKT", false},
          {"searchElementForConjunction(conjunction as integer, children() as ABSearchElementXKT) as ABSearchElementXKT", false},
          {"searchElementForGroupProperty(PropertyName as string, Label as string, Key as string, value as variant, comparison as integer) as ABSearchElementXKT", false},
      }},
  };
  return classes;
}

TEST(DescribeTest, JsonShowsEveryDeclarationInRegistrationOrder) {
  const std::string text = RunTool(std::string(XKT_TOOL) + " describe --json " + kFoundationPlugin +
                                   " " + kAddressBookPlugin);
  Json all = JsonReader(text).document();
  // These pointers lead into all.items and stay valid because all is not changed afterwards.
  std::map<std::string, const Json*> byName;
  std::vector<std::string> order;
  for (const Json& c : all.items) {
    byName[c["name"].s] = &c;
    // With position 0, rfind can match only at the start, so this is a prefix test. Classes with
    // other names are still found through byName but take no part in the order check.
    if (c["name"].s.rfind("AB", 0) == 0) order.push_back(c["name"].s);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ABSearchElementXKT", "ABRecordXKT", "ABPersonXKT",
                                             "ABMultiValueXKT", "ABMutableMultiValueXKT",
                                             "ABGroupXKT", "ABPickerXKT", "ABAddressBookXKT"}));
  // Each row holds the numbers of properties, methods, events, constants and shared methods, in
  // the order of Expected(). They catch surplus methods, which checkMethods lets pass because it
  // compares only as many as are expected. The final 119 is the 6 shared methods listed above plus
  // 113 string constants.
  const std::vector<size_t> counts[] = {{1, 2, 0, 2, 1}, {1, 8, 0, 0, 0}, {0, 11, 0, 0, 6},
                                        {1, 14, 0, 0, 0}, {0, 8, 0, 0, 0}, {0, 10, 0, 0, 6},
                                        {1, 24, 1, 59, 119}};
  size_t index = 0;
  for (const ClassDecl& e : Expected()) {
    SCOPED_TRACE(e.name);
    // Guards the look-up: byName[] would insert a null pointer for an unknown name, and the next
    // line dereferences it.
    ASSERT_TRUE(byName.count(e.name));
    const Json& c = *byName[e.name];
    // No superclass is null in the JSON and a null pointer in the table; both become an empty
    // string here.
    EXPECT_EQ(c["superclass"].kind == Json::Kind::Null ? "" : c["superclass"].s,
              e.superclass ? e.superclass : "");
    EXPECT_EQ(c["dataSize"].n, e.dataSize);
    EXPECT_EQ(c["dataOffset"].n, 24);
    EXPECT_EQ(c["flags"].n, 4);
    // Moves on once per class. A missing class ends the test above, so rows and classes cannot
    // slip against each other.
    const std::vector<size_t>& n = counts[index++];
    EXPECT_EQ(c["properties"].items.size(), n[0]);
    EXPECT_EQ(c["methods"].items.size(), n[1]);
    EXPECT_EQ(c["events"].items.size(), n[2]);
    EXPECT_EQ(c["constants"].items.size(), n[3]);
    EXPECT_EQ(c["sharedMethods"].items.size(), n[4]);
    if (e.hasHandle) {
      ASSERT_EQ(c["properties"].items.size(), 1u);
      EXPECT_EQ(c["properties"].items[0]["name"].s, "Handle");
      EXPECT_EQ(c["properties"].items[0]["type"].s, "Integer");
      EXPECT_EQ(c["properties"].items[0]["flags"].n, 6);
    }
    // A failed ASSERT leaves only the lambda, so a short method list does not stop the checks
    // after it. The size test is "at least" because the address book's shared list goes on with
    // the string constants.
    auto checkMethods = [&](const Json& list, const std::vector<MethodDecl>& expected) {
      ASSERT_GE(list.items.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].declaration);
        EXPECT_EQ(list.items[i]["declaration"].s, expected[i].declaration);
        EXPECT_EQ(list.items[i]["hasSetter"].b, expected[i].hasSetter);
        EXPECT_EQ(list.items[i]["flags"].n, 4);
      }
    };
    checkMethods(c["methods"], e.methods);
    checkMethods(c["sharedMethods"], e.sharedMethods);
    if (std::string(e.name) == "ABAddressBookXKT") {
      const Json& shared = c["sharedMethods"];
      // The exact size makes the indexes below valid: constant i is item 6 + i, so the 113
      // constants take items 6 to 118.
      ASSERT_EQ(shared.items.size(), e.sharedMethods.size() + std::size(kStringConstants));
      for (size_t i = 0; i < std::size(kStringConstants); ++i) {
        const Json& m = shared.items[e.sharedMethods.size() + i];
        EXPECT_EQ(m["declaration"].s, std::string(kStringConstants[i].name) + " as string");
        EXPECT_FALSE(m["hasSetter"].b);
      }
    }
    // Events and constants are plain strings in the JSON, not objects, so they are read through s.
    // Sizes are asserted first because the loops index both lists.
    ASSERT_EQ(c["events"].items.size(), e.events.size());
    for (size_t i = 0; i < e.events.size(); ++i) EXPECT_EQ(c["events"].items[i].s, e.events[i]);
    ASSERT_EQ(c["constants"].items.size(), e.constants.size());
    for (size_t i = 0; i < e.constants.size(); ++i)
      EXPECT_EQ(c["constants"].items[i].s, e.constants[i]);
  }
}

}  // namespace
