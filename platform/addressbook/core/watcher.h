// Wakes a thread when files of one folder are written, without polling:
// the thread blocks in poll() on an inotify descriptor and an eventfd that
// stopping signals.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ab::detail {

class FolderWatcher {
 public:
  // Watches `folder` for writes to, creation of or renames onto the files
  // named in `names`, and calls onChange on the watcher's own thread after
  // each batch of such events. running() is false when the folder cannot be
  // watched (it does not exist, inotify is unavailable).
  FolderWatcher(const std::string& folder, std::vector<std::string> names,
                std::function<void()> onChange);
  // Stops the thread and waits for it; when called on the watcher's own
  // thread (from inside onChange) the thread is left to finish by itself.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  bool running() const { return thread_.joinable(); }

  struct State;  // shared by the owner and the thread

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace ab::detail
