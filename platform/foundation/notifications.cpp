// NSNotification and NSNotificationCenter.
#include <Foundation/Foundation.h>

#include <atomic>

// ---- NSNotification ---------------------------------------------------------

XKT_OBJC_CLASS_IMPL(NSNotification, NSObject,
                    {"initWithName:object:userInfo:", objc::imp<&NSNotification::initWithNameObjectUserInfo>()},
                    {"name", objc::imp<&NSNotification::name>()},
                    {"object", objc::imp<&NSNotification::object>()},
                    {"userInfo", objc::imp<&NSNotification::userInfo>()},
                    {"description", objc::imp<&NSNotification::description>()},
                    {"copy", objc::imp<&NSNotification::copy>()})

NSNotification::~NSNotification() = default;

// Hands back an autoreleased notification with no userInfo; a caller that wants it past the next
// pool drain must retain it.
NSNotification* NSNotification::notificationWithNameObject(NSString* name, id object) {
  return alloc()->initWithNameObjectUserInfo(name, object, nullptr)->autorelease();
}
NSNotification* NSNotification::notificationWithNameObjectUserInfo(NSString* name, id object,
                                                                   NSDictionary* userInfo) {
  return alloc()->initWithNameObjectUserInfo(name, object, userInfo)->autorelease();
}
// The name is copied, so later changes to a mutable string do not reach the notification, while
// userInfo is only retained. copy() answers a reference the caller owns, hence adopt: retaining it
// would leak one. A nil name is accepted here and refused on posting.
NSNotification* NSNotification::initWithNameObjectUserInfo(NSString* name, id object,
                                                           NSDictionary* userInfo) {
  name_ = Ref<NSString>::adopt(name ? name->copy() : nullptr);
  object_ = object;
  userInfo_ = Ref<NSDictionary>::retain(userInfo);
  return this;
}
NSString* NSNotification::name() const { return name_.get(); }
id NSNotification::object() const { return object_; }
NSDictionary* NSNotification::userInfo() const { return userInfo_.get(); }
NSString* NSNotification::description() const {
  return NSString::stringWithFormat(NSSTR("NSNotification name = %@; object = %@; userInfo = %@"),
                                    name_.get(), object_, userInfo_.get());
}
// Answers the same object with one more reference, which the caller owns and must release.
NSObject* NSNotification::copy() const { return const_cast<NSNotification*>(this)->retain(); }

// ---- NSNotificationCenter ---------------------------------------------------

namespace {

// The token answered by addObserverForNameObjectUsingBlock: the observer of
// its own registration, calling the function.
class XKTBlockObserver : public NSObject {
  XKT_OBJC_CLASS(XKTBlockObserver)
 public:
  // Reached by message send through the "fire:" entry in the class table below. With an empty
  // function it does nothing.
  void fire(NSNotification* note) {
    if (fn_) fn_(note);
  }
  std::function<void(NSNotification*)> fn_;

 protected:
  XKTBlockObserver() = default;
  ~XKTBlockObserver() override = default;
};

}  // namespace

XKT_OBJC_CLASS_IMPL(XKTBlockObserver, NSObject, {"fire:", objc::imp<&XKTBlockObserver::fire>()})

struct NSNotificationCenter::Registration {
  // A plain pointer, not retained: an observer added with a selector must be removed before it is
  // destroyed. For a block registration this is the same object as token, which does hold a
  // reference.
  id observer = nullptr;
  SEL selector = nullptr;
  Ref<NSString> name;     // nil: every name
  id object = nullptr;    // nil: any sender
  Ref<NSObject> token;    // the block observer kept alive by the center
  // Tells a post that is already under way about a removal. The post walks its own list without
  // the lock, so the flag has to be atomic.
  std::atomic<bool> removed{false};

  // Both filters must pass. With name "A" and a nil object, a post of "A" from any sender matches
  // and a post of "B" does not. Senders are compared by pointer, names by content.
  bool matches(NSString* n, id o) const {
    if (name && (n == nullptr || !name->isEqualToString(n))) return false;
    return object == nullptr || object == o;
  }
};

XKT_OBJC_CLASS_IMPL(NSNotificationCenter, NSObject,
                    {"addObserver:selector:name:object:",
                     objc::imp<&NSNotificationCenter::addObserverSelectorNameObject>()},
                    {"removeObserver:", objc::imp<&NSNotificationCenter::removeObserver>()},
                    {"removeObserver:name:object:", objc::imp<&NSNotificationCenter::removeObserverNameObject>()},
                    {"postNotification:", objc::imp<&NSNotificationCenter::postNotification>()},
                    {"postNotificationName:object:", objc::imp<&NSNotificationCenter::postNotificationNameObject>()},
                    {"postNotificationName:object:userInfo:",
                     objc::imp<&NSNotificationCenter::postNotificationNameObjectUserInfo>()})

NSNotificationCenter::~NSNotificationCenter() {
  // A post still in progress shares ownership of these records; marking them makes it skip the
  // observers it has not reached yet.
  for (auto& r : registrations_) r->removed = true;
}

NSNotificationCenter* NSNotificationCenter::defaultCenter() {
  // The function static is initialised once even when threads race here, and the center is made
  // immortal before any caller sees it.
  static NSNotificationCenter* center = [] {
    NSNotificationCenter* c = alloc();
    c->makeImmortal_();
    return c;
  }();
  return center;
}

// A nil observer is ignored, a nil selector raises. Duplicates are not merged: adding the same
// observer twice gives two registrations, so it receives each matching post twice. The record is
// filled in before the lock is taken, which keeps the string copy outside it.
void NSNotificationCenter::addObserverSelectorNameObject(id observer, SEL selector, NSString* name,
                                                         id object) {
  if (observer == nullptr) return;
  if (selector == nullptr)
    NSException::raise(NSInvalidArgumentException,
                       NSSTR("-[NSNotificationCenter addObserver:selector:name:object:]: nil selector"));
  auto r = std::make_shared<Registration>();
  r->observer = observer;
  r->selector = selector;
  r->name = Ref<NSString>::adopt(name ? name->copy() : nullptr);
  r->object = object;
  std::lock_guard<std::mutex> g(mutex_);
  registrations_.push_back(std::move(r));
}

id NSNotificationCenter::addObserverForNameObjectUsingBlock(NSString* name, id object,
                                                            std::function<void(NSNotification*)> block) {
  XKTBlockObserver* token = XKTBlockObserver::alloc();
  token->fn_ = std::move(block);
  auto r = std::make_shared<Registration>();
  r->observer = token;
  // Must be spelled exactly like the entry in the class table of XKTBlockObserver, or delivery
  // finds no method.
  r->selector = sel_registerName("fire:");
  r->name = Ref<NSString>::adopt(name ? name->copy() : nullptr);
  r->object = object;
  // Takes over the reference from alloc, so the registration owns the token. The pointer returned
  // is borrowed: it lasts while the registration does, unless the caller retains it.
  r->token = Ref<NSObject>::adopt(token);
  std::lock_guard<std::mutex> g(mutex_);
  registrations_.push_back(std::move(r));
  return token;
}

void NSNotificationCenter::removeObserver(id observer) {
  removeObserverNameObject(observer, nullptr, nullptr);
}

// A nil name or object here means "whichever", so removeObserver passes nil for both. A given
// filter has to equal the registered one: removing with name "A" leaves a registration made with a
// nil name in place, although that one also receives "A".
void NSNotificationCenter::removeObserverNameObject(id observer, NSString* name, id object) {
  if (observer == nullptr) return;
  // Tokens are released outside the lock (their release may post).
  std::vector<std::shared_ptr<Registration>> gone;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto keep = registrations_.begin();
    // Compacts in place and keeps the order of registration. Removing B from A, B, C moves B to
    // gone and C into the second slot; the erase below then drops the emptied tail. A survivor
    // moved onto itself is unchanged, as shared_ptr allows self-move.
    for (auto& r : registrations_) {
      const bool match = r->observer == observer &&
                         (name == nullptr || (r->name && r->name->isEqualToString(name))) &&
                         (object == nullptr || r->object == object);
      if (match) {
        r->removed = true;
        gone.push_back(std::move(r));
      } else {
        *keep++ = std::move(r);
      }
    }
    registrations_.erase(keep, registrations_.end());
  }
}

// Delivers synchronously on the calling thread, in the order of registration. Observers added
// during delivery are not told of this notification; those removed before their turn are skipped.
void NSNotificationCenter::postNotification(NSNotification* notification) {
  if (notification == nullptr)
    NSException::raise(NSInvalidArgumentException,
                       NSSTR("-[NSNotificationCenter postNotification:]: notification is nil"));
  NSString* name = notification->name();
  if (name == nullptr)
    NSException::raise(NSInvalidArgumentException,
                       NSSTR("-[NSNotificationCenter postNotification:]: notification name is nil"));
  std::vector<std::shared_ptr<Registration>> targets;
  {
    // Only the matching happens under the lock. Messages are sent after it is released, because an
    // observer may add, remove or post, and each of these locks the same non-recursive mutex.
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& r : registrations_)
      if (r->matches(name, notification->object())) targets.push_back(r);
  }
  // The notification stays alive for the whole delivery even if an observer
  // drains the pool it sits in.
  Ref<NSNotification> keep = Ref<NSNotification>::retain(notification);
  // The shared references in targets keep a block token alive while it runs, even if its function
  // removes that very token.
  for (const auto& r : targets) {
    if (r->removed.load()) continue;
    objc::send<void, NSNotification*>(r->observer, r->selector, notification);
  }
}

void NSNotificationCenter::postNotificationNameObject(NSString* name, id object) {
  postNotificationNameObjectUserInfo(name, object, nullptr);
}

void NSNotificationCenter::postNotificationNameObjectUserInfo(NSString* name, id object,
                                                              NSDictionary* userInfo) {
  if (name == nullptr)
    NSException::raise(NSInvalidArgumentException,
                       NSSTR("-[NSNotificationCenter postNotificationName:object:userInfo:]: name is nil"));
  // Owned here rather than autoreleased, so the notification goes away on return unless an
  // observer retained it.
  Ref<NSNotification> note =
      Ref<NSNotification>::adopt(NSNotification::alloc()->initWithNameObjectUserInfo(name, object, userInfo));
  postNotification(note.get());
}
