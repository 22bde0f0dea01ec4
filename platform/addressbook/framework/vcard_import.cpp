// ABAddressBook's reading of every card of vCard data: persons and groups,
// with the groups' members found among the cards read and in the book.
#include "internal.h"

#include "../core/constants.h"
#include "../vcard/vcard.h"

#include <AddressBook/ABAddressBook.h>
#include <AddressBook/ABGroup.h>
#include <AddressBook/ABPerson.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSData.h>
#include <Foundation/NSString.h>

#include <string>
#include <string_view>
#include <vector>

using namespace abfw;

namespace {

std::string_view withoutUrn(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() >= kUrn.size()) {
    bool urn = true;
    for (size_t i = 0; i < kUrn.size() && urn; ++i)
      urn = (s[i] | 0x20) == kUrn[i] || s[i] == kUrn[i];
    if (urn) s.remove_prefix(kUrn.size());
  }
  return s;
}

// The names a card goes by for the members of a group card: its UID line
// and its record id (X-ABUID), each also without "urn:uuid:" and without
// the record-id suffix.
void cardKeys(const ab::VCardPerson& card, std::vector<std::string>& keys) {
  auto add = [&](std::string_view k) {
    k = withoutUrn(k);
    if (k.empty()) return;
    keys.emplace_back(k);
    size_t colon = k.rfind(':');
    if (colon != std::string_view::npos && colon > 0) keys.emplace_back(k.substr(0, colon));
  };
  add(card.uid);
  auto it = card.props.find(ab::prop::UID);
  if (it != card.props.end())
    if (const std::string* s = it->second.get<std::string>()) add(*s);
}

}  // namespace

NSArray* ABAddressBook::addRecordsFromVCardRepresentation(NSData* vCardData) {
  if (vCardData == nullptr) return nullptr;
  const auto& bytes = vCardData->byteVector();
  std::vector<ab::VCardPerson> cards =
      ab::readAllVCards(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  struct Added {
    ABRecord* record;  // borrowed from the book
    size_t card;
    std::vector<std::string> keys;
  };
  std::vector<Added> added;
  added.reserve(cards.size());
  std::vector<id> out;
  out.reserve(cards.size());
  for (size_t i = 0; i < cards.size(); ++i) {
    ab::VCardPerson& card = cards[i];
    std::vector<std::string> keys;
    cardKeys(card, keys);
    ABRecord* record = nullptr;
    if (card.isGroup) {
      ABGroup* group = ABGroup::alloc()->init();
      const ab::RecordPtr& rec = group->impl_()->rec;
      auto name = card.props.find(ab::prop::GroupName);
      if (name != card.props.end()) rec->setValue(ab::prop::GroupName, name->second);
      rec->setExtras(std::move(card.extras));
      record = group;
    } else {
      ABPerson* person = ABPerson::alloc()->init();
      fillPersonFromCard(person, std::move(card));
      record = person;
    }
    BOOL ok = addRecord(record);
    record->release();  // the book holds it now, or it is gone
    if (!ok) continue;
    ABRecord* inBook = recordForUniqueId(record->uniqueId());
    if (inBook == nullptr) continue;
    added.push_back({inBook, i, std::move(keys)});
    out.push_back(inBook);
  }
  // Members: a card of this data first, then a record of the book.
  for (const Added& g : added) {
    const ab::VCardPerson& card = cards[g.card];
    if (!card.isGroup) continue;
    auto* group = static_cast<ABGroup*>(g.record);
    for (const std::string& m : card.memberUIDs) {
      std::string_view want = withoutUrn(m);
      ABRecord* member = nullptr;
      for (const Added& a : added) {
        for (const auto& k : a.keys)
          if (k == want) member = a.record;
        if (member) break;
      }
      if (member == nullptr) {
        for (std::string_view suffix : {"", ":ABPerson", ":ABGroup"}) {
          std::string id(want);
          id.append(suffix);
          member = recordForUniqueId(str(id));
          if (member) break;
        }
      }
      if (member == nullptr || member == group) continue;
      if (member->isKindOfClass(ABGroup::class_()))
        group->addSubgroup(static_cast<ABGroup*>(member));
      else
        group->addMember(static_cast<ABPerson*>(member));
    }
  }
  return NSArray::arrayWithVector(out);
}
