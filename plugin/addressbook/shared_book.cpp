// The cached shared address book instance, and its creation with the
// process's first request for the platform's book made on a worker thread
// while the host's thread keeps yielding to the host.
#include "addressbook.h"

#include <AddressBook/ABAddressBook.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSException.h>

#include <pthread.h>

#include <cstdlib>

using namespace xkt::plugin;

bool GotSharedAddressbook = false;

namespace {

// The cached instance, holding one lock of its own for the process.
REALobjectStruct* gsharedAddressbook = nullptr;

}  // namespace

ABAddressBook* xkt::plugin::SharedBook() {
  return objc::sendClass<ABAddressBook*>(ABAddressBook::class_(),
                                         sel_registerName("sharedAddressBook"));
}

// ---- Threading kit ---------------------------------------------------------------

void Init(pthread_mutex_t*& mutex) {
  mutex = static_cast<pthread_mutex_t*>(std::calloc(1, sizeof(pthread_mutex_t)));
  if (mutex != nullptr) pthread_mutex_init(mutex, nullptr);
}

void Done(pthread_mutex_t*& mutex) {
  if (mutex == nullptr) return;
  pthread_mutex_destroy(mutex);
  std::free(mutex);
  mutex = nullptr;
}

void Lock(pthread_mutex_t* mutex) {
  if (mutex != nullptr) pthread_mutex_lock(mutex);
}

void Unlock(pthread_mutex_t* mutex) {
  if (mutex != nullptr) pthread_mutex_unlock(mutex);
}

void myDelay(int32_t milliseconds) {
  AbsoluteTime until = AddDurationToAbsolute(milliseconds, UpTime());
  MPDelayUntil(&until);
}

namespace {

using ThreadedFunction = void (*)(const void*);

// The control block of one RunThreaded call; it lives in the caller's frame
// until the worker has been joined.
struct ThreadControl {
  pthread_t thread{};
  pthread_mutex_t* doneLock = nullptr;
  pthread_mutex_t* startLock = nullptr;
  bool started = false;
  bool finished = false;  // under doneLock
  const void* argument = nullptr;
  ThreadedFunction work = nullptr;
  ThreadedFunction idle = nullptr;
};

bool readFinished(ThreadControl& control) {
  Lock(control.doneLock);
  const bool finished = control.finished;
  Unlock(control.doneLock);
  return finished;
}

}  // namespace

void* threadfunction(void* block) {
  auto& control = *static_cast<ThreadControl*>(block);
  Lock(control.startLock);
  if (!readFinished(control)) {
    if (control.work != nullptr) control.work(control.argument);
    Lock(control.doneLock);
    control.finished = true;
    Unlock(control.doneLock);
  }
  Unlock(control.startLock);
  return nullptr;
}

// Runs work on a worker thread and waits for it, yielding to the host and
// calling idle about once a millisecond. True when a worker ran and was
// joined; false when none was started (then work was not run).
bool RunThreaded(const void* argument, ThreadedFunction work, ThreadedFunction idle) {
  ThreadControl control;
  control.argument = argument;
  control.work = work;
  control.idle = idle;
  Init(control.startLock);
  Init(control.doneLock);
  // The start and finished handshake needs both locks: without them no
  // worker is run.
  if (control.startLock == nullptr || control.doneLock == nullptr) {
    Done(control.startLock);
    Done(control.doneLock);
    return false;
  }
  Lock(control.startLock);
  if (pthread_create(&control.thread, nullptr, &threadfunction, &control) != 0) {
    Unlock(control.startLock);
    Done(control.startLock);
    Done(control.doneLock);
    return false;
  }
  control.started = true;
  Unlock(control.startLock);

  REALYieldToRB();
  bool finished = readFinished(control);
  while (!finished) {
    if (readFinished(control)) break;
    REALYieldToRB();
    myDelay(1);
    if (control.idle != nullptr) control.idle(control.argument);
  }
  if (control.idle != nullptr) control.idle(control.argument);
  pthread_join(control.thread, nullptr);
  Done(control.startLock);
  Done(control.doneLock);
  return true;
}

namespace {

// What the worker leaves for the host's thread: a platform exception it
// caught, retained, to be raised there after the join.
struct WorkerOutcome {
  Ref<NSException> exception;
};

}  // namespace

void MyThreadWork(const void* argument) {
  NSAutoreleasePool* workerPool = nullptr;
  try {
    workerPool = NSAutoreleasePool::alloc()->init();
    SharedBook();
  } catch (NSException* exception) {
    if (argument != nullptr) {
      static_cast<WorkerOutcome*>(const_cast<void*>(argument))->exception =
          Ref<NSException>::retain(exception);
    }
  }
  if (workerPool != nullptr) workerPool->release();
}

// ---- Shared methods ---------------------------------------------------------------

unsigned char getGotSharedAddressbook() { return Flag(GotSharedAddressbook); }

namespace {

REALobjectStruct* cachedOrNewSharedBook(bool onWorker) {
  CocoaInit();
  if (gsharedAddressbook != nullptr) {
    REALLockObject(gsharedAddressbook);
    return gsharedAddressbook;
  }
  if (onWorker) {
    WorkerOutcome outcome;
    RunThreaded(&outcome, &MyThreadWork, nullptr);
    if (outcome.exception) RaiseRBException(outcome.exception.get());
  }
  REALobjectStruct* instance = REALnewInstance("ABAddressBookXKT");
  if (instance == nullptr) return nullptr;
  ABAddressBookConstructor(instance);
  if (BookData(instance)->handle != nil) {
    REALLockObject(instance);
    gsharedAddressbook = instance;
    return instance;
  }
  REALUnlockObject(instance);
  return nullptr;
}

}  // namespace

REALobjectStruct* sharedAddressbook() { return cachedOrNewSharedBook(false); }

REALobjectStruct* sharedAddressbookMT() { return cachedOrNewSharedBook(true); }
