// Tokens of the language. Keywords and names are case-insensitive: every word
// carries its lower-case form.
#pragma once

#include <string>
#include <vector>

#include "ast.h"

namespace xkt::script {

enum class T : uint8_t {
  End, Newline, Word, Int, Real, Str,
  LParen, RParen, Comma, Dot, Semicolon,
  Plus, Minus, Star, Slash, Backslash, Caret, Amp, Eq, Ne, Lt, Gt, Le, Ge
};

struct Token {
  T t;
  SrcLoc loc;
  std::string text;   // words: as written; strings: the value
  std::string lower;  // words only
  int64_t ival = 0;
  double dval = 0;
};

struct CompileError {
  SrcLoc loc;
  std::string msg;
};

// A byte as messages show it: "\x" and two hex digits (0x7F: "\x7F").
std::string hexEscape(unsigned char c);

// Splits a source file; on a lexical error fills `err` and stops.
std::vector<Token> lex(const SourceFile& src, uint32_t fileIndex, std::vector<CompileError>& errs);

}  // namespace xkt::script
