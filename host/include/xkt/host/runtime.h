// The run-time stand-in: loads plug-ins, keeps the classes they register, and
// calls into them. Everything a test or a script runner does with plug-ins
// goes through this API.
//
// One Runtime per process (Runtime::shared()): a loaded plug-in keeps the
// resolver and the host objects it caches for the life of the process, so
// the host that serves them lives as long.
//
// Threads: plug-ins are loaded on one thread; calls, property reads and
// reference counting are safe from any thread (plug-ins may fire events on
// their own threads). The event loop runs the calling thread's run loop.
#pragma once

#include <xkt/host/value.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xkt::host {

struct PropertyDescription {
  std::string name;
  std::string type;
  uintptr_t flags = 0;
  bool standard = false;  // held by the host in the instance data block
  bool readOnly = false;
};

struct MethodDescription {
  std::string declaration;
  uintptr_t flags = 0;
  bool hasSetter = false;
};

struct EventDescription {
  std::string declaration;
  uintptr_t slot = 0;  // the value written into the entry's slot word
};

struct ConstantDescription {
  std::string declaration;
  std::string name;
  Value value;
};

// A property resolved once for fast repeated access.
class XKT_HOST_API Property {
 public:
  Property() noexcept = default;
  explicit Property(detail::PropertyInfo* p) noexcept : p_(p) {}
  explicit operator bool() const noexcept { return p_ != nullptr; }
  std::string_view name() const noexcept;
  std::string_view type() const noexcept;
  bool readOnly() const noexcept;
  // obj must be of the property's class or a subclass.
  Value get(const Object& obj) const;
  void set(const Object& obj, const Value& value) const;

 private:
  detail::PropertyInfo* p_ = nullptr;
};

// One overload of a method, resolved once for repeated calls.
class XKT_HOST_API Method {
 public:
  Method() noexcept = default;
  explicit Method(detail::MethodInfo* m) noexcept : m_(m) {}
  explicit operator bool() const noexcept { return m_ != nullptr; }
  std::string_view declaration() const noexcept;
  bool isShared() const noexcept;
  bool hasSetter() const noexcept;
  size_t parameterCount() const noexcept;
  // self is ignored for a shared method.
  Value invoke(const Object& self, std::span<Value> args) const;
  // The assignment form (setter, or the Assigns parameter last).
  void invokeAssign(const Object& self, std::span<Value> args, const Value& value) const;
  // The address of the plug-in function.
  void* function() const noexcept;

 private:
  detail::MethodInfo* m_ = nullptr;
};

class XKT_HOST_API Class {
 public:
  Class() noexcept = default;
  explicit Class(detail::HostClass* c) noexcept : c_(c) {}
  explicit operator bool() const noexcept { return c_ != nullptr; }
  friend bool operator==(Class a, Class b) noexcept { return a.c_ == b.c_; }

  std::string_view name() const noexcept;
  Class superclass() const noexcept;
  // This class or one of its subclasses.
  bool isSubclassOf(Class other) const noexcept;
  // The data size word after registration (rounded by the plug-in) and the
  // offset the host wrote into the record.
  size_t dataSize() const noexcept;
  size_t dataOffset() const noexcept;
  uintptr_t flags() const noexcept;
  // The plug-in's own record (null for built-in and run-time classes).
  REALclassDefinition* record() const noexcept;
  bool isBuiltIn() const noexcept;
  bool isRuntimeDefined() const noexcept;

  // The class's own entries, in table order.
  std::vector<PropertyDescription> properties() const;
  std::vector<MethodDescription> methods() const;
  std::vector<MethodDescription> sharedMethods() const;
  std::vector<EventDescription> events() const;
  std::vector<ConstantDescription> constants() const;

  // A new instance: the class records' constructors (base first), then the
  // "Constructor" overload chosen by the arguments (when the class chain has
  // Constructor methods; with arguments and none that fits, HostError).
  Object newInstance(std::span<Value> args = {}) const;
  Value callShared(std::string_view method, std::span<Value> args = {}) const;
  // The constant of that name (searching superclasses); HostError if none.
  Value constant(std::string_view name) const;

  // Resolved members; a null handle when there is none.
  Property property(std::string_view name) const;
  // The overload a call with these arguments would use.
  Method method(std::string_view name, std::span<const Value> args) const;
  Method sharedMethod(std::string_view name, std::span<const Value> args) const;

  // The handler that instances of this class (and of its subclasses without
  // one of their own) have for the event, named by its name. For classes
  // defined at run time (defineSubclass) and for any other class alike.
  void setEventHandler(std::string_view event, EventHandler handler) const;
  void clearEventHandler(std::string_view event) const;

  detail::HostClass* impl() const noexcept { return c_; }

 private:
  detail::HostClass* c_ = nullptr;
};

class XKT_HOST_API Runtime {
 public:
  static Runtime& shared();

  // ---- Plug-ins ----
  // dlopen()s the plug-in (a shared library, or a bundle folder holding one),
  // calls its REALPluginMain with the resolver. LoadError (one line) for a
  // file that is no loadable library or has no REALPluginMain. Loading the
  // same file twice does nothing the second time.
  void loadPlugin(const std::filesystem::path& path);
  // The classes the plug-ins registered, in registration order.
  std::vector<Class> classes() const;
  // The host's own classes (Variant, Date, Dictionary, MemoryBlock,
  // FolderItem, Window, RuntimeException and its subclasses, Opaque, ...).
  std::vector<Class> builtInClasses() const;
  // Case-insensitive; a null Class when there is none.
  Class findClass(std::string_view name) const;
  // Records the host refused at registration, with the reason, one a line.
  std::vector<std::string> problems() const;

  // ---- Objects and calls ----
  Object newInstance(std::string_view className, std::span<Value> args = {});
  Object newInstance(std::string_view className, std::initializer_list<Value> args);
  Value callShared(std::string_view className, std::string_view method, std::span<Value> args = {});
  Value callShared(std::string_view className, std::string_view method,
                   std::initializer_list<Value> args);
  Value constant(std::string_view className, std::string_view name);
  // A class defined by the program (later: by a script) as a subclass of a
  // registered class, with dataSize bytes of instance data of its own; its
  // events are implemented with Class::setEventHandler.
  Class defineSubclass(std::string_view name, std::string_view superclass, size_t dataSize = 0);

  // ---- Built-in values ----
  // A Date of local wall-clock components.
  Object newDate(int year, int month, int day, int hour, int minute, int second);
  // A Date for an instant (seconds since 1970-01-01 00:00:00 UTC), in the
  // local time zone; and back.
  Object newDate(double unixSeconds);
  // Fractions of a second are kept both ways.
  double dateUnixSeconds(const Object& date) const;
  // Moves a Date to an instant (the same object: whoever holds it sees it).
  void setDateUnixSeconds(const Object& date, double unixSeconds) const;
  Object newDictionary();
  Object newMemoryBlock(size_t size);
  std::span<std::byte> memoryBlockBytes(const Object& block) const;
  // A folder item for a path, which need not exist.
  Object newFolderItem(std::string_view path);
  std::string folderItemPath(const Object& item) const;
  // A host object (of the built-in class Opaque) carrying data of the
  // caller's own, so that a value with no host form can sit in a Dictionary
  // or a Variant and come back as itself; release(data) runs when the last
  // reference goes. opaqueData answers null for any other object.
  Object newOpaque(void* data, void (*release)(void*));
  void* opaqueData(const Object& object) const noexcept;
  // A variant object for a value (objects are their own variants), and the
  // value a variant object holds.
  Object box(const Value& value);
  Value unbox(const Object& object) const;
  // The variant type code of a value (as the global VarType answers).
  int32_t varType(const Value& value) const;

  // ---- Autorelease pools ----
  // The platform's autoreleased objects (what plug-ins' calls hand back
  // without an owner) go to the calling thread's innermost pool. A scope
  // pushes a pool and drains it when it ends; cycle() releases what the
  // pool holds and keeps the pool in place (no new pool per cycle). Scopes nest and end in reverse order; a loop that calls into
  // plug-ins keeps one so that memory stays flat. Each event-loop pass
  // (yield, runEventLoop) runs in a pool of its own.
  class AutoreleaseScope {
   public:
    AutoreleaseScope();
    ~AutoreleaseScope();
    void cycle();
    AutoreleaseScope(const AutoreleaseScope&) = delete;
    AutoreleaseScope& operator=(const AutoreleaseScope&) = delete;

   private:
    void* pool_;
  };

  // ---- Event loop ----
  // One pass: the platform's main run loop (without blocking) and due timers.
  // This is what "REALYieldToRB" does.
  void yield();
  // Runs passes until `until` answers true (true) or the timeout passes
  // (false), waiting in the run loop between passes.
  bool runEventLoop(const std::function<bool()>& until, std::chrono::milliseconds timeout);
  void runEventLoop(std::chrono::milliseconds duration);
  // Host timers, fired by yield() and runEventLoop() on the thread running them.
  uint64_t addTimer(std::chrono::milliseconds delay, std::function<void()> action,
                    bool repeating = false);
  void removeTimer(uint64_t id);

  // ---- Test knobs ----
  // Entries hidden from the resolver answer null.
  void hideEntry(std::string_view name);
  void unhideEntry(std::string_view name);
  void unhideAllEntries();
  // Resolver look-ups per name (known or not), since the last reset.
  size_t lookupCount(std::string_view name) const;
  void resetLookupCounts();
  // "REALGetRBVersion"; default from the setting XKT_RB_VERSION, else 2019.0.
  void setHostVersion(double version);
  double hostVersion() const;
  // "REALinRuntime"; true unless set otherwise.
  void setInRuntime(bool inRuntime);
  bool inRuntime() const;
  // "RuntimeMsgBox" writes its text to standard error, or, while captured,
  // keeps it here.
  void captureMessageBoxes(bool capture);
  std::vector<std::string> capturedMessageBoxes() const;
  void clearCapturedMessageBoxes();

  struct ChildResult {
    int exitCode = -1;  // the child's exit status, or -1 when it died of a signal
    int signal = 0;
    std::string standardOutput;
    std::string standardError;
  };
  // Runs body in a forked child process (which exits 0 when body returns,
  // 1 when it throws) and reports how it ended and what it wrote.
  static ChildResult runInChildProcess(const std::function<void()>& body);

  // ---- Low level ----
  // The resolver plug-ins receive, and the same look-up for tests.
  static REALResolver resolver() noexcept;
  void* resolve(std::string_view name);
  // Host objects and strings alive now (leak checks in tests).
  static size_t liveObjectCount() noexcept;
  static size_t liveStringCount() noexcept;

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();
  ~Runtime();
};

}  // namespace xkt::host
