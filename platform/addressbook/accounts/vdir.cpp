/*
 * Serves a folder of card files through the Collection calls: changes() lists names with their
 * ETags, fetch() reads the contents, and put() and remove() write back on condition that the file
 * still has the ETag the caller last saw. etagOf() ties the calls together, since each of them
 * compares or hands out its result. No index is kept between calls: folder_ is the stored
 * location, and the disk is looked at afresh each time. Names made by hrefFor() pass the
 * isCardName() check that the other calls apply.
 */
#include "vdir.h"

#include "fsutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ab::accounts {

namespace {

// The length test refuses a bare ".vcf", and the slash test keeps an href from naming a file in
// another folder.
bool isCardName(const std::string& name) {
  return name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".vcf") == 0 &&
         name.find('/') == std::string::npos;
}

}  // namespace

VdirCollection::VdirCollection(std::string folder) : folder_(std::move(folder)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

std::string VdirCollection::etagOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char buf[64];
  // The inode changes when a file is replaced by rename, even if the time does not. Example:
  // 1700000000 s, 5000000 ns and inode 42 give "1700000000.005000000;42".
  std::snprintf(buf, sizeof buf, "%lld.%09ld;%llu", static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec), static_cast<unsigned long long>(st.st_ino));
  return buf;
}

// The token is ignored: a folder keeps no change history, so each call lists every card and sets
// full.
Outcome VdirCollection::changes(const std::optional<std::string>&, Delta& out, std::string& error) {
  out = Delta();
  out.full = true;
  DIR* d = ::opendir(folder_.c_str());
  if (!d) {
    // A folder that is not there yet is made (empty: nothing changed).
    std::string err;
    // The added slash makes folder_ itself the last parent, so it is created too.
    if (errno == ENOENT && makeParentFolders(folder_ + "/", &err)) return Outcome::Ok;
    error = err.empty() ? folder_ + ": " + std::strerror(errno) : err;
    return Outcome::Failed;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!isCardName(name)) continue;
    std::string etag = etagOf(folder_ + "/" + name);
    // An empty ETag here means the file vanished after readdir() or is not a regular file, such as
    // a directory named "x.vcf".
    if (!etag.empty()) out.changed.push_back({name, etag});
  }
  ::closedir(d);
  return Outcome::Ok;
}

bool VdirCollection::fetch(const std::vector<std::string>& hrefs, std::vector<FetchedCard>& out, std::string&) {
  for (const auto& h : hrefs) {
    FetchedCard c;
    c.href = h;
    std::string path = folder_ + "/" + h;
    // The ETag is taken before and after reading, so a file that changed
    // meanwhile is read again at the next sync.
    c.etag = etagOf(path);
    std::string err;
    if (!isCardName(h) || c.etag.empty() || !readFile(path, c.data, &err) || etagOf(path) != c.etag) {
      // A file that is gone is reported missing; one that exists but could not be read steadily
      // gets an empty ETag instead, so it is not taken for a deletion.
      if (etagOf(path).empty()) c.missing = true;
      else c.etag.clear();
    }
    out.push_back(std::move(c));
  }
  return true;
}

// Example: "a/b:1" becomes "a_b_1.vcf", ".x" becomes "card.x.vcf" and an empty UID gives
// "card.vcf".
std::string VdirCollection::hrefFor(const std::string& cardUid) {
  std::string name;
  for (char c : cardUid)
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '@' || c == '.') ? c : '_';
  if (name.empty() || name[0] == '.') name = "card" + name;
  return name + ".vcf";
}

WriteResult VdirCollection::put(const std::string& href, const std::string& data, const std::string& ifMatch) {
  WriteResult w;
  if (!isCardName(href)) {
    w.error = folder_ + ": not a card file name: " + href;
    return w;
  }
  std::string path = folder_ + "/" + href;
  std::string tmp = folder_ + "/.xkt-" + href + ".XXXXXX";
  std::string err;
  if (!makeParentFolders(path, &err)) {
    w.error = err;
    return w;
  }
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    w.error = folder_ + ": cannot write: " + std::strerror(errno);
    return w;
  }
  ::fchmod(fd, 0600);
  // The data is flushed before the name is switched, so a crash does not leave the card's name on
  // a half-written file.
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    w.error = path + ": cannot write: " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return w;
  }
  if (beforeReplaceForTesting) beforeReplaceForTesting(path);
  if (ifMatch.empty()) {
    // link() fails when the name exists: a new card never replaces a file.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      if (e == EEXIST) w.outcome = Outcome::Conflict;
      else w.error = path + ": cannot write: " + std::strerror(e);
      return w;
    }
    ::unlink(tmp.c_str());
  } else {
    if (etagOf(path) != ifMatch) {
      ::unlink(tmp.c_str());
      w.outcome = Outcome::Conflict;
      return w;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      w.error = path + ": cannot write: " + std::strerror(errno);
      ::unlink(tmp.c_str());
      return w;
    }
  }
  w.outcome = Outcome::Ok;
  w.etag = etagOf(path);
  return w;
}

WriteResult VdirCollection::remove(const std::string& href, const std::string& ifMatch) {
  WriteResult w;
  std::string path = folder_ + "/" + href;
  std::string now = etagOf(path);
  // A card that is already gone counts as removed, so a repeated deletion succeeds.
  if (!isCardName(href) || now.empty()) {
    w.outcome = Outcome::Ok;
    return w;
  }
  if (!ifMatch.empty() && now != ifMatch) {
    w.outcome = Outcome::Conflict;
    return w;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    w.error = path + ": cannot remove: " + std::strerror(errno);
    return w;
  }
  w.outcome = Outcome::Ok;
  return w;
}

}  // namespace ab::accounts
