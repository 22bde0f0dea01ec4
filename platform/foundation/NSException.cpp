// NSException, the exception name constants, and the raising helper used
// throughout Foundation.
//
// A raised exception is kept alive by a per-thread list of raised
// exceptions (see Foundation/NSException.h): raising outside of any catch
// handler gives back the references of earlier ones, and the list is
// emptied when the thread ends.
#include "foundation/foundation_private.h"

#include <cstdio>
#include <exception>
#include <vector>

// Builds exception objects, throws them as C++ pointers, and turns objects into text for
// collection descriptions. Both formatted raise functions build the reason text, create an
// exception from it and hand their reference to throwHeld, which stores it in the thread's list
// before throwing. A catch handler therefore receives a pointer it does not own. The description
// helpers append to a caller's UTF-16 buffer and recurse through arrays and dictionaries by way of
// those classes' own indenting methods.
NSString* const NSGenericException = NSString::constantString_("NSGenericException", 18);
NSString* const NSRangeException = NSString::constantString_("NSRangeException", 16);
NSString* const NSInvalidArgumentException = NSString::constantString_("NSInvalidArgumentException", 26);
NSString* const NSInternalInconsistencyException =
    NSString::constantString_("NSInternalInconsistencyException", 32);
NSString* const NSMallocException = NSString::constantString_("NSMallocException", 17);

namespace {

struct RaisedExceptions {
  std::vector<NSException*> held;  // one reference each
  void releaseAll() {
    // The list is emptied before the first release, so a destructor that raises or adds to held
    // cannot disturb this loop.
    std::vector<NSException*> gone;
    gone.swap(held);
    for (NSException* e : gone) e->release();
  }
  ~RaisedExceptions() { releaseAll(); }
};

thread_local RaisedExceptions tRaised;

// Takes over one reference to e and throws it.
[[noreturn]] void throwHeld(NSException* e) {
  // A raise inside a running handler skips the release, because that handler may still be using
  // the exception it caught.
  if (std::current_exception() == nullptr) {
    // No handler is running on this thread, so none can still be using the
    // exceptions raised before.
    tRaised.releaseAll();
  }
  tRaised.held.push_back(e);
  throw e;
}

}  // namespace

// raise is overloaded in C++, so the cast picks the form without arguments, which throws the
// receiver.
XKT_OBJC_CLASS_IMPL(NSException, NSObject,
                    {"initWithName:reason:userInfo:", objc::imp<&NSException::initWithNameReasonUserInfo>()},
                    {"raise", objc::imp<static_cast<void (NSException::*)()>(&NSException::raise)>()},
                    {"name", objc::imp<&NSException::name>()},
                    {"reason", objc::imp<&NSException::reason>()},
                    {"userInfo", objc::imp<&NSException::userInfo>()},
                    {"description", objc::imp<&NSException::description>()},
                    {"copy", objc::imp<&NSException::copy>()})

NSException::~NSException() {
  if (name_ != nullptr) name_->release();
  if (reason_ != nullptr) reason_->release();
  if (userInfo_ != nullptr) userInfo_->release();
}

NSException* NSException::exceptionWithNameReasonUserInfo(NSString* name, NSString* reason,
                                                          NSDictionary* userInfo) {
  return alloc()->initWithNameReasonUserInfo(name, reason, userInfo)->autorelease();
}

NSException* NSException::initWithNameReasonUserInfo(NSString* name, NSString* reason,
                                                     NSDictionary* userInfo) {
  // Copying a mutable string takes a snapshot, so later edits by the caller do not reach the
  // exception. Nil arguments stay null, which the destructor allows for.
  name_ = name != nil ? name->copy() : nullptr;
  reason_ = reason != nil ? reason->copy() : nullptr;
  userInfo_ = userInfo != nil ? userInfo->copy() : nullptr;
  return this;
}

void NSException::raise(NSString* name, NSString* format, ...) {
  NSString* reason = nullptr;
  if (format != nil) {
    va_list ap;
    va_start(ap, format);
    reason = NSString::alloc()->initWithFormatArguments(format, ap);
    va_end(ap);
  }
  NSException* e = alloc()->initWithNameReasonUserInfo(name, reason, nil);
  // The initialiser took its own copy, so the reference from alloc is given back here, before the
  // throw leaves this function.
  if (reason != nullptr) reason->release();
  throwHeld(e);
}

void NSException::raise() {
  // throwHeld consumes one reference. This retain supplies it and leaves the caller's own
  // reference intact.
  retain();
  throwHeld(this);
}

NSString* NSException::description() const { return reason_; }

// The copy is the same object with one more reference.
NSException* NSException::copy() const { return const_cast<NSException*>(this)->retain(); }

// ------------------------------------------------------------ helpers

void xkt::fnd::raise(NSString* name, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::string text;
  // vsnprintf returns the length the whole text needs, without the terminator. With n = 1023 the
  // text fits in buf; with n = 1500 text grows to 1501, is formatted again and is cut back to
  // 1500. A negative n leaves the reason empty.
  if (n >= static_cast<int>(sizeof buf)) {
    text.resize(static_cast<size_t>(n) + 1);
    // The first pass used up ap, so the arguments must be restarted before they are read again.
    va_start(ap, format);
    std::vsnprintf(text.data(), text.size(), format, ap);
    va_end(ap);
    text.resize(static_cast<size_t>(n));
  } else if (n > 0) {
    text.assign(buf, static_cast<size_t>(n));
  }
  NSString* reason = newString(utf8ToUnitsLenient(text));
  NSException* e = NSException::alloc()->initWithNameReasonUserInfo(name, reason, nil);
  reason->release();
  throwHeld(e);
}

namespace xkt::fnd {

namespace {
bool plainChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c == u'$' || c == u'.' || c == u':' || c == u'/' || c == u'+' || c == u'-';
}
}  // namespace

void appendElementDescription(std::u16string& out, const NSObject* o, unsigned level) {
  if (o == nullptr) {
    out += u"(null)";
    return;
  }
  if (const NSArray* a = dynamic_cast<const NSArray*>(o)) {
    out += a->descriptionWithIndent_(level)->units();
    return;
  }
  if (const NSDictionary* d = dynamic_cast<const NSDictionary*>(o)) {
    out += d->descriptionWithIndent_(level)->units();
    return;
  }
  if (const NSString* s = dynamic_cast<const NSString*>(o)) {
    const std::u16string& u = s->units();
    // An empty string is quoted so that it still shows up as a pair of quotes.
    bool quote = u.empty();
    for (char16_t c : u)
      if (!plainChar(c)) quote = true;
    if (!quote) {
      out += u;
      return;
    }
    out.push_back(u'"');
    for (char16_t c : u) {
      switch (c) {
        case u'"': out += u"\\\""; break;
        case u'\\': out += u"\\\\"; break;
        case u'\n': out += u"\\n"; break;
        case u'\t': out += u"\\t"; break;
        case u'\r': out += u"\\r"; break;
        default:
          // Units outside printable ASCII become four hex digits: U+00E9 gives \U00e9, and a
          // surrogate pair gives two escapes. The longest result is six characters plus the
          // terminator, which fits in buf.
          if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\U%04x", static_cast<unsigned>(c));
            out += asciiUnits(buf);
          } else {
            out.push_back(c);
          }
      }
    }
    out.push_back(u'"');
    return;
  }
  NSString* d = o->description();
  out += d != nullptr ? d->units() : std::u16string(u"(null)");
}

void appendCallbackDescription(std::u16string& out, const void* value,
                               CFStringRef (*copyDescription)(const void*), unsigned) {
  if (copyDescription != nullptr) {
    CFStringRef d = copyDescription(value);
    if (d != nullptr) {
      out += static_cast<const NSString*>(d)->units();
      // The callback returns a description the caller owns, so it is released once its units are
      // copied. A missing callback or a null result falls through to the pointer form.
      CFRelease(d);
      return;
    }
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "<%p>", value);
  out += asciiUnits(buf);
}

}  // namespace xkt::fnd
