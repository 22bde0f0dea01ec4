// The host's one door to the OS stand-in: platform strings, file-system
// references, the run loop, native windows and platform exceptions.
#include "platform_glue.h"

#include "text.h"

#include <Carbon/Carbon.h>
#include <CoreFoundation/CFRunLoop.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <vector>

namespace xkt::host::glue {

// Wraps CoreFoundation, Carbon and Foundation calls so that callers see only plain C++ types,
// untyped pointers and booleans. The path functions build on one another: a path is split into
// parent and name, the parent is resolved to an FSRef, and the name has its separators swapped on
// its way into or out of a Carbon record. Strings, windows and pools come back as raw handles,
// each with a matching release function here that ignores null or 0. Platform failures come back
// as false or null, and no state is kept between calls.
void* createCFString(const char* bytes, size_t length, uint32_t encoding) {
  // A null pointer is accepted only with length 0; kEmpty then takes its place and the result is
  // an empty string.
  if (bytes == nullptr && length > 0) return nullptr;
  static const char kEmpty[1] = {0};
  CFStringRef s = CFStringCreateWithBytes(kCFAllocatorDefault,
                                          reinterpret_cast<const UInt8*>(bytes ? bytes : kEmpty),
                                          static_cast<CFIndex>(length), encoding, false);
  return const_cast<__CFString*>(s);
}

void retainCFString(void* string) noexcept {
  if (string != nullptr) CFRetain(static_cast<CFTypeRef>(string));
}

void releaseCFString(void* string) noexcept {
  if (string != nullptr) CFRelease(static_cast<CFTypeRef>(string));
}

bool transcode(const char* bytes, size_t length, uint32_t from, uint32_t to, std::string& out) {
  CFStringRef s = static_cast<CFStringRef>(createCFString(bytes, length, from));
  if (s == nullptr) return false;
  const CFIndex units = CFStringGetLength(s);
  CFIndex needed = 0;
  // Measures first: with no buffer the call only counts the bytes needed. The loss byte 0 makes it
  // stop at the first character the target encoding lacks, so a count below units means failure,
  // and out is left untouched.
  const CFIndex converted =
      CFStringGetBytes(s, CFRangeMake(0, units), to, 0, false, nullptr, 0, &needed);
  bool ok = converted == units;
  if (ok) {
    out.assign(static_cast<size_t>(needed), '\0');
    CFIndex used = 0;
    CFStringGetBytes(s, CFRangeMake(0, units), to, 0, false,
                     reinterpret_cast<UInt8*>(out.data()), needed, &used);
    out.resize(static_cast<size_t>(used));
  }
  // createCFString handed over a reference, which is given back whether or not the conversion
  // worked.
  CFRelease(s);
  return ok;
}

// Carbon names show a POSIX ':' as '/' and the other way round.
static std::string swapSeparators(std::string s) {
  // Callers pass a single name, since a whole path would lose its separators. Swapping twice gives
  // the name back: "a:b" becomes "a/b", then "a:b" again.
  for (char& c : s) {
    if (c == ':') {
      c = '/';
    } else if (c == '/') {
      c = ':';
    }
  }
  return s;
}

// Cuts at the last slash: "/a/b" gives "/a" and "b", and "/a" gives "/" and "a". The root, a path
// without a slash and one that ends in a slash give false.
static bool splitPath(const std::string& path, std::string& parent, std::string& name) {
  if (path.empty() || path == "/") return false;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return false;
  parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  name = path.substr(slash + 1);
  return !name.empty();
}

static std::string joinPath(const std::string& folder, const std::string& name) {
  // A folder that already ends in a slash, such as the root, must not get a second one.
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool fsrefForPath(const std::string& path, void* fsref) {
  return FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), static_cast<FSRef*>(fsref),
                       nullptr) == noErr;
}

bool parentFsrefAndName(const std::string& path, void* parentFsref, void* hfsName) {
  std::string parent, name;
  if (!splitPath(path, parent, name)) return false;
  // Resolves into a local FSRef, so the caller's two buffers are written only when nothing can
  // fail any more.
  FSRef ref;
  if (FSPathMakeRef(reinterpret_cast<const UInt8*>(parent.c_str()), &ref, nullptr) != noErr) {
    return false;
  }
  const std::u16string units = text::utf16FromUtf8(swapSeparators(name));
  // HFSUniStr255 holds at most 255 UTF-16 units; the limit counts units after conversion, not
  // UTF-8 bytes.
  if (units.size() > 255) return false;
  auto* out = static_cast<HFSUniStr255*>(hfsName);
  std::memset(out, 0, sizeof(*out));
  out->length = static_cast<UInt16>(units.size());
  std::memcpy(out->unicode, units.data(), units.size() * sizeof(UniChar));
  std::memcpy(parentFsref, &ref, sizeof(ref));
  return true;
}

bool pathForFSRef(const void* fsref, std::string& path) {
  // A path that does not fit in 4096 bytes with its terminator makes the call fail, and the
  // function returns false.
  std::vector<UInt8> buffer(4096);
  if (FSRefMakePath(static_cast<const FSRef*>(fsref), buffer.data(),
                    static_cast<UInt32>(buffer.size())) != noErr) {
    return false;
  }
  path.assign(reinterpret_cast<const char*>(buffer.data()));
  return true;
}

bool pathForParentAndName(const void* parentFsref, const void* hfsName, std::string& path) {
  const auto* name = static_cast<const HFSUniStr255*>(hfsName);
  // The length comes from the caller's record and is used below as a count of units to read, so it
  // must stay within the 255-unit array.
  if (name->length == 0 || name->length > 255) return false;
  std::string folder;
  if (!pathForFSRef(parentFsref, folder)) return false;
  std::string utf8;
  text::appendUtf8FromUtf16(utf8, reinterpret_cast<const uint16_t*>(name->unicode), name->length);
  path = joinPath(folder, swapSeparators(utf8));
  return true;
}

bool fsspecForPath(const std::string& path, void* fsspec) {
  auto* desc = static_cast<FSSpec*>(fsspec);
  FSRef ref;
  // For an existing item the platform fills in the FSSpec itself; the code below builds one by
  // hand from the parent's volume and node ID.
  if (fsrefForPath(path, &ref)) {
    return FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, desc, nullptr) == noErr;
  }
  std::string parent, name;
  if (!splitPath(path, parent, name)) return false;
  FSRef parentRef;
  if (!fsrefForPath(parent, &parentRef)) return false;
  FSCatalogInfo info;
  if (FSGetCatalogInfo(&parentRef, kFSCatInfoNodeID | kFSCatInfoVolume, &info, nullptr, nullptr,
                       nullptr) != noErr) {
    return false;
  }
  const std::string hfs = swapSeparators(name);
  // The name is a Pascal string, with its length in name[0] and at most 63 bytes after it.
  if (hfs.size() > 63) return false;
  std::memset(desc, 0, sizeof(*desc));
  desc->vRefNum = info.volume;
  desc->parID = static_cast<SInt32>(info.nodeID);
  desc->name[0] = static_cast<unsigned char>(hfs.size());
  std::memcpy(desc->name + 1, hfs.data(), hfs.size());
  return true;
}

bool pathForFSSpec(const void* fsspec, std::string& path) {
  const auto* desc = static_cast<const FSSpec*>(fsspec);
  FSRef ref;
  const OSErr err = FSpMakeFSRef(desc, &ref);
  if (err == noErr) return pathForFSRef(&ref, path);
  // Only "file not found" can mean a missing item in a folder that exists; other errors end the
  // search.
  if (err != fnfErr) return false;
  // A missing item in an existing folder: the folder is the desc's parID
  // with an empty name.
  FSSpec folder = *desc;
  folder.name[0] = 0;
  if (FSpMakeFSRef(&folder, &ref) != noErr) return false;
  std::string folderPath;
  if (!pathForFSRef(&ref, folderPath)) return false;
  const std::string name(reinterpret_cast<const char*>(desc->name + 1), desc->name[0]);
  if (name.empty()) return false;
  path = joinPath(folderPath, swapSeparators(name));
  return true;
}

void runRunLoop(double seconds) {
  // With a positive time the loop also returns as soon as it has handled one source, so the wait
  // can end before the time is up.
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, seconds > 0);
}

void* pushAutoreleasePool() { return NSAutoreleasePool::alloc()->init(); }

void popAutoreleasePool(void* pool) {
  if (pool != nullptr) static_cast<NSAutoreleasePool*>(pool)->drain();
}

// A window of the platform's event manager (XKTCreateWindow), owned by the
// host window and released with it; its event target receives the events
// that plug-ins send to the window.
intptr_t createNativeWindow(REALobjectStruct* /*window*/) {
  return reinterpret_cast<intptr_t>(XKTCreateWindow());
}

void releaseNativeWindow(intptr_t handle) {
  if (handle != 0) CFRelease(reinterpret_cast<WindowRef>(handle));
}

static std::string utf8Of(NSString* s) {
  if (s == nullptr) return "(null)";
  const char* text = s->UTF8String();
  return text != nullptr ? std::string(text) : std::string();
}

static std::string demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that cannot be demangled is shown as it is. The buffer was allocated with malloc, hence
  // free, which accepts null.
  std::string out = (status == 0 && d != nullptr) ? d : name;
  std::free(d);
  return out;
}

std::string describeException(std::exception_ptr e) {
  // Rethrows the exception so that the catch clauses can sort it by type; e must therefore hold an
  // exception. Platform exceptions are thrown as pointers, which the std::exception clause would
  // not catch.
  try {
    std::rethrow_exception(e);
  } catch (NSException* ex) {
    if (ex == nullptr) return "a null platform exception";
    return "platform exception " + utf8Of(ex->name()) + ": " + utf8Of(ex->reason());
  } catch (const std::exception& ex) {
    return "C++ exception " + demangled(typeid(ex).name()) + ": " + ex.what();
  } catch (...) {
    // Nothing can be read from an object of unknown type, so only the type name that the C++
    // runtime keeps is reported.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "C++ exception of type " + (type ? demangled(type->name()) : std::string("unknown"));
  }
}

}  // namespace xkt::host::glue
