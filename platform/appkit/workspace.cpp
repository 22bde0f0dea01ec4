// NSWorkspace: URL opening through handlers the program registers.
#include <AppKit/AppKit.h>

#include <algorithm>
#include <cctype>

XKT_OBJC_CLASS_IMPL(NSWorkspace, NSObject,
                    {"openURL:", objc::imp<&NSWorkspace::openURL>()},
                    {"openFile:", objc::imp<&NSWorkspace::openFile>()})

namespace {
std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the step through unsigned char
  // for bytes above 0x7F.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

NSWorkspace* NSWorkspace::sharedWorkspace() {
  // The initializer runs once even if several threads make the first call together.
  static NSWorkspace* w = [] {
    NSWorkspace* x = alloc();
    x->makeImmortal_();
    return x;
  }();
  return w;
}

BOOL NSWorkspace::openURL(NSURL* url) {
  if (url == nullptr) return NO;
  const std::string& text = url->string_();
  // Text without a colon is taken whole as the scheme, because substr accepts npos as a length.
  const std::string scheme = lower(text.substr(0, text.find(':')));
  std::vector<std::function<BOOL(NSURL*)>> candidates;
  {
    // Matching handlers are copied under the lock and called after it is released, so a handler
    // may register or unregister without deadlocking on mutex_. In return, one removed in the
    // meantime can still be called.
    std::lock_guard<std::mutex> g(mutex_);
    // Newest first: a later registration gets the URL before an earlier one, which follows only if
    // the later one declines.
    for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it)
      if (it->scheme == scheme) candidates.push_back(it->fn);
  }
  for (const auto& fn : candidates)
    if (fn(url)) return YES;
  return NO;
}

BOOL NSWorkspace::openFile(NSString* path) {
  if (path == nullptr) return NO;
  Ref<NSURL> url = Ref<NSURL>::adopt(NSURL::alloc()->initFileURLWithPath(path));
  return openURL(url.get());
}

NSUInteger NSWorkspace::registerURLHandlerForScheme(NSString* scheme, std::function<BOOL(NSURL*)> handler) {
  if (scheme == nullptr || !handler) return 0;
  std::lock_guard<std::mutex> g(mutex_);
  const NSUInteger token = nextToken_++;
  // Stored in lower case, because openURL compares against a lowered scheme.
  handlers_.push_back(Handler{token, lower(scheme->stdString()), std::move(handler)});
  return token;
}

BOOL NSWorkspace::unregisterURLHandler(NSUInteger token) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = std::find_if(handlers_.begin(), handlers_.end(), [token](const Handler& h) { return h.token == token; });
  if (it == handlers_.end()) return NO;
  handlers_.erase(it);
  return YES;
}

extern "C" {

NSUInteger NSWorkspaceRegisterURLHandler(const char* scheme, NSWorkspaceURLHandler handler, void* context) {
  if (scheme == nullptr || handler == nullptr) return 0;
  Ref<NSString> s = Ref<NSString>::adopt(NSString::alloc()->initWithUTF8String(scheme));
  if (!s) return 0;
  // The context is captured as a bare pointer, so it must stay valid until the handler is
  // unregistered and any call already under way has ended.
  return NSWorkspace::sharedWorkspace()->registerURLHandlerForScheme(
      s.get(), [handler, context](NSURL* url) { return handler(url, context); });
}

BOOL NSWorkspaceUnregisterURLHandler(NSUInteger token) {
  return NSWorkspace::sharedWorkspace()->unregisterURLHandler(token);
}

}  // extern "C"
