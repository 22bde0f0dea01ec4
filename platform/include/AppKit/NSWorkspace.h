// NSWorkspace: opening URLs. There is no desktop here: openURL hands the URL
// to the handlers the program registered for its scheme (compared without
// regard to case), newest registration first, until one answers YES. It
// answers NO when no handler takes the URL. No shell or external program is
// ever started.
//
// Name mapping: selectors lose their colons (-openURL: -> openURL(url),
// -openFile: -> openFile(path)). Registration is a C++ extension
// (registerURLHandlerForScheme) with a C form (NSWorkspaceRegisterURLHandler).
#pragma once

#include <CoreFoundation/CFURL.h>
#include <Foundation/NSObject.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class NSString;
class NSURL;

class XKT_EXPORT NSWorkspace : public NSObject {
  XKT_OBJC_CLASS(NSWorkspace)
 public:
  static NSWorkspace* sharedWorkspace();

  // NO for nil, or when no handler took the URL. Handlers run on the calling
  // thread without any lock held (they may register or open URLs themselves).
  BOOL openURL(NSURL* url);
  // openURL with the file URL of the path.
  BOOL openFile(NSString* path);

  // Answers a token for unregisterURLHandler (never 0). Thread-safe.
  NSUInteger registerURLHandlerForScheme(NSString* scheme, std::function<BOOL(NSURL*)> handler);
  // NO when the token is unknown (already removed).
  BOOL unregisterURLHandler(NSUInteger token);

 protected:
  NSWorkspace() = default;
  ~NSWorkspace() override = default;

 private:
  struct Handler {
    NSUInteger token;
    std::string scheme;  // lower case
    std::function<BOOL(NSURL*)> fn;
  };
  std::mutex mutex_;
  std::vector<Handler> handlers_;
  NSUInteger nextToken_ = 1;
};

extern "C" {
typedef BOOL (*NSWorkspaceURLHandler)(CFURLRef url, void* context);
// C form of registerURLHandlerForScheme; answers the token (0 for a NULL
// scheme or handler).
XKT_EXPORT NSUInteger NSWorkspaceRegisterURLHandler(const char* scheme, NSWorkspaceURLHandler handler,
                                                    void* context);
XKT_EXPORT BOOL NSWorkspaceUnregisterURLHandler(NSUInteger token);
}
