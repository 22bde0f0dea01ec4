// NSURL and the CFURL functions: RFC 3986 parsing, file URLs, path editing.
#include <Foundation/Foundation.h>

#include "foundation/foundation_private.h"

#include <cstring>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Parses URI text, keeps it whole in an NSURL and makes changed URLs by taking the text apart and
// joining it again. parse_ is the gate that text and file paths alike must pass; it records the
// parts as offsets into text_, from which getters cut their answers. Path edits and reference
// resolution work on Pieces and send the joined text back through createWithText_. File paths are
// made absolute and percent-encoded first. The CFURL functions use the same helpers, but their
// Create and Copy results belong to the caller, where the matching NSURL methods autorelease
// theirs.
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// strchr also finds the zero that ends its string, so a zero byte must be ruled out first or it
// would pass as a delimiter.
bool isSubDelim(unsigned char c) { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }
bool isPchar(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// Every character passes `allowed` or starts a valid %HH escape.
template <class Pred>
bool validPart(std::string_view s, Pred allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // An escape needs two more characters. In "%4" both i + 2 and the size are 2, so it is
      // refused before anything past the end is read.
      if (i + 2 >= s.size() + 0 || !isHex(static_cast<unsigned char>(s[i + 1])) ||
          !isHex(static_cast<unsigned char>(s[i + 2])))
        return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

// Expects a character that isHex has accepted; others give a meaningless value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A malformed escape is copied as it stands, so "100%" survives. The resulting bytes may be
// invalid UTF-8, which ownedString deals with later.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && isHex(static_cast<unsigned char>(s[i + 1])) &&
        isHex(static_cast<unsigned char>(s[i + 2]))) {
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Percent-encodes every byte that may not appear in a path as it is.
std::string encodePath(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // The percent sign is encoded too, so "a%20b" becomes "a%2520b" and decodes back to the exact
  // input. c has to be unsigned to keep c >> 4 within 0 to 15 for bytes above 127.
  for (unsigned char c : s) {
    if (isPchar(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool validHost(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    const std::string_view in = h.substr(1, h.size() - 2);
    // The IPvFuture form is a "v", at least one hex digit, a dot and at least one more character.
    // In "v1.x" the dot is at 2; in "v.x" it is at 1, which is refused.
    if (in.front() == 'v' || in.front() == 'V') {
      const size_t dot = in.find('.');
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == in.size()) return false;
      for (size_t i = 1; i < dot; ++i)
        if (!isHex(static_cast<unsigned char>(in[i]))) return false;
      for (size_t i = dot + 1; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
      }
      return true;
    }
    // At least one colon is required, so "[12]" does not pass as an IPv6 address.
    bool colon = false;
    for (unsigned char c : in) {
      if (c == ':') colon = true;
      else if (!isHex(c) && c != '.') return false;
    }
    return colon;
  }
  return validPart(h, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c); });
}

// UTF-8 text for NSString: invalid sequences become U+FFFD.
NSString* ownedString(const std::string& s) {
  // The caller owns the new string and has to adopt, release or autorelease it.
  return xkt::fnd::newString(xkt::fnd::utf8ToUnitsLenient(s));
}

NSString* autoreleased(const std::string& s) { return ownedString(s)->autorelease(); }

// The CFString and the NSString are one object, so nothing is copied or retained.
NSString* toNS(CFStringRef s) { return static_cast<NSString*>(const_cast<__CFString*>(s)); }

// The buffer starts at 256 bytes and doubles while getcwd reports ERANGE. Any other error answers
// "/", so the result is always an absolute path to build on.
std::string currentFolder() {
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  // Cut off the zero bytes behind the path, or text appended later would land after them.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// Only joins text: an empty path or "." becomes the current folder, but ".." segments inside path
// stay. The root is treated apart so that "a" gives "/a" and not "//a".
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  const std::string cwd = currentFolder();
  if (path.empty() || path == ".") return cwd;
  return cwd == "/" ? "/" + path : cwd + "/" + path;
}

// stat follows symbolic links, so a link to a folder counts as one. A path that cannot be examined
// does not.
bool isFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes "." and ".." segments (RFC 3986 section 5.2.4).
std::string removeDotSegments(std::string in) {
  // Segments move from in to out one by one. For "/a/../../b", "/a" moves over, the first ".."
  // removes it, the second finds out empty and removes nothing, and the result is "/b".
  std::string out;
  while (!in.empty()) {
    if (in.compare(0, 3, "../") == 0) in.erase(0, 3);
    else if (in.compare(0, 2, "./") == 0) in.erase(0, 2);
    else if (in.compare(0, 3, "/./") == 0) in.erase(0, 2);
    else if (in == "/.") in = "/";
    else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      const size_t slash = out.find_last_of('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // A leading slash belongs to the segment being moved, so the search for the next one starts
      // behind it.
      const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// URL text split at its delimiters, which are not stored. The flags tell an empty part from an
// absent one: "x:/p?" has hasQuery set and an empty query, so join writes the "?" back.
struct Pieces {
  std::string scheme, authority, path, query, fragment;
  bool hasAuthority = false, hasQuery = false, hasFragment = false;
  std::string join() const {
    std::string t = scheme + ":";
    if (hasAuthority) t += "//" + authority;
    t += path;
    if (hasQuery) t += "?" + query;
    if (hasFragment) t += "#" + fragment;
    return t;
  }
};

}  // namespace

// ---- NSURL ------------------------------------------------------------------

XKT_OBJC_CLASS_IMPL(NSURL, NSObject,
                    {"initWithString:", objc::imp<&NSURL::initWithString>()},
                    {"initFileURLWithPath:", objc::imp<&NSURL::initFileURLWithPath>()},
                    {"initFileURLWithPath:isDirectory:", objc::imp<&NSURL::initFileURLWithPathIsDirectory>()},
                    {"absoluteString", objc::imp<&NSURL::absoluteString>()},
                    {"path", objc::imp<&NSURL::path>()},
                    {"scheme", objc::imp<&NSURL::scheme>()},
                    {"host", objc::imp<&NSURL::host>()},
                    {"query", objc::imp<&NSURL::query>()},
                    {"fragment", objc::imp<&NSURL::fragment>()},
                    {"user", objc::imp<&NSURL::user>()},
                    {"portNumber", objc::imp<&NSURL::portNumber>()},
                    {"resourceSpecifier", objc::imp<&NSURL::resourceSpecifier>()},
                    {"isFileURL", objc::imp<&NSURL::isFileURL>()},
                    {"hasDirectoryPath", objc::imp<&NSURL::hasDirectoryPath>()},
                    {"lastPathComponent", objc::imp<&NSURL::lastPathComponent>()},
                    {"pathExtension", objc::imp<&NSURL::pathExtension>()},
                    {"fileSystemRepresentation", objc::imp<&NSURL::fileSystemRepresentation>()},
                    {"URLByAppendingPathComponent:", objc::imp<&NSURL::URLByAppendingPathComponent>()},
                    {"URLByAppendingPathComponent:isDirectory:",
                     objc::imp<&NSURL::URLByAppendingPathComponentIsDirectory>()},
                    {"URLByDeletingLastPathComponent", objc::imp<&NSURL::URLByDeletingLastPathComponent>()},
                    {"URLByAppendingPathExtension:", objc::imp<&NSURL::URLByAppendingPathExtension>()},
                    {"URLByDeletingPathExtension", objc::imp<&NSURL::URLByDeletingPathExtension>()},
                    {"isEqual:", objc::imp<&NSURL::isEqual>()},
                    {"hash", objc::imp<&NSURL::hash>()},
                    {"description", objc::imp<&NSURL::description>()},
                    {"copy", objc::imp<&NSURL::copy>()})

NSURL::~NSURL() = default;

// Assigns the fields only after all parts have passed, so refused text leaves the object as it
// was. Nothing is escaped on the caller's behalf: a space or a non-ASCII byte anywhere makes the
// text invalid.
bool NSURL::parse_(const std::string& text) {
  // scheme ":" hier-part [ "?" query ] [ "#" fragment ]
  if (text.empty() || !isAlpha(static_cast<unsigned char>(text[0]))) return false;
  size_t i = 1;
  while (i < text.size() && (isAlpha(static_cast<unsigned char>(text[i])) ||
                             isDigit(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return false;
  Part scheme{0, i, true}, authority, userinfo, host, port, path, query, fragment;
  size_t p = i + 1;
  // The fragment is located first because a "?" behind the "#" belongs to it; queryAt then counts
  // only if it lies before endMain.
  const size_t hashAt = text.find('#', p);
  const size_t endMain = hashAt == std::string::npos ? text.size() : hashAt;
  const size_t queryAt = text.find('?', p);
  const size_t endHier = queryAt == std::string::npos || queryAt > endMain ? endMain : queryAt;
  if (text.compare(p, 2, "//") == 0 && p + 2 <= endHier) {
    const size_t aBegin = p + 2;
    size_t aEnd = text.find('/', aBegin);
    if (aEnd == std::string::npos || aEnd > endHier) aEnd = endHier;
    authority = Part{aBegin, aEnd - aBegin, true};
    std::string_view a(text.data() + aBegin, aEnd - aBegin);
    size_t hostBegin = aBegin;
    // The last "@" ends the user information. An earlier one falls inside it, where the check
    // refuses it.
    const size_t at = a.rfind('@');
    if (at != std::string_view::npos) {
      userinfo = Part{aBegin, at, true};
      if (!validPart(a.substr(0, at), [](unsigned char c) {
            return isUnreserved(c) || isSubDelim(c) || c == ':';
          }))
        return false;
      hostBegin = aBegin + at + 1;
    }
    std::string_view hp(text.data() + hostBegin, aEnd - hostBegin);
    size_t hostLen = hp.size();
    // Colons inside an IP literal do not start a port. In "[::1]" the last colon is at 2, before
    // the bracket at 4; in "[::1]:80" it is at 5, behind it.
    const size_t bracket = hp.rfind(']');
    const size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      // Like the platform's parser, an authority whose "port" is not a
      // number is accepted (addressbook://<id>:ABPerson); portNumber then
      // answers -1.
      for (size_t k = colon + 1; k < hp.size(); ++k)
        if (!isUnreserved(static_cast<unsigned char>(hp[k])) &&
            !isSubDelim(static_cast<unsigned char>(hp[k])))
          return false;
      port = Part{hostBegin + colon + 1, hp.size() - colon - 1, true};
      hostLen = colon;
    }
    if (!validHost(hp.substr(0, hostLen))) return false;
    host = Part{hostBegin, hostLen, true};
    p = aEnd;
  }
  // Without an authority p still stands just behind the scheme's colon, so "mailto:a" has the path
  // "a".
  path = Part{p, endHier - p, true};
  const std::string_view pathText(text.data() + p, endHier - p);
  if (!validPart(pathText, [](unsigned char c) { return isPchar(c) || c == '/'; })) return false;
  auto queryChar = [](unsigned char c) { return isPchar(c) || c == '/' || c == '?'; };
  // The two ends differ only when a "?" was found, so a bare "?" gives a query that is present
  // with length 0.
  if (endHier < endMain) {
    query = Part{endHier + 1, endMain - endHier - 1, true};
    if (!validPart(std::string_view(text).substr(query.begin, query.length), queryChar)) return false;
  }
  if (hashAt != std::string::npos) {
    fragment = Part{hashAt + 1, text.size() - hashAt - 1, true};
    if (!validPart(std::string_view(text).substr(fragment.begin, fragment.length), queryChar))
      return false;
  }
  text_ = text;
  scheme_ = scheme;
  authority_ = authority;
  userinfo_ = userinfo;
  host_ = host;
  port_ = port;
  path_ = path;
  query_ = query;
  fragment_ = fragment;
  // The decoded path loses its trailing slashes, except for the root, so "/a/b/" is kept as "/a/b"
  // for file access and component lookups. The raw path in text_ retains them, which
  // hasDirectoryPath depends on.
  std::string decoded = percentDecode(pathText);
  while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  decodedPath_ = std::move(decoded);
  textString_ = Ref<NSString>::adopt(ownedString(text_));
  return true;
}

// Encoded text with a leading slash behind an empty authority is always valid, so the result of
// parse_ needs no test. The trailing slash is the URL's only record that it names a folder.
void NSURL::setFilePath_(const std::string& absolutePath, bool isDirectory) {
  std::string encoded = encodePath(absolutePath);
  if (encoded.empty() || encoded.front() != '/') encoded.insert(encoded.begin(), '/');
  if (isDirectory && encoded.back() != '/') encoded += '/';
  parse_("file://" + encoded);
}

// The caller owns the result. The reference from alloc has to be given back when the text is
// refused.
NSURL* NSURL::createWithText_(const std::string& text) {
  NSURL* u = alloc();
  if (!u->parse_(text)) {
    u->release();
    return nullptr;
  }
  return u;
}

// Takes the caller's word on isDirectory instead of asking the disk. A relative path is bound to
// the folder that is current during the call.
NSURL* NSURL::createFileURL_(const std::string& path, bool isDirectory) {
  NSURL* u = alloc();
  u->setFilePath_(absolutePath(path), isDirectory);
  return u;
}

NSURL* NSURL::URLWithString(NSString* string) {
  NSURL* u = alloc()->initWithString(string);
  return u ? u->autorelease() : nullptr;
}

namespace {

// Resolves a reference against a base (RFC 3986 section 5.2.2). Empty when
// the reference is no valid URI reference.
std::string resolveReference(const NSURL* base, const std::string& ref) {
  // A reference with a scheme stands alone.
  {
    // A colon ends a scheme only if no "/", "?" or "#" comes before it: "a/b:c" is a relative
    // path, while "x:b" is returned whole for parse_ to judge.
    size_t i = 0;
    while (i < ref.size() && ref[i] != ':' && ref[i] != '/' && ref[i] != '?' && ref[i] != '#') ++i;
    if (i < ref.size() && ref[i] == ':' && i > 0) return ref;
  }
  Pieces r;
  std::string rest = ref;
  // Cut the fragment off before looking for the query, since a fragment may contain "?".
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    r.hasFragment = true;
    r.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  const size_t q = rest.find('?');
  if (q != std::string::npos) {
    r.hasQuery = true;
    r.query = rest.substr(q + 1);
    rest.erase(q);
  }
  if (rest.compare(0, 2, "//") == 0) {
    // The search starts behind the two slashes. If no further slash follows, everything left is
    // authority and the path is empty.
    const size_t slash = rest.find('/', 2);
    r.hasAuthority = true;
    r.authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
  }
  r.path = rest;
  // Split the base.
  const std::string& bt = base->string_();
  Pieces bp;
  {
    const size_t colon = bt.find(':');
    bp.scheme = bt.substr(0, colon);
    std::string br = bt.substr(colon + 1);
    // The base's fragment has no part in the result; only the reference can supply one.
    const size_t bh = br.find('#');
    if (bh != std::string::npos) br.erase(bh);
    const size_t bq = br.find('?');
    if (bq != std::string::npos) {
      bp.hasQuery = true;
      bp.query = br.substr(bq + 1);
      br.erase(bq);
    }
    if (br.compare(0, 2, "//") == 0) {
      const size_t slash = br.find('/', 2);
      bp.hasAuthority = true;
      bp.authority = br.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
      br = slash == std::string::npos ? "" : br.substr(slash);
    }
    bp.path = br;
  }
  Pieces t;
  t.scheme = bp.scheme;
  if (r.hasAuthority) {
    t.hasAuthority = true;
    t.authority = r.authority;
    t.path = removeDotSegments(r.path);
    t.hasQuery = r.hasQuery;
    t.query = r.query;
  } else {
    t.hasAuthority = bp.hasAuthority;
    t.authority = bp.authority;
    if (r.path.empty()) {
      t.path = bp.path;
      t.hasQuery = r.hasQuery || bp.hasQuery;
      t.query = r.hasQuery ? r.query : bp.query;
    } else {
      if (r.path.front() == '/') {
        t.path = removeDotSegments(r.path);
      } else {
        std::string merged;
        if (bp.hasAuthority && bp.path.empty()) merged = "/" + r.path;
        else {
          // The reference replaces the base's last segment: "/a/b" and "../c" merge to "/a/../c",
          // which ends as "/c".
          const size_t slash = bp.path.find_last_of('/');
          merged = (slash == std::string::npos ? "" : bp.path.substr(0, slash + 1)) + r.path;
        }
        t.path = removeDotSegments(merged);
      }
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    }
  }
  t.hasFragment = r.hasFragment;
  t.fragment = r.fragment;
  return t.join();
}

}  // namespace

// Without a base the string must be a complete URL. Resolution does not check characters, so a bad
// reference is refused when createWithText_ parses the joined text, and null is returned.
NSURL* NSURL::URLWithStringRelativeToURL(NSString* string, NSURL* base) {
  if (base == nullptr) return URLWithString(string);
  if (string == nullptr) return nullptr;
  NSURL* u = createWithText_(resolveReference(base, string->stdString()));
  return u ? u->autorelease() : nullptr;
}

// initFileURLWithPath returns this or raises, so its result is autoreleased without a null test.
NSURL* NSURL::fileURLWithPath(NSString* path) {
  return alloc()->initFileURLWithPath(path)->autorelease();
}
NSURL* NSURL::fileURLWithPathIsDirectory(NSString* path, BOOL isDirectory) {
  return alloc()->initFileURLWithPathIsDirectory(path, isDirectory)->autorelease();
}

// On failure the object releases itself, so callers must go on with the returned pointer and not
// the one from alloc.
NSURL* NSURL::initWithString(NSString* string) {
  if (string == nullptr || !parse_(string->stdString())) {
    release();
    return nullptr;
  }
  return this;
}

NSURL* NSURL::initFileURLWithPath(NSString* path) {
  if (path == nullptr) {
    // Nobody receives this object once the exception is raised, so its reference is given up
    // first. raise must not return, since the code below reads path.
    release();
    NSException::raise(NSInvalidArgumentException, NSSTR("-[NSURL initFileURLWithPath:]: nil string parameter"));
  }
  const std::string p = absolutePath(path->stdString());
  // The disk decides whether a trailing slash is added, so a path that does not exist yet is
  // treated as a file.
  setFilePath_(p, isFolder(p));
  return this;
}

NSURL* NSURL::initFileURLWithPathIsDirectory(NSString* path, BOOL isDirectory) {
  if (path == nullptr) {
    release();
    NSException::raise(NSInvalidArgumentException,
                       NSSTR("-[NSURL initFileURLWithPath:isDirectory:]: nil string parameter"));
  }
  setFilePath_(absolutePath(path->stdString()), isDirectory != NO);
  return this;
}

// Lends the string made by parse_; callers who need it beyond the life of the URL must retain it.
NSString* NSURL::absoluteString() const { return textString_.get(); }

NSString* NSURL::path() const {
  if (!authority_.present && (path_.length == 0 || text_[path_.begin] != '/')) return nullptr;
  return autoreleased(decodedPath_);
}

NSString* NSURL::scheme() const {
  return scheme_.present ? autoreleased(text_.substr(scheme_.begin, scheme_.length)) : nullptr;
}

NSString* NSURL::host() const {
  if (!host_.present) return nullptr;
  std::string h = text_.substr(host_.begin, host_.length);
  // The brackets are URL syntax and not part of the address: "[::1]" gives "::1".
  if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  return autoreleased(percentDecode(h));
}

// Query and fragment are returned still percent-encoded, unlike host, user and path, so an encoded
// "&" can be told from a separator.
NSString* NSURL::query() const {
  return query_.present ? autoreleased(text_.substr(query_.begin, query_.length)) : nullptr;
}
NSString* NSURL::fragment() const {
  return fragment_.present ? autoreleased(text_.substr(fragment_.begin, fragment_.length)) : nullptr;
}
NSString* NSURL::user() const {
  if (!userinfo_.present) return nullptr;
  const std::string u = text_.substr(userinfo_.begin, userinfo_.length);
  // Split at the colon before decoding, so that an encoded colon stays in the user name. Without a
  // colon the whole text is the name.
  return autoreleased(percentDecode(u.substr(0, u.find(':'))));
}
// Answers -1 for a missing or empty port, for one with a non-digit and for one above 2147483647.
// The limit is tested after each digit, so a long run of digits stops early.
NSInteger NSURL::portNumber() const {
  if (!port_.present || port_.length == 0) return -1;
  NSInteger v = 0;
  for (size_t i = 0; i < port_.length; ++i) {
    const char c = text_[port_.begin + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    if (v > 0x7fffffff) return -1;
  }
  return v;
}
NSString* NSURL::resourceSpecifier() const { return autoreleased(text_.substr(scheme_.length + 1)); }

BOOL NSURL::isFileURL() const {
  if (!scheme_.present || scheme_.length != 4) return NO;
  const std::string s = text_.substr(scheme_.begin, 4);
  // Setting bit 0x20 lowers ASCII letters, so "FILE" matches too; parse_ keeps the scheme's case
  // as written.
  return (s[0] | 0x20) == 'f' && (s[1] | 0x20) == 'i' && (s[2] | 0x20) == 'l' && (s[3] | 0x20) == 'e'
             ? YES
             : NO;
}

// Has to look at the raw path, because decodedPath_ has lost its trailing slashes.
BOOL NSURL::hasDirectoryPath() const {
  return path_.length > 0 && text_[path_.begin + path_.length - 1] == '/' ? YES : NO;
}

namespace {

// Expects a path without trailing slashes, as parse_ leaves it: "/a/b" gives "b". The root is its
// own last component.
std::string lastComponentOf(const std::string& decodedPath) {
  if (decodedPath.empty() || decodedPath == "/") return decodedPath;
  const size_t slash = decodedPath.find_last_of('/');
  return slash == std::string::npos ? decodedPath : decodedPath.substr(slash + 1);
}

// A dot in first place starts a name and not an extension: ".profile" gives "", as does "a.",
// while "a.tar.gz" gives "gz".
std::string extensionOf(const std::string& component) {
  const size_t dot = component.find_last_of('.');
  if (dot == std::string::npos || dot == 0 || component == "/") return "";
  return component.substr(dot + 1);
}

// Pieces of a parsed URL, for rebuilding it with another path.
Pieces piecesOf(const NSURL* u) {
  // Works on the raw text, so escapes stay as written and join returns the same text if no piece
  // is changed. The colon is sure to be there because u has been through parse_.
  Pieces p;
  const std::string& t = u->string_();
  const size_t colon = t.find(':');
  p.scheme = t.substr(0, colon);
  std::string rest = t.substr(colon + 1);
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    p.hasFragment = true;
    p.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  const size_t q = rest.find('?');
  if (q != std::string::npos) {
    p.hasQuery = true;
    p.query = rest.substr(q + 1);
    rest.erase(q);
  }
  if (rest.compare(0, 2, "//") == 0) {
    const size_t slash = rest.find('/', 2);
    p.hasAuthority = true;
    p.authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
  }
  p.path = rest;
  return p;
}

// isDirectory: 1 yes, 0 no, -1 ask the file system (file URLs only).
NSURL* createAppending(const NSURL* u, const std::string& component, int isDirectory) {
  Pieces p = piecesOf(u);
  // A slash is added only if the path does not end in one, and the component's own leading slashes
  // are dropped, so "/a/" with "/b" gives "/a/b".
  if (p.path.empty() || p.path.back() != '/') p.path += '/';
  std::string c = component;
  while (!c.empty() && c.front() == '/') c.erase(0, 1);
  // The component is plain text, not URL text: "a?b" is stored as "a%3Fb" and cannot begin a
  // query.
  p.path += encodePath(c);
  bool dir = isDirectory == 1;
  // The disk knows the decoded name, so escapes are undone for the check. For other schemes -1
  // counts as no.
  if (isDirectory < 0 && u->isFileURL()) dir = isFolder(percentDecode(p.path));
  if (dir && p.path.back() != '/') p.path += '/';
  return NSURL::createWithText_(p.join());
}

// What is left of a path with slashes ends in one, as it names a folder: "/a/b" and "/a/b/" both
// give "/a/". Query and fragment are carried over unchanged.
NSURL* createDeletingLast(const NSURL* u) {
  Pieces p = piecesOf(u);
  std::string path = p.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") {
    // The root has no parent and stays "/". An empty path becomes "/" behind an authority and
    // otherwise stays empty.
    p.path = path.empty() && !p.hasAuthority ? path : "/";
  } else {
    const size_t slash = path.find_last_of('/');
    p.path = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  }
  return NSURL::createWithText_(p.join());
}

// A folder's trailing slash is set aside while the extension is added, so "/a/" with "d" gives
// "/a.d/". For an empty path, the root or an empty extension the result is an equal URL, still a
// new object that the caller owns.
NSURL* createAppendingExtension(const NSURL* u, const std::string& ext) {
  Pieces p = piecesOf(u);
  const bool dir = p.path.size() > 1 && p.path.back() == '/';
  if (dir) p.path.pop_back();
  if (p.path.empty() || p.path == "/" || ext.empty()) return NSURL::createWithText_(u->string_());
  p.path += "." + encodePath(ext);
  if (dir) p.path += '/';
  return NSURL::createWithText_(p.join());
}

NSURL* createDeletingExtension(const NSURL* u) {
  Pieces p = piecesOf(u);
  const bool dir = p.path.size() > 1 && p.path.back() == '/';
  if (dir) p.path.pop_back();
  const size_t slash = p.path.find_last_of('/');
  // A dot counts only behind the first character of the last component. In "/a.d/b" the dot is at
  // 2 and start is 5, so nothing is removed; "/.profile" keeps its name as well.
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = p.path.find_last_of('.');
  if (dot != std::string::npos && dot > start) p.path.erase(dot);
  if (dir) p.path += '/';
  return NSURL::createWithText_(p.join());
}

// Lets null through, which the create functions return when the rebuilt text does not parse.
NSURL* autoreleasedURL(NSURL* u) { return u ? u->autorelease() : nullptr; }

}  // namespace

NSString* NSURL::lastPathComponent() const { return autoreleased(lastComponentOf(decodedPath_)); }
NSString* NSURL::pathExtension() const {
  return autoreleased(extensionOf(lastComponentOf(decodedPath_)));
}
// Points into decodedPath_, so it is valid only while the URL lives.
const char* NSURL::fileSystemRepresentation() const { return decodedPath_.c_str(); }

NSURL* NSURL::URLByAppendingPathComponent(NSString* component) const {
  if (component == nullptr) return nullptr;
  // -1 leaves the trailing slash to the file system, which costs a stat call for file URLs. The
  // variant that takes isDirectory does not touch the disk.
  return autoreleasedURL(createAppending(this, component->stdString(), -1));
}
NSURL* NSURL::URLByAppendingPathComponentIsDirectory(NSString* component, BOOL isDirectory) const {
  if (component == nullptr) return nullptr;
  return autoreleasedURL(createAppending(this, component->stdString(), isDirectory ? 1 : 0));
}
NSURL* NSURL::URLByDeletingLastPathComponent() const { return autoreleasedURL(createDeletingLast(this)); }
NSURL* NSURL::URLByAppendingPathExtension(NSString* extension) const {
  if (extension == nullptr) return nullptr;
  return autoreleasedURL(createAppendingExtension(this, extension->stdString()));
}
NSURL* NSURL::URLByDeletingPathExtension() const { return autoreleasedURL(createDeletingExtension(this)); }

BOOL NSURL::isEqual(const NSObject* other) const {
  if (other == this) return YES;
  if (other == nullptr || !other->isKindOfClass(NSURL::class_())) return NO;
  return static_cast<const NSURL*>(other)->text_ == text_ ? YES : NO;
}
NSUInteger NSURL::hash() const { return std::hash<std::string>()(text_); }
NSString* NSURL::description() const { return textString_.get(); }
// Sharing the object in place of a real copy relies on a URL not changing after it is initialised.
NSObject* NSURL::copy() const { return const_cast<NSURL*>(this)->retain(); }

// ---- CFURL ------------------------------------------------------------------

extern "C" {

// The result is not autoreleased, as the caller owns it. null answers a missing string as well as
// text that parse_ refuses.
CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef string, CFURLRef baseURL) {
  if (string == nullptr) return nullptr;
  const std::string text = toNS(string)->stdString();
  if (baseURL != nullptr) {
    const std::string resolved = resolveReference(static_cast<const NSURL*>(baseURL), text);
    return resolved.empty() ? nullptr : NSURL::createWithText_(resolved);
  }
  return NSURL::createWithText_(text);
}

// Path styles other than POSIX answer null. isDirectory alone decides on the trailing slash.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle style,
                                       Boolean isDirectory) {
  if (filePath == nullptr || style != kCFURLPOSIXPathStyle) return nullptr;
  return NSURL::createFileURL_(toNS(filePath)->stdString(), isDirectory != 0);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex length,
                                                 Boolean isDirectory) {
  if (buffer == nullptr || length < 0) return nullptr;
  // length sets the extent, so buffer needs no zero at its end. The bytes are percent-encoded one
  // by one, so a name that is not UTF-8 keeps its exact bytes in the decoded path.
  return NSURL::createFileURL_(std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length)),
                               isDirectory != 0);
}

// Returns the decoded path without trailing slashes for any scheme. Unlike path(), it does not
// answer null for "mailto:a" but gives "a".
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle style) {
  if (url == nullptr || style != kCFURLPOSIXPathStyle) return nullptr;
  return ownedString(static_cast<const NSURL*>(url)->decodedPath());
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
  if (url == nullptr || buffer == nullptr) return false;
  const NSURL* u = static_cast<const NSURL*>(url);
  if (!u->isFileURL()) return false;
  const std::string& p = u->decodedPath();
  // The terminating zero needs room too, so "/tmp" takes 5 bytes. If the path does not fit, buffer
  // stays untouched.
  if (static_cast<CFIndex>(p.size()) + 1 > maxBufLen) return false;
  std::memcpy(buffer, p.c_str(), p.size() + 1);
  return true;
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef component,
                                               Boolean isDirectory) {
  if (url == nullptr || component == nullptr) return nullptr;
  // Only 1 or 0 is passed on, so this call does not consult the disk.
  return createAppending(static_cast<const NSURL*>(url), toNS(component)->stdString(), isDirectory ? 1 : 0);
}

CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef, CFURLRef url) {
  return url ? createDeletingLast(static_cast<const NSURL*>(url)) : nullptr;
}

CFURLRef CFURLCreateCopyAppendingPathExtension(CFAllocatorRef, CFURLRef url, CFStringRef extension) {
  if (url == nullptr || extension == nullptr) return nullptr;
  return createAppendingExtension(static_cast<const NSURL*>(url), toNS(extension)->stdString());
}

CFURLRef CFURLCreateCopyDeletingPathExtension(CFAllocatorRef, CFURLRef url) {
  return url ? createDeletingExtension(static_cast<const NSURL*>(url)) : nullptr;
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) {
  return url ? ownedString(lastComponentOf(static_cast<const NSURL*>(url)->decodedPath())) : nullptr;
}

CFStringRef CFURLCopyPathExtension(CFURLRef url) {
  if (url == nullptr) return nullptr;
  const std::string ext = extensionOf(lastComponentOf(static_cast<const NSURL*>(url)->decodedPath()));
  // A missing extension is null here, where NSURL's pathExtension answers an empty string.
  return ext.empty() ? nullptr : ownedString(ext);
}

CFStringRef CFURLCopyScheme(CFURLRef url) {
  if (url == nullptr) return nullptr;
  const std::string& t = static_cast<const NSURL*>(url)->string_();
  return ownedString(t.substr(0, t.find(':')));
}

CFStringRef CFURLCopyHostName(CFURLRef url) {
  if (url == nullptr) return nullptr;
  // host() answers an autoreleased string: give it a pool of its own.
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  NSString* h = static_cast<const NSURL*>(url)->host();
  // The copy must be taken before the pool is released, because that may free h.
  CFStringRef copy = h ? h->copy() : nullptr;
  pool->release();
  return copy;
}

// Follows the Get rule: the string belongs to the URL, and the caller must not release it.
CFStringRef CFURLGetString(CFURLRef url) {
  return url ? static_cast<const NSURL*>(url)->absoluteString() : nullptr;
}

Boolean CFURLHasDirectoryPath(CFURLRef url) {
  return url && static_cast<const NSURL*>(url)->hasDirectoryPath();
}

}  // extern "C"
