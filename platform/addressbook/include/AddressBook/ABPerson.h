// ABPerson: a person record, with the person schema, vCard reading and
// writing, the person's image, and the groups that hold the person.
#pragma once

#include <AddressBook/ABRecord.h>

class ABSearchElement;
class NSArray;
class NSData;
class NSDictionary;

class XKT_EXPORT ABPerson : public ABRecord {
  XKT_OBJC_CLASS(ABPerson)
 public:
  // ---- The person schema (class methods)
  // Every person property name, the default schema first (in a fixed order)
  // and then the custom properties in the order they were added.
  // Autoreleased NSArray of NSString.
  static NSArray* properties();
  // The property's type code; kABErrorInProperty (0) for a name not in the
  // schema or nil.
  static ABPropertyType typeOfProperty(NSString* property);
  // Adds custom properties: keys are names, values NSNumbers holding type
  // codes. Names already in the schema, non-string keys and invalid type
  // codes are skipped. Answers how many were added. Custom properties are
  // kept in the database (with the next save) and come back in later runs.
  static NSInteger addPropertiesAndTypes(NSDictionary* properties);
  // Removes custom properties (the default schema stays). Answers how many
  // were removed; nil answers 0. Values of a removed property are no longer
  // answered and are dropped when their record is next saved.
  static NSInteger removeProperties(NSArray* properties);
  // A search element testing one person property (see ABSearchElement.h).
  // Raises NSInvalidArgumentException for a comparison outside 0...24.
  static ABSearchElement* searchElementForPropertyLabelKeyValueComparison(
      NSString* property, NSString* label, NSString* key, id value,
      ABSearchComparison comparison);

  // ---- Making persons (send to alloc())
  ABPerson* init();
  ABPerson* initWithAddressBook(ABAddressBook* addressBook);
  // Reads the first card of vCard data (2.1, 3.0 or 4.0). Data holding no
  // valid card (or nil), or whose first card is a group card (KIND:group,
  // X-ADDRESSBOOKSERVER-KIND:group; a message on stderr says so), releases
  // the receiver and answers nil: ABAddressBook's
  // addRecordsFromVCardRepresentation: reads every card, groups included.
  // A card naming neither a person (no N parts, no FN) but an
  // organization gives a company (kABPersonFlags kABShowAsCompany). The person
  // is a new record (a new unique id and dates; the card's UID is not
  // taken over) and is not in any book until it is added. Properties of the
  // card the schema has no place for are kept and written back by
  // vCardRepresentation.
  ABPerson* initWithVCardRepresentation(NSData* vCardData);

  // The person as vCard 3.0 (CRLF line ends, folded at 75 octets), with
  // the image as a base64 PHOTO. Autoreleased.
  NSData* vCardRepresentation() const;
  // The image as stored (any image format; the bytes are kept unchanged), nil
  // when the person has none. Autoreleased.
  NSData* imageData() const;
  // Stores image data (nil removes the image). The image is kept in the
  // database with the next save.
  BOOL setImageData(NSData* data);
  // The groups that hold the person directly, in the book's group order.
  // Autoreleased NSArray of ABGroup (empty when the person is in no book).
  NSArray* parentGroups() const;
  // The people linked with this one as one card: this store does not link
  // cards, so the answer holds the person itself.
  NSArray* linkedPeople() const;

 protected:
  ABPerson() = default;
  ~ABPerson() override;
};
