// The interpreter's life cycle: prelude, parse, compile, run, and the
// reports of compile-time and run-time errors.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <cstdio>
#include <cstring>

#include <xkt/script/run.h>

#include "compiler.h"
#include "delegates.h"
#include "lexer.h"
#include "host_binding.h"
#include "interp.h"
#include "natives.h"
#include "parser.h"
#include "runner.h"

namespace xkt::script {

namespace {

// Set by the Interp constructor and cleared by its destructor. The exit and signal handlers take
// no argument that could carry it, and destroyObj runs script destructors only while it is set.
Interp* g_current = nullptr;

// Output the script printed and the interpreter still holds is written on
// every way out: exit() from a plug-in, and a fatal signal (then with
// write(2) only, and the signal raised again with its default action).
void flushAtExit() {
  if (g_current) g_current->flush();
}

void flushOnSignal(int sig) {
  if (g_current) g_current->writeBufferedRaw();
  // The default action has to be back in place before the raise, or the signal would come to this
  // handler again instead of ending the process.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void installFlushHandlers() {
  // The static initializer runs once per process, so later Interp objects do not register the exit
  // handler a second time.
  static bool installed = [] {
    std::atexit(flushAtExit);
    // Signals someone else handles already (a sanitizer) stay theirs.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO))
        std::signal(sig, flushOnSignal);
    }
    return true;
  }();
  (void)installed;
}

// The exception classes of the language, written in the language.
const char* kPrelude = R"(
Class RuntimeException
  Message As String
  ErrorNumber As Integer
  Sub Constructor()
  End Sub
  Sub Constructor(message As String, errorNumber As Integer = 0)
    Me.Message = message
    Me.ErrorNumber = errorNumber
  End Sub
End Class
Class NilObjectException Inherits RuntimeException
End Class
Class TypeMismatchException Inherits RuntimeException
End Class
Class OutOfBoundsException Inherits RuntimeException
End Class
Class KeyNotFoundException Inherits RuntimeException
End Class
Class InvalidArgumentException Inherits RuntimeException
End Class
Class UnsupportedOperationException Inherits RuntimeException
End Class
Class IOException Inherits RuntimeException
End Class
Class DivisionByZeroException Inherits RuntimeException
End Class
Class StackOverflowException Inherits RuntimeException
End Class
)";

// Records the offset at which each line begins: "ab\ncd" gives 0 and 3. Text that ends in a
// newline gets one more entry, equal to its size, for the empty last line.
void indexLines(SourceFile& f) {
  f.lineStarts.clear();
  f.lineStarts.push_back(0);
  for (size_t i = 0; i < f.text.size(); ++i)
    if (f.text[i] == '\n') f.lineStarts.push_back(i + 1);
}

}  // namespace

// ---- objects ------------------------------------------------------------------

void destroyObj(Obj* o) {
  if (o->kind == ObjKind::Script) {
    auto* so = static_cast<ScriptObj*>(o);
    if (so->cls->destructor && g_current) {
      // The object lives while its Destructor runs, held by `self`.
      Interp& in = *g_current;
      // The count restarts at 0 so that `self` holds the one counted reference. If the Destructor
      // stores its object in a global, the count is 2 afterwards; the share of `self` is taken off
      // below and the object stays.
      o->refs = 0;
      Value self = Value::object(o);
      try {
        in.call(so->cls->destructor, self, nullptr, 0, nullptr);
      } catch (ScriptThrow& t) {
        // The error is parked for raisePending to throw later, not thrown out of a release. Only
        // the first one is kept; a later one does not replace it.
        if (!in.pending) in.pending = std::move(t);
      } catch (QuitSignal&) {
      } catch (InternalError& e) {
        std::fprintf(stderr, "xkt: internal error in a Destructor: %s\n", e.msg.c_str());
      }
      Obj* p = self.detach();
      if (p->refs > 1) {
        // Kept alive by its Destructor.
        --p->refs;
        return;
      }
    }
    HostBinding::detach(so);
    objectEnded(o);
  }
  delete o;
}

// ---- Interp -------------------------------------------------------------------

Interp::Interp(Program& p) : prog(p) {
  const size_t kStack = 1 << 18;
  stack = std::make_unique<Value[]>(kStack);
  sp = stack.get();
  stackEnd = stack.get() + kStack;
  struct rlimit rl;
  size_t limit = 8u << 20;
  if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = size_t(rl.rlim_cur);
  if (limit > (256u << 20)) limit = 256u << 20;
  // Leave room for the host, the plug-ins and error reporting.
  char* here = static_cast<char*>(__builtin_frame_address(0));
  // The lowest address script calls may reach, for a stack that grows down. A quarter of the
  // limit, at most 2 MB, is held back: 8 MB leaves 6 MB below this frame, 4 MB leaves 3 MB. An
  // unlimited or unreadable limit counts as 8 MB, and a huge one is cut to 256 MB.
  cstackLimit = here - (limit - std::min<size_t>(limit / 4, 2u << 20));
  g_current = this;
  installFlushHandlers();
}

Interp::~Interp() {
  // Globals go first, while the interpreter can still run destructors.
  globals.clear();
  // Comes after the globals because their destructors may have parked an error here, and before
  // g_current is cleared because the exception object may need the interpreter for its own
  // release.
  pending.reset();
  if (g_current == this) g_current = nullptr;
}

void Interp::print(std::string_view s) {
  out_ += s;
  // Output collects until it passes 65536 bytes, so text may stay here for long; whoever writes to
  // stderr has to flush first to keep the order.
  if (out_.size() > (1 << 16)) flush();
}

// Avoids stdio and allocation because it runs inside a signal handler. A short write continues
// from where it stopped; a result of 0 or less ends the attempt.
void Interp::writeBufferedRaw() noexcept {
  size_t done = 0;
  while (done < out_.size()) {
    ssize_t n = ::write(1, out_.data() + done, out_.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
}

void Interp::flush() {
  if (!out_.empty()) {
    std::fwrite(out_.data(), 1, out_.size(), stdout);
    out_.clear();
  }
  // Runs even when out_ is empty, to push out text that reached stdout's own buffer by another
  // way.
  std::fflush(stdout);
}

// Walks from the innermost call outwards, skipping frames without a function. A frame with no
// current position yet reports where its function is declared.
std::vector<TraceEntry> Interp::trace() const {
  std::vector<TraceEntry> t;
  for (const Frame* f = top; f; f = f->caller) {
    if (!f->fn) continue;
    TraceEntry e;
    e.where = f->fn == prog.main.get() ? "main program"
              : f->fn->isEvent         ? f->fn->displayName() + " (event)"
                                       : f->fn->displayName();
    e.loc = f->cur ? f->cur->loc : f->fn->loc;
    t.push_back(std::move(e));
  }
  return t;
}

// The name must already be in lower case, as the comparison is exact.
ScriptClass* Interp::builtinClass(std::string_view lname) const {
  for (auto& c : prog.classes)
    if (c->lname == lname) return c.get();
  return nullptr;
}

Value makeException(Interp& in, std::string_view cls, std::string msg) {
  ScriptClass* c = in.builtinClass(lower(cls));
  if (!c) throw InternalError{"no exception class " + std::string(cls)};
  auto* o = new ScriptObj(c);
  // From here `v` owns the object. No script Constructor runs: the fields get their type's default
  // in index order, so that fieldIndex gives the right position for the message, and ErrorNumber
  // stays at its default.
  Value v = Value::object(o);
  for (const FieldDecl* d : c->fields) o->fields.push_back(defaultValue(d->type));
  o->fields[size_t(c->fieldIndex.at("message"))] = Value::str(std::move(msg));
  return v;
}

// The object's own message field wins if it holds a string; otherwise the host object behind it is
// asked. Without either the result is empty.
std::string exceptionMessage(Interp& in, const Value& exc) {
  if (exc.isObj() && exc.kind() == ObjKind::Script) {
    auto* o = static_cast<ScriptObj*>(exc.o());
    auto it = o->cls->fieldIndex.find("message");
    if (it != o->cls->fieldIndex.end() && o->fields[size_t(it->second)].isStr()) return o->fields[size_t(it->second)].s();
    if (o->host.isObj() && in.host) return in.host->exceptionMessage(in, o->host);
    return "";
  }
  if (in.host) return in.host->exceptionMessage(in, exc);
  return "";
}

void Interp::raise(const char* cls, std::string msg) { throw ScriptThrow{makeException(*this, cls, std::move(msg)), trace()}; }

void Interp::raiseValue(Value exc) {
  if (exc.isNil()) raise("NilObjectException", "Raise was given Nil");
  bool ok = false;
  if (exc.isObj() && exc.kind() == ObjKind::Script) {
    // Follows the inheritance chain to its root, which must be RuntimeException itself. A class
    // that inherits IOException passes, since IOException leads there; a class with another root
    // passes only when a host exception stands behind it.
    for (ScriptClass* c = static_cast<ScriptObj*>(exc.o())->cls; c; c = c->super)
      if (c->lname == "runtimeexception" && !c->super) ok = true;
    if (!ok && static_cast<ScriptObj*>(exc.o())->host.isObj()) ok = HostBinding::isHostException(static_cast<ScriptObj*>(exc.o())->host);
  } else if (exc.isObj() && exc.kind() == ObjKind::Host) {
    ok = HostBinding::isHostException(exc);
  }
  if (!ok) raise("TypeMismatchException", "Raise needs an exception object, found " + typeName(exc));
  throw ScriptThrow{std::move(exc), trace()};
}

// Call only when quitCode or pending is set, since pending is read without a test. A quit goes
// before an error. Each is cleared before its throw, so it is not raised twice.
void Interp::raisePending() {
  if (quitCode) {
    int c = *quitCode;
    quitCode.reset();
    throw QuitSignal{c};
  }
  ScriptThrow t = std::move(*pending);
  pending.reset();
  throw t;
}

static void reportThrow(Interp& in, const ScriptThrow& t, FILE* err) {
  std::string cls = className(t.exc);
  std::string msg;
  // Getting the message may call the host and throw; the class name and trace are still printed
  // then.
  try {
    msg = exceptionMessage(in, t.exc);
  } catch (...) {
  }
  std::fprintf(err, "run-time error: %s%s%s\n", cls.c_str(), msg.empty() ? "" : ": ", msg.c_str());
  // Deep recursion: the innermost calls and the outermost ones.
  const size_t n = t.trace.size(), head = 8, tail = 4;
  for (size_t k = 0; k < n; ++k) {
    // Shortens only when at least two entries would be hidden. With 20 entries, 0 to 7 are
    // printed, then k becomes 15 and the loop's increment resumes at 16, which leaves the last
    // four. With 13, all are printed.
    if (n > head + tail + 1 && k == head) {
      std::fprintf(err, "  ...\n");
      k = n - tail - 1;
      continue;
    }
    const TraceEntry& e = t.trace[k];
    const SourceFile& f = in.prog.files[e.loc.file];
    std::fprintf(err, "  at %s (%s:%u)\n", e.where.c_str(), f.path.c_str(), e.loc.line);
  }
}

int Interp::run() {
  globals.clear();
  for (const Type* t : prog.globalTypes) globals.push_back(defaultValue(t));
  // Known initial values replace the type defaults by slot, so every slot must exist before this
  // loop.
  for (auto& [slot, v] : prog.globalInits) globals[size_t(slot)] = v;
  int code = 0;
  try {
    try {
      call(prog.main.get(), Value(), nullptr, 0, nullptr);
      // Picks up an error that a destructor parked when main had no further step to raise it.
      checkPending();
    } catch (ScriptThrow& t) {
      // The script's own output goes out before the report, so the two appear in order on a
      // terminal.
      flush();
      reportThrow(*this, t, stderr);
      code = 1;
    }
  } catch (QuitSignal& q) {
    code = q.code;
  } catch (InternalError& e) {
    flush();
    std::fprintf(stderr, "xkt: internal error: %s\n", e.msg.c_str());
    code = 70;
  }
  flush();
  // Objects released now may still run destructors.
  try {
    globals.clear();
    checkPending();
  } catch (ScriptThrow& t) {
    reportThrow(*this, t, stderr);
    // An earlier result stands: after a quit with code 3, a failing destructor is reported but the
    // code remains 3. Only 0 turns into 1.
    if (code == 0) code = 1;
  } catch (QuitSignal&) {
  } catch (InternalError&) {
  }
  flush();
  return code;
}

// ---- compile and run ------------------------------------------------------------

void printCompileErrors(const Program& prog, const std::vector<CompileError>& errs, FILE* out) {
  for (const CompileError& e : errs) {
    const SourceFile& f = prog.files[e.loc.file];
    std::fprintf(out, "%s:%u:%u: error: %s\n", f.path.c_str(), e.loc.line, e.loc.col, e.msg.c_str());
    std::string_view line = f.line(e.loc.line);
    // An error placed past the last line has no source to show, while a line that exists but is
    // empty still gets its caret.
    if (line.empty() && e.loc.line > f.lineStarts.size()) continue;
    // Control characters show escaped, and the caret moves with them.
    std::string shown, caret;
    for (size_t i = 0; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      std::string piece = (c < 0x20 && c != '\t') || c == 0x7F ? hexEscape(c) : std::string(1, char(c));
      // The carriage return of a CRLF line ending is dropped instead of shown escaped.
      if (c == '\r' && i + 1 == line.size()) piece.clear();
      shown += piece;
      // Pads for the characters before the column, which counts from 1. A tab is copied as a tab,
      // so for a tab followed by x and column 2 the caret lands under the x whatever the tab
      // width.
      if (i + 1 < e.loc.col) caret.append(c == '\t' ? std::string(1, '\t') : std::string(piece.size(), ' '));
    }
    std::fprintf(out, "%s\n%s^\n", shown.c_str(), caret.c_str());
  }
}

// Parses the prelude and the script into prog (errors into errs). A UTF-8
// byte-order mark at the start is not part of the program.
static void parseProgram(Program& prog, const std::string& path, std::string source, std::vector<CompileError>& errs) {
  if (source.compare(0, 3, "\xEF\xBB\xBF") == 0) source.erase(0, 3);
  // The order fixes the file numbers that locations carry: 0 is the prelude, 1 the script. Both
  // must be in place and indexed before parsing.
  prog.files.push_back({"<prelude>", kPrelude, {}});
  prog.files.push_back({path, std::move(source), {}});
  for (SourceFile& f : prog.files) indexLines(f);
  prog.main = std::make_unique<Function>();
  prog.main->name = "main program";
  prog.main->loc = {1, 1, 1};
  Block preludeMain;
  parseSource(prog, 0, preludeMain, errs);
  // The prelude may hold declarations only. Stopping here also means that errors found afterwards
  // belong to the script.
  if (!errs.empty() || !preludeMain.empty()) throw InternalError{"the prelude does not parse"};
  parseSource(prog, 1, prog.main->body, errs);
}

size_t checkScript(const std::string& path, std::string source, std::vector<std::string>* messages) {
  Program prog;
  std::vector<CompileError> errs;
  parseProgram(prog, path, std::move(source), errs);
  // Declared after prog, so it is destroyed first; it keeps a reference to the program. It serves
  // the compile step here and runs nothing.
  Interp in(prog);
  if (errs.empty()) compileProgram(prog, nullptr, in, errs);
  if (messages)
    for (const CompileError& e : errs)
      messages->push_back(std::to_string(e.loc.line) + ":" + std::to_string(e.loc.col) + ": " + e.msg);
  return errs.size();
}

// Returns 2 for compile errors, otherwise the code from run: 0, 1 for an uncaught exception, 70
// for an internal error, or the script's quit code.
int runProgram(const std::string& path, std::string source, const std::vector<std::string>& args, HostBinding& host) {
  Program prog;
  std::vector<CompileError> errs;
  parseProgram(prog, path, std::move(source), errs);
  Interp in(prog);
  in.host = &host;
  in.args = args;
  host.setInterp(&in);
  if (errs.empty()) compileProgram(prog, &host, in, errs);
  if (!errs.empty()) {
    std::fflush(stdout);
    printCompileErrors(prog, errs, stderr);
    // The host must let go of `in` on both ways out, because it is a local and the host outlives
    // this call.
    host.setInterp(nullptr);
    return 2;
  }
  int code = in.run();
  host.setInterp(nullptr);
  return code;
}

}  // namespace xkt::script
