// NSString / NSMutableString / CFString basics: contents, constant strings,
// equality, copies, derived strings, ranges, numeric values, paths, files.
#include "foundation_test.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

namespace {

// Strings made by S or the stringWith constructors go away with the fixture's pool. Results of
// copy, mutableCopy and the CFStringCreate functions are released in the tests.
class StringTest : public FoundationTest {};

// Lengths and indexes count UTF-16 units. The emoji U+1F600 takes two: less 0x10000 it is 0xF600,
// whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200 give DE00. With one unit for
// each letter the length is 4.
TEST_F(StringTest, ContentsInUTF16Units) {
  NSString* s = S("a😀é");
  EXPECT_EQ(4u, s->length());
  EXPECT_EQ(0xD83D, s->characterAtIndex(1));
  EXPECT_EQ(0xDE00, s->characterAtIndex(2));
  unichar buf[2];
  // The range starts in the middle of the pair; units are copied as they are, without regard to
  // whole characters.
  s->getCharactersRange(buf, NSMakeRange(2, 2));
  EXPECT_EQ(0xDE00, buf[0]);
  EXPECT_EQ(0x00E9, buf[1]);
  EXPECT_EQ(4, CFStringGetLength(s));
  EXPECT_EQ(0x00E9, CFStringGetCharacterAtIndex(s, 3));
  // There is no closing zero here, so the constructors rely on the count they are given.
  const unichar chars[] = {u'h', u'i'};
  EXPECT_EQ("hi", U(NSString::stringWithCharacters(chars, 2)));
  CFStringRef cf = CFStringCreateWithCharacters(nullptr, chars, 2);
  EXPECT_EQ("hi", U(cf));
  CFRelease(cf);
  EXPECT_EQ(0u, NSString::string()->length());
  // The n is not a hex digit and so ends the escape before it.
  EXPECT_EQ("Ünï", U(NSString::stringWithCStringEncoding("\xDCn\xEF", NSISOLatin1StringEncoding)));
}

// Equal literals are one object, shared by NSSTR and CFSTR. That is why other tests can compare
// constants by pointer.
TEST_F(StringTest, ConstantStringsAreInternedAndImmortal) {
  NSString* a = NSSTR("interned literal");
  NSString* b = NSSTR("interned literal");
  EXPECT_EQ(a, b);
  EXPECT_EQ(static_cast<CFStringRef>(a), CFSTR("interned literal"));
  // The count is read before three unbalanced releases and must be the same after them.
  NSUInteger rc = a->retainCount();
  a->release();
  a->release();
  CFRelease(a);
  EXPECT_EQ(rc, a->retainCount());
  EXPECT_EQ("interned literal", U(a));
  EXPECT_EQ("NSRangeException", U(NSRangeException));
  EXPECT_EQ(NSRangeException, NSSTR("NSRangeException"));
}

// Equality and hash go by contents, so a mutable and an immutable string with the same text must
// agree on both.
TEST_F(StringTest, EqualityHashAndCopies) {
  NSString* s = S("value");
  NSMutableString* m = NSMutableString::stringWithString(s);
  EXPECT_TRUE(s->isEqual(m));
  EXPECT_TRUE(m->isEqualToString(s));
  EXPECT_EQ(s->hash(), m->hash());
  EXPECT_FALSE(s->isEqual(NSNumber::numberWithInt(1)));
  EXPECT_FALSE(s->isEqualToString(nil));
  EXPECT_TRUE(CFEqual(s, CFSTR("value")));
  EXPECT_EQ(CFHash(s), s->hash());
  EXPECT_EQ(s, s->description());

  NSString* c = s->copy();  // immutable: the same object
  EXPECT_EQ(s, c);
  // Balances copy, which hands out a reference of its own even when it answers the same object;
  // the pool still holds the first one.
  c->release();
  NSString* mc = m->copy();  // mutable: a new immutable string
  EXPECT_NE(static_cast<NSString*>(m), mc);
  // The cast gives null only if the copy is not a mutable string underneath.
  EXPECT_EQ(nullptr, dynamic_cast<NSMutableString*>(mc));
  // Changes the source after copying, to show that the copy does not share its storage.
  m->appendString(NSSTR("!"));
  EXPECT_EQ("value", U(mc));
  mc->release();
  auto* mm = static_cast<NSMutableString*>(s->mutableCopy());
  mm->setString(NSSTR("other"));
  EXPECT_EQ("value", U(s));
  EXPECT_EQ("other", U(mm));
  mm->release();
}

TEST_F(StringTest, DerivedStrings) {
  NSString* s = NSSTR("Hello, World");
  EXPECT_EQ("World", U(s->substringFromIndex(7)));
  EXPECT_EQ("Hello", U(s->substringToIndex(5)));
  EXPECT_EQ("lo, W", U(s->substringWithRange(NSMakeRange(3, 5))));
  // An index equal to the length is allowed and gives an empty string; RangeErrors shows that one
  // past it raises.
  EXPECT_EQ("", U(s->substringFromIndex(12)));
  EXPECT_EQ("Hello, World!", U(s->stringByAppendingString(NSSTR("!"))));
  EXPECT_EQ("Hexxo, Worxd", U(s->stringByReplacingOccurrencesOfStringWithString(NSSTR("l"), NSSTR("x"))));
  EXPECT_TRUE(s->hasPrefix(NSSTR("Hell")));
  // An empty prefix answers false here, unlike the usual rule that any string starts with the
  // empty one.
  EXPECT_FALSE(s->hasPrefix(NSSTR("")));
  EXPECT_TRUE(s->hasSuffix(NSSTR("World")));
  // The suffix is longer than the string, so the lengths matter before any characters do.
  EXPECT_FALSE(s->hasSuffix(NSSTR("Hello, World and more")));
  // The no-break space U+00A0 counts as whitespace at the end, and the space between the letters
  // stays.
  EXPECT_EQ("a b", U(S(" \t\n a b\u00A0\r\n")->stringByTrimmingWhitespace()));

  // The number of parts is the number of separators plus one, so "a,,b," with three commas gives
  // four parts, two of them empty. Empty text gives one empty part. Because empty parts are kept,
  // joining them restores the text.
  struct Split {
    const char* text;
    const char* sep;
    std::vector<std::string> parts;
  } splits[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"abc", ",", {"abc"}},
      {"", ",", {""}},
      {"a--b--c", "--", {"a", "b", "c"}},
  };
  for (const Split& sp : splits) {
    NSArray* parts = S(sp.text)->componentsSeparatedByString(S(sp.sep));
    std::vector<std::string> got;
    for (id p : *parts) got.push_back(U(static_cast<NSString*>(p)));
    EXPECT_EQ(sp.parts, got);
    CFArrayRef cf = CFStringCreateArrayBySeparatingStrings(nullptr, S(sp.text), S(sp.sep));
    EXPECT_TRUE(CFEqual(cf, parts));
    CFStringRef joined = CFStringCreateByCombiningStrings(nullptr, cf, S(sp.sep));
    EXPECT_EQ(sp.text, U(joined));
    CFRelease(joined);
    CFRelease(cf);
  }
}

// The calls are wrapped in lambdas so that they run inside raised, which catches the exception.
// The whole reason is compared, so the method name, the index or range and the length are all part
// of what callers may see.
TEST_F(StringTest, RangeErrors) {
  NSString* s = NSSTR("hello");
  struct Case {
    std::function<void()> fn;
    const char* reason;
  } cases[] = {
      {[&] { s->substringFromIndex(6); },
       "*** -[NSString substringFromIndex:]: Index 6 out of bounds; string length 5"},
      {[&] { s->substringToIndex(9); },
       "*** -[NSString substringToIndex:]: Index 9 out of bounds; string length 5"},
      {[&] { s->substringWithRange(NSMakeRange(3, 5)); },
       "*** -[NSString substringWithRange:]: Range {3, 5} out of bounds; string length 5"},
      {[&] { s->characterAtIndex(5); },
       "*** -[NSString characterAtIndex:]: Index 5 out of bounds; string length 5"},
      {[&] { NSMutableString::stringWithString(s)->deleteCharactersInRange(NSMakeRange(4, 2)); },
       "*** -[NSMutableString deleteCharactersInRange:]: Range {4, 2} out of bounds; string length 5"},
      {[&] { NSMutableString::stringWithString(s)->insertStringAtIndex(NSSTR("x"), 6); },
       "*** -[NSMutableString insertString:atIndex:]: Index 6 out of bounds; string length 5"},
  };
  for (const Case& c : cases) {
    auto [name, reason] = raised(c.fn);
    EXPECT_EQ("NSRangeException", name);
    EXPECT_EQ(c.reason, reason);
  }
  // A nil argument raises under a different name than a bad index.
  EXPECT_EQ("NSInvalidArgumentException",
            raised([] { NSMutableString::string()->appendString(nil); }).first);
  // The casts get an immutable string past the compiler, so the refusal has to come from a check
  // at run time.
  EXPECT_EQ("NSInternalInconsistencyException",
            raised([&] { CFStringAppend(const_cast<__CFString*>(static_cast<CFStringRef>(s)), CFSTR("x")); })
                .first);
}

TEST_F(StringTest, MutableStringEdits) {
  // The capacity is no limit: the text grows well past four characters.
  NSMutableString* m = NSMutableString::stringWithCapacity(4);
  m->appendString(NSSTR("world"));
  m->insertStringAtIndex(NSSTR("hello "), 0);
  EXPECT_EQ("hello world", U(m));
  m->replaceCharactersInRangeWithString(NSMakeRange(0, 5), NSSTR("HELLO"));
  m->deleteCharactersInRange(NSMakeRange(5, 1));
  EXPECT_EQ("HELLOworld", U(m));
  // Source and target are the same object, so the append must take the ten characters that were
  // there at the start and end up with twenty.
  m->appendString(m);
  EXPECT_EQ("HELLOworldHELLOworld", U(m));
  // Ignoring case, "hello" matches both HELLO runs, and the result is the number of replacements
  // made.
  EXPECT_EQ(2u, m->replaceOccurrencesOfStringWithStringOptionsRange(NSSTR("hello"), NSSTR("bye"),
                                                                     NSCaseInsensitiveSearch,
                                                                     NSMakeRange(0, m->length())));
  EXPECT_EQ("byeworldbyeworld", U(m));
  const unichar tail[] = {u'!', u'?'};
  m->appendCharacters(tail, 2);
  EXPECT_EQ("byeworldbyeworld!?", U(m));
  m->setString(NSSTR(""));
  EXPECT_EQ(0u, m->length());

  // The steps give b, then bé, then abé; replacing the one unit at index 1 gives aBBé, and
  // deleting the first unit leaves BBé.
  CFMutableStringRef cf = CFStringCreateMutable(nullptr, 0);
  CFStringAppend(cf, CFSTR("b"));
  CFStringAppendCString(cf, "\xE9", kCFStringEncodingISOLatin1);
  CFStringInsert(cf, 0, CFSTR("a"));
  CFStringReplace(cf, CFRangeMake(1, 1), CFSTR("BB"));
  CFStringDelete(cf, CFRangeMake(0, 1));
  EXPECT_EQ("BBé", U(cf));
  CFStringReplaceAll(cf, CFSTR("  x  "));
  CFStringTrimWhitespace(cf);
  EXPECT_EQ("x", U(cf));
  CFRelease(cf);
}

// Parsing skips leading blanks, takes a sign and stops at the first character that does not fit.
// Values out of range stop at the limit of each type, so 99999999999 is INT_MAX as an int but
// exact as a long long. The boolean does not follow the double: " -0.25" answers NO, while the
// words YES and true answer YES.
TEST_F(StringTest, NumericValues) {
  struct Case {
    const char* text;
    int i;
    long long ll;
    double d;
    BOOL b;
  } cases[] = {
      {"42", 42, 42, 42.0, YES},
      {"  -17xyz", -17, -17, -17.0, YES},
      {"+5", 5, 5, 5.0, YES},
      {"99999999999", INT_MAX, 99999999999LL, 99999999999.0, YES},
      {"-99999999999999999999", INT_MIN, LLONG_MIN, -1e20, YES},
      {"abc", 0, 0, 0.0, NO},
      {"3.5e2", 3, 3, 350.0, YES},
      {" -0.25", 0, 0, -0.25, NO},
      {"YES", 0, 0, 0.0, YES},
      {"true", 0, 0, 0.0, YES},
      {"no", 0, 0, 0.0, NO},
      {"0", 0, 0, 0.0, NO},
      {"007", 7, 7, 7.0, YES},
      {"", 0, 0, 0.0, NO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NSString* s = S(c.text);
    EXPECT_EQ(c.i, s->intValue());
    EXPECT_EQ(c.ll, s->longLongValue());
    EXPECT_EQ(static_cast<NSInteger>(c.ll), s->integerValue());
    EXPECT_DOUBLE_EQ(c.d, s->doubleValue());
    EXPECT_FLOAT_EQ(static_cast<float>(c.d), s->floatValue());
    EXPECT_EQ(c.b, s->boolValue());
  }
  EXPECT_EQ(12, CFStringGetIntValue(CFSTR("12")));
  EXPECT_DOUBLE_EQ(1.5, CFStringGetDoubleValue(CFSTR("1.5")));
}

// A slash at the end is ignored, and the root stays the root. A name that starts with a dot has no
// extension, and of several extensions only the last counts, so b.tar.gz loses just gz.
TEST_F(StringTest, Paths) {
  struct Case {
    const char* path;
    const char* last;
    const char* ext;
    const char* deletingLast;
    const char* deletingExt;
  } cases[] = {
      {"/tmp/scratch.tiff", "scratch.tiff", "tiff", "/tmp", "/tmp/scratch"},
      {"/tmp/lock/", "lock", "", "/tmp", "/tmp/lock"},
      {"/tmp/", "tmp", "", "/", "/tmp"},
      {"scratch", "scratch", "", "", "scratch"},
      {"/", "/", "", "/", "/"},
      {"a/.hidden", ".hidden", "", "a", "a/.hidden"},
      {"a/b.tar.gz", "b.tar.gz", "gz", "a", "a/b.tar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    NSString* p = S(c.path);
    EXPECT_EQ(c.last, U(p->lastPathComponent()));
    EXPECT_EQ(c.ext, U(p->pathExtension()));
    EXPECT_EQ(c.deletingLast, U(p->stringByDeletingLastPathComponent()));
    EXPECT_EQ(c.deletingExt, U(p->stringByDeletingPathExtension()));
  }
  EXPECT_EQ("/tmp/x", U(NSSTR("/tmp/")->stringByAppendingPathComponent(NSSTR("x"))));
  // One slash joins the parts however many the two sides bring, and an empty base, as in the next
  // check, adds none.
  EXPECT_EQ("/x", U(NSSTR("/")->stringByAppendingPathComponent(NSSTR("/x/"))));
  EXPECT_EQ("x", U(NSSTR("")->stringByAppendingPathComponent(NSSTR("x"))));
  EXPECT_EQ("a/b.txt", U(NSSTR("a/b/")->stringByAppendingPathExtension(NSSTR("txt"))));
  EXPECT_TRUE(NSSTR("/a")->isAbsolutePath());
  EXPECT_FALSE(NSSTR("a")->isAbsolutePath());
  // Sets the home directory so that the result does not depend on who runs the test; the 1
  // overwrites an existing value.
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ("/home/tester/Library", U(NSSTR("~/Library")->stringByExpandingTildeInPath()));
  EXPECT_EQ("~other", U(NSSTR("~other")->stringByExpandingTildeInPath()));
}

TEST_F(StringTest, Files) {
  // A writable array, because mkdtemp puts the chosen name in place of the X characters. The fresh
  // directory keeps parallel runs apart.
  char dir[] = "/tmp/xkt-fnd-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  NSString* path = NSString::stringWithFormat(NSSTR("%s/text.txt"), dir);
  NSError* error = nil;
  ASSERT_TRUE(S("Grüße")->writeToFileAtomicallyEncodingError(path, YES, NSUTF8StringEncoding, &error));
  EXPECT_EQ(nil, error);
  EXPECT_EQ("Grüße", U(NSString::stringWithContentsOfFileEncodingError(path, NSUTF8StringEncoding, &error)));
  // The file holds the UTF-8 bytes of ü and ß, which lie above the ASCII range, so the read fails
  // and fills in the error.
  EXPECT_EQ(nil, NSString::stringWithContentsOfFileEncodingError(path, NSASCIIStringEncoding, &error));
  ASSERT_NE(nil, error);
  EXPECT_EQ(NSFileReadInapplicableStringEncodingError, error->code());
  // Latin-1 has no euro sign. The write reports its own code, different from the one for reading.
  EXPECT_FALSE(S("€")->writeToFileAtomicallyEncodingError(path, NO, NSISOLatin1StringEncoding, &error));
  EXPECT_EQ(NSFileWriteInapplicableStringEncodingError, error->code());
  NSString* missing = NSString::stringWithFormat(NSSTR("%s/missing"), dir);
  EXPECT_EQ(nil, NSString::stringWithContentsOfFileEncodingError(missing, NSUTF8StringEncoding, &error));
  EXPECT_EQ(NSFileReadNoSuchFileError, error->code());
  EXPECT_TRUE(error->domain()->isEqualToString(NSCocoaErrorDomain));
  EXPECT_TRUE(error->userInfo()->objectForKey(NSFilePathErrorKey)->isEqual(missing));
  // The file goes first, since rmdir removes only an empty directory.
  unlink(path->UTF8String());
  rmdir(dir);
}

}  // namespace

namespace {

// A method is found here by its selector text. The template arguments of send spell out the result
// type and, where there are any, the argument types, since the text alone cannot supply them.
class DynamicSendTest : public FoundationTest {};

// The selector tables: respondsToSelector: and sending by name reach the
// C++ methods, including the overloads and the variadic ones.
TEST_F(DynamicSendTest, SelectorsReachTheMethods) {
  NSString* s = NSSTR("Hello");
  EXPECT_TRUE(s->respondsToSelector("length"));
  EXPECT_TRUE(s->respondsToSelector("rangeOfString:options:range:"));
  // An immutable string must not know the editing methods; the mutable one below answers the same
  // selector.
  EXPECT_FALSE(s->respondsToSelector("appendString:"));
  EXPECT_EQ(5u, objc::send<NSUInteger>(s, "length"));
  NSComparisonResult same = objc::send<NSComparisonResult, NSString*, NSStringCompareOptions>(
      s, "compare:options:", NSSTR("HELLO"), NSCaseInsensitiveSearch);
  EXPECT_EQ(NSOrderedSame, same);
  NSRange r = objc::send<NSRange, NSString*>(s, "rangeOfString:", NSSTR("ll"));
  EXPECT_EQ(2u, r.location);
  // The variadic method is sent with its extra int listed as a normal argument type. The receiver
  // comes from alloc, so the result is released by hand.
  NSString* made = static_cast<NSString*>(
      objc::send<id, NSString*, int>(NSString::alloc(), "initWithFormat:", NSSTR("n=%d"), 5));
  EXPECT_EQ("n=5", U(made));
  made->release();

  NSMutableString* m = NSMutableString::string();
  EXPECT_TRUE(m->respondsToSelector("length"));  // inherited
  objc::send<void, NSString*>(m, "appendString:", NSSTR("ab"));
  EXPECT_EQ("ab", U(m));

  NSMutableDictionary* d = NSMutableDictionary::dictionary();
  objc::send<void, id, id>(d, "setObject:forKey:", NSSTR("v"), NSSTR("k"));
  id found = objc::send<id, id>(d, "objectForKey:", NSSTR("k"));
  // Comparing pointers works because the dictionary keeps the object it was given and equal
  // literals are one object.
  EXPECT_EQ(NSSTR("v"), found);
  EXPECT_EQ(1u, objc::send<NSUInteger>(NSArray::arrayWithObject(d), "count"));
  EXPECT_EQ(7, objc::send<int>(NSNumber::numberWithDouble(7.9), "intValue"));

  Class cls = objc_getClass("NSMutableArray");
  ASSERT_NE(nullptr, cls);
  EXPECT_TRUE(class_isSubclassOf(cls, objc_getClass("NSArray")));
  // The receiver is the class itself, found by name, so this reaches a class method and not an
  // instance method.
  id arr = objc::sendClass<id>(cls, sel_registerName("array"));
  EXPECT_TRUE(arr->isKindOfClass(NSMutableArray::class_()));
  EXPECT_EQ(0u, objc::send<NSUInteger>(arr, "count"));
  EXPECT_STREQ("NSNumber", object_getClassName(NSNumber::numberWithInt(1)));
  EXPECT_TRUE(NSNumber::numberWithInt(1)->isKindOfClass(objc_getClass("NSValue")));
}

}  // namespace
