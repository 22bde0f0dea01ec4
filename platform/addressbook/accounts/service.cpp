#include "service.h"

#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include "http.h"
#include <map>

namespace ab::accounts {

namespace {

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
  if (s.accounts.empty()) return nullptr;
  return std::make_unique<SyncService>(bookPath, std::move(s));
}

SyncService::SyncService(std::string bookPath, Settings settings)
    : path_(std::move(bookPath)), settings_(std::move(settings)), engine_(path_) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  for (const auto& a : settings_.accounts)
    if (a.type == SourceType::Vdir && inotify_ >= 0)
      ::inotify_add_watch(inotify_, expandHome(a.path).c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE);
  kicked_ = true;  // the first pass runs right away
  thread_ = std::thread([this] { loop(); });
  std::lock_guard<std::mutex> g(gRunningMu);
  running().push_back(this);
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
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) return;
      run = kicked_;
      kicked_ = false;
    }
    if (settings_.interval > 0 && clock::now() >= next) run = true;
    if (run) {
      {
        std::lock_guard<std::mutex> g(runMu_);
        passLocked({});
      }
      ++passes_;
      next = clock::now() + std::chrono::seconds(settings_.interval);
      // Our own writes to a vdir wake inotify: drop those events.
      char buf[4096];
      while (inotify_ >= 0 && ::read(inotify_, buf, sizeof buf) > 0) {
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
        // Another program wrote the folder: let it finish, then sync.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[4096];
        while (::read(inotify_, buf, sizeof buf) > 0) {
        }
        std::lock_guard<std::mutex> g(mu_);
        kicked_ = true;
      }
    }
  }
}

}  // namespace ab::accounts
