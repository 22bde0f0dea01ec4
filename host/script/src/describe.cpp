// The interpreter's own classes and modules as a table, for
// `xkt describe --builtins` (and so for the class reference).
#include <xkt/script/run.h>

#include <string>
#include <vector>

#include "delegates.h"
#include "natives.h"
#include "streams.h"

namespace xkt::script {

namespace {

// Parameters are named by their kind, as the signature letters give them.
std::string signatureText(const char* sig) {
  struct P {
    std::string name, type;
    bool optional;
  };
  std::vector<P> ps;
  // Once the bar is seen the flag stays set, so each later letter is optional: "S|I" reads "text
  // As String, Optional n As Integer".
  bool optional = false;
  for (const char* p = sig; *p; ++p) {
    if (*p == '|') {
      optional = true;
      continue;
    }
    // A letter without a case of its own keeps this name and type, so it reads as "value As
    // Variant".
    P q{"value", "Variant", optional};
    switch (*p) {
      case 'S': q.name = "text", q.type = "String"; break;
      case 'I': q.name = "n", q.type = "Integer"; break;
      case 'D': q.name = "x", q.type = "Double"; break;
      case 'B': q.name = "flag", q.type = "Boolean"; break;
      case 'A': q.name = "items", q.type = "Variant()"; break;
      case 'O': q.name = "obj", q.type = "Object"; break;
      case 'E': q.name = "element", q.type = "T"; break;
      default: break;
    }
    ps.push_back(q);
  }
  std::string out;
  for (size_t k = 0; k < ps.size(); ++k) {
    int same = 0, index = 0;
    // Names that occur more than once get a number by position: "SSI" gives text1, text2 and n.
    // The total must be known first, since the first of several already needs its number.
    for (size_t j = 0; j < ps.size(); ++j)
      if (ps[j].name == ps[k].name) {
        ++same;
        if (j <= k) ++index;
      }
    if (k) out += ", ";
    if (ps[k].optional) out += "Optional ";
    out += ps[k].name + (same > 1 ? std::to_string(index) : std::string()) + " As " + ps[k].type;
  }
  return out;
}

// Builds one readable line from a table entry, such as "Name(text As String) As Integer". The
// owner is passed in because some result types are shown as the owner itself.
std::string declaration(const NativeMethod& m, const std::string& owner) {
  std::string d = m.name;
  std::string params = signatureText(m.sig);
  // A property without parameters is shown without parentheses, while a method without parameters
  // keeps its empty pair.
  if (!params.empty() || !m.property) d += "(" + params + ")";
  // No result type in the table: the element type of an array, else the
  // class itself (FolderItem.Item).
  std::string ret = m.ret == nullptr ? (owner == "T()" ? std::string("T") : owner) : m.ret == &types::Void ? std::string() : m.ret->name;
  // An empty text here means the Void type, so no "As" part is written. A result type called
  // "array" is replaced by the owner's name, which for arrays is "T()".
  if (!ret.empty()) d += " As " + (ret == "array" ? owner : ret);
  if (m.assign) d += "  (assignable)";
  return d;
}

// Only quotes and backslashes are escaped and other bytes are copied as they are, so the text
// passed in must hold no control characters.
std::string json(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string describeBuiltinsJson() {
  struct Entry {
    NativeClass* cls;
    const char* shownAs;
    bool module;
  };
  const Entry entries[] = {
      {&dictionaryClass(), "Dictionary", false}, {&dateClass(), "Date", false},
      {&memoryBlockClass(), "MemoryBlock", false}, {&folderItemClass(), "FolderItem", false},
      {&arrayClass(), "T()", false},             {&delegateClass(), "Delegate", false},
      {&timerClass(), "Timer", false},
      {&textInputStreamClass(), "TextInputStream", false}, {&textOutputStreamClass(), "TextOutputStream", false},
      {&binaryStreamClass(), "BinaryStream", false},
      {&systemModule(), "System", true},         {nativeModuleNamed("stdout"), "StdOut", true},
      {nativeModuleNamed("stderr"), "StdErr", true}, {nativeModuleNamed("stdin"), "StdIn", true},
  };
  std::string o = "[";
  bool firstClass = true;
  for (const Entry& e : entries) {
    o += firstClass ? "\n" : ",\n";
    firstClass = false;
    o += "  {\"name\": " + json(e.shownAs) + ", \"module\": " + (e.module ? "true" : "false");
    // A class without a construct function gets no "constructor" key at all, so a reader of the
    // JSON must treat the key as optional.
    if (e.cls->construct) o += ", \"constructor\": " + json(std::string("Constructor(") + signatureText(e.cls->ctorSig) + ")");
    std::string inst, shared;
    for (const NativeMethod& m : e.cls->members) {
      // A module has no instances, so its members go to the shared list whatever their own flag
      // says.
      std::string& list = (m.shared || e.module) ? shared : inst;
      list += (list.empty() ? "\n    " : ",\n    ") + json(declaration(m, e.shownAs));
    }
    o += ",\n   \"methods\": [" + inst + (inst.empty() ? "]" : "\n   ]");
    o += ",\n   \"sharedMethods\": [" + shared + (shared.empty() ? "]" : "\n   ]") + "}";
  }
  o += "\n]\n";
  return o;
}

}  // namespace xkt::script
