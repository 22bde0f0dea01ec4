// CFURL: toll-free bridged with NSURL (a CFURLRef points at an NSURL, see
// Foundation/NSURL.h). Functions with Create or Copy in their name answer
// objects owned by the caller; CFURLGetString answers a borrowed string.
//
// File URLs are "file:///path" (no host), the UTF-8 bytes of the path
// percent-encoded where they are not URL-safe; a folder's URL ends in "/".
// Only POSIX paths are supported: any other path style answers NULL.
//
// Name mapping: the C functions keep the platform's names and C linkage.
#pragma once

#include <CoreFoundation/CFBase.h>

struct FSRef;

class XKT_EXPORT __CFURL : public NSObject {
 protected:
  __CFURL() = default;
  ~__CFURL() override = default;
};
typedef const __CFURL* CFURLRef;

typedef enum : CFIndex {
  kCFURLPOSIXPathStyle = 0,
} CFURLPathStyle;

extern "C" {

// A URL from text (RFC 3986, absolute, scheme required); NULL when the text
// is no URL. baseURL is used for relative text when given.
XKT_EXPORT CFURLRef CFURLCreateWithString(CFAllocatorRef allocator, CFStringRef string,
                                          CFURLRef baseURL);
// A file URL from a POSIX path. A relative path is taken against the current
// directory. isDirectory adds the trailing "/".
XKT_EXPORT CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                                  CFURLPathStyle pathStyle, Boolean isDirectory);
XKT_EXPORT CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator,
                                                            const UInt8* buffer, CFIndex length,
                                                            Boolean isDirectory);
// The percent-decoded path without its trailing "/" (except for "/").
XKT_EXPORT CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle pathStyle);
// The decoded path as NUL-terminated UTF-8; false when it does not fit in
// maxBufLen bytes (NUL included) or the URL is not a file URL.
XKT_EXPORT Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase,
                                                    UInt8* buffer, CFIndex maxBufLen);
// The URL of the item an FSRef names (Carbon/Carbon.h); NULL when it no
// longer exists.
XKT_EXPORT CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef* fsRef);
// false when the URL is no file URL or names nothing that exists.
XKT_EXPORT Boolean CFURLGetFSRef(CFURLRef url, FSRef* fsRef);
XKT_EXPORT CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url,
                                                          CFStringRef pathComponent,
                                                          Boolean isDirectory);
XKT_EXPORT CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef allocator,
                                                             CFURLRef url);
XKT_EXPORT CFURLRef CFURLCreateCopyAppendingPathExtension(CFAllocatorRef allocator, CFURLRef url,
                                                          CFStringRef extension);
XKT_EXPORT CFURLRef CFURLCreateCopyDeletingPathExtension(CFAllocatorRef allocator, CFURLRef url);
XKT_EXPORT CFStringRef CFURLCopyLastPathComponent(CFURLRef url);
XKT_EXPORT CFStringRef CFURLCopyPathExtension(CFURLRef url);
XKT_EXPORT CFStringRef CFURLCopyScheme(CFURLRef url);
XKT_EXPORT CFStringRef CFURLCopyHostName(CFURLRef url);
// The whole URL text, borrowed.
XKT_EXPORT CFStringRef CFURLGetString(CFURLRef url);
XKT_EXPORT Boolean CFURLHasDirectoryPath(CFURLRef url);

}  // extern "C"
