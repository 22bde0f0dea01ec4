/*
 * Talks to a CardDAV server through HttpClient: finds a user's address books, then lists, fetches,
 * writes and deletes the cards of one collection. Requests with an XML answer go through
 * streamed(), which hands each parsed response to a lambda of the caller; the caller then judges
 * the HTTP status. A Delta names cards by normalized path, either with their text or by ETag
 * alone, and the latter can be passed to fetch(). The token in a Delta goes into the next call of
 * changes(). CardDavCollection remembers in syncCollection_ that a server refused the sync report,
 * and from then on lists ETags instead.
 */
#include "carddav.h"

#include "davxml.h"

#include <curl/curl.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace ab::accounts {

namespace {

const std::vector<std::string> kXmlHeaders = {"Content-Type: application/xml; charset=utf-8"};

std::vector<std::string> withDepth(const char* depth) {
  std::vector<std::string> h = kXmlHeaders;
  h.push_back(std::string("Depth: ") + depth);
  return h;
}

// Answers an empty string for a URL libcurl cannot parse. Percent escapes stay as they are,
// because no decoding flag is passed, so the result can be compared with paths taken from other
// URLs.
std::string pathOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK && p) {
      out = p;
      curl_free(p);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Sends a request whose 207 answer is parsed as it arrives, each response
// handed to `each` (so no answer is held whole). False on a transport
// failure or when a 207 answer is not a multistatus (`error` says why); any
// other status is the caller's to judge, in `r`.
bool streamed(HttpClient& http, const char* method, const std::string& url, const std::string& body,
              const char* depth, const MultistatusReader::OnResponse& each, HttpResponse& r,
              std::optional<std::string>* token, std::string& error) {
  MultistatusReader reader(each);
  bool bad = false;
  // A parse error makes the callback return false to stop the transfer, which may make send() fail
  // too. That is why bad is tested before sent below: the message then names the malformed answer
  // and not the broken-off transfer.
  bool sent = http.send(method, url, body, withDepth(depth), r, error, [&](const char* d, size_t n) {
    if (!reader.feed(d, n)) bad = true;
    return !bad;
  });
  if (bad || (sent && r.status == 207 && !reader.finish(error))) {
    error = HttpClient::origin(url) + ": " + std::string(method) + " " + pathOf(url) +
            ": the server's answer is not a WebDAV multistatus";
    return false;
  }
  if (!sent) return false;
  if (token) *token = reader.syncToken();
  return true;
}

// Collects the whole answer in ms, which suits the short answers of discovery. After a failure r
// still holds the status, which discoverAddressBooks needs to tell a 401 from other errors.
bool propfind(HttpClient& http, const std::string& url, const char* depth, const std::vector<std::string>& props,
              Multistatus& ms, HttpResponse& r, std::string& error) {
  ms = Multistatus();
  auto each = [&ms](DavResponse&& x) { ms.responses.push_back(std::move(x)); };
  if (!streamed(http, "PROPFIND", url, propfindBody(props), depth, each, r, &ms.syncToken, error)) return false;
  if (r.status != 207) {
    error = httpFailure("PROPFIND " + pathOf(url), r);
    return false;
  }
  return true;
}

// A REPORT the server does not offer (or not for this collection).
bool refusedReport(long status) {
  // 401 is left out on purpose: it concerns the login and not the report, so callers must not fall
  // back to another request because of it.
  return status == 400 || status == 403 || status == 405 || status == 415 || status == 501;
}

// Percent-encodes what may not stand in a path segment.
std::string encodeSegment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: isalnum is undefined for negative values, and c >> 4 has to stay
  // within 0 to 15 to index hex. A space (0x20) becomes "%20", and a slash becomes "%2F", so a UID
  // cannot add a path segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '@' || c == '+') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Puts the server's origin in front of each message. For a 401 the request named by `what` is left
// out, since the login is at fault whatever was asked.
std::string httpFailure(const std::string& what, const HttpResponse& r) {
  std::string origin = HttpClient::origin(r.url);
  switch (r.status) {
    case 401: return origin + ": the server refused the user name or password (HTTP 401)";
    case 403: return origin + ": " + what + " is not allowed for this user (HTTP 403)";
    case 404: return origin + ": " + what + ": not found (HTTP 404)";
    default: return origin + ": " + what + " failed (HTTP " + std::to_string(r.status) + ")";
  }
}

// Tries up to four places in turn: the given URL, the well-known path, the principal, and the home
// set with its direct children. Each step runs only if the ones before it have not settled the
// matter. When one of the first three answers with an address book, that single book is the
// result.
bool discoverAddressBooks(HttpClient& http, const std::string& url0, std::vector<AddressBookInfo>& books,
                          std::string& error) {
  books.clear();
  std::string url = url0;
  if (url.find("://") == std::string::npos) url = "https://" + url;
  if (pathOf(url).empty()) url += "/";
  const std::vector<std::string> props = {"d:resourcetype", "d:current-user-principal", "c:addressbook-home-set",
                                          "d:displayname"};
  Multistatus ms;
  HttpResponse r;
  std::string firstError;
  std::vector<std::string> principal, home;
  // Returns true at the first address book found. Otherwise it keeps the first non-empty principal
  // and home set, so later answers do not replace earlier ones.
  auto take = [&](const std::string& base, const Multistatus& m) -> bool {
    for (const auto& resp : m.responses) {
      if (resp.isAddressBook) {
        books.push_back({HttpClient::resolve(base, resp.href), resp.displayName});
        return true;
      }
      if (principal.empty()) principal = resp.principal;
      if (home.empty()) home = resp.homeSet;
    }
    return false;
  };
  std::string base = url;
  if (propfind(http, url, "0", props, ms, r, error)) {
    // Hrefs are resolved against the address in the response, which can differ from the one asked
    // for after a redirect.
    base = r.url;
    if (take(base, ms)) return true;
  } else {
    if (r.status == 401) return false;  // the credentials are wrong: no point going on
    firstError = error;
  }
  // A failure here other than 401 does not end the search by itself; with no home set and no
  // principal known, the check further down reports it.
  if (principal.empty() && home.empty()) {
    std::string wk = HttpClient::resolve(url, "/.well-known/carddav");
    if (propfind(http, wk, "0", props, ms, r, error)) {
      base = r.url;
      if (take(base, ms)) return true;
    } else if (r.status == 401) {
      return false;
    }
  }
  if (home.empty() && !principal.empty()) {
    std::string p = HttpClient::resolve(base, principal.front());
    if (!propfind(http, p, "0", props, ms, r, error)) return false;
    base = r.url;
    if (take(base, ms)) return true;
  }
  if (home.empty()) {
    // The error from the URL the caller gave is preferred to one from the well-known path, which
    // the caller never entered.
    error = firstError.empty() ? HttpClient::origin(url) + ": no CardDAV address books found at " + url : firstError;
    return false;
  }
  std::string h = HttpClient::resolve(base, home.front());
  if (!propfind(http, h, "1", props, ms, r, error)) return false;
  for (const auto& resp : ms.responses)
    if (resp.isAddressBook) books.push_back({HttpClient::resolve(r.url, resp.href), resp.displayName});
  if (books.empty()) {
    error = HttpClient::origin(url) + ": the user has no CardDAV address books";
    return false;
  }
  return true;
}

CardDavCollection::CardDavCollection(HttpClient& http, std::string url) : http_(http), url_(std::move(url)) {
  // The closing slash matters when references are resolved: "1.vcf" against "/ab/book" gives
  // "/ab/1.vcf", but against "/ab/book/" it gives "/ab/book/1.vcf".
  if (url_.empty() || url_.back() != '/') url_ += '/';
  path_ = pathOf(url_);
}

// Reduces the forms of an href to one path, so that hrefs can serve as keys and be compared with
// path_: a full URL ending in "/ab/1.vcf" and the bare path both give "/ab/1.vcf". An href that
// cannot be resolved is returned unchanged.
std::string CardDavCollection::normalize(const std::string& href) const {
  // A plain absolute path (what servers send for each card) is its own
  // form; only URLs, relative references and dot segments need resolving.
  bool plain = !href.empty() && href[0] == '/' && href.find("//") == std::string::npos &&
               href.find("/.") == std::string::npos && href.find_first_of("?#\\") == std::string::npos &&
               std::all_of(href.begin(), href.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (plain) return href;
  std::string abs = HttpClient::resolve(url_, href);
  return abs.empty() ? href : pathOf(abs);
}

std::string CardDavCollection::hrefFor(const std::string& cardUid) {
  return path_ + encodeSegment(cardUid) + ".vcf";
}

Outcome CardDavCollection::listAll(Delta& out, std::string& error) {
  HttpResponse r;
  Delta d;
  d.full = true;
  auto each = [&](DavResponse&& resp) {
    std::string href = normalize(resp.href);
    // The collection lists itself at depth 1, so it is left out along with nested collections and
    // entries without an ETag, which could not be checked for changes later.
    if (href == path_ || resp.isCollection || resp.etag.empty()) return;
    d.changed.push_back({std::move(href), std::move(resp.etag)});
  };
  if (!streamed(http_, "PROPFIND", url_, propfindBody({"d:getetag", "d:resourcetype"}), "1", each, r, nullptr, error))
    return Outcome::Failed;
  if (r.status != 207) {
    error = httpFailure("PROPFIND " + path_, r);
    return Outcome::Failed;
  }
  out = std::move(d);
  return Outcome::Ok;
}

Outcome CardDavCollection::changes(const std::optional<std::string>& token, Delta& out, std::string& error) {
  if (!syncCollection_) return listAll(out, error);
  Delta d;
  // Without a token the report names every card, so the caller gets a full listing and not a
  // difference.
  d.full = !token || token->empty();
  std::string current = token.value_or("");
  // Both containers span all rounds, and an href moves between them so that the latest answer
  // wins: a card changed in round 1 and answered with 404 in round 2 ends up in removed alone.
  std::set<std::string> removed;
  std::map<std::string, std::string> changed;
  // A server that answers part of the changes (507 on the collection in
  // the answer) hands a token to go on from.
  for (int round = 0; round < 10000; ++round) {
    HttpResponse r;
    bool truncated = false;
    auto each = [&](DavResponse&& resp) {
      std::string href = normalize(resp.href);
      if (href == path_) {
        if (resp.status == 507) truncated = true;
        return;
      }
      if (resp.status == 404) {
        changed.erase(href);
        removed.insert(href);
      } else if (!resp.etag.empty()) {
        removed.erase(href);
        // A server may send the text unasked: such a card is listed by
        // Delta::cards alone.
        if (resp.hasAddressData) {
          changed.erase(href);
          d.cards.push_back({std::move(href), std::move(resp.etag), std::move(resp.addressData), false});
        } else {
          changed[href] = std::move(resp.etag);
        }
      }
    };
    std::optional<std::string> next;
    if (!streamed(http_, "REPORT", url_, syncCollectionBody(current), "0", each, r, &next, error))
      return Outcome::Failed;
    // This test must come before refusedReport, which also accepts 403. Otherwise a token the
    // server no longer takes would be read as a missing report and switch sync-collection off for
    // this object.
    if ((r.status == 403 || r.status == 409) && hasDavError(r.body, "valid-sync-token")) return Outcome::InvalidToken;
    if (r.status == 401) {
      error = httpFailure("REPORT sync-collection", r);
      return Outcome::Failed;
    }
    if (refusedReport(r.status)) {
      // No sync-collection here: list the ETags instead.
      syncCollection_ = false;
      // The caller receives a full listing without a token here, even if it passed a token in.
      return listAll(out, error);
    }
    if (r.status != 207) {
      error = httpFailure("REPORT sync-collection", r);
      return Outcome::Failed;
    }
    // Without a new token neither the next round nor the next sync would know where to go on from.
    if (!next) {
      error = HttpClient::origin(url_) + ": the server's sync-collection answer has no sync-token";
      return Outcome::Failed;
    }
    current = std::move(*next);
    if (!truncated) break;
  }
  // A card sent in one round of a truncated answer and gone in a later one.
  if (!removed.empty()) std::erase_if(d.cards, [&](const FetchedCard& c) { return removed.count(c.href) != 0; });
  d.changed.reserve(changed.size());
  for (auto& [h, e] : changed) d.changed.push_back({h, e});
  d.removed.assign(removed.begin(), removed.end());
  d.token = current;
  out = std::move(d);
  return Outcome::Ok;
}

Outcome CardDavCollection::everything(Delta& out, std::string& error) {
  // One addressbook-query with every card's ETag and text: the least a
  // server is asked for them (no token to compute). The token is left to
  // the next sync, whose ETag listing also catches what changed since.
  HttpResponse r;
  Delta d;
  d.full = true;
  bool truncated = false;
  auto each = [&](DavResponse&& resp) {
    std::string href = normalize(resp.href);
    if (href == path_ || resp.isCollection) {
      if (resp.status == 507) truncated = true;
      return;
    }
    if (resp.status == 404 || resp.etag.empty()) return;
    // A card that came without its text is still named in changed, so the caller can fetch it.
    if (resp.hasAddressData)
      d.cards.push_back({std::move(href), std::move(resp.etag), std::move(resp.addressData), false});
    else
      d.changed.push_back({std::move(href), std::move(resp.etag)});
  };
  if (!streamed(http_, "REPORT", url_, addressbookQueryBody(), "1", each, r, nullptr, error)) return Outcome::Failed;
  if (r.status == 401 || (r.status != 207 && !refusedReport(r.status))) {
    error = httpFailure("REPORT addressbook-query", r);
    return Outcome::Failed;
  }
  // By now the status is either 207 or a refusal, as everything else has returned above.
  if (r.status != 207) return changes(std::nullopt, out, error);  // no query here: the listing, then fetches
  if (truncated) {
    // The server limits what a query answers (507 on the collection): the
    // listing names every card; those that came with the query at the
    // ETag listed are kept, the others fetched.
    Delta all;
    Outcome oc = changes(std::nullopt, all, error);
    if (oc != Outcome::Ok) return oc;
    // The views point into the strings of `all`, so `all` may be altered only after the last
    // lookup in `listed`.
    std::unordered_map<std::string_view, std::string_view> listed;
    for (const auto& c : all.cards) listed.emplace(c.href, c.etag);
    for (const auto& i : all.changed) listed.emplace(i.href, i.etag);
    std::unordered_set<std::string> kept;
    // If the query gave a card at ETag "e1" and the listing says "e2", the text is dropped and the
    // card stays in the listing's result. A card the listing does not name is dropped as well.
    std::erase_if(d.cards, [&](const FetchedCard& c) {
      auto it = listed.find(c.href);
      if (it == listed.end() || it->second != c.etag) return true;
      kept.insert(c.href);
      return false;
    });
    std::erase_if(all.changed, [&](const RemoteItem& i) { return kept.count(i.href) != 0; });
    std::erase_if(all.cards, [&](const FetchedCard& c) { return kept.count(c.href) != 0; });
    for (auto& c : all.cards) d.cards.push_back(std::move(c));
    // The listing replaces the query's own ETag entries, because it is complete where the query
    // was cut short.
    d.changed = std::move(all.changed);
    d.token = std::move(all.token);
  }
  // changes() may have cleared syncCollection_ just above, so this is read last: a token is due
  // only if none came and the server has not refused the report.
  d.tokenDue = !d.token && syncCollection_;
  out = std::move(d);
  return Outcome::Ok;
}

// Asks for the cards in batches: if kMultigetBatch were 100, 250 hrefs would go out as 100, 100
// and 50. On failure the cards of earlier batches stay in `out`, even though the result is false.
bool CardDavCollection::fetch(const std::vector<std::string>& hrefs, std::vector<FetchedCard>& out,
                              std::string& error) {
  for (size_t i = 0; i < hrefs.size(); i += kMultigetBatch) {
    std::vector<std::string> batch(hrefs.begin() + static_cast<long>(i),
                                   hrefs.begin() + static_cast<long>(std::min(hrefs.size(), i + kMultigetBatch)));
    HttpResponse r;
    std::set<std::string> seen;
    size_t had = out.size();
    auto each = [&](DavResponse&& resp) {
      FetchedCard c;
      c.href = normalize(resp.href);
      seen.insert(c.href);
      if (resp.status == 404 || !resp.hasAddressData) {
        c.missing = true;
      } else {
        c.etag = std::move(resp.etag);
        c.data = std::move(resp.addressData);
      }
      out.push_back(std::move(c));
    };
    bool ok = streamed(http_, "REPORT", url_, multigetBody(batch), "1", each, r, nullptr, error);
    if (ok && r.status != 207) {
      error = httpFailure("REPORT addressbook-multiget", r);
      ok = false;
    }
    if (!ok) {
      out.resize(had);  // nothing of a failed batch
      return false;
    }
    // A server that leaves an href out of its answer has no such card.
    for (const auto& h : batch)
      if (!seen.count(normalize(h))) out.push_back({normalize(h), {}, {}, true});
  }
  return true;
}

WriteResult CardDavCollection::put(const std::string& href, const std::string& data, const std::string& ifMatch) {
  WriteResult w;
  // An empty ifMatch means create: the server is to refuse if the resource exists. Otherwise it is
  // to refuse if the ETag has moved on. Either refusal arrives as 412 and becomes a Conflict.
  std::vector<std::string> h = {"Content-Type: text/vcard; charset=utf-8",
                                ifMatch.empty() ? std::string("If-None-Match: *") : "If-Match: " + ifMatch};
  HttpResponse r;
  std::string url = HttpClient::resolve(url_, href);
  if (!http_.send("PUT", url, data, h, r, w.error)) return w;
  if (r.status == 412) {
    w.outcome = Outcome::Conflict;
  } else if (r.status >= 200 && r.status < 300) {
    w.outcome = Outcome::Ok;
    // An Ok result can carry an empty etag. Passing that back as ifMatch would ask for a create,
    // not an update.
    w.etag = r.header("etag");
    if (w.etag.rfind("W/", 0) == 0) w.etag.clear();  // a weak ETag cannot be matched
  } else {
    w.error = httpFailure("PUT " + href, r);
    // Marks the statuses that turn down this request or its content, such as 413 for a body that
    // is too large. A 401 or a 500 leaves the flag unset here.
    w.refused = r.status == 400 || r.status == 403 || r.status == 413 || r.status == 415 || r.status == 422;
  }
  return w;
}

WriteResult CardDavCollection::remove(const std::string& href, const std::string& ifMatch) {
  WriteResult w;
  std::vector<std::string> h;
  // With an empty ifMatch the delete is unconditional and removes whatever state the card is in.
  if (!ifMatch.empty()) h.push_back("If-Match: " + ifMatch);
  HttpResponse r;
  if (!http_.send("DELETE", HttpClient::resolve(url_, href), "", h, r, w.error)) return w;
  if (r.status == 412) w.outcome = Outcome::Conflict;
  else if ((r.status >= 200 && r.status < 300) || r.status == 404) w.outcome = Outcome::Ok;
  else w.error = httpFailure("DELETE " + href, r);
  return w;
}

}  // namespace ab::accounts
