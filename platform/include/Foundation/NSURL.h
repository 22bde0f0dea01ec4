// NSURL: an immutable URL, toll-free bridged with CFURL (CoreFoundation/CFURL.h).
//
// URLWithString accepts absolute URLs only (RFC 3986 syntax, scheme
// required) and answers nil for anything else. File URLs are
// "file:///path", the UTF-8 path percent-encoded where not URL-safe, with a
// trailing "/" for folders.
//
// Name mapping: selectors lose their colons and join keywords in camel case
// (+fileURLWithPath:isDirectory: -> static fileURLWithPathIsDirectory(path, dir),
// -URLByAppendingPathComponent: -> URLByAppendingPathComponent(c)). Factories
// and URLBy... answer autoreleased objects; alloc/init..., copy belong to the
// caller.
#pragma once

#include <CoreFoundation/CFURL.h>
#include <Foundation/NSObject.h>

#include <string>

class NSString;

class XKT_EXPORT NSURL : public __CFURL {
  XKT_OBJC_CLASS(NSURL)
 public:
  static NSURL* URLWithString(NSString* string);
  // Relative text resolved against base (RFC 3986 section 5); nil base is
  // URLWithString.
  static NSURL* URLWithStringRelativeToURL(NSString* string, NSURL* base);
  // A relative path is taken against the current directory; the trailing
  // "/" is added when the path names an existing folder.
  static NSURL* fileURLWithPath(NSString* path);
  static NSURL* fileURLWithPathIsDirectory(NSString* path, BOOL isDirectory);

  // Owned by the caller; nil (self released) for text that is no URL.
  NSURL* initWithString(NSString* string);
  NSURL* initFileURLWithPath(NSString* path);
  NSURL* initFileURLWithPathIsDirectory(NSString* path, BOOL isDirectory);

  NSString* absoluteString() const;
  // The percent-decoded path, without the trailing "/" (except for "/"); ""
  // when the URL has an authority and no path; nil for a URL whose path is
  // not hierarchical ("mailto:someone@example.com").
  NSString* path() const;
  NSString* scheme() const;
  // nil when the part is absent. host and user are percent-decoded; query
  // and fragment are as written.
  NSString* host() const;
  NSString* query() const;
  NSString* fragment() const;
  NSString* user() const;
  // The port number, or -1 when absent.
  NSInteger portNumber() const;
  // Everything after "scheme:".
  NSString* resourceSpecifier() const;
  BOOL isFileURL() const;
  BOOL hasDirectoryPath() const;
  // Of the decoded path: "c" for /a/b/c/, "/" for "/", "" with no path.
  NSString* lastPathComponent() const;
  // Characters after the last "." of the last component ("" when none, or
  // when the only "." starts the component).
  NSString* pathExtension() const;
  // The path's UTF-8 text for file-system calls; valid while the URL lives.
  const char* fileSystemRepresentation() const;

  // The component is percent-encoded and appended to the path (keeping query
  // and fragment). For file URLs a trailing "/" follows when the result
  // names an existing folder.
  NSURL* URLByAppendingPathComponent(NSString* component) const;
  NSURL* URLByAppendingPathComponentIsDirectory(NSString* component, BOOL isDirectory) const;
  // "file:///a/b/c" -> "file:///a/b/"; the root stays the root.
  NSURL* URLByDeletingLastPathComponent() const;
  NSURL* URLByAppendingPathExtension(NSString* extension) const;
  NSURL* URLByDeletingPathExtension() const;

  // Equal when the texts are equal.
  BOOL isEqual(const NSObject* other) const override;
  NSUInteger hash() const override;
  // The URL text.
  NSString* description() const override;
  // Immutable: copy answers self retained.
  NSObject* copy() const override;

  // C++ interface: the text, and the decoded path as path() gives it.
  const std::string& string_() const { return text_; }
  const std::string& decodedPath() const { return decodedPath_; }
  // Parses text; false (leaving the URL unchanged) when it is no absolute URL.
  bool parse_(const std::string& text);
  // A file URL from a decoded absolute path.
  void setFilePath_(const std::string& absolutePath, bool isDirectory);
  // nil when the text is no absolute URL. Owned by the caller.
  static NSURL* createWithText_(const std::string& text);
  static NSURL* createFileURL_(const std::string& path, bool isDirectory);

 protected:
  NSURL() = default;
  ~NSURL() override;

 private:
  struct Part {
    size_t begin = 0, length = 0;
    bool present = false;
  };
  std::string text_;
  Part scheme_, authority_, userinfo_, host_, port_, path_, query_, fragment_;
  std::string decodedPath_;  // the path percent-decoded, without its trailing "/"
  Ref<NSString> textString_;  // text_ as a string object, made by parse_
};
