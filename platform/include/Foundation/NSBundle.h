// NSBundle: the Foundation face of CFBundle (CoreFoundation/CFBundle.h, where
// the folder layout and loading rules are described). A CFBundleRef is an
// NSBundle.
//
// Name mapping: selectors lose their colons (+bundleWithPath: ->
// static bundleWithPath(path), -loadAndReturnError: -> loadAndReturnError(err)).
// Factories answer autoreleased objects; alloc/init... belong to the caller.
#pragma once

#include <CoreFoundation/CFBundle.h>
#include <Foundation/NSObject.h>

#include <mutex>
#include <string>

class NSString;
class NSURL;
class NSError;

class XKT_EXPORT NSBundle : public __CFBundle {
  XKT_OBJC_CLASS(NSBundle)
 public:
  // nil when the path names no existing folder. The same folder answers the
  // same bundle while it lives.
  static NSBundle* bundleWithPath(NSString* path);
  static NSBundle* bundleWithURL(NSURL* url);

  // Owned by the caller: the existing bundle of the folder (retained, self
  // released) or self; nil when the folder does not exist.
  NSBundle* initWithPath(NSString* path);
  NSBundle* initWithURL(NSURL* url);

  NSString* bundlePath() const;
  NSURL* bundleURL() const;
  // nil when there is no executable file.
  NSString* executablePath() const;
  NSURL* executableURL() const;
  NSString* bundleIdentifier() const;

  BOOL isLoaded() const;
  BOOL load();
  // On failure *error receives an autoreleased NSError.
  BOOL loadAndReturnError(NSError** error);
  BOOL unload();

  NSString* description() const override;
  void release() override;

  // C++ interface.
  // Owned by the caller; nil when the folder does not exist.
  static NSBundle* createForPath_(const std::string& path);
  const std::string& path_() const { return path_s_; }
  // Empty when there is no executable file.
  std::string executablePath_() const;
  // Loads; on failure answers false and sets *message.
  bool load_(std::string* message);
  void* symbol_(const char* name);

 protected:
  NSBundle() = default;
  ~NSBundle() override;

 private:
  std::string path_s_;
  mutable std::mutex mutex_;
  void* handle_ = nullptr;
  Ref<NSString> identifier_;  // read from Info.plist when the bundle is made
};
