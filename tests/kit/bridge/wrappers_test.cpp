// Wrappers and the instance registry, the class-name walk and the geometry
// wrappers.
#include "fixtures.h"

#include <AddressBook/ABGroup.h>
#include <AddressBook/ABMultiValue.h>
#include <AddressBook/ABPerson.h>
#include <AppKit/NSImage.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSAttributedString.h>
#include <Foundation/NSError.h>
#include <Foundation/NSString.h>

#include <gtest/gtest.h>

using namespace xkt::test;
using xkt::host::Array;
using xkt::host::Object;
using xkt::host::Runtime;

namespace {

// Checks the pairing of native objects with host-side wrappers. The usual path is to make an
// autoreleased native object, pass it to a New...XKT factory and adopt the reference that comes
// back. The tests then compare class name, handle and the shared table that leads from a native
// pointer to its wrapper. What the table answers depends on which wrappers are still held, so the
// lifetime of the local Object variables is part of what is tested. Class-name lookups and
// geometry values use wrappers that need no such entry.
class WrappersTest : public BridgeTest {
 protected:
  // The person is autoreleased, so tests do not release it by hand, and one that needed it beyond
  // the pool's drain would have to retain it.
  ABPerson* NewPerson() {
    return static_cast<ABPerson*>(ABPerson::alloc()->init()->autorelease());
  }
  ABGroup* NewGroup() { return static_cast<ABGroup*>(ABGroup::alloc()->init()->autorelease()); }
  Array ObjectArray() { return Array::create(xkt::host::ElementType::Object); }
  // Only reinterprets the pointer the Array holds, so the Array has to stay alive while a filler
  // writes through the result.
  REALarrayStruct* Raw(const Array& a) { return reinterpret_cast<REALarrayStruct*>(a.get()); }
};

}  // namespace

TEST_F(WrappersTest, TheRegistryComparesByIdentityAndOwnsNothing) {
  ASSERT_NE(instances, nullptr);
  NSString* a = NS("same text");
  NSString* b = NSString::stringWithString(NS("same text"));  // equal, not identical
  // These two come straight from the host and not from a factory, so neither has a tie to the
  // string. Pairing an NSErrorXKT with an NSString works because the table takes the two pointers
  // as they are.
  Object first = rt().newInstance("NSErrorXKT");
  Object second = rt().newInstance("NSErrorXKT");
  // Baseline for the check that registering does not retain the native object.
  NSUInteger retains = a->retainCount();
  RegisterInstance(first.get(), a);
  EXPECT_EQ(a->retainCount(), retains);
  EXPECT_EQ(FindInstance(a), first.get());
  EXPECT_EQ(FindInstance(b), nullptr);
  // Registering again keeps the first pair.
  RegisterInstance(second.get(), a);
  EXPECT_EQ(FindInstance(a), first.get());
  // Unregistering removes the entry whichever wrapper it names.
  UnregisterInstance(a);
  EXPECT_EQ(FindInstance(a), nullptr);
  // A nil key is accepted but stores nothing, and unregistering it has no effect to undo.
  RegisterInstance(first.get(), nil);
  EXPECT_EQ(FindInstance(nil), nullptr);
  UnregisterInstance(nil);

  // The callbacks fit a table keyed on identity: the string reads "same text", yet its description
  // is the fixed word "object", its hash is its address, and retaining hands back the same
  // pointer.
  CFStringRef description = MyCFDictionaryCopyDescriptionCallBack(a);
  EXPECT_EQ(static_cast<const NSString*>(description)->stdString(), "object");
  EXPECT_EQ(MyCFDictionaryHashCallBack(a), reinterpret_cast<CFHashCode>(a));
  EXPECT_EQ(MyCFDictionaryRetainCallBack(nullptr, a), a);
}

TEST_F(WrappersTest, OneWrapperPerNativeObjectWhileItIsHeld) {
  ABPerson* person = NewPerson();
  NSUInteger retains = person->retainCount();
  Object first = AdoptObject(NewABPersonXKT(person));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.className(), "ABPersonXKT");
  EXPECT_EQ(GetHandle(first.get()), person);
  // The one extra retain belongs to the wrapper, since the table itself owns nothing.
  EXPECT_EQ(person->retainCount(), retains + 1);
  EXPECT_EQ(FindInstance(person), first.get());

  // The second call finds the table entry and returns the same wrapper with one more reference.
  // The two variables therefore account for a count of 2, and the person is not retained again.
  Object again = AdoptObject(NewABPersonXKT(person));
  EXPECT_EQ(again, first);
  EXPECT_EQ(first.refCount(), 2);
  EXPECT_EQ(person->retainCount(), retains + 1);

  // Both references have to go, because either one alone would keep the wrapper and its table
  // entry alive.
  again = Object();
  first = Object();
  // The destructor unregistered and released the person.
  EXPECT_EQ(FindInstance(person), nullptr);
  EXPECT_EQ(person->retainCount(), retains);
  // With the entry gone the factory builds a new wrapper. It is not compared with the old one,
  // whose address may have been reused.
  Object fresh = AdoptObject(NewABPersonXKT(person));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(FindInstance(person), fresh.get());
  EXPECT_EQ(fresh.refCount(), 1);
}

TEST_F(WrappersTest, FactoriesOfEveryClass) {
  ABMutableMultiValue* multi =
      static_cast<ABMutableMultiValue*>(ABMutableMultiValue::alloc()->init()->autorelease());
  NSError* error = NSError::errorWithDomainCodeUserInfo(NS("Domain"), 3, nil);
  // The buffer holds 24 bytes: four RGBA bytes for each of the 2 by 3 pixels passed as the
  // dimensions.
  NSImage* image = static_cast<NSImage*>(
      NSImage::alloc()->initWithRGBA_(std::vector<uint8_t>(4 * 2 * 3, 0x80), 2, 3)->autorelease());
  struct Case {
    const char* label;
    // A common signature for factories with different parameter types. The lambdas capture
    // nothing, so they convert to this pointer, and their static_cast checks nothing: factory and
    // native in a row must match.
    REALobjectStruct* (*factory)(NSObject*);
    NSObject* native;
    // For the two record rows the class follows the native object and not the factory's name, so
    // NewABRecordXKT yields ABPersonXKT for a person.
    const char* className;
  } cases[] = {
      {"person", [](NSObject* o) { return NewABPersonXKT(static_cast<ABPerson*>(o)); }, NewPerson(), "ABPersonXKT"},
      {"group", [](NSObject* o) { return NewABGroupXKT(static_cast<ABGroup*>(o)); }, NewGroup(), "ABGroupXKT"},
      {"record: person", [](NSObject* o) { return NewABRecordXKT(static_cast<ABRecord*>(o)); }, NewPerson(), "ABPersonXKT"},
      {"record: group", [](NSObject* o) { return NewABRecordXKT(static_cast<ABRecord*>(o)); }, NewGroup(), "ABGroupXKT"},
      {"mutable multi-value", [](NSObject* o) { return NewABMutableMultiValueXKT(static_cast<ABMutableMultiValue*>(o)); }, multi, "ABMutableMultiValueXKT"},
      {"error", [](NSObject* o) { return NewNSErrorXKT(static_cast<NSError*>(o)); }, error, "NSErrorXKT"},
      {"image", [](NSObject* o) { return NewNSImageXKT(static_cast<NSImage*>(o)); }, image, "NSImageXKT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Object wrapper = AdoptObject(c.factory(c.native));
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper.className(), c.className);
    EXPECT_EQ(GetHandle(wrapper.get()), c.native);
    EXPECT_EQ(FindInstance(c.native), wrapper.get());
    // Null in gives null out, with no empty wrapper made.
    EXPECT_EQ(c.factory(nullptr), nullptr);
  }
}

TEST_F(WrappersTest, ARegisteredWrapperIsReturnedWhateverItsClass) {
  ABMutableMultiValue* multi =
      static_cast<ABMutableMultiValue*>(ABMutableMultiValue::alloc()->init()->autorelease());
  Object plain = AdoptObject(NewABMultiValueXKT(multi));
  // The table is consulted before a class is chosen. As plain is still held, the mutable factory
  // returns that ABMultiValueXKT, so callers cannot infer the wrapper's class from the factory
  // they used.
  Object asMutable = AdoptObject(NewABMutableMultiValueXKT(multi));
  EXPECT_EQ(asMutable, plain);
  EXPECT_EQ(asMutable.className(), "ABMultiValueXKT");
}

TEST_F(WrappersTest, RecordFactoryRefusesOtherRecordsWithoutTheRegistry) {
  // A bare ABRecord is neither person nor group, and the factory returns null instead of falling
  // back on a wrapper of the base class.
  EXPECT_EQ(NewABRecordXKT(static_cast<ABRecord*>(ABRecord::alloc()->init()->autorelease())), nullptr);
  EXPECT_TRUE(IsABPerson(NewPerson()));
  EXPECT_FALSE(IsABPerson(NewGroup()));
  EXPECT_TRUE(IsABGroup(NewGroup()));
  EXPECT_FALSE(IsABGroup(nullptr));
  EXPECT_FALSE(IsABPerson(nullptr));
}

TEST_F(WrappersTest, ArrayFillersAppendInOrder) {
  ABPerson* p1 = NewPerson();
  ABPerson* p2 = NewPerson();
  ABGroup* g = NewGroup();
  ABRecord* other = static_cast<ABRecord*>(ABRecord::alloc()->init()->autorelease());
  // Wrapped before any filler runs and held to the end of the test, so the table has an entry when
  // the fillers reach the group.
  Object registeredGroup = AdoptObject(NewABGroupXKT(g));

  Array people = ObjectArray();
  FillABPersonArray(Raw(people), NSArray::arrayWithObjects(p1, g, p2, nil));
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(GetHandle(people.at(0).rawObject()), p1);
  // A group with a wrapper of its own keeps it, even in a list of people.
  EXPECT_EQ(people.at(1).object(), registeredGroup);
  EXPECT_EQ(GetHandle(people.at(2).rawObject()), p2);
  {
    // The array's own reference and this one: the filler gave its own back.
    Object element = people.at(0).object();
    EXPECT_EQ(element.refCount(), 2);
  }

  Array records = ObjectArray();
  // A record that cannot be wrapped becomes a nil element and is not left out, so positions still
  // match the source: the bare record is at 1 and the group at 2.
  FillABRecordArray(Raw(records), NSArray::arrayWithObjects(p1, other, g, nil));
  ASSERT_EQ(records.size(), 3u);
  // The people array still holds this person's wrapper, so both arrays share one object.
  EXPECT_EQ(records.at(0).object(), people.at(0).object());
  EXPECT_TRUE(records.at(1).isNil());  // neither a person nor a group
  EXPECT_EQ(records.at(2).object(), registeredGroup);

  Array groups = ObjectArray();
  FillABGroupArray(Raw(groups), NSArray::arrayWithObjects(p1, nil));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.at(0).object(), people.at(0).object());  // registered as a person

  // A nil source neither appends nor clears, which leaves the three earlier elements.
  FillABPersonArray(Raw(people), nil);
  EXPECT_EQ(people.size(), 3u);
}

TEST_F(WrappersTest, ClassNameWalk) {
  NSError* error = NSError::errorWithDomainCodeUserInfo(NS("Domain"), 1, nil);
  Class privateError = objc_getClass("NSPrivateProbeError");
  // A class pair stays registered for the life of the process and its name cannot be allocated
  // twice, so a repeated run has to reuse the first one.
  if (privateError == nullptr) {
    privateError = objc_allocateClassPair(NSError::class_(), "NSPrivateProbeError", 0);
    objc_registerClassPair(privateError);
  }
  auto makeError = [](Class cls) {
    auto* e = static_cast<NSError*>(class_createInstance(cls, 0));
    return static_cast<NSError*>(e->initWithDomainCodeUserInfo(NS("D"), 2, nil)->autorelease());
  };
  NSError* privateInstance = makeError(privateError);

  // The object's own class when the host has it, else the first superclass.
  Object direct = AdoptObject(NewNSObjectXKT(error));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct.className(), "NSErrorXKT");
  // The walk looks for a host class named after the native class plus XKT. There is none for
  // NSPrivateProbeError, so it moves up to NSError and finds NSErrorXKT.
  Object viaSuper = AdoptObject(NewNSObjectXKT(privateInstance));
  ASSERT_TRUE(viaSuper);
  EXPECT_EQ(viaSuper.className(), "NSErrorXKT");
  EXPECT_EQ(GetHandle(viaSuper.get()), privateInstance);
  // Not registered, and a new wrapper each time.
  EXPECT_EQ(FindInstance(privateInstance), nullptr);
  // The first wrapper is still held here, so a reused address cannot make two wrappers look like
  // one.
  Object second = AdoptObject(NewNSObjectXKT(privateInstance));
  EXPECT_NE(second, viaSuper);

  // No host class anywhere in the chain.
  EXPECT_EQ(NewNSObjectXKT(NSArray::array()), nullptr);
  EXPECT_EQ(NewNSObjectXKT(nil), nullptr);

  // The required class.
  size_t objects = Runtime::liveObjectCount();
  EXPECT_EQ(NewNSObjectXKT(error, NSString::class_()), nullptr);
  EXPECT_EQ(Runtime::liveObjectCount(), objects);
  // A null required class means refusal, not the absence of a requirement.
  EXPECT_EQ(NewNSObjectXKT(error, nullptr), nullptr);
  // An instance of a subclass meets the requirement, and the wrapper is still named by the walk.
  Object required = AdoptObject(NewNSObjectXKT(privateInstance, NSError::class_()));
  EXPECT_EQ(required.className(), "NSErrorXKT");

  NSAttributedString* text = static_cast<NSAttributedString*>(
      NSAttributedString::alloc()->initWithString(NS("styled"))->autorelease());
  Object attributed = AdoptObject(NewNSAttributedStringXKT(text));
  ASSERT_TRUE(attributed);
  EXPECT_EQ(attributed.className(), "NSAttributedStringXKT");
  EXPECT_EQ(NewNSObjectXKT(error, objc_getClass("NSAttributedString")), nullptr);
}

TEST_F(WrappersTest, ClassNamesLongerThan196CharactersAreSkipped) {
  // Host classes exist for both names; only the 196-character one is used.
  for (size_t length : {196u, 197u}) {
    std::string name = LongClassName(length);
    Class cls = objc_getClass(name.c_str());
    if (cls == nullptr) {
      cls = objc_allocateClassPair(NSError::class_(), name.c_str(), 0);
      objc_registerClassPair(cls);
    }
    auto* e = static_cast<NSError*>(class_createInstance(cls, 0));
    e->initWithDomainCodeUserInfo(NS("D"), 2, nil)->autorelease();
    Object wrapper = AdoptObject(NewNSObjectXKT(e));
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper.className(), length == 196 ? name + "XKT" : std::string("NSErrorXKT"));
  }
}

TEST_F(WrappersTest, GeometryWrappersHoldTheirValue) {
  // The fractions used here, such as 1.5 and 4.25, are exact in binary, so single values widened
  // to double can be compared with plain equality.
  Object point = AdoptObject(NewNSPointXKT(NSMakePoint(1.5f, -2)));
  Object size = AdoptObject(NewNSSizeXKT(NSMakeSize(3, 4.25f)));
  Object rect = AdoptObject(NewNSRectXKT(NSMakeRect(1, 2, 3, 4)));
  // The length is the largest value a signed 32-bit integer holds.
  Object range = AdoptObject(NewNSRangeXKT(NSMakeRange(5, 0x7fffffff)));
  ASSERT_TRUE(point && size && rect && range);
  EXPECT_EQ(point.className(), "NSPointXKT");
  EXPECT_EQ(point.get("x").toDouble(), 1.5);
  EXPECT_EQ(point.get("y").toDouble(), -2);
  EXPECT_EQ(size.get("height").toDouble(), 4.25);
  EXPECT_EQ(rect.get("width").toDouble(), 3);
  EXPECT_EQ(range.get("length").toInteger(), 0x7fffffff);
  EXPECT_TRUE(NSEqualPoints(GetNSPoint(point.get()), NSMakePoint(1.5f, -2)));
  EXPECT_TRUE(NSEqualSizes(GetNSSize(size.get()), NSMakeSize(3, 4.25f)));
  EXPECT_TRUE(NSEqualRects(GetNSRect(rect.get()), NSMakeRect(1, 2, 3, 4)));
  EXPECT_TRUE(NSEqualRanges(GetNSRange(range.get()), NSMakeRange(5, 0x7fffffff)));
  // A property written from the script side shows up in the native getter, so both work on the
  // same stored value.
  rect.set("x", xkt::host::Value::single(-9));
  EXPECT_EQ(GetNSRect(rect.get()).origin.x, -9);

  // A null wrapper reads as a zero value, which callers cannot tell from a wrapper that really
  // holds zeros.
  EXPECT_TRUE(NSEqualRects(GetNSRect(nullptr), NSZeroRect));
  EXPECT_TRUE(NSEqualPoints(GetNSPoint(nullptr), NSZeroPoint));
  EXPECT_TRUE(NSEqualRanges(GetNSRange(nullptr), NSMakeRange(0, 0)));
}
