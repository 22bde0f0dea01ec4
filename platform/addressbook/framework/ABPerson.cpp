// ABPerson: the person schema, vCard, image, parent groups.
#include "internal.h"

#include "../core/constants.h"
#include "../vcard/vcard.h"
#include "search_element.h"

#include <Foundation/NSArray.h>
#include <Foundation/NSData.h>
#include <Foundation/NSString.h>

#include <cstdio>

// Presents a person record to the Objective-C runtime and converts it to and from vCard data.
// Class methods pass the Person record kind to shared schema helpers, while instance methods work
// on the core record in impl_()->rec and mostly test it first. Import parses the card, initializes
// the object and then lets fillPersonFromCard move the card's contents into the record. Export
// gathers values, extras and image from the record into a card and writes it out as text.
XKT_OBJC_CLASS_IMPL(ABPerson, ABRecord,
                    {"init", objc::imp<&ABPerson::init>()},
                    {"initWithAddressBook:", objc::imp<&ABPerson::initWithAddressBook>()},
                    {"initWithVCardRepresentation:", objc::imp<&ABPerson::initWithVCardRepresentation>()},
                    {"vCardRepresentation", objc::imp<&ABPerson::vCardRepresentation>()},
                    {"imageData", objc::imp<&ABPerson::imageData>()},
                    {"setImageData:", objc::imp<&ABPerson::setImageData>()},
                    {"parentGroups", objc::imp<&ABPerson::parentGroups>()},
                    {"linkedPeople", objc::imp<&ABPerson::linkedPeople>()})

namespace {
// Adds the class methods during static initialization; the macro above lists only instance
// methods.
const bool gPersonClassMethods [[maybe_unused]] = [] {
  objc::addClassMethods(
      ABPerson::class_(),
      {
          {"properties", objc::classImp<&ABPerson::properties>()},
          {"typeOfProperty:", objc::classImp<&ABPerson::typeOfProperty>()},
          {"addPropertiesAndTypes:", objc::classImp<&ABPerson::addPropertiesAndTypes>()},
          {"removeProperties:", objc::classImp<&ABPerson::removeProperties>()},
          {"searchElementForProperty:label:key:value:comparison:",
           objc::classImp<&ABPerson::searchElementForPropertyLabelKeyValueComparison>()},
      });
  return true;
}();
}  // namespace

using namespace abfw;

ABPerson::~ABPerson() = default;

NSArray* ABPerson::properties() { return schemaPropertyNames(ab::RecordKind::Person); }

ABPropertyType ABPerson::typeOfProperty(NSString* property) {
  if (property == nullptr) return kABErrorInProperty;
  return schemaType(ab::RecordKind::Person, property->stdString());
}

NSInteger ABPerson::addPropertiesAndTypes(NSDictionary* properties) {
  return addSchemaProperties(ab::RecordKind::Person, properties);
}

NSInteger ABPerson::removeProperties(NSArray* properties) {
  return removeSchemaProperties(ab::RecordKind::Person, properties);
}

ABSearchElement* ABPerson::searchElementForPropertyLabelKeyValueComparison(
    NSString* property, NSString* label, NSString* key, id value, ABSearchComparison comparison) {
  return makePropertyElement(ab::RecordKind::Person, property, label, key, value, comparison);
}

ABPerson* ABPerson::init() {
  ABRecord::init();
  return this;
}

ABPerson* ABPerson::initWithAddressBook(ABAddressBook* addressBook) {
  ABRecord::initWithAddressBook(addressBook);
  return this;
}

namespace abfw {

// Uses up the card, whose values are moved out. The person must be initialized already, because
// rec is used without a test.
void fillPersonFromCard(ABPerson* person, ab::VCardPerson&& card) {
  const ab::RecordPtr& rec = person->impl_()->rec;
  // A card that names neither a person (no N parts, no FN) but an
  // organization is a company's card.
  auto has = [&](std::string_view name) {
    auto it = card.props.find(name);
    if (it == card.props.end()) return false;
    const std::string* s = it->second.get<std::string>();
    // An empty string counts as absent and a value of another type as present, so a card with an
    // organization and an empty First can still be a company's.
    return s == nullptr || !s->empty();
  };
  // A flags value that came with the card is kept; 1 is filled in only where there is none.
  if (has(ab::prop::Organization) && !has(ab::prop::PersonFlags) && !has(ab::prop::First) &&
      !has(ab::prop::Last) && !has(ab::prop::Middle) && !has(ab::prop::Title) &&
      !has(ab::prop::Suffix))
    card.props[std::string(ab::prop::PersonFlags)] = ab::Value(int64_t(1));
  // The new record keeps its own id and dates; values the schema does not
  // know are left out.
  ab::Properties values;
  for (auto& [name, value] : card.props) {
    if (name == ab::prop::UID || name == ab::prop::Creation || name == ab::prop::Modification ||
        value.isNull() || schemaType(ab::RecordKind::Person, name) == 0)
      continue;
    // Safe to move from, because card.props is not read again after this loop.
    values.emplace(name, std::move(value));
  }
  // The values go in together first. If that fails they are set one by one with the results
  // ignored, so only the refused ones are lost.
  if (!rec->setValues(values).isOk()) {
    // One value the schema refuses: keep the others.
    for (const auto& [name, value] : values) rec->setValue(name, value);
  }
  rec->setExtras(std::move(card.extras));
  // Without an image in the card the record's image is left untouched.
  if (card.image) rec->setImageData(std::move(card.image));
}

}  // namespace abfw

// Returns nil for nil data, for data readVCard gives no card for, and for a group card.
ABPerson* ABPerson::initWithVCardRepresentation(NSData* vCardData) {
  std::optional<ab::VCardPerson> card;
  if (vCardData != nullptr) {
    const auto& bytes = vCardData->byteVector();
    // The view borrows the bytes of vCardData without copying them, so it is valid only while that
    // object is.
    card = ab::readVCard(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  if (card && card->isGroup) {
    // A group is no person: an empty person would lose the group's name
    // and members. ABAddressBook's addRecordsFromVCardRepresentation:
    // makes it a group.
    std::fprintf(stderr,
                 "AddressBook: initWithVCardRepresentation: refused a group card (a group is no "
                 "person; addRecordsFromVCardRepresentation: reads it as a group)\n");
    // Emptying the card sends this case through the same failure path as unreadable data.
    card.reset();
  }
  if (!card) {
    // A failing initializer gives up the reference that alloc created, which would leak otherwise.
    // The object must not be touched afterwards.
    release();
    return nullptr;
  }
  // Runs only once a card is accepted, and before the fill, which needs the record in place.
  init();
  fillPersonFromCard(this, std::move(*card));
  return this;
}

NSData* ABPerson::vCardRepresentation() const {
  const ab::RecordPtr& rec = impl_()->rec;
  if (!rec) return nullptr;
  ab::VCardPerson card;
  card.props = rec->values();
  // These three are written over the copied values from the record's own accessors. Import skips
  // the same three, so a person exported and read back gets a new identity and new dates.
  card.props[std::string(ab::prop::UID)] = ab::Value(rec->uniqueId());
  card.props[std::string(ab::prop::Creation)] = ab::Value(rec->creationDate());
  card.props[std::string(ab::prop::Modification)] = ab::Value(rec->modificationDate());
  card.extras = rec->extras();
  card.uid = rec->uniqueId();
  card.image = rec->imageData();
  std::string text = ab::writeVCard(card);
  return NSData::dataWithBytesLength(text.data(), text.size());
}

NSData* ABPerson::imageData() const {
  if (!impl_()->rec) return nullptr;
  std::optional<ab::Data> d = impl_()->rec->imageData();
  // No image gives nil, whereas an image of zero bytes would give an empty NSData.
  if (!d) return nullptr;
  return NSData::dataWithBytesLength(d->data(), d->size());
}

BOOL ABPerson::setImageData(NSData* data) {
  if (!impl_()->rec) return NO;
  std::optional<ab::Data> d;
  // nil leaves the optional empty, so the core is handed "no image"; an NSData of length zero
  // still counts as a value.
  if (data != nullptr) d = data->byteVector();
  return impl_()->rec->setImageData(std::move(d)).isOk() ? YES : NO;
}

NSArray* ABPerson::parentGroups() const {
  const ab::RecordPtr& rec = impl_()->rec;
  if (!rec) return NSArray::array();
  return wrapAll(rec->book(), rec->parentGroups());
}

NSArray* ABPerson::linkedPeople() const {
  // The list holds just this person, so it is never empty, even without a core record. The cast is
  // needed because the method is const while the array takes a non-const object.
  return NSArray::arrayWithObject(const_cast<ABPerson*>(this));
}
