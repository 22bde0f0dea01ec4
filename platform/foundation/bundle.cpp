// NSBundle / CFBundle: bundle folders, their executables and symbols.
#include <Foundation/Foundation.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <dlfcn.h>
#include <sys/stat.h>

namespace {

// Living bundles by folder path. Entries are removed by NSBundle::release
// before the last reference goes, under the same lock that lookups take.
struct BundleRegistry {
  // Held for the whole lookup and insertion in createForPath_, so two threads opening one folder
  // at the same time get the same object.
  std::mutex lock;
  // The pointers are not retained, so an entry alone does not keep its bundle alive. Keys are the
  // resolved paths that createForPath_ also stores in path_s_.
  std::map<std::string, NSBundle*> byPath;
};

// Allocated on first use and never deleted, so a bundle released during static destruction at exit
// still finds a live mutex and map.
BundleRegistry& registry() {
  static BundleRegistry* r = new BundleRegistry();
  return *r;
}

// stat follows symbolic links, so a link to a regular file counts. A missing path or a directory
// gives false.
bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Takes the last path component and strips at most one known extension: "/Library/Foo.bundle"
// gives "Foo". The size test is strict, so a folder named just ".app" keeps its name instead of
// becoming empty.
std::string baseName(const std::string& folder) {
  std::string name = folder.substr(folder.find_last_of('/') + 1);
  for (const char* ext : {".framework", ".bundle", ".plugin", ".app"}) {
    const size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
      name.erase(name.size() - n);
      break;
    }
  }
  return name;
}

// Decodes the five predefined XML entities in one pass. Decoded text is not scanned again, so
// "&amp;lt;" becomes "&lt;" and not "<".
std::string xmlUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i);
    // Without any later semicolon the ampersand cannot start an entity, so it stays as a literal
    // character.
    if (semi == std::string::npos) {
      out += s[i];
      continue;
    }
    const std::string entity = s.substr(i + 1, semi - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else {
      // Anything else, numeric references included, is copied unchanged with its ampersand and
      // semicolon.
      out += s.substr(i, semi - i + 1);
    }
    // Leaves i on the semicolon; the loop's increment then moves past it.
    i = semi;
  }
  return out;
}

// The <string> value following <key>KEY</key> in an XML property list.
std::string plistString(const std::string& xml, const std::string& key) {
  // This is a plain text search for the first matching key, not an XML parse. A missing key, a
  // value of another type and an unterminated string all give "", so callers can't tell these
  // cases from an empty value.
  const std::string tag = "<key>" + key + "</key>";
  const size_t at = xml.find(tag);
  if (at == std::string::npos) return "";
  size_t p = at + tag.size();
  while (p < xml.size() && std::isspace(static_cast<unsigned char>(xml[p]))) ++p;
  // Only whitespace may stand between the key and its value. The 8 is the length of "<string>",
  // and p is at most xml.size() here, so compare does not throw even when the text ends after the
  // key.
  if (xml.compare(p, 8, "<string>") != 0) return "";
  p += 8;
  const size_t end = xml.find("</string>", p);
  if (end == std::string::npos) return "";
  return xmlUnescape(xml.substr(p, end - p));
}

std::string readInfoPlist(const std::string& folder) {
  // Tries the layouts in this order, and the first file that opens wins, even if it turns out to
  // lack the key the caller wants.
  for (const char* rel : {"/Contents/Info.plist", "/Resources/Info.plist", "/Info.plist"}) {
    std::ifstream in(folder + rel, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  return "";
}

// Returns a reference the caller owns: adopt it into a Ref or autorelease it. The length is passed
// explicitly, so the text need not end at a NUL.
NSString* ownedUTF8(const std::string& s) {
  return NSString::alloc()->initWithBytesLengthEncoding(s.data(), s.size(), NSUTF8StringEncoding);
}

// NSError (owned) for a failed load.
NSError* createLoadError(const std::string& path, bool missing, const std::string& message) {
  // The adopted Refs drop this function's own references on return; the error's info dictionary
  // keeps what it needs.
  Ref<NSString> description = Ref<NSString>::adopt(ownedUTF8(message));
  Ref<NSString> file = Ref<NSString>::adopt(ownedUTF8(path));
  id keys[2] = {NSLocalizedDescriptionKey, NSFilePathErrorKey};
  id values[2] = {description.get(), file.get()};
  Ref<NSDictionary> info =
      Ref<NSDictionary>::adopt(NSDictionary::alloc()->initWithObjectsForKeysCount(values, keys, 2));
  // NSFileNoSuchFileError when there is no executable, else the loader's
  // failure (NSExecutableLoadError).
  return NSError::alloc()->initWithDomainCodeUserInfo(NSCocoaErrorDomain, missing ? 4 : 3587,
                                                      info.get());
}

}  // namespace

XKT_OBJC_CLASS_IMPL(NSBundle, NSObject,
                    {"initWithPath:", objc::imp<&NSBundle::initWithPath>()},
                    {"initWithURL:", objc::imp<&NSBundle::initWithURL>()},
                    {"bundlePath", objc::imp<&NSBundle::bundlePath>()},
                    {"bundleURL", objc::imp<&NSBundle::bundleURL>()},
                    {"executablePath", objc::imp<&NSBundle::executablePath>()},
                    {"executableURL", objc::imp<&NSBundle::executableURL>()},
                    {"bundleIdentifier", objc::imp<&NSBundle::bundleIdentifier>()},
                    {"isLoaded", objc::imp<&NSBundle::isLoaded>()},
                    {"load", objc::imp<&NSBundle::load>()},
                    {"loadAndReturnError:", objc::imp<&NSBundle::loadAndReturnError>()},
                    {"unload", objc::imp<&NSBundle::unload>()},
                    {"description", objc::imp<&NSBundle::description>()})

NSBundle::~NSBundle() = default;

// Unregisters the bundle when the caller holds the last reference. The lock is dropped before
// NSObject::release, so destruction does not run under it.
void NSBundle::release() {
  {
    BundleRegistry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (retainCount() == 1) {
      auto it = r.byPath.find(path_s_);
      // The pointer comparison leaves the entry alone when another bundle is registered under the
      // same path.
      if (it != r.byPath.end() && it->second == this) r.byPath.erase(it);
    }
  }
  NSObject::release();
}

// Shared by the Foundation and CF constructors. It returns a reference the caller owns, whether
// the bundle is new or already registered, and null for an empty path, an unresolvable one or one
// that is not a folder.
NSBundle* NSBundle::createForPath_(const std::string& path) {
  if (path.empty()) return nullptr;
  char resolved[PATH_MAX];
  // Resolving links, ".." and trailing slashes first gives each folder one spelling, so different
  // paths to it reach the same registry entry.
  if (::realpath(path.c_str(), resolved) == nullptr) return nullptr;
  struct stat st{};
  if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  const std::string folder = resolved;
  BundleRegistry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.byPath.find(folder);
  // The retain happens while the registry lock is still held, which keeps it ordered against the
  // check in release.
  if (it != r.byPath.end()) return it->second->retain();
  NSBundle* b = alloc();
  b->path_s_ = folder;
  const std::string plist = readInfoPlist(folder);
  const std::string identifier = plistString(plist, "CFBundleIdentifier");
  // The identifier is read once, here. A folder without one is still a valid bundle, with a null
  // identifier.
  if (!identifier.empty()) b->identifier_ = Ref<NSString>::adopt(ownedUTF8(identifier));
  r.byPath.emplace(folder, b);
  return b;
}

// Reads the property list again on every call and checks the disk, so the answer follows changes
// to the folder. Returns "" when no candidate is a regular file.
std::string NSBundle::executablePath_() const {
  std::string name = plistString(readInfoPlist(path_s_), "CFBundleExecutable");
  // A name with a slash is replaced by the folder's base name, so each candidate ends in a single
  // path component.
  if (name.empty() || name.find('/') != std::string::npos) name = baseName(path_s_);
  for (const std::string& candidate :
       {path_s_ + "/" + name, path_s_ + "/Contents/MacOS/" + name, path_s_ + "/Versions/Current/" + name}) {
    if (isRegularFile(candidate)) return candidate;
  }
  return "";
}

// Opens the executable once; later calls return true from the stored handle. message may be null
// and is written only on failure.
bool NSBundle::load_(std::string* message) {
  std::lock_guard<std::mutex> g(mutex_);
  if (handle_ != nullptr) return true;
  const std::string exe = executablePath_();
  const std::string name = path_s_.substr(path_s_.find_last_of('/') + 1);
  if (exe.empty()) {
    if (message)
      *message = "The bundle \xE2\x80\x9C" + name +
                 "\xE2\x80\x9D couldn\xE2\x80\x99t be loaded because its executable couldn\xE2\x80\x99t be located.";
    return false;
  }
  ::dlerror();
  // RTLD_NOW makes unresolved symbols fail here instead of at a first call, and RTLD_GLOBAL offers
  // the symbols to libraries loaded later. RTLD_NODELETE keeps the code mapped after dlclose, so
  // pointers obtained through symbol_ still point to mapped memory after unload.
  handle_ = ::dlopen(exe.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  if (handle_ == nullptr) {
    // dlerror clears its state when read, so the text is fetched once and kept. The call before
    // dlopen discards any older error.
    const char* why = ::dlerror();
    if (message)
      *message = "The bundle \xE2\x80\x9C" + name + "\xE2\x80\x9D couldn\xE2\x80\x99t be loaded: " +
                 (why ? why : "the executable could not be opened");
    return false;
  }
  return true;
}

// Loads the executable on demand, so asking for a symbol can run the library's initialisers.
void* NSBundle::symbol_(const char* name) {
  if (name == nullptr || !load_(nullptr)) return nullptr;
  std::lock_guard<std::mutex> g(mutex_);
  // load_ has already released mutex_, which is not recursive, so another thread may have unloaded
  // the bundle in between.
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name);
}

NSBundle* NSBundle::bundleWithPath(NSString* path) {
  if (path == nullptr) return nullptr;
  NSBundle* b = createForPath_(path->stdString());
  return b ? b->autorelease() : nullptr;
}
NSBundle* NSBundle::bundleWithURL(NSURL* url) {
  if (url == nullptr || !url->isFileURL()) return nullptr;
  NSBundle* b = createForPath_(url->decodedPath());
  return b ? b->autorelease() : nullptr;
}
// Swaps the freshly allocated receiver for the shared bundle of that folder. The receiver is
// released on failure too, so callers must use the returned pointer and not the one they sent the
// message to.
NSBundle* NSBundle::initWithPath(NSString* path) {
  NSBundle* b = path ? createForPath_(path->stdString()) : nullptr;
  release();
  return b;
}
NSBundle* NSBundle::initWithURL(NSURL* url) {
  NSBundle* b = url && url->isFileURL() ? createForPath_(url->decodedPath()) : nullptr;
  release();
  return b;
}

// This is the resolved path, which can differ from the one the bundle was opened with.
NSString* NSBundle::bundlePath() const { return ownedUTF8(path_s_)->autorelease(); }
NSURL* NSBundle::bundleURL() const { return NSURL::createFileURL_(path_s_, true)->autorelease(); }
NSString* NSBundle::executablePath() const {
  const std::string exe = executablePath_();
  return exe.empty() ? nullptr : ownedUTF8(exe)->autorelease();
}
NSURL* NSBundle::executableURL() const {
  const std::string exe = executablePath_();
  return exe.empty() ? nullptr : NSURL::createFileURL_(exe, false)->autorelease();
}
NSString* NSBundle::bundleIdentifier() const { return identifier_.get(); }

// Reports only this object's handle; a library opened by other means does not count.
BOOL NSBundle::isLoaded() const {
  std::lock_guard<std::mutex> g(mutex_);
  return handle_ != nullptr ? YES : NO;
}
BOOL NSBundle::load() { return load_(nullptr) ? YES : NO; }
BOOL NSBundle::loadAndReturnError(NSError** error) {
  std::string message;
  if (load_(&message)) return YES;
  // Looks for the executable again to choose between the two error codes. The error is
  // autoreleased here, while the CF counterpart hands over ownership.
  if (error) *error = createLoadError(path_s_, executablePath_().empty(), message)->autorelease();
  return NO;
}
// Returns NO when nothing was loaded. Clearing handle_ lets a later load_ call dlopen again.
BOOL NSBundle::unload() {
  std::lock_guard<std::mutex> g(mutex_);
  if (handle_ == nullptr) return NO;
  ::dlclose(handle_);
  handle_ = nullptr;
  return YES;
}

NSString* NSBundle::description() const {
  std::string d = "NSBundle <" + path_s_ + "> (" + (isLoaded() ? "loaded" : "not yet loaded") + ")";
  return ownedUTF8(d)->autorelease();
}

// ---- CFBundle ---------------------------------------------------------------

namespace {
// The CF functions work on the same NSBundle objects, so a bundle made through one interface can
// be used through the other.
NSBundle* asBundle(CFBundleRef b) { return static_cast<NSBundle*>(b); }
const char* cName(CFStringRef s) {
  return s ? static_cast<NSString*>(const_cast<__CFString*>(s))->UTF8String() : nullptr;
}
}  // namespace

extern "C" {

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
  if (bundleURL == nullptr) return nullptr;
  const NSURL* u = static_cast<const NSURL*>(bundleURL);
  if (!u->isFileURL()) return nullptr;
  return NSBundle::createForPath_(u->decodedPath());
}

// Passes on the reference from createFileURL_ without autoreleasing it, as the CF Copy rule
// requires; the caller releases it.
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
  return bundle ? NSURL::createFileURL_(asBundle(bundle)->path_(), true) : nullptr;
}

// Borrowed from the bundle under the CF Get rule, so the caller must not release it.
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
  return bundle ? asBundle(bundle)->bundleIdentifier() : nullptr;
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
  if (bundle == nullptr) return nullptr;
  const std::string exe = asBundle(bundle)->executablePath_();
  return exe.empty() ? nullptr : NSURL::createFileURL_(exe, false);
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle) {
  return bundle != nullptr && asBundle(bundle)->isLoaded();
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle) {
  return bundle != nullptr && asBundle(bundle)->load_(nullptr);
}

Boolean CFBundleLoadExecutableAndReturnError(CFBundleRef bundle, CFErrorRef* error) {
  if (bundle == nullptr) return false;
  NSBundle* b = asBundle(bundle);
  std::string message;
  if (b->load_(&message)) return true;
  // The caller owns this error and must release it. A null bundle returns earlier and leaves
  // *error untouched.
  if (error) *error = createLoadError(b->path_(), b->executablePath_().empty(), message);
  return false;
}

void CFBundleUnloadExecutable(CFBundleRef bundle) {
  if (bundle) asBundle(bundle)->unload();
}

// Data and function lookups share symbol_, so both load the executable if needed. A null name
// reaches symbol_ as null and gives null.
void* CFBundleGetDataPointerForName(CFBundleRef bundle, CFStringRef symbolName) {
  return bundle ? asBundle(bundle)->symbol_(cName(symbolName)) : nullptr;
}

void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
  return bundle ? asBundle(bundle)->symbol_(cName(functionName)) : nullptr;
}

}  // extern "C"
