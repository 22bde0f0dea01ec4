// NSArray / NSMutableArray / CFArray: element ownership, equality, order,
// exceptions, descriptions, callbacks.
#include "foundation_test.h"

namespace {

// These tests pin down what the array classes do with their elements: who holds a reference, how
// objects are matched, which order results come in and which exception text a bad call raises.
// Most tests build an array, run a chain of calls on it and join the elements into one string, so
// a single comparison covers both content and order. Later expectations depend on the state left
// by earlier calls, so steps within a test can't be reordered. The CFArray test drives the same
// behaviour through callback tables, with global counters that it resets before use.
class ArrayTest : public FoundationTest {};

TEST_F(ArrayTest, ElementsAreRetainedWhileInside) {
  NSObject* o = NSObject::alloc();
  NSMutableArray* a = NSMutableArray::alloc()->init();
  a->addObject(o);
  // The same object goes in twice and each slot holds its own reference: one from alloc plus two
  // makes 3.
  a->addObject(o);
  EXPECT_EQ(3u, o->retainCount());
  a->removeObjectAtIndex(0);
  EXPECT_EQ(2u, o->retainCount());
  // The copy takes its own reference to the one element left, so the count goes from 2 to 3.
  // Releasing both arrays then brings it back to the caller's 1.
  NSArray* frozen = a->copy();
  EXPECT_EQ(3u, o->retainCount());
  a->release();
  frozen->release();
  EXPECT_EQ(1u, o->retainCount());
  o->release();
}

TEST_F(ArrayTest, QueriesAndOrder) {
  NSArray* a = NSArray::arrayWithObjects(NSSTR("b"), NSSTR("a"), NSSTR("c"), nil);
  EXPECT_EQ(3u, a->count());
  EXPECT_EQ(NSSTR("b"), a->firstObject());
  EXPECT_EQ(NSSTR("c"), a->lastObject());
  // Equal text in a separate object tells the two searches apart: indexOfObject matches by
  // equality and finds index 1, while indexOfObjectIdenticalTo compares pointers and finds
  // nothing.
  NSString* equalNotSame = NSMutableString::stringWithString(NSSTR("a"));
  EXPECT_EQ(1u, a->indexOfObject(equalNotSame));
  EXPECT_EQ(NSNotFound, a->indexOfObjectIdenticalTo(equalNotSame));
  EXPECT_TRUE(a->containsObject(equalNotSame));
  EXPECT_EQ(NSNotFound, a->indexOfObject(NSSTR("z")));
  EXPECT_EQ("b-a-c", U(a->componentsJoinedByString(NSSTR("-"))));
  NSArray* sorted = a->sortedArrayUsingSelector(sel_registerName("compare:"));
  EXPECT_EQ("a,b,c", U(sorted->componentsJoinedByString(NSSTR(","))));
  EXPECT_TRUE(a->isEqual(NSArray::arrayWithArray(a)));
  // The sorted array holds the same three elements, so only their order makes the two unequal.
  EXPECT_FALSE(a->isEqualToArray(sorted));
  EXPECT_EQ("b,a,c,d", U(a->arrayByAddingObject(NSSTR("d"))->componentsJoinedByString(NSSTR(","))));
  EXPECT_EQ("a,c", U(a->subarrayWithRange(NSMakeRange(1, 2))->componentsJoinedByString(NSSTR(","))));
  std::string seen;
  for (id o : *a) seen += U(static_cast<NSString*>(o));
  EXPECT_EQ("bac", seen);
  NSEnumerator* e = a->reverseObjectEnumerator();
  EXPECT_EQ(NSSTR("c"), e->nextObject());
  // allObjects returns what is still to come, here two elements after "c" was taken, and uses them
  // up. That is why the next call gives nil.
  EXPECT_EQ(2u, e->allObjects()->count());
  EXPECT_EQ(nil, e->nextObject());
}

TEST_F(ArrayTest, SortingIsStable) {
  NSMutableArray* m = NSMutableArray::array();
  const char* words[] = {"bb", "a", "cc", "d", "ee", "f"};
  for (const char* w : words) m->addObject(S(w));
  // Only lengths are compared, so words of the same length count as equal and must stay in the
  // order they were added: a, d, f, then bb, cc, ee.
  m->sortUsingComparator([](id x, id y) {
    NSUInteger a = static_cast<NSString*>(x)->length(), b = static_cast<NSString*>(y)->length();
    return a < b ? NSOrderedAscending : a > b ? NSOrderedDescending : NSOrderedSame;
  });
  EXPECT_EQ("a d f bb cc ee", U(m->componentsJoinedByString(NSSTR(" "))));
}

TEST_F(ArrayTest, EnumeratorWorksOnASnapshot) {
  NSMutableArray* m = NSMutableArray::arrayWithObjects(NSSTR("x"), NSSTR("y"), nil);
  // The enumerator has to exist before the array is emptied. It still delivers both elements
  // afterwards, so removal must neither shorten its sequence nor free what it has yet to return.
  NSEnumerator* e = m->objectEnumerator();
  m->removeAllObjects();
  EXPECT_EQ(NSSTR("x"), e->nextObject());
  EXPECT_EQ(NSSTR("y"), e->nextObject());
  EXPECT_EQ(nil, e->nextObject());
}

TEST_F(ArrayTest, MutationsAndErrors) {
  NSMutableArray* m = NSMutableArray::arrayWithObjects(NSSTR("a"), NSSTR("b"), NSSTR("c"), nil);
  NSArray* empty = NSArray::array();
  // Each case pairs a failing call with the exact exception name and reason. The class in the
  // reason differs between mutable and immutable arrays, and addObject reports itself as
  // insertObject:atIndex:. Inserting at 4 fails with three elements present.
  struct Case {
    std::function<void()> fn;
    const char* name;
    const char* reason;
  } cases[] = {
      {[&] { m->objectAtIndex(5); }, "NSRangeException",
       "*** -[__NSArrayM objectAtIndex:]: index 5 beyond bounds [0 .. 2]"},
      {[&] { NSArray::arrayWithArray(m)->objectAtIndex(5); }, "NSRangeException",
       "*** -[NSArray objectAtIndex:]: index 5 beyond bounds [0 .. 2]"},
      {[&] { empty->objectAtIndex(0); }, "NSRangeException",
       "*** -[NSArray objectAtIndex:]: index 0 beyond bounds for empty array"},
      {[&] { m->addObject(nil); }, "NSInvalidArgumentException",
       "*** -[__NSArrayM insertObject:atIndex:]: object cannot be nil"},
      {[&] { m->insertObjectAtIndex(nil, 0); }, "NSInvalidArgumentException",
       "*** -[__NSArrayM insertObject:atIndex:]: object cannot be nil"},
      {[&] { m->insertObjectAtIndex(NSSTR("x"), 4); }, "NSRangeException",
       "*** -[__NSArrayM insertObject:atIndex:]: index 4 beyond bounds [0 .. 2]"},
      {[&] { m->removeObjectAtIndex(3); }, "NSRangeException",
       "*** -[__NSArrayM removeObjectAtIndex:]: index 3 beyond bounds [0 .. 2]"},
      {[&] { m->replaceObjectAtIndexWithObject(0, nil); }, "NSInvalidArgumentException",
       "*** -[__NSArrayM replaceObjectAtIndex:withObject:]: object cannot be nil"},
      {[&] { NSMutableArray::array()->removeLastObject(); }, "NSRangeException",
       "*** -[__NSArrayM removeLastObject]: index 0 beyond bounds for empty array"},
      {[&] { NSArray::arrayWithObject(nil); }, "NSInvalidArgumentException",
       "*** -[NSArray initWithObjects:count:]: attempt to insert nil object from objects[0]"},
  };
  // The cases share m, and several reasons quote the bounds [0 .. 2], so a failed call must leave
  // the array with its three elements. The count after the loop checks this too.
  for (const Case& c : cases) {
    auto [name, reason] = raised(c.fn);
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(c.reason, reason);
  }
  EXPECT_EQ(3u, m->count());

  m->insertObjectAtIndex(NSSTR("0"), 0);
  m->replaceObjectAtIndexWithObject(1, NSSTR("A"));
  // The array is both source and target. Only the four elements present at the start may be
  // appended, otherwise the loop would chase its own growing end.
  m->addObjectsFromArray(m);
  EXPECT_EQ("0,A,b,c,0,A,b,c", U(m->componentsJoinedByString(NSSTR(","))));
  // Both removals take out every match, not just the first: without the two "A" the array is
  // 0,b,c,0,b,c, without the two "0" it is b,c,b,c, and dropping the last leaves b,c,b.
  m->removeObject(NSMutableString::stringWithString(NSSTR("A")));
  m->removeObjectIdenticalTo(NSSTR("0"));
  m->removeLastObject();
  EXPECT_EQ("b,c,b", U(m->componentsJoinedByString(NSSTR(","))));
  // The exchange turns b,c,b into c,b,b, and the range {2, 1} then cuts the last element.
  m->exchangeObjectAtIndexWithObjectAtIndex(0, 1);
  m->removeObjectsInRange(NSMakeRange(2, 1));
  EXPECT_EQ("c,b", U(m->componentsJoinedByString(NSSTR(","))));
  m->setArray(NSArray::arrayWithObject(NSSTR("z")));
  EXPECT_EQ("z", U(m->componentsJoinedByString(NSSTR(","))));

  // The last reference to the removed object is the array's own.
  NSObject* o = NSObject::alloc();
  NSMutableArray* holder = NSMutableArray::array();
  holder->addObject(o);
  holder->addObject(o);
  // From here two references remain, both held by the array. removeObject drops them while o is
  // also its search argument, so it must not use o once the last one is gone.
  o->release();
  holder->removeObject(o);
  EXPECT_EQ(0u, holder->count());
}

TEST_F(ArrayTest, Descriptions) {
  EXPECT_EQ("(\n)", U(NSArray::array()->description()));
  NSArray* inner = NSArray::arrayWithObjects(NSNumber::numberWithInt(1), NSSTR("two words"), nil);
  // One element for each form of output: a plain word stays bare, while text with a space, the
  // empty string, quotes, newlines and non-ASCII characters is quoted and escaped. Nested
  // containers are indented four more spaces per level.
  NSArray* a = NSArray::arrayWithObjects(NSSTR("plain"), inner, NSSTR(""), S("quote\"d\n"), S("é"),
                                         NSDictionary::dictionaryWithObjectForKey(NSSTR("v"), NSSTR("k")), nil);
  EXPECT_EQ(
      "(\n"
      "    plain,\n"
      "    (\n"
      "        1,\n"
      "        \"two words\"\n"
      "    ),\n"
      "    \"\",\n"
      "    \"quote\\\"d\\n\",\n"
      "    \"\\U00e9\",\n"
      "    {\n"
      "        k = v;\n"
      "    }\n"
      ")",
      U(a->description()));
}

// The callbacks are plain function pointers without a context argument, so the counts have to live
// in globals.
int gRetains = 0, gReleases = 0;
const void* countRetain(CFAllocatorRef, const void* v) {
  ++gRetains;
  return v;
}
void countRelease(CFAllocatorRef, const void*) { ++gReleases; }
// Compares only the last two decimal digits, so 102 equals 2. A search that ignored this callback
// and compared pointers would miss.
Boolean sameInt(const void* a, const void* b) {
  return reinterpret_cast<intptr_t>(a) % 100 == reinterpret_cast<intptr_t>(b) % 100;
}

TEST_F(ArrayTest, CFArrayCallbacks) {
  // No callbacks: plain pointers, compared by identity, described by address.
  CFMutableArrayRef raw = CFArrayCreateMutable(nullptr, 0, nullptr);
  // These values are not addresses of objects. Retaining, comparing or describing them as objects
  // would read invalid memory, so the array may only handle them as numbers.
  CFArrayAppendValue(raw, reinterpret_cast<const void*>(0x10));
  CFArrayAppendValue(raw, reinterpret_cast<const void*>(0x20));
  EXPECT_EQ(1, CFArrayGetFirstIndexOfValue(raw, CFRangeMake(0, 2), reinterpret_cast<const void*>(0x20)));
  EXPECT_EQ("(\n    <0x10>,\n    <0x20>\n)", U(static_cast<NSArray*>(raw)->description()));
  CFRelease(raw);

  gRetains = gReleases = 0;
  CFArrayCallBacks cb = {0, countRetain, countRelease, nullptr, sameInt};
  CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &cb);
  for (intptr_t i = 1; i <= 3; ++i) CFArrayAppendValue(a, reinterpret_cast<const void*>(i));
  EXPECT_EQ(3, gRetains);
  // 102 is matched by the stored 2 at index 1, and 203 below by the stored 3.
  EXPECT_EQ(1, CFArrayGetFirstIndexOfValue(a, CFRangeMake(0, 3), reinterpret_cast<const void*>(102)));
  EXPECT_TRUE(CFArrayContainsValue(a, CFRangeMake(0, 3), reinterpret_cast<const void*>(203)));
  // Replacing retains the new 9 and releases the old 1, which gives 4 retains and 1 release.
  CFArraySetValueAtIndex(a, 0, reinterpret_cast<const void*>(9));
  EXPECT_EQ(4, gRetains);
  EXPECT_EQ(1, gReleases);
  CFArrayRemoveValueAtIndex(a, 1);
  EXPECT_EQ(2, gReleases);
  // The copy keeps the callbacks and retains the two values left, 9 and 3, so retains go from 4 to
  // 6. Releasing both arrays adds two releases each to the earlier 2, which balances at 6.
  CFArrayRef copy = CFArrayCreateCopy(nullptr, a);
  EXPECT_EQ(6, gRetains);
  CFRelease(copy);
  CFRelease(a);
  EXPECT_EQ(6, gReleases);

  const void* values[] = {CFSTR("x"), CFSTR("y")};
  CFArrayRef objs = CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks);
  EXPECT_EQ(CFSTR("y"), CFArrayGetValueAtIndex(objs, 1));
  EXPECT_EQ(2, CFArrayGetCount(objs));
  EXPECT_EQ(CFArrayGetTypeID(), CFGetTypeID(objs));
  // Index 2 is one past the end of the two elements.
  EXPECT_EQ("NSRangeException", raised([&] { CFArrayGetValueAtIndex(objs, 2); }).first);
  // The cast only satisfies the parameter type. The array itself still knows that it is immutable
  // and raises.
  EXPECT_EQ("NSInternalInconsistencyException",
            raised([&] { CFArrayAppendValue(const_cast<__CFArray*>(objs), CFSTR("z")); }).first);
  CFRelease(objs);

  CFMutableArrayRef sortme = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(sortme, CFSTR("b"));
  CFArrayAppendValue(sortme, CFSTR("a"));
  CFArraySortValues(sortme, CFRangeMake(0, 2),
                    [](const void* x, const void* y, void*) {
                      return CFStringCompare(static_cast<CFStringRef>(x), static_cast<CFStringRef>(y), 0);
                    },
                    nullptr);
  EXPECT_EQ(CFSTR("a"), CFArrayGetValueAtIndex(sortme, 0));
  CFRelease(sortme);
}

}  // namespace
