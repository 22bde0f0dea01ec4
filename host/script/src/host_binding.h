// The bridge between scripts and the plug-ins loaded in the host: plug-in
// classes as script types, member calls prepared once per call site, host
// objects as script values, run-time subclasses for script classes that
// inherit plug-in classes, events and the event loop.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ast.h"
#include "compiler.h"

namespace xkt::script {

class Interp;

class HostBinding {
 public:
  struct Impl;
  explicit HostBinding(Impl* impl);  // null: no plug-ins loaded
  ~HostBinding();
  HostBinding(const HostBinding&) = delete;
  HostBinding& operator=(const HostBinding&) = delete;

  // Helpers for values; they work also without a host.
  static std::string hostClassName(const Value& v);
  static bool isA(const Value& v, HostClassInfo* cls);
  static bool classIsA(HostClassInfo* a, HostClassInfo* b);
  static bool sameObject(const Value& a, const Value& b);
  static bool isHostException(const Value& v);
  // The host object is of the named class or a subclass.
  static bool hostIsNamed(const Value& v, const std::string& cls);
  // The object a value stands for (a script object and its plug-in part are
  // one object), for identity comparisons and Dictionary keys.
  static const void* identity(const Value& v);
  // A Dictionary's keys and values: a value with a host form crosses as
  // that (a string as its host string, a plug-in object as itself), a
  // script's own object as an Opaque host object carrying it (the same one
  // while it lives, so it keys a Dictionary by identity); and back.
  // They work also without plug-ins.
  static xkt::host::Value itemToHost(Interp& in, const Value& v);
  static Value itemToScript(const xkt::host::Value& v);
  // The members of the host's built-in objects (a FolderItem's, a
  // MemoryBlock's), by name: a host exception they raise becomes the
  // script's. They work also without plug-ins.
  static xkt::host::Value builtinCall(Interp& in, const xkt::host::Object& o, std::string_view method,
                                      std::initializer_list<xkt::host::Value> args = {});
  static xkt::host::Value builtinGet(Interp& in, const xkt::host::Object& o, std::string_view property);
  static void builtinSet(Interp& in, const xkt::host::Object& o, std::string_view property,
                         const xkt::host::Value& v);
  static void builtinAssign(Interp& in, const xkt::host::Object& o, std::string_view method,
                            std::initializer_list<xkt::host::Value> args, const xkt::host::Value& v);
  // A script object is going away: forget its plug-in part.
  static void detach(ScriptObj* o);

  // Compile time.
  HostClassInfo* findClass(const std::string& lname) const;
  const Type* typeOf(HostClassInfo* cls) const;
  const std::string& nameOf(HostClassInfo* cls) const;
  // A member of an instance (`self` null: of Me, a script object whose class
  // inherits `cls`). `args` null: no argument list was written.
  ExprP member(CompilerServices& cs, ExprP self, HostClassInfo* cls, const std::string& name,
               ExprList* args, bool store, const SrcLoc& loc);
  // Whether instances of `cls` have a property or method of that name.
  bool hasMember(HostClassInfo* cls, const std::string& name) const;
  // A shared method or constant of a class: T.name.
  ExprP shared(CompilerServices& cs, HostClassInfo* cls, const std::string& name, ExprList* args,
               bool store, const SrcLoc& loc);
  // New T(args) of a plug-in class.
  ExprP newInstance(CompilerServices& cs, HostClassInfo* cls, ExprList& args, const SrcLoc& loc);
  // Super.Constructor(args) in a script class whose base is a plug-in class.
  ExprP superConstructor(CompilerServices& cs, HostClassInfo* cls, ExprList& args, const SrcLoc& loc);
  // Whether `cls` or a base declares the event; fills its parameter types.
  bool event(CompilerServices& cs, HostClassInfo* cls, const std::string& lname,
             std::vector<const Type*>& params, const Type*& ret) const;
  // Prepares the run-time subclass for a script class with a plug-in base.
  bool prepareSubclass(CompilerServices& cs, ScriptClass* cls);

  // Run time.
  // Makes the plug-in part of a new script object (obj.host) and runs the
  // plug-in's Constructor chosen by `args` (empty: the default one).
  void attachInstance(Interp& in, Value& obj, std::vector<Value>& args, bool runConstructor);
  // Looks a member up at run time by name (Variant receivers).
  bool dynamicMember(Interp& in, const Value& obj, const std::string& lname, Value* args, int n,
                     bool parens, bool store, Value* assigned, Value& result);
  std::string exceptionMessage(Interp& in, const Value& exc);
  // AddHandler / RemoveHandler on a plug-in object (or a script object's
  // plug-in part): the delegate gets the object, then the event's arguments.
  // False when the object has no such event.
  bool attachHandler(Interp& in, const Value& obj, const std::string& lname, const Value& delegate, bool remove);
  void doEvents(Interp& in, double milliseconds);
  // Host timers (fired by the host's event loop, so by DoEvents); 0 when
  // there is no host.
  uint64_t addTimer(double milliseconds, std::function<void()> action, bool repeating);
  void removeTimer(uint64_t id);
  void setInterp(Interp* in);

  bool loaded() const { return impl_ != nullptr; }
  // Shown with an unknown name when no plug-in could be found (empty: some
  // were loaded, or none was asked for).
  std::string noPluginNote;
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

}  // namespace xkt::script
