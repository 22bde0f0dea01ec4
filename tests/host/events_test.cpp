// Events: handlers written in C++ attached to an instance or to a class
// defined at run time, found by the plug-in through GetEventInstance and
// called with the event's C signature.
#include "host_test_support.h"

namespace xkt::host::testing {
namespace {

class EventsTest : public HostTest {};

TEST_F(EventsTest, WithoutAHandlerThePluginSkipsTheEvent) {
  Object b = newBase();
  EXPECT_EQ(b.call("Fire", {Value::integer(1)}), Value::boolean(false));
  EXPECT_EQ(b.call("Ask", {Value::string("q")}), Value::string(""));
  EXPECT_EQ(b.call("Measure", {Value::real(1), Value::single(1)}), Value::real(-1));
}

TEST_F(EventsTest, InstanceHandlerReceivesTheEventsArguments) {
  Object b = newBase();
  int calls = 0;
  b.setEventHandler("Fired", [&](const Object& self, std::span<Value> a) {
    ++calls;
    EXPECT_EQ(self, b);
    EXPECT_EQ(self.refCount(), 3);  // b, the plug-in's lock around the call, self
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], Value::integer(-3));
    EXPECT_EQ(a[1], Value::boolean(false));
    Array names = a[2].array();
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names.at(1), Value::string("name1"));
    return Value();
  });
  EXPECT_EQ(b.call("Fire", {Value::integer(-3)}), Value::boolean(true));
  EXPECT_EQ(calls, 1);
  // Another instance of the class has no handler.
  EXPECT_EQ(newBase().call("Fire", {Value::integer(1)}), Value::boolean(false));
  b.clearEventHandler("Fired");
  EXPECT_EQ(b.call("Fire", {Value::integer(1)}), Value::boolean(false));
}

TEST_F(EventsTest, HandlerResultsGoBackToThePlugin) {
  Object b = newBase();
  b.setEventHandler("Answer", [](const Object&, std::span<Value> a) {
    return Value::string("re: " + a[0].toString());
  });
  b.setEventHandler("Measured", [](const Object&, std::span<Value> a) {
    return Value::real(a[0].toDouble() * 10 + a[1].toDouble());
  });
  EXPECT_EQ(b.call("Ask", {Value::string("why")}), Value::string("re: why"));
  EXPECT_EQ(b.call("Measure", {Value::real(1.5), Value::single(0.25f)}), Value::real(15.25));
}

TEST_F(EventsTest, SubclassDefinedAtRunTimeImplementsTheEvent) {
  static Class sub = rt.defineSubclass("ScriptedBase", "HostTestBase");
  static int calls = 0;
  sub.setEventHandler("Fired", [](const Object& self, std::span<Value> a) {
    ++calls;
    EXPECT_EQ(self.className(), "ScriptedBase");
    EXPECT_EQ(a[0], Value::integer(2));
    return Value();
  });
  Object s = sub.newInstance();
  EXPECT_TRUE(s.isA("HostTestBase"));
  EXPECT_EQ(s.get("Counter"), Value::int32(7));  // the base's constructor ran
  EXPECT_EQ(s.dataBlock(), static_cast<void*>(reinterpret_cast<char*>(s.get()) + 24));
  EXPECT_EQ(s.call("Fire", {Value::integer(2)}), Value::boolean(true));
  EXPECT_EQ(calls, 1);
  // An instance handler comes before the class's.
  bool instance = false;
  s.setEventHandler("Fired", [&](const Object&, std::span<Value>) {
    instance = true;
    return Value();
  });
  s.call("Fire", {Value::integer(2)});
  EXPECT_TRUE(instance);
  EXPECT_EQ(calls, 1);
  // Instances of the plug-in class itself are not affected.
  EXPECT_EQ(newBase().call("Fire", {Value::integer(2)}), Value::boolean(false));
  EXPECT_THROW(rt.defineSubclass("ScriptedBase", "HostTestBase"), HostError);
  EXPECT_THROW(sub.setEventHandler("NoSuchEvent", nullptr), HostError);
}

TEST_F(EventsTest, ExceptionsFromHandlersReachTheCaller) {
  Object b = newBase();
  b.setEventHandler("Answer", [](const Object& self, std::span<Value>) -> Value {
    self.call("Fail", {Value::string("from the handler")});  // raises: ScriptException here
    ADD_FAILURE() << "not reached";
    return Value();
  });
  try {
    b.call("Ask", {Value::string("q")});
    FAIL() << "no exception";
  } catch (const ScriptException& e) {
    EXPECT_EQ(e.className(), "HostTestError");
    EXPECT_EQ(e.message(), "from the handler");
  }
  b.setEventHandler("Answer", [](const Object&, std::span<Value>) -> Value {
    throw std::runtime_error("handler broke");
  });
  EXPECT_THROW(b.call("Ask", {Value::string("q")}), HostError);
  // Nothing stays pending: the next call is clean.
  b.clearEventHandler("Answer");
  EXPECT_NO_THROW(b.call("Ask", {Value::string("q")}));
}

TEST_F(EventsTest, GetEventInstanceAnswersNullForStrangers) {
  auto get = reinterpret_cast<void* (*)(REALobjectStruct*, uintptr_t)>(rt.resolve("GetEventInstance"));
  REALclassDefinition* rec = pluginRecord("HostTestBase");
  Object widget = rt.newInstance("HostTestWidget");
  widget.set("Handle", Value::integer(1));
  Object b = newBase();
  b.setEventHandler("Fired", [](const Object&, std::span<Value>) { return Value(); });
  EXPECT_NE(get(b.get(), rec->events[0].slot), nullptr);
  EXPECT_EQ(get(b.get(), rec->events[1].slot), nullptr);        // no handler for that event
  EXPECT_EQ(get(widget.get(), rec->events[0].slot), nullptr);   // not of the event's class
  EXPECT_EQ(get(b.get(), 0), nullptr);
  EXPECT_EQ(get(b.get(), 1u << 20), nullptr);
  EXPECT_EQ(get(nullptr, rec->events[0].slot), nullptr);
}

}  // namespace
}  // namespace xkt::host::testing
