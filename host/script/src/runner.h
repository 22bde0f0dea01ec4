#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ast.h"
#include "lexer.h"

namespace xkt::script {

class HostBinding;

// Parses, compiles and runs one script. Returns Quit's code or 0; 1 after an
// uncaught run-time error; 2 after compile errors (nothing runs then).
int runProgram(const std::string& path, std::string source, const std::vector<std::string>& args, HostBinding& host);

void printCompileErrors(const Program& prog, const std::vector<CompileError>& errs, FILE* out);

}  // namespace xkt::script
