// WebDAV / CardDAV XML (RFC 4918, 6352, 6578) through libxml2, namespace
// aware: elements are matched by namespace URI and local name, whatever
// prefix (or default namespace) the server uses. Network access and entity
// substitution are off in the parser.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ab::accounts {

// One <response> of a multistatus, with the properties of its 200 propstat.
struct DavResponse {
  std::string href;           // as sent (percent-encoded path or URL)
  int status = 0;             // the response's own status line, 0 if none
  std::string etag;           // getetag, quotes kept
  bool hasAddressData = false;
  std::string addressData;    // CARDDAV:address-data
  bool isCollection = false;
  bool isAddressBook = false;  // resourcetype holds CARDDAV:addressbook
  std::string displayName;
  std::vector<std::string> principal;  // current-user-principal hrefs
  std::vector<std::string> homeSet;    // addressbook-home-set hrefs
  bool syncSupported = false;          // supported-report-set has sync-collection
  std::string syncToken;               // the DAV:sync-token property (PROPFIND)
};

struct Multistatus {
  std::vector<DavResponse> responses;
  std::optional<std::string> syncToken;
};

// Reads a multistatus as it arrives: feed() the bytes as they come; each
// <response> goes to `onResponse` as soon as it is closed, so neither the
// whole answer nor a tree of it is held.
class MultistatusReader {
 public:
  using OnResponse = std::function<void(DavResponse&&)>;
  explicit MultistatusReader(OnResponse onResponse);
  ~MultistatusReader();
  MultistatusReader(const MultistatusReader&) = delete;
  MultistatusReader& operator=(const MultistatusReader&) = delete;
  // False once the bytes so far are not (the start of) a multistatus.
  bool feed(const char* data, size_t n);
  // After the last bytes: false with the reason when the answer was not a
  // whole multistatus.
  bool finish(std::string& error);
  // The report's own DAV:sync-token (RFC 6578), when it had one.
  const std::optional<std::string>& syncToken() const;
  size_t responses() const;  // handed to onResponse so far
  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Parses a whole 207 body; false with the reason when it is not a multistatus.
bool parseMultistatus(const std::string& body, Multistatus& out, std::string& error);

// True when `body` is a DAV:error holding the DAV: precondition `name`
// (e.g. "valid-sync-token").
bool hasDavError(const std::string& body, const char* name);

// The status code of an HTTP status line ("HTTP/1.1 404 Not Found" -> 404).
int statusCode(const std::string& line);

// Text escaped for XML character data.
std::string xmlEscape(const std::string& s);

// Request bodies.
// The hrefs and ETags changed since `token` ("": all of them).
std::string syncCollectionBody(const std::string& token);
// Every card of the collection, with its ETag.
std::string addressbookQueryBody();
std::string multigetBody(const std::vector<std::string>& hrefs);
std::string propfindBody(const std::vector<std::string>& props);  // "D:getetag" style names

}  // namespace ab::accounts
