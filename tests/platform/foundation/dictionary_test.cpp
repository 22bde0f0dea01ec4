// NSDictionary / NSMutableDictionary / CFDictionary: key copying, lookup by
// isEqual:/hash, insertion order, callbacks honoured exactly (identity
// dictionaries that retain nothing), errors, descriptions.
#include "foundation_test.h"

#include <vector>

namespace {

// These tests check how dictionaries own and match their keys, which order they list entries in,
// and how the Core Foundation callback tables change both. The first tests use the object
// interface, where keys are copied and matched by equality. The later ones create dictionaries
// through the CF functions with null, custom or predefined callbacks, and count references or
// callback calls to see exactly what was done. Two larger tests remove most of their entries and
// then look up every key, so both hits and misses are checked. Steps within a test build on one
// another.
class DictionaryTest : public FoundationTest {};

TEST_F(DictionaryTest, KeysAreCopiedValuesRetained) {
  NSMutableString* key = NSMutableString::stringWithString(NSSTR("key"));
  NSObject* value = NSObject::alloc();
  NSMutableDictionary* d = NSMutableDictionary::alloc()->init();
  // The value is retained, giving 2 with the caller's reference, while the mutable key is copied
  // so that changing it later can't disturb the lookup.
  d->setObjectForKey(value, key);
  EXPECT_EQ(2u, value->retainCount());
  key->appendString(NSSTR("-changed"));
  EXPECT_EQ(value, d->objectForKey(NSSTR("key")));  // the stored key did not change
  // The caller's key now reads "key-changed", which was never stored.
  EXPECT_EQ(nil, d->objectForKey(key));
  id storedKey = d->allKeys()->objectAtIndex(0);
  EXPECT_NE(static_cast<id>(key), storedKey);
  // The stored key is an immutable copy, so nobody can change it through allKeys either.
  EXPECT_EQ(nullptr, dynamic_cast<NSMutableString*>(storedKey));
  d->removeObjectForKey(NSSTR("key"));
  EXPECT_EQ(1u, value->retainCount());
  // Entered again so that releasing the dictionary, and not an explicit removal, has to give up
  // the reference.
  d->setObjectForKey(value, NSSTR("again"));
  d->release();
  EXPECT_EQ(1u, value->retainCount());
  value->release();
}

TEST_F(DictionaryTest, LookupByEqualityAndOrder) {
  NSMutableDictionary* d = NSMutableDictionary::dictionary();
  for (int i = 0; i < 6; ++i)
    d->setObjectForKey(NSNumber::numberWithInt(i), NSString::stringWithFormat(NSSTR("k%d"), i));
  d->removeObjectForKey(NSSTR("k1"));
  d->removeObjectForKey(NSSTR("k4"));
  // A key that was removed counts as new and goes to the end, whereas replacing the value of k0
  // leaves it in first place. The order becomes k0 k2 k3 k5 k1.
  d->setObjectForKey(NSSTR("new"), NSSTR("k1"));
  d->setObjectForKey(NSSTR("replaced"), NSSTR("k0"));  // keeps its place
  EXPECT_EQ("k0 k2 k3 k5 k1", U(d->allKeys()->componentsJoinedByString(NSSTR(" "))));
  EXPECT_EQ("replaced 2 3 5 new", U(d->allValues()->componentsJoinedByString(NSSTR(" "))));
  EXPECT_EQ(NSNumber::numberWithInt(3)->hash(), d->objectForKey(S("k3"))->hash());
  // Keys of different classes that are equal find each other.
  NSMutableDictionary* n = NSMutableDictionary::dictionary();
  n->setObjectForKey(NSSTR("three"), NSNumber::numberWithInt(3));
  // The integer 3 and the double 3.0 must be equal and also hash alike, or the lookup would search
  // the wrong place.
  EXPECT_EQ(NSSTR("three"), n->objectForKey(NSNumber::numberWithDouble(3.0)));
  EXPECT_EQ(nil, n->objectForKey(nil));

  NSEnumerator* keys = d->keyEnumerator();
  EXPECT_EQ("k0", U(static_cast<NSString*>(keys->nextObject())));
  std::string all;
  d->forEach([&](id k, id) { all += U(static_cast<NSString*>(k)); });
  EXPECT_EQ("k0k2k3k5k1", all);
  EXPECT_EQ(1u, d->allKeysForObject(NSSTR("new"))->count());
}

TEST_F(DictionaryTest, FactoriesEqualityAndCopies) {
  // The arguments run value first, then key, and end with nil.
  NSDictionary* a = NSDictionary::dictionaryWithObjectsAndKeys(NSSTR("1"), NSSTR("one"), NSSTR("2"),
                                                               NSSTR("two"), nil);
  // The same pairs in the opposite order. Equality and hash must not depend on insertion order,
  // and equal dictionaries need equal hashes to work as keys themselves.
  id objs[] = {NSSTR("2"), NSSTR("1")};
  id keys[] = {NSSTR("two"), NSSTR("one")};
  NSDictionary* b = NSDictionary::dictionaryWithObjectsForKeysCount(objs, keys, 2);
  EXPECT_TRUE(a->isEqualToDictionary(b));
  EXPECT_TRUE(a->isEqual(b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_EQ(2u, NSDictionary::dictionaryWithDictionary(a)->count());
  // An immutable dictionary returns itself as its copy, and the release balances the reference
  // this gives.
  NSDictionary* c = a->copy();
  EXPECT_EQ(a, c);
  c->release();
  // The mutable copy is a separate object: adding to it leaves a at two entries.
  auto* m = static_cast<NSMutableDictionary*>(a->mutableCopy());
  m->setObjectForKey(NSSTR("3"), NSSTR("three"));
  EXPECT_EQ(2u, a->count());
  EXPECT_FALSE(a->isEqualToDictionary(m));
  m->addEntriesFromDictionary(NSDictionary::dictionaryWithObjectForKey(NSSTR("4"), NSSTR("four")));
  EXPECT_EQ(4u, m->count());
  // Takes out one original entry and one merged entry, leaving two and three in their old order.
  m->removeObjectsForKeys(NSArray::arrayWithObjects(NSSTR("one"), NSSTR("four"), nil));
  EXPECT_EQ("two three", U(m->allKeys()->componentsJoinedByString(NSSTR(" "))));
  // Copied before the original is emptied, so the two entries must survive in an object that is no
  // longer mutable.
  NSDictionary* frozen = m->copy();
  m->removeAllObjects();
  EXPECT_EQ(2u, frozen->count());
  EXPECT_EQ(nullptr, dynamic_cast<const NSMutableDictionary*>(frozen));
  frozen->release();
  m->release();
}

TEST_F(DictionaryTest, Errors) {
  NSMutableDictionary* d = NSMutableDictionary::dictionary();
  // The nil stands at index 1 after a valid object, so the reason has to name objects[1] and not
  // just the first slot.
  id nilObjects[] = {NSSTR("v"), nil};
  id someKeys[] = {NSSTR("k"), NSSTR("k2")};
  struct Case {
    std::function<void()> fn;
    const char* reason;
  } cases[] = {
      {[&] { d->setObjectForKey(NSSTR("v"), nil); },
       "*** -[__NSDictionaryM setObject:forKey:]: key cannot be nil"},
      {[&] { d->setObjectForKey(nil, NSSTR("name")); },
       "*** -[__NSDictionaryM setObject:forKey:]: object cannot be nil (key: name)"},
      {[&] { d->removeObjectForKey(nil); },
       "*** -[__NSDictionaryM removeObjectForKey:]: key cannot be nil"},
      {[&] { NSDictionary::dictionaryWithObjectsForKeysCount(nilObjects, someKeys, 2); },
       "*** -[NSDictionary initWithObjects:forKeys:count:]: attempt to insert nil object from objects[1]"},
      {[&] { NSDictionary::dictionaryWithObjectForKey(NSSTR("v"), nil); },
       "*** -[NSDictionary initWithObjects:forKeys:count:]: attempt to insert nil key from keys[0]"},
  };
  // Every case raises the same exception name, so only the reason is kept in the table.
  for (const Case& c : cases) {
    auto [name, reason] = raised(c.fn);
    EXPECT_EQ("NSInvalidArgumentException", name);
    EXPECT_EQ(c.reason, reason);
  }
  // With a count of 0 there are no keys or values to read, so both arrays may be null. The cast
  // below removes only the const, and the dictionary still refuses the change.
  CFDictionaryRef im = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                          &kCFTypeDictionaryValueCallBacks);
  EXPECT_EQ("NSInternalInconsistencyException",
            raised([&] { CFDictionarySetValue(const_cast<__CFDictionary*>(im), CFSTR("k"), CFSTR("v")); })
                .first);
  CFRelease(im);
}

TEST_F(DictionaryTest, Descriptions) {
  EXPECT_EQ("{\n}", U(NSDictionary::dictionary()->description()));
  NSMutableDictionary* d = NSMutableDictionary::dictionary();
  d->setObjectForKey(NSNumber::numberWithInt(1), NSSTR("count"));
  // A nested array is indented one level deeper, and a key with a space is quoted just like a
  // value.
  d->setObjectForKey(NSArray::arrayWithObject(NSSTR("x y")), NSSTR("two words"));
  EXPECT_EQ(
      "{\n"
      "    count = 1;\n"
      "    \"two words\" = (\n"
      "        \"x y\"\n"
      "    );\n"
      "}",
      U(d->description()));
}

// An instance registry as the plug-in keeps one: identity keys, nothing retained.
TEST_F(DictionaryTest, IdentityCallbacksRetainNothing) {
  // Null callback tables mean that keys and values are bare pointers: compared by address, never
  // retained or released.
  CFMutableDictionaryRef registry = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  std::vector<NSObject*> objects;
  for (int i = 0; i < 5000; ++i) objects.push_back(NSObject::alloc());
  for (size_t i = 0; i < objects.size(); ++i)
    CFDictionarySetValue(registry, objects[i], reinterpret_cast<const void*>(i + 1));
  EXPECT_EQ(5000, CFDictionaryGetCount(registry));
  for (NSObject* o : objects) EXPECT_EQ(1u, o->retainCount());
  // Removes the even positions, so 2500 of the 5000 entries stay. The loop below then expects the
  // odd positions, each with its own value i + 1.
  for (size_t i = 0; i < objects.size(); i += 2) CFDictionaryRemoveValue(registry, objects[i]);
  EXPECT_EQ(2500, CFDictionaryGetCount(registry));
  for (size_t i = 0; i < objects.size(); ++i) {
    const void* v = nullptr;
    bool present = CFDictionaryGetValueIfPresent(registry, objects[i], &v);
    EXPECT_EQ(i % 2 == 1, present);
    if (present) {
      EXPECT_EQ(reinterpret_cast<const void*>(i + 1), v);
    }
  }
  // Equal strings that are different objects are different keys.
  NSString* a = NSMutableString::stringWithString(NSSTR("same"));
  NSString* b = NSMutableString::stringWithString(NSSTR("same"));
  // a and b have equal text but different addresses, so storing a must not make b a present key.
  CFDictionarySetValue(registry, a, reinterpret_cast<const void*>(1));
  EXPECT_FALSE(CFDictionaryContainsKey(registry, b));
  EXPECT_TRUE(CFDictionaryContainsKey(registry, a));
  CFDictionaryRemoveAllValues(registry);
  EXPECT_EQ(0, CFDictionaryGetCount(registry));
  // The objects are released only after the registry is emptied. Each count is still 1, so neither
  // adding, removing nor clearing touched it.
  for (NSObject* o : objects) {
    EXPECT_EQ(1u, o->retainCount());
    o->release();
  }
  CFRelease(registry);
}

// Emptied and filled again by turns, as the instance registry is over lists
// of records: what stays is found, in insertion order, through every shrink.
TEST_F(DictionaryTest, MostlyEmptiedThenFilledAgainKeepsWhatStays) {
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  constexpr uintptr_t kCount = 20000;
  // Makes distinct non-null keys spaced 16 apart, like aligned addresses: 0 gives 16 and 1 gives
  // 32. They are never dereferenced.
  auto key = [](uintptr_t i) { return reinterpret_cast<const void*>(i * 16 + 16); };
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    // On the second and third turn the 80 entries kept from before are set again in place, and the
    // others are added after them. The kept ones therefore stay in ascending order.
    for (uintptr_t i = 0; i < kCount; ++i) CFDictionarySetValue(d, key(i), reinterpret_cast<const void*>(i + 1));
    // Every entry but each 250th goes, from the front.
    for (uintptr_t i = 0; i < kCount; ++i)
      if (i % 250 != 0) CFDictionaryRemoveValue(d, key(i));
    // 20000 / 250 leaves 80 entries.
    ASSERT_EQ(CFIndex(kCount / 250), CFDictionaryGetCount(d));
    // The buffers must have room for every entry, since the call below takes no size.
    std::vector<const void*> keys(kCount / 250), values(kCount / 250);
    CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
    // The entry at position k was added as number k * 250, so position 2 must hold key(500) with
    // the value 501.
    for (uintptr_t k = 0; k < kCount / 250; ++k) {
      EXPECT_EQ(key(k * 250), keys[k]) << k;
      EXPECT_EQ(reinterpret_cast<const void*>(k * 250 + 1), values[k]) << k;
    }
    // Looks up every key, not only the 80 kept: the 19920 removed ones must be reported absent
    // even after so many removals.
    for (uintptr_t i = 0; i < kCount; i += 1) {
      const void* v = nullptr;
      ASSERT_EQ(i % 250 == 0, bool(CFDictionaryGetValueIfPresent(d, key(i), &v))) << i;
    }
    // The rest goes too on the last turn; the others fill up again over it.
    if (turn == 2) {
      // Removes the remaining entries one by one, so the dictionary also reaches zero through
      // single removals.
      for (uintptr_t i = 0; i < kCount; i += 250) CFDictionaryRemoveValue(d, key(i));
      EXPECT_EQ(0, CFDictionaryGetCount(d));
      EXPECT_FALSE(CFDictionaryContainsKey(d, key(0)));
    }
  }
  CFRelease(d);
}

// Tallies the calls made to a callback table. The zero defaults let a test reset a tally by
// assigning Calls{}.
struct Calls {
  int retain = 0, release = 0, equal = 0, hash = 0, description = 0;
};
// Lambdas can serve as C callbacks only without captures, so the tallies must be global.
Calls gKeyCalls, gValueCalls;

TEST_F(DictionaryTest, CustomCallbacksAreHonouredExactly) {
  gKeyCalls = Calls{};
  gValueCalls = Calls{};
  // Equality and hash both reduce the key modulo 10 and have to agree. So 1, 11, 21 and 41 are all
  // one key, while 2 and 12 are another.
  CFDictionaryKeyCallBacks kcb = {
      0,
      [](CFAllocatorRef, const void* v) -> const void* {
        ++gKeyCalls.retain;
        return v;
      },
      [](CFAllocatorRef, const void*) { ++gKeyCalls.release; },
      [](const void*) -> CFStringRef {
        ++gKeyCalls.description;
        // The callback hands over a string that its caller must release, hence a copy and not the
        // constant itself.
        return CFStringCreateCopy(nullptr, CFSTR("K"));
      },
      // Keys are small integers compared modulo 10.
      [](const void* a, const void* b) -> Boolean {
        ++gKeyCalls.equal;
        return reinterpret_cast<intptr_t>(a) % 10 == reinterpret_cast<intptr_t>(b) % 10;
      },
      [](const void* v) -> CFHashCode {
        ++gKeyCalls.hash;
        return static_cast<CFHashCode>(reinterpret_cast<intptr_t>(v) % 10);
      }};
  // Description and equality are null here, so a value is described by its address.
  CFDictionaryValueCallBacks vcb = {0,
                                    [](CFAllocatorRef, const void* v) -> const void* {
                                      ++gValueCalls.retain;
                                      return v;
                                    },
                                    [](CFAllocatorRef, const void*) { ++gValueCalls.release; }, nullptr,
                                    nullptr};
  auto P = [](intptr_t i) { return reinterpret_cast<const void*>(i); };
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kcb, &vcb);
  CFDictionarySetValue(d, P(1), P(100));
  CFDictionarySetValue(d, P(2), P(200));
  EXPECT_EQ(2, gKeyCalls.retain);
  EXPECT_EQ(2, gValueCalls.retain);
  // Each insertion hashes its key exactly once.
  EXPECT_EQ(2, gKeyCalls.hash);
  EXPECT_EQ(P(100), CFDictionaryGetValue(d, P(11)));  // equal under the callbacks
  EXPECT_GE(gKeyCalls.equal, 1);
  // 21 matches the stored key 1. Adding never overwrites, so the value stays 100 and 999 is not
  // even retained.
  CFDictionaryAddValue(d, P(21), P(999));  // present: nothing happens
  EXPECT_EQ(P(100), CFDictionaryGetValue(d, P(1)));
  EXPECT_EQ(2, gValueCalls.retain);
  CFDictionaryReplaceValue(d, P(3), P(300));  // absent: nothing happens
  EXPECT_FALSE(CFDictionaryContainsKey(d, P(3)));
  // Replacing retains 101 and releases 100, which makes 3 value retains and 1 release. The key 41
  // only serves to find the entry.
  CFDictionaryReplaceValue(d, P(41), P(101));  // 41 is key 1 under the callbacks
  EXPECT_EQ(P(101), CFDictionaryGetValue(d, P(1)));
  EXPECT_EQ(3, gValueCalls.retain);
  EXPECT_EQ(1, gValueCalls.release);
  EXPECT_EQ(2, gKeyCalls.retain);  // the original key stays
  // 12 matches key 2, so only the value changes, from 200 to 201. The count stays at 2 and the
  // listed key is still 2.
  CFDictionarySetValue(d, P(12), P(201));
  EXPECT_EQ(2, CFDictionaryGetCount(d));
  const void* ks[2];
  const void* vs[2];
  CFDictionaryGetKeysAndValues(d, ks, vs);
  EXPECT_EQ(P(1), ks[0]);
  EXPECT_EQ(P(2), ks[1]);
  EXPECT_EQ(P(101), vs[0]);
  EXPECT_EQ(P(201), vs[1]);
  // The value 201 is 0xc9 in hexadecimal, and "K" is what the key callback returned. Each of the
  // two keys is described once.
  EXPECT_NE(std::string::npos, U(static_cast<NSDictionary*>(d)->description()).find("K = <0xc9>;"));
  EXPECT_EQ(2, gKeyCalls.description);
  // Gives up key 2 and its value. Releasing the dictionary does the same for key 1, so in the end
  // each retain has its release.
  CFDictionaryRemoveValue(d, P(2));
  EXPECT_EQ(1, gKeyCalls.release);
  CFRelease(d);
  EXPECT_EQ(2, gKeyCalls.release);
  EXPECT_EQ(gValueCalls.retain, gValueCalls.release);
}

TEST_F(DictionaryTest, CFTypeAndCopyStringKeyCallbacks) {
  NSMutableString* key = NSMutableString::stringWithString(NSSTR("k"));
  CFMutableDictionaryRef retaining =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFMutableDictionaryRef copying = CFDictionaryCreateMutable(nullptr, 0, &kCFCopyStringDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
  // The count is compared with this starting value, so the test doesn't depend on how many
  // references the factory method leaves.
  NSUInteger before = key->retainCount();
  CFDictionarySetValue(retaining, key, CFSTR("v"));
  CFDictionarySetValue(copying, key, CFSTR("v"));
  EXPECT_EQ(before + 1, key->retainCount());  // retained once, by the retaining dictionary
  // The copying dictionary still holds "k", so the changed key "k2" is not found there while the
  // constant "k" is.
  key->appendString(NSSTR("2"));
  EXPECT_FALSE(CFDictionaryContainsKey(copying, key));
  EXPECT_TRUE(CFDictionaryContainsKey(copying, CFSTR("k")));
  CFRelease(retaining);
  // Destroying the retaining dictionary returns the one reference it took on the key.
  EXPECT_EQ(before, key->retainCount());
  // The copy must equal its mutable source although one can be changed and the other can't.
  CFDictionaryRef copy = CFDictionaryCreateCopy(nullptr, copying);
  EXPECT_TRUE(CFEqual(copy, copying));
  EXPECT_EQ(CFDictionaryGetTypeID(), CFGetTypeID(copy));
  CFRelease(copy);
  CFRelease(copying);
}

}  // namespace
