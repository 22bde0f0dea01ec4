// NSAttributedString / NSMutableAttributedString: text plus a list of runs,
// each run a length and an attribute dictionary. Runs are kept joined: no
// two neighbours have equal attributes and none is empty.
#include "foundation/foundation_private.h"

namespace {

// Returns a new dictionary that the caller owns, so it can go straight into a run, which releases
// it later.
NSDictionary* emptyAttributes() { return NSDictionary::alloc()->init(); }

// Gives back a reference the caller owns in both cases. A nil dictionary becomes an empty one, so
// a run's attributes can be used without a nil check.
NSDictionary* ownedAttributes(NSDictionary* attrs) {
  // Copying keeps later edits to a mutable dictionary passed in by the caller from reaching the
  // run.
  return attrs != nil ? attrs->copy() : emptyAttributes();
}

}  // namespace

XKT_OBJC_CLASS_IMPL(NSAttributedString, NSObject,
                    {"init", objc::imp<&NSAttributedString::init>()},
                    {"initWithString:", objc::imp<&NSAttributedString::initWithString>()},
                    {"initWithString:attributes:", objc::imp<&NSAttributedString::initWithStringAttributes>()},
                    {"initWithAttributedString:", objc::imp<&NSAttributedString::initWithAttributedString>()},
                    {"string", objc::imp<&NSAttributedString::string>()},
                    {"length", objc::imp<&NSAttributedString::length>()},
                    {"attributesAtIndex:effectiveRange:",
                     objc::imp<&NSAttributedString::attributesAtIndexEffectiveRange>()},
                    {"attribute:atIndex:effectiveRange:",
                     objc::imp<&NSAttributedString::attributeAtIndexEffectiveRange>()},
                    {"attributedSubstringFromRange:",
                     objc::imp<&NSAttributedString::attributedSubstringFromRange>()},
                    {"isEqualToAttributedString:",
                     objc::imp<&NSAttributedString::isEqualToAttributedString>()},
                    {"description", objc::imp<&NSAttributedString::description>()},
                    {"isEqual:", objc::imp<&NSAttributedString::isEqual>()},
                    {"hash", objc::imp<&NSAttributedString::hash>()},
                    {"copy", objc::imp<&NSAttributedString::copy>()},
                    {"mutableCopy", objc::imp<&NSAttributedString::mutableCopy>()})

NSAttributedString::NSAttributedString() : string_(NSString::alloc()->init()) {}

NSAttributedString::~NSAttributedString() {
  // Each run owns one reference to its dictionary. RunStore is copied around as plain data, so the
  // references are released by hand here.
  for (RunStore& r : runs_) r.attributes->release();
  string_->release();
}

NSAttributedString* NSAttributedString::init() { return this; }

NSAttributedString* NSAttributedString::initWithString(NSString* str) {
  return initWithStringAttributes(str, nil);
}

// Shared by both classes: the mutable initialisers call it too, and the kind of text stored
// depends on the object's real class. Runs are appended, so the object must not have any yet.
NSAttributedString* NSAttributedString::initWithStringAttributes(NSString* str, NSDictionary* attrs) {
  if (str == nil) {
    // The caller never gets the object back when an exception is raised, so its reference is
    // dropped first.
    release();
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[NSAttributedString initWithString:attributes:]: nil value");
  }
  // A mutable object needs text it can edit in place, while an immutable one takes a plain copy
  // that later changes to str cannot reach. Both calls return an owned reference, which string_
  // takes over.
  NSString* s = dynamic_cast<NSMutableAttributedString*>(this) != nullptr
                    ? static_cast<NSString*>(str->mutableCopy())
                    : str->copy();
  string_->release();
  string_ = s;
  // Empty text gets no run at all, which keeps the run lengths adding up to the text length
  // without a zero-length run.
  if (s->length() != 0) runs_.push_back(RunStore{s->length(), ownedAttributes(attrs)});
  return this;
}

// Copies the text but shares the dictionaries, taking one more reference to each. Sharing works
// because the editing methods put new dictionaries into runs instead of changing the ones already
// there.
NSAttributedString* NSAttributedString::initWithAttributedString(NSAttributedString* other) {
  if (other == nil) {
    release();
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[NSAttributedString initWithAttributedString:]: nil value");
  }
  NSString* s = dynamic_cast<NSMutableAttributedString*>(this) != nullptr
                    ? static_cast<NSString*>(other->string_->mutableCopy())
                    : other->string_->copy();
  string_->release();
  string_ = s;
  // The source runs are already joined, so they can be taken over one for one with no call to
  // coalesce_.
  for (const RunStore& r : other->runs_) runs_.push_back(RunStore{r.length, r.attributes->retain()});
  return this;
}

NSString* NSAttributedString::string() const { return string_; }

NSUInteger NSAttributedString::length() const { return string_->length(); }

// Raises unless the range lies within the text. A range may end exactly at the length, so with 5
// characters {5, 0} passes and {4, 2} does not. The class name in the message follows the object's
// real class.
void NSAttributedString::checkRange_(NSRange range, const char* selector) const {
  if (NSMaxRange(range) > length())
    xkt::fnd::raise(NSRangeException, "*** -[%s %s]: Range {%u, %u} out of bounds; string length %lu",
                    dynamic_cast<const NSMutableAttributedString*>(this) != nullptr
                        ? "NSMutableAttributedString"
                        : "NSAttributedString",
                    selector, range.location, range.length, static_cast<unsigned long>(length()));
}

// Finds the run holding location by adding up lengths, and reports where that run starts. With
// runs of 3 and 4, location 3 gives index 1 and start 3. A location at or past the end gives
// runs_.size() and the total length, so callers must check the location before they index with the
// result.
NSUInteger NSAttributedString::runIndex_(NSUInteger location, NSUInteger* runStart) const {
  NSUInteger start = 0;
  for (size_t i = 0; i < runs_.size(); ++i) {
    if (location < start + runs_[i].length) {
      if (runStart != nullptr) *runStart = start;
      return i;
    }
    start += runs_[i].length;
  }
  if (runStart != nullptr) *runStart = start;
  return runs_.size();
}

// Works on the runs alone and never looks at the text, so range is in positions from before the
// edit, and the caller changes string_ itself. For example, runs of 5 and 5 with range {3, 4} are
// split into 3, 2, 2, 3; the middle two are released and replaced.
void NSAttributedString::setRuns_(NSRange range, const std::vector<RunStore>& replacement) {
  // Splits the runs at both ends of range, drops the runs inside and puts
  // the replacement (whose references it takes over) in their place.
  auto splitAt = [this](NSUInteger pos) -> size_t {
    NSUInteger start = 0;
    for (size_t i = 0; i < runs_.size(); ++i) {
      // A position already on a run boundary needs no split, so asking twice for the same position
      // gives the same index. That makes an empty range remove nothing and act as a pure
      // insertion.
      if (pos == start) return i;
      if (pos < start + runs_[i].length) {
        NSUInteger head = pos - start;
        // Both halves now refer to the same dictionary, so the tail needs a reference of its own.
        RunStore tail{runs_[i].length - head, runs_[i].attributes->retain()};
        runs_[i].length = head;
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
        return i + 1;
      }
      start += runs_[i].length;
    }
    return runs_.size();
  };
  size_t i = splitAt(range.location);
  // The end is split second. It is not before the start, so the new run goes in after index i and
  // i stays valid.
  size_t j = splitAt(NSMaxRange(range));
  // Erasing the entries does not release their dictionaries, so that has to happen first.
  for (size_t k = i; k < j; ++k) runs_[k].attributes->release();
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i), runs_.begin() + static_cast<std::ptrdiff_t>(j));
  runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i), replacement.begin(), replacement.end());
  // The edit can leave equal neighbours at either edge, or an empty replacement run. This restores
  // the joined form that isEqualToAttributedString relies on.
  coalesce_();
}

// Rebuilds the list in one pass, moving each surviving reference into the new list and releasing
// those of runs that are dropped or merged.
void NSAttributedString::coalesce_() {
  std::vector<RunStore> out;
  out.reserve(runs_.size());
  for (RunStore& r : runs_) {
    if (r.length == 0) {
      r.attributes->release();
      continue;
    }
    // The comparison is with the last run kept, not the previous one in the old list. Lengths 3,
    // 0, 4 with equal attributes on the outer two therefore become a single run of 7.
    if (!out.empty() && out.back().attributes->isEqualToDictionary(r.attributes)) {
      out.back().length += r.length;
      r.attributes->release();
      continue;
    }
    out.push_back(r);
  }
  runs_.swap(out);
}

// Returns the run's own dictionary without an extra reference, so a caller that goes on to change
// the runs must retain it first. The location must be below the length, which means that empty
// text raises for every index.
NSDictionary* NSAttributedString::attributesAtIndexEffectiveRange(NSUInteger location,
                                                                  NSRange* range) const {
  if (location >= length())
    xkt::fnd::raise(NSRangeException,
                    "*** -[NSAttributedString attributesAtIndex:effectiveRange:]: Index %lu out of "
                    "bounds; string length %lu",
                    static_cast<unsigned long>(location), static_cast<unsigned long>(length()));
  NSUInteger start = 0;
  NSUInteger i = runIndex_(location, &start);
  if (range != nullptr) *range = NSMakeRange(start, runs_[i].length);
  return runs_[i].attributes;
}

// The range reported is that of this one attribute, which can be longer than a run. With runs of
// 3, 4 and 2 where the first two share the value, location 4 gives {0, 7}.
id NSAttributedString::attributeAtIndexEffectiveRange(NSString* name, NSUInteger location,
                                                      NSRange* range) const {
  NSRange run;
  NSDictionary* attrs = attributesAtIndexEffectiveRange(location, &run);
  id value = name != nil ? attrs->objectForKey(name) : nil;
  if (range != nullptr) {
    // Widen over neighbouring runs where the attribute is the same.
    NSUInteger i = runIndex_(location, nullptr);
    NSUInteger lo = run.location, hi = NSMaxRange(run);
    auto same = [&](NSDictionary* d) {
      id v = name != nil ? d->objectForKey(name) : nil;
      // The pointer test comes first, so two missing values count as the same. Asking for an
      // absent attribute thus reports the whole stretch that lacks it, and a nil name reports the
      // full text.
      return v == value || (v != nil && value != nil && v->isEqual(value));
    };
    // k is lowered before each test, so the walk begins at the run before i and stops at run 0
    // without reading below it.
    for (size_t k = i; k-- > 0 && same(runs_[k].attributes);) lo -= runs_[k].length;
    for (size_t k = i + 1; k < runs_.size() && same(runs_[k].attributes); ++k) hi += runs_[k].length;
    *range = NSMakeRange(lo, hi - lo);
  }
  return value;
}

// Builds the result by hand from the text slice and the parts of the runs that overlap it, sharing
// their dictionaries. The result is autoreleased.
NSAttributedString* NSAttributedString::attributedSubstringFromRange(NSRange range) const {
  checkRange_(range, "attributedSubstringFromRange:");
  NSAttributedString* r = alloc()->init();
  r->string_->release();
  // The copy gives the new object a reference of its own to the slice.
  r->string_ = string_->substringWithRange(range)->copy();
  NSUInteger start = 0;
  for (const RunStore& run : runs_) {
    NSUInteger a = std::max<NSUInteger>(start, range.location);
    NSUInteger b = std::min<NSUInteger>(start + run.length, NSMaxRange(range));
    // Runs that miss the range give a >= b and are skipped. Runs of 5 and 5 with range {3, 4}
    // yield the overlaps 3 to 5 and 5 to 7, so two runs of 2.
    if (a < b) r->runs_.push_back(RunStore{b - a, run.attributes->retain()});
    start += run.length;
  }
  r->coalesce_();
  return r->autorelease();
}

// Comparing run by run is enough because both lists are joined: equal content cannot be cut up in
// two different ways. That is also why differing run counts settle the matter early.
BOOL NSAttributedString::isEqualToAttributedString(NSAttributedString* other) const {
  if (other == this) return YES;
  if (other == nil || !string_->isEqualToString(other->string_) || other->runs_.size() != runs_.size())
    return NO;
  for (size_t i = 0; i < runs_.size(); ++i)
    if (runs_[i].length != other->runs_[i].length ||
        !runs_[i].attributes->isEqualToDictionary(other->runs_[i].attributes))
      return NO;
  return YES;
}

// Turns the stored lengths into absolute ranges. The dictionaries are borrowed, so the list must
// not be used after the runs change unless they were retained.
std::vector<NSAttributedString::Run> NSAttributedString::runs() const {
  std::vector<Run> out;
  NSUInteger start = 0;
  for (const RunStore& r : runs_) {
    out.push_back(Run{NSMakeRange(start, r.length), r.attributes});
    start += r.length;
  }
  return out;
}

// Prints the text of each run followed by its dictionary. Empty text has no runs and gives an
// empty string.
NSString* NSAttributedString::description() const {
  std::u16string out;
  NSUInteger start = 0;
  for (const RunStore& r : runs_) {
    out.append(string_->units(), start, r.length);
    out += r.attributes->descriptionWithIndent_(0)->units();
    start += r.length;
  }
  return xkt::fnd::autoString(std::move(out));
}

// Casting to the base class lets a mutable and an immutable object with the same content compare
// equal.
BOOL NSAttributedString::isEqual(const NSObject* other) const {
  if (other == this) return YES;
  const NSAttributedString* a = dynamic_cast<const NSAttributedString*>(other);
  return a != nullptr ? isEqualToAttributedString(const_cast<NSAttributedString*>(a)) : NO;
}

// Uses the text alone. Equal objects have equal text and so equal hashes, while strings that
// differ just in attributes share one.
NSUInteger NSAttributedString::hash() const { return string_->hash(); }

// An immutable object can stand for its own copy, so it is merely retained; a mutable one is
// duplicated. The caller owns a reference in both cases.
NSAttributedString* NSAttributedString::copy() const {
  if (dynamic_cast<const NSMutableAttributedString*>(this) == nullptr)
    return const_cast<NSAttributedString*>(this)->retain();
  return alloc()->initWithAttributedString(const_cast<NSAttributedString*>(this));
}

NSObject* NSAttributedString::mutableCopy() const {
  return NSMutableAttributedString::alloc()->initWithAttributedString(
      const_cast<NSAttributedString*>(this));
}

// ---------------------------------------------- NSMutableAttributedString

XKT_OBJC_CLASS_IMPL(
    NSMutableAttributedString, NSAttributedString,
    {"init", objc::imp<&NSMutableAttributedString::init>()},
    {"initWithString:", objc::imp<&NSMutableAttributedString::initWithString>()},
    {"initWithString:attributes:", objc::imp<&NSMutableAttributedString::initWithStringAttributes>()},
    {"initWithAttributedString:", objc::imp<&NSMutableAttributedString::initWithAttributedString>()},
    {"appendAttributedString:", objc::imp<&NSMutableAttributedString::appendAttributedString>()},
    {"insertAttributedString:atIndex:",
     objc::imp<&NSMutableAttributedString::insertAttributedStringAtIndex>()},
    {"addAttribute:value:range:", objc::imp<&NSMutableAttributedString::addAttributeValueRange>()},
    {"addAttributes:range:", objc::imp<&NSMutableAttributedString::addAttributesRange>()},
    {"removeAttribute:range:", objc::imp<&NSMutableAttributedString::removeAttributeRange>()},
    {"setAttributes:range:", objc::imp<&NSMutableAttributedString::setAttributesRange>()},
    {"replaceCharactersInRange:withString:",
     objc::imp<&NSMutableAttributedString::replaceCharactersInRangeWithString>()},
    {"deleteCharactersInRange:", objc::imp<&NSMutableAttributedString::deleteCharactersInRange>()},
    {"setAttributedString:", objc::imp<&NSMutableAttributedString::setAttributedString>()})

NSMutableAttributedString::~NSMutableAttributedString() = default;

// The base constructor puts in an immutable empty string, which is swapped here for one that can
// be edited.
NSMutableAttributedString* NSMutableAttributedString::init() {
  string_->release();
  string_ = NSMutableString::alloc()->init();
  return this;
}

NSMutableAttributedString* NSMutableAttributedString::initWithString(NSString* str) {
  return static_cast<NSMutableAttributedString*>(NSAttributedString::initWithStringAttributes(str, nil));
}

NSMutableAttributedString* NSMutableAttributedString::initWithStringAttributes(NSString* str,
                                                                               NSDictionary* attrs) {
  return static_cast<NSMutableAttributedString*>(NSAttributedString::initWithStringAttributes(str, attrs));
}

NSMutableAttributedString* NSMutableAttributedString::initWithAttributedString(NSAttributedString* a) {
  return static_cast<NSMutableAttributedString*>(NSAttributedString::initWithAttributedString(a));
}

namespace {
// The mutable subclass keeps an NSMutableString; make sure of it for
// objects made by alloc() without an init.
NSMutableString* mutableText(NSString*& s) {
  if (NSMutableString* m = dynamic_cast<NSMutableString*>(s)) return m;
  NSMutableString* m = static_cast<NSMutableString*>(s->mutableCopy());
  s->release();
  s = m;
  return m;
}
}  // namespace

void NSMutableAttributedString::appendAttributedString(NSAttributedString* a) {
  insertAttributedStringAtIndex(a, length());
}

// Inserts text and runs at loc, which may equal the length to append. Everything needed from a is
// gathered before anything changes, so a string can be inserted into itself.
void NSMutableAttributedString::insertAttributedStringAtIndex(NSAttributedString* a, NSUInteger loc) {
  if (a == nil)
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[NSMutableAttributedString insertAttributedString:atIndex:]: nil argument");
  if (loc > length())
    xkt::fnd::raise(NSRangeException,
                    "*** -[NSMutableAttributedString insertAttributedString:atIndex:]: Index %lu out "
                    "of bounds; string length %lu",
                    static_cast<unsigned long>(loc), static_cast<unsigned long>(length()));
  std::vector<RunStore> pieces;
  // These references are handed over to setRuns_. They also keep the dictionaries alive while the
  // receiver's own runs are rearranged.
  for (const Run& r : a->runs()) pieces.push_back(RunStore{r.range.length, r.attributes->retain()});
  // A separate copy is needed because a->string() may be the very string edited on the next line.
  Ref<NSString> text = Ref<NSString>::adopt(a->string()->copy());
  mutableText(string_)->insertStringAtIndex(text.get(), loc);
  setRuns_(NSMakeRange(loc, 0), pieces);
}

namespace {
// Returns the parts of the runs that fall inside range, with positions still counted from the
// start of the text and dictionaries borrowed. Runs outside the range are left out.
std::vector<NSAttributedString::Run> clippedRuns(const NSAttributedString* s, NSRange range) {
  std::vector<NSAttributedString::Run> out;
  for (const NSAttributedString::Run& r : s->runs()) {
    NSUInteger a = std::max<NSUInteger>(r.range.location, range.location);
    NSUInteger b = std::min<NSUInteger>(NSMaxRange(r.range), NSMaxRange(range));
    if (a < b) out.push_back(NSAttributedString::Run{NSMakeRange(a, b - a), r.attributes});
  }
  return out;
}
}  // namespace

void NSMutableAttributedString::addAttributeValueRange(NSString* name, id value, NSRange range) {
  if (name == nil || value == nil)
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[NSMutableAttributedString addAttribute:value:range:] nil value");
  addAttributesRange(NSDictionary::dictionaryWithObjectForKey(value, name), range);
}

// Gives each overlapped piece its own merged dictionary, since the pieces may carry different
// attributes. Entries in attrs replace those with the same key and others stay. A bad range raises
// even when attrs is nil.
void NSMutableAttributedString::addAttributesRange(NSDictionary* attrs, NSRange range) {
  checkRange_(range, "addAttributes:range:");
  if (attrs == nil || range.length == 0) return;
  std::vector<RunStore> pieces;
  for (const Run& r : clippedRuns(this, range)) {
    NSMutableDictionary* merged = static_cast<NSMutableDictionary*>(r.attributes->mutableCopy());
    merged->addEntriesFromDictionary(attrs);
    // The run keeps an owned copy, so the working dictionary can be released straight away.
    pieces.push_back(RunStore{r.range.length, merged->copy()});
    merged->release();
  }
  setRuns_(range, pieces);
}

// Works like addAttributesRange with a key taken out. Pieces that differed just in that key end up
// equal and are joined again by setRuns_.
void NSMutableAttributedString::removeAttributeRange(NSString* name, NSRange range) {
  checkRange_(range, "removeAttribute:range:");
  if (name == nil || range.length == 0) return;
  std::vector<RunStore> pieces;
  for (const Run& r : clippedRuns(this, range)) {
    NSMutableDictionary* less = static_cast<NSMutableDictionary*>(r.attributes->mutableCopy());
    less->removeObjectForKey(name);
    pieces.push_back(RunStore{r.range.length, less->copy()});
    less->release();
  }
  setRuns_(range, pieces);
}

// Replaces what was there instead of merging, so nil clears the attributes in the range.
void NSMutableAttributedString::setAttributesRange(NSDictionary* attrs, NSRange range) {
  checkRange_(range, "setAttributes:range:");
  if (range.length == 0) return;
  setRuns_(range, {RunStore{range.length, ownedAttributes(attrs)}});
}

// New text takes the attributes of the first character replaced. With nothing replaced it takes
// those of the character before, or at position 0 those of the first character. With runs A and B
// of 3 each, {2, 2} and {3, 0} both give A.
void NSMutableAttributedString::replaceCharactersInRangeWithString(NSRange range, NSString* str) {
  if (str == nil)
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[NSMutableAttributedString replaceCharactersInRange:withString:]: nil "
                    "argument");
  checkRange_(range, "replaceCharactersInRange:withString:");
  NSDictionary* attrs;
  if (range.length > 0) attrs = attributesAtIndexEffectiveRange(range.location, nullptr);
  else if (range.location > 0) attrs = attributesAtIndexEffectiveRange(range.location - 1, nullptr);
  else if (length() > 0) attrs = attributesAtIndexEffectiveRange(0, nullptr);
  else attrs = nullptr;
  // Retained before the edit because setRuns_ may release the run it came from; the new run then
  // takes over this reference.
  NSDictionary* owned = attrs != nullptr ? attrs->retain() : emptyAttributes();
  Ref<NSString> text = Ref<NSString>::adopt(str->copy());
  mutableText(string_)->replaceCharactersInRangeWithString(range, text.get());
  // An empty str gives a run of length 0, which coalesce_ drops and releases, so the call acts as
  // a deletion.
  setRuns_(range, {RunStore{text->length(), owned}});
}

void NSMutableAttributedString::deleteCharactersInRange(NSRange range) {
  checkRange_(range, "deleteCharactersInRange:");
  mutableText(string_)->deleteCharactersInRange(range);
  setRuns_(range, {});
}

// Clears the receiver and then inserts a at 0, so nil leaves it empty.
void NSMutableAttributedString::setAttributedString(NSAttributedString* a) {
  // Going on with itself as the source would wipe the text before it could be copied.
  if (a == this) return;
  // Clearing the runs releases dictionaries, which might hold the last other reference to a.
  Ref<NSAttributedString> keep = Ref<NSAttributedString>::retain(a);
  // Read before the text is emptied, since the old runs still span this length.
  NSUInteger n = length();
  mutableText(string_)->setString(NSString::string());
  setRuns_(NSMakeRange(0, n), {});
  if (a != nil) insertAttributedStringAtIndex(a, 0);
}
