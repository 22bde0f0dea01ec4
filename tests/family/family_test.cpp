// The sibling plug-in's classes, through the host.
#include "fixtures.h"

#include <AppKit/NSImage.h>
#include <Foundation/NSAttributedString.h>
#include <Foundation/NSData.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSError.h>
#include <Foundation/NSString.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <unistd.h>

using namespace xkt::test;
using xkt::host::Object;
using xkt::host::Runtime;
using xkt::host::Value;

// Builds the sibling plug-in's objects through the host and checks them against the native objects
// they wrap. Some are made by class name with newInstance, others by the plug-in's own New
// functions, whose result AdoptObject takes over; Handle then leads back from a wrapper to its
// native object. FindInstance goes the other way, from native object to living wrapper. The
// environment is registered during static initialisation, because googletest must know it before
// the tests start; googletest also owns and deletes it.
static auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FamilyEnvironment);

namespace {

class FamilyTest : public BridgeTest {
 protected:
  // A 3 x 2 image as TIFF bytes.
  NSData* ImageBytes() {
    // alloc and init hand over one reference, which the Ref takes and drops on return. The pixels
    // are 3 * 2 * 4 = 24 bytes, four per pixel.
    Ref<NSImage> image = Ref<NSImage>::adopt(
        NSImage::alloc()->initWithRGBA_(std::vector<uint8_t>(3 * 2 * 4, 0x7f), 3, 2));
    return image->TIFFRepresentation();
  }
};

}  // namespace

TEST_F(FamilyTest, ExceptionsCarryMessageNameAndReason) {
  Object e = rt().newInstance("NSExceptionXKT");
  EXPECT_TRUE(e.isA("RuntimeException"));
  for (const char* property : {"Message", "Name", "Reason"}) {
    SCOPED_TRACE(property);
    EXPECT_EQ(e.get(property).toString(), "");
    e.set(property, Value::string(std::string("the ") + property));
    EXPECT_EQ(e.get(property).toString(), std::string("the ") + property);
    e.set(property, Value::string("replaced"));
    EXPECT_EQ(e.get(property).toString(), "replaced");
  }
}

TEST_F(FamilyTest, ErrorsReadTheirNativeError) {
  // The object comes before the key here, so looking up "why" later gives "because".
  NSDictionary* info = NSDictionary::dictionaryWithObjectForKey(NS("because"), NS("why"));
  NSError* error = NSError::errorWithDomainCodeUserInfo(NS("ProbeDomain"), 1012, info);
  Object wrapper = AdoptObject(NewNSErrorXKT(error));
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper.get("Handle").toInteger(), reinterpret_cast<intptr_t>(error));
  EXPECT_EQ(wrapper.call("domain"), Value::string("ProbeDomain"));
  EXPECT_EQ(wrapper.call("code"), Value::integer(1012));
  EXPECT_EQ(wrapper.call("localizedDescription").toString(), error->localizedDescription()->stdString());
  Value userInfo = wrapper.call("userInfo");
  ASSERT_TRUE(userInfo.object().isA("Dictionary"));
  EXPECT_EQ(userInfo.object().call("Value", {Value::string("why")}), Value::string("because"));

  // A wrapper without a native error answers defaults.
  Object empty = rt().newInstance("NSErrorXKT");
  EXPECT_EQ(empty.call("code"), Value::integer(0));
  EXPECT_EQ(empty.call("domain"), Value::string(""));
  // A missing dictionary reads as nil, while the number and the text fall back to 0 and an empty
  // string.
  EXPECT_TRUE(empty.call("userInfo").isNil());
}

TEST_F(FamilyTest, WrappersLeaveTheSharedRegistryWhenTheyGo) {
  NSError* error = NSError::errorWithDomainCodeUserInfo(NS("D"), 1, nil);
  // The count is compared with this starting value, not with a fixed number, because the
  // autoreleased error already has references of its own.
  NSUInteger retains = error->retainCount();
  {
    Object wrapper = AdoptObject(NewNSErrorXKT(error));
    EXPECT_EQ(FindInstance(error), wrapper.get());
  }
  // The wrapper's last reference went with the scope. An entry left behind would lead from the
  // native address to a dead host object.
  EXPECT_EQ(FindInstance(error), nullptr);
  EXPECT_EQ(error->retainCount(), retains);
}

TEST_F(FamilyTest, ImagesFromMemoryBlocksAndFiles) {
  NSData* bytes = ImageBytes();
  ASSERT_NE(bytes, nil);
  Object block = rt().newMemoryBlock(bytes->length());
  std::memcpy(rt().memoryBlockBytes(block).data(), bytes->bytes(), bytes->length());
  Object fromBlock = rt().newInstance("NSImageXKT", Args{Value(block)});
  EXPECT_EQ(fromBlock.call("width").toDouble(), 3);
  EXPECT_EQ(fromBlock.call("height").toDouble(), 2);
  auto* native = reinterpret_cast<NSObject*>(fromBlock.get("Handle").toInteger());
  ASSERT_NE(native, nil);
  EXPECT_EQ(FindInstance(native), fromBlock.get());

  // The process id keeps test runs in parallel from sharing one file.
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("xkt-image-" + std::to_string(getpid()) + ".tiff");
  ASSERT_TRUE(bytes->writeToFileAtomically(NS(file.c_str()), YES));
  Object item = rt().newFolderItem(file.string());
  Object fromFile = rt().newInstance("NSImageXKT", Args{Value(item)});
  EXPECT_EQ(fromFile.call("width").toDouble(), 3);
  std::filesystem::remove(file);

  // A file that does not exist still gives an object, with Handle 0 and width 0, rather than an
  // exception.
  Object missing = rt().newInstance("NSImageXKT", Args{Value(rt().newFolderItem("/nonexistent/x.png"))});
  EXPECT_EQ(missing.get("Handle").toInteger(), 0);
  EXPECT_EQ(missing.call("width").toDouble(), 0);
}

TEST_F(FamilyTest, AttributedStringsGiveTheirText) {
  Object s = rt().newInstance("NSAttributedStringXKT", Args{Value::string("styled text")});
  EXPECT_EQ(s.call("string"), Value::string("styled text"));
  auto* native = reinterpret_cast<NSAttributedString*>(s.get("Handle").toInteger());
  ASSERT_NE(native, nil);
  EXPECT_EQ(native->string()->stdString(), "styled text");
}

TEST_F(FamilyTest, GeometryFieldsLieInTheDataBlock) {
  Object rect = rt().newInstance("NSRectXKT");
  rect.set("x", Value::single(1));
  rect.set("y", Value::single(2));
  rect.set("width", Value::single(3));
  rect.set("height", Value::single(4));
  // The host wrote the fields as Single and GetNSRect reads them from the plug-in's side; small
  // whole numbers are exact in Single, so plain equality works.
  EXPECT_TRUE(NSEqualRects(GetNSRect(rect.get()), NSMakeRect(1, 2, 3, 4)));
  EXPECT_EQ(rect.dataBlock(), InstanceData(rect.get()));

  Object range = rt().newInstance("NSRangeXKT");
  // 4000000000 is above the signed 32-bit limit of 2147483647; a signed field would give
  // -294967296.
  range.set("location", Value::uint32(4000000000u));
  range.set("length", Value::uint32(2));
  EXPECT_EQ(GetNSRange(range.get()).location, 4000000000u);
  EXPECT_EQ(GetNSRange(range.get()).length, 2u);

  Object point = AdoptObject(NewNSPointXKT(NSMakePoint(5, 6)));
  EXPECT_EQ(point.get("y").toDouble(), 6);
  Object size = AdoptObject(NewNSSizeXKT(NSMakeSize(7, 8)));
  EXPECT_EQ(size.get("width").toDouble(), 7);
}
