/*
 * Gets an account's password from a file or from the output of a shell command. fetchPassword
 * clears the result and picks the source; the file wins when both are set, and a failure there
 * does not fall back to the command. Both ways keep only the first line and refuse an empty one,
 * with a reason that names the account.
 */
#include "secret.h"

#include "fsutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ab::accounts {

namespace {

// Cuts at the first CR or LF, so "abc\r\n" gives "abc". A text that starts with a line break gives
// an empty password, which the callers refuse.
std::string firstLine(std::string s) {
  size_t nl = s.find_first_of("\r\n");
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

bool fromFile(const AccountSettings& a, std::string& password, std::string& reason) {
  std::string path = expandHome(a.passwordFile);
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links in the
  // folders above are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    reason = "account \"" + a.name + "\": the password file " + path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  if (!S_ISREG(st.st_mode)) {
    reason = "account \"" + a.name + "\": the password file " + path + " is not a regular file";
    return false;
  }
  // Any group or other bit is refused: 0640 & 077 is 040, while 0600 and 0400 give 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    reason = "account \"" + a.name + "\": the password file " + path + " has mode " + mode +
             "; it must be readable by its owner only (chmod 600)";
    return false;
  }
  if (st.st_uid != ::getuid()) {
    reason = "account \"" + a.name + "\": the password file " + path + " belongs to another user";
    return false;
  }
  std::string text, err;
  if (!readFile(path, text, &err)) {
    reason = "account \"" + a.name + "\": the password file " + path + " cannot be read: " + err;
    return false;
  }
  password = firstLine(std::move(text));
  if (password.empty()) {
    reason = "account \"" + a.name + "\": the password file " + path + " is empty";
    return false;
  }
  return true;
}

bool fromCommand(const AccountSettings& a, std::string& password, std::string& reason) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    reason = "account \"" + a.name + "\": cannot run the password command: " + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 1 loses the close-on-exec flag, so the shell keeps its output while
  // both original pipe ends close in it.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const char* argv[] = {"/bin/sh", "-c", a.passwordCommand.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(fds[0]);
    reason = "account \"" + a.name + "\": cannot run the password command: " + std::strerror(rc);
    return false;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on after the cap, only without storing, so a talkative command does not block
    // on a full pipe and waitpid below can return.
    if (out.size() < 65536) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output from a command that failed is discarded, even if it printed something.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    reason = "account \"" + a.name + "\": the password command failed (" +
             (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : std::string("killed")) + ")";
    return false;
  }
  password = firstLine(std::move(out));
  if (password.empty()) {
    reason = "account \"" + a.name + "\": the password command printed nothing";
    return false;
  }
  return true;
}

}  // namespace

bool fetchPassword(const AccountSettings& a, std::string& password, std::string& reason) {
  password.clear();
  if (!a.passwordFile.empty()) return fromFile(a, password, reason);
  if (!a.passwordCommand.empty()) return fromCommand(a, password, reason);
  reason = "account \"" + a.name + "\" has no password_command or password_file";
  return false;
}

}  // namespace ab::accounts
