// Calls from declarations: accessors, overloads, floating point arguments,
// ByRef, arrays, the assignment form, constructors and shared methods.
#include "host_test_support.h"

#include <cstring>

namespace xkt::host::testing {
namespace {

// Checks that the host turns the declarations in the test plug-in's class records into correct
// native calls. The tests go in by name through Object and Runtime, or through prepared Property
// and Method handles, and compare the result with expected values, raw instance memory or
// reference counts. Arguments travel in a vector that the callee may change, so ByRef results are
// read back from the vector passed in. Calls the host refuses end in HostError.
class CallsTest : public HostTest {};

TEST_F(CallsTest, StandardAccessorsReadAndWriteTheDataBlock) {
  // read is kept apart from set because a value comes back in the property's type: Integer 12 goes
  // into Counter and returns as Int32 12.
  struct Case {
    const char* property;
    Value set;
    Value read;
    size_t offset;
  };
  // The offsets follow C alignment: Counter and Ratio take four bytes each at 8 and 12, Precise
  // starts at 16, and Title, a pointer, at 32 after the one-byte Enabled at 24. 1 << 40 needs more
  // than 32 bits, so a shortened write to Handle would show.
  const Case cases[] = {
      {"Handle", Value::integer(int64_t{1} << 40), Value::integer(int64_t{1} << 40), 0},
      {"Counter", Value::int32(-5), Value::int32(-5), 8},
      {"Counter", Value::integer(12), Value::int32(12), 8},  // numbers convert to the type
      {"Ratio", Value::single(1.5f), Value::single(1.5f), 12},
      {"Precise", Value::real(2.25), Value::real(2.25), 16},
      {"Enabled", Value::boolean(true), Value::boolean(true), 24},
      {"Title", Value::string("h\xC3\xA9llo"), Value::string("h\xC3\xA9llo"), 32},
  };
  Object b = newBase();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    b.set(c.property, c.set);
    EXPECT_EQ(b.get(c.property), c.read);
    const char* field = static_cast<const char*>(b.dataBlock()) + c.offset;
    // The width comes from the value read, not the one set. Counter set from an Integer still
    // fills four bytes, and reading eight would take in Ratio as well.
    switch (c.read.kind()) {
      case Value::Kind::Integer: {
        long v;
        std::memcpy(&v, field, sizeof v);
        EXPECT_EQ(v, c.read.toInteger());
        break;
      }
      case Value::Kind::Int32: {
        int32_t v;
        std::memcpy(&v, field, sizeof v);
        EXPECT_EQ(v, c.read.toInteger());
        break;
      }
      case Value::Kind::Single: {
        float v;
        std::memcpy(&v, field, sizeof v);
        EXPECT_EQ(v, c.read.toDouble());
        break;
      }
      case Value::Kind::Double: {
        double v;
        std::memcpy(&v, field, sizeof v);
        EXPECT_EQ(v, c.read.toDouble());
        break;
      }
      case Value::Kind::Boolean:
        EXPECT_EQ(*field, 1);
        break;
      case Value::Kind::String: {
        REALstringStruct* s;
        std::memcpy(&s, field, sizeof s);
        EXPECT_EQ(s, c.set.rawString());  // the host holds the very string, locked
        // One reference belongs to the case's value, one to the property and one to the handle
        // made here.
        EXPECT_EQ(String::retain(s).refCount(), 3);
        break;
      }
      default:
        FAIL();
    }
  }
  // Numbers convert among themselves, but an Integer does not become a Boolean or a String.
  EXPECT_THROW(b.set("Enabled", Value::integer(1)), HostError);
  EXPECT_THROW(b.set("Title", Value::integer(1)), HostError);
}

TEST_F(CallsTest, AccessorFunctionsGetTheirParameter) {
  Object b = newBase();
  b.set("Note", Value::string("memo"));  // getter and setter read the field at their parameter
  EXPECT_EQ(b.get("Note"), Value::string("memo"));
  EXPECT_EQ(b.get("Doubled"), Value::integer(14));  // the constructor set Counter to 7
  EXPECT_THROW(b.set("Doubled", Value::integer(1)), HostError);
  EXPECT_THROW(b.get("NoSuchProperty"), HostError);
  Property p = b.cls().property("Counter");
  ASSERT_TRUE(p);
  p.set(b, Value::int32(3));
  EXPECT_EQ(p.get(b), Value::int32(3));
  // A handle found on one class refuses an object that is not of that class.
  EXPECT_THROW(p.get(rt.newInstance("HostTestWidget")), HostError);
}

TEST_F(CallsTest, OverloadChosenByCountAndKinds) {
  struct Case {
    const char* className;
    std::vector<Value> args;
    Value result;
  };
  // Equal counts are told apart by kind. Two Int32 values widen to the Integer form, 2 + 3 = 5,
  // and a Double with an Integer takes the Double form, 1.5 + 2 = 3.5. For the single argument 5
  // the base answers 12 and the derived class 1005, so the result shows which one ran.
  const Case cases[] = {
      {"HostTestBase", {Value::integer(2), Value::integer(3)}, Value::integer(5)},
      {"HostTestBase", {Value::real(1.5), Value::real(2.25)}, Value::real(3.75)},
      {"HostTestBase", {Value::string("a"), Value::string("b")}, Value::string("ab")},
      {"HostTestBase", {Value::integer(5)}, Value::integer(12)},
      {"HostTestBase", {Value::int32(2), Value::int32(3)}, Value::integer(5)},
      {"HostTestBase", {Value::real(1.5), Value::integer(2)}, Value::real(3.5)},
      {"HostTestDerived", {Value::integer(5)}, Value::integer(1005)},  // overridden
      {"HostTestDerived", {Value::integer(2), Value::integer(3)}, Value::integer(5)},  // inherited
  };
  for (const Case& c : cases) {
    Object o = rt.newInstance(c.className);
    // call and invoke take arguments they may write to, and the cases are const, so a copy is
    // passed.
    std::vector<Value> a = c.args;
    SCOPED_TRACE(std::string(c.className) + " " + std::to_string(a.size()));
    EXPECT_EQ(o.call("add", a), c.result);
    Method m = o.cls().method("Add", a);
    ASSERT_TRUE(m);
    EXPECT_EQ(m.invoke(o, a), c.result);
  }
  Object b = newBase();
  EXPECT_THROW(b.call("Add", {Value::boolean(true)}), HostError);
  // A String and an Integer fit none of the two-argument forms, since neither converts to the
  // other.
  EXPECT_THROW(b.call("Add", {Value::string("a"), Value::integer(1)}), HostError);
  EXPECT_THROW(b.call("Add"), HostError);
  EXPECT_THROW(b.call("NoSuchMethod", {}), HostError);
  EXPECT_THROW(Object().call("Add", {Value::integer(1)}), HostError);
}

TEST_F(CallsTest, SingleAndDoubleArgumentsAndResults) {
  // Mix's result shows each argument in its own decimal place: 1 + 2 * 10 + 3 * 100 + 4 * 1000 + 5
  // * 10000 = 54321. Two arguments swapped would swap digits.
  Object b = newBase();
  // Integers and reals interleaved: each reaches its own register.
  EXPECT_EQ(b.call("Mix", {Value::int32(1), Value::single(2), Value::real(3), Value::integer(4), Value::single(5)}),
            Value::real(54321));
  EXPECT_EQ(b.call("Half", {Value::single(3)}), Value::single(1.5f));
  EXPECT_EQ(b.call("Half", {Value::real(5)}), Value::single(2.5f));  // converted to Single
  EXPECT_EQ(rt.callShared("HostTestBase", "Twice", {Value::real(1.25)}), Value::real(2.5));
}

TEST_F(CallsTest, ByRefArgumentsReceiveWhatThePluginStored) {
  Object b = newBase();
  auto a = args({Value::integer(1), Value::integer(2)});
  b.call("Swap", a);
  EXPECT_EQ(a[0], Value::integer(2));
  EXPECT_EQ(a[1], Value::integer(1));

  auto bump = args({Value::string("x"), Value::real(1.5), Value::boolean(false)});
  b.call("Bump", bump);
  EXPECT_EQ(bump[0], Value::string("x!"));
  EXPECT_EQ(bump[1], Value::real(3));
  EXPECT_EQ(bump[2], Value::boolean(true));
  EXPECT_EQ(bump[0].stringHandle().refCount(), 2);  // the variable's and this handle's

  auto err = args({Value()});
  EXPECT_EQ(b.call("MakeError", err), Value::boolean(true));
  ASSERT_TRUE(err[0].isObject());
  EXPECT_EQ(err[0].object().className(), "HostTestError");
  // Taken while the first error is alive: the next call frees one object and makes one, so the
  // count must end where it was.
  const size_t live = Runtime::liveObjectCount();
  b.call("MakeError", err);  // the plug-in gives back the old one and stores a new one
  EXPECT_EQ(Runtime::liveObjectCount(), live);
  EXPECT_EQ(err[0].object().refCount(), 2);
}

TEST_F(CallsTest, ArrayParametersAndResults) {
  Object b = newBase();
  Array ints = Array::create(ElementType::Integer);
  for (int i = 1; i <= 3; ++i) ints.append(Value::integer(i));
  EXPECT_EQ(b.call("Sum", {Value(ints)}), Value::integer(6));

  Array int32s = Array::create(ElementType::Int32);
  for (int i = 7; i <= 9; ++i) int32s.append(Value::int32(i));
  // 7 + 8 + 9 = 24, which needs the elements to lie four bytes apart.
  EXPECT_EQ(b.call("SumInt32", {Value(int32s)}), Value::integer(24));  // storage read directly

  Array doubles = Array::create(ElementType::Double);
  doubles.append(Value::real(0.5));
  doubles.append(Value::real(0.25));
  EXPECT_EQ(b.call("SumDoubles", {Value(doubles)}), Value::real(0.75));

  Array parts = Array::create(ElementType::String);
  for (const char* s : {"a", "b", "c"}) parts.append(Value::string(s));
  EXPECT_EQ(b.call("Join", {Value(parts), Value::string("-")}), Value::string("a-b-c"));

  Value names = b.call("Names", {Value::integer(3)});
  ASSERT_TRUE(names.isArray());
  Array n = names.array();
  EXPECT_EQ(n.elementType(), ElementType::String);
  // ubound is the last index, so three names give 2.
  ASSERT_EQ(n.ubound(), 2);
  EXPECT_EQ(n.at(2), Value::string("name2"));
  EXPECT_EQ(n.at(0).stringHandle().refCount(), 3);  // the array's, the value's, the handle's

  Array kids = b.call("Children", {Value::integer(2)}).array();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids.at(1).object().className(), "HostTestDerived");
  // 1 instead of the constructor's 7 shows a value set after construction.
  EXPECT_EQ(kids.at(1).object().get("Counter"), Value::int32(1));
  kids.append(Value());
  EXPECT_EQ(b.call("CountObjects", {Value(kids)}), Value::integer(2));  // the nil element is skipped

  EXPECT_THROW(b.call("Sum", {Value(parts)}), HostError);  // an array of another type
  EXPECT_EQ(b.call("Sum", {Value()}), Value::integer(0));   // nil for an array
}

TEST_F(CallsTest, AssignmentFormThroughSetterAndAssignsParameter) {
  Object b = newBase();
  auto index = args({Value::integer(3)});
  b.assign("Label", index, Value::string("x"));  // the method's setter
  // 3 is the index, so the leading argument reached the setter ahead of the assigned text.
  EXPECT_EQ(b.get("Counter"), Value::int32(3));
  EXPECT_EQ(b.call("Label", {Value::integer(4)}), Value::string("4:x"));

  auto counter = args({Value::string("counter")});
  b.assign("Value", counter, Value::integer(55));  // a method declared with Assigns
  EXPECT_EQ(b.get("Counter"), Value::int32(55));
  auto other = args({Value::string("other")});
  b.assign("Value", other, Value::integer(9));
  EXPECT_EQ(b.get("Handle"), Value::integer(9));

  EXPECT_THROW(b.call("Value", {Value::string("counter")}), HostError);  // no plain form
  EXPECT_THROW(b.assign("Add", index, Value::integer(1)), HostError);    // no assignment form
  EXPECT_THROW(b.assign("Label", index, Value::integer(1)), HostError);  // assigned value of another type
}

TEST_F(CallsTest, ConstructorOverloadChosenByArguments) {
  struct Case {
    std::vector<Value> args;
    const char* title;
  };
  const Case cases[] = {
      {{}, "anonymous"},
      {{Value::string("Ann")}, "Ann"},
      {{Value::string("Ann"), Value::string("Lee")}, "Lee, Ann"},
  };
  for (const Case& c : cases) {
    std::vector<Value> a = c.args;
    // The counter runs on through the process, so the test looks at the difference.
    const long before = pluginExport<long (*)(const char*)>("XKTTestPluginCounter")("constructed");
    Object o = rt.newInstance("HostTestDerived", a);
    EXPECT_EQ(o.get("Title"), Value::string(c.title));
    EXPECT_EQ(o.get("Counter"), Value::int32(7));  // the record constructor ran, once
    EXPECT_EQ(pluginExport<long (*)(const char*)>("XKTTestPluginCounter")("constructed"), before + 1);
  }
  auto bad = args({Value::integer(1)});
  // An Integer fits no String constructor, and the host does not fall back to the form without
  // arguments.
  EXPECT_THROW(rt.newInstance("HostTestDerived", bad), HostError);
  EXPECT_THROW(rt.newInstance("HostTestBase", bad), HostError);  // no Constructor at all
  EXPECT_THROW(rt.newInstance("NoSuchClass"), HostError);
}

TEST_F(CallsTest, DestructorsRunMostDerivedFirstAtTheLastReference) {
  auto order = pluginExport<const char* (*)()>("XKTTestPluginDestructionOrder");
  // Copied into a string because the exported text may change when the plug-in records more
  // destructions.
  const std::string before = order();
  {
    Object o = rt.newInstance("HostTestOwnData");
    Object copy = o;
    EXPECT_EQ(o.refCount(), 2);
    o = Object();
    EXPECT_EQ(std::string(order()), before);  // still referenced
  }
  // The derived part goes first, while the base data it may rely on is still there.
  EXPECT_EQ(std::string(order()), before + "own;base;");
}

TEST_F(CallsTest, SharedMethodsAndPreparedHandles) {
  // The temporary Value is gone at the end of this statement, which leaves o with the one
  // reference checked below.
  Object o = rt.callShared("HostTestBase", "Create", {Value::int32(5)}).object();
  ASSERT_TRUE(o);
  EXPECT_EQ(o.refCount(), 1);  // the result's reference went to the caller
  EXPECT_EQ(o.get("Counter"), Value::int32(5));
  // The sample serves to pick the overload; the handle is later invoked with 4, giving 8.
  const std::vector<Value> sample{Value::real(1)};
  Method twice = rt.findClass("HostTestBase").sharedMethod("twice", sample);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice.isShared());
  auto a = args({Value::real(4)});
  EXPECT_EQ(twice.invoke(Object(), a), Value::real(8));
  EXPECT_THROW(rt.callShared("HostTestBase", "NoSuchShared"), HostError);
}

}  // namespace
}  // namespace xkt::host::testing
