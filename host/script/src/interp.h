// The interpreter state, run-time errors and the tables of native classes.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ast.h"

namespace xkt::script {

class HostBinding;

struct Frame {
  Function* fn = nullptr;
  Value* slots = nullptr;
  Value self;
  const Stmt* cur = nullptr;
  Frame* caller = nullptr;
  Value ret;
};

struct TraceEntry {
  std::string where;
  SrcLoc loc;
};

// A script exception in flight: what Raise raised, or a run-time error.
struct ScriptThrow {
  Value exc;
  std::vector<TraceEntry> trace;
};

// Quit(code) unwinds to the runner.
struct QuitSignal {
  int code;
};

// A fault of the interpreter itself (a bug), reported without crashing.
struct InternalError {
  std::string msg;
};

// Native member of an interpreter class (Dictionary, Date, MemoryBlock,
// FolderItem, arrays, System).
using NativeFn = Value (*)(Interp&, Value& self, Value* args, int n);
using NativeSetFn = void (*)(Interp&, Value& self, Value* args, int n, Value v);
// Argument signatures: one letter per parameter, optional ones after '|':
// S String, I Integer, D Double, B Boolean, V anything, A array, O object.
struct NativeMethod {
  const char* name;
  const char* sig;
  const Type* ret;  // &types::Void for a Sub
  NativeFn call;
  NativeSetFn assign = nullptr;  // assignment form; the value has type `ret`
  bool shared = false;
  bool property = false;         // may be used without parentheses
};
int sigMin(const char* sig);
int sigMax(const char* sig);
char sigAt(const char* sig, int k);
struct NativeClass {
  std::string name;
  std::vector<NativeMethod> members;
  std::unique_ptr<Type> type;
  Value (*construct)(Interp&, Value* args, int n) = nullptr;
  const char* ctorSig = "";
  const NativeMethod* find(std::string_view lname) const;
};

// Gives a native class its script type (once, when the class is first made).
void giveType(NativeClass& c);

NativeClass& dictionaryClass();
NativeClass& dateClass();
NativeClass& memoryBlockClass();
NativeClass& folderItemClass();
NativeClass& arrayClass();
NativeClass& systemModule();
NativeClass* nativeClassNamed(std::string_view lname);
// Modules: shared members only, reached as Name.Member (System, StdOut,
// StdErr, StdIn).
NativeClass* nativeModuleNamed(std::string_view lname);
// One line of standard input without its line end; false at the end.
bool readStdinLine(Interp& in, std::string& line);
// Writes to standard error after what the script printed so far.
void writeStderr(Interp& in, std::string_view text);

// Built-in functions by lower-case name.
struct BuiltinInfo {
  BuiltinFn fn;
  const char* sig;
  const Type* ret;  // nullptr: computed by the compiler (Array, Max, Min, Abs)
};
const BuiltinInfo* findBuiltin(std::string_view lname);
// Integer.FromString / Double.FromString: strict parsing of the whole text.
Value parseIntegerText(Interp& in, Frame& f, Value* args, int n);
Value parseRealText(Interp& in, Frame& f, Value* args, int n);

class Interp {
 public:
  explicit Interp(Program& p);
  ~Interp();

  Program& prog;
  std::vector<Value> globals;
  std::vector<std::string> args;
  HostBinding* host = nullptr;
  Frame* top = nullptr;
  LoopKind flowLoop = LoopKind::Any;

  // Runs the main program. Returns the exit code; prints run-time errors.
  int run();

  // Calls a script function. `args` holds exactly fn->params.size() values,
  // already converted; byref parameters are written back into args.
  Value call(Function* fn, const Value& self, Value* args, int n, Frame* caller);

  [[noreturn]] void raise(const char* cls, std::string msg);
  [[noreturn]] void raiseValue(Value exc);
  std::vector<TraceEntry> trace() const;
  ScriptClass* builtinClass(std::string_view lname) const;

  // Exception raised where it could not unwind (event handlers, destructors);
  // raised again when control is back in the script.
  std::optional<ScriptThrow> pending;
  std::optional<int> quitCode;  // Quit called where it could not unwind
  void checkPending() {
    if (pending || quitCode) raisePending();
  }
  [[noreturn]] void raisePending();

  void print(std::string_view s);
  void flush();
  // Writes the held output with write(2) alone (from a signal handler).
  void writeBufferedRaw() noexcept;

  Value* sp = nullptr;
  Value* stackEnd = nullptr;
  std::unique_ptr<Value[]> stack;
  char* cstackLimit = nullptr;
  int depth = 0;

 private:
  std::string out_;
};

// Conversions and helpers shared by the evaluator and the built-ins.
std::string toText(Interp& in, const Value& v);  // Str() semantics
std::string typeName(const Value& v);
const char* tkName(TK k);
Value convertTo(Interp& in, const Value& v, const Type* t);
Value defaultValue(const Type* t);
bool valueIsA(const Value& v, const Type* t);
bool truth(Interp& in, const Value& v);
bool valuesEqual(Interp& in, const Value& a, const Value& b);
int compareValues(Interp& in, const Value& a, const Value& b);
Value binaryOp(Interp& in, Op op, const Value& a, const Value& b);
int64_t toInt(Interp& in, const Value& v);
double toDouble(Interp& in, const Value& v);
const std::string& needString(Interp& in, const Value& v, std::string& tmp);
ArrayObj* needArray(Interp& in, const Value& v);
Value makeArray(const Type* elem, std::vector<Value> items = {});
std::string className(const Value& v);
double parseVal(std::string_view s);
bool isMemoryBlockValue(const Value& v);
std::string_view memoryBlockBytes(const Value& v);  // of a MemoryBlock value

// Builds an exception object of a built-in class with a message.
Value makeException(Interp& in, std::string_view cls, std::string msg);
std::string exceptionMessage(Interp& in, const Value& exc);

}  // namespace xkt::script
