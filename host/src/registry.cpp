// Classes: registration from definition records, layout of instance data,
// member tables by name, constants, classes defined at run time.
#include "host_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <shared_mutex>

namespace xkt::host::detail {

// Builds the host's class model from definition records and answers look-ups on it. registerClass
// checks a record, lays out its instance data, turns its member tables into info objects and
// publishes the finished class; defineRuntimeClass makes a class with no members of its own. One
// shared Registry owns the classes, and its mutex is held shared by look-ups and exclusively by
// changes. A superclass must come before its subclasses, because layout and member tables are
// derived from it. A bad record is refused as a whole, while a bad member is only noted as a
// problem.
struct Registry {
  mutable std::shared_mutex mutex;
  // Owns the classes; the other containers hold plain pointers, which stay valid because nothing
  // here removes a class.
  std::deque<std::unique_ptr<HostClass>> all;
  std::vector<HostClass*> pluginClasses;
  std::vector<HostClass*> builtinClasses;
  NameMap<HostClass*> byName;
  std::vector<EventInfo*> events;  // slot value - 1
  std::vector<std::string> problems;
  std::vector<std::unique_ptr<MethodInfo>> globals;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the plug-ins that use it
  return *r;
}

HostClass* findClass(std::string_view name) {
  Registry& r = registry();
  // The lock covers only the look-up. The shared mutex is not recursive, so this must not be
  // called by code that already holds it.
  std::shared_lock lock(r.mutex);
  auto it = r.byName.find(name);
  return it == r.byName.end() ? nullptr : it->second;
}

EventInfo* eventForSlot(uintptr_t slot) {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  // Slots start at 1, so 0 means no event, and slot 1 is events[0].
  if (slot == 0 || slot > r.events.size()) return nullptr;
  return r.events[slot - 1];
}

void* findGlobalMethod(const Declaration& decl) {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  // The first registered match wins. Entries whose declaration did not parse have no usable
  // signature and are passed over.
  for (const auto& m : r.globals) {
    if (m->parsed && sameSignature(m->decl, decl)) return m->function;
  }
  return nullptr;
}

void registerGlobalMethod(const char* declaration, void* fn) {
  auto m = std::make_unique<MethodInfo>();
  m->declaration = declaration;
  m->function = fn;
  m->shared = true;
  // Parsing and call preparation happen before the lock is taken. A declaration that fails to
  // parse is still stored, with its parseError.
  if (auto d = parseDeclaration(declaration, &m->parseError)) {
    m->decl = std::move(*d);
    m->parsed = true;
    m->call.prepare(CallShape::Lead::None, m->decl.params, m->decl.result);
  }
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.globals.push_back(std::move(m));
}

namespace {

void addProblem(Registry& r, std::string text) { r.problems.push_back(std::move(text)); }

// "name = 12", "name = &h1F", "name As Double = 1.5", "name = \"text\"",
// "name = True".
bool parseConstant(const std::string& decl, ConstantInfo& out, std::string* error) {
  // Splits at the first '=', so a text value may contain further ones. out.name is set before the
  // value is read, so after a failure the caller must not rely on it.
  const size_t eq = decl.find('=');
  if (eq == std::string::npos) {
    *error = "no '=' in the constant";
    return false;
  }
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  std::string_view head = trim(std::string_view(decl).substr(0, eq));
  const std::string_view valueText = trim(std::string_view(decl).substr(eq + 1));
  std::string_view typeName;
  {
    // "name As Type"
    size_t sp = head.find_first_of(" \t");
    if (sp != std::string_view::npos) {
      std::string_view rest = trim(head.substr(sp));
      // For "x As Double" rest is "As Double", which gives the type "Double" and the head "x".
      // Without "As" the head keeps its blank and is rejected by the identifier check below.
      if (rest.size() > 2 && text::equalsIgnoringCase(rest.substr(0, 2), "as") &&
          std::isspace(static_cast<unsigned char>(rest[2]))) {
        typeName = trim(rest.substr(2));
        head = trim(head.substr(0, sp));
      }
    }
  }
  if (head.empty()) {
    *error = "the constant has no name";
    return false;
  }
  for (char c : head) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
      *error = "the constant's name is no identifier";
      return false;
    }
  }
  out.name = std::string(head);
  Value v;
  if (valueText.size() >= 2 && valueText.front() == '"' && valueText.back() == '"') {
    std::string s;
    for (size_t i = 1; i + 1 < valueText.size(); ++i) {
      // A doubled quote stands for one, so "a""b" yields a"b. The bound on i + 2 keeps the closing
      // quote from being taken as half of a pair.
      if (valueText[i] == '"' && i + 2 < valueText.size() && valueText[i + 1] == '"') ++i;
      s.push_back(valueText[i]);
    }
    v = Value::string(s);
  } else if (text::equalsIgnoringCase(valueText, "true") ||
             text::equalsIgnoringCase(valueText, "false")) {
    v = Value::boolean(text::equalsIgnoringCase(valueText, "true"));
  } else {
    std::string_view num = valueText;
    bool negative = false;
    // The sign comes off before the base prefix is read, so "-&h10" is read as 16 and then negated
    // to -16.
    if (!num.empty() && (num.front() == '-' || num.front() == '+')) {
      negative = num.front() == '-';
      num = trim(num.substr(1));
    }
    int base = 10;
    if (num.size() > 2 && num[0] == '&') {
      const char k = text::asciiLower(num[1]);
      // "&h1F" selects base 16 and leaves "1F", which is 31. An unknown letter after '&' gives
      // base 0, which is refused below.
      base = k == 'h' ? 16 : k == 'o' ? 8 : k == 'b' ? 2 : 0;
      num.remove_prefix(2);
    }
    if (base == 0 || num.empty()) {
      *error = "the constant's value is no number, string or Boolean";
      return false;
    }
    const std::string digits(num);
    char* end = nullptr;
    // Only decimal text can be a real number: in "&h1E" the E is a digit, and the value is 30.
    if (base == 10 && digits.find_first_of(".eE") != std::string::npos) {
      const double d = std::strtod(digits.c_str(), &end);
      if (end == nullptr || *end != '\0') {
        *error = "the constant's value is no number";
        return false;
      }
      v = Value::real(negative ? -d : d);
    } else {
      // strtoull reports overflow through errno but does not clear it on success, so an old ERANGE
      // would otherwise reject a good number.
      errno = 0;
      const unsigned long long u = std::strtoull(digits.c_str(), &end, base);
      // Text left over after the digits, as in "12abc", also makes the constant invalid.
      if (end == nullptr || *end != '\0' || errno == ERANGE) {
        *error = "the constant's value is no number";
        return false;
      }
      const auto i = static_cast<int64_t>(u);
      v = Value::integer(negative ? -i : i);
    }
  }
  // Without a written type the value keeps the kind its text gave it; with one, it must convert or
  // the constant fails.
  if (!typeName.empty()) {
    const TypeRef t = parseTypeName(typeName, false);
    auto c = coerce(v, t);
    if (!c) {
      *error = "the constant's value does not fit its type";
      return false;
    }
    v = std::move(*c);
  }
  out.value = std::move(v);
  return true;
}

// Fills in the parsed declaration and the call shapes. problem must not be null, and it stays
// untouched on success, so the caller tests it for emptiness.
void prepareMethod(MethodInfo& m, bool shared, std::string* problem) {
  m.shared = shared;
  auto d = parseDeclaration(m.declaration, &m.parseError);
  if (!d) {
    *problem = "method \"" + m.declaration + "\": " + m.parseError;
    return;
  }
  m.decl = std::move(*d);
  m.parsed = true;
  m.assignsLast = !m.decl.params.empty() && m.decl.params.back().assigns;
  // Instance methods take the object as a leading argument; shared ones have none.
  const auto lead = shared ? CallShape::Lead::None : CallShape::Lead::Self;
  if (!m.call.prepare(lead, m.decl.params, m.decl.result)) {
    *problem = "method \"" + m.declaration + "\": " + m.call.error;
    return;
  }
  if (m.setter != nullptr) {
    if (m.decl.result.prim == Prim::Void) {
      *problem = "method \"" + m.declaration + "\" has a setter but no type to assign";
      return;
    }
    // The setter takes the method's own parameters followed by the new value, whose type is the
    // method's result. For "Item(i As Integer) As String" that is i and then a String.
    std::vector<Param> params = m.decl.params;
    Param value;
    value.name = "value";
    value.type = m.decl.result;
    value.assigns = true;
    params.push_back(value);
    if (!m.setCall.prepare(lead, params, TypeRef{})) {
      *problem = "setter of \"" + m.declaration + "\": " + m.setCall.error;
    }
  }
}

// Own members first, then the inherited ones not hidden by an own one.
void buildTables(HostClass& c) {
  const HostClass* s = c.super;
  // emplace keeps an entry that is already there, so own members must go in before the inherited
  // ones to hide them.
  for (auto& p : c.properties) c.allProperties.emplace(p->name, p.get());
  for (auto& m : c.methods) {
    // Methods and events that did not parse stay in the class's own lists but get no entry by
    // name.
    if (m->parsed) c.allMethods[m->decl.name].push_back(m.get());
  }
  for (auto& m : c.sharedMethods) {
    if (m->parsed) c.allShared[m->decl.name].push_back(m.get());
  }
  for (auto& k : c.constants) c.allConstants.emplace(k->name, k.get());
  for (auto& e : c.events) {
    if (e->parsed) c.allEvents.emplace(e->decl.name, e.get());
  }
  if (s != nullptr) {
    for (const auto& [name, p] : s->allProperties) c.allProperties.emplace(name, p);
    auto inherit = [](NameMap<std::vector<MethodInfo*>>& mine,
                      const NameMap<std::vector<MethodInfo*>>& theirs) {
      for (const auto& [name, list] : theirs) {
        auto& own = mine[name];
        // Counted before anything is added, so inherited overloads are compared with own methods
        // only and not with each other.
        const size_t ownCount = own.size();
        for (MethodInfo* m : list) {
          bool hidden = false;
          for (size_t i = 0; i < ownCount; ++i) {
            if (sameSignature(own[i]->decl, m->decl)) hidden = true;
          }
          if (!hidden) own.push_back(m);
        }
      }
    };
    inherit(c.allMethods, s->allMethods);
    inherit(c.allShared, s->allShared);
    for (const auto& [name, k] : s->allConstants) c.allConstants.emplace(name, k);
    for (const auto& [name, e] : s->allEvents) c.allEvents.emplace(name, e);
    // The superclass's chains are complete already, so copying them covers every ancestor.
    c.constructorChain = s->constructorChain;
    c.destructorChain = s->destructorChain;
    c.ownedFields = s->ownedFields;
  }
  // Constructors run from the root class down and destructors the other way: with A above B the
  // chains are A, B and B, A.
  if (c.constructor != nullptr) c.constructorChain.push_back(c.constructor);
  if (c.destructor != nullptr) c.destructorChain.insert(c.destructorChain.begin(), c.destructor);
  for (auto& p : c.properties) {
    // Only references stored directly in the instance data count as owned; a property with its own
    // setter function is left out.
    if (p->standardSet && p->type.isReference()) c.ownedFields.push_back(p.get());
  }
}

void layOut(HostClass& c) {
  if (c.super == nullptr) {
    c.dataOffset = kREALObjectHeaderSize;
    c.instanceSize = kREALObjectHeaderSize + c.dataSize;
  } else if (c.dataSize == 0) {
    // A class without data of its own shares its superclass's offset and size.
    c.dataOffset = c.super->dataOffset;
    c.instanceSize = c.super->instanceSize;
  } else {
    // Rounds up to a multiple of 8 so the new data starts aligned: a superclass size of 20 gives
    // (20 + 7) & ~7 = 24.
    c.dataOffset = (c.super->instanceSize + 7) & ~size_t{7};
    c.instanceSize = c.dataOffset + c.dataSize;
  }
}

}  // namespace

HostClass* registerClass(REALclassDefinition* rec, const std::string& pluginPath, bool builtIn,
                         Builtin kind, std::string* problemOut) {
  Registry& r = registry();
  // Takes the exclusive lock itself, so it must be called while the mutex is not held. problemOut
  // may be null.
  auto refuse = [&](std::string why) -> HostClass* {
    std::unique_lock lock(r.mutex);
    addProblem(r, why);
    if (problemOut) *problemOut = why;
    return nullptr;
  };
  if (rec == nullptr) return refuse("a null class record was registered");
  if (rec->name == nullptr || rec->name[0] == '\0') return refuse("a class record has no name");
  const std::string name = rec->name;
  if (rec->version != kREALPluginInterfaceVersion) {
    return refuse("class " + name + ": record version " + std::to_string(rec->version) +
                  ", the host reads version 9");
  }
  if (findClass(name) != nullptr) return refuse("class " + name + " is registered already");
  HostClass* super = nullptr;
  if (rec->superName != nullptr && rec->superName[0] != '\0') {
    super = findClass(rec->superName);
    if (super == nullptr) {
      return refuse("class " + name + ": superclass " + rec->superName +
                    " is not registered (superclasses go first)");
    }
  }

  auto c = std::make_unique<HostClass>();
  c->name = name;
  c->super = super;
  // Plug-in classes keep a pointer to their record, and properties and events point into its
  // tables, so the record must live as long as the class.
  c->record = builtIn ? nullptr : rec;
  c->pluginPath = pluginPath;
  c->builtIn = builtIn;
  c->kind = kind;
  c->dataSize = rec->dataSize;
  c->flags = rec->flags;
  c->constructor = rec->constructor;
  c->destructor = rec->destructor;
  layOut(*c);
  // Written back into the record so that its owner can find the class's data inside an instance.
  rec->dataOffset = c->dataOffset;

  std::vector<std::string> problems;
  // Problems are gathered locally and enter the registry together with the class, under one lock.
  auto note = [&](const std::string& what) { problems.push_back("class " + name + ": " + what); };

  for (uintptr_t i = 0; i < rec->propertyCount && rec->properties != nullptr; ++i) {
    const REALproperty& e = rec->properties[i];
    if (e.name == nullptr || e.type == nullptr) {
      note("property entry " + std::to_string(i) + " has no name or type");
      continue;
    }
    auto p = std::make_unique<PropertyInfo>();
    p->owner = c.get();
    p->entry = &e;
    p->name = e.name;
    p->type = parseTypeName(e.type, false);
    {
      // A type written "T()" is an array.
      std::string t = e.type;
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
      // "Integer()" is parsed again as "Integer" with the array mark; a bare "()" has no element
      // type and is left alone.
      if (t.size() > 2 && t.compare(t.size() - 2, 2, "()") == 0) {
        p->type = parseTypeName(std::string_view(t).substr(0, t.size() - 2), true);
      }
    }
    p->flags = e.flags;
    p->getter = e.getter;
    p->setter = e.setter;
    p->param = e.param;
    p->standardGet = e.getter == REALstandardAccessor;
    p->standardSet = e.setter == REALstandardAccessor;
    if (p->getter == nullptr) {
      note("property " + p->name + " has no getter");
      continue;
    }
    const size_t size = p->type.array ? sizeof(void*) : storageSize(p->type.prim);
    // Only the standard accessor uses param as an offset into the data, so only then is it
    // checked. With 16 bytes of data an 8-byte value fits at offset 8, but at 12 it would end at
    // 20 and the property is dropped.
    if ((p->standardGet || p->standardSet) && p->param + size > c->dataSize) {
      note("property " + p->name + ": offset " + std::to_string(p->param) +
           " lies outside the class's " + std::to_string(c->dataSize) + " bytes of data");
      continue;
    }
    // A failed call shape is noted, yet the property stays in the class.
    if (!p->standardGet && !p->getCall.prepare(CallShape::Lead::SelfAndParam, {}, p->type)) {
      note("property " + p->name + ": " + p->getCall.error);
    }
    if (p->setter != nullptr && !p->standardSet) {
      Param v;
      v.name = "value";
      v.type = p->type;
      if (!p->setCall.prepare(CallShape::Lead::SelfAndParam, {v}, TypeRef{})) {
        note("property " + p->name + ": " + p->setCall.error);
      }
    }
    c->properties.push_back(std::move(p));
  }

  auto addMethods = [&](REALmethodDefinition* table, uintptr_t count, bool shared,
                        std::vector<std::unique_ptr<MethodInfo>>& into) {
    for (uintptr_t i = 0; i < count && table != nullptr; ++i) {
      const REALmethodDefinition& e = table[i];
      auto m = std::make_unique<MethodInfo>();
      m->owner = c.get();
      m->declaration = e.declaration ? e.declaration : "";
      m->function = e.function;
      m->setter = e.setter;
      m->flags = e.flags;
      std::string problem;
      prepareMethod(*m, shared, &problem);
      if (!problem.empty()) note(problem);
      if (m->function == nullptr) note("method \"" + m->declaration + "\" has no function");
      // Methods with problems are kept too, so their position and declaration remain in the
      // class's list.
      into.push_back(std::move(m));
    }
  };
  addMethods(rec->methods, rec->methodCount, false, c->methods);
  addMethods(rec->sharedMethods, rec->sharedMethodCount, true, c->sharedMethods);

  for (uintptr_t i = 0; i < rec->constantCount && rec->constants != nullptr; ++i) {
    const char* d = rec->constants[i].declaration;
    auto k = std::make_unique<ConstantInfo>();
    k->declaration = d ? d : "";
    std::string error;
    if (!parseConstant(k->declaration, *k, &error)) {
      note("constant \"" + k->declaration + "\": " + error);
      // parseConstant may have set the name before it failed; clearing it keeps the half-read
      // constant from being found.
      k->name.clear();
    }
    c->constants.push_back(std::move(k));
  }

  std::vector<std::unique_ptr<EventInfo>> events;
  for (uintptr_t i = 0; i < rec->eventCount && rec->events != nullptr; ++i) {
    REALevent& e = rec->events[i];
    auto ev = std::make_unique<EventInfo>();
    ev->owner = c.get();
    // The entry is not const because the slot number is written back to it below.
    ev->entry = &e;
    ev->declaration = e.declaration ? e.declaration : "";
    std::string error;
    if (auto d = parseDeclaration(ev->declaration, &error)) {
      ev->decl = std::move(*d);
      ev->parsed = prepareEvent(ev.get());
      if (!ev->parsed) note("event \"" + ev->declaration + "\": " + ev->desc.error);
    } else {
      note("event \"" + ev->declaration + "\": " + error);
    }
    events.push_back(std::move(ev));
  }

  // Taken before c is moved into the registry, where the object stays at the same address.
  HostClass* raw = c.get();
  {
    // Slots, tables and name are set under one exclusive lock, so no look-up can find the class
    // before its tables are complete.
    std::unique_lock lock(r.mutex);
    for (auto& ev : events) {
      r.events.push_back(ev.get());
      // The size after the push is the slot: the first event of all gets 1, and eventForSlot
      // subtracts 1 again.
      ev->slot = r.events.size();
      ev->entry->slot = ev->slot;
      raw->events.push_back(std::move(ev));
    }
    // Constants without a name stay listed but cannot be found.
    buildTables(*raw);
    // Erased before a subclass can copy the table, so nameless constants are not inherited either.
    raw->allConstants.erase(std::string());
    for (auto& p : problems) addProblem(r, p);
    r.byName.emplace(name, raw);
    (builtIn ? r.builtinClasses : r.pluginClasses).push_back(raw);
    r.all.push_back(std::move(c));
  }
  return raw;
}

// The class has no record, and it joins neither the plug-in nor the built-in list, so it is
// reached by name or by the returned pointer. problem must not be null.
HostClass* defineRuntimeClass(std::string_view name, HostClass* super, size_t dataSize,
                              std::string* problem) {
  Registry& r = registry();
  if (name.empty() || findClass(name) != nullptr) {
    *problem = "class " + std::string(name) + " exists already";
    return nullptr;
  }
  auto c = std::make_unique<HostClass>();
  c->name = std::string(name);
  c->super = super;
  c->runtimeDefined = true;
  c->dataSize = dataSize;
  c->flags = super ? super->flags : 0;
  layOut(*c);
  // With no members of its own, the class ends up with the tables, chains and owned fields of its
  // superclass.
  buildTables(*c);
  HostClass* raw = c.get();
  std::unique_lock lock(r.mutex);
  r.byName.emplace(raw->name, raw);
  r.all.push_back(std::move(c));
  return raw;
}

std::vector<HostClass*> pluginClassList() {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  // Returns a copy made under the lock, so the caller can walk it while other classes are being
  // registered.
  return r.pluginClasses;
}

std::vector<HostClass*> builtinClassList() {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  return r.builtinClasses;
}

std::vector<std::string> registrationProblems() {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  return r.problems;
}

}  // namespace xkt::host::detail
