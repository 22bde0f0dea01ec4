// The picker's window and the threads: a picker shown, changed and hidden
// from a secondary thread comes up, follows and goes on the main thread, as
// the main run loop runs. Runs on the display of the window tests' fixture
// (its state file is XKT_PICKER_DISPLAY_STATE).
#include <AddressBook/ABPeoplePickerC.h>
#include <AddressBook/AddressBook.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <dlfcn.h>

namespace {

// GTK as the window library loaded it (looked up, not linked: the test
// itself must not bring GTK in).
struct Gtk {
  void* lib = nullptr;
  void* (*listToplevels)() = nullptr;
  unsigned (*listLength)(void*) = nullptr;
  void* (*listNth)(void*, unsigned) = nullptr;
  void (*listFree)(void*) = nullptr;
  int (*isVisible)(void*) = nullptr;
  const char* (*title)(void*) = nullptr;

  bool load() {
    lib = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return false;
    listToplevels = reinterpret_cast<void* (*)()>(dlsym(lib, "gtk_window_list_toplevels"));
    listLength = reinterpret_cast<unsigned (*)(void*)>(dlsym(lib, "g_list_length"));
    listNth = reinterpret_cast<void* (*)(void*, unsigned)>(dlsym(lib, "g_list_nth_data"));
    listFree = reinterpret_cast<void (*)(void*)>(dlsym(lib, "g_list_free"));
    isVisible = reinterpret_cast<int (*)(void*)>(dlsym(lib, "gtk_widget_get_visible"));
    title = reinterpret_cast<const char* (*)(void*)>(dlsym(lib, "gtk_window_get_title"));
    return listToplevels && listLength && listNth && listFree && isVisible && title;
  }
  // The visible top-level windows titled "People".
  int pickerWindows() {
    void* list = listToplevels();
    int n = 0;
    for (unsigned i = 0; i < listLength(list); ++i) {
      void* w = listNth(list, i);
      const char* t = title(w);
      if (isVisible(w) && t != nullptr && std::string(t) == "People") ++n;
    }
    listFree(list);
    return n;
  }
};

// Runs the main run loop until the condition holds (at most 10 s).
bool runUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false);
    if (done()) return true;
  }
  return false;
}

TEST(PickerWindowThreads, ShownChangedAndHiddenFromAnotherThread) {
  const char* state = std::getenv("XKT_PICKER_DISPLAY_STATE");
  ASSERT_NE(state, nullptr);
  std::ifstream in(state);
  std::string display;
  ASSERT_TRUE(in >> display) << state;
  setenv("DISPLAY", display.c_str(), 1);

  const char* bookPath = std::getenv("XKT_ADDRESSBOOK");
  ASSERT_NE(bookPath, nullptr);
  std::remove(bookPath);  // a fresh book each run

  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  ABAddressBook* book = ABAddressBook::sharedAddressBook();
  ASSERT_NE(book, nullptr);
  ABPerson* ada = ABPerson::alloc()->init()->autorelease();
  ada->setValueForProperty(NSString::stringWithUTF8String("Ada"), kABFirstNameProperty);
  ASSERT_TRUE(book->addRecord(ada));
  ASSERT_TRUE(book->save());

  ABPickerRef picker = ABPickerCreate();
  std::thread([&] { ABPickerSetVisibility(picker, true); }).join();
  // GTK belongs to the main thread: nothing is loaded until it runs.
  EXPECT_EQ(dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr);

  Gtk gtk;
  ASSERT_TRUE(runUntil([&] { return gtk.load() && gtk.pickerWindows() == 1; }));

  // A change made on another thread reaches the model at once (the window
  // follows on the main thread); hiding there takes the window away.
  std::thread([&] { ABPickerSelectRecord(picker, ada, false); }).join();
  CFArrayRef selected = ABPickerCopySelectedRecords(picker);
  EXPECT_EQ(CFArrayGetCount(selected), 1);
  CFRelease(selected);
  std::thread([&] { ABPickerSetVisibility(picker, false); }).join();
  EXPECT_TRUE(runUntil([&] { return gtk.pickerWindows() == 0; }));

  // Shown and hidden again on the main thread.
  ABPickerSetVisibility(picker, true);
  EXPECT_TRUE(runUntil([&] { return gtk.pickerWindows() == 1; }));
  ABPickerSetVisibility(picker, false);
  EXPECT_TRUE(runUntil([&] { return gtk.pickerWindows() == 0; }));
  CFRelease(picker);
  pool->release();
}

}  // namespace
