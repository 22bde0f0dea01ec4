#pragma once

#include <vector>

#include "ast.h"
#include "lexer.h"

namespace xkt::script {

// Parses prog.files[file]: classes and functions go to `prog`, top-level
// statements to `mainBody`. Syntax errors are appended to `errs`.
void parseSource(Program& prog, uint32_t file, Block& mainBody, std::vector<CompileError>& errs);

}  // namespace xkt::script
