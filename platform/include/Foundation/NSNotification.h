// NSNotification and NSNotificationCenter: synchronous broadcast of named
// notifications to registered observers.
//
// Name mapping: selectors lose their colons and join keywords in camel case:
//   -addObserver:selector:name:object:      -> addObserverSelectorNameObject(obs, sel, name, obj)
//   -removeObserver:name:object:            -> removeObserverNameObject(obs, name, obj)
//   -postNotificationName:object:userInfo:  -> postNotificationNameObjectUserInfo(name, obj, info)
//   +notificationWithName:object:userInfo:  -> static notificationWithNameObjectUserInfo(...)
//   -addObserverForName:object:queue:usingBlock: (queue always nil)
//                                           -> addObserverForNameObjectUsingBlock(name, obj, fn)
//
// Delivery is synchronous, on the posting thread, in registration order,
// through the runtime's dynamic send (the observer's class must list the
// selector, which takes one NSNotification*). Observers and objects are not
// retained: remove an observer before it goes away. An observer removed
// while a notification is being delivered (by an earlier observer, on the
// same thread) is not called for it any more. Registration and removal are
// thread-safe; no lock is held while observers run.
#pragma once

#include <Foundation/NSObject.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class NSString;
class NSDictionary;

class XKT_EXPORT NSNotification : public NSObject {
  XKT_OBJC_CLASS(NSNotification)
 public:
  static NSNotification* notificationWithNameObject(NSString* name, id object);
  static NSNotification* notificationWithNameObjectUserInfo(NSString* name, id object,
                                                           NSDictionary* userInfo);
  // Owned by the caller. The name is copied, userInfo retained, object not.
  NSNotification* initWithNameObjectUserInfo(NSString* name, id object, NSDictionary* userInfo);

  NSString* name() const;
  id object() const;
  NSDictionary* userInfo() const;

  // "NSNotification name = X; object = ...; userInfo = ..."
  NSString* description() const override;
  // Immutable: copy answers self retained.
  NSObject* copy() const override;

 protected:
  NSNotification() = default;
  ~NSNotification() override;

 private:
  Ref<NSString> name_;
  id object_ = nullptr;
  Ref<NSDictionary> userInfo_;
};

class XKT_EXPORT NSNotificationCenter : public NSObject {
  XKT_OBJC_CLASS(NSNotificationCenter)
 public:
  // The process-wide center.
  static NSNotificationCenter* defaultCenter();

  // nil name: every name; nil object: any sender. Registering twice gives
  // two deliveries.
  void addObserverSelectorNameObject(id observer, SEL selector, NSString* name, id object);
  // Block form: answers a token object owned by the center (pass it to
  // removeObserver to end the registration).
  id addObserverForNameObjectUsingBlock(NSString* name, id object,
                                        std::function<void(NSNotification*)> block);
  // Every registration of the observer.
  void removeObserver(id observer);
  // Registrations of the observer matching name and object; nil matches any.
  void removeObserverNameObject(id observer, NSString* name, id object);

  // A nil notification or name raises NSInvalidArgumentException.
  void postNotification(NSNotification* notification);
  void postNotificationNameObject(NSString* name, id object);
  void postNotificationNameObjectUserInfo(NSString* name, id object, NSDictionary* userInfo);

 protected:
  NSNotificationCenter() = default;
  ~NSNotificationCenter() override;

 private:
  struct Registration;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Registration>> registrations_;
};
