#pragma once

#include <string>
#include <vector>

#include "ast.h"
#include "lexer.h"

namespace xkt::script {

class Interp;
class HostBinding;

// What the host binding needs from the compiler while it resolves members of
// plug-in classes.
class CompilerServices {
 public:
  virtual ~CompilerServices() = default;
  virtual void error(const SrcLoc& loc, std::string msg) = 0;
  // Converts `e` to `t` for passing or assigning; reports a type mismatch.
  virtual ExprP coerce(ExprP e, const Type* t, const std::string& what) = 0;
  // Whether a value of static type `from` can be passed where `to` is wanted.
  virtual bool accepts(const Type* from, const Type* to) = 0;
  virtual const Type* typeNamed(const std::string& name, bool array, const SrcLoc& loc) = 0;
  // Static type of a plug-in declaration's type name ("ABPersonXKT()").
  virtual const Type* declType(const std::string& decl) = 0;
};

// Resolves and checks the whole program. `ev` evaluates constant
// expressions. Returns false when errors were found.
bool compileProgram(Program& prog, HostBinding* host, Interp& ev, std::vector<CompileError>& errs);

}  // namespace xkt::script
