// Name resolution and type checking. Every name is resolved here once:
// locals to frame slots, top-level variables to global slots, properties to
// field indexes, methods to functions (overload chosen by the arguments),
// plug-in members to prepared host calls.
#include "compiler.h"

#include <algorithm>
#include <unordered_map>

#include "delegates.h"
#include "host_binding.h"
#include "interp.h"

namespace xkt::script {

namespace {

// Thrown by error() once twenty errors are stored and caught in run(), so it unwinds out of
// whatever pass is active. After the catch, run() reads just the global types and the error list,
// so half-resolved trees and a stale context do no harm.
struct TooManyErrors {};

// How the surrounding code uses an expression. Value needs a result, so a Sub call is an error
// there; Stmt throws the result away; Store is the left side of an assignment, where callScript
// looks for an Assigns overload and the node must be storable.
enum class Mode { Value, Stmt, Store };

// What a declared name stands for. The kind decides which of the other fields count: a slot for
// Local and Global, cval for Const. A Static local is a Global symbol that sits in a block's
// scope.
struct Sym {
  enum Kind { Local, Global, Const } kind = Local;
  // An index into the function's frame for Local and into prog_.globalTypes for Global. A Const
  // keeps -1, because symExpr puts its value into the tree as a literal.
  int slot = -1;
  const Type* type = &types::Variant;
  Value cval;
};
using Scope = std::unordered_map<std::string, Sym>;

// State for the one body or constant expression being resolved. Instances live on the stack of the
// method that starts the work and cx_ points at them, so that method must reset cx_ before it
// returns.
struct Ctx {
  Function* fn = nullptr;
  ScriptClass* cls = nullptr;
  // True inside a Shared method, where no object exists. Me, Super, RaiseEvent and instance fields
  // are refused there, even though cls is set.
  bool sharedCtx = false;
  bool isMain = false;
  std::vector<Scope> scopes;  // for main, scopes[0] stands for the globals
  // The next free frame slot. It only grows: a block that ends drops its names but not its slots,
  // so two sibling blocks that each declare a variable get two different slots. The final value
  // becomes the function's frame size.
  int nslots = 0;
  // The loops around the current statement, innermost last. Exit and Continue are checked against
  // it, so each push before a loop body needs its pop after it.
  std::vector<LoopKind> loops;
};

// Creates a node with its place and type already set. Later steps read both from any resolved
// node: coerce() compares the type and error() reports the place.
template <class T, class... A>
std::unique_ptr<T> mk(const SrcLoc& loc, const Type* t, A&&... a) {
  auto p = std::make_unique<T>(std::forward<A>(a)...);
  p->loc = loc;
  p->type = t;
  return p;
}

ExprP literal(const SrcLoc& loc, Value v, const Type* t) {
  auto l = mk<LiteralExpr>(loc, t);
  l->v = std::move(v);
  return l;
}

// Tells whether foldConst() may evaluate a tree at compile time. Literals, operators and
// conversions qualify; a call never does, not even a built-in with constant arguments. In 1 + 2 +
// 3 the inner sum is already the literal 3 when the outer node is tested.
bool constTree(const Expr* e) {
  if (dynamic_cast<const LiteralExpr*>(e)) return true;
  // Operands are resolved first and constant ones folded to literals, so a
  // constant binary node has literal operands (which keeps long chains
  // from being walked again at every node).
  if (auto* b = dynamic_cast<const BinaryExpr*>(e))
    return dynamic_cast<const LiteralExpr*>(b->l.get()) && constTree(b->r.get());
  if (auto* u = dynamic_cast<const UnaryExpr*>(e)) return constTree(u->e.get());
  if (auto* c = dynamic_cast<const ConvertExpr*>(e)) return constTree(c->e.get());
  return false;
}

// Resolves the tree in place: methods take ownership of a node and hand back that node or its
// replacement, which the caller must store. As a CompilerServices it also passes itself to the
// host binding, which can then report errors and convert arguments by the same rules as script
// code.
class Compiler final : public CompilerServices {
 public:
  Compiler(Program& p, HostBinding* h, Interp& ev, std::vector<CompileError>& errs)
      : prog_(p), host_(h), ev_(ev), errs_(errs) {}

  // The order of passes matters. Enum values may be needed by class constants and default values,
  // class names must be known before a superclass or field type is looked up, and signatures must
  // be complete before a body calls them. Functions are declared after the classes, so constants
  // in classes cannot refer to them.
  bool run() {
    try {
      resolveEnums();
      declareClasses();
      for (auto& c : prog_.classes) resolveClass(c.get());
      declareFunctions();
      // Bodies are compiled only against complete tables. A rejected class, for instance, has no
      // Type object, and its methods would read that for Me.
      if (!errs_.empty()) return false;
      // The prelude's top-level code and the main program declare the
      // globals; bodies of functions and methods come after them.
      compileMain();
      for (auto& f : prog_.functions) compileFunction(f.get());
      for (auto& c : prog_.classes) {
        for (auto& m : c->methods) compileFunction(m.get());
        for (auto& e : c->events) compileFunction(e.get());
      }
      // Done after the bodies, when the methods and event handlers of the class are resolved and
      // their frame sizes are known.
      for (auto& c : prog_.classes)
        if (c->hostBase && host_) host_->prepareSubclass(*this, c.get());
    } catch (TooManyErrors&) {
    }
    // Taken at the end because slots are still handed out while bodies are compiled: top-level
    // variables, Shared properties and Static locals all come from newGlobal().
    prog_.nglobals = int(prog_.globalTypes.size());
    return errs_.empty();
  }

  // ---- CompilerServices ----

  void error(const SrcLoc& loc, std::string msg) override {
    // One error per place is enough.
    for (const CompileError& e : errs_)
      if (e.loc.file == loc.file && e.loc.line == loc.line && e.loc.col == loc.col) return;
    // A repeat at the same file, line and column has returned above, so it neither shows up twice
    // nor counts towards the limit. Some checks rely on this and report one place twice.
    errs_.push_back({loc, std::move(msg)});
    // The twentieth error is stored before the throw, so the caller still sees it. Below that
    // number error() returns normally, and the code that called it must carry on with a usable
    // expression or type.
    if (errs_.size() >= 20) throw TooManyErrors{};
  }

  // Never returns null. An unknown name is reported and becomes Variant, which converts to and
  // from other types without complaint, so one misspelt type does not set off errors at each use
  // of the variable.
  const Type* typeNamed(const std::string& name, bool array, const SrcLoc& loc) override {
    const Type* t = findType(lower(name));
    if (!t) {
      error(loc, "unknown type '" + name + "'" + noPluginNote());
      t = &types::Variant;
    }
    return array ? t->arrayOf() : t;
  }

  // Reads a type written as text, where a trailing "()" marks an array: "Integer()" loses its last
  // two characters and gives the array type of Integer. Unlike typeNamed() it reports nothing.
  const Type* declType(const std::string& decl) override {
    std::string n = decl;
    bool arr = false;
    // The length test leaves a bare "()" alone, since removing the brackets would leave no name to
    // look up.
    if (n.size() > 2 && n.compare(n.size() - 2, 2, "()") == 0) {
      arr = true;
      n.resize(n.size() - 2);
    }
    const Type* t = findType(lower(n));
    if (!t) t = &types::Object;  // a class of a plug-in that is not loaded, a window
    return arr ? t->arrayOf() : t;
  }

  // The yes-or-no form of coerce(): it reports nothing and builds nothing. Both hold the same
  // table of allowed pairs, so a change to one needs the same change in the other, or extension
  // methods and ParamArray calls would be matched by rules that the conversion then refuses.
  bool accepts(const Type* s, const Type* t) override {
    if (t == &types::Variant || t == &types::Void || s == t || s->isDynamic()) return true;
    if (t->isNumeric()) return s->isNumeric();
    if (t->k == TK::String) return s->k == TK::String || isMemoryBlock(s);
    if (t->k == TK::Boolean) return s->k == TK::Boolean;
    if (!t->isReference()) return false;
    if (s->k == TK::Nil) return true;
    if (t->k == TK::Object) return s->isReference();
    if (s->k == TK::String && isMemoryBlock(t)) return true;
    if (t->k == TK::Array) return s->k == TK::Array && arrayCompatible(s->elem, t->elem);
    // Either direction will do. A subclass fits its base as it is, and a base given where a
    // subclass is wanted is accepted here because the conversion tests the object when it runs.
    return s->isReference() && (related(s, t) || related(t, s));
  }

  // Makes e fit type t and returns one of three things: e itself when nothing has to happen, a
  // literal when a numeric constant converts now, or a ConvertExpr around e. On a mismatch the
  // error is reported at e and e comes back unconverted, so the result's type may differ from t.
  // The text in `what` becomes the subject of the message.
  ExprP coerce(ExprP e, const Type* t, const std::string& what) override {
    const Type* s = e->type;
    if (t == &types::Variant || t == &types::Void || s == t) return e;
    // Two separate answers: ok says whether the types go together, conv whether a node must do
    // work at run time. Nil given to a class variable sets ok and clears conv.
    bool ok = false, conv = true;
    // The actual type behind a dynamic value is known only at run time, so the ConvertExpr stays
    // and does the check there.
    if (s->isDynamic()) ok = true;
    else if (t->isNumeric()) ok = s->isNumeric();
    else if (t->k == TK::String) ok = s->k == TK::String || isMemoryBlock(s);
    else if (t->k == TK::Boolean) ok = s->k == TK::Boolean;
    else if (t->isReference()) {
      if (s->k == TK::Nil) {
        ok = true;
        conv = false;
      } else if (t->k == TK::Object) {
        ok = s->isReference();
        conv = false;
      } else if (s->k == TK::String && isMemoryBlock(t)) {
        ok = true;
      } else if (t->k == TK::Array) {
        ok = s->k == TK::Array && arrayCompatible(s->elem, t->elem);
        // Arrays with the same element type pass through untouched. Integer() given for Variant()
        // is allowed but keeps its conversion node, because the element types differ.
        conv = !ok || s->elem != t->elem;
      } else if (s->isReference()) {
        // Upcasts need nothing; downcasts are checked when they run.
        if (related(s, t)) ok = true;
        else if (related(t, s)) ok = true;
        if (related(s, t)) conv = false;
      }
    }
    if (!ok) {
      error(e->loc, "type mismatch: " + what + " expects " + t->name + ", found " + s->name);
      return e;
    }
    if (!conv) return e;
    // For Dim d As Double = 1 the Integer literal 1 is replaced by a Double literal, so nothing is
    // converted at run time. The cast below depends on isConstant() being true for literals alone.
    if (s->isNumeric() && t->isNumeric() && e->isConstant()) {
      // Fold conversions of numeric literals.
      try {
        return literal(e->loc, convertTo(ev_, static_cast<LiteralExpr*>(e.get())->v, t), t);
      } catch (ScriptThrow& th) {
        // convertTo() raises a script exception for a value that does not fit. Here that becomes a
        // compile error at the literal.
        error(e->loc, exceptionMessage(ev_, th.exc));
        return e;
      }
    }
    auto c = mk<ConvertExpr>(e->loc, t);
    c->e = std::move(e);
    return c;
  }

 private:
  Program& prog_;
  HostBinding* host_;
  Interp& ev_;
  std::vector<CompileError>& errs_;
  // Keys are lower-cased names, as names ignore case throughout. Filled by declareClasses() with
  // the accepted classes; a rejected one stays in prog_.classes but cannot be found by name.
  std::unordered_map<std::string, ScriptClass*> classes_;
  // The overloads of each function outside classes, by lower-cased name. Empty until
  // declareFunctions() runs.
  std::unordered_map<std::string, std::vector<Function*>> functions_;
  // The context that names are resolved in, or null between bodies. Code that resolves a constant
  // swaps in a temporary one and puts the old one back.
  Ctx* cx_ = nullptr;

  // Added to errors about unknown names when no plug-in could be found.
  std::string noPluginNote() const {
    return host_ && !host_->noPluginNote.empty() ? "; " + host_->noPluginNote : std::string();
  }

  // Compares class identity, not the name. Memory blocks get this test in many places because they
  // convert to and from String although they are objects.
  static bool isMemoryBlock(const Type* t) { return t->k == TK::Native && t->native == &memoryBlockClass(); }

  // One direction only, so callers that also allow downcasts ask twice with the arguments swapped.
  // Types are compared by address. A script class counts as its plug-in base and that base's
  // ancestors, while native classes and arrays are related just to themselves and to Object.
  bool related(const Type* s, const Type* t) const {  // s is-a t
    if (s == t) return true;
    if (t->k == TK::Object) return s->isReference();
    if (s->k == TK::Class && t->k == TK::Class) return s->cls->isA(t->cls);
    if (s->k == TK::Host && t->k == TK::Host) return HostBinding::classIsA(s->host, t->host);
    if (s->k == TK::Class && t->k == TK::Host) return s->cls->hostBase && HostBinding::classIsA(s->cls->hostBase, t->host);
    return false;
  }
  // The Event declaration of that name in `c` or a base class.
  static const Function* declaredEvent(const ScriptClass* c, const std::string& lname) {
    // The walk accepts a null start, which lets resolveClass() pass c->super to ask about the
    // bases without the class itself.
    for (; c; c = c->super)
      for (auto& e : c->declaredEvents)
        if (e->lname == lname) return e.get();
    return nullptr;
  }

  // The type both operands convert to (If(c, a, b), Array(...)).
  const Type* commonType(const Type* x, const Type* y) const {
    // If(c, 1, 2.5) gives Double and the caller then folds the 1 to a Double literal. Two Int32
    // operands of the same type keep it, but Int32 with Integer widens to Integer. Two sibling
    // classes give Variant: no common base is searched for.
    if (x == y) return x;
    if (x->k == TK::Nil && y->isReference()) return y;
    if (y->k == TK::Nil && x->isReference()) return x;
    if (x->isNumeric() && y->isNumeric())
      return x->isIntegral() && y->isIntegral() ? &types::Integer : &types::Double;
    if (x->isReference() && y->isReference()) {
      if (related(x, y)) return y;
      if (related(y, x)) return x;
    }
    return &types::Variant;
  }

  // Decides on element types. Variant() takes any array and object arrays go both ways along the
  // class tree, but numeric element types must match exactly: Integer() does not fit Double().
  bool arrayCompatible(const Type* have, const Type* want) const {
    if (have == want || want->k == TK::Variant) return true;
    if (have->isReference() && want->isReference()) return related(have, want) || related(want, have);
    return false;
  }

  // Expects a lower-cased name and returns null without reporting. The first match wins in the
  // order primitives, script classes, enums, native classes, plug-in classes, so a script class
  // hides a plug-in class of the same name.
  const Type* findType(const std::string& ln) {
    static const std::unordered_map<std::string, const Type*> prim = {
        {"integer", &types::Integer}, {"int64", &types::Int64},   {"int32", &types::Int32},
        {"uint32", &types::UInt32},   {"single", &types::Single}, {"double", &types::Double},
        {"boolean", &types::Boolean}, {"string", &types::String}, {"variant", &types::Variant},
        {"object", &types::Object}};
    if (auto it = prim.find(ln); it != prim.end()) return it->second;
    if (auto it = classes_.find(ln); it != classes_.end()) return it->second->type.get();
    if (enumNamed(ln)) return &types::Integer;  // an Enum's values are Integers
    // Names that are modules have members but no instances, and the array class is reached through
    // "()", so neither can be written as a type.
    if (NativeClass* n = nativeClassNamed(ln); n && !nativeModuleNamed(ln) && n != &arrayClass()) return n->type.get();
    if (host_) {
      if (HostClassInfo* h = host_->findClass(ln)) return host_->typeOf(h);
    }
    return nullptr;
  }

  // ---- enums and modules ----

  EnumDecl* enumNamed(const std::string& ln) const {
    for (auto& e : prog_.enums)
      if (e->lname == ln) return e.get();
    return nullptr;
  }
  bool isModule(const std::string& ln) const {
    return std::find(prog_.modules.begin(), prog_.modules.end(), ln) != prog_.modules.end();
  }

  // Gives each item its number: an explicit value sets the counter, other items take the previous
  // value plus one. Items A, B = 5, C become 0, 5 and 6. Values are stored as the loop goes, so an
  // item may use Name.Item of anything listed before it.
  void resolveEnums() {
    Ctx cx;
    // A minimal context so that resolve() has a scope to search. It sees no class and no locals,
    // just literals and earlier enum items.
    cx.isMain = true;
    cx.scopes.emplace_back();
    Ctx* saved = cx_;
    cx_ = &cx;
    for (auto& e : prog_.enums) {
      int64_t next = 0;
      for (auto& it : e->items) {
        if (it.value) {
          ExprP v = foldConst(coerce(resolve(std::move(it.value)), &types::Integer, "an Enum value"), "an Enum value");
          // After folding, v is a literal. The integer test keeps the running number as it is when
          // the value was in error.
          if (auto* l = dynamic_cast<LiteralExpr*>(v.get()); l && l->v.isInt()) next = l->v.i();
          it.value = std::move(v);
        }
        if (e->values.count(lower(it.name))) error(it.loc, "'" + it.name + "' is already an item of " + e->name);
        e->values[lower(it.name)] = next;
        // Adds in unsigned arithmetic because signed overflow is undefined in C++. An item with
        // the largest 64-bit value is followed by the smallest one.
        next = int64_t(uint64_t(next) + 1);
      }
    }
    cx_ = saved;
  }

  // Private members are used in their class, Protected ones also in its
  // subclasses.
  void checkAccess(Access access, const ScriptClass* owner, const std::string& name, const SrcLoc& loc) {
    // Only reports. The caller goes on building the member access, so its type is still known to
    // the code around it. A member without an owner has no limits.
    if (access == Access::Public || !owner) return;
    // Null outside class bodies, which makes both tests below fail as they should. Private wants
    // this exact class, so a subclass is refused; Protected goes by isA().
    const ScriptClass* here = cx_ ? cx_->cls : nullptr;
    if (access == Access::Private && here != owner)
      error(loc, "'" + name + "' is Private to class " + owner->name);
    else if (access == Access::Protected && !(here && here->isA(owner)))
      error(loc, "'" + name + "' is Protected: only " + owner->name + " and its subclasses use it");
  }

  // x.Name calls a Function or Sub whose first parameter is `Extends` and
  // takes x's type; null when there is none.
  ExprP extensionCall(ExprP& obj, const std::string& name, ExprList* args, Mode m, const SrcLoc& loc) {
    // obj is taken by reference and moved away only once a candidate is found, because on a null
    // result accessMember() goes on to use it.
    auto it = functions_.find(lower(name));
    if (it == functions_.end()) return nullptr;
    std::vector<Function*> fns;
    for (Function* f : it->second)
      if (!f->params.empty() && f->params[0].extends && f->params[0].type && accepts(obj->type, f->params[0].type))
        fns.push_back(f);
    if (fns.empty()) return nullptr;
    // x.Foo(1) turns into Foo(x, 1). x is resolved by now and the arguments are not; callScript()
    // resolves the whole list again, which leaves x as it is.
    ExprList all;
    all.push_back(std::move(obj));
    if (args)
      for (ExprP& a : *args) all.push_back(std::move(a));
    return callScript(fns, nullptr, false, false, name, &all, m, loc);
  }

  // ---- classes ----

  void declareClasses() {
    // Registers names and creates the Type objects without looking inside the classes. That way a
    // class can inherit from, or have a property of, one that is declared further down.
    for (auto& c : prog_.classes) {
      if (classes_.count(c->lname)) {
        error(c->loc, "class '" + c->name + "' is already defined");
        continue;
      }
      // The language's exception classes stand for the host's classes of
      // the same names.
      c->builtin = c->loc.file == 0;
      // The prelude's classes skip this test, so they may share a name with a plug-in class and
      // then win in findType(). The user's classes may not reuse a type name, and that includes
      // enums.
      if (!c->builtin && findType(c->lname)) {
        error(c->loc, "'" + c->name + "' is already the name of a type");
        continue;
      }
      c->type = std::make_unique<Type>(TK::Class, c->name);
      c->type->cls = c.get();
      classes_[c->lname] = c.get();
    }
  }

  // Parameter names, default values and the result type are left out. Two versions that differ
  // only in their result clash, while x As Integer and ByRef x As Integer are two separate
  // overloads. Callers that care about the result compare ret themselves.
  bool sameSignature(const Function* a, const Function* b) const {
    if (a->params.size() != b->params.size()) return false;
    for (size_t k = 0; k < a->params.size(); ++k)
      if (a->params[k].type != b->params[k].type || a->params[k].byref != b->params[k].byref ||
          a->params[k].assigns != b->params[k].assigns)
        return false;
    return true;
  }

  // Gives each parameter a type, also after an error, and turns default values into literals.
  // callScript() copies those literals into calls with an unchecked cast, so a default must never
  // stay an unfolded expression.
  void resolveSignature(Function* fn) {
    std::unordered_map<std::string, bool> seen;
    bool optionalSeen = false;
    for (size_t k = 0; k < fn->params.size(); ++k) {
      Param& p = fn->params[k];
      p.type = typeNamed(p.typeRef.name, p.typeRef.array, p.typeRef.loc);
      std::string ln = lower(p.name);
      if (seen[ln]) error(p.loc, "parameter '" + p.name + "' appears twice");
      seen[ln] = true;
      // callScript() takes the type of the assigned value from the last parameter, so no other
      // position works.
      if (p.assigns && k + 1 != fn->params.size()) error(p.loc, "the Assigns parameter must be the last one");
      if (p.assigns && p.byref) error(p.loc, "an Assigns parameter cannot be ByRef");
      if (p.extends && (k != 0 || fn->owner)) error(p.loc, "only the first parameter of a Sub or Function outside classes can be Extends");
      if (p.def) {
        // A ByRef argument has to name a variable that the call can write back to, and a constant
        // is none.
        if (p.byref) error(p.loc, "a ByRef parameter cannot have a default value");
        // The default is resolved in an empty context: it cannot see Me, the class or the other
        // parameters, and means the same at each place that calls the function.
        Ctx c;
        Ctx* saved = cx_;
        cx_ = &c;
        c.scopes.emplace_back();
        ExprP d = coerce(resolve(std::move(p.def)), p.type, "the default value of '" + p.name + "'");
        cx_ = saved;
        p.def = foldConst(std::move(d), "a default value");
        optionalSeen = true;
      } else if (optionalSeen && !p.assigns) {
        // Omitted arguments are filled in from the right with the stored defaults, so a gap would
        // leave a parameter with nothing to pass. The Assigns parameter is exempt, since the
        // assignment itself supplies it.
        error(p.loc, "parameter '" + p.name + "' needs a default value: it follows one that has one");
      }
    }
    fn->ret = fn->isFunction ? typeNamed(fn->returnType.name, fn->returnType.array, fn->returnType.loc) : &types::Void;
  }

  // Resolves the base first by recursion, copies its tables, then adds or replaces the class's own
  // members. The flags resolving and resolved mark a class as being worked on and as done, so each
  // is handled once whatever the order of declaration.
  void resolveClass(ScriptClass* c) {
    if (c->resolved) return;
    // Reached when the chain of bases leads back to a class in progress. With A inheriting from B
    // and B from A, the call for A enters B, which enters A again and stops here.
    if (c->resolving) {
      error(c->loc, "class '" + c->name + "' inherits from itself");
      return;
    }
    c->resolving = true;
    if (!c->superType.name.empty()) {
      std::string ln = lower(c->superType.name);
      if (auto it = classes_.find(ln); it != classes_.end()) {
        resolveClass(it->second);
        // The base is still in progress, so this link closes a circle. super stays null, which
        // keeps later walks up the chain finite.
        if (it->second->resolving && !it->second->resolved) {
          error(c->superType.loc, "class '" + c->name + "' inherits from itself");
        } else {
          c->super = it->second;
          // Passed down from base to subclass, so a class several levels below the plug-in class
          // can reach it directly.
          c->hostBase = c->super->hostBase;
        }
      } else if (HostClassInfo* h = host_ ? host_->findClass(ln) : nullptr) {
        c->hostBase = h;
      } else if (findType(ln)) {
        error(c->superType.loc, "a class cannot inherit from '" + c->superType.name + "'");
      } else {
        error(c->superType.loc, "unknown class '" + c->superType.name + "'");
      }
    }
    // Copying keeps the base's numbers valid in the subclass. If the base has fields 0 and 1, the
    // first new field here becomes 2, and an inherited method goes on using 0 and 1 on the
    // subclass's objects. The same holds for vtable positions, so the base must be finished by
    // now.
    if (c->super) {
      c->fieldIndex = c->super->fieldIndex;
      c->fields = c->super->fields;
      c->sharedFields = c->super->sharedFields;
      c->methodsByName = c->super->methodsByName;
      c->vtable = c->super->vtable;
      c->destructor = c->super->destructor;
    }
    // Names declared in this class itself. The copied tables hold inherited members too, so they
    // cannot tell a duplicate from a clash with a base.
    std::unordered_map<std::string, bool> own;
    for (FieldDecl& d : c->decls) {
      std::string ln = lower(d.name);
      if (own[ln]) error(d.loc, "'" + d.name + "' is already declared in class '" + c->name + "'");
      own[ln] = true;
      // A constant takes up no slot. Its literal stays in the declaration and is copied into each
      // expression that uses it.
      if (d.isConst) {
        Ctx cc;
        Ctx* saved = cx_;
        cx_ = &cc;
        cc.scopes.emplace_back();
        ExprP v = resolve(std::move(d.init));
        cx_ = saved;
        // Without a written type the constant takes the type of its value, which is why the value
        // is resolved before its type is settled.
        d.type = d.typeRef.name.empty() ? v->type : typeNamed(d.typeRef.name, d.typeRef.array, d.typeRef.loc);
        d.init = foldConst(coerce(std::move(v), d.type, "constant '" + d.name + "'"), "a constant");
        // Stores a pointer into decls, and subclasses copy it. The elements of decls must keep
        // their addresses from here on.
        c->sharedFields[ln] = &d;
        continue;
      }
      d.type = typeNamed(d.typeRef.name, d.typeRef.array, d.typeRef.loc);
      if (d.init) {
        Ctx cc;
        Ctx* saved = cx_;
        cx_ = &cc;
        cc.scopes.emplace_back();
        ExprP v = coerce(resolve(std::move(d.init)), d.type, "property '" + d.name + "'");
        cx_ = saved;
        d.init = foldConst(std::move(v), "a property's initial value");
      }
      if (d.shared) {
        // One global slot for the class and its subclasses: their tables point at this same
        // declaration. The initial value is handed over as data in globalInits instead of as code
        // to run.
        d.slot = newGlobal(d.type);
        if (d.init) prog_.globalInits.emplace_back(d.slot, static_cast<LiteralExpr*>(d.init.get())->v);
        c->sharedFields[ln] = &d;
      } else {
        // A property repeated within one class also gets here, but at the same place as the error
        // reported above, so this second message is dropped.
        if (c->fieldIndex.count(ln)) {
          error(d.loc, "'" + d.name + "' is already a property of a base class of '" + c->name + "'");
          continue;
        }
        // Numbering continues after the inherited fields, so the slot equals the position in
        // c->fields.
        d.slot = int(c->fields.size());
        c->fieldIndex[ln] = d.slot;
        c->fields.push_back(&d);
      }
    }
    for (auto& m : c->methods) {
      resolveSignature(m.get());
      Function* fn = m.get();
      if (fn->lname == "destructor") {
        if (!fn->params.empty() || fn->isFunction) error(fn->loc, "a Destructor is a Sub without parameters");
        // Kept apart from the methods, so a destructor cannot be called by name or overridden
        // through the vtable. A class without one keeps the pointer copied from its base.
        c->destructor = fn;
        continue;
      }
      if (own[fn->lname]) error(fn->loc, "'" + fn->name + "' is already a property of class '" + c->name + "'");
      auto& list = c->methodsByName[fn->lname];
      bool replaced = false;
      // The list begins as a copy of the base's overloads, and a match is replaced through the
      // reference. If the base has F(Integer) and F(String), a subclass that declares F(String)
      // replaces that one and still inherits F(Integer).
      for (Function*& other : list) {
        if (!sameSignature(other, fn)) continue;
        if (other->owner == c) {
          error(fn->loc, "method '" + fn->name + "' is already defined with these parameters");
          replaced = true;
          break;
        }
        if (other->shared != fn->shared)
          error(fn->loc, "'" + fn->name + "' overrides a method with a different Shared setting");
        if (other->ret != fn->ret) error(fn->loc, "'" + fn->name + "' overrides a method with another result type");
        // The override takes over the position of the method it replaces, so a call compiled
        // against the base reaches the new function in objects of this class.
        fn->vslot = other->vslot;
        if (fn->vslot >= 0) c->vtable[size_t(fn->vslot)] = fn;
        other = fn;
        replaced = true;
        break;
      }
      if (!replaced) {
        list.push_back(fn);
        // Shared methods and constructors get no vtable position. callScript() treats a method as
        // virtual only when its vslot is 0 or more.
        if (!fn->shared && fn->lname != "constructor") {
          fn->vslot = int(c->vtable.size());
          c->vtable.push_back(fn);
        }
      }
    }
    for (auto& e : c->declaredEvents) {
      resolveSignature(e.get());
      if (declaredEvent(c->super, e->lname)) error(e->loc, "event '" + e->name + "' is already declared by a base class");
    }
    for (auto& e : c->events) {
      resolveSignature(e.get());
      // The search starts at the base, so a class handles events of its ancestors and not the ones
      // it declares itself. Script events come before plug-in events of the same name.
      if (const Function* d = declaredEvent(c->super, e->lname)) {
        // A handler of an event a script base class declares.
        bool same = d->params.size() == e->params.size() && d->ret == e->ret;
        for (size_t k = 0; same && k < d->params.size(); ++k) same = d->params[k].type == e->params[k].type;
        if (!same) error(e->loc, "the handler of event '" + e->name + "' must have the parameters and result of its declaration");
        e->scriptEvent = true;
        continue;
      }
      if (!c->hostBase) {
        error(e->loc, "class '" + c->name + "' handles event '" + e->name +
                          "' but inherits no plug-in class that raises events");
        continue;
      }
      std::vector<const Type*> params;
      const Type* ret = &types::Void;
      // host_ needs no null test here: hostBase is set from host_->findClass() or copied from a
      // base that got it that way. The call fills in the parameter and result types that the
      // handler is then compared with.
      if (!host_->event(*this, c->hostBase, e->lname, params, ret)) {
        error(e->loc, "'" + host_->nameOf(c->hostBase) + "' has no event '" + e->name + "'");
        continue;
      }
      if (params.size() != e->params.size()) {
        error(e->loc, "event '" + e->name + "' has " + std::to_string(params.size()) + " parameter" +
                          (params.size() == 1 ? "" : "s") + ", the handler declares " +
                          std::to_string(e->params.size()));
        continue;
      }
      // Types must match exactly, with one exception: where the event passes a plain Object, the
      // handler may declare a narrower type.
      for (size_t k = 0; k < params.size(); ++k)
        if (params[k] != e->params[k].type && params[k]->k != TK::Object)
          error(e->params[k].loc, "parameter '" + e->params[k].name + "' of event '" + e->name + "' has type " +
                                      params[k]->name);
      if (ret != e->ret) error(e->loc, "event '" + e->name + "' returns " + ret->name);
    }
    for (const TypeRef& ref : c->implementsRefs) {
      auto it = classes_.find(lower(ref.name));
      if (it == classes_.end() || !it->second->isInterface) {
        error(ref.loc, "'" + ref.name + "' is not an interface");
        continue;
      }
      // The interface's parameter types must be resolved before signatures are compared, and the
      // interface may be declared after this class.
      resolveClass(it->second);
      c->interfaces.push_back(it->second);
      // Every method of the interface, with the same parameters and result.
      for (auto& im : it->second->methods) {
        bool found = false;
        // methodsByName includes inherited methods, so a base class can supply what the interface
        // asks for. The result type is compared separately because sameSignature() ignores it.
        if (auto m = c->methodsByName.find(im->lname); m != c->methodsByName.end())
          for (Function* f : m->second)
            if (!f->abstract && sameSignature(f, im.get()) && f->ret == im->ret) found = true;
        if (!found)
          error(ref.loc, "class '" + c->name + "' implements '" + it->second->name + "' but has no " +
                             (im->isFunction ? "Function " : "Sub ") + im->name + " with its parameters");
      }
    }
    if (c->super && c->super->isInterface) error(c->superType.loc, "a class implements an interface: Implements " + c->super->name);
    c->resolving = false;
    // Set even after errors, so that a class reached again through a subclass is not resolved, and
    // its errors not reported, a second time.
    c->resolved = true;
  }

  void declareFunctions() {
    for (auto& f : prog_.functions) {
      resolveSignature(f.get());
      auto& list = functions_[f->lname];
      for (Function* o : list)
        if (sameSignature(o, f.get())) error(f->loc, "'" + f->name + "' is already defined with these parameters");
      // Name(x) is also how a conversion to a type is written, and accessName() looks at functions
      // before types. Sharing the name would silently hide the conversion.
      if (classes_.count(f->lname)) error(f->loc, "'" + f->name + "' is already the name of a class");
      list.push_back(f.get());
    }
  }

  // The slot is the position in the list of types. The list is only ever appended to, so slots
  // already placed in nodes stay valid.
  int newGlobal(const Type* t) {
    prog_.globalTypes.push_back(t);
    return int(prog_.globalTypes.size()) - 1;
  }

  // Always returns a LiteralExpr, which callers rely on when they cast. A tree that is not
  // constant, or whose evaluation raises a script exception, is reported and replaced by the
  // default value of its type.
  ExprP foldConst(ExprP e, const char* what) {
    if (dynamic_cast<LiteralExpr*>(e.get())) return e;
    if (!constTree(e.get())) {
      error(e->loc, std::string(what) + " must be a constant expression");
      return literal(e->loc, defaultValue(e->type), e->type);
    }
    // An empty frame is enough, because constTree() lets through no node that reads a variable or
    // calls anything.
    Frame f;
    try {
      Value v = e->eval(ev_, f);
      return literal(e->loc, std::move(v), e->type);
    } catch (ScriptThrow& t) {
      error(e->loc, exceptionMessage(ev_, t.exc));
      return literal(e->loc, defaultValue(e->type), e->type);
    }
  }

  // ---- functions ----

  void compileFunction(Function* fn) {
    // Parameters take slots 0 upwards in the order they are declared, ahead of any local. The body
    // shares their scope, so a Dim with the name of a parameter is an error and not a second
    // variable.
    Ctx c;
    c.fn = fn;
    c.cls = fn->owner;
    c.sharedCtx = fn->shared;
    c.scopes.emplace_back();
    cx_ = &c;
    for (Param& p : fn->params) {
      Sym s;
      s.kind = Sym::Local;
      s.slot = c.nslots++;
      s.type = p.type;
      c.scopes.back()[lower(p.name)] = s;
    }
    compileBlock(fn->body, false);
    // Has to follow the body, since callsSuperCtor is set while Super.Constructor is being
    // resolved there.
    if (fn->lname == "constructor" && fn->owner && !fn->callsSuperCtor) implicitSuperConstructor(fn);
    fn->nslots = c.nslots;
    cx_ = nullptr;
  }

  // A constructor that does not call Super.Constructor runs the base's
  // parameterless one first (the plug-in's own when the base is a plug-in
  // class).
  void implicitSuperConstructor(Function* fn) {
    ScriptClass* c = fn->owner;
    // Stops at the nearest base that has constructors. If each of them needs arguments that is an
    // error, even when a class further up could be constructed without any.
    for (ScriptClass* b = c->super; b; b = b->super) {
      auto it = b->methodsByName.find("constructor");
      if (it == b->methodsByName.end() || it->second.empty()) continue;
      for (Function* base : it->second) {
        // Zero required arguments also covers a constructor whose parameters are all optional.
        // Their default literals are added here, because this call does not pass through
        // callScript().
        if (base->minArgs() == 0) {
          auto call = mk<ScriptCallExpr>(fn->loc, &types::Void);
          call->fn = base;
          call->useMe = true;
          for (const Param& p : base->params)
            if (p.def) call->args.push_back(literal(p.loc, static_cast<LiteralExpr*>(p.def.get())->v, p.type));
          auto st = std::make_unique<ExprStmt>();
          st->loc = fn->loc;
          st->e = std::move(call);
          // Placed before the user's statements, so the base part is set up when they run. The
          // body is already compiled, so the new statement has to be built from resolved nodes.
          fn->body.insert(fn->body.begin(), std::move(st));
          return;
        }
      }
      error(fn->loc, "the constructor must call Super.Constructor: '" + b->name +
                         "' has no constructor without parameters");
      return;
    }
    // Reached when no script base has a constructor. The plug-in's constructor gets an empty
    // argument list, and a null answer means that no call is added.
    if (c->hostBase && host_) {
      ExprList none;
      Ctx* saved = cx_;
      ExprP call = host_->superConstructor(*this, c->hostBase, none, fn->loc);
      cx_ = saved;
      if (call) {
        auto st = std::make_unique<ExprStmt>();
        st->loc = fn->loc;
        st->e = std::move(call);
        fn->body.insert(fn->body.begin(), std::move(st));
      }
    }
  }

  // Declares the globals as a side effect of compiling the top-level statements. The body gets no
  // scope of its own, which is what atGlobalScope() tests for. Variables in nested blocks of the
  // main program go into its frame and stay invisible to functions.
  void compileMain() {
    Ctx c;
    c.fn = prog_.main.get();
    c.isMain = true;
    c.scopes.emplace_back();
    cx_ = &c;
    compileBlock(prog_.main->body, false);
    prog_.main->nslots = c.nslots;
    cx_ = nullptr;
  }

  void compileBlock(Block& b, bool newScope = true) {
    // Ending the scope removes names only. Nodes already built keep their slots.
    if (newScope) cx_->scopes.emplace_back();
    for (StmtP& s : b) compileStmt(s);
    if (newScope) cx_->scopes.pop_back();
  }

  // False as soon as the main program enters an If, a loop or another block, because each of those
  // pushes a second scope.
  bool atGlobalScope() const { return cx_->isMain && cx_->scopes.size() == 1; }

  // Searches from the innermost scope outwards, so an inner name wins. The main program finds
  // globals through its own scopes[0]; other bodies turn to the global scope last.
  Sym* lookupLocal(const std::string& ln) {
    for (size_t k = cx_->scopes.size(); k-- > 0;) {
      auto it = cx_->scopes[k].find(ln);
      if (it != cx_->scopes[k].end()) return &it->second;
    }
    if (!cx_->isMain) {
      auto it = globals().find(ln);
      if (it != globals().end()) return &it->second;
    }
    return nullptr;
  }
  Scope& globals() { return globalScope_; }
  // Outlives the context of the main program, so functions and methods compiled afterwards still
  // find the globals.
  Scope globalScope_;

  // Declares a name in the innermost scope; at the top level of the main
  // program the name becomes a global.
  Sym& declare(const std::string& name, const SrcLoc& loc, const Type* t, bool isConst = false) {
    std::string ln = lower(name);
    // Picks the scope for the duplicate test. A name that is already there is reported and then
    // overwritten, so later uses follow the newer declaration.
    Scope& sc = atGlobalScope() ? globals() : cx_->scopes.back();
    if (sc.count(ln)) error(loc, "'" + name + "' is already declared");
    else if (lookupLocal(ln) && !atGlobalScope() && !cx_->isMain) {
      // Shadowing a global is fine; shadowing an enclosing local is not.
      bool local = false;
      for (auto& s : cx_->scopes)
        if (s.count(ln)) local = true;
      if (local) error(loc, "'" + name + "' is already declared in an enclosing block");
    }
    if (cx_->cls && cx_->cls->fieldIndex.count(ln) && false) {
    }
    Sym s;
    s.type = t;
    // A constant gets no slot, and its value is still unset on return: the caller writes cval
    // through the returned reference.
    if (isConst) s.kind = Sym::Const;
    else if (atGlobalScope()) {
      s.kind = Sym::Global;
      s.slot = newGlobal(t);
    } else {
      s.kind = Sym::Local;
      s.slot = cx_->nslots++;
    }
    if (atGlobalScope() && isConst) {
    }
    Sym& ref = sc[ln];
    ref = s;
    if (atGlobalScope()) {
      // main's own view of its top scope is the global scope
      cx_->scopes[0][ln] = s;
    }
    return ref;
  }

  // Builds a fresh node for each use, since a tree owns its nodes. A constant turns into a
  // literal, so expressions made of constants can be folded.
  ExprP symExpr(const Sym& s, const SrcLoc& loc) {
    switch (s.kind) {
      case Sym::Local: {
        auto e = mk<LocalExpr>(loc, s.type);
        e->slot = s.slot;
        return e;
      }
      case Sym::Global: {
        auto e = mk<GlobalExpr>(loc, s.type);
        e->slot = s.slot;
        return e;
      }
      case Sym::Const: return literal(loc, s.cval, s.type);
    }
    return nullptr;
  }

  // ---- statements ----

  void compileStmt(StmtP& sp) {
    // Tries the statement classes one after another and resolves the expressions of the match in
    // place. Branches return after reporting, so one bad statement does not stop the rest of the
    // block.
    Stmt* s = sp.get();
    if (auto* d = dynamic_cast<DimStmt*>(s)) return compileDim(*d);
    if (auto* h = dynamic_cast<HandlerStmt*>(s)) {
      h->obj = resolve(std::move(h->obj));
      h->delegate = coerce(resolve(std::move(h->delegate)), delegateType(), "the handler");
      const Type* t = h->obj->type;
      std::string ln = lower(h->event);
      std::vector<const Type*> params;
      const Type* ret = &types::Void;
      // An event is known in four ways: the object is dynamic and is checked when it runs, a
      // script class or one of its bases declares it or its plug-in base has it, a plug-in class
      // has it, or it is a timer's "action". The filled-in params and ret are not used further.
      bool known = t->isDynamic() || (t->k == TK::Class && (declaredEvent(t->cls, ln) ||
                                                           (t->cls->hostBase && host_->event(*this, t->cls->hostBase, ln, params, ret)))) ||
                   (t->k == TK::Host && host_ && host_->event(*this, t->host, ln, params, ret)) ||
                   (t->k == TK::Native && t->native == &timerClass() && ln == "action");
      if (!known) error(h->loc, "'" + t->name + "' has no event '" + h->event + "'");
      h->event = ln;
      return;
    }
    if (auto* a = dynamic_cast<AssignStmt*>(s)) {
      ExprP v = resolve(std::move(a->value));
      // Store mode makes a method with an Assigns parameter a valid target. The node's type is
      // then the type of that parameter, so converting the value to target->type below serves
      // variables and such methods alike.
      a->target = resolveAs(std::move(a->target), Mode::Store);
      if (!a->target->isStorable()) {
        error(a->loc, "cannot assign to this expression");
        a->value = std::move(v);
        return;
      }
      a->value = coerce(std::move(v), a->target->type, "the assignment");
      return;
    }
    if (auto* e = dynamic_cast<ExprStmt*>(s)) {
      e->e = resolveAs(std::move(e->e), Mode::Stmt);
      return;
    }
    if (auto* p = dynamic_cast<PrintStmt*>(s)) {
      for (ExprP& it : p->items) {
        it = resolve(std::move(it));
        const Type* t = it->type;
        // Among the object types, Nil, Object, dates and memory blocks can be printed. Object is
        // let through because what it holds is not known yet.
        if ((t->isReference() && t->k != TK::Nil && t->k != TK::Object && !(t->k == TK::Native && t->native == &dateClass()) &&
             !isMemoryBlock(t)) ||
            t->k == TK::Void)
          error(it->loc, "Print cannot show " + (t->k == TK::Void ? std::string("the result of a Sub") : t->name));
      }
      return;
    }
    if (auto* i = dynamic_cast<IfStmt*>(s)) {
      for (auto& [c, b] : i->arms) {
        c = condition(std::move(c));
        compileBlock(b);
      }
      compileBlock(i->otherwise);
      return;
    }
    if (auto* f = dynamic_cast<ForStmt*>(s)) return compileFor(*f);
    if (auto* f = dynamic_cast<ForEachStmt*>(s)) return compileForEach(*f);
    if (auto* w = dynamic_cast<WhileStmt*>(s)) {
      // Resolved before the loop body's scope exists, so the condition cannot use variables
      // declared inside the loop.
      w->cond = condition(std::move(w->cond));
      cx_->loops.push_back(LoopKind::While);
      compileBlock(w->body);
      cx_->loops.pop_back();
      return;
    }
    if (auto* d = dynamic_cast<DoStmt*>(s)) {
      if (d->preCond) d->preCond = condition(std::move(d->preCond));
      cx_->loops.push_back(LoopKind::Do);
      compileBlock(d->body);
      cx_->loops.pop_back();
      // The body's scope has ended, so a condition after the loop cannot name a variable declared
      // inside it either.
      if (d->postCond) d->postCond = condition(std::move(d->postCond));
      return;
    }
    if (auto* sel = dynamic_cast<SelectStmt*>(s)) {
      sel->subject = resolve(std::move(sel->subject));
      for (auto& [clauses, body] : sel->cases) {
        for (CaseClause& c : clauses) {
          c.a = resolve(std::move(c.a));
          // A plain value needs just equality, while ranges and comparisons need an order. A
          // Boolean subject can therefore be matched by value but not by a range.
          checkComparable(sel->subject.get(), c.a.get(), c.kind == CaseClause::Value ? Op::Eq : Op::Lt);
          if (c.b) {
            c.b = resolve(std::move(c.b));
            checkComparable(sel->subject.get(), c.b.get(), Op::Lt);
          }
        }
        compileBlock(body);
      }
      compileBlock(sel->otherwise);
      return;
    }
    if (auto* t = dynamic_cast<TryStmt*>(s)) {
      compileBlock(t->body);
      for (CatchClause& c : t->catches) {
        // Holds the catch variable. The body is compiled straight into this scope, so the variable
        // ends with the clause and cannot be declared again inside it.
        cx_->scopes.emplace_back();
        if (!c.typeRef.name.empty()) {
          c.type = typeNamed(c.typeRef.name, c.typeRef.array, c.typeRef.loc);
          if (!isExceptionType(c.type)) error(c.typeRef.loc, "'" + c.typeRef.name + "' is not an exception class");
        }
        if (!c.var.empty()) {
          // A clause without a type catches into an Object variable. The language's own exception
          // classes are treated as Object as well, which defers member lookup to run time.
          const Type* vt = c.type ? c.type : &types::Object;
          if (isRuntimeExceptionBase(vt)) vt = &types::Object;
          // The catch variable lives in the catch block, also at the top level.
          Sym s;
          s.kind = Sym::Local;
          s.slot = cx_->nslots++;
          s.type = vt;
          cx_->scopes.back()[lower(c.var)] = s;
          c.slot = s.slot;
        }
        compileBlock(c.body, false);
        cx_->scopes.pop_back();
      }
      compileBlock(t->finally);
      return;
    }
    if (auto* r = dynamic_cast<RaiseStmt*>(s)) {
      r->e = resolve(std::move(r->e));
      if (!r->e->type->isDynamic() && !isExceptionType(r->e->type))
        error(r->e->loc, "Raise needs an exception object, found " + r->e->type->name);
      return;
    }
    if (auto* r = dynamic_cast<ReturnStmt*>(s)) {
      // The main program has a Function too, so this is set there as well. A value returned from a
      // Sub is put back after the error so that the statement stays whole.
      Function* fn = cx_->fn;
      if (r->e) {
        ExprP v = resolve(std::move(r->e));
        if (!fn->isFunction) {
          error(r->loc, cx_->isMain ? "the main program cannot return a value" : "'" + fn->name + "' is a Sub and cannot return a value");
          r->e = std::move(v);
        } else {
          r->e = coerce(std::move(v), fn->ret, "Return");
        }
      } else if (fn->isFunction) {
        error(r->loc, "'" + fn->name + "' is a Function: Return needs a value");
      }
      return;
    }
    if (auto* x = dynamic_cast<ExitStmt*>(s)) {
      if (x->fromMethod) {
        if (cx_->isMain) error(x->loc, "Exit Sub and Exit Function are for methods");
        return;
      }
      // Exit without a loop kind leaves the innermost loop, or the method when there is no loop
      // around it. Continue has no such second meaning, so outside a loop it is an error.
      if (x->loop == LoopKind::Any) {
        if (cx_->loops.empty()) {
          if (x->cont) error(x->loc, "Continue outside a loop");
          else x->fromMethod = true;
        }
        return;
      }
      // Any enclosing loop of the named kind will do, not just the innermost. A While inside a For
      // may use Exit For, and For Each counts as For.
      if (std::find(cx_->loops.begin(), cx_->loops.end(), x->loop) == cx_->loops.end()) {
        const char* k = x->loop == LoopKind::For ? "For" : x->loop == LoopKind::While ? "While" : "Do";
        error(x->loc, std::string(x->cont ? "Continue " : "Exit ") + k + " outside a " + k + " loop");
      }
      return;
    }
    if (auto* r = dynamic_cast<ReDimStmt*>(s)) {
      r->arr = resolve(std::move(r->arr));
      if (r->arr->type->k != TK::Array && !r->arr->type->isDynamic()) error(r->arr->loc, "ReDim needs an array");
      r->size = coerce(resolve(std::move(r->size)), &types::Integer, "ReDim");
      for (ExprP& m : r->moreSizes) m = coerce(resolve(std::move(m)), &types::Integer, "ReDim");
      return;
    }
    throw InternalError{"unknown statement"};
  }

  // Variables of the language's exception classes may also hold the host's
  // exceptions of those classes, so their members are looked up when used.
  bool isRuntimeExceptionBase(const Type* t) const { return t->k == TK::Class && t->cls->builtin; }
  // A script class qualifies when its chain of bases ends in a class named runtimeexception. The
  // name alone is not enough: that class must have no base of its own.
  bool isExceptionType(const Type* t) const {
    if (t->k == TK::Class) {
      for (ScriptClass* c = t->cls; c; c = c->super)
        if (c->lname == "runtimeexception" && !c->super) return true;
      return false;
    }
    if (t->k == TK::Host) return true;  // plug-in exception classes; checked when raised
    return t->k == TK::Object;
  }

  // Numbers are not taken as truth values, so If 1 Then is an error. A dynamic value passes
  // unconverted.
  ExprP condition(ExprP e) {
    e = resolve(std::move(e));
    if (e->type->k != TK::Boolean && !e->type->isDynamic())
      error(e->loc, "a condition must be Boolean, found " + e->type->name);
    return e;
  }

  // Text compares with text when at least one side is a String, numbers with numbers, dates with
  // dates. Equality also allows two Booleans or two objects, so two memory blocks can be tested
  // with = but not with <. The error is placed at the second operand.
  void checkComparable(Expr* a, Expr* b, Op op) {
    const Type* x = a->type;
    const Type* y = b->type;
    if (x->isDynamic() || y->isDynamic()) return;
    auto textual = [](const Type* t) { return t->k == TK::String || isMemoryBlock(t); };
    bool ok = (x->isNumeric() && y->isNumeric()) ||
              (textual(x) && textual(y) && (x->k == TK::String || y->k == TK::String)) ||
              (x->k == TK::Native && x == y && x->native == &dateClass());
    if (op == Op::Eq || op == Op::Ne)
      ok = ok || (x->k == TK::Boolean && y->k == TK::Boolean) || (x->isReference() && y->isReference());
    if (!ok) error(b->loc, "cannot compare " + x->name + " with " + y->name);
  }

  // The initial value is resolved before the name is declared, so in Dim x = x the right side
  // means an outer x or is undeclared.
  void compileDim(DimStmt& d) {
    for (DimItem& it : d.items) {
      const Type* t = nullptr;
      if (!it.typeRef.name.empty()) t = typeNamed(it.typeRef.name, it.typeRef.array, it.typeRef.loc);
      if (it.asNew) {
        ExprP n = resolveNew(it.typeRef, it.newArgs, it.loc);
        it.value = std::move(n);
      } else if (it.init) {
        ExprP v = resolve(std::move(it.init));
        // Without a written type the variable takes the type of its value: Dim n = 5 makes an
        // Integer. Nil says nothing about a type, so it gives Variant.
        if (!t) t = v->type->k == TK::Nil || v->type->k == TK::Void ? &types::Variant : v->type;
        if (v->type->k == TK::Void) error(v->loc, "this expression has no value");
        it.value = coerce(std::move(v), t, "'" + it.name + "'");
      } else if (it.sized) {
        it.size = coerce(resolve(std::move(it.size)), &types::Integer, "the array size");
        for (ExprP& m : it.moreSizes) m = coerce(resolve(std::move(m)), &types::Integer, "the array size");
      }
      if (!t) {
        if (d.isConst) t = it.value ? it.value->type : &types::Variant;
        else {
          error(it.loc, "'" + it.name + "' needs a type: Dim " + it.name + " As Integer");
          t = &types::Variant;
        }
      }
      it.type = t;
      if (d.isConst) {
        ExprP v = foldConst(std::move(it.value), "a constant");
        Sym& s = declare(it.name, it.loc, t, true);
        // declare() copied the symbol into the main program's own scope before the value was
        // known, so at top level that copy has to be written again.
        s.cval = static_cast<LiteralExpr*>(v.get())->v;
        if (atGlobalScope()) cx_->scopes[0][lower(it.name)] = s;
        it.value = std::move(v);
        continue;
      }
      if (d.isStatic && !atGlobalScope()) {
        // A Static local lives in a global slot only its block can name.
        std::string ln = lower(it.name);
        if (cx_->scopes.back().count(ln)) error(it.loc, "'" + it.name + "' is already declared");
        Sym s;
        s.kind = Sym::Global;
        s.type = t;
        // A global slot keeps its value between calls of the function. The symbol goes into the
        // block's scope and not into the global one, so two functions can each have a Static n
        // with its own slot.
        s.slot = newGlobal(t);
        cx_->scopes.back()[ln] = s;
        it.isStatic = true;
        it.target = symExpr(s, it.loc);
        continue;
      }
      Sym& s = declare(it.name, it.loc, t);
      it.target = symExpr(s, it.loc);
    }
  }

  // Gives the loop its variable in one of three ways: a new local when the header names a type, an
  // existing variable or property when the name is known, or else a new local of type dflt. The
  // caller must have pushed a scope first, so that a new variable ends with the loop.
  ExprP declareLoopVar(const std::string& name, const TypeRef& typeRef, bool declares, const SrcLoc& loc,
                       const Type* dflt) {
    if (declares) {
      const Type* t = typeNamed(typeRef.name, typeRef.array, typeRef.loc);
      Sym s;
      s.kind = Sym::Local;
      // Also a frame slot at the top level of the main program, since a loop variable is not a
      // global unless it was declared as one before.
      s.slot = cx_->nslots++;
      s.type = t;
      cx_->scopes.back()[lower(name)] = s;
      return symExpr(s, loc);
    }
    auto n = mk<NameExpr>(loc, &types::Variant);
    n->name = name;
    std::string ln = lower(name);
    if (lookupLocal(ln) || (cx_->cls && cx_->cls->fieldIndex.count(ln)) || globals().count(ln)) {
      ExprP e = resolveAs(std::move(n), Mode::Store);
      if (!e->isStorable()) error(loc, "'" + name + "' cannot be a loop variable");
      return e;
    }
    // An undeclared loop variable is declared for the loop.
    Sym s;
    s.kind = Sym::Local;
    s.slot = cx_->nslots++;
    s.type = dflt;
    cx_->scopes.back()[ln] = s;
    return symExpr(s, loc);
  }

  void compileFor(ForStmt& f) {
    cx_->scopes.emplace_back();
    // Bounds and step are resolved before the loop variable is declared, so a name in them refers
    // to an outer variable and never to the new one.
    ExprP from = resolve(std::move(f.from));
    ExprP to = resolve(std::move(f.to));
    ExprP step = f.step ? resolve(std::move(f.step)) : nullptr;
    // Matters just for a variable that nobody declared. For x = 0 To 1 Step 0.25 has a Double
    // step, so x becomes Double; with whole numbers throughout it is an Integer.
    bool real = from->type->k == TK::Double || from->type->k == TK::Single || to->type->k == TK::Double ||
                to->type->k == TK::Single || (step && (step->type->k == TK::Double || step->type->k == TK::Single));
    f.target = declareLoopVar(f.var, f.typeRef, f.declares, f.loc, real ? &types::Double : &types::Integer);
    const Type* vt = f.target->type;
    if (!vt->isNumeric() && !vt->isDynamic()) error(f.loc, "the loop variable must be a number, not " + vt->name);
    // The variable decides how the loop counts, not the bounds. With an Int32 variable the bounds
    // are converted to Integer, with a Single to Double.
    f.integral = vt->isIntegral();
    const Type* bound = f.integral ? &types::Integer : &types::Double;
    f.from = coerce(std::move(from), bound, "For");
    f.to = coerce(std::move(to), bound, "For");
    if (step) f.step = coerce(std::move(step), bound, "Step");
    cx_->loops.push_back(LoopKind::For);
    // Shares the scope of the loop variable, so declaring the same name again in the body is an
    // error.
    compileBlock(f.body, false);
    cx_->loops.pop_back();
    cx_->scopes.pop_back();
  }

  void compileForEach(ForEachStmt& f) {
    cx_->scopes.emplace_back();
    f.coll = resolve(std::move(f.coll));
    const Type* ct = f.coll->type;
    const Type* elem = &types::Variant;
    if (ct->k == TK::Array) elem = ct->elem;
    else if (!ct->isDynamic()) error(f.coll->loc, "For Each needs an array, found " + ct->name);
    f.target = declareLoopVar(f.var, f.typeRef, f.declares, f.loc, elem);
    f.varType = f.target->type;
    if (ct->k == TK::Array && f.varType != elem) {
      // A throwaway literal of the element type goes through coerce() so that it reports elements
      // that do not fit the variable. The converted node itself is dropped.
      auto probe = mk<LiteralExpr>(f.loc, elem);
      ExprP chk = coerce(std::move(probe), f.varType, "For Each");
      (void)chk;
    }
    cx_->loops.push_back(LoopKind::For);
    compileBlock(f.body, false);
    cx_->loops.pop_back();
    cx_->scopes.pop_back();
  }

  // ---- expressions ----

 public:
  ExprP resolve(ExprP e) { return resolveAs(std::move(e), Mode::Value); }

 private:
  // The entry point for expressions. Names and members, alone or as the callee of a call, are
  // resolved together with their arguments and the mode, since those decide between a variable, an
  // index and an overload. Resolving a finished node again must leave it usable: extensionCall()
  // and resolveNew() rely on that.
  ExprP resolveAs(ExprP e, Mode m) {
    Expr* p = e.get();
    // n points into the tree that e still owns until this method returns. The called method may
    // move parts out of it but must not keep the pointer.
    if (auto* n = dynamic_cast<NameExpr*>(p)) return accessName(*n, nullptr, false, m);
    if (auto* me = dynamic_cast<MemberExpr*>(p)) return accessMember(*me, nullptr, false, m);
    if (auto* c = dynamic_cast<CallExpr*>(p)) {
      if (auto* n = dynamic_cast<NameExpr*>(c->callee.get())) return accessName(*n, &c->args, c->parens, m);
      if (auto* me = dynamic_cast<MemberExpr*>(c->callee.get())) return accessMember(*me, &c->args, c->parens, m);
      ExprP callee = resolve(std::move(c->callee));
      return indexOrError(std::move(callee), c->args, c->loc, "expression");
    }
    if (m == Mode::Store) {
      error(p->loc, "cannot assign to this expression");
      // Still resolved as a value, so that errors inside it surface and the caller gets a typed
      // node.
      return resolveAs(std::move(e), Mode::Value);
    }
    // Leaves before the statement test at the end, because raising an event is valid as a
    // statement as well as a value.
    if (auto* re = dynamic_cast<RaiseEventExpr*>(p)) return resolveRaiseEvent(std::move(e), re, m);
    ExprP r;
    if (auto* n = dynamic_cast<NewExpr*>(p)) r = resolveNew(n->t, n->args, n->loc);
    else if (auto* ao = dynamic_cast<AddressOfExpr*>(p)) r = resolveAddressOf(std::move(e), ao);
    else if (auto* me = dynamic_cast<MeExpr*>(p)) {
      if (!cx_->cls || cx_->sharedCtx) {
        error(p->loc, "'Me' is used outside of a class's instance method");
        return e;
      }
      if (me->super) {
        error(p->loc, "'Super' must be followed by a member");
        return e;
      }
      me->type = cx_->cls->type.get();
      r = std::move(e);
    } else if (auto* b = dynamic_cast<BinaryExpr*>(p)) {
      r = resolveBinary(std::move(e), b);
    } else if (auto* ie = dynamic_cast<IfExpr*>(p)) {
      ie->cond = condition(std::move(ie->cond));
      ie->a = resolve(std::move(ie->a));
      ie->b = resolve(std::move(ie->b));
      ie->type = commonType(ie->a->type, ie->b->type);
      ie->a = coerce(std::move(ie->a), ie->type, "If");
      ie->b = coerce(std::move(ie->b), ie->type, "If");
      r = std::move(e);
    } else if (auto* u = dynamic_cast<UnaryExpr*>(p)) {
      u->e = resolve(std::move(u->e));
      const Type* t = u->e->type;
      if (u->op == Op::Neg) {
        if (!t->isNumeric() && !t->isDynamic()) error(u->loc, "operator '-' needs a number, found " + t->name);
        // Results widen: minus an Int32 is an Integer and minus a Single is a Double.
        u->type = t->isIntegral() ? &types::Integer : t->isNumeric() ? &types::Double : &types::Variant;
      } else {
        if (t->k != TK::Boolean && !t->isIntegral() && !t->isDynamic())
          error(u->loc, "operator 'Not' needs a Boolean or an integer, found " + t->name);
        u->type = t->k == TK::Boolean ? &types::Boolean : t->isIntegral() ? &types::Integer : &types::Variant;
      }
      r = std::move(e);
      // -1 becomes a literal here, so it can serve as a default value, a constant or the left
      // operand of a larger constant expression.
      if (!t->isDynamic() && constTree(r.get())) r = foldConst(std::move(r), "a constant");
    } else if (auto* is = dynamic_cast<IsAExpr*>(p)) {
      is->e = resolve(std::move(is->e));
      is->target = typeNamed(is->typeRef.name, is->typeRef.array, is->typeRef.loc);
      if (!is->target->isReference()) error(is->typeRef.loc, "IsA needs a class, found " + is->target->name);
      if (!is->e->type->isReference() && !is->e->type->isDynamic())
        error(is->e->loc, "IsA needs an object, found " + is->e->type->name);
      is->type = &types::Boolean;
      r = std::move(e);
    } else if (dynamic_cast<LiteralExpr*>(p) || dynamic_cast<ConvertExpr*>(p)) {
      r = std::move(e);
    } else {
      r = std::move(e);  // already resolved
    }
    // Variables, members and calls have returned earlier with their own rules, so what arrives
    // here has no effect as a statement, such as a + b.
    if (m == Mode::Stmt) {
      error(r->loc, "this expression is not a statement; assign or use its value");
    }
    return r;
  }

  ExprP resolveRaiseEvent(ExprP e, RaiseEventExpr* re, Mode m) {
    // Null when the current class and its bases do not declare the event, and also in a Shared
    // method, where there is no object to raise it.
    const Function* d = cx_->cls && !cx_->sharedCtx ? declaredEvent(cx_->cls, lower(re->name)) : nullptr;
    if (!d) {
      error(re->loc, cx_->cls ? "class '" + cx_->cls->name + "' declares no event '" + re->name + "'"
                              : std::string("RaiseEvent is used outside of a class's instance method"));
      return literal(re->loc, Value(), &types::Variant);
    }
    re->decl = d;
    re->declarer = d->owner;
    if (re->args.size() != d->params.size())
      error(re->loc, "event '" + d->name + "' takes " + std::to_string(d->params.size()) + " argument" +
                         (d->params.size() == 1 ? "" : "s") + ", found " + std::to_string(re->args.size()));
    // Arguments that have a matching parameter are still converted when the count is wrong, so
    // their own errors appear in the same run.
    for (size_t k = 0; k < re->args.size() && k < d->params.size(); ++k)
      re->args[k] = coerce(resolve(std::move(re->args[k])), d->params[k].type, "event '" + d->name + "'");
    re->type = d->ret;
    if (m == Mode::Value && d->ret->k == TK::Void) error(re->loc, "event '" + d->name + "' has no value");
    return e;
  }

  // Collects the overloads into fns without choosing between them, and sets self when an instance
  // is needed. A bare name is looked up in the class first and among the functions after that.
  ExprP resolveAddressOf(ExprP e, AddressOfExpr* ao) {
    ao->type = delegateType();
    std::string what;
    if (auto* n = dynamic_cast<NameExpr*>(ao->target.get())) {
      std::string ln = lower(n->name);
      what = n->name;
      if (cx_->cls) {
        if (auto it = cx_->cls->methodsByName.find(ln); it != cx_->cls->methodsByName.end()) {
          ao->fns = it->second;
          // The first overload speaks for the group when deciding whether an object has to be
          // captured.
          bool shared = !ao->fns.empty() && ao->fns[0]->shared;
          if (!shared) {
            if (cx_->sharedCtx) error(ao->loc, "'" + n->name + "' is an instance method; AddressOf needs an instance");
            auto me = mk<MeExpr>(ao->loc, cx_->cls->type.get());
            ao->self = std::move(me);
          }
        }
      }
      if (ao->fns.empty())
        if (auto it = functions_.find(ln); it != functions_.end()) ao->fns = it->second;
    } else if (auto* me = dynamic_cast<MemberExpr*>(ao->target.get())) {
      std::string ln = lower(me->name);
      what = me->name;
      auto* tn = dynamic_cast<NameExpr*>(me->obj.get());
      // Type.Method has no instance to bind, so only the Shared overloads are taken.
      if (tn && isTypeName(lower(tn->name))) {
        const Type* t = findType(lower(tn->name));
        if (t && t->k == TK::Class)
          if (auto it = t->cls->methodsByName.find(ln); it != t->cls->methodsByName.end()) {
            for (Function* f : it->second)
              if (f->shared) ao->fns.push_back(f);
            if (ao->fns.empty()) error(ao->loc, "'" + me->name + "' is not Shared: AddressOf needs an instance");
          }
      } else {
        ExprP obj = resolve(std::move(me->obj));
        if (obj->type->k == TK::Class) {
          if (auto it = obj->type->cls->methodsByName.find(ln); it != obj->type->cls->methodsByName.end()) {
            ao->fns = it->second;
            if (!ao->fns.empty() && !ao->fns[0]->shared) ao->self = std::move(obj);
          }
        } else {
          error(ao->loc, "AddressOf needs a method of a class of the script, found " + obj->type->name);
          return e;
        }
      }
    }
    if (ao->fns.empty()) error(ao->loc, "AddressOf: no Sub or Function named '" + what + "'");
    if (ao->weak && !ao->self) error(ao->loc, "WeakAddressOf needs a method of an object");
    return e;
  }

  const Type* delegateType() { return delegateClass().type.get(); }

  ExprP resolveBinary(ExprP e, BinaryExpr* b) {
    // A left-leaning chain (a + b + c ...) is resolved from its innermost
    // node outwards in a loop, however long it is.
    std::vector<ExprP> outer;
    // For a + b + c the outer node is put on the stack and e becomes a + b. The raw pointer b
    // stays valid through these moves, because moving a unique_ptr does not move its node.
    while (auto* inner = dynamic_cast<BinaryExpr*>(b->l.get())) {
      ExprP next = std::move(b->l);
      outer.push_back(std::move(e));
      e = std::move(next);
      b = inner;
    }
    e = resolveBinaryNode(std::move(e), b, resolve(std::move(b->l)));
    // Works back outwards and gives each node its finished left side. The type and any folded
    // value of the inner part are known before the next operator looks at them.
    while (!outer.empty()) {
      ExprP top = std::move(outer.back());
      outer.pop_back();
      auto* tb = static_cast<BinaryExpr*>(top.get());
      e = resolveBinaryNode(std::move(top), tb, std::move(e));
    }
    return e;
  }

  // One node whose left operand is resolved already.
  ExprP resolveBinaryNode(ExprP e, BinaryExpr* b, ExprP left) {
    b->l = std::move(left);
    b->r = resolve(std::move(b->r));
    const Type* x = b->l->type;
    const Type* y = b->r->type;
    bool dyn = x->isDynamic() || y->isDynamic();
    auto bad = [&]() {
      error(b->loc, std::string("operator '") + opName(b->op) + "' cannot combine " + x->name + " and " + y->name);
    };
    switch (b->op) {
      case Op::Add:
        // Joining needs at least one real String, so two memory blocks cannot be added. The
        // dynamic case comes after the known ones: String plus Variant is itself a Variant.
        if ((x->k == TK::String || isMemoryBlock(x)) && (y->k == TK::String || isMemoryBlock(y)) &&
            (x->k == TK::String || y->k == TK::String))
          b->type = &types::String;
        else if (x->isNumeric() && y->isNumeric())
          b->type = x->isIntegral() && y->isIntegral() ? &types::Integer : &types::Double;
        else if (dyn) b->type = &types::Variant;
        else bad();
        break;
      case Op::Sub:
      case Op::Mul:
        if (x->isNumeric() && y->isNumeric())
          b->type = x->isIntegral() && y->isIntegral() ? &types::Integer : &types::Double;
        else if (dyn && (x->isNumeric() || x->isDynamic()) && (y->isNumeric() || y->isDynamic()))
          b->type = &types::Variant;
        else bad();
        break;
      case Op::Div:
      case Op::Pow:
        if ((x->isNumeric() || x->isDynamic()) && (y->isNumeric() || y->isDynamic())) b->type = &types::Double;
        else bad();
        break;
      case Op::IDiv:
        if ((x->isNumeric() || x->isDynamic()) && (y->isNumeric() || y->isDynamic())) b->type = &types::Integer;
        else bad();
        break;
      case Op::Mod:
        // Integers give Integer, 7.5 Mod 2 gives Double, and a dynamic operand leaves the choice
        // to run time.
        if ((x->isNumeric() || x->isDynamic()) && (y->isNumeric() || y->isDynamic()))
          b->type = x->isIntegral() && y->isIntegral() ? &types::Integer : dyn ? &types::Variant : &types::Double;
        else bad();
        break;
      case Op::Cat: {
        auto textual = [&](const Type* t) {
          return t->k == TK::String || t->isNumeric() || t->k == TK::Boolean || t->isDynamic() ||
                 (t->k == TK::Native && t->native == &dateClass()) || isMemoryBlock(t) || t->k == TK::Nil;
        };
        // & turns both sides into text, so unlike + it takes numbers, Booleans, dates and Nil and
        // always gives a String.
        if (textual(x) && textual(y)) b->type = &types::String;
        else bad();
        break;
      }
      case Op::Eq:
      case Op::Ne:
      case Op::Lt:
      case Op::Gt:
      case Op::Le:
      case Op::Ge:
        checkComparable(b->l.get(), b->r.get(), b->op);
        b->type = &types::Boolean;
        break;
      case Op::And:
      case Op::Or:
      case Op::Xor:
        // Two Booleans are combined logically, two integers give an Integer. A Boolean with an
        // integer is refused.
        if (x->k == TK::Boolean && y->k == TK::Boolean) b->type = &types::Boolean;
        else if (x->isIntegral() && y->isIntegral()) b->type = &types::Integer;
        else if (dyn) b->type = &types::Variant;
        else bad();
        break;
      case Op::Is:
        if ((x->isReference() || x->isDynamic()) && (y->isReference() || y->isDynamic())) b->type = &types::Boolean;
        else bad();
        break;
      default: break;
    }
    // 2 + 3 is replaced by the literal 5. Folding at each node is what keeps the left operand of a
    // constant chain a literal, as constTree() requires.
    if (!dyn && constTree(e.get())) return foldConst(std::move(e), "a constant");
    return e;
  }

  static const char* opName(Op op) {
    switch (op) {
      case Op::Add: return "+";
      case Op::Sub: return "-";
      case Op::Mul: return "*";
      case Op::Div: return "/";
      case Op::IDiv: return "\\";
      case Op::Mod: return "Mod";
      case Op::Pow: return "^";
      case Op::Cat: return "&";
      case Op::And: return "And";
      case Op::Or: return "Or";
      case Op::Xor: return "Xor";
      case Op::Is: return "Is";
      default: return "comparison";
    }
  }

  // Moves the nodes out and leaves null pointers in the given list, so raw arguments can be
  // resolved once and the returned list must be used from then on.
  ExprList resolveArgs(ExprList& args) {
    ExprList r;
    for (ExprP& a : args) r.push_back(resolve(std::move(a)));
    return r;
  }

  // x(i) on something that is not a method: an array element.
  ExprP indexOrError(ExprP base, ExprList& args, const SrcLoc& loc, const std::string& what) {
    // Also the place where arguments on a plain variable or property are refused. The element type
    // comes from the array; a dynamic base gives Variant. The base is returned after an error, so
    // the caller still has a typed node.
    const Type* t = base->type;
    if (t->k != TK::Array && !t->isDynamic()) {
      error(loc, what + " is not an array and cannot take arguments");
      return base;
    }
    // More than one index makes a separate node type, with each index converted to Integer. An
    // empty pair of brackets falls through to the count error below.
    if (args.size() > 1) {
      auto mx = mk<MultiIndexExpr>(loc, t->k == TK::Array ? t->elem : &types::Variant);
      mx->arr = std::move(base);
      for (ExprP& a : args) mx->idx.push_back(coerce(resolve(std::move(a)), &types::Integer, "an array index"));
      return mx;
    }
    if (args.size() != 1) {
      error(loc, "an array takes one index, found " + std::to_string(args.size()));
      return base;
    }
    auto ix = mk<IndexExpr>(loc, t->k == TK::Array ? t->elem : &types::Variant);
    ix->arr = std::move(base);
    ix->idx = coerce(resolve(std::move(args[0])), &types::Integer, "an array index");
    return ix;
  }

  // Applied to nodes that come back from the host binding, whose type and storability are known
  // only once they are built.
  ExprP checkMode(ExprP e, Mode m, const std::string& name) {
    if (m == Mode::Value && e->type->k == TK::Void) error(e->loc, "'" + name + "' is a Sub and has no value");
    if (m == Mode::Store && !e->isStorable()) error(e->loc, "cannot assign to '" + name + "'");
    return e;
  }

  // Decides whether the X in X.member names a type. Variables and members of the current class
  // with that name come first, so a property called like a class still means the property.
  bool isTypeName(const std::string& ln) {
    if (lookupLocal(ln)) return false;
    if (cx_->isMain && cx_->scopes.size() > 0)
      for (auto& s : cx_->scopes)
        if (s.count(ln)) return false;
    if (cx_->cls && (cx_->cls->fieldIndex.count(ln) || cx_->cls->sharedFields.count(ln) ||
                     cx_->cls->methodsByName.count(ln)))
      return false;
    return findType(ln) != nullptr || nativeModuleNamed(ln) != nullptr || isModule(ln);
  }

  // Looks a bare name up in a fixed order: variables, members of the current class, functions,
  // CType, built-ins, types. The first hit wins, so a local hides a function and a script function
  // hides a built-in of the same name.
  ExprP accessName(NameExpr& n, ExprList* args, bool parens, Mode m) {
    std::string ln = lower(n.name);
    SrcLoc loc = n.loc;
    if (Sym* s = lookupLocal(ln)) {
      if (m == Mode::Store && s->kind == Sym::Const && !args) {
        error(loc, "cannot assign to constant '" + n.name + "'");
        return symExpr(*s, loc);
      }
      ExprP base = symExpr(*s, loc);
      if (args) return indexOrError(std::move(base), *args, loc, "'" + n.name + "'");
      if (m == Mode::Stmt) error(loc, "'" + n.name + "' is a variable, not a statement");
      return base;
    }
    if (cx_->cls) {
      // A null answer means the class has no such member and that the arguments are untouched, so
      // the search can go on with them.
      if (ExprP r = classMember(cx_->cls, nullptr, true, n.name, args, parens, m, loc)) return r;
    }
    if (auto it = functions_.find(ln); it != functions_.end())
      return callScript(it->second, nullptr, false, false, n.name, args, m, loc);
    if (ln == "ctype" && args && args->size() == 2 && m != Mode::Store) {
      // CType(x, T): converts as an assignment to T would at run time, also
      // Strings to numbers (as Val reads them) and values to Strings.
      auto* tn = dynamic_cast<NameExpr*>((*args)[1].get());
      const Type* t = tn ? findType(lower(tn->name)) : nullptr;
      if (!t) {
        error((*args)[1]->loc, "CType needs a type as its second argument");
        return literal(loc, Value(), &types::Variant);
      }
      ExprP v = resolve(std::move((*args)[0]));
      bool textual = v->type->k == TK::String || v->type->isNumeric() || v->type->k == TK::Boolean;
      if (!v->type->isDynamic() && !((t->isNumeric() || t->k == TK::String) && textual) && !related(t, v->type) &&
          !related(v->type, t))
        error(loc, "cannot convert " + v->type->name + " to " + t->name);
      auto c = mk<ConvertExpr>(loc, t);
      c->e = std::move(v);
      return c;
    }
    if (const BuiltinInfo* b = findBuiltin(ln)) return callBuiltin(*b, n.name, args, m, loc);
    if (const Type* t = findType(ln)) {
      if (args && args->size() == 1 && m != Mode::Store) {
        // T(x): a conversion checked when it runs.
        ExprP v = resolve(std::move((*args)[0]));
        // Narrower than CType: numbers convert to numbers and objects along the class tree, but
        // text does not. A String given to a numeric type is refused here and accepted by CType.
        if (!v->type->isDynamic() && !(t->isNumeric() && v->type->isNumeric()) && !related(t, v->type) &&
            !related(v->type, t))
          error(loc, "cannot convert " + v->type->name + " to " + t->name);
        auto c = mk<ConvertExpr>(loc, t);
        c->e = std::move(v);
        return c;
      }
      error(loc, "'" + n.name + "' is a type, not a value");
      return literal(loc, Value(), &types::Variant);
    }
    error(loc, "undeclared identifier '" + n.name + "'" + noPluginNote());
    // The arguments are resolved although nothing uses them, so that errors inside them are
    // reported too. The Variant literal returned afterwards fits almost anywhere and prevents
    // further messages.
    if (args) resolveArgs(*args);
    return literal(loc, Value(), &types::Variant);
  }

  // A member of a script class, for Me (self null) or an object.
  ExprP classMember(ScriptClass* cls, ExprP self, bool implicitMe, const std::string& name, ExprList* args,
                    bool /*parens*/, Mode m, const SrcLoc& loc) {
    // Searches instance fields, then Shared fields and constants, then methods, then the plug-in
    // base. Inherited script members are in the same tables. When it finds nothing in a class
    // without a plug-in base it returns null and leaves the error to the caller.
    std::string ln = lower(name);
    if (auto it = cls->fieldIndex.find(ln); it != cls->fieldIndex.end()) {
      if (implicitMe && cx_->sharedCtx) {
        error(loc, "'" + name + "' is a property of an instance and cannot be used in a Shared method");
        return literal(loc, Value(), &types::Variant);
      }
      // Access is judged by the class that declares the field, not by cls, which may be a subclass
      // that inherited it.
      checkAccess(cls->fields[size_t(it->second)]->access, cls->fields[size_t(it->second)]->owner, name, loc);
      auto fe = mk<FieldExpr>(loc, cls->fields[size_t(it->second)]->type);
      // Stays null when the member was written without an object, which stands for Me.
      fe->obj = std::move(self);
      fe->index = it->second;
      fe->name = name;
      if (args) return indexOrError(std::move(fe), *args, loc, "'" + name + "'");
      if (m == Mode::Stmt) error(loc, "'" + name + "' is a property, not a statement");
      return fe;
    }
    if (auto it = cls->sharedFields.find(ln); it != cls->sharedFields.end()) {
      const FieldDecl* d = it->second;
      checkAccess(d->access, d->owner, name, loc);
      ExprP base;
      if (d->isConst) {
        if (m == Mode::Store) error(loc, "cannot assign to constant '" + name + "'");
        base = literal(loc, static_cast<LiteralExpr*>(d->init.get())->v, d->type);
      } else {
        auto g = mk<GlobalExpr>(loc, d->type);
        g->slot = d->slot;
        base = std::move(g);
      }
      if (args) return indexOrError(std::move(base), *args, loc, "'" + name + "'");
      return base;
    }
    // Constructors are left out, so one cannot be run again on a finished object through
    // obj.Constructor. New and Super.Constructor have their own paths.
    if (auto it = cls->methodsByName.find(ln); it != cls->methodsByName.end() && ln != "constructor") {
      if (!it->second.empty()) checkAccess(it->second[0]->access, it->second[0]->owner, name, loc);
      return callScript(it->second, std::move(self), implicitMe, true, name, args, m, loc);
    }
    if (cls->hostBase && host_) {
      // A bare name inside the class that the plug-in base does not have is
      // looked up further (functions, built-ins): leave its arguments as
      // they are for that.
      if (implicitMe && !host_->hasMember(cls->hostBase, name)) return nullptr;
      ExprList* a = args;
      ExprList resolved;
      if (args) {
        resolved = resolveArgs(*args);
        a = &resolved;
      }
      ExprP r = host_->member(*this, std::move(self), cls->hostBase, name, a, m == Mode::Store, loc);
      if (r) return checkMode(std::move(r), m, name);
      if (!implicitMe) error(loc, "class '" + cls->name + "' has no member '" + name + "'");
      return implicitMe ? nullptr : literal(loc, Value(), &types::Variant);
    }
    return nullptr;
  }

  // Chooses the overload that fits the arguments best and builds the call.
  ExprP callScript(const std::vector<Function*>& overloads, ExprP self, bool implicitMe, bool isMethod,
                   const std::string& name, ExprList* rawArgs, Mode m, const SrcLoc& loc, bool nonVirtual = false) {
    // Works in four steps: resolve the arguments, pack a ParamArray, score the overloads, then
    // build the call with conversions and defaults. On failure it returns a Variant literal
    // instead of a call, so callers cannot assume a ScriptCallExpr.
    ExprList args;
    if (rawArgs) args = resolveArgs(*rawArgs);
    bool store = m == Mode::Store;
    packParamArray(overloads, args, loc);
    Function* best = nullptr;
    // Starts below zero so that a call without arguments, which scores 0, can still win.
    int bestScore = -1;
    std::vector<Function*> sameCount;
    for (Function* fn : overloads) {
      // An assignment considers just the versions with an Assigns parameter, and other uses just
      // those without. A getter and a setter can share one name that way.
      if (store != fn->hasAssigns()) continue;
      int n = int(args.size());
      if (n < fn->minArgs() || n > fn->maxArgs()) continue;
      sameCount.push_back(fn);
      int score = 0;
      bool ok = true;
      for (int k = 0; k < n && ok; ++k) {
        const Type* want = fn->params[size_t(k)].type;
        const Type* have = args[size_t(k)]->type;
        // An exact type counts 4. An Int32 argument scores 3 for an Integer parameter and 2 for a
        // Double one, so the integer version is taken. Cases that are decided at run time count 1.
        // With equal totals the version listed first stays, since a later one has to score higher.
        if (want == have) score += 4;
        else if (want->k == TK::Variant) score += 1;
        else if (have->isDynamic()) score += 1;
        else if (want->isNumeric() && have->isNumeric()) score += (want->isIntegral() == have->isIntegral()) ? 3 : 2;
        else if (want->isReference() && (have->k == TK::Nil || related(have, want))) score += 3;
        else if (want->isReference() && related(want, have)) score += 1;
        else ok = false;
      }
      if (ok && score > bestScore) {
        best = fn;
        bestScore = score;
      }
    }
    if (!best) {
      // Scoring refuses some pairs that coerce() allows, such as a memory block for a String
      // parameter. A sole candidate is therefore tried anyway, and the conversion below reports
      // what really does not fit.
      if (sameCount.size() == 1) {
        best = sameCount[0];  // report the argument that does not fit below
      } else {
        bool anyStore = false;
        for (Function* fn : overloads) anyStore = anyStore || fn->hasAssigns();
        if (store && !anyStore) error(loc, "cannot assign to '" + name + "': it is a method without an Assigns parameter");
        else if (sameCount.empty()) {
          if (overloads.size() == 1) {
            Function* fn = overloads[0];
            int mn = fn->minArgs(), mx = fn->maxArgs();
            std::string cnt = mn == mx ? std::to_string(mn) : std::to_string(mn) + " to " + std::to_string(mx);
            error(loc, "'" + name + "' takes " + cnt + " argument" + (mx == 1 && mn == mx ? "" : "s") + ", found " +
                           std::to_string(args.size()));
          } else {
            error(loc, "no version of '" + name + "' takes " + std::to_string(args.size()) + " argument" +
                           (args.size() == 1 ? "" : "s"));
          }
        } else {
          error(loc, "no version of '" + name + "' accepts these argument types");
        }
        return literal(loc, Value(), &types::Variant);
      }
    }
    Function* fn = best;
    // A Shared method needs no object, so an expression written before the dot is dropped and will
    // not be evaluated.
    if (fn->shared) {
      self.reset();
      implicitMe = false;
    } else if (implicitMe && cx_->sharedCtx) {
      error(loc, "'" + name + "' is an instance method and cannot be called from a Shared method");
    } else if (!implicitMe && !self && isMethod) {
      error(loc, "'" + name + "' is not Shared: call it on an instance");
    }
    // In an assignment the node takes the type of the Assigns parameter. The AssignStmt reads that
    // type to convert the value it stores.
    auto call = mk<ScriptCallExpr>(loc, store ? fn->params.back().type : fn->ret);
    call->fn = fn;
    call->self = std::move(self);
    call->useMe = implicitMe && !fn->shared;
    // nonVirtual is passed for Super calls and constructors, which must run exactly the chosen
    // function.
    call->virt = !fn->shared && fn->vslot >= 0 && !nonVirtual;
    for (size_t k = 0; k < args.size(); ++k) {
      const Param& p = fn->params[k];
      if (p.byref) {
        // A method call can be storable through an Assigns parameter, yet it has no variable
        // behind it to write back to, so calls are ruled out by name.
        if (!args[k]->isStorable() || dynamic_cast<ScriptCallExpr*>(args[k].get()) ||
            dynamic_cast<NativeCallExpr*>(args[k].get())) {
          error(args[k]->loc, "the ByRef argument '" + p.name + "' of '" + name + "' must be a variable");
        } else if (args[k]->type != p.type && p.type->k != TK::Variant) {
          error(args[k]->loc, "the ByRef argument '" + p.name + "' of '" + name + "' must be a variable of type " +
                                  p.type->name + ", found " + args[k]->type->name);
        }
        // The raw pointer is taken before the move. It stays valid because the node keeps its heap
        // address and then lives in call->args, so whoever moves args elsewhere must move byref
        // along with it.
        call->byref.emplace_back(int(k), args[k].get());
        call->args.push_back(std::move(args[k]));
      } else {
        call->args.push_back(coerce(std::move(args[k]), p.type, "argument '" + p.name + "' of '" + name + "'"));
      }
    }
    for (size_t k = args.size(); k < fn->params.size(); ++k) {
      const Param& p = fn->params[k];
      // The assigned value is supplied by the statement, not by the argument list, so filling in
      // defaults ends here.
      if (p.assigns) break;
      call->args.push_back(literal(loc, static_cast<LiteralExpr*>(p.def.get())->v, p.type));
    }
    if (m == Mode::Value && fn->ret->k == TK::Void) error(loc, "'" + name + "' is a Sub and has no value");
    return call;
  }

  ExprP callBuiltin(const BuiltinInfo& b, const std::string& name, ExprList* rawArgs, Mode m, const SrcLoc& loc) {
    if (m == Mode::Store) {
      error(loc, "cannot assign to '" + name + "'");
      return literal(loc, Value(), &types::Variant);
    }
    if (rawArgs && rawArgs->size() == 1 && std::string_view(b.sig).empty() && b.ret && b.ret->k == TK::Array) {
      // Args(0): an element of the array that a built-in without parameters answers.
      auto whole = mk<BuiltinCallExpr>(loc, b.ret);
      whole->fn = b.fn;
      whole->name = name;
      return indexOrError(std::move(whole), *rawArgs, loc, "'" + name + "'");
    }
    ExprList args;
    if (rawArgs) args = resolveArgs(*rawArgs);
    auto call = mk<BuiltinCallExpr>(loc, b.ret ? b.ret : &types::Variant);
    call->fn = b.fn;
    call->name = name;
    std::string ln = lower(name);
    if (std::string_view(b.sig) == "*") {
      if (args.empty()) error(loc, "'" + name + "' needs at least one argument");
      if (args.size() > 8 && ln != "array") error(loc, "'" + name + "' takes at most 8 arguments");
      // Array(...): the element type is the one all arguments share.
      const Type* common = args.empty() ? &types::Variant : args[0]->type;
      for (ExprP& a : args) {
        const Type* t = a->type;
        if (t == common) continue;
        // Nil fits any object type.
        if (t->k == TK::Nil && common->isReference()) continue;
        if (common->k == TK::Nil && t->isReference()) {
          common = t;
          continue;
        }
        if (t->isNumeric() && common->isNumeric())
          common = t->isIntegral() && common->isIntegral() ? &types::Integer : &types::Double;
        else if (t->isReference() && common->isReference() && related(t, common)) {
        } else if (t->isReference() && common->isReference() && related(common, t)) common = t;
        else common = &types::Variant;
      }
      // Nil alone, or the result of a Sub, gives no element type, so the array holds Variants.
      // Smaller integer types are widened to Integer below.
      if (common->k == TK::Nil || common->k == TK::Void) common = &types::Variant;
      if (common->isIntegral()) common = &types::Integer;
      if (ln == "array") {
        auto lit = mk<ArrayLitExpr>(loc, common->arrayOf());
        for (ExprP& a : args) lit->items.push_back(coerce(std::move(a), common, "Array"));
        return lit;
      } else {  // Max, Min
        // Arguments and result are Double, so Max(1, 2) has type Double although both arguments
        // are integers.
        for (ExprP& a : args) {
          if (!a->type->isNumeric() && !a->type->isDynamic()) error(a->loc, "'" + name + "' needs numbers");
          call->args.push_back(coerce(std::move(a), &types::Double, name));
        }
        if (args.size() < 2) error(loc, "'" + name + "' needs at least two arguments");
        call->type = &types::Double;
      }
      return call;
    }
    int mn = sigMin(b.sig), mx = sigMax(b.sig);
    int n = int(args.size());
    if (n < mn || n > mx) {
      std::string cnt = mn == mx ? std::to_string(mn) : std::to_string(mn) + " to " + std::to_string(mx);
      error(loc, "'" + name + "' takes " + cnt + " argument" + (mx == 1 && mn == mx ? "" : "s") + ", found " +
                     std::to_string(n));
      // Carries the type the built-in would have returned, so the code around it is still checked
      // usefully after the error.
      return literal(loc, Value(), call->type);
    }
    for (int k = 0; k < n; ++k) call->args.push_back(sigCoerce(std::move(args[size_t(k)]), sigAt(b.sig, k), name, nullptr));
    // Read after the arguments are converted, so the result is an Integer only if the signature
    // let the integer through unconverted.
    if (ln == "abs" && !call->args.empty() && call->args[0]->type->isIntegral()) call->type = &types::Integer;
    if (m == Mode::Value && call->type->k == TK::Void) error(loc, "'" + name + "' has no value");
    return call;
  }

  // Applies one letter of a signature to one argument. S, I, D and B convert, while A and O only
  // check and add no conversion. E means the element type of the array the method is called on, so
  // for an Integer() it is Integer; without an array it accepts anything.
  ExprP sigCoerce(ExprP e, char c, const std::string& name, const Type* selfType) {
    std::string what = "'" + name + "'";
    switch (c) {
      case 'S': return coerce(std::move(e), &types::String, what);
      case 'I': return coerce(std::move(e), &types::Integer, what);
      case 'D': return coerce(std::move(e), &types::Double, what);
      case 'B': return coerce(std::move(e), &types::Boolean, what);
      case 'E':
        if (selfType && selfType->k == TK::Array) return coerce(std::move(e), selfType->elem, what);
        return e;
      case 'A':
        if (e->type->k != TK::Array && !e->type->isDynamic())
          error(e->loc, what + " expects an array, found " + e->type->name);
        return e;
      case 'O':
        if (!e->type->isReference() && !e->type->isDynamic())
          error(e->loc, what + " expects an object, found " + e->type->name);
        return e;
      default: return e;
    }
  }

  ExprP nativeMember(NativeClass& nc, ExprP self, const Type* selfType, const std::string& name, ExprList* rawArgs,
                     Mode m, const SrcLoc& loc, bool sharedAccess) {
    const NativeMethod* nm = nc.find(lower(name));
    // Type.Member must find a Shared member and object.Member an instance one. Each mismatch gets
    // its own message, and the arguments are resolved for their errors before the literal is
    // returned.
    if (!nm || nm->shared != sharedAccess) {
      if (nm && !sharedAccess) error(loc, "'" + name + "' is Shared: write " + nc.name + "." + name);
      else if (nm) error(loc, "'" + name + "' needs an instance of " + nc.name);
      else error(loc, (selfType ? selfType->name : nc.name) + " has no member '" + name + "'");
      if (rawArgs) resolveArgs(*rawArgs);
      return literal(loc, Value(), &types::Variant);
    }
    ExprList args;
    if (rawArgs) args = resolveArgs(*rawArgs);
    // A native method without a fixed result type answers an element of the array it is called on,
    // so on a String() the call has type String. On other receivers the result is Variant.
    const Type* ret = nm->ret ? nm->ret : (selfType && selfType->k == TK::Array ? selfType->elem : &types::Variant);
    auto call = mk<NativeCallExpr>(loc, ret);
    call->m = nm;
    call->self = std::move(self);
    int mn = sigMin(nm->sig), mx = sigMax(nm->sig);
    int n = int(args.size());
    // The name was written without an argument list. An assignment is exempt and goes on to the
    // count test.
    if (!rawArgs && mn > 0 && m != Mode::Store) {
      error(loc, "'" + name + "' needs arguments");
      return call;
    }
    if (n < mn || n > mx) {
      // An array property with an index: d.Keys(0).
      if (rawArgs && n == 1 && mx == 0 && ret->k == TK::Array) {
        return indexOrError(std::move(call), args, loc, "'" + name + "'");
      }
      std::string cnt = mn == mx ? std::to_string(mn) : std::to_string(mn) + " to " + std::to_string(mx);
      error(loc, "'" + name + "' takes " + cnt + " argument" + (mx == 1 && mn == mx ? "" : "s") + ", found " +
                     std::to_string(n));
      return call;
    }
    for (int k = 0; k < n; ++k) call->args.push_back(sigCoerce(std::move(args[size_t(k)]), sigAt(nm->sig, k), name, selfType));
    // The node keeps the member's own type, which the assignment then uses to convert the value.
    if (m == Mode::Store && !nm->assign) error(loc, "cannot assign to '" + name + "'");
    if (m == Mode::Value && ret->k == TK::Void) error(loc, "'" + name + "' has no value");
    if (m == Mode::Stmt && nm->property && !nm->assign && ret->k != TK::Void && !rawArgs)
      error(loc, "'" + name + "' is a property, not a statement");
    return call;
  }

  // Takes the part before the dot in order: a type or module name, Super, then any expression. For
  // an expression, members of its type come before extension methods, and a type that is not known
  // until run time ends in a DynMemberExpr.
  ExprP accessMember(MemberExpr& me, ExprList* args, bool parens, Mode m) {
    SrcLoc loc = me.loc;
    // T.member: shared members and constants.
    if (auto* tn = dynamic_cast<NameExpr*>(me.obj.get()); tn && isTypeName(lower(tn->name))) {
      std::string tl = lower(tn->name);
      if (NativeClass* mod = nativeModuleNamed(tl); mod && !findType(tl))
        return nativeMember(*mod, nullptr, nullptr, me.name, args, m, loc, true);
      if (EnumDecl* en = enumNamed(tl)) {
        auto v = en->values.find(lower(me.name));
        if (v == en->values.end()) {
          error(loc, "Enum " + en->name + " has no item '" + me.name + "'");
          return literal(loc, Value(), &types::Integer);
        }
        if (m == Mode::Store) error(loc, "cannot assign to the Enum item '" + me.name + "'");
        // An enum item is a plain Integer literal, so it can be used in constants, defaults and
        // the values of later enums.
        return literal(loc, Value::integer(v->second), &types::Integer);
      }
      if (isModule(tl) && !findType(tl)) {
        // Module.Member: the module's members are global names.
        NameExpr n;
        n.loc = loc;
        n.name = me.name;
        return accessName(n, args, parens, m);
      }
      const Type* t = findType(tl);
      if (t->isNumeric() && lower(me.name) == "fromstring" && m == Mode::Value) {
        // Integer.FromString(s), Double.FromString(s): the whole text must be a number.
        if (!args || args->size() != 1) {
          error(loc, "'FromString' takes 1 argument");
          return literal(loc, Value(), t);
        }
        auto call = mk<BuiltinCallExpr>(loc, t->isIntegral() ? &types::Integer : &types::Double);
        // There are two parsers, one for integers and one for reals. Int32.FromString gives an
        // Integer first, and the coerce() on return adds the conversion to Int32.
        call->fn = t->isIntegral() ? &parseIntegerText : &parseRealText;
        call->name = "FromString";
        call->args.push_back(coerce(resolve(std::move((*args)[0])), &types::String, "FromString"));
        return coerce(std::move(call), t, "FromString");
      }
      if (t->k == TK::Class) {
        ScriptClass* c = t->cls;
        std::string ln = lower(me.name);
        if (c->sharedFields.count(ln)) return classMember(c, nullptr, false, me.name, args, parens, m, loc);
        if (auto it = c->methodsByName.find(ln); it != c->methodsByName.end()) {
          // One Shared overload is enough to go on. If callScript() then picks an instance
          // version, it reports that itself, because isMethod is passed as true and there is no
          // object.
          bool anyShared = false;
          for (Function* f : it->second) anyShared = anyShared || f->shared;
          if (!anyShared) {
            error(loc, "'" + me.name + "' is not Shared: call it on an instance of " + c->name);
            return literal(loc, Value(), &types::Variant);
          }
          return callScript(it->second, nullptr, false, true, me.name, args, m, loc);
        }
        if (c->fieldIndex.count(ln)) {
          error(loc, "'" + me.name + "' is a property of instances of " + c->name);
          return literal(loc, Value(), &types::Variant);
        }
        if (c->hostBase && host_) {
          ExprList resolved;
          if (args) resolved = resolveArgs(*args);
          // Null means that no brackets were written, while a pointer to an empty list means empty
          // brackets. The host binding gets to see the difference.
          ExprP r = host_->shared(*this, c->hostBase, me.name, args ? &resolved : nullptr, m == Mode::Store, loc);
          if (r) return checkMode(std::move(r), m, me.name);
        }
        error(loc, "class '" + c->name + "' has no shared member '" + me.name + "'");
        return literal(loc, Value(), &types::Variant);
      }
      if (t->k == TK::Host) {
        ExprList resolved;
        if (args) resolved = resolveArgs(*args);
        ExprP r = host_->shared(*this, t->host, me.name, args ? &resolved : nullptr, m == Mode::Store, loc);
        if (r) return checkMode(std::move(r), m, me.name);
        error(loc, "class '" + t->name + "' has no shared member or constant '" + me.name + "'");
        return literal(loc, Value(), &types::Variant);
      }
      if (t->k == TK::Native) return nativeMember(*t->native, nullptr, nullptr, me.name, args, m, loc, true);
      error(loc, "'" + tn->name + "' has no members");
      return literal(loc, Value(), &types::Variant);
    }
    // Super.member
    if (auto* sup = dynamic_cast<MeExpr*>(me.obj.get()); sup && sup->super) {
      ScriptClass* c = cx_->cls;
      if (!c || cx_->sharedCtx) {
        error(loc, "'Super' is used outside of a class's instance method");
        return literal(loc, Value(), &types::Variant);
      }
      std::string ln = lower(me.name);
      if (c->super) {
        auto it = c->super->methodsByName.find(ln);
        if (it != c->super->methodsByName.end()) {
          // Tells compileFunction() not to add a base constructor call of its own, which would
          // construct the base twice.
          if (ln == "constructor") cx_->fn->callsSuperCtor = true;
          // The last argument turns virtual dispatch off. With it on, Super.F inside an override
          // of F would reach the override again and never return.
          return callScript(it->second, nullptr, true, true, me.name, args, m, loc, true);
        }
        if (ln == "constructor" && !c->hostBase) {
          error(loc, "'" + c->super->name + "' has no constructor");
          return literal(loc, Value(), &types::Variant);
        }
      }
      // Reached when the script base has no such member or there is no script base. A null object
      // in the calls below stands for Me.
      if (c->hostBase && host_) {
        ExprList resolved;
        if (args) resolved = resolveArgs(*args);
        if (ln == "constructor") {
          if (cx_->fn->lname != "constructor") error(loc, "Super.Constructor can be called only from a constructor");
          cx_->fn->callsSuperCtor = true;
          ExprP r = host_->superConstructor(*this, c->hostBase, resolved, loc);
          if (r) return r;
          return literal(loc, Value(), &types::Variant);
        }
        ExprP r = host_->member(*this, nullptr, c->hostBase, me.name, args ? &resolved : nullptr, m == Mode::Store, loc);
        if (r) return checkMode(std::move(r), m, me.name);
      }
      error(loc, "the base class of '" + c->name + "' has no member '" + me.name + "'");
      return literal(loc, Value(), &types::Variant);
    }
    ExprP obj = resolve(std::move(me.obj));
    const Type* t = obj->type;
    {
      // Extends: used when the type has no member of that name.
      std::string ln = lower(me.name);
      // The type's own members win over an extension method of the same name. Dynamic values count
      // as having the member, since that is known only at run time, so extensions are never tried
      // for them.
      bool own = (t->k == TK::Class && (t->cls->fieldIndex.count(ln) || t->cls->methodsByName.count(ln))) ||
                 (t->k == TK::Host && host_ && host_->hasMember(t->host, me.name)) ||
                 (t->k == TK::Native && t->native->find(ln)) || (t->k == TK::Array && arrayClass().find(ln)) ||
                 t->isDynamic();
      if (!own)
        if (ExprP r = extensionCall(obj, me.name, args, m, loc)) return r;
    }
    switch (t->k) {
      case TK::Class:
        if (!isRuntimeExceptionBase(t)) {
          if (ExprP r = classMember(t->cls, std::move(obj), false, me.name, args, parens, m, loc)) return r;
          error(loc, "class '" + t->name + "' has no member '" + me.name + "'");
          return literal(loc, Value(), &types::Variant);
        }
        break;
      case TK::Host: {
        ExprList resolved;
        if (args) resolved = resolveArgs(*args);
        ExprP r = host_->member(*this, std::move(obj), t->host, me.name, args ? &resolved : nullptr, m == Mode::Store, loc);
        if (r) return checkMode(std::move(r), m, me.name);
        error(loc, "class '" + t->name + "' has no member '" + me.name + "'");
        return literal(loc, Value(), &types::Variant);
      }
      case TK::Native: return nativeMember(*t->native, std::move(obj), t, me.name, args, m, loc, false);
      case TK::Array: return nativeMember(arrayClass(), std::move(obj), t, me.name, args, m, loc, false);
      case TK::Variant:
      case TK::Object: break;
      default:
        error(loc, t->name + " has no member '" + me.name + "'");
        return literal(loc, Value(), &types::Variant);
    }
    auto d = mk<DynMemberExpr>(loc, &types::Variant);
    d->obj = std::move(obj);
    // Looked up without regard to case, while `shown` keeps the spelling from the script.
    d->name = lower(me.name);
    d->shown = me.name;
    // Records whether an argument list was written at all, which an empty args list alone could
    // not tell.
    d->parens = args != nullptr;
    if (args) d->args = resolveArgs(*args);
    return d;
  }

  // Always gives a typed node: after an error it is a literal, usually of the wanted type, so the
  // variable that receives it causes no further messages. The array flag of typeRef is not used.
  ExprP resolveNew(const TypeRef& typeRef, ExprList& rawArgs, const SrcLoc& loc) {
    const Type* t = typeNamed(typeRef.name, false, typeRef.loc);
    ExprList args = resolveArgs(rawArgs);
    switch (t->k) {
      case TK::Class: {
        ScriptClass* c = t->cls;
        if (c->isInterface) {
          error(loc, "'" + c->name + "' is an interface: make an object of a class that implements it");
          return literal(loc, Value(), t);
        }
        // The table includes inherited constructors, so a class that declares none of its own is
        // created through those of its base.
        auto it = c->methodsByName.find("constructor");
        if (it != c->methodsByName.end() && !it->second.empty()) {
          // Reuse the overload logic through a call, then move its parts.
          ExprList tmp = std::move(args);
          ExprP call = callScriptResolved(it->second, tmp, loc, c->name);
          auto* sc = dynamic_cast<ScriptCallExpr*>(call.get());
          auto n = mk<NewScriptExpr>(loc, t);
          n->cls = c;
          // Null when no overload matched. The error is reported already, and the node without a
          // constructor keeps the class type for the code around it.
          if (sc) {
            n->ctor = sc->fn;
            n->args = std::move(sc->args);
            // These pointers refer to nodes in args. The line above moves the owning pointers and
            // not the nodes, so both still belong together.
            n->byref = std::move(sc->byref);
          }
          return n;
        }
        // Without a script constructor the arguments are meant for the plug-in base, so they are
        // an error just when there is no such base. They are passed on unconverted.
        if (!args.empty() && !c->hostBase)
          error(loc, "class '" + c->name + "' has no constructor that takes arguments");
        auto n = mk<NewScriptExpr>(loc, t);
        n->cls = c;
        n->args = std::move(args);
        return n;
      }
      case TK::Native: {
        NativeClass* nc = t->native;
        if (!nc->construct) {
          error(loc, "cannot create a " + nc->name + " with New");
          return literal(loc, Value(), t);
        }
        int mn = sigMin(nc->ctorSig), mx = sigMax(nc->ctorSig);
        if (int(args.size()) < mn || int(args.size()) > mx)
          error(loc, "New " + nc->name + " takes " + (mn == mx ? std::to_string(mn) : std::to_string(mn) + " to " + std::to_string(mx)) +
                         " arguments, found " + std::to_string(args.size()));
        auto n = mk<NewNativeExpr>(loc, t);
        n->cls = nc;
        for (size_t k = 0; k < args.size(); ++k) n->args.push_back(sigCoerce(std::move(args[k]), sigAt(nc->ctorSig, int(k)), "New " + nc->name, nullptr));
        return n;
      }
      case TK::Host: {
        // host_ is set here, because findType() gives a plug-in type only through it.
        ExprP r = host_->newInstance(*this, t->host, args, loc);
        if (r) return r;
        return literal(loc, Value(), t);
      }
      default:
        error(typeRef.loc, "cannot create " + t->name + " with New");
        return literal(loc, Value(), &types::Variant);
    }
  }

  // With a ParamArray version and no other that takes these arguments, the
  // arguments from the ParamArray's place on become one array (one argument
  // that is already such an array is passed as it is).
  void packParamArray(const std::vector<Function*>& overloads, ExprList& args, const SrcLoc& loc) {
    Function* pa = nullptr;
    for (Function* fn : overloads) {
      if (fn->hasParamArray()) {
        if (!pa) pa = fn;
      } else if (int(args.size()) >= fn->minArgs() && int(args.size()) <= fn->maxArgs()) {
        // A version without a ParamArray takes this number of arguments, so they stay separate for
        // scoring. Only the count is looked at, not the types.
        return;
      }
    }
    if (!pa) return;
    size_t at = pa->params.size() - 1;
    // Too few arguments even for the fixed parameters. They are left alone, and callScript()
    // reports the count.
    if (args.size() < at) return;
    const Type* arr = pa->params.back().type;
    if (args.size() == at + 1 && args[at]->type->k == TK::Array && accepts(args[at]->type, arr)) return;
    // With F(a, ParamArray b() As Integer), F(1, 2, 3) has at = 1 and becomes F(1, array of 2 and
    // 3). F(1) gets an empty array, placed at the call because there is no argument to point to.
    auto lit = mk<ArrayLitExpr>(args.size() > at ? args[at]->loc : loc, arr);
    for (size_t k = at; k < args.size(); ++k)
      lit->items.push_back(coerce(std::move(args[k]), arr->elem, "the ParamArray '" + pa->params.back().name + "'"));
    // Drops the entries moved into the array, leaving the fixed arguments and then the array as
    // the last one.
    args.resize(at);
    args.push_back(std::move(lit));
  }

  // Used for New. Stmt mode keeps a constructor, which has no value, from being reported as a Sub
  // used in an expression, and isMethod is false because the object does not exist yet.
  ExprP callScriptResolved(const std::vector<Function*>& overloads, ExprList& args, const SrcLoc& loc,
                           const std::string& cls) {
    // callScript resolves raw arguments; these are resolved already, and
    // resolving a resolved node leaves it as it is.
    return callScript(overloads, nullptr, false, false, cls + " constructor", &args, Mode::Stmt, loc, true);
  }
};

}  // namespace

// Resolves prog in place and adds to errs. The result is true only when errs is empty at the end,
// so entries that are there beforehand make it fail, and a program that failed is left partly
// resolved.
bool compileProgram(Program& prog, HostBinding* host, Interp& ev, std::vector<CompileError>& errs) {
  Compiler c(prog, host, ev, errs);
  return c.run();
}

}  // namespace xkt::script
