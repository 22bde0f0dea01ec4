/*
 * Sends HTTP requests through one libcurl handle per client and follows redirects by hand, so that
 * each hop is checked before credentials are attached. send vets the URL with allowed, sets every
 * option afresh and runs the transfer, during which onHeader and onBody fill the response or feed
 * the caller's sink. The URL helpers go through libcurl's own parser, so the checks read a URL
 * much as the transfer will. One process-wide flag stops all clients. The handle and the counters
 * are unguarded, so a client serves one thread at a time.
 */
#include "http.h"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace ab::accounts {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// Copies one part of a URL and frees libcurl's string. A part the URL lacks, such as a port that
// is not written out, comes back empty.
std::string part(CURLU* u, CURLUPart p) {
  char* s = nullptr;
  if (curl_url_get(u, p, &s, 0) != CURLUE_OK || !s) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

UrlPtr parse(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

// Where an answer's body goes: to the sink while the status is 207, else
// into the response.
struct BodyTarget {
  CURL* curl;
  std::string* body;
  // The pointer is set in send, but the function behind it may be empty, as in the overload
  // without a sink; onBody tests both.
  const HttpClient::BodySink* sink;
};

// libcurl calls this for each piece of the body and takes a return value other than the piece's
// size as a failure. Answering 0 when the sink refuses is therefore what ends the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<BodyTarget*>(user);
  if (t->sink && *t->sink) {
    // The status line comes before the body, so the code is already known here. It is asked for on
    // each piece, so an error or redirect answer never reaches the sink.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 207) return (*t->sink)(data, size * n) ? size * n : 0;
  }
  t->body->append(data, size * n);
  return size * n;
}

// Called once per header line, line ending included. "ETag: abc" is stored as "etag" with the
// value "abc"; when a name repeats, the last value wins. Lines without a colon, such as the blank
// one that ends the headers, are skipped.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    h->clear();  // a new response (after 100 Continue)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value = line.substr(colon + 1);
  auto trim = [](std::string& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    s.erase(0, i);
  };
  trim(value);
  (*h)[name] = value;
  return size * n;
}

// Set by abortAll and never cleared, so no client can send again in this process. Atomic because
// transfers on other threads read it.
std::atomic<bool> gAborted{false};

// libcurl calls this regularly during a transfer; a nonzero answer makes curl_easy_perform return
// with an error.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return gAborted.load() ? 1 : 0; }

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpClient::HttpClient(std::string user, std::string password, bool allowHttp)
    : user_(std::move(user)), password_(std::move(password)), allowHttp_(allowHttp) {
  globalInit();
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  // The password does not linger in freed memory.
  std::fill(password_.begin(), password_.end(), '\0');
}

std::string HttpClient::resolve(const std::string& base, const std::string& href) {
  UrlPtr u = parse(base);
  if (!u) return {};
  if (curl_url_set(u.get(), CURLUPART_URL, href.c_str(), 0) != CURLUE_OK) return {};
  char* s = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &s, 0) != CURLUE_OK) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

std::string HttpClient::origin(const std::string& url) {
  UrlPtr u = parse(url);
  if (!u) return {};
  std::string scheme = part(u.get(), CURLUPART_SCHEME);
  std::string host = part(u.get(), CURLUPART_HOST);
  std::string port = part(u.get(), CURLUPART_PORT);
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

void HttpClient::abortAll() { gAborted = true; }
bool HttpClient::aborted() { return gAborted.load(); }
void HttpClient::initialize() { globalInit(); }

// Judges by the text of the host alone, without a name lookup.
bool HttpClient::isLoopbackUrl(const std::string& url) {
  UrlPtr u = parse(url);
  if (!u) return false;
  std::string host = part(u.get(), CURLUPART_HOST);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Runs before every hop, not just the first, so a redirect target meets the same rules as the URL
// the caller gave.
bool HttpClient::allowed(const std::string& url, std::string& error) const {
  UrlPtr u = parse(url);
  if (!u) {
    error = "not a valid URL: " + url;
    return false;
  }
  if (!part(u.get(), CURLUPART_USER).empty()) {
    error = "the URL must not carry a user name or password (use the account's settings)";
    return false;
  }
  std::string scheme = part(u.get(), CURLUPART_SCHEME);
  if (scheme == "https") return true;
  if (scheme == "http") {
    if (allowHttp_ || isLoopbackUrl(url)) return true;
    error = "plain http to " + origin(url) +
            " is refused (the password would travel unencrypted); use https, or set allow_http = true";
    return false;
  }
  error = "only http and https URLs can be used: " + url;
  return false;
}

bool HttpClient::send(const std::string& method, const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers, HttpResponse& out, std::string& error) {
  return send(method, url, body, headers, out, error, BodySink());
}

bool HttpClient::send(const std::string& method, const std::string& url0, const std::string& body,
                      const std::vector<std::string>& headers, HttpResponse& out, std::string& error,
                      const BodySink& sink) {
  CURL* c = static_cast<CURL*>(curl_);
  if (!c) {
    error = "cannot start the HTTP library";
    return false;
  }
  std::string url = url0;
  std::string firstOrigin = origin(url0);
  // Six requests at most: the first and up to five redirects.
  for (int hop = 0; hop < 6; ++hop) {
    if (!allowed(url, error)) return false;
    out = HttpResponse();
    // Clears the options but keeps open connections, so the next request can reuse one. Everything
    // needed must be set again below.
    curl_easy_reset(c);
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // A name with nothing after the colon removes that header, so libcurl does not hold the body
    // back waiting for a 100 Continue.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // POSTFIELDS alone would make this a POST; CUSTOMREQUEST keeps the method's own name. The
    // named methods get a body even when it is empty. libcurl does not copy the data, so body must
    // outlive the transfer.
    if (!body.empty() || method == "PUT" || method == "REPORT" || method == "PROPFIND") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    BodyTarget target{c, &out.body, &sink};
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    // Together with the next line: a transfer slower than one byte per second for 60 seconds is
    // given up. There is no limit on total time, so long answers may finish.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    // Compressed answers where they cross a network; on loopback the
    // transfer costs nothing and compressing costs the server (Radicale:
    // a tenth of a first sync's time).
    if (!isLoopbackUrl(url)) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (!user_.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(c, CURLOPT_USERNAME, user_.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, password_.c_str());
    }
    // Without this libcurl never calls onProgress, and abortAll could not stop a running transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    // Nothing has been sent yet, so this hop is not counted in requests_.
    if (gAborted) {
      curl_slist_free_all(list);
      error = origin(url) + ": the program is ending";
      return false;
    }
    char curlErr[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curlErr);
    ++requests_;
    auto started = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(c);
    waited_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
      // The buffer holds the detailed message when libcurl wrote one; otherwise the general text
      // for the code is used.
      error = origin(url) + ": " + (curlErr[0] ? curlErr : curl_easy_strerror(rc));
      return false;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    out.url = url;
    bool redirect = out.status == 301 || out.status == 302 || out.status == 303 || out.status == 307 ||
                    out.status == 308;
    std::string location = out.header("location");
    if (!redirect || location.empty()) return true;
    // Location may be relative, so it is resolved against the URL of this hop, not the first one.
    std::string next = resolve(url, location);
    // Only redirects on the same server are followed, so the password
    // goes nowhere else; others are answered as they are.
    if (next.empty() || origin(next) != firstOrigin) return true;
    url = next;
  }
  error = origin(url0) + ": too many redirects";
  return false;
}

}  // namespace ab::accounts
