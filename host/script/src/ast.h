// The program tree. The parser builds it with unresolved names; the compiler
// resolves every name once (slots, fields, methods, host calls) and replaces
// unresolved expression nodes by executable ones. Statements execute in place.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "value.h"

namespace xkt::script {

class Interp;
struct Frame;
struct Function;
struct NativeMethod;

struct SrcLoc {
  uint32_t file = 0;
  uint32_t line = 0;
  uint32_t col = 0;
};

// Who may use a member: everyone, the class and its subclasses, the class.
enum class Access : uint8_t { Public, Protected, Private };

// ---- Types ----------------------------------------------------------------

enum class TK : uint8_t {
  Void, Variant, Nil, Boolean, Integer, Int32, Int64, UInt32, Single, Double, String,
  Array, Class, Host, Native, Object
};

struct Type {
  TK k;
  std::string name;
  const Type* elem = nullptr;     // Array
  ScriptClass* cls = nullptr;     // Class
  HostClassInfo* host = nullptr;  // Host
  NativeClass* native = nullptr;  // Native
  mutable std::unique_ptr<Type> arr;

  Type(TK kind, std::string n) : k(kind), name(std::move(n)) {}
  const Type* arrayOf() const;
  bool isNumeric() const {
    return k == TK::Integer || k == TK::Int32 || k == TK::Int64 || k == TK::UInt32 ||
           k == TK::Single || k == TK::Double;
  }
  bool isIntegral() const {
    return k == TK::Integer || k == TK::Int32 || k == TK::Int64 || k == TK::UInt32;
  }
  bool isReference() const {
    return k == TK::Array || k == TK::Class || k == TK::Host || k == TK::Native ||
           k == TK::Object || k == TK::Nil;
  }
  bool isDynamic() const { return k == TK::Variant || k == TK::Object; }
};

namespace types {
extern const Type Void, Variant, Nil, Boolean, Integer, Int32, Int64, UInt32, Single, Double,
    String, Object;
}

// ---- Expressions ----------------------------------------------------------

struct Expr {
  SrcLoc loc;
  const Type* type = &types::Variant;
  virtual ~Expr() = default;
  virtual Value eval(Interp& in, Frame& f) = 0;
  // Assignment targets override this.
  virtual void store(Interp& in, Frame& f, Value v);
  virtual bool isStorable() const { return false; }
  virtual bool isConstant() const { return false; }
};
using ExprP = std::unique_ptr<Expr>;
using ExprList = std::vector<ExprP>;

// A type as written in the source: its name and whether it is an array.
struct TypeRef {
  std::string name;  // empty: none given
  bool array = false;
  SrcLoc loc;
};

// Unresolved nodes (replaced by the compiler).
struct NameExpr final : Expr {
  std::string name;
  Value eval(Interp&, Frame&) override;
};
struct MemberExpr final : Expr {
  ExprP obj;
  std::string name;
  Value eval(Interp&, Frame&) override;
};
struct CallExpr final : Expr {
  ExprP callee;
  ExprList args;
  bool parens = true;
  Value eval(Interp&, Frame&) override;
};
struct NewExpr final : Expr {
  TypeRef t;
  ExprList args;
  Value eval(Interp&, Frame&) override;
};
struct MeExpr final : Expr {
  bool super = false;
  Value eval(Interp&, Frame& f) override;
};

// Resolved nodes.
struct LiteralExpr final : Expr {
  Value v;
  Value eval(Interp&, Frame&) override { return v; }
  bool isConstant() const override { return true; }
};

enum class Op : uint8_t {
  Add, Sub, Mul, Div, IDiv, Mod, Pow, Cat, Eq, Ne, Lt, Gt, Le, Ge, And, Or, Xor, Is,
  Neg, Not
};
struct BinaryExpr final : Expr {
  Op op;
  ExprP l, r;
  Value eval(Interp&, Frame&) override;
  // The value of the node given its left operand's value.
  Value evalWithLeft(Interp&, Frame&, Value a);
  // Frees long left-leaning chains in a loop.
  ~BinaryExpr() override;
};
struct UnaryExpr final : Expr {
  Op op;
  ExprP e;
  Value eval(Interp&, Frame&) override;
};
struct IsAExpr final : Expr {
  ExprP e;
  TypeRef typeRef;
  const Type* target = nullptr;
  Value eval(Interp&, Frame&) override;
};
// Converts to a declared type (assignment, argument passing, Return).
struct ConvertExpr final : Expr {
  ExprP e;
  Value eval(Interp&, Frame&) override;
};

struct LocalExpr final : Expr {
  int slot;
  Value eval(Interp&, Frame& f) override;
  void store(Interp&, Frame& f, Value v) override;
  bool isStorable() const override { return true; }
};
struct GlobalExpr final : Expr {
  int slot;
  Value eval(Interp&, Frame&) override;
  void store(Interp&, Frame&, Value v) override;
  bool isStorable() const override { return true; }
};
// A field of a script object (obj null: of Me).
struct FieldExpr final : Expr {
  ExprP obj;
  int index;
  std::string name;
  Value eval(Interp&, Frame&) override;
  void store(Interp&, Frame&, Value v) override;
  bool isStorable() const override { return true; }
};
// a(i, j, ...) of a multi-dimensional array.
struct MultiIndexExpr final : Expr {
  ExprP arr;
  ExprList idx;
  Value eval(Interp&, Frame&) override;
  void store(Interp&, Frame&, Value v) override;
  bool isStorable() const override { return true; }
};
struct IndexExpr final : Expr {
  ExprP arr, idx;
  Value eval(Interp&, Frame&) override;
  void store(Interp&, Frame&, Value v) override;
  bool isStorable() const override { return true; }
};

// Call of a script Sub or Function. With `self` set and vslot >= 0 the
// method is chosen by the object's class (overriding).
struct ScriptCallExpr final : Expr {
  Function* fn;
  ExprP self;        // null: global function, shared method, or Me when `useMe`
  bool useMe = false;
  bool virt = false;
  ExprList args;     // already converted to parameter types; defaults filled in
  std::vector<std::pair<int, Expr*>> byref;  // argument index -> the variable
  std::vector<ExprP> byrefTargets;           // owned storable copies
  ExprP assignValue;                          // store mode: Assigns argument
  Value eval(Interp&, Frame&) override;
  void store(Interp&, Frame&, Value v) override;
  bool isStorable() const override { return fn != nullptr; }
};

// Built-in functions of the interpreter.
using BuiltinFn = Value (*)(Interp&, Frame&, Value* args, int n);
struct BuiltinCallExpr final : Expr {
  BuiltinFn fn;
  std::string name;
  ExprList args;
  Value eval(Interp&, Frame&) override;
};

// Member of a native object (Dictionary, Date, arrays, ...).
struct NativeCallExpr final : Expr {
  const NativeMethod* m;
  ExprP self;
  ExprList args;
  Value eval(Interp&, Frame&) override;
  void store(Interp&, Frame&, Value v) override;
  bool isStorable() const override;
};

// A member looked up at run time (Variant or Object receiver); the result of
// the look-up is kept per class at this call site.
struct DynMemberExpr final : Expr {
  ExprP obj;
  std::string name;  // lower case
  std::string shown;
  ExprList args;
  bool parens = false;
  struct Cache;
  std::unique_ptr<Cache> cache;
  DynMemberExpr();
  ~DynMemberExpr() override;
  Value eval(Interp&, Frame&) override;
  void store(Interp&, Frame&, Value v) override;
  bool isStorable() const override { return true; }
};

// If(cond, a, b): evaluates only the operand it answers.
struct IfExpr final : Expr {
  ExprP cond, a, b;
  Value eval(Interp&, Frame&) override;
};

// RaiseEvent Name(args) in a class that declares the event.
struct RaiseEventExpr final : Expr {
  std::string name;
  ExprList args;
  const Function* decl = nullptr;  // the Event declaration
  ScriptClass* declarer = nullptr;
  Value eval(Interp&, Frame&) override;
};

// AddressOf / WeakAddressOf: a delegate of a Sub or Function (overloads are
// chosen when it is called, by the number of arguments).
struct AddressOfExpr final : Expr {
  ExprP target;  // unresolved: a name or obj.member
  bool weak = false;
  std::vector<Function*> fns;
  ExprP self;   // the object for a method; null for functions and shared methods
  Value eval(Interp&, Frame&) override;
};

struct ArrayLitExpr final : Expr {
  ExprList items;
  Value eval(Interp&, Frame&) override;
};

struct NewScriptExpr final : Expr {
  ScriptClass* cls;
  Function* ctor = nullptr;
  ExprList args;
  std::vector<std::pair<int, Expr*>> byref;
  Value eval(Interp&, Frame&) override;
};
struct NewNativeExpr final : Expr {
  NativeClass* cls;
  ExprList args;
  Value eval(Interp&, Frame&) override;
};

// Host (plug-in) members, implemented in the host binding.
struct HostExprBase : Expr {};

// ---- Statements -----------------------------------------------------------

enum class Flow : uint8_t { Next, Exit, Continue, Return };
enum class LoopKind : uint8_t { Any, For, While, Do };

struct Stmt {
  SrcLoc loc;
  virtual ~Stmt() = default;
  virtual Flow exec(Interp& in, Frame& f) = 0;
};
using StmtP = std::unique_ptr<Stmt>;
using Block = std::vector<StmtP>;

Flow runBlock(Interp& in, Frame& f, const Block& b);

struct DimItem {
  std::string name;
  SrcLoc loc;
  TypeRef typeRef;
  ExprP size;      // Dim a(n)
  ExprList moreSizes;  // Dim a(n, m): the upper bounds of further dimensions
  bool sized = false;
  bool asNew = false;
  ExprList newArgs;
  ExprP init;
  // Resolved:
  const Type* type = nullptr;
  ExprP target;    // LocalExpr / GlobalExpr / FieldExpr
  ExprP value;     // initial value (converted), or null for the default
  bool isStatic = false;    // Static: a global slot, set up by the first run
  bool staticDone = false;
};
struct DimStmt final : Stmt {
  std::vector<DimItem> items;
  bool isConst = false;
  bool shared = false;  // in a class body
  bool isStatic = false;  // Static: one variable for all calls, set up once
  Flow exec(Interp&, Frame&) override;
};
struct AssignStmt final : Stmt {
  ExprP target, value;
  Flow exec(Interp&, Frame&) override;
};
struct ExprStmt final : Stmt {
  ExprP e;
  Flow exec(Interp&, Frame&) override;
};
struct PrintStmt final : Stmt {
  ExprList items;
  std::vector<char> seps;  // separator after each item: ',', ';' or 0
  Flow exec(Interp&, Frame&) override;
};
struct IfStmt final : Stmt {
  std::vector<std::pair<ExprP, Block>> arms;
  Block otherwise;
  Flow exec(Interp&, Frame&) override;
};
struct ForStmt final : Stmt {
  std::string var;
  TypeRef typeRef;
  bool declares = false;
  bool down = false;
  ExprP from, to, step;
  Block body;
  ExprP target;  // resolved loop variable
  bool integral = true;
  Flow exec(Interp&, Frame&) override;
};
struct ForEachStmt final : Stmt {
  std::string var;
  TypeRef typeRef;
  bool declares = false;
  ExprP coll;
  Block body;
  ExprP target;
  const Type* varType = nullptr;
  Flow exec(Interp&, Frame&) override;
};
struct WhileStmt final : Stmt {
  ExprP cond;
  Block body;
  Flow exec(Interp&, Frame&) override;
};
struct DoStmt final : Stmt {
  ExprP preCond, postCond;
  bool preUntil = false, postUntil = false;
  Block body;
  Flow exec(Interp&, Frame&) override;
};
struct CaseClause {
  enum Kind { Value, Range, Is } kind = Value;
  Op op = Op::Eq;
  ExprP a, b;
};
struct SelectStmt final : Stmt {
  ExprP subject;
  std::vector<std::pair<std::vector<CaseClause>, Block>> cases;
  bool hasElse = false;
  Block otherwise;
  int tempSlot = -1;
  Flow exec(Interp&, Frame&) override;
};
struct CatchClause {
  std::string var;
  TypeRef typeRef;
  SrcLoc loc;
  const Type* type = nullptr;
  int slot = -1;
  Block body;
};
struct TryStmt final : Stmt {
  Block body;
  std::vector<CatchClause> catches;
  Block finally;
  bool hasFinally = false;
  Flow exec(Interp&, Frame&) override;
};
struct RaiseStmt final : Stmt {
  ExprP e;
  Flow exec(Interp&, Frame&) override;
};
struct ReturnStmt final : Stmt {
  ExprP e;
  Flow exec(Interp&, Frame&) override;
};
struct ExitStmt final : Stmt {
  bool cont = false;
  LoopKind loop = LoopKind::Any;
  bool fromMethod = false;  // Exit Sub / Exit Function
  Flow exec(Interp&, Frame&) override;
};
// AddHandler obj.Event, delegate / RemoveHandler obj.Event, delegate.
struct HandlerStmt final : Stmt {
  bool remove = false;
  ExprP obj;
  std::string event;  // as written
  ExprP delegate;
  Flow exec(Interp&, Frame&) override;
};
struct ReDimStmt final : Stmt {
  ExprP arr, size;
  ExprList moreSizes;  // ReDim a(n, m): the upper bounds of further dimensions
  Flow exec(Interp&, Frame&) override;
};

// ---- Declarations ---------------------------------------------------------

struct Param {
  std::string name;
  SrcLoc loc;
  TypeRef typeRef;
  const Type* type = nullptr;
  bool byref = false;
  bool assigns = false;
  bool paramArray = false;  // ParamArray: the rest of the arguments, as an array
  bool extends = false;     // Extends: the first parameter, the object of x.Method
  ExprP def;  // default value (constant)
};

struct Function {
  std::string name;  // as written
  std::string lname;
  SrcLoc loc;
  std::vector<Param> params;
  TypeRef returnType;
  const Type* ret = &types::Void;
  bool isFunction = false;
  bool shared = false;
  bool isEvent = false;
  bool scriptEvent = false;  // handles an event a script class declares
  bool abstract = false;     // a method of an Interface: the object's class has the body
  Access access = Access::Public;
  ScriptClass* owner = nullptr;
  Block body;
  int nslots = 0;
  int vslot = -1;
  bool callsSuperCtor = false;
  std::string displayName() const;
  int minArgs() const;
  int maxArgs() const;  // without the Assigns parameter
  bool hasAssigns() const { return !params.empty() && params.back().assigns; }
  bool hasParamArray() const { return !params.empty() && params.back().paramArray; }
};

struct FieldDecl {
  std::string name;
  Access access = Access::Public;
  const ScriptClass* owner = nullptr;
  SrcLoc loc;
  TypeRef typeRef;
  const Type* type = nullptr;
  ExprP init;
  bool shared = false;
  bool isConst = false;
  int slot = -1;  // field index, or global slot for shared ones
};

struct ScriptClass {
  std::string name, lname;
  SrcLoc loc;
  TypeRef superType;
  ScriptClass* super = nullptr;
  HostClassInfo* hostBase = nullptr;  // nearest plug-in ancestor
  std::vector<FieldDecl> decls;       // own fields, in order
  std::vector<std::unique_ptr<Function>> methods;
  std::vector<std::unique_ptr<Function>> events;          // handlers of inherited events
  std::vector<std::unique_ptr<Function>> declaredEvents;  // Event declarations (no body)
  // Resolved:
  std::unique_ptr<Type> type;
  std::unordered_map<std::string, int> fieldIndex;        // all instance fields
  std::vector<const FieldDecl*> fields;                    // by index
  std::unordered_map<std::string, const FieldDecl*> sharedFields;
  std::unordered_map<std::string, std::vector<Function*>> methodsByName;  // incl. inherited
  std::vector<Function*> vtable;
  Function* destructor = nullptr;
  bool resolved = false;
  bool resolving = false;
  bool builtin = false;  // an exception class of the language (prelude)
  void* hostSubclass = nullptr;  // run-time subclass made in the host
  bool isInterface = false;               // Interface ... End Interface
  std::vector<TypeRef> implementsRefs;    // Implements A, B
  std::vector<ScriptClass*> interfaces;   // resolved
  // Is this class `other`, a subclass of it, or does it (or a base)
  // implement the interface `other`?
  bool isA(const ScriptClass* other) const {
    for (const ScriptClass* c = this; c; c = c->super) {
      if (c == other) return true;
      for (const ScriptClass* i : c->interfaces)
        if (i->isA(other)) return true;
    }
    return false;
  }
};

struct SourceFile {
  std::string path;
  std::string text;
  std::vector<size_t> lineStarts;
  std::string_view line(uint32_t n) const;
};

// Enum Name ... End Enum: Integer constants reached as Name.Item.
struct EnumDecl {
  std::string name, lname;
  SrcLoc loc;
  struct Item {
    std::string name;
    SrcLoc loc;
    ExprP value;  // null: the previous one plus 1 (the first: 0)
  };
  std::vector<Item> items;
  std::unordered_map<std::string, int64_t> values;  // resolved, by lower-case name
};

struct Program {
  std::vector<SourceFile> files;
  std::vector<std::unique_ptr<EnumDecl>> enums;
  std::vector<std::string> modules;  // lower-case names of the Modules
  std::vector<std::unique_ptr<ScriptClass>> classes;
  std::vector<std::unique_ptr<Function>> functions;
  std::unique_ptr<Function> main;
  std::vector<std::unique_ptr<Function>> preludeMain;  // prelude top-level code
  int nglobals = 0;
  std::vector<const Type*> globalTypes;
  std::vector<std::pair<int, Value>> globalInits;  // shared properties' initial values
};

}  // namespace xkt::script
