// Host objects and strings: layout, reference counts, death; and the
// exceptions pending on each thread.
#include "host_internal.h"
#include "platform_glue.h"

#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace xkt::host::detail {

thread_local int tPluginDepth __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// While an object's destructors run its count sits on this bias, so locks
// and unlocks made during its death never start a second one.
constexpr uintptr_t kDying = uintptr_t{1} << 60;

// Trivial thread-locals in the initial-exec model: reading them costs no
// call, which matters on every API call. The pending exception lives on the
// heap and only while there is one.
#define XKT_FAST_TLS __attribute__((tls_model("initial-exec")))
thread_local Pending* tPending XKT_FAST_TLS = nullptr;
thread_local int tApiDepth XKT_FAST_TLS = 0;

// ---- Counts of live objects and strings
//
// Every object and string made and ended is counted, on every call that
// makes one: a shared counter would make each of them a locked instruction
// that all threads contend for. Each thread counts in its own pair of
// counters, which only it writes (a plain load and store) and which
// liveObjects/liveStrings add up with those of the other threads and what
// the threads that have ended left behind. An object made on one thread
// and ended on another leaves +1 on the first and -1 on the second.
struct LiveCounts {
  std::atomic<long> objects{0};
  std::atomic<long> strings{0};
};

struct LiveRegistry {
  std::mutex mutex;
  std::vector<LiveCounts*> threads;
  std::atomic<long> objectsLeft{0};  // of threads that have ended, and of
  std::atomic<long> stringsLeft{0};  // the last moments of a thread
};

LiveRegistry& liveRegistry() {
  static LiveRegistry* r = new LiveRegistry;  // lives as long as the process
  return *r;
}

thread_local LiveCounts* tLive XKT_FAST_TLS = nullptr;
thread_local bool tLiveGone XKT_FAST_TLS = false;  // the thread is ending

struct LiveReaper {
  ~LiveReaper() {
    LiveRegistry& r = liveRegistry();
    std::lock_guard lock(r.mutex);
    r.objectsLeft.fetch_add(tLive->objects.load(std::memory_order_relaxed), std::memory_order_relaxed);
    r.stringsLeft.fetch_add(tLive->strings.load(std::memory_order_relaxed), std::memory_order_relaxed);
    std::erase(r.threads, tLive);
    delete tLive;
    tLive = nullptr;
    tLiveGone = true;
  }
};

// The thread's counters, made on its first count; null while the thread
// ends (or when they cannot be made), when the shared count is used.
LiveCounts* threadCounts() noexcept {
  if (tLive == nullptr && !tLiveGone) {
    try {
      auto made = std::make_unique<LiveCounts>();
      {
        LiveRegistry& r = liveRegistry();
        std::lock_guard lock(r.mutex);
        r.threads.push_back(made.get());
      }
      tLive = made.release();
      static thread_local LiveReaper reaper;
      (void)reaper;
    } catch (...) {
      return nullptr;
    }
  }
  return tLive;
}

void bump(std::atomic<long>& n, long delta) noexcept {
  n.store(n.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// The first count of a thread, and those made while it ends.
__attribute__((noinline)) void countLiveSlow(std::atomic<long> LiveCounts::*which,
                                             std::atomic<long> LiveRegistry::*left, long delta) noexcept {
  if (LiveCounts* c = threadCounts()) bump(c->*which, delta);
  else (liveRegistry().*left).fetch_add(delta, std::memory_order_relaxed);
}

// Adds delta to the objects or strings the thread counts.
inline void countLive(std::atomic<long> LiveCounts::*which, std::atomic<long> LiveRegistry::*left,
                      long delta) noexcept {
  if (LiveCounts* c = tLive; c != nullptr) [[likely]] bump(c->*which, delta);
  else countLiveSlow(which, left, delta);
}

size_t sumLive(std::atomic<long> LiveCounts::*which, std::atomic<long> LiveRegistry::*left) {
  LiveRegistry& r = liveRegistry();
  std::lock_guard lock(r.mutex);
  long n = (r.*left).load(std::memory_order_relaxed);
  for (LiveCounts* c : r.threads) n += (c->*which).load(std::memory_order_relaxed);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Gives back what is still pending when a thread ends. Made on the first
// exception a thread records, so threads that never raise pay nothing.
struct PendingReaper {
  ~PendingReaper() {
    delete tPending;
    tPending = nullptr;
  }
};

void setPending(Pending* p) {
  static thread_local PendingReaper reaper;
  (void)reaper;
  tPending = p;
}

Pending* detachPending() noexcept {
  Pending* p = tPending;
  tPending = nullptr;
  return p;
}

// Puts p back as the thread's pending exception unless one was raised in
// the meantime (the one raised first stays).
void reattachPending(Pending* p) noexcept {
  if (p == nullptr) return;
  if (tPending != nullptr) {
    delete p;
    return;
  }
  setPending(p);
}

Pending& pendingSlot() {
  if (tPending == nullptr) setPending(new Pending);
  return *tPending;
}

// ---- Memory of small objects and strings
//
// Freed instances and string records of up to kPooledSize bytes are kept
// per thread and size (in 8-byte steps), at most kPooledPerSize of each,
// and handed out again before the heap is asked: a plug-in filling a list
// of records makes thousands of objects of one class, and a script dropping
// the list frees them together, which a general heap answers with searches
// of its bins; and every call that answers a string (a constant getter, a
// property read) makes a host string that the caller drops soon after.
// Objects come back cleared, strings as they are (newString writes every
// byte it uses). Sanitizer builds use the heap directly, so that a use
// after free stays visible.
#if defined(__SANITIZE_ADDRESS__)
#define XKT_POOL_OBJECTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XKT_POOL_OBJECTS 0
#endif
#endif
#ifndef XKT_POOL_OBJECTS
#define XKT_POOL_OBJECTS 1
#endif

#if XKT_POOL_OBJECTS
constexpr size_t kPooledSize = 256;
constexpr size_t kPooledPerSize = size_t{1} << 17;

struct ObjectPool {
  struct Block {
    Block* next;
  };
  Block* blocks[kPooledSize / 8 + 1] = {};
  size_t counts[kPooledSize / 8 + 1] = {};
  ~ObjectPool() {
    for (Block* b : blocks) {
      while (b != nullptr) {
        Block* next = b->next;
        std::free(b);
        b = next;
      }
    }
  }
};

thread_local ObjectPool* tPool XKT_FAST_TLS = nullptr;
thread_local bool tPoolGone XKT_FAST_TLS = false;  // the thread is ending

struct PoolReaper {
  ~PoolReaper() {
    delete tPool;
    tPool = nullptr;
    tPoolGone = true;
  }
};

__attribute__((noinline)) ObjectPool* makeThreadPool() {
  if (tPool == nullptr && !tPoolGone) {
    static thread_local PoolReaper reaper;
    (void)reaper;
    tPool = new ObjectPool;
  }
  return tPool;
}

inline ObjectPool* threadPool() {
  if (ObjectPool* p = tPool; p != nullptr) [[likely]] return p;
  return makeThreadPool();
}
#endif

#if XKT_POOL_OBJECTS
// A kept block of k 8-byte steps, as it was left; null when there is none.
void* takeKept(size_t k) noexcept {
  ObjectPool* p = threadPool();
  if (p == nullptr) return nullptr;
  ObjectPool::Block* b = p->blocks[k];
  if (b == nullptr) return nullptr;
  p->blocks[k] = b->next;
  --p->counts[k];
  return b;
}
#endif

// A cleared block (an object's instance).
void* allocateBlock(size_t size) {
#if XKT_POOL_OBJECTS
  if (size <= kPooledSize) {
    const size_t k = (size + 7) / 8;
    if (void* b = takeKept(k)) {
      std::memset(b, 0, k * 8);
      return b;
    }
    return std::calloc(1, k * 8);
  }
#endif
  return std::calloc(1, size);
}

// A block whose bytes the caller writes (a string record).
void* allocateUncleared(size_t size) {
#if XKT_POOL_OBJECTS
  if (size <= kPooledSize) {
    const size_t k = (size + 7) / 8;
    if (void* b = takeKept(k)) return b;
    return std::malloc(k * 8);
  }
#endif
  return std::malloc(size);
}

void freeBlock(void* mem, size_t size) {
#if XKT_POOL_OBJECTS
  if (size <= kPooledSize) {
    const size_t k = (size + 7) / 8;
    ObjectPool* p = threadPool();
    if (p != nullptr && p->counts[k] < kPooledPerSize) {
      auto* b = static_cast<ObjectPool::Block*>(mem);
      b->next = p->blocks[k];
      p->blocks[k] = b;
      ++p->counts[k];
      return;
    }
  }
#else
  (void)size;
#endif
  std::free(mem);
}

void reportDropped(const Pending& p, const HostClass* c) {
  std::string text = p.hostError;
  if (p.exception != nullptr) {
    text = classOf(p.exception)->name + " raised while an object of class " + c->name +
           " was destroyed";
  }
  std::fprintf(stderr, "xkt host: %s\n", text.c_str());
}

void destroyObject(REALobjectStruct* o) noexcept {
  HostClass* c = classOf(o);
  objectRefs(o).store(kDying, std::memory_order_relaxed);
  // Outside of any call nobody can receive what the destructors raise: it
  // is reported on standard error. Inside a call it goes to that call.
  const bool outside = tPluginDepth == 0 && tApiDepth == 0;
  Pending saved;
  if (outside) saved = takePending();
  for (REALobjectProc dtor : c->destructorChain) {
    guardedPluginCall("a destructor", [&] { dtor(o); });
  }
  for (PropertyInfo* p : c->ownedFields) {
    void* field = static_cast<char*>(dataBlock(o, p->owner)) + p->param;
    void* held = nullptr;
    std::memcpy(&held, field, sizeof held);
    std::memset(field, 0, sizeof held);
    if (p->type.prim == Prim::String && !p->type.array) {
      unlockString(static_cast<REALstringStruct*>(held));
    } else {
      unlockObject(static_cast<REALobjectStruct*>(held));
    }
  }
  if (!c->is(Builtin::Array)) delete static_cast<ObjectExtras*>(o->hostWord2);
  if (outside) {
    Pending raised = takePending();
    restorePending(std::move(saved));
    if (raised.any()) {
      reportDropped(raised, c);
      raised.clear();
    }
  }
  freeBlock(o, c->instanceSize);
  countLive(&LiveCounts::objects, &LiveRegistry::objectsLeft, -1);
}

}  // namespace

ObjectExtras::~ObjectExtras() { unlockString(message); }

ObjectExtras* extras(REALobjectStruct* o, bool create) {
  auto* e = static_cast<ObjectExtras*>(o->hostWord2);
  if (e != nullptr || !create) return e;
  auto* made = new ObjectExtras;
  std::atomic_ref<void*> slot(o->hostWord2);
  void* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, made)) {
    delete made;
    return static_cast<ObjectExtras*>(expected);
  }
  return made;
}

REALobjectStruct* allocateObject(HostClass* c) {
  void* mem = allocateBlock(c->instanceSize);
  if (mem == nullptr) return nullptr;
  auto* o = static_cast<REALobjectStruct*>(mem);
  o->hostWord0 = c;
  o->hostWord1 = 1;
  o->hostWord2 = nullptr;
  countLive(&LiveCounts::objects, &LiveRegistry::objectsLeft, 1);
  return o;
}

REALobjectStruct* newObject(HostClass* c) {
  REALobjectStruct* o = allocateObject(c);
  if (o == nullptr) return nullptr;
  for (REALobjectProc ctor : c->constructorChain) {
    guardedPluginCall("a constructor", [&] { ctor(o); });
  }
  return o;
}

void lockObject(REALobjectStruct* o) noexcept {
  if (o != nullptr) objectRefs(o).fetch_add(1, std::memory_order_relaxed);
}

// Holding the only reference, the caller is the only one who may touch the
// count: the object ends without a locked decrement. The acquiring load sees
// what the threads that let go of their references before did.
void unlockObject(REALobjectStruct* o) noexcept {
  if (o == nullptr) return;
  if (objectRefs(o).load(std::memory_order_acquire) == 1 ||
      objectRefs(o).fetch_sub(1, std::memory_order_acq_rel) == 1)
    destroyObject(o);
}

size_t liveObjects() noexcept { return sumLive(&LiveCounts::objects, &LiveRegistry::objectsLeft); }

// ---- Strings ----

// Record, then the buffer: a leading byte, the text and four zero bytes
// (a terminator wide enough for UTF-16 and UTF-32 text too). The length
// never changes, so the size is known again when the string goes.
constexpr size_t stringBlockSize(size_t length) noexcept { return sizeof(REALstringStruct) + 1 + length + 4; }

REALstringStruct* newString(const void* bytes, size_t length, uint32_t encoding) {
  if (length > SIZE_MAX - stringBlockSize(0)) return nullptr;
  void* mem = allocateUncleared(stringBlockSize(length));
  if (mem == nullptr) return nullptr;
  auto* s = static_cast<REALstringStruct*>(mem);
  s->hostWord0 = 1;
  s->buffer = reinterpret_cast<char*>(s + 1);
  s->hostWord2 = 0;
  s->length = length;
  s->encoding = encoding;
  s->buffer[0] = static_cast<char>(length > 255 ? 255 : length);
  if (length > 0) std::memcpy(s->buffer + 1, bytes, length);
  std::memset(s->buffer + 1 + length, 0, 4);
  countLive(&LiveCounts::strings, &LiveRegistry::stringsLeft, 1);
  return s;
}

REALstringStruct* newUtf8String(std::string_view t) {
  if (t.empty()) return nullptr;
  return newString(t.data(), t.size(), kREALEncodingUTF8);
}

void lockString(REALstringStruct* s) noexcept {
  if (s != nullptr) std::atomic_ref<uintptr_t>(s->hostWord0).fetch_add(1, std::memory_order_relaxed);
}

void unlockString(REALstringStruct* s) noexcept {
  if (s == nullptr) return;
  // The only reference ends without a locked decrement (as for objects).
  std::atomic_ref<uintptr_t> refs(s->hostWord0);
  if (refs.load(std::memory_order_acquire) == 1 || refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Word 2: the platform string made for it (eGetStringCFString), if any.
    glue::releaseCFString(reinterpret_cast<void*>(s->hostWord2));
    freeBlock(s, stringBlockSize(s->length));
    countLive(&LiveCounts::strings, &LiveRegistry::stringsLeft, -1);
  }
}

size_t liveStrings() noexcept { return sumLive(&LiveCounts::strings, &LiveRegistry::stringsLeft); }

std::string_view stringBytes(const REALstringStruct* s) noexcept {
  if (s == nullptr) return {};
  return std::string_view(s->buffer + 1, s->length);
}

bool stringToUtf8(const REALstringStruct* s, std::string& out) {
  out.clear();
  if (s == nullptr) return true;
  const std::string_view b = stringBytes(s);
  const auto enc = static_cast<uint32_t>(s->encoding);
  if (enc == kREALEncodingUTF8 || enc == kREALEncodingASCII || enc == kREALEncodingNone) {
    if (text::isValidUtf8(b)) {
      out.assign(b);
      return true;
    }
    if (enc != kREALEncodingNone) return false;
    // Bytes without an encoding that are no UTF-8 are taken as Mac Roman.
    return glue::transcode(b.data(), b.size(), kREALEncodingMacRoman, kREALEncodingUTF8, out);
  }
  if (enc == kREALEncodingUTF16) {
    if (b.size() % 2 != 0) return false;
    std::u16string units(b.size() / 2, u'\0');
    std::memcpy(units.data(), b.data(), b.size());
    size_t start = (!units.empty() && units[0] == 0xFEFF) ? 1 : 0;
    text::appendUtf8FromUtf16(out, reinterpret_cast<const uint16_t*>(units.data()) + start,
                              units.size() - start);
    return true;
  }
  return glue::transcode(b.data(), b.size(), enc, kREALEncodingUTF8, out);
}

std::string utf8OrEmpty(const REALstringStruct* s) {
  std::string out;
  if (!stringToUtf8(s, out)) out.clear();
  return out;
}

REALstringStruct* convertString(const REALstringStruct* s, uint32_t encoding) {
  if (s == nullptr) return nullptr;
  std::string utf8;
  if (!stringToUtf8(s, utf8)) return nullptr;
  if (encoding == kREALEncodingUTF8) return newString(utf8.data(), utf8.size(), encoding);
  if (encoding == kREALEncodingUTF16) {
    const std::u16string units = text::utf16FromUtf8(utf8);
    return newString(units.data(), units.size() * 2, encoding);
  }
  if (encoding == kREALEncodingASCII) {
    for (char c : utf8) {
      if (static_cast<unsigned char>(c) >= 0x80) return nullptr;
    }
    return newString(utf8.data(), utf8.size(), encoding);
  }
  std::string out;
  if (!glue::transcode(utf8.data(), utf8.size(), kREALEncodingUTF8, encoding, out)) return nullptr;
  return newString(out.data(), out.size(), encoding);
}

// ---- Pending exceptions ----

void Pending::clear() noexcept {
  unlockObject(exception);
  exception = nullptr;
  hostError.clear();
}

Pending takePending() noexcept {
  Pending* p = detachPending();
  if (p == nullptr) return Pending();
  Pending out = std::move(*p);
  delete p;
  return out;
}

void restorePending(Pending&& p) noexcept {
  if (!p.any()) return;
  if (tPending != nullptr) {
    p.clear();  // the one raised first stays
    return;
  }
  try {
    setPending(new Pending(std::move(p)));
  } catch (...) {
    p.clear();
  }
}

void raiseException(REALobjectStruct* exception) noexcept {
  if (tPending != nullptr) return;  // the first raised is the one passed on
  if (exception == nullptr) {
    raiseBuiltin("NilObjectException", "a nil object was raised");
    return;
  }
  if (!classOf(exception)->is(Builtin::Exception)) {
    try {
      pendingSlot().hostError = "an object of class " + classOf(exception)->name +
                                " was raised, which is no RuntimeException";
    } catch (...) {
    }
    return;
  }
  try {
    pendingSlot().exception = exception;
    lockObject(exception);
  } catch (...) {
  }
}

void raiseHostError(std::string message) noexcept {
  if (tPending != nullptr) return;
  try {
    Pending& p = pendingSlot();
    p.hostError = message.empty() ? std::string("host error") : std::move(message);
  } catch (...) {
  }
}

void raiseBuiltin(std::string_view className, std::string_view message) noexcept {
  try {
    HostClass* c = exceptionClass(className);
    REALobjectStruct* e = c ? newObject(c) : nullptr;
    if (e == nullptr) {
      raiseHostError(std::string(className) + ": " + std::string(message));
      return;
    }
    ObjectExtras* x = extras(e, true);
    x->message = newUtf8String(message);
    raiseException(e);
    unlockObject(e);
  } catch (...) {
    raiseHostError(std::string(message));
  }
}

void throwPending(Pending&& p) {
  if (p.exception != nullptr) {
    Object exc = Object::adopt(p.exception);
    p.exception = nullptr;
    throw ScriptException(std::move(exc));
  }
  const std::string message = std::move(p.hostError);
  p.hostError.clear();
  throw HostError(message);
}

ApiScope::ApiScope() noexcept : saved_(detachPending()) { ++tApiDepth; }

ApiScope::~ApiScope() noexcept(false) {
  --tApiDepth;
  if (!finished_) {
    // Left by an exception of our own: drop what the call raised.
    delete detachPending();
    reattachPending(saved_);
  }
}

void ApiScope::finish() {
  finished_ = true;
  Pending* raised = detachPending();
  reattachPending(saved_);
  saved_ = nullptr;
  if (raised != nullptr) {
    Pending p = std::move(*raised);
    delete raised;
    if (p.any()) throwPending(std::move(p));
  }
}


std::string describeCurrentException() {
  return glue::describeException(std::current_exception());
}

}  // namespace xkt::host::detail
