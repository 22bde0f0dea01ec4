// NSDictionary / NSMutableDictionary: key-value collections. The same
// objects are CFDictionaryRef / CFMutableDictionaryRef
// (CoreFoundation/CFDictionary.h); one hash table, parameterised by the key
// and value callbacks, serves both.
//
// Selector to C++ name: dictionaryWithObject:forKey: ->
// dictionaryWithObjectForKey(id object, id key), dictionaryWithObjects:forKeys:count:
// -> dictionaryWithObjectsForKeysCount(const id* objects, const id* keys, n),
// dictionaryWithObjectsAndKeys: (nil-terminated, object first) ->
// dictionaryWithObjectsAndKeys(id firstObject, ...), dictionaryWithObjects:forKeys:
// -> dictionaryWithObjectsForKeys(NSArray*, NSArray*), setObject:forKey: ->
// setObjectForKey(id object, id key). mutableCopy answers NSObject* (an
// NSMutableDictionary): cast it.
//
// Dictionaries made here (not through CFDictionaryCreate with callbacks of
// your own) find keys by isEqual:/hash, COPY keys with copy (so a mutable
// string key is frozen) and retain values. objectForKey answers a borrowed
// value. allKeys / allValues / keyEnumerator / description follow insertion
// order. copy of an immutable dictionary is the dictionary retained.
//
// Errors (NSInvalidArgumentException):
//   "*** -[__NSDictionaryM setObject:forKey:]: key cannot be nil"
//   "*** -[__NSDictionaryM setObject:forKey:]: object cannot be nil (key: KEY)"
//   "*** -[__NSDictionaryM removeObjectForKey:]: key cannot be nil"
//   "*** -[NSDictionary initWithObjects:forKeys:count:]: attempt to insert nil
//    object from objects[N]" (or "nil key from keys[N]")
// description: "{\n    key = value;\n}" ("{\n}" when empty), quoting as NSArray.
#pragma once

#include <CoreFoundation/CFDictionary.h>
#include <Foundation/NSObject.h>

#include <cstdarg>
#include <functional>

class NSArray;
class NSEnumerator;
class NSString;
struct XktDictionaryTable;

class XKT_EXPORT NSDictionary : public __CFDictionary {
  XKT_OBJC_CLASS(NSDictionary)
 public:
  static NSDictionary* dictionary();
  static NSDictionary* dictionaryWithObjectForKey(id object, id key);
  static NSDictionary* dictionaryWithObjectsForKeysCount(const id* objects, const id* keys,
                                                         NSUInteger count);
  static NSDictionary* dictionaryWithObjectsAndKeys(id firstObject, ...);
  static NSDictionary* dictionaryWithObjectsForKeys(NSArray* objects, NSArray* keys);
  static NSDictionary* dictionaryWithDictionary(NSDictionary* other);

  NSDictionary* init();
  NSDictionary* initWithDictionary(NSDictionary* other);
  NSDictionary* initWithObjectsForKeysCount(const id* objects, const id* keys, NSUInteger count);
  NSDictionary* initWithObjectsAndKeys(id firstObject, ...);

  NSUInteger count() const noexcept;
  // nil when absent (or key nil).
  id objectForKey(id key) const;
  NSArray* allKeys() const;
  NSArray* allValues() const;
  // Keys whose value isEqual: anObject.
  NSArray* allKeysForObject(id anObject) const;
  NSEnumerator* keyEnumerator() const;
  NSEnumerator* objectEnumerator() const;
  BOOL isEqualToDictionary(NSDictionary* other) const;
  // C++: calls fn for each entry in insertion order. fn must not change the
  // dictionary.
  void forEach(const std::function<void(id key, id value)>& fn) const;

  NSString* description() const override;
  BOOL isEqual(const NSObject* other) const override;
  NSUInteger hash() const override;  // the count
  NSDictionary* copy() const override;
  NSObject* mutableCopy() const override;

  // ---- The CF layer (CFDictionary.h); keys and values are raw pointers
  // handled by the callbacks.
  const CFDictionaryKeyCallBacks& keyCallBacks_() const noexcept;
  const CFDictionaryValueCallBacks& valueCallBacks_() const noexcept;
  // Only while empty. NULL means identity callbacks.
  void setCallBacks_(const CFDictionaryKeyCallBacks* keyCallBacks,
                     const CFDictionaryValueCallBacks* valueCallBacks);
  bool getValue_(const void* key, const void** value) const;
  enum class SetMode { set, add, replace };
  void setValue_(const void* key, const void* value, SetMode mode);
  void removeValue_(const void* key);
  void removeAll_();
  void reserve_(NSUInteger capacity);
  void applyFunction_(CFDictionaryApplierFunction applier, void* context) const;
  bool containsValue_(const void* value) const;
  NSString* descriptionWithIndent_(unsigned level) const;

 protected:
  NSDictionary();
  ~NSDictionary() override;
  // Copies entries and callbacks of other (which may be this class or not).
  void copyFrom_(const NSDictionary* other);

 private:
  XktDictionaryTable* table_;
};

class XKT_EXPORT NSMutableDictionary : public NSDictionary {
  XKT_OBJC_CLASS(NSMutableDictionary)
 public:
  static NSMutableDictionary* dictionary();
  static NSMutableDictionary* dictionaryWithCapacity(NSUInteger numItems);
  static NSMutableDictionary* dictionaryWithObjectForKey(id object, id key);
  static NSMutableDictionary* dictionaryWithObjectsAndKeys(id firstObject, ...);
  static NSMutableDictionary* dictionaryWithDictionary(NSDictionary* other);

  NSMutableDictionary* init();
  NSMutableDictionary* initWithCapacity(NSUInteger numItems);
  NSMutableDictionary* initWithDictionary(NSDictionary* other);

  // The key is copied (copy), the object retained; an existing equal key
  // keeps its original key object and gets the new value.
  void setObjectForKey(id anObject, id aKey);
  void removeObjectForKey(id aKey);
  void removeAllObjects();
  void removeObjectsForKeys(NSArray* keyArray);
  void addEntriesFromDictionary(NSDictionary* otherDictionary);
  void setDictionary(NSDictionary* otherDictionary);

 protected:
  NSMutableDictionary() = default;
  ~NSMutableDictionary() override;
};
