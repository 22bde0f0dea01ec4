// A CardDAV address book (RFC 6352) as a Collection: a first sync through
// one addressbook-query with every card; changes through sync-collection
// (RFC 6578) with a PROPFIND Depth 1 listing for servers without it, cards
// through addressbook-multiget in bounded batches, writes with
// If-None-Match / If-Match. Discovery (RFC 6764) from a host, the
// server's URL, a principal or the address book itself.
#pragma once

#include "collection.h"
#include "http.h"

#include <string>
#include <vector>

namespace ab::accounts {

struct AddressBookInfo {
  std::string url;
  std::string displayName;
};

// Finds the user's address books from `url` (a bare host gets https://).
// Order: the URL itself when it is an address book; else its
// current-user-principal, or that of /.well-known/carddav; then the
// principal's addressbook-home-set, listed with Depth 1.
bool discoverAddressBooks(HttpClient& http, const std::string& url, std::vector<AddressBookInfo>& books,
                          std::string& error);

// The message for an HTTP status that is not what a request wanted.
std::string httpFailure(const std::string& what, const HttpResponse& r);

class CardDavCollection : public Collection {
 public:
  static constexpr size_t kMultigetBatch = 200;
  CardDavCollection(HttpClient& http, std::string url);
  Outcome changes(const std::optional<std::string>& token, Delta& out, std::string& error) override;
  // One addressbook-query for every card with its text; no token (the next
  // sync's listing gets it). A server that limits the query's answer is
  // listed too (and gives the token); one without the query is listed.
  Outcome everything(Delta& out, std::string& error) override;
  bool fetch(const std::vector<std::string>& hrefs, std::vector<FetchedCard>& out, std::string& error) override;
  WriteResult put(const std::string& href, const std::string& data, const std::string& ifMatch) override;
  WriteResult remove(const std::string& href, const std::string& ifMatch) override;
  std::string hrefFor(const std::string& cardUid) override;
  long requests() const override { return http_.requests(); }
  double waitedSeconds() const override { return http_.waitedSeconds(); }
  std::string location() const override { return url_; }

 private:
  Outcome listAll(Delta& out, std::string& error);
  // The path form of an href as this collection stores it.
  std::string normalize(const std::string& href) const;
  HttpClient& http_;
  std::string url_;
  std::string path_;  // the collection's path, ending in "/"
  bool syncCollection_ = true;  // until the server says otherwise
};

}  // namespace ab::accounts
