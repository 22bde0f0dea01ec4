// NSData / NSMutableData: byte buffers, files.
#include "foundation/foundation_private.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Raises unless the range lies within the data; it may end exactly at the length. With 5 bytes {5,
// 0} passes and {4, 2} raises. The class and selector names go into the message alone.
void checkRange(const NSData* d, const char* cls, const char* sel, NSRange r) {
  if (NSMaxRange(r) > d->length())
    xkt::fnd::raise(NSRangeException, "*** -[%s %s]: range {%u, %u} exceeds data length %lu", cls, sel,
                    r.location, r.length, static_cast<unsigned long>(d->length()));
}

// Reads the whole file into out and reports failure through errno. A read error partway leaves the
// bytes read so far in out, so callers should not use it after false.
bool readFile(NSString* path, std::vector<uint8_t>& out) {
  if (path == nil) {
    errno = ENOENT;
    return false;
  }
  int fd = ::open(path->fileSystemRepresentation(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Opening a directory for reading succeeds, so it has to be turned away here, with EISDIR.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    // close may change errno, so the first error is put back for the caller.
    errno = e;
    return false;
  }
  out.clear();
  uint8_t buf[65536];
  // Reads until end of file and not up to the size from fstat, so a file whose reported size is
  // off is still read to its end.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

// A write may accept fewer bytes than asked, so it goes on from where the last one stopped: if 6
// of 10 are taken, the next call starts at p + 6 with 4 left. An interrupted call is repeated, and
// n of 0 succeeds without writing.
bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// --------------------------------------------------------------- NSData

XKT_OBJC_CLASS_IMPL(NSData, NSObject,
                    {"init", objc::imp<&NSData::init>()},
                    {"initWithBytes:length:", objc::imp<&NSData::initWithBytesLength>()},
                    {"initWithData:", objc::imp<&NSData::initWithData>()},
                    {"initWithContentsOfFile:", objc::imp<&NSData::initWithContentsOfFile>()},
                    {"bytes", objc::imp<&NSData::bytes>()},
                    {"length", objc::imp<&NSData::length>()},
                    {"getBytes:length:", objc::imp<&NSData::getBytesLength>()},
                    {"getBytes:range:", objc::imp<&NSData::getBytesRange>()},
                    {"isEqualToData:", objc::imp<&NSData::isEqualToData>()},
                    {"subdataWithRange:", objc::imp<&NSData::subdataWithRange>()},
                    {"writeToFile:atomically:", objc::imp<&NSData::writeToFileAtomically>()},
                    {"description", objc::imp<&NSData::description>()},
                    {"isEqual:", objc::imp<&NSData::isEqual>()},
                    {"hash", objc::imp<&NSData::hash>()},
                    {"copy", objc::imp<&NSData::copy>()},
                    {"mutableCopy", objc::imp<&NSData::mutableCopy>()})

NSData::~NSData() = default;

NSData* NSData::data() { return (new NSData())->autorelease(); }

NSData* NSData::dataWithBytesLength(const void* bytes, NSUInteger length) {
  return alloc()->initWithBytesLength(bytes, length)->autorelease();
}

NSData* NSData::dataWithData(NSData* data) { return alloc()->initWithData(data)->autorelease(); }

// Returns nil when the file cannot be read, with errno telling why.
NSData* NSData::dataWithContentsOfFile(NSString* path) {
  NSData* d = alloc()->initWithContentsOfFile(path);
  return d != nil ? d->autorelease() : nil;
}

// Takes the vector by value and moves it in, so a caller that passes a temporary or moves its own
// avoids a copy.
NSData* NSData::dataWithVector(std::vector<uint8_t> bytes) {
  NSData* d = new NSData();
  d->bytes_ = std::move(bytes);
  return d->autorelease();
}

NSData* NSData::init() { return this; }

// A null pointer gives empty data whatever the length says.
NSData* NSData::initWithBytesLength(const void* bytes, NSUInteger length) {
  if (bytes != nullptr && length != 0) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    bytes_.assign(p, p + length);
  }
  return this;
}

NSData* NSData::initWithData(NSData* data) {
  if (data != nil) bytes_ = data->bytes_;
  return this;
}

// On failure the object releases itself and returns nil, so callers must go on with the returned
// pointer and not the one they called this on.
NSData* NSData::initWithContentsOfFile(NSString* path) {
  if (!readFile(path, bytes_)) {
    int e = errno;
    release();
    // Releasing may run code that changes errno, so the value from readFile is restored.
    errno = e;
    return nil;
  }
  return this;
}

// Copies no more than the data holds and leaves the rest of the buffer untouched. The test for
// zero avoids calling memcpy with the null pointer an empty vector may give.
void NSData::getBytesLength(void* buffer, NSUInteger length) const {
  size_t n = std::min<size_t>(length, bytes_.size());
  if (n != 0) std::memcpy(buffer, bytes_.data(), n);
}

void NSData::getBytesRange(void* buffer, NSRange range) const {
  checkRange(this, "NSData", "getBytes:range:", range);
  if (range.length != 0) std::memcpy(buffer, bytes_.data() + range.location, range.length);
}

BOOL NSData::isEqualToData(NSData* other) const {
  return (other != nil && other->bytes_ == bytes_) ? YES : NO;
}

// Copies the bytes, so the result does not depend on this object staying alive or unchanged.
NSData* NSData::subdataWithRange(NSRange range) const {
  checkRange(this, "NSData", "subdataWithRange:", range);
  return dataWithBytesLength(bytes_.data() + range.location, range.length);
}

// Writes either straight into the target or into a temporary file that then takes its name. The
// result is NO on failure, including for a nil path.
BOOL NSData::writeToFileAtomically(NSString* path, BOOL atomically) const {
  if (path == nil) return NO;
  std::string target = path->fileSystemRepresentation();
  if (!atomically) {
    // O_TRUNC empties an existing file at once, so a failure later on this path leaves it
    // incomplete.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return NO;
    bool ok = writeAll(fd, bytes_.data(), bytes_.size());
    ok = (::close(fd) == 0) && ok;
    return ok ? YES : NO;
  }
  // The temporary file sits beside the target, which keeps both on one file system, as rename
  // requires.
  std::string tmp = target + ".XXXXXX";
  // mkstemp fills in the name in place, so tmp is the real path from here on. It creates the file
  // for the owner alone, hence the mode set below: a umask of 022 gives 0644.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return NO;
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  bool ok = writeAll(fd, bytes_.data(), bytes_.size());
  // close comes first in the expression so that it runs even after a failed write; its own error
  // also counts as failure.
  ok = (::close(fd) == 0) && ok;
  // rename swaps the finished file in as one step, so readers of the target see the old content or
  // the new, not a part of it.
  if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) return YES;
  int e = errno;
  ::unlink(tmp.c_str());
  errno = e;
  return NO;
}

// Prints hex digits in groups of four bytes: 01 02 03 04 05 becomes <01020304 05>, and empty data
// becomes <>.
NSString* NSData::description() const {
  static const char hex[] = "0123456789abcdef";
  std::u16string out = u"<";
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back(u' ');
    out.push_back(static_cast<char16_t>(hex[bytes_[i] >> 4]));
    out.push_back(static_cast<char16_t>(hex[bytes_[i] & 15]));
  }
  out.push_back(u'>');
  return xkt::fnd::autoString(std::move(out));
}

// Compares by content through the base class, so mutable and immutable data with the same bytes
// are equal.
BOOL NSData::isEqual(const NSObject* other) const {
  if (other == this) return YES;
  const NSData* d = dynamic_cast<const NSData*>(other);
  return (d != nullptr && d->bytes_ == bytes_) ? YES : NO;
}

// Limits the work on large buffers. Equal data give equal hashes, but two 100-byte buffers that
// differ just at index 90 collide, so isEqual has to decide. The size is mixed in to tell apart
// buffers with the same first 80 bytes and different lengths.
NSUInteger NSData::hash() const {
  uint64_t h = 1469598103934665603ULL;
  size_t n = std::min<size_t>(bytes_.size(), 80);  // the leading bytes, as the platform does
  for (size_t i = 0; i < n; ++i) {
    h ^= bytes_[i];
    h *= 1099511628211ULL;
  }
  return static_cast<NSUInteger>(h ^ bytes_.size());
}

// Mutable data is duplicated into an immutable object, while immutable data returns itself with
// one more reference. The caller owns the result either way.
NSData* NSData::copy() const {
  if (dynamic_cast<const NSMutableData*>(this) != nullptr) {
    NSData* d = new NSData();
    d->bytes_ = bytes_;
    return d;
  }
  return const_cast<NSData*>(this)->retain();
}

NSObject* NSData::mutableCopy() const {
  NSMutableData* d = NSMutableData::alloc()->init();
  d->mutableByteVector() = bytes_;
  return d;
}

// -------------------------------------------------------- NSMutableData

XKT_OBJC_CLASS_IMPL(NSMutableData, NSData,
                    {"init", objc::imp<&NSMutableData::init>()},
                    {"initWithCapacity:", objc::imp<&NSMutableData::initWithCapacity>()},
                    {"initWithLength:", objc::imp<&NSMutableData::initWithLength>()},
                    {"mutableBytes", objc::imp<&NSMutableData::mutableBytes>()},
                    {"appendBytes:length:", objc::imp<&NSMutableData::appendBytesLength>()},
                    {"appendData:", objc::imp<&NSMutableData::appendData>()},
                    {"setLength:", objc::imp<&NSMutableData::setLength>()},
                    {"increaseLengthBy:", objc::imp<&NSMutableData::increaseLengthBy>()},
                    {"replaceBytesInRange:withBytes:length:",
                     objc::imp<&NSMutableData::replaceBytesInRangeWithBytesLength>()},
                    {"resetBytesInRange:", objc::imp<&NSMutableData::resetBytesInRange>()},
                    {"setData:", objc::imp<&NSMutableData::setData>()})

NSMutableData::~NSMutableData() = default;

NSMutableData* NSMutableData::data() { return (new NSMutableData())->autorelease(); }

NSMutableData* NSMutableData::dataWithCapacity(NSUInteger capacity) {
  return alloc()->initWithCapacity(capacity)->autorelease();
}

NSMutableData* NSMutableData::dataWithLength(NSUInteger length) {
  return alloc()->initWithLength(length)->autorelease();
}

NSMutableData* NSMutableData::dataWithBytesLength(const void* bytes, NSUInteger length) {
  NSMutableData* d = alloc()->init();
  d->appendBytesLength(bytes, length);
  return d->autorelease();
}

NSMutableData* NSMutableData::dataWithData(NSData* data) {
  NSMutableData* d = alloc()->init();
  d->appendData(data);
  return d->autorelease();
}

NSMutableData* NSMutableData::init() { return this; }

// Capacity is just a hint: the length stays 0 and the buffer can grow past it. The reservation is
// capped at 67108864 bytes, so a huge request does not claim that much memory up front.
NSMutableData* NSMutableData::initWithCapacity(NSUInteger capacity) {
  bytes_.reserve(std::min<NSUInteger>(capacity, 1u << 26));
  return this;
}

NSMutableData* NSMutableData::initWithLength(NSUInteger length) {
  bytes_.assign(length, 0);
  return this;
}

void NSMutableData::appendBytesLength(const void* bytes, NSUInteger length) {
  if (length == 0 || bytes == nullptr) return;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // Growing the vector can move its storage and leave p pointing at freed memory, so a source
  // inside the buffer is copied out first.
  if (p >= bytes_.data() && p < bytes_.data() + bytes_.size()) {
    std::vector<uint8_t> copy(p, p + length);  // appending part of itself
    bytes_.insert(bytes_.end(), copy.begin(), copy.end());
  } else {
    bytes_.insert(bytes_.end(), p, p + length);
  }
}

// The bytes are copied first because other may be this object, whose vector is about to grow.
void NSMutableData::appendData(NSData* other) {
  if (other == nil) return;
  std::vector<uint8_t> copy = other->byteVector();
  bytes_.insert(bytes_.end(), copy.begin(), copy.end());
}

// Shrinking cuts bytes off the end, and growing fills the new ones with zeros.
void NSMutableData::setLength(NSUInteger length) { bytes_.resize(length, 0); }

void NSMutableData::increaseLengthBy(NSUInteger extraLength) {
  bytes_.resize(bytes_.size() + extraLength, 0);
}

// The two lengths may differ, so the data can grow or shrink: replacing {2, 3} in 10 bytes with 5
// leaves 12. A null pointer puts in length zero bytes instead.
void NSMutableData::replaceBytesInRangeWithBytesLength(NSRange range, const void* bytes,
                                                       NSUInteger length) {
  checkRange(this, "NSMutableData", "replaceBytesInRange:withBytes:length:", range);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // Copied before the erase, since bytes may point into the buffer being changed.
  std::vector<uint8_t> repl = (p != nullptr && length != 0) ? std::vector<uint8_t>(p, p + length)
                                                            : std::vector<uint8_t>(length, 0);
  bytes_.erase(bytes_.begin() + range.location, bytes_.begin() + NSMaxRange(range));
  bytes_.insert(bytes_.begin() + range.location, repl.begin(), repl.end());
}

// Sets the range to zero without changing the length.
void NSMutableData::resetBytesInRange(NSRange range) {
  checkRange(this, "NSMutableData", "resetBytesInRange:", range);
  std::fill(bytes_.begin() + range.location, bytes_.begin() + NSMaxRange(range), 0);
}

// Replaces the whole content with a copy; nil empties it.
void NSMutableData::setData(NSData* data) {
  if (data == this) return;
  bytes_ = data != nil ? data->byteVector() : std::vector<uint8_t>();
}
