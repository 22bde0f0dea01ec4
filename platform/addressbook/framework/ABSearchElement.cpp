// ABSearchElement: property tests and conjunctions.
#include <AddressBook/ABSearchElement.h>

#include "internal.h"
#include "search_element.h"

#include <Foundation/NSArray.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>
#include <climits>

// Wraps the store's search trees in autoreleased objects that programs can combine, test against
// records and print. Leaves come from makePropertyElement and inner nodes from the conjunction
// method; both let the ab::SearchElement factory validate the arguments, raise
// NSInvalidArgumentException with its message on refusal, and pass the result through wrap.
// Matching and description only read the finished tree, which is held through a pointer to a const
// node.
XKT_OBJC_CLASS_IMPL(ABSearchElement, NSObject,
                    {"matchesRecord:", objc::imp<&ABSearchElement::matchesRecord>()},
                    {"description", objc::imp<&ABSearchElement::description>()})

namespace {
// The instance method table above does not hold class methods, so this one is added by the
// variable's initializer; the variable has no other use.
const bool gSearchClassMethods [[maybe_unused]] = [] {
  objc::addClassMethods(ABSearchElement::class_(),
                        {{"searchElementForConjunction:children:",
                          objc::classImp<&ABSearchElement::searchElementForConjunctionChildren>()}});
  return true;
}();
}  // namespace

using namespace abfw;

ABSearchElement::~ABSearchElement() = default;

// The returned object is autoreleased, so a caller that keeps it must retain it.
ABSearchElement* ABSearchElement::elementWithNode_(std::shared_ptr<const ABSearchNode> node) {
  ABSearchElement* e = ABSearchElement::alloc();
  e->node_ptr_ = std::move(node);
  return e->autorelease();
}

namespace {

// Does not return, so callers can use their element as non-null after the check that leads here.
[[noreturn]] void raiseInvalid(const char* selector, const ab::Status& st) {
  NSException::raise(NSInvalidArgumentException, NSSTR("%s: %s"), selector, st.message.c_str());
}

ABSearchElement* wrap(ab::SearchElementPtr e) {
  auto node = std::make_shared<ABSearchNode>();
  node->element = std::move(e);
  return ABSearchElement::elementWithNode_(std::move(node));
}

}  // namespace

// Null children are treated as an empty list, and the factory decides whether that is acceptable.
// One bad child raises before anything is built.
ABSearchElement* ABSearchElement::searchElementForConjunctionChildren(
    ABSearchConjunction conjunction, NSArray* children) {
  std::vector<ab::SearchElementPtr> list;
  if (children != nullptr)
    for (id child : *children) {
      // The order matters: the cast to ABSearchElement is valid only once the null and class tests
      // have passed.
      if (child == nullptr || !child->isKindOfClass(ABSearchElement::class_()) ||
          !static_cast<ABSearchElement*>(child)->node_())
        NSException::raise(NSInvalidArgumentException,
                           NSSTR("searchElementForConjunction:children: %@ is not a search element"),
                           child);
      // Copies the pointer, not the subtree, so a child can still be used alone or in other
      // conjunctions.
      list.push_back(static_cast<ABSearchElement*>(child)->node_()->element);
    }
  ab::Status st;
  auto e = ab::SearchElement::forConjunction(static_cast<int>(conjunction), std::move(list), &st);
  if (!e) raiseInvalid("searchElementForConjunction:children:", st);
  return wrap(std::move(e));
}

// A record whose class gave it no kind has no store record behind it, and matches nothing.
BOOL ABSearchElement::matchesRecord(ABRecord* record) const {
  if (record == nullptr || !node_ptr_) return NO;
  const ab::RecordPtr& rec = record->impl_()->rec;
  return rec && node_ptr_->element && rec->matches(*node_ptr_->element) ? YES : NO;
}

namespace {

// Writes the tree depth first, for example "(OR (ABPerson First comparison 0 value Ann) (ABGroup *
// comparison 0 value x))", where * stands for an absent property.
void describe(const ab::SearchElement& n, NSMutableString* out) {
  if (n.isConjunction()) {
    out->appendString(n.conjunction() == kABSearchAnd ? NSSTR("(AND") : NSSTR("(OR"));
    for (const auto& c : n.children()) {
      out->appendString(NSSTR(" "));
      describe(*c, out);
    }
    out->appendString(NSSTR(")"));
    return;
  }
  out->appendFormat(NSSTR("(%s %s"), n.kind() == ab::RecordKind::Group ? "ABGroup" : "ABPerson",
                    n.property() ? n.property()->c_str() : "*");
  if (n.label()) out->appendFormat(NSSTR(" label %s"), n.label()->c_str());
  if (n.key()) out->appendFormat(NSSTR(" key %s"), n.key()->c_str());
  // kErrorInProperty means no declared type, so the object is chosen from what the value itself
  // holds.
  out->appendFormat(NSSTR(" comparison %d value %@)"), n.comparison(),
                    objectFromValue(n.value(), ab::kErrorInProperty));
}

}  // namespace

NSString* ABSearchElement::description() const {
  NSMutableString* s = NSMutableString::stringWithFormat(NSSTR("<ABSearchElement %p> "),
                                                         static_cast<const void*>(this));
  if (node_ptr_ && node_ptr_->element) describe(*node_ptr_->element, s);
  return s;
}

namespace abfw {

ABSearchElement* makePropertyElement(ab::RecordKind kind, NSString* property, NSString* label,
                                     NSString* key, id value, ABSearchComparison comparison) {
  ab::Value v;
  if (value != nullptr) {
    // A dictionary of year/month/day is a date-components value.
    if (!(value->isKindOfClass(NSDictionary::class_()) &&
          valueFromObject(value, ab::kDateComponentsProperty, v)))
      untypedValueFromObject(value, v);
  }
  // Keeps an absent argument (nullopt) distinct from an empty string.
  auto opt = [](NSString* s) {
    return s != nullptr ? std::optional<std::string>(s->stdString()) : std::nullopt;
  };
  // A plain cast could turn an out-of-range number into a valid code: 4294967297 would narrow to
  // 1. Such numbers become -1 instead.
  int code = comparison < INT32_MIN || comparison > INT32_MAX ? -1 : static_cast<int>(comparison);
  ab::Status st;
  auto e = ab::SearchElement::forProperty(kind, opt(property), opt(label), opt(key), v, code, &st);
  if (!e) raiseInvalid("searchElementForProperty:label:key:value:comparison:", st);
  return wrap(std::move(e));
}

}  // namespace abfw
