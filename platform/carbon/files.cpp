// File references (FSRef / FSSpec), catalog information and special folders.
// See Carbon/Carbon.h for the FSRef encoding and the node id rules.
#include <Carbon/Carbon.h>
#include <Foundation/Foundation.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns Carbon file references into POSIX paths and back. An FSRef stores a device, an inode and
// the id of an interned path, so using one means looking the path up and checking that the same
// item is still there. An FSSpec stores only numbers and a name, so apart from the root volume it
// resolves only after FSGetCatalogInfo has recorded its volume and parent folder in the shared
// tables. One non-recursive lock guards these tables, so helpers that take it must not be called
// with it held.
constexpr UInt8 kMagic[4] = {'X', 'K', 'T', 'f'};
constexpr UInt8 kVersion = 1;
constexpr UInt32 kRootNodeID = 2;
// Serves as the parent id of a volume root; nodeIdFor does not give it to any item.
constexpr UInt32 kRootParentID = 1;

// Process-wide tables: interned paths, folders by (device, node id), volume
// reference numbers by device, and the root folder of each device.
struct FileTables {
  std::mutex lock;
  // Entries are only ever added, so an id stored in an FSRef stays valid for the life of the
  // process.
  std::vector<std::string> paths;  // id - 1 -> path
  std::unordered_map<std::string, uint64_t> pathIds;
  std::map<std::pair<uint64_t, UInt32>, uint64_t> folders;  // (dev, node) -> path id
  std::map<uint64_t, SInt16> volumeByDevice;
  std::map<SInt16, uint64_t> deviceByVolume;
  std::map<uint64_t, std::string> volumeRoots;  // dev -> root folder path
};

FileTables& tables() {
  static FileTables* t = [] {
    auto* x = new FileTables();
    struct stat st{};
    // Seeds the root device, so an FSSpec on volume -100 can resolve before any catalog call has
    // been made.
    if (::stat("/", &st) == 0) {
      x->volumeByDevice[st.st_dev] = -100;
      x->deviceByVolume[-100] = st.st_dev;
      x->volumeRoots.emplace(static_cast<uint64_t>(st.st_dev), std::string(1, '/'));
    }
    return x;
  }();
  return *t;
}

// The caller must hold t.lock. The id is the size after the push, so the first path gets 1 and 0
// can mean no path.
uint64_t internLocked(FileTables& t, const std::string& path) {
  auto it = t.pathIds.find(path);
  if (it != t.pathIds.end()) return it->second;
  t.paths.push_back(path);
  const uint64_t id = t.paths.size();
  t.pathIds.emplace(path, id);
  return id;
}

void put64(UInt8* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t get64(const UInt8* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Expects an absolute path without a trailing slash: "/a/b" gives "/a", "/a" gives "/", and the
// root is its own parent.
std::string parentOf(const std::string& path) {
  if (path == "/") return "/";
  const size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  if (path == "/") return "/";
  return path.substr(path.find_last_of('/') + 1);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Whether path (an absolute, resolved path with status st) is the root of a
// volume: "/" or a folder whose parent lies on another device.
bool isVolumeRoot(const std::string& path, const struct stat& st) {
  if (path == "/") return true;
  struct stat parent{};
  if (::stat(parentOf(path).c_str(), &parent) != 0) return false;
  return parent.st_dev != st.st_dev || (parent.st_ino == st.st_ino);
}

UInt32 nodeIdFor(const std::string& path, const struct stat& st) {
  if (isVolumeRoot(path, st)) return kRootNodeID;
  const uint64_t ino = static_cast<uint64_t>(st.st_ino);
  // Folds the 64-bit inode into 32 bits, so two items can share an id: inode 0x100000005 becomes 5
  // ^ 1 = 4, the same as inode 4.
  UInt32 v = static_cast<UInt32>(ino ^ (ino >> 32));
  // Keeps 0, 1 and the root's 2 out of the ordinary range; inode 2 on an item that is not a root
  // becomes 0x80000002.
  if (v <= kRootNodeID) v |= 0x80000000U;
  return v;
}

// Makes the FSRef of an absolute resolved path with status st.
void fillRef(const std::string& path, const struct stat& st, FSRef* ref) {
  FileTables& t = tables();
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(t.lock);
    id = internLocked(t, path);
  }
  std::memset(ref->hidden, 0, sizeof ref->hidden);
  std::memcpy(ref->hidden, kMagic, 4);
  ref->hidden[4] = kVersion;
  ref->hidden[5] = S_ISDIR(st.st_mode) ? 1 : 0;
  // Bytes 6 and 7 stay zero, which puts the three 8-byte values at offsets 8, 16 and 24, where
  // pathForRef reads them.
  put64(ref->hidden + 8, static_cast<uint64_t>(st.st_dev));
  put64(ref->hidden + 16, static_cast<uint64_t>(st.st_ino));
  put64(ref->hidden + 24, id);
}

// Resolves a path (relative to the current folder, links followed) and
// makes its FSRef.
OSErr refForPath(const std::string& path, FSRef* ref, bool* isDirectory) {
  if (path.empty()) return fnfErr;
  char resolved[PATH_MAX];
  // Links and dot segments are resolved first, so different spellings of one path intern to the
  // same id.
  if (::realpath(path.c_str(), resolved) == nullptr) return errno == ENAMETOOLONG ? bdNamErr : fnfErr;
  struct stat st{};
  if (::stat(resolved, &st) != 0) return fnfErr;
  fillRef(resolved, st, ref);
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return noErr;
}

// The path of an FSRef after checking that the same item is still there.
OSErr pathForRef(const FSRef* ref, std::string* path, struct stat* stOut = nullptr) {
  if (ref == nullptr) return paramErr;
  if (std::memcmp(ref->hidden, kMagic, 4) != 0 || ref->hidden[4] != kVersion) return errFSBadFSRef;
  const uint64_t id = get64(ref->hidden + 24);
  FileTables& t = tables();
  {
    std::lock_guard<std::mutex> g(t.lock);
    // Ids belong to this process's table, so one beyond its size cannot be looked up.
    if (id == 0 || id > t.paths.size()) return errFSBadFSRef;
    *path = t.paths[id - 1];
  }
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) return fnfErr;
  // A different item now at the same path gives fnfErr. An item that has moved is not searched
  // for, so it gives fnfErr too.
  if (static_cast<uint64_t>(st.st_dev) != get64(ref->hidden + 8) ||
      static_cast<uint64_t>(st.st_ino) != get64(ref->hidden + 16))
    return fnfErr;
  if (stOut) *stOut = st;
  return noErr;
}

SInt16 volumeFor(uint64_t dev, const std::string& path) {
  FileTables& t = tables();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.volumeByDevice.find(dev);
  if (it != t.volumeByDevice.end()) return it->second;
  // The size is taken before the insert: with only the root device in the table, the next one gets
  // -100 - 1 = -101.
  const SInt16 v = static_cast<SInt16>(-100 - static_cast<int>(t.volumeByDevice.size()));
  t.volumeByDevice[dev] = v;
  t.deviceByVolume[v] = dev;
  // Find the device's root folder by walking up from path.
  std::string p = path;
  while (p != "/") {
    const std::string up = parentOf(p);
    struct stat st{};
    // Stops at the last folder still on this device, so p ends as the device's mount point.
    if (::stat(up.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != dev) break;
    p = up;
  }
  t.volumeRoots.emplace(dev, p);
  return v;
}

void rememberFolder(uint64_t dev, UInt32 node, const std::string& path) {
  FileTables& t = tables();
  std::lock_guard<std::mutex> g(t.lock);
  // The latest path wins when the pair is already present, as after a rename or when two folders
  // fold to one node id.
  t.folders[{dev, node}] = internLocked(t, path);
  if (node == kRootNodeID) t.volumeRoots[dev] = path;
}

// Carbon names show a POSIX ':' as '/', and the other way round.
std::string swapSeparators(std::string name) {
  for (char& c : name) {
    if (c == ':') c = '/';
    else if (c == '/') c = ':';
  }
  return name;
}

std::u16string utf8ToUtf16(const std::string& s) {
  NSString* str = NSString::alloc()->initWithBytesLengthEncoding(s.data(), s.size(), NSUTF8StringEncoding);
  std::u16string out;
  if (str != nullptr) {
    out = str->units();
    str->release();
  } else {
    // Not valid UTF-8: keep the bytes one unit each.
    for (unsigned char c : s) out.push_back(c);
  }
  return out;
}

bool utf16ToUtf8(const UniChar* units, size_t n, std::string* out) {
  NSString* str = NSString::alloc()->initWithCharacters(units, n);
  if (str == nullptr) return false;
  NSUInteger len = str->lengthOfBytesUsingEncoding(NSUTF8StringEncoding);
  // A byte length of 0 for non-empty input means that it cannot be encoded as UTF-8.
  bool ok = len > 0 || n == 0;
  if (ok) {
    const char* c = str->UTF8String();
    *out = std::string(c, len);
  }
  str->release();
  return ok;
}

UTCDateTime utcDate(const timespec& ts) {
  // Seconds since 1904-01-01 00:00:00 UTC.
  const int64_t s = static_cast<int64_t>(ts.tv_sec) + 2082844800LL;
  UTCDateTime d{};
  if (s < 0) return d;
  // Splits the count into 16 high and 32 low bits: the Unix epoch gives high 0 and low 2082844800,
  // and the high part becomes 1 once the count reaches 2^32.
  d.highSeconds = static_cast<UInt16>(static_cast<uint64_t>(s) >> 32);
  d.lowSeconds = static_cast<UInt32>(s);
  // Counts in units of 1/65536 second: 500000000 ns gives 32768.
  d.fraction = static_cast<UInt16>((static_cast<uint64_t>(ts.tv_nsec) << 16) / 1000000000ULL);
  return d;
}

UInt32 countEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return 0;
  UInt32 n = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

// Str63 name of an item: the Carbon name, shortened with "#<node>" when
// longer than 63 bytes (cut at a UTF-8 character boundary).
void fillSpecName(const std::string& carbonName, UInt32 node, Str63 out) {
  std::string n = carbonName;
  if (n.size() > 63) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "#%X", node);
    // For node 0x1A2B the suffix is "#1A2B", 5 bytes, which leaves 58 for the name. The loop then
    // steps back while the first dropped byte is a UTF-8 continuation byte, so the result may be
    // shorter than 63.
    size_t keep = 63 - std::strlen(suffix);
    while (keep > 0 && (static_cast<unsigned char>(n[keep]) & 0xC0) == 0x80) --keep;
    n = n.substr(0, keep) + suffix;
  }
  out[0] = static_cast<unsigned char>(n.size());
  std::memcpy(out + 1, n.data(), n.size());
}

std::string folderPath(const char* envName, const char* fallback) {
  const char* v = std::getenv(envName);
  if (v != nullptr && *v != '\0') return v;
  return fallback ? fallback : "";
}

}  // namespace

extern "C" {

OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory) {
  if (path == nullptr || ref == nullptr) return paramErr;
  bool dir = false;
  const OSErr err = refForPath(reinterpret_cast<const char*>(path), ref, &dir);
  if (err == noErr && isDirectory) *isDirectory = dir;
  return err;
}

OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) {
  if (path == nullptr || maxPathSize == 0) return paramErr;
  std::string p;
  const OSErr err = pathForRef(ref, &p);
  if (err != noErr) return err;
  // The terminating zero must fit as well: "/tmp" needs 5 bytes. Nothing is written when the
  // buffer is too small.
  if (p.size() + 1 > maxPathSize) return errFSBadBuffer;
  std::memcpy(path, p.c_str(), p.size() + 1);
  return noErr;
}

// Each output is optional. Besides filling them, the call records the item, if it is a folder, and
// its parent in the tables, which is what lets FSpMakeFSRef resolve the resulting FSSpec later.
OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* info,
                       HFSUniStr255* outName, FSSpec* fsSpec, FSRef* parentRef) {
  std::string path;
  struct stat st{};
  const OSErr err = pathForRef(ref, &path, &st);
  if (err != noErr) return err;
  const uint64_t dev = static_cast<uint64_t>(st.st_dev);
  const bool root = isVolumeRoot(path, st);
  const UInt32 node = nodeIdFor(path, st);
  if (S_ISDIR(st.st_mode)) rememberFolder(dev, node, path);

  UInt32 parentNode = kRootParentID;
  std::string parent;
  struct stat pst{};
  if (!root) {
    parent = parentOf(path);
    if (::stat(parent.c_str(), &pst) != 0) return fnfErr;
    parentNode = nodeIdFor(parent, pst);
    rememberFolder(static_cast<uint64_t>(pst.st_dev), parentNode, parent);
  }
  // The lookup may assign a new volume number, which FSpMakeFSRef needs to get from vRefNum back
  // to the device, so a request for an FSSpec forces it.
  const bool needVolume = (info != nullptr && (whichInfo & kFSCatInfoVolume)) || fsSpec != nullptr;
  const SInt16 volume = needVolume ? volumeFor(dev, path) : 0;
  // The root's name is its slash, which swapSeparators would turn into ':'.
  const std::string carbonName = path == "/" ? std::string("/") : swapSeparators(nameOf(path));

  if (info != nullptr) {
    std::memset(info, 0, sizeof *info);
    if (whichInfo & kFSCatInfoTextEncoding) info->textEncodingHint = kTextEncodingUnicodeDefault;
    if (whichInfo & kFSCatInfoNodeFlags) {
      if (S_ISDIR(st.st_mode)) info->nodeFlags |= kFSNodeIsDirectoryMask;
      // Only a read-only file system marks the item as locked; a plain refusal of permission does
      // not.
      if (::access(path.c_str(), W_OK) != 0 && errno == EROFS) info->nodeFlags |= kFSNodeLockedMask;
    }
    if (whichInfo & kFSCatInfoVolume) info->volume = volume;
    if (whichInfo & kFSCatInfoParentDirID) info->parentDirID = parentNode;
    if (whichInfo & kFSCatInfoNodeID) info->nodeID = node;
    if (whichInfo & kFSCatInfoCreateDate) info->createDate = utcDate(st.st_ctim);
    if (whichInfo & kFSCatInfoContentMod) info->contentModDate = utcDate(st.st_mtim);
    if (whichInfo & kFSCatInfoAttrMod) info->attributeModDate = utcDate(st.st_ctim);
    if (whichInfo & kFSCatInfoAccessDate) info->accessDate = utcDate(st.st_atim);
    if (whichInfo & kFSCatInfoPermissions) {
      FSPermissionInfo p{};
      p.userID = st.st_uid;
      p.groupID = st.st_gid;
      p.mode = static_cast<UInt16>(st.st_mode);
      // Builds the rwx digit for the calling user: readable and writable but not executable gives
      // 4 | 2 = 6.
      p.userAccess = static_cast<UInt8>((::access(path.c_str(), R_OK) == 0 ? 4 : 0) |
                                        (::access(path.c_str(), W_OK) == 0 ? 2 : 0) |
                                        (::access(path.c_str(), X_OK) == 0 ? 1 : 0));
      static_assert(sizeof p == sizeof info->permissions);
      std::memcpy(info->permissions, &p, sizeof p);
    }
    if ((whichInfo & kFSCatInfoValence) && S_ISDIR(st.st_mode)) info->valence = countEntries(path);
    if ((whichInfo & kFSCatInfoDataSizes) && !S_ISDIR(st.st_mode)) {
      info->dataLogicalSize = static_cast<UInt64>(st.st_size);
      // st_blocks counts 512-byte units, so a sparse file can have a physical size below its
      // logical one.
      info->dataPhysicalSize = static_cast<UInt64>(st.st_blocks) * 512ULL;
    }
  }
  if (outName != nullptr) {
    const std::u16string u = utf8ToUtf16(carbonName);
    const size_t n = u.size() > 255 ? 255 : u.size();
    outName->length = static_cast<UInt16>(n);
    std::memcpy(outName->unicode, u.data(), n * sizeof(UniChar));
  }
  if (fsSpec != nullptr) {
    std::memset(fsSpec, 0, sizeof *fsSpec);
    fsSpec->vRefNum = volume;
    fsSpec->parID = static_cast<SInt32>(parentNode);
    fillSpecName(carbonName, node, fsSpec->name);
  }
  if (parentRef != nullptr) {
    // Zeroed bytes lack the magic, so later use of a root's parent reference yields errFSBadFSRef.
    if (root) std::memset(parentRef->hidden, 0, sizeof parentRef->hidden);
    else fillRef(parent, pst, parentRef);
  }
  return noErr;
}

OSErr FSMakeFSRefUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name,
                         TextEncoding, FSRef* newRef) {
  if (newRef == nullptr || (name == nullptr && nameLength > 0)) return paramErr;
  std::string folder;
  struct stat st{};
  const OSErr err = pathForRef(parentRef, &folder, &st);
  if (err != noErr) return err;
  if (!S_ISDIR(st.st_mode)) return dirNFErr;
  std::string carbonName;
  if (!utf16ToUtf8(name, nameLength, &carbonName) || carbonName.empty()) return bdNamErr;
  const std::string posixName = swapSeparators(carbonName);
  // A ':' in the Carbon name has become '/', which no POSIX name can hold, while "." and ".."
  // would lead to the folder itself or out of it.
  if (posixName.find('/') != std::string::npos || posixName == "." || posixName == "..")
    return bdNamErr;
  struct stat item{};
  const std::string path = joinPath(folder, posixName);
  // lstat accepts a dangling link, but refForPath then follows it and returns fnfErr. A working
  // link gives the FSRef of its target.
  if (::lstat(path.c_str(), &item) != 0) return fnfErr;
  return refForPath(path, newRef, nullptr);
}

OSErr FSpMakeFSRef(const FSSpec* source, FSRef* newRef) {
  if (source == nullptr || newRef == nullptr) return paramErr;
  std::string folder;
  uint64_t dev = 0;
  {
    FileTables& t = tables();
    // The lock covers only the table lookups. refForPath takes it again through fillRef and would
    // deadlock if it were still held.
    std::lock_guard<std::mutex> g(t.lock);
    auto v = t.deviceByVolume.find(source->vRefNum);
    if (v == t.deviceByVolume.end()) return nsvErr;
    dev = v->second;
    const UInt32 parID = static_cast<UInt32>(source->parID);
    // Parent id 1 names the root itself and 2 an item directly within it, so both start from the
    // root folder.
    if (parID == kRootParentID || parID == kRootNodeID) {
      auto r = t.volumeRoots.find(dev);
      if (r == t.volumeRoots.end()) return nsvErr;
      folder = r->second;
    } else {
      auto f = t.folders.find({dev, parID});
      // dirNFErr here means that FSGetCatalogInfo has not yet recorded this folder in the running
      // process.
      if (f == t.folders.end()) return dirNFErr;
      folder = t.paths[f->second - 1];
    }
  }
  const size_t len = source->name[0];
  // The length byte can say up to 255, but the name field has room for 63.
  const std::string carbonName(reinterpret_cast<const char*>(source->name + 1), len > 63 ? 63 : len);
  if (static_cast<UInt32>(source->parID) == kRootParentID) {
    // The volume root itself, named by the volume's name.
    return refForPath(folder, newRef, nullptr);
  }
  if (carbonName.empty()) return refForPath(folder, newRef, nullptr);
  const std::string posixName = swapSeparators(carbonName);
  if (posixName.find('/') != std::string::npos) return bdNamErr;
  const std::string path = joinPath(folder, posixName);
  struct stat st{};
  // The literal name is tried first, so a real file with '#' in its name is found before any
  // suffix is parsed.
  if (::lstat(path.c_str(), &st) == 0) return refForPath(path, newRef, nullptr);
  // A shortened name "prefix#NODE": find the entry with that prefix and node id.
  const size_t hash = posixName.rfind('#');
  if (hash == std::string::npos) return fnfErr;
  char* end = nullptr;
  const unsigned long node = std::strtoul(posixName.c_str() + hash + 1, &end, 16);
  // After the last '#' there must be at least one hex digit and nothing left over: "#1A2B" passes,
  // while "#" and "#1Z" give fnfErr.
  if (end == posixName.c_str() + hash + 1 || *end != '\0') return fnfErr;
  const std::string prefix = posixName.substr(0, hash);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return fnfErr;
  std::string found;
  while (dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    // fillSpecName shortens only names above 63 bytes, so shorter entries cannot match. Swapping
    // separators does not change the length, so the POSIX name can be measured directly.
    if (entry.size() <= 63 || entry.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string candidate = joinPath(folder, entry);
    struct stat cst{};
    // The node id tells apart long names that share a prefix.
    if (::stat(candidate.c_str(), &cst) == 0 && nodeIdFor(candidate, cst) == node) {
      found = candidate;
      break;
    }
  }
  ::closedir(d);
  if (found.empty()) return fnfErr;
  return refForPath(found, newRef, nullptr);
}

OSErr FSCompareFSRefs(const FSRef* ref1, const FSRef* ref2) {
  if (ref1 == nullptr || ref2 == nullptr) return paramErr;
  std::string a, b;
  struct stat sa{}, sb{};
  OSErr err = pathForRef(ref1, &a, &sa);
  if (err != noErr) return err;
  err = pathForRef(ref2, &b, &sb);
  if (err != noErr) return err;
  if (sa.st_dev != sb.st_dev) return diffVolErr;
  // Compares the items and not their paths, so two hard links to one file count as equal.
  return sa.st_ino == sb.st_ino ? noErr : errFSRefsDifferent;
}

// Gathers candidate folders for the type and returns the first that exists. With createFolder,
// only the first candidate is created, along with its missing parents. The volume argument is
// ignored.
OSErr FSFindFolder(SInt16, OSType folderType, Boolean createFolder, FSRef* foundRef) {
  if (foundRef == nullptr) return paramErr;
  std::vector<std::string> candidates;
  switch (folderType) {
    case kFrameworksFolderType: {
      const char* env = std::getenv("XKT_FRAMEWORKS_DIR");
      if (env != nullptr && *env != '\0') {
        candidates.push_back(env);
      } else {
#ifdef XKT_DEFAULT_FRAMEWORKS_DIR
        candidates.push_back(XKT_DEFAULT_FRAMEWORKS_DIR);
#endif
#ifdef XKT_INSTALL_FRAMEWORKS_DIR
        candidates.push_back(XKT_INSTALL_FRAMEWORKS_DIR);
#endif
      }
      break;
    }
    case kTemporaryFolderType:
      candidates.push_back(folderPath("TMPDIR", "/tmp"));
      break;
    case kPreferencesFolderType: {
      const char* xdg = std::getenv("XDG_CONFIG_HOME");
      // A relative value is passed over in favour of HOME.
      if (xdg != nullptr && *xdg == '/') {
        candidates.push_back(xdg);
      } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return fnfErr;
        candidates.push_back(std::string(home) + "/.config");
      }
      break;
    }
    default:
      return fnfErr;
  }
  for (const auto& c : candidates) {
    struct stat st{};
    if (::stat(c.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return refForPath(c, foundRef, nullptr);
  }
  if (!createFolder || candidates.empty()) return fnfErr;
  std::error_code ec;
  std::filesystem::create_directories(candidates.front(), ec);
  if (ec) return ec == std::errc::permission_denied ? permErr : ioErr;
  return refForPath(candidates.front(), foundRef, nullptr);
}

// ---- CFURL <-> FSRef ---------------------------------------------------------

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef, const FSRef* fsRef) {
  std::string path;
  struct stat st{};
  if (pathForRef(fsRef, &path, &st) != noErr) return nullptr;
  return NSURL::createFileURL_(path, S_ISDIR(st.st_mode));
}

Boolean CFURLGetFSRef(CFURLRef url, FSRef* fsRef) {
  if (url == nullptr || fsRef == nullptr) return false;
  const NSURL* u = static_cast<const NSURL*>(url);
  if (!u->isFileURL()) return false;
  return refForPath(u->decodedPath(), fsRef, nullptr) == noErr;
}

}  // extern "C"
