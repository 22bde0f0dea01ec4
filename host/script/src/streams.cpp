// Text streams read and write UTF-8 text by lines (a line ends at LF, CR LF
// or CR; WriteLine writes LF); binary streams read and write bytes at a
// position. Errors of the file system raise IOException.
#include "streams.h"

#include <cerrno>
#include <cstring>

#include "natives.h"

namespace xkt::script {

// Closes a file the script never closed itself. Close sets f to null, so the FILE is not closed
// twice. The result of fclose is dropped here, so only an explicit Close reports a write that
// fails at the end.
StreamObj::~StreamObj() {
  if (f) std::fclose(f);
}

namespace {

// Common entry of the stream methods: casts the receiver without a check, so v must hold a
// StreamObj, and raises IOException once Close has cleared f. Callers can then use s->f without
// testing it.
StreamObj* stream(Interp& in, Value& v) {
  auto* s = static_cast<StreamObj*>(v.o());
  if (!s->f) in.raise("IOException", "the stream of '" + s->path + "' is closed");
  return s;
}

// Reads errno, so it has to be called right after the failing call, before other library calls can
// overwrite it. It does not return, which lets callers go on without an else branch.
[[noreturn]] void ioError(Interp& in, const StreamObj* s, const char* what) {
  in.raise("IOException", std::string("cannot ") + what + " '" + s->path + "': " + std::strerror(errno));
}

// The end-of-file flag is set only after a read has failed, so this reads one byte ahead and
// pushes it back. A read error also counts as the end.
bool atEnd(StreamObj* s) {
  int c = std::fgetc(s->f);
  if (c == EOF) return true;
  std::ungetc(c, s->f);
  return false;
}

// Close of every stream kind: a write still buffered that fails at close
// (a full disk, say) is an error, not a silent loss.
Value closeStream(Interp& in, Value& v, Value*, int) {
  // Casts directly instead of going through stream(), so a second Close does nothing rather than
  // raising. f is cleared before fclose because the FILE is gone even when fclose fails, and the
  // destructor must not close it again.
  auto* s = static_cast<StreamObj*>(v.o());
  FILE* f = s->f;
  s->f = nullptr;
  if (f && std::fclose(f) != 0) ioError(in, s, "write");
  return Value();
}

Value streamAtEnd(Interp& in, Value& v, Value*, int) { return Value::boolean(atEnd(stream(in, v))); }

// Shared by the text and binary Write methods. The data goes into the buffer of the FILE, so a
// full disk may show only at Flush or Close.
void writeText(Interp& in, Value& v, std::string_view text) {
  StreamObj* s = stream(in, v);
  if (std::fwrite(text.data(), 1, text.size(), s->f) != text.size()) ioError(in, s, "write");
}

NativeClass makeClass(const char* name, std::vector<NativeMethod> members) {
  NativeClass n;
  n.name = name;
  n.members = std::move(members);
  return n;
}

}  // namespace

NativeClass& textInputStreamClass() {
  static NativeClass c = makeClass(
      "TextInputStream",
      {
          {"ReadLine", "", &types::String,
           [](Interp& in, Value& v, Value*, int) {
             StreamObj* s = stream(in, v);
             std::string line;
             int ch;
             while ((ch = std::fgetc(s->f)) != EOF) {
               if (ch == '\n') break;
               if (ch == '\r') {
                 // Looks one byte past the CR: an LF belongs to the same line end and is
                 // swallowed, anything else starts the next line and goes back. "a\r\nb" and
                 // "a\rb" both give "a", then "b".
                 int n = std::fgetc(s->f);
                 if (n != '\n' && n != EOF) std::ungetc(n, s->f);
                 break;
               }
               line.push_back(char(ch));
             }
             // fgetc returns EOF for the end and for an error alike, and only ferror tells them
             // apart. At the plain end the result is an empty string, the same as for a blank
             // line, so a loop over lines has to test EOF.
             if (std::ferror(s->f)) ioError(in, s, "read");
             return Value::str(std::move(line));
           }},
          {"ReadAll", "", &types::String,
           [](Interp& in, Value& v, Value*, int) {
             StreamObj* s = stream(in, v);
             std::string all;
             char buf[8192];
             size_t got;
             while ((got = std::fread(buf, 1, sizeof buf, s->f)) > 0) all.append(buf, got);
             if (std::ferror(s->f)) ioError(in, s, "read");
             return Value::str(std::move(all));
           }},
          {"EOF", "", &types::Boolean, streamAtEnd, nullptr, false, true},
          {"Close", "", &types::Void, closeStream},
      });
  // Runs giveType once, after c is built; the comma expression only turns that call into the
  // initial value of a static. Later calls return the same class object.
  static bool typed = (giveType(c), true);
  (void)typed;
  return c;
}

NativeClass& textOutputStreamClass() {
  static NativeClass c = makeClass(
      "TextOutputStream",
      {
          {"Write", "S", &types::Void,
           [](Interp& in, Value& v, Value* a, int) {
             writeText(in, v, a[0].s());
             return Value();
           }},
          {"WriteLine", "|S", &types::Void,
           [](Interp& in, Value& v, Value* a, int k) {
             // k is the number of arguments given, so a[0] is read only when there is one; without
             // it just the LF is written.
             writeText(in, v, (k > 0 ? a[0].s() : std::string()) + "\n");
             return Value();
           }},
          {"Flush", "", &types::Void,
           [](Interp& in, Value& v, Value*, int) {
             StreamObj* s = stream(in, v);
             if (std::fflush(s->f) != 0) ioError(in, s, "write");
             return Value();
           }},
          {"Close", "", &types::Void, closeStream},
      });
  static bool typed = (giveType(c), true);
  (void)typed;
  return c;
}

NativeClass& binaryStreamClass() {
  static NativeClass c = makeClass(
      "BinaryStream",
      {
          {"Read", "I", &types::String,
           [](Interp& in, Value& v, Value* a, int) {
             StreamObj* s = stream(in, v);
             int64_t n = a[0].i();
             // Must come before the cast to size_t, where -1 would turn into a huge length.
             if (n < 0) in.raise("OutOfBoundsException", "Read of a negative count");
             std::string bytes(size_t(n), '\0');
             size_t got = std::fread(bytes.data(), 1, bytes.size(), s->f);
             if (std::ferror(s->f)) ioError(in, s, "read");
             // fread may stop short at the end of the file: Read(10) with 4 bytes left returns 4
             // bytes, and at the end an empty string.
             bytes.resize(got);
             return Value::str(std::move(bytes));
           }},
          {"ReadByte", "", &types::Integer,
           [](Interp& in, Value& v, Value*, int) {
             StreamObj* s = stream(in, v);
             int ch = std::fgetc(s->f);
             if (ch == EOF) in.raise("IOException", "ReadByte at the end of '" + s->path + "'");
             return Value::integer(ch);
           }},
          {"Write", "V", &types::Void,
           [](Interp& in, Value& v, Value* a, int) {
             // Declared outside the expression below because bytes may be a view of text that
             // needString puts into tmp, which must live until the write is done.
             std::string tmp;
             std::string_view bytes = isMemoryBlockValue(a[0]) ? memoryBlockBytes(a[0]) : std::string_view(needString(in, a[0], tmp));
             writeText(in, v, bytes);
             return Value();
           }},
          {"WriteByte", "I", &types::Void,
           [](Interp& in, Value& v, Value* a, int) {
             StreamObj* s = stream(in, v);
             // Only the low eight bits are written: 256 writes 0 and -1 writes 255.
             if (std::fputc(int(a[0].i() & 0xFF), s->f) == EOF) ioError(in, s, "write");
             return Value();
           }},
          {"Position", "", &types::Integer,
           [](Interp& in, Value& v, Value*, int) { return Value::integer(int64_t(std::ftell(stream(in, v)->f))); },
           [](Interp& in, Value& v, Value*, int, Value p) {
             StreamObj* s = stream(in, v);
             int64_t pos = toInt(in, p);
             // A negative position is refused before fseek sees it. A position past the end is not
             // an error by itself, since fseek accepts it.
             if (pos < 0 || std::fseek(s->f, long(pos), SEEK_SET) != 0)
               in.raise("OutOfBoundsException", "position " + std::to_string(pos) + " in '" + s->path + "'");
           },
           false, true},
          {"Length", "", &types::Integer,
           [](Interp& in, Value& v, Value*, int) {
             StreamObj* s = stream(in, v);
             // Measures by seeking to the end and then back, so that Position is the same
             // afterwards.
             long here = std::ftell(s->f);
             std::fseek(s->f, 0, SEEK_END);
             long end = std::ftell(s->f);
             std::fseek(s->f, here, SEEK_SET);
             return Value::integer(int64_t(end));
           },
           nullptr, false, true},
          {"EOF", "", &types::Boolean, streamAtEnd, nullptr, false, true},
          {"Close", "", &types::Void, closeStream},
      });
  static bool typed = (giveType(c), true);
  (void)typed;
  return c;
}

// The mode picks both the stream class and the fopen mode. Text files are opened in binary mode
// too, so the C library translates no line ends and ReadLine sees the bytes as they are.
Value openStream(Interp& in, const std::string& path, const char* mode) {
  std::string m = mode;
  NativeClass& cls = m == "r" ? textInputStreamClass() : (m == "w" || m == "a") ? textOutputStreamClass()
                                                                                : binaryStreamClass();
  FILE* f = std::fopen(path.c_str(), m == "r" || m == "rb" ? "rb" : m == "r+b" ? "r+b" : m == "w+b" ? "w+b"
                                                              : m == "w"                ? "wb"
                                                                                        : "ab");
  if (!f) in.raise("IOException", "cannot open '" + path + "': " + std::strerror(errno));
  // Made only after fopen succeeded, so a failed open leaves nothing to release. The object starts
  // with no references, and Value::object takes the first.
  auto* s = new StreamObj(&cls);
  s->f = f;
  s->path = path;
  return Value::object(s);
}

}  // namespace xkt::script
