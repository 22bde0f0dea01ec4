// Gestalt: the process-wide selector table.
#include <Carbon/Carbon.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

// Holds one process-wide map from selector to value, guarded by a lock that each function below
// takes. The constructor seeds the system version selectors, and callers may then change the
// table. Setting writes unconditionally, adding refuses an existing selector, and replacing or
// deleting refuses a missing one.
struct GestaltTable {
  std::mutex lock;
  std::map<OSType, long> values;

  GestaltTable() {
    // The system version the platform reports: XKT_SYSTEM_VERSION or 10.6.8.
    int major = 10, minor = 6, bugfix = 8;
    if (const char* v = std::getenv("XKT_SYSTEM_VERSION")) {
      int a = 0, b = 0, c = 0;
      const int n = std::sscanf(v, "%d.%d.%d", &a, &b, &c);
      // Needs at least major and minor: "10.7" gives bugfix 0, and anything less leaves 10.6.8 in
      // place.
      if (n >= 2 && a >= 0 && b >= 0 && c >= 0) {
        major = a;
        minor = b;
        bugfix = n == 3 ? c : 0;
      }
    }
    auto bcd = [](int v) { return ((v / 10 % 10) << 4) | (v % 10); };
    // Minor and bugfix get one hex digit each, so both are capped at 9: 10.6.8 gives 0x1068 and
    // 10.15.7 gives 0x1097. The separate selectors below keep the full 15.
    values[gestaltSystemVersion] =
        (bcd(major) << 8) | (bcd(minor > 9 ? 9 : minor) << 4) | (bugfix > 9 ? 9 : bugfix);
    values[gestaltSystemVersionMajor] = major;
    values[gestaltSystemVersionMinor] = minor;
    values[gestaltSystemVersionBugFix] = bugfix;
  }
};

GestaltTable& table() {
  // Built on first use, so a later change to the environment variable has no effect.
  static GestaltTable* t = new GestaltTable();
  return *t;
}

}  // namespace

extern "C" {

OSErr Gestalt(OSType selector, long* response) {
  if (response == nullptr) return paramErr;
  GestaltTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.values.find(selector);
  if (it == t.values.end()) return gestaltUndefSelectorErr;
  *response = it->second;
  return noErr;
}

OSErr SetGestaltValue(OSType selector, long value) {
  GestaltTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  t.values[selector] = value;
  return noErr;
}

OSErr NewGestaltValue(OSType selector, long value) {
  GestaltTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  // emplace leaves an existing value untouched and reports that through second.
  return t.values.emplace(selector, value).second ? noErr : gestaltDupSelectorErr;
}

OSErr ReplaceGestaltValue(OSType selector, long value) {
  GestaltTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.values.find(selector);
  if (it == t.values.end()) return gestaltUndefSelectorErr;
  it->second = value;
  return noErr;
}

OSErr DeleteGestaltValue(OSType selector) {
  GestaltTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  return t.values.erase(selector) != 0 ? noErr : gestaltUndefSelectorErr;
}

}  // extern "C"
