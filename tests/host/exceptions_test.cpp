// Exceptions raised by plug-ins reach the C++ caller after the plug-in
// function returns; C++ exceptions that escape a plug-in become host errors.
#include "host_test_support.h"

namespace xkt::host::testing {
namespace {

class ExceptionsTest : public HostTest {};

TEST_F(ExceptionsTest, RaisedExceptionReachesTheCallerWithItsObject) {
  Object b = newBase();
  try {
    b.call("Fail", {Value::string("it broke")});
    FAIL() << "no exception";
  } catch (const ScriptException& e) {
    EXPECT_EQ(e.className(), "HostTestError");
    EXPECT_EQ(e.message(), "it broke");
    EXPECT_STREQ(e.what(), "HostTestError: it broke");
    EXPECT_TRUE(e.exception().isA("RuntimeException"));
    EXPECT_EQ(e.exception().refCount(), 1);  // the exception holds the only reference
  }
  // The next call starts clean.
  EXPECT_EQ(b.call("Add", {Value::integer(1), Value::integer(2)}), Value::integer(3));
}

TEST_F(ExceptionsTest, FailuresOfTheHostAndOfPluginsBecomeHostErrors) {
  struct Case {
    const char* method;
    const char* mentions;
  };
  const Case cases[] = {
      {"FailNotException", "no RuntimeException"},
      {"ThrowCpp", "boom"},
      {"ThrowInt", "int"},
      {"ThrowPlatform", "NSInvalidArgumentException: the platform refused"},
  };
  Object b = newBase();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    try {
      b.call(c.method);
      FAIL() << "no error";
    } catch (const ScriptException&) {
      FAIL() << "a host error was expected";
    } catch (const HostError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

TEST_F(ExceptionsTest, BuiltInClassesRaiseTheirExceptionsToo) {
  Object d = rt.newDictionary();
  try {
    d.call("Value", {Value::string("missing")});
    FAIL() << "no exception";
  } catch (const ScriptException& e) {
    EXPECT_EQ(e.className(), "KeyNotFoundException");
    EXPECT_NE(e.message().find("missing"), std::string::npos);
  }
  Object m = rt.newMemoryBlock(4);
  EXPECT_THROW(m.call("Byte", {Value::integer(4)}), ScriptException);
  EXPECT_EQ(m.call("Byte", {Value::integer(3)}), Value::integer(0));
}

TEST_F(ExceptionsTest, RaisedFromInsideAnotherHostCallIsPassedOnOnce) {
  // The plug-in's Fail runs inside the host's call of the event handler,
  // inside the host's call of Ask: it surfaces once, at the outermost call.
  Object b = newBase();
  int handled = 0;
  b.setEventHandler("Answer", [&](const Object& self, std::span<Value>) {
    try {
      self.call("Fail", {Value::string("inner")});
    } catch (const ScriptException& e) {
      ++handled;  // caught here, so it does not travel further
      EXPECT_EQ(e.message(), "inner");
    }
    return Value::string("fine");
  });
  EXPECT_EQ(b.call("Ask", {Value::string("q")}), Value::string("fine"));
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace xkt::host::testing
