#include "lexer.h"

#include "tables.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ab::vcard_detail {

namespace {

std::string_view decodeInput(std::string_view bytes, std::string& storage);

}  // namespace

std::string_view normalizeInput(std::string_view bytes, std::string& storage) {
  std::string_view v = decodeInput(bytes, storage);
  if (v.empty() || std::memchr(v.data(), 0, v.size()) == nullptr) return v;
  // vCard text cannot hold U+0000, and the programs it goes to end a text
  // there: a NUL becomes U+FFFD, so that nothing after it is lost.
  std::string out;
  out.reserve(v.size() + 16);
  for (char c : v) {
    if (c == '\0')
      out.append("\xEF\xBF\xBD");
    else
      out.push_back(c);
  }
  storage = std::move(out);
  return storage;
}

namespace {

std::string_view decodeInput(std::string_view bytes, std::string& storage) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    return bytes.substr(3);
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    bool markBE = b0 == 0xFE && b1 == 0xFF, markLE = b0 == 0xFF && b1 == 0xFE;
    // Without a mark: a zero byte before (big-endian) or after
    // (little-endian) the first ASCII characters.
    auto asciiText = [](unsigned char c) { return c >= 0x09 && c < 0x80; };
    bool sniffBE = false, sniffLE = false;
    if (!markBE && !markLE && bytes.size() >= 4) {
      auto b2 = static_cast<unsigned char>(bytes[2]), b3 = static_cast<unsigned char>(bytes[3]);
      sniffBE = b0 == 0 && asciiText(b1) && b2 == 0 && asciiText(b3);
      sniffLE = asciiText(b0) && b1 == 0 && asciiText(b2) && b3 == 0;
    }
    if (markBE || markLE || sniffBE || sniffLE) {
      storage = utf16ToUtf8(bytes, markBE || sniffBE);
      return storage;
    }
  }
  return bytes;
}

}  // namespace

namespace {

// The bytes of a group or property name: letters, digits, '-', '_', '.'.
constexpr auto kNameByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[size_t(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.';
  return t;
}();

}  // namespace

bool looksLikeContentLine(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && kNameByte[static_cast<unsigned char>(s[i])]) ++i;
  return i > 0 && i < s.size() && (s[i] == ':' || s[i] == ';');
}

namespace {

bool isMarker(std::string_view line, std::string_view marker) {
  return iequals(trimSpaces(line), marker);
}

// The parameter part of a (possibly partial) logical line.
std::string_view paramPart(std::string_view cur) {
  size_t colon = cur.find(':');
  return colon == std::string_view::npos ? cur : cur.substr(0, colon);
}

bool isQuotedPrintable(std::string_view cur) {
  return ifind(paramPart(cur), "QUOTED-PRINTABLE") != std::string_view::npos;
}

bool isBase64(std::string_view cur) {
  std::string_view p = paramPart(cur);
  if (ifind(p, "BASE64") != std::string_view::npos) return true;
  size_t at = ifind(p, "ENCODING=B");
  return at != std::string_view::npos && (at + 10 == p.size() || p[at + 10] == ';');
}

}  // namespace

namespace {

// The first '\r' or '\n' in [p, end), or end. `high` is set when a byte
// on the way (or a few after it) is not ASCII.
const char* lineBreak(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    high |= _mm_movemask_epi8(v) != 0;
    int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (m) return p + __builtin_ctz(unsigned(m));
  }
#endif
  for (; p < end; ++p) {
    if (*p == '\r' || *p == '\n') return p;
    high |= static_cast<unsigned char>(*p) >= 0x80;
  }
  return end;
}

}  // namespace

bool CardScanner::physical(size_t at, std::string_view& line, size_t& next) const {
  if (at >= data_.size()) return false;
  // The line after a logical line is looked at twice: once to see whether
  // it continues the line, once as the start of the next one.
  if (at == memoAt_) {
    line = memoLine_;
    next = memoNext_;
    return true;
  }
  const char* s = data_.data() + at;
  const char* end = data_.data() + data_.size();
  bool high = false;
  const char* b = lineBreak(s, end, high);
  memoHigh_ = high;
  line = std::string_view(s, size_t(b - s));
  if (b == end) {
    next = data_.size();
  } else if (*b == '\n') {
    next = size_t(b - data_.data()) + 1;
  } else if (b + 1 < end && b[1] == '\n') {
    next = size_t(b - data_.data()) + 2;  // CRLF
  } else if (b + 2 < end && b[1] == '\r' && b[2] == '\n') {
    next = size_t(b - data_.data()) + 3;  // CR CR LF
  } else {
    next = size_t(b - data_.data()) + 1;  // a lone CR
  }
  memoAt_ = at;
  memoLine_ = line;
  memoNext_ = next;
  return true;
}

bool CardScanner::assembleLogical(std::string_view first, std::string& out) {
  std::string_view line;
  size_t nx;
  // The usual case: the next line starts a property of its own.
  if (!physical(pos_, line, nx)) return false;
  char last = first.empty() ? '\0' : first.back();
  if (!line.empty() && line[0] != ' ' && line[0] != '\t' && last != '=' && last != '\\' &&
      looksLikeContentLine(line))
    return false;
  out.assign(first.data(), first.size());
  bool joined = false;
  do {
    bool lead = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    bool softBreak = !out.empty() && out.back() == '=' && isQuotedPrintable(out);
    if (softBreak && (lead || !(isMarker(line, "END:VCARD") || isMarker(line, "BEGIN:VCARD")))) {
      // Quoted-printable soft break: the next physical line continues the
      // value as it stands (writers that also indent keep their space).
      out.pop_back();
      out.append(line);
    } else if (lead) {
      out.append(line.substr(1));
    } else if (!line.empty() && !out.empty() && out.back() == '\\' && !looksLikeContentLine(line)) {
      // 2.1 writers continue a value with a trailing backslash.
      out.pop_back();
      out.push_back('\n');
      out.append(line);
    } else if (!line.empty() && !looksLikeContentLine(line) && isBase64(out)) {
      // 2.1 base64 data on unindented lines, up to a blank line.
      out.append(line);
    } else {
      break;
    }
    joined = true;
    joinedHigh_ |= memoHigh_;  // of `line`, found last
    pos_ = nx;
  } while (physical(pos_, line, nx));
  return joined;
}

bool CardScanner::next(RawCard& card) {
  std::string_view line;
  size_t nx;
  auto& pending = pending_;
  auto& scratch = scratch_;
  for (;;) {
    // Find the start of a block.
    bool found = false;
    while (physical(pos_, line, nx)) {
      pos_ = nx;
      if (isMarker(line, "BEGIN:VCARD")) {
        found = true;
        break;
      }
    }
    if (!found) return false;
    card.clear();
    pending.clear();
    int depth = 0;
    bool complete = false, restart = false, agentOpen = false;
    while (physical(pos_, line, nx)) {
      size_t lineStart = pos_;
      pos_ = nx;
      if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;  // blank or stray
      char c0 = asciiUpper(line[0]);
      if (c0 == 'E' && isMarker(line, "END:VCARD")) {
        if (depth == 0) {
          complete = true;
          break;
        }
        --depth;
        continue;
      }
      if (c0 == 'B' && isMarker(line, "BEGIN:VCARD")) {
        if (agentOpen || depth > 0) {
          ++depth;
          continue;
        }
        // The previous block was cut off: start over from this line.
        pos_ = lineStart;
        restart = true;
        break;
      }
      if (depth > 0) continue;
      std::string_view logical = line;
      bool high = memoHigh_;  // of `line`, found last
      joinedHigh_ = false;
      if (assembleLogical(line, scratch)) {
        // Joined lines are split once the block is whole (card.buf may
        // still move); their place is kept.
        pending.push_back({card.lines.size(), card.buf.size(), scratch.size(), high || joinedHigh_});
        card.lines.emplace_back();
        card.buf.append(scratch);
        logical = scratch;
      } else {
        // Nothing was joined: the line is split where it lies.
        ContentLine cl;
        if (parseContentLine(line, cl, card.params, card.paramText)) {
          if (high) cl.flags |= kHighBytes;
          card.lines.push_back(cl);
        }
      }
      agentOpen = false;
      if (c0 == 'A') {
        std::string_view t = trimSpaces(logical);
        agentOpen = istartsWith(t, "AGENT") && t.size() >= 6 && t.back() == ':' &&
                    t.find(':') == t.size() - 1;
      }
    }
    if (restart || !complete) {
      if (!complete && !restart) return false;
      continue;
    }
    bool dropped = false;
    for (const Pending& p : pending) {
      ContentLine& cl = card.lines[p.line];
      if (!parseContentLine(std::string_view(card.buf).substr(p.off, p.len), cl, card.params,
                            card.paramText)) {
        cl.name = {};  // not a content line
        dropped = true;
      } else if (p.high) {
        cl.flags |= kHighBytes;
      }
    }
    if (dropped)
      card.lines.erase(std::remove_if(card.lines.begin(), card.lines.end(),
                                      [](const ContentLine& l) { return l.name.empty(); }),
                       card.lines.end());
    return true;
  }
}

namespace {

// RFC 6868: ^n is a newline, ^' a double quote, ^^ a caret. Answers `v`
// itself when it holds no caret, else the decoded text in `store`.
std::string_view decodeCarets(std::string_view v, CardArena& store) {
  if (v.find('^') == std::string_view::npos) return v;
  char* out = store.text(v.size());
  char* o = out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '^' && i + 1 < v.size()) {
      char n = v[i + 1];
      if (n == 'n' || n == 'N') {
        *o++ = '\n';
        ++i;
        continue;
      }
      if (n == '\'') {
        *o++ = '"';
        ++i;
        continue;
      }
      if (n == '^') {
        *o++ = '^';
        ++i;
        continue;
      }
    }
    *o++ = v[i];
  }
  store.shrinkLast(out, size_t(o - out));
  return {out, size_t(o - out)};
}

ParamKind paramKind(std::string_view name) {
  switch (name.size()) {
    case 4:
      if (iequals(name, "TYPE")) return ParamKind::Type;
      if (iequals(name, "PREF")) return ParamKind::Pref;
      break;
    case 5:
      if (iequals(name, "VALUE")) return ParamKind::Value;
      break;
    case 7:
      if (iequals(name, "CHARSET")) return ParamKind::Charset;
      break;
    case 8:
      if (iequals(name, "ENCODING")) return ParamKind::Encoding;
      break;
    case kKeptForParam.size():
      if (iequals(name, kKeptForParam)) return ParamKind::KeptFor;
      break;
  }
  return ParamKind::Other;
}

bool isEncodingWord(std::string_view t) {
  return iequals(t, "QUOTED-PRINTABLE") || iequals(t, "BASE64") || iequals(t, "8BIT") ||
         iequals(t, "7BIT") || iequals(t, "B");
}

}  // namespace

namespace {

// The bytes that end a part of a content line, looked up rather than
// compared one by one: the name (';' ':'), a parameter name ('=' ';' ':')
// and a parameter value segment (',' ';' ':', and '"' which starts a
// quoted part).
enum : uint8_t { kEndsName = 1, kEndsParamName = 2, kEndsSegment = 4 };
constexpr auto kLineBytes = [] {
  std::array<uint8_t, 256> t{};
  t[';'] = kEndsName | kEndsParamName | kEndsSegment;
  t[':'] = kEndsName | kEndsParamName | kEndsSegment;
  t['='] = kEndsParamName;
  t[','] = kEndsSegment;
  t['"'] = kEndsSegment;
  return t;
}();

// The first position from `i` on whose byte has one of `bits`, or n.
inline size_t skipTo(std::string_view s, size_t i, uint8_t bits) {
  size_t n = s.size();
  while (i < n && !(kLineBytes[static_cast<unsigned char>(s[i])] & bits)) ++i;
  return i;
}

}  // namespace

bool parseContentLine(std::string_view s, ContentLine& line, std::vector<Param>& params,
                      ParamText& store) {
  size_t n = s.size();
  size_t i = skipTo(s, 0, kEndsName);
  if (i == n) return false;
  std::string_view head = s.substr(0, i);
  if (!head.empty() && (head.front() == ' ' || head.back() == ' ' || head.back() == '\t'))
    head = trimSpaces(head);
  size_t dot = head.rfind('.');
  if (dot != std::string_view::npos) {
    line.group = head.substr(0, dot);
    line.name = head.substr(dot + 1);
  } else {
    line.group = {};
    line.name = head;
  }
  if (line.name.empty()) return false;
  line.raw = s;
  line.flags = 0;
  line.paramBegin = uint32_t(params.size());
  std::string& joined = store.scratch;
  while (i < n && s[i] == ';') {
    ++i;
    size_t ns = i;
    i = skipTo(s, i, kEndsParamName);
    std::string_view pname = trimSpaces(s.substr(ns, i - ns));
    if (i < n && s[i] == '=') {
      ++i;
      ParamKind kind = paramKind(pname);
      bool isType = kind == ParamKind::Type;
      line.flags |= isType                           ? kHasType
                    : kind == ParamKind::Encoding    ? kHasEncoding
                    : kind == ParamKind::Charset     ? kHasCharset
                                                     : kHasOther;
      // Segments separated by ',', each possibly quoted; a quote without
      // its closing partner is taken as a character. A value without
      // quotes is a view of the line; one with quotes is joined in
      // `store`.
      size_t valueStart = i;
      bool anyQuoted = false;
      for (;;) {
        size_t start = i;
        bool quoted = false;
        std::string_view seg;
        while (i < n && s[i] != ',' && s[i] != ';' && s[i] != ':') {
          // Outside quotes, the bytes up to the next separator or quote
          // go at once.
          if (!quoted && s[i] != '"') {
            i = skipTo(s, i, kEndsSegment);
            continue;
          }
          if (s[i] == '"') {
            size_t close = s.find('"', i + 1);
            if (close != std::string_view::npos) {
              if (!quoted) {
                store.part.assign(s.substr(start, i - start));
                quoted = true;
              }
              store.part.append(s.substr(i + 1, close - i - 1));
              i = close + 1;
              continue;
            }
          }
          if (quoted) store.part.push_back(s[i]);
          ++i;
        }
        if (quoted) {
          seg = store.arena.copy(store.part);
          // From the first quoted segment on, the value is joined.
          if (!anyQuoted && !isType) joined.assign(s.substr(valueStart, start - valueStart));
          anyQuoted = true;
        } else {
          seg = s.substr(start, i - start);
        }
        if (isType) {
          // Quoted TYPE lists ("WORK,FAX") split as well.
          size_t b = 0;
          while (b <= seg.size()) {
            size_t c = seg.find(',', b);
            if (c == std::string_view::npos) c = seg.size();
            std::string_view tok = trimSpaces(seg.substr(b, c - b));
            if (!tok.empty()) params.push_back({pname, decodeCarets(tok, store.arena), kind});
            b = c + 1;
          }
        } else if (anyQuoted) {
          joined.append(seg);
        }
        if (i < n && s[i] == ',') {
          ++i;
          if (!isType && anyQuoted) joined.push_back(',');
          continue;
        }
        break;
      }
      if (!isType) {
        std::string_view value =
            anyQuoted ? store.arena.copy(joined) : s.substr(valueStart, i - valueStart);
        params.push_back({pname, decodeCarets(value, store.arena), kind});
      }
    } else if (!pname.empty()) {
      // A bare 2.1 token: an encoding word or a TYPE value.
      bool enc = isEncodingWord(pname);
      line.flags |= enc ? kHasEncoding : kHasType;
      params.push_back({enc ? std::string_view("ENCODING") : std::string_view("TYPE"), pname,
                        enc ? ParamKind::Encoding : ParamKind::Type});
    }
  }
  line.paramEnd = uint32_t(params.size());
  if (i < n && s[i] == ':')
    line.value = s.substr(i + 1);
  else
    line.value = {};
  return true;
}

}  // namespace ab::vcard_detail
