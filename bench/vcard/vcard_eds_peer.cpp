// The desktop contacts service's vCard reader and writer (EVCard/EContact of
// libebook-contacts), run by bench_vcard as the peer of our reader and
// writer, one fresh process per measurement.
//
//   vcard_eds_peer read|write CORPUS.vcf REPEATS
//
// read   splits the file into cards, makes an EContact of each with
//        e_contact_new_from_vcard and reads every attribute: group, name,
//        every value (decoded too where the line has an ENCODING) and every
//        parameter's name and values: the work our reader does when it
//        builds the full value model.
// write  reads the corpus as above (untimed), then e_vcard_to_string
//        (vCard 3.0) for every card.
// Prints "cards N" and then one line "seconds S" per repetition; the first
// is the cold figure of the process, the others are warm.
#include <libebook-contacts/libebook-contacts.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile unsigned long gSink;

// Offsets and lengths of the BEGIN:VCARD ... END:VCARD blocks.
struct Span {
  size_t off, len;
};

std::vector<Span> split(const std::string& d) {
  std::vector<Span> out;
  size_t pos = 0;
  for (;;) {
    size_t b = d.find("BEGIN:VCARD", pos);
    if (b == std::string::npos) break;
    size_t e = d.find("END:VCARD", b);
    if (e == std::string::npos) break;
    e += 9;
    if (e < d.size() && d[e] == '\r') ++e;
    if (e < d.size() && d[e] == '\n') ++e;
    out.push_back({b, e - b});
    pos = e;
  }
  return out;
}

unsigned long readEvery(EContact* c) {
  unsigned long s = 0;
  for (GList* a = e_vcard_get_attributes(E_VCARD(c)); a; a = a->next) {
    auto* attr = static_cast<EVCardAttribute*>(a->data);
    const char* g = e_vcard_attribute_get_group(attr);
    s += g ? std::strlen(g) : 0;
    s += std::strlen(e_vcard_attribute_get_name(attr));
    bool encoded = false;
    for (GList* p = e_vcard_attribute_get_params(attr); p; p = p->next) {
      auto* param = static_cast<EVCardAttributeParam*>(p->data);
      const char* pn = e_vcard_attribute_param_get_name(param);
      s += std::strlen(pn);
      if (g_ascii_strcasecmp(pn, EVC_ENCODING) == 0) encoded = true;
      for (GList* v = e_vcard_attribute_param_get_values(param); v; v = v->next)
        s += std::strlen(static_cast<const char*>(v->data));
    }
    for (GList* v = e_vcard_attribute_get_values(attr); v; v = v->next)
      s += std::strlen(static_cast<const char*>(v->data));
    if (encoded)
      for (GList* v = e_vcard_attribute_get_values_decoded(attr); v; v = v->next)
        s += static_cast<GString*>(v->data)->len;
  }
  return s;
}

// Every card of `data` as an EContact with all its attributes read.
std::vector<EContact*> readAll(std::string& data) {
  std::vector<EContact*> out;
  std::vector<Span> spans = split(data);
  out.reserve(spans.size());
  unsigned long s = 0;
  for (const Span& sp : spans) {
    // The parser wants a terminated string: end the card in place.
    char* end = data.data() + sp.off + sp.len;
    char saved = *end;
    *end = '\0';
    EContact* c = e_contact_new_from_vcard(data.data() + sp.off);
    *end = saved;
    s += readEvery(c);
    out.push_back(c);
  }
  gSink = s;
  return out;
}

void freeAll(std::vector<EContact*>& cs) {
  for (EContact* c : cs) g_object_unref(c);
  cs.clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s read|write CORPUS.vcf REPEATS\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  int repeats = std::max(1, std::atoi(argv[3]));
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  // The last card is ended in place on the string's own terminator.
  std::string data = ss.str();

  std::vector<EContact*> contacts;
  if (mode == "read") {
    for (int r = 0; r < repeats; ++r) {
      auto t0 = Clock::now();
      contacts = readAll(data);
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (r == 0) std::printf("cards %zu\n", contacts.size());
      std::printf("seconds %.9f\n", secs);
      freeAll(contacts);
    }
    return 0;
  }
  if (mode == "write") {
    contacts = readAll(data);
    std::printf("cards %zu\n", contacts.size());
    for (int r = 0; r < repeats; ++r) {
      auto t0 = Clock::now();
      unsigned long bytes = 0;
      for (EContact* c : contacts) {
        char* text = e_vcard_to_string(E_VCARD(c), EVC_FORMAT_VCARD_30);
        bytes += std::strlen(text);
        g_free(text);
      }
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      gSink = bytes;
      std::printf("seconds %.9f\n", secs);
    }
    freeAll(contacts);
    return 0;
  }
  std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], mode.c_str());
  return 2;
}
