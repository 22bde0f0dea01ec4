// Text and binary streams of files (FolderItem.OpenAsTextFile, ...).
#pragma once

#include <cstdio>
#include <string>

#include "interp.h"

namespace xkt::script {

// One open file; closed by Close or when the last reference goes.
struct StreamObj final : NativeObj {
  FILE* f = nullptr;
  std::string path;
  using NativeObj::NativeObj;
  ~StreamObj() override;
};

NativeClass& textInputStreamClass();
NativeClass& textOutputStreamClass();
NativeClass& binaryStreamClass();

// FolderItem members: `mode` "r" (text in), "w" / "a" (text out: replace,
// append), "rb" / "r+b" / "w+b" (binary: read, read and write, new file).
Value openStream(Interp& in, const std::string& path, const char* mode);

}  // namespace xkt::script
