/*
 * Reads WebDAV multistatus answers as a stream and builds the XML bodies of the CardDAV requests.
 * Bytes given to feed() drive libxml2 callbacks, which find the parser's State through its
 * _private pointer; State tracks the open elements and hands over each response as its element
 * closes. Properties are gathered per propstat and merged into the response only if that propstat
 * succeeded. finish() must follow the last feed(), since only it can tell that the document was
 * complete; responses handed over earlier are provisional until then. Short error bodies go
 * through a separate tree parse instead.
 */
#include "davxml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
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

// Gives null for an empty body, for one too long for the int length xmlReadMemory() takes, and for
// malformed XML. NONET keeps the parser from fetching anything over the network.
DocPtr parse(const std::string& body) {
  if (body.empty() || body.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  return DocPtr(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE));
}

// Compares the namespace URI and not the prefix, since a server may choose any prefix. A null node
// is simply no match, so callers can pass the result of a failed lookup.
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

// Looks at direct children only and returns the first match; a null parent gives null.
const xmlNode* child(const xmlNode* parent, const char* ns, const char* name) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (is(c, ns, name)) return c;
  return nullptr;
}

}  // namespace

// Reads the number after the first space: "HTTP/1.1 404 Not Found" gives 404, as atoi() stops at
// the next space. A line without a space, or without digits after it, gives 0.
int statusCode(const std::string& line) {
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return 0;
  return std::atoi(line.c_str() + sp + 1);
}

namespace {

// The elements a multistatus reader looks at; the rest are Other.
enum class Tag : unsigned char {
  Other, Multistatus, Response, Href, Status, Propstat, Prop, SyncToken, Etag, AddressData, Resourcetype,
  Collection, Addressbook, DisplayName, Principal, HomeSet, ReportSet, SyncCollection
};

// An element without a namespace, or with a known local name in a foreign namespace, becomes
// Other. It still takes a place on the path, so depths stay right around unknown elements.
Tag tagOf(const xmlChar* uri, const xmlChar* local) {
  const char* ns = reinterpret_cast<const char*>(uri);
  const char* n = reinterpret_cast<const char*>(local);
  if (!ns || !n) return Tag::Other;
  if (std::strcmp(ns, kDav) == 0) {
    static const std::pair<const char*, Tag> dav[] = {
        {"multistatus", Tag::Multistatus}, {"response", Tag::Response},
        {"href", Tag::Href}, {"status", Tag::Status},
        {"propstat", Tag::Propstat}, {"prop", Tag::Prop},
        {"sync-token", Tag::SyncToken}, {"getetag", Tag::Etag},
        {"resourcetype", Tag::Resourcetype}, {"collection", Tag::Collection},
        {"displayname", Tag::DisplayName}, {"current-user-principal", Tag::Principal},
        {"supported-report-set", Tag::ReportSet}, {"sync-collection", Tag::SyncCollection}};
    for (const auto& [name, t] : dav)
      if (std::strcmp(n, name) == 0) return t;
  } else if (std::strcmp(ns, kCard) == 0) {
    if (std::strcmp(n, "address-data") == 0) return Tag::AddressData;
    if (std::strcmp(n, "addressbook") == 0) return Tag::Addressbook;
    if (std::strcmp(n, "addressbook-home-set") == 0) return Tag::HomeSet;
  }
  return Tag::Other;
}

void quiet(void*, xmlErrorPtr) {}

}  // namespace

// The reader's state, driven by libxml2's SAX2 callbacks on a push parser:
// the answer is parsed as its bytes arrive and never becomes a tree.
struct MultistatusReader::State {
  OnResponse onResponse;
  xmlParserCtxtPtr ctxt = nullptr;
  // The open elements from the root inwards. Its size is the depth, with multistatus at 1, while
  // at() takes an index from 0: at(1, Tag::Response) asks about the element at depth 2.
  std::vector<Tag> path;
  std::string text;      // character data of the innermost element
  DavResponse resp;      // the response being read
  // Kept apart from resp because a propstat's status may come after its properties; until the
  // propstat closes it is not known whether they count.
  DavResponse props;     // the properties of the propstat being read
  int propstatStatus = 200;
  bool rootSeen = false, notMultistatus = false;
  std::optional<std::string> syncToken;
  size_t responses = 0;

  bool at(size_t depth, Tag t) const { return path.size() > depth && path[depth] == t; }

  void start(Tag k) {
    if (path.empty()) {
      if (k != Tag::Multistatus) {
        notMultistatus = true;
        xmlStopParser(ctxt);
        return;
      }
      rootSeen = true;
    }
    path.push_back(k);
    // Clearing at each start and end tag leaves only the text since the last tag, so the
    // indentation before a value element does not end up in its value.
    text.clear();
    size_t d = path.size();
    if (d == 2 && k == Tag::Response) resp = DavResponse();
    if (d == 3 && k == Tag::Propstat && at(1, Tag::Response)) {
      props = DavResponse();
      propstatStatus = 200;
    }
    // Set at the start tag, so an empty address-data element still counts as having been sent.
    if (d == 5 && k == Tag::AddressData && at(3, Tag::Prop)) props.hasAddressData = true;
    if (d == 6 && at(4, Tag::Resourcetype)) {
      if (k == Tag::Collection) props.isCollection = true;
      if (k == Tag::Addressbook) props.isAddressBook = true;
    }
    // The depth test is open-ended because sync-collection is nested in further elements below
    // supported-report-set, at depth 8 in a standard answer.
    if (d >= 6 && at(4, Tag::ReportSet) && k == Tag::SyncCollection) props.syncSupported = true;
  }

  // Values are taken when an element closes, while it is still the last entry of path; the pop
  // therefore comes at the end. The order of the branches does not matter to a value's meaning,
  // but the depth does: a sync-token at depth 2 belongs to the whole answer, one at depth 5 is a
  // property of a single response.
  void end() {
    if (path.empty()) return;
    const Tag k = path.back();
    size_t d = path.size();
    if (d == 2 && k == Tag::SyncToken) {
      syncToken = trim(text);
    } else if (d == 3 && at(1, Tag::Response) && k == Tag::Href) {
      // The first href names the response; further ones in the same response are ignored.
      if (resp.href.empty()) resp.href = trim(text);
    } else if (d == 3 && at(1, Tag::Response) && k == Tag::Status) {
      resp.status = statusCode(trim(text));
    } else if (d == 4 && at(2, Tag::Propstat) && k == Tag::Status) {
      propstatStatus = statusCode(trim(text));
    } else if (d == 5 && at(3, Tag::Prop)) {
      if (k == Tag::Etag) props.etag = trim(text);
      else if (k == Tag::AddressData) props.addressData = std::move(text);
      else if (k == Tag::DisplayName) props.displayName = trim(text);
      else if (k == Tag::SyncToken) props.syncToken = trim(text);
    } else if (d == 6 && at(4, Tag::Principal) && k == Tag::Href) {
      props.principal.push_back(trim(text));
    } else if (d == 6 && at(4, Tag::HomeSet) && k == Tag::Href) {
      props.homeSet.push_back(trim(text));
    } else if (d == 3 && k == Tag::Propstat && at(1, Tag::Response)) {
      // A propstat with status 404 lists properties the server does not have, so its contents are
      // dropped. Among successful ones, an empty value does not replace one an earlier propstat
      // gave, and the flags only ever turn on.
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
      props = DavResponse();
    } else if (d == 2 && k == Tag::Response) {
      // A response without an href is neither delivered nor counted.
      if (!resp.href.empty()) {
        ++responses;
        onResponse(std::move(resp));
      }
      resp = DavResponse();
    }
    path.pop_back();
    text.clear();
  }

  // Character data is kept only where a value is read (depth 3 to 6), so
  // indentation between elements costs nothing.
  void characters(const xmlChar* ch, int len) {
    // Depth 2 is needed for the sync-token directly below the root. The parser may deliver one
    // value in several pieces, hence append.
    if (path.size() >= 2 && path.size() <= 6) text.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
  }
};

namespace {

// The reader of the answer's own parser context; null for the contexts
// libxml2 makes to replay what an entity stands for, so nothing an entity
// declared in the document holds (text or elements) enters the answer.
MultistatusReader::State* stateOf(void* ctx) {
  auto* c = static_cast<xmlParserCtxtPtr>(ctx);
  auto* s = c ? static_cast<MultistatusReader::State*>(c->_private) : nullptr;
  // A context that carries the same _private pointer but is not the reader's own fails the first
  // comparison; more than one input on the stack means that an entity's content is being read.
  return s && s->ctxt == c && c->inputNr <= 1 ? s : nullptr;
}

void onStart(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar* uri, int, const xmlChar**, int, int,
             const xmlChar**) {
  if (auto* s = stateOf(ctx)) s->start(tagOf(uri, local));
}
void onEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  if (auto* s = stateOf(ctx)) s->end();
}
// A DAV answer has no use for entities of its own; one that declares any
// is refused before it is expanded (a few declarations can stand for
// gigabytes of text).
void onEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  auto* c = static_cast<xmlParserCtxtPtr>(ctx);
  // Reads _private directly instead of calling stateOf(), so that a declaration met in a nested
  // input also marks the answer as refused.
  if (auto* s = c ? static_cast<MultistatusReader::State*>(c->_private) : nullptr) s->notMultistatus = true;
  xmlStopParser(c);
}
void onText(void* ctx, const xmlChar* ch, int len) {
  if (auto* s = stateOf(ctx)) s->characters(ch, len);
}

}  // namespace

MultistatusReader::MultistatusReader(OnResponse onResponse) : s_(std::make_unique<State>()) {
  s_->onResponse = std::move(onResponse);
  // The default SAX2 handlers read a document type declaration; elements
  // and text come here, and a declared entity ends the parse.
  xmlSAXHandler h;
  // Fills in the default handlers, so it must run before the assignments below or it would
  // overwrite them.
  xmlSAXVersion(&h, 2);
  h.startElementNs = onStart;
  h.endElementNs = onEnd;
  h.characters = onText;
  // Text in a CDATA section takes the same path as plain text, so a card may be sent either way.
  h.cdataBlock = onText;
  h.ignorableWhitespace = onText;
  h.reference = nullptr;
  h.entityDecl = onEntityDecl;
  h.comment = nullptr;
  h.processingInstruction = nullptr;
  h.serror = quiet;
  h.error = nullptr;
  h.warning = nullptr;
  // The null user data makes libxml2 pass the parser context itself to the callbacks, which
  // stateOf() depends on. The library copies the handler table, so h may go out of scope. If
  // creation fails, feed() and finish() return false.
  s_->ctxt = xmlCreatePushParserCtxt(&h, nullptr, nullptr, 0, nullptr);
  if (s_->ctxt) {
    s_->ctxt->_private = s_.get();
    xmlCtxtUseOptions(s_->ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  }
}

MultistatusReader::~MultistatusReader() {
  if (!s_->ctxt) return;
  // The default handlers still create a document for the declaration, and xmlFreeParserCtxt() does
  // not free it. It has to be released while the context can still be read.
  if (s_->ctxt->myDoc) xmlFreeDoc(s_->ctxt->myDoc);
  xmlFreeParserCtxt(s_->ctxt);
}

// Returns false once the answer cannot be used, so the caller can stop reading. That state is
// permanent: further calls return false too.
bool MultistatusReader::feed(const char* data, size_t n) {
  if (!s_->ctxt || s_->notMultistatus || s_->ctxt->disableSAX) return false;
  while (n > 0) {
    // xmlParseChunk() takes an int length, so large input goes in pieces of at most 1 MiB; 2.5 MiB
    // takes three calls.
    int part = static_cast<int>(std::min<size_t>(n, 1 << 20));
    // An error code alone does not end the read, because libxml2 also reports problems that leave
    // the document well-formed.
    if (xmlParseChunk(s_->ctxt, data, part, 0) != 0 && !s_->ctxt->wellFormed) return false;
    if (s_->notMultistatus) return false;
    data += part;
    n -= static_cast<size_t>(part);
  }
  return true;
}

bool MultistatusReader::finish(std::string& error) {
  error = "the server's answer is not a WebDAV multistatus";
  if (!s_->ctxt || s_->notMultistatus) return false;
  // The terminating call makes the parser report a document that was cut off, which feed() alone
  // accepts as input still to come.
  xmlParseChunk(s_->ctxt, nullptr, 0, 1);
  if (!s_->ctxt->wellFormed || !s_->rootSeen) return false;
  error.clear();
  return true;
}

const std::optional<std::string>& MultistatusReader::syncToken() const { return s_->syncToken; }
size_t MultistatusReader::responses() const { return s_->responses; }

bool parseMultistatus(const std::string& body, Multistatus& out, std::string& error) {
  out = Multistatus();
  MultistatusReader reader([&out](DavResponse&& r) { out.responses.push_back(std::move(r)); });
  bool ok = reader.feed(body.data(), body.size()) && reader.finish(error);
  if (!ok) {
    // Responses read before the failure are thrown away, so callers do not get a partial list. The
    // message is set here because feed() reports none.
    out = Multistatus();
    error = "the server's answer is not a WebDAV multistatus";
    return false;
  }
  out.syncToken = reader.syncToken();
  return true;
}

// Tells whether the body is a DAV: error element with the named condition as a direct child, as
// when a server rejects a token with valid-sync-token. An empty or malformed body gives false.
bool hasDavError(const std::string& body, const char* name) {
  DocPtr doc = parse(body);
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  return is(root, kDav, "error") && child(root, kDav, name) != nullptr;
}

// Builds the result in one pass, so the ampersands it adds are not escaped again. Apostrophes pass
// unchanged, which suits element text and double-quoted attributes.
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

// An empty token gives an empty sync-token element, the form that asks for an initial sync. Only
// ETags are requested, so card texts need a separate request.
std::string syncCollectionBody(const std::string& token) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<d:sync-collection xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\">"
                     "<d:sync-token>") + xmlEscape(token) + "</d:sync-token>"
         "<d:sync-level>1</d:sync-level>"
         "<d:prop><d:getetag/></d:prop>"
         "</d:sync-collection>";
}

std::string addressbookQueryBody() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<c:addressbook-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\">"
         "<d:prop><d:getetag/><c:address-data/></d:prop></c:addressbook-query>";
}

// Hrefs are escaped because a path may contain an ampersand. The list is not split here; keeping
// it to a bounded size is up to the caller.
std::string multigetBody(const std::vector<std::string>& hrefList) {
  std::string b =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<c:addressbook-multiget xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\">"
      "<d:prop><d:getetag/><c:address-data/></d:prop>";
  for (const auto& h : hrefList) b += "<d:href>" + xmlEscape(h) + "</d:href>";
  b += "</c:addressbook-multiget>";
  return b;
}

// Names go in unescaped and must carry one of the two prefixes declared here, such as "d:getetag"
// or "c:addressbook-home-set".
std::string propfindBody(const std::vector<std::string>& props) {
  std::string b =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:prop>";
  for (const auto& p : props) b += "<" + p + "/>";
  b += "</d:prop></d:propfind>";
  return b;
}

}  // namespace ab::accounts
