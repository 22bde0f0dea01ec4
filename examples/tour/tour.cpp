// xkt-tour: the contacts classes as a script uses them, through the host's
// C++ API only. On the default address book database (created on first
// use) it imports the shared sample vCards when the book is empty, lists the
// people with their display names and e-mail addresses, runs a search, and
// shows the DatabaseChanged event that a save produces.
//
//   xkt-tour [VCARD-FOLDER]
//
// The sample cards are looked for in VCARD-FOLDER, else in the folder the
// setting XKT_SAMPLE_VCARDS names, else in ../shared/fixtures/vcards beside
// the source tree.
#include <xkt/host/runtime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using xkt::host::Array;
using xkt::host::Object;
using xkt::host::Runtime;
using xkt::host::Value;

namespace {

// Drives the plug-ins' contacts classes by name through one shared host runtime. main loads the
// plug-ins, gets the shared address book, imports sample cards if it holds no people, then lists,
// searches and makes a change to watch its event. Class methods go through callShared and instance
// methods through call; arguments and results travel as Value, so results are tested or converted
// before use. The steps share one book object, and the import runs before the listing so that
// imported people appear in it. A standard exception thrown by a step ends the run in main with
// exit code 1.
Runtime& rt() { return Runtime::shared(); }

// Nil becomes an empty string here, so a property that was never set can be printed or joined
// without a check by the caller.
std::string text(const Value& v) { return v.isNil() ? std::string() : v.toString(); }

// A framework constant, read as a script does: ABAddressBookXKT.kABEmailProperty.
Value constant(const char* name) { return rt().callShared("ABAddressBookXKT", name); }

// The first candidate that is an existing directory wins. A folder given on the command line that
// does not exist is passed over without a message, and the next candidate is tried.
std::optional<fs::path> sampleFolder(int argc, char** argv) {
  std::vector<fs::path> candidates;
  if (argc > 1) candidates.emplace_back(argv[1]);
  if (const char* setting = std::getenv("XKT_SAMPLE_VCARDS"); setting != nullptr && *setting != '\0')
    candidates.emplace_back(setting);
  candidates.emplace_back(fs::path(XKT_SOURCE_DIR) / ".." / "shared" / "fixtures" / "vcards");
  for (const fs::path& p : candidates) {
    // With an error code, a path that can't be examined counts as no directory instead of throwing
    // and ending the search.
    std::error_code ec;
    if (fs::is_directory(p, ec)) return fs::weakly_canonical(p, ec);
  }
  return std::nullopt;
}

// The cards of one file: each BEGIN:VCARD ... END:VCARD block (letter case
// ignored); the whole file when no block is found (a UTF-16 export, say).
std::vector<std::string> cardsOf(const std::string& bytes) {
  // Lowering works byte by byte and keeps the length, so an offset found in this copy is also
  // valid in the original bytes, from which the cards are cut.
  std::string lower(bytes);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> cards;
  size_t at = lower.find("begin:vcard");
  while (at != std::string::npos) {
    size_t end = lower.find("end:vcard", at);
    // A block with no end marker stops the scan: cards already cut are kept and the unfinished
    // tail is dropped.
    if (end == std::string::npos) break;
    end += std::strlen("end:vcard");
    // The cut stops right after the end marker, so a line end is added. For
    // "BEGIN:VCARD\nEND:VCARD\n" the end marker is found at 12, the cut ends at 21, and the card
    // is 21 bytes plus 2.
    cards.push_back(bytes.substr(at, end - at) + "\r\n");
    at = lower.find("begin:vcard", end);
  }
  if (cards.empty() && !bytes.empty()) cards.push_back(bytes);
  return cards;
}

Object memoryBlock(const std::string& bytes) {
  Object block = rt().newMemoryBlock(bytes.size());
  std::memcpy(rt().memoryBlockBytes(block).data(), bytes.data(), bytes.size());
  return block;
}

void importSamples(const Object& book, const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".vcf") files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the cards go in by path, the same way
  // on each run.
  std::sort(files.begin(), files.end());
  size_t added = 0, refused = 0;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& card : cardsOf(bytes)) {
      std::vector<Value> args{Value(memoryBlock(card))};
      Value person = book.call("NewPersonWithVCardRepresentation", args);
      // addRecord is tried only when the card gave an object. A card that gave none and a record
      // the book turned down both count as refused.
      if (person.isObject() && book.call("addRecord", {person}).toBoolean()) {
        ++added;
      } else {
        ++refused;
      }
    }
  }
  // One nil slot for save to fill: it is read back below, and only when the save failed. A single
  // save covers all the added cards.
  std::vector<Value> error{Value()};
  const bool saved = book.call("save", error).toBoolean();
  std::cout << "Imported " << added << " cards from " << files.size() << " files in "
            << folder.string();
  if (refused != 0) std::cout << " (" << refused << " not readable as a card)";
  std::cout << (saved ? "" : ", but saving failed") << "\n";
  if (!saved && error[0].isObject()) {
    std::cout << "  " << text(error[0].object().call("localizedDescription")) << "\n";
  }
}

std::vector<std::string> emailsOf(const Object& person) {
  std::vector<std::string> out;
  Value value = person.call("valueForProperty", {constant("kABEmailProperty")});
  // A person whose property is nil or is not a multi-value gives an empty list, so listPeople
  // prints just the name.
  if (!value.isObject() || !value.object().isA("ABMultiValueXKT")) return out;
  Object multi = value.object();
  const int64_t n = multi.call("count").toInteger();
  for (int64_t i = 0; i < n; ++i) {
    out.push_back(text(multi.call("valueAtIndex", {Value::uint32(static_cast<uint32_t>(i))})));
  }
  return out;
}

void listPeople(const Object& book) {
  Array people = book.call("people").array();
  std::cout << "\nPeople: " << people.size() << "\n";
  for (size_t i = 0; i < people.size(); ++i) {
    Object person = people.at(i).object();
    std::string line = "  " + text(person.call("DisplayName"));
    for (const std::string& mail : emailsOf(person)) line += "  <" + mail + ">";
    std::cout << line << "\n";
  }
}

void search(const Object& book) {
  std::vector<Value> args{constant("kABLastNameProperty"), Value::string(""), Value::string(""),
                          Value::string("an"),
                          rt().constant("ABAddressBookXKT", "kABContainsSubStringCaseInsensitive")};
  Value element = rt().callShared("ABPersonXKT", "searchElementForProperty", args);
  if (!element.isObject()) return;
  Array found = book.call("recordsMatchingSearchElement", {element}).array();
  std::cout << "\nSearch: last names containing \"an\": " << found.size() << "\n";
  for (size_t i = 0; i < found.size(); ++i) {
    std::cout << "  " << text(found.at(i).object().call("DisplayName")) << "\n";
  }
}

std::string joined(const Value& names) {
  Array list = names.array();
  std::string out;
  // The separator goes before each name but the first: "A" and "B" give "A, B", and an empty list
  // gives "-".
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + text(list.at(i));
  return out.empty() ? "-" : out;
}

// A visitor is added and saved, then removed and saved: each save fires
// DatabaseChanged on the book.
void showChanges(const Object& book) {
  std::cout << "\nDatabaseChanged after a save:\n";
  // The handler is set before events are enabled and before the first save, so it is in place for
  // both changes.
  book.setEventHandler("DatabaseChanged", [](const Object&, std::span<Value> args) -> Value {
    std::cout << "  DatabaseChanged: externally " << (args[0].toBoolean() ? "yes" : "no")
              << "; inserted " << joined(args[1]) << "; updated " << joined(args[2])
              << "; deleted " << joined(args[3]) << "\n";
    return Value();
  });
  book.call("EnableEvent");

  Object visitor = rt().newInstance("ABPersonXKT");
  visitor.call("setValue", {Value::string("Tour"), constant("kABFirstNameProperty")});
  visitor.call("setValue", {Value::string("Visitor"), constant("kABLastNameProperty")});
  book.call("addRecord", {Value(visitor)});
  std::vector<Value> error{Value()};
  if (book.call("save", error).toBoolean()) {
    std::cout << "  saved " << text(visitor.call("DisplayName")) << " ("
              << text(visitor.call("uniqueId")) << ")\n";
  }
  book.call("removeRecord", {Value(visitor)});
  if (book.call("save").toBoolean()) std::cout << "  removed " << text(visitor.call("DisplayName")) << "\n";
  // Runs the loop briefly so that events still waiting can reach the handler before it is cleared.
  rt().runEventLoop(std::chrono::milliseconds(100));
  book.clearEventHandler("DatabaseChanged");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    rt().loadPlugin(fs::path(XKT_PLUGINS_DIR) / "FoundationXKT.so");
    rt().loadPlugin(fs::path(XKT_PLUGINS_DIR) / "AddressBookXKT.so");

    Object book = rt().callShared("ABAddressBookXKT", "sharedAddressbook").object();
    if (!book) {
      std::cout << "The address book database could not be opened.\n";
      return 0;
    }
    std::cout << "Address book tour\n";

    // Only an empty book is filled, so a later run does not import the samples a second time.
    if (book.call("people").array().size() == 0) {
      if (std::optional<fs::path> folder = sampleFolder(argc, argv)) {
        importSamples(book, *folder);
      } else {
        std::cout << "The book is empty and no sample vCards were found: nothing imported.\n";
      }
    }
    listPeople(book);
    search(book);
    showChanges(book);
  } catch (const std::exception& e) {
    std::cerr << "xkt-tour: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
