#include "davxml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace ab::accounts {

namespace {

constexpr const char* kDav = "DAV:";
constexpr const char* kCard = "urn:ietf:params:xml:ns:carddav";

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

DocPtr parse(const std::string& body) {
  if (body.empty() || body.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  return DocPtr(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE));
}

bool is(const xmlNode* n, const char* ns, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         std::strcmp(reinterpret_cast<const char*>(n->ns->href), ns) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

std::string trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

const xmlNode* child(const xmlNode* parent, const char* ns, const char* name) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (is(c, ns, name)) return c;
  return nullptr;
}

}  // namespace

int statusCode(const std::string& line) {
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return 0;
  return std::atoi(line.c_str() + sp + 1);
}

namespace {

// The multistatus is read as a stream (xmlTextReader), so an answer with
// every card of a large book never becomes one tree in memory.
struct ReaderFree {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

// Element names on the way down, as "<namespace> <local name>".
std::string key(const char* ns, const char* name) { return std::string(ns) + " " + name; }

const std::string kMultistatus = key(kDav, "multistatus"), kResponse = key(kDav, "response"),
                  kHref = key(kDav, "href"), kStatus = key(kDav, "status"), kPropstat = key(kDav, "propstat"),
                  kProp = key(kDav, "prop"), kSyncToken = key(kDav, "sync-token"), kEtag = key(kDav, "getetag"),
                  kAddressData = key(kCard, "address-data"), kResourcetype = key(kDav, "resourcetype"),
                  kCollection = key(kDav, "collection"), kAddressbook = key(kCard, "addressbook"),
                  kDisplayName = key(kDav, "displayname"), kPrincipal = key(kDav, "current-user-principal"),
                  kHomeSet = key(kCard, "addressbook-home-set"), kReportSet = key(kDav, "supported-report-set"),
                  kSyncCollection = key(kDav, "sync-collection");

}  // namespace

bool parseMultistatus(const std::string& body, Multistatus& out, std::string& error) {
  out = Multistatus();
  error = "the server's answer is not a WebDAV multistatus";
  if (body.empty() || body.size() > static_cast<size_t>(INT32_MAX)) return false;
  std::unique_ptr<xmlTextReader, ReaderFree> rd(
      xmlReaderForMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE));
  if (!rd) return false;
  std::vector<std::string> path;
  std::string text;          // character data of the innermost element
  DavResponse resp;          // the response being read
  DavResponse props;         // the properties of the propstat being read
  int propstatStatus = 200;
  bool rootSeen = false;
  auto at = [&](size_t depth, const std::string& k) { return path.size() > depth && path[depth] == k; };
  int rc;
  while ((rc = xmlTextReaderRead(rd.get())) == 1) {
    int type = xmlTextReaderNodeType(rd.get());
    if (type == XML_READER_TYPE_ELEMENT) {
      const char* ns = reinterpret_cast<const char*>(xmlTextReaderConstNamespaceUri(rd.get()));
      const char* name = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(rd.get()));
      std::string k = key(ns ? ns : "", name ? name : "");
      if (path.empty()) {
        if (k != kMultistatus) return false;
        rootSeen = true;
      }
      path.push_back(k);
      text.clear();
      size_t d = path.size();
      if (d == 2 && k == kResponse) resp = DavResponse();
      if (d == 3 && k == kPropstat && at(1, kResponse)) {
        props = DavResponse();
        propstatStatus = 200;
      }
      if (d == 6 && at(4, kResourcetype)) {
        if (k == kCollection) props.isCollection = true;
        if (k == kAddressbook) props.isAddressBook = true;
      }
      if (d >= 6 && at(4, kReportSet) && k == kSyncCollection) props.syncSupported = true;
      if (xmlTextReaderIsEmptyElement(rd.get())) {
        path.pop_back();
        if (d == 5 && k == kAddressData && at(3, kProp)) props.hasAddressData = true;
      }
      continue;
    }
    if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
        type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE) {
      if (const xmlChar* v = xmlTextReaderConstValue(rd.get())) text += reinterpret_cast<const char*>(v);
      continue;
    }
    if (type != XML_READER_TYPE_END_ELEMENT || path.empty()) continue;
    const std::string k = path.back();
    size_t d = path.size();
    if (d == 2 && k == kSyncToken) {
      out.syncToken = trim(text);
    } else if (d == 3 && at(1, kResponse) && k == kHref) {
      if (resp.href.empty()) resp.href = trim(text);
    } else if (d == 3 && at(1, kResponse) && k == kStatus) {
      resp.status = statusCode(trim(text));
    } else if (d == 4 && at(2, kPropstat) && k == kStatus) {
      propstatStatus = statusCode(trim(text));
    } else if (d == 5 && at(3, kProp)) {
      if (k == kEtag) props.etag = trim(text);
      else if (k == kAddressData) {
        props.hasAddressData = true;
        props.addressData = std::move(text);
      } else if (k == kDisplayName) props.displayName = trim(text);
      else if (k == kSyncToken) props.syncToken = trim(text);
    } else if (d == 6 && at(4, kPrincipal) && k == kHref) {
      props.principal.push_back(trim(text));
    } else if (d == 6 && at(4, kHomeSet) && k == kHref) {
      props.homeSet.push_back(trim(text));
    } else if (d == 3 && k == kPropstat && at(1, kResponse)) {
      if (propstatStatus >= 200 && propstatStatus <= 299) {
        if (!props.etag.empty()) resp.etag = std::move(props.etag);
        if (props.hasAddressData) {
          resp.hasAddressData = true;
          resp.addressData = std::move(props.addressData);
        }
        resp.isCollection = resp.isCollection || props.isCollection;
        resp.isAddressBook = resp.isAddressBook || props.isAddressBook;
        if (!props.displayName.empty()) resp.displayName = std::move(props.displayName);
        if (!props.syncToken.empty()) resp.syncToken = std::move(props.syncToken);
        if (!props.principal.empty()) resp.principal = std::move(props.principal);
        if (!props.homeSet.empty()) resp.homeSet = std::move(props.homeSet);
        resp.syncSupported = resp.syncSupported || props.syncSupported;
      }
    } else if (d == 2 && k == kResponse) {
      if (!resp.href.empty()) out.responses.push_back(std::move(resp));
    }
    path.pop_back();
    text.clear();
  }
  if (rc != 0 || !rootSeen) return false;
  error.clear();
  return true;
}

bool hasDavError(const std::string& body, const char* name) {
  DocPtr doc = parse(body);
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  return is(root, kDav, "error") && child(root, kDav, name) != nullptr;
}

std::string xmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string syncCollectionBody(const std::string& token, bool withCards) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<d:sync-collection xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\">"
                     "<d:sync-token>") + xmlEscape(token) + "</d:sync-token>"
         "<d:sync-level>1</d:sync-level>"
         "<d:prop><d:getetag/>" + (withCards ? "<c:address-data/>" : "") + "</d:prop>"
         "</d:sync-collection>";
}

std::string addressbookQueryBody() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<c:addressbook-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\">"
         "<d:prop><d:getetag/><c:address-data/></d:prop></c:addressbook-query>";
}

std::string multigetBody(const std::vector<std::string>& hrefList) {
  std::string b =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<c:addressbook-multiget xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\">"
      "<d:prop><d:getetag/><c:address-data/></d:prop>";
  for (const auto& h : hrefList) b += "<d:href>" + xmlEscape(h) + "</d:href>";
  b += "</c:addressbook-multiget>";
  return b;
}

std::string propfindBody(const std::vector<std::string>& props) {
  std::string b =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:prop>";
  for (const auto& p : props) b += "<" + p + "/>";
  b += "</d:prop></d:propfind>";
  return b;
}

}  // namespace ab::accounts
