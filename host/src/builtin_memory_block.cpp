// The MemoryBlock class: a resizable block of bytes.
#include "builtins.h"

#include "platform_glue.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xkt::host::detail {

namespace {

// ---- MemoryBlock --------------------------------------------------------------------

bool resizeBlock(MemoryBlockData* m, long size) {
  if (size < 0) return false;
  if (size == m->size) return true;
  // A size of 0 still keeps one byte, because realloc to 0 may free the block and return null,
  // which would look like a failure.
  auto* bytes = static_cast<unsigned char*>(std::realloc(m->bytes, size > 0 ? size : 1));
  // On failure the old block and size remain in force.
  if (bytes == nullptr) return false;
  // Only the added bytes are cleared; those up to the smaller size keep their contents.
  if (size > m->size) std::memset(bytes + m->size, 0, static_cast<size_t>(size - m->size));
  m->bytes = bytes;
  m->size = size;
  return true;
}

void mbDestructor(REALobjectStruct* o) {
  if (MemoryBlockData* m = memoryBlockData(o)) {
    std::free(m->bytes);
    m->bytes = nullptr;
    m->size = 0;
  }
}

void mbConstruct(REALobjectStruct* o, long size) {
  MemoryBlockData* m = memoryBlockData(o);
  if (m == nullptr) return;
  if (size < 0) {
    raiseBuiltin("InvalidArgumentException", "a MemoryBlock cannot have a negative size");
    return;
  }
  if (!resizeBlock(m, size)) raiseBuiltin("OutOfMemoryException", "no memory for the MemoryBlock");
}

long mbSizeGet(REALobjectStruct* o, long) {
  MemoryBlockData* m = memoryBlockData(o);
  return m ? m->size : 0;
}
// Assigning Size shares the constructor's checks and exceptions, and keeps the bytes that still
// fit.
void mbSizeSet(REALobjectStruct* o, long, long size) { mbConstruct(o, size); }

// A null block gives false without an exception. Comparing length with size - offset avoids the
// overflow that offset + length could have. With 10 bytes, offset 8 and length 3 fail since 3 > 2,
// while offset 10 with length 0 passes.
bool mbRange(MemoryBlockData* m, long offset, long length) {
  if (m == nullptr) return false;
  if (offset < 0 || length < 0 || offset > m->size || length > m->size - offset) {
    raiseBuiltin("OutOfBoundsException", "MemoryBlock bytes " + std::to_string(offset) + "+" +
                                             std::to_string(length) + " lie outside its " +
                                             std::to_string(m->size) + " bytes");
    return false;
  }
  return true;
}

long mbByteGet(REALobjectStruct* o, long offset) {
  MemoryBlockData* m = memoryBlockData(o);
  return mbRange(m, offset, 1) ? m->bytes[offset] : 0;
}
void mbByteSet(REALobjectStruct* o, long offset, long value) {
  MemoryBlockData* m = memoryBlockData(o);
  // Only the low eight bits are kept: 300 stores 44 and -1 stores 255.
  if (mbRange(m, offset, 1)) m->bytes[offset] = static_cast<unsigned char>(value);
}
REALstringStruct* mbStringGet(REALobjectStruct* o, long offset, long length) {
  MemoryBlockData* m = memoryBlockData(o);
  // The range is checked before the empty case, so a bad offset raises even with length 0.
  if (!mbRange(m, offset, length) || length == 0) return nullptr;
  // The block holds raw bytes with no record of a text encoding, so the string is marked as having
  // none.
  return newString(m->bytes + offset, static_cast<size_t>(length), kREALEncodingNone);
}
void mbStringSet(REALobjectStruct* o, long offset, long length, REALstringStruct* s) {
  MemoryBlockData* m = memoryBlockData(o);
  if (!mbRange(m, offset, length)) return;
  const std::string_view b = stringBytes(s);
  // Exactly length bytes are written: into a length of 4, "ab" gives a, b, 0, 0, while "abcde" is
  // cut to "abcd".
  const size_t n = std::min(b.size(), static_cast<size_t>(length));
  std::memcpy(m->bytes + offset, b.data(), n);
  std::memset(m->bytes + offset + n, 0, static_cast<size_t>(length) - n);
}

REALproperty gMbProps[] = {
    {0, "Size", "Integer", 0, FN(mbSizeGet), FN(mbSizeSet), 0, 0, 0, 0},
};
REALmethodDefinition gMbMethods[] = {
    {FN(mbConstruct), nullptr, "Constructor(bytes As Integer)", 0},
    {FN(mbByteGet), nullptr, "Byte(offset As Integer) As Integer", 0},
    {FN(mbByteSet), nullptr, "Byte(offset As Integer, Assigns value As Integer)", 0},
    {FN(mbStringGet), nullptr, "StringValue(offset As Integer, length As Integer) As String", 0},
    {FN(mbStringSet), nullptr,
     "StringValue(offset As Integer, length As Integer, Assigns value As String)", 0},
};
REALclassDefinition gMbClass = classRecord({
    .name = "MemoryBlock",
    .dataSize = sizeof(MemoryBlockData),
    .destructor = mbDestructor,
    .properties = gMbProps,
    .methods = gMbMethods,
});

}  // namespace

REALclassDefinition& memoryBlockRecord() { return gMbClass; }

MemoryBlockData* memoryBlockData(REALobjectStruct* o) noexcept {
  if (o == nullptr || !classOf(o)->is(Builtin::MemoryBlock)) return nullptr;
  return static_cast<MemoryBlockData*>(dataBlock(o, builtinClass(Builtin::MemoryBlock)));
}

// Answers null for a negative size or a lack of memory without raising, unlike mbConstruct. The
// caller owns the result.
REALobjectStruct* newMemoryBlockObject(long size) {
  if (size < 0) return nullptr;
  REALobjectStruct* o = newObject(builtinClass(Builtin::MemoryBlock));
  if (o == nullptr) return nullptr;
  if (!resizeBlock(memoryBlockData(o), size)) {
    // The object already exists when the resize fails, so its reference must be given back here.
    unlockObject(o);
    return nullptr;
  }
  return o;
}

}  // namespace xkt::host::detail
