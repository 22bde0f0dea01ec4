/*
 * Turns source text into tokens in two passes. preprocessDirectives first settles the # lines and
 * empties the lines they switch off, keeping the line count; lex then walks the resulting text
 * once, byte by byte, and appends tokens until the end or the first error. Both report through the
 * caller's errs, and the tokens returned are complete only when errs is empty, since on an error
 * they stop short and carry no End. Positions count lines and byte columns from 1.
 */
#include "lexer.h"

#include <cctype>
#include <cstdlib>

namespace xkt::script {

namespace {

// Bytes from 0x80 up count as letters, so a UTF-8 name stays one word without being decoded. The
// unsigned parameter matters: std::isalpha is undefined for negative char values.
bool isWordStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool isWordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

}  // namespace

// Always two digits: 0xC3 gives digits[12] and digits[3], "\xC3"; 0x09 gives "\x09".
std::string hexEscape(unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("\\x") + digits[c >> 4] + digits[c & 15];
}

namespace {

// The constants #If can test. This run time is a 64-bit console program on
// Linux, never a debug build of an application.
bool directiveConstant(const std::string& lw, bool& value) {
  // Names are in lower case because the caller has already lowered its words. For an unknown name
  // `value` is left untouched.
  static const std::pair<const char*, bool> table[] = {
      {"true", true},           {"false", false},         {"debugbuild", false},  {"targetlinux", true},
      {"targetmacos", false},   {"targetwindows", false}, {"targetdesktop", false}, {"targetconsole", true},
      {"target64bit", true},    {"target32bit", false},   {"targetweb", false},   {"targetmobile", false},
      {"targetios", false},     {"targetandroid", false}};
  for (const auto& [name, v] : table)
    if (lw == name) {
      value = v;
      return true;
    }
  return false;
}

// `[Not] word {And|Or [Not] word} [Then]`, left to right; false and an error
// for anything else.
bool directiveCondition(std::string_view text, std::string& err) {
  // Split into lower-case words first; an apostrophe starts a comment and ends the condition.
  std::vector<std::string> words;
  std::string w;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') w.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    else if (c == '\'') break;
    else if (c == ' ' || c == '\t' || c == '\r') {
      if (!w.empty()) words.push_back(std::move(w)), w.clear();
    } else {
      err = std::string("unexpected '") + c + "' in a condition of #If";
      return false;
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  // Then is optional and is dropped only as the last word; anywhere else it is reported as an
  // unknown constant or operator.
  if (!words.empty() && words.back() == "then") words.pop_back();
  bool result = false;
  std::string op = "or";
  bool first = true;
  for (size_t k = 0; k < words.size();) {
    // Each Not flips the flag, so "Not Not True" is True.
    bool negate = false;
    while (k < words.size() && words[k] == "not") negate = !negate, ++k;
    bool v = false;
    if (k >= words.size() || !directiveConstant(words[k], v)) {
      err = k >= words.size() ? "a condition of #If ends too early" : "unknown constant '" + words[k] + "' in #If";
      return false;
    }
    v = v != negate;
    // And and Or have equal rank: "True Or False And False" is (True Or False) And False, hence
    // False, where the usual precedence would give True.
    result = first ? v : op == "and" ? (result && v) : (result || v);
    first = false;
    if (++k < words.size()) {
      op = words[k];
      if (op != "and" && op != "or") {
        err = "expected 'And', 'Or' or 'Then' in #If, found '" + op + "'";
        return false;
      }
      // Without this test the loop would simply end after a dangling operator, and "True And"
      // would pass as True.
      if (++k >= words.size()) {
        err = "a condition of #If ends too early";
        return false;
      }
    }
  }
  // The result alone can't tell a false condition from a bad one; callers must look at err.
  if (first) err = "#If needs a condition";
  return result;
}

}  // namespace

// #If / #ElseIf / #Else / #EndIf keep or blank the lines between them;
// #Pragma lines are accepted and do nothing. Blanked lines keep their line
// ends, so every position stays where it was.
std::string preprocessDirectives(const SourceFile& src, uint32_t fileIndex, std::vector<CompileError>& errs) {
  const std::string& s = src.text;
  if (s.find('#') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  // One entry per open #If: `active` says whether the current branch is kept, `taken` whether some
  // branch's condition has already held, `outerActive` whether the surrounding lines are kept.
  // `loc` is for reporting an #If left open.
  struct Level {
    bool active, taken, outerActive;
    SrcLoc loc;
  };
  std::vector<Level> levels;
  uint32_t line = 1;
  for (size_t i = 0; i < s.size();) {
    size_t eol = s.find('\n', i);
    if (eol == std::string::npos) eol = s.size();
    std::string_view text(s.data() + i, eol - i);
    size_t ind = text.find_first_not_of(" \t");
    bool active = levels.empty() || levels.back().active;
    // Directives are handled in switched-off regions too, so that nested #If and #EndIf stay
    // paired. A misspelt directive or unknown constant there is therefore still an error.
    bool directive = ind != std::string_view::npos && text[ind] == '#';
    if (directive) {
      SrcLoc loc{fileIndex, line, uint32_t(ind + 1)};
      size_t we = ind + 1;
      while (we < text.size() && (std::isalpha(static_cast<unsigned char>(text[we])))) ++we;
      std::string word = lower(text.substr(ind + 1, we - ind - 1));
      std::string_view rest = text.substr(we);
      // "#End If" is folded into "#EndIf"; an "#End" followed by anything else falls through to
      // the unknown directive error.
      if (word == "end") {
        size_t r = rest.find_first_not_of(" \t");
        if (r != std::string_view::npos && lower(rest.substr(r, 2)) == "if") word = "endif", rest = rest.substr(r + 2);
      }
      std::string err;
      if (word == "pragma") {
      } else if (word == "if") {
        bool c = directiveCondition(rest, err);
        // `taken` records the condition even inside a switched-off region; `active` also needs the
        // outer lines to be kept.
        levels.push_back({active && c, c, active, loc});
      } else if (word == "elseif" || word == "else") {
        if (levels.empty()) {
          err = "#" + word + " without #If";
        } else {
          Level& l = levels.back();
          bool c = word == "else" || directiveCondition(rest, err);
          // Must be computed before `taken` is updated, or a branch would block itself. With #If
          // True then #ElseIf True, `taken` is already set, so the second branch is dropped.
          l.active = l.outerActive && !l.taken && c;
          l.taken = l.taken || c;
        }
      } else if (word == "endif") {
        if (levels.empty()) err = "#EndIf without #If";
        else levels.pop_back();
      } else {
        err = "unknown directive '#" + std::string(text.substr(ind + 1, we - ind - 1)) + "'";
      }
      if (!err.empty()) {
        errs.push_back({loc, err});
        return s;
      }
    } else if (active) {
      // Kept lines are copied whole, so columns hold; directives and dropped lines contribute only
      // the line end below.
      out.append(text);
    }
    if (eol < s.size()) out.push_back('\n');
    i = eol + 1;
    ++line;
  }
  if (!levels.empty()) errs.push_back({levels.back().loc, "#If without #EndIf"});
  return out;
}

std::vector<Token> lex(const SourceFile& src, uint32_t fileIndex, std::vector<CompileError>& errs) {
  std::vector<Token> out;
  const std::string text = preprocessDirectives(src, fileIndex, errs);
  // Entries already in errs on entry stop the work here as well, with no tokens at all.
  if (!errs.empty()) return out;
  const std::string& s = text;
  size_t i = 0, n = s.size();
  uint32_t line = 1;
  size_t lineStart = 0;
  auto loc = [&](size_t at) { return SrcLoc{fileIndex, line, uint32_t(at - lineStart + 1)}; };
  // The returned pointer is into `out` and is good only until the next push, which may move the
  // tokens.
  auto push = [&](T t, size_t at) {
    Token tok;
    tok.t = t;
    tok.loc = loc(at);
    out.push_back(std::move(tok));
    return &out.back();
  };
  // Blank and comment-only lines give no token: there is never a Newline first or two in a row.
  // The push comes before the line count moves, so the token is placed on the line it ends.
  auto newline = [&](size_t at) {
    if (!out.empty() && out.back().t != T::Newline) push(T::Newline, at);
    ++line;
    lineStart = at + 1;
  };
  auto skipToEol = [&]() {
    while (i < n && s[i] != '\n') ++i;
  };

  while (i < n) {
    unsigned char c = s[i];
    if (c == '\n') {
      newline(i);
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
      ++i;
      continue;
    }
    if (c == '\'') {
      skipToEol();
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      skipToEol();
      continue;
    }
    // Line continuation: a lone underscore at the end of a line.
    if (c == '_' && (i + 1 >= n || !isWordChar(s[i + 1]))) {
      size_t j = i + 1;
      while (j < n && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r')) ++j;
      if (j < n && s[j] == '\'') {
        while (j < n && s[j] != '\n') ++j;
      }
      if (j >= n || s[j] == '\n') {
        i = j;
        // The line end is swallowed without a Newline token, so the line count and line start are
        // moved on here instead of by newline().
        if (i < n) {
          ++line;
          lineStart = i + 1;
          ++i;
        }
        continue;
      }
    }
    if (isWordStart(c)) {
      size_t st = i;
      while (i < n && isWordChar(s[i])) ++i;
      std::string w = s.substr(st, i - st);
      std::string lw = lower(w);
      // Rem is a comment only as the first word of a line; after another token, or on a continued
      // line, it is an ordinary word.
      if (lw == "rem" && (out.empty() || out.back().t == T::Newline)) {
        skipToEol();
        continue;
      }
      Token* t = push(T::Word, st);
      t->text = std::move(w);
      t->lower = std::move(lw);
      continue;
    }
    if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit((unsigned char)s[i + 1]))) {
      size_t st = i;
      bool real = false;
      while (i < n && std::isdigit((unsigned char)s[i])) ++i;
      // The point belongs to the number only when a digit follows: "5.x" gives Int, Dot and Word,
      // while ".5" is a Real.
      if (i < n && s[i] == '.' && i + 1 < n && std::isdigit((unsigned char)s[i + 1])) {
        real = true;
        ++i;
        while (i < n && std::isdigit((unsigned char)s[i])) ++i;
      }
      if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
        // An exponent without digits is not consumed, so in "2e+" the "e" is left over and the
        // check below reports a malformed number.
        if (j < n && std::isdigit((unsigned char)s[j])) {
          real = true;
          i = j;
          while (i < n && std::isdigit((unsigned char)s[i])) ++i;
        }
      }
      if (i < n && isWordChar(s[i])) {
        errs.push_back({loc(st), "malformed number"});
        return out;
      }
      std::string txt = s.substr(st, i - st);
      if (real) {
        Token* t = push(T::Real, st);
        t->dval = std::strtod(txt.c_str(), nullptr);
        t->text = txt;
      } else {
        // strtoull sets errno on overflow but never clears it, so an old ERANGE would reject a
        // good literal. A minus sign is a separate token, so the limit is INT64_MAX for negated
        // literals too.
        errno = 0;
        unsigned long long v = std::strtoull(txt.c_str(), nullptr, 10);
        if (errno == ERANGE || v > uint64_t(INT64_MAX)) {
          errs.push_back({loc(st), "integer literal out of range"});
          return out;
        }
        Token* t = push(T::Int, st);
        t->ival = int64_t(v);
        t->text = txt;
      }
      continue;
    }
    if (c == '&' && i + 1 < n) {
      char k = char(std::tolower((unsigned char)s[i + 1]));
      int base = k == 'h' ? 16 : k == 'b' ? 2 : k == 'o' ? 8 : 0;
      // An & directly before h, b or o is always a radix prefix, so joining with a name needs a
      // space: "&beta" is a malformed number, "& beta" is Amp and a word.
      if (base) {
        size_t st = i;
        i += 2;
        size_t ds = i;
        while (i < n && std::isxdigit((unsigned char)s[i])) ++i;
        // Hex digits are gathered for every base, so "&b12" is one malformed number (2 is not
        // below base 2) and not "&b1" followed by 2.
        std::string digits = s.substr(ds, i - ds);
        bool ok = !digits.empty() && !(i < n && isWordChar(s[i]));
        uint64_t v = 0;
        for (char d : digits) {
          int dv = std::isdigit((unsigned char)d) ? d - '0' : std::tolower((unsigned char)d) - 'a' + 10;
          if (dv >= base) ok = false;
          // Tests for overflow before multiplying, as the unsigned product would wrap silently.
          // After sixteen F digits v is UINT64_MAX, above (UINT64_MAX - 15) / 16, so a seventeenth
          // is refused; leading zeros do no harm.
          if (v > (UINT64_MAX - uint64_t(dv)) / uint64_t(base)) ok = false;
          v = v * uint64_t(base) + uint64_t(dv);
        }
        if (!ok) {
          errs.push_back({loc(st), "malformed number"});
          return out;
        }
        Token* t = push(T::Int, st);
        t->ival = int64_t(v);  // &hFFFFFFFFFFFFFFFF is -1, as in the dialect
        t->text = s.substr(st, i - st);
        continue;
      }
    }
    if (c == '"') {
      size_t st = i;
      ++i;
      std::string v;
      bool closed = false;
      // A string can't span lines. A doubled quote stands for one: "a""b" has the value a"b.
      while (i < n && s[i] != '\n') {
        if (s[i] == '"') {
          if (i + 1 < n && s[i + 1] == '"') {
            v.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        v.push_back(s[i++]);
      }
      if (!closed) {
        errs.push_back({loc(st), "unterminated string literal"});
        return out;
      }
      Token* t = push(T::Str, st);
      t->text = std::move(v);
      continue;
    }
    // `st` keeps the start, because two-character operators move i on before the token is pushed.
    size_t st = i;
    T t;
    switch (c) {
      case '(': t = T::LParen; break;
      case ')': t = T::RParen; break;
      case ',': t = T::Comma; break;
      case '.': t = T::Dot; break;
      case ';': t = T::Semicolon; break;
      case '+': t = T::Plus; break;
      case '-': t = T::Minus; break;
      case '*': t = T::Star; break;
      case '/': t = T::Slash; break;
      case '\\': t = T::Backslash; break;
      case '^': t = T::Caret; break;
      case '&': t = T::Amp; break;
      case '=': t = T::Eq; break;
      case '<':
        if (i + 1 < n && s[i + 1] == '>') { t = T::Ne; ++i; }
        else if (i + 1 < n && s[i + 1] == '=') { t = T::Le; ++i; }
        else t = T::Lt;
        break;
      case '>':
        if (i + 1 < n && s[i + 1] == '=') { t = T::Ge; ++i; }
        else t = T::Gt;
        break;
      default: {
        // Control and non-ASCII bytes are shown in hex so that the message stays printable.
        std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, char(c)) : hexEscape(c);
        errs.push_back({loc(st), "unexpected character '" + shown + "'"});
        return out;
      }
    }
    ++i;
    push(t, st);
  }
  // A last line without a line end still gets its Newline, so a list with any tokens ends in
  // Newline, End; a source with none gives End alone.
  if (!out.empty() && out.back().t != T::Newline) push(T::Newline, n);
  Token e;
  e.t = T::End;
  e.loc = loc(n);
  out.push_back(e);
  return out;
}

}  // namespace xkt::script
