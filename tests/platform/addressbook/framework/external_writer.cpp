// A second process for the notification tests. Opens the book file given
// as the first argument and applies the commands that follow:
//   add NAME          adds a person with that first name
//   rename OLD NEW    changes the first name of the person named OLD
//   delete NAME       removes the person named NAME
// then saves once. Exits 0 on success.
#include <AddressBook/AddressBook.h>
#include <Foundation/Foundation.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

ABPerson* named(ABAddressBook* book, const char* name) {
  for (id p : *book->people())
    if (NSString* first = static_cast<NSString*>(static_cast<ABPerson*>(p)->valueForProperty(kABFirstNameProperty)))
      if (first->stdString() == name) return static_cast<ABPerson*>(p);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ::setenv("XKT_ADDRESSBOOK", argv[1], 1);
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  ABAddressBook* book = ABAddressBook::sharedAddressBook();
  if (book == nullptr) return 3;
  for (int i = 2; i < argc; ++i) {
    std::string cmd = argv[i];
    if (cmd == "add" && i + 1 < argc) {
      ABPerson* p = ABPerson::alloc()->init()->autorelease();
      p->setValueForProperty(NSString::stringWithUTF8String(argv[++i]), kABFirstNameProperty);
      if (!book->addRecord(p)) return 4;
    } else if (cmd == "rename" && i + 2 < argc) {
      ABPerson* p = named(book, argv[i + 1]);
      if (p == nullptr || !p->setValueForProperty(NSString::stringWithUTF8String(argv[i + 2]), kABFirstNameProperty))
        return 5;
      i += 2;
    } else if (cmd == "delete" && i + 1 < argc) {
      ABPerson* p = named(book, argv[++i]);
      if (p == nullptr || !book->removeRecord(p)) return 6;
    } else {
      return 7;
    }
  }
  for (id p : *book->people()) std::printf("%s\n", static_cast<ABRecord*>(p)->uniqueId()->UTF8String());
  int rc = book->save() ? 0 : 8;
  pool->release();
  ABTestResetSharedAddressBook(nullptr);
  return rc;
}
