// Recursive-descent parser: tokens to the program tree. Stops at the first
// syntax error (the caller prints it and runs nothing).
#include "parser.h"

#include <algorithm>
#include <unordered_set>

namespace xkt::script {

namespace {

// Builds the program tree from tokens: finished classes, functions, enums and module names go into
// a Program, and the remaining top-level statements go into a Block. parseSource runs the lexer
// first and starts a Parser only while the error list is empty; parseTop then picks a method by
// the leading word. The methods share one forward-moving cursor, so each must be entered with the
// cursor on the token it starts from. Expressions go down from parseExpr, one method per
// precedence level, to parsePrimary. A syntax error is recorded by fail, which throws Stop up to
// parseTop.
const std::unordered_set<std::string>& reserved() {
  // Entries are lower case because they are looked up with Token::lower. Words that act as
  // keywords only in certain places, such as enum, module, get, set, static and preserve, are not
  // listed, so ident still accepts them as names.
  static const std::unordered_set<std::string> r = {
      "and", "as", "assigns", "byref", "byval", "call", "case", "catch", "class", "const",
      "continue", "dim", "do", "downto", "each", "else", "elseif", "end", "event", "exit",
      "false", "finally", "for", "function", "if", "in", "inherits", "is", "isa", "loop",
      "me", "mod", "new", "next", "nil", "not", "optional", "or", "print", "property",
      "raise", "raiseevent", "addressof", "weakaddressof", "addhandler", "removehandler", "redim", "return", "select", "self", "shared", "step", "sub", "super", "then",
      "to", "true", "try", "until", "var", "wend", "while", "xor"};
  return r;
}

// Carries nothing, because fail has already put the message in the error list. Unwinding frees
// half-built nodes through their unique_ptrs.
struct Stop {};

// Needs a non-empty token vector that ends with T::End: cur() indexes without a check, and the
// lookahead scans rely on T::End to stop them.
class Parser {
 public:
  // Keeps references to the program and the error list, so both must outlive the parser; the
  // tokens are taken over.
  Parser(Program& p, std::vector<Token> toks, std::vector<CompileError>& errs)
      : prog_(p), toks_(std::move(toks)), errs_(errs) {}

  // After a syntax error, everything completed before it stays in prog_ and mainBody. The caller
  // can tell failure only from the error list.
  void parseTop(Block& mainBody) {
    try {
      skipNewlines();
      while (!at(T::End)) {
        Access access = Access::Public;
        // The result is needed as well as the access value: an explicit Public gives the same
        // access as no modifier, yet it must be rejected in front of a plain statement.
        bool modified = parseAccess(access);
        if (isWord("class")) {
          parseClass();
        } else if (isWord("sub") || isWord("function")) {
          prog_.functions.push_back(parseFunction(nullptr, false));
          // parseFunction takes no access argument, so the modifier read before it is filled in
          // afterwards.
          prog_.functions.back()->access = access;
        } else if (isWord("enum")) {
          parseEnum();
        } else if (isWord("interface")) {
          parseInterface();
        } else if (isWord("module")) {
          parseModule(mainBody);
        } else if (modified) {
          fail(cur().loc, "'Private', 'Public' and 'Protected' go before a Sub, Function, Class, Enum or class member");
        } else {
          StmtP s = parseStatement();
          if (s) mainBody.push_back(std::move(s));
        }
        skipNewlines();
      }
    } catch (Stop&) {
    }
  }

 private:
  Program& prog_;
  std::vector<Token> toks_;
  std::vector<CompileError>& errs_;
  // Index of the current token. next() never moves it past the last one, so cur() stays valid at
  // the end of the file.
  size_t p_ = 0;

  const Token& cur() const { return toks_[p_]; }
  // Clamped to the last token: with 10 tokens and p_ at 8, peek(2) reads index min(10, 9) = 9 and
  // not past the end.
  const Token& peek(size_t k = 1) const { return toks_[std::min(p_ + k, toks_.size() - 1)]; }
  bool at(T t) const { return cur().t == t; }
  // Compares the lower-case spelling, which makes keywords case-insensitive; w must therefore be
  // passed in lower case.
  bool isWord(const char* w) const { return cur().t == T::Word && cur().lower == w; }
  bool peekWord(size_t k, const char* w) const { return peek(k).t == T::Word && peek(k).lower == w; }
  // Does nothing on the last token. A loop that consumes tokens must test for T::End itself, or it
  // would spin there.
  void next() {
    if (p_ + 1 < toks_.size()) ++p_;
  }
  bool accept(T t) {
    if (at(t)) {
      next();
      return true;
    }
    return false;
  }
  bool acceptWord(const char* w) {
    if (isWord(w)) {
      next();
      return true;
    }
    return false;
  }

  // Gives the wording after "found" in error messages. There is no default case; a token kind not
  // listed falls out of the switch to the plain "token".
  std::string describe(const Token& t) const {
    switch (t.t) {
      case T::End: return "end of file";
      case T::Newline: return "end of line";
      case T::Word: return "'" + t.text + "'";
      case T::Int:
      case T::Real: return "number " + t.text;
      case T::Str: return "string \"" + t.text + "\"";
      case T::LParen: return "'('";
      case T::RParen: return "')'";
      case T::Comma: return "','";
      case T::Dot: return "'.'";
      case T::Semicolon: return "';'";
      case T::Plus: return "'+'";
      case T::Minus: return "'-'";
      case T::Star: return "'*'";
      case T::Slash: return "'/'";
      case T::Backslash: return "'\\'";
      case T::Caret: return "'^'";
      case T::Amp: return "'&'";
      case T::Eq: return "'='";
      case T::Ne: return "'<>'";
      case T::Lt: return "'<'";
      case T::Gt: return "'>'";
      case T::Le: return "'<='";
      case T::Ge: return "'>='";
    }
    return "token";
  }

  // Never returns, so functions that return a value may end in a call to it. The throw also runs
  // the Nest destructors on the way up.
  [[noreturn]] void fail(const SrcLoc& at, std::string msg) {
    errs_.push_back({at, std::move(msg)});
    throw Stop{};
  }
  // Reports the current token, so it must be called before the offending token is consumed.
  [[noreturn]] void expected(const std::string& what) {
    fail(cur().loc, "expected " + what + ", found " + describe(cur()));
  }

  // Nesting (parentheses, arguments, exponents, blocks) is limited, so
  // that neither this parser nor the compiler and the evaluator, which
  // recurse over the nesting, can run out of stack. Long flat chains
  // (a + b + c ..., runs of signs) do not nest and have no limit.
  static constexpr int kMaxNesting = 256;
  // Number of Nest guards alive at the moment, shared by blocks, expressions and exponents.
  int depth_ = 0;
  // Counts one nesting level for as long as the guard lives, so an early return or a throw gives
  // the level back too.
  struct Nest {
    Parser& p;
    Nest(Parser& parser, const SrcLoc& loc) : p(parser) {
      if (++p.depth_ > kMaxNesting) {
        // A constructor that throws gets no destructor call, so the count is undone by hand. With
        // 256 guards alive, the next one raises depth_ to 257, sets it back to 256 and fails.
        --p.depth_;
        p.fail(loc, "nesting is too deep (more than " + std::to_string(kMaxNesting) +
                        " levels of parentheses, calls and blocks)");
      }
    }
    ~Nest() { --p.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
  };
  void expect(T t, const char* what) {
    if (!accept(t)) expected(what);
  }
  void expectWord(const char* w) {
    if (!acceptWord(w)) expected(std::string("'") + w + "'");
  }
  void skipNewlines() {
    while (at(T::Newline)) next();
  }
  // Consumes the newline but leaves T::End in place, so that the enclosing loop still sees the end
  // of the file and can report what was not closed.
  void endOfStatement() {
    if (at(T::Newline)) {
      next();
      return;
    }
    if (at(T::End)) return;
    expected("end of statement");
  }

  // Returns the name as written in the source; callers that need a case-insensitive key store
  // lower() of it separately. The parameter what completes both error messages.
  std::string ident(const char* what = "a name") {
    if (!at(T::Word)) expected(what);
    if (reserved().count(cur().lower)) fail(cur().loc, "'" + cur().text + "' is a keyword and cannot be used as " + what);
    std::string n = cur().text;
    next();
    return n;
  }

  // Takes any word as the type name, with no check against the reserved list. Brackets are
  // consumed only as an empty pair, which marks an array; with something between them, the opening
  // bracket is left for the caller.
  TypeRef typeRef() {
    TypeRef t;
    t.loc = cur().loc;
    if (!at(T::Word)) expected("a type name");
    t.name = cur().text;
    next();
    // Qualified names are not part of the language; a type is one word.
    if (at(T::LParen) && peek().t == T::RParen) {
      next();
      next();
      t.array = true;
    }
    return t;
  }

  // ---- classes and methods ----

  // Private / Public / Protected before a declaration.
  bool parseAccess(Access& access) {
    // Tells the caller whether a modifier was written at all. When several are written, the last
    // one wins; with none, access keeps the value passed in.
    bool any = false;
    for (;;) {
      if (acceptWord("private")) access = Access::Private;
      else if (acceptWord("public")) access = Access::Public;
      else if (acceptWord("protected")) access = Access::Protected;
      else return any;
      any = true;
    }
  }

  // Used at the top level, in modules and in classes. In each case the enum lands in the program's
  // single list, without a record of where it was declared.
  void parseEnum() {
    auto e = std::make_unique<EnumDecl>();
    e->loc = cur().loc;
    next();
    e->name = ident("an enum name");
    e->lname = lower(e->name);
    if (acceptWord("as")) {
      // The type after As is checked against the integer names and then dropped; the EnumDecl does
      // not keep it.
      TypeRef t = typeRef();
      std::string lt = lower(t.name);
      if (t.array || (lt != "integer" && lt != "int32" && lt != "int64" && lt != "uint32" && lt != "int8" &&
                      lt != "int16" && lt != "uint8" && lt != "uint16" && lt != "uint64"))
        fail(t.loc, "an Enum's type is an integer type");
    }
    endOfStatement();
    for (;;) {
      skipNewlines();
      if (at(T::End)) fail(e->loc, "'Enum " + e->name + "' has no 'End Enum'");
      // Both words are tested before either is consumed. Any other line starting with End goes on
      // to ident, which rejects it as a keyword.
      if (isWord("end") && peekWord(1, "enum")) {
        next();
        next();
        endOfStatement();
        break;
      }
      EnumDecl::Item it;
      it.loc = cur().loc;
      it.name = ident("an enum item");
      // An item without '=' keeps its value unset.
      if (accept(T::Eq)) it.value = parseExpr();
      endOfStatement();
      e->items.push_back(std::move(it));
    }
    prog_.enums.push_back(std::move(e));
  }

  // Module Name ... End Module: its Subs and Functions are global (also
  // reached as Name.Member), its properties and constants global variables
  // and constants set up before the main program.
  void parseModule(Block& mainBody) {
    // Kept so that a missing End Module is reported at the opening line and not at the end of the
    // file.
    SrcLoc loc = cur().loc;
    next();
    std::string name = ident("a module name");
    prog_.modules.push_back(lower(name));
    endOfStatement();
    // Gathered apart from mainBody, which may already hold main-program statements that have to
    // run after these. They are moved over in one step once End Module has been read.
    Block decls;
    for (;;) {
      skipNewlines();
      if (at(T::End)) fail(loc, "'Module " + name + "' has no 'End Module'");
      if (isWord("end") && peekWord(1, "module")) {
        next();
        next();
        endOfStatement();
        break;
      }
      Access access = Access::Public;
      parseAccess(access);
      if (isWord("sub") || isWord("function")) {
        prog_.functions.push_back(parseFunction(nullptr, false));
        prog_.functions.back()->access = access;
      } else if (isWord("enum")) {
        parseEnum();
      } else if (isWord("const")) {
        decls.push_back(parseDim(true));
      } else if (isWord("dim") || isWord("property") || isWord("var")) {
        cur_word_as_dim();
        decls.push_back(parseDim(false));
      } else {
        fail(cur().loc, "a module holds Subs, Functions, Enums, Const and Dim (or Property) declarations");
      }
    }
    // Before the statements of the main program, in the order of the file.
    mainBody.insert(mainBody.begin() + std::ptrdiff_t(moduleDecls_), std::make_move_iterator(decls.begin()),
                    std::make_move_iterator(decls.end()));
    moduleDecls_ += decls.size();
  }
  // Number of entries at the front of mainBody that came from modules, and so the place where the
  // next module's go. With two from a first module and three from a second, the second batch is
  // inserted at index 2 and the count becomes 5; statements read between the two modules stay
  // behind both.
  size_t moduleDecls_ = 0;

  // `Property x As T` in a module declares a variable as `Dim` does.
  void cur_word_as_dim() {
    toks_[p_].lower = "dim";
    toks_[p_].text = "Dim";
  }

  // After `Property Name As T`: a line starting with Get or Set makes a
  // computed property.
  bool computedPropertyFollows() const {
    // Looks ahead with its own index and leaves p_ alone. It skips the rest of the property's line
    // and any blank lines, then tests the next word: Get or Set gives true, while Sub or End gives
    // false.
    size_t k = p_;
    while (toks_[k].t != T::Newline && toks_[k].t != T::End) ++k;
    while (toks_[k].t == T::Newline) ++k;
    return toks_[k].t == T::Word && (toks_[k].lower == "get" || toks_[k].lower == "set");
  }

  // Property Name As T / Get ... End Get / Set(value As T) ... End Set /
  // End Property: a getter `Name() As T` and a setter `Name(Assigns value As T)`.
  void parseComputedProperty(ScriptClass* cls, bool shared, Access access, const std::string& name, const SrcLoc& loc,
                             const TypeRef& type) {
    // Entered after the type has been read, with the cursor at the end of the property's first
    // line.
    endOfStatement();
    for (;;) {
      skipNewlines();
      if (isWord("end") && peekWord(1, "property")) {
        next();
        next();
        endOfStatement();
        return;
      }
      bool get = isWord("get");
      // Also covers the end of the file, since T::End is neither word, so this loop needs no
      // separate test for it.
      if (!get && !isWord("set")) expected("'Get', 'Set' or 'End Property'");
      auto fn = std::make_unique<Function>();
      fn->loc = cur().loc;
      // Getter and setter carry the same name. They differ in that the getter is a function with a
      // result and the setter has a single Assigns parameter.
      fn->name = name;
      fn->lname = lower(name);
      fn->owner = cls;
      fn->shared = shared;
      fn->access = access;
      next();
      if (get) {
        fn->isFunction = true;
        fn->returnType = type;
        if (accept(T::LParen)) expect(T::RParen, "')'");
      } else {
        Param p;
        p.loc = cur().loc;
        // Name used when Set is written without brackets, so the body can refer to the new value
        // as value.
        p.name = "value";
        if (accept(T::LParen)) {
          p.loc = cur().loc;
          p.name = ident("the Set parameter's name");
          // A type written in the brackets is read past and not kept; the parameter gets the
          // property's own type below.
          if (acceptWord("as")) typeRef();
          expect(T::RParen, "')'");
        }
        p.typeRef = type;
        p.assigns = true;
        fn->params.push_back(std::move(p));
      }
      endOfStatement();
      // Statements such as If consume their own End lines, so the End that stops this block
      // belongs to the accessor, and the word after it must match Get or Set.
      fn->body = parseBlock({"end"});
      if (!isWord("end")) expected(get ? "'End Get'" : "'End Set'");
      next();
      if (!acceptWord(get ? "get" : "set")) expected(get ? "'End Get'" : "'End Set'");
      endOfStatement();
      // Appended as soon as it is complete. Nothing asks for the other accessor, so a property may
      // have just a Get or just a Set.
      cls->methods.push_back(std::move(fn));
    }
    (void)loc;
  }

  // Interface Name / Sub and Function declarations without bodies /
  // End Interface.
  void parseInterface() {
    auto cls = std::make_unique<ScriptClass>();
    cls->loc = cur().loc;
    next();
    cls->name = ident("an interface name");
    cls->lname = lower(cls->name);
    // An interface is kept as a ScriptClass with this flag, in the same list as the classes.
    cls->isInterface = true;
    endOfStatement();
    for (;;) {
      skipNewlines();
      if (at(T::End)) fail(cls->loc, "'Interface " + cls->name + "' has no 'End Interface'");
      if (isWord("end") && peekWord(1, "interface")) {
        next();
        next();
        endOfStatement();
        break;
      }
      if (!isWord("sub") && !isWord("function")) fail(cur().loc, "an interface holds Sub and Function declarations");
      auto fn = std::make_unique<Function>();
      fn->loc = cur().loc;
      fn->isFunction = isWord("function");
      next();
      fn->name = ident("a method name");
      fn->lname = lower(fn->name);
      // The raw pointer stays good when cls is moved into prog_.classes, because moving a
      // unique_ptr does not move the object it owns.
      fn->owner = cls.get();
      // Has no body: the line after the heading is read as the next declaration or as End
      // Interface.
      fn->abstract = true;
      parseParams(*fn);
      if (fn->isFunction) {
        if (!acceptWord("as")) expected("'As' and the function's result type");
        fn->returnType = typeRef();
      }
      endOfStatement();
      cls->methods.push_back(std::move(fn));
    }
    prog_.classes.push_back(std::move(cls));
  }

  void parseClass() {
    auto cls = std::make_unique<ScriptClass>();
    cls->loc = cur().loc;
    next();
    cls->name = ident("a class name");
    cls->lname = lower(cls->name);
    // Inherits has to come before Implements, and both stand on the class's own line. Inherits
    // names one type, Implements a comma-separated list.
    if (acceptWord("inherits")) cls->superType = typeRef();
    if (acceptWord("implements")) {
      for (;;) {
        cls->implementsRefs.push_back(typeRef());
        if (!accept(T::Comma)) break;
      }
    }
    endOfStatement();
    for (;;) {
      skipNewlines();
      if (at(T::End)) fail(cls->loc, "'Class " + cls->name + "' has no 'End Class'");
      if (isWord("end") && peekWord(1, "class")) {
        next();
        next();
        endOfStatement();
        break;
      }
      bool shared = false;
      Access access = Access::Public;
      // Accepts Shared and the access words in any order, so `Shared Private` and `Private Shared`
      // give the same result.
      for (;;) {
        if (parseAccess(access)) continue;
        if (isWord("shared")) {
          shared = true;
          next();
          continue;
        }
        break;
      }
      if (isWord("enum")) {
        parseEnum();
        continue;
      }
      // Must be tested before the general field branch, which also starts with Property. The
      // pattern Property, name, As checked here is what allows As to be skipped below without
      // another test. An array property has a bracket after its name and so goes to the field
      // branch.
      if (isWord("property") && peek().t == T::Word && peek(2).t == T::Word && peek(2).lower == "as" &&
          computedPropertyFollows()) {
        next();
        SrcLoc l = cur().loc;
        std::string pname = ident("a property name");
        next();  // As
        TypeRef t = typeRef();
        parseComputedProperty(cls.get(), shared, access, pname, l, t);
        continue;
      }
      if (isWord("sub") || isWord("function")) {
        auto fn = parseFunction(cls.get(), shared);
        fn->access = access;
        cls->methods.push_back(std::move(fn));
      } else if (isWord("event")) {
        if (shared) fail(cur().loc, "an event handler cannot be Shared");
        // A declaration and a handler start with the same words, so the choice needs a scan of the
        // lines that follow.
        if (eventIsDeclaration()) cls->declaredEvents.push_back(parseEventDeclaration(cls.get()));
        else cls->events.push_back(parseEvent(cls.get()));
      } else if (isWord("const")) {
        SrcLoc l = cur().loc;
        next();
        FieldDecl d;
        d.loc = cur().loc;
        d.name = ident();
        if (acceptWord("as")) d.typeRef = typeRef();
        if (!accept(T::Eq)) expected("'=' and the constant's value");
        d.init = parseExpr();
        // A class constant is a shared field marked constant. Its value is required, while its
        // type may be left out.
        d.shared = true;
        d.isConst = true;
        d.access = access;
        d.owner = cls.get();
        (void)l;
        endOfStatement();
        cls->decls.push_back(std::move(d));
      } else {
        // The leading word is optional: `count As Integer` alone declares a field. Lines that
        // match no other member end up here too, and fail on the name or on the missing As.
        if (isWord("dim") || isWord("var") || isWord("property")) next();
        for (;;) {
          FieldDecl d;
          d.loc = cur().loc;
          d.name = ident("a property name");
          if (at(T::LParen) && peek().t == T::RParen) {
            next();
            next();
            d.typeRef.array = true;
          }
          if (!acceptWord("as")) expected("'As' and the property's type");
          // The assignment from typeRef() overwrites the whole type, so brackets after the name
          // are remembered first. `a() As T` and `a As T()` both give an array.
          bool arr = d.typeRef.array;
          d.typeRef = typeRef();
          d.typeRef.array = d.typeRef.array || arr;
          if (accept(T::Eq)) d.init = parseExpr();
          d.shared = shared;
          d.access = access;
          d.owner = cls.get();
          cls->decls.push_back(std::move(d));
          // Each name in the list needs its own As, unlike in parseDim, where untyped names share
          // the type that follows them.
          if (!accept(T::Comma)) break;
        }
        endOfStatement();
      }
    }
    prog_.classes.push_back(std::move(cls));
  }

  // A missing bracket and an empty pair both mean no parameters.
  void parseParams(Function& fn) {
    if (!accept(T::LParen)) return;
    if (accept(T::RParen)) return;
    for (;;) {
      Param p;
      // Modifiers may come in any order. Optional is accepted and sets nothing; what gets recorded
      // is the default value after '='.
      for (;;) {
        if (acceptWord("byref")) p.byref = true;
        else if (acceptWord("byval")) p.byref = false;
        else if (acceptWord("assigns")) p.assigns = true;
        else if (acceptWord("paramarray")) p.paramArray = true;
        else if (acceptWord("extends")) p.extends = true;
        else if (acceptWord("optional")) {
        } else break;
      }
      p.loc = cur().loc;
      p.name = ident("a parameter name");
      bool arr = false;
      if (at(T::LParen) && peek().t == T::RParen) {
        next();
        next();
        arr = true;
      }
      if (!acceptWord("as")) expected("'As' and the parameter's type");
      p.typeRef = typeRef();
      p.typeRef.array = p.typeRef.array || arr;
      if (p.paramArray) p.typeRef.array = true;  // ParamArray items As T: an array of T
      if (accept(T::Eq)) p.def = parseExpr();
      if (p.paramArray && (p.def || p.byref)) fail(p.loc, "a ParamArray parameter takes no default and is not ByRef");
      // Saved because p is moved into the list before the check that nothing follows a ParamArray.
      bool pa = p.paramArray;
      fn.params.push_back(std::move(p));
      if (pa && !at(T::RParen)) fail(cur().loc, "a ParamArray parameter must be the last one");
      if (accept(T::RParen)) break;
      expect(T::Comma, "',' or ')'");
    }
  }

  // The owner is null for top-level and module functions. The cursor must be on Sub or Function,
  // as that word decides whether a result type is required and which End closes the body.
  std::unique_ptr<Function> parseFunction(ScriptClass* owner, bool shared) {
    auto fn = std::make_unique<Function>();
    fn->loc = cur().loc;
    fn->isFunction = isWord("function");
    const char* kind = fn->isFunction ? "function" : "sub";
    next();
    fn->name = ident(fn->isFunction ? "a function name" : "a sub name");
    fn->lname = lower(fn->name);
    fn->owner = owner;
    fn->shared = shared;
    parseParams(*fn);
    if (fn->isFunction) {
      if (!acceptWord("as")) expected("'As' and the function's result type");
      fn->returnType = typeRef();
    }
    endOfStatement();
    // Inner statements consume their own End lines, so the block stops at an End that none of them
    // claimed. If it is not followed by the same word that opened the function, the error below is
    // raised.
    fn->body = parseBlock({"end"});
    // At 'End Sub' / 'End Function'.
    if (!isWord("end")) expected(std::string("'End ") + (fn->isFunction ? "Function'" : "Sub'"));
    next();
    if (!acceptWord(kind))
      expected(std::string("'End ") + (fn->isFunction ? "Function'" : "Sub'"));
    endOfStatement();
    return fn;
  }

  // `Event Name(...)` declares an event when no 'End Event' follows before
  // the next member or the end of the class; with one it handles an event.
  bool eventIsDeclaration() const {
    // Scans ahead without moving p_. `Event Tick()` followed by `Sub Go()` is a declaration;
    // followed by `Print 1` and `End Event` it is a handler. Dim lines do not settle it, since
    // they can stand in a handler's body.
    size_t k = p_;
    while (toks_[k].t != T::Newline && toks_[k].t != T::End) ++k;
    // Restricts the tests to the first word of each line, so that the same words further along a
    // line are ignored.
    bool lineStart = true;
    for (; toks_[k].t != T::End; ++k) {
      const Token& t = toks_[k];
      if (t.t == T::Newline) {
        lineStart = true;
        continue;
      }
      if (lineStart && t.t == T::Word) {
        const Token& n = toks_[std::min(k + 1, toks_.size() - 1)];
        if (t.lower == "end" && n.t == T::Word) {
          if (n.lower == "event") return false;
          if (n.lower == "class") return true;
        }
        if (t.lower == "sub" || t.lower == "function" || t.lower == "event" || t.lower == "shared" ||
            t.lower == "private" || t.lower == "public" || t.lower == "protected")
          return true;
      }
      lineStart = false;
    }
    return true;
  }

  // "Event Name(params) [As Type]" up to the end of its line: a declaration
  // of a script class's event, or the head of a handler with a body.
  std::unique_ptr<Function> parseEventDeclaration(ScriptClass* owner) {
    // Reads just the heading line, so it also serves as the first half of parseEvent. The event
    // counts as a function only when a result type is written.
    auto fn = std::make_unique<Function>();
    fn->loc = cur().loc;
    next();
    fn->name = ident("an event name");
    fn->lname = lower(fn->name);
    fn->owner = owner;
    fn->isEvent = true;
    parseParams(*fn);
    if (acceptWord("as")) {
      fn->returnType = typeRef();
      fn->isFunction = true;
    }
    endOfStatement();
    return fn;
  }

  std::unique_ptr<Function> parseEvent(ScriptClass* owner) {
    auto fn = parseEventDeclaration(owner);
    fn->body = parseBlock({"end"});
    if (!isWord("end")) expected("'End Event'");
    next();
    if (!acceptWord("event")) expected("'End Event'");
    endOfStatement();
    return fn;
  }

  // ---- statements ----

  // Parses statements until one of the stop words starts a line.
  Block parseBlock(std::initializer_list<const char*> stops) {
    // Held until the block ends, so statements nested inside it count toward the same limit as
    // brackets do.
    Nest nest(*this, cur().loc);
    Block b;
    for (;;) {
      skipNewlines();
      // Not an error here: the caller knows which statement is open and reports it with the
      // location of its first line.
      if (at(T::End)) return b;
      if (cur().t == T::Word) {
        // A stop word is left unread for the caller. This test has to come before the checks
        // below, which would report words such as End or Next as unmatched.
        for (const char* s : stops)
          if (cur().lower == s) return b;
        const std::string& w = cur().lower;
        // Catches a forgotten End near the place where it is missing, instead of at the end of the
        // file.
        if (w == "class" || w == "sub" || w == "function") {
          if (w == "class" || !(peek().t == T::LParen))
            fail(cur().loc, "'" + cur().text + "' cannot appear inside a block; is an 'End' missing?");
        }
        // These words would close or continue some other statement. For example, a Next inside a
        // While is reported here, because that block stops only at Wend.
        if (w == "end" || w == "next" || w == "wend" || w == "loop" || w == "else" || w == "elseif" ||
            w == "case" || w == "catch" || w == "finally")
          fail(cur().loc, "'" + cur().text + (w == "end" ? " " + peek().text : std::string()) +
                              "' without a matching opening statement");
      }
      StmtP s = parseStatement();
      if (s) b.push_back(std::move(s));
    }
  }

  // Points at the line that opened the statement, since by now the cursor may be far below it.
  [[noreturn]] void unclosed(const SrcLoc& open, const std::string& what) {
    fail(open, "'" + what + "' is never closed");
  }

  StmtP parseStatement() {
    // A reference into toks_, which is never resized while parsing. It and w below keep naming the
    // statement's first word even after next() has moved on.
    const Token& t = cur();
    if (t.t == T::Word) {
      const std::string& w = t.lower;
      if (w == "dim" || w == "var") return parseDim(false);
      // Static is not reserved, so a word must follow for it to count as a declaration; `static =
      // 1` stays an assignment to a variable of that name. The cast below holds because parseDim
      // returns a DimStmt on every path.
      if (w == "static" && peek().t == T::Word) {
        StmtP d = parseDim(false);
        static_cast<DimStmt*>(d.get())->isStatic = true;
        return d;
      }
      if (w == "const") return parseDim(true);
      if (w == "if") return parseIf();
      if (w == "for") return parseFor();
      if (w == "while") return parseWhile();
      if (w == "do") return parseDo();
      if (w == "select") return parseSelect();
      if (w == "try") return parseTry();
      if (w == "print") return parsePrint();
      if (w == "redim") return parseReDim();
      if (w == "addhandler" || w == "removehandler") {
        auto h = std::make_unique<HandlerStmt>();
        h->loc = t.loc;
        h->remove = w == "removehandler";
        next();
        // The target is read as an ordinary member access and then split at its last dot:
        // `a.b.Tick` gives the object `a.b` and the event `Tick`.
        ExprP target = parsePostfix();
        auto* me = dynamic_cast<MemberExpr*>(target.get());
        if (!me) fail(h->loc, std::string(h->remove ? "RemoveHandler" : "AddHandler") + " needs object.Event, then the handler");
        h->obj = std::move(me->obj);
        h->event = me->name;
        expect(T::Comma, "',' and the handler (AddressOf ...)");
        h->delegate = parseExpr();
        endSimple();
        return h;
      }
      if (w == "raise") {
        auto s = std::make_unique<RaiseStmt>();
        s->loc = t.loc;
        next();
        s->e = parseExpr();
        endSimple();
        return s;
      }
      if (w == "return") {
        auto s = std::make_unique<ReturnStmt>();
        s->loc = t.loc;
        next();
        // A bare Return leaves the expression null. Else is tested because Return may be the first
        // half of a one-line If.
        if (!at(T::Newline) && !at(T::End) && !isWord("else")) s->e = parseExpr();
        endSimple();
        return s;
      }
      if (w == "exit" || w == "continue") {
        auto s = std::make_unique<ExitStmt>();
        s->loc = t.loc;
        s->cont = w == "continue";
        next();
        // Without a loop word, loop keeps its default. Sub and Function are accepted after Exit
        // but not after Continue, where endSimple reports the leftover word.
        if (acceptWord("for")) s->loop = LoopKind::For;
        else if (acceptWord("while")) s->loop = LoopKind::While;
        else if (acceptWord("do")) s->loop = LoopKind::Do;
        else if (!s->cont && (isWord("sub") || isWord("function"))) {
          s->fromMethod = true;
          next();
        }
        endSimple();
        return s;
      }
      if (w == "call") {
        SrcLoc l = t.loc;
        next();
        ExprP e = parsePostfix();
        // Arguments may follow without brackets, as in `Call f 1, 2`; they are wrapped in a call
        // node marked parens = false.
        if (!at(T::Newline) && !at(T::End) && !isWord("else")) {
          auto c = std::make_unique<CallExpr>();
          c->loc = e->loc;
          c->callee = std::move(e);
          c->parens = false;
          c->args = parseArgList();
          e = std::move(c);
        }
        auto s = std::make_unique<ExprStmt>();
        s->loc = l;
        s->e = std::move(e);
        endSimple();
        return s;
      }
      // Reached for example from a one-line If, which calls this method without going through
      // parseTop or parseBlock.
      if (w == "class" || w == "sub" || w == "function") {
        fail(t.loc, "'" + t.text + "' is allowed only at the top level of the file");
      }
      if (w == "event" || w == "shared" || w == "property")
        fail(t.loc, "'" + t.text + "' is allowed only inside a class");
      if (w == "wend" || w == "next" || w == "loop")
        fail(t.loc, "'" + t.text + "' without a matching opening statement");
    }
    return parseSimpleStatement();
  }

  // After a statement that may also stand in a one-line If.
  void endSimple() {
    // Inside a one-line If the end of the line is checked but not consumed, so that parseIf can
    // look for Else and then finish the line once.
    if (inLineIf_) {
      if (at(T::Newline) || at(T::End) || isWord("else")) return;
      expected("end of statement");
    }
    endOfStatement();
  }
  // True while parseIf reads the statements of a one-line If.
  bool inLineIf_ = false;

  StmtP parseSimpleStatement() {
    SrcLoc l = cur().loc;
    // Reads a target without operators, so what follows decides the kind of statement. In `a = b =
    // c` the first '=' assigns and the second compares, because the value is read by parseExpr.
    ExprP target = parsePostfix();
    if (accept(T::Eq)) {
      auto s = std::make_unique<AssignStmt>();
      s->loc = l;
      s->target = std::move(target);
      s->value = parseExpr();
      endSimple();
      return s;
    }
    // Anything left on the line is an argument list without brackets: `f -1` calls f with -1. A
    // target that already had a bracketed list cannot take a second one, so `f(1) 2` is an error.
    if (!at(T::Newline) && !at(T::End) && !(inLineIf_ && isWord("else"))) {
      if (auto* c = dynamic_cast<CallExpr*>(target.get()); c && c->parens)
        expected("end of statement");
      auto c = std::make_unique<CallExpr>();
      c->loc = target->loc;
      c->callee = std::move(target);
      c->parens = false;
      c->args = parseArgList();
      target = std::move(c);
    }
    auto s = std::make_unique<ExprStmt>();
    s->loc = l;
    s->e = std::move(target);
    endSimple();
    return s;
  }

  // Reads at least one expression; callers test for an empty list themselves.
  ExprList parseArgList() {
    ExprList a;
    for (;;) {
      a.push_back(parseExpr());
      if (!accept(T::Comma)) break;
    }
    return a;
  }

  // Skips the first word without looking at it, which lets the same code serve Dim, Var, Const,
  // Static and a module's Property.
  StmtP parseDim(bool isConst) {
    auto s = std::make_unique<DimStmt>();
    s->loc = cur().loc;
    s->isConst = isConst;
    next();
    // Names without a type take the type of the next declared one:
    // Dim a, b As Integer.
    size_t groupStart = 0;
    for (;;) {
      DimItem it;
      it.loc = cur().loc;
      it.name = ident("a variable name");
      // Brackets after the name: `a()` is an array without a size, `a(10)` sets size, and `a(2,
      // 3)` puts 2 in size and 3 in moreSizes. Constants take none.
      if (!isConst && accept(T::LParen)) {
        it.typeRef.array = true;
        if (!accept(T::RParen)) {
          it.size = parseExpr();
          it.sized = true;
          while (accept(T::Comma)) it.moreSizes.push_back(parseExpr());
          expect(T::RParen, "')'");
        }
      }
      bool typed = false;
      if (acceptWord("as")) {
        typed = true;
        if (!isConst && acceptWord("new")) {
          it.asNew = true;
          it.typeRef = typeRef();
          if (accept(T::LParen)) {
            if (!accept(T::RParen)) {
              it.newArgs = parseArgList();
              expect(T::RParen, "')'");
            }
          }
        } else {
          bool arr = it.typeRef.array;
          it.typeRef = typeRef();
          it.typeRef.array = it.typeRef.array || arr;
        }
      }
      if (accept(T::Eq)) {
        if (it.asNew) fail(cur().loc, "a variable declared 'As New' takes no '=' value");
        it.init = parseExpr();
      } else if (isConst) {
        expected("'=' and the constant's value");
      }
      s->items.push_back(std::move(it));
      // An item with a type or a value closes the group and passes its type back. In `Dim a, b As
      // Integer, c`, reading b gives a the type Integer and moves groupStart to 2; c has no typed
      // name after it and stays untyped.
      if (typed || s->items.back().init) {
        for (size_t k = groupStart; k + 1 < s->items.size(); ++k) {
          DimItem& prev = s->items[k];
          if (prev.typeRef.name.empty() && !prev.init) {
            // Keeps the earlier name's own brackets, so in `Dim a(), b As Integer` a becomes an
            // array of Integer.
            bool arr = prev.typeRef.array;
            prev.typeRef = s->items.back().typeRef;
            prev.typeRef.array = prev.typeRef.array || arr;
            if (s->items.back().asNew) fail(prev.loc, "'As New' declares one variable at a time");
          }
        }
        groupStart = s->items.size();
      }
      if (!accept(T::Comma)) break;
    }
    endSimple();
    return s;
  }

  StmtP parseIf() {
    auto s = std::make_unique<IfStmt>();
    s->loc = cur().loc;
    next();
    ExprP cond = parseExpr();
    expectWord("then");
    // What follows Then picks the form: the end of the line starts a block closed by End If, and
    // anything else is the one-line form.
    if (!at(T::Newline) && !at(T::End)) {
      // One-line If: If c Then stmt [Else stmt]
      bool was = inLineIf_;
      inLineIf_ = true;
      Block thenB;
      thenB.push_back(parseLineStatement());
      s->arms.emplace_back(std::move(cond), std::move(thenB));
      // The innermost If takes the first Else. In `If a Then If b Then x Else y Else z`, y belongs
      // to b and z to a.
      if (acceptWord("else")) s->otherwise.push_back(parseLineStatement());
      // Restores the outer value instead of clearing it, because this If may itself stand inside
      // another one-line If.
      inLineIf_ = was;
      if (was && isWord("else")) return s;
      // Just the outermost one-line If consumes the end of the line; the nested ones leave it
      // alone.
      if (!was) endOfStatement();
      return s;
    }
    endOfStatement();
    Block b = parseBlock({"elseif", "else", "end"});
    s->arms.emplace_back(std::move(cond), std::move(b));
    for (;;) {
      if (at(T::End)) unclosed(s->loc, "If");
      if (acceptWord("elseif")) {
        ExprP c = parseExpr();
        expectWord("then");
        endOfStatement();
        Block eb = parseBlock({"elseif", "else", "end"});
        s->arms.emplace_back(std::move(c), std::move(eb));
        continue;
      }
      if (isWord("else")) {
        next();
        if (isWord("if")) fail(cur().loc, "write 'ElseIf' as one word");
        endOfStatement();
        // Stops at End alone, so an ElseIf or a second Else after the Else is reported by
        // parseBlock as unmatched.
        s->otherwise = parseBlock({"end"});
        if (at(T::End)) unclosed(s->loc, "If");
      }
      if (!isWord("end")) unclosed(s->loc, "If");
      // An End for something else, such as End Sub, means that this If was left open.
      if (!peekWord(1, "if")) fail(cur().loc, "expected 'End If', found 'End " + peek().text + "'");
      next();
      next();
      endOfStatement();
      return s;
    }
  }

  // Turns away statements that span several lines, and declarations, before parseStatement would
  // accept them.
  StmtP parseLineStatement() {
    const Token& t = cur();
    if (t.t == T::Word) {
      const std::string& w = t.lower;
      if (w == "for" || w == "while" || w == "do" || w == "select" || w == "try" || w == "dim" ||
          w == "var" || w == "const")
        fail(t.loc, "'" + t.text + "' cannot stand in a one-line If");
      if (w == "if") return parseIf();
    }
    return parseStatement();
  }

  StmtP parseFor() {
    SrcLoc l = cur().loc;
    next();
    if (acceptWord("each")) {
      auto s = std::make_unique<ForEachStmt>();
      s->loc = l;
      s->var = ident("a loop variable");
      if (acceptWord("as")) {
        // With As, the loop declares its own variable; without it, the flag stays unset and the
        // name alone is recorded.
        s->declares = true;
        s->typeRef = typeRef();
      }
      expectWord("in");
      s->coll = parseExpr();
      endOfStatement();
      s->body = parseBlock({"next"});
      if (!acceptWord("next")) unclosed(l, "For Each");
      // The name after Next is optional. When present it must match the loop variable, ignoring
      // case.
      if (at(T::Word) && !isWord("else")) {
        if (lower(cur().text) != lower(s->var))
          fail(cur().loc, "'Next " + cur().text + "' does not match 'For Each " + s->var + "'");
        next();
      }
      endOfStatement();
      return s;
    }
    auto s = std::make_unique<ForStmt>();
    s->loc = l;
    s->var = ident("a loop variable");
    if (acceptWord("as")) {
      s->declares = true;
      s->typeRef = typeRef();
    }
    expect(T::Eq, "'='");
    s->from = parseExpr();
    // The direction comes from the keyword and is stored apart from the step: `For i = 10 DownTo 1
    // Step 2` sets down and keeps 2 as the step.
    if (acceptWord("downto")) s->down = true;
    else expectWord("to");
    s->to = parseExpr();
    if (acceptWord("step")) s->step = parseExpr();
    endOfStatement();
    s->body = parseBlock({"next"});
    if (!acceptWord("next")) unclosed(l, "For");
    if (at(T::Word)) {
      if (lower(cur().text) != lower(s->var))
        fail(cur().loc, "'Next " + cur().text + "' does not match 'For " + s->var + "'");
      next();
    }
    endOfStatement();
    return s;
  }

  StmtP parseWhile() {
    auto s = std::make_unique<WhileStmt>();
    s->loc = cur().loc;
    next();
    s->cond = parseExpr();
    endOfStatement();
    s->body = parseBlock({"wend"});
    if (!acceptWord("wend")) unclosed(s->loc, "While");
    endOfStatement();
    return s;
  }

  StmtP parseDo() {
    auto s = std::make_unique<DoStmt>();
    s->loc = cur().loc;
    next();
    if (isWord("while") || isWord("until")) {
      // The condition is stored as written, and this flag tells Until from While. A Do with no
      // condition leaves preCond null, which is also how the check at Loop knows whether the top
      // had one.
      s->preUntil = isWord("until");
      next();
      s->preCond = parseExpr();
    }
    endOfStatement();
    s->body = parseBlock({"loop"});
    if (!acceptWord("loop")) unclosed(s->loc, "Do");
    if (isWord("while") || isWord("until")) {
      if (s->preCond) fail(cur().loc, "a Do loop has its condition at the top or at the bottom, not both");
      s->postUntil = isWord("until");
      next();
      s->postCond = parseExpr();
    }
    endOfStatement();
    return s;
  }

  StmtP parseSelect() {
    auto s = std::make_unique<SelectStmt>();
    s->loc = cur().loc;
    next();
    expectWord("case");
    s->subject = parseExpr();
    endOfStatement();
    skipNewlines();
    while (isWord("case")) {
      SrcLoc cl = cur().loc;
      next();
      if (acceptWord("else")) {
        if (s->hasElse) fail(cl, "'Case Else' appears twice");
        endOfStatement();
        s->hasElse = true;
        s->otherwise = parseBlock({"case", "end"});
        continue;
      }
      // Case Else must come last, so any later Case is an error.
      if (s->hasElse) fail(cl, "'Case' after 'Case Else'");
      std::vector<CaseClause> clauses;
      // One Case may list several tests: `Case 1, 3 To 5, Is > 9` gives a plain value, a Range
      // with a = 3 and b = 5, and an Is clause with Op::Gt and a = 9.
      for (;;) {
        CaseClause c;
        if (acceptWord("is")) {
          c.kind = CaseClause::Is;
          switch (cur().t) {
            case T::Eq: c.op = Op::Eq; break;
            case T::Ne: c.op = Op::Ne; break;
            case T::Lt: c.op = Op::Lt; break;
            case T::Gt: c.op = Op::Gt; break;
            case T::Le: c.op = Op::Le; break;
            case T::Ge: c.op = Op::Ge; break;
            default: expected("a comparison operator after 'Case Is'");
          }
          next();
          c.a = parseExpr();
        } else {
          c.a = parseExpr();
          if (acceptWord("to")) {
            c.kind = CaseClause::Range;
            c.b = parseExpr();
          }
        }
        clauses.push_back(std::move(c));
        if (!accept(T::Comma)) break;
      }
      endOfStatement();
      Block b = parseBlock({"case", "end"});
      s->cases.emplace_back(std::move(clauses), std::move(b));
    }
    if (!isWord("end")) {
      if (at(T::End)) unclosed(s->loc, "Select Case");
      expected("'Case' or 'End Select'");
    }
    if (!peekWord(1, "select")) fail(cur().loc, "expected 'End Select', found 'End " + peek().text + "'");
    next();
    next();
    endOfStatement();
    return s;
  }

  StmtP parseTry() {
    auto s = std::make_unique<TryStmt>();
    s->loc = cur().loc;
    next();
    endOfStatement();
    s->body = parseBlock({"catch", "finally", "end"});
    // Clauses are kept in the order written. After Finally no further Catch is accepted: the block
    // there stops at End, and parseBlock reports the Catch as unmatched.
    while (isWord("catch")) {
      CatchClause c;
      c.loc = cur().loc;
      next();
      // Both parts are optional, so `Catch As T` must not have As taken for the variable's name.
      if (at(T::Word) && !isWord("as")) {
        c.var = ident("an exception variable");
      }
      if (acceptWord("as")) c.typeRef = typeRef();
      endOfStatement();
      c.body = parseBlock({"catch", "finally", "end"});
      s->catches.push_back(std::move(c));
    }
    if (acceptWord("finally")) {
      s->hasFinally = true;
      endOfStatement();
      s->finally = parseBlock({"end"});
    }
    if (!isWord("end")) unclosed(s->loc, "Try");
    if (!peekWord(1, "try")) fail(cur().loc, "expected 'End Try', found 'End " + peek().text + "'");
    next();
    next();
    endOfStatement();
    return s;
  }

  StmtP parsePrint() {
    auto s = std::make_unique<PrintStmt>();
    s->loc = cur().loc;
    next();
    // Each item gets one entry in seps, 0 when no separator follows. `Print a; b` stores ';' and
    // 0, while `Print a, b;` stores ',' and ';', so a trailing separator is kept. Print alone has
    // no items.
    while (!at(T::Newline) && !at(T::End) && !(inLineIf_ && isWord("else"))) {
      s->items.push_back(parseExpr());
      if (accept(T::Comma)) s->seps.push_back(',');
      else if (accept(T::Semicolon)) s->seps.push_back(';');
      else {
        s->seps.push_back(0);
        break;
      }
    }
    endSimple();
    return s;
  }

  StmtP parseReDim() {
    auto s = std::make_unique<ReDimStmt>();
    s->loc = cur().loc;
    next();
    acceptWord("preserve");  // ReDim always keeps the elements that remain
    // `a(2, 3)` reads as a call, which is then taken apart: the callee is the array, the first
    // argument the new bound and the rest go to moreSizes.
    ExprP e = parsePostfix();
    auto* c = dynamic_cast<CallExpr*>(e.get());
    if (!c || c->args.empty()) fail(s->loc, "ReDim needs an array and its new upper bound: ReDim a(n)");
    s->arr = std::move(c->callee);
    s->size = std::move(c->args[0]);
    for (size_t k = 1; k < c->args.size(); ++k) s->moreSizes.push_back(std::move(c->args[k]));
    endSimple();
    return s;
  }

  // ---- expressions ----

  ExprP bin(Op op, ExprP l, ExprP r, SrcLoc loc) {
    auto b = std::make_unique<BinaryExpr>();
    b->loc = loc;
    b->op = op;
    b->l = std::move(l);
    b->r = std::move(r);
    return b;
  }

 public:
  ExprP parseExpr() {
    // Bracketed expressions and arguments come back through here, so each level of them adds one
    // guard.
    Nest nest(*this, cur().loc);
    return parseOr();
  }

 private:
  // Or and Xor share the lowest precedence and group from the left: `a Or b Xor c` is `(a Or b)
  // Xor c`. The other binary levels work the same way, with a loop instead of recursion, so long
  // chains do not deepen the parse.
  ExprP parseOr() {
    ExprP l = parseAnd();
    for (;;) {
      // Copied before the operator is consumed, so the node points at the operator and not at its
      // right operand.
      SrcLoc loc = cur().loc;
      if (acceptWord("or")) l = bin(Op::Or, std::move(l), parseAnd(), loc);
      else if (acceptWord("xor")) l = bin(Op::Xor, std::move(l), parseAnd(), loc);
      else return l;
    }
  }
  ExprP parseAnd() {
    ExprP l = parseNot();
    for (;;) {
      SrcLoc loc = cur().loc;
      if (acceptWord("and")) l = bin(Op::And, std::move(l), parseNot(), loc);
      else return l;
    }
  }
  // A unary operator applied n times: once when n is odd, twice when even
  // (applying it twice more changes neither the value nor the type check),
  // so runs of any length neither recurse nor nest.
  ExprP unaryRun(Op op, int n, const SrcLoc& loc, ExprP e) {
    // Examples: n = 0 adds no node, n = 5 adds one and n = 4 adds two.
    for (int i = 0; i < (n % 2 ? 1 : std::min(n, 2)); ++i) {
      auto u = std::make_unique<UnaryExpr>();
      u->loc = loc;
      u->op = op;
      u->e = std::move(e);
      e = std::move(u);
    }
    return e;
  }
  // Not binds more loosely than comparisons: `Not a = b` means `Not (a = b)`.
  ExprP parseNot() {
    SrcLoc loc = cur().loc;
    int n = 0;
    for (; isWord("not"); ++n) next();
    return unaryRun(Op::Not, n, loc, parseCompare());
  }
  ExprP parseCompare() {
    ExprP l = parseConcat();
    for (;;) {
      SrcLoc loc = cur().loc;
      Op op;
      switch (cur().t) {
        case T::Eq: op = Op::Eq; break;
        case T::Ne: op = Op::Ne; break;
        case T::Lt: op = Op::Lt; break;
        case T::Gt: op = Op::Gt; break;
        case T::Le: op = Op::Le; break;
        case T::Ge: op = Op::Ge; break;
        // IsA and Is arrive as words, not as symbol tokens, so they are handled here. They build
        // their nodes and continue, skipping the shared next() and bin() below.
        default:
          if (isWord("isa")) {
            next();
            auto e = std::make_unique<IsAExpr>();
            e->loc = loc;
            e->e = std::move(l);
            e->typeRef = typeRef();
            l = std::move(e);
            continue;
          }
          if (isWord("is")) {
            next();
            l = bin(Op::Is, std::move(l), parseConcat(), loc);
            continue;
          }
          return l;
      }
      next();
      l = bin(op, std::move(l), parseConcat(), loc);
    }
  }
  // '&' binds more loosely than '+' and '-': `"n" & 1 + 2` joins "n" with 3.
  ExprP parseConcat() {
    ExprP l = parseAdd();
    for (;;) {
      SrcLoc loc = cur().loc;
      if (accept(T::Amp)) l = bin(Op::Cat, std::move(l), parseAdd(), loc);
      else return l;
    }
  }
  ExprP parseAdd() {
    ExprP l = parseMul();
    for (;;) {
      SrcLoc loc = cur().loc;
      if (accept(T::Plus)) l = bin(Op::Add, std::move(l), parseMul(), loc);
      else if (accept(T::Minus)) l = bin(Op::Sub, std::move(l), parseMul(), loc);
      else return l;
    }
  }
  // The four operators share one level and group from the left: `7 Mod 4 * 2` is `(7 Mod 4) * 2`,
  // which is 6.
  ExprP parseMul() {
    ExprP l = parseUnary();
    for (;;) {
      SrcLoc loc = cur().loc;
      if (accept(T::Star)) l = bin(Op::Mul, std::move(l), parseUnary(), loc);
      else if (accept(T::Slash)) l = bin(Op::Div, std::move(l), parseUnary(), loc);
      else if (accept(T::Backslash)) l = bin(Op::IDiv, std::move(l), parseUnary(), loc);
      else if (acceptWord("mod")) l = bin(Op::Mod, std::move(l), parseUnary(), loc);
      else return l;
    }
  }
  ExprP parseUnary() {
    // Signs: '+' changes nothing, each '-' negates.
    SrcLoc loc = cur().loc;
    int negs = 0;
    for (; at(T::Minus) || at(T::Plus); next()) {
      // The location is that of the first minus, the sign that matters. For `- + - - x`, negs ends
      // at 3 and a single negation is built.
      if (negs == 0 && at(T::Minus)) loc = cur().loc;
      negs += at(T::Minus);
    }
    // The operand is a whole power, so `-2 ^ 2` is `-(2 ^ 2)`, or -4.
    return unaryRun(Op::Neg, negs, loc, parsePow());
  }
  ExprP parsePow() {
    ExprP l = parsePostfix();
    SrcLoc loc = cur().loc;
    if (accept(T::Caret)) {
      // Right-associative, so a chain nests; the exponent may carry a sign.
      Nest nest(*this, loc);
      // Going back to parseUnary gives both the sign and the grouping from the right: `2 ^ 3 ^ 2`
      // is 2 ^ 9 = 512, and `2 ^ -1` is allowed.
      ExprP r = parseUnary();
      return bin(Op::Pow, std::move(l), std::move(r), loc);
    }
    return l;
  }

 public:
  // Wraps e from left to right: `a.b(1).c` becomes member c of the call, with argument 1, of
  // member b of a. Brackets give a CallExpr in every case, so an array element and a call look
  // alike in the tree.
  ExprP parsePostfix() {
    ExprP e = parsePrimary();
    for (;;) {
      if (at(T::Dot)) {
        next();
        // Any word may follow the dot, since the reserved list is not consulted; a member may be
        // named after a keyword.
        if (!at(T::Word)) expected("a member name after '.'");
        auto m = std::make_unique<MemberExpr>();
        m->loc = cur().loc;
        m->obj = std::move(e);
        m->name = cur().text;
        next();
        e = std::move(m);
        continue;
      }
      if (at(T::LParen)) {
        auto c = std::make_unique<CallExpr>();
        c->loc = cur().loc;
        next();
        c->callee = std::move(e);
        if (!accept(T::RParen)) {
          c->args = parseArgList();
          expect(T::RParen, "')'");
        }
        e = std::move(c);
        continue;
      }
      return e;
    }
  }

 private:
  ExprP parsePrimary() {
    const Token& t = cur();
    // Copied before anything is consumed, so the node points at its first token.
    SrcLoc loc = t.loc;
    switch (t.t) {
      case T::Int: {
        auto l = std::make_unique<LiteralExpr>();
        l->loc = loc;
        l->v = Value::integer(t.ival);
        l->type = &types::Integer;
        next();
        return l;
      }
      case T::Real: {
        auto l = std::make_unique<LiteralExpr>();
        l->loc = loc;
        l->v = Value::real(t.dval);
        l->type = &types::Double;
        next();
        return l;
      }
      case T::Str: {
        auto l = std::make_unique<LiteralExpr>();
        l->loc = loc;
        l->v = Value::str(t.text);
        l->type = &types::String;
        next();
        return l;
      }
      case T::LParen: {
        next();
        // Brackets leave no node of their own; they show only in the shape of the tree.
        ExprP e = parseExpr();
        expect(T::RParen, "')'");
        return e;
      }
      case T::Word: {
        const std::string& w = t.lower;
        if (w == "true" || w == "false") {
          auto l = std::make_unique<LiteralExpr>();
          l->loc = loc;
          l->v = Value::boolean(w == "true");
          l->type = &types::Boolean;
          next();
          return l;
        }
        if (w == "nil") {
          auto l = std::make_unique<LiteralExpr>();
          l->loc = loc;
          l->type = &types::Nil;
          next();
          return l;
        }
        if (w == "me" || w == "self" || w == "super") {
          auto m = std::make_unique<MeExpr>();
          m->loc = loc;
          m->super = w == "super";
          next();
          // Super is accepted only as the start of a member access, while Me and Self may stand
          // alone as values.
          if (m->super && !at(T::Dot)) expected("'.' after 'Super'");
          return m;
        }
        if (w == "new") {
          next();
          auto n = std::make_unique<NewExpr>();
          n->loc = loc;
          n->t = typeRef();
          if (n->t.array) fail(n->t.loc, "'New' makes objects, not arrays; use Dim a() As T");
          if (accept(T::LParen)) {
            if (!accept(T::RParen)) {
              n->args = parseArgList();
              expect(T::RParen, "')'");
            }
          }
          return n;
        }
        // RaiseEvent is an expression, so as a statement it passes through parseSimpleStatement
        // and ends up in an ExprStmt.
        if (w == "raiseevent") {
          next();
          auto r = std::make_unique<RaiseEventExpr>();
          r->loc = loc;
          r->name = ident("an event name");
          if (accept(T::LParen)) {
            if (!accept(T::RParen)) {
              r->args = parseArgList();
              expect(T::RParen, "')'");
            }
          }
          return r;
        }
        if (w == "addressof" || w == "weakaddressof") {
          next();
          auto a = std::make_unique<AddressOfExpr>();
          a->loc = loc;
          a->weak = w == "weakaddressof";
          // Read as a postfix expression and then checked: `f` and `obj.Method` pass, while `f(1)`
          // is a call node and is refused.
          a->target = parsePostfix();
          if (!dynamic_cast<NameExpr*>(a->target.get()) && !dynamic_cast<MemberExpr*>(a->target.get()))
            fail(loc, "AddressOf needs the name of a Sub or Function, or object.Method");
          return a;
        }
        // The inline form needs a bracket right after If. A statement that begins with `If (` does
        // not get here, because parseStatement sees its first word before any expression is read.
        if (w == "if" && peek().t == T::LParen) {
          // If(cond, a, b)
          next();
          next();
          auto e = std::make_unique<IfExpr>();
          e->loc = loc;
          e->cond = parseExpr();
          expect(T::Comma, "',' and the value when the condition is True");
          e->a = parseExpr();
          expect(T::Comma, "',' and the value when the condition is False");
          e->b = parseExpr();
          expect(T::RParen, "')'");
          return e;
        }
        // Must come after the branches above, which handle the reserved words that can begin an
        // expression.
        if (reserved().count(w)) {
          if (w == "rem") expected("an expression");
          fail(loc, "expected an expression, found keyword '" + t.text + "'");
        }
        auto n = std::make_unique<NameExpr>();
        n->loc = loc;
        n->name = t.text;
        next();
        return n;
      }
      default:
        expected("an expression");
    }
  }
};

}  // namespace

void parseSource(Program& prog, uint32_t file, Block& mainBody, std::vector<CompileError>& errs) {
  std::vector<Token> toks = lex(prog.files[file], file, errs);
  // The list is not cleared here, so errors left in it by an earlier call stop this one too, not
  // just those from lexing this source.
  if (!errs.empty()) return;
  Parser p(prog, std::move(toks), errs);
  p.parseTop(mainBody);
}

}  // namespace xkt::script
