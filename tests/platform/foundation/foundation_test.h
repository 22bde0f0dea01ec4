// Shared helpers of the Foundation / CoreFoundation tests.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

// Every test runs inside an autorelease pool of its own.
class FoundationTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = NSAutoreleasePool::alloc()->init(); }
  void TearDown() override { pool_->drain(); }

 private:
  NSAutoreleasePool* pool_ = nullptr;
};

inline std::string U(const NSString* s) { return s != nullptr ? s->stdString() : std::string("<nil>"); }
inline std::string U(CFStringRef s) { return U(static_cast<const NSString*>(s)); }
inline NSString* S(const char* utf8) { return NSString::stringWithUTF8String(utf8); }

// Runs fn and answers the name and reason of the NSException it raised
// ("<none>" when it raised nothing).
inline std::pair<std::string, std::string> raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (NSException* e) {
    return {U(e->name()), U(e->reason())};
  }
  return {"<none>", ""};
}
