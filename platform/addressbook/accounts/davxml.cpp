#include "davxml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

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

std::string text(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content) out += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_ELEMENT_NODE) {
      out += text(c);
    }
  }
  return out;
}

std::string trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

template <class F>
void each(const xmlNode* parent, const char* ns, const char* name, F&& f) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (is(c, ns, name)) f(c);
}

const xmlNode* child(const xmlNode* parent, const char* ns, const char* name) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (is(c, ns, name)) return c;
  return nullptr;
}

std::vector<std::string> hrefs(const xmlNode* n) {
  std::vector<std::string> out;
  each(n, kDav, "href", [&](const xmlNode* h) { out.push_back(trim(text(h))); });
  return out;
}

void readProps(const xmlNode* prop, DavResponse& r) {
  for (const xmlNode* p = prop->children; p; p = p->next) {
    if (p->type != XML_ELEMENT_NODE) continue;
    if (is(p, kDav, "getetag")) {
      r.etag = trim(text(p));
    } else if (is(p, kCard, "address-data")) {
      r.hasAddressData = true;
      r.addressData = text(p);
    } else if (is(p, kDav, "resourcetype")) {
      r.isCollection = child(p, kDav, "collection") != nullptr;
      r.isAddressBook = child(p, kCard, "addressbook") != nullptr;
    } else if (is(p, kDav, "displayname")) {
      r.displayName = trim(text(p));
    } else if (is(p, kDav, "current-user-principal")) {
      r.principal = hrefs(p);
    } else if (is(p, kCard, "addressbook-home-set")) {
      r.homeSet = hrefs(p);
    } else if (is(p, kDav, "supported-report-set")) {
      each(p, kDav, "supported-report", [&](const xmlNode* s) {
        const xmlNode* rep = child(s, kDav, "report");
        if (child(rep, kDav, "sync-collection")) r.syncSupported = true;
      });
    }
  }
}

}  // namespace

int statusCode(const std::string& line) {
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return 0;
  return std::atoi(line.c_str() + sp + 1);
}

bool parseMultistatus(const std::string& body, Multistatus& out, std::string& error) {
  out = Multistatus();
  DocPtr doc = parse(body);
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!is(root, kDav, "multistatus")) {
    error = "the server's answer is not a WebDAV multistatus";
    return false;
  }
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (is(c, kDav, "sync-token")) {
      out.syncToken = trim(text(c));
      continue;
    }
    if (!is(c, kDav, "response")) continue;
    DavResponse r;
    std::vector<std::string> hs = hrefs(c);
    if (hs.empty()) continue;
    r.href = hs.front();
    if (const xmlNode* st = child(c, kDav, "status")) r.status = statusCode(trim(text(st)));
    each(c, kDav, "propstat", [&](const xmlNode* ps) {
      const xmlNode* st = child(ps, kDav, "status");
      int code = st ? statusCode(trim(text(st))) : 200;
      if (code < 200 || code > 299) return;
      if (const xmlNode* prop = child(ps, kDav, "prop")) readProps(prop, r);
    });
    out.responses.push_back(std::move(r));
  }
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
