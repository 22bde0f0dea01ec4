#include "service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include "http.h"
#include <map>

namespace ab::accounts {

namespace {

std::string parentOf(const std::string& file) {
  size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

// The services running, stopped when the process exits (the shared book
// lives until then, and its thread must not outlive what it uses).
std::mutex gRunningMu;
std::vector<SyncService*>& running() {
  static auto* v = new std::vector<SyncService*>();
  return *v;
}

void stopAllAtExit() {
  HttpClient::abortAll();
  std::vector<SyncService*> all;
  {
    std::lock_guard<std::mutex> g(gRunningMu);
    all = running();
  }
  for (SyncService* s : all) s->stop();
}

}  // namespace

std::unique_ptr<SyncService> SyncService::start(const std::string& bookPath) {
  static const bool registered [[maybe_unused]] = [] {
    // libcurl's TLS library registers its own exit handler when set up;
    // ours must run before it (exit handlers run last-registered first),
    // so the threads end while it still works.
    HttpClient::initialize();
    std::atexit(stopAllAtExit);
    return true;
  }();
  std::string file = settingsPath();
  Settings s = loadSettings(file);
  for (const auto& e : s.errors) std::fprintf(stderr, "AddressBook: %s\n", e.c_str());
  if (!s.errors.empty()) std::fflush(stderr);
  // Settings that can change while the book is open: a regular file, or
  // none yet in a folder that exists (`xkt accounts add` writes it there).
  struct stat st {};
  bool watchable = ::stat(file.c_str(), &st) == 0 ? S_ISREG(st.st_mode)
                                                 : errno == ENOENT && ::stat(parentOf(file).c_str(), &st) == 0 &&
                                                       S_ISDIR(st.st_mode);
  if (s.accounts.empty() && !watchable) return nullptr;
  return std::make_unique<SyncService>(bookPath, std::move(s), watchable ? file : std::string());
}

SyncService::SyncService(std::string bookPath, Settings settings, std::string settingsFile)
    : path_(std::move(bookPath)), settings_(std::move(settings)), settingsFile_(std::move(settingsFile)), engine_(path_) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_ >= 0 && !settingsFile_.empty())
    settingsWatch_ = ::inotify_add_watch(inotify_, parentOf(settingsFile_).c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE);
  watchFolders();
  kicked_ = true;  // the first pass runs right away
  thread_ = std::thread([this] { loop(); });
  std::lock_guard<std::mutex> g(gRunningMu);
  running().push_back(this);
}

void SyncService::watchFolders() {
  if (inotify_ < 0) return;
  for (int w : folderWatches_)
    if (w != settingsWatch_) ::inotify_rm_watch(inotify_, w);
  folderWatches_.clear();
  for (const auto& a : settings_.accounts) {
    if (a.type != SourceType::Vdir) continue;
    int w = ::inotify_add_watch(inotify_, expandHome(a.path).c_str(),
                                IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE);
    // A folder that is also the settings' folder keeps that watch (one
    // watch per folder and inotify descriptor).
    if (w >= 0) folderWatches_.push_back(w);
  }
}

bool SyncService::drainEvents(bool* folders) {
  bool settings = false;
  std::string name = settingsFile_.substr(settingsFile_.find_last_of('/') + 1);
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while (inotify_ >= 0 && (n = ::read(inotify_, buf, sizeof buf)) > 0) {
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->wd == settingsWatch_ && ev->len > 0 && name == ev->name) settings = true;
      else if (std::find(folderWatches_.begin(), folderWatches_.end(), ev->wd) != folderWatches_.end())
        *folders = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return settings;
}

void SyncService::reloadSettings() {
  Settings s = loadSettings(settingsFile_);
  for (const auto& e : s.errors) std::fprintf(stderr, "AddressBook: %s\n", e.c_str());
  if (!s.errors.empty()) std::fflush(stderr);
  std::lock_guard<std::mutex> g(runMu_);
  settings_ = std::move(s);
  watchFolders();
}

void SyncService::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  std::lock_guard<std::mutex> g(joinMu_);
  if (thread_.joinable()) thread_.join();
}

SyncService::~SyncService() {
  {
    std::lock_guard<std::mutex> g(gRunningMu);
    std::erase(running(), this);
  }
  stop();
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

void SyncService::kick() {
  {
    std::lock_guard<std::mutex> g(mu_);
    kicked_ = true;
  }
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

std::vector<std::pair<std::string, SyncReport>> SyncService::passLocked(const std::string& name) {
  std::vector<std::pair<std::string, SyncReport>> out;
  for (const auto& a : settings_.accounts) {
    if (!name.empty() && a.name != name) continue;
    SyncReport r = engine_.sync(a, settings_);
    std::string& last = lastErrors_[a.name];
    if (HttpClient::aborted()) break;  // the process is ending
    if (r.ok && r.tokenDue) {
      // The first sync brought the cards; the sync that gets the token
      // follows at once, in the background.
      std::lock_guard<std::mutex> g(mu_);
      if (std::find(tokenDue_.begin(), tokenDue_.end(), a.name) == tokenDue_.end()) tokenDue_.push_back(a.name);
      if (wake_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
      }
    }
    if (!r.ok && r.error != last)
      std::fprintf(stderr, "AddressBook: account \"%s\": %s\n", a.name.c_str(), r.error.c_str());
    last = r.ok ? std::string() : r.error;
    out.emplace_back(a.name, std::move(r));
  }
  return out;
}

std::vector<std::pair<std::string, SyncReport>> SyncService::syncNow(const std::string& name) {
  std::lock_guard<std::mutex> g(runMu_);
  return passLocked(name);
}

void SyncService::loop() {
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + std::chrono::seconds(settings_.interval);
  for (;;) {
    bool run = false;
    std::vector<std::string> due;  // accounts whose token sync is due
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) return;
      run = kicked_;
      kicked_ = false;
      due.swap(tokenDue_);
    }
    if (settings_.interval > 0 && clock::now() >= next) run = true;
    if (!run && !due.empty()) {
      // Only those accounts; a full pass would sync them anyway.
      std::lock_guard<std::mutex> g(runMu_);
      for (const auto& name : due) passLocked(name);
      continue;
    }
    if (run) {
      {
        std::lock_guard<std::mutex> g(runMu_);
        passLocked({});
      }
      ++passes_;
      next = clock::now() + std::chrono::seconds(settings_.interval);
      // Our own writes to a vdir wake inotify: drop those events (but not a
      // change of the settings).
      bool folders = false;
      if (drainEvents(&folders)) {
        reloadSettings();
        std::lock_guard<std::mutex> g(mu_);
        kicked_ = true;
      }
      continue;
    }
    pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    int timeout = -1;
    if (settings_.interval > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 3600000)));
    }
    int n = ::poll(fds, inotify_ >= 0 ? 2 : 1, timeout);
    if (n > 0) {
      uint64_t v;
      if (fds[0].revents & POLLIN) (void)!::read(wake_, &v, sizeof v);
      if (inotify_ >= 0 && (fds[1].revents & POLLIN)) {
        // Another program wrote a folder or the settings: let it finish,
        // then read the settings again or sync.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bool folders = false;
        bool settings = drainEvents(&folders);
        if (settings) reloadSettings();
        if (settings || folders) {
          std::lock_guard<std::mutex> g(mu_);
          kicked_ = true;
        }
      }
    }
  }
}

}  // namespace ab::accounts
