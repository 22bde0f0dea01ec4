/*
 * Runs a thread that sleeps until files in a folder change or the owner stops it, and calls back
 * once per batch of events that concern the watched names. The constructor starts the thread only
 * after both descriptors and the watch are in place. The destructor sets the stop flag, then
 * writes to the eventfd to wake the poll.
 */
#include "watcher.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace ab::detail {

// Shared ownership lets a detached thread finish its loop after the watcher is gone; the last
// holder closes the descriptors.
struct FolderWatcher::State {
  int inotifyFd = -1;
  int stopFd = -1;
  std::vector<std::string> names;
  std::function<void()> onChange;
  std::atomic<bool> stop{false};
  ~State() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
  }
};

namespace {

void run(std::shared_ptr<FolderWatcher::State> s);

}  // namespace

FolderWatcher::FolderWatcher(const std::string& folder, std::vector<std::string> names,
                             std::function<void()> onChange)
    : state_(std::make_shared<State>()) {
  state_->names = std::move(names);
  state_->onChange = std::move(onChange);
  state_->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  state_->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->inotifyFd < 0 || state_->stopFd < 0) return;
  if (inotify_add_watch(state_->inotifyFd, folder.c_str(),
                        IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0)
    return;
  thread_ = std::thread(run, state_);
}

FolderWatcher::~FolderWatcher() {
  state_->stop = true;
  if (state_->stopFd >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(state_->stopFd, &one, sizeof one);
    (void)n;
  }
  if (!thread_.joinable()) return;
  // A thread cannot join itself, which is the case when onChange destroys the watcher.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

namespace {

void run(std::shared_ptr<FolderWatcher::State> s) {
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (!s->stop) {
    pollfd fds[2] = {{s->inotifyFd, POLLIN, 0}, {s->stopFd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (s->stop || (fds[1].revents & POLLIN)) return;
    bool relevant = false;
    // Reads until the non-blocking descriptor is empty, so a burst of writes leads to one call of
    // onChange.
    for (;;) {
      ssize_t n = ::read(s->inotifyFd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0) {
          for (const auto& name : s->names)
            if (std::strcmp(ev->name, name.c_str()) == 0) relevant = true;
        }
        // The kernel's queue overflowed and events were lost, so a change to a watched file is
        // assumed.
        if (ev->mask & IN_Q_OVERFLOW) relevant = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    if (relevant && !s->stop) s->onChange();
  }
}

}  // namespace

}  // namespace ab::detail
