// NSData / NSMutableData / CFData.
#include "foundation_test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// These tests check that byte buffers own their contents, change correctly in place, and survive a
// round trip through a file. Bytes are compared as whole vectors after each group of edits, and
// those edits build on one another. The file test works in a fresh temporary directory and removes
// it at the end.
class DataTest : public FoundationTest {};

TEST_F(DataTest, BytesAreCopied) {
  uint8_t raw[] = {1, 2, 3, 4, 5};
  NSData* d = NSData::dataWithBytesLength(raw, sizeof raw);
  // Changing the source afterwards shows that the data holds its own copy of the bytes.
  raw[0] = 99;
  EXPECT_EQ(5u, d->length());
  EXPECT_EQ(1, static_cast<const uint8_t*>(d->bytes())[0]);
  EXPECT_EQ(nullptr, NSData::data()->bytes());
  EXPECT_TRUE(d->isEqualToData(NSData::dataWithData(d)));
  EXPECT_EQ("<01020304 05>", U(d->description()));
  NSData* sub = d->subdataWithRange(NSMakeRange(1, 3));
  EXPECT_EQ((std::vector<uint8_t>{2, 3, 4}), sub->byteVector());
  // The range would end at 6, one past the five bytes.
  auto [name, reason] = raised([&] { d->subdataWithRange(NSMakeRange(3, 3)); });
  EXPECT_EQ("NSRangeException", name);
  EXPECT_EQ("*** -[NSData subdataWithRange:]: range {3, 3} exceeds data length 5", reason);
  // Copying immutable data returns the same object, yet the caller still owes a release for it.
  NSData* c = d->copy();
  EXPECT_EQ(d, c);
  c->release();
}

TEST_F(DataTest, MutableData) {
  NSMutableData* m = NSMutableData::dataWithLength(2);
  EXPECT_EQ((std::vector<uint8_t>{0, 0}), m->byteVector());
  m->appendBytesLength("ab", 2);
  m->appendData(NSData::dataWithBytesLength("c", 1));
  static_cast<uint8_t*>(m->mutableBytes())[0] = 'x';
  EXPECT_EQ((std::vector<uint8_t>{'x', 0, 'a', 'b', 'c'}), m->byteVector());
  // The source is the buffer being extended. Growing may move it, so the old bytes must stay
  // readable until they are copied.
  m->appendBytesLength(m->bytes(), m->length());  // part of itself
  EXPECT_EQ(10u, m->length());
  m->setLength(3);
  // Of x, 0, a the middle byte is replaced by two, so the tail moves up and the length becomes 4.
  m->replaceBytesInRangeWithBytesLength(NSMakeRange(1, 1), "ZZ", 2);
  EXPECT_EQ((std::vector<uint8_t>{'x', 'Z', 'Z', 'a'}), m->byteVector());
  m->resetBytesInRange(NSMakeRange(0, 2));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 'Z', 'a'}), m->byteVector());
  NSData* frozen = m->copy();
  m->setLength(0);
  EXPECT_EQ(4u, frozen->length());
  EXPECT_EQ(nullptr, dynamic_cast<const NSMutableData*>(frozen));
  frozen->release();

  CFMutableDataRef cf = CFDataCreateMutable(nullptr, 0);
  const UInt8 bytes[] = {9, 8, 7};
  CFDataAppendBytes(cf, bytes, 3);
  // Removing the 9 leaves 8, 7, which is also why the comparison with the full three bytes fails
  // below.
  CFDataDeleteBytes(cf, CFRangeMake(0, 1));
  EXPECT_EQ(2, CFDataGetLength(cf));
  EXPECT_EQ(8, CFDataGetBytePtr(cf)[0]);
  CFDataRef im = CFDataCreate(nullptr, bytes, 3);
  EXPECT_EQ(3, CFDataGetLength(im));
  EXPECT_EQ("NSInternalInconsistencyException",
            raised([&] { CFDataSetLength(const_cast<__CFData*>(im), 0); }).first);
  EXPECT_FALSE(CFEqual(im, cf));
  CFRelease(im);
  CFRelease(cf);
}

TEST_F(DataTest, Files) {
  char dir[] = "/tmp/xkt-data-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  NSString* path = NSString::stringWithFormat(NSSTR("%s/blob"), dir);
  // The leading zero byte shows that length is taken from the argument and not from a terminator.
  NSData* d = NSData::dataWithBytesLength("\0\1\2", 3);
  EXPECT_TRUE(d->writeToFileAtomically(path, YES));
  EXPECT_TRUE(d->isEqualToData(NSData::dataWithContentsOfFile(path)));
  // Overwrites the three-byte file without the atomic option. The old content must be cut off, or
  // the length would still be 3.
  EXPECT_TRUE(NSData::dataWithBytesLength("x", 1)->writeToFileAtomically(path, NO));
  EXPECT_EQ(1u, NSData::dataWithContentsOfFile(path)->length());
  EXPECT_EQ(nil, NSData::dataWithContentsOfFile(NSString::stringWithFormat(NSSTR("%s/none"), dir)));
  EXPECT_EQ(nil, NSData::dataWithContentsOfFile(NSString::stringWithUTF8String(dir)));  // a folder
  EXPECT_FALSE(d->writeToFileAtomically(NSSTR("/nonexistent-dir/x"), YES));
  // The file goes first because rmdir only removes an empty directory.
  unlink(path->UTF8String());
  rmdir(dir);
}

}  // namespace
