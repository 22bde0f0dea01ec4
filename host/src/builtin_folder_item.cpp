// The FolderItem class: a location in the file system.
#include "builtins.h"

#include "platform_glue.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xkt::host::detail {

namespace {

// ---- FolderItem -----------------------------------------------------------------------

struct FolderData {
  // Owned by the object: made by fiConstructor, deleted by fiDestructor. Holds a normalised path,
  // or an empty string if none was given.
  std::string* path;
};

FolderData* folderData(REALobjectStruct* o) {
  if (o == nullptr || !classOf(o)->is(Builtin::FolderItem)) return nullptr;
  return static_cast<FolderData*>(dataBlock(o, gBuiltins[static_cast<int>(Builtin::FolderItem)]));
}

// fiConstruct and newFolderItemObject assign through this pointer, so a string must be in place
// before they do.
void fiConstructor(REALobjectStruct* o) { folderData(o)->path = new std::string; }
void fiDestructor(REALobjectStruct* o) {
  FolderData* f = folderData(o);
  delete f->path;
  f->path = nullptr;
}
void fiConstruct(REALobjectStruct* o, REALstringStruct* path) {
  *folderData(o)->path = normalizedPath(utf8OrEmpty(path));
}

std::string fiPath(REALobjectStruct* o) {
  FolderData* f = folderData(o);
  return f && f->path ? *f->path : std::string();
}

std::string lastComponent(const std::string& p) {
  if (p == "/") return "/";
  const size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

std::string parentOf(const std::string& p) {
  if (p.empty() || p == "/") return std::string();
  const size_t s = p.find_last_of('/');
  if (s == std::string::npos) return std::string();
  // "/usr/lib" gives "/usr", while in "/usr" the slash at 0 is itself the parent, "/".
  return s == 0 ? std::string("/") : p.substr(0, s);
}

std::vector<std::string> children(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A path that cannot be opened as a folder looks the same as an empty folder.
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir promises no order. Sorting by byte value lets fiItem find the same entry for an index
  // on each call while the folder is unchanged.
  std::sort(names.begin(), names.end());
  return names;
}

std::string childPath(const std::string& dir, const std::string& name) {
  // The root already ends in a slash, so adding one would give "//name".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

REALstringStruct* fiPathGet(REALobjectStruct* o, long) { return newUtf8String(fiPath(o)); }
REALstringStruct* fiNameGet(REALobjectStruct* o, long) { return newUtf8String(lastComponent(fiPath(o))); }
unsigned char fiExistsGet(REALobjectStruct* o, long) {
  struct stat st;
  // lstat does not follow links, so a link with a missing target exists, while Directory and
  // Length use stat and answer False and 0 for it.
  return ::lstat(fiPath(o).c_str(), &st) == 0 ? 1 : 0;
}
unsigned char fiDirectoryGet(REALobjectStruct* o, long) {
  struct stat st;
  return ::stat(fiPath(o).c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}
long fiLengthGet(REALobjectStruct* o, long) {
  struct stat st;
  return ::stat(fiPath(o).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}
long fiCountGet(REALobjectStruct* o, long) { return static_cast<long>(children(fiPath(o)).size()); }
REALobjectStruct* fiParentGet(REALobjectStruct* o, long) {
  const std::string p = parentOf(fiPath(o));
  return p.empty() ? nullptr : newFolderItemObject(p);
}
REALobjectStruct* fiChild(REALobjectStruct* o, REALstringStruct* name) {
  const std::string n = utf8OrEmpty(name);
  // A name is one path component, so a slash is refused. The child need not exist.
  if (n.empty() || n.find('/') != std::string::npos) return nullptr;
  return newFolderItemObject(childPath(fiPath(o), n));
}
REALobjectStruct* fiItem(REALobjectStruct* o, long index) {
  const std::string dir = fiPath(o);
  const std::vector<std::string> names = children(dir);
  // index counts from 1. The folder is read again on each call, so a loop over Count and Item
  // lists it each time round.
  if (index < 1 || static_cast<size_t>(index) > names.size()) return nullptr;
  return newFolderItemObject(childPath(dir, names[static_cast<size_t>(index - 1)]));
}
// A folder made, or one there already, is success; a failure answers false
// and raises IOException with the reason, so that a caller that ignores the
// answer (a script's statement) still learns of it.
unsigned char fiCreateAsFolder(REALobjectStruct* o) {
  const std::string p = fiPath(o);
  if (::mkdir(p.c_str(), 0777) == 0) return 1;
  // Saved at once, because the stat below may overwrite errno.
  const int err = errno;
  struct stat st;
  // EEXIST also comes when a file has the name, so the check that it is a folder is needed.
  if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 1;
  raiseBuiltin("IOException", "cannot create folder '" + p + "': " + std::strerror(err));
  return 0;
}
// A file, a link or an empty folder; a failure as above.
unsigned char fiDelete(REALobjectStruct* o) {
  const std::string p = fiPath(o);
  if (::unlink(p.c_str()) == 0) return 1;
  int err = errno;
  // unlink refuses a folder with EISDIR on Linux and EPERM on other systems, so rmdir is tried
  // next. It removes just empty folders, and its errno replaces the first, so the message can say
  // that the folder is not empty.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(p.c_str()) == 0) return 1;
    err = errno;
  }
  raiseBuiltin("IOException", "cannot delete '" + p + "': " + std::strerror(err));
  return 0;
}

REALproperty gFiProps[] = {
    {0, "NativePath", "String", 0, FN(fiPathGet), nullptr, 0, 0, 0, 0},
    {0, "Name", "String", 0, FN(fiNameGet), nullptr, 0, 0, 0, 0},
    {0, "Exists", "Boolean", 0, FN(fiExistsGet), nullptr, 0, 0, 0, 0},
    {0, "Directory", "Boolean", 0, FN(fiDirectoryGet), nullptr, 0, 0, 0, 0},
    {0, "Length", "Integer", 0, FN(fiLengthGet), nullptr, 0, 0, 0, 0},
    {0, "Count", "Integer", 0, FN(fiCountGet), nullptr, 0, 0, 0, 0},
    {0, "Parent", "FolderItem", 0, FN(fiParentGet), nullptr, 0, 0, 0, 0},
};
REALmethodDefinition gFiMethods[] = {
    {FN(fiConstruct), nullptr, "Constructor(path As String)", 0},
    {FN(fiChild), nullptr, "Child(name As String) As FolderItem", 0},
    {FN(fiItem), nullptr, "Item(index As Integer) As FolderItem", 0},
    {FN(fiItem), nullptr, "TrueItem(Index As Integer) As FolderItem", 0},
    {FN(fiCreateAsFolder), nullptr, "CreateAsFolder As Boolean", 0},
    {FN(fiDelete), nullptr, "Delete As Boolean", 0},
};
REALclassDefinition gFiClass = classRecord({
    .name = "FolderItem",
    .dataSize = sizeof(FolderData),
    .constructor = fiConstructor,
    .destructor = fiDestructor,
    .properties = gFiProps,
    .methods = gFiMethods,
});

}  // namespace

REALclassDefinition& folderItemRecord() { return gFiClass; }

REALobjectStruct* newFolderItemObject(const std::string& path) {
  REALobjectStruct* o = newObject(builtinClass(Builtin::FolderItem));
  if (o != nullptr) *folderData(o)->path = normalizedPath(path);
  return o;
}

// The pointer leads to the object's own string, so it is valid only while the object lives.
const std::string* folderItemPath(REALobjectStruct* o) noexcept {
  FolderData* f = folderData(o);
  return f ? f->path : nullptr;
}

// Works on the text alone, without resolving links: "/usr/./lib//../bin/" collects usr and lib,
// drops lib at "..", adds bin and gives "/usr/bin". A relative path starts from the working
// directory; an empty one stays empty.
std::string normalizedPath(std::string_view in) {
  std::string path(in);
  if (path.empty()) return path;
  if (path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  // i may equal the size after a trailing slash; the last part is then empty and skipped.
  while (i <= path.size()) {
    const size_t j = path.find('/', i);
    const std::string part = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (part == "..") {
      // At the root there is nothing left to drop, so a further ".." is ignored.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace xkt::host::detail
