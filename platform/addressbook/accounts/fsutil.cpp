/*
 * Reads whole files and replaces them in one step through plain POSIX calls. writeFileAtomically
 * has makeParentFolders create what is missing, fills a temporary file and only then renames it
 * into place. No state is kept between calls, and failures come back as text built from errno.
 */
#include "fsutil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ab::accounts {

bool readFile(const std::string& path, std::string& out, std::string* error) {
  if (error) error->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && error) *error = std::strerror(errno);
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool makeParentFolders(const std::string& path, std::string* error) {
  // Starting at 1 skips a leading slash: for /a/b/c this makes /a, then /a/b, and leaves c alone.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      if (error) *error = dir + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

std::string writeFileAtomically(const std::string& path, const std::string& data, mode_t mode) {
  std::string err;
  if (!makeParentFolders(path, &err)) return err;
  // In the same folder, hence on the same file system, which rename needs. mkstemp replaces the
  // X's in tmp itself.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return path + ": cannot write: " + std::strerror(errno);
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close and unlink, which may change errno.
      std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return path + ": cannot write: " + reason;
    }
    // write may take fewer bytes than asked, so the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string reason = std::strerror(errno);
    ::unlink(tmp.c_str());
    return path + ": cannot write: " + reason;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string reason = std::strerror(errno);
    ::unlink(tmp.c_str());
    return path + ": cannot write: " + reason;
  }
  return {};
}

}  // namespace ab::accounts
