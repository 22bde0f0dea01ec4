// HTTP for CardDAV through libcurl: one connection reused per client, TLS
// verification on, basic authentication, redirects followed on the same
// host only (the credentials never go elsewhere). Plain http is refused
// for hosts that are not loopback unless the account allows it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ab::accounts {

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string url;                             // after redirects
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class HttpClient {
 public:
  HttpClient(std::string user, std::string password, bool allowHttp);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request; false and the reason on a transport failure (no
  // answer, TLS, refused URL). Any answer, errors included, is true.
  bool send(const std::string& method, const std::string& url, const std::string& body,
            const std::vector<std::string>& headers, HttpResponse& out, std::string& error);
  // The same, but the body of a 207 answer goes to `sink` as it arrives
  // (HttpResponse::body stays empty then); other answers are kept in the
  // body as usual. A sink that answers false ends the transfer (send
  // answers false; the sink knows why).
  using BodySink = std::function<bool(const char* data, size_t n)>;
  bool send(const std::string& method, const std::string& url, const std::string& body,
            const std::vector<std::string>& headers, HttpResponse& out, std::string& error, const BodySink& sink);

  // Requests sent so far (benchmarks count them), and the seconds spent
  // waiting for their answers (sending, the server's work, receiving).
  long requests() const { return requests_; }
  double waitedSeconds() const { return waited_; }

  // `href` (absolute, or a path) resolved against `base`; "" when invalid.
  static std::string resolve(const std::string& base, const std::string& href);
  // Scheme, host and port of a URL ("https://h:1"), "" when invalid.
  static std::string origin(const std::string& url);
  static bool isLoopbackUrl(const std::string& url);
  // Makes every transfer under way in the process end at once (the
  // process is ending); later sends fail.
  static void abortAll();
  static bool aborted();
  // Sets up libcurl (and its TLS library) once per process; done by the
  // first client, and by whoever must register exit handlers after it.
  static void initialize();

 private:
  bool allowed(const std::string& url, std::string& error) const;
  void* curl_ = nullptr;
  std::string user_, password_;
  bool allowHttp_;
  long requests_ = 0;
  double waited_ = 0;
};

}  // namespace ab::accounts
