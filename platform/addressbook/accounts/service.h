// Background sync of a book's accounts: one thread per open book that has
// accounts. It syncs every account when started (opening the book never
// waits for it), again at once for an account whose first sync left the
// sync token to the next one, again shortly after each local save (kick), every
// `interval` seconds, when a vdir folder changes (inotify), and on
// request. What it writes reaches the book's other users through the
// store's change log, as external changes. When the settings file changes
// (inotify on its folder), it is read again: accounts added, changed or
// removed, the default source and the interval apply from the next pass.
#pragma once

#include "settings.h"
#include "sync.h"

#include <atomic>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ab::accounts {

class SyncService {
 public:
  // The service for the book at `bookPath` with the settings of
  // settingsPath(); null when no account is configured and the settings
  // cannot appear while the book is open (no file and no folder for it, or
  // a file that is not a regular one, such as /dev/null). Settings errors
  // are printed to stderr, one line each.
  static std::unique_ptr<SyncService> start(const std::string& bookPath);
  // With a `settingsFile`, the settings are read again when it changes.
  SyncService(std::string bookPath, Settings settings, std::string settingsFile = {});
  ~SyncService();  // stops the thread (an HTTP request under way finishes first)
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // A local save happened: send it soon.
  void kick();
  // Syncs now (every account, or the one named) and waits; answers the
  // reports in the settings' order.
  std::vector<std::pair<std::string, SyncReport>> syncNow(const std::string& name = {});
  // Stops the thread (after the sync under way, whose transfers are cut
  // short when the process is ending). Also called at exit.
  void stop();
  // Passes completed (tests wait for the first).
  long passes() const { return passes_.load(); }

 private:
  void loop();
  std::vector<std::pair<std::string, SyncReport>> passLocked(const std::string& name);
  // Watches the vdir folders of the settings (again, after a reload).
  void watchFolders();
  // Reads inotify events: true when the settings file changed; *folders
  // when a vdir folder did.
  bool drainEvents(bool* folders);
  void reloadSettings();
  std::string path_;
  Settings settings_;
  std::string settingsFile_;
  int settingsWatch_ = -1;
  std::vector<int> folderWatches_;
  std::mutex runMu_;  // one sync at a time
  SyncEngine engine_;
  std::mutex mu_;
  bool stop_ = false;
  bool kicked_ = false;
  std::vector<std::string> tokenDue_;  // accounts whose first sync left the token to the next
  std::atomic<long> passes_{0};
  std::map<std::string, std::string> lastErrors_;
  int inotify_ = -1;
  int wake_ = -1;  // eventfd: kick and stop
  std::mutex joinMu_;
  std::thread thread_;
};

}  // namespace ab::accounts
